// The panel of the Replace Color adjustment ("CGRReplaceColorEffect"): its two colour wheels with their
// marks and the target-cross drag, the tolerance slider and field, the output pop-up, and the control
// surface.
#include <algorithm>
#include <cmath>

#include "appkit/NSApplication.h"
#include "appkit/NSBezierPath.h"
#include "appkit/NSButton.h"
#include "appkit/NSCursor.h"
#include "appkit/NSImage.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSTextField.h"
#include "foundation/boxed_value.h"
#include "grading/CGRColorWheelView.h"
#include "grading/CGRLog.h"
#include "grading/CGRReplaceColorEffect.h"
#include "grading/CGRSlider.h"
#include "grading/CGRUtils.h"
#include "osc/CGRController.h"
#include "CGRPanelOutlets.h"

namespace {

// handleIOHIDEvent compares this with the event's "iohidDeviceClassName" and declines events from
// any other device.
constexpr const char* kRippleClass = "ComQuenlarFxTangentRippleIOHIDDevice";

// Builds the view tree in code and publishes each view under an outlet name. loadUI fetches the
// views by the same strings, so a renamed outlet has to change in both places or loadUI gets
// nothing for it. The wheels are constructed directly here, which is why awakeFromNib is called by
// hand.
bool buildReplaceColorPanel(NSNibLoadContext& ctx) {
    auto panel = std::make_shared<NSView>(NSMakeRect(0, 0, 560, 190));
    ctx.addTopLevelObject(panel);
    ctx.connectOutlet("parameterView", panel);
    auto source = std::make_shared<ComQuenlarFxCGRColorWheelView>(NSMakeRect(6, 2, 170, 186));
    auto target = std::make_shared<ComQuenlarFxCGRColorWheelView>(NSMakeRect(182, 2, 170, 186));
    for (const auto& w : {source, target}) {
        panel->addSubview(w);
        w->awakeFromNib();
    }
    ctx.connectOutlet("sourceColorWheel", source);
    ctx.connectOutlet("targetColorWheel", target);
    panel->addSubview(cgrPanelLabel("Tolerance", NSMakeRect(362, 160, 100, 18)));
    auto slider = std::make_shared<ComQuenlarFxCGRSlider>(NSMakeRect(362, 134, 130, 24));
    // The number formatter in loadUI has the same limits, 0.01 to 1, so the slider and the typed
    // field accept one range.
    slider->setMinValue(0.01);
    slider->setMaxValue(1);
    // Continuous makes the slider send its action at every drag step; otherwise it would hold it
    // back until the mouse button is released.
    slider->setContinuous(true);
    cgrAddOutlet(ctx, panel.get(), "sourceColorToleranceSlider", slider);
    auto field = std::make_shared<ComQuenlarFxCGRNumericTextFieldView>(NSMakeRect(496, 136, 56, 20));
    field->setEditable(true);
    field->setAlignment(NSTextAlignmentRight);
    cgrAddOutlet(ctx, panel.get(), "sourceColorToleranceText", field);
    cgrAddOutlet(ctx, panel.get(), "userInfo", cgrPanelLabel("", NSMakeRect(362, 10, 190, 60)));
    auto output = std::make_shared<NSPopUpButton>(NSMakeRect(0, 0, 160, 24));
    const char* modes[] = {"Replace Color", "Show Mask", "Selected Colors Only"};
    // The tags run from 1 to 3 and are the stored "outputMode" values: "Show Mask" is item 1 with
    // tag 2. outputSelectorAction writes the tag and updateUIWithValue selects by it, so a
    // renumbered tag changes the meaning of stored settings.
    for (int i = 0; i < 3; ++i) {
        output->addItemWithTitle(modes[i]);
        output->itemAtIndex(i)->setTag(i + 1);
    }
    cgrAddToolbar(ctx, "outputSelector", output);
    return true;
}

// Registers the builder under the name that loadUI passes to loadNibNamed; the two strings must
// stay equal.
NSNibRegistration gReplaceColorPanel("CGRReplaceColorEffect", buildReplaceColorPanel);

// Gives null when the object yields no CGRColor, so callers pass that null on to the wheel as "no
// colour".
NSColor::Ref toNSColor(const CGRColorObject& c) {
    const auto rgb = c.cgrColor();
    return rgb ? ComQuenlarFxCGRUtils::colorWithCGRColor(*rgb, c.colorSpace) : nullptr;
}

// Converts into the given space, or labels the result generic RGB when there is none. A null
// colour, or one that cannot be converted, gives an object with a space but no components.
CGRColorObject toObject(const NSColor::Ref& c, const std::optional<CGRColorSpace>& space) {
    CGRColorObject out;
    out.colorSpace = space.value_or(kCGRGenericRGBColorSpace);
    if (auto in = c ? c->colorUsingColorSpace(ComQuenlarFxCGRUtils::colorSpaceNamed(space)) : nullptr)
        for (double v : in->components()) out.components.push_back(float(v));
    return out;
}

// Looks up with find so that a missing key gives a null Value and leaves the event dictionary
// untouched.
fnd::Value entry(const fnd::Dictionary& d, const char* key) {
    auto it = d.find(key);
    return it == d.end() ? fnd::Value() : it->second;
}

// The merged ring turn, or the single report's linear turn (a single report carries no merged value).
double ringStep(const fnd::Dictionary& event) {
    // The test is for null, not for zero: a merged turn of 0 is a real value and must not fall
    // through to the linear one.
    fnd::Value step = entry(event, "wheelChangeValueDefault");
    if (step.isNull()) step = entry(event, "wheelChangeValueLinear");
    return step.doubleValue();
}

}  // namespace

