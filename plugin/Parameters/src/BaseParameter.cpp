/*
 * Turns a configuration tree into a flat, ordered list of parameter objects and lets one
 * parameter's value enable, disable, show or hide others. A table maps control type numbers to
 * factories; setupParameters walks the nodes depth first and asks parameterWithDict for an object
 * for each usable node. The objects then answer queries from their node dictionary and change host
 * flags through the effect's API manager. superVisionParameterChanged applies this node's rule to
 * a supervisor value handed in, while adjustSuperVisionState fetches the supervisor's current
 * value and runs the same rule.
 */
#include "parameters/BaseParameter.h"

#include "misc/Log.h"
#include "parameters/ParameterKinds.h"

#include <map>

namespace {

std::mutex& makersMutex() {
  static std::mutex m;
  return m;
}
std::map<int, ComQuenlarFxBaseParameter::Maker>& makers() {
  static std::map<int, ComQuenlarFxBaseParameter::Maker> m;
  return m;
}

template <class T>
ComQuenlarFxBaseParameter::Maker maker() {
  return [](const fnd::Dictionary& d) { return std::make_shared<T>(d); };
}

// Fills the table without taking makersMutex(). That works because both users of the table call
// this first, and call_once makes concurrent callers wait until the filling is done.
void registerBuiltIns() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& m = makers();
    m.emplace(kControlType_Slider, maker<ComQuenlarFxSliderParameter>());
    m.emplace(kControlType_Color, maker<ComQuenlarFxColorParameter>());
    m.emplace(kControlType_Checkbox, maker<ComQuenlarFxCheckboxParameter>());
    m.emplace(kControlType_Angle, maker<ComQuenlarFxAngleParameter>());
    m.emplace(kControlType_Popup, maker<ComQuenlarFxPopupParameter>());
    m.emplace(kControlType_Point, maker<ComQuenlarFxPointParameter>());
    m.emplace(kControlType_IntSlider, maker<ComQuenlarFxIntSliderParameter>());
    m.emplace(kControlType_GenericCustom, maker<ComQuenlarFxGenericCustomParameter>());
    m.emplace(kControlType_GroupStart, maker<ComQuenlarFxGroupParameter>());
    m.emplace(kControlType_GroupEnd, maker<ComQuenlarFxGroupEndParameter>());
  });
}

// r is the rule's reference value and v the supervisor's, so the ordered cases read from r's side:
// condition 2 with r = 3 and v = 5 gives 3 < 5, meaning the supervisor is above the reference.
// Equality is exact, and an unknown condition counts as not met.
bool compare(int condition, double r, double v) {
  switch (condition) {
    case 0: return v == r;
    case 1: return v != r;
    case 2: return r < v;
    case 3: return r <= v;
    case 4: return r > v;
    case 5: return r >= v;
    default: return false;
  }
}

}  // namespace

ComQuenlarFxBaseParameter::ComQuenlarFxBaseParameter(fnd::Dictionary nodeData) : node_(std::move(nodeData)) {
  auto it = node_.find("paramID");
  const std::int64_t id = it == node_.end() ? 0 : it->second.integerValue(0);
  // An ID that is missing, negative or wider than 32 bits becomes 0.
  paramID_ = (id >= 0 && id <= 0xffffffffLL) ? FxParameterID(id) : 0;
}

ComQuenlarFxBaseParameter::~ComQuenlarFxBaseParameter() = default;

void ComQuenlarFxBaseParameter::registerControlType(int controlType, Maker maker) {
  registerBuiltIns();
  std::lock_guard<std::mutex> g(makersMutex());
  // Assignment, unlike emplace, replaces an existing entry, so a caller can override a built-in
  // type.
  makers()[controlType] = std::move(maker);
}

