// Parameter creation, retrieval, setting, keyframes, action brackets and undo of an effect instance.
#include "fxhost/Host.h"

#include "foundation/archive.h"
#include "foundation/process.h"

#include <algorithm>
#include <unordered_map>
#include <cmath>

namespace fxhost {

namespace {

constexpr double kSameFrame = 1e-6;  // keyframes closer than this share a time

// Every keyframe failure carries the same error domain, so callers tell cases apart by code. The
// methods that return fnd::Error report success with a default-constructed one, which tests false
// in `if (fnd::Error e = ...)`.
fnd::Error keyError(std::int64_t code, const std::string& text) {
  return fnd::Error::make(FxKeyframeErrorDomain, code, text);
}

// Turns a custom value into the bytes kept in customConstant and customKeys. A null value is
// stored as empty data, which unarchive maps back to null. On failure it logs and returns false
// with `out` untouched, so callers have to call this before they change a parameter.
bool archive(const fnd::Value& value, fnd::Data* out) {
  if (value.isNull()) {
    out->clear();
    return true;
  }
  fnd::Error error;
  auto data = fnd::KeyedArchiver::archivedDataWithRootObject(value, &error);
  if (!data) {
    fnd::logMessage("custom parameter value cannot be kept: " + error.localizedDescription());
    return false;
  }
  *out = std::move(*data);
  return true;
}

// Counterpart of archive: empty data means a null value and never reaches the unarchiver.
fnd::Value unarchive(const fnd::Data& data) {
  if (data.empty()) return fnd::Value();
  return fnd::KeyedUnarchiver::unarchiveObjectWithData(data);
}

// The channel count is what the typed getters and setters match against: 1 for scalar kinds, 2 for
// a point, 4 for a color. Kinds with 0 channels (string, image, button, custom, group markers)
// therefore fail every numeric getter and setter.
size_t channelCount(ParameterKind kind) {
  switch (kind) {
    case ParameterKind::Point: return 2;
    case ParameterKind::Color: return 4;
    case ParameterKind::Float: case ParameterKind::Int: case ParameterKind::Angle: case ParameterKind::Toggle:
    case ParameterKind::Popup: return 1;
    default: return 0;
  }
}

// Stepped kinds hold whole numbers. setChannels rounds them when storing, and readChannels rounds
// again because interpolation between two whole keyframes can give a fraction.
bool isStepped(ParameterKind kind) {
  return kind == ParameterKind::Int || kind == ParameterKind::Toggle || kind == ParameterKind::Popup;
}

Parameter makeParameter(FxParameterID id, const std::string& name, ParameterKind kind, std::uint32_t flags) {
  Parameter p;
  p.id = id;
  p.name = name;
  p.kind = kind;
  p.flags = flags;
  return p;
}

// A float or int slider: one channel and its limits.
Parameter makeSlider(FxParameterID id, const std::string& name, ParameterKind kind, std::uint32_t flags, double value,
                     double minimum, double maximum, double sliderMinimum, double sliderMaximum, double delta) {
  Parameter p = makeParameter(id, name, kind, flags);
  p.channels = {Channel{value, {}}};
  p.minimum = minimum;
  p.maximum = maximum;
  // The slider range is only stored here. setChannels clamps to minimum and maximum, so a value
  // outside the slider range but inside the parameter range is kept.
  p.sliderMinimum = sliderMinimum;
  p.sliderMaximum = sliderMaximum;
  p.delta = delta;
  return p;
}

// Compares the constant and each keyframe's frame, value and interpolation, exactly and without
// the kSameFrame tolerance. Other fields of a keyframe's info do not count as a difference.
bool sameChannel(const Channel& a, const Channel& b) {
  if (a.constant != b.constant || a.keys.size() != b.keys.size()) return false;
  for (size_t k = 0; k < a.keys.size(); ++k)
    if (a.keys[k].frame != b.keys[k].frame || a.keys[k].value != b.keys[k].value ||
        a.keys[k].info.interpolation != b.keys[k].info.interpolation)
      return false;
  return true;
}

// Whether two states of one parameter hold the same values, keyframes and flags.
bool sameState(const Parameter& a, const Parameter& b) {
  // The sizes have to match before the loops below, which index both states with the same counter.
  // Custom values are compared as archived bytes, so no object is unarchived here.
  if (a.id != b.id || a.flags != b.flags || a.stringValue != b.stringValue || a.customConstant != b.customConstant ||
      a.customKeys.size() != b.customKeys.size() || a.channels.size() != b.channels.size())
    return false;
  for (size_t k = 0; k < a.customKeys.size(); ++k)
    if (a.customKeys[k].frame != b.customKeys[k].frame || a.customKeys[k].archive != b.customKeys[k].archive) return false;
  for (size_t c = 0; c < a.channels.size(); ++c)
    if (!sameChannel(a.channels[c], b.channels[c])) return false;
  return true;
}

// The parameters whose state differs between two snapshots.
std::vector<FxParameterID> changedBetween(const std::vector<Parameter>& a, const std::vector<Parameter>& b) {
  // Holds pointers into `a`, valid for this call because `a` is not modified.
  std::unordered_map<FxParameterID, const Parameter*> before;
  // A group end carries the same id as its group start, so letting it in would overwrite the
  // start's entry.
  for (const Parameter& candidate : a)
    if (candidate.kind != ParameterKind::GroupEnd) before[candidate.id] = &candidate;
  std::vector<FxParameterID> ids;
  for (const Parameter& p : b) {
    if (p.kind == ParameterKind::GroupEnd) continue;
    auto it = before.find(p.id);
    // An id that is new in `b`, or that now belongs to another kind, has no counterpart to compare
    // with and is reported as changed.
    const Parameter* q = it != before.end() && it->second->kind == p.kind ? it->second : nullptr;
    if (!q || !sameState(*q, p)) ids.push_back(p.id);
  }
  return ids;
}

}  // namespace

// The switch has no default, so a compiler with enum warnings can point out a kind added without a
// name. "unknown" covers a value outside the enumerators.
const char* parameterKindName(ParameterKind kind) {
  switch (kind) {
    case ParameterKind::Float: return "float";
    case ParameterKind::Int: return "int";
    case ParameterKind::Angle: return "angle";
    case ParameterKind::Toggle: return "toggle";
    case ParameterKind::Color: return "color";
    case ParameterKind::Point: return "point";
    case ParameterKind::Popup: return "popup";
    case ParameterKind::String: return "string";
    case ParameterKind::Image: return "image";
    case ParameterKind::PushButton: return "button";
    case ParameterKind::Custom: return "custom";
    case ParameterKind::GroupStart: return "group";
    case ParameterKind::GroupEnd: return "group end";
  }
  return "unknown";
}

// Evaluates the channel at a frame. Without keyframes it is the constant; before the first and
// after the last keyframe the end values hold; in between, the left keyframe's interpolation
// decides the shape of the segment. The keys have to be sorted by frame, which the inserting
// methods maintain.
double Channel::valueAt(double frame) const {
  if (keys.empty()) return constant;
  if (frame <= keys.front().frame) return keys.front().value;
  if (frame >= keys.back().frame) return keys.back().value;
  // The two tests above leave a frame strictly between the first and last keyframe, so upper_bound
  // returns neither begin nor end and both i and i + 1 are valid. With keys at 0, 10 and 20, frame
  // 10 finds the key at 20 and gives i = 1, so the segment starts at the key that is hit.
  const auto next = std::upper_bound(keys.begin(), keys.end(), frame,
                                     [](double f, const Keyframe& k) { return f < k.frame; });
  const size_t i = static_cast<size_t>(next - keys.begin()) - 1;
  const Keyframe& a = keys[i];
  const Keyframe& b = keys[i + 1];
  const double span = b.frame - a.frame;
  // Position within the segment from 0 to 1. With keys at frames 10 and 30, frame 15 gives u =
  // 0.25.
  const double u = span > 0 ? (frame - a.frame) / span : 0;
  switch (a.info.interpolation) {
    case kFxKeyframeInterpolation_CONSTANT:
      return a.value;
    case kFxKeyframeInterpolation_SMOOTH: {
      // Catmull-Rom tangents from the neighbours, flat at the first and last keyframe.
      auto slope = [this](size_t k) {
        if (k == 0 || k + 1 >= keys.size()) return 0.0;
        const double dt = keys[k + 1].frame - keys[k - 1].frame;
        return dt > 0 ? (keys[k + 1].value - keys[k - 1].value) / dt : 0.0;
      };
      // The slopes are per frame, while the Hermite polynomial below runs over u, so they are
      // scaled by the segment length. Example with keys (0, 0), (10, 10), (20, 20) at frame 5: m0
      // is 0 because the first key is flat, m1 is 1 * 10, and the result is 5 - 1.25 = 3.75 where
      // a linear segment would give 5.
      const double m0 = slope(i) * span, m1 = slope(i + 1) * span;
      const double u2 = u * u, u3 = u2 * u;
      return (2 * u3 - 3 * u2 + 1) * a.value + (u3 - 2 * u2 + u) * m0 + (-2 * u3 + 3 * u2) * b.value +
             (u3 - u2) * m1;
    }
    default:
      // Linear, also used for any interpolation code not handled above. Between values 10 and 30,
      // u = 0.25 gives 15.
      return a.value + (b.value - a.value) * u;
  }
}

// --- bookkeeping -------------------------------------------------------------------------------------

Parameter* EffectInstance::find(FxParameterID id) {
  // index_ maps an id to a position in parameters_. The returned pointer is good only until the
  // vector grows or is replaced, so callers use it under the mutex and look it up again next time.
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &parameters_[it->second];
}

// Rebuilds the id lookup from parameters_. It has to run whenever the vector is replaced as a
// whole, as stepHistory does, because old positions may then point at other parameters. Group ends
// are left out because they share their start's id.
void EffectInstance::reindex() {
  index_.clear();
  for (size_t i = 0; i < parameters_.size(); ++i)
    if (parameters_[i].kind != ParameterKind::GroupEnd) index_.emplace(parameters_[i].id, i);
}

const Parameter* EffectInstance::parameter(FxParameterID id) const {
  // The cast only lets the const accessor reuse find, which modifies nothing.
  return const_cast<EffectInstance*>(this)->find(id);
}

// Gate for the plug-in's setters: changes from the render thread are refused. The host's user...
// methods do not consult it.
bool EffectInstance::writable() const { return !onRenderThread(); }

// Single entry point through which all the add... methods and group markers join the list. It
// rejects id 0 and ids already in use, records the enclosing group and fills in default channels.
// List order is creation order, so a group's members lie between its start and end markers.
bool EffectInstance::addParameter(Parameter p) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  // Id 0 cannot name a parameter because a parent of 0 means the top level. Group ends skip the
  // check, since they deliberately repeat the id of their start.
  if (p.kind != ParameterKind::GroupEnd && (p.id == 0 || find(p.id))) {
    fnd::logMessage("parameter '" + p.name + "': identifier " + std::to_string(p.id) +
                    (p.id == 0 ? " is reserved" : " is already in use"));
    return false;
  }
  p.parent = groupStack_.empty() ? 0 : groupStack_.back();
  // Only for callers that gave no channels of their own; kinds with a channel count of 0 stay
  // empty.
  if (p.channels.empty()) p.channels.resize(channelCount(p.kind));
  // The current size is the position the parameter takes in the push_back below, so this has to
  // come first.
  if (p.kind != ParameterKind::GroupEnd) index_.emplace(p.id, parameters_.size());
  parameters_.push_back(std::move(p));
  return true;
}

