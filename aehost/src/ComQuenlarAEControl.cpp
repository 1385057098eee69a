/*
 * Builds controls from dictionaries through a registry of makers keyed by control type, keeps
 * their enabled and visible state in step with other parameters, and answers the host's callbacks
 * for arbitrary data. In supervision, a control reads its supervisor's number, compares it with a
 * stored reference, and passes the result to setEnabled or setVisible before its sub-parameters
 * are brought up to date. Those calls address the host by hostIndex_, so setupWithInfo must have
 * run first. The arbitrary-data handler works on handles that hold serialised dictionaries, and it
 * parses them only where the contents matter.
 */
#include "aehost/ComQuenlarAEControl.h"

#include "aehost/ComQuenlarAEAEInfo.h"
#include "aehost/ComQuenlarAEEffect.h"
#include "aehost/Log.h"

#include <cmath>
#include <cstring>

#include <map>
#include <mutex>

namespace {

std::mutex& registryLock() {
  static std::mutex m;
  return m;
}
// Callers must hold registryLock. Being a local static, the map is created on first use, so makers
// can be registered during static initialisation in any order.
std::map<int, ComQuenlarAEControl::Maker>& registry() {
  static std::map<int, ComQuenlarAEControl::Maker> r;
  return r;
}

std::vector<std::shared_ptr<ComQuenlarAEControl>> make(int type, const fnd::Dictionary& d, ComQuenlarAEAEInfo& info) {
  ComQuenlarAEControl::Maker maker;
  {
    // The maker is copied under the lock but called after its release, so a maker may itself use
    // the registry without deadlocking.
    std::lock_guard g(registryLock());
    auto it = registry().find(type);
    if (it != registry().end()) maker = it->second;
  }
  if (!maker) {
    AELOGF("Unsupported control type: %d", type);
    return {};
  }
  return maker(d, info);
}

// A missing key reads as 0. Where 0 is a meaningful value, callers test for the key first.
int intFor(const fnd::Dictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? 0 : int(it->second.integerValue());
}

}  // namespace

// Replaces an existing maker for the type; an empty maker removes the entry.
void ComQuenlarAEControl::registerControlType(int controlType, Maker maker) {
  std::lock_guard g(registryLock());
  if (maker)
    registry()[controlType] = std::move(maker);
  else
    registry().erase(controlType);
}

void ComQuenlarAEControl::registerControlTypeIfAbsent(int controlType, Maker maker) {
  std::lock_guard g(registryLock());
  if (maker && !registry().count(controlType)) registry()[controlType] = std::move(maker);
}

std::vector<std::shared_ptr<ComQuenlarAEControl>> ComQuenlarAEControl::controlsWithDict(const fnd::Dictionary& d,
                                                                                       ComQuenlarAEAEInfo& info) {
  // Sliders use type 0, so an absent key has to be caught here or it would silently produce a
  // slider.
  if (!d.count("ControlType")) {
    AELOG("No ControlType specified");
    return {};
  }
  return make(intFor(d, "ControlType"), d, info);
}

// The type is fixed by the call, so any "ControlType" in the dictionary does not affect which
// maker runs. Only the first control made is returned, or null if there is none.
std::shared_ptr<ComQuenlarAEControl> ComQuenlarAEControl::addTopicWithDict(const fnd::Dictionary& d,
                                                                           ComQuenlarAEAEInfo& info) {
  auto made = make(kTopicStartType, d, info);
  return made.empty() ? nullptr : made.front();
}

std::shared_ptr<ComQuenlarAEControl> ComQuenlarAEControl::endTopicWithDict(const fnd::Dictionary& d,
                                                                           ComQuenlarAEAEInfo& info) {
  auto made = make(kTopicEndType, d, info);
  return made.empty() ? nullptr : made.front();
}

fnd::Dictionary ComQuenlarAEControl::dictionaryForLayerControl() {
  return fnd::dict({{"ControlType", 5}, {"Enabled", true}});
}

fnd::Dictionary ComQuenlarAEControl::dictionaryForSliderControl() {
  return fnd::dict({{"ControlType", 0}, {"Enabled", true}, {"Slider_Min", 0.0}, {"Slider_Max", 100.0},
                    {"Slider_Val", 0.0}});
}

