/*
 * Implements the base node of the paint tree: copying, archiving, access to values by key, change
 * reports and animation tracks. An edit enters at setValueForKey, which stores it through
 * setProperty, registers the replaced value for undo and hands both values to paramChanged. From
 * there the change goes to the UI, up to the owner and out as a notification, or waits 0.1 s while
 * an undo or redo runs. The owner is held weakly, so a detached node has no undo manager and
 * inherits no controller. Tracks point back to their node as delegate, and that link has to be
 * kept in step with animations_.
 */
#include "paint/DBXNode.h"

#include "foundation/notification.h"
#include "foundation/run_loop.h"
#include "misc/Log.h"
#include "paint/DBXContainer.h"

namespace {

// Logs before making the demand, so the class name is on record whatever the coder then does.
void requireKeyed(fnd::Coder& coder, const std::string& className) {
    if (!coder.allowsKeyedCoding()) dorvix::log("No keyed coding supported", className.c_str(), __LINE__);
    coder.requireKeyedCoding(className);
}

}  // namespace

ComQuenlarFxDBXNode::~ComQuenlarFxDBXNode() {
    if (settings_) fnd::NotificationCenter::defaultCenter().removeObserver(this);
    // The pending request is addressed to this object by raw pointer, so it is withdrawn before
    // the address goes away. The flag spares nodes that never scheduled one a visit to the run
    // loop.
    if (scheduledFinalize_) fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this);
    // Tracks are shared and can outlive the node, so their back pointer is cleared. The comparison
    // leaves alone a track that has since been given another delegate.
    if (animations_)
        for (auto& [k, v] : *animations_)
            if (auto t = v.objectAs<ComQuenlarFxDBXAnimation>(); t && t->delegate() == this) t->setDelegate(nullptr);
}

void ComQuenlarFxDBXNode::logMessage(const char* function, int line, const std::string& message) const {
    dorvix::log(message, function, line);
}

// Keeps the nodes that have no ancestor in the same list, in their given order. For a group, its
// child and an unrelated node the result is the group and the unrelated node. Null entries are
// dropped.
DBXNodeArray ComQuenlarFxDBXNode::topLevelNodesInNodes(const DBXNodeArray& nodes) {
    DBXNodeArray out;
    for (const auto& n : nodes)
        if (n && !n->isDescendantOfAnyOfNodes(nodes)) out.push_back(n);
    return out;
}

// ---- copying and coding ----------------------------------------------------------------------

std::shared_ptr<fnd::Object> ComQuenlarFxDBXNode::copy() const {
    // The new instance is filled by copyFieldsTo, which a subclass extends by calling its base
    // first. The owner, the controller and trackStartValue_ are not carried over, so the copy
    // starts detached.
    DBXNodePtr c = newInstance();
    copyFieldsTo(*c);
    return c;
}

void ComQuenlarFxDBXNode::copyFieldsTo(ComQuenlarFxDBXNode& to) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    to.version_ = version_;
    to.undoEnabled_ = undoEnabled_;
    to.selected_ = selected_;
    if (animations_) {
        fnd::Dictionary copied;
        // Each track is copied as well; sharing them would let a key frame edit on the copy change
        // the original. Entries that hold no animation are dropped.
        for (const auto& [k, v] : *animations_)
            if (auto t = v.objectAs<ComQuenlarFxDBXAnimation>()) copied[k] = fnd::Value(t->copy());
        // Goes through setAnimations so that the copied tracks get the copy, not the source, as
        // their delegate.
        to.setAnimations(std::move(copied));
    }
}

void ComQuenlarFxDBXNode::encodeWithCoder(fnd::Coder& coder) const {
    requireKeyed(coder, className());
    std::lock_guard<std::recursive_mutex> g(lock_);
    coder.encodeInt32(version_, "version");
    coder.encodeBool(selected_, "selected");
    // Left out when there is no dictionary; initWithCoder then decodes no dictionary and leaves
    // the tracks as they are.
    if (animations_) coder.encodeObject(fnd::Value(*animations_), "animations");
}

void ComQuenlarFxDBXNode::initWithCoder(fnd::Coder& coder) {
    requireKeyed(coder, className());
    version_ = coder.decodeInt32ForKey("version");
    selected_ = coder.decodeBoolForKey("selected");
    // The flag is not archived. Starting from true means that a node archived in the middle of
    // parameter tracking does not come back with undo switched off.
    undoEnabled_ = true;
    const fnd::Value a = coder.decodeObjectForKey("animations");
    if (const fnd::Dictionary* d = a.dictionary()) {
        fnd::Dictionary tracks;
        // Filters what the archive holds: an entry survives if its key is a string and its value
        // is an animation, which the delegate handling and the lookups by key rely on.
        for (const auto& [k, v] : *d)
            if (k.isString() && v.objectAs<ComQuenlarFxDBXAnimation>()) tracks[k] = v;
        setAnimations(std::move(tracks));
    }
}

