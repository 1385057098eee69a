/*
 * Passes the host's draw, mouse and key events on to a list of items and an optional context menu.
 * Drawing runs through the list forwards with the menu last, and events run backwards with the
 * menu first, so what is drawn on top is asked first. The list is fetched anew from the item
 * source for each event, except that a press keeps its list until release. Every event handler
 * first makes its object the current one, which the file-level state and the context menu
 * functions depend on.
 */
#include "osc/OSC.h"

#include <GL/gl.h>

#include <algorithm>
#include <cmath>

#include "appkit/NSMenu.h"
#include "foundation/notification.h"
#include "fxplug/FxHostAPI.h"
#include "misc/Log.h"
#include "osc/OSCMenu.h"

namespace {

// On-screen-control work runs on the main thread only, so plain statics do.
ComQuenlarFxOSC* gCurrent = nullptr;
// Last position from a mouse event; key events leave it alone although they carry coordinates.
NSPoint gMouse{0, 0};
NSRect gViewFrame{};

}  // namespace

ComQuenlarFxOSCItem::~ComQuenlarFxOSCItem() = default;

ComQuenlarFxOSC::ComQuenlarFxOSC(PROAPIAccessing* apiManager, ItemSource items)
    : api_(apiManager), items_(std::move(items)) {}

ComQuenlarFxOSC::~ComQuenlarFxOSC() {
    // Without this, backScalingFactor and runContextMenu could follow a dangling pointer.
    if (gCurrent == this) gCurrent = nullptr;
}

ComQuenlarFxOSC* ComQuenlarFxOSC::current() { return gCurrent; }
NSPoint ComQuenlarFxOSC::currentMouse() { return gMouse; }
NSRect ComQuenlarFxOSC::playerModuleViewFrame() { return gViewFrame; }

bool ComQuenlarFxOSC::inSelectionPass() {
    // Preset, so that a query which writes nothing reads as ordinary drawing.
    GLint mode = GL_RENDER;
    glGetIntegerv(GL_RENDER_MODE, &mode);
    return mode == GL_SELECT;
}

double ComQuenlarFxOSC::backScalingFactor() {
    if (gCurrent == nullptr || gCurrent->api_ == nullptr) return 1;
    auto* osc = gCurrent->api_->apiFor<FxOnScreenControlAPI_v2>();
    const double s = osc ? osc->backingScaleFactor() : 0;
    // The comparison also rejects NaN. Callers can divide by the result, since it is always
    // positive and finite.
    return s > 0 && std::isfinite(s) ? s : 1;
}

// Time as a frame number, possibly fractional. Up to host version 3.0 (3 · 10 + 0 = 30), or
// without a capabilities object, the host's own frame value is used. Later versions divide seconds
// by the frame duration: 2 s at 0.04 s per frame gives 50.
double ComQuenlarFxOSC::frameForTime(FxTime time) const {
    auto* caps = api_ ? api_->apiFor<FxHostCapabilities>() : nullptr;
    if (!caps || caps->majorVersion() * 10 + caps->minorVersion() <= 30) return time.frame;
    auto* timing = api_->apiFor<FxTimingAPI_v3>();
    if (!timing || !time.time) return 0;
    CMTime duration{};
    // out refers to duration, so the host's answer is read from duration afterwards.
    FxTime out = FxTimeWithCMTime(&duration);
    timing->frameDuration(&out);
    const double d = CMTimeGetSeconds(duration);
    return d > 0 ? CMTimeGetSeconds(*time.time) / d : 0;
}

void ComQuenlarFxOSC::enter() { gCurrent = this; }

void ComQuenlarFxOSC::refreshViewFrame() {
    // Cleared first, so each early return below leaves an empty rectangle instead of that of an
    // earlier draw.
    gViewFrame = NSRect{};
    auto* osc = api_ ? api_->apiFor<FxOnScreenControlAPI_v2>() : nullptr;
    auto viewer = osc ? osc->viewer() : nullptr;
    if (!viewer) return;
    auto module = viewer->perform("playerVideoModule").objectAs<FxHostObject>();
    if (!module || !module->respondsToSelector("viewFrame")) return;
    const fnd::Value frame = module->perform("viewFrame");
    const fnd::Array* r = frame.array();
    // Expects x, y, width and height, in this order.
    if (r == nullptr || r->size() != 4) return;
    gViewFrame = {{(*r)[0].doubleValue(), (*r)[1].doubleValue()}, {(*r)[2].doubleValue(), (*r)[3].doubleValue()}};
}

