// Auto White Balance, Lows Mids Highs and Color LUT: recovered casts, band weights and LUT transforms
// against OpenColorIO, edits with their undo steps, the control surface and archives.
#include <gtest/gtest.h>

#include <OpenColorIO/OpenColorIO.h>
#include <cmath>
#include <cstring>
#include <random>

#include "foundation/archive.h"
#include "grading/CGRAutoWhiteBalanceEffect.h"
#include "grading/CGRColorLUTEffect.h"
#include "grading/CGRLowsMidsHighsEffect.h"
#include "colorlut/LUTReader.h"
#include "osc/CGRController.h"
#include "grading/CGRObject.h"
#include "grading/CGRUtils.h"
#include "grading_fixtures.h"
#include "grading_test_support.h"
#include "ocio_linear.h"

namespace OCIO = OCIO_NAMESPACE;

namespace {

// Archives an adjustment and reads it back. Decoding is limited to the grading classes, as for a
// preset. Null means that archiving failed or that the result is not a T, so callers check for it
// first.
template <class T>
std::shared_ptr<T> roundTrip(const std::shared_ptr<T>& e) {
    auto data = fnd::KeyedArchiver::archivedDataWithRootObject(fnd::Value(CGREffectPtr(e)));
    if (!data) return nullptr;
    return fnd::KeyedUnarchiver::unarchivedObjectOfClasses(cgr::gradingClasses(), *data).template objectAs<T>();
}

// An adjustment read from an archive holding only the base keys.
template <class T>
std::shared_ptr<T> fromBareArchive() {
    // The base class writes just its own keys, directly at the top level and not as a root object.
    // A T that initialises itself from this reader finds none of its own keys, so each of its
    // settings has to come from its default.
    auto bare = std::make_shared<ComQuenlarFxCGREffect>();
    fnd::KeyedArchiver archiver;
    bare->encodeWithCoder(archiver);
    archiver.finishEncoding();
    fnd::KeyedUnarchiver reader(archiver.encodedData());
    auto e = std::make_shared<T>();
    e->initWithCoder(reader);
    return e;
}

// A frame (and pixel reader) the owner hands to the adjustment.
struct FrameOwner : RecordingOwner {
    // Tests replace the bitmap inside this object, so a frame or reader asked for later shows the
    // new picture.
    std::shared_ptr<CGRBitmapObject> frame = std::make_shared<CGRBitmapObject>();
    struct Reader : ComQuenlarFxCGRImagePixelReader {
        // Points into the owner's frame without owning it, so a reader is valid only while that
        // frame object lives.
        const CGRBitmap* bm;
        std::optional<CGRColor> colorAtPosition(CGRPoint p) const override {
            // Positions count y upwards from the bottom edge, while row 0 of the bitmap is the
            // top. In a bitmap 16 high, y = 0 therefore reads row 15. Flooring first keeps
            // positions just below zero out of the first column and row.
            const int x = int(std::floor(p.x)), y = bm->height - 1 - int(std::floor(p.y));
            // Outside the picture there is no colour, which differs from black: a caller can leave
            // such positions out of a mean.
            if (x < 0 || y < 0 || x >= bm->width || y >= bm->height) return std::nullopt;
            return bm->pixel(x, y);
        }
    };
    fnd::Value getCurrentImageWithOptions(const fnd::Dictionary&) override { return fnd::Value(frame); }
    std::shared_ptr<ComQuenlarFxCGRImagePixelReader> getSourcePixelReader(bool) override {
        auto r = std::make_shared<Reader>();
        r->bm = &frame->bitmap;
        return r;
    }
};

using BalanceLutTest = OwnedAdjustmentTest<FrameOwner>;

// A scene of random colours whose channel means are equal, filmed under a cast.
CGRBitmap castScene(CGRColor castGain) {
    // The width must be a multiple of 3, so that every row ends with a complete triple; 63 gives
    // 21 per row. A cut-off triple would make the channel means differ before the cast is applied.
    CGRBitmap bm = CGRBitmap::floatBitmap(63, 48);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.05f, 0.9f);
    float v[3] = {};
    for (int y = 0; y < bm.height; ++y)
        for (int x = 0; x < bm.width; ++x) {
            // Three neighbouring pixels carry the three rotations of one random triple: equal means.
            const int k = x % 3;
            // A new triple is drawn only at the first pixel of three. The array lives outside the
            // loops so that the next two pixels reuse the same values.
            if (k == 0) v[0] = u(rng), v[1] = u(rng), v[2] = u(rng);
            // The cast is applied after the rotation, so the channel means stand in exactly the
            // ratio of castGain. Values can pass 1, as in 0.9 * 1.25 = 1.125, which is why the
            // bitmap holds floats.
            bm.setPixel(x, y, CGRColorMake(v[k] * castGain.red, v[(k + 1) % 3] * castGain.green,
                                           v[(k + 2) % 3] * castGain.blue, 1));
        }
    return bm;
}

