/*
 * Provides a video transport bar with a time slider counted in frames, a timecode field and five
 * buttons, driven by a video source. Navigation buttons, slider and playback timer pass new times
 * to _setCurrentTime(), which clamps them, updates the controls and tells the delegate. In the
 * other direction the slider turns mouse positions into frames and sends its action through the
 * run loop. Manual navigation stops playback first, and a new source resets time, range and
 * buttons.
 */
#include "paint/DBXTransport.h"

#include <cmath>

#include "appkit/NSApplication.h"
#include "appkit/NSBezierPath.h"
#include "appkit/NSGraphicsContext.h"
#include "foundation/notification.h"
#include "misc/Log.h"
#include "paint/DBXUtils.h"

namespace {
// Grows a rectangle outward to whole coordinates. An x of 1.2 with a width of 2.5 ends at 3.7, so
// the result starts at 1 and is 3 wide.
NSRect integral(const NSRect& r) {
    const double x0 = std::floor(r.origin.x), y0 = std::floor(r.origin.y);
    return NSMakeRect(x0, y0, std::ceil(r.origin.x + r.size.width) - x0, std::ceil(r.origin.y + r.size.height) - y0);
}
// Treating the sign separately sends -2.5 to -3, mirroring 2.5 to 3; a plain floor(v + 0.5) would
// give -2.
double roundHalfAway(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }
}  // namespace

// ---- time slider ------------------------------------------------------------------------------

ComQuenlarFxDBXTimeSlider::ComQuenlarFxDBXTimeSlider(NSRect frame) : NSSlider(frame) {
    // The callback captures a raw this, so the destructor has to remove the observer. The
    // notification's object is the array of ranges, and a notification without one clears them.
    observer_ = fnd::NotificationCenter::defaultCenter().addObserverForName(
        kDBXUpdateTrackingRangesNotification, nullptr, [this](const fnd::Notification& n) {
            std::vector<CMTimeRange> ranges;
            if (n.object)
                for (const fnd::Value& v : *static_cast<const fnd::Array*>(n.object))
                    ranges.push_back(CMTimeRangeFromValue(v.objectAs<fnd::BoxedValue>()));
            setTrackTimeRanges(std::move(ranges));
        });
}

ComQuenlarFxDBXTimeSlider::~ComQuenlarFxDBXTimeSlider() {
    fnd::NotificationCenter::defaultCenter().removeObserverToken(observer_);
    fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this);
}

void ComQuenlarFxDBXTimeSlider::setFrameRate(double r) {
    // The rate is a divisor in timeForUnits(), so zero, negative, infinite and NaN values fall
    // back to 30.
    frameRate_ = r > 0 && std::isfinite(r) ? r : 30;
    setNeedsDisplay(true);
}

// Gives the nearest whole frame: 0.5 s at 29.97 frames per second is 14.985, hence 15. An invalid
// time counts as 0.
double ComQuenlarFxDBXTimeSlider::unitsForTime(CMTime t) const {
    return CMTIME_IS_VALID(t) ? roundHalfAway(CMTimeGetSeconds(t) * frameRate_) : 0;
}
// Frame 1 at 30 per second becomes 0.033333 s. unitsForTime() gets 0.99999 from that and rounds it
// back to 1, so the limited precision doesn't shift frames.
CMTime ComQuenlarFxDBXTimeSlider::timeForUnits(double units) const {
    // Exact frames: units / frameRate seconds, kept at a fine timescale for the caller to convert.
    return CMTimeMakeWithSeconds(units / frameRate_, 1000000);
}

// The maximum is the end of the range, one past the last frame: 10 s at 30 per second gives 0 to
// 300, with 299 as the last frame. setFrameRate() doesn't recompute these limits, so the rate has
// to be set first.
void ComQuenlarFxDBXTimeSlider::setTimeRange(CMTimeRange r) {
    timeRange_ = r;
    setMinValue(unitsForTime(r.start));
    setMaxValue(unitsForTime(CMTimeRangeGetEnd(r)));
    setNeedsDisplay(true);
}

