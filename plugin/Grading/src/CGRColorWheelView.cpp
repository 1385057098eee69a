/*
 * Draws a colour wheel with a brightness slider below it and converts between wheel positions and
 * colours. Hue is the angle, saturation the distance from the centre, and brightness comes from
 * the slider. Drawing builds the disc bitmap when there is none, so a new colour, default colour,
 * colour space or size calls dropDisc. Presses, drags, tooltips, menus and the drawing over the
 * disc go to a delegate, which answers with the part that was hit. awakeFromNib has to come before
 * the colour methods, since it sets the colour space and makes the slider.
 */
#include "grading/CGRColorWheelView.h"

#include <cmath>

#include "appkit/NSBezierPath.h"
#include "appkit/NSFont.h"
#include "appkit/NSWindow.h"
#include "grading/CGRLog.h"
#include "grading/CGRUtils.h"

// A missing key gives a null value, so callers can test the result instead of searching the
// dictionary themselves.
fnd::Value cgrEventEntry(const fnd::Dictionary& event, const char* key) {
    auto it = event.find(key);
    return it == event.end() ? fnd::Value() : it->second;
}

// Puts the button in the top right corner. In a view of 200 by 200 with a 16 point icon its origin
// is (181, 185), and the two minimum margins stay flexible so that it keeps to that corner on a
// resize. The view must have a handler for "resetButtonAction:".
std::shared_ptr<NSButton> cgrMakeResetButton(NSView* view) {
    auto icon = ComQuenlarFxCGRUtils::resetButtonIcon();
    const NSSize s = icon ? icon->size() : NSSize{16, 16};
    const NSRect b = view->bounds();
    auto button = std::make_shared<NSButton>(NSMakeRect(b.maxX() - s.width - 3, b.maxY() - s.height + 1, s.width, s.height));
    button->setImage(icon);
    button->setImagePosition(NSImageOnly);
    button->setBordered(false);
    button->setImageScaling(NSImageScaleNone);
    button->setButtonType(NSButtonTypeMomentaryChange);
    button->setToolTip("Reset");
    button->setAutoresizingMask(NSViewMinXMargin | NSViewMinYMargin);
    button->setTarget(view);
    button->setAction("resetButtonAction:");
    view->addSubview(button);
    return button;
}

void cgrDrawTitle(const std::string& title, const NSRect& bounds) {
    if (title.empty()) return;
    NSStringAttributes a;
    a.font = NSFont::systemFontOfSize(NSFont::systemFontSizeForControlSize(NSControlSizeRegular));
    a.foregroundColor = NSColor::whiteColor();
    const NSSize s = NSStringSize(title, a);
    NSStringDrawAtPoint(title, {bounds.minX() + 4, bounds.maxY() - 2 - s.height}, a);
}

// ---- brightness slider cell ---------------------------------------------------------------------

bool ComQuenlarFxCGRColorWheelBrightnessSliderCell::startTrackingAt(NSPoint p, NSView* view) {
    // The delegate hears of the press before the slider cell handles it. Continue and stop keep
    // the same order, so the delegate is told first at each stage of a drag.
    if (delegate_) delegate_->startTracking(this);
    return NSSliderCell::startTrackingAt(p, view);
}

bool ComQuenlarFxCGRColorWheelBrightnessSliderCell::continueTracking(NSPoint last, NSPoint current, NSView* view) {
    if (delegate_) delegate_->continueTracking(this);
    return NSSliderCell::continueTracking(last, current, view);
}

void ComQuenlarFxCGRColorWheelBrightnessSliderCell::stopTracking(NSPoint last, NSPoint stop, NSView* view, bool up) {
    if (delegate_) delegate_->stopTracking(this);
    NSSliderCell::stopTracking(last, stop, view, up);
}

// ---- the view -----------------------------------------------------------------------------------

ComQuenlarFxCGRColorWheelView::ComQuenlarFxCGRColorWheelView(NSRect frame) : NSView(frame) {
    setActionHandler("setColorBrightness:", [this](NSObject* s) { setColorBrightness(s); });
    setActionHandler("resetButtonAction:", [this](NSObject*) {
        if (delegate_) delegate_->resetForView(this);
    });
}

