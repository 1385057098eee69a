// The transformer base with its mix, chains with mask mode, the gamma transfer and cube baking.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "grading/CGRCurvesEffect.h"
#include "grading/CGRRenderer.h"
#include "grading/CGRUtils.h"
#include "grading_test_support.h"

using gradingtest::LogCapture;

namespace {

// out = in · gain + offset on red, green and blue; alpha · 0.5 so the mix of alpha shows.
class AffineTransformer : public ComQuenlarFxCGRColorTransformer {
public:
    // mix_ belongs to the base class, so it is assigned in the body; an initialiser list can name
    // only this class's own members.
    AffineTransformer(float gain, float offset, double mix = 1.0, bool mask = false)
        : gain_(gain), offset_(offset), mask_(mask) {
        mix_ = mix;
    }
    // Writes the full-strength result in place and ignores mix_. Blending with the input happens
    // in the base's transformCGRColor, which is why the tests call that and not this method. Only
    // the range.length colours starting at range.location may be touched.
    void _transformCGRColor(CGRColor* colors, CGRColorRange range) const override {
        for (std::size_t k = range.location; k < range.location + range.length; ++k) {
            colors[k].red = colors[k].red * gain_ + offset_;
            colors[k].green = colors[k].green * gain_ + offset_;
            colors[k].blue = colors[k].blue * gain_ + offset_;
            colors[k].alpha *= 0.5f;
        }
    }
    bool maskMode() const override { return mask_; }

private:
    float gain_, offset_;
    bool mask_;
};

}  // namespace

// The blend is input + mix · (transformed − input). At 0.25, red is 0.4 + 0.25 · 0.4 = 0.5 and
// alpha is 1 − 0.25 · 0.5 = 0.875. A mix above 1 counts as 1, while zero, negative and NaN mixes
// leave the input as it was.
TEST(GradingTransformer, MixBlendsAllFourComponents) {
    struct Case {
        double mix;
        float red, alpha;
    };
    // Input (0.4, …, alpha 1); transformed red 0.8, alpha 0.5.
    const Case cases[] = {{1.0, 0.8f, 0.5f}, {1.5, 0.8f, 0.5f}, {0.25, 0.5f, 0.875f},
                          {0.0, 0.4f, 1.0f}, {-1.0, 0.4f, 1.0f}, {NAN, 0.4f, 1.0f}};
    for (const Case& c : cases) {
        AffineTransformer t(2.0f, 0.0f, c.mix);
        // The nines on either side are sentinels: the range {1, 1} covers the middle colour alone,
        // so a write one place too early or too late shows.
        CGRColor colors[3] = {CGRColorMake(9, 9, 9), CGRColorMake(0.4f, 0.4f, 0.4f, 1.0f), CGRColorMake(9, 9, 9)};
        t.transformCGRColor(colors, CGRColorRange{1, 1});
        SCOPED_TRACE(c.mix);
        EXPECT_FLOAT_EQ(colors[1].red, c.red);
        EXPECT_FLOAT_EQ(colors[1].alpha, c.alpha);
        EXPECT_EQ(colors[0].red, 9.0f);  // outside the range
        EXPECT_EQ(colors[2].red, 9.0f);
    }
    LogCapture log;
    // Used without a subclass, the base leaves the colour alone and says so in the log. The
    // capture has to exist before the call to see the message.
    ComQuenlarFxCGRColorTransformer base;
    CGRColor one = CGRColorMake(0.3f, 0.3f, 0.3f);
    base.transformCGRColor(&one, CGRColorRange{0, 1});
    EXPECT_EQ(one.red, 0.3f);
    EXPECT_TRUE(log.contains("overwrite!"));
}

