// The colour wheel view: disc geometry, point and colour mapping, the brightness slider, the
// delegate's parts under queued mouse events, the disc cache and its pixels.
#include <gtest/gtest.h>

#include <cmath>

#include "appkit/AppKitScript.h"
#include "scripted_ui.h"
#include "appkit/NSWindow.h"
#include "foundation/run_loop.h"
#include "grading/CGRColorWheelView.h"
#include "grading/CGRUtils.h"

namespace {

// Drives a colour wheel view in a scripted window with setters, mouse input and renders, then
// compares its getters, pixels and callbacks with worked values. The delegate answers the view's
// questions from fixed or test-set data and logs most of the commands it receives. The fixture
// builds the window, adds the wheel and connects the delegate before a test body runs. Mouse
// events are queued, so a test calls settle() before it reads the log. Drawing writes "draw"
// entries into that same log, so checks on mouse traffic filter them out.
struct Delegate : ComQuenlarFxCGRColorWheelDelegate {
    fnd::Value hit;  // what a mouse-down hits
    std::vector<std::string> calls;
    std::vector<double> brightness;
    bool isDefault = false;
    // The order matters to the hover check: "a" is asked for a cursor first and has none, so the
    // view must go on to "b".
    std::vector<fnd::Value> partIDsWithView(ComQuenlarFxCGRColorWheelView*) override { return {"a", "b"}; }
    void drawInView(ComQuenlarFxCGRColorWheelView*, const fnd::Value&) override { calls.push_back("draw"); }
    fnd::Value hitTestWithEvent(NSEvent&, ComQuenlarFxCGRColorWheelView*) override { return hit; }
    std::shared_ptr<NSMenu> menuForEvent(NSEvent&, ComQuenlarFxCGRColorWheelView*) override { return nullptr; }
    NSCursor::Ref cursorWithEvent(NSEvent&, ComQuenlarFxCGRColorWheelView*, const fnd::Value& part) override {
        return part.stringValue() == "b" ? NSCursor::crosshairCursor() : nullptr;
    }
    void resetForView(ComQuenlarFxCGRColorWheelView*) override { calls.push_back("reset"); }
    // The view reads this while drawing to set the reset button's state, so a change to isDefault
    // shows after the next render.
    bool isDefaultForView(ComQuenlarFxCGRColorWheelView*) override { return isDefault; }
    void mouseDown(NSEvent&, ComQuenlarFxCGRColorWheelView*, const fnd::Value& p) override {
        calls.push_back("down " + p.stringValue());
    }
    void mouseDragged(NSEvent&, ComQuenlarFxCGRColorWheelView*, const fnd::Value& p) override {
        calls.push_back("drag " + p.stringValue());
    }
    void mouseUp(NSEvent&, ComQuenlarFxCGRColorWheelView*, const fnd::Value& p) override {
        calls.push_back("up " + p.stringValue());
    }
    void updateToolTipsWithView(ComQuenlarFxCGRColorWheelView*) override {}
    std::string toolTipStringForPart(void*, NSPoint, ComQuenlarFxCGRColorWheelView*) override { return {}; }
    void brightnessChanged(double b, ComQuenlarFxCGRColorWheelView*) override { brightness.push_back(b); }
};

class ColorWheelViewTest : public ::testing::Test {
protected:
    // Declared first, so the scripted UI is constructed before the window and views and destroyed
    // after them.
    gradingtest::ScriptedUI ui;
    void SetUp() override {
        window = std::make_shared<NSWindow>(NSMakeRect(100, 100, 300, 300), NSWindowStyleMaskTitled);
        // A black background lets the pixel test recognise the light tick by a brightness
        // threshold.
        window->setBackgroundColor(NSColor::blackColor());
        wheel = make(117, 161);  // wheel square 101: radius 50, centre (58, 84)
        wheel->setDelegate(&delegate);
        window->makeKeyAndOrderFront();
    }
    std::shared_ptr<ComQuenlarFxCGRColorWheelView> make(double w, double h) {
        auto v = std::make_shared<ComQuenlarFxCGRColorWheelView>(NSMakeRect(10, 10, w, h));
        window->contentView()->addSubview(v);
        // No nib loads this view, so its post-load setup is called by hand, after it has joined
        // the window.
        v->awakeFromNib();
        return v;
    }
    static void settle() { gradingtest::ScriptedUI::settle(); }
    // Builds a colour from hue, saturation and value through the plugin's own conversion. The
    // components pass through float, so tests that read them back compare with a tolerance.
    static NSColor::Ref hsv(double h, double s, double v) {
        CGRColor c;
        c.hue = float(h);
        c.saturation = float(s);
        c.value = float(v);
        c.alpha = 1;
        const CGRColor rgb = ComQuenlarFxCGRUtils::hsv2rgb(c);
        return NSColor::colorWithCalibratedRed(rgb.red, rgb.green, rgb.blue, 1);
    }