TEST_F(BalanceLutTest, GreyWorldRecoversAKnownCast) {
    const CGRColor castGain = CGRColorMake(1.25f, 1.0f, 0.7f);
    owner.frame->bitmap = castScene(castGain);
    auto e = ComQuenlarFxCGRAutoWhiteBalanceEffect::init();
    // The adjustment gets its frame through the owner, so the owner has to be set before an
    // estimate is asked for.
    e->setOwner(&owner);
    step([&] { e->methodPopupAction(1); });
    EXPECT_FALSE(e->autoAdjustBrightness());  // no information yet: off except for the chart method
    step([&] { e->performAutoWhiteBalance(); });
    EXPECT_EQ(owner.undo.undoActionName(), "perform Auto White Balance");
    const fnd::Dictionary gains = *e->whiteBalanceInfoForMethod(1).dictionary();
    // The coefficients undo the cast relative to green: red gets about 1 / 1.25 = 0.8 and blue
    // about 1 / 0.7 = 1.43. Multiplied by the cast, each gives 1.
    EXPECT_NEAR(gains.at("redCoeff").doubleValue() * 1.25, 1.0, 0.01);
    EXPECT_NEAR(gains.at("blueCoeff").doubleValue() * 0.7, 1.0, 0.01);
    e->setValueForKey(fnd::Value(true), "autoAdjustBrightness");  // x = 1: the gains as estimated
    // A grey of 0.5 filmed under the cast is (0.625, 0.5, 0.35), and the gains bring its channels
    // back to 0.5.
    const CGRColor grey = graded(*e, CGRColorMake(0.5f * 1.25f, 0.5f, 0.5f * 0.7f));
    EXPECT_NEAR(grey.red / 0.5f, 1.0, 0.01);
    EXPECT_NEAR(grey.blue / 0.5f, 1.0, 0.01);

    // Means (0.2, 0.4, 0.1): gains (2, 1, 4); with x = 0 they become (0.5, 0.25, 1).
    CGRBitmap flat = CGRBitmap::floatBitmap(2, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) flat.setPixel(x, y, CGRColorMake(0.2f, 0.4f, 0.1f, 1));
    const auto g = ComQuenlarFxCGRAutoWhiteBalanceEffect::analyzeImageGrayWorld(&flat);
    ASSERT_TRUE(g);
    // Each gain is the green mean divided by the channel's own: 0.4 / 0.2 = 2 and 0.4 / 0.1 = 4.
    // As floats these three values differ only by powers of two, so the quotients are exact and
    // can be compared tightly.
    EXPECT_DOUBLE_EQ(g->at("redCoeff").doubleValue(), 2.0);
    EXPECT_DOUBLE_EQ(g->at("blueCoeff").doubleValue(), 4.0);
    step([&] { e->setWhiteBalanceInfo(fnd::Value(*g), 1); });
    e->setValueForKey(fnd::Value(false), "autoAdjustBrightness");
    const CGRColor one = graded(*e, CGRColorMake(1, 1, 1));
    // Grading white shows the gains themselves. With auto brightness off they are divided by the
    // largest, 4, so no channel is raised: (2, 1, 4) becomes (0.5, 0.25, 1).
    EXPECT_FLOAT_EQ(one.red, 0.5f);
    EXPECT_FLOAT_EQ(one.green, 0.25f);
    EXPECT_FLOAT_EQ(one.blue, 1.0f);
    gradingtest::LogCapture log;
    EXPECT_FALSE(ComQuenlarFxCGRAutoWhiteBalanceEffect::analyzeImageGrayWorld(nullptr));
    EXPECT_TRUE(log.contains("bitmap = nil"));
}

