// The settings files of layers, strokes, brushes and brush kinds, and what each kind sets up once its
// file is loaded.
#include <cmath>

#include "appkit/NSSlider.h"
#include "foundation/undo.h"
#include "misc/Log.h"
#include "paint/DBXBlending.h"
#include "paint/DBXBrushKinds.h"
#include "paint/DBXBrushManager.h"
#include "paint/DBXContainer.h"
#include "paint/DBXMotionTracker.h"
#include "paint/DBXPath.h"
#include "paint/DBXSettings.h"
#include "paint/DBXViewerImageView.h"

namespace {
using Row = DBXSettingRow;

// Builds a slider-style row whose key doubles as its outlet name. It leaves apply unset; withApply
// adds one where a setting must go through a node's own slider action.
Row number(std::string key, std::string title, double min, double max, int decimals, std::string undo, bool wholeTyped = false) {
    Row r;
    r.kind = Row::Number;
    // The assignment runs right to left: the text is moved into r.key and then copied into
    // r.outlet, so both end up holding it.
    r.outlet = r.key = std::move(key);
    r.title = std::move(title);
    r.min = min, r.max = max, r.decimals = decimals, r.wholeTyped = wholeTyped;
    r.undoName = std::move(undo);
    return r;
}
// Takes the row by value and hands back the changed copy, so these helpers nest. In
// withApply(shown(number(...))) the innermost call builds the row and the outer ones refine it.
Row withApply(Row r, std::function<void(ComQuenlarFxDBXNode&, const fnd::Value&)> apply) {
    r.apply = std::move(apply);
    return r;
}
// An empty outlet keeps the name the row already has. The clone offset needs the override: its X
// and Y rows share the key cloneOffset, so without cloneOffsetX and cloneOffsetY both would carry
// the same outlet name.
Row shown(Row r, Row::Show s, std::string outlet = "") {
    r.show = s;
    if (!outlet.empty()) r.outlet = std::move(outlet);
    return r;
}
// Items pair a title with an integer value. The blend mode rows pass none, because fillBlendPopUp
// gives them their menu once the settings are loaded.
Row popUp(std::string key, std::string title, std::string undo, std::vector<std::pair<std::string, NSInteger>> items = {}) {
    Row r;
    r.kind = Row::PopUp;
    r.outlet = r.key = std::move(key);
    r.title = std::move(title);
    r.undoName = std::move(undo);
    r.items = std::move(items);
    return r;
}
// Sets no minimum or maximum, unlike number(), so the row keeps whatever range a fresh Row has.
Row param(std::string key, std::string title, std::string undo) {
    Row r;
    r.kind = Row::Param;
    r.outlet = r.key = std::move(key);
    r.title = std::move(title);
    r.percent = true;
    r.decimals = 0;
    r.undoName = std::move(undo);
    return r;
}
// Reserves room for something that is not a plain setting, such as a preview or a container. It
// has no key and no undo name; the height given here also enters the sum in brushFormHeight.
Row place(Row::Kind kind, std::string outlet, double height, std::string title = "") {
    Row r;
    r.kind = kind;
    r.outlet = std::move(outlet);
    r.height = height;
    r.title = std::move(title);
    return r;
}
// Stroke read-outs: whole percentages from 0 to 100.
Row percentOf(Row r) {
    // Overrides the decimals passed to number(), so the 0 in the stroke rows has no effect of its
    // own. A stored 0.25 reads as 25.
    r.show = Row::Times100;
    r.decimals = 0;
    r.wholeTyped = true;
    return r;
}

// An unchecked downcast: a form whose rows use it must be bound to a node of type T or a type
// derived from it, otherwise the behaviour is undefined.
template <class T>
T& as(ComQuenlarFxDBXNode& n) { return static_cast<T&>(n); }

// The upper limit for size is the class-wide default, since no brush exists when the rows are
// built. settingsView later replaces it with the limit of the actual brush.
std::vector<Row> brushRows() {
    using B = ComQuenlarFxDBXRadialGradientBrush;
    return {
        withApply(number("size", "Size", 1, B::defaultMaxSize(), 1, "change Brush Size"),
                  [](ComQuenlarFxDBXNode& n, const fnd::Value& v) { as<B>(n).sizeSliderAction(v.doubleValue()); }),
        withApply(shown(number("softness", "Softness", 0, 1, 0, "change Brush Softness"), Row::Times100),
                  [](ComQuenlarFxDBXNode& n, const fnd::Value& v) { as<B>(n).softnessSliderAction(v.doubleValue()); }),
        withApply(shown(number("aspectRatio", "Aspect Ratio", -1, 1, 2, "change Brush Aspect Ratio"), Row::Pow10),
                  [](ComQuenlarFxDBXNode& n, const fnd::Value& v) { as<B>(n).aspectRatioSliderAction(v.doubleValue()); }),
        withApply(number("angle", "Angle", -180, 180, 1, "change Brush Angle"),
                  [](ComQuenlarFxDBXNode& n, const fnd::Value& v) { as<B>(n).angleSliderAction(v.doubleValue()); }),
        withApply(number("opacity", "Opacity", 0, 1, 2, "change Brush Opacity"),
                  [](ComQuenlarFxDBXNode& n, const fnd::Value& v) { as<B>(n).opacitySliderAction(v.doubleValue()); }),
        place(Row::BrushPreview, "brush", 64),
    };
}
// Must stay above the forms built with kindRows. Globals in one source file are constructed in the
// order they are written, and kindRows reads this form's rows through brushFormHeight, so a form
// placed earlier would read an object not yet constructed. The name is also the one settingsView
// passes to loadSettings, so change both together.
const ComQuenlarFxDBXSettingsForm kBrushForm("DBXRadialGradientBrushSettings", brushRows());

// Every brush kind shows its brush's settings below its own.
double brushFormHeight() {
    // Starts with 12 and adds 2 to the height of each row, counting 24 for a row without a
    // positive height. With the five number rows at 24 and the preview at 64 this gives 12 + 5 ×
    // 26 + 66 = 208.
    double h = 12;
    for (const Row& r : kBrushForm.rows()) h += (r.height > 0 ? r.height : 24) + 2;
    return h;
}
// Appends the container last, after the kind's own rows. Outlets are looked up by this name plus a
// suffix for the control, so brushSettings is found as brushSettingsContainer in
// adjustBrushSettingsView; renaming one side alone makes the lookup miss.
std::vector<Row> kindRows(std::vector<Row> own) {
    own.push_back(place(Row::Container, "brushSettings", brushFormHeight()));
    return own;
}

const ComQuenlarFxDBXSettingsForm kLayerForm("DBXLayerSettings", {popUp("blendMode", "Blend Mode", "change Blend Mode")});
// A trackable layer's settings hold its tracker's settings below the blend mode.
const ComQuenlarFxDBXSettingsForm kTrackableLayerForm("DBXTrackableLayerSettings", {
    popUp("blendMode", "Blend Mode", "change Blend Mode"), place(Row::Container, "tracker", 60)});

// Start, stop and flow hand the value to the path's slider actions, which needs the bound node to
// be a ComQuenlarFxDBXPath. The mix row has no such handler.
const ComQuenlarFxDBXSettingsForm kStrokeForm("DBXFreeDrawPath", {
    percentOf(number("mix", "Opacity", 0, 1, 0, "change Blend Level")),
    withApply(percentOf(number("pathStart", "Start", 0, 1, 0, "change Path Start")),
              [](ComQuenlarFxDBXNode& n, const fnd::Value& v) { as<ComQuenlarFxDBXPath>(n).pathStartSliderAction(v.doubleValue()); }),
    withApply(percentOf(number("pathStop", "Stop", 0, 1, 0, "change Path Stop")),
              [](ComQuenlarFxDBXNode& n, const fnd::Value& v) { as<ComQuenlarFxDBXPath>(n).pathStopSliderAction(v.doubleValue()); }),
    withApply(percentOf(number("flow", "Flow", 0, 1, 0, "change Flow")),
              [](ComQuenlarFxDBXNode& n, const fnd::Value& v) { as<ComQuenlarFxDBXPath>(n).flowSliderAction(v.doubleValue()); }),
});

// The key must match the one the eyedropper writes in ComQuenlarFxDBXColorEffect::settingsDidLoad,
// so that picking and the colour control change the same setting.
Row colorRow() {
    Row r;
    r.kind = Row::Color;
    r.outlet = r.key = "brushColor";
    r.title = "Color";
    r.undoName = "change Brush Color";
    return r;
}

const ComQuenlarFxDBXSettingsForm kColorForm("DBXColorEffectSettings", kindRows({
    colorRow(),
    number("brushAlpha", "Alpha", 0, 1, 2, "change Brush Alpha"),
    popUp("blendMode", "Blend Mode", "change Blend Mode"),
}));
const ComQuenlarFxDBXSettingsForm kBlurForm("DBXBlurEffectSettings", kindRows({
    number("blurRange", "Range", 0, 32, 1, "change Blur Range", true)}));
const ComQuenlarFxDBXSettingsForm kSharpenForm("DBXSharpenEffectSettings", kindRows({
    number("sharpenStrength", "Strength", 0, 10, 1, "change Sharpen Strength", true)}));
const ComQuenlarFxDBXSettingsForm kEraseForm("DBXEraseEffectSettings", kindRows({
    number("eraseStrength", "Strength", 0, 1, 2, "change Erase Strength")}));
const ComQuenlarFxDBXSettingsForm kWarpForm("DBXWarpEffectSettings", kindRows({
    number("warpRadius", "Radius", 0, 100, 1, "change Warp Radius"),
    number("warpDirection", "Direction", -180, 180, 1, "change Warp Direction"),
    popUp("warpGrading", "Grading", "change Spatial Grading", {{"Linear", 0}, {"Harmonic", 1}}),
}));
// The mode values start at 1, so 0 matches neither Shrink nor Expand.
const ComQuenlarFxDBXSettingsForm kShrinkExpandForm("DBXShrinkExpandEffect", kindRows({
    popUp("mode", "Mode", "change Mode", {{"Shrink", 1}, {"Expand", 2}}),
    param("overallStrength", "Strength", "change Overall Strength"),
    param("horizontalStrength", "Horizontal Strength", "change Horizontal Strength"),
    param("verticalStrength", "Vertical Strength", "change Vertical Strength"),
}));
const ComQuenlarFxDBXSettingsForm kSmearForm("DBXSmearEffectSettings", kindRows({
    number("smearStrength", "Range", 0, 20, 1, "change Smear Range")}));
// The offset shows where the source lies relative to the destination: its negation.
const ComQuenlarFxDBXSettingsForm kCloneForm("DBXCloneEffectSettings", kindRows({
    withApply(shown(number("cloneOffset", "X", -32, 32, 1, "change Clone Offset", true), Row::NegX, "cloneOffsetX"),
              [](ComQuenlarFxDBXNode& n, const fnd::Value& v) { as<ComQuenlarFxDBXCloneEffect>(n).xSliderAction(v.doubleValue()); }),
    withApply(shown(number("cloneOffset", "Y", -32, 32, 1, "change Clone Offset", true), Row::NegY, "cloneOffsetY"),
              [](ComQuenlarFxDBXNode& n, const fnd::Value& v) { as<ComQuenlarFxDBXCloneEffect>(n).ySliderAction(v.doubleValue()); }),
}));
const ComQuenlarFxDBXSettingsForm kHealForm("DBXHealEffectSettings", kindRows({
    number("smoothRange", "Smooth Range", 0, 32, 1, "change Smooth Range", true)}));

Row checkRow(std::string key, std::string title, std::string undo) {
    Row r;
    r.kind = Row::Check;
    r.outlet = r.key = std::move(key);
    r.title = std::move(title);
    r.undoName = std::move(undo);
    return r;
}
const ComQuenlarFxDBXSettingsForm kNoiseForm("DBXNoiseEffectSettings", kindRows({
    number("noiseStrength", "Strength", 0, 1, 2, "change Noise Strength", true),
    number("colorStrength", "Color", 0, 1, 2, "change Noise Color", true),
    number("spatialScale", "Grain Size", 0, 1, 2, "change Noise Spatial Scale", true),
    checkRow("animate", "Animate", "change Animate Noise"),
}));
// The keys hue, sat and gamma are compared by name in updateUIWithValue to refresh the swatch. A
// new row that affects the resulting colour has to be added there too.
const ComQuenlarFxDBXSettingsForm kColorChangeForm("DBXColorChangeEffectSettings", kindRows({
    number("hue", "Hue", -1, 1, 2, "change Hue"),
    number("sat", "Saturation", 0, 4, 2, "change Saturation"),
    number("gamma", "Gamma", 0, 2, 2, "change Gamma"),
    place(Row::ColorChangePreview, "colorChange", 40, "Preview"),
}));

// Fills a blend-mode pop-up with the blend menu; the item of mode 0 names the mode behind it.
void fillBlendPopUp(NSPopUpButton* popUp) {
    // A pop-up that already has items is left alone, so a repeated call does not replace its menu,
    // and a missing outlet is tolerated.
    if (!popUp || popUp->numberOfItems() > 0) return;
    NSMenu::Ref menu = ComQuenlarFxDBXBlending::blendMenu();
    if (menu) popUp->setMenu(menu);
}
// Composes the title from the mode names and not from the current title, so repeated calls do not
// pile up brackets. If mode 0 is named A and the owner's mode B, the item reads "A (B)"; without
// an owner it reads "A (A)".
void adjustBlendModeMenu(NSPopUpButton* popUp, ComQuenlarFxDBXNodeOwner* owner) {
    if (!popUp) return;
    const NSInteger i = popUp->indexOfItemWithTag(0);
    // No item with tag 0 means there is nothing to rename, as when the blend menu could not be
    // obtained and the pop-up is still empty.
    if (i < 0) return;
    const std::string zero = ComQuenlarFxDBXBlending::nameForBlendMode(0).value_or("");
    const std::string behind = ComQuenlarFxDBXBlending::nameForBlendMode(owner ? owner->getBlendMode() : 0).value_or("");
    popUp->itemAtIndex(i)->setTitle(zero + " (" + behind + ")");
    // The closed button shows its own copy of the selected title, so it has to be synchronised
    // after the item is renamed.
    popUp->synchronizeTitleAndSelectedItem();
}

// Brush previews in a brush effect's settings report to the effect: applying a library brush replaces
// the effect's brush as one undo step.
class EffectBrushDelegate : public ComQuenlarFxDBXBrushManagerDelegate {
public:
    // Keeps a plain reference, so the delegate must not be used after the effect is gone. The
    // effect creates it for its own settings binding.
    explicit EffectBrushDelegate(ComQuenlarFxDBXBrushEffect& e) : effect_(e) {}
    void applyBrush(const DBXBrushPtr& brush) override { effect_.applyBrush(brush); }
    DBXBrushPtr currentBrush() override { return effect_.currentBrush(); }

private:
    ComQuenlarFxDBXBrushEffect& effect_;
};

// The eyedropper's client for a colour setting of an effect: each picked colour is one undo step; the
// end of picking (a click or a cancel) resets the control that started it.
class PickClient : public ComQuenlarFxDBXColorPickerClient {
public:
    // The node is held weakly, so a picking session does not keep a deleted effect alive.
    PickClient(std::weak_ptr<fnd::Object> node, std::string key, std::string undoName, std::function<void()> onEnd)
        : node_(std::move(node)), key_(std::move(key)), undoName_(std::move(undoName)), onEnd_(std::move(onEnd)) {}
    void colorPickingUpdate(ComQuenlarFxDBXColorPicker& picker) override {
        auto n = std::dynamic_pointer_cast<ComQuenlarFxDBXNode>(node_.lock());
        // Without a living node or a colour, neither the value nor the undo name is touched.
        if (!n || !picker.color()) return;
        n->setValueForKey(fnd::Value(std::static_pointer_cast<fnd::Object>(picker.color())), key_);
        // Names the undo step after the value has been set. A node without an undo manager still
        // gets the colour.
        if (fnd::UndoManager* u = n->undoManager()) u->setActionName(undoName_);
    }
    void colorPickingDidFinish(ComQuenlarFxDBXColorPicker& picker) override {
        // Applies the final colour before the control is reset. A cancel skips this step and only
        // resets the control; colours written by earlier updates stay as they are.
        colorPickingUpdate(picker);
        end();
    }
    void colorPickingWasCanceled() override { end(); }

private:
    void end() {
        // The callbacks passed in capture a raw button or effect pointer, so they are skipped once
        // the node has expired.
        if (!node_.expired() && onEnd_) onEnd_();
    }
    std::weak_ptr<fnd::Object> node_;
    std::string key_, undoName_;
    std::function<void()> onEnd_;
};

// Walks the whole view tree, because a preview may sit at any depth below the given view. Passing
// null detaches the previews.
void setPreviewDelegates(NSView* view, ComQuenlarFxDBXBrushManagerDelegate* d) {
    if (!view) return;
    if (auto* p = dynamic_cast<ComQuenlarFxDBXBrushPreview*>(view)) p->setBrushManagerDelegate(d);
    for (const NSView::Ref& v : view->subviews()) setPreviewDelegates(v.get(), d);
}
}  // namespace

