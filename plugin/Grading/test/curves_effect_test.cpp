// RGB Curves and Lab Curves, the curve adjustment base, and an adjustment's Cube LUT text read back by
// OpenColorIO.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <sstream>
#include <thread>

#include "grading/CGRCurvesEffect.h"
#include "grading/CGRUtils.h"
#include "grading_fixtures.h"
#include "grading_test_support.h"
#include "ocio_linear.h"

using gradingtest::LogCapture;

namespace {

// Sends colours through the curve adjustments and compares the results with values worked out by
// hand, with an exported cube read back by OpenColorIO, and with snapshots taken on other threads.
// Curves are edited by copying one, changing the copy and installing it with setCurve, which also
// moves the delegate and records the undo step. Rendering goes through a transformer or directly
// through the effect, and both change colours in place. The cube tests write text to a temporary
// file, because OpenColorIO loads it from a path.
CGRColor through(const ComQuenlarFxCGREffect& e, CGRColor c) {
    e.transformCGRColor(&c, CGRColorRange{0, 1});
    return c;
}

// Installs a copy of a channel's curve with one more point.
void raise(ComQuenlarFxCGRCurvesEffect& e, const std::string& channel, CGRPoint p) {
    // The curve in use is left untouched and the changed copy replaces it as a whole.
    auto copy = e.curveForChannelKey(channel)->copyCurve();
    // A curve refuses a second point at an x it already has, so p.x must be new to the channel.
    copy->addPoint(ComQuenlarFxCGRCurvePoint::curvePointWithPoint(p));
    e.setCurve(copy);
}

}  // namespace

TEST(GradingCurvesEffect, RgbCurves) {
    auto e = ComQuenlarFxCGRRGBCurvesEffect::init();
    EXPECT_EQ(e->title(), "RGB Curves");
    EXPECT_EQ(e->curvesArray().size(), 4u);
    EXPECT_EQ(e->curvesArray()[0]->title(), "Luma");
    // The effect is the delegate of its curves, which is how a later change to a point reaches it
    // and its owner.
    for (const auto& c : e->curvesArray()) EXPECT_EQ(c->delegate(), e.get());
    const CGRColor in = CGRColorMake(0.2f, 0.5f, 0.8f, 0.7f);
    const CGRColor same = through(*e, in);
    EXPECT_NEAR(same.red, 0.2f, 1e-6);
    EXPECT_NEAR(same.blue, 0.8f, 1e-6);
    // Alpha is compared exactly, because the curves leave it alone.
    EXPECT_EQ(same.alpha, 0.7f);

    // A raised master point brightens all three alike; the channel curves then act on their own component.
    raise(*e, "masterChannel", {0.5, 0.6});
    const CGRColor grey = through(*e, CGRColorMake(0.5f, 0.5f, 0.5f));
    EXPECT_NEAR(grey.red, 0.6, 1e-3);
    EXPECT_NEAR(grey.green, 0.6, 1e-3);
    EXPECT_NEAR(grey.blue, 0.6, 1e-3);
    // This point sits at 0.6, not 0.5, because the master curve runs first: grey 0.5 becomes 0.6,
    // and the blue curve then turns 0.6 into 0.3. Red has no point of its own and stays at 0.6.
    raise(*e, "blueChannel", {0.6, 0.3});
    const CGRColor tinted = through(*e, CGRColorMake(0.5f, 0.5f, 0.5f));
    EXPECT_NEAR(tinted.red, 0.6, 1e-3);
    EXPECT_NEAR(tinted.blue, 0.3, 1e-3);
    // Outside 0 … 1 the curves continue straight instead of clipping.
    auto line = ComQuenlarFxCGRRGBCurvesEffect::init();
    const CGRColor wide = through(*line, CGRColorMake(-0.3f, 1.6f, 1.0f));
    EXPECT_NEAR(wide.red, -0.3, 1e-6);
    EXPECT_NEAR(wide.green, 1.6, 1e-6);

    const CGRColorObject transparent{{0.5f, 0.5f, 0.5f, 0.0f}, kCGRSRGBColorSpace};
    // A fully transparent colour has no value to show on a curve, so the result is empty and not
    // 0.
    EXPECT_FALSE(e->valueForChannel("redChannel", transparent));
    const CGRColorObject pick{{0.2f, 0.4f, 0.6f, 1.0f}, kCGRSRGBColorSpace};
    // The master channel reports the weighted sum of the components as they are stored, with no
    // conversion to linear light: 0.0425 + 0.2861 + 0.0433 = 0.3719.
    EXPECT_NEAR(*line->valueForChannel("masterChannel", pick), 0.2126 * 0.2 + 0.7152 * 0.4 + 0.0722 * 0.6, 1e-6);
    EXPECT_NEAR(*line->valueForChannel("greenChannel", pick), 0.4, 1e-4);
    // This key belongs to the Lab adjustment. A channel that the effect does not have gives an
    // empty result.
    EXPECT_FALSE(line->valueForChannel("aChannel", pick));
}

