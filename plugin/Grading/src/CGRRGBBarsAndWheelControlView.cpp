/*
 * Draws and edits one colour adjustment held as red, green, blue and luma offsets, either on a hue
 * and saturation wheel (display mode 0) or on vertical bars, with number fields below. Part
 * numbers tie drawing, hit testing, field tags and undo names together. Mouse, text and trackball
 * edits build a new dictionary from values_ and hand it to the delegate under key_; they do not
 * write values_ themselves, which changes through setValues. The layout methods derive their
 * rectangles from the current bounds, so drawing and hit testing agree. The adapter at the end
 * picks a colour space from the effect's setting.
 */
#include "grading/CGRRGBBarsAndWheelControlView.h"

#include <algorithm>
#include <cmath>

#include "appkit/NSApplication.h"
#include "appkit/NSBezierPath.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSWindow.h"
#include "foundation/boxed_value.h"
#include "grading/CGRColorWheelView.h"
#include "grading/CGRLog.h"
#include "grading/CGRUtils.h"

namespace {

constexpr const char* kRippleClass = "ComQuenlarFxTangentRippleIOHIDDevice";
constexpr const char* kToolTip = "Hold Option during dragging to increase accuracy\nDouble click to reset";

double rangeEntry(const fnd::Dictionary& d, const char* key) { return cgrEventEntry(d, key).doubleValue(); }

// Part numbers: 1 is the wheel, 2 its handle, 3 to 6 the luma, red, green and blue bars, and 7 to
// 10 their number fields in the same order. A bar and its field are therefore 4 apart, and both
// give the same name here.
const char* partName(unsigned part) {
    switch (part) {
        case 3: case 7: return "Luma";
        case 4: case 8: return "Red";
        case 5: case 9: return "Green";
        case 6: case 10: return "Blue";
        default: return "Hue / Saturation";
    }
}

// Luma is the one channel whose two parts differ: light grey for bar 3, white for the dot beside
// field 7.
NSColor::Ref barColor(unsigned part) {
    switch (part) {
        case 3: case 7: return part == 3 ? NSColor::lightGrayColor() : NSColor::whiteColor();
        case 4: case 8: return NSColor::redColor();
        case 5: case 9: return NSColor::greenColor();
        default: return NSColor::blueColor();
    }
}

// Takes the dictionary by value, so the erase works on a copy and the caller's values keep their
// luma.
fnd::Dictionary withoutLuma(fnd::Dictionary d) {
    d.erase("luma");
    return d;
}

}  // namespace

ComQuenlarFxCGRRGBBarsAndWheelControlView::ComQuenlarFxCGRRGBBarsAndWheelControlView(NSRect frame) : NSView(frame) {
    // These handler names must match the action strings sent by the controls; "valueTextChanged:"
    // is set on the number fields in awakeFromNib. delegate_ is tested when the action fires, so
    // it may be assigned after construction.
    setActionHandler("resetButtonAction:", [this](NSObject*) {
        if (delegate_) delegate_->resetForView(this);
    });
    setActionHandler("valueTextChanged:", [this](NSObject* s) { valueTextChanged(s); });
}

