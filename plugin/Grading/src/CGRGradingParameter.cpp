// The grading parameter and its controller: the stacks, the write path, owner and client protocols,
// the link to the grading window and the canvas.
#include "grading/CGRGradingParameter.h"

#include "effect/BaseEffect.h"
#include "effectinterface/EffectTypes.h"
#include "foundation/notification.h"
#include "foundation/run_loop.h"
#include "grading/CGRGradingGroup.h"
#include "grading/CGRLog.h"
#include "grading/CGRPreferences.h"

namespace {

// Keeps one controller per grading parameter and effect, and holds that controller's live stacks
// in step with the archive in the host's stored value. The parameter's methods look up the
// controller and forward to it. Reads go through rootEffectForStack, which loads the stacks on
// first use and reloads them when the stored archive differs from stacksArchive_. Edits arrive
// through effectChanged or setRootEffect and end in writeStacks, which archives all stacks and
// writes the whole value. stacksLock_ guards the stacks together with stacksArchive_; undo
// managers and colour space have locks of their own.
std::atomic<ComQuenlarFxCGRWindowLink*> gSharedWindow{nullptr};

}  // namespace

namespace cgr_parameter {
// The data store keeps objects: the controller travels in this holder, named outside an anonymous
// namespace so it is recognised wherever the data store is read.
struct ControllerHolder : fnd::Object {
    // The holder in the effect's data store shares ownership, so the controller lives at least as
    // long as its entry there; callers get their own shared_ptr.
    std::shared_ptr<ComQuenlarFxColorGradingParamController> controller;
    std::string className() const override { return "ComQuenlarFxColorGradingParamControllerHolder"; }
};
}  // namespace cgr_parameter

namespace {
using cgr_parameter::ControllerHolder;

// This order is the one stacks() hands out, with the group stack appended behind it.
const std::vector<std::string>& spatialStacks() {
    static const std::vector<std::string> s{kCGRStackOverall, kCGRStackInside, kCGRStackOutside};
    return s;
}

// A value that holds no group effect counts as empty, so writeStacks treats a missing root and a
// root without effects alike.
bool isEmptyRoot(const fnd::Value& v) {
    auto root = v.objectAs<ComQuenlarFxCGRGroupEffect>();
    return !root || root->effects().empty();
}

// The lambda runs during static initialisation, so the control type is registered without any
// explicit call. The bool only gives the initialiser something to fill.
[[maybe_unused]] const bool kRegistered = [] {
    ComQuenlarFxBaseParameter::registerControlType(kControlType_ColorGrading, [](const fnd::Dictionary& node) {
        return std::make_shared<ComQuenlarFxColorGradingParameter>(node);
    });
    return true;
}();

}  // namespace

// The pointer is not owned and stays null until a window is set, so each caller here tests it
// before use.
ComQuenlarFxCGRWindowLink* ComQuenlarFxCGRWindowLink::sharedController() { return gSharedWindow.load(); }
void ComQuenlarFxCGRWindowLink::setSharedController(ComQuenlarFxCGRWindowLink* w) { gSharedWindow = w; }

// --- parameter ---------------------------------------------------------------------------------------

std::shared_ptr<ComQuenlarFxColorGradingParamController> ComQuenlarFxColorGradingParameter::controllerForEffect(
    ComQuenlarFxEffectContext* effect) {
    // The controller is kept in the data store of ComQuenlarFxBaseEffect. A null effect or another
    // kind of context therefore gets no controller, and the callers treat null as nothing to do.
    auto* base = dynamic_cast<ComQuenlarFxBaseEffect*>(effect);
    if (!base) return nullptr;
    // Lookup and creation share one lock; otherwise two threads could both miss, build two
    // controllers for one effect and register two sets of observers.
    std::lock_guard<std::mutex> g(controllersLock_);
    if (auto holder = base->dataForObject(this).objectAs<ControllerHolder>()) return holder->controller;
    auto holder = std::make_shared<ControllerHolder>();
    holder->controller = std::make_shared<ComQuenlarFxColorGradingParamController>(itemDict(), effect);
    // Observing starts here and not in the constructor because it calls weak_from_this, which
    // yields nothing until a shared_ptr owns the controller.
    holder->controller->startObserving();
    // The entry is keyed by this parameter, so two grading parameters on one effect keep separate
    // controllers.
    base->setData(fnd::Value(holder), this);
    return holder->controller;
}

