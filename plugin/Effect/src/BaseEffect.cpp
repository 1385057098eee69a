/*
 * Runs the effects a host application instantiates: it exposes their parameters, answers host time
 * queries and renders frames through a composition. State is split between a class object, shared
 * by the instances of one effect and holding configuration, control tree, parameters and
 * composition, and the per-instance effect, which keeps renderers, errors and queued work. The
 * host first has addParameters build and register the parameters, then parameterChanged drives
 * supervision and deferred selectors, while frameSetup and doRender turn parameter values into
 * composition inputs and pixels. Render failures are collected as text and drawn into the output
 * frame. Separate mutexes guard class data, instance data, errors, pending work and rendering, and
 * code that calls out to observers or selectors mostly does so after releasing the narrower ones.
 */
#include "effect/BaseEffect.h"

#include "composer/QCComposition.h"
#include "parameters/BaseParameter.h"
#include "misc/BundleCipher.h"
#include "misc/Log.h"
#include "rendering/QCRenderer.h"
#include "foundation/run_loop.h"
#include "gl/CGL.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// --- the run-time class ------------------------------------------------------------------------------

void ComQuenlarFxEffectClass::setClassProperty(const fnd::Value& value, const std::string& key) {
  // An empty key is ignored. A null value removes the run-time override, after which
  // classPropertyForKey falls back to the configuration again.
  if (key.empty()) return;
  std::lock_guard<std::mutex> g(mutex_);
  if (value.isNull()) classInfo_.erase(key);
  else classInfo_[key] = value;
}

// Run-time properties shadow the configuration: with a key set to 5 in classInfo_ and 3 in
// configuration the result is 5, and 3 again once the override is cleared. A key found in neither
// gives a null value.
fnd::Value ComQuenlarFxEffectClass::classPropertyForKey(const std::string& key) const {
  if (key.empty()) return {};
  std::lock_guard<std::mutex> g(mutex_);
  auto it = classInfo_.find(key);
  if (it != classInfo_.end()) return it->second;
  auto c = configuration.find(key);
  return c == configuration.end() ? fnd::Value() : c->second;
}

// Returns a copy of the list, so callers can iterate without holding mutex_. The parameter objects
// themselves stay shared. The list is empty until ensureParameters has run.
std::vector<std::shared_ptr<ComQuenlarFxBaseParameter>> ComQuenlarFxEffectClass::parameters() const {
  std::lock_guard<std::mutex> g(mutex_);
  return parameters_;
}

std::vector<std::shared_ptr<ComQuenlarFxBaseParameter>> ComQuenlarFxEffectClass::parametersWithTag(
    const std::string& tag) const {
  std::vector<std::shared_ptr<ComQuenlarFxBaseParameter>> out;
  // Iterates over the copy that parameters() returns, so containsTag runs without the class mutex.
  // Matches keep their order in the list.
  for (auto& p : parameters())
    if (p->containsTag(tag)) out.push_back(p);
  return out;
}

ComQuenlarFxMaskEditorSupport::~ComQuenlarFxMaskEditorSupport() = default;

namespace {
// Guards the process-wide editor support, which every effect class consults.
std::mutex gMaskSupportMutex;
std::shared_ptr<ComQuenlarFxMaskEditorSupport> gMaskSupport;

// A node counts as the mask group by its exact name or by its tag; either one is enough.
bool isMaskGroupNode(const fnd::Dictionary& node) {
  auto name = node.find("Name");
  return (name != node.end() && name->second.isString() && *name->second.string() == "Mask Options") ||
         ComQuenlarFxBaseParameter::itemDictContainsTag(node, "MaskGroup");
}

// The tree with every node passed through the editor's filter; dropped nodes leave their subtree.
fnd::Array filterControls(const fnd::Array& nodes, ComQuenlarFxMaskEditorSupport& support, ComQuenlarFxEffectClass& c,
                          bool inMaskGroup) {
  fnd::Array out;
  for (const fnd::Value& n : nodes) {
    const fnd::Dictionary* node = n.dictionary();
    // The default-constructed iterator is only a placeholder: when node is null the test below
    // stops at its first operand and does not compare it.
    auto data = node ? node->find("NodeData") : fnd::Dictionary::const_iterator();
    if (!node || data == node->end() || !data->second.isDictionary()) {
      // A node without a NodeData dictionary gives the filter nothing to judge, so it passes
      // through untouched, including whatever it has under Entries.
      out.push_back(n);
      continue;
    }
    // The filter may return a changed dictionary, which replaces NodeData, or something that is
    // not a dictionary, which drops the node.
    fnd::Value kept = support.filterParam(*data->second.dictionary(), c, inMaskGroup);
    if (!kept.isDictionary()) continue;
    // Work on a copy, because the source tree belongs to the class configuration and is read again
    // elsewhere.
    fnd::Dictionary copy = *node;
    copy["NodeData"] = kept;
    auto entries = node->find("Entries");
    // Children are filtered recursively. Whether they sit in the mask group is judged from this
    // node's original NodeData, not from what the filter returned.
    if (entries != node->end() && entries->second.isArray())
      copy["Entries"] = filterControls(*entries->second.array(), support, c,
                                       isMaskGroupNode(*data->second.dictionary()));
    out.push_back(fnd::Value(copy));
  }
  return out;
}
}  // namespace

void ComQuenlarFxBaseEffect::setMaskEditorSupport(std::shared_ptr<ComQuenlarFxMaskEditorSupport> support) {
  std::lock_guard<std::mutex> g(gMaskSupportMutex);
  gMaskSupport = std::move(support);
}

// Hands out shared ownership, so a caller can go on using the support even if another thread
// replaces it meanwhile.
std::shared_ptr<ComQuenlarFxMaskEditorSupport> ComQuenlarFxBaseEffect::maskEditorSupport() {
  std::lock_guard<std::mutex> g(gMaskSupportMutex);
  return gMaskSupport;
}

