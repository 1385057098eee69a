// The panel of the Lows Mids Highs adjustment ("CGRLowsMidsHighsEffect"): a bars-and-wheel control per
// band, and its tool bar.
#include <map>

#include "appkit/NSButton.h"
#include "appkit/NSNib.h"
#include "appkit/NSTextField.h"
#include "grading/CGRLog.h"
#include "grading/CGRLowsMidsHighsEffect.h"
#include "grading/CGRRGBBarsAndWheelControlView.h"
#include "grading/CGRSlider.h"
#include "grading/CGRUtils.h"
#include "CGRPanelOutlets.h"

namespace {

// Ties a band's outlet name in the interface to the parameter key it edits. loadUI walks this
// table, so a new band needs an entry here, a frame in the builder and a key the adjustment knows.
struct Band {
    const char* outlet;
    const char* title;
    const char* key;
};
const Band kBands[] = {{"lowsView", "Lows", "lowsValues"}, {"midsView", "Mids", "midsValues"}, {"highsView", "Highs", "highsValues"}};

// Builds the interface in code: two top-level views, the panel and its tool bar, with their
// controls connected by outlet name. Titles, keys, delegates and actions are left out, as loadUI
// sets them once it has fetched the outlets.
bool buildLowsMidsHighsPanel(NSNibLoadContext& ctx) {
    auto panel = std::make_shared<NSView>(NSMakeRect(0, 0, 560, 190));
    ctx.addTopLevelObject(panel);
    ctx.connectOutlet("parameterView", panel);
    for (int i = 0; i < 3; ++i) {
        // The columns start at x = 6, 190 and 374. Each is 180 wide, which leaves gaps of 4, and
        // the last ends at 554, 6 short of the panel's width of 560.
        auto control = std::make_shared<ComQuenlarFxCGRRGBBarsAndWheelControlView>(NSMakeRect(6 + i * 184, 2, 180, 186));
        control->setAutoresizingMask(NSViewMaxXMargin | NSViewMinYMargin);
        panel->addSubview(control);
        // The control is constructed directly here, so awakeFromNib is called by hand, after it
        // has joined the panel and before its outlet is connected.
        control->awakeFromNib();
        ctx.connectOutlet(kBands[i].outlet, control);
    }
    auto toolbar = std::make_shared<NSView>(NSMakeRect(0, 0, 420, 24));
    ctx.addTopLevelObject(toolbar);
    ctx.connectOutlet("toolbarView", toolbar);
    auto selector = std::make_shared<NSSegmentedControl>(NSMakeRect(0, 0, 60, 22));
    selector->setSegmentCount(2);
    cgrAddOutlet(ctx, toolbar.get(), "displayModeSelector", selector);
    auto transition = std::make_shared<NSPopUpButton>(NSMakeRect(64, 0, 120, 24));
    const char* types[] = {"Linear", "Smooth", "Sharp"};
    for (int i = 0; i < 3; ++i) {
        transition->addItemWithTitle(types[i]);
        // The tag is the value of "transitionType": Linear 0, Smooth 1, Sharp 2. The pop-up's
        // action stores it and updateUIWithValue selects by it, so reordering the titles would
        // change what a stored number means.
        transition->itemAtIndex(i)->setTag(i);
    }
    cgrAddOutlet(ctx, toolbar.get(), "transitionTypeSelector", transition);
    auto slider = std::make_shared<ComQuenlarFxCGRSlider>(NSMakeRect(190, 0, 170, 24));
    slider->setMinValue(-1);
    slider->setMaxValue(1);
    slider->setContinuous(true);
    slider->setToolTip("Transition Balance");
    cgrAddOutlet(ctx, toolbar.get(), "transitionBalanceSlider", slider);
    cgrAddOutlet(ctx, toolbar.get(), "transitionBalanceText", cgrPanelLabel("", NSMakeRect(364, 2, 52, 20)));
    return true;
}

// Registers the builder during static initialisation. The name must equal the one loadUI passes to
// loadNibNamed, or no panel is built.
NSNibRegistration gLowsMidsHighsPanel("CGRLowsMidsHighsEffect", buildLowsMidsHighsPanel);

}  // namespace

// The panel's views, and the target of the tool bar's controls.
struct ComQuenlarFxCGRLowsMidsHighsEffect::Panel : NSObject {
    std::shared_ptr<NSView> view, toolbar;
    std::shared_ptr<NSSegmentedControl> selector;
    std::shared_ptr<NSPopUpButton> transition;
    std::shared_ptr<ComQuenlarFxCGRSlider> balance;
    std::shared_ptr<NSTextField> balanceText;
    std::map<std::string, std::shared_ptr<ComQuenlarFxCGRRGBBarsAndWheelControlView>> controls;
    // The band controls hold this as a raw delegate pointer, so it has to live as long as they may
    // call it.
    std::unique_ptr<ComQuenlarFxCGRChannelControlAdapter> adapter;
    // The views may outlive the adjustment inside a window for a moment: they must not call back.
    ~Panel() override {
        // The destructor body runs before the members are destroyed, so the adapter still exists
        // while the controls let go of it.
        for (auto& [k, c] : controls) c->setDelegate(nullptr);
        // The pointers are null when loadUI gives up early and drops a half-filled Panel, hence
        // the check in the loop.
        for (NSControl* c : std::initializer_list<NSControl*>{selector.get(), transition.get(), balance.get()})
            if (c) c->setTarget(nullptr);
    }
};

