// The adjustments' panels driven by queued events and control-surface records: the Lift Gamma Gain
// bars, the Color Balance / EV sliders, fields and wheel, with their undo steps and names.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "appkit/AppKitScript.h"
#include "appkit/NSCursor.h"
#include "appkit/NSImage.h"
#include "appkit/NSWindow.h"
#include "foundation/boxed_value.h"
#include "foundation/notification.h"
#include "grading/CGRColorBalanceEVEffect.h"
#include "grading/CGRLiftGammaGainEffect.h"
#include "grading/CGRColorWheelView.h"
#include "grading/CGRReplaceColorEffect.h"
#include "grading/CGRUtils.h"
#include "grading/CGRRGBBarsAndWheelControlView.h"
#include "grading/CGRSlider.h"
#include "grading_fixtures.h"
#include "osc/CGRController.h"
#include "panel_fixture.h"
#include "scripted_ui.h"

namespace {

template <class Effect>
using PanelTest = AdjustmentPanelTest<Effect>;

using LiftGammaGainPanelTest = PanelTest<ComQuenlarFxCGRLiftGammaGainEffect>;

TEST_F(LiftGammaGainPanelTest, ThreeBarControlsEditTheirDictionariesWithOneUndoStepEach) {
    EXPECT_EQ(effect->parameterView().objectAs<NSView>(), panel);  // loaded once
    auto toolbar = effect->toolBarView().objectAs<NSView>();
    ASSERT_TRUE(toolbar);
    EXPECT_TRUE(toolbar->isHidden());
    auto* selector = dynamic_cast<NSSegmentedControl*>(toolbar.get());
    ASSERT_TRUE(selector);
    ASSERT_TRUE(selector->imageForSegment(0) && selector->imageForSegment(1));
    EXPECT_EQ(selector->imageForSegment(0)->size(), (NSSize{18, 18}));
    // Bars 4 wide every 6 points from 1, four of them with luma: 24 × 16.
    EXPECT_EQ(selector->imageForSegment(1)->size(), (NSSize{24, 16}));
    double px[4];
    auto bars = selector->imageForSegment(1)->bitmapRepresentation();
    bars->getPixelComponents(8, 8, px);  // inside the red bar, half covered
    EXPECT_NEAR(px[0], 1, 0.02);
    EXPECT_NEAR(px[3], 0.5, 0.02);
    bars->getPixelComponents(5, 8, px);  // between the bars
    EXPECT_EQ(px[3], 0);
    const struct {
        const char* key;
        const char* title;
    } expected[] = {{"liftValues", "Lift"}, {"gammaValues", "Gamma"}, {"gainValues", "Gain"}};
    for (const auto& e : expected) {
        auto* control = effect->controlForKey(e.key);
        ASSERT_TRUE(control) << e.key;
        EXPECT_EQ(control->title(), e.title);
        EXPECT_EQ(control->displayMode(), 1);
    }
    auto* gamma = effect->controlForKey("gammaValues");
    const double before = effect->gammaValues().at("red").doubleValue();
    const NSRect red = gamma->verticalBarBoundsForPart(4);
    const NSPoint at{red.midX(), red.midY()};
    appkit::script::mouseDown(gamma, at);
    appkit::script::mouseDragged(gamma, at);
    for (int i = 1; i <= 4; ++i) appkit::script::mouseDragged(gamma, {at.x, at.y + 5 * i});
    appkit::script::mouseUp(gamma, {at.x, at.y + 20});
    settle();
    const double after = effect->gammaValues().at("red").doubleValue();
    EXPECT_GT(after, before);
    EXPECT_DOUBLE_EQ(gamma->values().at("red").doubleValue(), after);  // the control shows the new dictionary
    EXPECT_EQ(owner.undo.undoCount(), 1u);
    EXPECT_EQ(owner.undo.undoActionName(), "change Gamma Red");
    owner.undo.undo();
    fnd::RunLoop::main().advance(0.15);  // undo reports the change a moment later
    EXPECT_DOUBLE_EQ(effect->gammaValues().at("red").doubleValue(), before);
    EXPECT_DOUBLE_EQ(gamma->values().at("red").doubleValue(), before);
    // The reset button of an edited control: one step named with its title.
    owner.undo.redo();
    fnd::RunLoop::main().advance(0.15);
    gamma->resetButton()->performClick(nullptr);
    settle();
    EXPECT_DOUBLE_EQ(effect->gammaValues().at("red").doubleValue(), before);
    EXPECT_EQ(owner.undo.undoActionName(), "reset Gamma Settings");
    // A copy has no panel until asked, and then its own.
    auto copy = std::static_pointer_cast<ComQuenlarFxCGRLiftGammaGainEffect>(effect->copyEffect());
    EXPECT_FALSE(copy->controlForKey("liftValues"));
    EXPECT_NE(copy->parameterView().objectAs<NSView>(), panel);
}

class ColorBalancePanelTest : public PanelTest<ComQuenlarFxCGRColorBalanceEVEffect> {
protected:
    // The panel's events come from section 2.
    static fnd::Dictionary surface(const char* type, fnd::Dictionary extra) {
        return PanelTest<ComQuenlarFxCGRColorBalanceEVEffect>::surface(type, 2, std::move(extra));
    }
};

TEST_F(ColorBalancePanelTest, SlidersAndFieldsSetTheParametersWithTheirUndoNames) {
    ComQuenlarFxCGRSlider* exposure = effect->sliderForKey("exposure");
    ASSERT_TRUE(exposure);
    EXPECT_EQ(exposure->minValue(), -5);
    EXPECT_EQ(exposure->defaultValue(), 0);
    EXPECT_EQ(effect->fieldForKey("colorTemperature")->stringValue(), "6600");
    EXPECT_EQ(effect->fieldForKey("tint")->stringValue(), "0.00");
    EXPECT_FALSE(effect->colorWheel()->hasLumaBar());

    const NSPoint knob{exposure->positionFromValue(0), 12};
    appkit::script::drag(exposure, knob, {knob.x + 30, 12}, 3);
    settle();
    EXPECT_GT(effect->exposure(), 0.5);
    EXPECT_EQ(owner.undo.undoActionName(), "change Exposure");
    EXPECT_EQ(effect->fieldForKey("exposure")->doubleValue(), effect->exposure());

    // A typed temperature goes through the slider's action; only whole kelvins count.
    auto* temperature = effect->fieldForKey("colorTemperature");
    temperature->setDoubleValue(5200.4);
    temperature->sendAction(temperature->action(), temperature->target());
    settle();
    EXPECT_EQ(effect->colorTemperature(), 5200);
    EXPECT_EQ(owner.undo.undoActionName(), "change Color Temperature");
    EXPECT_EQ(effect->sliderForKey("colorTemperature")->doubleValue(), 5200);
    const std::size_t steps = owner.undo.undoCount();
    temperature->setDoubleValue(5200.9);
    temperature->sendAction(temperature->action(), temperature->target());
    settle();
    EXPECT_EQ(owner.undo.undoCount(), steps);

    // A double-click on the tint field resets the tint.
    effect->setValueForKey(fnd::Value(0.4), "tint");
    settle();
    EXPECT_EQ(effect->fieldForKey("tint")->stringValue(), "0.40");
    fnd::NotificationCenter::defaultCenter().postNotificationName("notificationDoubleClicked", effect->fieldForKey("tint"));
    settle();
    EXPECT_EQ(effect->tint(), 0);
    EXPECT_EQ(owner.undo.undoActionName(), "reset 'Tint'");
}

TEST_F(ColorBalancePanelTest, SectionTwoOfTheControlSurfaceDrivesTheWheelAndTheExposure) {
    EXPECT_TRUE(effect->handleIOHIDEvent(surface("eventWheelValueChanged", {{"wheelChangeValueLinear", 40.0}})));
    settle();
    EXPECT_NEAR(effect->exposure(), 0.03, 1e-6);
    const fnd::Value ball = fnd::Value(fnd::BoxedValue::valueWithPoint({80, 0}));
    EXPECT_TRUE(effect->handleIOHIDEvent(
        surface("eventBallValueChanged", {{"ballChangeValueLinear", ball}, {"ballChangeValueDynamic", ball}})));
    settle();
    EXPECT_GT(effect->colorWheelValues().at("blue").doubleValue(), 0);  // to the right: hue 0.75, towards blue
    EXPECT_EQ(owner.undo.undoActionName(), "change Color Balance Hue/Saturation");
    EXPECT_TRUE(effect->handleIOHIDEvent(surface("eventButtonReleased", {{"buttonNo", 2}})));
    settle();
    EXPECT_TRUE(effect->isDefaultForKey("colorWheelValues"));
    fnd::Dictionary other = surface("eventBallValueChanged", {{"ballChangeValueDynamic", ball}});
    other["sectionNo"] = 1;
    EXPECT_FALSE(effect->handleIOHIDEvent(other));
}

class ReplaceColorPanelTest : public PanelTest<ComQuenlarFxCGRReplaceColorEffect> {
protected:
    void SetUp() override {
        AdjustmentPanelTest::SetUp();
        fnd::Array colors;
        for (CGRColor c : {CGRColorMake(0.6f, 0.3f, 0.2f), CGRColorMake(0.7f, 0.4f, 0.3f)})
            colors.push_back(fnd::Value(fnd::Dictionary{
                {"colorSpace", "sRGB"},
                {"components", fnd::Array{double(c.red), double(c.green), double(c.blue), 1.0}}}));
        effect->setValueForKey(fnd::Value(colors), "sourceColors");
        settle();
        owner.undo.removeAllActions();
    }
    CGRColor change() const { return effect->changeColor(); }
};

TEST_F(ReplaceColorPanelTest, WheelsShowTheColoursAndTheTargetCrossDragsAsOneUndoStep) {
    ComQuenlarFxCGRColorWheelView* source = effect->sourceColorWheel();
    ComQuenlarFxCGRColorWheelView* target = effect->targetColorWheel();
    ASSERT_TRUE(source && target);
    EXPECT_EQ(source->title(), "Source Colors");
    EXPECT_FALSE(source->isEnabled());
    EXPECT_TRUE(target->isEnabled());
    EXPECT_EQ(source->ticks().size(), 6u);
    ASSERT_TRUE(source->color());
    EXPECT_NEAR(source->color()->redComponent(), 0.65, 1e-3);  // the centre of the source colours
    EXPECT_EQ(effect->sourceColorToleranceText()->stringValue(), "0.200");
    EXPECT_EQ(source->toolTipAtPoint({80, 100}), "Drag mouse in the canvas to change replace colors");
    EXPECT_EQ(target->toolTipAtPoint({80, 100}), "Drag cross to change target color\nHold Option to increase accuracy");
    // The source wheel never drags; a press on the target cross without motion adds no step.
    const NSPoint cross = target->posAtColor(target->color());
    appkit::script::drag(source, source->posAtColor(source->color()), {20, 20}, 3);
    appkit::script::click(target, cross);
    settle();
    EXPECT_EQ(owner.undo.undoCount(), 0u);
    // With Option the cross moves a tenth of the mouse; the whole drag is one step.
    const CGRColor before = change();
    // The first drag event hands the drag to the adjustment, which follows the mouse from there.
    appkit::script::mouseDown(target, cross, NSEventModifierFlagOption);
    appkit::script::mouseDragged(target, cross, NSEventModifierFlagOption);
    appkit::script::mouseDragged(target, {cross.x + 40, cross.y}, NSEventModifierFlagOption);
    appkit::script::mouseUp(target, {cross.x + 40, cross.y}, NSEventModifierFlagOption);
    settle();
    EXPECT_EQ(owner.undo.undoCount(), 1u);
    EXPECT_EQ(owner.undo.undoActionName(), "change Target Color");
    const NSPoint moved = target->posAtColor(target->color());
    EXPECT_NEAR(moved.x - cross.x, 4, 0.3);
    owner.undo.undo();
    fnd::RunLoop::main().advance(0.15);
    EXPECT_EQ(change().red, before.red);
    EXPECT_EQ(change().blue, before.blue);
    // The reset button of the target wheel restores the change colour.
    appkit::script::drag(target, cross, {cross.x, cross.y + 20}, 4);
    settle();
    target->resetButton()->performClick(nullptr);
    settle();
    EXPECT_EQ(change().red, 1.0f);
    EXPECT_EQ(owner.undo.undoActionName(), "Reset Target Color Settings");
}

TEST_F(ReplaceColorPanelTest, ToleranceOutputModeAndTheControlSurface) {
    auto* field = effect->sourceColorToleranceText();
    field->setDoubleValue(0.35);
    field->sendAction(field->action(), field->target());
    settle();
    EXPECT_DOUBLE_EQ(effect->sourceColorTolerance(), 0.35);
    EXPECT_EQ(owner.undo.undoActionName(), "change Source Color Tolerance");
    EXPECT_DOUBLE_EQ(effect->sourceColorToleranceSlider()->doubleValue(), 0.35);
    NSPopUpButton* output = effect->outputSelector();
    output->selectItemWithTag(2);
    output->sendAction(output->action(), output->target());
    settle();
    EXPECT_EQ(effect->outputMode(), 2);
    EXPECT_EQ(owner.undo.undoActionName(), "change Output Mode");

    // The ring of section 1 moves the tolerance, never past 0 or 1; a single report counts.
    EXPECT_TRUE(effect->handleIOHIDEvent(surface("eventWheelValueChanged", 1, {{"wheelChangeValueLinear", 100.0}})));
    EXPECT_NEAR(effect->sourceColorTolerance(), 0.425, 1e-6);
    EXPECT_TRUE(effect->handleIOHIDEvent(surface("eventWheelValueChanged", 1, {{"wheelChangeValueDefault", -1e4}})));
    EXPECT_EQ(effect->sourceColorTolerance(), 0.0);
    EXPECT_TRUE(effect->handleIOHIDEvent(surface("eventWheelValueChanged", 1, {{"wheelChangeValueDefault", 1e5}})));
    EXPECT_EQ(effect->sourceColorTolerance(), 1.0);
    // The trackball of section 2 moves the target; button 2 resets it.
    const fnd::Value ball = fnd::Value(fnd::BoxedValue::valueWithPoint({0, 400}));
    EXPECT_TRUE(effect->handleIOHIDEvent(surface("eventBallValueChanged", 2, {{"ballChangeValueDynamic", ball}})));
    settle();
    EXPECT_NE(change().blue, 1.0f);  // red, the largest component, keeps the brightness
    EXPECT_EQ(owner.undo.undoActionName(), "change Target Color");
    EXPECT_TRUE(effect->handleIOHIDEvent(surface("eventButtonReleased", 2, {{"buttonNo", 2}})));
    EXPECT_EQ(change().blue, 1.0f);
    EXPECT_FALSE(effect->handleIOHIDEvent(surface("eventButtonReleased", 3, {{"buttonNo", 2}})));
    fnd::Dictionary other = surface("eventWheelValueChanged", 1, {});
    other["iohidDeviceClassName"] = "OtherDevice";
    EXPECT_FALSE(effect->handleIOHIDEvent(other));
}

// The viewer's picks over a picture of three bands (x < 10 blue-ish A, 10 … 19 and from 22 on red-ish B,
// 20 and 21 out of range once processed); the owner's stack adds 0.1 red before this adjustment.
class ReplaceColorViewerTest : public ReplaceColorPanelTest {
protected:
    void SetUp() override {
        ReplaceColorPanelTest::SetUp();
        owner.sourceAt = [](CGRPoint p) -> std::optional<CGRColorObject> {
            if (p.x < 0 || p.y < 0 || p.x >= 40 || p.y >= 4) return std::nullopt;
            const CGRColor c = p.x < 10 ? CGRColorMake(0.2f, 0.4f, 0.6f) : (p.x >= 20 && p.x < 22) ? CGRColorMake(0.95f, 0.3f, 0.2f)
                                                                                             : CGRColorMake(0.5f, 0.3f, 0.2f);
            return CGRColorObject::withCGRColor(c, kCGRSRGBColorSpace);
        };
    }
    void osc(long type, double x, double y, std::uint64_t flags = 0) {
        ComQuenlarFxOSCEvent e;
        e.eventType = type;
        e.modifierFlags = flags;
        e.setLocationInInputImage({x, y});
        effect->handleOSCEvent(e);
    }
    void pick(double fromX, double toX, std::uint64_t flags = 0) {
        osc(kOSCEventLeftMouseDown, fromX, 1.5, flags);
        osc(kOSCEventLeftMouseDragged, toX, 1.5, flags);
        osc(kOSCEventLeftMouseUp, toX, 1.5, flags);
        settle();
    }
    std::vector<float> reds() const {
        std::vector<float> r;
        for (const CGRColorObject& c : effect->replaceColors()) r.push_back(c.cgrColor()->red);
        return r;
    }
    // The hint field below the tolerance.
    NSTextField* hint() const {
        for (const auto& v : panel->subviews())
            if (auto* f = dynamic_cast<NSTextField*>(v.get()); f && f->frame().origin.y == 10) return f;
        return nullptr;
    }
};

TEST_F(ReplaceColorViewerTest, TheProbeFollowsThePointerOnTheSourceWheel) {
    ComQuenlarFxCGRColorWheelView* source = effect->sourceColorWheel();
    ASSERT_TRUE(hint());
    osc(kOSCEventMouseEntered, 5, 1);
    ASSERT_TRUE(effect->probeSourceColor());
    EXPECT_NEAR(effect->probeSourceColor()->cgrColor()->red, 0.3, 1e-5);
    ASSERT_TRUE(source->color());
    EXPECT_NEAR(source->color()->redComponent(), 0.3, 1e-3);
    EXPECT_EQ(hint()->stringValue(), "Press Shift / Option key while dragging to add / remove colors.");
    osc(kOSCEventMouseMoved, 50, 1);  // off the picture: no probe, no colour on the wheel
    EXPECT_FALSE(effect->probeSourceColor());
    EXPECT_FALSE(source->color());
    osc(kOSCEventMouseExited, 50, 1);
    EXPECT_NEAR(source->color()->redComponent(), 0.65, 1e-3);  // the centre of the source colours again
    EXPECT_EQ(hint()->stringValue(), "");
    EXPECT_EQ(owner.undo.undoCount(), 0u);
}

TEST_F(ReplaceColorViewerTest, DragsReplaceAddOrRemoveSourceColoursInOneStep) {
    // A drag across A into B: the pixels walked give two distinct colours (near copies are dropped).
    pick(2.7, 15.2);
    EXPECT_EQ(reds(), (std::vector<float>{0.3f, 0.6f}));
    EXPECT_EQ(owner.undo.undoCount(), 1u);
    EXPECT_EQ(owner.undo.undoActionName(), "change Replace Colors");
    owner.undo.undo();
    settle();
    ASSERT_EQ(reds().size(), 2u);
    EXPECT_NEAR(reds()[0], 0.6f, 1e-6);
    // Shift adds what is new; B is a near copy of the first source colour and is not added twice.
    pick(3, 3, NSEventModifierFlagShift);
    pick(12, 12, NSEventModifierFlagShift);
    EXPECT_EQ(reds(), (std::vector<float>{0.6f, 0.7f, 0.3f}));
    // Option removes the source colours close to the picked one.
    pick(12, 12, NSEventModifierFlagOption);
    EXPECT_EQ(reds(), (std::vector<float>{0.7f, 0.3f}));
    // A click without a colour under it changes nothing.
    const std::size_t steps = owner.undo.undoCount();
    pick(60, 60);
    EXPECT_EQ(owner.undo.undoCount(), steps);
}

TEST_F(ReplaceColorViewerTest, OutOfRangeColoursAreDismissedWithAWarning) {
    pick(19, 23.5);
    EXPECT_EQ(reds(), std::vector<float>{0.6f});
    EXPECT_EQ(hint()->stringValue(),
              "Some tracked source colors were outside the legal range and are dismissed. Consider new selection.");
    // The next pick starts clean.
    pick(3, 3);
    EXPECT_EQ(reds(), std::vector<float>{0.3f});
    EXPECT_EQ(hint()->stringValue(), "");
}

TEST_F(ReplaceColorViewerTest, CursorsFollowTheModifierKeysAndShowTheirSigns) {
    auto cursor = [&](std::uint64_t flags) {
        ComQuenlarFxOSCEvent e;
        e.modifierFlags = flags;
        return effect->cursorForEvent(e).objectAs<NSCursor>();
    };
    EXPECT_EQ(cursor(0), NSCursor::crosshairCursor());
    EXPECT_EQ(cursor(NSEventModifierFlagShift), ComQuenlarFxCGRReplaceColorEffect::addCursor());
    EXPECT_EQ(cursor(NSEventModifierFlagShift | NSEventModifierFlagOption), ComQuenlarFxCGRReplaceColorEffect::addCursor());
    EXPECT_EQ(cursor(NSEventModifierFlagOption), ComQuenlarFxCGRReplaceColorEffect::removeCursor());
    EXPECT_EQ(ComQuenlarFxCGRReplaceColorEffect::addCursor()->hotSpot().x, NSCursor::crosshairCursor()->hotSpot().x);
    // Pixels counted from the top: the sign's centre (19.5, 19.5) is black on both; the plus's upright
    // reaches row 2, where the minus has nothing.
    auto pixel = [](const NSCursor::Ref& c, int x, int y) {
        auto rep = std::dynamic_pointer_cast<NSBitmapImageRep>(c->image()->representations().at(0));
        return rep->colorAtX(x, y);
    };
    const auto plus = ComQuenlarFxCGRReplaceColorEffect::addCursor(), minus = ComQuenlarFxCGRReplaceColorEffect::removeCursor();
    ASSERT_GE(plus->image()->size().height, 24);
    for (const auto& c : {plus, minus}) {
        EXPECT_NEAR(pixel(c, 19, 4)->alphaComponent(), 1, 0.01);
        EXPECT_NEAR(pixel(c, 19, 4)->redComponent(), 0, 0.01);
    }
    EXPECT_NEAR(pixel(plus, 19, 2)->alphaComponent(), 1, 0.01);
    EXPECT_NEAR(pixel(minus, 19, 2)->alphaComponent(), 0, 0.01);
    // The crosshair itself is kept (its upright at x = 8).
    EXPECT_GT(pixel(plus, 8, 3)->alphaComponent(), 0.5);
}

}  // namespace