// Opens a change that becomes one undo step. The snapshot is taken only at the outermost level and
// outside an action, so it has to be called before the first modification and matched by
// endChange. Every early return in the setters comes before this call, which keeps the depth
// balanced.
void EffectInstance::beginChange() {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  if (changeDepth_++ == 0 && actionDepth_ == 0) stepBefore_ = parameters_;
}

void EffectInstance::endChange() {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  // Inside an action nothing is recorded here; endAction makes one step for the whole bracket.
  // Outside one, a step is pushed without comparing, so setting a value it already has still adds
  // a step.
  if (--changeDepth_ == 0 && actionDepth_ == 0) {
    undo_.push_back({std::move(stepBefore_), parameters_});
    // Redo steps describe states that followed the undone ones, and a new change starts a
    // different line of history.
    redo_.clear();
  }
}

// Opens an action bracket, which may be nested. Only the outermost start takes the snapshot, and
// changes made inside leave it alone. Three setFloatValue calls inside a bracket thus give one
// undo step, against three without it.
void EffectInstance::startAction(const void*) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  if (actionDepth_++ == 0) stepBefore_ = parameters_;
}

void EffectInstance::endAction(const void*) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  // An unmatched end is ignored, so the depth never drops below zero.
  if (actionDepth_ == 0) {
    fnd::logMessage("endAction without startAction");
    return;
  }
  if (--actionDepth_ == 0) {
    // A bracket that changed nothing leaves no undo step.
    bool changed = stepBefore_.size() != parameters_.size();
    // `changed` starts out true when the sizes differ, which skips the loop, so the index is valid
    // in both vectors.
    for (size_t i = 0; !changed && i < parameters_.size(); ++i) changed = !sameState(stepBefore_[i], parameters_[i]);
    if (changed) {
      undo_.push_back({std::move(stepBefore_), parameters_});
      redo_.clear();
    }
  }
}

