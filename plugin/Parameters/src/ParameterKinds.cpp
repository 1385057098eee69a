/*
 * Creates each kind of control in the host and moves its value between host, composition and
 * presets. addParameterWithInfo builds a control from node keys. Reading splits in two:
 * getParamValuesWithInfo feeds the composition and substitutes a default for a failed read, except
 * for generic custom values, while getPresetParamValuesWithInfo returns null then, so that no
 * made-up value is saved. Presets are applied through setValue, which writes at the effect's
 * current frame, whatever time the caller's info carries. Group kinds hold no value; they open and
 * close host subgroups, so they must be added in list order.
 */
#include "parameters/ParameterKinds.h"

#include "misc/Log.h"

#include <cmath>

namespace {

// Null in gives null out, so callers need one check for a missing API manager and a missing API.
FxParameterRetrievalAPI* getter(PROAPIAccessing* api) { return api ? api->apiFor<FxParameterRetrievalAPI>() : nullptr; }
FxParameterSettingAPI* setter(PROAPIAccessing* api) { return api ? api->apiFor<FxParameterSettingAPI>() : nullptr; }

// effect must not be null. The setValue methods get here only after set was found non-null, which
// implies an effect; keep that check first in their conditions.
double currentFrame(ComQuenlarFxEffectContext* effect) {
  TTime t;
  effect->currentTTime(&t);
  return t.frame;
}

// The composition gets `QCInput` when the node names one.
fnd::Dictionary inputs(const std::string& key, fnd::Value v) {
  // A null value produces no entry at all, so kinds whose input must stay fed replace null before
  // calling.
  if (key.empty() || v.isNull()) return {};
  return fnd::Dictionary{{key, std::move(v)}};
}

}  // namespace

// --- float slider ------------------------------------------------------------------------------------

bool ComQuenlarFxSliderParameter::addParameterWithInfo(const AddParamInfo& info) {
  const double lo = nodeValue("Slider_Min").doubleValue(0), hi = nodeValue("Slider_Max").doubleValue(1);
  const double v = nodeValue("Slider_Val").doubleValue(0);
  // The step is a hundredth of the range: 0 to 50 gives 0.5. An empty range would give a step of
  // 0, so 0.01 is used instead, and abs keeps the step positive when the limits are swapped.
  const double delta = std::abs(hi - lo) > 0 ? std::abs(hi - lo) / 100.0 : 0.01;
  return info.creationAPI &&
         info.creationAPI->addFloatSliderWithName(name(), paramID(), v, lo, hi, lo, hi, delta, hostFlags());
}
// Null means the host could not be read, which keeps that case apart from a real 0.
fnd::Value ComQuenlarFxSliderParameter::getNumericValueWithInfo(const GetParamInfo& info) {
  double v = 0;
  auto* get = getter(info.apiManager);
  if (!get || !get->getFloatValue(&v, paramID(), frameOf(info))) return {};
  return v;
}
fnd::Dictionary ComQuenlarFxSliderParameter::getParamValuesWithInfo(const GetParamInfo& info) {
  fnd::Value v = getNumericValueWithInfo(info);
  // The composition still gets its input when the read fails, as 0.0.
  return inputs(qcInput(), v.isNull() ? fnd::Value(0.0) : v);
}
fnd::Value ComQuenlarFxSliderParameter::getPresetParamValuesWithInfo(const GetParamInfo& info) {
  return getNumericValueWithInfo(info);
}
bool ComQuenlarFxSliderParameter::setPresetValues(const fnd::Value& values, const GetParamInfo& info) {
  return setValue(values, info.effect);
}
bool ComQuenlarFxSliderParameter::setValue(const fnd::Value& value, ComQuenlarFxEffectContext* effect) {
  auto* set = effect ? setter(effect->apiManager()) : nullptr;
  return set && value.isNumber() && set->setFloatValue(value.doubleValue(), paramID(), currentFrame(effect));
}

// --- integer slider ----------------------------------------------------------------------------------