bool ComQuenlarFxColorGradingParameter::addParameterWithInfo(const AddParamInfo& info) {
    auto c = controllerForEffect(info.effect);
    return c && c->addCustomParameter(info, fnd::Value(fnd::Dictionary{}), 96);
}

// The result has one entry, keyed by the input name. No input name, no controller or an empty info
// structure each give an empty dictionary, so the input is left out rather than passed empty.
fnd::Dictionary ComQuenlarFxColorGradingParameter::getParamValuesWithInfo(const GetParamInfo& info) {
    const std::string input = qcInput();
    if (input.empty()) return {};
    auto c = controllerForEffect(info.effect);
    if (!c) return {};
    fnd::Dictionary options;
    if (info.outputTexture) options["colorSpace"] = info.outputTexture->colorSpace();
    fnd::Dictionary value = c->infoStructWithOptions(options, info);
    if (value.empty()) return {};
    return fnd::Dictionary{{input, fnd::Value(std::move(value))}};
}

// The parameter object is wrapped under "presetData", the shape that setPresetValues unpacks
// again. Nothing stored gives a null value, not an empty preset.
fnd::Value ComQuenlarFxColorGradingParameter::getPresetParamValuesWithInfo(const GetParamInfo& info) {
    if (!supportsPresets()) return {};
    auto c = controllerForEffect(info.effect);
    fnd::Value v = c ? c->getParamObjectAtCurrentTime() : fnd::Value();
    if (v.isNull()) return {};
    return fnd::Value(fnd::Dictionary{{"presetData", v}});
}

bool ComQuenlarFxColorGradingParameter::setPresetValues(const fnd::Value& values, const GetParamInfo& info) {
    if (!supportsPresets() || !values.isDictionary() || !info.effect) return false;
    auto c = controllerForEffect(info.effect);
    if (!c || !values.contains("presetData")) return false;
    // The written value is read back into the stacks on their next use (the controller notices the
    // stored archive differs from the one its stacks stand for).
    const bool ok = c->setParamObjectAtCurrentTime(values["presetData"]);
    // The pop-up is refreshed whether or not the write succeeded; only the returned flag tells the
    // two apart.
    c->updateCustomUI();
    return ok;
}

// Writes past the live stacks without touching stacksArchive_. If the new archive differs, the
// next rootEffectForStack sees that and reloads.
bool ComQuenlarFxColorGradingParameter::setValue(const fnd::Value& value, ComQuenlarFxEffectContext* effect) {
    auto c = controllerForEffect(effect);
    return c && c->setParamObjectAtCurrentTime(value);
}

std::shared_ptr<fnd::Object> ComQuenlarFxColorGradingParameter::createViewForEffect(ComQuenlarFxEffectContext* effect) {
    auto c = controllerForEffect(effect);
    return c ? c->containerView() : nullptr;
}

void ComQuenlarFxColorGradingParameter::setEnabled(bool enabled, ComQuenlarFxEffectContext* effect) {
    ComQuenlarFxBaseParameter::setEnabled(enabled, effect);
    if (auto c = controllerForEffect(effect)) c->setEnabled(enabled);
}

void ComQuenlarFxColorGradingParameter::handleGlobalParameterNotification(const fnd::Dictionary& userInfo,
                                                                          const std::string& name,
                                                                          ComQuenlarFxEffectContext* effect) {
    auto c = controllerForEffect(effect);
    if (!c) return;
    // The effect relays the notification by its name; what it announces travels as "object".
    const std::string kind = name == ComQuenlarFxEffectGlobalParamNotification ? userInfo.count("object")
                                                                                    ? userInfo.at("object").stringValue()
                                                                                    : std::string()
                                                                              : name;
    if (kind == kCGRGradingGroupParameterUpdate) {
        c->handleGlobalParameterNotification(userInfo);
    } else if (kind == kCGRGradingGroupRegisterGroup) {
        // A registration request concerns one event. The controller answers only when the ID sent
        // is a string equal to its own effect's event ID; an effect without an event never
        // answers.
        auto it = userInfo.find("gradingGroupRegisterEventID");
        const auto own = ComQuenlarFxCGRGradingGroup::eventIDforEffect(c->baseEffect());
        if (own && it != userInfo.end() && it->second.isString() && *it->second.string() == *own)
            c->registerGradingGroup();
    }
}