void ComQuenlarFxCGRRGBBarsAndWheelControlView::awakeFromNib() {
    // Set before the fields are built, because valuesBoundsForPart places the red, green and blue
    // columns differently when there is a luma bar.
    hasLumaBar_ = true;
    resetButton_ = cgrMakeResetButton(this);
    auto formatter = std::make_shared<NSNumberFormatter>();
    formatter->setNumberStyle(NSNumberFormatterDecimalStyle);
    formatter->setAllowsFloats(true);
    formatter->setMinimumIntegerDigits(1);
    formatter->setMinimumFractionDigits(2);
    formatter->setMaximumFractionDigits(2);
    for (unsigned i = 0; i < 4; ++i) {
        auto f = std::make_shared<ComQuenlarFxCGRNumericTextFieldView>(valuesBoundsForPart(7 + i));
        f->setControlSize(NSControlSizeSmall);
        f->setFont(NSFont::systemFontOfSize(NSFont::systemFontSizeForControlSize(NSControlSizeSmall)));
        f->setAlignment(NSTextAlignmentRight);
        f->setBordered(false);
        f->setBezeled(false);
        f->setDrawsBackground(false);
        f->setTextColor(NSColor::whiteColor());
        f->setFormatter(formatter);
        f->setTarget(this);
        f->setAction("valueTextChanged:");
        // The tag is the part number, 7 to 10. valueTextChanged turns it back into a channel name,
        // so renumbering the parts means changing both ends.
        f->setTag(NSInteger(7 + i));
        // The fields are read-outs in wheel mode and accept typing in the bar modes.
        // setDisplayMode applies the same rule to fields that already exist.
        f->setEditable(displayMode_ != 0);
        fields_[i] = f;
        addSubview(f);
    }
    for (const auto& v : subviews()) v->setAppearance(ComQuenlarFxCGRUtils::appearance());
    if (NSWindow* w = window()) w->setAcceptsMouseMovedEvents(true);
    // Values received before this point had no fields to show them, so the stored dictionary is
    // applied again now that they exist.
    setValues(values_);
    updateToolTips();
}

// Returns null for a part outside 7 to 10, and also before awakeFromNib has filled fields_, so
// callers test the result.
ComQuenlarFxCGRNumericTextFieldView* ComQuenlarFxCGRRGBBarsAndWheelControlView::valueField(unsigned part) const {
    return part >= 7 && part <= 10 ? fields_[part - 7].get() : nullptr;
}

// Maps a bar or field to its dictionary key. The wheel and its handle stand for three channels at
// once and so have no single key: they give null, which must not reach channel() or a std::string.
const char* ComQuenlarFxCGRRGBBarsAndWheelControlView::channelOfPart(unsigned part) {
    switch (part) {
        case 3: case 7: return "luma";
        case 4: case 8: return "red";
        case 5: case 9: return "green";
        case 6: case 10: return "blue";
        default: return nullptr;
    }
}

double ComQuenlarFxCGRRGBBarsAndWheelControlView::channel(const char* name) const {
    return cgrEventEntry(values_, name).doubleValue();
}

// Takes in new values for display: stores them, refreshes the fields and asks for a redraw. It
// does not call the delegate, so passing a model value in here does not start another edit.
void ComQuenlarFxCGRRGBBarsAndWheelControlView::setValues(const fnd::Dictionary& values) {
    values_ = values;
    for (unsigned part = 7; part <= 10; ++part)
        if (auto* f = valueField(part)) f->setDoubleValue(channel(channelOfPart(part)));
    setNeedsDisplay(true);
}

void ComQuenlarFxCGRRGBBarsAndWheelControlView::setDisplayMode(NSInteger mode) {
    displayMode_ = mode;
    for (auto& f : fields_)
        if (f) f->setEditable(mode != 0);
    setNeedsDisplay(true);
}

void ComQuenlarFxCGRRGBBarsAndWheelControlView::setHasLumaBar(bool on) {
    hasLumaBar_ = on;
    if (fields_[0]) fields_[0]->setHidden(!on);
    // The luma setting moves the other three columns too, so the fields have to follow their bars
    // at once.
    layoutFields();
    setNeedsDisplay(true);
}

void ComQuenlarFxCGRRGBBarsAndWheelControlView::layoutFields() {
    for (unsigned part = 7; part <= 10; ++part)
        if (auto* f = valueField(part)) f->setFrame(valuesBoundsForPart(part));
}

void ComQuenlarFxCGRRGBBarsAndWheelControlView::setFrame(const NSRect& f) {
    // Compared before the base call, while frame() still gives the old size. The cached wheel
    // image is built for one side length, so a resize drops it and the next draw rebuilds it; a
    // plain move keeps it.
    if (f.size != frame().size) ring_.reset();
    NSView::setFrame(f);
    layoutFields();
}

void ComQuenlarFxCGRRGBBarsAndWheelControlView::setTitle(const std::string& t) {
    title_ = t;
    if (resetButton_) resetButton_->setToolTip(cgr::format("Reset %s Settings", t.c_str()));
    setNeedsDisplay(true);
}

// ---- layout -------------------------------------------------------------------------------------