TEST(GradingCurvesEffect, LabCurves) {
    auto e = ComQuenlarFxCGRLabCurvesEffect::init();
    EXPECT_EQ(e->title(), "Lab Curves");
    for (const CGRColor c : std::vector<CGRColor>{CGRColorMake(0.2f, 0.5f, 0.8f), CGRColorMake(0.9f, 0.1f, 0.05f),
                                                  CGRColorMake(0.02f, 0.01f, 0.0f)}) {
        // With untouched curves the colour goes to Lab and back, so this measures the error of the
        // round trip. The samples include a saturated red and a near-black with no blue at all.
        const CGRColor o = through(*e, c);
        EXPECT_NEAR(o.red, c.red, 1e-4);
        EXPECT_NEAR(o.green, c.green, 1e-4);
        EXPECT_NEAR(o.blue, c.blue, 1e-4);
    }
    const CGRColorObject white{{1, 1, 1, 1}, kCGRSRGBColorSpace};
    EXPECT_NEAR(*e->valueForChannel("lightnessChannel", white), 1.0, 1e-4);
    // White is neutral, so its a* is zero, and the channel places that zero at 0.458 and not in
    // the middle. Lightness is scaled so that white is 1.
    EXPECT_NEAR(*e->valueForChannel("aChannel", white), 0.458, 1e-3);

    // Lowering lightness darkens without moving a* and b*.
    raise(*e, "lightnessChannel", {0.6, 0.4});
    const CGRColor in = CGRColorMake(0.4f, 0.3f, 0.2f);
    const CGRColor out = through(*e, in);
    // Both colours are converted back to Lab because the red, green and blue of a darker colour
    // all differ. rgb2Lab returns the same struct, read here through its l, a and b members.
    const CGRColor labIn = rgb2Lab(in), labOut = rgb2Lab(out);
    EXPECT_LT(labOut.l, labIn.l);
    EXPECT_NEAR(labOut.a, labIn.a, 1e-4);
    EXPECT_NEAR(labOut.b, labIn.b, 1e-4);
}