// ---- layers -------------------------------------------------------------------------------------

void ComQuenlarFxDBXLayer::settingsDidLoad(ComQuenlarFxDBXSettingsBinding& binding) {
    // Only the menu is filled here. The title of its mode 0 item depends on the owner, so
    // willPresentSettingsView sets it each time the settings are about to appear.
    fillBlendPopUp(binding.outletAs<NSPopUpButton>("blendModePopUp"));
}

void ComQuenlarFxDBXLayer::willPresentSettingsView() {
    ComQuenlarFxDBXContainer::willPresentSettingsView();
    if (ComQuenlarFxDBXSettingsBinding* b = settingsBinding()) adjustBlendModeMenu(b->outletAs<NSPopUpButton>("blendModePopUp"), owner());
}

void ComQuenlarFxDBXLayer::paramChangedInParentNode(const fnd::Value& newValue, const fnd::Value& oldValue,
                                                    const std::string& keyPath, ComQuenlarFxDBXNode& parent) {
    ComQuenlarFxDBXContainer::paramChangedInParentNode(newValue, oldValue, keyPath, parent);
    // The title names the parent's blend mode, so it has to follow a change there while the
    // settings are loaded.
    if (keyPath == "blendMode")
        if (ComQuenlarFxDBXSettingsBinding* b = settingsBinding()) adjustBlendModeMenu(b->outletAs<NSPopUpButton>("blendModePopUp"), owner());
}

