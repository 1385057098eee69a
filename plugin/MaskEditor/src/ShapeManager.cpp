/*
 * Keeps a document's list of mask shapes, turns mouse and key events into edits of it, and
 * computes the alpha mask that renders use. Document state sits behind one recursive lock, because
 * renders read shapes on their own threads while the main thread edits them. An edit runs under
 * that lock, marks the document dirty and, when the press or key is finished, saves outside the
 * lock. A save writes a record of copied shapes and then a counter to two host parameters; loading
 * compares that counter with the last one seen to notice undo or presets. Tool, mode, selection
 * and feature changes go through one broadcast that reaches the tracking controller, listeners,
 * product rules and shapes in that order.
 */
#include "maskeditor/ShapeManager.h"

#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "appkit/NSEvent.h"
#include "customui/PolygonDrawing.h"
#include "effect/BaseEffect.h"
#include "foundation/notification.h"
#include "foundation/run_loop.h"
#include "maskeditor/LiveInfo.h"
#include "maskeditor/ProjectObjects.h"
#include "maskeditor/ShapeTrackingController.h"
#include "maskeditor/ShapeProductController.h"
#include "misc/Log.h"
#include "osc/OSCMenu.h"

using namespace maskeditor;
using Rules = ComQuenlarFxShapeProductController;

namespace {

// Identifiers stay far below the end of the counter's range even after many documents' worth of
// shapes, so a stored counter near the limit cannot overflow.
constexpr std::int64_t kMaxIdentifier = std::int64_t(1) << 53;
constexpr double kSaveDelay = 1.0;
constexpr double kInfoDelay = 1.5;
const char* const kSaveSelector = "saveToParameter";
const char* const kInfoSelector = "showInfoForPart:";

// Taken while a manager's lock_ is already held, by drawing and by loading, so code that runs
// under this mutex must not take lock_ in turn or two threads could deadlock.
std::mutex gRegistryMutex;
std::weak_ptr<ComQuenlarFxShapeManager> gCurrent;
// Used for identity only. Inside the destructor the weak pointer has already expired, so this
// address is what tells a dying manager that it was the current one.
const ComQuenlarFxShapeManager* gCurrentRaw = nullptr;

// toShapeSpace reports a transform that cannot be inverted as a NaN point, and this test keeps
// such points out of the recorded outline.
bool finitePoint(NSPoint p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Moves a point to the centre of its pixel cell: (10.7, 3.2) becomes (10.5, 3.5). Floor rather
// than truncation keeps this right for negative coordinates, so -0.3 becomes -0.5.
NSPoint floorHalf(NSPoint p) { return {std::floor(p.x) + 0.5, std::floor(p.y) + 0.5}; }

double distance(NSPoint a, NSPoint b) { return std::hypot(a.x - b.x, a.y - b.y); }

const int kLinearOptions[3] = {0, 1, 1};
const int kCurveOptions[3] = {0, 2, 2};

}  // namespace

ComQuenlarFxShapeTrackingControllerBase::~ComQuenlarFxShapeTrackingControllerBase() = default;

ComQuenlarFxShapeManager::ComQuenlarFxShapeManager(PROAPIAccessing* apiManager, CGLContextObj sharedContext)
    : api_(apiManager), sharedContext_(sharedContext) {
  // The archive classes are registered before anything can be loaded, since
  // checkAndLoadFromParameter expects the record's entries to come back as shape objects.
  ComQuenlarFxShape::registerArchiveClasses();
  shapes_.reserve(100);
  recorded_.reserve(1000);
  // The tracking controller depends on the product known at this moment. Traits set later through
  // setProductTraits do not create one; setShapeTrackingController has to be used for that. The
  // controller gets a plain pointer to this manager.
  const std::string p = product();
  if (p == "QVRA" || p == "WBLE" || p == "HJOZ" || p == "ZEHY" || p == "FUPO")
    tracking_ = std::make_shared<ComQuenlarFxShapeTrackingController>(this);
}

ComQuenlarFxShapeManager::~ComQuenlarFxShapeManager() {
  bool wasCurrent;
  {
    std::lock_guard<std::mutex> g(gRegistryMutex);
    wasCurrent = gCurrentRaw == this;
    if (wasCurrent) {
      gCurrent.reset();
      gCurrentRaw = nullptr;
    }
  }
  // A released current document announces that none is current; it cannot name itself any more.
  if (wasCurrent)
    fnd::RunLoop::main().performOnMainThread(
        [] { fnd::NotificationCenter::defaultCenter().postNotificationName(kShapeManagerChanged, nullptr, {}); },
        false);
  // Pending delayed calls and observer entries are keyed by this address, so they are withdrawn
  // before the object goes away.
  fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this);
  fnd::NotificationCenter::defaultCenter().removeObserver(this);
  // Shapes are shared and callers of shapes() may still hold some, so they are detached here to
  // keep them from referring to a destroyed manager.
  for (auto& s : shapes_) s->removeFromShapeManager(this);
  shapes_.clear();
}

ComQuenlarFxBaseEffect* ComQuenlarFxShapeManager::effect() const {
  return ComQuenlarFxBaseEffect::effectForApiManager(api_);
}

// A live effect decides the traits. The stored copy answers when the API manager has no effect,
// for instance in a document used on its own.
ComQuenlarFxProductTraits ComQuenlarFxShapeManager::traits() const {
  if (auto* e = effect()) return ComQuenlarFxProductTraits::of(e);
  std::lock_guard<std::recursive_mutex> g(lock_);
  return traits_;
}

void ComQuenlarFxShapeManager::setProductTraits(const ComQuenlarFxProductTraits& traits) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  traits_ = traits;
}

std::string ComQuenlarFxShapeManager::product() const { return traits().product; }

void ComQuenlarFxShapeManager::setShapeTrackingController(std::shared_ptr<ComQuenlarFxShapeTrackingControllerBase> c) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  tracking_ = std::move(c);
}

bool ComQuenlarFxShapeManager::isVisible() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return visible_;
}

void ComQuenlarFxShapeManager::setVisible(bool visible) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  visible_ = visible;
  if (tracking_) tracking_->setVisible(visible);
}

bool ComQuenlarFxShapeManager::shapeTrackingEnabled() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return shapeTrackingEnabled_;
}

// The flag is part of the saved record, so changing it marks the document dirty.
void ComQuenlarFxShapeManager::setShapeTrackingEnabled(bool enabled) {
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    shapeTrackingEnabled_ = enabled;
  }
  setDirty();
}

bool ComQuenlarFxShapeManager::isDirty() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return dirty_;
}

// Creates the info on first use and then hands out the same object until hideLiveInfo drops it.
// Use hasLiveInfo to ask without creating one.
std::shared_ptr<ComQuenlarFxLiveInfo> ComQuenlarFxShapeManager::liveInfo() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!liveInfo_) liveInfo_ = ComQuenlarFxLiveInfo::liveInfo();
  return liveInfo_;
}

bool ComQuenlarFxShapeManager::hasLiveInfo() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return liveInfo_ != nullptr;
}

std::shared_ptr<ComQuenlarFxOSCUserMessage> ComQuenlarFxShapeManager::userMessage() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return userMessage_;
}

int ComQuenlarFxShapeManager::shapeTool() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return tool_;
}

// The new tool is stored before the broadcast, because refreshUserMessage and other receivers read
// it back through shapeTool(). Receiving the broadcast also changes the selection and may clear
// the recorded points.
void ComQuenlarFxShapeManager::setTool(int tool) {
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    tool_ = tool;
  }
  globalPropertyChanged({{"shapeTool", fnd::Value(std::int64_t(tool))}});
}

// Does nothing without an effect or an action. The manager goes along as a shared pointer obtained
// through weak_from_this, which gives null instead of throwing when no shared pointer owns it.
void ComQuenlarFxShapeManager::performAtParameterChange(std::function<void()> action) {
  ComQuenlarFxBaseEffect* fx = effect();
  if (!fx || !action) return;
  fx->performParamChangedSelector([action](const fnd::Value&, const fnd::Value&) { action(); }, weak_from_this().lock());
}

std::optional<std::string> ComQuenlarFxShapeManager::currentShapeMode() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return mode_;
}

// An absent mode is broadcast as a null value. The user message is refreshed by the broadcast
// itself, after the product rules have seen the new mode.
void ComQuenlarFxShapeManager::setMode(const std::optional<std::string>& mode) {
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    mode_ = mode;
  }
  globalPropertyChanged({{"shapeModeChanged", mode ? fnd::Value(*mode) : fnd::Value()}});
  setDirty();
}

// --- shape collection ---

std::int64_t ComQuenlarFxShapeManager::newUniqueIdentifier() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return ++maxShapeID_;
}

std::int64_t ComQuenlarFxShapeManager::maxShapeID() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return maxShapeID_;
}

// Shapes attached to another manager or to none do not count. Passing a shape as the exception
// lets it check its own identifier without finding itself.
bool ComQuenlarFxShapeManager::identifierInUse(std::int64_t identifier, const ComQuenlarFxShape* except) const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return std::any_of(shapes_.begin(), shapes_.end(), [&](const ShapePtr& s) {
    return s.get() != except && s->shapeManager() == this && s->identifier() == identifier;
  });
}

