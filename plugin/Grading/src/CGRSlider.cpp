/*
 * Maps a value to a point along the track and back with two inverse functions, on which drawing,
 * hit testing and dragging all rest. A press records which part was hit; the first drag event then
 * runs its own event loop until the button is released, and both rely on that recorded part.
 * Mouse, scroll and control-surface input change the value and then queue the action on the main
 * thread, so the target runs after the input handler has returned. A continuous slider sends at
 * every step of a drag or scroll, any other keeps a flag until the gesture ends. A small numeric
 * text field follows at the end.
 */
#include "grading/CGRSlider.h"

#include <cmath>

#include "appkit/NSApplication.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSWindow.h"
#include "foundation/run_loop.h"

namespace {

constexpr const char* kRippleClass = "ComQuenlarFxTangentRippleIOHIDDevice";

fnd::Value entry(const fnd::Dictionary& d, const char* key) {
    auto it = d.find(key);
    return it == d.end() ? fnd::Value() : it->second;
}

// v cut towards zero to a multiple of q. A value that is a multiple up to rounding (0.6 for q 0.001)
// keeps that multiple: a bare fmod would cut it a whole step lower.
double quantised(double v, double q) {
    // 0.6237 in steps of 0.01 is 62.37 steps and is cut to 62, giving 0.62. A quotient such as
    // 599.9999999 lies within 1e-6 of 600 and counts as 600. Negative values are cut towards zero
    // too.
    const double n = v / q, r = std::round(n);
    return (std::abs(n - r) < 1e-6 ? r : std::trunc(n)) * q;
}

}  // namespace

ComQuenlarFxCGRSlider::ComQuenlarFxCGRSlider(NSRect frame) : NSSlider(frame) { init_(); }

// Runs from the constructor and again from awakeFromNib, so a default value set before
// awakeFromNib is lost. In the constructor there is normally no window yet, which is why
// viewDidMoveToWindow asks for mouse-moved events again.
void ComQuenlarFxCGRSlider::init_() {
    currPart_ = PartNone;
    scrollValue_ = 0;
    mustSendActionOnMouseUp_ = false;
    allowHighResDragging_ = true;
    allowsScrollWheel_ = false;
    defaultValue_ = kNoDefault;
    highResDragScale_ = 0.1;
    // A scroll distance of 100 moves the value by 2 % of the range.
    scrollWheelDragScale_ = 0.0002;
    if (NSWindow* w = window()) w->setAcceptsMouseMovedEvents(true);
}

void ComQuenlarFxCGRSlider::awakeFromNib() {
    init_();
    updateToolTips();
}

void ComQuenlarFxCGRSlider::viewDidMoveToWindow() {
    if (NSWindow* w = window()) w->setAcceptsMouseMovedEvents(true);
    updateTrackingAreas();
}

// Fewer than two colours make no gradient, and the track is then drawn in the plain fill colour.
void ComQuenlarFxCGRSlider::setTrackColors(std::vector<NSColor::Ref> c) {
    trackColors_ = std::move(c);
    setNeedsDisplay(true);
}
void ComQuenlarFxCGRSlider::setTrackFillColor(NSColor::Ref c) {
    trackFillColor1_ = std::move(c);
    setNeedsDisplay(true);
}
void ComQuenlarFxCGRSlider::setTrackFrameColor(NSColor::Ref c) {
    trackFrameColor_ = std::move(c);
    setNeedsDisplay(true);
}
void ComQuenlarFxCGRSlider::setKnobImage(std::shared_ptr<NSImage> i) {
    knobImage_ = std::move(i);
    setNeedsDisplay(true);
}
void ComQuenlarFxCGRSlider::setKnobFillColor(NSColor::Ref c) {
    knobFillColor_ = std::move(c);
    setNeedsDisplay(true);
}
void ComQuenlarFxCGRSlider::setDefaultValue(double v) {
    defaultValue_ = v;
    setNeedsDisplay(true);
}
// Keeps a copy because the tool-tip rectangle asks stringForToolTip for its text, and that returns
// the copy.
void ComQuenlarFxCGRSlider::setToolTip(const std::string& s) {
    NSView::setToolTip(s);
    toolTipS_ = s;
}

// ---- geometry --------------------------------------------------------------------------------

double ComQuenlarFxCGRSlider::thickness() const {
    switch (controlSize()) {
        case NSControlSizeRegular: return 16;
        case NSControlSizeSmall: return 12;
        case NSControlSizeMini: return 8;
        default: return 0;
    }
}