void ComQuenlarFxColorGradingParameter::handleOSCEvent(const ComQuenlarFxOSCEvent& event, ComQuenlarFxBaseEffect* e) {
    if (auto c = controllerForEffect(e)) c->handleOSCEvent(event);
}

void ComQuenlarFxColorGradingParameter::drawOSCwithEffect(ComQuenlarFxBaseEffect* e, ComQuenlarFxCGROSCDrawing* drawing,
                                                          const fnd::Dictionary& options) {
    if (auto c = controllerForEffect(e)) c->drawOSC(drawing, options);
}

bool ComQuenlarFxColorGradingParameter::containsOSCPart(std::int32_t part, std::uint32_t modifiers,
                                                        ComQuenlarFxBaseEffect* e) {
    auto c = controllerForEffect(e);
    return c && c->containsOSCPart(part, modifiers);
}

// --- controller: life --------------------------------------------------------------------------------

ComQuenlarFxColorGradingParamController::ComQuenlarFxColorGradingParamController(fnd::Dictionary node,
                                                                                 ComQuenlarFxEffectContext* effect)
    : ComQuenlarFxCustomParamController(std::move(node), effect) {}

// Observers go first so that no further notification is delivered through them, then the window,
// which was handed a plain pointer to this controller, lets go of it.
ComQuenlarFxColorGradingParamController::~ComQuenlarFxColorGradingParamController() {
    auto& nc = fnd::NotificationCenter::defaultCenter();
    for (auto t : gradingObservers_) nc.removeObserverToken(t);
    if (auto* w = ComQuenlarFxCGRWindowLink::sharedController()) w->detachClient(this);
    // Roots are shared and may outlive the controller, so their link back to it is cleared before
    // it goes away.
    std::lock_guard<std::recursive_mutex> g(stacksLock_);
    if (effects_)
        for (auto& [name, root] : *effects_)
            if (root) root->setOwner(nullptr);
}

void ComQuenlarFxColorGradingParamController::startObserving() {
    start();
    auto& nc = fnd::NotificationCenter::defaultCenter();
    // The handlers hold a weak pointer: registration does not keep the controller alive, and a
    // notification that comes too late finds null and does nothing.
    std::weak_ptr<ComQuenlarFxCustomParamController> weakBase = weak_from_this();
    auto self = [weakBase] {
        return std::static_pointer_cast<ComQuenlarFxColorGradingParamController>(weakBase.lock());
    };
    // The two effect observers are tied to this effect's own notification object, and are left out
    // altogether when there is none.
    const void* effectObject = effect() ? effect()->notificationObject() : nullptr;
    if (effectObject) {
        gradingObservers_.push_back(nc.addObserverForName(ComQuenlarFxEffectDidRender, effectObject,
                                                          [self](const fnd::Notification&) {
                                                              if (auto c = self()) c->effectDidRender();
                                                          }));
        gradingObservers_.push_back(nc.addObserverForName(ComQuenlarFxEffectParamValueChanged, effectObject,
                                                          [self](const fnd::Notification& n) {
                                                              if (auto c = self())
                                                                  c->effectParameterChanged(
                                                                      FxParameterID(n["paramID"].integerValue()));
                                                          }));
    }
    // Modifier keys and preferences belong to no single effect, so these two observers name no
    // sender.
    gradingObservers_.push_back(nc.addObserverForName(ComQuenlarFxEventModifierFlagsChanged, nullptr,
                                                      [self](const fnd::Notification& n) {
                                                          if (auto c = self())
                                                              c->eventModifiersChanged(
                                                                  n["newModifiers"].unsignedIntegerValue(),
                                                                  n["oldModifiers"].unsignedIntegerValue());
                                                      }));
    gradingObservers_.push_back(nc.addObserverForName(kCGRPreferencesChangedNotification, nullptr,
                                                      [self](const fnd::Notification&) {
                                                          if (auto c = self()) c->preferencesChanged();
                                                      }));
    // The view itself is the sender here, so another controller's container view does not attach
    // or detach this one.
    gradingObservers_.push_back(nc.addObserverForName(kContainerViewWasAdded, view_.get(),
                                                      [self](const fnd::Notification&) {
                                                          if (auto c = self()) c->containerViewWasAdded();
                                                      }));
    gradingObservers_.push_back(nc.addObserverForName(kContainerViewWasRemoved, view_.get(),
                                                      [self](const fnd::Notification&) {
                                                          if (auto c = self()) c->containerViewWasRemoved();
                                                      }));
}

