// The panel of the curve adjustments (RGB, Lab and HSL curves): the curve editor, its channel
// selector, the live-values label and the reset button, from the interface file of each class.
#include <algorithm>
#include <cmath>
#include <limits>

#include "appkit/NSBezierPath.h"
#include "appkit/NSButton.h"
#include "appkit/NSFont.h"
#include "appkit/NSImage.h"
#include "appkit/NSTextField.h"
#include "grading/CGRColorWheelView.h"
#include "grading/CGRCurveView.h"
#include "grading/CGRCurvesEffect.h"
#include "grading/CGRLog.h"
#include "grading/CGRUtils.h"
#include "osc/CGRController.h"
#include "CGRPanelOutlets.h"

namespace {

// Builds the panel in code under the outlet names that loadUI later asks for, so a name changed
// here has to change there too. The editor covers x from 6 to 366 of the 560-wide panel, and the
// label and reset button stand in the column that starts at 376. The three registrations below
// share this one layout.
bool buildCurvesPanel(NSNibLoadContext& ctx) {
    auto panel = std::make_shared<NSView>(NSMakeRect(0, 0, 560, 190));
    ctx.addTopLevelObject(panel);
    ctx.connectOutlet("parameterView", panel);
    auto view = std::make_shared<ComQuenlarFxCGRCurveView>();
    view->setFrame(NSMakeRect(6, 6, 360, 178));
    cgrAddOutlet(ctx, panel.get(), "curvesView", view);
    cgrAddOutlet(ctx, panel.get(), "label", cgrPanelLabel("", NSMakeRect(376, 40, 170, 18)));
    auto reset = std::make_shared<NSButton>(NSMakeRect(376, 150, 30, 30));
    reset->setImage(ComQuenlarFxCGRUtils::resetButtonIcon());
    reset->setImagePosition(NSImageOnly);
    reset->setBordered(false);
    cgrAddOutlet(ctx, panel.get(), "resetCurveButton", reset);
    cgrAddToolbar(ctx, "curveSelector", std::make_shared<NSSegmentedControl>(NSMakeRect(0, 0, 200, 24)));
    return true;
}

// The registered names are class names without the leading "ComQuenlarFx", because loadUI cuts
// that prefix off className() before the lookup: a class named ComQuenlarFxCGRLabCurvesEffect asks
// for "CGRLabCurvesEffect". Another curve adjustment needs its own registration here, or its
// loadUI logs a failure and shows no panel.
NSNibRegistration gRGBCurvesPanel("CGRRGBCurvesEffect", buildCurvesPanel);
NSNibRegistration gLabCurvesPanel("CGRLabCurvesEffect", buildCurvesPanel);
NSNibRegistration gHSLCurvesPanel("CGRHSLCurvesEffect", buildCurvesPanel);

constexpr const char* kToolTip =
    "Hold Option during curve point dragging to increase accuracy\nDrag mouse vertically in the canvas to add/edit a curve point";

}  // namespace

// The panel's views; the curve editor's delegate, the controls' target and the editor's tool-tip owner.
struct ComQuenlarFxCGRCurvesEffect::Panel : NSObject, ComQuenlarFxCGRCurveViewDelegate, NSViewToolTipOwner {
    // A plain back pointer, since the adjustment keeps this Panel in panel_ and a shared pointer
    // would make a cycle. loadUI sets it before the Panel becomes the editor's delegate; the
    // forwarding methods below use it without a null check.
    ComQuenlarFxCGRCurvesEffect* effect = nullptr;
    // After a successful loadUI, view, curves and selector are set. The toolbar, label and reset
    // button may be null, so each use of them has to be guarded.
    std::shared_ptr<NSView> view, toolbar;
    std::shared_ptr<ComQuenlarFxCGRCurveView> curves;
    std::shared_ptr<NSSegmentedControl> selector;
    std::shared_ptr<NSTextField> label;
    std::shared_ptr<NSButton> reset;
    // The editor may outlive the adjustment inside a window for a moment: it must not call back.
    ~Panel() override {
        if (curves) curves->setDelegate(nullptr);
    }