// Shared by undo and redo. It takes the newest step from one stack, installs its before or after
// state and moves the same step to the other stack, so it can be played in both directions. It
// returns false when the stack is empty or an action is open, since the action's snapshot still
// waits for its end.
bool EffectInstance::stepHistory(std::vector<UndoStep>& from, std::vector<UndoStep>& to, bool redoing) {
  std::vector<FxParameterID> ids;
  {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    if (from.empty() || actionDepth_ > 0) return false;
    UndoStep step = std::move(from.back());
    from.pop_back();
    // A reference into `step`, so the step may be moved to the other stack only after the state
    // has been copied.
    const std::vector<Parameter>& state = redoing ? step.after : step.before;
    // Has to run before the assignment below, while parameters_ still holds the state being left.
    ids = changedBetween(parameters_, state);
    parameters_ = state;
    reindex();
    to.push_back(std::move(step));
  }
  ++rerenders_;
  // The plug-in is told after this method's lock is released, so its callback does not run with
  // the mutex held here. Only parameters that differ are announced.
  for (FxParameterID id : ids) fireParameterChanged(id);
  return true;
}

bool EffectInstance::undo() { return stepHistory(undo_, redo_, false); }

bool EffectInstance::redo() { return stepHistory(redo_, undo_, true); }

std::shared_ptr<fnd::Object> EffectInstance::customViewForParameter(FxParameterID id) {
  const Parameter* p = parameter(id);
  // dynamic_cast on a null pointer gives null, so a missing plug-in and one without the view
  // interface both end in the null return below.
  auto* views = dynamic_cast<FxCustomParameterViewHost*>(plugIn_.get());
  if (!p || !views || !(p->flags & kFxParameterFlag_CUSTOM_UI)) return nullptr;
  return views->createViewForParm(id);
}

// Tells the plug-in that a value changed from the host side: a user edit, undo or redo. The
// plug-in's own setters do not call it, so setting parameters from within parameterChanged does
// not lead back here.
void EffectInstance::fireParameterChanged(FxParameterID id) {
  ++paramChangedCalls_;
  if (plugIn_) plugIn_->parameterChanged(id);
}

// --- creation ------------------------------------------------------------------------------------

bool EffectInstance::addFloatSliderWithName(const std::string& name, FxParameterID parmId, double defaultValue,
                                            double parameterMin, double parameterMax, double sliderMin,
                                            double sliderMax, double delta, std::uint32_t flags) {
  return addParameter(makeSlider(parmId, name, ParameterKind::Float, flags, defaultValue, parameterMin, parameterMax,
                                  sliderMin, sliderMax, delta));
}

bool EffectInstance::addIntSliderWithName(const std::string& name, FxParameterID parmId, int defaultValue,
                                          int parameterMin, int parameterMax, int sliderMin, int sliderMax, int delta,
                                          std::uint32_t flags) {
  return addParameter(makeSlider(parmId, name, ParameterKind::Int, flags, defaultValue, parameterMin, parameterMax,
                                  sliderMin, sliderMax, delta));
}

