// The panel of the Color Balance / EV adjustment, loaded from its interface file "CGRColorBalanceEVEffect".
#include <cmath>
#include <map>

#include "appkit/NSNib.h"
#include "appkit/NSTextField.h"
#include "foundation/notification.h"
#include "grading/CGRColorBalanceEVEffect.h"
#include "grading/CGRLog.h"
#include "CGRPanelOutlets.h"
#include "grading/CGRRGBBarsAndWheelControlView.h"
#include "grading/CGRSlider.h"
#include "grading/CGRUtils.h"

namespace {

constexpr const char* kDoubleClicked = "notificationDoubleClicked";

// One row of the panel. The key does triple duty: it is the property key, the stem of the outlet
// names (key + "Slider", key + "Text") and the stem of the action names.
struct Parameter {
    const char* key;
    const char* label;
    double min, max;
};
// The order matters. loadUI pairs the rows by index with its track colours and treats row 0, the
// temperature, as the one with whole numbers. The limits bind the controls, not the effect: the
// transformer accepts temperatures from 1000 to just under 20000.
const Parameter kParameters[] = {{"colorTemperature", "Color Temperature", 2000, 10000},
                                 {"tint", "Tint", -1, 1},
                                 {"exposure", "Exposure", -5, 5},
                                 {"saturation", "Saturation", 0, 2}};


// Builds the view tree in code and publishes each control as an outlet. The outlet names must
// match those loadUI asks for, since a row with a missing control is skipped there.
bool buildColorBalancePanel(NSNibLoadContext& ctx) {
    auto panel = std::make_shared<NSView>(NSMakeRect(0, 0, 560, 190));
    ctx.addTopLevelObject(panel);
    ctx.connectOutlet("parameterView", panel);
    for (int i = 0; i < 4; ++i) {
        // Rows run downwards in a bottom-up coordinate system: y is 150, 110, 70 and 30.
        const double y = 150 - i * 40;
        panel->addSubview(cgrPanelLabel(kParameters[i].label, NSMakeRect(8, y + 2, 110, 18)));
        auto slider = std::make_shared<ComQuenlarFxCGRSlider>(NSMakeRect(118, y, 200, 24));
        slider->setMinValue(kParameters[i].min);
        slider->setMaxValue(kParameters[i].max);
        slider->setContinuous(true);
        cgrAddOutlet(ctx, panel.get(), std::string(kParameters[i].key) + "Slider", slider);
        auto field = std::make_shared<ComQuenlarFxCGRNumericTextFieldView>(NSMakeRect(324, y + 2, 56, 20));
        field->setEditable(true);
        field->setAlignment(NSTextAlignmentRight);
        cgrAddOutlet(ctx, panel.get(), std::string(kParameters[i].key) + "Text", field);
    }
    auto wheel = std::make_shared<ComQuenlarFxCGRRGBBarsAndWheelControlView>(NSMakeRect(386, 2, 170, 186));
    panel->addSubview(wheel);
    // The wheel is constructed directly here, not unarchived from an interface file, so its
    // wake-up call is made by hand.
    wheel->awakeFromNib();
    ctx.connectOutlet("colorWheel", wheel);
    return true;
}

// Registers the builder during static initialisation under the name that loadUI later passes to
// loadNibNamed.
NSNibRegistration gColorBalancePanel("CGRColorBalanceEVEffect", buildColorBalancePanel);

NSColor::Ref temperatureColor(double kelvin) {
    const CGRColor c = ComQuenlarFxCGRUtils::rgbColorForTemperature(kelvin).value_or(CGRColorMake(0, 0, 0, 1));
    return NSColor::colorWithSRGBRed(c.red, c.green, c.blue, 1);
}

// Shows a tint as a colour: mid grey has no chroma, so after the shift along Q the hue comes from
// dq alone. The track ends use 0.5 either way, five times the shift a full tint gives a pixel,
// which makes the hue easy to see.
NSColor::Ref tintColor(double dq) {
    CGRColor yiq = ComQuenlarFxCGRUtils::rgb2yiq(CGRColorMake(0.5f, 0.5f, 0.5f, 1));
    yiq.q = float(double(yiq.q) + dq);
    const CGRColor rgb = ComQuenlarFxCGRUtils::yiq2rgb(yiq);
    return NSColor::colorWithCalibratedRed(rgb.red, rgb.green, rgb.blue, 1);
}

// Without fractions the field takes whole numbers, as for the temperature; with them it shows two
// decimals, such as 0.50.
std::shared_ptr<NSNumberFormatter> formatter(bool fractions, double min, double max) {
    auto f = std::make_shared<NSNumberFormatter>();
    f->setNumberStyle(NSNumberFormatterDecimalStyle);
    f->setAllowsFloats(fractions);
    f->setMinimum(min);
    f->setMaximum(max);
    if (fractions) {
        f->setMinimumIntegerDigits(1);
        f->setMinimumFractionDigits(2);
        f->setMaximumFractionDigits(2);
    }
    return f;
}

}  // namespace