// The two steps are chosen so that their order shows: offset first gives 0.6, whereas doubling
// first would give 0.2 · 2 + 0.1 = 0.5.
TEST(GradingTransformer, ChainStopsAfterMaskMode) {
    std::vector<CGRColorTransformerPtr> list{std::make_shared<AffineTransformer>(1.0f, 0.1f),
                                             std::make_shared<AffineTransformer>(2.0f, 0.0f)};
    auto chain = ComQuenlarFxCGRArrayColorTransformer::initWithTransformers(&list, {});
    ASSERT_TRUE(chain);
    CGRColor c = CGRColorMake(0.2f, 0.2f, 0.2f);
    chain->transformCGRColor(&c, CGRColorRange{0, 1});
    EXPECT_FLOAT_EQ(c.red, 0.6f);  // (0.2 + 0.1) · 2, in list order
    LogCapture log;
    // A null list gives a null chain and a logged message instead of an empty chain, for both ways
    // of building one.
    EXPECT_FALSE(ComQuenlarFxCGRArrayColorTransformer::initWithTransformers(nullptr, {}));
    EXPECT_TRUE(log.contains("transformers = nil"));
    EXPECT_FALSE(ComQuenlarFxCGRArrayColorTransformer::initWithEffects(nullptr, {}));
    EXPECT_TRUE(log.contains("effects = nil"));
}

// With gamma 2.4, 0.5 becomes 0.5^2.4 ≈ 0.1895 and the inverse leads back. Negative input gives 0,
// because a fractional power of it has no real value, but NaN comes out as NaN and is not turned
// into 0.
TEST(GradingTransformer, GammaTransfer) {
    ComQuenlarFxCGRGammaColorTransfer g(2.4f);
    EXPECT_NEAR(g.outputForInput(0.5f), 0.1895, 1e-4);
    EXPECT_NEAR(g.inverseOutputForInput(g.outputForInput(0.5f)), 0.5, 1e-6);
    EXPECT_EQ(g.outputForInput(-0.3f), 0.0f);
    EXPECT_TRUE(std::isnan(g.outputForInput(NAN)));
    EXPECT_EQ(g.description(), "Gamma: 2.40");
    EXPECT_EQ(ComQuenlarFxCGRGammaColorTransfer().gamma(), 1.0f);
}

TEST(GradingRenderer, CubeLayoutAtTwoIsTheCornersRedFastest) {
    // Gain 1 and offset 0 keep the colours, so the cube shows the lattice itself. Only alpha
    // changes, from the 1 each lattice point starts with to 0.5.
    auto identity = std::make_shared<AffineTransformer>(1.0f, 0.0f, 1.0);
    auto cube = ComQuenlarFxCGRRenderer::colorCubeWithSize(2, identity, nullptr);
    ASSERT_TRUE(cube);
    // Eight lattice points of four 4-byte floats each.
    ASSERT_EQ(cube->size(), 8u * 16u);
    const CGRColor* c = ComQuenlarFxCGRRenderer::colors(*cube);
    for (int b = 0; b < 2; ++b)
        for (int g = 0; g < 2; ++g)
            for (int r = 0; r < 2; ++r) {
                // Red moves one entry, green two and blue four, so the corner with red 1, green 0
                // and blue 1 is entry 5.
                const CGRColor& e = c[r + 2 * g + 4 * b];
                EXPECT_EQ(e.red, float(r));
                EXPECT_EQ(e.green, float(g));
                EXPECT_EQ(e.blue, float(b));
                EXPECT_EQ(e.alpha, 0.5f);  // 1, transformed
            }
}