// The panel's views, and the colour wheels' delegate and the controls' target.
struct ComQuenlarFxCGRReplaceColorEffect::Panel : NSObject, ComQuenlarFxCGRColorWheelDelegate {
    // A plain pointer back to the adjustment, which holds this panel in panel_; an owning pointer
    // here would form a cycle.
    ComQuenlarFxCGRReplaceColorEffect* effect = nullptr;
    std::shared_ptr<NSView> view, toolbar;
    std::shared_ptr<ComQuenlarFxCGRColorWheelView> source, target;
    std::shared_ptr<ComQuenlarFxCGRSlider> slider;
    std::shared_ptr<ComQuenlarFxCGRNumericTextFieldView> field;
    std::shared_ptr<NSTextField> userInfo;
    std::shared_ptr<NSPopUpButton> output;
    // The tool-tip tags handed to the wheels as user data.
    int tags[6] = {0, 1, 2, 3, 4, 5};
    // The views may outlive the adjustment inside a window for a moment: they must not call back.
    ~Panel() override {
        // The null checks matter because loadUI can drop a half-filled panel when an outlet is
        // missing, and this destructor then runs on it.
        for (const auto& w : {source, target})
            if (w) w->setDelegate(nullptr);
        if (slider) slider->setTarget(nullptr);
        if (field) field->setTarget(nullptr);
        if (output) output->setTarget(nullptr);
    }

    // The test of v keeps a null view from matching an outlet that is itself null.
    bool isSource(ComQuenlarFxCGRColorWheelView* v) const { return v && v == source.get(); }
    bool isTarget(ComQuenlarFxCGRColorWheelView* v) const { return v && v == target.get(); }
    // The position is computed from the current target colour at each call, not cached. It can
    // hold NaN, so the drawing and hit-test code checks it before use.
    NSPoint posOfPart(long part, ComQuenlarFxCGRColorWheelView* v) const {
        if (part == 4) return v->posAtColor(toNSColor(effect->targetColor()));
        return {0, 0};  // the probe of a pick in the viewer (part 3) is not shown here
    }
    // A circle of radius 6 around the target mark, or null when the part has no handle or the
    // colour has no position on the wheel.
    NSBezierPath::Ref handleForPart(long part, ComQuenlarFxCGRColorWheelView* v) const {
        if (part != 4) return nullptr;
        const NSPoint p = posOfPart(part, v);
        if (std::isnan(p.x) || std::isnan(p.y)) return nullptr;
        return NSBezierPath::bezierPathWithOvalInRect(NSMakeRect(p.x - 6, p.y - 6, 12, 12));
    }
    // Gives the number of the part under the mouse, or 0 for none. A disabled wheel has no hits,
    // and since only part 4 has a handle, the source wheel yields 0 everywhere.
    long hitPart(NSEvent& e, ComQuenlarFxCGRColorWheelView* v) const {
        if (!v->isEnabled()) return 0;
        const NSPoint p = v->convertPointFromView(e.locationInWindow(), nullptr);
        // The cast is needed because partIDsWithView is a non-const override; it changes nothing
        // in the panel.
        for (const fnd::Value& id : const_cast<Panel*>(this)->partIDsWithView(v)) {
            // The rectangle is a quick first test and the distance decides. A point 5 right and 5
            // up from the centre is inside the 12 by 12 box, but its distance of about 7.07 is
            // over 6, so it misses.
            auto handle = handleForPart(long(id.integerValue()), v);
            if (handle && NSPointInRect(p, handle->bounds()) &&
                std::hypot(p.x - handle->bounds().midX(), p.y - handle->bounds().midY()) <= 6)
                return long(id.integerValue());
        }
        return 0;
    }
    // Writes through the key, the same route the control surface uses for "changeColor".
    void setChangeColor(const CGRColor& c) { effect->setValueForKey(valueWithCGRColor(c), std::string("changeColor")); }
    // The undo manager may be absent, in which case the change simply goes unnamed.
    void nameUndo(const std::string& name) {
        if (fnd::UndoManager* um = effect->undoManager()) um->setActionName(name);
    }

