/*
 * Turns the host's on-screen-control callbacks into event objects for one target and converts
 * points between canvas and input image. Mouse and key callbacks all end in send, which fills an
 * event with both locations, the time and the modifiers and hands it to the target together with
 * the effect. Drawing and part queries reach the target directly, and the controller passes itself
 * along so that the target can convert coordinates while it works. In an event, only the two
 * locations and the time are guarded by its lock; the other fields are plain and need outside care
 * when threads share them.
 */
#include "osc/CGRController.h"

#include <cmath>
#include <cstdio>

#include "appkit/NSApplication.h"
#include "appkit/NSEvent.h"
#include "misc/Log.h"
#include "effect/BaseEffect.h"
#include "fxplug/FxHostAPI.h"

ComQuenlarFxCGROSCDrawing::~ComQuenlarFxCGROSCDrawing() = default;
ComQuenlarFxCGROSCTarget::~ComQuenlarFxCGROSCTarget() = default;

// The lock can't be copied, so the new event gets its own and takes the values through assignment.
ComQuenlarFxOSCEvent::ComQuenlarFxOSCEvent(const ComQuenlarFxOSCEvent& o) { *this = o; }

ComQuenlarFxOSCEvent& ComQuenlarFxOSCEvent::operator=(const ComQuenlarFxOSCEvent& o) {
    if (this == &o) return *this;
    NSPoint canvas, image;
    FxTime t;
    {
        // The source's lock is released before this event's lock is taken. Holding both could
        // deadlock when two threads assign a pair of events to each other.
        std::lock_guard<std::mutex> g(o.lock_);
        canvas = o.locationInCanvas_;
        image = o.locationInInputImage_;
        t = o.time_;
    }
    keyCode = o.keyCode;
    eventType = o.eventType;
    modifierFlags = o.modifierFlags;
    window = o.window;
    drawing = o.drawing;
    std::lock_guard<std::mutex> g(lock_);
    locationInCanvas_ = canvas;
    locationInInputImage_ = image;
    time_ = t;
    return *this;
}

// Both locations and the time keep their defaults here; the caller sets them afterwards.
std::optional<ComQuenlarFxOSCEvent> ComQuenlarFxOSCEvent::eventWithNSEvent(const NSEvent* event) {
    if (!event) {
        DXLOG("event = nil");
        return std::nullopt;
    }
    ComQuenlarFxOSCEvent e;
    e.eventType = long(event->type());
    e.modifierFlags = std::uint64_t(event->modifierFlags());
    e.window = event->window();
    // AppKit defines a key code only for key events, so other types keep the field's default.
    if (e.eventType == kOSCEventKeyDown || e.eventType == kOSCEventKeyUp) e.keyCode = event->keyCode();
    return e;
}

// Each accessor locks for itself, so two calls in a row can straddle a write from another thread.
// Copying the event reads both locations and the time under one lock.
NSPoint ComQuenlarFxOSCEvent::locationInCanvas() const {
    std::lock_guard<std::mutex> g(lock_);
    return locationInCanvas_;
}
void ComQuenlarFxOSCEvent::setLocationInCanvas(NSPoint p) {
    std::lock_guard<std::mutex> g(lock_);
    locationInCanvas_ = p;
}
NSPoint ComQuenlarFxOSCEvent::locationInInputImage() const {
    std::lock_guard<std::mutex> g(lock_);
    return locationInInputImage_;
}
void ComQuenlarFxOSCEvent::setLocationInInputImage(NSPoint p) {
    std::lock_guard<std::mutex> g(lock_);
    locationInInputImage_ = p;
}
FxTime ComQuenlarFxOSCEvent::time() const {
    std::lock_guard<std::mutex> g(lock_);
    return time_;
}
void ComQuenlarFxOSCEvent::setTime(FxTime t) {
    std::lock_guard<std::mutex> g(lock_);
    time_ = t;
}

std::string ComQuenlarFxOSCEvent::description() const {
    const NSPoint p = locationInInputImage();
    char buf[160];
    // The size limit cuts the text off when very large coordinates print hundreds of digits.
    std::snprintf(buf, sizeof buf, "type: %ld, %ld, (%f/%f)", eventType, long(modifierFlags), p.x, p.y);
    return buf;
}