bool EffectInstance::addAngleSliderWithName(const std::string& name, FxParameterID parmId, double defaultDegrees,
                                            double parameterMin, double parameterMax, std::uint32_t flags) {
  Parameter p = makeParameter(parmId, name, ParameterKind::Angle, flags);
  p.channels = {Channel{defaultDegrees, {}}};
  p.minimum = parameterMin;
  p.maximum = parameterMax;
  return addParameter(std::move(p));
}

bool EffectInstance::addToggleButtonWithName(const std::string& name, FxParameterID parmId, bool defaultValue,
                                             std::uint32_t flags) {
  Parameter p = makeParameter(parmId, name, ParameterKind::Toggle, flags);
  // Toggles live in the same double channel as numbers, as 1 or 0, and so share keyframes and undo
  // with them.
  p.channels = {Channel{defaultValue ? 1.0 : 0.0, {}}};
  return addParameter(std::move(p));
}

bool EffectInstance::addColorParameterWithName(const std::string& name, FxParameterID parmId, double red,
                                               double green, double blue, std::uint32_t flags) {
  // A color always gets four channels; without an alpha argument it starts opaque at 1.0.
  return addColorParameterWithNameAlpha(name, parmId, red, green, blue, 1.0, flags);
}

bool EffectInstance::addColorParameterWithNameAlpha(const std::string& name, FxParameterID parmId, double red,
                                                    double green, double blue, double alpha, std::uint32_t flags) {
  Parameter p = makeParameter(parmId, name, ParameterKind::Color, flags);
  p.channels = {Channel{red, {}}, Channel{green, {}}, Channel{blue, {}}, Channel{alpha, {}}};
  return addParameter(std::move(p));
}

bool EffectInstance::addPointParameterWithName(const std::string& name, FxParameterID parmId, double defaultX,
                                               double defaultY, std::uint32_t flags) {
  Parameter p = makeParameter(parmId, name, ParameterKind::Point, flags);
  p.channels = {Channel{defaultX, {}}, Channel{defaultY, {}}};
  return addParameter(std::move(p));
}

bool EffectInstance::addPopupMenuWithName(const std::string& name, FxParameterID parmId,
                                          const std::vector<std::string>& entries, std::uint32_t defaultValue,
                                          std::uint32_t flags) {
  // The default is an index into the entries, so an empty menu has no valid one. This test also
  // keeps `entries.size() - 1` below from wrapping around.
  if (entries.empty() || defaultValue >= entries.size()) return false;
  Parameter p = makeParameter(parmId, name, ParameterKind::Popup, flags);
  p.channels = {Channel{double(defaultValue), {}}};
  p.entries = entries;
  p.minimum = 0;
  // The limits make setChannels clamp to valid indexes: with three entries, a request for 7 is
  // stored as 2.
  p.maximum = double(entries.size() - 1);
  return addParameter(std::move(p));
}

bool EffectInstance::addStringParameterWithName(const std::string& name, FxParameterID parmId,
                                                const std::string& defaultValue, std::uint32_t flags) {
  Parameter p = makeParameter(parmId, name, ParameterKind::String, flags);
  p.stringValue = defaultValue;
  return addParameter(std::move(p));
}

bool EffectInstance::addImageReferenceWithName(const std::string& name, FxParameterID parmId, std::uint32_t flags) {
  return addParameter(makeParameter(parmId, name, ParameterKind::Image, flags));
}

bool EffectInstance::addPushButtonWithName(const std::string& name, FxParameterID parmId, std::uint32_t flags) {
  return addParameter(makeParameter(parmId, name, ParameterKind::PushButton, flags));
}

bool EffectInstance::addCustomParameterWithName(const std::string& name, FxParameterID parmId,
                                                const fnd::Value& defaultValue, std::uint32_t flags) {
  Parameter p = makeParameter(parmId, name, ParameterKind::Custom, flags);
  // The default is archived before the parameter is added, so a value that cannot be archived
  // leaves no parameter behind.
  if (!archive(defaultValue, &p.customConstant)) return false;
  return addParameter(std::move(p));
}

// Adds the start marker first and pushes the group afterwards, so the group does not become its
// own parent. What is added from now on gets parmId as its parent until endParameterSubGroup. A
// rejected id leaves the stack as it was.
bool EffectInstance::startParameterSubGroup(const std::string& name, FxParameterID parmId, std::uint32_t flags) {
  if (!addParameter(makeParameter(parmId, name, ParameterKind::GroupStart, flags))) return false;
  std::lock_guard<std::recursive_mutex> g(mutex_);
  groupStack_.push_back(parmId);
  return true;
}

bool EffectInstance::endParameterSubGroup() {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  if (groupStack_.empty()) return false;
  Parameter end = makeParameter(groupStack_.back(), "", ParameterKind::GroupEnd, 0);
  // Popped before the end marker is added, so the marker gets the same parent as its start. For
  // group 5 inside group 3, both markers have parent 3 and the members have parent 5.
  groupStack_.pop_back();
  return addParameter(std::move(end));
}

// --- retrieval -----------------------------------------------------------------------------------

bool EffectInstance::readChannels(FxParameterID id, double frame, std::vector<double>* out, size_t expected) const {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  const Parameter* p = parameter(id);
  if (!p || p->channels.size() != expected) return false;
  out->clear();
  for (const Channel& c : p->channels) out->push_back(c.valueAt(frame));
  // Interpolated stepped values are rounded with halves going up: halfway between keyframes 1 and
  // 4 the channel gives 2.5 and the result is 3. Index 0 is enough because stepped kinds have a
  // single channel.
  if (isStepped(p->kind)) (*out)[0] = std::floor((*out)[0] + 0.5);
  return true;
}