// Keeps the exact time beside the rounded slider value, so currentTime_ isn't snapped to a frame.
void ComQuenlarFxDBXTimeSlider::setCurrentTime(CMTime t) {
    currentTime_ = t;
    NSSlider::setDoubleValue(unitsForTime(t));
    setNeedsDisplay(true);
}

void ComQuenlarFxDBXTimeSlider::setTrackTimeRanges(std::vector<CMTimeRange> r) {
    trackTimeRanges_ = std::move(r);
    setNeedsDisplay(true);
}

// The 0.5 added after rounding puts the edges on pixel centres, where a line of width 1 is drawn
// sharp. Bounds of 200 by 18 at regular size give an origin of (2.5, 4.5) and a size of 195 by 10.
NSRect ComQuenlarFxDBXTimeSlider::trackRect() const {
    const NSRect b = bounds();
    const double thickness = controlSize() == NSControlSizeSmall ? 8 : controlSize() == NSControlSizeMini ? 6 : 10;
    NSRect r = NSMakeRect(b.origin.x + 2, b.origin.y + (b.size.height - thickness) / 2, b.size.width - 4 - 1, thickness);
    r = integral(r);
    r.origin.x += 0.5, r.origin.y += 0.5;
    return r;
}

// The usable stretch is inset by 2 at both ends. For a track 195 wide starting at 2.5 it runs from
// 4.5 over 191, so the middle value lies at 100. An empty range maps to the left end, which avoids
// a division by zero.
double ComQuenlarFxDBXTimeSlider::positionFromValue(double v) const {
    const NSRect t = trackRect();
    const double x = t.origin.x + 2, w = t.size.width - 4, lo = minValue(), hi = maxValue();
    return hi == lo ? x : x + (v - lo) * w / (hi - lo);
}
// The inverse of positionFromValue(), neither rounded nor clamped: a point left of the usable
// stretch gives a value below the minimum. The drag loop in mouseDown() floors and clamps it.
double ComQuenlarFxDBXTimeSlider::valueFromPosition(double x) const {
    const NSRect t = trackRect();
    const double sx = t.origin.x + 2, w = t.size.width - 4;
    return minValue() + (maxValue() - minValue()) * (x - sx) / w;
}

// The knob is 6 wide and sticks out above and below the track. A position of 100 gives edges at
// 97.5 and 103.5, again on pixel centres.
NSRect ComQuenlarFxDBXTimeSlider::knobRect() const {
    const NSRect t = trackRect();
    const double c = controlSize() == NSControlSizeRegular ? 4 : 3;
    const double p = positionFromValue(doubleValue());
    return NSMakeRect(roundHalfAway(p - 3) + 0.5, roundHalfAway(t.origin.y - c) + 0.5, 6, 2 * c + t.size.height - 1);
}

// Paints from back to front: track, green ranges, track outline, knob. The outline follows the
// ranges so that it covers their edges, and the knob stays on top.
void ComQuenlarFxDBXTimeSlider::drawContents() {
    const NSRect t = trackRect();
    const NSRect track = NSMakeRect(t.origin.x - 2, t.origin.y + 2, t.size.width + 4, t.size.height - 4);
    NSBezierPath::Ref rounded = NSBezierPath::bezierPathWithRoundedRect(track, track.size.height / 2, track.size.height / 2);
    NSColor::colorWithCalibratedWhite(0.2, 1.0)->setFill();
    rounded->fill();
    NSColor::greenColor()->setFill();
    for (const CMTimeRange& r : trackTimeRanges_) {
        const double x0 = positionFromValue(unitsForTime(r.start)), x1 = positionFromValue(unitsForTime(CMTimeRangeGetEnd(r)));
        // Growing to whole coordinates keeps short ranges visible: one just 0.3 wide still covers
        // at least a full unit.
        const NSRect g = integral(NSMakeRect(x0, track.origin.y + 1.5, x1 - x0, track.size.height - 3));
        NSBezierPath::bezierPathWithRoundedRect(g, 1, 1)->fill();
    }
    NSColor::darkGrayColor()->setStroke();
    rounded->stroke();
    const NSRect k = knobRect();
    NSBezierPath::Ref knob = NSBezierPath::bezierPathWithRoundedRect(k, k.size.width / 2, k.size.width / 2);
    NSColor::Ref fill = knobFill_ ? knobFill_ : NSColor::lightGrayColor();
    if (isHighlighted()) fill = fill->blendedColorWithFraction(0.5, *NSColor::blackColor());
    if (fill) fill->setFill();
    knob->fill();
    (knobFrame_ ? knobFrame_ : NSColor::blackColor())->setStroke();
    knob->stroke();
}