std::shared_ptr<ComQuenlarFxBaseParameter> ComQuenlarFxBaseParameter::parameterWithDict(const fnd::Dictionary& node) {
  registerBuiltIns();
  auto it = node.find("ControlType");
  if (it == node.end() || !it->second.isNumber()) return nullptr;
  Maker m;
  {
    std::lock_guard<std::mutex> g(makersMutex());
    auto found = makers().find(it->second.intValue());
    if (found == makers().end()) return nullptr;
    m = found->second;
  }
  // The maker runs on a copy after the lock is released, so a constructor may itself call
  // registerControlType or parameterWithDict without deadlocking on the non-recursive mutex.
  return m(node);
}

// Tags may be one string or an array of strings. Matches are whole and case-sensitive, so the tag
// ab does not match abc, and an empty tag matches nothing.
bool ComQuenlarFxBaseParameter::itemDictContainsTag(const fnd::Dictionary& node, const std::string& tag) {
  if (tag.empty()) return false;
  auto it = node.find("Tags");
  if (it == node.end()) return false;
  if (it->second.isString()) return *it->second.string() == tag;
  if (const auto* a = it->second.array())
    for (const auto& v : *a)
      if (v.isString() && *v.string() == tag) return true;
  return false;
}

// --- the tree -----------------------------------------------------------------------------------------

class ComQuenlarFxParameterTreeBuilder {
 public:
  // Creation order for the host: a group, then its contents, then its end marker. Group 10 holding
  // 11 and 12 yields 10, 11, 12 and a marker with ID 0.
  std::vector<std::shared_ptr<ComQuenlarFxBaseParameter>> out;
  std::map<FxParameterID, bool> seen;

  // A skipped node takes its subtree with it, since Entries are visited only after the node's own
  // object was accepted. group is null at the top level, else the direct parent.
  void walk(const fnd::Array& nodes, ComQuenlarFxBaseParameter* group) {
    for (const auto& node : nodes) {
      const fnd::Value& data = node["NodeData"];
      if (!data.isDictionary()) {
        DXLOG("Configuration node without NodeData skipped");
        continue;
      }
      fnd::Dictionary nodeData = *data.dictionary();
      const bool isGroup = data["IsGroup"].boolValue();
      if (isGroup) nodeData["ControlType"] = int(kControlType_GroupStart);
      auto p = ComQuenlarFxBaseParameter::parameterWithDict(nodeData);
      if (!p) {
        DXLOG("Couldn't create parameter '" + data["Name"].stringValue() + "' of control type " +
              data["ControlType"].description());
        continue;
      }
      // The first node with an ID wins. Nodes without a usable ID carry 0 and compete for that one
      // slot.
      if (seen.count(p->paramID())) {
        DXLOG("Duplicate paramID " + std::to_string(p->paramID()) + " skipped");
        continue;
      }
      seen[p->paramID()] = true;
      if (group) {
        p->groupID_ = group->paramID();
        // Only direct children are listed; a nested group appears here, its contents in its own
        // members_.
        group->members_.push_back(p->paramID());
      }
      out.push_back(p);
      if (isGroup) {
        if (const auto* entries = node["Entries"].array()) walk(*entries, p.get());
        fnd::Dictionary endData{{"ControlType", int(kControlType_GroupEnd)}, {"Name", p->name()}};
        auto end = ComQuenlarFxBaseParameter::parameterWithDict(endData);
        // The marker is not addressable by ID and enters neither seen nor members_; groupID_ tells
        // which group it closes.
        end->paramID_ = 0;
        end->groupID_ = p->paramID();
        out.push_back(end);
      }
    }
  }
};

std::vector<std::shared_ptr<ComQuenlarFxBaseParameter>> ComQuenlarFxBaseParameter::setupParameters(
    const fnd::Array& controlsRoot, ComQuenlarFxEffectContext* effect) {
  ComQuenlarFxParameterTreeBuilder b;
  b.walk(controlsRoot, nullptr);
  // b.out is a member of a local, so a plain return would copy the vector.
  return std::move(b.out);
}

// --- queries -------------------------------------------------------------------------------------------

fnd::Value ComQuenlarFxBaseParameter::propertyForKey(const std::string& key) const { return nodeValue(key); }

