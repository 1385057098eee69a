// Lift Gamma Gain and Color Balance / EV: transfers against OpenColorIO's CDL and the published
// formulas, defaults, resets with their undo steps, archives and the control surface.
#include <gtest/gtest.h>

#include <OpenColorIO/OpenColorIO.h>
#include <cmath>
#include <random>

#include "foundation/archive.h"
#include "grading/CGRColorBalanceEVEffect.h"
#include "grading/CGRLiftGammaGainEffect.h"
#include "grading/CGRHSLCurvesEffect.h"
#include "grading/CGRObject.h"
#include "grading/CGRReplaceColorEffect.h"
#include "grading/CGRUtils.h"
#include "grading_fixtures.h"

namespace OCIO = OCIO_NAMESPACE;

namespace {

// Builds the four-part value used for lift, gamma, gain and offset and for the colour wheel.
// Neutral is all zeros for lift, offset and the wheel, and all ones for gamma and gain, so an
// argument left at the wrong neutral changes the expected picture.
fnd::Dictionary rgbl(double r, double g, double b, double l) {
    return {{"red", fnd::Value(r)}, {"green", fnd::Value(g)}, {"blue", fnd::Value(b)}, {"luma", fnd::Value(l)}};
}

using AdjustmentTest = OwnedAdjustmentTest<>;

// Checks the pixel formula alone: the reference is built from the transformer's own slope, offset
// and power, so a wrong derivation of those from the settings would pass here. The fixed numbers
// in LiftGammaGainEdgeCases cover that derivation.
TEST_F(AdjustmentTest, LiftGammaGainIsTheNoClampCDL) {
    auto e = ComQuenlarFxCGRLiftGammaGainEffect::init();
    e->setValueForKey(fnd::Value(rgbl(0.05, -0.02, 0.1, 0.03)), "liftValues");
    e->setValueForKey(fnd::Value(rgbl(1.2, 0.8, 1.0, 1.1)), "gammaValues");
    e->setValueForKey(fnd::Value(rgbl(1.5, 0.9, 1.1, 1.05)), "gainValues");
    e->setValueForKey(fnd::Value(rgbl(0.01, 0.0, -0.03, 0.02)), "offsetValues");
    auto t = ComQuenlarFxCGRLiftGammaGainTransformer::initWithCGRLiftGammaGainEffect(*e);

    // (x + o)·a + b then the power: slope a, offset o·a + b, power gamma.
    auto cdl = OCIO::CDLTransform::Create();
    const double slope[3] = {t->aRed, t->aGreen, t->aBlue};
    // Expanding (x + o)·a + b gives a·x + (o·a + b). The offset is applied before the slope here,
    // while a CDL adds it afterwards, so it has to be scaled by the slope first.
    const double offset[3] = {t->offsetRed * t->aRed + t->bRed, t->offsetGreen * t->aGreen + t->bGreen,
                              t->offsetBlue * t->aBlue + t->bBlue};
    const double power[3] = {t->gammaRed, t->gammaGreen, t->gammaBlue};
    cdl->setSlope(slope);
    cdl->setOffset(offset);
    cdl->setPower(power);
    cdl->setSat(1.0);
    // The no-clamp style keeps values outside 0 to 1 and passes negative ones through without the
    // power. The clamping style would disagree with the effect over much of the sampled range of
    // -0.5 to 1.8.
    cdl->setStyle(OCIO::CDL_NO_CLAMP);
    // Optimization is off so that OpenColorIO does not swap the power for a fast approximation,
    // whose error could exceed the 1e-6 tolerance used below. The raw config adds no colour
    // conversion of its own.
    auto cpu = OCIO::Config::CreateRaw()->getProcessor(cdl)->getOptimizedCPUProcessor(
        OCIO::BIT_DEPTH_F32, OCIO::BIT_DEPTH_F32, OCIO::OPTIMIZATION_NONE);

    // The fixed seed repeats the same colours on each run, so a failure printed with its index i
    // can be reproduced.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-0.5f, 1.8f);
    for (int i = 0; i < 2000; ++i) {
        CGRColor c = CGRColorMake(d(rng), d(rng), d(rng), 0.7f);
        float ref[3] = {c.red, c.green, c.blue};
        cpu->applyRGB(ref);
        const CGRColor out = graded(*e, c);
        const float ours[3] = {out.red, out.green, out.blue};
        // The tolerance is absolute up to magnitude 1 and relative above it, because float
        // rounding grows with the value and a gain above 1 can push results well past 1.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(ours[k], ref[k], 1e-6 * std::max(1.0f, std::abs(ref[k]))) << i << " " << k;
        EXPECT_EQ(out.alpha, 0.7f);
    }
}

TEST_F(AdjustmentTest, LiftGammaGainEdgeCases) {
    struct Case {
        fnd::Dictionary lift, gamma, gain, offset;
        float in, out;
    };
    const fnd::Dictionary zero = rgbl(0, 0, 0, 0), one = rgbl(1, 1, 1, 1);
    // Each row isolates one rule on a grey input. Gain: 0.1·2·2 = 0.4, channel times luma. Lift:
    // black going to 1/3 while white stays at 1 fixes a line of slope 2/3 and offset 1/3. Gamma 2
    // is the power 1/2, so 0.25 becomes 0.5. Offset: (0.3 + 0.1)·2 = 0.8, where gain first would
    // give 0.7.
    const Case cases[] = {
        {zero, one, one, zero, 0.37f, 0.37f},                       // defaults leave colours alone
        {zero, one, rgbl(2, 2, 2, 2), zero, 0.1f, 0.4f},             // the luma gain multiplies
        {rgbl(0, 0, 0, 0.5), one, one, zero, 0.0f, 1.0f / 3.0f},    // lift raises black…
        {rgbl(0, 0, 0, 0.5), one, one, zero, 1.0f, 1.0f},           // …and keeps white
        {zero, rgbl(2, 2, 2, 1), one, zero, 0.25f, 0.5f},           // gamma 2
        {zero, rgbl(2, 2, 2, 1), one, zero, -0.25f, -0.25f},        // no power below zero
        {zero, one, rgbl(2, 2, 2, 1), rgbl(0.1, 0.1, 0.1, 0), 0.3f, 0.8f},  // offset before gain
    };
    for (const Case& c : cases) {
        auto e = ComQuenlarFxCGRLiftGammaGainEffect::init();
        e->setValueForKey(fnd::Value(c.lift), "liftValues");
        e->setValueForKey(fnd::Value(c.gamma), "gammaValues");
        e->setValueForKey(fnd::Value(c.gain), "gainValues");
        e->setValueForKey(fnd::Value(c.offset), "offsetValues");
        const CGRColor out = graded(*e, CGRColorMake(c.in, c.in, c.in));
        EXPECT_NEAR(out.red, c.out, 1e-6) << c.in;
        EXPECT_NEAR(out.blue, c.out, 1e-6) << c.in;
    }
    // A lift that cancels the gain leaves the channel as it is instead of making it infinite.
    auto e = ComQuenlarFxCGRLiftGammaGainEffect::init();
    // The red and luma lifts together make -1 against a gain of 1. Green and blue have only the
    // luma lift of -0.5, so red is the one channel in the cancelling case and the one checked.
    e->setValueForKey(fnd::Value(rgbl(-0.5, 0, 0, -0.5)), "liftValues");
    EXPECT_FLOAT_EQ(graded(*e, CGRColorMake(0.4f, 0.4f, 0.4f)).red, 0.4f);
}

TEST_F(AdjustmentTest, LiftGammaGainResetsAreSingleUndoSteps) {
    auto e = ComQuenlarFxCGRLiftGammaGainEffect::init();
    // The undo counts and action names below are read from this owner, so it is attached before
    // the first change.
    e->setOwner(&owner);
    EXPECT_TRUE(e->isDefaultForKey("gammaValues"));
    EXPECT_FALSE(e->isDefaultForKey(""));
    // Red is already at its default, so the reset must report false and leave the undo stack
    // empty; otherwise the user would get an undo step that does nothing.
    step([&] { EXPECT_FALSE(e->resetParts({"red"}, "gammaValues")); });
    EXPECT_EQ(owner.undo.undoCount(), 0u);
    step([&] { e->setValueForKey(fnd::Value(rgbl(1.4, 1, 0.7, 1)), "gammaValues"); });
    EXPECT_FALSE(e->isDefaultForKey("gammaValues"));
    step([&] { EXPECT_TRUE(e->resetForKey("gammaValues", "Gamma")); });
    // One step for the edit and one for the reset. The refused reset above added none.
    EXPECT_EQ(owner.undo.undoCount(), 2u);
    EXPECT_EQ(owner.undo.undoActionName(), "reset Gamma Settings");
    EXPECT_TRUE(e->isDefaultForKey("gammaValues"));
    // Undoing once takes back only the reset, so the edited red of 1.4 returns rather than the
    // default.
    owner.undo.undo();
    EXPECT_DOUBLE_EQ(e->gammaValues().at("red").doubleValue(), 1.4);
    const fnd::Dictionary gain = ComQuenlarFxCGRLiftGammaGainEffect::barRangeValuesForKey("gainValues");
    EXPECT_EQ(gain.at("barDisplayVStart").doubleValue(), 0.0);
    EXPECT_EQ(gain.at("barMaxVal").doubleValue(), 4.0);
}

TEST_F(AdjustmentTest, ArchivesRoundTripAndMissingKeysTakeDefaults) {
    auto lgg = ComQuenlarFxCGRLiftGammaGainEffect::init();
    lgg->setValueForKey(fnd::Value(rgbl(1.25, 1, 0.5, 2)), "gainValues");
    lgg->setValueForKey(fnd::Value(0), "displayMode");
    auto cb = ComQuenlarFxCGRColorBalanceEVEffect::init();
    cb->setValueForKey(fnd::Value(-0.3), "tint");
    cb->setValueForKey(fnd::Value(rgbl(0.1, 0.2, -0.3, 0)), "colorWheelValues");
    // Both effects go through the base pointer and the same key list. The check is that the
    // original and its copy agree on a key, not that the key belongs to that effect. Descriptions
    // are compared because the values are a mix of numbers and dictionaries.
    for (const CGREffectPtr& e : {CGREffectPtr(lgg), CGREffectPtr(cb)}) {
        auto data = fnd::KeyedArchiver::archivedDataWithRootObject(fnd::Value(e));
        ASSERT_TRUE(data);
        auto back = fnd::KeyedUnarchiver::unarchivedObjectOfClasses(cgr::gradingClasses(), *data)
                        .objectAs<ComQuenlarFxCGREffect>();
        // This must be an assertion that stops the test, since the loop below dereferences the
        // result.
        ASSERT_NE(back, nullptr);
        for (const char* key : {"gainValues", "displayMode", "tint", "colorWheelValues", "saturation"})
            EXPECT_EQ(back->valueForKeyPath(key).description(), e->valueForKeyPath(key).description()) << key;
    }
    // An archive holding only the base keys: saturation 1, a zero wheel, identity dictionaries.
    auto bare = std::make_shared<ComQuenlarFxCGREffect>();
    fnd::KeyedArchiver archiver;
    // Encoding a plain base object leaves out the keys of the derived effects, which imitates an
    // archive without their settings. Encoding has to be finished before the data is taken for the
    // readers.
    bare->encodeWithCoder(archiver);
    archiver.finishEncoding();
    fnd::KeyedUnarchiver reader(archiver.encodedData());
    auto cbBack = std::make_shared<ComQuenlarFxCGRColorBalanceEVEffect>();
    cbBack->initWithCoder(reader);
    EXPECT_EQ(cbBack->saturation(), 1.0);
    EXPECT_TRUE(cbBack->isDefaultForKey("colorWheelValues"));
    auto lggBack = std::make_shared<ComQuenlarFxCGRLiftGammaGainEffect>();
    // The same bytes are decoded again through a fresh reader, so the second effect does not
    // depend on what the first one consumed.
    fnd::KeyedUnarchiver reader2(archiver.encodedData());
    lggBack->initWithCoder(reader2);
    // Green comes back as 0.6 only if the absent lift, gamma, gain and offset were all replaced by
    // neutral values. Missing gains read as zero would not preserve it.
    EXPECT_FLOAT_EQ(graded(*lggBack, CGRColorMake(0.3f, 0.6f, 0.9f)).green, 0.6f);
}

TEST_F(AdjustmentTest, ColorBalanceFollowsItsSteps) {
    const CGRColor grey = CGRColorMake(0.4f, 0.4f, 0.4f);
    auto e = ComQuenlarFxCGRColorBalanceEVEffect::init();
    // 6600 K is the converter's white, so the defaults change nothing but the round trip through the
    // published YIQ matrices, which are inverses of each other only to a few 1e-4.
    constexpr float kYiq = 5e-4f;
    const CGRColor same = graded(*e, CGRColorMake(0.2f, 0.5f, 0.8f));
    EXPECT_NEAR(same.red, 0.2f, kYiq);
    EXPECT_NEAR(same.blue, 0.8f, kYiq);

    // The factor is 10^(ev/10): 10^0.3 = 1.9953 and 10^-0.3 = 0.50119. The tolerance of 1e-3 is
    // tight enough to reject plain doubling and halving.
    for (auto [ev, factor] : {std::pair{3.0, 1.9953}, std::pair{-3.0, 0.50119}}) {
        e->setValueForKey(fnd::Value(ev), "exposure");
        EXPECT_NEAR(graded(*e, grey).red / 0.4f, factor, 1e-3);
    }
    // One effect is reused for the whole test, so each setting goes back to neutral before the
    // next is examined. A leftover exposure would scale the expected wheel result.
    e->setValueForKey(fnd::Value(0.0), "exposure");
    e->setValueForKey(fnd::Value(rgbl(0.4, 0, 0, 0)), "colorWheelValues");
    // A wheel red of 0.4 takes the grey's red from 0.4 to 0.6, while green must stay where it was.
    EXPECT_NEAR(graded(*e, grey).red, 0.6f, kYiq);
    EXPECT_NEAR(graded(*e, grey).green, 0.4f, kYiq);
    e->setValueForKey(fnd::Value(rgbl(0, 0, 0, 0)), "colorWheelValues");

    for (double tint : {1.0, -1.0}) {
        e->setValueForKey(fnd::Value(tint), "tint");
        const CGRColor out = graded(*e, grey);
        // Grey has Q = 0 in YIQ, so the Q of the result is the tint's own shift: 0.1 for full
        // tint, with the sign of the setting.
        EXPECT_NEAR(ComQuenlarFxCGRUtils::rgb2yiq(out).q, 0.1 * tint, kYiq) << tint;
    }
    e->setValueForKey(fnd::Value(0.0), "tint");
    e->setValueForKey(fnd::Value(0.0), "saturation");
    const CGRColor flat = graded(*e, CGRColorMake(0.9f, 0.3f, 0.1f));
    // The value is the largest component, max(0.9, 0.3, 0.1) = 0.9. Desaturating to luma would
    // give about 0.46, so this tells the two apart.
    EXPECT_NEAR(flat.red, 0.9f, kYiq);  // grey at its HSV value
    EXPECT_FLOAT_EQ(flat.blue, flat.red);

    // A stored temperature outside the converter's table uses its nearest end rather than black.
    e->setValueForKey(fnd::Value(1.0), "saturation");
    e->setValueForKey(fnd::Value(500.0), "colorTemperature");
    // The bound only separates a usable colour from black; it does not pin the exact white at the
    // end of the table.
    EXPECT_GT(graded(*e, grey).red, 0.1f);
}

TEST_F(AdjustmentTest, ColorBalanceControlSurfaceButtons) {
    auto e = ComQuenlarFxCGRColorBalanceEVEffect::init();
    e->setOwner(&owner);
    step([&] {
        e->setValueForKey(fnd::Value(rgbl(0.2, 0.3, 0.4, 0)), "colorWheelValues");
        e->setValueForKey(fnd::Value(2.0), "exposure");
    });
    // The event is reused with one field changed at a time. In section 2, releasing button 2
    // resets the wheel and releasing button 1 resets the exposure.
    fnd::Dictionary ev{{"iohidDeviceClassName", fnd::Value("ComQuenlarFxTangentRippleIOHIDDevice")},
                       {"sectionNo", fnd::Value(2)},
                       {"eventType", fnd::Value("eventButtonReleased")},
                       {"buttonNo", fnd::Value(2)}};
    step([&] { EXPECT_TRUE(e->handleIOHIDEvent(ev)); });
    EXPECT_TRUE(e->isDefaultForKey("colorWheelValues"));
    ev["buttonNo"] = fnd::Value(1);
    step([&] { EXPECT_TRUE(e->handleIOHIDEvent(ev)); });
    EXPECT_EQ(e->exposure(), 0.0);
    EXPECT_EQ(owner.undo.undoActionName(), "reset Exposure");
    // Button 1 is still set, so only the section differs from the event just accepted. An
    // unassigned control must return false to show it was not handled.
    ev["sectionNo"] = fnd::Value(1);
    EXPECT_FALSE(e->handleIOHIDEvent(ev));
    // This path puts the parameter name in quotes, unlike the exposure button. The tint has not
    // been touched in this test, yet the action name is still expected to change.
    step([&] { e->resetParameter("tint", "Tint"); });
    EXPECT_EQ(owner.undo.undoActionName(), "reset 'Tint'");
}

// Packs colours into the stored form of sourceColors: an array of dictionaries, each with a colour
// space and four components. Widening float to double is exact, so the components keep their
// precise values, which the zero-tolerance check relies on.
fnd::Value colors(std::initializer_list<CGRColor> list) {
    fnd::Array a;
    for (const CGRColor& c : list)
        a.push_back(fnd::Value(fnd::Dictionary{
            {"colorSpace", fnd::Value(kCGRGenericRGBColorSpace)},
            {"components", fnd::Value(fnd::Array{fnd::Value(double(c.red)), fnd::Value(double(c.green)),
                                                 fnd::Value(double(c.blue)), fnd::Value(double(c.alpha))})}}));
    return fnd::Value(std::move(a));
}

TEST_F(AdjustmentTest, ReplaceColorWeightsAndOutputModes) {
    auto e = ComQuenlarFxCGRReplaceColorEffect::init();
    const CGRColor px = CGRColorMake(0.5f, 0.25f, 0.75f, 1);
    e->setValueForKey(valueWithCGRColor(CGRColorMake(2, 0.5f, 1, 1)), "changeColor");
    // No source colours: weight 1 everywhere.
    struct Mode {
        int mode;
        CGRColor expected;
    };
    // With weight 1, modes 1 and 3 both multiply by the change colour: 0.5·2 = 1, 0.25·0.5 = 0.125
    // and 0.75·1 = 0.75. Mode 2 shows the weight itself as white, and the unknown mode 7 must
    // return the pixel unchanged.
    for (const Mode& m : {Mode{1, CGRColorMake(1.0f, 0.125f, 0.75f)}, Mode{2, CGRColorMake(1, 1, 1)},
                          Mode{3, CGRColorMake(1.0f, 0.125f, 0.75f)}, Mode{7, px}}) {
        e->setValueForKey(fnd::Value(m.mode), "outputMode");
        const CGRColor out = graded(*e, px);
        EXPECT_FLOAT_EQ(out.red, m.expected.red) << m.mode;
        EXPECT_FLOAT_EQ(out.green, m.expected.green) << m.mode;
        EXPECT_EQ(e->createColorTransformerWithOptions({})->maskMode(), m.mode == 2);
    }
    // Squared distance 0.02 at tolerance 0.2: w = e^−1.
    e->setValueForKey(colors({CGRColorMake(0.5f + 0.1f, 0.25f + 0.1f, 0.75f, 1)}), "sourceColors");
    // Mask output puts the weight straight into the colour, so red can be compared with w. The
    // tolerance has not been set yet, so this also depends on the initial 0.2.
    e->setValueForKey(fnd::Value(2), "outputMode");
    EXPECT_NEAR(graded(*e, px).red, std::exp(-1.0), 1e-6);
    // Tolerance 0 selects exactly the source colours instead of dividing by zero.
    e->setValueForKey(fnd::Value(0.0), "sourceColorTolerance");
    EXPECT_EQ(graded(*e, px).red, 0.0f);
    // This works because 0.5f + 0.1f and 0.6f round to the same float, as do 0.25f + 0.1f and
    // 0.35f. With zero tolerance, a difference in the last bit would already give weight 0.
    EXPECT_EQ(graded(*e, CGRColorMake(0.6f, 0.35f, 0.75f)).red, 1.0f);
    // With the default change colour, mode 1 changes nothing whatever the weights.
    auto plain = ComQuenlarFxCGRReplaceColorEffect::init();
    plain->setValueForKey(colors({CGRColorMake(0.1f, 0.9f, 0.2f, 1)}), "sourceColors");
    EXPECT_FLOAT_EQ(graded(*plain, px).blue, px.blue);
}

TEST_F(AdjustmentTest, ReplaceColorCentreTargetAndArchive) {
    auto e = ComQuenlarFxCGRReplaceColorEffect::init();
    e->setValueForKey(colors({CGRColorMake(0.2f, 0.4f, 0.6f, 1), CGRColorMake(0.4f, 0.6f, 0.8f, 1)}), "sourceColors");
    // The centre is the mean of the source colours: (0.2 + 0.4)/2 = 0.3 for red and (0.6 + 0.8)/2
    // = 0.7 for blue.
    const CGRColor centre = *e->centerReplaceColor().cgrColor();
    EXPECT_FLOAT_EQ(centre.red, 0.3f);
    EXPECT_FLOAT_EQ(centre.blue, 0.7f);
    // The change colour is the multiplier that carries the centre to the target, channel by
    // channel: 0.6/0.3 = 2, 0.5/0.5 = 1 and 0.35/0.7 = 0.5.
    const CGRColor change =
        e->changeColorFromTargetColor(CGRColorObject::withCGRColor(CGRColorMake(0.6f, 0.5f, 0.35f), kCGRGenericRGBColorSpace));
    EXPECT_FLOAT_EQ(change.red, 2.0f);
    EXPECT_FLOAT_EQ(change.green, 1.0f);
    EXPECT_FLOAT_EQ(change.blue, 0.5f);
    // A centre with no red admits no finite multiplier that reaches the target, so that channel
    // must give 0 instead of infinity.
    e->setValueForKey(colors({CGRColorMake(0, 0.4f, 0.6f, 1)}), "sourceColors");
    EXPECT_EQ(e->changeColorFromTargetColor(CGRColorObject::withCGRColor(CGRColorMake(0.6f, 0.5f, 0.35f),
                                                                         kCGRGenericRGBColorSpace)).red, 0.0f);
    // One component slightly above 1 is enough to make a colour invalid.
    const CGRColorObject bad = CGRColorObject::withCGRColor(CGRColorMake(1.02f, 0.5f, 0.5f), kCGRGenericRGBColorSpace);
    EXPECT_FALSE(ComQuenlarFxCGRReplaceColorEffect::isValidColor(&bad));
    EXPECT_TRUE(ComQuenlarFxCGRReplaceColorEffect::defaultValueForKey("bogus").isNull());

    e->setValueForKey(colors({CGRColorMake(0.2f, 0.4f, 0.6f, 1), CGRColorMake(0.9f, 0.1f, 0.3f, 1)}), "sourceColors");
    e->setValueForKey(fnd::Value(0.35), "sourceColorTolerance");
    e->setValueForKey(fnd::Value(3), "outputMode");
    auto data = fnd::KeyedArchiver::archivedDataWithRootObject(fnd::Value(CGREffectPtr(e)));
    ASSERT_TRUE(data);
    auto back = fnd::KeyedUnarchiver::unarchivedObjectOfClasses(cgr::gradingClasses(), *data)
                    .objectAs<ComQuenlarFxCGRReplaceColorEffect>();
    ASSERT_NE(back, nullptr);
    // The size is asserted before the second element is read. Comparing that element also shows
    // that the order of the source colours survives.
    ASSERT_EQ(back->replaceColors().size(), 2u);
    EXPECT_EQ(back->replaceColors()[1].components, e->replaceColors()[1].components);
    EXPECT_EQ(back->sourceColorTolerance(), 0.35);
    EXPECT_EQ(back->outputMode(), 3);
    // Original and copy run the same arithmetic on the same settings, so the results must be
    // exactly equal and need no tolerance.
    for (float x : {0.1f, 0.5f, 0.9f}) EXPECT_EQ(graded(*back, CGRColorMake(x, x, x)).red, graded(*e, CGRColorMake(x, x, x)).red);
}

TEST_F(AdjustmentTest, HSLCurvesShiftHueAndReadFactorsAtTheShiftedHue) {
    auto e = ComQuenlarFxCGRHSLCurvesEffect::init();
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> d(0.02f, 0.98f);
    for (int i = 0; i < 200; ++i) {  // the default curves change nothing
        const CGRColor c = CGRColorMake(d(rng), d(rng), d(rng));
        const CGRColor out = graded(*e, c);
        EXPECT_NEAR(out.red, c.red, 2e-5);
        EXPECT_NEAR(out.green, c.green, 2e-5);
        EXPECT_NEAR(out.blue, c.blue, 2e-5);
    }
    // Raise the whole hue curve by 0.5: red turns cyan.
    for (const auto& p : e->curveForChannelKey("hueHueChannel")->points()) p->setPoint({p->point().x, 0.5});
    const CGRColor cyan = graded(*e, CGRColorMake(1, 0, 0));
    EXPECT_NEAR(cyan.red, 0, 1e-5);
    EXPECT_NEAR(cyan.green, 1, 1e-5);
    EXPECT_NEAR(cyan.blue, 1, 1e-5);
    // The saturation factor is read at the new hue (0.5): a factor 0 there greys the former reds.
    for (const auto& p : e->curveForChannelKey("hueSatChannel")->points()) p->setPoint({p->point().x, 0.0});
    const CGRColor grey = graded(*e, CGRColorMake(1, 0, 0));
    EXPECT_NEAR(grey.red, grey.blue, 1e-5);
    // The hue shift is still active here. The grey is the HSL lightness of pure red, (1 + 0)/2 =
    // 0.5, whereas an HSV value would give 1.
    EXPECT_NEAR(grey.red, 0.5, 1e-5);

    // 0.9 + 0.3 wraps to 0.2; a tiny negative shift wraps to 0, not 1 (which the conversion turns grey).
    EXPECT_NEAR(ComQuenlarFxCGRHSLCurvesColorTransformer::wrappedHue(1.2f), 0.2f, 1e-6);
    // Adding 1 to -1e-9 in float rounds to exactly 1, so a plain add-one wrap would leave the
    // range that starts at 0 and stops short of 1.
    EXPECT_EQ(ComQuenlarFxCGRHSLCurvesColorTransformer::wrappedHue(-1e-9f), 0.0f);
    const CGRColorObject clear = CGRColorObject::withCGRColor(CGRColorMake(1, 0, 0, 0), kCGRGenericRGBColorSpace);
    // A fully transparent colour has no meaningful position on a curve, so each channel must
    // report no value, even though its red component is 1.
    for (const auto& key : e->channelKeys()) EXPECT_FALSE(e->valueForChannel(key, clear)) << key;
}

}  // namespace