    std::vector<std::string> channelKeys() const override { return effect->channelKeys(); }
    std::vector<CGRCurvePtr> curvesArray() const override { return effect->curvesArray(); }
    CGRCurvePtr curveForChannelKey(const std::string& key) const override { return effect->curveForChannelKey(key); }
    // Goes through the adjustment instead of straight back to the editor, so that the selector's
    // segment and the reset button follow a channel picked in the editor.
    void setActiveChannelKey(const std::string& key) override { effect->setActiveChannelKey(&key); }
    fnd::UndoManager* undoManager() override { return effect->undoManager(); }
    void setCurve(const CGRCurvePtr& curve) override { effect->setCurve(curve); }
    // The tool-tip area is the view's bounds at the time of this call. The text is not passed
    // here; it is asked for later through stringForToolTip.
    void addToolTipsForView(NSView* v) override { v->addToolTipRect(v->bounds(), this, nullptr); }
    std::string stringForToolTip(NSView*, NSToolTipTag, NSPoint, void*) override { return kToolTip; }
    // Enables the button only while the active curve differs from its default, and names that
    // curve in the tool tip. With no button or no active curve it returns early and leaves the
    // button as it was.
    void updateResetButton() {
        CGRCurvePtr active = curves ? curves->activeCurve() : nullptr;
        if (!reset || !active) return;
        reset->setEnabled(!active->isDefault());
        reset->setToolTip(cgr::format("Reset '%s' Curve", active->title().c_str()));
    }
};

// Draws the colored dot that marks a channel in the selector. The circle spans 1 to 11 in a
// 12-point image, which leaves room for the outline: a stroke one point wide reaches half a point
// beyond the path, to 0.5 and 11.5. The outline is drawn after the fill so that the fill does not
// cover its inner half.
std::shared_ptr<NSImage> ComQuenlarFxCGRCurvesEffect::channelIndicatorImage(CGRColor color) {
    auto image = NSImage::imageWithSize({12, 12});
    image->lockFocus();
    auto oval = NSBezierPath::bezierPathWithOvalInRect(NSMakeRect(1, 1, 10, 10));
    NSColor::colorWithCalibratedRed(color.red, color.green, color.blue, color.alpha)->setFill();
    oval->fill();
    NSColor::blackColor()->setStroke();
    oval->stroke();
    image->unlockFocus();
    return image;
}

// Builds the interface on first use; later calls return at once. A failed load leaves panel_ null,
// so the next call tries again, and the other methods treat the null panel_ as "no interface".
void ComQuenlarFxCGRCurvesEffect::loadUI() {
    if (panel_) return;
    // Cuts 12 characters without checking what they are, so className() has to begin with
    // "ComQuenlarFx". A name shorter than that would make substr throw.
    const std::string name = className().substr(std::string("ComQuenlarFx").size());
    auto owner = std::make_shared<CGRPanelOutlets>();
    auto panel = std::make_shared<Panel>();
    panel->effect = this;
    // The chain assigns as it tests and stops at the first missing piece. These three outlets are
    // required, while the three fetched after it may be absent.
    if (!NSNib::loadNibNamed(name, owner.get()) || !(panel->view = owner->get<NSView>("parameterView")) ||
        !(panel->curves = owner->get<ComQuenlarFxCGRCurveView>("curvesView")) ||
        !(panel->selector = owner->get<NSSegmentedControl>("curveSelector"))) {
        CGR_LOG(cgr::format("Couldn't load %s.xib", name.c_str()));
        return;
    }
    panel->toolbar = owner->get<NSView>("toolbarView");
    panel->label = owner->get<NSTextField>("label");
    panel->reset = owner->get<NSButton>("resetCurveButton");
    // Has to be stored before the steps below: curveSelectorAction, setActiveChannelKey and
    // finishLoadingUI do nothing while panel_ is null, so the first channel would not be selected.
    panel_ = panel;
    panel->selector->setAppearance(ComQuenlarFxCGRUtils::appearance());
    panel->curves->awakeFromNib();
    panel->curves->setDelegate(panel.get());
    panel->curves->setShowActiveOnly(showsActiveCurveOnly());
    panel->curves->setLabel(panel->label.get());
    for (const auto& c : curvesArray()) c->selectAll(false);
    const std::vector<std::string> keys = channelKeys();
    panel->selector->setSegmentCount(NSInteger(keys.size()));
    // Segment i stands for keys[i]. A key without a curve keeps its segment, only without image
    // and tool tip, because skipping it would shift the later ones and curveSelectorAction would
    // map a click to the wrong channel.
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (CGRCurvePtr c = curveForChannelKey(keys[i])) {
            panel->selector->setImage(channelIndicatorImage(c->color()), NSInteger(i));
            panel->selector->setToolTip(c->title(), NSInteger(i));
        }
    // The handlers capture the adjustment as a plain pointer and are kept by the Panel that it
    // owns. Their names have to match the strings given to setAction below.
    panel->setActionHandler("curveSelectorAction:", [this](NSObject*) { curveSelectorAction(); });
    panel->setActionHandler("resetCurveButtonAction:", [this](NSObject*) { resetCurveButtonAction(); });
    panel->selector->setTarget(panel.get());
    panel->selector->setAction("curveSelectorAction:");
    if (panel->reset) {
        panel->reset->setTarget(panel.get());
        panel->reset->setAction("resetCurveButtonAction:");
        panel->reset->setAppearance(ComQuenlarFxCGRUtils::appearance());
    }
    // Selecting a segment from code does not send the control's action, so the handler is called
    // directly to make the first channel active in the editor as well. With no channels it just
    // logs the index.
    panel->selector->setSelectedSegment(0);
    curveSelectorAction();
    finishLoadingUI();
    if (panel->label) panel->label->setStringValue("");
}