// Returns a copy taken under the lock, or a null Value for a missing key, so callers can chain
// typed getters with defaults. nodeMutex_ is not recursive: do not call this while holding it.
fnd::Value ComQuenlarFxBaseParameter::nodeValue(const std::string& key) const {
  std::lock_guard<std::mutex> g(nodeMutex_);
  auto it = node_.find(key);
  return it == node_.end() ? fnd::Value() : it->second;
}

bool ComQuenlarFxBaseParameter::containsTag(const std::string& tag) const {
  std::lock_guard<std::mutex> g(nodeMutex_);
  return itemDictContainsTag(node_, tag);
}

int ComQuenlarFxBaseParameter::parameterType() const {
  fnd::Value v = nodeValue("ControlType");
  return v.isNumber() ? v.intValue() : -1;
}

std::string ComQuenlarFxBaseParameter::name() const {
  fnd::Value v = nodeValue("Name");
  return v.isString() && !v.string()->empty() ? *v.string() : "Untitled";
}

std::string ComQuenlarFxBaseParameter::qcInput() const {
  fnd::Value v = nodeValue("QCInput");
  if (!v.isString() || *v.string() == "-") return {};
  return *v.string();
}

bool ComQuenlarFxBaseParameter::supportsPresets() const { return nodeValue("restoreWithPreset").boolValue(true); }

std::uint32_t ComQuenlarFxBaseParameter::hostFlags() const {
  std::uint32_t flags = static_cast<std::uint32_t>(nodeValue("paramFlags").integerValue(0));
  // Enabled = false adds DISABLED, but Enabled = true does not clear that bit if paramFlags
  // already has it.
  if (!nodeValue("Enabled").boolValue(true)) flags |= kFxParameterFlag_DISABLED;
  return flags;
}

double ComQuenlarFxBaseParameter::frameOf(const GetParamInfo& info) { return info.time.frame; }

// --- base behaviour ------------------------------------------------------------------------------------

bool ComQuenlarFxBaseParameter::addParameterWithInfo(const AddParamInfo&) { return false; }
fnd::Dictionary ComQuenlarFxBaseParameter::getParamValuesWithInfo(const GetParamInfo&) { return {}; }

// Takes the first number in the dictionary's iteration order, or null. A subclass that builds
// getParamValuesWithInfo on this method must override this one too, or the two call each other
// without end.
fnd::Value ComQuenlarFxBaseParameter::getNumericValueWithInfo(const GetParamInfo& info) {
  for (const auto& [key, value] : getParamValuesWithInfo(info))
    if (value.isNumber()) return value;
  return {};
}

fnd::Value ComQuenlarFxBaseParameter::getPresetParamValuesWithInfo(const GetParamInfo&) { return {}; }
bool ComQuenlarFxBaseParameter::setPresetValues(const fnd::Value&, const GetParamInfo&) { return false; }
bool ComQuenlarFxBaseParameter::setValue(const fnd::Value&, ComQuenlarFxEffectContext*) { return false; }
std::shared_ptr<fnd::Object> ComQuenlarFxBaseParameter::createViewForEffect(ComQuenlarFxEffectContext*) {
  return nullptr;
}
void ComQuenlarFxBaseParameter::handleGlobalParameterNotification(const fnd::Dictionary&, const std::string&,
                                                                  ComQuenlarFxEffectContext*) {}

namespace {
void changeFlag(ComQuenlarFxEffectContext* effect, FxParameterID id, std::uint32_t flag, bool set) {
  if (!effect || !effect->apiManager()) return;
  auto* get = effect->apiManager()->apiFor<FxParameterRetrievalAPI>();
  auto* put = effect->apiManager()->apiFor<FxParameterSettingAPI>();
  if (!get || !put) return;
  std::uint32_t flags = 0;
  // Without the current flags the write is skipped, because it would wipe the other bits. Flags 5
  // with flag 4 cleared becomes 1; an unchanged word causes no write.
  if (!get->getParameterFlags(&flags, id)) return;
  const std::uint32_t next = set ? (flags | flag) : (flags & ~flag);
  if (next != flags) put->setParameterFlags(next, id);
}
bool hasFlag(ComQuenlarFxEffectContext* effect, FxParameterID id, std::uint32_t flag) {
  auto* get = effect && effect->apiManager() ? effect->apiManager()->apiFor<FxParameterRetrievalAPI>() : nullptr;
  std::uint32_t flags = 0;
  return get && get->getParameterFlags(&flags, id) && (flags & flag);
}
}  // namespace