    // The part numbers shared by drawing, hit testing and dragging: 1 is the set of source colour
    // dots and 4 the target cross. An unknown view has no parts.
    std::vector<fnd::Value> partIDsWithView(ComQuenlarFxCGRColorWheelView* v) override {
        if (isSource(v)) return {0, 1, 2, 3};
        if (isTarget(v)) return {4};
        return {};
    }
    void drawInView(ComQuenlarFxCGRColorWheelView* v, const fnd::Value&) override {
        // With no colour in the wheel the marks are drawn as if it were opaque black.
        const CGRColor rgb = toObject(v->color(), effect->colorSpace()).cgrColor().value_or(CGRColorMake(0, 0, 0, 1));
        // Picks a grey that differs from the wheel's brightness by wrapping round at 1: a value of
        // 0 gives 0.25, 0.5 gives 0.75, and 0.8 gives 0.05. Adding without the wrap would run past
        // white for bright wheels.
        const float grey = std::fmod(ComQuenlarFxCGRUtils::rgb2hsv(rgb).value + 0.25f, 1.0f);
        NSColor::colorWithCalibratedWhite(grey, 1)->set();
        for (const fnd::Value& id : partIDsWithView(v)) {
            const long part = long(id.integerValue());
            if (part == 1) {
                // The saved state confines the translucent fill to the dots, so later parts still
                // draw with the opaque grey set above.
                NSGraphicsContext::saveGraphicsState();
                // The dots are gathered in one path and filled once, so overlapping dots do not
                // build up to a darker or lighter patch.
                auto dots = NSBezierPath::bezierPath();
                for (const CGRColorObject& c : effect->replaceColors()) {
                    const NSPoint p = v->posAtColor(toNSColor(c));
                    // A colour without a position on the wheel is left out; NaN coordinates must
                    // not enter the shared path.
                    if (!std::isnan(p.x) && !std::isnan(p.y)) dots->appendBezierPathWithOvalInRect(NSMakeRect(p.x - 2.5, p.y - 2.5, 5, 5));
                }
                NSColor::colorWithCalibratedWhite(grey, 0.7)->setFill();
                dots->fill();
                NSGraphicsContext::restoreGraphicsState();
            } else if (part == 4) {
                if (!v->isEnabled()) continue;
                const NSPoint p = posOfPart(4, v);
                if (std::isnan(p.x) || std::isnan(p.y)) {
                    CGR_LOG("Nan");
                    continue;
                }
                auto cross = NSBezierPath::bezierPath();
                // Four arms from 2 to 8 points out leave the centre open, so the colour under the
                // mark stays visible. With the mark at x 50 the right arm runs from 52 to 58.
                for (auto [dx, dy] : {std::pair{1, 0}, std::pair{-1, 0}, std::pair{0, -1}, std::pair{0, 1}}) {
                    cross->moveToPoint({p.x + 2 * dx, p.y + 2 * dy});
                    cross->lineToPoint({p.x + 8 * dx, p.y + 8 * dy});
                }
                cross->stroke();
            } else if (auto handle = handleForPart(part, v)) {
                handle->stroke();
            }
        }
    }
    fnd::Value hitTestWithEvent(NSEvent& e, ComQuenlarFxCGRColorWheelView* v) override { return fnd::Value(hitPart(e, v)); }
    std::shared_ptr<NSMenu> menuForEvent(NSEvent&, ComQuenlarFxCGRColorWheelView*) override { return nullptr; }
    // Null outside the target mark means the panel asks for no special cursor there.
    NSCursor::Ref cursorWithEvent(NSEvent& e, ComQuenlarFxCGRColorWheelView* v, const fnd::Value&) override {
        return hitPart(e, v) == 4 ? NSCursor::crosshairCursor() : nullptr;
    }
    void resetForView(ComQuenlarFxCGRColorWheelView* v) override {
        if (isSource(v)) effect->resetSourceColorSettings();
        if (isTarget(v)) effect->resetTargetColorSettings();
    }
    // The source wheel counts as default only if both its colours and the tolerance are at their
    // defaults. A view that is neither wheel reports default.
    bool isDefaultForView(ComQuenlarFxCGRColorWheelView* v) override {
        if (isSource(v))
            return effect->valueForKey("sourceColors") == defaultValueForKey("sourceColors") &&
                   effect->valueForKey("sourceColorTolerance") == defaultValueForKey("sourceColorTolerance");
        if (isTarget(v)) return effect->valueForKey("changeColor") == defaultValueForKey("changeColor");
        return true;
    }
    void mouseDown(NSEvent&, ComQuenlarFxCGRColorWheelView* v, const fnd::Value&) override { v->setNeedsDisplay(true); }
    void mouseUp(NSEvent&, ComQuenlarFxCGRColorWheelView* v, const fnd::Value&) override { v->setNeedsDisplay(true); }
    // The wheel calls this once; the drag then follows the mouse here, as one undo step.
    void mouseDragged(NSEvent& e, ComQuenlarFxCGRColorWheelView* v, const fnd::Value& partID) override {
        if (!v) {
            CGR_LOG("view = nil");
            return;
        }
        const long part = long(partID.integerValue());
        // Movement is measured from the event that began the drag, so the mark keeps its offset
        // from the mouse instead of jumping under it.
        NSPoint previous = v->convertPointFromView(e.locationInWindow(), nullptr);
        NSPoint marker = posOfPart(part, v);
        // Undo is off while the mouse moves, otherwise each intermediate colour could be recorded.
        // Both branches after the loop turn it on again, and any new way out of the loop has to
        // reach them.
        effect->setUndoEnabled(false);
        std::optional<CGRColor> remembered, last;
        for (;;) {
            // Takes events straight from the queue until the button is released. Periodic events
            // also wake the loop but are passed over below.
            NSEvent::Ref ev = NSApp()->nextEventMatchingMask(
                NSEventMaskLeftMouseDragged | NSEventMaskLeftMouseUp | NSEventMaskPeriodic, NSDateDistantFuture,
                NSEventTrackingRunLoopMode, true);
            if (!ev) break;
            if (ev->type() == NSEventTypeLeftMouseUp) {
                // The loop has already removed this event from the queue, so the wheel has to be
                // told of the release by hand.
                v->mouseUp(*ev);
                break;
            }
            if (ev->type() != NSEventTypeLeftMouseDragged) continue;
            const NSPoint now = v->convertPointFromView(ev->locationInWindow(), nullptr);
            // Option slows the mark to a tenth: 30 points of mouse travel move it 3. The previous
            // point is updated at full scale each time, so pressing or releasing Option in
            // mid-drag causes no jump.
            const double scale = (ev->modifierFlags() & NSEventModifierFlagOption) ? 0.1 : 1.0;
            marker.x += (now.x - previous.x) * scale;
            marker.y += (now.y - previous.y) * scale;
            previous = now;
            if (part == 4) {
                // Captured once, before the first write, so it holds the colour from before the
                // whole drag.
                if (!remembered) remembered = effect->changeColor();
                last = effect->changeColorFromTargetColor(toObject(v->colorAtPos(marker), effect->colorSpace()));
                setChangeColor(*last);
            }
            v->setNeedsDisplay(true);
        }
        // Puts the old colour back while undo is still off, then sets the final one with undo on.
        // The recorded step therefore goes from the colour before the drag to the last one, with
        // nothing in between. If no colour was written, undo is only switched on again.
        if (remembered && last) {
            setChangeColor(*remembered);
            effect->setUndoEnabled(true);
            setChangeColor(*last);
            nameUndo("change Target Color");
        } else {
            effect->setUndoEnabled(true);
        }
        v->setNeedsDisplay(true);
    }
    void updateToolTipsWithView(ComQuenlarFxCGRColorWheelView* v) override {
        // The base picks the pair of tags for the wheel: 1 and 2 for the source, 4 and 5 for the
        // target. These are tool-tip numbers and not the part numbers, although 4 occurs in both.
        const int base = isSource(v) ? 1 : isTarget(v) ? 4 : 0;
        if (!base) return;
        // The address of the tag is handed over, so the array must live as long as the tool-tip
        // rectangles; that is why it is a member and not a local.
        v->addToolTipRect(v->wheelBounds(), v, &tags[base]);
        if (v->valueSlider()) v->addToolTipRect(v->valueSlider()->frame(), v, &tags[base + 1]);
    }
    std::string toolTipStringForPart(void* data, NSPoint, ComQuenlarFxCGRColorWheelView*) override {
        // Null data is read as tag 0, which has no text.
        switch (data ? *static_cast<int*>(data) : 0) {
            case 1: return "Drag mouse in the canvas to change replace colors";
            case 2: return "Drag mouse in the canvas to change replace color";
            case 4: return "Drag cross to change target color\nHold Option to increase accuracy";
            case 5: return "Change target color brightness\nHold Option to increase accuracy";
            default: return "";
        }
    }
    // Only the target wheel's brightness edits the adjustment. The wheel's whole colour is read
    // back and turned into a change colour, just as in a drag of the cross.
    void brightnessChanged(double, ComQuenlarFxCGRColorWheelView* sender) override {
        if (!isTarget(sender) || !sender->color()) return;
        setChangeColor(effect->changeColorFromTargetColor(toObject(sender->color(), effect->colorSpace())));
        nameUndo("change Target Color");
    }
};