// Attaches the menu to the current object and returns at once; the choice arrives through later
// mouse events. A null menu leaves an open one in place.
std::shared_ptr<ComQuenlarFxOSCMenu> ComQuenlarFxOSC::runContextMenu(std::shared_ptr<ComQuenlarFxOSCMenu> menu,
                                                                     NSPoint position) {
    if (gCurrent == nullptr) {
        DXLOG("no current osc in place");
        return nullptr;
    }
    if (!menu) return nullptr;
    menu->setPosition(position);
    // Running the menu that is already open just moves it, with no notification that tracking
    // ended.
    if (gCurrent->contextMenu_ != menu) gCurrent->closeContextMenu();
    gCurrent->contextMenu_ = menu;
    return menu;
}

void ComQuenlarFxOSC::closeContextMenu() {
    // The member is emptied before observers hear of it, so they find no open menu and may start
    // another. The local reference keeps the closed menu alive while its pointer is being passed.
    const auto menu = std::move(contextMenu_);
    if (menu) fnd::NotificationCenter::defaultCenter().postNotificationName(NSMenuDidEndTrackingNotification, menu.get());
}

// The returned pointer does not own the item and the fetched list ends here, so it is valid only
// while someone else holds the item.
ComQuenlarFxOSCItem* ComQuenlarFxOSC::itemForPart(std::int32_t part, std::uint32_t modifiers) {
    if (contextMenu_)
        if (auto* item = contextMenu_->itemForPart(part, modifiers)) return item;
    const auto items = items_ ? items_() : std::vector<OSCItemPtr>{};
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        if (*it)
            if (auto* item = (*it)->itemForPart(part, modifiers)) return item;
    return nullptr;
}

void ComQuenlarFxOSC::drawOSC(std::int32_t, std::int32_t, std::int32_t activePart, FxTime time) {
    enter();
    // Must come before the items draw, since they can ask for the frame through
    // playerModuleViewFrame.
    refreshViewFrame();
    const auto items = items_ ? items_() : std::vector<OSCItemPtr>{};
    for (const auto& item : items)
        if (item) item->drawWithActivePart(activePart, time);
    // The context menu lies over everything.
    if (contextMenu_) contextMenu_->drawWithActivePart(activePart, time);
    // In a selection pass, what is drawn later would otherwise count as a hit on the last part
    // named here. Outside that pass OpenGL ignores the call.
    glLoadName(osc_parts::kNone);
}

void ComQuenlarFxOSC::mouseDown(double x, double y, std::int32_t part, std::uint32_t modifiers, bool* force,
                                FxTime time) {
    enter();
    gMouse = {x, y};
    // A click outside an open context menu closes it.
    if (contextMenu_ && !contextMenu_->itemForPart(part, modifiers)) {
        // The click is not used up: with the menu gone it goes on to the items below.
        closeContextMenu();
        if (force) *force = true;
    }
    // The raw pointer is dropped before the list that keeps its target alive.
    tracking_ = nullptr;
    trackingKeep_.clear();
    menuPressed_ = contextMenu_ != nullptr;
    if (menuPressed_) {
        contextMenu_->mouseDown({x, y}, part, modifiers, force, time);
        return;
    }
    // tracking_ is a raw pointer, possibly to something inside an item. Holding the list keeps it
    // valid until release, even if the item source returns different items during the drag.
    trackingKeep_ = items_ ? items_() : std::vector<OSCItemPtr>{};
    for (auto it = trackingKeep_.rbegin(); it != trackingKeep_.rend() && !tracking_; ++it)
        if (*it) tracking_ = (*it)->itemForPart(part, modifiers);
    if (tracking_) {
        tracking_->mouseDown({x, y}, part, modifiers, force, time);
        return;
    }
    // Nobody claimed the part, so each item is offered the press, topmost first. The one that
    // accepts gets the drags and the release too.
    for (auto it = trackingKeep_.rbegin(); it != trackingKeep_.rend(); ++it)
        if (*it && (*it)->mouseDown({x, y}, part, modifiers, force, time)) {
            tracking_ = it->get();
            return;
        }
}