void ComQuenlarFxCGRColorWheelView::awakeFromNib() {
    // These two come first because setColor below converts through colorSpace_ and moves the
    // slider only while autoBrightness_ is on.
    autoBrightness_ = true;
    colorSpace_ = defaultColorSpace();
    const NSRect b = bounds();
    valueSlider_ = std::make_shared<ComQuenlarFxCGRSlider>(NSMakeRect(b.minX() + 6, 6, b.width() - 12, 20));
    valueSlider_->setCell(std::make_shared<ComQuenlarFxCGRColorWheelBrightnessSliderCell>());
    valueSlider_->setMinValue(0);
    valueSlider_->setMaxValue(1);
    valueSlider_->setControlSize(NSControlSizeSmall);
    valueSlider_->setAutoresizingMask(NSViewWidthSizable | NSViewMaxYMargin);
    valueSlider_->setContinuous(true);
    valueSlider_->setDefaultValue(ComQuenlarFxCGRSlider::kNoDefault);
    valueSlider_->setTarget(this);
    valueSlider_->setAction("setColorBrightness:");
    valueSlider_->setAppearance(ComQuenlarFxCGRUtils::appearance());
    valueSlider_->setTrackColors({NSColor::blackColor(), NSColor::whiteColor()});
    addSubview(valueSlider_);
    setColor(NSColor::whiteColor());
    // setColor returns early when the colour is unchanged, so the slider is brought into line here
    // as well.
    updateBrightnessSlider();
    resetButton_ = cgrMakeResetButton(this);
    if (NSWindow* w = window()) w->setAcceptsMouseMovedEvents(true);
    updateToolTips();
}

// The largest whole-point square that fits between the slider and an 18 point title strip, inset
// by 8. For bounds of 200 by 220 and a slider ending at y = 26, the inset area is (8, 34, 184,
// 160), so the wheel is 160 wide with its origin at (20, 34).
NSRect ComQuenlarFxCGRColorWheelView::wheelBounds() const {
    const NSRect b = bounds();
    const double bottom = valueSlider_ ? valueSlider_->frame().maxY() : b.minY();
    NSRect area = NSMakeRect(b.minX(), bottom, b.width(), b.maxY() - 18 - bottom).insetBy(8, 8);
    const double side = std::floor(std::max(0.0, std::min(area.width(), area.height())));
    return NSMakeRect(std::floor(area.midX() - side / 2), std::floor(area.midY() - side / 2), side, side);
}

// One point less than the side before halving: a 160 point wheel has radius 79.5. center() adds
// this radius to the wheel's origin, so drawing and hit positions agree on the same middle.
float ComQuenlarFxCGRColorWheelView::radius() const {
    const int s = int(std::floor(wheelBounds().width())) - 1;
    return 0.5f * float(s);
}

NSPoint ComQuenlarFxCGRColorWheelView::center() const {
    const NSRect w = wheelBounds();
    const double r = radius();
    return {w.minX() + r, w.minY() + r};
}

// Gives all zeros for a null colour, one that cannot be converted or one with fewer than four
// components. Callers that read only the brightness then get 0.
CGRColor ComQuenlarFxCGRColorWheelView::hsvOf(const NSColor::Ref& c) const {
    CGRColor rgb = CGRColorMake(0, 0, 0, 0);
    if (!c) return rgb;
    auto in = c->colorUsingColorSpace(colorSpace_);
    if (!in || in->numberOfComponents() < 4) return rgb;
    const auto& k = in->components();
    return ComQuenlarFxCGRUtils::rgb2hsv(CGRColorMake(float(k[0]), float(k[1]), float(k[2]), float(k[3])));
}

NSColor::Ref ComQuenlarFxCGRColorWheelView::colorFromHSV(CGRColor hsv) const {
    const CGRColor rgb = ComQuenlarFxCGRUtils::hsv2rgb(hsv);
    const double k[4] = {rgb.red, rgb.green, rgb.blue, rgb.alpha};
    return NSColor::colorWithColorSpace(colorSpace_, k, 4);
}

NSColor::Ref ComQuenlarFxCGRColorWheelView::colorAtPos(NSPoint p) const {
    const NSPoint o = center();
    const float r = radius();
    const float nx = float(p.x - o.x) / r, ny = float(p.y - o.y) / r;
    // The angle is turned by a quarter so that hue 0 is at the top and grows anticlockwise: right
    // is 0.75, left 0.25, bottom 0.5. Adding 1 keeps the argument of fmod positive, since its
    // lowest value would otherwise be -0.75.
    const float hue = std::fmod(float(std::atan2(ny, nx) / (2 * M_PI)) - 0.25f + 1.0f, 1.0f);
    float sat = std::fmin(1.0f, std::sqrt(nx * nx + ny * ny));
    if (std::isnan(sat)) sat = 1;
    const CGRColor current = hsvOf(color_);  // zeros while no colour is set
    CGRColor hsv;
    // Position decides hue and saturation alone; brightness and alpha carry over from the current
    // colour. A point outside the disc has had its saturation held at 1.
    hsv.hue = hue;
    hsv.saturation = sat;
    hsv.value = current.value;
    hsv.alpha = current.alpha;
    return colorFromHSV(hsv);
}