// Builds the panel on first demand and returns at once on later calls. panel_ is set only after
// the required views are found, so a failed load leaves it null, the other methods skip their
// panel work, and the next call tries again.
void ComQuenlarFxCGRReplaceColorEffect::loadUI() {
    if (panel_) return;
    auto owner = std::make_shared<CGRPanelOutlets>();
    auto panel = std::make_shared<Panel>();
    panel->effect = this;
    // The order of the test matters: the outlets are filled by the load, so the view can be
    // fetched only after it succeeds.
    if (!NSNib::loadNibNamed("CGRReplaceColorEffect", owner.get()) || !(panel->view = owner->get<NSView>("parameterView"))) {
        CGR_LOG("Couldn't load CGRReplaceColorEffect.xib");
        return;
    }
    panel->toolbar = owner->get<NSView>("toolbarView");
    panel->source = owner->get<ComQuenlarFxCGRColorWheelView>("sourceColorWheel");
    panel->target = owner->get<ComQuenlarFxCGRColorWheelView>("targetColorWheel");
    panel->slider = owner->get<ComQuenlarFxCGRSlider>("sourceColorToleranceSlider");
    panel->field = owner->get<ComQuenlarFxCGRNumericTextFieldView>("sourceColorToleranceText");
    panel->userInfo = owner->get<NSTextField>("userInfo");
    panel->output = owner->get<NSPopUpButton>("outputSelector");
    // The toolbar and the user info label are not required here, so their uses check for null; the
    // views tested here are used without further checks.
    if (!panel->source || !panel->target || !panel->slider || !panel->field || !panel->output) {
        CGR_LOG("Couldn't load CGRReplaceColorEffect.xib");
        return;
    }
    const std::vector<double> ticks{0, 1.0 / 6, 1.0 / 3, 0.5, 2.0 / 3, 5.0 / 6};
    const auto space = ComQuenlarFxCGRUtils::colorSpaceNamed(colorSpace());
    const double grey[4] = {0.5, 0.5, 0.5, 1};
    panel->source->setTitle("Source Colors");
    panel->target->setTitle("Target Color");
    for (const auto& w : {panel->source, panel->target}) {
        w->setColorSpace(space);
        w->setDelegate(panel.get());
        w->setTicks(ticks);
        // The neutral grey is made in the adjustment's own colour space, the same one given to the
        // wheel just above.
        w->setDefaultColor(NSColor::colorWithColorSpace(space, grey, 4));
        w->setColor(nullptr);
    }
    // The source wheel only displays: its colours are picked in the viewer through handleOSCEvent.
    // Being disabled also makes hitPart report nothing for it.
    panel->source->setEnabled(false);
    panel->target->setEnabled(true);
    panel->slider->setDoubleValue(sourceColorTolerance());
    panel->slider->setTrackFillColor(NSColor::colorWithCalibratedWhite(0.2, 1));
    // This value is what a double-click on the slider restores and where its default mark is
    // drawn.
    panel->slider->setDefaultValue(defaultValueForKey("sourceColorTolerance").doubleValue());
    panel->slider->setToolTip("Color tolerance. Hold Option to increase accuracy");
    auto formatter = std::make_shared<NSNumberFormatter>();
    formatter->setNumberStyle(NSNumberFormatterDecimalStyle);
    formatter->setAllowsFloats(true);
    formatter->setMinimum(0.01);
    formatter->setMaximum(1.0);
    // At least one integer digit and exactly three decimals, so 0.5 reads 0.500.
    formatter->setMinimumIntegerDigits(1);
    formatter->setMinimumFractionDigits(3);
    formatter->setMaximumFractionDigits(3);
    panel->field->setFormatter(formatter);
    // One handler serves both the slider and the field, since each is a control with a double
    // value. It captures the adjustment; the panel's destructor clears the controls' targets so
    // that they stop calling it.
    auto tolerance = [this](NSObject* s) {
        if (auto* c = dynamic_cast<NSControl*>(s)) sourceColorToleranceSliderAction(c->doubleValue());
    };
    // The handler names must match the setAction strings below, because a control finds its
    // handler by that string.
    panel->setActionHandler("sourceColorToleranceSliderAction:", tolerance);
    panel->setActionHandler("sourceColorToleranceTextAction:", tolerance);
    panel->setActionHandler("outputSelectorAction:", [this](NSObject*) { outputSelectorAction(); });
    panel->slider->setTarget(panel.get());
    panel->slider->setAction("sourceColorToleranceSliderAction:");
    panel->field->setTarget(panel.get());
    panel->field->setAction("sourceColorToleranceTextAction:");
    panel->output->setTarget(panel.get());
    panel->output->setAction("outputSelectorAction:");
    // The toolbar may be null. Only the direct subviews of each root get the appearance here.
    for (const auto& root : {panel->view, panel->toolbar})
        if (root)
            for (const auto& v : root->subviews()) v->setAppearance(ComQuenlarFxCGRUtils::appearance());
    // Must come before the updates below: updateUIWithValue returns early while panel_ is null,
    // and the controls would keep their initial state.
    panel_ = panel;
    updateUIWithValue(valueForKey("sourceColorTolerance"), "sourceColorTolerance");
    updateUIWithValue(valueForKey("outputMode"), "outputMode");
    updateUIWithValue(valueForKey("sourceColors"), "sourceColors");
}

