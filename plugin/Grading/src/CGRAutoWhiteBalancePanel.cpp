// The panel of the Auto White Balance adjustment ("CGRAutoWhiteBalanceEffect") and its canvas hooks:
// the chart method's template drawing and the cursors of picking and of the template.
#include "appkit/NSButton.h"
#include "appkit/NSCursor.h"
#include "appkit/NSNib.h"
#include "appkit/NSTextField.h"
#include "grading/CGRAutoWhiteBalanceEffect.h"
#include "grading/CGRLog.h"
#include "grading/CGRSlider.h"
#include "grading/CGRUtils.h"
#include "osc/CGRController.h"
#include "CGRPanelOutlets.h"

namespace {

// The tag, rather than the title or position, ties a popup entry to a method: methodPopupAction
// receives it and updateUIWithValue selects the entry by it.
struct Method {
    const char* title;
    int tag;
};
// The tags are the values method_ is compared with below: 0 hides Estimate and gives the
// crosshair, 2 brings in the calibration's text, drawing and cursor, and 1 takes the remaining
// branches. Entries may be reordered freely, but a new number changes behaviour.
const Method kMethods[] = {{"Pick White", 0}, {"Scene Analysis", 1}, {"XRite ColorChecker Passport Video", 2}};

// Creates the views in code and registers them under outlet names. loadUI looks the controls up by
// exactly these strings, so a name changed on one side alone makes the whole panel fail to load.
// Targets and actions are left empty here, because loadUI sets them once there is a Panel to
// receive them.
bool buildAutoWhiteBalancePanel(NSNibLoadContext& ctx) {
    auto panel = std::make_shared<NSView>(NSMakeRect(0, 0, 560, 190));
    ctx.addTopLevelObject(panel);
    ctx.connectOutlet("parameterView", panel);
    panel->addSubview(cgrPanelLabel("Method", NSMakeRect(8, 160, 70, 18)));
    cgrAddOutlet(ctx, panel.get(), "methodPopup", std::make_shared<NSPopUpButton>(NSMakeRect(80, 156, 260, 24)));
    auto info = cgrPanelLabel("", NSMakeRect(8, 70, 540, 78));
    info->cell()->setLineBreakMode(NSLineBreakByWordWrapping);
    cgrAddOutlet(ctx, panel.get(), "userInfo", info);
    auto estimate = NSButton::buttonWithTitle("Estimate", nullptr, "");
    estimate->setFrame(NSMakeRect(350, 156, 96, 24));
    cgrAddOutlet(ctx, panel.get(), "estimateButton", estimate);
    auto reset = NSButton::buttonWithTitle("Reset", nullptr, "");
    reset->setFrame(NSMakeRect(452, 156, 96, 24));
    cgrAddOutlet(ctx, panel.get(), "resetButton", reset);
    auto check = NSButton::checkboxWithTitle("Auto Adjust Brightness", nullptr, "");
    check->setFrame(NSMakeRect(8, 36, 180, 20));
    cgrAddOutlet(ctx, panel.get(), "autoAdjustBrightnessCheckbox", check);
    auto slider = std::make_shared<ComQuenlarFxCGRSlider>(NSMakeRect(192, 34, 280, 24));
    // The range matches the number formatter that loadUI gives the text field, since both controls
    // edit the same percentage.
    slider->setMinValue(0);
    slider->setMaxValue(100);
    // A continuous slider sends its action during the drag, so autoBrightnessStrengthAction can
    // run many times before the mouse is released.
    slider->setContinuous(true);
    cgrAddOutlet(ctx, panel.get(), "autoBrightnessStrengthSlider", slider);
    auto field = std::make_shared<ComQuenlarFxCGRNumericTextFieldView>(NSMakeRect(480, 36, 56, 20));
    field->setEditable(true);
    field->setAlignment(NSTextAlignmentRight);
    cgrAddOutlet(ctx, panel.get(), "autoBrightnessStrengthText", field);
    return true;
}

// The name must equal the one loadUI passes to loadNibNamed.
NSNibRegistration gAutoWhiteBalancePanel("CGRAutoWhiteBalanceEffect", buildAutoWhiteBalancePanel);

}  // namespace