// Builds the control tree on first use and caches it. The mutex is released while the tree is
// built, because the editor support receives this class and would deadlock on the non-recursive
// mutex if it called a locking accessor such as classPropertyForKey.
fnd::Array ComQuenlarFxEffectClass::controls() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (controlsMade_) return controls_;
  }
  fnd::Array tree;
  auto it = configuration.find("ControlsRoot");
  // Without a ControlsRoot array the tree starts empty, though the editor support may still append
  // its own nodes.
  if (it != configuration.end() && it->second.isArray()) tree = *it->second.array();
  if (auto support = ComQuenlarFxBaseEffect::maskEditorSupport()) {
    // The root level starts outside the mask group, hence false.
    tree = filterControls(tree, *support, *this, false);
    if (usesMaskEditor()) {
      // The class is shared: the support sees it through a non-owning pointer.
      std::shared_ptr<ComQuenlarFxEffectClass> self(std::shared_ptr<ComQuenlarFxEffectClass>{}, this);
      for (const fnd::Value& n : support->parametersForClass(self)) tree.push_back(n);
    }
  }
  std::lock_guard<std::mutex> g(mutex_);
  // Two threads may both have built a tree by now. The first one here stores its result and the
  // other tree is discarded, so callers get the same cached tree.
  if (!controlsMade_) {
    controls_ = std::move(tree);
    controlsMade_ = true;
  }
  return controls_;
}

void ComQuenlarFxEffectClass::ensureParameters(ComQuenlarFxBaseEffect* effect) {
  // Fetched before locking, since controls() takes the same non-recursive mutex.
  const fnd::Array tree = controls();
  std::lock_guard<std::mutex> g(mutex_);
  if (parametersBuilt_) return;
  // Set before the configuration is checked, so a missing ControlsRoot is logged once and not
  // again for later instances.
  parametersBuilt_ = true;
  auto it = configuration.find("ControlsRoot");
  if (it == configuration.end() || !it->second.isArray()) {
    DXLOG("Effect '" + name + "' has no ControlsRoot");
    return;
  }
  // Runs with mutex_ held, so setupParameters must not call back into a class method that locks
  // it. The effect passed in is the first instance to get here; later instances share the
  // resulting parameters.
  parameters_ = ComQuenlarFxBaseParameter::setupParameters(tree, effect);
}

// Loads the composition once per class and remembers either outcome. The mutex is held during the
// load, so instances asking at the same moment wait for one read instead of repeating it. On
// failure the result is null and the reason goes to why, if given.
std::shared_ptr<qc::QCComposition> ComQuenlarFxEffectClass::composition(std::string* why) {
  std::lock_guard<std::mutex> g(mutex_);
  if (composition_) return composition_;
  // A failed load is final for this class object: the stored text is returned and the file is not
  // read again.
  if (!compositionError_.empty()) {
    if (why) *why = compositionError_;
    return nullptr;
  }
  std::string reason;
  if (compositionPath.empty()) {
    compositionError_ = "Effect '" + name + "' names no composition";
  } else if (auto data = dorvix::decipherBundleFile(compositionPath, &reason)) {
    fnd::Error error;
    composition_ = qc::QCComposition::compositionWithData(*data, &error);
    if (!composition_) compositionError_ = "Composition of '" + name + "' is invalid: " + error.description();
  } else {
    compositionError_ = "Composition of '" + name + "' cannot be read: " + reason;
  }
  if (!composition_) {
    DXLOG(compositionError_);
    if (why) *why = compositionError_;
  }
  return composition_;
}

// --- registry ----------------------------------------------------------------------------------------

namespace {
std::mutex gRegistryMutex;
// Maps a host API manager to the effect created with it. Being a function-local static, the map is
// constructed on first use, so static initialisation order does not matter. Callers hold
// gRegistryMutex.
std::map<const PROAPIAccessing*, ComQuenlarFxBaseEffect*>& registry() {
  static std::map<const PROAPIAccessing*, ComQuenlarFxBaseEffect*> r;
  return r;
}
}  // namespace

// The pointer is non-owning and is valid only while the effect lives, because the destructor
// removes the entry. An unknown manager gives null.
ComQuenlarFxBaseEffect* ComQuenlarFxBaseEffect::effectForApiManager(const PROAPIAccessing* api) {
  std::lock_guard<std::mutex> g(gRegistryMutex);
  auto it = registry().find(api);
  return it == registry().end() ? nullptr : it->second;
}

ComQuenlarFxBaseEffect::ComQuenlarFxBaseEffect(std::shared_ptr<ComQuenlarFxEffectClass> effectClass,
                                               PROAPIAccessing* apiManager)
    : class_(std::move(effectClass)), api_(apiManager) {
  {
    std::lock_guard<std::mutex> g(gRegistryMutex);
    // A later effect with the same API manager takes over the entry.
    registry()[api_] = this;
  }
  auto& nc = fnd::NotificationCenter::defaultCenter();
  // The callback captures this, so its token is kept and removed in the destructor before any
  // member goes away.
  observers_.push_back(
      nc.addObserverForName(ComQuenlarFxEffectGlobalParamNotification, nullptr, [this](const fnd::Notification& n) {
        for (auto& p : parameters()) p->handleGlobalParameterNotification(n.userInfo, n.name, this);
      }));
}

ComQuenlarFxBaseEffect::~ComQuenlarFxBaseEffect() {
  auto& nc = fnd::NotificationCenter::defaultCenter();
  // Unsubscribe first, so that no global parameter notification reaches an effect that is being
  // torn down.
  for (auto t : observers_) nc.removeObserverToken(t);
  // Posted while the registry entry and the data members still exist, so observers can look up
  // what they hold for this effect and drop it.
  nc.postNotificationName(ComQuenlarFxEffectReleased, this);
  {
    std::lock_guard<std::mutex> g(gRegistryMutex);
    auto it = registry().find(api_);
    // Erase the entry only if it is still ours; a newer effect with the same API manager may have
    // replaced it.
    if (it != registry().end() && it->second == this) registry().erase(it);
  }
  // Waits for a render in progress on another thread before the renderers are released.
  std::lock_guard<std::recursive_mutex> lock(renderLock_);
  currentRenderer_.reset();
  renderers_.clear();
}