bool ComQuenlarFxIntSliderParameter::addParameterWithInfo(const AddParamInfo& info) {
  // The step is fixed at 1 instead of derived from the range as in the float slider, so 0 to 500
  // still moves by one.
  const int lo = nodeValue("IdxSlider_Min").intValue(0), hi = nodeValue("IdxSlider_Max").intValue(1);
  const int v = nodeValue("IdxSlider_Val").intValue(0);
  return info.creationAPI &&
         info.creationAPI->addIntSliderWithName(name(), paramID(), v, lo, hi, lo, hi, 1, hostFlags());
}
fnd::Value ComQuenlarFxIntSliderParameter::getNumericValueWithInfo(const GetParamInfo& info) {
  int v = 0;
  auto* get = getter(info.apiManager);
  if (!get || !get->getIntValue(&v, paramID(), frameOf(info))) return {};
  return v;
}
fnd::Dictionary ComQuenlarFxIntSliderParameter::getParamValuesWithInfo(const GetParamInfo& info) {
  fnd::Value v = getNumericValueWithInfo(info);
  // An int 0 keeps the input's type the same as after a successful read.
  return inputs(qcInput(), v.isNull() ? fnd::Value(0) : v);
}
fnd::Value ComQuenlarFxIntSliderParameter::getPresetParamValuesWithInfo(const GetParamInfo& info) {
  return getNumericValueWithInfo(info);
}
bool ComQuenlarFxIntSliderParameter::setPresetValues(const fnd::Value& values, const GetParamInfo& info) {
  return setValue(values, info.effect);
}
bool ComQuenlarFxIntSliderParameter::setValue(const fnd::Value& value, ComQuenlarFxEffectContext* effect) {
  auto* set = effect ? setter(effect->apiManager()) : nullptr;
  return set && value.isNumber() && set->setIntValue(value.intValue(), paramID(), currentFrame(effect));
}

// --- checkbox ----------------------------------------------------------------------------------------

bool ComQuenlarFxCheckboxParameter::addParameterWithInfo(const AddParamInfo& info) {
  return info.creationAPI && info.creationAPI->addToggleButtonWithName(
                                 name(), paramID(), nodeValue("Checkbox_Val").boolValue(false), hostFlags());
}
fnd::Value ComQuenlarFxCheckboxParameter::getNumericValueWithInfo(const GetParamInfo& info) {
  bool v = false;
  auto* get = getter(info.apiManager);
  if (!get || !get->getBoolValue(&v, paramID(), frameOf(info))) return {};
  // A number rather than a bool, so supervision rules can compare it: superVisionValue 1 with
  // condition 0 is met while the box is ticked.
  return v ? 1 : 0;
}
fnd::Dictionary ComQuenlarFxCheckboxParameter::getParamValuesWithInfo(const GetParamInfo& info) {
  fnd::Value v = getNumericValueWithInfo(info);
  // After a failed read v is null and the default applies, so the composition sees an unticked
  // box.
  return inputs(qcInput(), v.boolValue(false));
}
fnd::Value ComQuenlarFxCheckboxParameter::getPresetParamValuesWithInfo(const GetParamInfo& info) {
  fnd::Value v = getNumericValueWithInfo(info);
  // Turns 1 or 0 back into a bool for storage but lets null through, since converting it would
  // hide the failed read.
  return v.isNull() ? v : fnd::Value(v.boolValue());
}
bool ComQuenlarFxCheckboxParameter::setPresetValues(const fnd::Value& values, const GetParamInfo& info) {
  return setValue(values, info.effect);
}
bool ComQuenlarFxCheckboxParameter::setValue(const fnd::Value& value, ComQuenlarFxEffectContext* effect) {
  auto* set = effect ? setter(effect->apiManager()) : nullptr;
  return set && value.isNumber() && set->setBoolValue(value.boolValue(), paramID(), currentFrame(effect));
}

// --- angle -------------------------------------------------------------------------------------------

