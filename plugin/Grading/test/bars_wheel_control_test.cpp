// The RGB bars and wheel control: parts and layout, the wheel mapping, drags that are one undo step,
// double-click resets, typed values, the control surface's ball and ring, and what it draws.
#include <gtest/gtest.h>

#include <cmath>

#include "appkit/AppKitScript.h"
#include "scripted_ui.h"
#include "appkit/NSWindow.h"
#include "foundation/boxed_value.h"
#include "foundation/run_loop.h"
#include "grading/CGRRGBBarsAndWheelControlView.h"

namespace {

// The device class name that ring() uses by default and ball() puts in each event. The control
// surface test also sends a ring event under another class name and expects the view to refuse it.
constexpr const char* kRipple = "ComQuenlarFxTangentRippleIOHIDDevice";

// Stands where an adjustment owns the dictionary: an undoable set that shows the value back.
struct Owner : ComQuenlarFxCGRRGBBarsAndWheelControlViewDelegate {
    fnd::UndoManager undo;
    fnd::Dictionary values{{"luma", 0.0}, {"red", 0.0}, {"green", 0.0}, {"blue", 0.0}};
    // Copied from values by its initialiser, so it has to stay declared after values: members are
    // initialised in the order they are declared.
    fnd::Dictionary defaults = values;
    bool undoEnabled = true;
    int sets = 0;
    std::vector<std::vector<std::string>> resets;
    // Has to be set before the first setValueForKey, which calls through it without a null check.
    // SetUp does this before it makes the owner the delegate.
    View* view = nullptr;

    bool isDefaultForView(View*) override { return fnd::Value(values) == fnd::Value(defaults); }
    // Records the request, then replaces just the named channels in a copy of the whole
    // dictionary. Going through setValueForKey makes the reset undoable and shows it in the view.
    // The change is made in a copy because setValueForKey still has to find the old values in
    // place.
    bool resetParts(const std::vector<std::string>& channels, View*) override {
        resets.push_back(channels);
        fnd::Dictionary d = values;
        for (const auto& c : channels) d[c] = defaults[c];
        setValueForKey(fnd::Value(d), "liftValues");
        return true;
    }
    void resetForView(View*) override {}
    fnd::Dictionary defaultValuesForView(View*) override { return defaults; }
    // Bars run from -1 to 1 and start at 0. The drag and ring tests use the upper limit of 1; a
    // typed value may pass it.
    std::optional<fnd::Dictionary> barRangeValuesForView(View*) override {
        return fnd::Dictionary{{"barMinVal", -1.0}, {"barMaxVal", 1.0}, {"barDisplayVMin", -1.0},
                               {"barDisplayVMax", 1.0}, {"barDisplayVStart", 0.0}};
    }
    std::shared_ptr<NSColorSpace> colorSpace() override { return NSColorSpace::genericRGBColorSpace(); }
    // Registers the way back, stores the new dictionary, then shows it in the view. The undo
    // action calls this same function, so an undo also raises sets and, while undoEnabled is on,
    // registers its own inverse.
    void setValueForKey(const fnd::Value& v, const std::string& key) override {
        ASSERT_EQ(key, "liftValues");
        ++sets;
        if (undoEnabled) {
            // The old dictionary is copied before values is overwritten, and the action captures
            // that copy by value, so later edits cannot change what an undo brings back.
            fnd::Dictionary old = values;
            undo.registerUndoWithTarget(this, [this, old] { setValueForKey(fnd::Value(old), "liftValues"); });
        }
        values = *v.dictionary();
        view->setValues(values);
    }
    void setUndoEnabled(bool on) override { undoEnabled = on; }
    fnd::UndoManager* undoManager() override { return &undo; }
    std::shared_ptr<NSMenu> menuForEvent(NSEvent&, View*) override { return nullptr; }
};

class BarsWheelTest : public ::testing::Test {
protected:
    // Declared first, so it is constructed before the owner, window and view and destroyed after
    // them.
    gradingtest::ScriptedUI ui;
    using View = ComQuenlarFxCGRRGBBarsAndWheelControlView;
    void SetUp() override {
        // Steps are grouped by event, yet a drag is made of several events. The undo counts below
        // therefore show whether the view joins a whole drag into one step.
        owner.undo.setGroupsByEvent(true);
        window = std::make_shared<NSWindow>(NSMakeRect(100, 100, 400, 300), NSWindowStyleMaskTitled);
        window->setBackgroundColor(NSColor::blackColor());
        view = std::make_shared<View>(NSMakeRect(10, 10, 220, 200));
        window->contentView()->addSubview(view);
        view->awakeFromNib();
        owner.view = view.get();
        view->setDelegate(&owner);
        view->setTitle("Lift");
        view->setKey("liftValues");
        view->setValues(owner.values);
        window->makeKeyAndOrderFront();
    }
    static void settle() { gradingtest::ScriptedUI::settle(); }
    double v(const char* k) const { return view->values().at(k).doubleValue(); }
    // Down at from, then each step's move as its own drag event, then up.
    void dragSteps(NSPoint from, NSPoint step, int n, NSUInteger flags = 0) {
        appkit::script::mouseDown(view.get(), from);
        NSPoint p = from;
        // This first drag event is still at the press point and adds no travel, so the total is n
        // times step: {0, 5} with n = 2 moves 10 points. The flags go with the drags and the
        // release, not with the press.
        appkit::script::mouseDragged(view.get(), p, flags);
        for (int i = 0; i < n; ++i) {
            p = {p.x + step.x, p.y + step.y};
            appkit::script::mouseDragged(view.get(), p, flags);
        }
        appkit::script::mouseUp(view.get(), p, flags);
        settle();
    }
    // Without def the event has no wheelChangeValueDefault key at all, which is different from
    // sending 0. The linear and dynamic values are the same number.
    static fnd::Dictionary ring(std::optional<double> def, double linear, const char* cls = kRipple) {
        fnd::Dictionary d{{"iohidDeviceClassName", cls}, {"eventType", "eventWheelValueChanged"},
                          {"wheelChangeValueLinear", linear}, {"wheelChangeValueDynamic", linear}};
        if (def) d["wheelChangeValueDefault"] = *def;
        return d;
    }
    static fnd::Dictionary ball(NSPoint p) {
        return {{"iohidDeviceClassName", kRipple},
                {"eventType", "eventBallValueChanged"},
                {"ballChangeValueLinear", fnd::Value(fnd::BoxedValue::valueWithPoint(p))},
                {"ballChangeValueDynamic", fnd::Value(fnd::BoxedValue::valueWithPoint(p))}};
    }