void ComQuenlarFxDBXTrackableLayer::settingsDidLoad(ComQuenlarFxDBXSettingsBinding& binding) {
    ComQuenlarFxDBXLayer::settingsDidLoad(binding);
    NSView* container = binding.outletAs<NSView>("trackerContainer");
    NSView* view = tracker_ && container ? tracker_->controllerView() : nullptr;
    if (!view) return;
    // Taken before any resizing, because both the growth and the final width are computed from the
    // original frame.
    const NSRect c = container->frame();
    // The container grows to the tracker's settings; the rows above keep to the top.
    const double grow = std::max(0.0, view->frame().size.height - c.size.height);
    // For a container 60 high and a tracker view 100 high, grow is 40: the whole view gains 40,
    // and the container drops by 40 and becomes 100 high. A shorter tracker view gives 0 and
    // leaves the layout unchanged.
    if (grow > 0) {
        NSView* whole = binding.view().get();
        const NSSize s = whole->frame().size;
        whole->setFrameSize({s.width, s.height + grow});
        // The rows moved up with the top; the container reaches down into the new space.
        container->setFrame(NSMakeRect(c.origin.x, container->frame().origin.y - grow, c.size.width, view->frame().size.height));
    }
    // Read after the resize, so the tracker view is aligned with the top of the container's new
    // height.
    const NSRect b = container->bounds();
    view->setFrameOrigin({view->frame().origin.x, b.origin.y + b.size.height - view->frame().size.height});
    container->addSubview(view->shared());
}

