// Parameters of an effect class, built once per class from the configuration tree (`ControlsRoot`,
// nodes with `NodeData` and `Entries`) and shared by all instances of the class. Each parameter adds
// itself to the host, answers its composition inputs at render time and takes part in presets and
// supervision (one parameter enabling or showing others).
//
// Node keys (in `NodeData`): `ControlType`, `Name`, `paramID`, `QCInput`, `IsGroup`, `Enabled`,
// `Tags` (array of strings, or one string), `restoreWithPreset`, `paramFlags`, the kind's value keys
// (`Slider_Val`/`Slider_Min`/`Slider_Max`, `IdxSlider_*`, `Checkbox_Val`, `Angle_Val`,
// `Color_Dict`/`Color_Use_Alpha`, `Popup_Dict` with `Popup_Items`/`Popup_Value`, `x`/`y` in -1..1),
// and supervision: `superVisionParamIDArray`, `superVisionParamID`, `superVisionCondition` (0..5),
// `superVisionValue`, `superVisionAction` (1 enable, 2 show).
#pragma once

#include "effectinterface/EffectTypes.h"
#include "foundation/value.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

enum ComQuenlarFxControlType : int {
  kControlType_Slider = 0,
  kControlType_Color = 1,
  kControlType_Checkbox = 2,
  kControlType_Angle = 3,
  kControlType_Popup = 4,
  kControlType_Point = 6,
  kControlType_IntSlider = 7,
  kControlType_GenericCustom = 18,
  kControlType_ColorGrading = 19,
  kControlType_ColorLut = 22,
  kControlType_Daubly = 25,
  // Not configuration types: the two ends of a group.
  kControlType_GroupStart = 1000,
  kControlType_GroupEnd = 1001,
};

class ComQuenlarFxBaseParameter : public fnd::Object {
 public:
  explicit ComQuenlarFxBaseParameter(fnd::Dictionary nodeData);  // initWithDict:
  ~ComQuenlarFxBaseParameter() override;
  std::string className() const override { return "ComQuenlarFxBaseParameter"; }

  // The factory: the kind for the node's `ControlType` (groups by `IsGroup`); null without one or for
  // a type no kind is registered for.
  static std::shared_ptr<ComQuenlarFxBaseParameter> parameterWithDict(const fnd::Dictionary& nodeData);
  using Maker = std::function<std::shared_ptr<ComQuenlarFxBaseParameter>(const fnd::Dictionary&)>;
  // Custom kinds (grading, LUT, paint …) register their maker here.
  static void registerControlType(int controlType, Maker maker);

  // The class's flat parameter list from a configuration's `ControlsRoot`: group starts, their
  // members, group ends, in tree order. Nodes that fail to build are logged and left out.
  static std::vector<std::shared_ptr<ComQuenlarFxBaseParameter>> setupParameters(const fnd::Array& controlsRoot,
                                                                                 ComQuenlarFxEffectContext* effect);
  static bool itemDictContainsTag(const fnd::Dictionary& node, const std::string& tag);  // itemDict:containsTag:

  const fnd::Dictionary& itemDict() const { return node_; }
  const fnd::Dictionary& NodeData() const { return node_; }
  fnd::Value propertyForKey(const std::string& key) const;
  bool containsTag(const std::string& tag) const;
  int parameterType() const;  // ControlType, -1 when absent
  FxParameterID paramID() const { return paramID_; }
  std::string name() const;
  std::string qcInput() const;  // "" when none
  bool supportsPresets() const;
  bool isGroupStart() const { return parameterType() == kControlType_GroupStart; }
  bool isGroupEnd() const { return parameterType() == kControlType_GroupEnd; }
  // The enclosing group's paramID (0 at top level), and a group's member ids.
  FxParameterID groupID() const { return groupID_; }
  const std::vector<FxParameterID>& memberIDs() const { return members_; }

  // --- what kinds override ---
  virtual bool addParameterWithInfo(const AddParamInfo& info);
  // Composition input key -> value at the record's time.
  virtual fnd::Dictionary getParamValuesWithInfo(const GetParamInfo& info);
  // The parameter's value at the record's time as a number (null when it has none).
  virtual fnd::Value getNumericValueWithInfo(const GetParamInfo& info);
  // The value a preset keeps (null: nothing to keep), and restoring it.
  virtual fnd::Value getPresetParamValuesWithInfo(const GetParamInfo& info);
  virtual bool setPresetValues(const fnd::Value& values, const GetParamInfo& info);
  // Sets the host value for an instance at the effect's current time (kinds define the value form).
  virtual bool setValue(const fnd::Value& value, ComQuenlarFxEffectContext* effect);
  virtual std::shared_ptr<fnd::Object> createViewForEffect(ComQuenlarFxEffectContext* effect);
  virtual void setEnabled(bool enabled, ComQuenlarFxEffectContext* effect);  // setEnabled:withEffect:
  virtual void setVisible(bool visible, ComQuenlarFxEffectContext* effect);
  virtual void handleGlobalParameterNotification(const fnd::Dictionary& userInfo, const std::string& name,
                                                 ComQuenlarFxEffectContext* effect);

  // --- supervision ---
  std::vector<FxParameterID> superVisionParamIDs() const;
  // Applies this (governed) parameter's rule for the supervisor's value v.
  void superVisionParameterChanged(const fnd::Value& v, ComQuenlarFxEffectContext* effect);
  // Re-derives this parameter's state from its supervisor's current value.
  void adjustSuperVisionState(ComQuenlarFxEffectContext* effect);

  // Host flags the parameter is added with: node `paramFlags`, plus NOT_ANIMATABLE etc. by kind.
  std::uint32_t hostFlags() const;

 protected:
  // Helpers for kinds.
  static double frameOf(const GetParamInfo& info);
  fnd::Value nodeValue(const std::string& key) const;
  void adjustEnablingState(bool enabled, ComQuenlarFxEffectContext* effect);

  mutable std::mutex nodeMutex_;
  fnd::Dictionary node_;
  FxParameterID paramID_ = 0;
  FxParameterID groupID_ = 0;
  std::vector<FxParameterID> members_;

  friend class ComQuenlarFxParameterTreeBuilder;
};

// Value of a custom parameter in the host: {"version": 1, "data": …, "changeCount": n}.
class ComQuenlarFxGenericCustomParameter : public ComQuenlarFxBaseParameter {
 public:
  using ComQuenlarFxBaseParameter::ComQuenlarFxBaseParameter;
  std::string className() const override { return "ComQuenlarFxGenericCustomParameter"; }
  bool addParameterWithInfo(const AddParamInfo& info) override;
  fnd::Dictionary getParamValuesWithInfo(const GetParamInfo& info) override;
  fnd::Value getPresetParamValuesWithInfo(const GetParamInfo& info) override;
  bool setPresetValues(const fnd::Value& values, const GetParamInfo& info) override;
  bool setValue(const fnd::Value& value, ComQuenlarFxEffectContext* effect) override;
};