ComQuenlarFxOSCCGRController::ComQuenlarFxOSCCGRController(PROAPIAccessing* apiManager,
                                                           ComQuenlarFxCGROSCTarget* target)
    : api_(apiManager), target_(target) {}

// Gives the bits AppKit uses in its own modifier flags, so a handler tests events from either
// source alike. Shift with command gives 0x20000 | 0x100000 = 0x120000; bits not listed are
// dropped.
std::uint64_t ComQuenlarFxOSCCGRController::convertModifiers(std::uint32_t m) {
    std::uint64_t flags = 0;
    if (m & kFxModifierKey_CAPS_LOCK) flags |= 0x10000;
    if (m & kFxModifierKey_SHIFT) flags |= 0x20000;
    if (m & kFxModifierKey_CONTROL) flags |= 0x40000;
    if (m & kFxModifierKey_OPTION) flags |= 0x80000;
    if (m & kFxModifierKey_COMMAND) flags |= 0x100000;
    return flags;
}

ComQuenlarFxBaseEffect* ComQuenlarFxOSCCGRController::effect() const {
    return ComQuenlarFxBaseEffect::effectForApiManager(api_);
}

ComQuenlarFxOSCItem* ComQuenlarFxOSCCGRController::itemForPart(std::int32_t part, std::uint32_t modifiers) {
    return target_ && target_->containsOSCPart(part, modifiers, effect()) ? this : nullptr;
}

void ComQuenlarFxOSCCGRController::drawWithActivePart(std::int32_t activePart, FxTime) {
    if (!target_) return;
    fnd::Dictionary options;
    options["activePart"] = fnd::Value(std::int64_t(activePart));
    options["selectionPass"] = fnd::Value(ComQuenlarFxOSC::inSelectionPass());
    target_->drawOSCwithEffect(effect(), this, options);
}

// True means that a target was there, not that it used the event. The event lives on this stack
// frame, so a target that wants it later must copy it, and the copy still points to this
// controller through its drawing field.
bool ComQuenlarFxOSCCGRController::send(long type, NSPoint p, std::uint16_t key, std::uint32_t modifiers, FxTime time) {
    if (!target_) return false;
    ComQuenlarFxOSCEvent e;
    e.eventType = type;
    e.keyCode = key;
    e.modifierFlags = convertModifiers(modifiers);
    e.setLocationInCanvas(p);
    e.setLocationInInputImage(viewToImagePt(p));
    e.setTime(time);
    e.window = NSApp()->mainWindow();
    e.drawing = this;
    target_->handleOSCEvent(e, effect());
    return true;
}

// The part number goes no further, so the target has to work from the locations, and the force
// flag stays as the caller set it. This holds for the other mouse callbacks too. They pass key
// code 0, which is also a real key on the Mac, so handlers must check the event type first.
bool ComQuenlarFxOSCCGRController::mouseDown(NSPoint p, std::int32_t, std::uint32_t m, bool*, FxTime t) {
    return send(kOSCEventLeftMouseDown, p, 0, m, t);
}
bool ComQuenlarFxOSCCGRController::mouseDragged(NSPoint p, std::int32_t, std::uint32_t m, bool*, FxTime t) {
    return send(kOSCEventLeftMouseDragged, p, 0, m, t);
}
bool ComQuenlarFxOSCCGRController::mouseUp(NSPoint p, std::int32_t, std::uint32_t m, bool*, FxTime t) {
    return send(kOSCEventLeftMouseUp, p, 0, m, t);
}
bool ComQuenlarFxOSCCGRController::mouseMoved(NSPoint p, std::int32_t, std::uint32_t m, bool*, FxTime t) {
    return send(kOSCEventMouseMoved, p, 0, m, t);
}
bool ComQuenlarFxOSCCGRController::mouseEntered(NSPoint p, std::uint32_t m, bool*, FxTime t) {
    return send(kOSCEventMouseEntered, p, 0, m, t);
}
bool ComQuenlarFxOSCCGRController::mouseExited(NSPoint p, std::int32_t, std::uint32_t m, bool*, FxTime t) {
    return send(kOSCEventMouseExited, p, 0, m, t);
}
bool ComQuenlarFxOSCCGRController::keyDown(NSPoint p, std::uint16_t key, std::uint32_t m, bool*, FxTime t) {
    return send(kOSCEventKeyDown, p, key, m, t);
}
bool ComQuenlarFxOSCCGRController::keyUp(NSPoint p, std::uint16_t key, std::uint32_t m, bool*, FxTime t) {
    return send(kOSCEventKeyUp, p, key, m, t);
}