int ComQuenlarAEControl::controlType() const { return intFor(nodeData_, "ControlType"); }
int ComQuenlarAEControl::paramDiskID() const { return intFor(nodeData_, "paramID"); }

// Records the position at which the host knows this parameter. It is separate from paramDiskID,
// which comes from the dictionary and is what controls use to refer to one another.
PF_Err ComQuenlarAEControl::setupWithInfo(ComQuenlarAEAEInfo&, PF_ParamIndex index) {
  hostIndex_ = index;
  return PF_Err_NONE;
}

std::shared_ptr<ComQuenlarAEControl> ComQuenlarAEControl::copyWithInfo(ComQuenlarAEAEInfo&) const {
  return std::make_shared<ComQuenlarAEControl>(*this);
}

// NaN means "no numeric value"; superVisionParameterChanged recognises it and leaves the state
// alone.
double ComQuenlarAEControl::getNumericValueWithInfo(ComQuenlarAEAEInfo&) { return std::nan(""); }

std::vector<int> ComQuenlarAEControl::superVisionParamIDs() const {
  std::vector<int> ids;
  auto it = nodeData_.find("superVisionParamIDArray");
  if (it != nodeData_.end())
    if (const auto* a = it->second.array())
      for (const auto& v : *a) ids.push_back(int(v.integerValue()));
  return ids;
}

// Applies the supervisor's value v to this control. Action 1 drives the enabled state and action 2
// the visibility; other actions change nothing. A missing reference value counts as 0.
PF_Err ComQuenlarAEControl::superVisionParameterChanged(double v, ComQuenlarAEAEInfo& info) {
  const int condition = intFor(nodeData_, "superVisionCondition");
  auto ref = nodeData_.find("superVisionValue");
  const double r = ref == nodeData_.end() ? 0.0 : ref->second.doubleValue();
  const int action = intFor(nodeData_, "superVisionAction");
  if (!nodeData_.count("superVisionAction")) {
    AELOGF("'Supervision action not specified': %ld in %s line %ld", long(paramDiskID()), __func__, long(__LINE__));
    return PF_Err_NONE;
  }
  // NaN has to stop here: it would satisfy condition 1 and fail the rest, changing the state on
  // the strength of no value.
  if (std::isnan(v)) {
    AELOGF("'Supervision value = nil': %ld in %s line %ld", long(paramDiskID()), __func__, long(__LINE__));
    return PF_Err_NONE;
  }
  bool s = false;
  // The reference is the left operand in cases 2 to 5, so 2 means v is greater and 4 means v is
  // smaller. With r = 3 and v = 5, conditions 1, 2 and 3 hold. An unknown condition counts as not
  // met, which disables or hides the control.
  switch (condition) {
    case 0: s = v == r; break;
    case 1: s = v != r; break;
    case 2: s = r < v; break;
    case 3: s = r <= v; break;
    case 4: s = r > v; break;
    case 5: s = r >= v; break;
    default: s = false; break;
  }
  if (action == 1) {
    // This control goes first, because a sub-parameter that has it as its group reads its enabled
    // flag in adjustEnablingState.
    adjustEnablingState(s, info);
    if (effect_)
      for (int id : subParamIDs_)
        if (auto c = effect_->controlWithParamDiskID(id)) {
          // The inherited state is applied first and the sub-parameter's own supervision second,
          // so the latter has the last word. This recurses through further sub-parameters with no
          // depth limit, so the IDs must not form a cycle.
          c->adjustEnablingState(s, info);
          c->adjustSuperVisionStateWithInfo(info);
        }
  } else if (action == 2) {
    // Visibility is not handed down; sub-parameters only re-evaluate their own supervision.
    setVisible(s, info);
    if (effect_)
      for (int id : subParamIDs_)
        if (auto c = effect_->controlWithParamDiskID(id)) c->adjustSuperVisionStateWithInfo(info);
  }
  return PF_Err_NONE;
}