std::vector<unsigned> ComQuenlarFxCGRRGBBarsAndWheelControlView::partList() const {
    std::vector<unsigned> parts = displayMode_ == 0 ? std::vector<unsigned>{1, 2} : std::vector<unsigned>{4, 5, 6};
    if (hasLumaBar_) parts.insert(parts.end(), {3, 7});
    parts.insert(parts.end(), {8, 9, 10});
    return parts;
}

NSRect ComQuenlarFxCGRRGBBarsAndWheelControlView::mainControlBounds() const {
    const NSRect b = bounds();
    // Keeps 22 points free at the minY edge for the number fields, which are 14 high and start 6
    // up, and 18 at the other edge.
    return NSMakeRect(b.minX(), b.minY() + 22, b.width(), b.height() - 40);
}

// Centres the largest square that fits in the main area, after giving 36 points to the luma bar if
// there is one. A 300 by 200 view with luma leaves 264 by 160, so the square is 160 and becomes
// 148 after the 6 point inset.
NSRect ComQuenlarFxCGRRGBBarsAndWheelControlView::wheelBounds() const {
    NSRect m = mainControlBounds();
    if (hasLumaBar_) m = NSMakeRect(m.minX() + 36, m.minY(), m.width() - 36, m.height());
    const double side = std::max(0.0, std::min(m.width(), m.height()));
    return NSMakeRect(m.midX() - side / 2, m.midY() - side / 2, side, side).insetBy(6, 6);
}

NSPoint ComQuenlarFxCGRRGBBarsAndWheelControlView::centerPoint() const {
    const NSRect w = wheelBounds();
    return {std::floor(w.midX()), std::floor(w.midY())};
}

float ComQuenlarFxCGRRGBBarsAndWheelControlView::radius() const {
    // Half of the whole-number width less one: a 148 point square gives 73.5. Drawing the handle,
    // hit testing and reading a colour share this radius, so they must keep using the same one.
    return 0.5f * float(int(std::floor(wheelBounds().width())) - 1);
}

// The bars stand in the middle of the space right of the luma bar: the green bar centred in it, red
// and blue 50 points to either side. (Measured across the main area's width; a position taken from its
// top edge would move the bars with the view's height and off narrow controls.)
NSRect ComQuenlarFxCGRRGBBarsAndWheelControlView::verticalBarBoundsForPart(unsigned part) const {
    const NSRect m = mainControlBounds().insetBy(4, 4);
    double x;
    if (part == 3) {
        x = m.minX() + 14;
    } else if (hasLumaBar_) {
        const double x0 = m.minX() + 32;
        // For a view 300 wide at x 0, m runs from 4 to 296 and x0 is 36, so green starts at 36 +
        // (260 - 20) / 2 = 156, red at 106 and blue at 206.
        x = x0 + (m.maxX() - x0 - 20) / 2 + (double(part) - 5) * 50;
    } else {
        // Without luma the columns start from the left edge, 80 points apart: 22, 102 and 182 in a
        // view whose bounds start at x 0.
        x = m.minX() + 18 + (double(part) - 4) * 80;
    }
    return NSMakeRect(std::floor(x), std::floor(m.minY()), 20, std::floor(m.height()));
}

NSRect ComQuenlarFxCGRRGBBarsAndWheelControlView::valuesBoundsForPart(unsigned part) const {
    // A field takes its x from the bar 4 parts below it, even in wheel mode where the colour bars
    // are not drawn. Passing a part below 7 would not name a bar.
    const NSRect bar = verticalBarBoundsForPart(part - 4);
    return NSMakeRect(std::floor(bar.minX()), std::floor(bounds().minY() + 6), 32, 14);
}

// Finds where the handle sits for a set of offsets. Adding 1 turns them into a colour around
// neutral; equal channels have zero saturation and land in the centre. The quarter turn puts hue 0
// on the positive y axis. colorAtWheelPos is the inverse and must use the same turn.
NSPoint ComQuenlarFxCGRRGBBarsAndWheelControlView::posAtColor(const fnd::Dictionary& c) const {
    auto get = [&](const char* k) { return float(cgrEventEntry(c, k).doubleValue()); };
    const CGRColor hsv =
        ComQuenlarFxCGRUtils::rgb2hsv(CGRColorMake(1 + get("red"), 1 + get("green"), 1 + get("blue"), 1));
    const double theta = (double(hsv.hue) + 0.25) * 2 * M_PI;
    const NSPoint o = centerPoint();
    const double r = double(radius()) * hsv.saturation;
    return {o.x + r * std::cos(theta), o.y + r * std::sin(theta)};
}

