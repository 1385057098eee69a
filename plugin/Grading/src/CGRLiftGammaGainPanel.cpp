// The panel of the Lift Gamma Gain adjustment, loaded from its interface file "CGRLiftGammaGainEffect".
#include <map>

#include "appkit/NSButton.h"
#include "appkit/NSNib.h"
#include "grading/CGRLiftGammaGainEffect.h"
#include "grading/CGRLog.h"
#include "CGRPanelOutlets.h"
#include "grading/CGRRGBBarsAndWheelControlView.h"
#include "grading/CGRUtils.h"

namespace {


// Builds in code what loadUI asks for by outlet name, so the names here and there must agree. The
// selector is a top-level object of its own, not a subview of the panel, which lets toolBarView
// hand it out separately.
bool buildLiftGammaGainPanel(NSNibLoadContext& ctx) {
    auto panel = std::make_shared<NSView>(NSMakeRect(0, 0, 560, 190));
    ctx.addTopLevelObject(panel);
    ctx.connectOutlet("parameterView", panel);
    const char* names[] = {"liftView", "gammaView", "gainView"};
    for (int i = 0; i < 3; ++i) {
        // The controls start at x = 6, 190 and 374, each 180 wide with a gap of 4; the last ends
        // at 554, inside the panel's 560.
        auto control = std::make_shared<ComQuenlarFxCGRRGBBarsAndWheelControlView>(NSMakeRect(6 + i * 184, 2, 180, 186));
        control->setAutoresizingMask(NSViewMaxXMargin | NSViewMinYMargin);
        panel->addSubview(control);
        // The control is made in code, so awakeFromNib is sent by hand.
        control->awakeFromNib();
        ctx.connectOutlet(names[i], control);
    }
    auto selector = std::make_shared<NSSegmentedControl>(NSMakeRect(0, 0, 60, 22));
    selector->setSegmentCount(2);
    selector->setLabel("Wheel", 0);
    selector->setLabel("Bars", 1);
    ctx.addTopLevelObject(selector);
    ctx.connectOutlet("displayModeSelector", selector);
    return true;
}

// Registers the builder during static initialisation, under the same name that loadUI passes to
// loadNibNamed.
NSNibRegistration gLiftGammaGainPanel("CGRLiftGammaGainEffect", buildLiftGammaGainPanel);

}  // namespace

// Owns everything loaded for the panel. The destructor body runs before the members are destroyed,
// so each control drops its delegate pointer while the adapter it points to still exists.
struct ComQuenlarFxCGRLiftGammaGainEffect::Panel {
    std::shared_ptr<NSView> view;
    std::shared_ptr<NSSegmentedControl> selector;
    std::map<std::string, std::shared_ptr<ComQuenlarFxCGRRGBBarsAndWheelControlView>> controls;
    std::unique_ptr<ComQuenlarFxCGRChannelControlAdapter> adapter;
    // The controls may outlive the adjustment inside a window for a moment: they must not call back.
    ~Panel() {
        for (auto& [k, c] : controls) c->setDelegate(nullptr);
    }
};