// Fetches the supervisor's current value and applies it. A control with no supervisor ID, no
// action or no effect keeps its state, as does one whose supervisor can't be found.
PF_Err ComQuenlarAEControl::adjustSuperVisionStateWithInfo(ComQuenlarAEAEInfo& info) {
  if (!nodeData_.count("superVisionParamID") || intFor(nodeData_, "superVisionAction") == 0 || !effect_)
    return PF_Err_NONE;
  if (auto supervisor = effect_->controlWithParamDiskID(intFor(nodeData_, "superVisionParamID")))
    return superVisionParameterChanged(supervisor->getNumericValueWithInfo(info), info);
  return PF_Err_NONE;
}

// A parameter the host does not supply counts as enabled, so a missing group does not disable its
// members.
bool ComQuenlarAEControl::isEnabledWithInfo(ComQuenlarAEAEInfo& info) {
  const PF_ParamDef* p = info.paramAtIndex(int(hostIndex_));
  return !p || !(p->ui_flags & PF_PUI_DISABLED);
}

// A control can be enabled only while its group is. A groupParamID_ of 0 means no group, and then
// the requested state passes through unchanged.
void ComQuenlarAEControl::adjustEnablingState(bool enabled, ComQuenlarAEAEInfo& info) {
  if (groupParamID_ && effect_)
    if (auto group = effect_->controlWithParamDiskID(groupParamID_)) enabled = enabled && group->isEnabledWithInfo(info);
  setEnabled(enabled, info);
}

void ComQuenlarAEControl::setEnabled(bool enabled, ComQuenlarAEAEInfo& info) {
  PF_ParamDef* current = info.paramAtIndex(int(hostIndex_));
  const PF_ParamUtilsSuite1* utils = info.paramUtilsSuite1();
  if (!current || !utils || !utils->PF_UpdateParamUI || !info.in_data()) return;
  // The change is made on a copy, so that the live flags stay as they were if the host refuses the
  // update.
  PF_ParamDef copy = *current;
  const bool disabled = copy.ui_flags & PF_PUI_DISABLED;
  if (enabled && disabled) copy.ui_flags &= ~PF_PUI_DISABLED;
  if (!enabled && !disabled) copy.ui_flags |= PF_PUI_DISABLED;
  // Only Premiere skips the call when nothing changed; in other hosts the update is sent
  // regardless.
  if (copy.ui_flags == current->ui_flags && ComQuenlarAEAEInfo::isPremiere()) return;
  if (utils->PF_UpdateParamUI(info.in_data()->effect_ref, hostIndex_, &copy))
    AELOGF("Couldn't update ui: %ld", long(paramDiskID()));
  else
    current->ui_flags = copy.ui_flags;  // later reads in this command see the new state
}

// Premiere hides a parameter through its UI flags, After Effects through a flag on the parameter's
// stream. In any other host this does nothing.
void ComQuenlarAEControl::setVisible(bool visible, ComQuenlarAEAEInfo& info) {
  PF_InData* in = info.in_data();
  if (!in) return;
  if (ComQuenlarAEAEInfo::isPremiere()) {
    PF_ParamDef* current = info.paramAtIndex(int(hostIndex_));
    const PF_ParamUtilsSuite1* utils = info.paramUtilsSuite1();
    if (!current || !utils || !utils->PF_UpdateParamUI) return;
    PF_ParamDef copy = *current;
    if (visible) copy.ui_flags &= ~PF_PUI_INVISIBLE;
    else copy.ui_flags |= PF_PUI_INVISIBLE;
    if (copy.ui_flags == current->ui_flags) return;
    if (utils->PF_UpdateParamUI(in->effect_ref, hostIndex_, &copy)) AELOGF("Couldn't update ui: %ld", long(paramDiskID()));
    else current->ui_flags = copy.ui_flags;
    return;
  }
  if (ComQuenlarAEAEInfo::hostID() != PF_APPL_ID_AFTER_EFFECTS) return;
  const AEGP_PFInterfaceSuite1* pf = info.interfaceSuite1();
  const AEGP_StreamSuite3* streams = info.streamSuite3();
  const AEGP_DynamicStreamSuite3* dyn = info.dynamicStreamSuite3();
  const AEGP_EffectSuite3* effects = info.effectSuite3();
  AEGP_EffectRefH effectRef = nullptr;
  AEGP_StreamRefH stream = nullptr;
  const AEGP_PluginID id = info.globalPluginID();
  // The AEGP calls return 0 on success, so the chain goes on only while each step works: effect
  // reference, then stream, then flag. The flag is HIDDEN, hence !visible, and the false before it
  // keeps the change out of the undo history.
  if (pf && pf->AEGP_GetNewEffectForEffect && !pf->AEGP_GetNewEffectForEffect(id, in->effect_ref, &effectRef) &&
      streams && streams->AEGP_GetNewEffectStreamByIndex &&
      !streams->AEGP_GetNewEffectStreamByIndex(id, effectRef, hostIndex_, &stream) && dyn && dyn->AEGP_SetDynamicStreamFlag)
    dyn->AEGP_SetDynamicStreamFlag(stream, AEGP_DynStreamFlag_HIDDEN, false, !visible);
  // Disposal sits outside the chain so that an effect reference is released even if getting the
  // stream failed.
  if (effectRef && effects && effects->AEGP_DisposeEffect) effects->AEGP_DisposeEffect(effectRef);
  if (stream && streams && streams->AEGP_DisposeStream) streams->AEGP_DisposeStream(stream);
}