// ---- brush effects ------------------------------------------------------------------------------

void ComQuenlarFxDBXBrushEffect::settingsDidLoad(ComQuenlarFxDBXSettingsBinding& binding) {
    // The delegate has to be in place first, since adjustBrushSettingsView passes the binding's
    // delegate on to the previews it embeds.
    binding.setBrushManagerDelegate(std::make_shared<EffectBrushDelegate>(*this));
    adjustBrushSettingsView();
}

// Replaces whatever the container shows with the settings view of the current brush. With no
// brush, or a brush whose settings fail to load, the container is left empty.
void ComQuenlarFxDBXBrushEffect::adjustBrushSettingsView() {
    ComQuenlarFxDBXSettingsBinding* binding = settingsBinding();
    NSView* container = binding ? binding->outletAs<NSView>("brushSettingsContainer") : nullptr;
    if (!container) return;
    // Works on a copy, because removing a view changes the container's own list; the copied
    // references also keep the views alive during the loop.
    const std::vector<NSView::Ref> old = container->subviews();
    for (const NSView::Ref& v : old) {
        // A removed view can live on with its brush, so its previews must stop reporting to this
        // effect before it leaves.
        setPreviewDelegates(v.get(), nullptr);
        v->removeFromSuperview();
    }
    DBXBrushPtr b = brush();
    NSView* view = b ? b->settingsView() : nullptr;
    if (!view) return;
    const NSRect c = container->bounds();
    // Aligns the view with the top of the container. In a container 208 high, a view of 180 is
    // placed at y = 28; a taller view gets a negative y and extends past the bottom.
    view->setFrameOrigin({view->frame().origin.x, c.origin.y + c.size.height - view->frame().size.height});
    container->addSubview(view->shared());
    setPreviewDelegates(view, binding->brushManagerDelegate());
}