NSRect ComQuenlarFxCGRSlider::trackBounds() const {
    NSRect r = bounds();
    const double t = thickness();
    if (horizontal()) {
        r.origin.y += (r.size.height - t) / 2;
        r.size.height = t;
        r.origin.x += 2;
        r.size.width -= 4 + 1;
    } else {
        r.origin.x += (r.size.width - t) / 2;
        r.size.width = t;
        r.origin.y += 2;
        r.size.height -= 4 + 1;
    }
    r = NSIntegralRect(r);
    r.origin.x += 0.5;
    r.origin.y += 0.5;
    return r;
}

// The usable length stops 2 points short of each track end. For a track from 2.5 with length 125
// and a range of 0.01 to 1, the minimum falls at 4.5, the maximum at 125.5 and 0.505 at 65. A
// flipped vertical slider is mirrored so its minimum stays at the bottom. The range must not be
// empty, as its width is the divisor.
double ComQuenlarFxCGRSlider::positionFromValue(double v) const {
    const NSRect t = trackBounds();
    const double s = (horizontal() ? t.origin.x : t.origin.y) + 2;
    const double L = (horizontal() ? t.size.width : t.size.height) - 4;
    const double f = (v - minValue()) * L / (maxValue() - minValue());
    return !horizontal() && isFlipped() ? s + L - f : s + f;
}

// The exact inverse of positionFromValue; a change to the insets or the mirroring must be made in
// both. The result is not limited here, so a point beyond the track gives a value outside the
// range.
double ComQuenlarFxCGRSlider::valueFromPosition(double p) const {
    const NSRect t = trackBounds();
    const double s = (horizontal() ? t.origin.x : t.origin.y) + 2;
    const double L = (horizontal() ? t.size.width : t.size.height) - 4;
    const double u = !horizontal() && isFlipped() ? s + L - p : p - s;
    return minValue() + (maxValue() - minValue()) * u / L;
}

// The first source that applies decides: the delegate, then the image, then the path, then the
// built-in shape. Hit testing uses this rectangle as well, so the part that can be grabbed follows
// what is configured.
NSRect ComQuenlarFxCGRSlider::knobBounds() const {
    const double p = positionFromValue(doubleValue());
    auto* self = const_cast<ComQuenlarFxCGRSlider*>(this);
    if (delegate_ && delegate_->respondsToKnobBounds()) return delegate_->knobBoundsAtPosition(p, self);
    const NSRect t = trackBounds();
    if (knobImage_) {
        const NSSize s = knobImage_->size();
        if (horizontal()) return fnd::makeRect(p - s.width / 2, t.origin.y + t.size.height / 2 - s.height / 2, s.width, s.height);
        return fnd::makeRect(t.origin.x + t.size.width / 2 - s.width / 2, p - s.height / 2, s.width, s.height);
    }
    // The path is laid out around zero along the slider, so only that coordinate is shifted;
    // across the slider it keeps its own coordinates.
    if (knobPath_) {
        NSRect b = knobPath_->bounds();
        (horizontal() ? b.origin.x : b.origin.y) += p;
        return b;
    }
    const double over = controlSize() == NSControlSizeRegular ? 4
                        : (controlSize() == NSControlSizeSmall || controlSize() == NSControlSizeMini) ? 3 : 0;
    // A regular knob is 8 + 16 - 1 = 23 long and 6 wide, reaching 4 points over each side of the
    // track.
    const double across = 2 * over + thickness() - 1;
    NSRect k = horizontal() ? fnd::makeRect(p - 3, t.origin.y - over, 6, across)
                            : fnd::makeRect(t.origin.x - over, p - 3, across, 6);
    k.origin.x = std::floor(k.origin.x) + 0.5;
    k.origin.y = std::floor(k.origin.y) + 0.5;
    return k;
}

unsigned ComQuenlarFxCGRSlider::partAtLocationWithEvent(NSEvent& e) const {
    const NSPoint p = convertPointFromView(e.locationInWindow(), nullptr);
    // The knob is tested first because it lies over the track, and it gets 2 extra points on each
    // side to make it easier to grab.
    if (mouseInRect(p, knobBounds().insetBy(-2, -2))) return PartKnob;
    if (mouseInRect(p, trackBounds())) return PartTrack;
    return PartNone;
}

// ---- actions and events ----------------------------------------------------------------------