// The panel's views, and the target of its controls (the adjustment is no interface object).
struct ComQuenlarFxCGRAutoWhiteBalanceEffect::Panel : NSObject {
    // Shared ownership lets whoever received the view from parameterView() keep it after the Panel
    // is gone.
    std::shared_ptr<NSView> view;
    std::shared_ptr<NSPopUpButton> method;
    std::shared_ptr<NSTextField> info;
    std::shared_ptr<NSButton> estimate, reset, check;
    std::shared_ptr<ComQuenlarFxCGRSlider> slider;
    std::shared_ptr<ComQuenlarFxCGRNumericTextFieldView> field;
    // The controls may outlive the adjustment inside a window for a moment: they must not call back.
    ~Panel() override {
        // The null test matters for a Panel that loadUI drops halfway, when some outlets were not
        // found.
        for (NSControl* c : std::initializer_list<NSControl*>{method.get(), estimate.get(), reset.get(), check.get(),
                                                               slider.get(), field.get()})
            if (c) c->setTarget(nullptr);
    }
};

// Builds the panel on first demand and returns at once when it exists. The outlets are gathered in
// a local Panel that reaches panel_ only when complete, so after a failed load panel_ is still
// null and the next call tries again.
void ComQuenlarFxCGRAutoWhiteBalanceEffect::loadUI() {
    if (panel_) return;
    auto owner = std::make_shared<CGRPanelOutlets>();
    auto p = std::make_shared<Panel>();
    // The view is fetched inside the condition, so a nib that loads but has no parameterView
    // outlet counts as a failure as well.
    if (!NSNib::loadNibNamed("CGRAutoWhiteBalanceEffect", owner.get()) || !(p->view = owner->get<NSView>("parameterView"))) {
        CGR_LOG("Couldn't load CGRAutoWhiteBalanceEffect.xib");
        return;
    }
    p->method = owner->get<NSPopUpButton>("methodPopup");
    p->info = owner->get<NSTextField>("userInfo");
    p->estimate = owner->get<NSButton>("estimateButton");
    p->reset = owner->get<NSButton>("resetButton");
    p->check = owner->get<NSButton>("autoAdjustBrightnessCheckbox");
    p->slider = owner->get<ComQuenlarFxCGRSlider>("autoBrightnessStrengthSlider");
    p->field = owner->get<ComQuenlarFxCGRNumericTextFieldView>("autoBrightnessStrengthText");
    // One missing control rejects the whole panel. That is what allows updateUIWithValue to use
    // the controls without testing each pointer.
    if (!p->method || !p->info || !p->estimate || !p->reset || !p->check || !p->slider || !p->field) {
        CGR_LOG("Couldn't load CGRAutoWhiteBalanceEffect.xib");
        return;
    }
    const auto appearance = ComQuenlarFxCGRUtils::appearance();
    for (const auto& v : p->view->subviews()) v->setAppearance(appearance);
    for (NSView* v : std::initializer_list<NSView*>{p->reset.get(), p->estimate.get(), p->slider.get(), p->field.get()})
        v->setAppearance(appearance);
    p->method->removeAllItems();
    // The tag is put on lastItem(), so it must be set right after its own title is added and
    // before the next one.
    for (const Method& m : kMethods) {
        p->method->addItemWithTitle(m.title);
        p->method->lastItem()->setTag(m.tag);
    }
    p->slider->setDefaultValue(100);
    // The field shows whole percentages from 0 to 100, while the slider can deliver fractions:
    // 42.6 is handed on as 42.6 but displayed as 43.
    auto formatter = std::make_shared<NSNumberFormatter>();
    formatter->setNumberStyle(NSNumberFormatterDecimalStyle);
    formatter->setAllowsFloats(false);
    formatter->setMinimum(0.0);
    formatter->setMaximum(100.0);
    formatter->setMinimumIntegerDigits(1);
    formatter->setMinimumFractionDigits(0);
    formatter->setMaximumFractionDigits(0);
    p->field->setFormatter(formatter);

    // The handlers capture this without owning it, so they must not run once the adjustment is
    // gone.
    p->setActionHandler("methodPopupAction:", [this](NSObject* s) {
        // An empty selection reports the tag -1. It has to be filtered out before the cast, which
        // would turn it into a huge unsigned method number.
        if (auto* b = dynamic_cast<NSPopUpButton*>(s); b && b->selectedTag() >= 0) methodPopupAction(std::uint64_t(b->selectedTag()));
    });
    p->setActionHandler("autoAdjustBrightnessAction:", [this](NSObject* s) {
        if (auto* b = dynamic_cast<NSButton*>(s)) autoAdjustBrightnessAction(b->state() == NSControlStateValueOn);
    });
    // Slider and field share this handler, because it needs no more from the sender than the
    // doubleValue() of an NSControl.
    auto strength = [this](NSObject* s) {
        if (auto* c = dynamic_cast<NSControl*>(s)) autoBrightnessStrengthAction(c->doubleValue());
    };
    p->setActionHandler("autoBrightnessStrengthSliderAction:", strength);
    p->setActionHandler("autoBrightnessStrengthTextAction:", strength);
    p->setActionHandler("performAutoWhiteBalance:", [this](NSObject*) { performAutoWhiteBalance(); });
    p->setActionHandler("resetAutoWhiteBalance:", [this](NSObject*) { resetAutoWhiteBalance(); });
    // Each action string must be spelled as in the setActionHandler calls above, as the string is
    // the sole link between a control and its handler.
    const std::pair<NSControl*, const char*> actions[] = {{p->method.get(), "methodPopupAction:"},
                                                          {p->check.get(), "autoAdjustBrightnessAction:"},
                                                          {p->slider.get(), "autoBrightnessStrengthSliderAction:"},
                                                          {p->field.get(), "autoBrightnessStrengthTextAction:"},
                                                          {p->estimate.get(), "performAutoWhiteBalance:"},
                                                          {p->reset.get(), "resetAutoWhiteBalance:"}};
    for (const auto& [control, action] : actions) {
        control->setTarget(p.get());
        control->setAction(action);
    }
    // Must come before the loop, since updateUIWithValue leaves early while panel_ is null and the
    // new controls would miss their stored values.
    panel_ = p;
    for (const char* key : {"method", "autoAdjustBrightness", "autoAdjustBrightnessStrength"})
        updateUIWithValue(valueForKey(key), key);
}