// The mask editor gets the first chance to supply the instance for a class that uses it. If it
// returns null, the instance is chosen by kind, with filter as the fallback.
std::unique_ptr<FxPlugIn> makeEffectInstance(const std::shared_ptr<ComQuenlarFxEffectClass>& c, PROAPIAccessing* api) {
  if (auto support = ComQuenlarFxBaseEffect::maskEditorSupport()) {
    c->controls();  // decides whether the class uses the editor
    if (c->usesMaskEditor())
      if (auto instance = support->makeInstance(c, api)) return instance;
  }
  switch (c->kind) {
    case FxEffectKind::Generator: return std::make_unique<ComQuenlarFxGeneratorEffect>(c, api);
    case FxEffectKind::Transition: return std::make_unique<ComQuenlarFxTransitionEffect>(c, api);
    case FxEffectKind::Filter: break;
  }
  return std::make_unique<ComQuenlarFxFilterEffect>(c, api);
}

// --- simple accessors --------------------------------------------------------------------------------

std::string ComQuenlarFxBaseEffect::name() const {
  auto it = class_->configuration.find("Name");
  if (it != class_->configuration.end() && it->second.isString()) return *it->second.string();
  return class_->name;
}

// Reads the static configuration alone, so run-time overrides made with setClassProperty are not
// seen here.
fnd::Value ComQuenlarFxBaseEffect::configurationValue(const std::string& key) const {
  auto it = class_->configuration.find(key);
  return it == class_->configuration.end() ? fnd::Value() : it->second;
}

// Gives the composition input that a configuration entry names. A missing, non-string or empty
// entry, or a single dash, yields an empty string, which doRender takes to mean that the input is
// not fed.
std::string ComQuenlarFxBaseEffect::inputKey(const std::string& key) const {
  fnd::Value v = configurationValue(key);
  if (!v.isString() || v.string()->empty() || *v.string() == "-") return {};
  return *v.string();
}

// The key is compared by address and not dereferenced, so callers can use the address of an object
// or static of their own. A null value removes the entry.
void ComQuenlarFxBaseEffect::setData(const fnd::Value& value, const void* key) {
  if (!key) return;
  std::lock_guard<std::mutex> g(dataMutex_);
  if (value.isNull()) data_.erase(key);
  else data_[key] = value;
}

fnd::Value ComQuenlarFxBaseEffect::dataForObject(const void* key) const {
  std::lock_guard<std::mutex> g(dataMutex_);
  auto it = data_.find(key);
  return it == data_.end() ? fnd::Value() : it->second;
}

// Messages gather here during a render and are drawn into the frame at its end. An empty message
// is dropped, so callers can pass a reason string without testing it.
void ComQuenlarFxBaseEffect::addError(const std::string& message) {
  if (message.empty()) return;
  DXLOG(message);
  std::lock_guard<std::mutex> g(errorMutex_);
  errors_.push_back(message);
}

std::vector<std::string> ComQuenlarFxBaseEffect::errors() const {
  std::lock_guard<std::mutex> g(errorMutex_);
  return errors_;
}

void ComQuenlarFxBaseEffect::clearErrors() {
  std::lock_guard<std::mutex> g(errorMutex_);
  errors_.clear();
}

// Group end markers are skipped, so an ID they carry resolves to the group's start or to an
// ordinary parameter. Returns null if nothing matches.
std::shared_ptr<ComQuenlarFxBaseParameter> ComQuenlarFxBaseEffect::parameterForID(FxParameterID id) const {
  for (auto& p : parameters())
    if (p->paramID() == id && !p->isGroupEnd()) return p;
  return nullptr;
}

// Matches whole strings, case included, in the featureTags array; entries that are not strings are
// ignored.
bool ComQuenlarFxBaseEffect::containsTag(const std::string& tag) const {
  if (tag.empty()) return false;
  fnd::Value tags = configurationValue("featureTags");
  if (const auto* a = tags.array())
    for (const auto& t : *a)
      if (t.isString() && *t.string() == tag) return true;
  return false;
}

std::string ComQuenlarFxBaseEffect::currentProduct() const {
  static const char kKey = 0;
  fnd::Value v = dataForObject(&kKey);
  if (v.isString()) return *v.string();
  return configurationValue("Product").stringValue();
}

std::string ComQuenlarFxBaseEffect::productNameForProduct(const std::string& code) {
  if (code == "HJOZ") return "Quibra";
  if (code == "QVRA") return "Kerfon";
  if (code == "WBLE") return "Pathmo";
  if (code == "FUPO") return "Davor Irizudu";
  if (code == "YKEM") return "Daubly";
  return "Pathmo / Kerfon";
}

// --- deferred parameter work -------------------------------------------------------------------------

void ComQuenlarFxBaseEffect::performParamChangedSelector(Selector selector, std::shared_ptr<void> target,
                                                         fnd::Value object, fnd::Value object2) {
  if (!selector || !target) return;
  std::lock_guard<std::mutex> g(pendingMutex_);
  pending_.push_back({std::move(selector), std::move(target), std::move(object), std::move(object2)});
}

std::size_t ComQuenlarFxBaseEffect::pendingParamChangeCount() const {
  std::lock_guard<std::mutex> g(pendingMutex_);
  return pending_.size();
}

// Groups nest by a counter. While the depth is above zero, parameterChanged leaves the queue
// alone, so several changes can pile up and run together.
void ComQuenlarFxBaseEffect::beginCustomUndoGroup() {
  std::lock_guard<std::mutex> g(pendingMutex_);
  ++undoGroupDepth_;
}

// Closing the outermost group does not run the queue itself; the next parameterChanged does. An
// unmatched call leaves the depth at zero.
void ComQuenlarFxBaseEffect::endCustomUndoGroup() {
  std::lock_guard<std::mutex> g(pendingMutex_);
  if (undoGroupDepth_ > 0) --undoGroupDepth_;
}

void ComQuenlarFxBaseEffect::enableRender(bool enabled) {
  renderEnabled_ = enabled;
  issueRerender(false);
}