namespace {

// Folds a missing manager into a null result, so callers test one pointer.
FxOnScreenControlAPI_v2* oscAPI(PROAPIAccessing* api) { return api ? api->apiFor<FxOnScreenControlAPI_v2>() : nullptr; }

}  // namespace

NSRect ComQuenlarFxOSCCGRController::viewBounds() const {
    auto* osc = oscAPI(api_);
    NSRect r{};
    if (osc) osc->objectBounds(&r.origin.x, &r.origin.y, &r.size.width, &r.size.height);
    return r;
}

// The frame in document space: its pixels, with the origin at the frame's centre.
NSRect ComQuenlarFxOSCCGRController::imageBounds() const {
    auto* osc = oscAPI(api_);
    if (!osc) return {};
    const NSRect v = viewBounds();
    double x0, y0, x1, y1;
    osc->convertPointFromSpace(kFxDrawingCoordinates_CANVAS, v.origin.x, v.origin.y, kFxDrawingCoordinates_DOCUMENT,
                               &x0, &y0);
    osc->convertPointFromSpace(kFxDrawingCoordinates_CANVAS, v.origin.x + v.size.width, v.origin.y + v.size.height,
                               kFxDrawingCoordinates_DOCUMENT, &x1, &y1);
    // The absolute values keep the size positive when an axis runs the other way. Corners at
    // (-960, -540) and (960, 540) give 1920 by 1080.
    return {{0, 0}, {std::abs(x1 - x0), std::abs(y1 - y0)}};
}

// Image points count from the frame's corner and document points from its centre, hence the shift
// by half the size before converting. In a 1920 by 1080 frame, (0, 0) becomes (-960, -540).
// Without the host's API the point comes back unchanged.
NSPoint ComQuenlarFxOSCCGRController::imageToViewPt(NSPoint p) const {
    auto* osc = oscAPI(api_);
    if (!osc) return p;
    const NSRect image = imageBounds();
    NSPoint out;
    osc->convertPointFromSpace(kFxDrawingCoordinates_DOCUMENT, p.x - image.size.width / 2, p.y - image.size.height / 2,
                               kFxDrawingCoordinates_CANVAS, &out.x, &out.y);
    return out;
}

// The reverse order of imageToViewPt: convert first, then shift, so document (0, 0) becomes (960,
// 540) in that frame.
NSPoint ComQuenlarFxOSCCGRController::viewToImagePt(NSPoint p) const {
    auto* osc = oscAPI(api_);
    if (!osc) return p;
    const NSRect image = imageBounds();
    NSPoint doc;
    osc->convertPointFromSpace(kFxDrawingCoordinates_CANVAS, p.x, p.y, kFxDrawingCoordinates_DOCUMENT, &doc.x, &doc.y);
    return {doc.x + image.size.width / 2, doc.y + image.size.height / 2};
}

// The host's spaces differ by scale and offset, so three points fix the affine map.
NSAffineTransformStruct ComQuenlarFxOSCCGRController::imageToViewTransform() const {
    // The images of the unit points minus the image of the origin are the matrix columns. With o =
    // (100, 50), ex = (100.5, 50) and ey = (100, 50.5) the result is {0.5, 0, 0, 0.5, 100, 50}. It
    // is a snapshot, to be fetched again after the canvas is zoomed or panned.
    const NSPoint o = imageToViewPt({0, 0}), ex = imageToViewPt({1, 0}), ey = imageToViewPt({0, 1});
    return {ex.x - o.x, ex.y - o.y, ey.x - o.x, ey.y - o.y, o.x, o.y};
}

NSAffineTransformStruct ComQuenlarFxOSCCGRController::viewToImageTransform() const {
    // Probed in its own direction instead of inverting the other matrix, so no determinant is
    // divided by.
    const NSPoint o = viewToImagePt({0, 0}), ex = viewToImagePt({1, 0}), ey = viewToImagePt({0, 1});
    return {ex.x - o.x, ex.y - o.y, ey.x - o.x, ey.y - o.y, o.x, o.y};
}