// Returns a copy of the list, so a caller can loop over it without the lock while shapes are added
// or removed. The shapes themselves are shared, not copied.
ComQuenlarFxShapeManager::Shapes ComQuenlarFxShapeManager::shapes() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return shapes_;
}

// No mode means the whole list, whereas an empty string selects just the shapes whose mode is
// empty. The two must not be swapped.
ComQuenlarFxShapeManager::Shapes ComQuenlarFxShapeManager::shapesInMode(const std::optional<std::string>& mode) const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!mode) return shapes_;
  Shapes out;
  for (const auto& s : shapes_)
    if (s->mode() == *mode) out.push_back(s);
  return out;
}

ComQuenlarFxShapeManager::Shapes ComQuenlarFxShapeManager::shapesInCurrentMode() const {
  return shapesInMode(currentShapeMode());
}

ComQuenlarFxShapeManager::Shapes ComQuenlarFxShapeManager::shapesWithFeature(
    const std::string& feature, const std::optional<std::string>& mode) const {
  Shapes out;
  if (feature.empty()) return out;
  for (const auto& s : shapesInMode(mode))
    if (s->hasFeature(feature)) out.push_back(s);
  return out;
}

ComQuenlarFxShapeManager::ShapePtr ComQuenlarFxShapeManager::shapeWithID(std::int64_t identifier) const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (const auto& s : shapes_)
    if (s->identifier() == identifier) return s;
  return nullptr;
}

// The product rules filter the shape against the current mode and may refuse it, with a reason in
// the error argument. The result tells whether it was accepted. The mode argument is the one
// stored on the shape, and an absent one is stored as an empty string.
bool ComQuenlarFxShapeManager::addShape(ShapePtr shape, const std::optional<std::string>& mode, std::string* error) {
  if (!shape) {
    DXLOG("shape = nil");
    return false;
  }
  const Shapes accepted = Rules::allowAddShapes({shape}, *this, currentShapeMode(), error);
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (const auto& s : accepted) {
      shapes_.push_back(s);
      s->setMode(mode ? *mode : std::string());
      s->setShapeManager(this);
    }
  }
  // Runs after the list is updated, because receivers of the broadcast and the message rules look
  // at the manager's current shapes.
  shapesFeaturesChanged();
  fnd::NotificationCenter::defaultCenter().postNotificationName(kShapesAdded, this);
  refreshUserMessage();
  setDirty();
  return !accepted.empty();
}

void ComQuenlarFxShapeManager::removeShapesInArray(const Shapes& shapes) {
  if (shapes.empty()) return;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Looping over a copy keeps the pointers valid while shapes_ is erased from, even if the
    // caller passed that very list.
    for (const auto& s : Shapes(shapes)) {
      if (!s) continue;
      s->removeFromShapeManager(this);
      shapes_.erase(std::remove(shapes_.begin(), shapes_.end(), s), shapes_.end());
      // Forgetting the pressed shape stops later drag and release events from being sent to a
      // shape that has left the document.
      if (s->identifier() == currShapeID_) currShapeID_ = -1;
      // This set holds plain pointers, so a removed shape must leave it before its last owner lets
      // go.
      userChangedTransformShapes_.erase(s.get());
    }
  }
  shapesFeaturesChanged();
  refreshUserMessage();
  setDirty();
}

// Asks the product rules for a text fitting the mode and tool. An empty text removes the message,
// and an unchanged text keeps the existing message object, so its state is not reset at each
// refresh.
void ComQuenlarFxShapeManager::refreshUserMessage() {
  const std::string text = Rules::userMessageForShapeManager(*this, currentShapeMode(), shapeTool());
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (text.empty()) {
    userMessage_.reset();
    return;
  }
  if (userMessage_ && userMessage_->text() == text) return;
  userMessage_ = ComQuenlarFxOSCUserMessage::messageWithString(text);
  userMessage_->setPart(osc_parts::kUserMessage);
}

// --- selection ---

ComQuenlarFxShapeManager::Shapes ComQuenlarFxShapeManager::selectedShapes() const {
  Shapes out;
  for (const auto& s : shapesInCurrentMode())
    if (s->isSelected()) out.push_back(s);
  return out;
}

// Gives a shape when exactly one is selected in the current mode, and null for none or several.
// Key handling relies on this to find a single target.
ComQuenlarFxShapeManager::ShapePtr ComQuenlarFxShapeManager::selectedShape() const {
  const Shapes s = selectedShapes();
  return s.size() == 1 ? s.front() : nullptr;
}

void ComQuenlarFxShapeManager::selectAllShapes() {
  for (const auto& s : shapesInCurrentMode())
    if (!s->isSelected()) s->setSelected(true);
}

void ComQuenlarFxShapeManager::unselectAllShapes() {
  for (const auto& s : shapesInCurrentMode())
    if (s->isSelected()) s->setSelected(false);
}

// Compares the selected identifiers, in list order, with those of the last call and broadcasts
// when they differ. Going from {2} to {2, 5} is announced, a repeated {2, 5} is not. It is called
// at the end of a press or key rather than at each single selection change.
void ComQuenlarFxShapeManager::trackShapeSelectionChanges() {
  std::vector<std::int64_t> ids;
  for (const auto& s : selectedShapes()) ids.push_back(s->identifier());
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (selectedShapesHash_ && *selectedShapesHash_ == ids) return;
    selectedShapesHash_ = ids;
  }
  shapeSelectionChanged();
}

// --- broadcast ---

void ComQuenlarFxShapeManager::globalPropertyChanged(const fnd::Dictionary& info) {
  auto tool = info.find("shapeTool");
  if (tool != info.end()) {
    const auto n = tool->second.integerValue(0);
    auto* e = effect();
    const bool disable = Rules::disableRenderingDuringShapeEditingForEffect(traits());
    // The three drawing tools start with nothing selected and keep points already recorded, so a
    // switch among them carries a started outline on. Other tools drop those points in the branch
    // below.
    if (n == kToolPolygon || n == kToolBezier || n == kToolFreehand) {
      unselectAllShapes();
      if (disable && e) e->enableRender(false);
    } else {
      {
        std::lock_guard<std::recursive_mutex> g(lock_);
        recorded_.clear();
      }
      // The colour picker turns rendering on and keeps the selection. The outline colour tool
      // changes neither. The arrow selects all shapes of the mode and turns rendering on, and the
      // remaining tools act like the drawing tools.
      if (n == kToolColorPicker) {
        if (e) e->enableRender(true);
      } else if (n == kToolOutlineColor) {
      } else if (n == kToolArrow) {
        selectAllShapes();
        if (e) e->enableRender(true);
      } else {
        unselectAllShapes();
        if (disable && e) e->enableRender(false);
      }
    }
    refreshUserMessage();
  }
  // The controller is fetched under the lock and then called through a local shared pointer, so
  // replacing it during the call cannot destroy it.
  std::shared_ptr<ComQuenlarFxShapeTrackingControllerBase> tracking;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    tracking = tracking_;
  }
  if (tracking) tracking->globalPropertyChanged(info);
  // The loop runs over a copy, so a listener may add another one without invalidating it. The new
  // one hears the next broadcast, not this one.
  std::vector<PropertyListener> listeners;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    listeners = propertyListeners_;
  }
  for (const auto& l : listeners) l(info);
  Rules::globalPropertyChanged(info, *this);
  // Placed after the rules were told of the mode, since they supply the message text.
  if (info.count("shapeModeChanged")) refreshUserMessage();
  for (const auto& s : shapes()) s->globalPropertyChanged(info);
}

void ComQuenlarFxShapeManager::addPropertyListener(PropertyListener listener) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (listener) propertyListeners_.push_back(std::move(listener));
}

void ComQuenlarFxShapeManager::shapeSelectionChanged() {
  globalPropertyChanged({{"shapeSelectionChanged", fnd::Value(true)}});
}

void ComQuenlarFxShapeManager::shapesFeaturesChanged() {
  globalPropertyChanged({{"shapesFeaturesChanged", fnd::Value(true)}});
}

// Announces an intermediate change of a shape and remembers the shape. When the mouse is released,
// editMouseUp announces the remembered shapes once more with finalChange set.
void ComQuenlarFxShapeManager::spatialPropertiesChangedForShape(ComQuenlarFxShape* shape) {
  if (!shape) return;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    userChangedTransformShapes_.insert(shape);
  }
  fnd::Dictionary info;
  if (auto s = shape->weak_from_this().lock()) info["shape"] = fnd::Value(s);
  fnd::NotificationCenter::defaultCenter().postNotificationName(kShapeUserTransformChanged, this, info);
}

// --- registry ---

std::shared_ptr<ComQuenlarFxShapeManager> ComQuenlarFxShapeManager::currentShapeManager() {
  std::lock_guard<std::mutex> g(gRegistryMutex);
  return gCurrent.lock();
}