void ComQuenlarFxDBXTimeSlider::drawRect(const NSRect&) {
    if (isEnabled()) {
        drawContents();
        return;
    }
    // Disabled: the same drawing at 40 % opacity.
    NSImage::Ref off = NSImage::imageWithSize(bounds().size);
    off->lockFocus();
    drawContents();
    off->unlockFocus();
    off->drawInRect(bounds(), NSZeroRect, NSCompositingOperationSourceOver, 0.4);
}

// The action runs from the main run loop, not inside the mouse handling that asked for it. The
// weak pointer makes it do nothing if the slider is gone by then, and target and action are read
// when it fires.
void ComQuenlarFxDBXTimeSlider::sendActionLater() {
    std::weak_ptr<fnd::Object> self = weak_from_this();
    fnd::RunLoop::main().performSelector(this, "_sendAction", [self] {
        if (auto s = std::dynamic_pointer_cast<ComQuenlarFxDBXTimeSlider>(self.lock())) s->sendAction(s->action(), s->target());
    }, 0);
}

// Sets value and time together, because the bar's action handler reads the slider's time and must
// find the frame under the knob.
void ComQuenlarFxDBXTimeSlider::setValueAndTime(double v) {
    NSSlider::setDoubleValue(v);
    currentTime_ = timeForUnits(v);
    setNeedsDisplay(true);
}

// Runs its own event loop and returns when the mouse button is released. The press itself already
// moves the knob and sends an action; the loop then handles the drags.
void ComQuenlarFxDBXTimeSlider::mouseDown(NSEvent& e) {
    if (!isEnabled()) return;
    const NSPoint p = convertPointFromView(e.locationInWindow(), nullptr);
    // The knob is just 6 wide, so 2 more units on each side count as a hit, as does a press
    // anywhere on the track.
    const NSRect k = knobRect(), grown = NSMakeRect(k.origin.x - 2, k.origin.y - 2, k.size.width + 4, k.size.height + 4);
    if (!NSPointInRect(p, grown) && !NSPointInRect(p, trackRect())) return;
    setHighlighted(true);
    setValueAndTime(minValue() == maxValue() ? minValue() : std::floor(valueFromPosition(p.x)));
    sendActionLater();
    const double stepSize = (maxValue() - minValue()) * 0.001;
    // The position is kept unrounded and moved by mouse deltas. Starting each time from the
    // floored value would lose the fractions, and a slow drag would get stuck. It isn't clamped
    // either, so after an overshoot the knob waits at the end until the mouse has come back.
    double position = positionFromValue(doubleValue()), last = p.x;
    bool pending = false;
    for (NSEvent::Ref ev = NSApp()->nextEventMatchingMask(NSEventMaskLeftMouseDragged | NSEventMaskLeftMouseUp,
                                                          NSDateDistantFuture, NSEventTrackingRunLoopMode, true);
         ev && ev->type() != NSEventTypeLeftMouseUp;
         ev = NSApp()->nextEventMatchingMask(NSEventMaskLeftMouseDragged | NSEventMaskLeftMouseUp, NSDateDistantFuture,
                                             NSEventTrackingRunLoopMode, true)) {
        const double x = convertPointFromView(ev->locationInWindow(), nullptr).x;
        position += x - last;
        last = x;
        double v = minValue();
        if (maxValue() != minValue()) {
            v = valueFromPosition(position);
            // A range of 1000 frames or more is dragged in steps of a thousandth of it. From 0 to
            // 5000 the step is 5, so 1234.6 loses its remainder of 4.6 and becomes 1230.
            if (stepSize >= 1) v -= std::fmod(v, stepSize);
            v = std::clamp(std::floor(v), minValue(), maxValue());
        }
        setValueAndTime(v);
        // A continuous slider reports each drag. Otherwise a single action follows the release,
        // provided there was a drag at all.
        if (isContinuous())
            sendActionLater();
        else
            pending = true;
    }
    setHighlighted(false);
    setNeedsDisplay(true);
    if (pending) sendActionLater();
}

