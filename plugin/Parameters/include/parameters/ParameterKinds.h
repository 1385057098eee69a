// The simple parameter kinds a configuration tree drives a composition with.
#pragma once

#include "parameters/BaseParameter.h"

#define DORVIX_SIMPLE_KIND(Class)                                                       \
  class Class : public ComQuenlarFxBaseParameter {                                      \
   public:                                                                              \
    using ComQuenlarFxBaseParameter::ComQuenlarFxBaseParameter;                         \
    std::string className() const override { return #Class; }                           \
    bool addParameterWithInfo(const AddParamInfo& info) override;                       \
    fnd::Dictionary getParamValuesWithInfo(const GetParamInfo& info) override;          \
    fnd::Value getNumericValueWithInfo(const GetParamInfo& info) override;              \
    fnd::Value getPresetParamValuesWithInfo(const GetParamInfo& info) override;         \
    bool setPresetValues(const fnd::Value& values, const GetParamInfo& info) override;  \
    bool setValue(const fnd::Value& value, ComQuenlarFxEffectContext* effect) override; \
  };

// Float slider (0): `Slider_Val`, `Slider_Min`, `Slider_Max`; the composition gets the value.
DORVIX_SIMPLE_KIND(ComQuenlarFxSliderParameter)
// Integer slider (7): `IdxSlider_Val`, `IdxSlider_Min`, `IdxSlider_Max`.
DORVIX_SIMPLE_KIND(ComQuenlarFxIntSliderParameter)
// Checkbox (2): `Checkbox_Val`; the composition gets a boolean.
DORVIX_SIMPLE_KIND(ComQuenlarFxCheckboxParameter)
// Angle (3): `Angle_Val` in degrees; the composition gets degrees.
DORVIX_SIMPLE_KIND(ComQuenlarFxAngleParameter)
// Popup (4): `Popup_Dict` {`Popup_Items`, `Popup_Value` (0-based)}; the composition gets the index.
DORVIX_SIMPLE_KIND(ComQuenlarFxPopupParameter)
// Colour (1): `Color_Dict` {`Color_Val_Red`, `_Green`, `_Blue`, `_Alpha`}, `Color_Use_Alpha` (true);
// the composition gets [r, g, b, a].
DORVIX_SIMPLE_KIND(ComQuenlarFxColorParameter)
// Point (6): `x`, `y` in -1..1 (y up, absent = centre); the host keeps 0..1 of the frame; the
// composition gets [x, y] in 0..1 under `QCInput`, or x under `QCInput` and y under `QCInputB`.
DORVIX_SIMPLE_KIND(ComQuenlarFxPointParameter)

#undef DORVIX_SIMPLE_KIND

// A group's start (node `IsGroup`; `groupExpand` false starts collapsed) and end.
class ComQuenlarFxGroupParameter : public ComQuenlarFxBaseParameter {
 public:
  using ComQuenlarFxBaseParameter::ComQuenlarFxBaseParameter;
  std::string className() const override { return "ComQuenlarFxGroupParameter"; }
  bool addParameterWithInfo(const AddParamInfo& info) override;
};

class ComQuenlarFxGroupEndParameter : public ComQuenlarFxBaseParameter {
 public:
  using ComQuenlarFxBaseParameter::ComQuenlarFxBaseParameter;
  std::string className() const override { return "ComQuenlarFxGroupEndParameter"; }
  bool addParameterWithInfo(const AddParamInfo& info) override;
};