std::vector<double> EffectInstance::valuesAt(FxParameterID id, double frame) const {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  std::vector<double> v;
  const Parameter* p = parameter(id);
  // Passing the parameter's own channel count makes the type check succeed for every kind. An
  // unknown id and a parameter without channels both give an empty vector.
  if (p) readChannels(id, frame, &v, p->channels.size());
  return v;
}

// Gives the stored value in force at a frame. A null result can mean a stored null, an unknown id
// or a parameter of another kind; getCustomParameterValueAtTime checks the kind itself to tell
// them apart.
fnd::Value EffectInstance::customValueAt(FxParameterID id, double frame) const {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  const Parameter* p = parameter(id);
  if (!p || p->kind != ParameterKind::Custom) return fnd::Value();
  if (p->customKeys.empty()) return unarchive(p->customConstant);
  // Custom values hold from one keyframe to the next.
  const CustomKey* chosen = &p->customKeys.front();
  // Relies on ascending frames: the last key at or before the frame wins. With keys at 10 and 20,
  // frame 15 takes the one at 10, and frame 5 also takes the one at 10 because the first key is
  // the starting choice.
  for (const CustomKey& k : p->customKeys)
    if (k.frame <= frame + kSameFrame) chosen = &k;
  return unarchive(chosen->archive);
}

bool EffectInstance::getFloatValue(double* value, FxParameterID parmId, double time) {
  std::vector<double> v;
  if (!value || !readChannels(parmId, time, &v, 1)) return false;
  *value = v[0];
  return true;
}

bool EffectInstance::getIntValue(int* value, FxParameterID parmId, double time) {
  std::vector<double> v;
  if (!value || !readChannels(parmId, time, &v, 1)) return false;
  *value = static_cast<int>(std::lround(v[0]));
  return true;
}

bool EffectInstance::getBoolValue(bool* value, FxParameterID parmId, double time) {
  std::vector<double> v;
  // Any nonzero value is true. A linear toggle going from 0 to 1 has already been rounded, so it
  // turns true from the halfway point, whereas a float of 0.3 is true as it stands.
  if (!value || !readChannels(parmId, time, &v, 1)) return false;
  *value = v[0] != 0;
  return true;
}

bool EffectInstance::getRGBValue(double* red, double* green, double* blue, FxParameterID parmId, double time) {
  // getRGBAValue insists on all four pointers, so the unwanted alpha needs somewhere to go.
  double alpha;
  return getRGBAValue(red, green, blue, &alpha, parmId, time);
}

bool EffectInstance::getRGBAValue(double* red, double* green, double* blue, double* alpha, FxParameterID parmId,
                                  double time) {
  std::vector<double> v;
  // All checks come before the first write, so a failed call leaves the caller's variables alone.
  if (!red || !green || !blue || !alpha || !readChannels(parmId, time, &v, 4)) return false;
  *red = v[0];
  *green = v[1];
  *blue = v[2];
  *alpha = v[3];
  return true;
}

bool EffectInstance::getXValue(double* x, double* y, FxParameterID parmId, double time) {
  std::vector<double> v;
  if (!x || !y || !readChannels(parmId, time, &v, 2)) return false;
  *x = v[0];
  *y = v[1];
  return true;
}

bool EffectInstance::getStringValue(std::string* value, FxParameterID parmId) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  const Parameter* p = parameter(parmId);
  if (!value || !p || p->kind != ParameterKind::String) return false;
  *value = p->stringValue;
  return true;
}

bool EffectInstance::getCustomParameterValue(fnd::Value* value, FxParameterID parmId) {
  return getCustomParameterValueAtTime(value, parmId, host_->playhead());
}

bool EffectInstance::getCustomParameterValueAtTime(fnd::Value* value, FxParameterID parmId, double time) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  const Parameter* p = parameter(parmId);
  // Kind and id are checked here because customValueAt would answer both problems with a null
  // value, which is also a legitimate stored value.
  if (!value || !p || p->kind != ParameterKind::Custom) return false;
  *value = customValueAt(parmId, time);
  return true;
}

bool EffectInstance::getParameterFlags(std::uint32_t* flags, FxParameterID parmId) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  const Parameter* p = parameter(parmId);
  if (!flags || !p) return false;
  *flags = p->flags;
  return true;
}

// The AtFxTime variants convert the time with frameOf and hand over to the frame-based method, so
// range checks, rounding and locking stay in one place.
bool EffectInstance::getFloatValueAtFxTime(double* value, FxParameterID parmId, FxTime time) {
  return getFloatValue(value, parmId, frameOf(time));
}
bool EffectInstance::getIntValueAtFxTime(int* value, FxParameterID parmId, FxTime time) {
  return getIntValue(value, parmId, frameOf(time));
}
bool EffectInstance::getBoolValueAtFxTime(bool* value, FxParameterID parmId, FxTime time) {
  return getBoolValue(value, parmId, frameOf(time));
}
bool EffectInstance::getRGBAValueAtFxTime(double* red, double* green, double* blue, double* alpha,
                                          FxParameterID parmId, FxTime time) {
  return getRGBAValue(red, green, blue, alpha, parmId, frameOf(time));
}
bool EffectInstance::getXValueAtFxTime(double* x, double* y, FxParameterID parmId, FxTime time) {
  return getXValue(x, y, parmId, frameOf(time));
}
bool EffectInstance::getCustomParameterValueAtFxTime(fnd::Value* value, FxParameterID parmId, FxTime time) {
  return getCustomParameterValueAtTime(value, parmId, frameOf(time));
}