// ---- the bar ----------------------------------------------------------------------------------

namespace {
// Builds the controls in code under the nib name that controllerWithFrame() loads, with the bar
// itself as owner. The slider stretches with the bar through its autoresizing mask, while the
// buttons are centred by setFrame().
const NSNibRegistration kVideoControllerNib("DBXVideoController", [](NSNibLoadContext& ctx) {
    auto* bar = dynamic_cast<NSView*>(ctx.owner());
    if (!bar) return false;
    const NSRect b = bar->bounds();
    auto slider = std::make_shared<ComQuenlarFxDBXTimeSlider>(NSMakeRect(8, b.size.height - 22, b.size.width - 16, 18));
    slider->setContinuous(true);
    slider->setAutoresizingMask(NSViewWidthSizable);
    auto timecode = std::make_shared<NSTextField>(NSMakeRect(8, 4, 90, 20));
    timecode->setEditable(false);
    timecode->setBackgroundColor(NSColor::blackColor());
    timecode->setDrawsBackground(true);
    timecode->setTextColor(NSColor::whiteColor());
    // Five buttons at a step of 30 make it 150 wide. The x of 0 is provisional, as setFrame()
    // moves the group once it is loaded.
    auto buttons = std::make_shared<NSView>(NSMakeRect(0, 2, 5 * 30, 24));
    const struct {
        const char *title, *outlet, *action, *key;
    } buttonTable[] = {{"|◀", "beginningButton", "gotoBeginning:", "\xEF\x9C\xA9"},  // Home
                {"◀", "previousButton", "stepPrevious:", "\xEF\x9C\x82"},     // left arrow
                {"►", "playButton", "playStop:", " "},
                {"▶", "nextButton", "stepNext:", "\xEF\x9C\x83"},  // right arrow
                {"▶|", "endButton", "gotoEnd:", "\xEF\x9C\xAB"}};  // End
    double x = 0;
    for (const auto& s : buttonTable) {
        auto btn = std::make_shared<NSButton>(NSMakeRect(x, 0, 28, 24));
        btn->setTitle(s.title);
        // These keys are what performKeyEquivalent() matches, for enabled and disabled buttons
        // alike.
        btn->setKeyEquivalent(s.key);
        buttons->addSubview(btn);
        ctx.connectAction(btn.get(), s.action);
        ctx.connectOutlet(s.outlet, btn);
        x += 30;
    }
    bar->addSubview(slider);
    bar->addSubview(timecode);
    bar->addSubview(buttons);
    ctx.connectAction(slider.get(), "timeSliderAction:");
    ctx.connectOutlet("timeSlider", slider);
    ctx.connectOutlet("timecodeField", timecode);
    ctx.connectOutlet("buttonsContainer", buttons);
    return true;
});
}  // namespace

ComQuenlarFxDBXVideoController::ComQuenlarFxDBXVideoController(NSRect frame) : NSView(frame) {
    setActionHandler("gotoBeginning:", [this](NSObject*) { gotoBeginning(); });
    setActionHandler("gotoEnd:", [this](NSObject*) { gotoEnd(); });
    setActionHandler("playStop:", [this](NSObject*) { playStop(); });
    // The modifier flags of the current event go along because step() picks the number of frames
    // from them. Without an event they count as 0.
    setActionHandler("stepPrevious:", [this](NSObject*) {
        NSEvent::Ref e = NSApp()->currentEvent();
        stepPrevious(e ? std::uint64_t(e->modifierFlags()) : 0);
    });
    setActionHandler("stepNext:", [this](NSObject*) {
        NSEvent::Ref e = NSApp()->currentEvent();
        stepNext(e ? std::uint64_t(e->modifierFlags()) : 0);
    });
    setActionHandler("timeSliderAction:", [this](NSObject*) { timeSliderAction(); });
}

