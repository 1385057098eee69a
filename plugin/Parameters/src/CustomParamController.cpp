/*
 * Connects a custom parameter's view to its stored value in the host. The view turns window
 * changes and drawing into notifications; the controller listens for the drawing one, rereads the
 * value and queues updateCustomUI when the change count differs from the last one seen. Edits go
 * the other way through setParamObjectAtCurrentTime, which raises that count. Create the
 * controller as a shared_ptr and then call start(), because weak_from_this() yields nothing usable
 * inside the constructor.
 */
#include "parameters/CustomParamController.h"

#include "misc/Log.h"
#include "foundation/run_loop.h"

// --- container view ----------------------------------------------------------------------------------

ComQuenlarFxParameterContainerView::~ComQuenlarFxParameterContainerView() {
  fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this);
}

void ComQuenlarFxParameterContainerView::viewDidMoveToWindow(const void* window) {
  window_ = window;
  std::weak_ptr<fnd::Object> weak = weak_from_this();
  const bool added = window != nullptr;
  fnd::RunLoop::main().performSelector(
      this, added ? "postAdded" : "postRemoved",
      [weak, added] {
        auto self = std::static_pointer_cast<ComQuenlarFxParameterContainerView>(weak.lock());
        // The view may have moved again during the 0.5 s wait. If it is added and removed 0.2 s
        // later, the first block finds it outside and stays silent, and only the removal is
        // posted.
        if (!self || self->inWindow() != added) return;
        fnd::NotificationCenter::defaultCenter().postNotificationName(
            added ? kContainerViewWasAdded : kContainerViewWasRemoved, self.get());
      },
      0.5);
}

void ComQuenlarFxParameterContainerView::draw() {
  fnd::NotificationCenter::defaultCenter().postNotificationName(kContainerViewDraws, this);
}

// --- controller --------------------------------------------------------------------------------------

ComQuenlarFxCustomParamController::ComQuenlarFxCustomParamController(fnd::Dictionary node,
                                                                     ComQuenlarFxEffectContext* effect)
    : node_(std::move(node)), effect_(effect), view_(std::make_shared<ComQuenlarFxParameterContainerView>()) {
  auto it = node_.find("Name");
  name_ = it != node_.end() ? it->second.stringValue() : std::string();
  it = node_.find("paramID");
  if (it == node_.end() || !it->second.isNumber()) {
    DXLOG("No paramID specified");
    paramID_ = 0;
  } else {
    paramID_ = FxParameterID(it->second.integerValue());
  }
  api_ = effect ? effect->apiManager() : nullptr;
}

ComQuenlarFxCustomParamController::~ComQuenlarFxCustomParamController() {
  auto& nc = fnd::NotificationCenter::defaultCenter();
  for (auto t : observers_) nc.removeObserverToken(t);
  fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this);
}

// Call once; a second call would register the observers twice. The handlers hold weak references,
// since a strong one would keep the controller alive and its destructor, which removes them, would
// not run.
void ComQuenlarFxCustomParamController::start() {
  auto& nc = fnd::NotificationCenter::defaultCenter();
  std::weak_ptr<ComQuenlarFxCustomParamController> weak = weak_from_this();
  observers_.push_back(nc.addObserverForName(kContainerViewDraws, view_.get(), [weak](const fnd::Notification&) {
    if (auto self = weak.lock()) self->getParamObjectAtCurrentTime();
  }));
  if (auto* e = effect())
    observers_.push_back(
        nc.addObserverForName(ComQuenlarFxEffectReleased, e->notificationObject(), [weak](const fnd::Notification&) {
          if (auto self = weak.lock()) {
            // Both are plain pointers tied to the effect; clearing them makes later reads and
            // writes return early.
            self->effect_ = nullptr;
            self->api_ = nullptr;
          }
        }));
  scheduleUpdate(0);
}

// The latest request also decides the delay: 0.5 followed by 0 leaves one refresh with delay 0.
void ComQuenlarFxCustomParamController::scheduleUpdate(double delay) {
  // One refresh however many changes asked for it before it ran.
  fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this, "updateCustomUI");
  std::weak_ptr<ComQuenlarFxCustomParamController> weak = weak_from_this();
  fnd::RunLoop::main().performSelector(
      this, "updateCustomUI",
      [weak] {
        if (auto self = weak.lock()) self->updateCustomUI();
      },
      delay);
}