// The first request builds the panel. The value is null if that failed.
fnd::Value ComQuenlarFxCGRReplaceColorEffect::parameterView() {
    loadUI();
    return panel_ ? fnd::Value(std::static_pointer_cast<fnd::Object>(panel_->view)) : fnd::Value();
}

fnd::Value ComQuenlarFxCGRReplaceColorEffect::toolBarView() {
    loadUI();
    return panel_ && panel_->toolbar ? fnd::Value(std::static_pointer_cast<fnd::Object>(panel_->toolbar)) : fnd::Value();
}

// This accessor and those below do not build the panel; they give null until loadUI has succeeded.
// The panel keeps ownership, so callers must not hold the pointer beyond it.
ComQuenlarFxCGRColorWheelView* ComQuenlarFxCGRReplaceColorEffect::sourceColorWheel() const {
    return panel_ ? panel_->source.get() : nullptr;
}
ComQuenlarFxCGRColorWheelView* ComQuenlarFxCGRReplaceColorEffect::targetColorWheel() const {
    return panel_ ? panel_->target.get() : nullptr;
}
ComQuenlarFxCGRSlider* ComQuenlarFxCGRReplaceColorEffect::sourceColorToleranceSlider() const {
    return panel_ ? panel_->slider.get() : nullptr;
}
NSTextField* ComQuenlarFxCGRReplaceColorEffect::sourceColorToleranceText() const {
    return panel_ ? panel_->field.get() : nullptr;
}
NSPopUpButton* ComQuenlarFxCGRReplaceColorEffect::outputSelector() const { return panel_ ? panel_->output.get() : nullptr; }