// The inverse of colorAtPos, with the same quarter turn. Hue 0.25 at saturation 1 gives an angle
// of pi, the left edge. Brightness has no effect on the position.
NSPoint ComQuenlarFxCGRColorWheelView::posAtColor(const NSColor::Ref& c) const {
    if (!c) {
        CGR_LOG("color = nil");
        return {0, 0};
    }
    try {
        const CGRColor hsv = hsvOf(c);
        const double theta = (double(hsv.hue) + 0.25) * 2 * M_PI;
        const NSPoint o = center();
        const double r = double(radius()) * hsv.saturation;
        return {o.x + r * std::cos(theta), o.y + r * std::sin(theta)};
    } catch (const std::exception& e) {
        CGR_LOG(e.what());
        return {0, 0};
    }
}

// Stores the colour converted to the wheel's space, or none when given null. An equal colour
// returns before anything is dropped or redrawn, so repeated sets during a drag cost little.
void ComQuenlarFxCGRColorWheelView::setColor(const NSColor::Ref& c) {
    NSColor::Ref in = c ? c->colorUsingColorSpace(colorSpace_) : nullptr;
    if (in == color_ || (in && color_ && in->isEqual(*color_))) return;
    color_ = in;
    if (autoBrightness_) updateBrightnessSlider();
    dropDisc();
    setNeedsDisplay(true);
}

void ComQuenlarFxCGRColorWheelView::setDefaultColor(const NSColor::Ref& c) {
    defaultColor_ = c;
    dropDisc();
    if (autoBrightness_) updateBrightnessSlider();
    setNeedsDisplay(true);
}

void ComQuenlarFxCGRColorWheelView::setColorSpace(const std::shared_ptr<NSColorSpace>& s) {
    if (!s) {
        CGR_LOG("colorSpace = nil");
        return;
    }
    colorSpace_ = s;
    dropDisc();
    if (color_) {
        NSColor::Ref old = color_;
        // With the old colour cleared, setColor cannot take the converted one for unchanged and
        // return early.
        color_.reset();
        setColor(old);
    }
    setNeedsDisplay(true);
}

void ComQuenlarFxCGRColorWheelView::setTitle(const std::string& t) {
    title_ = t;
    if (resetButton_) resetButton_->setToolTip(cgr::format("Reset %s Settings", t.c_str()));
    setNeedsDisplay(true);
}

void ComQuenlarFxCGRColorWheelView::setTicks(std::vector<double> t) {
    ticks_ = std::move(t);
    setNeedsDisplay(true);
}

void ComQuenlarFxCGRColorWheelView::setEnabled(bool e) {
    enabled_ = e;
    if (valueSlider_) valueSlider_->setEnabled(e);
    setNeedsDisplay(true);
}

void ComQuenlarFxCGRColorWheelView::setAutoBrightness(bool on) {
    autoBrightness_ = on;
    setNeedsDisplay(true);
}

double ComQuenlarFxCGRColorWheelView::brightnessValue() const { return valueSlider_ ? valueSlider_->doubleValue() : 0; }

// Takes the same route as a move of the slider, so the delegate also hears of values set from
// code.
void ComQuenlarFxCGRColorWheelView::setBrightnessValue(double v) {
    if (valueSlider_) valueSlider_->setDoubleValue(v);
    setColorBrightness(valueSlider_.get());
}

void ComQuenlarFxCGRColorWheelView::updateBrightnessSlider() {
    if (!valueSlider_) return;
    valueSlider_->setDoubleValue(hsvOf(color_ ? color_ : defaultColor_).value);
}

// In automatic mode the new brightness is put into the current colour, or into the default colour
// when none is set, which then becomes the current one. The delegate is told afterwards and so can
// already read the new colour. With the mode off the colour stays as it is and the delegate alone
// gets the value.
void ComQuenlarFxCGRColorWheelView::setColorBrightness(NSObject*) {
    const double v = brightnessValue();
    if (autoBrightness_) {
        CGRColor hsv = hsvOf(color_ ? color_ : defaultColor_);
        hsv.value = float(v);
        setColor(colorFromHSV(hsv));
        // Repeated here because setColor skips both steps when the resulting colour equals the old
        // one.
        dropDisc();
        setNeedsDisplay(true);
    }
    if (delegate_) delegate_->brightnessChanged(v, this);
}

void ComQuenlarFxCGRColorWheelView::setDelegate(ComQuenlarFxCGRColorWheelDelegate* d) {
    delegate_ = d;
    updateToolTips();
}

void ComQuenlarFxCGRColorWheelView::setFrame(const NSRect& f) {
    // Compared before the base class stores the new frame. A move without a resize keeps the disc.
    if (f.size != frame().size) dropDisc();
    NSView::setFrame(f);
}

// ---- drawing ------------------------------------------------------------------------------------