// ---- tree ------------------------------------------------------------------------------------

ComQuenlarFxDBXNodeOwner* ComQuenlarFxDBXNode::owner() const {
    // The locked reference ends with this call, so the raw pointer is good for as long as
    // something else keeps the owner alive. It is null both without an owner and when the owner
    // does not implement the owner interface.
    return dynamic_cast<ComQuenlarFxDBXNodeOwner*>(owner_.lock().get());
}

void ComQuenlarFxDBXNode::setOwner(const std::shared_ptr<fnd::Object>& owner) {
    // Runs while owner_ is still set, so the release can still reach the tree. Moving straight
    // from one owner to another releases nothing here.
    if (!owner) releaseResources();
    owner_ = owner;
}

DBXNodePtr ComQuenlarFxDBXNode::rootNode() {
    // The question is passed to the owner, so a node without one gets null rather than itself.
    auto o = owner_.lock();
    auto* own = dynamic_cast<ComQuenlarFxDBXNodeOwner*>(o.get());
    return own ? own->rootNode() : nullptr;
}

std::shared_ptr<ComQuenlarFxDBXLayer> ComQuenlarFxDBXNode::layer() {
    // A layer answers with itself; other nodes ask their owner. shared_from_this requires that the
    // node is already managed by a shared pointer.
    if (auto self = std::dynamic_pointer_cast<ComQuenlarFxDBXLayer>(shared_from_this())) return self;
    auto o = owner_.lock();
    auto* own = dynamic_cast<ComQuenlarFxDBXNodeOwner*>(o.get());
    return own ? own->layer() : nullptr;
}

// Climbs the owner chain looking for the given node. The walk starts at the owner, so a node is
// not its own descendant, which topLevelNodesInNodes depends on when it tests nodes against a list
// that contains them.
bool ComQuenlarFxDBXNode::isDescendantOfNode(const ComQuenlarFxDBXNode* node) const {
    if (node == nullptr) return false;
    std::shared_ptr<fnd::Object> o = owner_.lock();
    // The limit ends the walk with false should the owner chain ever form a loop.
    for (int depth = 0; o && depth < 100000; ++depth) {
        if (o.get() == node) return true;
        auto* n = dynamic_cast<ComQuenlarFxDBXNode*>(o.get());
        // An owner that is not itself a node has no owner_ to follow, so the chain ends here.
        if (n == nullptr) return false;
        o = n->owner_.lock();
    }
    return false;
}

bool ComQuenlarFxDBXNode::isDescendantOfAnyOfNodes(const DBXNodeArray& nodes) const {
    for (const auto& n : nodes)
        if (isDescendantOfNode(n.get())) return true;
    return false;
}

ComQuenlarFxDBXNodeControllerApi* ComQuenlarFxDBXNode::controller() const {
    // A controller set on the node itself takes precedence over the one inherited through the
    // owner.
    if (controller_ != nullptr) return controller_;
    auto o = owner_.lock();
    auto* own = dynamic_cast<ComQuenlarFxDBXNodeOwner*>(o.get());
    return own ? own->controller() : nullptr;
}

fnd::UndoManager* ComQuenlarFxDBXNode::undoManager() {
    auto o = owner_.lock();
    auto* own = dynamic_cast<ComQuenlarFxDBXNodeOwner*>(o.get());
    return own ? own->undoManager() : nullptr;
}

DBXNodeArray ComQuenlarFxDBXNode::acceptableNodes(const DBXNodeArray& nodes, const fnd::Dictionary& options) {
    DBXNodeArray out;
    for (const auto& n : nodes)
        if (n && doesAcceptNode(*n, options)) out.push_back(n);
    return out;
}

// Sets the flag and passes this one node to the controller. Writing the key "selected" through
// setValueForKey takes another path: it stores the flag, can be undone and is reported, but does
// not call synchronizeSelectionWithNodes.
void ComQuenlarFxDBXNode::setSelected(bool on) {
    selected_ = on;
    if (ComQuenlarFxDBXNodeControllerApi* c = controller())
        c->synchronizeSelectionWithNodes({std::static_pointer_cast<ComQuenlarFxDBXNode>(shared_from_this())});
}