bool ComQuenlarFxAngleParameter::addParameterWithInfo(const AddParamInfo& info) {
  // The limits are fixed here and not read from the node, unlike those of the sliders.
  return info.creationAPI &&
         info.creationAPI->addAngleSliderWithName(name(), paramID(), nodeValue("Angle_Val").doubleValue(0), -36000.0,
                                                  36000.0, hostFlags());
}
fnd::Value ComQuenlarFxAngleParameter::getNumericValueWithInfo(const GetParamInfo& info) {
  double v = 0;
  auto* get = getter(info.apiManager);
  if (!get || !get->getFloatValue(&v, paramID(), frameOf(info))) return {};
  return v;
}
fnd::Dictionary ComQuenlarFxAngleParameter::getParamValuesWithInfo(const GetParamInfo& info) {
  fnd::Value v = getNumericValueWithInfo(info);
  return inputs(qcInput(), v.isNull() ? fnd::Value(0.0) : v);
}
fnd::Value ComQuenlarFxAngleParameter::getPresetParamValuesWithInfo(const GetParamInfo& info) {
  return getNumericValueWithInfo(info);
}
bool ComQuenlarFxAngleParameter::setPresetValues(const fnd::Value& values, const GetParamInfo& info) {
  return setValue(values, info.effect);
}
bool ComQuenlarFxAngleParameter::setValue(const fnd::Value& value, ComQuenlarFxEffectContext* effect) {
  auto* set = effect ? setter(effect->apiManager()) : nullptr;
  return set && value.isNumber() && set->setFloatValue(value.doubleValue(), paramID(), currentFrame(effect));
}

// --- popup -------------------------------------------------------------------------------------------

bool ComQuenlarFxPopupParameter::addParameterWithInfo(const AddParamInfo& info) {
  fnd::Value dict = nodeValue("Popup_Dict");
  std::vector<std::string> items;
  if (const auto* a = dict["Popup_Items"].array())
    for (const auto& v : *a) items.push_back(v.stringValue());
  // Without entries there is no valid index to select, so creation fails before the host is asked.
  if (items.empty()) {
    DXLOG("Popup '" + name() + "' has no items");
    return false;
  }
  std::int64_t value = dict["Popup_Value"].integerValue(0);
  // Valid indices run from 0 to size - 1. With three items, 2 is kept while 3 or -1 falls back to
  // the first item. The check comes before the cast to unsigned, where -1 would turn into a huge
  // index.
  if (value < 0 || value >= std::int64_t(items.size())) value = 0;
  return info.creationAPI &&
         info.creationAPI->addPopupMenuWithName(name(), paramID(), items, std::uint32_t(value), hostFlags());
}
fnd::Value ComQuenlarFxPopupParameter::getNumericValueWithInfo(const GetParamInfo& info) {
  int v = 0;
  auto* get = getter(info.apiManager);
  if (!get || !get->getIntValue(&v, paramID(), frameOf(info))) return {};
  return v;
}
fnd::Dictionary ComQuenlarFxPopupParameter::getParamValuesWithInfo(const GetParamInfo& info) {
  fnd::Value v = getNumericValueWithInfo(info);
  // 0 is a real choice in a popup, so a failed read is reported as -1, which no item has.
  return inputs(qcInput(), v.isNull() ? fnd::Value(-1) : v);
}
fnd::Value ComQuenlarFxPopupParameter::getPresetParamValuesWithInfo(const GetParamInfo& info) {
  // Presets store the index, not the item text, so reordering Popup_Items changes what a saved
  // preset selects.
  return getNumericValueWithInfo(info);
}
bool ComQuenlarFxPopupParameter::setPresetValues(const fnd::Value& values, const GetParamInfo& info) {
  return setValue(values, info.effect);
}
bool ComQuenlarFxPopupParameter::setValue(const fnd::Value& value, ComQuenlarFxEffectContext* effect) {
  auto* set = effect ? setter(effect->apiManager()) : nullptr;
  return set && value.isNumber() && set->setIntValue(value.intValue(), paramID(), currentFrame(effect));
}

// --- colour ------------------------------------------------------------------------------------------