// Brings the controls in line with a stored value, whichever way it was changed. Before the panel
// exists only the base class acts; loadUI later calls this for the values it has to show.
void ComQuenlarFxCGRReplaceColorEffect::updateUIWithValue(const fnd::Value& value, const std::string& keyPath) {
    ComQuenlarFxCGREffect::updateUIWithValue(value, keyPath);
    if (!panel_) return;
    // targetColor() is read afresh rather than taken from the value passed in, since that value
    // may be the source colours or the tolerance.
    auto showTarget = [&] { panel_->target->setColor(toNSColor(targetColor())); };
    if (keyPath == "sourceColors") {
        // With no source colours there is no centre to show, so the wheel is cleared.
        panel_->source->setColor(replaceColors().empty() ? nullptr : toNSColor(centerReplaceColor()));
        panel_->source->setNeedsDisplay(true);
        showTarget();
    } else if (keyPath == "sourceColorTolerance") {
        // Both controls are set, so an edit in one appears in the other.
        panel_->slider->setDoubleValue(value.doubleValue());
        panel_->field->setDoubleValue(value.doubleValue());
        panel_->source->setNeedsDisplay(true);
        showTarget();
    } else if (keyPath == "changeColor") {
        showTarget();
    } else if (keyPath == "outputMode") {
        if (!panel_->output->selectItemWithTag(NSInteger(value.integerValue())))
            CGR_LOG_CODE("output mode not found", int(value.integerValue()));
    }
}

// Nothing is lost if the panel does not exist yet, as loadUI reads the colour space itself.
void ComQuenlarFxCGRReplaceColorEffect::colorSpaceChanged(const CGRColorSpace& space) {
    ComQuenlarFxCGREffect::colorSpaceChanged(space);
    if (!panel_) return;
    panel_->source->setColorSpace(ComQuenlarFxCGRUtils::colorSpaceNamed(space));
    panel_->target->setColorSpace(ComQuenlarFxCGRUtils::colorSpaceNamed(space));
}

// Shared by the slider and the field. The undo name is set after the value so that it applies to
// the step just made.
void ComQuenlarFxCGRReplaceColorEffect::sourceColorToleranceSliderAction(double value) {
    setValueForKey(fnd::Value(value), std::string("sourceColorTolerance"));
    if (fnd::UndoManager* um = undoManager()) um->setActionName("change Source Color Tolerance");
}

void ComQuenlarFxCGRReplaceColorEffect::outputSelectorAction() {
    if (!panel_) return;
    setValueForKey(fnd::Value(std::int64_t(panel_->output->selectedTag())), std::string("outputMode"));
    if (fnd::UndoManager* um = undoManager()) um->setActionName("change Output Mode");
}

// Section 1 works on the source tolerance and section 2 on the target colour. The result is true
// when the event was taken, even if nothing changed, and false for another device, section, event
// type or button.
bool ComQuenlarFxCGRReplaceColorEffect::handleIOHIDEvent(const fnd::Dictionary& event) {
    if (entry(event, "iohidDeviceClassName").stringValue() != kRippleClass) return false;
    const std::string type = entry(event, "eventType").stringValue();
    const auto section = entry(event, "sectionNo").integerValue();
    auto nameUndo = [this](const char* name) {
        if (fnd::UndoManager* um = undoManager()) um->setActionName(name);
    };
    if (section == 1) {
        if (type == "eventWheelValueChanged") {
            // A ring step of 100 adds 0.075, so a tolerance of 0.2 becomes 0.275.
            float t = float(sourceColorTolerance() + ringStep(event) * 0.00075);
            // NaN has to be caught first: fmax would ignore it and return 0, whereas here it
            // becomes 1.
            t = std::isnan(t) ? 1.0f : std::fmin(std::fmax(t, 0.0f), 1.0f);
            setValueForKeyPath(fnd::Value(double(t)), std::string("sourceColorTolerance"));
            nameUndo("change Source Color Tolerance");
            return true;
        }
        if (type == "eventButtonReleased" && entry(event, "buttonNo").integerValue() == 2) {
            resetSourceColorSettings();
            return true;
        }
        return false;
    }
    if (section != 2) return false;
    if (type == "eventBallValueChanged") {
        // The wheel is needed to turn movement into a colour. Without a panel the event is still
        // reported as taken.
        if (!panel_) return true;
        // A missing or wrongly typed movement counts as no movement.
        auto box = entry(event, "ballChangeValueDynamic").objectAs<fnd::BoxedValue>();
        const NSPoint d = box ? box->pointValue() : NSPoint{};
        NSPoint marker = panel_->target->posAtColor(toNSColor(targetColor()));
        // A ball movement of 100 shifts the mark by 2 points. The new colour is read at the
        // shifted mark, and if the wheel has none there the change colour stays as it is.
        marker.x += 0.02 * d.x;
        marker.y += 0.02 * d.y;
        if (NSColor::Ref c = panel_->target->colorAtPos(marker)) {
            nameUndo("change Target Color");
            setValueForKey(valueWithCGRColor(changeColorFromTargetColor(toObject(c, colorSpace()))), std::string("changeColor"));
            nameUndo("change Target Color");
        }
        return true;
    }
    if (type == "eventWheelValueChanged") {
        if (!panel_) return true;
        // The ring works on the wheel's own brightness value, with the same factor of 0.00075 per
        // step as the tolerance ring.
        panel_->target->setBrightnessValue(panel_->target->brightnessValue() + ringStep(event) * 0.00075);
        nameUndo("change Target Color");
        return true;
    }
    if (type == "eventButtonReleased" && entry(event, "buttonNo").integerValue() == 2) {
        resetTargetColorSettings();
        return true;
    }
    return false;
}