ComQuenlarFxBaseEffect* ComQuenlarFxColorGradingParamController::baseEffect() const {
    return dynamic_cast<ComQuenlarFxBaseEffect*>(effect());
}

// --- stored value ------------------------------------------------------------------------------------

fnd::Value ComQuenlarFxColorGradingParamController::readCustomValue(std::int64_t* changeCount) {
    // Without an effect the host is not asked at all, even if api_ is set.
    PROAPIAccessing* api = effect() ? api_ : nullptr;
    auto* get = api ? api->apiFor<FxParameterRetrievalAPI>() : nullptr;
    if (!get) return {};
    fnd::Value value;
    // A failed read and a value that is not a dictionary both come back as null, and then
    // changeCount is left as the caller set it.
    if (!get->getCustomParameterValue(&value, paramID_) || !value.isDictionary()) return {};
    if (changeCount) *changeCount = value["changeCount"].integerValue(0);
    // The host's value is an envelope: the change count lies beside "data", and only "data" is the
    // grading value.
    return value["data"];
}

// Narrows the result to a dictionary or null, so callers need a single isDictionary test to tell
// whether anything usable is stored.
fnd::Value ComQuenlarFxColorGradingParamController::storedValue() {
    fnd::Value v = readCustomValue(nullptr);
    return v.isDictionary() ? v : fnd::Value();
}

bool ComQuenlarFxColorGradingParamController::writeStoredValue(const fnd::Dictionary& value) {
    auto it = value.find("rootEffects");
    {
        // The archive is remembered before the host write. A sync that follows then finds it equal
        // and keeps the live roots; remembered late, it could reload them and drop the owner of
        // roots still being edited.
        std::lock_guard<std::recursive_mutex> g(stacksLock_);
        if (it != value.end() && it->second.isData()) stacksArchive_ = *it->second.data();
        else stacksArchive_.reset();
    }
    // The host is called after the lock's scope has ended, so stacksLock_ is not taken here for
    // the length of the write.
    return setParamObjectAtCurrentTime(fnd::Value(value));
}

void ComQuenlarFxColorGradingParamController::initEffect() {
    std::lock_guard<std::recursive_mutex> g(stacksLock_);
    // An unset effects_ means not loaded yet, while an empty map means loaded with no stacks. The
    // distinction keeps this from reading the value again on each call.
    if (effects_) return;
    effects_.emplace();
    reloadStacksFrom(storedValue());
}

void ComQuenlarFxColorGradingParamController::reloadStacksFrom(const fnd::Value& stored) {
    std::lock_guard<std::recursive_mutex> g(stacksLock_);
    if (!effects_) effects_.emplace();
    // Old roots may still be held elsewhere. Clearing their owner first cuts them off from this
    // controller before new roots take their places.
    for (auto& [name, root] : *effects_)
        if (root) root->setOwner(nullptr);
    effects_->clear();
    const fnd::Value& archive = stored["rootEffects"];
    if (const fnd::Data* data = archive.data()) {
        // Remembered before decoding and kept even if no reader results. An archive that can't be
        // read then counts as seen: the stacks stay empty and later syncs don't retry it.
        stacksArchive_ = *data;
        if (auto reader = ComQuenlarFxCGRUnarchiver::unarchiverWithData(data))
            for (const auto& [name, root] : reader->effects()) {
                if (!root) continue;
                // Owning the root is what routes its later edits back to effectChanged.
                root->setOwner(this);
                (*effects_)[name] = root;
            }
    } else {
        stacksArchive_.reset();
    }
}

// The stacks follow the stored value when it moved on without them (a preset applied, a value the
// host wrote, an undo in the host): otherwise those would never be rendered and the next edit would
// overwrite them.
void ComQuenlarFxColorGradingParamController::syncWithStoredValue() {
    const fnd::Value stored = storedValue();
    const fnd::Data* data = stored["rootEffects"].data();
    {
        std::lock_guard<std::recursive_mutex> g(stacksLock_);
        // Nothing is loaded yet, so there is nothing to bring up to date; initEffect will read the
        // current value itself.
        if (!effects_) return;
        // With data stored, the bytes must equal the remembered archive. With none stored, the two
        // agree only if stacksArchive_ is unset, so a value whose "rootEffects" was removed also
        // causes a reload that empties the stacks.
        const bool same = data ? (stacksArchive_ && *stacksArchive_ == *data) : !stacksArchive_.has_value();
        if (same) return;
        reloadStacksFrom(stored);
    }
    // The cached cube was made from the stacks just replaced. It is dropped, and the window told,
    // only after the lock is released.
    setCachedColorCubeData(nullptr, nullptr);
    if (auto* w = window_.load()) {
        const std::string shown = currentStack_.get();
        if (!shown.empty()) w->reloadCurrentStack();
    }
}