TEST(GradingCurvesEffect, SetCurveMovesTheDelegateAndUndoes) {
    registerTestClasses();
    RecordingOwner owner;
    // No event loop runs in this test, so grouping by event is turned off and setCurve is wrapped
    // in an explicit undo group.
    owner.undo.setGroupsByEvent(false);
    auto e = ComQuenlarFxCGRRGBCurvesEffect::init();
    e->setOwner(&owner);
    auto old = e->curveForChannelKey("redChannel");
    auto copy = old->copyCurve();
    owner.undo.beginUndoGrouping();
    e->setCurve(copy);
    owner.undo.endUndoGrouping();
    // The replaced curve loses its delegate, so later edits to it are no longer reported as
    // changes to this effect.
    EXPECT_EQ(old->delegate(), nullptr);
    EXPECT_EQ(copy->delegate(), e.get());
    EXPECT_EQ(e->curveForChannelKey("redChannel"), copy);
    ASSERT_EQ(owner.reports.size(), 1u);
    EXPECT_EQ(owner.reports[0].key, "_curves.redChannel");

    // A drag on the installed curve is reported, not registered.
    copy->points()[1]->setPoint({1.0, 0.8});
    EXPECT_EQ(owner.reports.size(), 2u);
    EXPECT_EQ(owner.undo.undoCount(), 1u);
    owner.undo.undo();
    // Undo puts the very same curve object back, not an equal copy, and the effect becomes its
    // delegate again.
    EXPECT_EQ(e->curveForChannelKey("redChannel"), old);
    EXPECT_EQ(old->delegate(), e.get());

    // A copy of the adjustment owns copies of the curves; editing them reaches nobody else.
    auto twin = std::static_pointer_cast<ComQuenlarFxCGRRGBCurvesEffect>(e->copyEffect());
    auto twinRed = twin->curveForChannelKey("redChannel");
    EXPECT_NE(twinRed, old);
    EXPECT_EQ(twinRed->delegate(), twin.get());
    // Undoing may add reports of its own, so the count is taken here and compared after the twin
    // is edited.
    const auto before = owner.reports.size();
    twinRed->points()[0]->setPoint({0.0, 0.1});
    EXPECT_EQ(owner.reports.size(), before);
    LogCapture log;
    // The cast selects the overload that takes a pointer, since a bare nullptr could also be
    // converted to a std::string.
    EXPECT_FALSE(e->curveForChannelKey(static_cast<const std::string*>(nullptr)));
    EXPECT_TRUE(log.contains("channel key = nil"));
}

TEST(GradingCubeExport, IdentityAtTwoAndTheTransferLine) {
    registerTestClasses();
    // A gain of 1.0 leaves colours unchanged, so the rows are the lattice positions themselves.
    // Size 2 gives 2 × 2 × 2 = 8 rows, with red changing fastest and blue slowest.
    auto identity = TestGainEffect::make("Id", 1.0);
    const auto text = identity->exportToCubeFormatWithSize(2, nullptr);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "# Version: 1.0\n"
              "\n"
              "LUT_3D_SIZE 2\n"
              "0.000000 0.000000 0.000000\n"
              "1.000000 0.000000 0.000000\n"
              "0.000000 1.000000 0.000000\n"
              "1.000000 1.000000 0.000000\n"
              "0.000000 0.000000 1.000000\n"
              "1.000000 0.000000 1.000000\n"
              "0.000000 1.000000 1.000000\n"
              "1.000000 1.000000 1.000000\n");
    const fnd::Dictionary withGamma{{"colorTransfer", ComQuenlarFxCGRGammaColorTransfer::initWithGamma(2.4f)}};
    const auto gamma = identity->exportToCubeFormatWithSize(2, &withGamma);
    ASSERT_TRUE(gamma);
    // rfind with position 0 can only match at the start, so this checks the opening lines and
    // their order: the gamma line comes before the version.
    EXPECT_EQ(gamma->rfind("# Gamma: 2.40\n# Version: 1.0\n\nLUT_3D_SIZE 2\n", 0), 0u);
    LogCapture log;
    // A cube of size 0 has no data, so no text is returned.
    EXPECT_FALSE(identity->exportToCubeFormatWithSize(0, nullptr));
    EXPECT_TRUE(log.contains("data = nil"));
}