// ---- the viewer: picking source colours -----------------------------------------------------------

namespace {

// The crosshair with a sign on it: white 3 wide with square caps under black 1 wide with butt caps.
// The canvas grows to hold the sign when the crosshair is smaller; the crosshair keeps its top-left
// place, so the hot spot stays where it was.
NSCursor::Ref signedCrosshair(const std::vector<std::pair<NSPoint, NSPoint>>& segments) {
    const NSCursor::Ref cross = NSCursor::crosshairCursor();
    const std::shared_ptr<NSImage> base = cross->image();
    const NSSize from = base ? base->size() : NSSize{0, 0};
    // With a 16 by 16 crosshair the canvas becomes 24 by 24 and the crosshair is drawn 8 up from
    // the bottom, which keeps it at the top left. At 24 or more the offset is 0.
    const NSSize size{std::max(from.width, 24.0), std::max(from.height, 24.0)};
    auto image = NSImage::imageWithSize(size);
    image->lockFocus();
    if (base) base->drawAtPoint({0, size.height - from.height}, {}, NSCompositingOperationSourceOver, 1);
    for (int pass = 0; pass < 2; ++pass) {
        auto sign = NSBezierPath::bezierPath();
        for (const auto& [a, b] : segments) {
            sign->moveToPoint(a);
            sign->lineToPoint(b);
        }
        sign->setLineWidth(pass == 0 ? 3 : 1);
        sign->setLineCapStyle(pass == 0 ? NSLineCapStyleSquare : NSLineCapStyleButt);
        (pass == 0 ? NSColor::whiteColor() : NSColor::blackColor())->setStroke();
        sign->stroke();
    }
    image->unlockFocus();
    return std::make_shared<NSCursor>(image, cross->hotSpot());
}

// The colour distance below which two samples count as the same. It thins the tracked list, guards
// additions, and is the least distance used when removing.
constexpr float kTrackedSpacing = 0.02f;

}  // namespace

NSCursor::Ref ComQuenlarFxCGRReplaceColorEffect::addCursor() {
    // Built on first use and then shared. The sign is centred at 19.5, 19.5, in the upper right of
    // a 24 point canvas.
    static const NSCursor::Ref plus = signedCrosshair({{{17, 19.5}, {22, 19.5}}, {{19.5, 17}, {19.5, 22}}});
    return plus;
}

NSCursor::Ref ComQuenlarFxCGRReplaceColorEffect::removeCursor() {
    static const NSCursor::Ref minus = signedCrosshair({{{16.5, 19.5}, {22.5, 19.5}}});
    return minus;
}

// Shift is tested before Option, so with both held the cursor shows "add". The mouse-up case of
// handleOSCEvent uses the same order; the two must agree or the cursor would announce the wrong
// action.
fnd::Value ComQuenlarFxCGRReplaceColorEffect::cursorForEvent(const ComQuenlarFxOSCEvent& event) {
    const NSCursor::Ref c = (event.modifierFlags & NSEventModifierFlagShift)    ? addCursor()
                            : (event.modifierFlags & NSEventModifierFlagOption) ? removeCursor()
                                                                                : NSCursor::crosshairCursor();
    return fnd::Value(std::static_pointer_cast<fnd::Object>(c));
}

// Shows the sampled colour in the source wheel for the moment, or clears the wheel when nothing
// was sampled. The stored source colours are not touched.
void ComQuenlarFxCGRReplaceColorEffect::showProbe() {
    if (!panel_) return;
    panel_->source->setColor(probe_ ? toNSColor(*probe_) : nullptr);
    panel_->source->setNeedsDisplay(true);
}

void ComQuenlarFxCGRReplaceColorEffect::setUserInfo(const std::string& text, bool warning) {
    if (!panel_ || !panel_->userInfo) return;
    panel_->userInfo->setStringValue(text);
    panel_->userInfo->setTextColor(warning ? NSColor::redColor() : NSColor::lightGrayColor());
}