TEST_F(BalanceLutTest, PickWhiteRecoversTheCastAndHandlesEdgesAndZeroChannels) {
    CGRBitmap bm = CGRBitmap::floatBitmap(16, 16);
    std::mt19937 rng(2);
    // The noise is small against the tolerance of 0.01. It makes single pixels differ, while the
    // mean around the picked point stays near (0.5, 0.4, 0.25).
    std::normal_distribution<float> n(0, 0.002f);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) bm.setPixel(x, y, CGRColorMake(0.5f + n(rng), 0.4f + n(rng), 0.25f + n(rng), 1));
    owner.frame->bitmap = bm;
    auto e = ComQuenlarFxCGRAutoWhiteBalanceEffect::init();
    e->setOwner(&owner);
    step([&] { e->pickColorAtLocation({8, 8}); });
    EXPECT_EQ(owner.undo.undoActionName(), "perform Auto White Balance");
    // x = 0: the white becomes a grey of its largest channel; x = 1: (1, 1, 1).
    const CGRColor w0 = graded(*e, CGRColorMake(0.5f, 0.4f, 0.25f));
    // The ratios are compared and not the levels, because in this mode only the neutrality of the
    // result is of interest here.
    EXPECT_NEAR(w0.green / w0.red, 1.0, 0.01);
    EXPECT_NEAR(w0.blue / w0.red, 1.0, 0.01);
    e->setValueForKey(fnd::Value(true), "autoAdjustBrightness");
    const CGRColor w1 = graded(*e, CGRColorMake(0.5f, 0.4f, 0.25f));
    // With auto brightness on, the picked white is divided by itself, so all three channels reach
    // 1.
    for (float v : {w1.red, w1.green, w1.blue}) EXPECT_NEAR(v, 1.0, 0.01);

    // At the corner only the 9 existing neighbours count.
    owner.frame->bitmap.setPixel(0, 15, CGRColorMake(0.9f, 0.9f, 0.9f, 1));
    // Position (0, 0) is the lower left corner, which is bitmap row 15, where the bright pixel was
    // just set.
    e->pickColorAtLocation({0, 0});
    const CGRColor picked = cgrColorValue(e->whiteBalanceInfoForMethod(0).dictionary()->at("colorWhiteReference"));
    // One bright pixel and eight ordinary ones give (0.9 + 8 * 0.5) / 9 = 0.544. Had the positions
    // outside the picture counted as black, the mean would be clearly lower.
    EXPECT_NEAR(picked.red, (0.9 + 8 * 0.5) / 9, 0.01);
    // The canvas's mouse-up picks at its input-image point; a mouse-down picks nothing.
    ComQuenlarFxOSCEvent canvas;
    canvas.setLocationInInputImage({8, 8});
    canvas.eventType = kOSCEventLeftMouseDown;
    e->handleOSCEvent(canvas);
    // Read after the mouse-down and compared with the corner's colour: the reference must still be
    // the earlier pick, although the event already carries a new location.
    const fnd::Value atCorner = e->whiteBalanceInfoForMethod(0);
    EXPECT_EQ(cgrColorValue(atCorner.dictionary()->at("colorWhiteReference")).red, picked.red);
    canvas.eventType = kOSCEventLeftMouseUp;
    e->handleOSCEvent(canvas);
    const CGRColor centre = cgrColorValue(e->whiteBalanceInfoForMethod(0).dictionary()->at("colorWhiteReference"));
    // The noisy grey around (8, 8) has no bright pixel, so a red near 0.5 shows that the mouse-up
    // replaced the corner pick of 0.544.
    EXPECT_NEAR(centre.red, 0.5, 0.01);
    EXPECT_NEAR(centre.blue, 0.25, 0.01);

    // A white without green: green stays as it is instead of becoming infinite.
    e->setWhiteBalanceInfo(fnd::Value(fnd::Dictionary{{"colorWhiteReference", valueWithCGRColor(CGRColorMake(0.5f, 0, 0.25f))}}), 0);
    // Auto brightness is still on, so red becomes 0.5 / 0.5 = 1. Green has a reference of 0 to
    // divide by, and is passed through unchanged.
    const CGRColor z = graded(*e, CGRColorMake(0.5f, 0.3f, 0.25f));
    EXPECT_FLOAT_EQ(z.green, 0.3f);
    EXPECT_FLOAT_EQ(z.red, 1.0f);
}