// --- setting -------------------------------------------------------------------------------------

bool EffectInstance::setChannels(FxParameterID id, const std::vector<double>& values, double frame, bool fromHost) {
  if (!fromHost && !writable()) return false;
  // Keys are kept in frame order, and a NaN frame would break the comparisons that order and
  // lookup depend on.
  if (!std::isfinite(frame)) return false;
  {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    Parameter* p = find(id);
    if (!p || p->channels.size() != values.size()) return false;
    for (double v : values)
      if (!std::isfinite(v)) return false;
    beginChange();
    for (size_t c = 0; c < values.size(); ++c) {
      double v = values[c];
      // Limits apply only if the maximum exceeds the minimum and the parameter does not opt out by
      // flag. The same limits hold for every channel. Clamping comes before rounding.
      if (!(p->flags & kFxParameterFlag_IGNORE_MINMAX) && p->maximum > p->minimum)
        v = std::clamp(v, p->minimum, p->maximum);
      if (isStepped(p->kind)) v = std::floor(v + 0.5);
      Channel& ch = p->channels[c];
      // Decided per channel: one without keyframes changes its constant, one with keyframes gets a
      // key at this frame. If only red of a color is animated, setting the color adds a key to red
      // and replaces the constants of the other three.
      if (ch.keys.empty() || !p->animatable()) {
        ch.constant = v;
        ch.keys.clear();
        continue;
      }
      // A key within kSameFrame counts as being at this frame and is overwritten, so two keys do
      // not pile up on one time. With a key at 10, setting at 10.0000005 updates it and leaves its
      // frame at 10.
      auto it = std::find_if(ch.keys.begin(), ch.keys.end(),
                             [frame](const Keyframe& k) { return std::abs(k.frame - frame) < kSameFrame; });
      if (it != ch.keys.end()) {
        it->value = v;
      } else {
        Keyframe k;
        k.frame = frame;
        k.value = v;
        // A new key takes its interpolation from the channel's first keyframe, not from its
        // neighbours. The list is not empty here, since that case took the constant branch above.
        k.info.interpolation = ch.keys.front().info.interpolation;
        // Inserting before the first later key keeps the ascending order that valueAt needs.
        ch.keys.insert(std::upper_bound(ch.keys.begin(), ch.keys.end(), frame,
                                        [](double f, const Keyframe& key) { return f < key.frame; }),
                       k);
      }
    }
    endChange();
  }
  ++rerenders_;
  // Called outside the locked block, so the plug-in can read or set parameters from its callback
  // without this method holding the mutex.
  if (fromHost) fireParameterChanged(id);
  return true;
}

// Counterpart of setChannels for custom values, with the same rules for `fromHost`, constants and
// keyframes. Values are neither clamped nor rounded, and keys carry no interpolation because
// custom values hold until the next one.
bool EffectInstance::setCustom(FxParameterID id, const fnd::Value& value, double frame, bool fromHost) {
  if (!fromHost && !writable()) return false;
  fnd::Data data;
  // Archiving comes first, outside the lock; if it fails, neither the parameter nor the undo
  // history has been touched.
  if (!archive(value, &data)) return false;
  {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    Parameter* p = find(id);
    if (!p || p->kind != ParameterKind::Custom) return false;
    beginChange();
    if (p->customKeys.empty() || !p->animatable()) {
      p->customConstant = std::move(data);
      p->customKeys.clear();
    } else {
      auto it = std::find_if(p->customKeys.begin(), p->customKeys.end(),
                             [frame](const CustomKey& k) { return std::abs(k.frame - frame) < kSameFrame; });
      if (it != p->customKeys.end()) {
        it->archive = std::move(data);
      } else {
        // Finds the first later key, or the end if there is none, so the insertion keeps the order
        // customValueAt relies on.
        auto at = std::find_if(p->customKeys.begin(), p->customKeys.end(),
                               [frame](const CustomKey& k) { return k.frame > frame; });
        p->customKeys.insert(at, CustomKey{frame, std::move(data)});
      }
    }
    endChange();
  }
  ++rerenders_;
  if (fromHost) fireParameterChanged(id);
  return true;
}

bool EffectInstance::setFloatValue(double value, FxParameterID parmId, double time) {
  return setChannels(parmId, {value}, time, false);
}
bool EffectInstance::setIntValue(int value, FxParameterID parmId, double time) {
  // Goes through the double channel like every scalar, so an int can also be written to a float or
  // angle parameter.
  return setChannels(parmId, {double(value)}, time, false);
}
bool EffectInstance::setBoolValue(bool value, FxParameterID parmId, double time) {
  return setChannels(parmId, {value ? 1.0 : 0.0}, time, false);
}
bool EffectInstance::setRGBValue(double red, double green, double blue, FxParameterID parmId, double time) {
  std::vector<double> current;
  // Reads the alpha in effect at this time and writes it back with the new color. If alpha is
  // animated, this puts a key with its current value there too. The read also fails for anything
  // without four channels.
  if (!readChannels(parmId, time, &current, 4)) return false;
  return setChannels(parmId, {red, green, blue, current[3]}, time, false);
}
bool EffectInstance::setRGBAValue(double red, double green, double blue, double alpha, FxParameterID parmId,
                                  double time) {
  return setChannels(parmId, {red, green, blue, alpha}, time, false);
}
bool EffectInstance::setXValue(double x, double y, FxParameterID parmId, double time) {
  return setChannels(parmId, {x, y}, time, false);
}