// Moving only previews the colour under the mouse. A press starts a list, dragging adds to it, and
// the release merges it into the source colours in one change.
void ComQuenlarFxCGRReplaceColorEffect::handleOSCEvent(const ComQuenlarFxOSCEvent& event) {
    ComQuenlarFxCGREffect::handleOSCEvent(event);
    const std::optional<CGRColorSpace> space = colorSpace();
    const CGRPoint at = event.locationInInputImage();
    // Picking works on whole pixels: 10.7, 3.2 becomes 10, 3. The preview while moving uses the
    // unrounded point.
    const CGRPoint floored{std::floor(at.x), std::floor(at.y)};
    // Brings a sample into the adjustment's colour space for display, falling back to generic RGB.
    // An absent sample stays absent.
    auto inSpace = [&](const std::optional<CGRColorObject>& c) -> std::optional<CGRColorObject> {
        if (!c) return std::nullopt;
        return CGRColorObject::withCGRColor(ComQuenlarFxCGRUtils::cgrColorWithColorSpace(*c, space),
                                            space.value_or(kCGRGenericRGBColorSpace));
    };
    // A sampled colour joins the tracked list when valid and not a near copy of one in it.
    auto track = [&](const CGRColorObject& c, bool unlessClose) {
        // A rejected colour is only flagged here; the warning appears on release, so it does not
        // flicker during the drag.
        if (!isValidColor(&c)) {
            trackedInvalid_ = true;
            return;
        }
        // tracked_ must hold a list here. The press creates it and the drag checks for it before
        // calling.
        if (!unlessClose || !colorArrayContainsColorCloseTo(*tracked_, &c, space, kTrackedSpacing)) tracked_->push_back(c);
    };
    switch (event.eventType) {
        case kOSCEventMouseEntered:
        case kOSCEventMouseMoved:
            probe_ = inSpace(processedSourceColorAt(at, true));
            showProbe();
            if (event.eventType == kOSCEventMouseEntered)
                setUserInfo("Press Shift / Option key while dragging to add / remove colors.", false);
            break;
        case kOSCEventMouseExited:
            probe_.reset();
            if (panel_) {
                // Leaving the viewer replaces the preview with the centre of the stored colours,
                // or clears the wheel if there are none.
                panel_->source->setColor(replaceColors().empty() ? nullptr : toNSColor(centerReplaceColor()));
                panel_->source->setNeedsDisplay(true);
            }
            setUserInfo("", false);
            break;
        case kOSCEventLeftMouseDown: {
            // Having a list at all marks a pick in progress, even while it is empty. The reserved
            // room spares reallocation during long drags.
            tracked_.emplace();
            tracked_->reserve(10000);
            trackedInvalid_ = false;
            setUserInfo("", false);
            // The pressed pixel is added without the closeness test, as the list is still empty. A
            // click without dragging therefore picks one colour.
            if (auto c = processedSourceColorAt(floored, true)) track(*c, false);
            lastTrackedPosition_ = floored;
            break;
        }
        case kOSCEventLeftMouseDragged: {
            // A drag without a press is ignored. The same-pixel test also keeps the length below
            // from being zero, which would break the division.
            if (!tracked_ || (floored.x == lastTrackedPosition_.x && floored.y == lastTrackedPosition_.y)) break;
            const double dx = floored.x - lastTrackedPosition_.x, dy = floored.y - lastTrackedPosition_.y;
            const double length = std::hypot(dx, dy);
            // From 10, 10 to 13, 14 the length is 5 and the step is 0.6, 0.8, so s runs from 0 to
            // 4 and five points are sampled. The first one after a press repeats the pressed
            // pixel, and the closeness test drops the duplicate.
            const double ux = dx / length, uy = dy / length;
            // Every pixel from the last position up to (not including) q: q is sampled by the next event.
            for (double s = 0; length - s >= 1; s += 1) {
                const CGRPoint p{lastTrackedPosition_.x + ux * s, lastTrackedPosition_.y + uy * s};
                if (auto c = processedSourceColorAt(p, true)) {
                    probe_ = inSpace(c);
                    showProbe();
                    track(*c, true);
                }
            }
            lastTrackedPosition_ = floored;
            break;
        }
        case kOSCEventLeftMouseUp: {
            // If nothing valid was tracked, the source colours stay as they were and no undo step
            // is named.
            if (tracked_ && !tracked_->empty()) {
                std::vector<CGRColorObject> current = replaceColors(), next;
                // Additions are compared with the colours that were there before the pick. The
                // tracked ones need no comparison with each other, since the closeness test during
                // the drag already spaced them.
                if (event.modifierFlags & NSEventModifierFlagShift) {
                    next = current;
                    for (const CGRColorObject& t : *tracked_)
                        if (!colorArrayContainsColorCloseTo(current, &t, space, kTrackedSpacing)) next.push_back(t);
                } else if (event.modifierFlags & NSEventModifierFlagOption) {
                    // The reach of removal grows with the tolerance but never drops below the
                    // spacing: a tolerance of 0.5 gives 0.1, while 0.05 would give 0.01 and is
                    // raised to 0.02.
                    const float threshold = std::max(kTrackedSpacing, float(sourceColorTolerance() * 0.2));
                    for (const CGRColorObject& c : current) {
                        bool close = false;
                        for (const CGRColorObject& t : *tracked_)
                            if (ComQuenlarFxCGRUtils::distanceBetweenColor(&t, &c, space) < threshold) close = true;
                        if (!close) next.push_back(c);
                    }
                } else {
                    // Without a modifier the new pick replaces the old colours altogether.
                    next = *tracked_;
                }
                setSourceColors(next);
                if (fnd::UndoManager* um = undoManager()) um->setActionName("change Replace Colors");
            }
            // Separate from the merge above, so the warning appears both when some samples were
            // dropped and when all of them were.
            if (trackedInvalid_) {
                setUserInfo("Some tracked source colors were outside the legal range and are dismissed. Consider new "
                            "selection.",
                            true);
                trackedInvalid_ = false;
            }
            // Ends the pick; drags are ignored until the next press creates a new list.
            tracked_.reset();
            break;
        }
        default:
            break;
    }
}