// The old manager has to be read before gCurrent is overwritten. The notice is posted later on the
// main thread, so this can be called from other threads and while lock_ is held. Passing null
// makes no manager current.
void ComQuenlarFxShapeManager::currentShapeManagerHasChanged(const std::shared_ptr<ComQuenlarFxShapeManager>& m) {
  fnd::Dictionary info;
  {
    std::lock_guard<std::mutex> g(gRegistryMutex);
    if (m) info["newShapeManager"] = fnd::Value(std::static_pointer_cast<fnd::Object>(m));
    if (auto old = gCurrent.lock()) info["oldShapeManager"] = fnd::Value(std::static_pointer_cast<fnd::Object>(old));
    gCurrent = m;
    gCurrentRaw = m.get();
  }
  fnd::RunLoop::main().performOnMainThread(
      [info] {
        fnd::NotificationCenter::defaultCenter().postNotificationName(kShapeManagerChanged, nullptr, info);
      },
      false);
}

// --- persistence ---

void ComQuenlarFxShapeManager::setDirty() {
  bool down;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    dirty_ = true;
    down = mouseDown_;
  }
  if (!down) scheduleSave();
}

// Each call restarts the delay, so edits at 0.0 and 0.6 seconds lead to one save at 1.6 seconds.
// The callback holds a weak pointer and does nothing if the manager is gone by then.
void ComQuenlarFxShapeManager::scheduleSave() {
  auto& loop = fnd::RunLoop::main();
  loop.cancelPreviousPerformRequestsWithTarget(this, kSaveSelector);
  std::weak_ptr<fnd::Object> weak = weak_from_this();
  loop.performSelector(
      this, kSaveSelector,
      [weak] {
        if (auto self = std::static_pointer_cast<ComQuenlarFxShapeManager>(weak.lock())) self->saveToParameter();
      },
      kSaveDelay);
}

std::int64_t ComQuenlarFxShapeManager::saveID() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return saveID_;
}

// Takes a snapshot under the lock and writes it to the host outside the lock. On failure the
// document stays dirty but no retry is scheduled here; a later edit or key release starts the next
// attempt.
bool ComQuenlarFxShapeManager::saveToParameter() {
  auto* set = api_ ? api_->apiFor<FxParameterSettingAPI>() : nullptr;
  auto* action = api_ ? api_->apiFor<FxCustomParameterActionAPI>() : nullptr;
  if (!set || !action) {
    DXLOG("Couldn't get the parameter setting API");
    return false;
  }
  fnd::Dictionary record;
  std::int64_t counter;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // The counter moves in the same locked step that copies the shapes, so it belongs to exactly
    // this snapshot. With saveID_ at 4, this save carries 5.
    counter = ++saveID_;
    // Keeps checkAndLoadFromParameter from reading the host between the two writes, when record
    // and counter may not match. It is a count rather than a flag so that overlapping saves work.
    ++savesBeingWritten_;
    fnd::Array shapes;
    // Copies go into the record, because the originals can be edited again once the lock is
    // released. A shape that yields no copy is left out.
    for (const auto& s : shapes_)
      if (auto c = s->copy()) shapes.push_back(fnd::Value(c));
    record["shapes"] = fnd::Value(shapes);
    record["maxShapeID"] = fnd::Value(maxShapeID_);
    record["shapeTrackingEnabled"] = fnd::Value(shapeTrackingEnabled_);
    // The key is written only when the controller has data. Loading reads a missing key as no
    // track data, so the two sides agree.
    if (tracking_)
      if (fnd::Value data = tracking_->trackingData(); !data.isNull()) record["trackingData2"] = data;
  }
  // The host calls stand between startAction and endAction, which is how parameters are reached
  // from outside a render callback.
  action->startAction(this);
  // The counter announces the record: it is written only after the record was, so a failed record
  // write never looks saved.
  const bool recordWritten = set->setCustomParameterValue(fnd::Value(record), kRecordParam);
  const bool counterWritten = recordWritten && set->setCustomParameterValue(fnd::Value(counter), kCounterParam);
  action->endAction(this);
  std::lock_guard<std::recursive_mutex> g(lock_);
  --savesBeingWritten_;
  if (counterWritten) {
    dirty_ = false;
    fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this, kSaveSelector);
    return true;
  }
  DXLOG(recordWritten ? "Couldn't write the save counter" : "Couldn't write the mask record");
  // The stored counter is still the previous one: compare against that, keep the edits dirty.
  if (saveID_ == counter) --saveID_;
  dirty_ = true;
  return false;
}

// Brings the document in line with the host. True means it now matches the host's record,
// including when nothing had to be read. False means the load could not be done or was held back
// because of local edits or a running save.
bool ComQuenlarFxShapeManager::checkAndLoadFromParameter() {
  auto* get = api_ ? api_->apiFor<FxParameterRetrievalAPI>() : nullptr;
  auto* action = api_ ? api_->apiFor<FxCustomParameterActionAPI>() : nullptr;
  if (!get || !action) return false;
  try {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (dirty_ && mouseDown_) return false;  // a gesture in progress owns the document
    // While a save is being written the host holds the document's own previous counter or the
    // new one, with either record: neither is a change made in the host, and reading it would
    // put back the shapes from before the edit being saved and an old counter.
    if (savesBeingWritten_) return false;
    fnd::Value counterValue;
    action->startAction(this);
    bool ok = get->getCustomParameterValue(&counterValue, kCounterParam);
    action->endAction(this);
    if (!ok) return false;
    const std::int64_t counter = counterValue.integerValue(0);
    // Equal counters mean the host still holds what was last saved or loaded, so the record need
    // not be fetched. If saveID_ is 5 and an undo puts 4 back, the numbers differ and the record
    // is read.
    if (counter == saveID_) {
      if (dirty_) return false;  // unsaved local edits are never overwritten by the same state
      return true;
    }
    if (dirty_) {
      // The host changed the parameters (an undo, a preset) after the last save: that is the newer
      // action of the user, so it replaces the unsaved edits instead of being overwritten by them.
      DXLOG("The mask parameters changed in the host; unsaved mask edits give way");
      fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this, kSaveSelector);
    }
    fnd::Value recordValue;
    action->startAction(this);
    ok = get->getCustomParameterValue(&recordValue, kRecordParam);
    action->endAction(this);
    if (ok) {
      fnd::Dictionary empty;
      const fnd::Dictionary* record = recordValue.dictionary();
      if (!record) {
        DXLOG("The mask record is not a dictionary; it reads as an empty record");
        record = &empty;
      }
      // From here on this name means the lookup in the record and hides the API pointer above. A
      // missing key comes back as a null value, which the reads below turn into their defaults.
      auto get = [&](const char* key) {
        auto it = record->find(key);
        return it == record->end() ? fnd::Value() : it->second;
      };
      std::int64_t maxID = get("maxShapeID").integerValue(0);
      if (maxID < 0 || maxID > kMaxIdentifier) {
        DXLOG_CODE("The mask record's shape counter is out of range", maxID);
        maxID = 0;
      }
      maxShapeID_ = maxID;
      // Unlike the other keys, a missing one leaves the present setting alone instead of resetting
      // it.
      if (fnd::Value v = get("shapeTrackingEnabled"); !v.isNull()) shapeTrackingEnabled_ = v.boolValue(true);
      // The old shapes are detached before they are replaced, since other code may still hold
      // them. The pressed shape is forgotten along with them.
      for (auto& s : shapes_) s->removeFromShapeManager(this);
      shapes_.clear();
      currShapeID_ = -1;
      Shapes decoded;
      fnd::Value list = get("shapes");
      if (const fnd::Array* a = list.array()) {
        for (const fnd::Value& v : *a) {
          auto shape = v.objectAs<ComQuenlarFxShape>();
          if (!shape) {
            DXLOG("The mask record holds an entry that is not a shape; it is left out");
            continue;
          }
          decoded.push_back(shape);
        }
      } else if (!list.isNull()) {
        DXLOG("The mask record's shapes are not a list; none are read");
      }
      const auto t = traits();
      // The product rules turn the decoded shapes into the list to use, so what they return, and
      // not the raw record, becomes the document.
      for (const auto& s : Rules::shapesFromArchive(&decoded, t)) {
        shapes_.push_back(s);
        s->setShapeManager(this);
      }
      // Default shapes appear only at a counter of exactly 1. At a higher counter an empty list is
      // taken as it is, so a document whose shapes were all deleted does not get them back.
      if (counter == 1 && shapes_.empty())
        for (const auto& s : Rules::defaultShapesForEffect(t, 1920, 1080)) {
          shapes_.push_back(s);
          s->setShapeManager(this);
        }
      // Identifiers stay unique against the counter too, whatever the record said.
      for (const auto& s : shapes_) maxShapeID_ = std::max(maxShapeID_, s->identifier());
      // A record without track data has none: the controller forgets what it held before.
      if (tracking_) {
        fnd::Value data = get("trackingData2");
        tracking_->readTrackingData(data.isNull() ? fnd::Value(fnd::Dictionary{}) : data);
      }
      // Taken over only after the record was read. If that read failed, the counters still differ
      // and the next call tries again.
      saveID_ = counter;
      dirty_ = false;
    }
    // Applies when no mode has been chosen yet, so a reload does not move the user out of the
    // current mode.
    if (!mode_) mode_ = Rules::defaultModeForEffect(traits());
    trackShapeSelectionChanges();
    shapesFeaturesChanged();
    // Announces the current manager again so its observers refresh after a load. That manager may
    // be a different one from the one that loaded, and the weak pointer lets it disappear before
    // the main thread gets to it.
    if (auto current = currentShapeManager()) {
      std::weak_ptr<ComQuenlarFxShapeManager> weak = current;
      fnd::RunLoop::main().performOnMainThread(
          [weak] {
            if (auto c = weak.lock()) currentShapeManagerHasChanged(c);
          },
          false);
    }
    return ok;
  } catch (const std::exception& e) {
    DXLOG(std::string("Exception while loading the mask record: ") + e.what());
    return false;
  }
}