// ---- values by key ---------------------------------------------------------------------------

bool ComQuenlarFxDBXNode::getProperty(const std::string& key, fnd::Value& out) const {
    // Returns false for an unknown key and leaves out untouched. The key "version" can be read
    // here but has no counterpart in setProperty, so writing it is treated as an unknown key.
    if (key == "version") out = fnd::Value(version_);
    else if (key == "selected") out = fnd::Value(selected_);
    else if (key == "undoEnabled") out = fnd::Value(undoEnabled_);
    else if (key == "animations") out = animations_ ? fnd::Value(*animations_) : fnd::Value();
    else if (key == "trackStartValue") out = trackStartValue_;
    else return false;
    return true;
}

bool ComQuenlarFxDBXNode::setProperty(const std::string& key, const fnd::Value& value) {
    // Stores without undo or report; those belong to setValueForKey. For "animations" a value that
    // is not a dictionary removes all tracks, which is how undo returns to a node that had none.
    if (key == "selected") selected_ = value.boolValue();
    else if (key == "undoEnabled") undoEnabled_ = value.boolValue();
    else if (key == "animations") setAnimations(value.dictionary() ? std::optional(*value.dictionary()) : std::nullopt);
    else if (key == "trackStartValue") trackStartValue_ = value;
    else return false;
    return true;
}

fnd::Value ComQuenlarFxDBXNode::valueForKey(const std::string& key) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    fnd::Value v;
    // The result is ignored, so an unknown key and a key whose value is null both give null.
    getProperty(key, v);
    return v;
}

fnd::Value ComQuenlarFxDBXNode::valueForKeyAtTime(const std::string& key, CMTime time) const {
    DBXAnimationPtr track;
    {
        // The lock covers the lookup alone. The shared pointer keeps the track alive while it is
        // evaluated afterwards without the node's lock.
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (animations_)
            if (auto it = animations_->find(key); it != animations_->end())
                track = it->second.objectAs<ComQuenlarFxDBXAnimation>();
    }
    if (track && track->isEnabled()) {
        fnd::Value v = track->valueAtTime(time);
        // A track that yields null, like a missing or disabled one, falls through to the stored
        // value.
        if (!v.isNull()) return v;
    }
    return valueForKey(key);
}

// The main way to change a value. An unknown or null key is logged and ends the call with nothing
// stored, registered or reported.
void ComQuenlarFxDBXNode::setValueForKey(const fnd::Value& value, const std::string* key) {
    if (key == nullptr) {
        DBX_LOG("key = nil");
        return;
    }
    fnd::Value old;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        // Read under the same lock as the write that follows, so the undo record holds exactly the
        // value that was replaced. valueForKey locks again, which the recursive mutex permits.
        old = valueForKey(*key);
        if (!setProperty(*key, value)) {
            DBX_LOG("unknown key " + *key);
            return;
        }
        fnd::UndoManager* um = undoManager();
        if (um != nullptr && undoEnabled_) {
            fnd::Dictionary record{{"key", fnd::Value(*key)}};
            // A null value is left out of the record; _setValueWithUndo reads a missing entry back
            // as null.
            if (!old.isNull()) record["value"] = old;
            // The block holds the node weakly, so the undo stack does not keep a removed node
            // alive, and running the block after the node is gone does nothing.
            std::weak_ptr<fnd::Object> weak = weak_from_this();
            um->registerUndoWithTarget(this, [weak, record] {
                if (auto self = std::static_pointer_cast<ComQuenlarFxDBXNode>(weak.lock())) self->_setValueWithUndo(record);
            });
        }
    }
    // Called after this method has released its lock, since the report runs code of the UI, the
    // owner and notification observers.
    paramChanged(value, old, *key);
}

// Replays a record. With "key" the value goes through setValueForKey, which registers the value it
// replaces in turn, giving redo something to restore. With "keyPath" it is stored silently, with
// neither undo nor report.
void ComQuenlarFxDBXNode::_setValueWithUndo(const fnd::Dictionary& record) {
    auto value = record.find("value");
    const fnd::Value v = value == record.end() ? fnd::Value() : value->second;
    if (auto k = record.find("key"); k != record.end() && k->second.isString()) {
        setValueForKey(v, *k->second.string());
    } else if (auto p = record.find("keyPath"); p != record.end() && p->second.isString()) {
        std::lock_guard<std::recursive_mutex> g(lock_);
        setProperty(*p->second.string(), v);
    } else {
        DBX_LOG("No key specified");
    }
}