// Compares addresses against the roots only, so an effect nested inside a root is not found and
// gives nullopt.
std::optional<std::string> ComQuenlarFxColorGradingParamController::stackForEffect(ComQuenlarFxCGREffect& effect) {
    std::lock_guard<std::recursive_mutex> g(stacksLock_);
    if (effects_)
        for (const auto& [name, root] : *effects_)
            if (root.get() == &effect) return name;
    CGR_LOG("effect not found");
    return std::nullopt;
}

// --- client protocol ---------------------------------------------------------------------------------

// The inspector view here is not hosted in a window of ours, so there is nowhere to post the
// Command-click that brings the parameter's row forward: nothing is posted, as for a view in no window.
void ComQuenlarFxColorGradingParamController::select() {}

std::string ComQuenlarFxColorGradingParamController::title() {
    auto* e = baseEffect();
    return e ? e->name() : std::string();
}

// The group stack is offered only while the effect belongs to a grading group, so the list has
// three or four entries.
std::vector<std::string> ComQuenlarFxColorGradingParamController::stacks() {
    std::vector<std::string> s = spatialStacks();
    if (gradingGroup()) s.push_back(kCGRStackGroupPost);
    return s;
}

// Returns the stack last made current, or the overall stack while none has been.
std::string ComQuenlarFxColorGradingParamController::defaultStack() {
    const std::string s = currentStack_.get();
    return s.empty() ? std::string(kCGRStackOverall) : s;
}

// Gives the live root, creating an empty one for a stack that has none; creation alone writes
// nothing to the stored value. Fetch the root anew instead of keeping it, because a reload
// replaces the roots and takes the owner from the old ones.
std::shared_ptr<ComQuenlarFxCGRGroupEffect> ComQuenlarFxColorGradingParamController::rootEffectForStack(
    const std::string* stack) {
    if (!stack) {
        CGR_LOG("stack = nil");
        return nullptr;
    }
    // Loading must come before the sync, which returns at once while effects_ is unset, and before
    // effects_ is dereferenced below.
    initEffect();
    syncWithStoredValue();
    std::lock_guard<std::recursive_mutex> g(stacksLock_);
    // Indexing inserts a null entry for an unknown name, and the branch below fills it under the
    // same lock.
    auto& root = (*effects_)[*stack];
    if (!root) {
        const std::string empty;
        root = ComQuenlarFxCGRRootEffect::initWithTitle(&empty);
        root->setOwner(this);
    }
    return root;
}

// Replaces the root of a stack, or removes the stack when root is null, then writes the change
// through writeStacks.
void ComQuenlarFxColorGradingParamController::setRootEffect(std::shared_ptr<ComQuenlarFxCGRGroupEffect> root,
                                                            const std::string* stack) {
    if (!stack) {
        CGR_LOG("stack = nil");
        return;
    }
    initEffect();
    std::shared_ptr<ComQuenlarFxCGRGroupEffect> old;
    {
        std::lock_guard<std::recursive_mutex> g(stacksLock_);
        auto it = effects_->find(*stack);
        if (it != effects_->end()) {
            old = it->second;
            // The old root loses its owner before the new one gains it. If both are the same
            // object it still ends up owned, which the reverse order would undo.
            if (old) old->setOwner(nullptr);
        }
        if (root) {
            root->setOwner(this);
            (*effects_)[*stack] = root;
        } else if (it != effects_->end()) {
            effects_->erase(it);
        }
    }
    // Only a window showing this very stack has to reload, and it does so outside the lock.
    if (auto* w = window_.load(); w && currentStack_.get() == *stack) w->reloadCurrentStack();
    // This key makes writeStacks compare old and new root as a whole when it decides about the
    // mask.
    writeStacks(*stack, "rootEffectChanged", root ? fnd::Value(root) : fnd::Value(),
                old ? fnd::Value(old) : fnd::Value());
}