// Does nothing unless the class has a numeric specialParam and the host offers both parameter
// APIs.
void ComQuenlarFxBaseEffect::issueRerender(bool) {
  fnd::Value special = class_->classPropertyForKey("specialParam");
  if (!special.isNumber() || !api_) return;
  // Touching the special-buttons parameter makes the host render again.
  auto* get = api_->apiFor<FxParameterRetrievalAPI>();
  auto* set = api_->apiFor<FxParameterSettingAPI>();
  if (!get || !set) return;
  const auto id = FxParameterID(special.integerValue());
  fnd::Value v;
  // A custom parameter needs a value that really differs, so a counter in its dictionary goes up
  // by one and the other keys are kept: a missing changeCount becomes 1, then 2. A value that is
  // not a dictionary is replaced by one holding just the counter.
  if (get->getCustomParameterValue(&v, id)) {
    fnd::Dictionary d = v.isDictionary() ? *v.dictionary() : fnd::Dictionary{};
    d["changeCount"] = d["changeCount"].integerValue(0) + 1;
    set->setCustomParameterValue(d, id);
  } else {
    int i = 0;
    // A plain integer parameter is written back with the value it had.
    if (get->getIntValue(&i, id, 0)) set->setIntValue(i, id, 0);
  }
}

// --- FxPlugIn ----------------------------------------------------------------------------------------

fnd::Dictionary ComQuenlarFxBaseEffect::properties() {
  return fnd::Dictionary{{kFxPropertyKey_MayRemapTime, false},
                         {kFxPropertyKey_PixelIndependent, false},
                         {kFxPropertyKey_VariesWhenParamsAreStatic, variesOverTime()}};
}

// Defaults to true: unless the configuration says otherwise, the host is told that frames differ
// over time even with static parameters.
bool ComQuenlarFxBaseEffect::variesOverTime() { return configurationValue("AnimatesByTime").boolValue(true); }

// Registers the class's parameters with the host. A single parameter that fails is logged and
// skipped, and the call still returns true; only a missing creation API makes it fail.
bool ComQuenlarFxBaseEffect::addParameters() {
  class_->ensureParameters(this);
  AddParamInfo info;
  info.apiManager = api_;
  info.creationAPI = api_ ? api_->apiFor<FxParameterCreationAPI>() : nullptr;
  info.effect = this;
  if (!info.creationAPI) {
    DXLOG("Couldn't get creationApi");
    return false;
  }
  std::vector<FxParameterID> failedGroups;
  auto inFailedGroup = [&](FxParameterID group) {
    return std::find(failedGroups.begin(), failedGroups.end(), group) != failedGroups.end();
  };
  for (auto& p : parameters()) {
    // Contents of a group that could not be created are skipped too. If group 10 fails, subgroup
    // 11 inside it is skipped and recorded as failed, so a parameter in 11 is skipped as well.
    // This relies on a group's start coming before its contents in the list. Group ID 0 means no
    // enclosing group.
    if (p->groupID() && inFailedGroup(p->groupID())) {
      if (p->isGroupStart()) failedGroups.push_back(p->paramID());
      continue;
    }
    if (!p->addParameterWithInfo(info)) {
      DXLOG("Couldn't add parameter '" + p->name() + "' (" + std::to_string(p->paramID()) + ")");
      if (p->isGroupStart()) failedGroups.push_back(p->paramID());
    }
  }
  // Runs after the loop, so the parameters being adjusted have already been offered to the host.
  applyInitialSupervision();
  return true;
}

void ComQuenlarFxBaseEffect::applyInitialSupervision() {
  for (auto& p : parameters()) p->adjustSuperVisionState(this);
}

// Passes the changed parameter's value at the current time to the parameters it supervises. An
// unknown ID, or a parameter that supervises nothing, ends it early.
void ComQuenlarFxBaseEffect::runSupervisionFor(FxParameterID changed) {
  auto p = parameterForID(changed);
  if (!p) return;
  const auto ids = p->superVisionParamIDs();
  if (ids.empty()) return;
  GetParamInfo info;
  info.apiManager = api_;
  info.effect = this;
  // Outside a render this is the host's current time; during one it is the frame being rendered.
  currentTTime(&info.time);
  const fnd::Value v = p->getNumericValueWithInfo(info);
  for (FxParameterID id : ids)
    if (auto q = parameterForID(id)) q->superVisionParameterChanged(v, this);
}

// The order is fixed: observers are told, supervision updates dependent parameters, then deferred
// selectors run and see the results of both.
bool ComQuenlarFxBaseEffect::parameterChanged(FxParameterID parmId) {
  fnd::NotificationCenter::defaultCenter().postNotificationName(ComQuenlarFxEffectParamValueChanged, this,
                                                                fnd::dict({{"paramID", parmId}}));
  runSupervisionFor(parmId);
  std::vector<Pending> run;
  {
    std::lock_guard<std::mutex> g(pendingMutex_);
    if (undoGroupDepth_ > 0) return true;
    // The queue is swapped out and run after unlocking, because a selector may itself call
    // performParamChangedSelector, which takes the same mutex. Work queued that way waits for the
    // next parameter change.
    run.swap(pending_);
  }
  for (auto& p : run) p.selector(p.object, p.object2);
  return true;
}

bool ComQuenlarFxBaseEffect::frameSetup(const FxRenderInfo&, std::uint32_t inputWidth, std::uint32_t inputHeight,
                                        std::uint32_t* outputWidth, std::uint32_t* outputHeight) {
  std::string why;
  class_->composition(&why);  // loaded at the first frame; a failure is drawn into the output
  // The effect's place on the timeline, as last seen; observers hear when it moves.
  if (auto* timing = api_ ? api_->apiFor<FxTimingAPI>() : nullptr) {
    const double start = timing->startTimeForEffect(this), duration = timing->durationForEffect(this);
    bool changed = false;
    {
      std::lock_guard<std::mutex> g(dataMutex_);
      // The first call just records the range. Later ones compare against the stored values before
      // overwriting them, so a move is reported once.
      changed = hasTimeRange_ && (start != rangeStart_ || duration != rangeDuration_);
      hasTimeRange_ = true;
      rangeStart_ = start;
      rangeDuration_ = duration;
    }
    // Posted after dataMutex_ is released, so an observer may call setData or dataForObject.
    if (changed)
      fnd::NotificationCenter::defaultCenter().postNotificationName(ComQuenlarFxEffectTimeRangeChanged, this);
  }
  // The output takes the input's size. A zero input dimension, as when there is no input, leaves
  // the caller's value in place.
  if (outputWidth && inputWidth) *outputWidth = inputWidth;
  if (outputHeight && inputHeight) *outputHeight = inputHeight;
  return true;
}