// The cube (red fastest) at a point, trilinearly, inputs clamped to the lattice.
CGRColor trilinear(const CGRColor* c, int n, float r, float g, float b) {
    float p[3] = {r, g, b};
    int i0[3], i1[3];
    float f[3];
    for (int k = 0; k < 3; ++k) {
        // Scales to lattice steps. With n = 17, 0.55 becomes 8.8: lower index 8, upper index 9 and
        // fraction 0.8.
        float x = std::clamp(p[k], 0.0f, 1.0f) * float(n - 1);
        i0[k] = std::min(int(x), n - 1);
        // At an input of 1 the lower index is already n - 1. The limit keeps the upper one inside
        // the cube, and the fraction is 0 there.
        i1[k] = std::min(i0[k] + 1, n - 1);
        f[k] = x - float(i0[k]);
    }
    CGRColor out{};
    // The bits of corner choose the lower or upper neighbour: 1 for red, 2 for green, 4 for blue.
    // Corner 5 is upper red, lower green and upper blue, with weight f[0] × (1 - f[1]) × f[2]. The
    // eight weights add up to 1.
    for (int corner = 0; corner < 8; ++corner) {
        int ir = corner & 1 ? i1[0] : i0[0], ig = corner & 2 ? i1[1] : i0[1], ib = corner & 4 ? i1[2] : i0[2];
        float w = (corner & 1 ? f[0] : 1 - f[0]) * (corner & 2 ? f[1] : 1 - f[1]) * (corner & 4 ? f[2] : 1 - f[2]);
        // One step in green skips n entries and one in blue skips n × n, which is 289 for n = 17.
        const CGRColor& e = c[ir + n * ig + n * n * ib];
        out.red += w * e.red, out.green += w * e.green, out.blue += w * e.blue;
    }
    return out;
}

TEST(GradingCubeExport, OpenColorIOReadsTheSameCubeAtRandomPoints) {
    auto e = ComQuenlarFxCGRRGBCurvesEffect::init();
    raise(*e, "masterChannel", {0.4, 0.55});
    raise(*e, "greenChannel", {0.7, 0.6});
    // A mix below 1 blends the graded colour with the input, so the exported cube has to contain
    // the blend too.
    e->setMix(0.8);
    const int n = 17;
    const auto text = e->exportToCubeFormatWithSize(n, nullptr);
    ASSERT_TRUE(text);
    const std::string path = gradingtest::tempDir() + "/rgbcurves.cube";
    gradingtest::writeText(path, *text);
    const auto cube = e->colorCubeWithSize(n, nullptr);
    ASSERT_TRUE(cube);
    // Views the cube's bytes as colours without copying them, so cube must stay alive for as long
    // as c is used.
    const CGRColor* c = reinterpret_cast<const CGRColor*>(cube->data());
    OcioLinear ocio(path);
    ASSERT_TRUE(ocio.ok()) << ocio.error();
    // Random points, between lattice points and outside the cube, where the layout of the text shows.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-0.2f, 1.2f);
    for (int i = 0; i < 300; ++i) {
        const float r = u(rng), g = u(rng), b = u(rng);
        const auto got = ocio.apply(r, g, b);
        const CGRColor want = trilinear(c, n, r, g, b);
        // The text keeps six decimals, so rounding moves a lattice value by at most 5e-7, well
        // within this tolerance.
        EXPECT_NEAR(got[0], want.red, 1e-5) << r << " " << g << " " << b;
        EXPECT_NEAR(got[1], want.green, 1e-5) << r << " " << g << " " << b;
        EXPECT_NEAR(got[2], want.blue, 1e-5) << r << " " << g << " " << b;
    }
}