ComQuenlarFxDBXVideoController::~ComQuenlarFxDBXVideoController() {
    if (timer_) timer_->invalidate();
    fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this);
}

std::shared_ptr<ComQuenlarFxDBXVideoController> ComQuenlarFxDBXVideoController::controllerWithFrame(NSRect frame) {
    auto c = std::make_shared<ComQuenlarFxDBXVideoController>(frame);
    // A failed load is logged and the bar returned without controls; the methods below test the
    // control pointers before using them.
    if (!NSNib::loadNibNamed("DBXVideoController", c.get())) DXLOG("Couldn't load DBXVideoController xib");
    // The constructor's frame came too early to centre the buttons, as they exist only after
    // loading, so the frame is set once more.
    c->setFrame(frame);
    // Puts the bar into its disabled start state. The constructor couldn't do this, since
    // weak_from_this() yields nothing until the shared pointer exists.
    c->setVideoSource(nullptr);
    return c;
}

bool ComQuenlarFxDBXVideoController::setOutlet(const std::string& name, const id& object) {
    auto button = [&] { return dynamic_cast<NSButton*>(object.get()); };
    // An object of the wrong type leaves its field null, which has the same effect as a control
    // that was never connected.
    if (name == "timeSlider") slider_ = dynamic_cast<ComQuenlarFxDBXTimeSlider*>(object.get());
    else if (name == "timecodeField") timecode_ = dynamic_cast<NSTextField*>(object.get());
    else if (name == "buttonsContainer") buttons_ = dynamic_cast<NSView*>(object.get());
    else if (name == "playButton") play_ = button();
    else if (name == "beginningButton") begin_ = button();
    else if (name == "endButton") end_ = button();
    else if (name == "previousButton") prev_ = button();
    else if (name == "nextButton") next_ = button();
    else return false;
    return true;
}

void ComQuenlarFxDBXVideoController::setFrame(const NSRect& f) {
    NSView::setFrame(f);
    if (buttons_) {
        const NSRect c = buttons_->frame();
        // With a bar 400 wide and a group 150 wide, the group starts at 200 - 75 = 125.
        buttons_->setFrameOrigin({f.size.width * 0.5 - c.size.width * 0.5, c.origin.y});
    }
}

CMTimeRange ComQuenlarFxDBXVideoController::selectionTimeRange() const {
    return source_ ? source_->timeRange() : kCMTimeRangeZero;
}

// Playback is stopped while the old source is still in place, so no timer carries over to the new
// one. The invalid time makes the next _setCurrentTime() count as a change, even if it brings the
// same value as before.
void ComQuenlarFxDBXVideoController::setVideoSource(std::shared_ptr<ComQuenlarFxDBXVideoSourceApi> source) {
    stopPlaying();
    source_ = std::move(source);
    currentTime_ = kCMTimeInvalid;
    CMTimeRange range = kCMTimeRangeZero;
    if (source_) {
        range = source_->timeRange();
        frameDuration_ = CMTimeGetSeconds(source_->frameDuration());
        // The negated comparison also catches NaN, which CMTimeGetSeconds returns for an invalid
        // time and which a test for <= 0 would let through. The duration is a divisor below and
        // the interval of the playback timer.
        if (!(frameDuration_ > 0) || !std::isfinite(frameDuration_)) frameDuration_ = 1.0;
        nativeTimescale_ = source_->timeScale();
        setEnabled(true);
    } else {
        frameDuration_ = 1.0;
        nativeTimescale_ = 600;
        setEnabled(false);
    }
    // The exact rate: slider units are frames.
    frameRate_ = 1.0 / frameDuration_;
    std::weak_ptr<fnd::Object> self = weak_from_this();
    // Goes to the start of the range once the calling code has returned to the run loop. If the
    // caller has set a time by then, currentTime_ is valid and that time stays.
    fnd::RunLoop::main().performSelector(this, "_finalInitial", [self] {
        auto me = std::dynamic_pointer_cast<ComQuenlarFxDBXVideoController>(self.lock());
        if (me && CMTIME_IS_INVALID(me->currentTime_) && me->source_) me->setCurrentTime(me->source_->timeRange().start);
    }, 0);
    if (slider_) {
        // The rate has to come first, because the next two calls use it to turn times into frames.
        slider_->setFrameRate(frameRate_);
        slider_->setTimeRange(range);
        slider_->setCurrentTime(currentTime_);
    }
    // Without a current time it isn't known which way a step is possible. This takes back part of
    // setEnabled(true) above until _setCurrentTime() decides.
    for (NSButton* b : {prev_, next_, begin_, end_})
        if (b) b->setEnabled(false);
}