// Delivered on the main thread after the event handler returns; no target, no action (the responder
// chain is not searched).
void ComQuenlarFxCGRSlider::sendAction_() {
    if (!target() || action().empty()) return;
    // The block may run after the slider is gone, so it holds a weak reference and locks it before
    // touching the slider. The target is read again at that time because it may have been cleared
    // since, as the Replace Color panel does in its destructor.
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    fnd::performOnMainThread(
        [weak, this] {
            auto alive = weak.lock();
            if (!alive || !target()) return;
            target()->tryToPerform(action(), this);
        },
        false);
}

void ComQuenlarFxCGRSlider::mouseDown(NSEvent& e) {
    if (!isEnabled()) return;
    // A double-click restores the default and returns before any part is recorded, so moving the
    // mouse afterwards does not drag. Without a default it is treated as an ordinary press.
    if (e.clickCount() >= 2 && hasDefault()) {
        setDoubleValue(defaultValue_);
        sendAction_();
        return;
    }
    currPart_ = partAtLocationWithEvent(e);
    if (currPart_ == PartKnob || (currPart_ == PartTrack && allowHighResDragging_)) {
        setHighlighted(true);
        setNeedsDisplay(true);
    } else if (currPart_ == PartTrack) {
        setNeedsDisplay(true);
    }
}

void ComQuenlarFxCGRSlider::mouseDragged(NSEvent& e) {
    if (!isEnabled() || currPart_ == PartNone || (currPart_ == PartTrack && !allowHighResDragging_)) return;
    // The knob follows the mouse one to one, while a drag that begins on the track moves it at a
    // tenth of the speed. Option divides either by ten again, so 10 points on the track with
    // Option move the knob 0.1 point.
    const double gain = currPart_ == PartKnob ? 1.0 : highResDragScale_;
    // The position is kept unrounded throughout the drag. On a 121 point track one slow point with
    // Option is 0.01 point, about 0.08 of a value step; reading the position back from the rounded
    // value would lose such moves, while here they add up.
    double p = positionFromValue(doubleValue());
    double last = along(convertPointFromView(e.locationInWindow(), nullptr));
    for (;;) {
        NSEvent::Ref ev = NSApp()->nextEventMatchingMask(
            NSEventMaskLeftMouseDragged | NSEventMaskLeftMouseUp | NSEventMaskPeriodic, NSDateDistantFuture,
            NSEventTrackingRunLoopMode, true);
        if (!ev) return;  // the queue ran dry without a mouse-up
        if (ev->type() == NSEventTypeLeftMouseUp) {
            // The loop took this event off the queue, so mouseUp is called directly to clear the
            // highlight and send an action that is still owed.
            mouseUp(*ev);
            return;
        }
        if (ev->type() != NSEventTypeLeftMouseDragged) continue;
        const double c = along(convertPointFromView(ev->locationInWindow(), nullptr));
        const double g = (ev->modifierFlags() & NSEventModifierFlagOption) ? gain * 0.1 : gain;
        p += g * (c - last);
        const double v = valueFromPosition(p);
        // Values land on multiples of a thousandth of the range, counted from zero and not from
        // the minimum.
        setDoubleValue(quantised(v, (maxValue() - minValue()) * 0.001));
        if (isContinuous())
            sendAction_();
        else
            mustSendActionOnMouseUp_ = true;
        last = c;
    }
}

void ComQuenlarFxCGRSlider::mouseUp(NSEvent&) {
    if (!isEnabled()) return;
    currPart_ = PartNone;
    setHighlighted(false);
    setNeedsDisplay(true);
    if (mustSendActionOnMouseUp_) {
        // Cleared before sending, so one gesture sends one action.
        mustSendActionOnMouseUp_ = false;
        sendAction_();
    }
}

// Scroll events stop here whether or not the slider takes them.
void ComQuenlarFxCGRSlider::scrollWheel(NSEvent& e) {
    if (!allowsScrollWheel_) return;
    const double entry = doubleValue();
    switch (e.phase()) {
        case NSEventPhaseBegan:
            // The gesture adds to its own running value, starting from the current one.
            scrollValue_ = entry;
            setHighlighted(true);
            break;
        case NSEventPhaseChanged: {
            // The sign is turned when the system inverts scrolling, so the same finger or wheel
            // movement changes the value the same way under either setting. A distance of 50 on a
            // range of 1 adds 0.01.
            const double d = e.isDirectionInvertedFromDevice() ? e.scrollingDeltaX() - e.scrollingDeltaY()
                                                               : e.scrollingDeltaY() - e.scrollingDeltaX();
            scrollValue_ += (maxValue() - minValue()) * d * scrollWheelDragScale_;
            break;
        }
        case NSEventPhaseEnded:
        case NSEventPhaseCancelled:
            if (mustSendActionOnMouseUp_) {
                mustSendActionOnMouseUp_ = false;
                sendAction_();
            }
            setHighlighted(false);
            break;
        default: break;
    }
    if (scrollValue_ != entry) {
        setDoubleValue(scrollValue_);
        if (isContinuous())
            sendAction_();
        else
            mustSendActionOnMouseUp_ = true;
    }
    setNeedsDisplay(true);
}