// Each stack has its own undo history, created on first request. The map holds unique_ptrs, so a
// pointer handed out stays valid when other stacks are added; it is not the caller's to delete.
fnd::UndoManager* ComQuenlarFxColorGradingParamController::undoManagerForStack(const std::string& stack) {
    std::lock_guard<std::recursive_mutex> g(undoLock_);
    auto& m = undoManagers_[stack];
    if (!m) m = std::make_unique<fnd::UndoManager>();
    return m.get();
}

std::optional<std::string> ComQuenlarFxColorGradingParamController::titleForStack(const std::string& stack) {
    if (stack == kCGRStackOverall) return "Overall";
    if (stack == kCGRStackInside) return "Inside Shape";
    if (stack == kCGRStackOutside) return "Outside Shape";
    if (stack == kCGRStackGroupPost) {
        auto group = gradingGroup();
        // A group titled Night gives "Group 'Night'"; with no group or no title the quotes are
        // empty.
        return cgr::format("Group '%s'", group && group->title() ? group->title()->c_str() : "");
    }
    // An unknown stack name gives no title instead of a made-up one.
    return std::nullopt;
}

// --- owner protocol ----------------------------------------------------------------------------------

void ComQuenlarFxColorGradingParamController::effectChanged(ComQuenlarFxCGREffect& effect, const std::string& key,
                                                            const fnd::Value& newValue, const fnd::Value& oldValue) {
    // effect.stack() can be empty. All stacks are still archived then, but the group and mask
    // steps are skipped.
    writeStacks(effect.stack(), key, newValue, oldValue);
}

void ComQuenlarFxColorGradingParamController::writeStacks(const std::optional<std::string>& stack,
                                                          const std::string& key, const fnd::Value& newValue,
                                                          const fnd::Value& oldValue) {
    // The new value starts as a copy of the stored one, so keys other than "rootEffects" and
    // "gradingGroup" survive the edit.
    const fnd::Value stored = storedValue();
    // Dropped before the write, so a render that the write brings about doesn't find the cube of
    // the old stacks.
    setCachedColorCubeData(nullptr, nullptr);
    initEffect();
    fnd::Dictionary value = stored.isDictionary() ? *stored.dictionary() : fnd::Dictionary{};
    bool archived = false;
    {
        std::lock_guard<std::recursive_mutex> g(stacksLock_);
        CGRStacks all;
        for (const auto& [name, root] : *effects_)
            if (root) all[name] = root;
        // All stacks go into one archive, not just the edited one. If no archiver results although
        // stacks exist, the "rootEffects" copied from the stored value stays in place.
        if (auto archiver = ComQuenlarFxCGRArchiver::archiverWithEffects(&all)) {
            value["rootEffects"] = archiver->archiveData();
            archived = true;
        } else if (all.empty()) {
            // No stacks left at all: nothing of them may stay in the value.
            value.erase("rootEffects");
        }
    }
    auto group = gradingGroup();
    // An edit of the group stack is also handed to the group, but only if it was archived, and not
    // while updatingGroupData_ is set.
    if (archived && stack && *stack == kCGRStackGroupPost && group && !updatingGroupData_) {
        std::optional<fnd::Data> groupData;
        {
            std::lock_guard<std::recursive_mutex> g(stacksLock_);
            auto it = effects_->find(kCGRStackGroupPost);
            if (it != effects_->end() && it->second) {
                // Just the group stack is packed; the overall, inside and outside stacks belong to
                // this effect and are not shared.
                CGRStacks one{{kCGRStackGroupPost, it->second}};
                if (auto a = ComQuenlarFxCGRArchiver::archiverWithEffects(&one)) groupData = a->archiveData();
            }
        }
        if (groupData && group->uuid()) {
            const std::int64_t version =
                ComQuenlarFxCGRGradingGroup::updateGroupData(&*groupData, &*group->uuid(), this);
            // A version of -1 means the group data was not updated, so neither the group nor the
            // value takes a new version.
            if (version != -1) {
                group->setDataVersion(version);
                // The group is stored with its new data version in the same value as the archive,
                // so the two travel together.
                value["gradingGroup"] = fnd::Value(std::static_pointer_cast<fnd::Object>(group));
            }
        }
    }
    if (stack && (*stack == kCGRStackInside || *stack == kCGRStackOutside)) {
        bool becameNonEmpty = false;
        // Only the step from empty to non-empty counts: going from 0 to 1 effects turns the mask
        // on, going from 1 to 2 does not, so a mask switched off later stays off during further
        // edits.
        if (key == "effects") becameNonEmpty = oldValue.count() == 0 && newValue.count() > 0;
        else if (key == "rootEffectChanged") becameNonEmpty = isEmptyRoot(oldValue) && !isEmptyRoot(newValue);
        auto mask = becameNonEmpty ? useMaskParameter() : nullptr;
        if (auto* e = mask ? baseEffect() : nullptr) {
            ComQuenlarFxEffectContext* context = e;
            std::weak_ptr<ComQuenlarFxBaseParameter> weakMask = mask;
            // The change goes through the effect, which gets the setter as a callback. The mask is
            // captured weakly, so a callback that is kept does not keep the parameter alive.
            e->performParamChangedSelector(
                [weakMask, context](const fnd::Value& on, const fnd::Value&) {
                    if (auto p = weakMask.lock()) p->setValue(on, context);
                },
                mask, fnd::Value(true));
        }
    }
    // The write comes last and happens once, with the archive and the group reference both in
    // place.
    writeStoredValue(value);
}