// Turns a point into red, green and blue offsets without touching luma. Points beyond the rim
// count as saturation 1, so callers may pass a position outside the wheel.
fnd::Dictionary ComQuenlarFxCGRRGBBarsAndWheelControlView::colorAtWheelPos(NSPoint p) const {
    const NSPoint o = centerPoint();
    const float r = radius();
    const float nx = float(p.x - o.x) / r, ny = float(p.y - o.y) / r;
    // Undoes the quarter turn. atan2 over a full turn lies between -0.5 and 0.5, so adding 1 keeps
    // the sum positive and fmod wraps it into 0 to 1. On the positive y axis this is 0.25 - 0.25 +
    // 1 = 1, which wraps to hue 0.
    const float hue = std::fmod(float(std::atan2(ny, nx) / (2 * M_PI)) - 0.25f + 1.0f, 1.0f);
    float sat = std::fmin(1.0f, std::sqrt(nx * nx + ny * ny));
    if (std::isnan(sat)) sat = 1;
    CGRColor hsv;
    hsv.hue = hue;
    hsv.saturation = sat;
    hsv.value = 1;
    hsv.alpha = 1;
    CGRColor rgb = ComQuenlarFxCGRUtils::hsv2rgb(hsv);
    const float y = ComQuenlarFxCGRUtils::rgb2yuv(rgb).y;
    float k[3] = {rgb.red, rgb.green, rgb.blue};
    fnd::Dictionary out;
    const char* names[3] = {"red", "green", "blue"};
    for (int i = 0; i < 3; ++i) {
        // Dividing by the luma evens out brightness between hues, so moving round the wheel
        // changes colour and not lightness. The three channels are scaled alike, which keeps their
        // ratios; posAtColor therefore finds the same hue and saturation again.
        if (y != 0) k[i] /= y;
        k[i] -= 1;
        // NaN would spread through later sums and never compare equal to itself, so such a channel
        // gets a fixed number instead.
        if (std::isnan(k[i])) k[i] = 0.5f;
        out[names[i]] = double(k[i]);
    }
    return out;
}

// For a bar, y is the raw channel value and not a view coordinate; for the wheel parts the result
// is a real point in the view.
NSPoint ComQuenlarFxCGRRGBBarsAndWheelControlView::posOfPart(unsigned part) const {
    if (part == 1 || part == 2) return posAtColor(values_);
    if (part >= 3 && part <= 6) return {0, channel(channelOfPart(part))};
    return {0, 0};
}

std::shared_ptr<NSBezierPath> ComQuenlarFxCGRRGBBarsAndWheelControlView::handleForPart(unsigned part) const {
    switch (part) {
        case 1: {
            const NSPoint o = centerPoint();
            const double r = radius();
            return NSBezierPath::bezierPathWithOvalInRect(NSMakeRect(o.x - r, o.y - r, 2 * r, 2 * r));
        }
        case 2: {
            const NSPoint h = posAtColor(values_);
            return NSBezierPath::bezierPathWithOvalInRect(NSMakeRect(h.x - 8, h.y - 8, 16, 16));
        }
        case 3: case 4: case 5: case 6: return NSBezierPath::bezierPathWithRect(verticalBarBoundsForPart(part));
        case 7: case 8: case 9: case 10: return NSBezierPath::bezierPathWithRect(valuesBoundsForPart(part));
        default: return nullptr;
    }
}

