// RGB Curves and Lab Curves, the curve adjustment base, and an adjustment's Cube LUT text read back by
// OpenColorIO.
#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <sstream>
#include <thread>

#include "grading/CGRCurvesEffect.h"
#include "grading/CGRUtils.h"
#include "grading_fixtures.h"
#include "grading_test_support.h"

using gradingtest::LogCapture;

namespace {

CGRColor through(const ComQuenlarFxCGREffect& e, CGRColor c) {
    e.transformCGRColor(&c, CGRColorRange{0, 1});
    return c;
}

// Installs a copy of a channel's curve with one more point.
void raise(ComQuenlarFxCGRCurvesEffect& e, const std::string& channel, CGRPoint p) {
    auto copy = e.curveForChannelKey(channel)->copyCurve();
    copy->addPoint(ComQuenlarFxCGRCurvePoint::curvePointWithPoint(p));
    e.setCurve(copy);
}

}  // namespace

TEST(GradingCurvesEffect, RgbCurves) {
    auto e = ComQuenlarFxCGRRGBCurvesEffect::init();
    EXPECT_EQ(e->title(), "RGB Curves");
    EXPECT_EQ(e->curvesArray().size(), 4u);
    EXPECT_EQ(e->curvesArray()[0]->title(), "Luma");
    for (const auto& c : e->curvesArray()) EXPECT_EQ(c->delegate(), e.get());
    const CGRColor in = CGRColorMake(0.2f, 0.5f, 0.8f, 0.7f);
    const CGRColor same = through(*e, in);
    EXPECT_NEAR(same.red, 0.2f, 1e-6);
    EXPECT_NEAR(same.blue, 0.8f, 1e-6);
    EXPECT_EQ(same.alpha, 0.7f);

    // A raised master point brightens all three alike; the channel curves then act on their own component.
    raise(*e, "masterChannel", {0.5, 0.6});
    const CGRColor grey = through(*e, CGRColorMake(0.5f, 0.5f, 0.5f));
    EXPECT_NEAR(grey.red, 0.6, 1e-3);
    EXPECT_NEAR(grey.green, 0.6, 1e-3);
    EXPECT_NEAR(grey.blue, 0.6, 1e-3);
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
    EXPECT_FALSE(e->valueForChannel("redChannel", transparent));
    const CGRColorObject pick{{0.2f, 0.4f, 0.6f, 1.0f}, kCGRSRGBColorSpace};
    EXPECT_NEAR(*line->valueForChannel("masterChannel", pick), 0.2126 * 0.2 + 0.7152 * 0.4 + 0.0722 * 0.6, 1e-6);
    EXPECT_NEAR(*line->valueForChannel("greenChannel", pick), 0.4, 1e-4);
    EXPECT_FALSE(line->valueForChannel("aChannel", pick));
}

TEST(GradingCurvesEffect, LabCurves) {
    auto e = ComQuenlarFxCGRLabCurvesEffect::init();
    EXPECT_EQ(e->title(), "Lab Curves");
    for (const CGRColor c : std::vector<CGRColor>{CGRColorMake(0.2f, 0.5f, 0.8f), CGRColorMake(0.9f, 0.1f, 0.05f),
                                                  CGRColorMake(0.02f, 0.01f, 0.0f)}) {
        const CGRColor o = through(*e, c);
        EXPECT_NEAR(o.red, c.red, 1e-4);
        EXPECT_NEAR(o.green, c.green, 1e-4);
        EXPECT_NEAR(o.blue, c.blue, 1e-4);
    }
    const CGRColorObject white{{1, 1, 1, 1}, kCGRSRGBColorSpace};
    EXPECT_NEAR(*e->valueForChannel("lightnessChannel", white), 1.0, 1e-4);
    EXPECT_NEAR(*e->valueForChannel("aChannel", white), 0.458, 1e-3);

    // Lowering lightness darkens without moving a* and b*.
    raise(*e, "lightnessChannel", {0.6, 0.4});
    const CGRColor in = CGRColorMake(0.4f, 0.3f, 0.2f);
    const CGRColor out = through(*e, in);
    const CGRColor labIn = rgb2Lab(in), labOut = rgb2Lab(out);
    EXPECT_LT(labOut.l, labIn.l);
    EXPECT_NEAR(labOut.a, labIn.a, 1e-4);
    EXPECT_NEAR(labOut.b, labIn.b, 1e-4);
}