// A single ring report arrives without the merged "wheelChangeValueDefault"; its linear turn (the
// same sum) is taken instead so slow turns still move the value.
bool ComQuenlarFxCGRSlider::handleIOHIDEvent(const fnd::Dictionary& event) {
    if (entry(event, "iohidDeviceClassName").stringValue() != kRippleClass ||
        entry(event, "eventType").stringValue() != "eventWheelValueChanged")
        return false;
    fnd::Value step = entry(event, "wheelChangeValueDefault");
    if (step.isNull()) step = entry(event, "wheelChangeValueLinear");
    // A turn of 40 adds 0.03 whatever the range is, unlike scrolling, which is scaled by it. The
    // sum is limited to the range, and no action is sent when the value stays the same, but the
    // event still counts as handled.
    const float sum = float(doubleValue()) + float(step.doubleValue()) * 0.00075f;
    const float v = std::fmin(std::fmax(sum, float(minValue())), float(maxValue()));
    if (double(v) != doubleValue()) {
        setDoubleValue(v);
        sendAction_();
    }
    return true;
}

// ---- cursor and tool tip ---------------------------------------------------------------------

void ComQuenlarFxCGRSlider::adjustCursor(NSEvent& e) {
    NSCursor::Ref want;
    if (isEnabled()) {
        const unsigned part = partAtLocationWithEvent(e);
        if (part == PartKnob || (part == PartTrack && allowHighResDragging_))
            want = horizontal() ? NSCursor::resizeLeftRightCursor() : NSCursor::resizeUpDownCursor();
    }
    // cursor_ remembers the one cursor this slider has pushed. An unchanged cursor is left alone,
    // and a changed one is popped before the next is pushed, so the shared cursor stack stays
    // balanced. Disabling the slider leads to a pop on the next movement.
    if (want == cursor_) return;
    if (cursor_) NSCursor::popCursor();
    cursor_ = want;
    if (cursor_) cursor_->push();
}

void ComQuenlarFxCGRSlider::mouseMoved(NSEvent& e) { adjustCursor(e); }

void ComQuenlarFxCGRSlider::mouseExited(NSEvent&) {
    if (cursor_) NSCursor::popCursor();
    cursor_.reset();
}

void ComQuenlarFxCGRSlider::updateTrackingAreas() {
    // The old area has to go first, or each update would leave another one delivering the same
    // events. The tool-tip rectangle is rebuilt as well, since it depends on the same geometry.
    if (trackingArea_) removeTrackingArea(trackingArea_);
    trackingArea_ = std::make_shared<NSTrackingArea>(
        visibleRect(),
        NSTrackingAreaOptions(NSTrackingMouseEnteredAndExited | NSTrackingMouseMoved | NSTrackingActiveInActiveApp),
        this);
    addTrackingArea(trackingArea_);
    updateToolTips();
}

void ComQuenlarFxCGRSlider::updateToolTips() {
    // The view's own text is taken over only while no text has been stored here.
    if (toolTipS_.empty()) toolTipS_ = toolTip();
    removeAllToolTips();
    addToolTipRect(trackBounds(), this, nullptr);
}

std::string ComQuenlarFxCGRSlider::stringForToolTip(NSView*, NSToolTipTag, NSPoint, void*) { return toolTipS_; }

// ---- drawing ---------------------------------------------------------------------------------