// Asking for the view is what triggers loading; if that fails, the result is an empty value.
fnd::Value ComQuenlarFxCGRAutoWhiteBalanceEffect::parameterView() {
    loadUI();
    return panel_ ? fnd::Value(std::static_pointer_cast<fnd::Object>(panel_->view)) : fnd::Value();
}

// These accessors do not load the panel. They return null until loadUI has succeeded, and the
// pointers stay owned by the Panel.
NSPopUpButton* ComQuenlarFxCGRAutoWhiteBalanceEffect::methodPopup() const { return panel_ ? panel_->method.get() : nullptr; }
NSTextField* ComQuenlarFxCGRAutoWhiteBalanceEffect::infoText() const { return panel_ ? panel_->info.get() : nullptr; }
NSButton* ComQuenlarFxCGRAutoWhiteBalanceEffect::autoAdjustBrightnessCheckbox() const {
    return panel_ ? panel_->check.get() : nullptr;
}
NSButton* ComQuenlarFxCGRAutoWhiteBalanceEffect::estimateButton() const { return panel_ ? panel_->estimate.get() : nullptr; }
NSButton* ComQuenlarFxCGRAutoWhiteBalanceEffect::resetButton() const { return panel_ ? panel_->reset.get() : nullptr; }
ComQuenlarFxCGRSlider* ComQuenlarFxCGRAutoWhiteBalanceEffect::strengthSlider() const {
    return panel_ ? panel_->slider.get() : nullptr;
}
ComQuenlarFxCGRNumericTextFieldView* ComQuenlarFxCGRAutoWhiteBalanceEffect::strengthText() const {
    return panel_ ? panel_->field.get() : nullptr;
}