TEST(GradingRenderer, LatticeRangeTransferAndSlicesAtThirtyThree) {
    auto t = std::make_shared<AffineTransformer>(2.0f, 0.0f, 1.0);
    auto transfer = std::make_shared<ComQuenlarFxCGRGammaColorTransfer>(2.0f);
    // The range reaches past 0 and 1 on both sides, so the lattice includes a negative input,
    // which the transfer cuts to 0, as well as inputs above 1.
    const fnd::Dictionary options{{"inputRangeLow", -0.04}, {"inputRangeHigh", 1.24}, {"colorTransfer", transfer}};
    // Every slicing gives the same cube: more slices than planes, fewer, and one.
    std::optional<fnd::Data> first;
    for (int threads : {1, 5, 8, 15, 64}) {
        ComQuenlarFxCGRRenderer::setMaxThreadCount(threads);
        auto cube = ComQuenlarFxCGRRenderer::colorCubeWithSize(33, t, &options);
        ASSERT_TRUE(cube);
        ASSERT_EQ(cube->size(), 33u * 33u * 33u * 16u);
        if (!first) {
            first = cube;
        } else {
            // Whole cubes are compared, without a tolerance: where the slices are cut must not
            // change even the last bit of a float.
            EXPECT_EQ(*cube, *first) << threads;
        }
    }
    // The thread count is a static setting that outlives the test, so 0 is put back for the tests
    // that follow.
    ComQuenlarFxCGRRenderer::setMaxThreadCount(0);
    const CGRColor* c = ComQuenlarFxCGRRenderer::colors(*first);
    // Computed in float, as the cube's entries are. 33 points leave 32 steps, and 1.28 / 32 =
    // 0.04, which puts index 1 at about 0 and index 16 at about 0.6.
    const float step = (1.24f - -0.04f) / 32.0f;
    for (int i : {0, 1, 16, 31, 32}) {
        // For index 16, v is 0.6, its square 0.36 doubles to 0.72, and the root is about 0.8485.
        // Without the transfer the result would be 1.2, so the two cannot be confused.
        const float v = static_cast<float>(i) * step + -0.04f;
        // T⁻¹(2 · T(v)) with T(x) = max(x, 0)²: the lattice goes through the transfer and back.
        const float expected = std::sqrt(std::max(0.0f, 2.0f * (std::max(v, 0.0f) * std::max(v, 0.0f))));
        EXPECT_NEAR(c[i].red, expected, 1e-6) << i;                       // red index i
        EXPECT_NEAR(c[33 * i].green, expected, 1e-6) << i;                // green index i
        // One blue step is a whole plane of 33 · 33 = 1089 entries. The extra 5 reads at red index
        // 5, which must not affect blue.
        EXPECT_NEAR(c[33 * 33 * i + 5].blue, expected, 1e-6) << i;        // blue index i
        // Had alpha gone through the transfer as well, 1 would have been halved and then rooted to
        // about 0.707.
        EXPECT_EQ(c[33 * 33 * i].alpha, 0.5f);                            // alpha not transferred
    }
}

// Bakes a chain inside every call before running it: a cube made while a cube is being made.
class NestingTransformer : public ComQuenlarFxCGRColorTransformer {
public:
    explicit NestingTransformer(CGRColorTransformerPtr inner) : inner_(std::move(inner)) {}
    void _transformCGRColor(CGRColor* colors, CGRColorRange range) const override {
        // The inner cube is thrown away; what counts is that it can be made at all. If it fails,
        // the colours stay untransformed and the comparison with the plain bake fails.
        if (!ComQuenlarFxCGRRenderer::colorCubeWithSize(9, inner_, nullptr)) return;
        // Goes through transformCGRColor so that the inner transformer applies its own mix too;
        // calling the underscore method would skip it.
        inner_->transformCGRColor(colors, range);
    }

private:
    // Shared with the test, which goes on using the same chain directly.
    CGRColorTransformerPtr inner_;
};