void ComQuenlarFxDBXColorEffect::settingsDidLoad(ComQuenlarFxDBXSettingsBinding& binding) {
    ComQuenlarFxDBXBrushEffect::settingsDidLoad(binding);
    fillBlendPopUp(binding.outletAs<NSPopUpButton>("blendModePopUp"));
    // The binding and the controller are looked up when the button is pressed, not when the
    // handler is installed, so the handler sees their state at that moment.
    binding.setActionHandler("brushColorPickAction:", [this](NSObject*) {
        ComQuenlarFxDBXSettingsBinding* b = settingsBinding();
        NSButton* button = b ? b->outletAs<NSButton>("brushColorPickButton") : nullptr;
        ComQuenlarFxDBXNodeControllerApi* c = controller();
        if (!c) {
            // With no controller, picking cannot start, and no client would ever switch the button
            // back off, so it is done here.
            if (button) button->setState(NSControlStateValueOff);
            return;
        }
        c->startColorPickingWithClient(std::make_shared<PickClient>(weak_from_this(), "brushColor", "change Brush Color", [button] {
            if (button) button->setState(NSControlStateValueOff);
        }));
    });
}

void ComQuenlarFxDBXColorEffect::willPresentSettingsView() {
    ComQuenlarFxDBXBrushEffect::willPresentSettingsView();
    // Refreshed on each presentation, since the owner's blend mode can differ from the last time
    // the settings were shown.
    if (ComQuenlarFxDBXSettingsBinding* b = settingsBinding()) adjustBlendModeMenu(b->outletAs<NSPopUpButton>("blendModePopUp"), owner());
}

