// The adjustments' panels driven by queued events and control-surface records: the Lift Gamma Gain
// bars, the Color Balance / EV sliders, fields and wheel, with their undo steps and names.
#include <gtest/gtest.h>

#include "appkit/NSWindow.h"
#include "foundation/boxed_value.h"
#include "foundation/notification.h"
#include "grading/CGRColorBalanceEVEffect.h"
#include "grading/CGRLiftGammaGainEffect.h"
#include "grading/CGRRGBBarsAndWheelControlView.h"
#include "grading/CGRSlider.h"
#include "grading_fixtures.h"
#include "scripted_ui.h"

namespace {

// An adjustment owned by the recording owner, its panel in a window.
template <class Effect>
class PanelTest : public OwnedAdjustmentTest<> {
protected:
    gradingtest::ScriptedUI ui;
    void SetUp() override {
        OwnedAdjustmentTest::SetUp();
        owner.undo.setGroupsByEvent(true);
        effect = Effect::init();
        effect->setOwner(&owner);
        window = std::make_shared<NSWindow>(NSMakeRect(0, 0, 560, 190), NSWindowStyleMaskTitled);
        panel = effect->parameterView().template objectAs<NSView>();
        ASSERT_TRUE(panel);
        window->contentView()->addSubview(panel);
        window->makeKeyAndOrderFront();
    }
    static void settle() {
        gradingtest::ScriptedUI::settle();
        fnd::RunLoop::main().runOnce();
    }
    std::shared_ptr<Effect> effect;
    std::shared_ptr<NSWindow> window;
    std::shared_ptr<NSView> panel;
};

using LiftGammaGainPanelTest = PanelTest<ComQuenlarFxCGRLiftGammaGainEffect>;

TEST_F(LiftGammaGainPanelTest, ThreeBarControlsEditTheirDictionariesWithOneUndoStepEach) {
    EXPECT_EQ(effect->parameterView().objectAs<NSView>(), panel);  // loaded once
    auto toolbar = effect->toolBarView().objectAs<NSView>();
    ASSERT_TRUE(toolbar);
    EXPECT_TRUE(toolbar->isHidden());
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
    static fnd::Dictionary surface(const char* type, fnd::Dictionary extra) {
        fnd::Dictionary d{{"iohidDeviceClassName", "ComQuenlarFxTangentRippleIOHIDDevice"},
                          {"eventType", type},
                          {"sectionNo", 2}};
        for (auto& [k, v] : extra) d[k] = v;
        return d;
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

}  // namespace