TEST_F(BalanceLutTest, WhiteBalanceDefaultsMethodsResetAndArchive) {
    auto e = ComQuenlarFxCGRAutoWhiteBalanceEffect::init();
    e->setOwner(&owner);
    EXPECT_EQ(e->method(), 0u);
    EXPECT_FALSE(e->autoAdjustBrightness());
    EXPECT_EQ(e->autoAdjustBrightnessStrength(), 100.0f);
    // Without any white balance information the colour passes through exactly, so a newly added
    // adjustment does not alter the picture.
    EXPECT_EQ(graded(*e, CGRColorMake(0.3f, 0.6f, 0.9f)).green, 0.6f);
    EXPECT_TRUE(e->usesOSC());

    step([&] { e->methodPopupAction(2); });
    EXPECT_TRUE(e->autoAdjustBrightness());  // the chart method starts with auto brightness
    EXPECT_EQ(owner.undo.undoActionName(), "change Auto White Balance Method");
    // Information is stored for the two other methods while the chart method is selected. The
    // dictionary for method 0 is empty but still counts as information, which the reset below
    // makes visible.
    e->setWhiteBalanceInfo(fnd::Value(fnd::Dictionary{{"redCoeff", fnd::Value(2.0)}}), 1);
    e->setWhiteBalanceInfo(fnd::Value(fnd::Dictionary{}), 0);
    step([&] { e->methodPopupAction(1); });
    EXPECT_TRUE(e->autoAdjustBrightness());  // the method has information: left as it was
    step([&] { e->resetAutoWhiteBalance(); });
    EXPECT_EQ(owner.undo.undoActionName(), "reset Auto White Balance");
    // The reset clears the selected method, 1, and leaves the information of method 0 in place.
    // Each method keeps its own.
    EXPECT_TRUE(e->whiteBalanceInfoForMethod(1).isNull());
    EXPECT_FALSE(e->whiteBalanceInfoForMethod(0).isNull());

    // A stored adjustment without a strength reads the default 100 % (not 1 %).
    auto bare = fromBareArchive<ComQuenlarFxCGRAutoWhiteBalanceEffect>();
    EXPECT_EQ(bare->autoAdjustBrightnessStrength(), 100.0f);

    // The chart method: estimate through the adjustment, archive and copy keep the calibration.
    auto cal = std::make_shared<ComQuenlarFxCGRXriteColorCheckerPPCalibration>();
    // For the chart method the information is a calibration object, where the other two methods
    // store a dictionary.
    e->setWhiteBalanceInfo(fnd::Value(cal), 2);
    e->setValueForKey(fnd::Value(2), "method");
    e->setValueForKey(fnd::Value(55.0), "autoAdjustBrightnessStrength");
    e->performAutoWhiteBalance();  // no template: the estimate fails, the calibration is stored again
    ASSERT_TRUE(e->calibration());
    // The adjustment ends up with a calibration object of its own, not the one passed in, so later
    // changes to cal do not reach it.
    EXPECT_NE(e->calibration(), cal);
    auto back = roundTrip(e);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->method(), 2u);
    EXPECT_EQ(back->autoAdjustBrightnessStrength(), 55.0f);
    // Strength and method are set to values other than their defaults of 100 and 0 before
    // archiving, so reading them back shows that they were stored.
    EXPECT_TRUE(back->calibration());
    auto copy = std::static_pointer_cast<ComQuenlarFxCGRAutoWhiteBalanceEffect>(e->copyEffect());
    // A copy must not share its calibration with the original, or calibrating one adjustment would
    // change the other.
    EXPECT_NE(copy->calibration(), e->calibration());
}