void ComQuenlarFxDBXColorEffect::paramChangedInParentNode(const fnd::Value& newValue, const fnd::Value& oldValue,
                                                          const std::string& keyPath, ComQuenlarFxDBXNode& parent) {
    ComQuenlarFxDBXBrushEffect::paramChangedInParentNode(newValue, oldValue, keyPath, parent);
    if (keyPath == "blendMode")
        if (ComQuenlarFxDBXSettingsBinding* b = settingsBinding()) adjustBlendModeMenu(b->outletAs<NSPopUpButton>("blendModePopUp"), owner());
}

void ComQuenlarFxDBXColorChangeEffect::settingsDidLoad(ComQuenlarFxDBXSettingsBinding& binding) {
    ComQuenlarFxDBXBrushEffect::settingsDidLoad(binding);
    if (auto* swatch = binding.outletAs<ComQuenlarFxDBXColorChangePreview>("colorChangePreview")) {
        // The swatch sends its action to the binding, which finds the handler by name. The string
        // must equal the one given to setActionHandler below.
        swatch->setTarget(&binding);
        swatch->setAction("colorChangePreviewAction:");
    }
    binding.setActionHandler("colorChangePreviewAction:", [this](NSObject*) {
        ComQuenlarFxDBXNodeControllerApi* c = controller();
        if (!c) return;
        // Stays highlighted while picking runs; the client's end callback clears it after a click
        // or a cancel. The callback looks the swatch up again instead of keeping its pointer.
        if (auto* s = swatch()) s->setHighlighted(true);
        c->startColorPickingWithClient(std::make_shared<PickClient>(weak_from_this(), "previewSourceColor", "change Preview Color", [this] {
            if (auto* s = swatch()) s->setHighlighted(false);
        }));
    });
    // Gives the swatch its first colours, before any value has changed.
    refreshSwatch();
}