std::shared_ptr<fnd::Object> ComQuenlarFxBaseEffect::createViewForParm(FxParameterID parmId) {
  auto p = parameterForID(parmId);
  return p ? p->createViewForEffect(this) : nullptr;
}

// --- time --------------------------------------------------------------------------------------------

double ComQuenlarFxBaseEffect::frameDurationSeconds() const {
  if (!api_) return 1.0 / 25;
  if (ComQuenlarFxUtilities::usesRationalTimes(api_)) {
    if (auto* t = api_->apiFor<FxTimingAPI_v3>()) {
      CMTime fd{};
      // The FxTime refers to fd, so the host writes its answer straight into that local.
      FxTime out = FxTimeWithCMTime(&fd);
      t->frameDuration(&out);
      const double s = CMTimeGetSeconds(fd);
      if (s > 0 && std::isfinite(s)) return s;
    }
  }
  if (auto* t = api_->apiFor<FxTimingAPI>()) {
    auto* self = const_cast<ComQuenlarFxBaseEffect*>(this);
    const double num = t->timelineFpsNumeratorForEffect(self), den = t->timelineFpsDenominatorForEffect(self);
    // Duration is the inverse of the rate: a timeline of 30000/1001 fps gives 1001/30000, about
    // 0.0334 seconds.
    if (num > 0 && den > 0) return den / num;
  }
  return 1.0 / 25;
}

double ComQuenlarFxBaseEffect::effectStartFrame() const {
  auto* t = api_ ? api_->apiFor<FxTimingAPI>() : nullptr;
  return t ? t->startTimeForEffect(const_cast<ComQuenlarFxBaseEffect*>(this)) : 0.0;
}

// Brings both host time styles to a frame number. With rational times, 2 seconds at 25 fps gives 2
// / 0.04 = 50; a missing time counts as frame 0.
double ComQuenlarFxBaseEffect::frameForFxTime(FxTime t) const {
  if (!ComQuenlarFxUtilities::usesRationalTimes(api_)) return t.frame;
  if (!t.time) return 0;
  return CMTimeGetSeconds(*t.time) / frameDurationSeconds();
}

// Fills in the same moment as frame, CMTime and FxTime, so parameters can use whichever the host
// API needs.
void ComQuenlarFxBaseEffect::getTTime(TTime* t, FxTime fxTime) const {
  if (!t) return;
  const double frame = frameForFxTime(fxTime);
  t->frame = frame;
  t->mediaTimeAccess = const_cast<ComQuenlarFxBaseEffect*>(this);
  if (ComQuenlarFxUtilities::usesRationalTimes(api_)) {
    t->cmTime = fxTime.time ? *fxTime.time : CMTimeMakeWithSeconds(frame * frameDurationSeconds(), 600);
    // fxTime refers to the cmTime inside this same struct, not to the caller's time, so it stays
    // usable after the caller's time is gone but no longer than t itself.
    t->fxTime = FxTimeWithCMTime(&t->cmTime);
  } else {
    // Frame-based hosts give no CMTime, so one is derived at 600 units per second: frame 10 at 25
    // fps is 0.4 seconds, or 240/600.
    t->cmTime = CMTimeMakeWithSeconds(frame * frameDurationSeconds(), 600);
    t->fxTime = FxTimeWithFrame(frame);
  }
}

// During a render the cached frame is used, so parameter code sees the frame being drawn and not
// the playhead. Otherwise the host's action API is asked, and without it the frame is 0.
void ComQuenlarFxBaseEffect::currentTTime(TTime* t) const {
  if (!t) return;
  double frame = 0;
  bool cached = false;
  {
    std::lock_guard<std::mutex> g(dataMutex_);
    if (hasCachedRenderTime_) {
      frame = cachedRenderFrame_;
      cached = true;
    }
  }
  if (!cached) {
    if (auto* a = api_ ? api_->apiFor<FxCustomParameterActionAPI>() : nullptr) frame = a->currentTime();
  }
  CMTime cm = CMTimeMakeWithSeconds(frame * frameDurationSeconds(), 600);
  // With rational times fx points at the local cm; getTTime copies the value into t before this
  // function returns.
  FxTime fx = ComQuenlarFxUtilities::usesRationalTimes(api_) ? FxTimeWithCMTime(&cm) : FxTimeWithFrame(frame);
  getTTime(t, fx);
}

// Maps timeline time to the time within the input clip. The result is invalid if the host lacks
// the timing API, so callers should check it before use.
CMTime ComQuenlarFxBaseEffect::mediaTimeForRenderTime(FxTime renderTime) {
  auto* t = api_ ? api_->apiFor<FxTimingAPI_v3>() : nullptr;
  if (!t) return kCMTimeInvalid;
  if (ComQuenlarFxUtilities::usesRationalTimes(api_)) {
    CMTime media{};
    FxTime out = FxTimeWithCMTime(&media);
    t->inputTimeForTimelineTime(&out, renderTime, this);
    return media;
  }
  // Frame-based hosts answer in frames, which are then converted to seconds.
  FxTime out = FxTimeWithFrame(0);
  t->inputTimeForTimelineTime(&out, renderTime, this);
  return CMTimeMakeWithSeconds(out.frame * frameDurationSeconds(), 600);
}

// The inverse of mediaTimeForRenderTime. renderTime is left untouched if the timing API is
// missing. With rational times it must already refer to storage the host can write to.
void ComQuenlarFxBaseEffect::getRenderTime(FxTime* renderTime, CMTime mediaTime) {
  auto* t = api_ ? api_->apiFor<FxTimingAPI_v3>() : nullptr;
  if (!t || !renderTime) return;
  if (ComQuenlarFxUtilities::usesRationalTimes(api_)) {
    CMTime m = mediaTime;
    t->timelineTimeForInputTime(renderTime, FxTimeWithCMTime(&m), this);
  } else {
    t->timelineTimeForInputTime(renderTime, FxTimeWithFrame(CMTimeGetSeconds(mediaTime) / frameDurationSeconds()),
                                this);
  }
}

// --- rendering ---------------------------------------------------------------------------------------

std::shared_ptr<ComQuenlarFxQCRenderer> ComQuenlarFxBaseEffect::currentRenderer() const {
  std::lock_guard<std::recursive_mutex> lock(renderLock_);
  return currentRenderer_;
}