A_long ComQuenlarAEControl::compareArbData(const fnd::Dictionary& left, const fnd::Dictionary& right) {
  // Values that differ never compare equal: the host caches frames and merges keyframes on equality.
  return fnd::Value(left) == fnd::Value(right) ? PF_ArbCompare_EQUAL : PF_ArbCompare_NOT_EQUAL;
}

// Dispatches on which_function. Handles created here are handed over to the host, which returns
// them later through the dispose request.
PF_Err ComQuenlarAEControl::handleArbitraryWithInfo(ComQuenlarAEAEInfo& info) {
  auto* extra = static_cast<PF_ArbParamsExtra*>(info.extra());
  if (!extra) return PF_Err_BAD_CALLBACK_PARAM;
  // A null handle, or one that does not hold a dictionary, reads as an empty dictionary, so the
  // functions below need no null case.
  auto dictOf = [&](PF_Handle h) {
    auto v = h ? info.handleToDict(h) : std::nullopt;
    return v && v->isDictionary() ? *v->dictionary() : fnd::Dictionary();
  };
  // Interpolation and scanning start from the default contents, so keys they do not set keep their
  // default values.
  auto fresh = [&] {
    fnd::Dictionary d;
    newArbData(d);
    return d;
  };
  auto& u = extra->u;
  switch (extra->which_function) {
    case PF_Arbitrary_NEW_FUNC: {
      if (!u.new_func_params.arbPH) return PF_Err_BAD_CALLBACK_PARAM;
      *u.new_func_params.arbPH = info.dictToHandle(fresh());
      return *u.new_func_params.arbPH ? PF_Err_NONE : PF_Err_OUT_OF_MEMORY;
    }
    case PF_Arbitrary_DISPOSE_FUNC:
      if (u.dispose_func_params.arbH) info.disposeHandle(u.dispose_func_params.arbH);
      return PF_Err_NONE;
    case PF_Arbitrary_COPY_FUNC: {
      auto& c = u.copy_func_params;
      if (!c.src_arbH || !c.dst_arbPH) return PF_Err_BAD_CALLBACK_PARAM;
      // The bytes are copied without being parsed, so the duplicate is identical to its source.
      // The pointers are used only between lock and unlock.
      const uint64_t size = info.handleSize(c.src_arbH);
      PF_Handle dst = info.newHandle(size);
      if (!dst) return PF_Err_OUT_OF_MEMORY;
      std::memcpy(info.lockHandle(dst), info.lockHandle(c.src_arbH), size);
      info.unlockHandle(c.src_arbH);
      info.unlockHandle(dst);
      *c.dst_arbPH = dst;
      return PF_Err_NONE;
    }
    case PF_Arbitrary_FLAT_SIZE_FUNC:
      // The flattened form is the handle's raw contents, so its size is the handle size.
      // PF_Arbitrary_FLATTEN_FUNC insists on exactly this size.
      if (!u.flat_size_func_params.flat_data_sizePLu || !u.flat_size_func_params.arbH) return PF_Err_BAD_CALLBACK_PARAM;
      *u.flat_size_func_params.flat_data_sizePLu = A_u_long(info.handleSize(u.flat_size_func_params.arbH));
      return PF_Err_NONE;
    case PF_Arbitrary_FLATTEN_FUNC: {
      auto& f = u.flatten_func_params;
      if (!f.arbH || !f.flat_dataPV) return PF_Err_BAD_CALLBACK_PARAM;
      if (info.handleSize(f.arbH) != f.buf_sizeLu) {
        // Reported as a failure: a success here would have the host store a buffer nobody wrote.
        AELOGF("bad buffer size in 'PF_Arbitrary_FLATTEN_FUNC': %lu", static_cast<unsigned long>(f.buf_sizeLu));
        return PF_Err_BAD_CALLBACK_PARAM;
      }
      std::memcpy(f.flat_dataPV, info.lockHandle(f.arbH), f.buf_sizeLu);
      info.unlockHandle(f.arbH);
      return PF_Err_NONE;
    }
    case PF_Arbitrary_UNFLATTEN_FUNC: {
      auto& f = u.unflatten_func_params;
      // A null pointer is accepted when the size is 0; the copy is then skipped and the host still
      // gets a new handle.
      if (!f.arbPH || (!f.flat_dataPV && f.buf_sizeLu)) return PF_Err_BAD_CALLBACK_PARAM;
      PF_Handle h = info.newHandle(f.buf_sizeLu);
      if (!h) return PF_Err_OUT_OF_MEMORY;
      if (f.buf_sizeLu) std::memcpy(info.lockHandle(h), f.flat_dataPV, f.buf_sizeLu);
      info.unlockHandle(h);
      *f.arbPH = h;
      return PF_Err_NONE;
    }
    case PF_Arbitrary_INTERP_FUNC: {
      auto& f = u.interp_func_params;
      if (!f.interpPH) return PF_Err_BAD_CALLBACK_PARAM;
      fnd::Dictionary result = fresh();
      // tF is the position between the left and right keyframe values.
      interpolateArbData(dictOf(f.left_arbH), dictOf(f.right_arbH), result, f.tF);
      *f.interpPH = info.dictToHandle(result);
      return *f.interpPH ? PF_Err_NONE : PF_Err_OUT_OF_MEMORY;
    }
    case PF_Arbitrary_COMPARE_FUNC:
      if (!u.compare_func_params.compareP) return PF_Err_BAD_CALLBACK_PARAM;
      *u.compare_func_params.compareP = compareArbData(dictOf(u.compare_func_params.a_arbH), dictOf(u.compare_func_params.b_arbH));
      return PF_Err_NONE;
    case PF_Arbitrary_PRINT_SIZE_FUNC:
      if (!u.print_size_func_params.print_sizePLu) return PF_Err_BAD_CALLBACK_PARAM;
      *u.print_size_func_params.print_sizePLu = printSizeArbData(dictOf(u.print_size_func_params.arbH));
      return PF_Err_NONE;
    case PF_Arbitrary_PRINT_FUNC: {
      auto& f = u.print_func_params;
      // With no buffer or no room, nothing is printed and the request still succeeds.
      if (f.print_bufferPC && f.print_sizeLu) printArbData(dictOf(f.arbH), f.print_flags, f.print_sizeLu, f.print_bufferPC);
      return PF_Err_NONE;
    }
    case PF_Arbitrary_SCAN_FUNC: {
      auto& f = u.scan_func_params;
      if (!f.arbPH) return PF_Err_BAD_CALLBACK_PARAM;
      fnd::Dictionary d = fresh();
      // The dictionary is stored even if scanning fails, so the host gets a handle along with the
      // error code.
      const PF_Err err = scanArbData(d, f.bytes_to_scanLu, f.bufPC);
      *f.arbPH = info.dictToHandle(d);
      return err;
    }
    // Requests not handled above are reported as successful.
    default:
      return PF_Err_NONE;
  }
}