// Null until the settings are loaded, or if they have no such outlet, so callers have to check the
// result.
ComQuenlarFxDBXColorChangePreview* ComQuenlarFxDBXColorChangeEffect::swatch() const {
    ComQuenlarFxDBXSettingsBinding* b = settingsBinding();
    return b ? b->outletAs<ComQuenlarFxDBXColorChangePreview>("colorChangePreview") : nullptr;
}

void ComQuenlarFxDBXColorChangeEffect::refreshSwatch() {
    ComQuenlarFxDBXColorChangePreview* s = swatch();
    if (!s) return;
    s->setSourceColor(previewSourceColor);
    // The destination colour is derived from the source through the effect's own conversion, so it
    // must be recomputed when the source or a conversion setting changes.
    s->setDestColor(getOutColorFromSourceColor(previewSourceColor));
}

void ComQuenlarFxDBXColorChangeEffect::updateUIWithValue(const fnd::Value& value, const std::string& keyPath) {
    ComQuenlarFxDBXBrushEffect::updateUIWithValue(value, keyPath);
    if (keyPath == "hue" || keyPath == "sat" || keyPath == "gamma" || keyPath == "previewSourceColor") refreshSwatch();
}

// ---- brushes ------------------------------------------------------------------------------------

NSView* ComQuenlarFxDBXRadialGradientBrush::settingsView() {
    // The view is loaded once and then reused, so adjustBrushSettingsView can call this whenever
    // it needs the brush's view.
    if (ComQuenlarFxDBXSettingsBinding* b = settingsBinding()) return b->view().get();
    ComQuenlarFxDBXSettingsBinding* b = loadSettings("DBXRadialGradientBrushSettings", "Couldn't load DBXRadialGradientBrushSettings.xib");
    if (!b) return nullptr;
    // Must come before showAll: a slider limits its value to its maximum, so with a limit of 100
    // left from the form, a size of 150 would show as 100.
    if (auto* s = b->outletAs<NSSlider>("sizeSlider")) s->setMaxValue(maxSize());
    b->showAll();
    refreshPreview();
    return b->view().get();
}

void ComQuenlarFxDBXRadialGradientBrush::refreshPreview() {
    ComQuenlarFxDBXSettingsBinding* b = settingsBinding();
    // Passes 1 as the opacity instead of the brush's own value. Nothing happens before the
    // settings are loaded.
    if (auto* p = b ? b->outletAs<ComQuenlarFxDBXBrushPreview>("brushPreview") : nullptr) p->setBrushImage(brushImageWithOpacity(1));
}

void ComQuenlarFxDBXRadialGradientBrush::updateUIWithValue(const fnd::Value& value, const std::string& keyPath) {
    ComQuenlarFxDBXBrush::updateUIWithValue(value, keyPath);
    // These are the keys of the number rows in brushRows. A new brush setting that alters the
    // image needs its key here, or the preview keeps the old picture.
    if (keyPath == "size" || keyPath == "softness" || keyPath == "aspectRatio" || keyPath == "angle" || keyPath == "opacity")
        refreshPreview();
}