void ComQuenlarFxOSC::mouseDragged(double x, double y, std::int32_t part, std::uint32_t modifiers, bool* force,
                                   FxTime time) {
    enter();
    gMouse = {x, y};
    // If the menu that took the press has closed meanwhile, the drag goes nowhere, because such a
    // press leaves tracking_ null.
    if (menuPressed_ && contextMenu_) {
        contextMenu_->mouseDragged({x, y}, part, modifiers, force, time);
        return;
    }
    if (tracking_) tracking_->mouseDragged({x, y}, part, modifiers, force, time);
}

void ComQuenlarFxOSC::mouseUp(double x, double y, std::int32_t part, std::uint32_t modifiers, bool* force,
                              FxTime time) {
    enter();
    gMouse = {x, y};
    if (menuPressed_ && contextMenu_) {
        menuPressed_ = false;
        // The item's action may close or replace the menu during the call below; this reference
        // keeps it alive until the call returns.
        auto menu = contextMenu_;
        // A release that performed an item's action (or fell outside the menu) ends the context menu.
        if (!menu->mouseUp({x, y}, part, modifiers, force, time) || !menu->didDrag) {
            // Compared because the action may have opened another menu, which has to stay. A menu
            // that was merely dragged to a new place does not get here and remains open.
            if (contextMenu_ == menu) closeContextMenu();
            if (force) *force = true;
        }
        return;
    }
    if (tracking_) tracking_->mouseUp({x, y}, part, modifiers, force, time);
    tracking_ = nullptr;
    trackingKeep_.clear();
}

void ComQuenlarFxOSC::mouseMoved(double x, double y, std::int32_t part, std::uint32_t modifiers, bool* force,
                                 FxTime time) {
    enter();
    gMouse = {x, y};
    // Every item hears the move, so that hover highlights also end when the pointer leaves them.
    bool local = false;
    // Items receive a usable pointer even if the host passes null; the local value is then
    // discarded.
    bool* f = force ? force : &local;
    if (contextMenu_) contextMenu_->mouseMoved({x, y}, part, modifiers, f, time);
    const auto items = items_ ? items_() : std::vector<OSCItemPtr>{};
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        if (*it) (*it)->mouseMoved({x, y}, part, modifiers, f, time);
}

void ComQuenlarFxOSC::mouseEntered(double x, double y, std::uint32_t modifiers, bool* force, FxTime time) {
    enter();
    gMouse = {x, y};
    bool local = false;
    bool* f = force ? force : &local;
    const auto items = items_ ? items_() : std::vector<OSCItemPtr>{};
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        if (*it) (*it)->mouseEntered({x, y}, modifiers, f, time);
}

void ComQuenlarFxOSC::mouseExited(double x, double y, std::uint32_t modifiers, bool* force, FxTime time) {
    enter();
    gMouse = {x, y};
    bool local = false;
    bool* f = force ? force : &local;
    // The pointer is over no part now, so kNone lets the menu drop its hover highlight.
    if (contextMenu_) contextMenu_->mouseExited({x, y}, osc_parts::kNone, modifiers, f, time);
    const auto items = items_ ? items_() : std::vector<OSCItemPtr>{};
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        if (*it) (*it)->mouseExited({x, y}, osc_parts::kNone, modifiers, f, time);
}

// The first taker ends the search, and an open context menu is asked before the items.
bool ComQuenlarFxOSC::keyDown(double x, double y, std::uint16_t key, std::uint32_t modifiers, bool* force,
                              FxTime time) {
    enter();
    bool local = false;
    bool* f = force ? force : &local;
    if (contextMenu_ && contextMenu_->keyDown({x, y}, key, modifiers, f, time)) return true;
    const auto items = items_ ? items_() : std::vector<OSCItemPtr>{};
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        if (*it && (*it)->keyDown({x, y}, key, modifiers, f, time)) return true;
    return false;
}

// Searches afresh, with no memory of who took the key press, so another item may take the release.
bool ComQuenlarFxOSC::keyUp(double x, double y, std::uint16_t key, std::uint32_t modifiers, bool* force, FxTime time) {
    enter();
    bool local = false;
    bool* f = force ? force : &local;
    if (contextMenu_ && contextMenu_->keyUp({x, y}, key, modifiers, f, time)) return true;
    const auto items = items_ ? items_() : std::vector<OSCItemPtr>{};
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        if (*it && (*it)->keyUp({x, y}, key, modifiers, f, time)) return true;
    return false;
}