CMTime ComQuenlarFxDBXVideoController::setCurrentTime(CMTime t) { return CMTIME_IS_VALID(t) ? _setCurrentTime(t) : t; }

// The common path for time changes, from start up to but excluding the end of the range. It
// returns the clamped time, which may differ from the one asked for.
CMTime ComQuenlarFxDBXVideoController::_setCurrentTime(CMTime t) {
    const CMTimeRange range = source_ ? source_->timeRange() : kCMTimeRangeZero;
    const CMTime end = CMTimeRangeGetEnd(range);
    if (CMTimeCompare(t, range.start) < 0) t = range.start;
    // The end lies just after the last frame, so a time at or beyond it goes back one tick: with
    // an end of 6000/600 it becomes 5999/600.
    if (CMTimeCompare(t, end) >= 0) t = CMTimeSubtract(end, CMTimeMake(1, end.timescale));
    // An unchanged time has no further effect. As currentTime_ is assigned before the delegate is
    // told, a delegate that sets the same time again from its callback doesn't recurse.
    if (CMTIME_IS_INVALID(currentTime_) || CMTimeCompare(t, currentTime_) != 0) {
        currentTime_ = t;
        if (timecode_) timecode_->setStringValue(source_ ? source_->timeCodeForTime(t) : std::string());
        if (slider_) slider_->setCurrentTime(t);
        if (delegate_) delegate_->currentTimeDidChange(t);
        // The source decides what is reachable: an invalid next time turns off the next and end
        // buttons, an invalid previous one the other pair.
        const bool forward = source_ && enabled_ && CMTIME_IS_VALID(source_->nextTime(t));
        const bool back = source_ && enabled_ && CMTIME_IS_VALID(source_->prevTime(t));
        if (next_) next_->setEnabled(forward);
        if (end_) end_->setEnabled(forward);
        if (prev_) prev_->setEnabled(back);
        if (begin_) begin_->setEnabled(back);
    }
    return t;
}

void ComQuenlarFxDBXVideoController::setEnabled(bool on) {
    if (buttons_) DBXSetEnabled(buttons_, on);
    if (slider_) DBXSetEnabled(slider_, on);
    // Remembered because _setCurrentTime() mustn't switch the step buttons back on while the bar
    // is disabled.
    enabled_ = on;
}

void ComQuenlarFxDBXVideoController::startPlaying() {
    if (!source_ || timer_) return;
    const CMTime next = source_->nextTime(currentTime_);
    // At the last frame playback starts over. The test covers a source that answers with an
    // invalid time there as well as one that returns the end of the range.
    if (CMTIME_IS_INVALID(next) || CMTimeCompare(next, CMTimeRangeGetEnd(source_->timeRange())) >= 0)
        currentTime_ = source_->timeRange().start;
    std::weak_ptr<fnd::Object> self = weak_from_this();
    // Ticks once per frame, which is 0.04 s at 25 frames per second. The weak pointer keeps the
    // timer from holding the bar alive.
    timer_ = fnd::RunLoop::main().scheduledTimer(frameDuration_, true, [self](fnd::Timer&) {
        if (auto me = std::dynamic_pointer_cast<ComQuenlarFxDBXVideoController>(self.lock())) me->playNextFrame();
    });
    if (play_) play_->setTitle("◼︎");
    if (delegate_) delegate_->startedPlaying();
}