// Works in two stages: the value is first copied into the controls of its key, then text,
// visibility and enabled states are worked out afresh for the current method, whatever the key
// was. The base class is told even when there is no panel.
void ComQuenlarFxCGRAutoWhiteBalanceEffect::updateUIWithValue(const fnd::Value& value, const std::string& keyPath) {
    ComQuenlarFxCGREffect::updateUIWithValue(value, keyPath);
    if (!panel_) return;
    Panel& p = *panel_;
    if (keyPath == "method") {
        p.method->selectItemWithTag(NSInteger(value.integerValue()));
    } else if (keyPath == "autoAdjustBrightness") {
        p.check->setState(value.boolValue() ? NSControlStateValueOn : NSControlStateValueOff);
        // Provisional for slider and field: the second stage enables them again from the checkbox,
        // or disables them if the method has no balance info.
        p.slider->setEnabled(value.boolValue());
        p.field->setEnabled(value.boolValue());
    } else if (keyPath == "autoAdjustBrightnessStrength") {
        // Both controls take the number, so they agree whichever of them it was entered in.
        p.slider->setDoubleValue(value.doubleValue());
        p.field->setDoubleValue(value.doubleValue());
    }
    // Read from the member and not from value, so for the key "method" the member must already
    // hold the new number when this is called.
    const std::uint64_t m = method_;
    // With method 0 the white is picked on the canvas, so there is nothing to press Estimate for.
    p.estimate->setHidden(m == 0);
    const fnd::Value info = whiteBalanceInfoForMethod(m);
    if (!info.isNull()) {
        if (m == 2) {
            // If the info holds some other object the cast gives null, which leaves the text empty
            // and both buttons disabled.
            const auto cal = info.objectAs<ComQuenlarFxCGRXriteColorCheckerPPCalibration>();
            p.info->setStringValue(cal ? cal->userInfo() : "");
            p.reset->setEnabled(cal && cal->enableResetButton());
            p.estimate->setEnabled(cal && cal->enableEstimateButton());
        } else {
            p.reset->setEnabled(true);
            p.estimate->setEnabled(true);
            p.info->setStringValue("");
        }
        p.check->setEnabled(true);
        // The strength can be edited only while the checkbox is on. The checkbox was updated
        // above, so a change of autoAdjustBrightness takes effect in this same call.
        const bool on = p.check->state() == NSControlStateValueOn;
        p.slider->setEnabled(on);
        p.field->setEnabled(on);
        return;
    }
    // From here on the method has no balance info yet, and the text tells the user how to obtain
    // it.
    if (m == 0) {
        p.info->setStringValue("No balance info for this method\nPick/drag a color from the video that is assumed as white");
    } else if (m == 2) {
        p.info->setStringValue(ComQuenlarFxCGRXriteColorCheckerPPCalibration::defaultUserInfo());
        // For the chart, Estimate is enabled only when a calibration object allows it, and here
        // there is none.
        p.estimate->setEnabled(false);
    } else {
        p.info->setStringValue("No balance info for this method\nPlease press 'Estimate'");
        p.estimate->setEnabled(true);
    }
    // Estimate is missing from this list because the branches above have set it, or because it is
    // hidden for method 0.
    for (NSControl* c : std::initializer_list<NSControl*>{p.check.get(), p.slider.get(), p.field.get(), p.reset.get()})
        c->setEnabled(false);
}

// The value goes through setValueForKey first and the undo step is named afterwards. Without an
// undo manager the change still happens, only unnamed.
void ComQuenlarFxCGRAutoWhiteBalanceEffect::autoAdjustBrightnessAction(bool on) {
    setValueForKey(fnd::Value(on), "autoAdjustBrightness");
    if (fnd::UndoManager* um = undoManager())
        um->setActionName(on ? "enable Auto Adjust Brightness" : "disable Auto Adjust Brightness");
}

void ComQuenlarFxCGRAutoWhiteBalanceEffect::autoBrightnessStrengthAction(double percent) {
    setValueForKey(fnd::Value(percent), "autoAdjustBrightnessStrength");
    if (fnd::UndoManager* um = undoManager()) um->setActionName("Change Auto Adjust Brightness Strength");
}

// The canvas drawing belongs to the chart method alone; without a calibration nothing is drawn.
void ComQuenlarFxCGRAutoWhiteBalanceEffect::drawRenderOSC(ComQuenlarFxCGROSCDrawing* drawing, const fnd::Dictionary& options) {
    if (method_ != 2) return;
    if (const auto cal = calibration()) cal->drawOSC(drawing, options);
}

// For the chart method a missing calibration gives an empty value and does not fall back to the
// base class, which is asked only for methods other than 0 and 2.
fnd::Value ComQuenlarFxCGRAutoWhiteBalanceEffect::cursorForEvent(const ComQuenlarFxOSCEvent& event) {
    if (method_ == 2) {
        const auto cal = calibration();
        return cal ? cal->cursorForEvent(event) : fnd::Value();
    }
    if (method_ == 0) return fnd::Value(std::static_pointer_cast<fnd::Object>(NSCursor::crosshairCursor()));
    return ComQuenlarFxCGREffect::cursorForEvent(event);
}