// Sets the font of the live-values label. If the font cannot be found, the label keeps the one it
// has.
void ComQuenlarFxCGRCurvesEffect::finishLoadingUI() {
    if (panel_ && panel_->label)
        if (auto font = NSFont::fontWithName("Helvetica", 11)) panel_->label->setFont(font);
}

// Loads the interface on demand, so asking for the view is enough to build it. The result is a
// null value when loading failed.
fnd::Value ComQuenlarFxCGRCurvesEffect::parameterView() {
    loadUI();
    return panel_ ? fnd::Value(std::static_pointer_cast<fnd::Object>(panel_->view)) : fnd::Value();
}

fnd::Value ComQuenlarFxCGRCurvesEffect::toolBarView() {
    loadUI();
    return panel_ && panel_->toolbar ? fnd::Value(std::static_pointer_cast<fnd::Object>(panel_->toolbar)) : fnd::Value();
}

// These accessors do not load anything: they return null until loadUI has succeeded, and the label
// and button can be null even after that.
ComQuenlarFxCGRCurveView* ComQuenlarFxCGRCurvesEffect::curveView() const { return panel_ ? panel_->curves.get() : nullptr; }
NSSegmentedControl* ComQuenlarFxCGRCurvesEffect::curveSelector() const { return panel_ ? panel_->selector.get() : nullptr; }
NSTextField* ComQuenlarFxCGRCurvesEffect::liveValuesLabel() const { return panel_ ? panel_->label.get() : nullptr; }
NSButton* ComQuenlarFxCGRCurvesEffect::resetCurveButton() const { return panel_ ? panel_->reset.get() : nullptr; }

// Translates the selected segment into a channel key. A negative index, meaning no selection, is
// tested before the cast to an unsigned type, where it would turn into a huge number. With three
// channels, indexes 0 to 2 pass and 3 is logged.
void ComQuenlarFxCGRCurvesEffect::curveSelectorAction() {
    if (!panel_) return;
    const std::vector<std::string> keys = channelKeys();
    const NSInteger i = panel_->selector->selectedSegment();
    if (i < 0 || std::size_t(i) >= keys.size()) {
        CGR_LOG_CODE("Unrecognized channel index", i);
        setActiveChannelKey(nullptr);
        return;
    }
    setActiveChannelKey(&keys[std::size_t(i)]);
}

// The single place where the active channel changes, which keeps the selector, the editor and the
// reset button in step. The key is a pointer so that null can mean "none", which is only logged.
// An unknown key leaves the selector and editor on their present channel.
void ComQuenlarFxCGRCurvesEffect::setActiveChannelKey(const std::string* key) {
    if (!key) {
        CGR_LOG("channelKey = nil");
        return;
    }
    if (!panel_) return;
    const std::vector<std::string> keys = channelKeys();
    auto it = std::find(keys.begin(), keys.end(), *key);
    if (it == keys.end()) {
        CGR_LOG(cgr::format("channelKey not found: %s", key->c_str()));
    } else {
        panel_->selector->setSelectedSegment(NSInteger(it - keys.begin()));
        panel_->curves->setActiveCurveChannelKey(*key);
    }
    panel_->updateResetButton();
}