void ComQuenlarFxBaseEffect::setCompositionRenderObserver(CompositionRenderObserver observer) {
  std::lock_guard<std::recursive_mutex> lock(renderLock_);
  renderObserver_ = std::move(observer);
}

// Reads an output from the renderer last used by doRender. Gives null for the other type names and
// before a renderer has been used.
fnd::Value ComQuenlarFxBaseEffect::renderOutForKey(const std::string& key, const std::string& type) const {
  if (type != "CIImage" && type != "NSBitmapImageRep") return {};
  std::lock_guard<std::recursive_mutex> lock(renderLock_);
  return currentRenderer_ ? currentRenderer_->valueForOutputKey(key) : fnd::Value();
}

// A parameter counts as enabled when the host cannot report its flags.
bool ComQuenlarFxBaseEffect::parameterDisabled(FxParameterID id) const {
  auto* get = api_ ? api_->apiFor<FxParameterRetrievalAPI>() : nullptr;
  std::uint32_t flags = 0;
  return get && get->getParameterFlags(&flags, id) && (flags & kFxParameterFlag_DISABLED);
}

// Number of time samples averaged for motion blur. The configuration gives the default, a tagged
// parameter with a numeric value overrides it, and the last such parameter wins. The result is
// held to 1 to 64: 0 becomes 1 and 200 becomes 64.
int ComQuenlarFxBaseEffect::shutterSamples(const GetParamInfo& gpi) {
  fnd::Value v = configurationValue("ShutterSamples");
  for (auto& p : parametersWithTag("ShutterSamples")) {
    if (parameterDisabled(p->paramID())) return 1;  // motion blur switched off
    fnd::Value pv = p->getNumericValueWithInfo(gpi);
    if (pv.isNumber()) v = pv;
  }
  const std::int64_t n = v.integerValue(1);
  return int(std::clamp<std::int64_t>(n, 1, 64));
}

// Number of composition renders leading up to each shutter sample, chosen like shutterSamples but
// held to 1 to 16. It multiplies with the sample count: 8 samples at 4 mean 32 renders for one
// frame.
int ComQuenlarFxBaseEffect::oversampling(const GetParamInfo& gpi) {
  fnd::Value v = configurationValue("Oversampling");
  for (auto& p : parametersWithTag("Oversampling")) {
    if (parameterDisabled(p->paramID())) return 1;
    fnd::Value pv = p->getNumericValueWithInfo(gpi);
    if (pv.isNumber()) v = pv;
  }
  return int(std::clamp<std::int64_t>(v.integerValue(1), 1, 16));
}

double ComQuenlarFxBaseEffect::shutterAngle(const GetParamInfo& gpi) {
  fnd::Value v = configurationValue("ShutterAngle");
  for (auto& p : parametersWithTag("ShutterAngle")) {
    fnd::Value pv = p->getNumericValueWithInfo(gpi);
    if (pv.isNumber()) v = pv;
  }
  const double a = v.doubleValue(180.0);
  // Clamping would let NaN through, so non-finite angles are replaced by 180 first. The upper
  // limit of 720 degrees spans two frames.
  return std::isfinite(a) ? std::clamp(a, 0.0, 720.0) : 180.0;
}

fnd::Dictionary ComQuenlarFxBaseEffect::infoDictionary(double frame, double seconds, int width, int height,
                                                       double aspect) const {
  const double fd = frameDurationSeconds();
  const double fps = fd > 0 ? 1.0 / fd : 25;
  // The small addition keeps a frame such as 41.9999999999, a product of rounding, from being
  // floored to 41.
  const auto whole = std::int64_t(std::floor(frame + 1e-9));
  // Timecode counts whole frames per second, so 29.97 counts as 30. At least 1 avoids dividing by
  // zero below.
  const int ifps = std::max(1, int(std::lround(fps)));
  char tc[96];
  // Frames before zero show as 00:00:00:00. At 25 fps, frame 93829 is 3753 seconds and 4 frames,
  // giving 01:02:33:04.
  const std::int64_t f = whole < 0 ? 0 : whole;
  std::snprintf(tc, sizeof tc, "%02lld:%02lld:%02lld:%02lld", (long long)(f / ifps / 3600),
                (long long)(f / ifps / 60 % 60), (long long)(f / ifps % 60), (long long)(f % ifps));
  return fnd::Dictionary{
      {"frame", double(frame)}, {"time", seconds}, {"renderTime", frame * fd}, {"timecode", std::string(tc)},
      {"clipTitle", name()},    {"width", width},  {"height", height},         {"aspect", aspect}};
}

namespace {
// Wraps a host texture by its ID, but reads a bitmap into a float buffer with four values per
// pixel. A null or unrecognised image gives null, which doRender passes on as an empty input.
std::shared_ptr<qc::QCImage> imageForInput(FxImage* image) {
  if (!image) return nullptr;
  if (auto* t = dynamic_cast<FxTexture*>(image))
    return qc::QCImage::withTexture(t->textureId(), t->target(), int(t->width()), int(t->height()));
  if (auto* b = dynamic_cast<FxBitmap*>(image)) {
    // The size_t conversion comes first so that the buffer size is not computed in 32 bits.
    std::vector<float> px(size_t(b->width()) * b->height() * 4);
    for (std::uint32_t y = 0; y < b->height(); ++y)
      for (std::uint32_t x = 0; x < b->width(); ++x) b->pixelAt(x, y, &px[(size_t(y) * b->width() + x) * 4]);
    return qc::QCImage::withPixels(int(b->width()), int(b->height()), std::move(px));
  }
  return nullptr;
}

// Copies the finished RGBA floats to the host's output. The texture path replaces texels in
// existing storage, so the texture must already hold at least w by h and its GL context must be
// current.
void writeOutput(FxImage* output, const std::vector<float>& px, int w, int h) {
  if (auto* t = dynamic_cast<FxTexture*>(output)) {
    glBindTexture(t->target(), t->textureId());
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(t->target(), 0, 0, 0, w, h, GL_RGBA, GL_FLOAT, px.data());
    glBindTexture(t->target(), 0);
  } else if (auto* b = dynamic_cast<FxBitmap*>(output)) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) b->setPixelAt(std::uint32_t(x), std::uint32_t(y), &px[(size_t(y) * w + x) * 4]);
  }
}
}  // namespace