bool ComQuenlarFxColorParameter::addParameterWithInfo(const AddParamInfo& info) {
  fnd::Value c = nodeValue("Color_Dict");
  // Missing colour components read as 0 and a missing alpha as 1, so an absent Color_Dict gives
  // opaque black.
  const double r = c["Color_Val_Red"].doubleValue(0), g = c["Color_Val_Green"].doubleValue(0),
               b = c["Color_Val_Blue"].doubleValue(0), a = c["Color_Val_Alpha"].doubleValue(1);
  if (!info.creationAPI) return false;
  // Alpha is offered by default; with Color_Use_Alpha false, Color_Val_Alpha is dropped.
  if (nodeValue("Color_Use_Alpha").boolValue(true))
    return info.creationAPI->addColorParameterWithNameAlpha(name(), paramID(), r, g, b, a, hostFlags());
  return info.creationAPI->addColorParameterWithName(name(), paramID(), r, g, b, hostFlags());
}
// Four components give no single number to compare, so a colour used as a supervisor leaves the
// supervised parameter unchanged.
fnd::Value ComQuenlarFxColorParameter::getNumericValueWithInfo(const GetParamInfo&) { return {}; }
fnd::Dictionary ComQuenlarFxColorParameter::getParamValuesWithInfo(const GetParamInfo& info) {
  double r = 0, g = 0, b = 0, a = 1;
  auto* get = getter(info.apiManager);
  if (!get || !get->getRGBAValue(&r, &g, &b, &a, paramID(), frameOf(info))) {
    // A failing call may have filled some of the variables already, so all four are set again to
    // opaque black.
    r = g = b = 0;
    a = 1;
  }
  return inputs(qcInput(), fnd::array({r, g, b, a}));
}
fnd::Value ComQuenlarFxColorParameter::getPresetParamValuesWithInfo(const GetParamInfo& info) {
  double r = 0, g = 0, b = 0, a = 1;
  auto* get = getter(info.apiManager);
  if (!get || !get->getRGBAValue(&r, &g, &b, &a, paramID(), frameOf(info))) return {};
  return fnd::array({r, g, b, a});
}
bool ComQuenlarFxColorParameter::setPresetValues(const fnd::Value& values, const GetParamInfo& info) {
  return setValue(values, info.effect);
}
bool ComQuenlarFxColorParameter::setValue(const fnd::Value& value, ComQuenlarFxEffectContext* effect) {
  auto* set = effect ? setter(effect->apiManager()) : nullptr;
  // Three components are enough: [1, 0, 0] is stored as opaque red, an array of two is refused,
  // and anything past the fourth is ignored.
  if (!set || !value.isArray() || value.count() < 3) return false;
  const double a = value.count() > 3 ? value.at(3).doubleValue(1) : 1.0;
  return set->setRGBAValue(value.at(0).doubleValue(), value.at(1).doubleValue(), value.at(2).doubleValue(), a,
                           paramID(), currentFrame(effect));
}

// --- point -------------------------------------------------------------------------------------------

bool ComQuenlarFxPointParameter::addParameterWithInfo(const AddParamInfo& info) {
  // Maps node coordinates of -1 to 1 onto 0 to 1: -1 becomes 0, 0 becomes 0.5 and 1 becomes 1.
  // Only this default is converted; the read methods and setValue pass the host's own units
  // through.
  const double x = (nodeValue("x").doubleValue(0) + 1) / 2, y = (nodeValue("y").doubleValue(0) + 1) / 2;
  return info.creationAPI && info.creationAPI->addPointParameterWithName(name(), paramID(), x, y, hostFlags());
}
fnd::Value ComQuenlarFxPointParameter::getNumericValueWithInfo(const GetParamInfo&) { return {}; }
fnd::Dictionary ComQuenlarFxPointParameter::getParamValuesWithInfo(const GetParamInfo& info) {
  double x = 0.5, y = 0.5;
  auto* get = getter(info.apiManager);
  // A failed read falls back to the centre, which is 0, 0 in the node's units.
  if (!get || !get->getXValue(&x, &y, paramID(), frameOf(info))) x = y = 0.5;
  const std::string keyB = nodeValue("QCInputB").stringValue();
  if (!keyB.empty() && keyB != "-") {
    // With a second key named, x and y travel as two separate inputs. If QCInput is absent, inputs
    // returns an empty dictionary and only y is sent.
    fnd::Dictionary d = inputs(qcInput(), x);
    d[keyB] = y;
    return d;
  }
  return inputs(qcInput(), fnd::array({x, y}));
}
fnd::Value ComQuenlarFxPointParameter::getPresetParamValuesWithInfo(const GetParamInfo& info) {
  double x = 0, y = 0;
  auto* get = getter(info.apiManager);
  if (!get || !get->getXValue(&x, &y, paramID(), frameOf(info))) return {};
  return fnd::array({x, y});
}
bool ComQuenlarFxPointParameter::setPresetValues(const fnd::Value& values, const GetParamInfo& info) {
  return setValue(values, info.effect);
}
bool ComQuenlarFxPointParameter::setValue(const fnd::Value& value, ComQuenlarFxEffectContext* effect) {
  auto* set = effect ? setter(effect->apiManager()) : nullptr;
  if (!set || !value.isArray() || value.count() < 2) return false;
  return set->setXValue(value.at(0).doubleValue(), value.at(1).doubleValue(), paramID(), currentFrame(effect));
}