// Strings have no keyframes, so there is no time argument and the one stored value is replaced.
bool EffectInstance::setStringValue(const std::string& value, FxParameterID parmId) {
  if (!writable()) return false;
  {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    Parameter* p = find(parmId);
    if (!p || p->kind != ParameterKind::String) return false;
    beginChange();
    p->stringValue = value;
    endChange();
  }
  ++rerenders_;
  return true;
}

bool EffectInstance::setCustomParameterValue(const fnd::Value& value, FxParameterID parmId) {
  return setCustom(parmId, value, host_->playhead(), false);
}
bool EffectInstance::setCustomParameterValueAtTime(const fnd::Value& value, FxParameterID parmId, double time) {
  return setCustom(parmId, value, time, false);
}

// Flags change without beginChange and endChange, so a call on its own adds no undo step. Inside
// an action bracket the change does count, because sameState compares flags.
bool EffectInstance::setParameterFlags(std::uint32_t flags, FxParameterID parmId) {
  if (!writable()) return false;
  std::lock_guard<std::recursive_mutex> g(mutex_);
  Parameter* p = find(parmId);
  if (!p) return false;
  p->flags = flags;
  return true;
}

bool EffectInstance::setFloatValueAtFxTime(double value, FxParameterID parmId, FxTime time) {
  return setFloatValue(value, parmId, frameOf(time));
}
bool EffectInstance::setIntValueAtFxTime(int value, FxParameterID parmId, FxTime time) {
  return setIntValue(value, parmId, frameOf(time));
}
bool EffectInstance::setBoolValueAtFxTime(bool value, FxParameterID parmId, FxTime time) {
  return setBoolValue(value, parmId, frameOf(time));
}
bool EffectInstance::setRGBAValueAtFxTime(double red, double green, double blue, double alpha, FxParameterID parmId,
                                          FxTime time) {
  return setRGBAValue(red, green, blue, alpha, parmId, frameOf(time));
}
bool EffectInstance::setXValueAtFxTime(double x, double y, FxParameterID parmId, FxTime time) {
  return setXValue(x, y, parmId, frameOf(time));
}
bool EffectInstance::setCustomParameterValueAtFxTime(const fnd::Value& value, FxParameterID parmId, FxTime time) {
  return setCustom(parmId, value, frameOf(time), false);
}

// The user... methods are the host's side of the setters: they skip the render-thread check and
// report the change to the plug-in.
bool EffectInstance::userSetValue(FxParameterID id, const std::vector<double>& channels, double frame) {
  return setChannels(id, channels, frame, true);
}

bool EffectInstance::userSetString(FxParameterID id, const std::string& value) {
  {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    Parameter* p = find(id);
    if (!p || p->kind != ParameterKind::String) return false;
    beginChange();
    p->stringValue = value;
    endChange();
  }
  ++rerenders_;
  fireParameterChanged(id);
  return true;
}

bool EffectInstance::userSetCustomValue(FxParameterID id, const fnd::Value& value, double frame) {
  return setCustom(id, value, frame, true);
}

// Adds a keyframe with an explicit value and interpolation, or replaces the one already at that
// time. Unlike setChannels, it starts animation on a channel that had no keyframes.
bool EffectInstance::userAddKeyframe(FxParameterID id, std::uint32_t channel, double frame, double value,
                                     std::int32_t interpolation) {
  {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    Channel* ch = nullptr;
    // keyframeTarget returns an error object that tests true on failure; its details are dropped
    // here because the result is only a bool.
    if (keyframeTarget(id, channel, &ch)) return false;
    beginChange();
    Keyframe k;
    k.frame = frame;
    k.value = value;
    k.info.interpolation = interpolation;
    auto it = std::find_if(ch->keys.begin(), ch->keys.end(),
                           [frame](const Keyframe& key) { return std::abs(key.frame - frame) < kSameFrame; });
    if (it != ch->keys.end())
      *it = k;
    else
      ch->keys.insert(std::upper_bound(ch->keys.begin(), ch->keys.end(), frame,
                                       [](double f, const Keyframe& key) { return f < key.frame; }),
                      k);
    endChange();
  }
  ++rerenders_;
  fireParameterChanged(id);
  return true;
}

// --- keyframes -----------------------------------------------------------------------------------

fnd::Error EffectInstance::keyframeTarget(FxParameterID parmId, std::uint32_t channel, Channel** out) {
  Parameter* p = find(parmId);
  if (!p) return keyError(kFxKeyframeError_UnknownParameter, "no parameter " + std::to_string(parmId));
  if (channel >= p->channels.size())
    return keyError(kFxKeyframeError_BadChannel,
                    "parameter " + std::to_string(parmId) + " has no channel " + std::to_string(channel));
  if (!p->animatable())
    return keyError(kFxKeyframeError_NotAnimatable, "parameter " + std::to_string(parmId) + " is not animatable");
  *out = &p->channels[channel];
  return fnd::Error();
}

fnd::Error EffectInstance::removeAllKeyframesForParam(FxParameterID parmId, std::uint32_t channel) {
  if (!writable()) return keyError(kFxKeyframeError_WriteRefused, "keyframes cannot change during a render");
  {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    Channel* ch = nullptr;
    if (fnd::Error e = keyframeTarget(parmId, channel, &ch)) return e;
    // Nothing to remove counts as success, without an undo step or a rerender.
    if (ch->keys.empty()) return fnd::Error();
    beginChange();
    // The channel keeps the value it shows at the playhead.
    ch->constant = ch->valueAt(host_->playhead());
    ch->keys.clear();
    endChange();
  }
  ++rerenders_;
  return fnd::Error();
}

