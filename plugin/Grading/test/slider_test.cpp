// The grading slider and numeric field driven by queued events: relative drags and their gains,
// quantisation, double-click default, scroll gestures, control-surface rings, cursors and pixels.
#include <gtest/gtest.h>

#include "appkit/AppKitScript.h"
#include "appkit/NSWindow.h"
#include "foundation/run_loop.h"
#include "grading/CGRSlider.h"

namespace {

// Each test gets a fresh slider from 0 to 1, standing at 0.5, in a window of its own, with a
// target that counts the actions sent. Points given to the script are in the slider's own
// coordinates.
class SliderTest : public ::testing::Test {
protected:
    void SetUp() override {
        appkit::script::reset();
        fnd::RunLoop::main().makeCurrentThreadMain();
        fnd::RunLoop::main().useManualClock(10.0);
        window = std::make_shared<NSWindow>(NSMakeRect(100, 100, 200, 100), NSWindowStyleMaskTitled);
        // 109 wide: the active track runs from x 4.5 for 100 points.
        slider = std::make_shared<ComQuenlarFxCGRSlider>(fnd::makeRect(10, 10, 109, 30));
        window->contentView()->addSubview(slider);
        slider->setMinValue(0);
        slider->setMaxValue(1);
        slider->setDoubleValue(0.5);
        slider->setContinuous(true);
        target = std::make_shared<NSObject>();
        // The sender is checked on each action, so a test that lets another control use this
        // target has to replace the handler first.
        target->setActionHandler("sliderChanged:", [this](NSObject* s) {
            ++actions;
            EXPECT_EQ(s, slider.get());
        });
        // The slider is handed a raw pointer, so the fixture's own member keeps the target alive
        // during the test.
        slider->setTarget(target.get());
        slider->setAction("sliderChanged:");
        window->makeKeyAndOrderFront();
    }
    void TearDown() override {
        appkit::script::reset();
        // The run loop is shared by the whole process; a manual clock left behind would stop time
        // for later tests.
        fnd::RunLoop::main().useRealClock();
    }
    // Scripted events are only queued when they are made. Values and action counts may be checked
    // after this call, not before.
    void settle() {
        appkit::script::run();
        fnd::RunLoop::main().runOnce();
    }
    // Follows the current value: at 0.5 it gives x = 4.5 + 50 = 54.5. It has to be asked again
    // after the value changes.
    NSPoint knob() const { return {slider->positionFromValue(slider->doubleValue()), 15}; }
    // Down at from, the drag taking hold there, then one move by dx.
    void dragBy(NSPoint from, double dx, NSUInteger flags = 0) {
        appkit::script::mouseDown(slider.get(), from);
        // This first drag event has no distance of its own, so the whole of dx is measured from
        // the starting point. The modifier flags come with the drag and the release, not with the
        // press.
        appkit::script::mouseDragged(slider.get(), from, flags);
        appkit::script::mouseDragged(slider.get(), {from.x + dx, from.y}, flags);
        appkit::script::mouseUp(slider.get(), {from.x + dx, from.y}, flags);
        settle();
    }