// The first match in partList order wins. A handle inside the wheel is thus reported as part 1,
// and part 2 comes up where a handle near the rim sticks out beyond the radius. The mouse code
// treats the two alike.
unsigned ComQuenlarFxCGRRGBBarsAndWheelControlView::hitPartAtPoint(NSPoint p) const {
    for (unsigned part : partList()) {
        if (part == 1 || part == 2) {
            const NSPoint c = part == 1 ? centerPoint() : posAtColor(values_);
            const double r = part == 1 ? double(radius()) : 8.0;
            if (std::hypot(p.x - c.x, p.y - c.y) <= r) return part;
        } else if (NSPointInRect(p, part <= 6 ? verticalBarBoundsForPart(part) : valuesBoundsForPart(part))) {
            return part;
        }
    }
    return PartNone;
}

unsigned ComQuenlarFxCGRRGBBarsAndWheelControlView::hitPartWithEvent(NSEvent& e) const {
    return hitPartAtPoint(convertPointFromView(e.locationInWindow(), nullptr));
}

NSColor::Ref ComQuenlarFxCGRRGBBarsAndWheelControlView::defaultControlColor(bool changed) {
    return changed ? NSColor::colorWithCalibratedWhite(1, 1) : NSColor::colorWithCalibratedWhite(0.5, 1);
}

std::shared_ptr<NSBitmapImageRep> ComQuenlarFxCGRRGBBarsAndWheelControlView::colorWheelWithSize(
    int n, float value, const std::shared_ptr<NSColorSpace>& space, double innerRadius) {
    return ComQuenlarFxCGRUtils::colorWheelWithSize(n, value, space, innerRadius);
}

// ---- drawing ------------------------------------------------------------------------------------

bool ComQuenlarFxCGRRGBBarsAndWheelControlView::handleIsChanged() {
    if (key_.empty()) {
        CGR_LOG("No key");
        return true;
    }
    const fnd::Dictionary defaults = delegate_ ? delegate_->defaultValuesForView(this) : fnd::Dictionary{};
    return !(fnd::Value(withoutLuma(values_)) == fnd::Value(withoutLuma(defaults)));
}

void ComQuenlarFxCGRRGBBarsAndWheelControlView::drawBar(unsigned part, const fnd::Dictionary& ranges) {
    const NSRect bar = verticalBarBoundsForPart(part);
    NSColor::colorWithCalibratedWhite(0, 0.25)->setFill();
    NSBezierPath::fillRect(bar);
    const NSRect inner = bar.insetBy(1, 1);
    const double vmin = rangeEntry(ranges, "barDisplayVMin"), vmax = rangeEntry(ranges, "barDisplayVMax");
    // An empty display range would divide by zero in y(), so the bar stays an empty trough.
    if (vmax == vmin) return;
    auto y = [&](double u) { return inner.minY() + inner.height() * (u - vmin) / (vmax - vmin); };
    const double start = rangeEntry(ranges, "barDisplayVStart"), value = channel(channelOfPart(part));
    NSRect band;
    // The band runs from the start value to the current one and is at least 1 point high, so a
    // value at the start still shows a line. With a range of -1 to 1, start 0 and 100 points of
    // height, 0.5 fills from 50 to 75, and -0.5 fills from 25 to 51.
    if (value >= start)
        band = NSMakeRect(inner.minX(), y(start), inner.width(), std::max(1.0, y(value) - y(start)));
    else
        band = NSMakeRect(inner.minX(), y(value), inner.width(), y(start) - y(value) + 1);
    // A value may lie outside the display range, so the band is clipped to the trough. The saved
    // state must be restored, or the clip would cut off what is drawn next.
    NSGraphicsContext::saveGraphicsState();
    NSBezierPath::bezierPathWithRect(inner)->addClip();
    barColor(part)->setFill();
    NSBezierPath::fillRect(band);
    NSGraphicsContext::restoreGraphicsState();
}