TEST_F(BalanceLutTest, LowsMidsHighsWeightsAndBands) {
    struct W {
        double y, l, m, h;
    };
    // Each row is a luma followed by its low, mid and high weights, which add up to 1. Up to 0.5
    // the lows follow 1 - sin(pi * y), as in 1 - 0.7071 = 0.2929 at 0.25. Below 0 everything
    // counts as lows. Above 1 the curves run on: mids turn negative and highs pass 1, with the sum
    // still 1.
    for (const W& w : std::vector<W>{{0, 1, 0, 0}, {0.0625, 0.8049, 0.1951, 0}, {0.25, 0.2929, 0.5028, 0.2043},
                                     {0.5, 0, 0.4793, 0.5207}, {1, 0, 0, 1}, {1.5, 0, -0.3289, 1.3289}, {-0.3, 1, 0, 0}}) {
        double l, m, h;
        ComQuenlarFxCGRLowsMidsHighsTransformer::weightsForLuma(w.y, l, m, h);
        EXPECT_NEAR(l, w.l, 1e-4) << w.y;
        EXPECT_NEAR(m, w.m, 1e-4) << w.y;
        EXPECT_NEAR(h, w.h, 1e-4) << w.y;
    }
    auto band = [](const char* ch, double v) {
        // All four channels are present and zero, so the one set afterwards is the only offset at
        // work.
        fnd::Dictionary d{{"red", fnd::Value(0.0)}, {"green", fnd::Value(0.0)}, {"blue", fnd::Value(0.0)}, {"luma", fnd::Value(0.0)}};
        d[ch] = fnd::Value(v);
        return fnd::Value(d);
    };
    struct Case {
        const char* key;
        const char* channel;
        double value;
        float in, out;
    };
    // Black has only low weight and white only high weight. An offset therefore arrives in full at
    // its own end, 0 + 0.1 and 1 - 0.1, and does nothing at the other.
    for (const Case& c : std::vector<Case>{{"lowsValues", "luma", 0.1, 0, 0.1f},
                                           {"lowsValues", "luma", 0.1, 1, 1},
                                           {"highsValues", "luma", -0.1, 1, 0.9f},
                                           {"highsValues", "luma", -0.1, 0, 0}}) {
        auto e = ComQuenlarFxCGRLowsMidsHighsEffect::init();
        e->setValueForKey(band(c.channel, c.value), c.key);
        const CGRColor o = graded(*e, CGRColorMake(c.in, c.in, c.in));
        EXPECT_NEAR(o.red, c.out, 1e-6) << c.key << " " << c.in;
        EXPECT_NEAR(o.blue, c.out, 1e-6) << c.key << " " << c.in;
    }
    auto e = ComQuenlarFxCGRLowsMidsHighsEffect::init();
    e->setValueForKey(band("red", 0.2), "midsValues");
    // At 0.5 the mids weigh 0.4793, so an offset of 0.2 on red gives 0.5959.
    EXPECT_NEAR(graded(*e, CGRColorMake(0.5f, 0.5f, 0.5f)).red, 0.5 + 0.2 * 0.4793, 1e-4);
    // At black and white the mid weight is exactly 0, so the values are compared without
    // tolerance.
    EXPECT_EQ(graded(*e, CGRColorMake(0, 0, 0)).red, 0.0f);
    EXPECT_EQ(graded(*e, CGRColorMake(1, 1, 1)).red, 1.0f);
}

TEST_F(BalanceLutTest, LowsMidsHighsCubeAgreesWithOpenColorIO) {
    auto e = ComQuenlarFxCGRLowsMidsHighsEffect::init();
    auto d = [](double r, double g, double b, double l) {
        return fnd::Value(fnd::Dictionary{{"red", fnd::Value(r)}, {"green", fnd::Value(g)}, {"blue", fnd::Value(b)}, {"luma", fnd::Value(l)}});
    };
    // The offsets differ in sign and size between bands and channels, so a band or channel taken
    // for another shows up in the comparison.
    e->setValueForKey(d(0.05, -0.02, 0.03, 0.04), "lowsValues");
    e->setValueForKey(d(-0.03, 0.06, 0.0, -0.02), "midsValues");
    e->setValueForKey(d(0.02, 0.0, -0.05, -0.06), "highsValues");
    // An edge of 17 gives steps of 1/16, which a float holds exactly. The colours tested below
    // therefore hit the lattice points without rounding.
    const int n = 17;
    const auto text = e->exportToCubeFormatWithSize(n, nullptr);
    ASSERT_TRUE(text);
    const std::string path = gradingtest::tempDir() + "/lmh.cube";
    gradingtest::writeText(path, *text);
    OcioLinear ocio(path);
    ASSERT_TRUE(ocio.ok()) << ocio.error();
    // At the lattice OpenColorIO's trilinear look-up returns the stored entries: the band weights themselves.
    for (int b = 0; b < n; b += 3)
        for (int g = 0; g < n; g += 2)
            for (int r = 0; r < n; ++r) {
                // Every third blue and every second green plane is enough: 6 * 9 * 17 = 918
                // points, with the full range along red. The tolerance of 1e-5 covers the rounding
                // of the numbers written to the text file.
                const float x[3] = {float(r) / (n - 1), float(g) / (n - 1), float(b) / (n - 1)};
                const CGRColor want = graded(*e, CGRColorMake(x[0], x[1], x[2]));
                const auto got = ocio.apply(x[0], x[1], x[2]);
                ASSERT_NEAR(got[0], want.red, 1e-5);
                ASSERT_NEAR(got[1], want.green, 1e-5);
                ASSERT_NEAR(got[2], want.blue, 1e-5);
            }
}