// --- effect integration ---

bool ComQuenlarFxShapeManager::maskEnabledAtFrame(double frame) const {
  auto* e = effect();
  if (!e) return true;
  const fnd::Value id = e->effectClass()->classPropertyForKey("useMaskParamID");
  if (id.isNull()) return true;
  auto* get = api_ ? api_->apiFor<FxParameterRetrievalAPI>() : nullptr;
  bool on = false;
  if (!get || !get->getBoolValue(&on, FxParameterID(id.integerValue(0)), frame)) return false;
  return on;
}

// The lock is held for the whole computation, so an edit waits until the mask is finished. A size
// of zero or less returns the mask before any pixels are allocated.
ShapeMask ComQuenlarFxShapeManager::computeMask(const NSRect& bounds, int width, int height, double frame) const {
  std::lock_guard<std::recursive_mutex> g(lock_);  // the main thread edits the shapes
  ShapeMask mask;
  if (width <= 0 || height <= 0) return mask;
  mask.width = width;
  mask.height = height;
  // The operands are widened before multiplying, as the product of two large ints could overflow.
  // The alpha starts at 0 everywhere.
  mask.alpha.assign(size_t(width) * size_t(height), 0);
  // Each shape receives the mask built so far and returns the next one, so list order affects the
  // result. Shapes of all modes take part, not just those of the current one.
  for (const auto& s : shapes())
    if (s->hasFeature("featureMask")) mask = s->getMaskWithInputMask(mask, bounds, frame);
  return mask;
}

HGTransformPtr ComQuenlarFxShapeManager::trackTransformAtTime(const TTime& time) const {
  std::shared_ptr<ComQuenlarFxShapeTrackingControllerBase> c;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    c = tracking_;
  }
  if (!c) return nullptr;
  // Media seconds through the render's media-time access: of the render time itself, or of a
  // timeline frame (as a rational time where the host speaks them and the frame duration is known).
  auto* e = effect();
  const double fd = e ? e->frameDurationSeconds() : 0;
  const bool rational = fd > 0 && ComQuenlarFxUtilities::usesRationalTimes(api_);
  auto mediaAt = [&](const FxTime& fx) {
    return time.mediaTimeAccess ? CMTimeGetSeconds(time.mediaTimeAccess->mediaTimeForRenderTime(fx)) : 0.0;
  };
  // At 25 frames per second, frame 10 is 10 * 0.04 = 0.4 seconds, or 240000 in units of 1/600000
  // second. Without rational times the frame number is passed on directly.
  auto mediaFrame = [&](double frame) {
    CMTime ct = CMTimeMakeWithSeconds(frame * fd, 600000);
    return mediaAt(rational ? FxTimeWithCMTime(&ct) : FxTimeWithFrame(frame));
  };
  const int n = c->motionBlurSamples();
  // With one sample there is no blending: the track is read at the exact render time. Zero or
  // fewer samples give no transform.
  if (n == 1) return c->trackTransformAtMediaTime(mediaAt(time.fxTime), true);
  if (n <= 0) return nullptr;
  const double phase = time.frame;
  // The blend is built around the track sample at the start of the whole frame. The fraction of
  // the frame then decides whether the previous or the next sample joins in.
  const double start = std::floor(phase);
  const double media = mediaFrame(start);
  HGTransformPtr L = c->trackTransformAtMediaTime(media, true);
  const double m = std::trunc(c->sampleNumberAtMediaTime(media, false));
  if (m == -1) return ComQuenlarFxHGTransform::transform();
  if (!L) return nullptr;
  // Half the shutter opening as a fraction of a frame: 180 degrees gives 0.25. With 5 samples at
  // frame 10.0, t is 0.25 / 5 + 0 = 0.05.
  const float h = float(c->shutterAngle() / 360.0 * 0.5);
  const float t = std::fmod(float(h / float(n) + phase), 1.0f);
  // The moment lies before the shutter's centre, so the previous sample is blended in. With h 0.25
  // and t 0.05 the fraction is 1 - 0.25 + 0.05 = 0.8. If there is no earlier sample, L stands in
  // for it.
  if (h > t) {
    HGTransformPtr P;
    if (auto when = c->mediaTimeAtSampleNumber(m - 1)) P = c->trackTransformAtMediaTime(*when, true);
    if (!P) P = L;
    return ComQuenlarFxHGTransform::interpolatedTransformFrom(P.get(), L.get(), 1.0 - h + t);
  }
  // Here the next sample joins in. At frame 10.5 with the same shutter, t is 0.55 and the fraction
  // is 0.55 - 0.25 = 0.3. At the end of the track L is used on both sides.
  if (t >= h) {
    HGTransformPtr N;
    if (auto when = c->mediaTimeAtSampleNumber(m + 1)) N = c->trackTransformAtMediaTime(*when, true);
    if (!N) N = L;
    return ComQuenlarFxHGTransform::interpolatedTransformFrom(L.get(), N.get(), t - h);
  }
  // Reached when h or t is NaN, since both comparisons are then false.
  return nullptr;
}

HGTransformPtr ComQuenlarFxShapeManager::externalTransformForShape(const ComQuenlarFxShape* shape, double frame) {
  // With the effect's media-time access, so the track is read at the frame's own media time.
  TTime t;
  t.frame = frame;
  if (ComQuenlarFxBaseEffect* e = effect()) {
    const double fd = e->frameDurationSeconds();
    CMTime ct = CMTimeMakeWithSeconds(frame * fd, 600000);
    e->getTTime(&t, fd > 0 && ComQuenlarFxUtilities::usesRationalTimes(api_) ? FxTimeWithCMTime(&ct) : FxTimeWithFrame(frame));
  }
  return Rules::externalTransformForShape(shape, *this, t);
}

// A ratio set with setObjectAspectRatio wins, and setting 0 returns to measuring. The measured
// ratio includes the pixel shape: 1920 by 1080 with square pixels gives about 1.78. A result of 0
// means unknown, so check it before dividing.
double ComQuenlarFxShapeManager::objectAspectRatio() const {
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (objectAspectRatio_ != 0) return objectAspectRatio_;
  }
  auto* osc = api_ ? api_->apiFor<FxOnScreenControlAPI_v2>() : nullptr;
  if (!osc) return 0;
  NSRect b;
  osc->objectBounds(&b.origin.x, &b.origin.y, &b.size.width, &b.size.height);
  if (b.size.width <= 0 || b.size.height <= 0) return 0;
  return osc->pixelAspectRatio() * b.size.width / b.size.height;
}

void ComQuenlarFxShapeManager::setObjectAspectRatio(double ratio) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  objectAspectRatio_ = ratio;
}

// Uses the first shape with the tracking feature, or else the first shape in the list. Null is
// returned without shapes or without an effect. The shared pointer keeps the chosen shape alive
// after the lock is released.
HGTransformPtr ComQuenlarFxShapeManager::trackShapeTransformAtTime(CMTime hostTime) {
  ShapePtr shape;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (const auto& s : shapes_)
      if (s->hasFeature("featureTrackFennick")) {
        shape = s;
        break;
      }
    if (!shape && !shapes_.empty()) shape = shapes_.front();
  }
  ComQuenlarFxBaseEffect* e = effect();
  if (!shape || !e) return nullptr;
  HGTransformPtr T = shape->totalTransformAtTime(e->frameForFxTime(FxTimeWithCMTime(&hostTime)));
  if (T) T->appendTransform(ComQuenlarFxShape::transformToBounds({{0, 0}, {1, 1}}).get());
  return T;
}

CMTimeRange ComQuenlarFxShapeManager::clippedRange() const { return project::clippedRange(effect()); }

double ComQuenlarFxShapeManager::currentFrame() const {
  auto* action = api_ ? api_->apiFor<FxCustomParameterActionAPI>() : nullptr;
  return action ? action->currentTime() : 0;
}

// --- canvas ---

void ComQuenlarFxShapeManager::updateCanvasBounds() {
  auto* osc = api_ ? api_->apiFor<FxOnScreenControlAPI>() : nullptr;
  if (!osc) return;
  double x0, y0, x1, y1;
  osc->convertPointFromSpace(kFxDrawingCoordinates_OBJECT, 0, 0, kFxDrawingCoordinates_CANVAS, &x0, &y0);
  osc->convertPointFromSpace(kFxDrawingCoordinates_OBJECT, 1, 1, kFxDrawingCoordinates_CANVAS, &x1, &y1);
  std::lock_guard<std::recursive_mutex> g(lock_);
  canvasBounds_ = {{x0, y0}, {x1 - x0, y1 - y0}};
}