// Adds a keyframe on the existing curve: the caller gives time and interpolation, and the value is
// what the channel shows at that frame. A key already there keeps its value and only takes over
// the new info. To set a value as well, follow up with a setter at the same time.
fnd::Error EffectInstance::addKeyframe(const FxKeyframeInfo& info, FxParameterID parmId, std::uint32_t channel) {
  if (!writable()) return keyError(kFxKeyframeError_WriteRefused, "keyframes cannot change during a render");
  // With rational times the record refers to the time through a pointer, so it is tested before
  // frameOf gets the record.
  if (host_->usesRationalTimes() && !info.time.time)
    return keyError(kFxKeyframeError_BadTime, "the keyframe record has no time");
  const double frame = frameOf(info.time);
  if (!std::isfinite(frame)) return keyError(kFxKeyframeError_BadTime, "the keyframe time is not a number");
  {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    Channel* ch = nullptr;
    if (fnd::Error e = keyframeTarget(parmId, channel, &ch)) return e;
    beginChange();
    Keyframe k;
    k.frame = frame;
    // Evaluated before the key is inserted. On a channel without keyframes this is the constant,
    // so the first key does not change the picture.
    k.value = ch->valueAt(frame);
    k.info = info;
    k.info.time.frame = 0;  // the caller's time storage is not ours to keep
    auto it = std::find_if(ch->keys.begin(), ch->keys.end(),
                           [frame](const Keyframe& key) { return std::abs(key.frame - frame) < kSameFrame; });
    if (it != ch->keys.end())
      it->info = k.info;
    else
      ch->keys.insert(std::upper_bound(ch->keys.begin(), ch->keys.end(), frame,
                                       [](double f, const Keyframe& key) { return f < key.frame; }),
                      k);
    endChange();
  }
  ++rerenders_;
  return fnd::Error();
}

fnd::Error EffectInstance::keyframeCount(std::uint32_t* count, FxParameterID parmId, std::uint32_t channel) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  Channel* ch = nullptr;
  if (fnd::Error e = keyframeTarget(parmId, channel, &ch)) return e;
  // A null `count` is accepted, as are null outputs in the next three methods; the call then only
  // checks whether the target is valid.
  if (count) *count = static_cast<std::uint32_t>(ch->keys.size());
  return fnd::Error();
}

fnd::Error EffectInstance::keyframeTime(FxTime* time, std::uint32_t index, FxParameterID parmId,
                                        std::uint32_t channel) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  Channel* ch = nullptr;
  if (fnd::Error e = keyframeTarget(parmId, channel, &ch)) return e;
  if (index >= ch->keys.size()) return keyError(kFxKeyframeError_BadIndex, "no keyframe " + std::to_string(index));
  // The frame is the stored form of the time, and writeTime turns it into the host's form for the
  // caller.
  if (time) writeTime(time, ch->keys[index].frame);
  return fnd::Error();
}

fnd::Error EffectInstance::keyframeInfo(FxKeyframeInfo* info, std::uint32_t index, FxParameterID parmId,
                                        std::uint32_t channel) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  Channel* ch = nullptr;
  if (fnd::Error e = keyframeTarget(parmId, channel, &ch)) return e;
  if (index >= ch->keys.size()) return keyError(kFxKeyframeError_BadIndex, "no keyframe " + std::to_string(index));
  if (info) {
    FxTime callerTime = info->time;  // rational hosts write through the caller's pointer
    *info = ch->keys[index].info;
    // The assignment above also overwrote the time with that of the stored record, so the caller's
    // own is put back before writeTime fills it.
    info->time = callerTime;
    writeTime(&info->time, ch->keys[index].frame);
  }
  return fnd::Error();
}

fnd::Error EffectInstance::keyframeValue(double* value, std::uint32_t index, FxParameterID parmId,
                                         std::uint32_t channel) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  Channel* ch = nullptr;
  if (fnd::Error e = keyframeTarget(parmId, channel, &ch)) return e;
  if (index >= ch->keys.size()) return keyError(kFxKeyframeError_BadIndex, "no keyframe " + std::to_string(index));
  if (value) *value = ch->keys[index].value;
  return fnd::Error();
}

// Removes one keyframe by its position in time order. Later keys move down by one, so a caller
// deleting several should go from the highest index to the lowest.
fnd::Error EffectInstance::removeKeyframeAtIndex(std::uint32_t index, FxParameterID parmId, std::uint32_t channel) {
  if (!writable()) return keyError(kFxKeyframeError_WriteRefused, "keyframes cannot change during a render");
  {
    std::lock_guard<std::recursive_mutex> g(mutex_);
    Channel* ch = nullptr;
    if (fnd::Error e = keyframeTarget(parmId, channel, &ch)) return e;
    if (index >= ch->keys.size()) return keyError(kFxKeyframeError_BadIndex, "no keyframe " + std::to_string(index));
    beginChange();
    // Without keys valueAt falls back to the constant, so the last key hands its value over.
    // Removing a lone key of value 7 leaves the channel at 7 instead of returning to an older
    // constant.
    if (ch->keys.size() == 1) ch->constant = ch->keys[0].value;
    ch->keys.erase(ch->keys.begin() + index);
    endChange();
  }
  ++rerenders_;
  return fnd::Error();
}

}  // namespace fxhost