void ComQuenlarFxBaseParameter::setEnabled(bool enabled, ComQuenlarFxEffectContext* effect) {
  if (isGroupEnd()) return;
  changeFlag(effect, paramID_, kFxParameterFlag_DISABLED, !enabled);
}

void ComQuenlarFxBaseParameter::setVisible(bool visible, ComQuenlarFxEffectContext* effect) {
  if (isGroupEnd()) return;
  changeFlag(effect, paramID_, kFxParameterFlag_HIDDEN, !visible);
}

// --- supervision ---------------------------------------------------------------------------------------

std::vector<FxParameterID> ComQuenlarFxBaseParameter::superVisionParamIDs() const {
  std::vector<FxParameterID> ids;
  fnd::Value v = nodeValue("superVisionParamIDArray");
  if (const auto* a = v.array())
    for (const auto& id : *a)
      if (id.isNumber()) ids.push_back(FxParameterID(id.integerValue()));
  return ids;
}

void ComQuenlarFxBaseParameter::adjustEnablingState(bool enabled, ComQuenlarFxEffectContext* effect) {
  // A parameter is enabled only if its direct group is too. The group's state is read back from
  // the host, so the group must be updated before its members.
  if (groupID_ && effect) {
    if (auto group = effect->parameterForID(groupID_))
      enabled = enabled && !hasFlag(effect, group->paramID(), kFxParameterFlag_DISABLED);
  }
  setEnabled(enabled, effect);
}

void ComQuenlarFxBaseParameter::superVisionParameterChanged(const fnd::Value& v, ComQuenlarFxEffectContext* effect) {
  const int condition = nodeValue("superVisionCondition").intValue(0);
  const double r = nodeValue("superVisionValue").doubleValue(0.0);
  const fnd::Value action = nodeValue("superVisionAction");
  if (!action.isNumber()) {
    DXLOG("Supervision action not specified");
    return;
  }
  // No value leaves the flags as they are; reading it as 0 could satisfy a rule by accident.
  if (!v.isNumber()) {
    DXLOG("Supervision value = nil");
    return;
  }
  // With condition 0 and superVisionValue 2, a supervisor at 2 makes s true and action 1 enables
  // this parameter; at 3 it is disabled.
  const bool s = compare(condition, r, v.doubleValue());
  switch (action.intValue()) {
    case 1:
      if (!effect) return;
      adjustEnablingState(s, effect);
      for (FxParameterID id : members_)
        if (auto m = effect->parameterForID(id)) {
          m->adjustEnablingState(s, effect);
          // Runs after the group's result was applied, so a member with its own rule gets the last
          // word, still limited by the group's DISABLED flag. Members without a rule keep s.
          m->adjustSuperVisionState(effect);
        }
      break;
    case 2:
      setVisible(s, effect);
      for (FxParameterID id : members_)
        if (auto m = effect->parameterForID(id)) m->adjustSuperVisionState(effect);
      break;
    default: break;
  }
}

void ComQuenlarFxBaseParameter::adjustSuperVisionState(ComQuenlarFxEffectContext* effect) {
  const fnd::Value supervisor = nodeValue("superVisionParamID");
  const fnd::Value action = nodeValue("superVisionAction");
  // A parameter without a supervisor or action is left alone, without the log entry
  // superVisionParameterChanged would write.
  if (!effect || !supervisor.isNumber() || action.intValue(0) == 0) return;
  auto sup = effect->parameterForID(FxParameterID(supervisor.integerValue()));
  if (!sup || sup.get() == this) return;
  GetParamInfo info;
  info.apiManager = effect->apiManager();
  info.effect = effect;
  effect->currentTTime(&info.time);
  superVisionParameterChanged(sup->getNumericValueWithInfo(info), effect);
}