#include "grading/CGRCurveView.h"
#include "grading/CGRCurvesEffect.h"
#include "grading/CGRHSLCurvesEffect.h"

namespace {

using RGBCurvesPanelTest = PanelTest<ComQuenlarFxCGRRGBCurvesEffect>;

TEST_F(RGBCurvesPanelTest, SelectorChoosesTheCurveAndTheResetButtonFollowsIt) {
    NSSegmentedControl* selector = effect->curveSelector();
    ComQuenlarFxCGRCurveView* view = effect->curveView();
    ASSERT_TRUE(selector && view);
    const auto keys = effect->channelKeys();
    ASSERT_EQ(selector->segmentCount(), NSInteger(keys.size()));
    EXPECT_EQ(view->activeCurveChannelKey(), keys[0]);
    EXPECT_EQ(selector->toolTipForSegment(1), effect->curveForChannelKey(keys[1])->title());
    EXPECT_FALSE(effect->resetCurveButton()->isEnabled());
    EXPECT_EQ(view->toolTipAtPoint({50, 50}),
              "Hold Option during curve point dragging to increase accuracy\nDrag mouse vertically in the canvas to add/edit a curve point");
    selector->setSelectedSegment(2);
    selector->sendAction(selector->action(), selector->target());
    EXPECT_EQ(view->activeCurveChannelKey(), keys[2]);
    const std::string title = effect->curveForChannelKey(keys[2])->title();
    EXPECT_EQ(effect->resetCurveButton()->toolTip(), "Reset '" + title + "' Curve");

    // An edited curve enables the reset, which restores the default as one named step.
    auto edited = std::static_pointer_cast<ComQuenlarFxCGRCurve>(effect->curveForChannelKey(keys[2])->copy());
    edited->addPoint(ComQuenlarFxCGRCurvePoint::curvePointWithPoint({0.5, 0.7}));
    effect->setCurve(edited);
    settle();
    EXPECT_TRUE(effect->resetCurveButton()->isEnabled());
    effect->resetCurveButton()->performClick(nullptr);
    settle();
    EXPECT_TRUE(effect->curveForChannelKey(keys[2])->isDefault());
    EXPECT_EQ(owner.undo.undoActionName(), "Reset '" + title + "' Curve");
    EXPECT_FALSE(effect->resetCurveButton()->isEnabled());
    EXPECT_EQ(view->activeCurveChannelKey(), keys[2]);
    // A segment outside the channels changes nothing.
    selector->setSelectedSegment(-1);
    effect->curveSelectorAction();
    EXPECT_EQ(view->activeCurveChannelKey(), keys[2]);
    // Disabling the adjustment hides the live values.
    effect->setValueForKey(fnd::Value(false), "enabled");
    settle();
    EXPECT_TRUE(effect->liveValuesLabel()->isHidden());
}

// The active curve's title sits in the plot's top left corner, white at 0.6 over the dark plot.
TEST_F(RGBCurvesPanelTest, TheActiveCurvesTitleIsDrawnInThePlotsTopLeftCorner) {
    ComQuenlarFxCGRCurveView* view = effect->curveView();
    ASSERT_TRUE(view);
    auto lightPixelsTopLeft = [&] {
        view->setNeedsDisplay(true);
        auto rep = appkit::script::renderView(view);
        int n = 0;
        for (NSInteger y = 0; y < 24; ++y)
            for (NSInteger x = 0; x < 80; ++x) {
                auto c = rep->colorAtX(x, y);
                if (c->redComponent() > 0.45 && c->greenComponent() > 0.45 && c->blueComponent() > 0.45) ++n;
            }
        return n;
    };
    const CGRCurvePtr active = effect->curveForChannelKey(view->activeCurveChannelKey());
    ASSERT_FALSE(active->title().empty());
    EXPECT_GT(lightPixelsTopLeft(), 10);
    active->setTitle("");
    EXPECT_EQ(lightPixelsTopLeft(), 0);
}

// The canvas over a picture that is (0.3, 0.5, 0.5) left of x = 10 and (0.31, 0.5, 0.5) right of it; the
// owner's stack adds 0.1 red before the curves.
TEST_F(RGBCurvesPanelTest, TheCanvasProbesAndAddsOrMovesAPointOfTheActiveCurve) {
    owner.sourceAt = [](CGRPoint p) -> std::optional<CGRColorObject> {
        if (p.x < 0 || p.y < 0 || p.x >= 20 || p.y >= 4) return std::nullopt;
        return CGRColorObject::withCGRColor(CGRColorMake(p.x < 10 ? 0.3f : 0.31f, 0.5f, 0.5f), kCGRSRGBColorSpace);
    };
    auto osc = [&](long type, CGRPoint image, CGRPoint canvas = {}) {
        ComQuenlarFxOSCEvent e;
        e.eventType = type;
        e.setLocationInInputImage(image);
        e.setLocationInCanvas(canvas);
        effect->handleOSCEvent(e);
    };
    const std::string red = "redChannel";
    effect->setActiveChannelKey(&red);
    ComQuenlarFxCGRCurveView* view = effect->curveView();
    NSTextField* label = effect->liveValuesLabel();
    ASSERT_TRUE(view && label);
    osc(kOSCEventMouseMoved, {2, 1});
    ASSERT_EQ(view->probeValues().count(red), 1u);
    EXPECT_NEAR(view->probeValues().at(red), 0.4, 1e-5);
    EXPECT_EQ(view->probeValues().size(), 4u);
    EXPECT_EQ(label->stringValue(), "0.400, 0.400");
    osc(kOSCEventMouseExited, {2, 1});
    EXPECT_TRUE(view->probeValues().empty());
    EXPECT_EQ(label->stringValue(), "");

    // A press adds a point at the colour's value; a vertical drag moves it by a thousandth per point.
    osc(kOSCEventLeftMouseDown, {2, 1}, {100, 100});
    osc(kOSCEventLeftMouseDragged, {2, 1}, {100, 200});
    osc(kOSCEventLeftMouseUp, {2, 1}, {100, 200});
    settle();
    EXPECT_TRUE(effect->currentEditingPoints().empty());
    EXPECT_EQ(label->stringValue(), "0.40, 0.50");
    EXPECT_EQ(owner.undo.undoCount(), 1u);
    EXPECT_EQ(owner.undo.undoActionName(), "Add/Edit Curve Point");
    auto points = [&] {
        std::vector<std::pair<double, double>> out;
        for (const auto& p : effect->curveForChannelKey(red)->points()) out.emplace_back(p->point().x, p->point().y);
        return out;
    };
    ASSERT_EQ(points().size(), 3u);
    EXPECT_NEAR(points()[1].first, 0.4, 1e-5);
    EXPECT_NEAR(points()[1].second, 0.5, 1e-5);
    // A press within 0.02 of that point takes it instead of adding one; down again it goes.
    osc(kOSCEventLeftMouseDown, {12, 1}, {100, 200});
    ASSERT_EQ(effect->currentEditingPoints().size(), 1u);
    osc(kOSCEventLeftMouseDragged, {12, 1}, {100, 150});
    osc(kOSCEventLeftMouseUp, {12, 1}, {100, 150});
    settle();
    ASSERT_EQ(points().size(), 3u);
    EXPECT_NEAR(points()[1].second, 0.45, 1e-5);
    EXPECT_EQ(owner.undo.undoCount(), 2u);
    // A press off the picture changes nothing; undoing both steps restores the identity.
    osc(kOSCEventLeftMouseDown, {50, 1}, {100, 150});
    settle();
    EXPECT_EQ(owner.undo.undoCount(), 2u);
    owner.undo.undo();
    owner.undo.undo();
    settle();
    EXPECT_TRUE(effect->curveForChannelKey(red)->isDefault());
}

// Hue to RGB at full saturation and value, as Python's colorsys computes it.
std::array<double, 3> spectrumColor(double h) {
    const int i = int(h * 6.0) % 6;
    const double f = h * 6.0 - std::floor(h * 6.0), q = 1 - f, t = f;
    switch (i) {
        case 0: return {1, t, 0};
        case 1: return {q, 1, 0};
        case 2: return {0, 1, t};
        case 3: return {0, q, 1};
        case 4: return {t, 0, 1};
        default: return {1, 0, q};
    }
}

// The hue of an RGB colour (colorsys' rgb_to_hsv); a grey backdrop composited under a colour keeps it.
double hueOf(double r, double g, double b) {
    const double mx = std::max({r, g, b}), mn = std::min({r, g, b}), d = mx - mn;
    if (d <= 0) return 0;
    double h = mx == r ? (g - b) / d : mx == g ? 2 + (b - r) / d : 4 + (r - g) / d;
    h /= 6;
    return h < 0 ? h + 1 : h;
}

using HSLCurvesPanelTest = PanelTest<ComQuenlarFxCGRHSLCurvesEffect>;

// Each curve's axes pictured in the plot: the backgrounds' pixels against the colours they stand for.
TEST_F(HSLCurvesPanelTest, BackgroundsPictureEachCurvesAxes) {
    const CGRRect plot = fnd::makeRect(0, 0, 200, 50);
    auto background = [&](const std::string& key) { return effect->getCurveBackgroundForChannel(&key, plot); };
    auto pixel = [](const std::shared_ptr<NSImage>& image, int x, int yFromBottom) {
        auto rep = image->bitmapRepresentation();
        std::array<double, 4> px{};
        rep->getPixelComponents(x, rep->pixelsHigh() - 1 - yFromBottom, px.data());
        return px;
    };
    auto expectColor = [](const std::array<double, 4>& px, std::array<double, 4> want, double tol, const char* what) {
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(px[std::size_t(k)], want[std::size_t(k)], tol) << what << " component " << k;
    };

    // Hue: the 256-colour spectrum across the width at alpha 0.6, hue i / 256 at stop i.
    auto hue = background("hueHueChannel");
    ASSERT_TRUE(hue);
    EXPECT_EQ(hue->size(), (NSSize{200, 50}));
    for (int x : {0, 17, 50, 99, 133, 166, 199}) {
        const double t = (x + 0.5) / 200.0;
        const auto rgb = spectrumColor(t * 255.0 / 256.0);
        for (int y : {0, 25, 49}) expectColor(pixel(hue, x, y), {rgb[0], rgb[1], rgb[2], 0.6}, 0.02, "hue");
    }
    // Saturation vs Hue: the spectrum fades in towards the top over dark grey.
    auto satHue = background("hueSatChannel");
    ASSERT_TRUE(satHue);
    const double nearTop = std::pow(50.0 / 50.0, 1.6), nearBottom = std::pow(2.0 / 50.0, 1.6);
    for (int x : {10, 100, 190}) {
        const auto rgb = spectrumColor((x + 0.5) / 200.0 * 255.0 / 256.0);
        auto over = [&](double a, int k) { return rgb[std::size_t(k)] * a + (1.0 / 3) * (1 - a); };
        const auto top = pixel(satHue, x, 49), bottom = pixel(satHue, x, 0);
        expectColor(top, {over(nearTop, 0), over(nearTop, 1), over(nearTop, 2), 1}, 0.02, "hue/sat top");
        expectColor(bottom, {over(nearBottom, 0), over(nearBottom, 1), over(nearBottom, 2), 1}, 0.02, "hue/sat bottom");
    }
    // Saturation vs Luma: black on the left to white at the bottom right, the reddish purple at the top right.
    auto lumSat = background("lumSatChannel");
    ASSERT_TRUE(lumSat);
    expectColor(pixel(lumSat, 0, 0), {0, 0, 0, 1}, 0.02, "lum/sat left");
    expectColor(pixel(lumSat, 199, 0), {0.98, 0.98, 0.98, 1}, 0.02, "lum/sat bottom right");
    expectColor(pixel(lumSat, 199, 49), {0.4, 0.1, 0.2, 1}, 0.02, "lum/sat top right");
    // Saturation: grey where both ramps are clear, the purple where both are opaque.
    auto sat = background("satSatChannel");
    ASSERT_TRUE(sat);
    expectColor(pixel(sat, 0, 0), {0.5, 0.5, 0.5, 1}, 0.02, "sat bottom left");
    expectColor(pixel(sat, 199, 49), {0.4, 0.1, 0.2, 1}, 0.02, "sat top right");
    // Luma: clear at the bottom left, white through two layers of 0.74 at the top right.
    auto lum = background("lumLumChannel");
    ASSERT_TRUE(lum);
    expectColor(pixel(lum, 0, 0), {0, 0, 0, 0}, 0.02, "luma bottom left");
    EXPECT_NEAR(pixel(lum, 199, 49)[3], 1 - 0.26 * 0.26, 0.02);
    EXPECT_NEAR(pixel(lum, 199, 49)[0], 1, 0.03);
    // Another key gets an empty picture; none without a key or without area.
    auto other = background("redChannel");
    ASSERT_TRUE(other);
    EXPECT_EQ(pixel(other, 100, 25)[3], 0);
    EXPECT_FALSE(effect->getCurveBackgroundForChannel(nullptr, plot));
    const std::string key = "hueHueChannel";
    EXPECT_FALSE(effect->getCurveBackgroundForChannel(&key, fnd::makeRect(0, 0, 0, 50)));

    // Drawn once per size: the same size answers the kept picture, another size replaces it.
    EXPECT_EQ(background("hueHueChannel"), hue);
    auto wider = effect->getCurveBackgroundForChannel(&key, fnd::makeRect(0, 0, 300, 50));
    ASSERT_TRUE(wider);
    EXPECT_NE(wider, hue);
    EXPECT_EQ(effect->getCurveBackgroundForChannel(&key, fnd::makeRect(0, 0, 300, 50)), wider);
    EXPECT_NE(background("hueHueChannel"), wider);
}

// In the editor the active Hue curve lies over the spectrum: hue grows left to right across the plot.
TEST_F(HSLCurvesPanelTest, TheEditorShowsTheActiveCurvesBackground) {
    ComQuenlarFxCGRCurveView* view = effect->curveView();
    ASSERT_TRUE(view);
    view->setNeedsDisplay(true);
    const NSRect plot = view->profileBounds();
    ASSERT_GT(plot.size.width, 40);
    // A row a fifth up the plot, clear of the grid line and the flat curve in the middle.
    const double y = plot.origin.y + plot.size.height * 0.2;
    for (double f : {0.1, 0.3, 0.45, 0.6, 0.75, 0.9}) {
        const double x = plot.origin.x + plot.size.width * f;
        const auto px = appkit::script::pixelAt(view, {x, y});
        EXPECT_NEAR(hueOf(px[0], px[1], px[2]), f * 255.0 / 256.0, 0.03) << "at " << f;
    }
    // The Saturation curve shows its own picture instead: nearly grey at the bottom left.
    NSSegmentedControl* selector = effect->curveSelector();
    selector->setSelectedSegment(1);
    selector->sendAction(selector->action(), selector->target());
    ASSERT_EQ(view->activeCurveChannelKey(), "satSatChannel");
    const auto px = appkit::script::pixelAt(view, {plot.origin.x + 3, plot.origin.y + 2});
    EXPECT_LE(std::max({px[0], px[1], px[2]}) - std::min({px[0], px[1], px[2]}), 6);
    EXPECT_NEAR(px[0], 128, 12);
}

TEST(CurvesPanel, HSLCurvesShowTheActiveCurveOnly) {
    gradingtest::ScriptedUI ui;
    auto hsl = ComQuenlarFxCGRHSLCurvesEffect::init();
    ASSERT_TRUE(hsl->parameterView().objectAs<NSView>());
    EXPECT_EQ(hsl->curveSelector()->segmentCount(), 5);
    EXPECT_EQ(hsl->curveView()->activeCurveChannelKey(), "hueHueChannel");
}

}  // namespace