// Effects of one stack share its undo manager; an effect that belongs to no stack gets null.
fnd::UndoManager* ComQuenlarFxColorGradingParamController::undoManagerForEffect(ComQuenlarFxCGREffect& effect) {
    const auto stack = effect.stack();
    if (!stack) {
        CGR_LOG("stack = nil");
        return nullptr;
    }
    return undoManagerForStack(*stack);
}

void ComQuenlarFxColorGradingParamController::wantsOSCRedraw(ComQuenlarFxCGREffect&) {
    // player_ is looked up by the first drawOSC, so a redraw asked for before any drawing does
    // nothing.
    auto player = player_;
    // Host objects are asked whether they know a selector before it is sent, and the count is
    // checked because index 0 exists only when it is above zero.
    if (!player || !player->respondsToSelector("OSCCount") || player->perform("OSCCount").integerValue() <= 0 ||
        !player->respondsToSelector("OSCAtIndex:"))
        return;
    auto control = player->perform("OSCAtIndex:", fnd::Array{fnd::Value(0)}).objectAs<FxHostObject>();
    if (control && control->respondsToSelector("setPlayerNeedsOSCRedisplay"))
        control->perform("setPlayerNeedsOSCRedisplay");
}

std::optional<CGRColorSpace> ComQuenlarFxColorGradingParamController::colorSpace() {
    std::lock_guard<std::mutex> g(colorSpaceLock_);
    // sRGB stands in until a colour space has been set.
    return colorSpace_ ? *colorSpace_ : kCGRSRGBColorSpace;
}

std::optional<CGRColorObject> ComQuenlarFxColorGradingParamController::getProcessedColorForEffect(
    ComQuenlarFxCGREffect& effect, const CGRColorObject& input) {
    const auto stack = stackForEffect(effect);
    // Inside and outside stacks work on colours the overall stack has already changed, so the
    // input passes through that root first. For other stacks it is returned as it came.
    if (stack && (*stack == kCGRStackInside || *stack == kCGRStackOutside)) {
        auto overall = rootEffectForStack(std::string(kCGRStackOverall));
        if (overall) return overall->transformColor(input);
    }
    return input;
}

// --- view, window and canvas -------------------------------------------------------------------------


void ComQuenlarFxColorGradingParamController::openColorGradingController() {
    // The stacks are loaded before the window gets this client, so they are there when it asks for
    // them.
    initEffect();
    if (auto* w = ComQuenlarFxCGRWindowLink::sharedController()) {
        w->show();
        w->attachClient(this);
    }
    select();
}

void ComQuenlarFxColorGradingParamController::containerViewWasAdded() {
    std::weak_ptr<ComQuenlarFxCustomParamController> weak = weak_from_this();
    // Attaching is put off to the main run loop. The weak pointer covers a controller that is gone
    // by then, and the shared window is looked up when the call runs, not when it is posted.
    fnd::RunLoop::main().performSelector(this, "attachClient:", [weak] {
        auto self = std::static_pointer_cast<ComQuenlarFxColorGradingParamController>(weak.lock());
        if (auto* w = self ? ComQuenlarFxCGRWindowLink::sharedController() : nullptr) w->attachClient(self.get());
    }, 0);
    updateCustomUI();
}