TEST_F(BalanceLutTest, LowsMidsHighsResetsControlSurfaceAndArchive) {
    auto e = ComQuenlarFxCGRLowsMidsHighsEffect::init();
    e->setOwner(&owner);
    for (const char* k : {"lowsValues", "midsValues", "highsValues"}) EXPECT_TRUE(e->isDefaultForKey(k));
    const fnd::Dictionary mids{{"red", fnd::Value(0.1)}, {"green", fnd::Value(0.2)}, {"blue", fnd::Value(0.3)}, {"luma", fnd::Value(0.4)}};
    e->setValueForKey(fnd::Value(mids), "midsValues");
    // Only the named channel of the band is reset: luma goes to 0 while green keeps its 0.2.
    step([&] { EXPECT_TRUE(e->resetParts({"luma"}, "midsValues")); });
    EXPECT_EQ(e->midsValues().at("luma").doubleValue(), 0.0);
    EXPECT_EQ(e->midsValues().at("green").doubleValue(), 0.2);
    // The number of reports is kept to show that a reset without effect tells the owner nothing.
    const std::size_t steps = owner.reports.size();
    EXPECT_FALSE(e->resetForKey("lowsValues", "Lows"));  // already default: no undo step
    EXPECT_EQ(owner.reports.size(), steps);

    auto event = [](const char* device, int section, int button) {
        return fnd::Dictionary{{"iohidDeviceClassName", fnd::Value(device)}, {"sectionNo", fnd::Value(section)},
                               {"eventType", fnd::Value("eventButtonReleased")}, {"buttonNo", fnd::Value(button)}};
    };
    // Three events that must be declined: another device, and sections 0 and 4 of the right one. A
    // declined event returns false and, as the red value below shows, changes nothing.
    EXPECT_FALSE(e->handleIOHIDEvent(event("OtherDevice", 2, 2)));
    EXPECT_FALSE(e->handleIOHIDEvent(event("ComQuenlarFxTangentRippleIOHIDDevice", 0, 2)));
    EXPECT_FALSE(e->handleIOHIDEvent(event("ComQuenlarFxTangentRippleIOHIDDevice", 4, 2)));
    EXPECT_EQ(e->midsValues().at("red").doubleValue(), 0.1);
    // Section 2 of the surface stands for the mids, so releasing this button resets that whole
    // band.
    EXPECT_TRUE(e->handleIOHIDEvent(event("ComQuenlarFxTangentRippleIOHIDDevice", 2, 2)));
    EXPECT_TRUE(e->isDefaultForKey("midsValues"));

    e->setValueForKey(fnd::Value(mids), "highsValues");
    e->setValueForKey(fnd::Value(0.25), "transitionBalance");
    auto back = roundTrip(e);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->highsValues().at("luma").doubleValue(), 0.4);
    EXPECT_EQ(back->transitionBalance(), 0.25);
    // The transformer keeps the balance in a form of its own: the adjustment's 0.25 appears there
    // as 0.5. The two fields have the same name but must not be exchanged directly.
    EXPECT_EQ(ComQuenlarFxCGRLowsMidsHighsTransformer::initWithCGRLowsMidsHighsEffect(*back)->transitionBalance, 0.5);
    auto bare = fromBareArchive<ComQuenlarFxCGRLowsMidsHighsEffect>();
    EXPECT_EQ(graded(*bare, CGRColorMake(0.2f, 0.5f, 0.8f)).green, 0.5f);  // missing bands: no offsets
}

// A 9-edge cube of a smooth colour transform, written as a .cube file.
std::string writeCube() {
    // Has to agree with the LUT_3D_SIZE in the header line, and the divisor 8.0 below is n - 1, so
    // that the lattice runs from 0 to exactly 1.
    const int n = 9;
    std::string text = "LUT_3D_SIZE 9\n";
    char line[96];
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r) {
                // Red runs fastest and blue slowest, as the .cube format demands.
                const double x = r / 8.0, y = g / 8.0, z = b / 8.0;
                // Each output mixes two inputs with different weights, so exchanged axes or
                // channels cannot give the same cube. The weights add up to 1 in each line, so the
                // entries stay between 0 and 1.
                std::snprintf(line, sizeof line, "%.6f %.6f %.6f\n", 0.8 * x + 0.2 * y * y, std::sqrt(y) * 0.9 + 0.1 * z,
                              z * z * 0.7 + 0.3 * x);
                text += line;
            }
    const std::string path = gradingtest::tempDir() + "/lut3d.cube";
    gradingtest::writeText(path, text);
    return path;
}