    std::shared_ptr<NSWindow> window;
    std::shared_ptr<ComQuenlarFxCGRSlider> slider;
    std::shared_ptr<NSObject> target;
    int actions = 0;
};

TEST_F(SliderTest, GeometryOfTheRegularSlider) {
    // The track is drawn from 2.5 to 106.5, 2 points longer at each end than the active part on
    // which values are placed.
    const NSRect t = slider->trackBounds();
    EXPECT_DOUBLE_EQ(t.origin.x, 2.5);
    EXPECT_DOUBLE_EQ(t.origin.y, 7.5);
    EXPECT_DOUBLE_EQ(t.size.width, 104);
    EXPECT_DOUBLE_EQ(t.size.height, 16);
    // A quarter of the 100 active points past 4.5, and the same way back.
    EXPECT_DOUBLE_EQ(slider->positionFromValue(0.25), 29.5);
    EXPECT_DOUBLE_EQ(slider->valueFromPosition(29.5), 0.25);
    // Centred on 54.5, the knob starts at 51.5. It runs from y 3.5 to 26.5, while the track covers
    // 7.5 to 23.5.
    const NSRect k = slider->knobBounds();  // at 54.5: 6 long, overhanging the track by 4
    EXPECT_DOUBLE_EQ(k.origin.x, 51.5);
    EXPECT_DOUBLE_EQ(k.origin.y, 3.5);
    EXPECT_DOUBLE_EQ(k.size.width, 6);
    EXPECT_DOUBLE_EQ(k.size.height, 23);
    // Vertical in a flipped view: the minimum at the bottom on screen (largest y).
    auto v = std::make_shared<ComQuenlarFxCGRSlider>(fnd::makeRect(0, 0, 30, 109));
    v->setFlipped(true);
    EXPECT_DOUBLE_EQ(v->positionFromValue(0), 104.5);
    EXPECT_DOUBLE_EQ(v->valueFromPosition(4.5), 1);
}

// Ten points of 100 are a tenth of the range. The knob passes that on in full, the track takes a
// tenth of it, and Option divides by ten again: 0.1, 0.01, 0.01 and 0.001.
TEST_F(SliderTest, DragsAreRelativeWithKnobTrackAndOptionGains) {
    struct Case {
        bool onKnob;
        NSUInteger flags;
        double expected;
    } cases[] = {{true, 0, 0.6}, {true, NSEventModifierFlagOption, 0.51}, {false, 0, 0.51},
                 {false, NSEventModifierFlagOption, 0.501}};
    for (const Case& c : cases) {
        slider->setDoubleValue(0.5);
        actions = 0;
        // The value was just reset, so the knob covers 51.5 to 57.5 and x 20 is clearly on the
        // bare track. A relative drag must not make the knob jump there.
        dragBy(c.onKnob ? knob() : NSPoint{20, 15}, 10, c.flags);
        EXPECT_DOUBLE_EQ(slider->doubleValue(), c.expected) << c.onKnob << " " << c.flags;
        // One action although the slider is continuous: the drag event without distance changes
        // nothing and so sends nothing.
        EXPECT_EQ(actions, 1);
        EXPECT_FALSE(slider->isHighlighted());
        EXPECT_EQ(slider->currPart(), 0u);
    }
    // Cut towards zero to a thousandth of the range, then limited by the slider.
    slider->setDoubleValue(0.5);
    // 0.5 − 0.0033 = 0.4967 becomes 0.496. The new value is cut, not the distance: cutting the
    // distance to 0.003, or rounding, would give 0.497.
    dragBy(knob(), -0.33);
    EXPECT_DOUBLE_EQ(slider->doubleValue(), 0.496);
    dragBy(knob(), -80);
    EXPECT_DOUBLE_EQ(slider->doubleValue(), 0);
}

TEST_F(SliderTest, NonContinuousSlidersOweOneActionAndDeadPressesDoNothing) {
    slider->setContinuous(false);
    appkit::script::mouseDown(slider.get(), knob());
    // The knob is asked while the events are being queued, before any of them runs, so all four
    // offsets count from 54.5.
    for (double dx : {0.0, 5.0, 10.0, 15.0}) appkit::script::mouseDragged(slider.get(), {knob().x + dx, 15});
    appkit::script::mouseUp(slider.get(), {70, 15});
    settle();
    // The value comes from the last drag, 15 points on. The release at x 70, half a point further,
    // does not move it, or the result would be 0.655.
    EXPECT_DOUBLE_EQ(slider->doubleValue(), 0.65);
    EXPECT_EQ(actions, 1);
    // Outside knob and track: no part, no highlight.
    slider->mouseDown(*NSEvent::mouseEventWithType(NSEventTypeLeftMouseDown, slider->convertPointToView({60, 1}, nullptr),
                                                   NSEventModifierFlags(0), 0, window->windowNumber(), nullptr, 0, 1, 1));
    EXPECT_EQ(slider->currPart(), 0u);
    EXPECT_FALSE(slider->isHighlighted());
    // Ends the dead press. The action count further down shows that neither half of it sent
    // anything.
    slider->mouseUp(*NSEvent::mouseEventWithType(NSEventTypeLeftMouseUp, {}, NSEventModifierFlags(0), 0, 0, nullptr, 0, 1, 1));
    // Track drags switched off: the press is not highlighted and the drag changes nothing.
    slider->setAllowHighResDragging(false);
    // At 0.65 the knob sits at 69.5, so this press at x 20 meets only the track.
    dragBy({20, 15}, 30);
    EXPECT_DOUBLE_EQ(slider->doubleValue(), 0.65);
    EXPECT_EQ(actions, 1);
}

TEST_F(SliderTest, DoubleClickRestoresTheDefaultOnlyWhenOneIsSet) {
    slider->setContinuous(false);
    // Without a default, the two clicks leave the value alone and no action goes out, even though
    // they land on the track.
    appkit::script::doubleClick(slider.get(), {20, 15});
    settle();
    EXPECT_DOUBLE_EQ(slider->doubleValue(), 0.5);
    EXPECT_EQ(actions, 0);
    // Four decimals on purpose: the cut used for drags would turn this into 0.333.
    slider->setDefaultValue(0.3337);
    appkit::script::doubleClick(slider.get(), {20, 15});
    settle();
    EXPECT_EQ(slider->doubleValue(), 0.3337);  // exactly, not quantised
    EXPECT_EQ(actions, 1);
}

TEST_F(SliderTest, ScrollGesturesOnlyWhenAllowedAndNeverPassedOn) {
    // The superview would take the scroll; the slider swallows it either way.
    int passedOn = 0;
    // Counts the scrolls that climb to the superview, where an unhandled scroll event would
    // normally end up.
    struct Catcher : NSView {
        int* n;
        void scrollWheel(NSEvent&) override { ++*n; }
    };
    auto catcher = std::make_shared<Catcher>();
    catcher->n = &passedOn;
    catcher->setFrame(fnd::makeRect(0, 0, 200, 100));
    window->contentView()->addSubview(catcher);
    // The slider changes parent here. The fixture's pointer keeps it alive in between, and since
    // the catcher starts at the content view's origin, it stays in the same place.
    slider->removeFromSuperview();
    catcher->addSubview(slider);

    auto gesture = [&] {
        appkit::script::scrollWheel(slider.get(), {50, 15}, 0, 0, NSEventPhaseBegan);
        appkit::script::scrollWheel(slider.get(), {50, 15}, 0, 100, NSEventPhaseChanged);
        appkit::script::scrollWheel(slider.get(), {50, 15}, 20, 0, NSEventPhaseChanged, true, true);
        appkit::script::scrollWheel(slider.get(), {50, 15}, 0, 0, NSEventPhaseEnded);
        settle();
    };
    // Scrolling has not been switched on yet, so this gesture must change nothing. It still counts
    // towards the check at the end that nothing was passed on.
    gesture();
    EXPECT_DOUBLE_EQ(slider->doubleValue(), 0.5);
    EXPECT_EQ(actions, 0);
    slider->setAllowsScrollWheel(true);
    slider->setContinuous(false);
    gesture();
    // Both directions add up: 100 units give 0.02 and 20 units give 0.004, which is 0.0002 a unit.
    EXPECT_NEAR(slider->doubleValue(), 0.5 + 0.02 + 0.004, 1e-12);
    EXPECT_EQ(actions, 1);  // one, at the end of the gesture
    EXPECT_FALSE(slider->isHighlighted());
    EXPECT_EQ(passedOn, 0);
}

TEST_F(SliderTest, ControlSurfaceRing) {
    // A reading that is not given is left out of the dictionary instead of being sent as zero, as
    // in a report that has only one of the two.
    auto event = [](const char* cls, const char* type, std::optional<double> def, std::optional<double> linear) {
        fnd::Dictionary d{{"iohidDeviceClassName", fnd::Value(cls)}, {"eventType", fnd::Value(type)}};
        if (def) d["wheelChangeValueDefault"] = *def;
        if (linear) d["wheelChangeValueLinear"] = *linear;
        return d;
    };
    const char* ripple = "ComQuenlarFxTangentRippleIOHIDDevice";
    EXPECT_TRUE(slider->handleIOHIDEvent(event(ripple, "eventWheelValueChanged", 10, 10)));
    settle();
    // Both readings of 10 together move the value by 0.0075. The next report, with the linear one
    // alone at −10, takes back exactly that much, so the two are not summed.
    EXPECT_NEAR(slider->doubleValue(), 0.5075, 1e-6);
    EXPECT_EQ(actions, 1);
    // A single report carries only its linear turn; it still moves the value.
    EXPECT_TRUE(slider->handleIOHIDEvent(event(ripple, "eventWheelValueChanged", std::nullopt, -10)));
    settle();
    EXPECT_NEAR(slider->doubleValue(), 0.5, 1e-6);
    EXPECT_EQ(actions, 2);
    // At the limit: taken, unchanged, silent.
    slider->setDoubleValue(1);
    EXPECT_TRUE(slider->handleIOHIDEvent(event(ripple, "eventWheelValueChanged", 10, 10)));
    settle();
    EXPECT_EQ(slider->doubleValue(), 1);
    EXPECT_EQ(actions, 2);
    // False tells the caller the event was not taken: first a known device with the wrong kind of
    // event, then the right event from an unknown device.
    EXPECT_FALSE(slider->handleIOHIDEvent(event(ripple, "eventBallValueChanged", 10, 10)));
    EXPECT_FALSE(slider->handleIOHIDEvent(event("SomeOtherDevice", "eventWheelValueChanged", 10, 10)));
}

TEST_F(SliderTest, CursorOverDraggablePartsAndToolTipOverTheTrack) {
    slider->setToolTip("Exposure");
    slider->updateToolTips();
    EXPECT_EQ(slider->toolTipAtPoint({20, 15}), "Exposure");
    appkit::script::mouseMoved(slider.get(), knob());
    settle();
    // Has to stop the test when there is no cursor, because the next line dereferences it.
    ASSERT_TRUE(slider->cursor());
    EXPECT_EQ(slider->cursor()->name(), NSCursor::resizeLeftRightCursor()->name());
    // With track drags off, x 20 is no longer a draggable part, so moving there must take the
    // cursor away again. The empty stack shows that none was left pushed.
    slider->setAllowHighResDragging(false);
    appkit::script::mouseMoved(slider.get(), {20, 15});
    settle();
    EXPECT_FALSE(slider->cursor());
    EXPECT_EQ(NSCursor::stackDepth(), 0u);
}

TEST_F(SliderTest, DrawsTrackGradientKnobAndDimsWhenDisabled) {
    slider->setTrackColors({NSColor::blackColor(), NSColor::whiteColor()});
    slider->setKnobFillColor(NSColor::redColor());
    // Puts the knob at 29.5, clear of both sample points. Those lie about 5% and 95% along the
    // gradient, so one must be nearly black and the other nearly white.
    slider->setDoubleValue(0.25);
    slider->setNeedsDisplay(true);
    const auto low = appkit::script::pixelAt(slider.get(), {10, 15});
    const auto high = appkit::script::pixelAt(slider.get(), {100, 15});
    EXPECT_LT(low[0], 40);
    EXPECT_GT(high[0], 200);
    const auto k = appkit::script::pixelAt(slider.get(), knob());
    EXPECT_GT(k[0], 200);  // the knob's red (through the working colour space)
    EXPECT_LT(k[1], 80);
    slider->setEnabled(false);
    // Asks for a new drawing, so that the next sample shows the disabled look. It is only compared
    // with the earlier pixel, which leaves the amount of dimming open.
    slider->setNeedsDisplay(true);
    const auto dim = appkit::script::pixelAt(slider.get(), {100, 15});
    EXPECT_LT(dim[0], high[0]);
    // Nothing is checked here; the picture is left in the temporary directory for a person to look
    // at.
    appkit::script::writeViewPNG(slider.get(), ::testing::TempDir() + "grading-slider.png");
}

TEST_F(SliderTest, NumericFieldLeavesEditingAfterReturn) {
    auto field = std::make_shared<ComQuenlarFxCGRNumericTextFieldView>(fnd::makeRect(130, 10, 60, 22));
    EXPECT_TRUE(field->usesSingleLineMode());
    field->setEditable(true);
    auto fmt = std::make_shared<NSNumberFormatter>();
    fmt->setNumberStyle(NSNumberFormatterDecimalStyle);
    fmt->setMinimumFractionDigits(2);
    fmt->setMaximumFractionDigits(2);
    field->setFormatter(fmt);
    field->setDoubleValue(0);
    field->setTarget(target.get());
    field->setAction("sliderChanged:");
    int fieldActions = 0;
    // Replaces the fixture's handler, which would fail because the sender is now the field. The
    // local counter is captured by reference, so the handler must not run after this test.
    target->setActionHandler("sliderChanged:", [&](NSObject*) { ++fieldActions; });
    window->contentView()->addSubview(field);
    appkit::script::click(field.get(), {30, 11});
    appkit::script::typeText("0.5");
    appkit::script::pressKey(NSCarriageReturnCharacter);
    settle();
    // Return has to do three things at once: close the editor, reformat the typed 0.5 as 0.50, and
    // send the action exactly once.
    EXPECT_EQ(field->currentEditor(), nullptr);
    EXPECT_EQ(field->stringValue(), "0.50");
    EXPECT_DOUBLE_EQ(field->doubleValue(), 0.5);
    EXPECT_EQ(fieldActions, 1);
}

}  // namespace