// Measures when the stored width or height is zero and otherwise returns the stored value, which
// drawWithActivePart refreshes at each draw.
NSRect ComQuenlarFxShapeManager::canvasBounds() {
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (canvasBounds_.size.width != 0 && canvasBounds_.size.height != 0) return canvasBounds_;
  }
  updateCanvasBounds();
  std::lock_guard<std::recursive_mutex> g(lock_);
  return canvasBounds_;
}

NSRect ComQuenlarFxShapeManager::documentBounds() {
  const NSRect c = canvasBounds();
  if (c.size.width == 0 && c.size.height == 0) return {};
  // Assumes the same margin on both sides of the object: an origin of 100 and a width of 800 give
  // a document 1000 wide.
  return {{0, 0}, {c.size.width + 2 * c.origin.x, c.size.height + 2 * c.origin.y}};
}

bool ComQuenlarFxShapeManager::drawShapes() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Outlines show for the arrow, default shape and outline colour tools. They also show while
  // dragging is disabled, which is the state an opened context menu leaves behind.
  return tool_ == kToolArrow || tool_ == kToolDefaultShape || tool_ == kToolOutlineColor || !allowDragging_;
}

// Each shape owns a block of 1000 part numbers chosen by its position in the current mode, so the
// third shape starts at kShapesBegin + 2000. The drawing passes and shapeForPart must use the same
// list and formula. Zero means the shape is not in the current mode.
std::int32_t ComQuenlarFxShapeManager::partBaseForShape(const ComQuenlarFxShape* shape) const {
  if (!shape) return 0;
  const Shapes current = shapesInCurrentMode();
  for (size_t i = 0; i < current.size(); ++i)
    if (current[i].get() == shape) return osc_parts::kShapesBegin + 1000 * std::int32_t(i);
  for (const auto& s : shapes()) DXLOG("shape: " + s->className() + ", " + s->mode() + ", " + std::to_string(s->identifier()));
  DXLOG("shape not found");
  return 0;
}

ComQuenlarFxShapeManager::ShapePtr ComQuenlarFxShapeManager::shapeForPart(std::int32_t part, std::uint32_t modifiers) {
  const Shapes current = shapesInCurrentMode();
  const NSRect bounds = canvasBounds();
  for (size_t i = 0; i < current.size(); ++i) {
    // Base and bounds are set before the shape is asked, because its position in the list may have
    // changed since the last draw.
    current[i]->setPartBase(osc_parts::kShapesBegin + 1000 * std::int32_t(i));
    current[i]->setCanvasBounds(bounds);
    if (current[i]->itemForPart(part, modifiers)) return current[i];
  }
  return nullptr;
}

double ComQuenlarFxShapeManager::frameOf(FxTime time) const {
  auto* osc = ComQuenlarFxOSC::current();
  return osc ? osc->frameForTime(time) : time.frame;
}

// Takes the point out of the canvas bounds first and then undoes the mode's transform. If that
// transform has no inverse the result is NaN, so callers that store the point check it with
// finitePoint.
NSPoint ComQuenlarFxShapeManager::toShapeSpace(NSPoint canvas, double frame) {
  NSPoint p = canvas;
  ComQuenlarFxShape::convertShapePoints(&p, 1, canvasBounds());
  auto inverse = Rules::transformForShapeManager(*this, frame);
  if (!inverse->invert()) return {NAN, NAN};
  return inverse->transformPoint(p);
}

// The reverse of toShapeSpace, so the steps run in the opposite order: mode transform first,
// canvas bounds second.
NSPoint ComQuenlarFxShapeManager::toCanvas(NSPoint shape, double frame) {
  NSPoint p = Rules::transformForShapeManager(*this, frame)->transformPoint(shape);
  ComQuenlarFxShape::convertShapePointsToBounds(&p, 1, canvasBounds());
  return p;
}

// --- item protocol: parts and drawing ---

ComQuenlarFxOSCItem* ComQuenlarFxShapeManager::itemForPart(std::int32_t part, std::uint32_t modifiers) {
  if (!maskEnabledAtFrame(currentFrame())) return nullptr;
  if (auto m = userMessage(); m && m->itemForPart(part, modifiers)) return this;
  if (shapeTool() == kToolColorPicker) return nullptr;
  if (shapeForPart(part, modifiers)) return this;
  // The comparison is exact: Command alone lets the document press through unclaimed, while
  // Command together with Shift is still claimed.
  if (part == osc_parts::kDocument && modifiers != kFxModifierKey_COMMAND) return this;
  return nullptr;
}

void ComQuenlarFxShapeManager::drawWithActivePart(std::int32_t activePart, FxTime time) {
  // Loads on render threads replace and detach shapes: drawing holds them still.
  std::lock_guard<std::recursive_mutex> g(lock_);
  const double frame = frameOf(time);
  if (!maskEnabledAtFrame(frame)) return;
  auto self = std::static_pointer_cast<ComQuenlarFxShapeManager>(shared_from_this());
  // Drawing makes this manager the current one. shared_from_this above throws unless a shared
  // pointer owns the manager, so it must not live on the stack when drawn.
  if (currentShapeManager() != self) currentShapeManagerHasChanged(self);
  GLint renderMode = GL_RENDER;
  glGetIntegerv(GL_RENDER_MODE, &renderMode);
  glLoadName(0);
  // Blending, its factors and line smoothing are remembered here and restored below, so the host's
  // own drawing is not affected. The exit for a disabled mask comes before any state is touched.
  const GLboolean blend = glIsEnabled(GL_BLEND), smooth = glIsEnabled(GL_LINE_SMOOTH);
  GLint src = GL_ONE, dst = GL_ZERO;
  glGetIntegerv(GL_BLEND_SRC, &src);
  glGetIntegerv(GL_BLEND_DST, &dst);
  updateCanvasBounds();
  if (isVisible()) {
    if (renderMode == GL_SELECT) drawForSelection(activePart, frame);
    else drawForRendering(activePart, frame);
  }
  if (auto m = userMessage()) m->drawWithActivePart(activePart, time);
  glLoadName(0);
  glBlendFunc(GLenum(src), GLenum(dst));
  if (blend) glEnable(GL_BLEND);
  else glDisable(GL_BLEND);
  if (smooth) glEnable(GL_LINE_SMOOTH);
  else glDisable(GL_LINE_SMOOTH);
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) DXLOG_CODE("OpenGL Error", int(error));
  glColor4f(1, 1, 1, 1);
}

void ComQuenlarFxShapeManager::drawForSelection(std::int32_t activePart, double frame) {
  if (shapeTool() == kToolColorPicker) return;
  glDisable(GL_LINE_SMOOTH);
  glDisable(GL_BLEND);
  glLoadName(osc_parts::kDocument);
  // Twice 2 to the power 126 still fits in a float, so the rectangle covers the whole canvas
  // without overflowing. It gives presses that miss the shapes the document part.
  const double big = std::ldexp(1.0, 126);
  ComQuenlarFxShape::drawRect(GL_POLYGON, {{-big, -big}, {2 * big, 2 * big}});
  if (!drawShapes()) return;
  const NSRect bounds = canvasBounds();
  const Shapes current = shapesInCurrentMode();
  // Uses the same part numbers as the rendering pass, so a hit found here leads shapeForPart to
  // the right shape.
  for (size_t i = 0; i < current.size(); ++i) {
    current[i]->setPartBase(osc_parts::kShapesBegin + 1000 * std::int32_t(i));
    current[i]->setCanvasBounds(bounds);
  }
  for (const auto& s : current)
    if (!s->isSelected()) s->drawOutlineForSelectionWithPart(activePart, frame);
  for (const auto& s : current)
    if (s->isSelected()) s->drawOutlineForSelectionWithPart(activePart, frame);
  for (const auto& s : current)
    if (s->isSelected()) s->drawHandlesForSelectionWithPart(activePart, frame);
}

void ComQuenlarFxShapeManager::drawForRendering(std::int32_t activePart, double frame) {
  // Loading at each redraw is how an undo or preset made in the host reaches the screen. It comes
  // before the shape list is fetched, because it may replace that list.
  checkAndLoadFromParameter();
  drawingToOSC_ = true;
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glEnable(GL_LINE_SMOOTH);
  const NSRect bounds = canvasBounds();
  const Shapes current = shapesInCurrentMode();
  for (size_t i = 0; i < current.size(); ++i) {
    current[i]->setPartBase(osc_parts::kShapesBegin + 1000 * std::int32_t(i));
    current[i]->setCanvasBounds(bounds);
  }
  if (drawShapes()) {
    for (const auto& s : current) s->drawOutlineForRenderingWithPart(activePart, frame);
    for (const auto& s : current)
      if (s->isSelected()) s->drawHandlesForRenderingWithPart(activePart, frame);
  }
  bool selecting;
  NSRect box;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    selecting = isDragSelecting_;
    box = dragBox_;
  }
  if (selecting) {
    glColor4f(1, 1, 1, 0.5f);
    ComQuenlarFxShape::drawRect(GL_LINE_LOOP, box);
  }
  drawPreview(frame);
  glColor4f(1, 1, 1, 1);
  drawingToOSC_ = false;
}