TEST_F(BalanceLutTest, ColorLUTCubeAroundGammaAgreesWithOpenColorIO) {
    const std::string path = writeCube();
    auto lut = ComQuenlarLUTReader::importColorLutWithURL(path);
    ASSERT_TRUE(lut);
    // Type 2 is the cube; the one-dimensional table tested further down is type 1.
    ASSERT_EQ(lut->lutType(), 2);
    auto e = ComQuenlarFxCGRColorLUTEffect::init();
    e->setOwner(&owner);
    step([&] { e->applyLUT(lut); });
    EXPECT_EQ(owner.undo.undoActionName(), "Apply LUT");
    const std::string id = lut->uuid();
    EXPECT_TRUE(e->doesUseLUT(&id));
    // Asking about no LUT is answered with false, even though the adjustment has one.
    EXPECT_FALSE(e->doesUseLUT(nullptr));

    // OpenColorIO: x^(1/gamma), the file with trilinear interpolation, then x^gamma.
    auto group = OCIO::GroupTransform::Create();
    auto to = OCIO::ExponentTransform::Create();
    // 2.4 is the gamma that the adjustment starts with, since the test never sets one. The fourth
    // exponent belongs to alpha, and 1 leaves it alone.
    const double inv[4] = {1 / 2.4, 1 / 2.4, 1 / 2.4, 1}, fwd[4] = {2.4, 2.4, 2.4, 1};
    to->setValue(inv);
    auto file = OCIO::FileTransform::Create();
    file->setSrc(path.c_str());
    file->setInterpolation(OCIO::INTERP_LINEAR);
    auto back = OCIO::ExponentTransform::Create();
    back->setValue(fwd);
    group->appendTransform(to), group->appendTransform(file), group->appendTransform(back);
    // A raw config adds no colour management of its own. Optimisation is off so that the three
    // steps run as written, not merged or replaced by faster approximations that would use up the
    // tolerance.
    auto cpu = OCIO::Config::CreateRaw()->getProcessor(group)->getOptimizedCPUProcessor(
        OCIO::BIT_DEPTH_F32, OCIO::BIT_DEPTH_F32, OCIO::OPTIMIZATION_NONE);

    auto t = e->createColorTransformerWithOptions({});
    ASSERT_TRUE(t);
    std::mt19937 rng(11);
    // The range reaches below 0 and above 1 on purpose, so the treatment of colours outside the
    // cube is compared as well as the interpolation within it.
    std::uniform_real_distribution<float> u(-0.1f, 1.2f);
    for (int i = 0; i < 400; ++i) {
        float p[3] = {u(rng), u(rng), u(rng)};
        CGRColor c = CGRColorMake(p[0], p[1], p[2], 0.5f);
        t->transformCGRColor(&c, {0, 1});
        // Works in place: p holds the input until here and the reference result afterwards, so the
        // colour has to be built from p before this call.
        cpu->applyRGB(p);
        ASSERT_NEAR(c.red, p[0], 1e-5) << i;
        ASSERT_NEAR(c.green, p[1], 1e-5) << i;
        ASSERT_NEAR(c.blue, p[2], 1e-5) << i;
        ASSERT_EQ(c.alpha, 0.5f);  // the cube keeps the input alpha
    }
    step([&] { e->applyLUT(nullptr); });
    // Applying null removes the LUT. An adjustment without one offers no transformer, so callers
    // have to expect null here.
    EXPECT_FALSE(e->createColorTransformerWithOptions({}));
}