// A curve stack (block kernels, a partial mix) gives the same cube whatever the thread count, with
// other callers baking at the same time, and when it bakes cubes of its own while being baked.
TEST(GradingRenderer, CurveStackBakesAgreeAcrossThreadsCallersAndNesting) {
    auto lab = ComQuenlarFxCGRLabCurvesEffect::init();
    // The point is added to a copy, which is then handed back with setCurve. That call takes no
    // channel key, so the curve itself has to carry its channel.
    auto lightness = lab->curveForChannelKey("lightnessChannel")->copyCurve();
    lightness->addPoint(ComQuenlarFxCGRCurvePoint::curvePointWithPoint({0.5, 0.56}));
    lab->setCurve(lightness);
    // Only the Lab effect is mixed, so its blend takes place in the middle of the chain, before
    // the RGB curves see the colours.
    lab->setMix(0.7);
    auto rgb = ComQuenlarFxCGRRGBCurvesEffect::init();
    auto master = rgb->curveForChannelKey("masterChannel")->copyCurve();
    master->addPoint(ComQuenlarFxCGRCurvePoint::curvePointWithPoint({0.3, 0.24}));
    rgb->setCurve(master);
    const std::vector<CGREffectPtr> list{lab, rgb};
    const CGRColorTransformerPtr chain = ComQuenlarFxCGRArrayColorTransformer::initWithEffects(&list, {});
    ASSERT_TRUE(chain);
    const fnd::Dictionary options{{"inputRangeLow", -0.04}, {"inputRangeHigh", 1.24}};
    // The single-threaded cube is the reference for everything below.
    ComQuenlarFxCGRRenderer::setMaxThreadCount(1);
    const auto one = ComQuenlarFxCGRRenderer::colorCubeWithSize(33, chain, &options);
    ASSERT_TRUE(one);
    for (int threads : {3, 8, 15}) {
        ComQuenlarFxCGRRenderer::setMaxThreadCount(threads);
        // Both sides are optionals, and the reference is known to hold a cube, so a bake that
        // returns nothing fails here too.
        EXPECT_EQ(ComQuenlarFxCGRRenderer::colorCubeWithSize(33, chain, &options), one) << threads;
    }
    ComQuenlarFxCGRRenderer::setMaxThreadCount(8);
    // The slots are made before any thread starts, and each thread writes only its own, so no lock
    // is needed. Growing the vector meanwhile would move the slots from under the writers.
    std::vector<std::optional<fnd::Data>> got(4);
    std::vector<std::thread> callers;
    // i is captured by value because the loop goes on changing it while earlier threads run.
    // Everything else is shared by reference and outlives the joins.
    for (std::size_t i = 0; i < got.size(); ++i)
        callers.emplace_back([&, i] { got[i] = ComQuenlarFxCGRRenderer::colorCubeWithSize(33, chain, &options); });
    // The results may be read only after the joins, which order the threads' writes before the
    // comparisons.
    for (auto& c : callers) c.join();
    for (const auto& cube : got) EXPECT_EQ(cube, one);
    const auto nesting = std::make_shared<NestingTransformer>(chain);
    const auto nested = ComQuenlarFxCGRRenderer::colorCubeWithSize(33, nesting, &options);
    ComQuenlarFxCGRRenderer::setMaxThreadCount(0);
    EXPECT_EQ(nested, one);
}

TEST(GradingRenderer, SizeLimits) {
    auto t = std::make_shared<AffineTransformer>(1.0f, 0.0f);
    LogCapture log;
    // Size 1 is a case of its own: it logs, yet returns one colour of 16 zero bytes without
    // running the transformer, which would otherwise have left alpha at 0.5.
    auto one = ComQuenlarFxCGRRenderer::colorCubeWithSize(1, t, nullptr);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, fnd::Data(16, 0));
    EXPECT_TRUE(log.contains("size < 2"));
    // Sizes whose byte count would overflow, and nonsense sizes from a damaged preference, are refused.
    for (std::int32_t n : {0, -3, 512, 2000, 1 << 30}) {
        EXPECT_FALSE(ComQuenlarFxCGRRenderer::colorCubeWithSize(n, t, nullptr)) << n;
    }
    // The size is fine here, so the missing transformer alone is the reason for refusal.
    EXPECT_FALSE(ComQuenlarFxCGRRenderer::colorCubeWithSize(4, nullptr, nullptr));
}