void ComQuenlarFxCGRColorWheelView::drawRect(const NSRect&) {
    // Without a delegate the button stays enabled, as nothing can say that the settings are at
    // their defaults.
    if (resetButton_) resetButton_->setEnabled(!(delegate_ && delegate_->isDefaultForView(this)));
    cgrDrawTitle(title_, bounds());
    const NSRect square = wheelBounds();
    if (!colorWheelBitmap_) {
        // The bitmap is made for one brightness and one side length, which is why a change of
        // either has to discard it.
        const float v = hsvOf(color_ ? color_ : defaultColor_).value;
        colorWheelBitmap_ = ComQuenlarFxCGRUtils::colorWheelWithSize(int(std::floor(square.width())), v, colorSpace_);
    }
    if (colorWheelBitmap_) colorWheelBitmap_->drawInRect(square);
    if (!ticks_.empty()) {
        const NSPoint o = center();
        const double r = radius();
        auto path = NSBezierPath::bezierPath();
        for (double t : ticks_) {
            // The same quarter turn as posAtColor, so tick 0 is at the top. Each mark runs from
            // the rim to 6 points outside it, within the 8 point inset left by wheelBounds.
            const double a = (t + 0.25) * 2 * M_PI;
            path->moveToPoint({o.x + r * std::cos(a), o.y + r * std::sin(a)});
            path->lineToPoint({o.x + (r + 6) * std::cos(a), o.y + (r + 6) * std::sin(a)});
        }
        (enabled_ ? NSColor::whiteColor() : NSColor::grayColor())->setStroke();
        path->stroke();
    }
    ComQuenlarFxCGRUtils::panelBoundsLineColor()->setStroke();
    // The half point inset centres the one point line on the pixels instead of spreading it over
    // two rows.
    NSBezierPath::bezierPathWithRect(NSIntegralRect(bounds()).insetBy(0.5, 0.5))->stroke();
    if (delegate_) delegate_->drawInView(this, currPartID_);
}

// ---- mouse --------------------------------------------------------------------------------------

void ComQuenlarFxCGRColorWheelView::mouseDown(NSEvent& e) {
    if (!delegate_) return;
    fnd::Value part = delegate_->hitTestWithEvent(e, this);
    // A press that hits no part leaves currPartID_ null, and mouseDragged and mouseUp then ignore
    // the rest of that press.
    if (part.isNull()) return;
    currPartID_ = part;
    delegate_->mouseDown(e, this, currPartID_);
}

void ComQuenlarFxCGRColorWheelView::mouseDragged(NSEvent& e) {
    if (delegate_ && !currPartID_.isNull()) delegate_->mouseDragged(e, this, currPartID_);
}

void ComQuenlarFxCGRColorWheelView::mouseUp(NSEvent& e) {
    if (currPartID_.isNull()) return;
    if (delegate_) delegate_->mouseUp(e, this, currPartID_);
    // Cleared even when the delegate has gone in the meantime, so a part does not stay pressed.
    currPartID_ = fnd::Value();
    setNeedsDisplay(true);
}

void ComQuenlarFxCGRColorWheelView::mouseMoved(NSEvent& e) {
    // The first part that offers a cursor wins, in the order the delegate lists them. When none
    // does, want stays null.
    NSCursor::Ref want;
    if (delegate_)
        for (const fnd::Value& part : delegate_->partIDsWithView(this))
            if ((want = delegate_->cursorWithEvent(e, this, part))) break;
    hover_.show(want);
}

void ComQuenlarFxCGRColorWheelView::mouseExited(NSEvent&) {
    hover_.clear();
}

void ComQuenlarFxCGRColorWheelView::viewDidMoveToWindow() {
    if (NSWindow* w = window()) w->setAcceptsMouseMovedEvents(true);
    updateTrackingAreas();
}

void ComQuenlarFxCGRColorWheelView::updateTrackingAreas() {
    // An area keeps the rectangle it was made with, so a new visible rectangle needs a new area,
    // and the old one is removed first to avoid duplicate events.
    if (trackingArea_) removeTrackingArea(trackingArea_);
    trackingArea_ = std::make_shared<NSTrackingArea>(
        visibleRect(),
        NSTrackingAreaOptions(NSTrackingMouseEnteredAndExited | NSTrackingMouseMoved | NSTrackingActiveInActiveApp),
        this);
    addTrackingArea(trackingArea_);
    updateToolTips();
}

void ComQuenlarFxCGRColorWheelView::updateToolTips() {
    // The old tooltips go first; otherwise each call would add another set.
    removeAllToolTips();
    if (delegate_) delegate_->updateToolTipsWithView(this);
}

std::shared_ptr<NSMenu> ComQuenlarFxCGRColorWheelView::menuForEvent(NSEvent& e) {
    return delegate_ ? delegate_->menuForEvent(e, this) : nullptr;
}

std::string ComQuenlarFxCGRColorWheelView::stringForToolTip(NSView*, NSToolTipTag, NSPoint p, void* userData) {
    return delegate_ ? delegate_->toolTipStringForPart(userData, p, this) : std::string();
}