// Runs once if it succeeds. On failure panel_ stays null, so the next request for a view tries
// again. The main view is required, while the selector and the controls may be missing.
void ComQuenlarFxCGRLiftGammaGainEffect::loadUI() {
    if (panel_) return;
    auto owner = std::make_shared<CGRPanelOutlets>();
    if (!NSNib::loadNibNamed("CGRLiftGammaGainEffect", owner.get())) {
        CGR_LOG("Couldn't load CGRLiftGammaGainEffect.xib");
        return;
    }
    auto panel = std::make_shared<Panel>();
    panel->view = owner->get<NSView>("parameterView");
    panel->selector = owner->get<NSSegmentedControl>("displayModeSelector");
    if (!panel->view) {
        CGR_LOG("Couldn't load CGRLiftGammaGainEffect.xib");
        return;
    }
    // The callbacks hold a plain pointer to this effect, so the adapter must not be used after the
    // effect is gone. Defaults and bar ranges are static and capture nothing.
    panel->adapter = std::make_unique<ComQuenlarFxCGRChannelControlAdapter>(
        this, ComQuenlarFxCGRChannelControlAdapter::Keyed{
                  [this](const std::string& k) { return isDefaultForKey(k); },
                  [this](const std::vector<std::string>& p, const std::string& k) { return resetParts(p, k); },
                  [this](const std::string& k, const std::string& t) { return resetForKey(k, t); },
                  [](const std::string& k) { return defaultValuesForKey(k); },
                  [](const std::string& k) { return barRangeValuesForKey(k); }});
    // Offset has no entry, so controlForKey returns null for it and no control here shows its
    // value.
    const struct {
        const char* outlet;
        const char* title;
        const char* key;
    } controls[] = {{"liftView", "Lift", "liftValues"}, {"gammaView", "Gamma", "gammaValues"}, {"gainView", "Gain", "gainValues"}};
    for (const auto& c : controls) {
        auto view = owner->get<ComQuenlarFxCGRRGBBarsAndWheelControlView>(c.outlet);
        if (!view) continue;
        view->setDisplayMode(1);
        view->setDelegate(panel->adapter.get());
        view->setTitle(c.title);
        view->setKey(c.key);
        // The pointer is dereferenced directly, so each key in the table must name a dictionary
        // property.
        view->setValues(*valueForKey(c.key).dictionary());
        panel->controls[c.key] = view;
    }
    if (panel->selector) {
        // Segment numbers and displayMode_ share one numbering, 0 for the wheel and 1 for the
        // bars; displayModeSelectorAction stores the segment back the same way.
        panel->selector->setSelectedSegment(NSInteger(displayMode_));
        panel->selector->setHidden(true);
        panel->selector->setAppearance(ComQuenlarFxCGRUtils::appearance());
        // Without an icon, the segment keeps the text label that the builder gave it.
        if (auto wheel = ComQuenlarFxCGRUtils::colorWheelIconWithSize(18)) panel->selector->setImage(wheel, 0);
        if (auto bars = ComQuenlarFxCGRUtils::rgbBarsIconWithSize(16, true)) panel->selector->setImage(bars, 1);
        panel->selector->setTarget(nullptr);
    }
    // Stored last, so the other methods find either no panel or a fully set up one.
    panel_ = panel;
}

fnd::Value ComQuenlarFxCGRLiftGammaGainEffect::parameterView() {
    loadUI();
    return panel_ ? fnd::Value(std::static_pointer_cast<fnd::Object>(panel_->view)) : fnd::Value();
}

fnd::Value ComQuenlarFxCGRLiftGammaGainEffect::toolBarView() {
    loadUI();
    return panel_ && panel_->selector ? fnd::Value(std::static_pointer_cast<fnd::Object>(panel_->selector)) : fnd::Value();
}

// The pointer is borrowed from the panel and must not be kept beyond it. Null means that the panel
// isn't loaded or has no control for the key.
ComQuenlarFxCGRRGBBarsAndWheelControlView* ComQuenlarFxCGRLiftGammaGainEffect::controlForKey(const std::string& key) const {
    if (!panel_) return nullptr;
    auto it = panel_->controls.find(key);
    return it == panel_->controls.end() ? nullptr : it->second.get();
}

// Before the panel is loaded there is nothing to update, since loadUI reads the current values
// itself. A value that isn't a dictionary leaves the control as it was.
void ComQuenlarFxCGRLiftGammaGainEffect::updateUIWithValue(const fnd::Value& value, const std::string& keyPath) {
    ComQuenlarFxCGREffect::updateUIWithValue(value, keyPath);
    if (auto* control = controlForKey(keyPath))
        if (const fnd::Dictionary* d = value.dictionary()) control->setValues(*d);
}

void ComQuenlarFxCGRLiftGammaGainEffect::colorSpaceChanged(const CGRColorSpace& space) {
    ComQuenlarFxCGREffect::colorSpaceChanged(space);
    if (panel_)
        for (auto& [k, c] : panel_->controls) c->setNeedsDisplay(true);
}

// Stores the mode and redraws; the controls keep their own mode.
void ComQuenlarFxCGRLiftGammaGainEffect::displayModeSelectorAction() {
    if (!panel_ || !panel_->selector) return;
    displayMode_ = panel_->selector->selectedSegment();
    for (auto& [k, c] : panel_->controls) c->setNeedsDisplay(true);
}
