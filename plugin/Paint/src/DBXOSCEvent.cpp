/*
 * Wraps native events for the canvas and describes what an event hit. eventWithNSEvent copies the
 * type, modifiers and window, adds key data or a running press number according to the type, and
 * does not fill in the image location. A hit info pairs a node with a part and carries a small
 * dictionary in which a drag keeps its starting state between events.
 */
#include "paint/DBXOSCEvent.h"

#include <cstdio>

#include "misc/Log.h"
#include "paint/DBXNode.h"

namespace {
// Main thread only, like the events it numbers.
std::int64_t gMouseDownCount = 0;

// Text beyond 255 characters is cut to fit the buffer. Arguments pass through C varargs, so they
// have to match the format exactly.
std::string format(const char* fmt, auto... args) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}
}  // namespace

DBXOSCEventPtr ComQuenlarFxDBXOSCEvent::eventWithNSEvent(const NSEvent* event) {
    if (event == nullptr) {
        DXLOG("event = nil");
        return nullptr;
    }
    auto e = std::make_shared<ComQuenlarFxDBXOSCEvent>();
    e->eventType_ = std::uint64_t(event->type());
    e->modifierFlags_ = std::uint64_t(event->modifierFlags());
    e->window_ = event->window();
    // Key data is read for key events alone, since AppKit raises an exception when other events
    // are asked for it.
    switch (e->eventType_) {
    case kDBXOSCKeyDown:
    case kDBXOSCKeyUp:
        e->keyCode_ = event->keyCode();
        e->characters_ = event->characters();
        break;
    case kDBXOSCLeftMouseDown:
    case kDBXOSCRightMouseDown:
        // Incremented first, so the first press is number 1 and a latest count of 0 means no press
        // yet. An event whose number is below the latest has been followed by another press.
        e->mouseDownCount_ = ++gMouseDownCount;
        break;
    default:
        break;
    }
    return e;
}

std::int64_t ComQuenlarFxDBXOSCEvent::latestMouseDownCount() { return gMouseDownCount; }

std::string ComQuenlarFxDBXOSCEvent::description() const {
    return format("type: %ld, %ld, (%f/%f)", long(eventType_), long(modifierFlags_), locationInInputImage_.x,
                  locationInInputImage_.y);
}

DBXHitPartInfoPtr ComQuenlarFxDBXHitPartInfo::infoWithNode(const std::shared_ptr<ComQuenlarFxDBXNode>& node) {
    auto info = std::make_shared<ComQuenlarFxDBXHitPartInfo>();
    info->node_ = node;
    return info;
}

std::string ComQuenlarFxDBXHitPartInfo::description() const {
    std::shared_ptr<ComQuenlarFxDBXNode> n = node();
    // The temporary string behind c_str() lives until the whole expression ends, so the pointer is
    // valid during the call.
    return format("%s: %ld", n ? n->description().c_str() : "(null)", long(partID_));
}

std::shared_ptr<ComQuenlarFxDBXNode> ComQuenlarFxDBXHitPartInfo::node() const {
    // Copies the shared pointer under the lock, so the caller's node stays alive even if setNode
    // replaces it meanwhile.
    std::lock_guard<std::mutex> g(lock_);
    return node_;
}
void ComQuenlarFxDBXHitPartInfo::setNode(const std::shared_ptr<ComQuenlarFxDBXNode>& node) {
    std::lock_guard<std::mutex> g(lock_);
    node_ = node;
}

void ComQuenlarFxDBXHitPartInfo::setDragInfo(const fnd::Value& value, const std::string& key) {
    // An empty key is ignored and a null value removes the entry, so null from dragInfoForKey
    // means that nothing is stored.
    if (key.empty()) return;
    if (value.isNull())
        dragInfo_.erase(key);
    else
        dragInfo_[key] = value;
}

fnd::Value ComQuenlarFxDBXHitPartInfo::dragInfoForKey(const std::string& key) const {
    auto it = dragInfo_.find(key);
    return it == dragInfo_.end() ? fnd::Value() : it->second;
}