void ComQuenlarFxCGRRGBBarsAndWheelControlView::drawRect(const NSRect&) {
    if (resetButton_) resetButton_->setEnabled(!(delegate_ && delegate_->isDefaultForView(this)));
    cgrDrawTitle(title_, bounds());
    ComQuenlarFxCGRUtils::panelBoundsLineColor()->setStroke();
    NSBezierPath::bezierPathWithRect(NSIntegralRect(bounds()).insetBy(0.5, 0.5))->stroke();
    std::optional<fnd::Dictionary> ranges;
    for (unsigned part : partList()) {
        if (part == 1) {
            const NSRect square = wheelBounds();
            const int side = int(std::floor(square.width()));
            // Built on first use and kept, since computing the image at each redraw would be
            // costly. For a side of 148 the inner radius is 62 and the cross arms below are 58,
            // which ends them 4 points short of the ring.
            if (!ring_) ring_ = colorWheelWithSize(side, 0.75f, delegate_ ? delegate_->colorSpace() : nullptr, side / 2.0 - 12);
            if (ring_) ring_->drawInRect(square);
            const NSPoint o = centerPoint();
            const double arm = side / 2.0 - 16;
            auto cross = NSBezierPath::bezierPath();
            cross->moveToPoint({o.x - arm, o.y});
            cross->lineToPoint({o.x + arm, o.y});
            cross->moveToPoint({o.x, o.y - arm});
            cross->lineToPoint({o.x, o.y + arm});
            NSColor::darkGrayColor()->setStroke();
            cross->stroke();
        } else if (part == 2) {
            auto handle = handleForPart(2);
            handle->setLineWidth(2);
            defaultControlColor(handleIsChanged())->setStroke();
            handle->stroke();
        } else if (part <= 6) {
            // Fetched when the first bar needs it and then reused for the other bars in this pass.
            // If the delegate has no ranges, the bars are skipped.
            if (!ranges) ranges = delegate_ ? delegate_->barRangeValuesForView(this) : std::nullopt;
            if (ranges) drawBar(part, *ranges);
        } else {
            const NSRect f = valuesBoundsForPart(part);
            barColor(part)->setFill();
            NSBezierPath::bezierPathWithOvalInRect(NSMakeRect(f.minX() - 8.5, f.minY() + 3.5, 6, 6))->fill();
        }
    }
}

// ---- mouse --------------------------------------------------------------------------------------

void ComQuenlarFxCGRRGBBarsAndWheelControlView::nameUndo(const std::string& name) {
    if (!delegate_) return;
    if (fnd::UndoManager* um = delegate_->undoManager()) um->setActionName(name);
}

void ComQuenlarFxCGRRGBBarsAndWheelControlView::mouseDown(NSEvent& e) {
    // mouseDragged relies on the part stored here: a drag stays with the control it began on, even
    // when the pointer leaves it.
    currPartID_ = hitPartWithEvent(e);
    if (e.clickCount() < 2 || currPartID_ == PartNone || !delegate_) return;
    std::vector<std::string> channels;
    if (currPartID_ == 1 || currPartID_ == 2)
        channels = {"red", "green", "blue"};
    else
        channels = {channelOfPart(currPartID_)};
    if (delegate_->resetParts(channels, this))
        nameUndo(cgr::format("reset %s: %s", title_.c_str(), partName(currPartID_)));
}