void ComQuenlarFxCustomParamController::updateCustomUI() { DXLOG("updateCustomUI is virtual"); }

fnd::Value ComQuenlarFxCustomParamController::getParamObjectAtCurrentTime() {
  PROAPIAccessing* api = effect() ? api_ : nullptr;
  auto* get = api ? api->apiFor<FxParameterRetrievalAPI>() : nullptr;
  auto* action = api ? api->apiFor<FxCustomParameterActionAPI>() : nullptr;
  if (!get || !action) return {};
  fnd::Value value;
  // Host access from custom UI has to sit between startAction and endAction, so no return may be
  // added between them.
  action->startAction(this);
  const bool ok = get->getCustomParameterValue(&value, paramID_);
  action->endAction(this);
  if (!ok || !value.isDictionary()) return {};
  const std::int64_t count = value["changeCount"].integerValue(0);
  // Inequality rather than greater-than also catches a count that went down, for example from 5 to
  // 4. Storing the count keeps the next draw from queueing the same refresh again.
  if (count != lastChangeCount_.load()) {
    lastChangeCount_ = count;
    scheduleUpdate(0);
  }
  return value["data"];
}

bool ComQuenlarFxCustomParamController::setParamObjectAtCurrentTime(const fnd::Value& object) {
  if (object.isNull()) return false;
  ComQuenlarFxEffectContext* e = effect();
  PROAPIAccessing* api = e ? api_ : nullptr;
  auto* get = api ? api->apiFor<FxParameterRetrievalAPI>() : nullptr;
  auto* set = api ? api->apiFor<FxParameterSettingAPI>() : nullptr;
  auto* action = api ? api->apiFor<FxCustomParameterActionAPI>() : nullptr;
  if (!get || !set || !action) {
    DXLOG("Couldn't get retrievalApi");
    return false;
  }
  action->startAction(this);
  fnd::Value current;
  fnd::Dictionary value;
  // Starting from the stored dictionary keeps keys this method does not know. Without one, the
  // count starts at 0 and this write stores 1.
  if (get->getCustomParameterValue(&current, paramID_) && current.isDictionary()) value = *current.dictionary();
  const std::int64_t count = value["changeCount"].integerValue(0) + 1;
  value["data"] = object;
  value["changeCount"] = count;
  if (!value.count("version")) value["version"] = 1;
  // Recorded before the write so that rereading our own change does not look like a foreign one;
  // the refresh is queued explicitly below.
  lastChangeCount_ = count;
  const bool ok = set->setCustomParameterValue(value, paramID_);
  action->endAction(this);
  scheduleUpdate(0.5);
  auto* caps = api->apiFor<FxHostCapabilities>();
  if (caps && caps->supportsClearingRenderCache()) {
    std::weak_ptr<ComQuenlarFxCustomParamController> weak = weak_from_this();
    fnd::RunLoop::main().performSelector(
        this, "resetParamCache",
        [weak] {
          // Everything is looked up again because the effect may have been released during the
          // delay.
          auto self = weak.lock();
          ComQuenlarFxEffectContext* effect = self ? self->effect() : nullptr;
          auto* c = effect && self->api_ ? self->api_->apiFor<FxHostCapabilities>() : nullptr;
          if (c) c->clearRenderCache(effect->plugIn());
        },
        0.5);
  }
  return ok;
}

bool ComQuenlarFxCustomParamController::addCustomParameter(const AddParamInfo& info, const fnd::Value& object,
                                                           std::uint32_t flags) {
  if (!info.creationAPI) {
    DXLOG("Couldn't get creationApi");
    return false;
  }
  fnd::Dictionary value{{"version", 1}};
  // With no object the data key stays absent, and getParamObjectAtCurrentTime then returns null.
  // changeCount is absent too and reads as 0.
  if (!object.isNull()) value["data"] = object;
  return info.creationAPI->addCustomParameterWithName(name_.empty() ? "Untitled" : name_, paramID_, value, flags | 1u);
}