void ComQuenlarFxShapeManager::drawPreview(double frame) {
  const int tool = shapeTool();
  std::vector<BezierRecord> list;
  bool down;
  NSRect box;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    list = recorded_;
    down = mouseDown_;
    box = dragBox_;
    // The pointer position is added as a temporary last point, so the outline follows the mouse.
    // For polygon and Bezier this happens between presses, since during a press the last recorded
    // point is the one being shaped. The change is made to a local copy and recorded_ stays as it
    // is.
    if (!list.empty() && (tool == kToolFreehand || ((tool == kToolPolygon || tool == kToolBezier) && !down)))
      list.push_back({currPt_, {0, 0}, {0, 0}});
  }
  const float outline[4] = {1, 0.85f, 0, 1};
  if ((tool == kToolPolygon || tool == kToolBezier || tool == kToolFreehand) && !list.empty()) {
    auto path = NSBezierPath::bezierPath();
    path->moveToPoint(toCanvas(list[0].point, frame));
    for (size_t k = 1; k < list.size(); ++k) {
      const NSPoint to = toCanvas(list[k].point, frame);
      if (tool == kToolFreehand) {
        path->lineToPoint(to);
        continue;
      }
      // Offsets are relative to their point. With (0, 0) outgoing (0.1, 0) and (0.5, 0) incoming
      // (-0.1, 0), the controls are (0.1, 0) and (0.4, 0). Points with zero offsets give a
      // straight line, which is how polygon segments come out.
      const NSPoint c1 = toCanvas({list[k - 1].point.x + list[k - 1].outgoing.x, list[k - 1].point.y + list[k - 1].outgoing.y}, frame);
      const NSPoint c2 = toCanvas({list[k].point.x + list[k].incoming.x, list[k].point.y + list[k].incoming.y}, frame);
      path->curveToPoint(to, c1, c2);
    }
    glColor4fv(outline);
    ComQuenlarFxPolygonDrawing::strokePath(path.get());
    glColor4f(1, 1, 1, 1);
    if (tool != kToolFreehand) {
      const double size = 6 * ComQuenlarFxOSC::backScalingFactor();
      auto handle = [&](NSPoint c, bool hot) {
        const NSRect r{{std::floor(c.x - size / 2), std::floor(c.y - size / 2)}, {size, size}};
        if (hot) glColor4f(1, 0.3f, 0.1f, 1);
        else glColor4f(1, 1, 1, 1);
        ComQuenlarFxShape::drawRect(GL_POLYGON, r);
      };
      // While the mouse is held, the handles of the newest point are drawn. A zero offset has no
      // handle, so a plain click shows none.
      if (down) {
        const BezierRecord& last = list.back();
        const NSPoint p = toCanvas(last.point, frame);
        for (const NSPoint& off : {last.incoming, last.outgoing}) {
          if (off.x == 0 && off.y == 0) continue;
          const NSPoint e = toCanvas({last.point.x + off.x, last.point.y + off.y}, frame);
          glBegin(GL_LINES);
          glVertex2d(p.x, p.y);
          glVertex2d(e.x, e.y);
          glEnd();
          handle(e, true);
        }
      }
      for (size_t k = 0; k < list.size(); ++k) handle(toCanvas(list[k].point, frame), k + 1 == list.size());
      glColor4f(1, 1, 1, 1);
    }
  } else if (tool == kToolBox && box.size.width > 0 && box.size.height > 0) {
    glColor4fv(outline);
    NSPoint corners[2] = {box.origin, {box.origin.x + box.size.width, box.origin.y + box.size.height}};
    // The box is in canvas coordinates and is converted to shape space corner by corner. A flipped
    // axis can swap the corners, so the minimum and the absolute difference restore a proper
    // rectangle.
    for (NSPoint& c : corners) c = toShapeSpace(c, frame);
    const NSRect s{{std::min(corners[0].x, corners[1].x), std::min(corners[0].y, corners[1].y)},
                   {std::abs(corners[1].x - corners[0].x), std::abs(corners[1].y - corners[0].y)}};
    // Corner radii of half the width and half the height turn the rounded rectangle into an
    // ellipse.
    auto ellipse = NSBezierPath::bezierPathWithRoundedRect(s, s.size.width / 2, s.size.height / 2);
    auto t = Rules::transformForShapeManager(*this, frame);
    t->appendTransform(ComQuenlarFxShape::transformToBounds(canvasBounds()).get());
    if (auto mapped = t->transformBezierPath(ellipse.get())) ComQuenlarFxPolygonDrawing::strokePath(mapped.get());
    glColor4f(1, 1, 1, 1);
  }
}

// --- item protocol: mouse and keys ---

void ComQuenlarFxShapeManager::hideLiveInfo() {
  std::shared_ptr<ComQuenlarFxLiveInfo> info;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    info.swap(liveInfo_);
  }
  if (info) info->hideWithAnimation(true);
}

void ComQuenlarFxShapeManager::addShapeOnMouseUp(ShapePtr shape, const std::optional<std::string>& mode) {
  if (!shape) return;
  std::lock_guard<std::mutex> g(addOnMouseUpLock_);
  // Holds one waiting shape per mode, so a second one for the same mode replaces the first. An
  // empty key stands for no mode, and editMouseUp turns it back.
  shapesToAddOnMouseUp_[mode ? *mode : std::string()] = std::move(shape);
}

// Builds a shape from the recorded points. If that fails, the points and the tool stay as they are
// so the user can go on. A press queues the shape for its release, while a key adds it at once
// because no release follows.
void ComQuenlarFxShapeManager::finishRecordedShape(int tool, std::uint32_t modifiers, bool queue) {
  std::vector<BezierRecord> points;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    points = recorded_;
  }
  auto shape = ComQuenlarFxBezierShape::initWithPoints(points, tool == kToolPolygon ? kLinearOptions : kCurveOptions,
                                                       currentFrame());
  if (!shape) return;
  shape->setSelected(true);
  if (queue) addShapeOnMouseUp(shape, currentShapeMode());
  else addShape(shape, currentShapeMode());
  {
    // Changing to the arrow would clear the points as well, but with Shift the tool stays, and the
    // next outline must start empty.
    std::lock_guard<std::recursive_mutex> g(lock_);
    recorded_.clear();
  }
  if (!(modifiers & kFxModifierKey_SHIFT)) setTool(kToolArrow);
  if (queue) shape->setSelected(true);
}

bool ComQuenlarFxShapeManager::editMouseDown(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force,
                                         FxTime time) {
  const double frame = frameOf(time);
  const int tool = shapeTool();
  const double now = fnd::RunLoop::main().now();
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    lastDragTime_ = now;
    userChangedTransformShapes_.clear();
  }
  // Happens before mouseDown_ is set, because loading refuses to replace a dirty document during a
  // press. The edit therefore starts from the host's latest state.
  checkAndLoadFromParameter();
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    allowDragging_ = true;
    mouseDown_ = true;
  }
  hideLiveInfo();
  // A waiting delayed save is withdrawn as well. The document stays dirty in that case, and the
  // release of the mouse saves it.
  fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this);
  ShapePtr shape = shapeForPart(part, modifiers);
  // Option must be the sole modifier. The press then continues as usual, but the menu has switched
  // dragging off, so the drag events that follow are refused. Dragging is switched on above,
  // before this call, for that reason.
  if (modifiers == kFxModifierKey_OPTION) runCanvasContextMenu(shape, p, part, modifiers, time, force);
  if (auto m = userMessage(); m && m->itemForPart(part, modifiers)) return m->mouseDown(p, part, modifiers, force, time);

  bool doubleClick;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Tested before the stored time and position are overwritten, as it compares this press with
    // the previous one. They may be at most 2 canvas units apart.
    doubleClick = distance(p, lastMouseDownPt_) <= 2 && now - lastMouseDown_ <= NSEvent::doubleClickInterval();
    lastMouseDown_ = now;
    lastMouseDownPt_ = p;
    dragPts_[0] = dragPts_[1] = floorHalf(p);
    dragBox_ = {dragPts_[0], {0, 0}};
  }
  if (tool == kToolArrow) {
    if (modifiers != kFxModifierKey_SHIFT) {
      unselectAllShapes();
      if (shape) shape->setSelected(true);
    }
    if (!shape) {
      {
        std::lock_guard<std::recursive_mutex> g(lock_);
        // A press on empty canvas starts a selection band, which editMouseDragged stretches and
        // editMouseUp ends.
        isDragSelecting_ = true;
      }
      if (modifiers != kFxModifierKey_COMMAND)
        for (const auto& s : shapesInCurrentMode())
          if (auto* bezier = dynamic_cast<ComQuenlarFxBezierShape*>(s.get())) bezier->unselectAllNodes();
    } else if (shape->isSelected()) {
      shape->mouseDown(p, part, modifiers, force, time);
      std::lock_guard<std::recursive_mutex> g(lock_);
      // Remembered by identifier rather than pointer, so drag and release look the shape up again
      // and skip it if a load has removed it.
      currShapeID_ = shape->identifier();
    }
  } else if (tool == kToolFreehand) {
    const NSPoint s = toShapeSpace(p, frame);
    if (finitePoint(s)) {
      std::lock_guard<std::recursive_mutex> g(lock_);
      recorded_.push_back({s, {0, 0}, {0, 0}});
    }
  } else if (tool == kToolPolygon || tool == kToolBezier) {
    size_t count;
    NSPoint first{};
    {
      std::lock_guard<std::recursive_mutex> g(lock_);
      count = recorded_.size();
      if (count) first = recorded_.front().point;
    }
    // The first press of a double click has already recorded its point, so the second adds none
    // and just closes the outline. Fewer than 3 points are not enough for a shape, and the press
    // is then ignored.
    if (doubleClick) {
      if (count >= 3) finishRecordedShape(tool, modifiers, true);
    } else if (count >= 3 && distance(toCanvas(first, frame), p) <= 4) {
      finishRecordedShape(tool, modifiers, true);
    } else {
      const NSPoint s = toShapeSpace(p, frame);
      if (finitePoint(s)) {
        std::lock_guard<std::recursive_mutex> g(lock_);
        recorded_.push_back({s, {0, 0}, {0, 0}});
      }
    }
  }
  if (force) *force = true;
  return true;
}