// Runs its own event loop until the button is released, sending live values to the delegate as the
// pointer moves. The whole drag ends up as one undo step.
void ComQuenlarFxCGRRGBBarsAndWheelControlView::mouseDragged(NSEvent& e) {
    const unsigned part = currPartID_;
    if (part > 6 || !delegate_) return;
    std::string action;
    if (part >= 3) action = cgr::format("change %s %s", title_.c_str(), partName(part));
    else if (part >= 1) action = cgr::format("change %s Hue/Saturation", title_.c_str());
    const fnd::Dictionary start = values_;
    fnd::Dictionary work = values_;
    std::optional<fnd::Dictionary> last;
    // The drag keeps its own running position and bar value. Movement is added to these and not to
    // values_, so the result does not depend on when the delegate sends values back.
    NSPoint handle = posAtColor(values_);
    double b = part >= 3 ? channel(channelOfPart(part)) : 0;
    NSPoint previous = convertPointFromView(e.locationInWindow(), nullptr);
    delegate_->setUndoEnabled(false);
    for (;;) {
        NSEvent::Ref ev = NSApp()->nextEventMatchingMask(
            NSEventMaskLeftMouseDragged | NSEventMaskLeftMouseUp | NSEventMaskPeriodic, NSDateDistantFuture,
            NSEventTrackingRunLoopMode, true);
        if (!ev || ev->type() == NSEventTypeLeftMouseUp) {
            setNeedsDisplay(true);
            break;
        }
        if (ev->type() != NSEventTypeLeftMouseDragged) continue;
        const NSPoint now = convertPointFromView(ev->locationInWindow(), nullptr);
        const double dx = now.x - previous.x, dy = now.y - previous.y;
        // Movement is measured from the last event, not from the start of the drag, so pressing
        // Option midway changes the speed without making the value jump.
        previous = now;
        const bool fine = ev->modifierFlags() & NSEventModifierFlagOption;
        if (part >= 3) {
            const auto ranges = delegate_->barRangeValuesForView(this).value_or(fnd::Dictionary{});
            // Ten points of movement change a bar by 0.02, or by 0.002 with Option held.
            // std::clamp needs barMinVal to be no greater than barMaxVal. As b is kept clamped, a
            // bar at its limit reacts as soon as the pointer turns back.
            const double nb = std::clamp(b + dy * (fine ? 0.0002 : 0.002), rangeEntry(ranges, "barMinVal"),
                                         rangeEntry(ranges, "barMaxVal"));
            if (nb != b) {
                b = nb;
                work[channelOfPart(part)] = b;
                last = work;
                delegate_->setValueForKey(fnd::Value(*last), key_);
            }
        } else if (part >= 1) {
            // The handle moves slower than the pointer: ten points of drag shift it 1.2 points, or
            // 0.2 with Option.
            const double g = fine ? 0.02 : 0.12;
            handle.x += dx * g;
            handle.y += dy * g;
            // Overwrites the red, green and blue entries and leaves the others in work, luma among
            // them, as they were.
            for (const auto& [k, v] : colorAtWheelPos(handle)) work[k] = v;
            last = work;
            delegate_->setValueForKey(fnd::Value(*last), key_);
        }
    }
    // The order matters. The start value is put back while undo is still off, then undo is turned
    // on and the final value is set, so the recorded change runs from the start of the drag to its
    // end. Turning undo on first would record the step back as well.
    if (!key_.empty() && last) {
        delegate_->setValueForKey(fnd::Value(start), key_);
        delegate_->setUndoEnabled(true);
        delegate_->setValueForKey(fnd::Value(*last), key_);
        nameUndo(action);
    } else {
        // Nothing changed or there is no key, but recording was turned off above and has to come
        // back on here too.
        delegate_->setUndoEnabled(true);
    }
}

void ComQuenlarFxCGRRGBBarsAndWheelControlView::valueTextChanged(NSObject* sender) {
    auto* field = dynamic_cast<NSControl*>(sender);
    if (!field || !delegate_) return;
    const char* ch = channelOfPart(unsigned(field->tag()));
    if (!ch) return;
    fnd::Dictionary work = values_;
    work[ch] = field->doubleValue();
    delegate_->setValueForKey(fnd::Value(work), key_);
    nameUndo(cgr::format("change %s %s", title_.c_str(), partName(unsigned(field->tag()))));
}