void ComQuenlarFxDBXNode::startTrackingParameter(const std::string& key) {
    // Undo is switched off for the whole node, not just this key, so the many values of a drag
    // leave no steps. A matching endTrackingParameter has to follow to switch it on again.
    trackStartValue_ = valueForKey(key);
    undoEnabled_ = false;
}

void ComQuenlarFxDBXNode::endTrackingParameter(const std::string& key) {
    // If "mix" began at 1.0 and was dragged to 0.4, this saves 0.4, puts 1.0 back, enables undo
    // and sets 0.4 again, so the record holds 1.0. Both sets are reported through paramChanged.
    const fnd::Value final = valueForKey(key);
    setValueForKey(trackStartValue_, key);  // not registered
    undoEnabled_ = true;
    setValueForKey(final, key);  // one undo step from the start value
}

void ComQuenlarFxDBXNode::paramChanged(const fnd::Value& newValue, const fnd::Value& oldValue,
                                       const std::string& keyPath) {
    fnd::UndoManager* um = undoManager();
    if (um != nullptr && (um->isUndoing() || um->isRedoing())) {
        // One handling for a burst of changes made by one undo or redo: the last one, 0.1 s later.
        fnd::RunLoop& loop = fnd::RunLoop::main();
        // Withdraws pending requests for this node whatever key they were for, so a burst that
        // touches several keys ends in one report, for the last key.
        loop.cancelPreviousPerformRequestsWithTarget(this);
        scheduledFinalize_ = true;
        fnd::Dictionary record{{"keyPath", fnd::Value(keyPath)}};
        if (!newValue.isNull()) record["newValue"] = newValue;
        if (!oldValue.isNull()) record["oldValue"] = oldValue;
        std::weak_ptr<fnd::Object> weak = weak_from_this();
        loop.performSelector(this, "_finalizeUndoRedo:", [weak, record] {
            if (auto self = std::static_pointer_cast<ComQuenlarFxDBXNode>(weak.lock())) self->_finalizeUndoRedo(record);
        }, 0.1);
        return;
    }
    // The UI is brought up to date first, then the owner hears of the change, and observers of the
    // notification come last.
    updateUIWithValue(newValue, keyPath);
    nodeChanged(*this, keyPath, newValue, oldValue);
    fnd::Dictionary info{{"paramKey", fnd::Value(keyPath)}};
    // Null values are left out, so an observer has to treat a missing entry as null.
    if (!newValue.isNull()) info["newValue"] = newValue;
    if (!oldValue.isNull()) info["oldValue"] = oldValue;
    fnd::NotificationCenter::defaultCenter().postNotificationName(kDBXNodeParameterChangedNotification, this,
                                                                  std::move(info));
}

void ComQuenlarFxDBXNode::_finalizeUndoRedo(const fnd::Dictionary& record) {
    // Cleared before the report, because paramChanged may schedule a new request and set the flag
    // again. Clearing it afterwards would hide that request from the destructor.
    scheduledFinalize_ = false;
    auto get = [&](const char* k) {
        auto it = record.find(k);
        return it == record.end() ? fnd::Value() : it->second;
    };
    paramChanged(get("newValue"), get("oldValue"), get("keyPath").stringValue());
}

void ComQuenlarFxDBXNode::nodeChanged(ComQuenlarFxDBXNode& node, const std::string& key, const fnd::Value& newValue,
                                      const fnd::Value& oldValue) {
    // Forwards the node that changed, which need not be this one, so owners further up still learn
    // where the change began.
    auto o = owner_.lock();
    if (auto* own = dynamic_cast<ComQuenlarFxDBXNodeOwner*>(o.get())) own->nodeChanged(node, key, newValue, oldValue);
}

// ---- time ------------------------------------------------------------------------------------

CMTime ComQuenlarFxDBXNode::currentTime() {
    ComQuenlarFxDBXNodeControllerApi* c = controller();
    // Without a controller the result is time zero, which a caller cannot tell from a viewer
    // standing at the start.
    return c ? c->currentViewerTime() : kCMTimeZero;
}

void ComQuenlarFxDBXNode::gotoTime(CMTime time) {
    if (ComQuenlarFxDBXNodeControllerApi* c = controller()) c->viewerGotoTime(time);
}

std::int64_t ComQuenlarFxDBXNode::sampleNumberAtTime(CMTime time) {
    auto o = owner_.lock();
    auto* own = dynamic_cast<ComQuenlarFxDBXNodeOwner*>(o.get());
    ComQuenlarFxDBXVideoSource* vs = own ? own->videoSource() : nullptr;
    // Returns -1 when there is no owner or the owner has no video source, which keeps this case
    // apart from sample 0.
    return vs ? vs->sampleNumberAtTime(time) : -1;
}