// --- groups ------------------------------------------------------------------------------------------

bool ComQuenlarFxGroupParameter::addParameterWithInfo(const AddParamInfo& info) {
  std::uint32_t flags = hostFlags();
  // A group starts collapsed unless groupExpand is true. The bit is only ever added, so a
  // COLLAPSED bit already in paramFlags stays set even when groupExpand is true.
  if (!nodeValue("groupExpand").boolValue(false)) flags |= kFxParameterFlag_COLLAPSED;
  return info.creationAPI && info.creationAPI->startParameterSubGroup(name(), paramID(), flags);
}

// The host call takes no ID, so it closes whichever group is open at that moment. A marker added
// early or twice would misplace the controls that follow.
bool ComQuenlarFxGroupEndParameter::addParameterWithInfo(const AddParamInfo& info) {
  return info.creationAPI && info.creationAPI->endParameterSubGroup();
}

// --- generic custom ----------------------------------------------------------------------------------

bool ComQuenlarFxGenericCustomParameter::addParameterWithInfo(const AddParamInfo& info) {
  if (!info.creationAPI) {
    DXLOG("Couldn't get creationApi");
    return false;
  }
  // paramFlags is used as it stands; Enabled is not consulted, unlike in hostFlags().
  const auto flags = static_cast<std::uint32_t>(nodeValue("paramFlags").integerValue(0));
  // The default goes out as the node holds it; no version and data wrapper is added, unlike in
  // ComQuenlarFxCustomParamController::addCustomParameter. A missing customDefault is passed as
  // null.
  return info.creationAPI->addCustomParameterWithName(name(), paramID(), nodeValue("customDefault"), flags);
}
fnd::Dictionary ComQuenlarFxGenericCustomParameter::getParamValuesWithInfo(const GetParamInfo& info) {
  auto* get = info.apiManager ? info.apiManager->apiFor<FxParameterRetrievalAPI>() : nullptr;
  fnd::Value v;
  // A value of unknown shape has no neutral default, so a failed read sends no input at all.
  if (!get || !get->getCustomParameterValueAtTime(&v, paramID(), frameOf(info))) return {};
  return inputs(qcInput(), v);
}
fnd::Value ComQuenlarFxGenericCustomParameter::getPresetParamValuesWithInfo(const GetParamInfo& info) {
  auto* get = info.apiManager ? info.apiManager->apiFor<FxParameterRetrievalAPI>() : nullptr;
  fnd::Value v;
  if (!get || !get->getCustomParameterValueAtTime(&v, paramID(), frameOf(info))) return {};
  // The stored object is returned whether or not QCInput names a key, so a value the composition
  // does not use can still be saved.
  return v;
}
bool ComQuenlarFxGenericCustomParameter::setPresetValues(const fnd::Value& values, const GetParamInfo& info) {
  return setValue(values, info.effect);
}
bool ComQuenlarFxGenericCustomParameter::setValue(const fnd::Value& value, ComQuenlarFxEffectContext* effect) {
  auto* set = effect ? setter(effect->apiManager()) : nullptr;
  // No type check here, unlike in the other kinds: whatever a preset holds is handed to the host.
  return set && set->setCustomParameterValueAtTime(value, paramID(), currentFrame(effect));
}