// Each event that changes the dictionary is one undo step. An event that changes nothing (a ring at
// its limit, a ball nudge too small to move the handle) sets nothing, so the control surface does not
// fill the undo history with empty steps; a single ring report, which carries only its linear turn,
// still moves the value.
bool ComQuenlarFxCGRRGBBarsAndWheelControlView::handleIOHIDEvent(const fnd::Dictionary& event) {
    if (cgrEventEntry(event, "iohidDeviceClassName").stringValue() != kRippleClass) return false;
    const std::string type = cgrEventEntry(event, "eventType").stringValue();
    fnd::Dictionary work = values_;
    std::string action;
    if (type == "eventWheelValueChanged" && hasLumaBar_) {
        fnd::Value step = cgrEventEntry(event, "wheelChangeValueDefault");
        // The default step is preferred and the linear one is the fallback. A step of 40 changes
        // luma by 40 * 0.00075 = 0.03 before the clamp.
        if (step.isNull()) step = cgrEventEntry(event, "wheelChangeValueLinear");
        const auto ranges = delegate_ ? delegate_->barRangeValuesForView(this).value_or(fnd::Dictionary{})
                                      : fnd::Dictionary{};
        work["luma"] = std::clamp(channel("luma") + step.doubleValue() * 0.00075, rangeEntry(ranges, "barMinVal"),
                                  rangeEntry(ranges, "barMaxVal"));
        action = cgr::format("change %s Luma", title_.c_str());
    } else if (type == "eventBallValueChanged") {
        const auto box = cgrEventEntry(event, "ballChangeValueDynamic").objectAs<fnd::BoxedValue>();
        // A report without a point counts as no movement. Otherwise 50 units of ball travel shift
        // the handle by 1 point, starting from the position that values_ gives now.
        const NSPoint d = box ? box->pointValue() : NSPoint{};
        const NSPoint h = posAtColor(values_);
        for (const auto& [k, v] : colorAtWheelPos({h.x + d.x * 0.02, h.y + d.y * 0.02})) work[k] = v;
        action = cgr::format("change %s Hue/Saturation", title_.c_str());
    } else {
        return false;
    }
    if (delegate_ && !(fnd::Value(work) == fnd::Value(values_))) {
        delegate_->setValueForKey(fnd::Value(work), key_);
        nameUndo(action);
    }
    return true;
}

void ComQuenlarFxCGRRGBBarsAndWheelControlView::mouseMoved(NSEvent& e) {
    const unsigned part = hitPartWithEvent(e);
    // Stays empty over the number fields and the background, where this view has no cursor of its
    // own to show.
    NSCursor::Ref want;
    if (part == 1 || part == 2) want = NSCursor::crosshairCursor();
    else if (part >= 3 && part <= 6) want = NSCursor::resizeUpDownCursor();
    hover_.show(want);
}

void ComQuenlarFxCGRRGBBarsAndWheelControlView::mouseExited(NSEvent&) {
    hover_.clear();
}

void ComQuenlarFxCGRRGBBarsAndWheelControlView::viewDidMoveToWindow() {
    if (NSWindow* w = window()) w->setAcceptsMouseMovedEvents(true);
    updateTrackingAreas();
}

void ComQuenlarFxCGRRGBBarsAndWheelControlView::updateTrackingAreas() {
    // The old area is removed first, or mouse events would be delivered for both. The tooltips are
    // rebuilt along with it, since their rectangles come from the same layout.
    if (trackingArea_) removeTrackingArea(trackingArea_);
    trackingArea_ = std::make_shared<NSTrackingArea>(
        visibleRect(),
        NSTrackingAreaOptions(NSTrackingMouseEnteredAndExited | NSTrackingMouseMoved | NSTrackingActiveInActiveApp),
        this);
    addTrackingArea(trackingArea_);
    updateToolTips();
}

void ComQuenlarFxCGRRGBBarsAndWheelControlView::updateToolTips() {
    removeAllToolTips();
    // The tooltip keeps a pointer into partTags_, which stringForToolTip reads back as a part
    // number. The array is a member, so the pointer holds for as long as the view does.
    addToolTipRect(wheelBounds(), this, &partTags_[1]);
    for (unsigned part = 3; part <= 6; ++part) addToolTipRect(verticalBarBoundsForPart(part), this, &partTags_[part]);
}

std::string ComQuenlarFxCGRRGBBarsAndWheelControlView::stringForToolTip(NSView*, NSToolTipTag, NSPoint, void* data) {
    const unsigned part = data ? *static_cast<unsigned*>(data) : 0;
    return part == 1 || (part >= 3 && part <= 6) ? kToolTip : "";
}

std::shared_ptr<NSMenu> ComQuenlarFxCGRRGBBarsAndWheelControlView::menuForEvent(NSEvent& e) {
    return delegate_ ? delegate_->menuForEvent(e, this) : nullptr;
}

// Gives sRGB when the effect names that space, and generic RGB for another space or for none.
std::shared_ptr<NSColorSpace> ComQuenlarFxCGRChannelControlAdapter::colorSpace() {
    const auto space = effect_->colorSpace();
    return space && *space == kCGRSRGBColorSpace ? NSColorSpace::sRGBColorSpace() : NSColorSpace::genericRGBColorSpace();
}