CMTime ComQuenlarFxDBXNode::timeAtSampleNumber(std::int64_t n) {
    auto o = owner_.lock();
    auto* own = dynamic_cast<ComQuenlarFxDBXNodeOwner*>(o.get());
    ComQuenlarFxDBXVideoSource* vs = own ? own->videoSource() : nullptr;
    return vs ? vs->timeAtSampleNumber(n) : kCMTimeZero;
}

// ---- tracks ----------------------------------------------------------------------------------

void ComQuenlarFxDBXNode::setAnimations(std::optional<fnd::Dictionary> animations) {
    // The order matters: old tracks lose their delegate before new ones gain it. The new
    // dictionary often shares tracks with the old one, as when animationForKey adds an entry, and
    // clearing last would disconnect the tracks that stay.
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (animations_)
        for (auto& [k, v] : *animations_)
            if (auto t = v.objectAs<ComQuenlarFxDBXAnimation>(); t && t->delegate() == this) t->setDelegate(nullptr);
    animations_ = std::move(animations);
    if (animations_)
        for (auto& [k, v] : *animations_)
            if (auto t = v.objectAs<ComQuenlarFxDBXAnimation>()) t->setDelegate(this);
}

DBXAnimationPtr ComQuenlarFxDBXNode::animationForKey(const std::string* key, bool createIfNecessary) {
    // Returns the track for the key, or makes one if asked and allowed. An entry that is not an
    // animation yields null and is not replaced.
    if (key == nullptr) return nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (animations_)
            if (auto it = animations_->find(*key); it != animations_->end())
                return it->second.objectAs<ComQuenlarFxDBXAnimation>();
    }
    if (!createIfNecessary || !allowCreateAnimationForKey(*key)) return nullptr;
    DBXAnimationPtr track = getNewAnimationForKey(*key);
    if (!track) return nullptr;
    track->setDelegate(this);
    // The track is added to a copy of the dictionary and set as a whole, so setValueForKey sees
    // the old set and undo can restore it. The copy shares the existing track objects.
    fnd::Dictionary next = animations_ ? *animations_ : fnd::Dictionary{};
    next[*key] = fnd::Value(track);
    setValueForKey(fnd::Value(std::move(next)), "animations");
    // Named after the change, once the undo step exists.
    if (fnd::UndoManager* um = undoManager()) um->setActionName("add Animation");
    return track;
}

bool ComQuenlarFxDBXNode::deleteAnimationForKey(const std::string* key) {
    if (key == nullptr) return false;
    bool hadTrack = false;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        hadTrack = animations_ && animations_->count(*key) != 0;
    }
    if (hadTrack) {
        fnd::Dictionary next = *animations_;
        next.erase(*key);
        setValueForKey(fnd::Value(std::move(next)), "animations");
    }
    // With the track gone the stored value would show through again, so it too is put back to its
    // default where there is one. False is returned when there was neither a track nor a default,
    // meaning nothing was changed.
    const fnd::Value def = defaultValueForKey(*key);
    if (!def.isNull()) setValueForKey(def, *key);
    if (!hadTrack && def.isNull()) return false;
    if (fnd::UndoManager* um = undoManager()) {
        const std::optional<std::string> title = titleForKey(*key);
        um->setActionName(title ? "reset '" + *title + "'" : std::string("reset Parameter"));
    }
    return true;
}

// A track edited in place has no old and new value to offer, so both are null. Code that reacts to
// values has to check for null, as the "enabled" handling in ComQuenlarFxDBXOutlineItem does.
void ComQuenlarFxDBXNode::animationChanged(ComQuenlarFxDBXAnimation&) { paramChanged({}, {}, "animations"); }

bool ComQuenlarFxDBXNode::addKeyFrameAtTime(CMTime time, const std::string& key) {
    DBXAnimationPtr track = animationForKey(&key, true);
    if (!track) return false;
    // While the track yields no value this falls back to the stored one, so a first key frame
    // captures the current setting. A track created above stays even if the key frame is not
    // added.
    const fnd::Value v = valueForKeyAtTime(key, time);
    return !v.isNull() && track->addKeyframeAtTime(time, v);
}

bool ComQuenlarFxDBXNode::deleteKeyFrameAtTime(CMTime time, const std::string& key) {
    // Passes false so that deleting a key frame does not create a track.
    DBXAnimationPtr track = animationForKey(&key, false);
    return track && track->deleteKeyframeAtTime(time);
}