void ComQuenlarFxCGRSlider::drawContents() {
    const NSRect track = trackBounds();
    if (delegate_ && delegate_->respondsToDrawTrack()) {
        delegate_->drawTrack(track, this);
    } else {
        auto outline = NSBezierPath::bezierPathWithRect(track);
        // The angle for a vertical track depends on flipping so that the first colour stays at the
        // bottom, where positionFromValue puts the minimum.
        if (auto g = trackColors_.size() >= 2 ? NSGradient::gradientWithColors(trackColors_) : nullptr)
            g->drawInRect(track, horizontal() ? 0 : isFlipped() ? -90 : 90);
        else {
            (trackFillColor1_ ? trackFillColor1_ : NSColor::darkGrayColor())->setFill();
            outline->fill();
        }
        (trackFrameColor_ ? trackFrameColor_ : NSColor::grayColor())->setStroke();
        outline->setLineWidth(1);
        outline->stroke();
    }
    if (hasDefault()) {
        // Snapped to a half point so the one-point line stays sharp.
        const double d = std::floor(positionFromValue(defaultValue_)) + 0.5;
        auto mark = NSBezierPath::bezierPath();
        if (horizontal()) {
            mark->moveToPoint({d, track.origin.y + 1});
            mark->lineToPoint({d, track.origin.y + track.size.height - 1});
        } else {
            mark->moveToPoint({track.origin.x + 1, d});
            mark->lineToPoint({track.origin.x + track.size.width - 1, d});
        }
        NSColor::darkGrayColor()->setStroke();
        mark->setLineWidth(1);
        mark->stroke();
    }
    const double p = positionFromValue(doubleValue());
    if (delegate_ && delegate_->respondsToDrawKnob()) {
        delegate_->drawKnobAtPosition(p, isHighlighted(), this);
        return;
    }
    const NSRect k = knobBounds();
    if (knobImage_) knobImage_->drawInRect(k);
    NSBezierPath::Ref shape;
    if (knobPath_) {
        // The transform alters the path in place, so it works on a copy; the original must keep
        // its place near zero for knobBounds.
        shape = knobPath_->copyPath();
        const NSRect b = knobPath_->bounds();
        NSAffineTransform t;
        t.translateXBy(k.origin.x - b.origin.x, k.origin.y - b.origin.y);
        shape->transformUsingAffineTransform(t);
    } else {
        const double r = (horizontal() ? k.size.width : k.size.height) / 2;
        shape = NSBezierPath::bezierPathWithRoundedRect(k, r, r);
    }
    NSColor::Ref fill = knobFillColor_ ? knobFillColor_ : NSColor::lightGrayColor();
    if (isHighlighted()) fill = fill->blendedColorWithFraction(0.5, *NSColor::blackColor());
    fill->setFill();
    shape->fill();
    // The match must be exact. A double-click stores the default itself and so shows the line,
    // while a dragged value is rounded to steps and may only come near. The line joins the shape
    // after the fill, so it appears only in the stroke.
    if (hasDefault() && doubleValue() == defaultValue_) {
        if (horizontal()) {
            shape->moveToPoint({k.origin.x + 4, k.origin.y + k.size.height / 2});
            shape->lineToPoint({k.origin.x + k.size.width - 4, k.origin.y + k.size.height / 2});
        } else {
            shape->moveToPoint({k.origin.x + k.size.width / 2, k.origin.y + 4});
            shape->lineToPoint({k.origin.x + k.size.width / 2, k.origin.y + k.size.height - 4});
        }
    }
    (knobFrameColor_ ? knobFrameColor_ : NSColor::blackColor())->setStroke();
    shape->setLineWidth(1);
    shape->stroke();
}

void ComQuenlarFxCGRSlider::drawRect(const NSRect&) {
    if (isEnabled()) {
        drawContents();
        return;
    }
    // Disabled: the whole slider offscreen, then drawn at 40 %.
    auto image = NSImage::imageWithSize(bounds().size);
    // Fading the finished picture once keeps the track from showing through the knob, as it would
    // if each piece were drawn at 40 %.
    image->lockFocus();
    drawContents();
    image->unlockFocus();
    image->drawInRect(bounds(), {}, NSCompositingOperationSourceOver, 0.4);
}

// ---- numeric field ---------------------------------------------------------------------------

ComQuenlarFxCGRNumericTextFieldView::ComQuenlarFxCGRNumericTextFieldView(NSRect frame) : NSTextField(frame) {
    setUsesSingleLineMode(true);
}

// The base class handles the end of editing first, because abortEditing discards what is in the
// editor. The editor is tested only afterwards, and if it is still open it is closed here.
void ComQuenlarFxCGRNumericTextFieldView::textDidEndEditing(NSText* t, int movement) {
    NSTextField::textDidEndEditing(t, movement);
    if (currentEditor()) abortEditing();
}