// The panel's views, and the target of its sliders and fields (the adjustment is no interface object).
struct ComQuenlarFxCGRColorBalanceEVEffect::Panel : NSObject {
    std::shared_ptr<NSView> view;
    // Both maps are filled together, so a parameter has its slider and its field here or neither.
    std::map<std::string, std::shared_ptr<ComQuenlarFxCGRSlider>> sliders;
    std::map<std::string, std::shared_ptr<ComQuenlarFxCGRNumericTextFieldView>> fields;
    std::shared_ptr<ComQuenlarFxCGRRGBBarsAndWheelControlView> wheel;
    // The wheel's delegate, held by the wheel as a bare pointer. Declared after the wheel, it is
    // destroyed before it, so the destructor has to clear the delegate first.
    std::unique_ptr<ComQuenlarFxCGRChannelControlAdapter> adapter;
    std::vector<fnd::ObserverToken> observers;
    // The view is handed out by parameterView and may outlive this object, so the controls must
    // drop their pointers to it. The observers go too, because their callbacks hold a bare pointer
    // to the adjustment.
    ~Panel() override {
        for (auto t : observers) fnd::NotificationCenter::defaultCenter().removeObserverToken(t);
        if (wheel) wheel->setDelegate(nullptr);
        for (auto& [k, s] : sliders) s->setTarget(nullptr);
        for (auto& [k, f] : fields) f->setTarget(nullptr);
    }
};

// Builds the panel once. panel_ is assigned only when the panel is complete, so a failed load
// leaves it null and the next call tries again.
void ComQuenlarFxCGRColorBalanceEVEffect::loadUI() {
    if (panel_) return;
    auto owner = std::make_shared<CGRPanelOutlets>();
    auto panel = std::make_shared<Panel>();
    if (!NSNib::loadNibNamed("CGRColorBalanceEVEffect", owner.get()) || !(panel->view = owner->get<NSView>("parameterView"))) {
        CGR_LOG("Couldn't load CGRColorBalanceEVEffect.xib");
        return;
    }
    const std::vector<NSColor::Ref> tracks[4] = {{temperatureColor(2000), temperatureColor(10000)},
                                                 {tintColor(-0.5), tintColor(0.5)},
                                                 {NSColor::blackColor(), NSColor::whiteColor()},
                                                 {NSColor::grayColor(), NSColor::redColor()}};
    for (int i = 0; i < 4; ++i) {
        const std::string key = kParameters[i].key;
        auto slider = owner->get<ComQuenlarFxCGRSlider>(key + "Slider");
        auto field = owner->get<ComQuenlarFxCGRNumericTextFieldView>(key + "Text");
        // Skipping the whole row keeps the two maps in step when one of its controls is missing.
        if (!slider || !field) continue;
        slider->setDefaultValue(defaultValueForKey(key).doubleValue());
        slider->setTrackColors(tracks[i]);
        slider->setTarget(panel.get());
        slider->setAction(key + "SliderAction:");
        field->setTarget(panel.get());
        field->setAction(key + "TextAction:");
        field->setFormatter(formatter(i != 0, kParameters[i].min, kParameters[i].max));
        // The field actions call the slider action of the same parameter with the field as sender.
        auto act = [this, key](NSObject* sender) {
            // Slider and field are both NSControl, so one handler reads either; a sender of
            // another kind is ignored.
            if (auto* c = dynamic_cast<NSControl*>(sender)) sliderAction(key, c->doubleValue());
        };
        panel->setActionHandler(key + "SliderAction:", act);
        panel->setActionHandler(key + "TextAction:", act);
        // The field is given as the sender to watch, so double clicks in other fields do not
        // arrive through this observer. The token is kept for removal in the destructor.
        panel->observers.push_back(fnd::NotificationCenter::defaultCenter().addObserverForName(
            kDoubleClicked, field.get(), [this](const fnd::Notification& n) { textFieldDoubleClicked(n.object); }));
        panel->sliders[key] = slider;
        panel->fields[key] = field;
    }
    for (const auto& v : panel->view->subviews()) v->setAppearance(ComQuenlarFxCGRUtils::appearance());
    // Lets the wheel ask for defaults and ranges and request resets by key, without knowing the
    // adjustment's class. The callbacks capture a bare this, which is why the panel detaches the
    // adapter when it goes.
    panel->adapter = std::make_unique<ComQuenlarFxCGRChannelControlAdapter>(
        this, ComQuenlarFxCGRChannelControlAdapter::Keyed{
                  [this](const std::string& k) { return isDefaultForKey(k); },
                  [this](const std::vector<std::string>& p, const std::string& k) { return resetParts(p, k); },
                  [this](const std::string& k, const std::string& t) { return resetForKey(k, t); },
                  [](const std::string& k) {
                      const fnd::Value d = defaultValueForKey(k);
                      return d.isDictionary() ? std::optional<fnd::Dictionary>(*d.dictionary()) : std::nullopt;
                  },
                  [](const std::string& k) { return barRangeValuesForKey(k).value_or(fnd::Dictionary{}); }});
    if ((panel->wheel = owner->get<ComQuenlarFxCGRRGBBarsAndWheelControlView>("colorWheel"))) {
        panel->wheel->setDisplayMode(0);
        panel->wheel->setDelegate(panel->adapter.get());
        panel->wheel->setTitle("Color Balance");
        panel->wheel->setKey("colorWheelValues");
        // The stored luma has no influence on the transformer, and the wheel shows no bar for it.
        panel->wheel->setHasLumaBar(false);
    }
    // Must precede the loop below: updateUIWithValue returns early while panel_ is null, and the
    // controls would keep their initial values.
    panel_ = panel;
    for (const char* key : {"colorTemperature", "tint", "exposure", "saturation", "colorWheelValues"})
        updateUIWithValue(valueForKey(key), key);
}