// Renders one output frame. It returns false only for a missing or empty output; later failures
// are recorded, drawn into the picture and still return true. renderLock_ is held for the whole
// render, so renders of one instance do not overlap.
bool ComQuenlarFxBaseEffect::doRender(FxImage* output, FxImage* inputA, FxImage* inputB, double progress,
                                      const FxRenderInfo& info) {
  if (!output || output->width() == 0 || output->height() == 0) return false;
  {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    // Cleared once the lock is held, so the errors drawn below come from this render and not the
    // previous one.
    clearErrors();
    const int w = int(output->width()), h = int(output->height());
    // Starts as transparent black. If nothing is rendered, this is what the errors are drawn on.
    std::vector<float> accum(size_t(w) * h * 4, 0.0f);
    const double frame = frameForFxTime(info.time);
    {
      std::lock_guard<std::mutex> g(dataMutex_);
      // From here until the flag is cleared, currentTTime reports this frame.
      hasCachedRenderTime_ = true;
      cachedRenderFrame_ = frame;
    }
    std::string why;
    std::shared_ptr<ComQuenlarFxQCRenderer> renderer;
    auto composition = class_->composition(&why);
    if (!composition) {
      addError(why);
    } else {
      CGLContextObj share = info.sharedContext ? info.sharedContext : CGLGetCurrentContext();
      const int depth = output->depth() == 32 ? 32 : output->depth() == 16 ? 16 : 8;
      // Renderers are cached by GL share group and bit depth, since contexts in one group can use
      // each other's textures. Depths other than 16 and 32 use the 8-bit renderer.
      const auto key = std::make_pair(static_cast<const void*>(CGLGetShareGroup(share)), depth);
      // Ages on the main run loop's clock: monotonic, and manual under test.
      const double now = fnd::RunLoop::main().now();
      auto it = renderers_.find(key);
      const bool periodic = configurationValue("PeriodicReinitQC").boolValue(false) && class_->rendererReinitPeriod > 0;
      // With PeriodicReinitQC on, a renderer past its age is replaced: with a period of 60, one
      // created at 100 is rebuilt by the first render after 160.
      if (it != renderers_.end() && periodic && now - it->second.createdAt > class_->rendererReinitPeriod) {
        // currentRenderer_ also holds a reference, which must go too if the old renderer is to be
        // freed before its replacement is created.
        if (currentRenderer_ == it->second.renderer) currentRenderer_.reset();
        renderers_.erase(it);
        it = renderers_.end();
      }
      if (it != renderers_.end()) {
        renderer = it->second.renderer;
      } else if ((renderer = ComQuenlarFxQCRenderer::create(share, depth, composition, &why))) {
        renderers_[key] = RendererSlot{renderer, now};
      } else {
        addError(why);
      }
    }
    if (renderer && renderEnabled_) {
      // Set before parameters are read, so code they call can reach the renderer through
      // currentRenderer().
      currentRenderer_ = renderer;
      renderer->setAspect(inputA ? inputA->pixelAspect() : 1.0);
      GetParamInfo gpi;
      gpi.apiManager = api_;
      gpi.width = w;
      gpi.height = h;
      gpi.scale = info.scaleX;
      gpi.renderInfo = &info;
      gpi.renderer = renderer.get();
      gpi.effect = this;
      gpi.outputTexture = output;
      gpi.inputTexture = inputA;
      // The time has to be set before the three shutter queries, because they read parameter
      // values at this moment.
      getTTime(&gpi.time, info.time);
      const int n = shutterSamples(gpi);
      const int m = oversampling(gpi);
      const double angle = shutterAngle(gpi);
      const double fd = frameDurationSeconds(), start = effectStartFrame();
      const std::string imageKey = inputKey("ImageInput"), imageKeyB = inputKey("ImageInputB"),
                        timeKey = inputKey("TransitionTimeInput"), infoKey = inputKey("InfoInput");
      auto* temporal = api_ ? api_->apiFor<FxTemporalImageAPI_v2>() : nullptr;
      const bool rational = ComQuenlarFxUtilities::usesRationalTimes(api_);
      std::vector<float> px;
      bool failed = false;
      for (int i = 0; i < n; ++i) {
        // Sample i opens the shutter i/n of the way through its angle after the frame's start.
        const double sampleFrame = frame + (n > 1 ? angle / 360.0 * double(i) / double(n) : 0.0);
        for (int j = 0; j < m; ++j) {
          // Sub-frames lead up to the sample's time; only the last is read back and accumulated.
          const bool last = j == m - 1;
          // With m at 4, the renders sit 0.75, 0.5, 0.25 and 0 frames before the sample. The last
          // uses sampleFrame unchanged, so its offset is exactly zero for the first sample.
          const double renderFrame = last ? sampleFrame : sampleFrame - double(m - 1 - j) / double(m);
          const double offset = renderFrame - frame;
          // A scale of 600000 keeps small steps: 1/64 of a 25 fps frame is 0.000625 seconds, which
          // is 375 units here but less than one unit at 600.
          CMTime renderTime = CMTimeMakeWithSeconds(renderFrame * fd, 600000);
          const FxTime renderFx = rational ? FxTimeWithCMTime(&renderTime) : FxTimeWithFrame(renderFrame);
          getTTime(&gpi.time, renderFx);
          std::shared_ptr<FxTexture> shifted;
          FxImage* input = inputA;
          // Away from the frame's own time, the host is asked for the input at the shifted moment.
          // If it cannot supply one, the unshifted input is used. shifted keeps that texture alive
          // for this pass.
          if (offset != 0 && inputA && temporal && temporal->getInputTexture(&shifted, info, renderFx) && shifted)
            input = shifted.get();
          gpi.inputTexture = input;
          if (!imageKey.empty()) {
            auto image = imageForInput(input);
            // The renderer is reused between frames, so a missing image is set as null instead of
            // leaving the previous picture in place.
            renderer->setValue(image ? fnd::Value(image) : fnd::Value(), imageKey);
            // Announced for the first pass only, so observers hear of a new image at most once per
            // render, however many samples follow.
            if (image && i == 0 && j == 0)
              fnd::NotificationCenter::defaultCenter().postNotificationName(
                  ComQuenlarFxEffectNewImage, this,
                  fnd::dict({{"inputCIImage", image},
                             {"sharedGLContext", std::int64_t(reinterpret_cast<std::intptr_t>(info.sharedContext))}}));
          }
          if (!imageKeyB.empty()) {
            auto image = imageForInput(inputB);
            renderer->setValue(image ? fnd::Value(image) : fnd::Value(), imageKeyB);
          }
          if (!timeKey.empty()) renderer->setValue(progress, timeKey);
          // Composition time runs in seconds from the effect's start, so it can be negative for
          // sub-frames before the first frame.
          const double seconds = (renderFrame - start) * fd;
          if (!infoKey.empty())
            renderer->setValue(infoDictionary(renderFrame, seconds, w, h, renderer->aspectWidth() / std::max(1, w)),
                               infoKey);
          for (auto& p : parameters()) {
            for (const auto& [key, value] : p->getParamValuesWithInfo(gpi)) {
              if (!key.isString()) continue;
              // A refused value is reported only if the composition has that input; a parameter
              // whose key the composition lacks is not an error.
              if (!renderer->setValue(value, key.string()) && renderer->hasInputKey(key.string()))
                addError("Input '" + key.string() + "' refused the value of '" + p->name() + "'");
            }
          }
          // Set after the ordinary parameters, so the mask editor's value is the later one where
          // both use the same key.
          if (class_->usesMaskEditor())
            if (auto support = maskEditorSupport())
              for (const auto& [key, value] : support->getParamValuesWithInfo(this, gpi))
                if (key.isString()) renderer->setValue(value, key.string());
          if (renderObserver_) renderObserver_(renderFrame, seconds);
          // Intermediate passes get no pixel buffer: they advance the composition to the sample's
          // time without the cost of a read-back.
          if (!renderer->renderToPixels(w, h, seconds, {}, last ? &px : nullptr, &why)) {
            addError(why);
            failed = true;
            break;
          }
        }
        if (failed) break;
        // Equal weights make the sum an average: with 4 samples each pixel contributes a quarter.
        const float weight = 1.0f / float(n);
        for (size_t k = 0; k < accum.size() && k < px.size(); ++k) accum[k] += px[k] * weight;
      }
    }
    // Requires equal sizes, because the input is read straight into a buffer laid out for the
    // output. Otherwise the frame stays transparent black.
    if (!renderEnabled_ && inputA && inputA->width() == output->width() && inputA->height() == output->height()) {
      // With its look switched off a filter shows its input unchanged.
      if (auto* t = dynamic_cast<FxTexture*>(inputA)) {
        glBindTexture(t->target(), t->textureId());
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glGetTexImage(t->target(), 0, GL_RGBA, GL_FLOAT, accum.data());
        glBindTexture(t->target(), 0);
      } else if (auto* b = dynamic_cast<FxBitmap*>(inputA)) {
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) b->pixelAt(std::uint32_t(x), std::uint32_t(y), &accum[(size_t(y) * w + x) * 4]);
      }
    }
    const auto lines = errors();
    // Drawn into the buffer before it is written out, so the message lands on top of the picture
    // or the unchanged input.
    if (!lines.empty()) dorvixDrawErrorsIntoPixels(accum, w, h, lines);
    writeOutput(output, accum, w, h);
    {
      std::lock_guard<std::mutex> g(dataMutex_);
      // Back to the host's current time for queries made between renders.
      hasCachedRenderTime_ = false;
    }
    ++renders_;
  }
  // Posted after renderLock_ is released, so observers do not hold up a render on another thread.
  fnd::NotificationCenter::defaultCenter().postNotificationName(ComQuenlarFxEffectDidRender, this);
  return true;
}