bool ComQuenlarFxShapeManager::editMouseDragged(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force,
                                            FxTime time) {
  const double frame = frameOf(time);
  const int tool = shapeTool();
  const double now = fnd::RunLoop::main().now();
  double sinceLast;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Measured before the time is overwritten: it is the pause since the previous drag event, or
    // since the press for the first one.
    sinceLast = now - lastDragTime_;
    lastDragTime_ = now;
    if (!allowDragging_) return false;
  }
  liveInfo();
  if (auto m = userMessage(); m && m->itemForPart(part, modifiers)) return m->mouseDragged(p, part, modifiers, force, time);
  bool selecting;
  std::int64_t dragged;
  NSRect box;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    dragPts_[1] = floorHalf(p);
    if (tool == kToolBox) {
      // The box grows around the press point. Pressing at (100.5, 100.5) and dragging to (130.5,
      // 120.5) gives a width of 60, a height of 40 and an origin of (70.5, 80.5). Other tools span
      // the two points from corner to corner.
      const double w = 2 * std::abs(dragPts_[1].x - dragPts_[0].x), h = 2 * std::abs(dragPts_[1].y - dragPts_[0].y);
      dragBox_ = {{dragPts_[0].x - w / 2, dragPts_[0].y - h / 2}, {w, h}};
    } else {
      dragBox_ = {{std::min(dragPts_[0].x, dragPts_[1].x), std::min(dragPts_[0].y, dragPts_[1].y)},
                  {std::abs(dragPts_[1].x - dragPts_[0].x), std::abs(dragPts_[1].y - dragPts_[0].y)}};
    }
    selecting = isDragSelecting_;
    dragged = currShapeID_;
    box = dragBox_;
  }
  if (selecting) {
    // Nodes inside the band: a shape with any handle inside is selected.
    const NSRect bounds = canvasBounds();
    for (const auto& s : shapesInCurrentMode()) {
      // Handles are brought to canvas coordinates because the band is stored in them. Shapes are
      // added to the selection here but not taken out again when the band shrinks.
      auto t = s->totalTransformAtTime(frame);
      t->appendTransform(ComQuenlarFxShape::transformToBounds(bounds).get());
      bool inside = false;
      for (const ShapeHandle& h : s->handlesAtTime(frame)) {
        const NSPoint c = t->transformPoint(h.point);
        inside = inside || (c.x >= box.origin.x && c.x <= box.origin.x + box.size.width && c.y >= box.origin.y &&
                            c.y <= box.origin.y + box.size.height);
      }
      if (inside) s->setSelected(true);
      s->setCanvasBounds(bounds);
      s->selectNodesInRect(box, frame);
    }
    if (force) *force = true;
  } else {
    if (dragged != -1)
      if (auto s = shapeWithID(dragged)) s->mouseDragged(p, part, modifiers, force, time);
    if (tool == kToolFreehand) {
      std::lock_guard<std::recursive_mutex> g(lock_);
      // A new point is recorded once the pointer is at least 8 canvas units from the last one. A
      // move of 5 units is skipped, and the next one, now 9 units away, is kept.
      if (!recorded_.empty() && distance(toCanvas(recorded_.back().point, frame), p) >= 8) {
        const NSPoint s = toShapeSpace(p, frame);
        if (finitePoint(s)) recorded_.push_back({s, {0, 0}, {0, 0}});
      }
    } else if (tool == kToolBezier) {
      std::lock_guard<std::recursive_mutex> g(lock_);
      if (!recorded_.empty()) {
        const NSPoint s = toShapeSpace(p, frame);
        BezierRecord& last = recorded_.back();
        const NSPoint d{s.x - last.point.x, s.y - last.point.y};
        // Moves of up to 0.01 in shape space are ignored so that a slightly shaky click stays a
        // corner. Once handles exist, small values are followed too, which lets them be pulled
        // back in.
        if (finitePoint(s) && (std::hypot(d.x, d.y) > 0.01 || last.incoming.x != 0 || last.incoming.y != 0)) {
          // The two handles mirror each other: dragging by (0.05, 0.02) sets outgoing to that
          // value and incoming to (-0.05, -0.02), which makes the curve smooth at this point.
          last.outgoing = d;
          last.incoming = {-d.x, -d.y};
        }
      }
    } else if (tool == kToolBox) {
      liveInfo()->setString("Width: " + std::to_string(int(box.size.width)) +
                            " Height: " + std::to_string(int(box.size.height)));
    }
    if ((tool == kToolBox || tool == kToolBezier || tool == kToolFreehand) && force) *force = true;
    // A rerender is requested only after a pause of more than half a second between drag events,
    // so a steady drag does not flood the host with renders.
    if (sinceLast > 0.5 && isDirty())
      if (auto* e = effect()) e->issueRerender(false);
  }
  if (auto info = liveInfo()) info->updatePosition();
  return true;
}

bool ComQuenlarFxShapeManager::editMouseUp(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force,
                                       FxTime time) {
  const double frame = frameOf(time);
  const NSRect bounds = canvasBounds();
  const int tool = shapeTool();
  NSRect box;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Copied first, because the stored box is cleared further down once the new shape has been
    // made.
    box = dragBox_;
    lastDragTime_ = 0;
  }
  std::map<std::string, ShapePtr> queued;
  {
    std::lock_guard<std::mutex> g(addOnMouseUpLock_);
    queued.swap(shapesToAddOnMouseUp_);
  }
  // Runs while mouseDown_ is still set, so addShape marks the document dirty without scheduling a
  // delayed save. The save follows in mouseUp.
  for (auto& [mode, shape] : queued) {
    addShape(shape, mode.empty() ? std::nullopt : std::optional<std::string>(mode));
    shape->setSelected(true);
  }
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    mouseDown_ = false;
  }
  fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this);
  bool result = true;
  if (auto m = userMessage(); m && m->itemForPart(part, modifiers)) {
    result = m->mouseUp(p, part, modifiers, force, time);
  } else {
    std::int64_t dragged;
    {
      std::lock_guard<std::recursive_mutex> g(lock_);
      dragged = currShapeID_;
      // Cleared before the release is passed on, so the press is over even if the shape no longer
      // exists.
      currShapeID_ = -1;
      if (isDragSelecting_) {
        isDragSelecting_ = false;
        if (force) *force = true;
      }
    }
    if (dragged != -1)
      if (auto s = shapeWithID(dragged)) s->mouseUp(p, part, modifiers, force, time);
    hideLiveInfo();
    ShapePtr made;
    size_t recordedCount;
    std::vector<BezierRecord> points;
    {
      std::lock_guard<std::recursive_mutex> g(lock_);
      recordedCount = recorded_.size();
      points = recorded_;
    }
    // Three points are the minimum for a shape. Polygon and Bezier outlines match neither branch
    // here, so their points survive the release and more presses can extend them.
    if (tool == kToolFreehand && recordedCount >= 3) {
      made = ComQuenlarFxBezierShape::initWithPoints(ComQuenlarFxBezierShape::smoothPoints(points, 0.02), kCurveOptions,
                                                     frame);
    } else if (tool == kToolBox && box.size.width > 0 && box.size.height > 0) {
      NSRect s;
      auto modeTransform = Rules::transformForShapeManager(*this, frame);
      NSPoint c[2] = {box.origin, {box.origin.x + box.size.width, box.origin.y + box.size.height}};
      for (NSPoint& q : c) q = toShapeSpace(q, frame);
      s = {{std::min(c[0].x, c[1].x), std::min(c[0].y, c[1].y)}, {std::abs(c[1].x - c[0].x), std::abs(c[1].y - c[0].y)}};
      (void)modeTransform;
      (void)bounds;
      made = ComQuenlarFxRoundedRectangleShape::initWithBounds(s);
    }
    if (made) {
      made->setSelected(true);
      addShape(made, currentShapeMode());
    }
    {
      std::lock_guard<std::recursive_mutex> g(lock_);
      dragPts_[0] = dragPts_[1] = {0, 0};
      dragBox_ = {};
    }
    // A freehand stroke that was too short also ends up here: its points are dropped and the arrow
    // returns, though no shape was made.
    if (made || (tool == kToolFreehand && recordedCount > 0)) {
      {
        std::lock_guard<std::recursive_mutex> g(lock_);
        recorded_.clear();
      }
      if (force) *force = true;
      if (!(modifiers & kFxModifierKey_SHIFT)) setTool(kToolArrow);
      // Returning to the arrow selects all shapes of the mode and other tool changes clear the
      // selection, so the new shape is marked selected again at the end.
      if (made) made->setSelected(true);
    }
  }
  std::set<ComQuenlarFxShape*> changed;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // The set is emptied before the notices go out, so an observer that changes a shape again adds
    // to a fresh set and does not disturb this loop.
    changed.swap(userChangedTransformShapes_);
  }
  for (auto* s : changed) {
    fnd::Dictionary info{{"finalChange", fnd::Value(true)}};
    if (auto shape = s->weak_from_this().lock()) info["shape"] = fnd::Value(shape);
    fnd::NotificationCenter::defaultCenter().postNotificationName(kShapeUserTransformChanged, this, info);
  }
  trackShapeSelectionChanges();
  return result;
}