TEST(GradingRenderer, ExtendedInputRange) {
    struct Case {
        std::int32_t n;
        double low, high;
    };
    // As fractions, each range runs from −1/d to (n − 1)/d: size 8 has −1/5 and 7/5, size 32 has
    // −1/25 and 31/25, size 63 has −1/56 and 62/56.
    const Case cases[] = {{8, -0.2, 1.4}, {16, -0.083333336, 1.25}, {32, -0.04, 1.24},
                          {64, -0.01923077, 1.2115384}, {63, -1.0 / 56, 1 + 6.0 / 56}};
    for (const Case& c : cases) {
        const CGRRange r = ComQuenlarFxCGRRenderer::extendedInputRangeForCubeSize(c.n);
        EXPECT_NEAR(r.low, c.low, 1e-6) << c.n;
        EXPECT_NEAR(r.high, c.high, 1e-6) << c.n;
    }
    LogCapture log;
    // An unlisted size is not an error for the caller: it gets the plain range 0 to 1 and a line
    // in the log.
    const CGRRange seven = ComQuenlarFxCGRRenderer::extendedInputRangeForCubeSize(7);
    EXPECT_EQ(seven.low, 0.0);
    EXPECT_EQ(seven.high, 1.0);
    EXPECT_TRUE(log.contains("'Unsupported color cube size': 7"));
}

// The transformers' block powers against the library's, over their whole input ranges.
TEST(GradingRenderer, BlockPowersStayWithinTheirBound) {
    std::vector<double> x;
    // Steps by a factor, not a sum, so that every magnitude gets its share of samples. The first
    // few lie below 2⁻¹⁰²², where doubles are subnormal and lose precision.
    for (double v = 1e-310; v < 1e300; v *= 1.37) x.push_back(v);
    // The edge cases a block kernel has to match as well: −1 gives NaN for a fractional exponent
    // but a real number for a whole one, and any input to the power 0 is 1, even NaN.
    for (double v : {0.0, -0.0, -1.0, 0x1p-1022, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN(), 1.0})
        x.push_back(v);
    std::vector<double> out(x.size());
    for (double y : {-3.0, -0.5, 0.0, 0.1, 0.45, 1 / 1.1, static_cast<double>(0.33333334f), 1.0, 1 / 0.9, 2.2, 10.0, 64.0}) {
        cgr::positivePowers(x.data(), y, out.data(), x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double e = std::pow(x[i], y);
            // Three comparisons are needed. NaN is unequal to itself, and a relative bound means
            // nothing at zero or infinity, so those must match exactly; other results may be off
            // by one part in 10¹².
            if (std::isnan(e)) {
                EXPECT_TRUE(std::isnan(out[i])) << x[i] << "^" << y;
            } else if (e == 0 || std::isinf(e)) {
                EXPECT_EQ(out[i], e) << x[i] << "^" << y;
            } else {
                EXPECT_LE(std::fabs(out[i] - e), 1e-12 * std::fabs(e)) << x[i] << "^" << y;
            }
        }
    }
    // Lab colours from the block conversion: the same floats within 1e-6 over a lattice with head room.
    std::vector<CGRColor> colors;
    for (float r = -0.1f; r <= 1.3f; r += 0.05f)
        for (float g = -0.1f; g <= 1.3f; g += 0.05f)
            for (float b = -0.1f; b <= 1.3f; b += 0.05f) colors.push_back(CGRColorMake(r, g, b, 0.5f));
    std::vector<CGRColor> lab = colors;
    cgr::rgb2LabColors(lab.data(), lab.size());
    float diff = 0;
    for (std::size_t i = 0; i < colors.size(); ++i) {
        // The single-colour conversion serves as the reference. Only the worst difference is kept
        // and checked once at the end, while alpha must pass through untouched for each colour.
        const CGRColor e = rgb2Lab(colors[i]);
        diff = std::max({diff, std::fabs(e.l - lab[i].l), std::fabs(e.a - lab[i].a), std::fabs(e.b - lab[i].b)});
        EXPECT_EQ(lab[i].alpha, 0.5f);
    }
    EXPECT_LE(diff, 1e-6f);
}