// Builds the panel once, on first demand. panel_ is assigned only near the end, so a failed load
// leaves it null, the accessors keep returning null or an empty value, and the next call tries
// again.
void ComQuenlarFxCGRLowsMidsHighsEffect::loadUI() {
    if (panel_) return;
    auto owner = std::make_shared<CGRPanelOutlets>();
    auto p = std::make_shared<Panel>();
    if (!NSNib::loadNibNamed("CGRLowsMidsHighsEffect", owner.get()) || !(p->view = owner->get<NSView>("parameterView"))) {
        CGR_LOG("Couldn't load CGRLowsMidsHighsEffect.xib");
        return;
    }
    p->toolbar = owner->get<NSView>("toolbarView");
    p->selector = owner->get<NSSegmentedControl>("displayModeSelector");
    p->transition = owner->get<NSPopUpButton>("transitionTypeSelector");
    p->balance = owner->get<ComQuenlarFxCGRSlider>("transitionBalanceSlider");
    p->balanceText = owner->get<NSTextField>("transitionBalanceText");
    // get() gives null for a missing outlet and for one of another type. The code below uses these
    // five without further checks, so one missing control abandons the whole panel, whereas a
    // missing band is merely skipped.
    if (!p->toolbar || !p->selector || !p->transition || !p->balance || !p->balanceText) {
        CGR_LOG("Couldn't load CGRLowsMidsHighsEffect.xib");
        return;
    }
    // Passes the band controls' queries and resets on to this adjustment by parameter key. The
    // callbacks capture a raw this, so the adapter must not be used after the adjustment is gone.
    p->adapter = std::make_unique<ComQuenlarFxCGRChannelControlAdapter>(
        this, ComQuenlarFxCGRChannelControlAdapter::Keyed{
                  [this](const std::string& k) { return isDefaultForKey(k); },
                  [this](const std::vector<std::string>& parts, const std::string& k) { return resetParts(parts, k); },
                  [this](const std::string& k, const std::string& t) { return resetForKey(k, t); },
                  [](const std::string& k) { return defaultValuesForKey(k); },
                  [](const std::string& k) { return barRangeValuesForKey(k); }});
    for (const Band& b : kBands) {
        auto view = owner->get<ComQuenlarFxCGRRGBBarsAndWheelControlView>(b.outlet);
        if (!view) continue;
        view->setDisplayMode(0);
        view->setDelegate(p->adapter.get());
        view->setTitle(b.title);
        view->setKey(b.key);
        // Filed under the parameter key and not the outlet name, so that controlForKey can take a
        // key path from updateUIWithValue as it is.
        p->controls[b.key] = view;
    }
    p->selector->setSelectedSegment(NSInteger(displayMode_));
    p->selector->setHidden(true);
    if (auto wheel = ComQuenlarFxCGRUtils::colorWheelIconWithSize(18)) p->selector->setImage(wheel, 0);
    if (auto bars = ComQuenlarFxCGRUtils::rgbBarsIconWithSize(16, true)) p->selector->setImage(bars, 1);
    p->balance->setDefaultValue(0);
    p->balance->setTrackFillColor(NSColor::colorWithCalibratedWhite(0.2, 1));
    for (const auto& v : p->toolbar->subviews()) v->setAppearance(ComQuenlarFxCGRUtils::appearance());
    p->setActionHandler("displayModeSelectorAction:", [this](NSObject*) { displayModeSelectorAction(); });
    p->setActionHandler("transitionTypeSelectorAction:", [this](NSObject*) { transitionTypeSelectorAction(); });
    // The handler reads the value from its sender, and a sender that is no control is ignored.
    p->setActionHandler("transitionBalanceSlider:", [this](NSObject* s) {
        if (auto* c = dynamic_cast<NSControl*>(s)) transitionBalanceSlider(c->doubleValue());
    });
    // These names must match the handlers registered above exactly, since the strings are the only
    // link between a control and its method.
    const std::pair<NSControl*, const char*> actions[] = {{p->selector.get(), "displayModeSelectorAction:"},
                                                          {p->transition.get(), "transitionTypeSelectorAction:"},
                                                          {p->balance.get(), "transitionBalanceSlider:"}};
    for (const auto& [control, action] : actions) {
        control->setTarget(p.get());
        control->setAction(action);
    }
    // Must come before the loop: updateUIWithValue returns early while panel_ is null, and the
    // controls would not receive their current values.
    panel_ = p;
    for (const char* key : {"transitionType", "transitionBalance", "lowsValues", "midsValues", "highsValues"})
        updateUIWithValue(valueForKey(key), key);
}