    Delegate delegate;  // outlives the views that point at it
    std::shared_ptr<NSWindow> window;
    std::shared_ptr<ComQuenlarFxCGRColorWheelView> wheel;
};

TEST_F(ColorWheelViewTest, DiscGeometryAndTheMappingBetweenPointsAndColours) {
    // The disc square is 101 points wide and the radius is (101 − 1) / 2 = 50, which puts the
    // centre at 8 + 50 = 58 and 34 + 50 = 84.
    EXPECT_EQ(wheel->wheelBounds(), NSMakeRect(8, 34, 101, 101));
    EXPECT_FLOAT_EQ(wheel->radius(), 50);
    EXPECT_EQ(wheel->center(), NSMakePoint(58, 84));
    auto even = make(116, 160);
    // With an even side of 100 the same rule gives (100 − 1) / 2 = 49.5, so the centre falls on a
    // half point.
    EXPECT_FLOAT_EQ(even->radius(), 49.5);
    EXPECT_EQ(even->center().x, even->wheelBounds().minX() + 49.5);

    struct Case {
        NSPoint p;
        double hue, saturation;
    } cases[] = {{{58, 134}, 0, 1}, {{33, 84}, 0.25, 0.5}, {{58, 34}, 0.5, 1}, {{108, 84}, 0.75, 1}, {{58, 300}, 0, 1}};
    // Hue starts at the top and grows counter-clockwise; saturation is the distance from the
    // centre over the radius. The point (33, 84) lies 25 left of the centre: a quarter turn, 25 /
    // 50 = 0.5. The point (58, 300) lies far outside the disc and is held at saturation 1.
    for (const Case& c : cases) {
        NSColor::Ref col = wheel->colorAtPos(c.p);
        double h, s, b, a;
        col->getHue(&h, &s, &b, &a);
        // Red may come back as hue 1 instead of 0; the remainder folds both to 0.
        EXPECT_NEAR(std::fmod(h, 1.0), c.hue, 1e-4) << c.p.x << "," << c.p.y;
        EXPECT_NEAR(s, c.saturation, 1e-4);
        EXPECT_NEAR(b, 1, 1e-6);  // the brightness of the current (white) colour
    }
    EXPECT_NEAR(wheel->posAtColor(NSColor::colorWithCalibratedRed(1, 0, 0, 1)).y, 134, 1e-4);
    EXPECT_NEAR(wheel->posAtColor(NSColor::colorWithCalibratedRed(1, 0, 0, 1)).x, 58, 1e-4);
    // A grey has no saturation, so it maps to the centre whatever its brightness.
    EXPECT_EQ(wheel->posAtColor(NSColor::colorWithCalibratedWhite(0.5, 1)), NSMakePoint(58, 84));
    const NSPoint inside{71.25, 60.5};
    // An off-axis point must survive the trip to a colour and back, which ties the two mappings
    // together as inverses inside the disc.
    const NSPoint back = wheel->posAtColor(wheel->colorAtPos(inside));
    EXPECT_NEAR(back.x, inside.x, 1e-3);
    EXPECT_NEAR(back.y, inside.y, 1e-3);
    // No colour gives the origin, not the disc's centre, so a caller can't take it for a grey.
    EXPECT_EQ(wheel->posAtColor(nullptr), NSMakePoint(0, 0));
    // No colour: brightness and alpha 0, whatever the default colour.
    wheel->setDefaultColor(NSColor::whiteColor());
    wheel->setColor(nullptr);
    EXPECT_NEAR(wheel->colorAtPos({58, 134})->brightnessComponent(), 0, 1e-9);
}

TEST_F(ColorWheelViewTest, BrightnessSliderFollowsAndSetsTheColour) {
    wheel->setColor(hsv(0.3, 0.6, 0.9));
    EXPECT_NEAR(wheel->brightnessValue(), 0.9, 1e-6);
    // With auto brightness on, the view replaces the value in its colour and keeps hue and
    // saturation. The delegate is told once; the setColor above reported nothing, hence the count
    // of 1 below.
    wheel->setBrightnessValue(0.4);
    double h, s, b, a;
    wheel->color()->getHue(&h, &s, &b, &a);
    EXPECT_NEAR(h, 0.3, 1e-5);
    EXPECT_NEAR(s, 0.6, 1e-5);
    EXPECT_NEAR(b, 0.4, 1e-5);
    ASSERT_EQ(delegate.brightness.size(), 1u);
    EXPECT_DOUBLE_EQ(delegate.brightness[0], 0.4);
    // Dragging the slider's knob sends the change through its action.
    ComQuenlarFxCGRSlider* slider = wheel->valueSlider();
    // The drag has to begin on the knob, so its x is computed from the current value, 0.4, in the
    // slider's own coordinates.
    const NSPoint knob{slider->positionFromValue(0.4), 10};
    appkit::script::drag(slider, knob, {knob.x + 20, 10}, 4);
    settle();
    EXPECT_GT(wheel->color()->brightnessComponent(), 0.5);
    // The count is a lower bound because one drag may report several intermediate values.
    EXPECT_GE(delegate.brightness.size(), 2u);
    // Without auto brightness only the delegate hears of it.
    wheel->setAutoBrightness(false);
    NSColor::Ref before = wheel->color();
    delegate.brightness.clear();
    wheel->setBrightnessValue(0.1);
    EXPECT_TRUE(wheel->color()->isEqual(*before));
    EXPECT_EQ(delegate.brightness, std::vector<double>{0.1});
}

TEST_F(ColorWheelViewTest, AnEqualColourNeitherRedrawsNorDropsTheDisc) {
    wheel->setColor(hsv(0.1, 0.5, 0.8));
    // Rendering fills the disc cache and clears the redraw flag; both are needed as the starting
    // state for the checks below.
    appkit::script::renderWindow(window.get());
    ASSERT_TRUE(wheel->colorWheelBitmap());
    EXPECT_FALSE(wheel->needsDisplay());
    // This is a new object with the same components, so the view has to compare by value and not
    // by pointer.
    wheel->setColor(hsv(0.1, 0.5, 0.8));
    EXPECT_FALSE(wheel->needsDisplay());
    EXPECT_TRUE(wheel->colorWheelBitmap());
    // Changing the value alone, 0.8 to 0.5, must drop the cached disc, since the disc's colours
    // depend on the current brightness.
    wheel->setColor(hsv(0.1, 0.5, 0.5));
    EXPECT_TRUE(wheel->needsDisplay());
    EXPECT_FALSE(wheel->colorWheelBitmap());
    wheel->setColorSpace(nullptr);  // refused, nothing changes
    EXPECT_TRUE(wheel->colorSpace()->isEqual(*NSColorSpace::genericRGBColorSpace()));
}

TEST_F(ColorWheelViewTest, MouseGoesToTheHeldPartOnly) {
    // The delegate's hit is still empty here, so the press holds no part and the whole drag must
    // stay silent.
    appkit::script::drag(wheel.get(), {58, 84}, {70, 90}, 2);
    settle();
    EXPECT_TRUE(std::find_if(delegate.calls.begin(), delegate.calls.end(),
                             [](const std::string& c) { return c != "draw"; }) == delegate.calls.end());
    delegate.hit = "a";
    delegate.calls.clear();
    appkit::script::drag(wheel.get(), {58, 84}, {70, 90}, 2);
    settle();
    std::vector<std::string> mouse;
    for (const auto& c : delegate.calls)
        if (c != "draw") mouse.push_back(c);
    // Two drag steps give two "drag a" entries between the press and the release.
    EXPECT_EQ(mouse, (std::vector<std::string>{"down a", "drag a", "drag a", "up a"}));
    // The release lets go of the held part, so a later drag starts from a new hit test.
    EXPECT_TRUE(wheel->currPartID().isNull());
    // Hovering asks the parts in order for a cursor; the first answer is pushed.
    appkit::script::mouseMoved(wheel.get(), {60, 80});
    settle();
    ASSERT_TRUE(wheel->mouseOverCursor());
    // The hit is still "a", yet the cursor comes from "b": hovering goes through the part list and
    // not through the hit test.
    EXPECT_EQ(wheel->mouseOverCursor()->name(), NSCursor::crosshairCursor()->name());
}

TEST_F(ColorWheelViewTest, DrawsTheDiscTicksAndResetState) {
    wheel->setTicks({0.5});
    delegate.isDefault = true;
    // This point is 47 above the centre, so saturation is 47 / 50 = 0.94 and green stays near 0.06
    // · 255 ≈ 15, well under the limit of 80.
    const auto top = appkit::script::pixelAt(wheel.get(), {58, 131});     // hue 0 near the rim: red
    const auto left = appkit::script::pixelAt(wheel.get(), {11, 84});     // hue 0.25: green-yellow side
    const auto centre = appkit::script::pixelAt(wheel.get(), {58, 84});   // unsaturated: white
    // Tick 0.5 uses the hue angle, so it sits at the bottom; y = 31 is 3 points below the disc's
    // lower edge at 34.
    const auto tick = appkit::script::pixelAt(wheel.get(), {58, 31});     // the tick below the rim
    EXPECT_GT(top[0], 200);
    EXPECT_LT(top[1], 80);
    EXPECT_GT(left[1], 150);
    EXPECT_GT(centre[0], 220);
    EXPECT_GT(centre[2], 220);
    EXPECT_GT(tick[0], 100);  // a one-point line on a whole coordinate covers half of each pixel
    EXPECT_FALSE(wheel->resetButton()->isEnabled());
    delegate.isDefault = false;
    // Changing the delegate's answer doesn't notify the view. The button is updated by the next
    // draw, so one has to be requested and rendered.
    wheel->setNeedsDisplay(true);
    appkit::script::renderWindow(window.get());
    EXPECT_TRUE(wheel->resetButton()->isEnabled());
    wheel->setTitle("Source");
    EXPECT_EQ(wheel->resetButton()->toolTip(), "Reset Source Settings");
    wheel->resetButton()->performClick(nullptr);
    settle();
    EXPECT_NE(std::find(delegate.calls.begin(), delegate.calls.end(), "reset"), delegate.calls.end());
}

}  // namespace