// Moves by one frame per tick, whatever time has really passed, so a late tick slows playback down
// but skips no frame. Running out of frames ends playback.
void ComQuenlarFxDBXVideoController::playNextFrame() {
    const CMTime next = source_ ? source_->nextTime(currentTime_) : kCMTimeInvalid;
    if (CMTIME_IS_INVALID(next))
        stopPlaying();
    else
        _setCurrentTime(next);
}

// Does nothing unless a timer is running, so other methods can call it without asking, and the
// delegate hears of a stop only after a start. The timer is cleared before the delegate is told,
// so playback may be started again from that callback.
void ComQuenlarFxDBXVideoController::stopPlaying() {
    if (!timer_) return;
    timer_->invalidate();
    timer_.reset();
    if (play_) play_->setTitle("►");
    if (delegate_) delegate_->stoppedPlaying();
}

void ComQuenlarFxDBXVideoController::playStop() {
    if (isPlaying())
        stopPlaying();
    else
        startPlaying();
}

void ComQuenlarFxDBXVideoController::gotoBeginning() {
    stopPlaying();
    _setCurrentTime(selectionTimeRange().start);
}

void ComQuenlarFxDBXVideoController::gotoEnd() {
    stopPlaying();
    const CMTime end = CMTimeRangeGetEnd(selectionTimeRange());
    _setCurrentTime(CMTimeSubtract(end, CMTimeMake(1, end.timescale)));
}

// Walks frame by frame, so a step of ten with four frames left moves by four instead of failing.
// Controls and delegate are updated once, for the final target.
void ComQuenlarFxDBXVideoController::step(bool forward, std::uint64_t flags) {
    const int times = (flags & 0x20000) ? 10 : 1;
    stopPlaying();
    if (!source_ || CMTIME_IS_INVALID(currentTime_)) return;
    CMTime target = currentTime_;
    for (int i = 0; i < times; ++i) {
        const CMTime n = forward ? source_->nextTime(target) : source_->prevTime(target);
        if (CMTIME_IS_INVALID(n)) break;
        target = n;
    }
    if (CMTimeCompare(target, currentTime_) != 0) _setCurrentTime(target);
}
void ComQuenlarFxDBXVideoController::stepPrevious(std::uint64_t flags) { step(false, flags); }
void ComQuenlarFxDBXVideoController::stepNext(std::uint64_t flags) { step(true, flags); }

void ComQuenlarFxDBXVideoController::timeSliderAction() {
    if (!slider_) return;
    // The slider's times come in microseconds and are rounded back to the source's own ticks:
    // 0.033333 s at a timescale of 600 is 19.9998, hence 20/600.
    const CMTime t = CMTimeConvertScale(slider_->currentTime(), nativeTimescale_, kCMTimeRoundingMethod_RoundHalfAwayFromZero);
    stopPlaying();
    _setCurrentTime(t);
}

// Lets the keyboard work the buttons, and returns true if the key belongs to one of them.
bool ComQuenlarFxDBXVideoController::performKeyEquivalent(NSEvent& e) {
    if (e.charactersIgnoringModifiers().empty()) return false;
    bool handled = false;
    if (buttons_)
        for (const NSView::Ref& v : buttons_->subviews())
            if (auto* b = dynamic_cast<NSButton*>(v.get())) {
                // A disabled button's key counts as handled too, although nothing happens.
                // Otherwise the right arrow at the last frame, for example, would travel on and
                // might trigger something elsewhere.
                if (b->performKeyEquivalent(e)) handled = true;
                else if (auto* cell = b->cellAs<NSButtonCell>(); cell && !b->isEnabled() && cell->keyEquivalent() == e.characters())
                    handled = true;
            }
    return handled;
}