void ComQuenlarFxCGRCurvesEffect::resetCurveButtonAction() {
    CGRCurvePtr active = panel_ ? panel_->curves->activeCurve() : nullptr;
    if (!active) return;
    // The reset is applied to a copy that then goes through setCurve, instead of changing the
    // active curve object in place.
    auto fresh = std::static_pointer_cast<ComQuenlarFxCGRCurve>(active->copy());
    fresh->resetToDefault();
    setCurve(fresh);
    // The undo action is named after setCurve, so the name goes to the change just made.
    if (fnd::UndoManager* um = undoManager()) um->setActionName(cgr::format("Reset '%s' Curve", fresh->title().c_str()));
    const std::string key = fresh->channelKey();
    // Selecting the same channel again refreshes the reset button for the curve now active.
    setActiveChannelKey(&key);
}

void ComQuenlarFxCGRCurvesEffect::paramChanged(const fnd::Value& newValue, const fnd::Value& oldValue,
                                               const std::string& keyPath) {
    ComQuenlarFxCGREffect::paramChanged(newValue, oldValue, keyPath);
    // Runs after an undo or redo step too, so the button is up to date at once although the base
    // class puts off its own report in that case.
    if (panel_) panel_->updateResetButton();
}

void ComQuenlarFxCGRCurvesEffect::updateUIWithValue(const fnd::Value& value, const std::string& keyPath) {
    ComQuenlarFxCGREffect::updateUIWithValue(value, keyPath);
    if (!panel_) return;
    if (keyPath == "enabled" && panel_->label) panel_->label->setHidden(!value.boolValue());
    // Matches "_curves" anywhere in the path, so a change to the whole property and a change to
    // one entry behind a dot both redraw the editor.
    if (keyPath.find("_curves") != std::string::npos) panel_->curves->setNeedsDisplay(true);
}

void ComQuenlarFxCGRCurvesEffect::colorSpaceChanged(const CGRColorSpace& space) {
    ComQuenlarFxCGREffect::colorSpaceChanged(space);
    if (panel_) panel_->curves->setNeedsDisplay(true);
}

// Writes the title of the active curve in the top left corner; inactive curves get none, so titles
// do not pile up in the same spot. The y axis points up: with bounds starting at 0 and 178 high
// and text 14 high, the text starts at y = 164.
void ComQuenlarFxCGRCurvesEffect::drawBackgroundForCurve(ComQuenlarFxCGRCurve& curve, bool active, const CGRRect& bounds) {
    const std::string title = curve.title();
    if (!active || title.empty()) return;
    NSStringAttributes a;
    a.font = NSFont::systemFontOfSize(NSFont::systemFontSizeForControlSize(NSControlSizeRegular));
    a.foregroundColor = NSColor::colorWithCalibratedWhite(1, 0.6);
    const NSSize size = NSStringSize(title, a);
    NSStringDrawAtPoint(title, {bounds.origin.x + 4, bounds.origin.y + bounds.size.height - size.height}, a);
}

// ---- the canvas ---------------------------------------------------------------------------------

void ComQuenlarFxCGRCurvesEffect::updateLabelWithColor(const std::optional<CGRColorObject>& color) {
    NSTextField* label = liveValuesLabel();
    ComQuenlarFxCGRCurveView* view = curveView();
    if (!label) return;
    const CGRCurvePtr active = view ? view->activeCurve() : nullptr;
    // Without a color under the pointer or an active curve there is nothing to show, and an old
    // reading must not stay in the label.
    if (!color || !active) {
        label->setStringValue("");
        return;
    }
    // Shows the channel's value and the curve's output for it, for example "0.250, 0.400" when the
    // curve maps 0.25 to 0.4. A color that has no value for this channel is read at x = 0.
    const float x = valueForChannel(view->activeCurveChannelKey(), *color).value_or(0.0f);
    label->setStringValue(cgr::format("%.3f, %.3f", double(x), active->valueAtX(x)));
}