// The panel is built on first request; a null value tells the caller that loading failed.
fnd::Value ComQuenlarFxCGRColorBalanceEVEffect::parameterView() {
    loadUI();
    return panel_ ? fnd::Value(std::static_pointer_cast<fnd::Object>(panel_->view)) : fnd::Value();
}

// Null before the panel is loaded as well as for a key without a slider, so callers need just one
// check.
ComQuenlarFxCGRSlider* ComQuenlarFxCGRColorBalanceEVEffect::sliderForKey(const std::string& key) const {
    if (!panel_) return nullptr;
    auto it = panel_->sliders.find(key);
    return it == panel_->sliders.end() ? nullptr : it->second.get();
}

ComQuenlarFxCGRNumericTextFieldView* ComQuenlarFxCGRColorBalanceEVEffect::fieldForKey(const std::string& key) const {
    if (!panel_) return nullptr;
    auto it = panel_->fields.find(key);
    return it == panel_->fields.end() ? nullptr : it->second.get();
}

ComQuenlarFxCGRRGBBarsAndWheelControlView* ComQuenlarFxCGRColorBalanceEVEffect::colorWheel() const {
    return panel_ ? panel_->wheel.get() : nullptr;
}

// Carries a setting to its controls. Before the panel exists, only the base class sees the change;
// loadUI fetches the current values itself later.
void ComQuenlarFxCGRColorBalanceEVEffect::updateUIWithValue(const fnd::Value& value, const std::string& keyPath) {
    ComQuenlarFxCGREffect::updateUIWithValue(value, keyPath);
    if (!panel_) return;
    if (keyPath == "colorWheelValues") {
        // A value that is no dictionary leaves the wheel showing what it had.
        if (panel_->wheel && value.isDictionary()) panel_->wheel->setValues(*value.dictionary());
        return;
    }
    ComQuenlarFxCGRSlider* slider = sliderForKey(keyPath);
    ComQuenlarFxCGRNumericTextFieldView* field = fieldForKey(keyPath);
    if (!slider || !field) return;
    slider->setDoubleValue(value.doubleValue());
    // The temperature field shows whole kelvins by cutting off the fraction, so 6599.8 reads 6599.
    if (keyPath == "colorTemperature")
        field->setIntegerValue(NSInteger(value.doubleValue()));
    else
        field->setDoubleValue(value.doubleValue());
}

// Common end of slider and field actions. An unchanged value returns before anything is set, so it
// neither writes the property nor renames the undo step.
void ComQuenlarFxCGRColorBalanceEVEffect::sliderAction(const std::string& key, double v) {
    const double current = valueForKey(key).doubleValue();
    std::string action;
    fnd::Value value;
    if (key == "colorTemperature") {
        // Compares and stores whole kelvins: with 6600 set, 6600.7 is no change, while 6601.2
        // stores 6601.
        if (std::int64_t(v) == std::int64_t(current)) return;
        value = fnd::Value(std::int64_t(v));
        action = "change Color Temperature";
    } else {
        if (v == current && !std::isnan(v) && !std::isnan(current)) return;
        value = fnd::Value(v);
        action = key == "tint" ? "change Tint" : key == "exposure" ? "change Exposure" : "change Saturation";
    }
    setValueForKey(value, key);
    if (fnd::UndoManager* um = undoManager()) um->setActionName(action);
}

void ComQuenlarFxCGRColorBalanceEVEffect::textFieldDoubleClicked(const void* field) {
    for (const Parameter& p : kParameters)
        if (fieldForKey(p.key) == field && field) {
            resetParameter(p.key, p.label);
            return;
        }
}

// Ball movement goes to the colour wheel view, but the device's own wheel drives the exposure
// slider. Without a loaded panel there is no control to drive and the event counts as unhandled.
bool ComQuenlarFxCGRColorBalanceEVEffect::handlePanelIOHIDEvent(const fnd::Dictionary& event) {
    if (!panel_) return false;
    auto it = event.find("eventType");
    const std::string type = it == event.end() ? std::string() : it->second.stringValue();
    if (type == "eventBallValueChanged") return panel_->wheel && panel_->wheel->handleIOHIDEvent(event);
    if (type == "eventWheelValueChanged") {
        ComQuenlarFxCGRSlider* exposure = sliderForKey("exposure");
        return exposure && exposure->handleIOHIDEvent(event);
    }
    return false;
}