// --- video readers -----------------------------------------------------------------------------------

namespace {
std::mutex gReaderFactoryMutex;
// Function-local static, constructed on first use; callers hold gReaderFactoryMutex.
ComQuenlarFxBaseEffect::VideoReaderFactory& readerFactory() {
  static ComQuenlarFxBaseEffect::VideoReaderFactory f;
  return f;
}
}  // namespace

void ComQuenlarFxBaseEffect::setVideoReaderFactory(VideoReaderFactory factory) {
  std::lock_guard<std::mutex> g(gReaderFactoryMutex);
  readerFactory() = std::move(factory);
}

// Creates a reader for the clip's frames through the installed factory. On failure it returns null
// and fills error, if given, with a short title, a hash sign and the detail, unless the factory
// supplied its own text.
std::shared_ptr<fnd::Object> ComQuenlarFxBaseEffect::videoReaderWithStartTime(CMTime startTime, bool readBackward,
                                                                              std::string* error) {
  const std::string product = productNameForProduct(currentProduct());
  std::uint64_t type = videoReaderType_;
  // Type 0 means undecided. The choice made here is stored, so later calls keep it even if the
  // host's APIs change.
  if (type == 0) {
    // Host frames where the host can serve them to an effect with an input; nothing otherwise.
    const bool hasInput = class_->kind != FxEffectKind::Generator;
    type = hasInput && api_ && api_->apiFor<FxTemporalImageAPI_v2>() ? fourCC("intn") : fourCC("unsp");
    videoReaderType_ = type;
  }
  // A generator has no input clip to read, so host frames are refused for it even if that type was
  // already set.
  if (type == fourCC("unsp") || (type == fourCC("intn") && class_->kind == FxEffectKind::Generator)) {
    if (error) *error = "Tracking unavailable#" + product + " cannot read the frames of this clip in this host.";
    return nullptr;
  }
  VideoReaderFactory factory;
  {
    std::lock_guard<std::mutex> g(gReaderFactoryMutex);
    // The factory is copied and called outside the lock, so a slow reader does not block others
    // and the factory may itself replace the installed one.
    factory = readerFactory();
  }
  if (!factory) {
    if (error) *error = "Tracking unavailable#" + product + " has no video reader installed.";
    return nullptr;
  }
  std::string why;
  auto reader = factory(this, type, startTime, readBackward, &why);
  if (!reader && error) *error = why.empty() ? "Video reader failed#" + product + " could not read the clip." : why;
  return reader;
}