// Links the pointer over the image with the active curve: moving shows values, and pressing and
// dragging edits one curve point. The base class handles the event in every case; without an
// editor or an active curve nothing more happens.
void ComQuenlarFxCGRCurvesEffect::handleOSCEvent(const ComQuenlarFxOSCEvent& event) {
    ComQuenlarFxCGRCurveView* view = curveView();
    const CGRCurvePtr active = view ? view->activeCurve() : nullptr;
    ComQuenlarFxCGREffect::handleOSCEvent(event);
    if (!view || !active) return;
    NSTextField* label = liveValuesLabel();
    // Shows the coordinates only while exactly one point is being edited. The press and the drag
    // both use it.
    auto showPoint = [&] {
        if (label && editingPoints_.size() == 1) {
            const CGRPoint p = editingPoints_.front()->point();
            label->setStringValue(cgr::format("%.2f, %.2f", p.x, p.y));
        }
    };
    switch (event.eventType) {
        case kOSCEventMouseMoved: {
            const std::optional<CGRColorObject> color = processedSourceColorAt(event.locationInInputImage(), false);
            // Holds one value per channel key; channels that have none for this color are left out
            // instead of being entered as zero.
            std::map<std::string, double> probe;
            if (color)
                for (const std::string& key : channelKeys())
                    if (auto v = valueForChannel(key, *color)) probe[key] = *v;
            view->setProbeValues(std::move(probe));
            updateLabelWithColor(color);
            break;
        }
        case kOSCEventMouseExited:
            view->setProbeValues({});
            updateLabelWithColor(std::nullopt);
            break;
        case kOSCEventLeftMouseDown: {
            const std::optional<CGRColorObject> color = processedSourceColorAt(event.locationInInputImage(), false);
            const std::optional<float> value = color ? valueForChannel(view->activeCurveChannelKey(), *color) : std::nullopt;
            // A press where no color or no channel value can be read ends here, before setCurve,
            // so it makes no edit.
            if (!value) break;
            auto edited = std::static_pointer_cast<ComQuenlarFxCGRCurve>(active->copy());
            // Called once per press. The drag branch moves points without calling it again, so a
            // whole gesture makes a single setCurve call.
            setCurve(edited);
            if (fnd::UndoManager* um = undoManager()) um->setActionName("Add/Edit Curve Point");
            // Two percent of the clip width, measured along x only. With a width of 1 and a
            // sampled value of 0.50, a point at 0.515 is picked up, while one at 0.53 is too far
            // and a new point is added.
            const double threshold = 0.02 * edited->valueClipBounds().size.width;
            CGRCurvePointPtr nearest;
            float best = std::numeric_limits<float>::max();
            for (const CGRCurvePointPtr& p : edited->points()) {
                const float d = float(std::abs(p->point().x - *value));
                // The strict comparison keeps the earlier point when two are equally near.
                if (d < best) best = d, nearest = p;
            }
            if (!nearest || best > threshold) {
                // The new point starts at the curve's present height for that value, so it lies on
                // the curve until it is dragged.
                nearest = ComQuenlarFxCGRCurvePoint::curvePointWithPoint({*value, edited->valueAtX(*value)});
                edited->addPoint(nearest);
            }
            for (const CGRCurvePointPtr& p : edited->points()) p->setSelected(false);
            nearest->setSelected(true);
            // editingPoints_ and lastLocationInCanvas_ carry the gesture from press to drag to
            // release. A drag without a stored point moves nothing.
            editingPoints_ = {nearest};
            lastLocationInCanvas_ = event.locationInCanvas();
            view->setNeedsDisplay(true);
            showPoint();
            break;
        }
        case kOSCEventLeftMouseDragged: {
            const CGRPoint at = event.locationInCanvas();
            if (!editingPoints_.empty()) {
                // Each canvas unit moves the point by a thousandth of the value range, counted
                // from the previous event: 50 units up with a range height of 1 gives 0.05.
                const double dy = (at.y - lastLocationInCanvas_.y) * 0.001 * active->valueRangeBounds().size.height;
                for (const CGRCurvePointPtr& p : editingPoints_) {
                    // tryMovePoints answers with the offset that the curve permits. Only its y
                    // part is applied, so the point keeps its x.
                    const CGRPoint allowed = active->tryMovePoints(editingPoints_, {0, dy});
                    const CGRPoint was = p->point();
                    p->setPoint({was.x, was.y + allowed.y});
                }
                showPoint();
            }
            // Updated even if the curve cut the move short, so the next step is measured from the
            // pointer's latest position.
            lastLocationInCanvas_ = at;
            break;
        }
        case kOSCEventLeftMouseUp:
            editingPoints_.clear();
            break;
        default:
            break;
    }
}