TEST_F(BalanceLutTest, ColorLUTTablesEdgesAndArchive) {
    // Packs colours as the tables store them, four floats or 16 bytes per entry. The length checks
    // further down count in the same unit.
    auto bytes = [](std::vector<CGRColor> v) {
        fnd::Data d(v.size() * 16);
        std::memcpy(d.data(), v.data(), d.size());
        return d;
    };
    const CGRColor k = CGRColorMake(0, 0, 0, 1), w = CGRColorMake(1, 1, 1, 1);
    auto e = ComQuenlarFxCGRColorLUTEffect::init();
    // 1-D identity of two entries: unchanged up to rounding, alpha 1, negatives 0.
    e->applyLUT(ComQuenlarColor1DLUT::initWithLutData(bytes({k, w}), 2, "ramp"));
    auto t1 = e->createColorTransformerWithOptions({});
    ASSERT_TRUE(t1);
    // Negative blue and an alpha of 0.2 are chosen to show two differences from the input: the
    // table clips blue to 0 and sets alpha to 1, where the cube keeps alpha.
    CGRColor c = CGRColorMake(0.25f, 0.5f, -0.3f, 0.2f);
    t1->transformCGRColor(&c, {0, 1});
    EXPECT_NEAR(c.red, 0.25f, 1e-5);
    EXPECT_NEAR(c.green, 0.5f, 1e-5);
    EXPECT_EQ(c.blue, 0.0f);
    EXPECT_EQ(c.alpha, 1.0f);
    // Identity cube of edge 2: back to itself; above 1 takes the last lattice value.
    std::vector<CGRColor> cube;
    // Eight corners in the order of a cube file, with red running fastest. Each entry equals its
    // own position, which makes the cube an identity.
    for (int b = 0; b < 2; ++b)
        for (int g = 0; g < 2; ++g)
            for (int r = 0; r < 2; ++r) cube.push_back(CGRColorMake(float(r), float(g), float(b), 1));
    e->applyLUT(ComQuenlarColor3DLUT::initWithLutData(bytes(cube), 2, "identity"));
    auto t3 = e->createColorTransformerWithOptions({});
    ASSERT_TRUE(t3);
    CGRColor cs[2] = {CGRColorMake(0.25f, 0.5f, 0.75f, 0.3f), CGRColorMake(1.5f, -0.2f, 0, 1)};
    // The range covers both colours, starting at 0 with a length of 2. The second one lies outside
    // the cube: red 1.5 ends at 1 and green -0.2 at 0.
    t3->transformCGRColor(cs, {0, 2});
    EXPECT_NEAR(cs[0].red, 0.25f, 1e-5);
    EXPECT_NEAR(cs[0].blue, 0.75f, 1e-5);
    EXPECT_EQ(cs[0].alpha, 0.3f);
    EXPECT_NEAR(cs[1].red, 1.0f, 1e-6);
    EXPECT_EQ(cs[1].green, 0.0f);

    // Mix 0.5 blends the result over the input; the LUT survives the archive.
    e->setValueForKey(fnd::Value(1.8), "gamma");
    auto back = roundTrip(e);
    ASSERT_NE(back, nullptr);
    // 1.8 differs from the default of 2.4, so it must have come from the archive.
    EXPECT_EQ(back->gamma(), 1.8);
    ASSERT_TRUE(back->lut());
    // The identifier survives the archive, so the decoded adjustment still refers to the same LUT.
    // A copied adjustment, by contrast, is checked for having a LUT object of its own.
    EXPECT_EQ(back->lutUUID(), e->lutUUID());
    EXPECT_TRUE(back->createColorTransformerWithOptions({}));
    auto copy = std::static_pointer_cast<ComQuenlarFxCGRColorLUTEffect>(e->copyEffect());
    EXPECT_NE(copy->lut(), e->lut());

    // A one-entry table cannot make splines; data of the wrong length makes no transformer either.
    struct RawLUT : ComQuenlarColorLUT {
        // Type, size and data are set independently, so the size can contradict the length of the
        // data.
        int type, size;
        fnd::Data data;
        RawLUT(int t, int n, fnd::Data d) : type(t), size(n), data(std::move(d)) {}
        int lutType() const override { return type; }
        int lutSize() const override { return size; }
        const fnd::Data& lutData() const override { return data; }
    };
    struct Bad {
        int type, size;
        fnd::Data data;
        // A piece of the log message expected for this case, which tells the different refusals
        // apart.
        const char* log;
    };
    // The numbers in the messages are entries, bytes present and bytes needed. Three entries need
    // 3 * 16 = 48 bytes and a cube of edge 2 needs 8 * 16 = 128, but both get the 32 bytes of two
    // colours. The first case has the right length and fails only later, with one entry being too
    // few for a spline.
    for (const Bad& b : {Bad{1, 1, bytes({w}), "Exception"}, Bad{1, 3, bytes({k, w}), "1D lut: 3, 32, 48"},
                         Bad{2, 2, bytes({k, w}), "2, 32, 128"}, Bad{0, 2, bytes({k, w}), "Unknown lut type"}}) {
        gradingtest::LogCapture log;
        // The LUT is placed directly into the stored information, so the faulty table is first
        // examined when a transformer is requested.
        e->setColorLutInfo({{"lutObject", fnd::Value(std::make_shared<RawLUT>(b.type, b.size, b.data))}});
        EXPECT_FALSE(e->createColorTransformerWithOptions({})) << b.log;
        EXPECT_TRUE(log.contains(b.log)) << b.log;
    }
    auto bare = fromBareArchive<ComQuenlarFxCGRColorLUTEffect>();
    // With no keys of its own in the archive the adjustment falls back to gamma 2.4 and has no
    // LUT.
    EXPECT_EQ(bare->gamma(), 2.4);
    EXPECT_FALSE(bare->lut());
}

}  // namespace