// Asking for the view is what triggers the load. The result is an empty value if the load failed.
fnd::Value ComQuenlarFxCGRLowsMidsHighsEffect::parameterView() {
    loadUI();
    return panel_ ? fnd::Value(std::static_pointer_cast<fnd::Object>(panel_->view)) : fnd::Value();
}

fnd::Value ComQuenlarFxCGRLowsMidsHighsEffect::toolBarView() {
    loadUI();
    return panel_ ? fnd::Value(std::static_pointer_cast<fnd::Object>(panel_->toolbar)) : fnd::Value();
}

// Null before the panel is loaded and for a key that is no band. The panel keeps ownership of the
// control.
ComQuenlarFxCGRRGBBarsAndWheelControlView* ComQuenlarFxCGRLowsMidsHighsEffect::controlForKey(const std::string& key) const {
    if (!panel_) return nullptr;
    auto it = panel_->controls.find(key);
    return it == panel_->controls.end() ? nullptr : it->second.get();
}

NSSegmentedControl* ComQuenlarFxCGRLowsMidsHighsEffect::displayModeSelector() const {
    return panel_ ? panel_->selector.get() : nullptr;
}
NSPopUpButton* ComQuenlarFxCGRLowsMidsHighsEffect::transitionTypeSelector() const {
    return panel_ ? panel_->transition.get() : nullptr;
}
ComQuenlarFxCGRSlider* ComQuenlarFxCGRLowsMidsHighsEffect::transitionBalanceControl() const {
    return panel_ ? panel_->balance.get() : nullptr;
}
NSTextField* ComQuenlarFxCGRLowsMidsHighsEffect::transitionBalanceText() const {
    return panel_ ? panel_->balanceText.get() : nullptr;
}

// Shows a parameter's value in its control. Before the panel exists only the base class acts, and
// a key without a control here is passed over.
void ComQuenlarFxCGRLowsMidsHighsEffect::updateUIWithValue(const fnd::Value& value, const std::string& keyPath) {
    ComQuenlarFxCGREffect::updateUIWithValue(value, keyPath);
    if (!panel_) return;
    if (keyPath == "transitionType") {
        panel_->transition->selectItemWithTag(NSInteger(value.integerValue()));
    } else if (keyPath == "transitionBalance") {
        panel_->balance->setDoubleValue(value.doubleValue());
        // Two decimals, so 0.256 reads "0.26". The slider's action does not write this text
        // itself.
        panel_->balanceText->setStringValue(cgr::format("%0.2f", value.doubleValue()));
    } else if (auto* control = controlForKey(keyPath)) {
        // A band never set shows its zero offsets.
        const fnd::Dictionary* d = value.dictionary();
        // Reached only for keys in the controls map, that is the keys of kBands, so the defaults
        // are looked up for a band and nothing else.
        control->setValues(d && !d->empty() ? *d : *defaultValuesForKey(keyPath));
    }
}

void ComQuenlarFxCGRLowsMidsHighsEffect::colorSpaceChanged(const CGRColorSpace& space) {
    ComQuenlarFxCGREffect::colorSpaceChanged(space);
    if (panel_)
        for (auto& [k, c] : panel_->controls) c->setNeedsDisplay(true);
}

void ComQuenlarFxCGRLowsMidsHighsEffect::displayModeSelectorAction() {
    if (!panel_) return;
    displayMode_ = panel_->selector->selectedSegment();
    for (auto& [k, c] : panel_->controls) c->setNeedsDisplay(true);
}

void ComQuenlarFxCGRLowsMidsHighsEffect::transitionTypeSelectorAction() {
    // A negative tag means no item is selected, and nothing is stored then.
    if (!panel_ || panel_->transition->selectedTag() < 0) return;
    setValueForKey(fnd::Value(static_cast<long long>(panel_->transition->selectedTag())), "transitionType");
    // The value is set whether or not there is an undo manager; only the name of the undo step
    // depends on it.
    if (fnd::UndoManager* um = undoManager()) um->setActionName("Change Transition Type");
}

// The slider is continuous, so this runs repeatedly during a drag. The slider's limits keep the
// value within -1 to 1; it is not clamped again here.
void ComQuenlarFxCGRLowsMidsHighsEffect::transitionBalanceSlider(double value) {
    setValueForKey(fnd::Value(value), "transitionBalance");
    if (fnd::UndoManager* um = undoManager()) um->setActionName("Change Transition Balance");
}