    // Declared before the view, which is given a plain pointer to it as delegate. Members are
    // destroyed in reverse order, so the fixture lets go of its view before the owner goes.
    Owner owner;
    std::shared_ptr<NSWindow> window;
    std::shared_ptr<View> view;
};

TEST_F(BarsWheelTest, PartListsAndLayout) {
    // Part 3 is the luma bar and part 7 its value field. Mode 1 replaces parts 1 and 2 with the
    // bars 4, 5 and 6, and turning the luma bar off removes both 3 and 7 from the list.
    EXPECT_EQ(view->partList(), (std::vector<unsigned>{1, 2, 3, 7, 8, 9, 10}));
    view->setDisplayMode(1);
    view->setHasLumaBar(false);
    EXPECT_EQ(view->partList(), (std::vector<unsigned>{4, 5, 6, 8, 9, 10}));
    EXPECT_TRUE(view->valueField(7)->isHidden());
    EXPECT_TRUE(view->valueField(8)->isEditable());
    view->setHasLumaBar(true);
    // The bars' x positions do not depend on the view's height.
    const double x = view->verticalBarBoundsForPart(5).minX();
    view->setFrame(NSMakeRect(10, 10, 220, 120));
    EXPECT_EQ(view->verticalBarBoundsForPart(5).minX(), x);
    EXPECT_EQ(view->verticalBarBoundsForPart(4).minX() + 50, x);
    EXPECT_EQ(view->valuesBoundsForPart(8).minX(), view->verticalBarBoundsForPart(4).minX());
    view->setFrame(NSMakeRect(10, 10, 220, 200));
    view->setDisplayMode(0);
    EXPECT_FALSE(view->valueField(8)->isEditable());
}

TEST_F(BarsWheelTest, WheelMappingCarriesNoLuma) {
    const NSPoint o = view->centerPoint();
    const fnd::Dictionary c = view->colorAtWheelPos(o);
    for (const char* k : {"red", "green", "blue"}) EXPECT_FLOAT_EQ(float(c.at(k).doubleValue()), 0);
    const fnd::Dictionary top = view->colorAtWheelPos({o.x, o.y + view->radius()});
    // The top of the wheel is pure red divided by its luma, minus 1: 1 / 0.2126 - 1 = 3.7037 for
    // red and 0 - 1 = -1 for green and blue. Weighted, 0.2126 × 3.7037 - 0.7152 - 0.0722 = 0, so
    // the offset adds no luma.
    EXPECT_NEAR(top.at("red").doubleValue(), 1 / 0.2126 - 1, 1e-3);
    EXPECT_NEAR(top.at("green").doubleValue(), -1, 1e-6);
    EXPECT_NEAR(top.at("blue").doubleValue(), -1, 1e-6);
    // A point off both axes, so that a swapped or mirrored axis in either direction of the mapping
    // would show.
    const NSPoint inside{o.x + 13.5, o.y - 21.25};
    const NSPoint back = view->posAtColor(view->colorAtWheelPos(inside));
    EXPECT_NEAR(back.x, inside.x, 1e-2);
    EXPECT_NEAR(back.y, inside.y, 1e-2);
    EXPECT_EQ(view->posAtColor(owner.values), o);
}

TEST_F(BarsWheelTest, BarDragsAreOneUndoStepWithFineModeAndClamping) {
    view->setDisplayMode(1);
    const NSRect red = view->verticalBarBoundsForPart(4);
    const NSPoint at{red.midX(), red.midY()};
    // Ten points of travel give 0.02, which is 0.002 a point. With Option the same travel gives
    // 0.002, a tenth of that, on top of the 0.02 already there.
    dragSteps(at, {0, 5}, 2);
    EXPECT_NEAR(v("red"), 0.02, 1e-12);
    dragSteps(at, {0, 5}, 2, NSEventModifierFlagOption);
    EXPECT_NEAR(v("red"), 0.022, 1e-12);
    EXPECT_EQ(owner.undo.undoCount(), 2u);
    EXPECT_EQ(owner.undo.undoActionName(), "change Lift Red");
    owner.undo.undo();
    EXPECT_NEAR(v("red"), 0.02, 1e-12);
    // Past the limit the value stops and reverses on the first downward move.
    dragSteps(at, {0, 200}, 5);
    EXPECT_DOUBLE_EQ(v("red"), 1);
    appkit::script::mouseDown(view.get(), at);
    appkit::script::mouseDragged(view.get(), at);
    appkit::script::mouseDragged(view.get(), {at.x, at.y + 50});
    // At the limit the upward 50 points are dropped, not stored, so 5 points down give 1 - 5 ×
    // 0.002 = 0.99. If the overshoot were kept, the value would still stand at 1.
    appkit::script::mouseDragged(view.get(), {at.x, at.y + 45});
    appkit::script::mouseUp(view.get(), {at.x, at.y + 45});
    settle();
    EXPECT_NEAR(v("red"), 0.99, 1e-12);
    // A drag that changed nothing adds no step.
    owner.values["red"] = 1.0;
    view->setValues(owner.values);
    const std::size_t steps = owner.undo.undoCount();
    dragSteps(at, {0, 5}, 3);
    EXPECT_EQ(owner.undo.undoCount(), steps);
    // The view can switch the owner's undo registration through setUndoEnabled, and it must be on
    // again once the drags are over.
    EXPECT_TRUE(owner.undoEnabled);
}

TEST_F(BarsWheelTest, HandleDragMovesAtTheWheelGainAndUndoesAsOneStep) {
    const NSPoint o = view->centerPoint();
    const fnd::Dictionary before = owner.values;
    // The handle follows at 0.12 of the mouse travel: 10 points move it 1.2. With Option it is
    // 0.02, so the same drag moves it 0.2. The undo between the two drags brings the handle back
    // to the centre, so both are measured from there.
    dragSteps(o, {5, 0}, 2);
    NSPoint h = view->posAtColor(view->values());
    EXPECT_NEAR(h.x - o.x, 1.2, 1e-3);
    EXPECT_NEAR(h.y - o.y, 0, 1e-3);
    EXPECT_EQ(owner.undo.undoCount(), 1u);
    EXPECT_EQ(owner.undo.undoActionName(), "change Lift Hue/Saturation");
    owner.undo.undo();
    EXPECT_TRUE(fnd::Value(owner.values) == fnd::Value(before));
    dragSteps(o, {5, 0}, 2, NSEventModifierFlagOption);
    h = view->posAtColor(view->values());
    EXPECT_NEAR(h.x - o.x, 0.2, 1e-3);
}

TEST_F(BarsWheelTest, DoubleClickResetsThePartAndTypedValuesAreUnlimited) {
    const NSRect luma = view->verticalBarBoundsForPart(3);
    // The values are already at their defaults here, but the view must still ask the owner for the
    // reset, and for luma alone. A double-click on the wheel asks for the three colours and leaves
    // luma out.
    appkit::script::doubleClick(view.get(), {luma.midX(), luma.midY()});
    settle();
    ASSERT_EQ(owner.resets.size(), 1u);
    EXPECT_EQ(owner.resets[0], std::vector<std::string>{"luma"});
    EXPECT_EQ(owner.undo.undoActionName(), "reset Lift: Luma");
    appkit::script::doubleClick(view.get(), view->centerPoint());
    settle();
    EXPECT_EQ(owner.resets.back(), (std::vector<std::string>{"red", "green", "blue"}));

    view->setDisplayMode(1);
    ComQuenlarFxCGRNumericTextFieldView* red = view->valueField(8);
    // 5 is far above the bar limit of 1 and must be kept as typed. Sending the field's action
    // stands in for the user finishing the entry.
    red->setDoubleValue(5);
    red->sendAction(red->action(), red->target());
    settle();
    EXPECT_DOUBLE_EQ(v("red"), 5);
    EXPECT_EQ(owner.undo.undoActionName(), "change Lift Red");
    EXPECT_EQ(red->stringValue(), "5.00");
}

TEST_F(BarsWheelTest, ControlSurfaceRingAndBall) {
    // A turn of 10 moves luma by 0.0075, or 0.00075 a unit. The next report, a linear turn of 4,
    // adds 0.003 and gives 0.0105.
    EXPECT_TRUE(view->handleIOHIDEvent(ring(10, 10)));
    EXPECT_NEAR(v("luma"), 0.0075, 1e-12);
    // A single report carries only its linear turn; it still moves luma.
    EXPECT_TRUE(view->handleIOHIDEvent(ring(std::nullopt, 4)));
    EXPECT_NEAR(v("luma"), 0.0105, 1e-12);
    owner.values["luma"] = 1.0;
    view->setValues(owner.values);
    const int sets = owner.sets;
    EXPECT_TRUE(view->handleIOHIDEvent(ring(10, 10)));  // at the limit: taken, nothing set
    EXPECT_EQ(owner.sets, sets);

    const NSPoint h0 = view->posAtColor(view->values());
    // The ball moves the handle by 0.02 of its own travel on each axis: 3 × 0.02 = 0.06 and -2 ×
    // 0.02 = -0.04. Luma standing at its limit does not hold it back.
    EXPECT_TRUE(view->handleIOHIDEvent(ball({3, -2})));
    const NSPoint h1 = view->posAtColor(view->values());
    EXPECT_NEAR(h1.x - h0.x, 0.06, 1e-3);
    EXPECT_NEAR(h1.y - h0.y, -0.04, 1e-3);
    EXPECT_EQ(owner.undo.undoActionName(), "change Lift Hue/Saturation");

    EXPECT_FALSE(view->handleIOHIDEvent(ring(10, 10, "OtherDevice")));
    view->setHasLumaBar(false);
    // The device is the accepted one this time, but without a luma bar the ring has nothing to
    // move, so the event is not taken.
    EXPECT_FALSE(view->handleIOHIDEvent(ring(10, 10)));
}

TEST_F(BarsWheelTest, HandleColourShowsAChangeOfHueOnlyAndTheRingIsCutOut) {
    const NSPoint o = view->centerPoint();
    const NSPoint rim{o.x + 5.7, o.y + 5.7};  // on the handle's circle, off the cross
    auto grey = appkit::script::pixelAt(view.get(), rim);
    EXPECT_GT(grey[0], 60);
    EXPECT_LT(grey[0], 220);
    // Luma alone must leave the handle grey, while a red offset as small as 0.0001 below must turn
    // it bright.
    owner.values["luma"] = 0.3;
    view->setValues(owner.values);
    EXPECT_LT(appkit::script::pixelAt(view.get(), rim)[0], 220);
    owner.values["red"] = 0.0001;
    view->setValues(owner.values);
    const NSPoint h = view->posAtColor(owner.values);
    EXPECT_GT(appkit::script::pixelAt(view.get(), {h.x + 5.7, h.y + 5.7})[0], 240);

    // The ring picture: transparent inside the inner radius and outside the rim.
    auto ring = View::colorWheelWithSize(64, 0.75f, nullptr, 20);
    ASSERT_TRUE(ring);
    double px[4];
    ring->getPixelComponents(32, 32, px);
    EXPECT_EQ(px[3], 0);
    ring->getPixelComponents(0, 0, px);
    EXPECT_EQ(px[3], 0);
    ring->getPixelComponents(32, 3, px);  // near the top of the ring: red at brightness 0.75
    EXPECT_EQ(px[3], 1);
    EXPECT_NEAR(px[0], 0.75, 0.01);
}

}  // namespace