TEST(GradingCurvesEffect, SetCurveMovesTheDelegateAndUndoes) {
    registerTestClasses();
    RecordingOwner owner;
    owner.undo.setGroupsByEvent(false);
    auto e = ComQuenlarFxCGRRGBCurvesEffect::init();
    e->setOwner(&owner);
    auto old = e->curveForChannelKey("redChannel");
    auto copy = old->copyCurve();
    owner.undo.beginUndoGrouping();
    e->setCurve(copy);
    owner.undo.endUndoGrouping();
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
    EXPECT_EQ(e->curveForChannelKey("redChannel"), old);
    EXPECT_EQ(old->delegate(), e.get());

    // A copy of the adjustment owns copies of the curves; editing them reaches nobody else.
    auto twin = std::static_pointer_cast<ComQuenlarFxCGRRGBCurvesEffect>(e->copyEffect());
    auto twinRed = twin->curveForChannelKey("redChannel");
    EXPECT_NE(twinRed, old);
    EXPECT_EQ(twinRed->delegate(), twin.get());
    const auto before = owner.reports.size();
    twinRed->points()[0]->setPoint({0.0, 0.1});
    EXPECT_EQ(owner.reports.size(), before);
    LogCapture log;
    EXPECT_FALSE(e->curveForChannelKey(static_cast<const std::string*>(nullptr)));
    EXPECT_TRUE(log.contains("channel key = nil"));
}

TEST(GradingCubeExport, IdentityAtTwoAndTheTransferLine) {
    registerTestClasses();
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
    EXPECT_EQ(gamma->rfind("# Gamma: 2.40\n# Version: 1.0\n\nLUT_3D_SIZE 2\n", 0), 0u);
    LogCapture log;
    EXPECT_FALSE(identity->exportToCubeFormatWithSize(0, nullptr));
    EXPECT_TRUE(log.contains("data = nil"));
}

TEST(GradingCubeExport, OpenColorIOReadsTheEffectsTransformAtLatticePoints) {
    if (!gradingtest::haveTool("ociochecklut")) GTEST_SKIP() << "ociochecklut not installed";
    auto e = ComQuenlarFxCGRRGBCurvesEffect::init();
    raise(*e, "masterChannel", {0.4, 0.55});
    raise(*e, "greenChannel", {0.7, 0.6});
    e->setMix(0.8);
    const int n = 17;
    const auto text = e->exportToCubeFormatWithSize(n, nullptr);
    ASSERT_TRUE(text);
    const std::string path = gradingtest::tempDir() + "/rgbcurves.cube";
    gradingtest::writeText(path, *text);
    // Expected: the effect's own transform applied to each lattice colour, not the baked cube.
    const auto transformer = e->createColorTransformerWithOptions({});
    ASSERT_TRUE(transformer);
    for (int r : {0, 3, 8, 16})
        for (int g : {0, 5, 11, 16})
            for (int b : {0, 7, 16}) {
                std::ostringstream cmd;
                cmd.precision(9);
                cmd << "ociochecklut " << path << " " << r / 16.0 << " " << g / 16.0 << " " << b / 16.0;
                const auto out = gradingtest::run(cmd.str());
                ASSERT_TRUE(out) << cmd.str();
                std::istringstream in(*out);
                double o[3] = {NAN, NAN, NAN};
                in >> o[0] >> o[1] >> o[2];
                CGRColor expected = CGRColorMake(float(r / 16.0), float(g / 16.0), float(b / 16.0));
                transformer->transformCGRColor(&expected, CGRColorRange{0, 1});
                EXPECT_NEAR(o[0], expected.red, 1e-4) << cmd.str();
                EXPECT_NEAR(o[1], expected.green, 1e-4) << cmd.str();
                EXPECT_NEAR(o[2], expected.blue, 1e-4) << cmd.str();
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
                auto transformer = e->createColorTransformerWithOptions({});
                std::fill(colors.begin(), colors.end(), CGRColorMake(0.5f, 0.5f, 0.5f));
                transformer->transformCGRColor(colors.data(), CGRColorRange{0, colors.size()});
                // Every snapshot is one whole curve: 0.5 or the raised 0.5 + k/100 of some edit.
                EXPECT_GE(colors[17].red, 0.499f);
                EXPECT_EQ(colors[17].red, colors[200].red);
            }
        });
    }
    for (int k = 1; k <= 40; ++k) {
        auto copy = e->curveForChannelKey("masterChannel")->copyCurve();
        copy->points().size() > 2 ? copy->points()[1]->setPoint({0.5, 0.5 + k / 100.0})
                                  : (copy->addPoint(ComQuenlarFxCGRCurvePoint::curvePointWithPoint({0.5, 0.51})),
                                     CGRPoint{});
        e->setCurve(copy);
    }
    stop = true;
    for (auto& t : renderers) t.join();
    EXPECT_NEAR(through(*e, CGRColorMake(0.5f, 0.5f, 0.5f)).red, 0.9, 1e-3);
}
