// The grading window at work: a short scripted session adds adjustments with the function keys,
// drags the lift wheel of the Lift Gamma Gain adjustment, moves a slider and turns a colour wheel's
// brightness, and writes PNG files of the window and of its controls.
#include <cstdio>
#include <filesystem>
#include <map>

#include "appkit/AppKit.h"
#include "foundation/run_loop.h"
#include "grading/CGRColorWheelView.h"
#include "grading/CGRController.h"
#include "grading/CGRLiftGammaGainEffect.h"
#include "grading/CGRObject.h"
#include "grading/CGRRGBBarsAndWheelControlView.h"
#include "hid/IOHIDManager.h"

namespace {

// The stacks of one effect instance, as the grading parameter controller holds them.
struct DemoClient : ComQuenlarFxCGRControllerClient, ComQuenlarFxCGREffectOwner {
    std::map<std::string, std::shared_ptr<ComQuenlarFxCGRRootEffect>> roots;
    fnd::UndoManager undo;
    // Set while a controller is attached and null otherwise; controller() passes it on as it
    // stands.
    ComQuenlarFxCGRController* window = nullptr;
    NSUInteger mode = 0;
    DemoClient() {
        // These keys have to match the names stacks() returns. Each root gets its owner before an
        // adjustment is added, so that undo requests from effects can reach this client.
        for (const std::string s : {"spatialOverall", "spatialInside", "spatialOutside"}) {
            roots[s] = ComQuenlarFxCGRRootEffect::initWithTitle(&s);
            roots[s]->setOwner(this);
        }
    }
    void attachedToController(ComQuenlarFxCGRController* c) override { window = c; }
    void detachedFromController() override { window = nullptr; }
    void controllerSwitchedToStack(const std::string&) override {}
    std::string title() override { return "Demo Clip"; }
    std::vector<std::string> stacks() override { return {"spatialOverall", "spatialInside", "spatialOutside"}; }
    std::string defaultStack() override { return "spatialOverall"; }
    // An unknown name gives a null root, and operator[] also leaves an empty entry under that
    // name.
    CGRRootEffectPtr rootEffectForStack(const std::string& s) override { return roots[s]; }
    // The map holds the concrete root type, so a root of another type is stored as null and gets
    // no owner.
    void setRootEffect(const CGRRootEffectPtr& r, const std::string& s) override {
        roots[s] = std::dynamic_pointer_cast<ComQuenlarFxCGRRootEffect>(r);
        if (roots[s]) roots[s]->setOwner(this);
    }
    // One undo manager serves all stacks and effects, so their edits share a single history, and
    // main can read the last action's name from it.
    fnd::UndoManager* undoManagerForStack(const std::string&) override { return &undo; }
    std::optional<std::string> titleForStack(const std::string& s) override {
        return s == "spatialOverall" ? "Overall" : s == "spatialInside" ? "Inside Mask" : "Outside Mask";
    }
    NSUInteger compareBuffersMode() override { return mode; }
    void setCompareBuffersMode(NSUInteger m) override { mode = m; }
    ComQuenlarFxCGREffectController* controller() override { return window; }
    fnd::UndoManager* undoManagerForEffect(ComQuenlarFxCGREffect&) override { return &undo; }
    std::optional<std::string> stackForEffect(ComQuenlarFxCGREffect&) override { return "spatialOverall"; }
};

// The lift control of a Lift Gamma Gain adjustment: the adjustment answers by the control's key.
struct LiftDelegate : ComQuenlarFxCGRRGBBarsAndWheelControlViewDelegate {
    std::shared_ptr<ComQuenlarFxCGRLiftGammaGainEffect> effect;
    bool isDefaultForView(View* v) override { return effect->isDefaultForKey(v->key()); }
    bool resetParts(const std::vector<std::string>& parts, View* v) override { return effect->resetParts(parts, v->key()); }
    void resetForView(View* v) override { effect->resetForKey(v->key(), v->title()); }
    // A key without defaults gives an empty dictionary here, whereas barRangeValuesForView passes
    // the missing value on to the control.
    fnd::Dictionary defaultValuesForView(View* v) override {
        return ComQuenlarFxCGRLiftGammaGainEffect::defaultValuesForKey(v->key()).value_or(fnd::Dictionary{});
    }
    std::optional<fnd::Dictionary> barRangeValuesForView(View* v) override {
        return ComQuenlarFxCGRLiftGammaGainEffect::barRangeValuesForKey(v->key());
    }
    std::shared_ptr<NSColorSpace> colorSpace() override { return NSColorSpace::genericRGBColorSpace(); }
    // The effect is written first and then read back, so the control shows what the effect holds
    // rather than what was sent. The result is dereferenced as a dictionary, so the key must name
    // a dictionary value, as liftValues does.
    void setValueForKey(const fnd::Value& value, const std::string& key) override {
        effect->setValueForKey(value, key);
        if (view) view->setValues(*effect->valueForKey(key).dictionary());
    }
    void setUndoEnabled(bool on) override { effect->setUndoEnabled(on); }
    fnd::UndoManager* undoManager() override { return effect->undoManager(); }
    std::shared_ptr<NSMenu> menuForEvent(NSEvent&, View*) override { return nullptr; }
    // Borrowed from the panel's control; while it is null, edits still reach the effect but are
    // not echoed to a view.
    View* view = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path out = argc > 1 ? argv[1] : "out";
    std::filesystem::create_directories(out);
    hid::script::install();  // no panel attached here: the scripted HID backend
    cgr::ensureGradingClassesRegistered();
    fnd::RunLoop::main().makeCurrentThreadMain();
    fnd::RunLoop::main().useManualClock(1);
    // Delivers the scripted events, then turns the main loop twice, so that work queued during the
    // first turn gets its own turn before the script goes on.
    auto settle = [] {
        appkit::script::run();
        fnd::RunLoop::main().runOnce();
        fnd::RunLoop::main().runOnce();
    };