// At lattice points OpenColorIO must give what the effect's own transform computes, independently
// of how the cube was baked.
TEST(GradingCubeExport, OpenColorIOReadsTheEffectsTransformAtLatticePoints) {
    auto e = ComQuenlarFxCGRRGBCurvesEffect::init();
    raise(*e, "masterChannel", {0.4, 0.55});
    raise(*e, "greenChannel", {0.7, 0.6});
    e->setMix(0.8);
    const int n = 17;
    const auto text = e->exportToCubeFormatWithSize(n, nullptr);
    ASSERT_TRUE(text);
    // The file name differs from the other cube test's, so neither test reads the other's cube.
    const std::string path = gradingtest::tempDir() + "/rgbcurves-lattice.cube";
    gradingtest::writeText(path, *text);
    OcioLinear ocio(path);
    ASSERT_TRUE(ocio.ok()) << ocio.error();
    const auto transformer = e->createColorTransformerWithOptions({});
    ASSERT_TRUE(transformer);
    // The indices include both ends of each axis, and the inner ones differ between axes. Swapped
    // axes would therefore give a different colour, for example at (3, 5, 7).
    for (int r : {0, 3, 8, 16})
        for (int g : {0, 5, 11, 16})
            for (int b : {0, 7, 16}) {
                // Divides by n - 1 because the lattice includes both 0 and 1: index 8 of 17 is 8 /
                // 16 = 0.5. Such inputs fall on stored entries, so interpolation plays no part.
                const float x = float(r) / float(n - 1), y = float(g) / float(n - 1), z = float(b) / float(n - 1);
                const auto got = ocio.apply(x, y, z);
                CGRColor want = CGRColorMake(x, y, z);
                transformer->transformCGRColor(&want, CGRColorRange{0, 1});
                EXPECT_NEAR(got[0], want.red, 1e-4) << r << " " << g << " " << b;
                EXPECT_NEAR(got[1], want.green, 1e-4) << r << " " << g << " " << b;
                EXPECT_NEAR(got[2], want.blue, 1e-4) << r << " " << g << " " << b;
            }
}

TEST(GradingCurvesEffect, RenderThreadsSeeWholeCurvesWhileTheMainThreadEdits) {
    auto e = ComQuenlarFxCGRRGBCurvesEffect::init();
    std::atomic<bool> stop{false};
    std::vector<std::thread> renderers;
    for (int t = 0; t < 3; ++t) {
        renderers.emplace_back([&] {
            std::vector<CGRColor> colors(256, CGRColorMake(0.5f, 0.5f, 0.5f));
            while (!stop.load()) {
                // A new transformer on each pass picks up whichever curve is installed at that
                // moment.
                auto transformer = e->createColorTransformerWithOptions({});
                // The transform works in place, so the colours are reset. Otherwise each pass
                // would grade the result of the one before.
                std::fill(colors.begin(), colors.end(), CGRColorMake(0.5f, 0.5f, 0.5f));
                transformer->transformCGRColor(colors.data(), CGRColorRange{0, colors.size()});
                // Every snapshot is one whole curve: 0.5 or the raised 0.5 + k/100 of some edit.
                EXPECT_GE(colors[17].red, 0.499f);
                // Equal inputs far apart in the block must give equal outputs. A curve swapped in
                // halfway through would make them differ.
                EXPECT_EQ(colors[17].red, colors[200].red);
            }
        });
    }
    for (int k = 1; k <= 40; ++k) {
        auto copy = e->curveForChannelKey("masterChannel")->copyCurve();
        // The first pass finds two points and adds one at 0.51, and later passes move that point
        // up to 0.5 + 40 / 100 = 0.9. The CGRPoint{} after the comma replaces the result of
        // addPoint, giving the second branch a type that fits the first.
        copy->points().size() > 2 ? copy->points()[1]->setPoint({0.5, 0.5 + k / 100.0})
                                  : (copy->addPoint(ComQuenlarFxCGRCurvePoint::curvePointWithPoint({0.5, 0.51})),
                                     CGRPoint{});
        // The copy is finished before it is installed, so the renderers cannot see a half-edited
        // curve.
        e->setCurve(copy);
    }
    stop = true;
    // The threads hold references to e and stop, so they must end before these locals go away.
    // Destroying a thread that is not joined would also terminate the program.
    for (auto& t : renderers) t.join();
    EXPECT_NEAR(through(*e, CGRColorMake(0.5f, 0.5f, 0.5f)).red, 0.9, 1e-3);
}