void ComQuenlarFxColorGradingParamController::containerViewWasRemoved() {
    std::weak_ptr<ComQuenlarFxCustomParamController> weak = weak_from_this();
    // Detaching is put off in the same way, and does nothing if the controller or the window has
    // gone meanwhile.
    fnd::RunLoop::main().performSelector(this, "detachClient:", [weak] {
        auto self = std::static_pointer_cast<ComQuenlarFxColorGradingParamController>(weak.lock());
        if (auto* w = self ? ComQuenlarFxCGRWindowLink::sharedController() : nullptr) w->detachClient(self.get());
    }, 0);
}

bool ComQuenlarFxColorGradingParamController::containsOSCPart(std::int32_t part, std::uint32_t modifiers) {
    // With no window attached, no part is ever hit.
    auto* w = window_.load();
    return w && w->containsOSCPart(part, modifiers);
}

void ComQuenlarFxColorGradingParamController::drawOSC(ComQuenlarFxCGROSCDrawing* drawing,
                                                      const fnd::Dictionary& options) {
    // The viewer is asked once per controller, and the flag is set before the result is known, so
    // a host without a player is not asked again at each draw.
    if (!playerLooked_) {
        playerLooked_ = true;
        auto* e = effect();
        auto* osc = e && api_ ? api_->apiFor<FxOnScreenControlAPI_v2>() : nullptr;
        auto viewer = osc ? osc->viewer() : nullptr;
        if (viewer && viewer->respondsToSelector("playerVideoModule"))
            player_ = viewer->perform("playerVideoModule").objectAs<FxHostObject>();
    }
    if (auto* w = window_.load()) w->drawOSC(drawing, options);
}

void ComQuenlarFxColorGradingParamController::handleOSCEvent(const ComQuenlarFxOSCEvent& event) {
    auto* w = window_.load();
    // A press with no window opens it and is used up by that: w was read beforehand, so the same
    // event is not passed on as an edit.
    if (event.eventType == kOSCEventLeftMouseDown && !w) openColorGradingController();
    else if (w) w->handleOSCEvent(event);
    // The pixel reader serves one drag or hover; dropping it on release or exit makes the next one
    // start with a new reader.
    if (event.eventType == kOSCEventLeftMouseUp || event.eventType == kOSCEventMouseExited)
        sourcePixelReader_.set(nullptr);
}

// --- notifications -----------------------------------------------------------------------------------

void ComQuenlarFxColorGradingParamController::eventModifiersChanged(std::uint64_t now, std::uint64_t before) {
    // The exclusive or leaves the bits that changed, and only 0x10000 matters. From 0 to 0x10000
    // rerenders; from 0x10000 to 0x30000 leaves 0x20000, so nothing happens.
    if ((now ^ before) & 0x10000) _triggerRerender();
}

void ComQuenlarFxColorGradingParamController::effectParameterChanged(FxParameterID id) {
    auto* e = effect();
    auto p = e ? e->parameterForID(id) : nullptr;
    // A change to a parameter tagged "UseMask" makes the cached cube stale; other parameters leave
    // it alone.
    if (p && p->containsTag("UseMask")) setCachedColorCubeData(nullptr, nullptr);
}

void ComQuenlarFxColorGradingParamController::preferencesChanged() {
    setCachedColorCubeData(nullptr, nullptr);
    const fnd::Value stored = storedValue();
    // The same value is written back only to bring about a new render. With nothing stored,
    // nothing is written, unlike in _triggerRerender.
    if (stored.isDictionary()) setParamObjectAtCurrentTime(stored);
}

void ComQuenlarFxColorGradingParamController::_triggerRerender() {
    const fnd::Value stored = storedValue();
    // Rewrites the value unchanged, or an empty dictionary if none is stored. The archive stays
    // the same, so the next sync does not reload the stacks.
    setParamObjectAtCurrentTime(stored.isDictionary() ? stored : fnd::Value(fnd::Dictionary{}));
}

std::shared_ptr<ComQuenlarFxBaseParameter> ComQuenlarFxColorGradingParamController::useMaskParameter() const {
    auto* e = baseEffect();
    if (!e) return nullptr;
    auto tagged = e->parametersWithTag("UseMask");
    // If several parameters carry the tag, the last one is used.
    return tagged.empty() ? nullptr : tagged.back();
}