    // The controller receives this object as a raw pointer, so it has to stay alive for as long as
    // it is attached.
    DemoClient client;
    auto grading = ComQuenlarFxCGRController::sharedController();
    if (!grading->window()) return 1;
    grading->show();
    grading->attachClient(&client);
    grading->window()->makeKeyAndOrderFront();
    // F1 adds Lift Gamma Gain, F5 Color Balance / EV, F6 RGB Curves.
    for (unsigned key : {0u, 4u, 5u}) {
        appkit::script::pressKey(NSF1FunctionKey + key);
        settle();
    }
    // Select the Lift Gamma Gain row with a click on its title.
    appkit::script::click(grading->effectsTable(), {100, 8});
    settle();
    // Index 0 relies on the F1 adjustment standing first in the stack; the cast gives null if
    // another type is there, and the demo then stops.
    auto lgg = std::dynamic_pointer_cast<ComQuenlarFxCGRLiftGammaGainEffect>(client.roots["spatialOverall"]->effects()[0]);
    if (!lgg) return 1;

    // The lift wheel of that adjustment in a panel of its own: drag its handle towards blue.
    auto panel = std::make_shared<NSWindow>(NSMakeRect(60, 60, 560, 240), NSWindowStyleMaskTitled);
    panel->setTitle("Lift Gamma Gain");
    panel->setBackgroundColor(NSColor::colorWithCalibratedWhite(0.12, 1));
    LiftDelegate liftDelegate;
    liftDelegate.effect = lgg;
    auto lift = std::make_shared<ComQuenlarFxCGRRGBBarsAndWheelControlView>(NSMakeRect(10, 10, 220, 220));
    panel->contentView()->addSubview(lift);
    lift->awakeFromNib();
    // Filled in before the delegate is connected, so that the first edit can already be echoed
    // back to the control.
    liftDelegate.view = lift.get();
    lift->setDelegate(&liftDelegate);
    lift->setTitle("Lift");
    // This key is what LiftDelegate passes to the effect, so it selects which of the adjustment's
    // values the control edits.
    lift->setKey("liftValues");
    // The starting values are pushed by hand because the delegate updates the control only after
    // an edit.
    lift->setValues(lgg->liftValues());
    auto wheel = std::make_shared<ComQuenlarFxCGRColorWheelView>(NSMakeRect(240, 10, 160, 220));
    panel->contentView()->addSubview(wheel);
    wheel->awakeFromNib();
    wheel->setTitle("Target");
    wheel->setTicks({0, 1.0 / 3, 2.0 / 3});
    auto slider = std::make_shared<ComQuenlarFxCGRSlider>(NSMakeRect(410, 100, 140, 24));
    slider->setMinValue(-1);
    slider->setMaxValue(1);
    slider->setDoubleValue(0);
    slider->setDefaultValue(0);
    slider->setContinuous(true);
    slider->setTrackColors({NSColor::blueColor(), NSColor::yellowColor()});
    panel->contentView()->addSubview(slider);
    panel->makeKeyAndOrderFront();

    const NSPoint c = lift->centerPoint();
    // The pointer travels 300 points sideways, more than the control's width of 220, so the drag
    // ends outside the view.
    appkit::script::drag(lift.get(), c, {c.x - 300, c.y - 200}, 8);
    settle();
    // The slider itself says where value 0 lies, so the drag starts on the knob; y = 12 is half of
    // the 24 point height. Moving 40 points along the track then changes the value.
    const NSPoint knob{slider->positionFromValue(0), 12};
    appkit::script::drag(slider.get(), knob, {knob.x + 40, 12}, 4);
    settle();
    // The colour goes in before the brightness, so 0.7 is applied last, over the brightness the
    // colour itself brings (its largest component is 0.9).
    wheel->setColor(NSColor::colorWithCalibratedRed(0.9, 0.4, 0.2, 1));
    wheel->setBrightnessValue(0.7);

    fnd::RunLoop::main().advance(0.3);  // the menu button's key-equivalent highlight goes off
    // The second picture is attempted only if the first was written, and either failure makes the
    // exit status 1.
    const bool ok = appkit::script::writeWindowPNG(grading->window(), out / "grading-window.png") &&
                    appkit::script::writeWindowPNG(panel.get(), out / "grading-controls.png");
    // Read from the effect rather than from the control, so the printed numbers show that the drag
    // went through the delegate into the adjustment.
    const fnd::Dictionary l = lgg->liftValues();
    std::printf("stack: %zu adjustments; lift (%.3f, %.3f, %.3f), undo '%s'; slider %.3f; wrote %s and %s\n",
                client.roots["spatialOverall"]->effects().size(), l.at("red").doubleValue(),
                l.at("green").doubleValue(), l.at("blue").doubleValue(), client.undo.undoActionName().c_str(),
                slider->doubleValue(), (out / "grading-window.png").c_str(), (out / "grading-controls.png").c_str());
    // Called while the client and the panel's objects still exist, since they are destroyed when
    // main returns.
    grading->windowWillClose(grading->window());
    return ok ? 0 : 1;
}