bool ComQuenlarFxShapeManager::mouseMoved(NSPoint p, std::int32_t part, std::uint32_t, bool* force, FxTime time) {
  const int tool = shapeTool();
  if (tool == kToolPolygon || tool == kToolBezier || tool == kToolFreehand) {
    const NSPoint s = toShapeSpace(p, frameOf(time));
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Kept in shape space, like the recorded points, so drawPreview can append it to them
    // directly.
    currPt_ = s;
    if (force) *force = true;
  }
  bool idle;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Moves within the same part end here, so the waiting info is not restarted by each small
    // movement. It appears once the pointer has stayed on a part for 1.5 seconds.
    if (part == mouseOverActivePart_) return true;
    idle = !mouseDown_ && recorded_.empty();
    mouseOverActivePart_ = part;
  }
  if (idle) hideLiveInfo();
  auto& loop = fnd::RunLoop::main();
  loop.cancelPreviousPerformRequestsWithTarget(this);
  if (part != 0 && idle) {
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    loop.performSelector(
        this, kInfoSelector,
        [weak, part] {
          if (auto self = std::static_pointer_cast<ComQuenlarFxShapeManager>(weak.lock())) self->showInfoForPart(part);
        },
        kInfoDelay);
  }
  return true;
}

bool ComQuenlarFxShapeManager::mouseExited(NSPoint, std::int32_t, std::uint32_t, bool*, FxTime) {
  fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this);
  hideLiveInfo();
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Returning to the same part must count as a new visit, otherwise mouseMoved would stop early
  // and show no info.
  mouseOverActivePart_ = 0;
  return true;
}

void ComQuenlarFxShapeManager::showInfoForPart(std::int32_t part) {
  auto shape = shapeForPart(part, 0);
  if (!shape) return;
  // The shape expects a number relative to its own block: part kShapesBegin + 2003 with base
  // kShapesBegin + 2000 becomes 3. shapeForPart has just set that base.
  const std::string text = shape->infoForActivePart(part - shape->partBase());
  if (text.empty()) return;
  auto info = liveInfo();
  info->updatePosition();
  info->setString(text);
}

bool ComQuenlarFxShapeManager::editKeyDown(NSPoint p, std::uint16_t key, std::uint32_t modifiers, bool* force,
                                       FxTime time) {
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    userChangedTransformShapes_.clear();
  }
  bool result = false;
  // A single selected shape sees the key first. The document's own keys below apply when that
  // shape declines it or when none or several are selected.
  if (auto one = selectedShape(); one && one->keyDown(p, key, modifiers, force, time)) {
    if (force) *force = true;
    result = true;
  } else {
    const int tool = shapeTool();
    switch (key) {
      case 3:
      case 13: {
        size_t n;
        {
          std::lock_guard<std::recursive_mutex> g(lock_);
          n = recorded_.size();
        }
        if (n > 2) finishRecordedShape(tool, modifiers, false);
        break;
      }
      case 9: {
        // Tab cycles through the shapes of the current mode, the ones that can show a selection.
        const Shapes all = shapesInCurrentMode();
        if (all.empty()) break;
        long first = -1, last = -1;
        for (size_t i = 0; i < all.size(); ++i)
          if (all[i]->isSelected()) {
            if (first < 0) first = long(i);
            last = long(i);
          }
        unselectAllShapes();
        const long n = long(all.size());
        long next;
        // Forward continues after the last selected shape and backward goes before the first. With
        // 1 and 3 selected out of 5, forward gives 4 and backward gives 0. With none selected they
        // give 0 and 4, and both wrap around at the ends.
        if (modifiers & kFxModifierKey_OPTION) next = first <= 0 ? n - 1 : first - 1;
        else next = last < 0 ? 0 : (last + 1) % n;
        all[size_t(next)]->setSelected(true);
        if (force) *force = true;
        result = true;
        break;
      }
      case 27:
        // Abandons the started outline: the tool goes back to the arrow and the recorded points
        // are discarded instead of becoming a shape.
        if (tool == kToolPolygon || tool == kToolBezier) {
          setTool(kToolArrow);
          {
            std::lock_guard<std::recursive_mutex> g(lock_);
            recorded_.clear();
          }
          if (force) *force = true;
          result = true;
        }
        break;
      case 81:
      case 0xF728: {
        std::shared_ptr<ComQuenlarFxShapeTrackingControllerBase> c;
        {
          std::lock_guard<std::recursive_mutex> g(lock_);
          // The controller is copied out under the lock and may be null. The key counts as handled
          // either way.
          c = tracking_;
        }
        if (c) c->removeTrackTransformationsAtTime(frameOf(time));
        if (force) *force = true;
        result = true;
        break;
      }
      case 100:
        for (const auto& s : shapes()) DXLOG("shape: " + s->className() + ", " + std::to_string(s->identifier()));
        break;
      case 127: {
        const Shapes selected = selectedShapes();
        // The product rules decide which of the selected shapes may go. If they allow none, the
        // removal returns without marking the document dirty.
        if (!selected.empty()) removeShapesInArray(Rules::allowDeleteShapes(selected, *this, currentShapeMode()));
        if (force) *force = true;
        result = true;
        break;
      }
      case 229:
        selectAllShapes();
        if (force) *force = true;
        result = true;
        break;
      default:
        break;
    }
  }
  return result;
}

bool ComQuenlarFxShapeManager::keyUp(NSPoint, std::uint16_t, std::uint32_t, bool*, FxTime) {
  trackShapeSelectionChanges();
  // Saves before the lock is taken below, so that the host writes do not run under it.
  saveIfDirty();
  std::lock_guard<std::recursive_mutex> g(lock_);
  userChangedTransformShapes_.clear();
  return false;
}

// Edits change shapes that renders read on their threads, so they run under the document's lock;
// the host writes of the save that ends them run outside it.
void ComQuenlarFxShapeManager::saveIfDirty() {
  if (isDirty()) saveToParameter();
}

// The pressed shape's items, then the document's, as an on-screen menu hanging down from the press.
// Outlines stay drawn until the next press, and that press does not drag.
void ComQuenlarFxShapeManager::runCanvasContextMenu(const ShapePtr& shape, NSPoint p, std::int32_t part,
                                                    std::uint32_t modifiers, FxTime time, bool* force) {
  NSMenu menu("menu");
  // Shape items come first and the document's filler adds its own after them. On empty canvas the
  // filler is the sole source of items.
  if (shape) shape->populateContextMenu(menu, modifiers, part, time);
  if (contextMenuFiller_) contextMenuFiller_(menu);
  auto onScreen = std::make_shared<ComQuenlarFxOSCMenu>(osc_parts::kContextMenuBegin);
  onScreen->setMenuItems(menu.itemArray());
  if (auto shown = ComQuenlarFxOSC::runContextMenu(onScreen, p)) {
    const NSRect b = shown->bounds();
    // Lowers the menu by its height minus 24, so a menu 200 high moves by 176.
    shown->setPosition({b.origin.x, b.origin.y - (b.size.height - 24)});
  }
  if (force) *force = true;
  std::lock_guard<std::recursive_mutex> g(lock_);
  allowDragging_ = false;
}

bool ComQuenlarFxShapeManager::mouseDown(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force,
                                         FxTime time) {
  // editMouseDown and the functions it calls lock again, which works because the mutex is
  // recursive. No save follows here, since the press is still in progress and mouseUp does that.
  std::lock_guard<std::recursive_mutex> g(lock_);
  return editMouseDown(p, part, modifiers, force, time);
}

bool ComQuenlarFxShapeManager::mouseDragged(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force,
                                            FxTime time) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return editMouseDragged(p, part, modifiers, force, time);
}

bool ComQuenlarFxShapeManager::mouseUp(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force,
                                       FxTime time) {
  bool handled;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    handled = editMouseUp(p, part, modifiers, force, time);
  }
  // Stands outside the locked block on purpose: saveToParameter writes to the host, and holding
  // the lock there would block renders that need the shapes.
  saveIfDirty();
  return handled;
}

bool ComQuenlarFxShapeManager::keyDown(NSPoint p, std::uint16_t key, std::uint32_t modifiers, bool* force,
                                       FxTime time) {
  bool handled;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    handled = editKeyDown(p, key, modifiers, force, time);
  }
  // As with mouseUp, the lock is released first. A key that changed nothing leaves the document
  // clean, and no save is made.
  saveIfDirty();
  return handled;
}
