// Colour-model conversions against Python's colorsys and the published matrices, and the other utilities.
#include <gtest/gtest.h>

#include "foundation/boxed_value.h"

#include <cmath>
#include <sstream>

#include "grading/CGRUtils.h"
#include "grading_test_support.h"

using gradingtest::LogCapture;

namespace {

// Beside primaries, greys and mixed colours, the set has ties for the largest channel (0.6, 0.6,
// 0.2) and for the smallest (0.9, 0.1, 0.3 has none, 1, 0, 0 does), where the choice of hue sector
// could differ between implementations.
const std::vector<CGRColor> kColors = {
    CGRColorMake(1, 0, 0),        CGRColorMake(0, 1, 0),       CGRColorMake(0, 0, 1),
    CGRColorMake(0.5f, 0.5f, 0.5f), CGRColorMake(0, 0, 0),     CGRColorMake(1, 1, 1),
    CGRColorMake(0.2f, 0.4f, 0.6f), CGRColorMake(0.9f, 0.1f, 0.3f), CGRColorMake(0.25f, 0.75f, 0.1f),
    CGRColorMake(0.6f, 0.6f, 0.2f), CGRColorMake(0.05f, 0.3f, 0.3f), CGRColorMake(0.8f, 0.3f, 0.8f),
};

// colorsys's answers for every colour: hls, hsv, and the way back from those.
std::vector<std::vector<double>> colorsysTable() {
    // The stream prints six significant digits, so 0.2f reaches Python as 0.2. The gap to the
    // float is below 1e-7 and disappears in the 1e-6 tolerance.
    std::ostringstream py;
    py << "import colorsys\nfor r,g,b in [";
    for (const auto& c : kColors) py << "(" << c.red << "," << c.green << "," << c.blue << "),";
    // Each output line holds 12 numbers: h, l, s at 0 to 2, H, S, V at 3 to 5, RGB back from HLS
    // at 6 to 8 and RGB back from HSV at 9 to 11.
    py << "]:\n"
          "  h,l,s=colorsys.rgb_to_hls(r,g,b); H,S,V=colorsys.rgb_to_hsv(r,g,b)\n"
          "  print(h,l,s,H,S,V,*colorsys.hls_to_rgb(h,l,s),*colorsys.hsv_to_rgb(H,S,V))\n";
    const std::string path = gradingtest::tempDir() + "/colorsys_reference.py";
    gradingtest::writeText(path, py.str());
    std::vector<std::vector<double>> rows;
    auto out = gradingtest::run("python3 " + path);
    // A failed run gives an empty table, which the caller's size check turns into a test failure.
    if (!out) return rows;
    std::istringstream in(*out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::vector<double> row;
        double v;
        while (ls >> v) row.push_back(v);
        rows.push_back(row);
    }
    return rows;
}

}  // namespace

TEST(GradingColorUtils, HslAndHsvMatchPythonColorsys) {
    if (!gradingtest::haveTool("python3")) GTEST_SKIP() << "python3 not installed";
    const auto rows = colorsysTable();
    // Must stop the test on a mismatch, because the loop indexes rows by the colour's position.
    ASSERT_EQ(rows.size(), kColors.size());
    for (std::size_t k = 0; k < kColors.size(); ++k) {
        const auto& e = rows[k];
        SCOPED_TRACE(k);
        // colorsys orders its result hue, lightness, saturation, so e[1] is compared with
        // lightness and e[2] with saturation.
        const CGRColor hsl = ComQuenlarFxCGRUtils::rgb2hsl(kColors[k]);
        EXPECT_NEAR(hsl.hue, e[0], 1e-6);
        EXPECT_NEAR(hsl.lightness, e[1], 1e-6);
        EXPECT_NEAR(hsl.saturation, e[2], 1e-6);
        const CGRColor hsv = ComQuenlarFxCGRUtils::rgb2hsv(kColors[k]);
        EXPECT_NEAR(hsv.hue, e[3], 1e-6);
        EXPECT_NEAR(hsv.saturation, e[4], 1e-6);
        EXPECT_NEAR(hsv.value, e[5], 1e-6);
        // The way back starts from the values just computed here, and is compared with Python's
        // own round trip rather than with the input colour.
        const CGRColor back1 = ComQuenlarFxCGRUtils::hsl2rgb(hsl);
        const CGRColor back2 = ComQuenlarFxCGRUtils::hsv2rgb(hsv);
        EXPECT_NEAR(back1.red, e[6], 1e-6);
        EXPECT_NEAR(back1.green, e[7], 1e-6);
        EXPECT_NEAR(back1.blue, e[8], 1e-6);
        EXPECT_NEAR(back2.red, e[9], 1e-6);
        EXPECT_NEAR(back2.green, e[10], 1e-6);
        EXPECT_NEAR(back2.blue, e[11], 1e-6);
    }
}

TEST(GradingColorUtils, HueEdgeCases) {
    LogCapture log;
    // Hue 1.0 is outside the HSL sectors: grey, logged. HSV wraps it to red.
    const CGRColor grey = ComQuenlarFxCGRUtils::hsl2rgb(CGRColorMake(1.0f, 1.0f, 0.5f));
    // With saturation 1 and lightness 0.5 the grey base is 0.5 − 1/2 = 0, so this grey is black; a
    // wrapped hue would have given red 1.
    EXPECT_FLOAT_EQ(grey.red, 0.0f);
    EXPECT_FLOAT_EQ(grey.green, 0.0f);
    EXPECT_TRUE(log.contains("Invalid hue1: 1.000000"));
    const CGRColor red = ComQuenlarFxCGRUtils::hsv2rgb(CGRColorMake(1.0f, 1.0f, 1.0f));
    EXPECT_EQ(red.red, 1.0f);
    EXPECT_EQ(red.green, 0.0f);
    // A tiny negative hue wraps to 1.0f in single precision; that is red, not black.
    const CGRColor wrapped = ComQuenlarFxCGRUtils::hsv2rgb(CGRColorMake(-1e-9f, 1.0f, 1.0f, 0.5f));
    EXPECT_EQ(wrapped.red, 1.0f);
    EXPECT_EQ(wrapped.alpha, 0.5f);
    // Not-a-number hues take the logged path instead of an undefined integer conversion.
    const CGRColor nan = ComQuenlarFxCGRUtils::hsv2rgb(CGRColorMake(NAN, 1.0f, 1.0f));
    EXPECT_EQ(nan.red, 0.0f);
    // Black has equal channels and a maximum of 0, so the usual divisions for hue and saturation
    // would be 0/0; both must come out as 0.
    const CGRColor black = ComQuenlarFxCGRUtils::rgb2hsv(CGRColorMake(0, 0, 0));
    EXPECT_EQ(black.hue, 0.0f);
    EXPECT_EQ(black.saturation, 0.0f);
}

TEST(GradingColorUtils, YuvAndYiqUseThePublishedMatrices) {
    // BT.709 luma and the analog U/V scales (Umax 0.436, Vmax 0.615).
    const CGRColor white = ComQuenlarFxCGRUtils::rgb2yuv(CGRColorMake(1, 1, 1, 0.3f));
    EXPECT_NEAR(white.y, 1.0, 1e-6);
    EXPECT_NEAR(white.u, 0.0, 1e-5);
    EXPECT_NEAR(white.v, 0.0, 1e-5);
    EXPECT_EQ(white.alpha, 0.3f);
    // U is a scaled blue minus luma and V a scaled red minus luma, so pure blue and pure red reach
    // the two maxima.
    EXPECT_NEAR(ComQuenlarFxCGRUtils::rgb2yuv(CGRColorMake(0, 0, 1)).u, 0.436, 1e-6);
    EXPECT_NEAR(ComQuenlarFxCGRUtils::rgb2yuv(CGRColorMake(1, 0, 0)).v, 0.615, 1e-6);
    EXPECT_NEAR(ComQuenlarFxCGRUtils::rgb2yuv(CGRColorMake(0, 1, 0)).y, 0.7152, 1e-6);
    // NTSC YIQ: Y = 0.299 R + 0.587 G + 0.114 B; I and Q vanish on greys.
    const CGRColor yiq = ComQuenlarFxCGRUtils::rgb2yiq(CGRColorMake(0.5f, 0.5f, 0.5f));
    EXPECT_NEAR(yiq.y, 0.5, 1e-6);
    EXPECT_NEAR(yiq.i, 0.0, 1e-6);
    EXPECT_NEAR(yiq.q, 0.0, 1e-6);
    for (const auto& c : kColors) {
        // The YUV round trip must close to 1e-4, while the YIQ one is allowed 2e-3 for the
        // rounding in its inverse.
        const CGRColor a = ComQuenlarFxCGRUtils::yuv2rgb(ComQuenlarFxCGRUtils::rgb2yuv(c));
        const CGRColor b = ComQuenlarFxCGRUtils::yiq2rgb(ComQuenlarFxCGRUtils::rgb2yiq(c));
        EXPECT_NEAR(a.red, c.red, 1e-4);
        EXPECT_NEAR(a.green, c.green, 1e-4);
        EXPECT_NEAR(a.blue, c.blue, 1e-4);
        // The inverse YIQ matrix is the published three-digit one.
        EXPECT_NEAR(b.red, c.red, 2e-3);
        EXPECT_NEAR(b.green, c.green, 2e-3);
        EXPECT_NEAR(b.blue, c.blue, 2e-3);
    }
}

TEST(GradingColorUtils, LabFollowsTheLinearSrgbMatrixWithoutWhiteNormalisation) {
    // X, Y, Z of the published linear-sRGB (D65) matrix, used without division by the white point.
    auto reference = [](double r, double g, double b) {
        const double X = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
        const double Y = 0.2126729 * r + 0.7151522 * g + 0.072175 * b;
        const double Z = 0.0193339 * r + 0.119192 * g + 0.9503041 * b;
        // Cube root above the threshold, a straight line below it. The two meet at about 0.2069
        // for t = 0.008856, so there is no jump.
        auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : (903.3 * t + 16) / 116; };
        return std::array<double, 3>{(116 * f(Y) - 16) / 100, 500 * (f(X) - f(Y)) / 200 + 0.5,
                                     200 * (f(Y) - f(Z)) / 200 + 0.5};
    };
    const CGRColor white = rgb2Lab(CGRColorMake(1, 1, 1));
    EXPECT_NEAR(white.l, 1.000, 1e-3);
    // White is not at 0.5 because X is left undivided: X = 0.9505 has cube root 0.9832, and 2.5 ×
    // (0.9832 − 1) + 0.5 = 0.458.
    EXPECT_NEAR(white.a, 0.458, 1e-3);
    EXPECT_NEAR(white.b, 0.471, 1e-3);
    const CGRColor black = rgb2Lab(CGRColorMake(0, 0, 0));
    // For black f gives 16/116 three times, so L is (16 − 16)/100 = 0 and the differences behind a
    // and b cancel to 0.5.
    EXPECT_NEAR(black.l, 0.0, 1e-6);
    EXPECT_NEAR(black.a, 0.5, 1e-6);
    for (const auto& c : kColors) {
        const auto ref = reference(c.red, c.green, c.blue);
        const CGRColor lab = rgb2Lab(c);
        EXPECT_NEAR(lab.l, ref[0], 1e-5);
        EXPECT_NEAR(lab.a, ref[1], 1e-5);
        EXPECT_NEAR(lab.b, ref[2], 1e-5);
        const CGRColor back = Lab2rgb(lab);
        EXPECT_NEAR(back.red, c.red, 1e-4);
        EXPECT_NEAR(back.green, c.green, 1e-4);
        EXPECT_NEAR(back.blue, c.blue, 1e-4);
    }
    // Dark and negative components take the linear branches and come back unchanged.
    for (const CGRColor c : std::vector<CGRColor>{CGRColorMake(0.01f, 0.005f, 0.0f), CGRColorMake(-0.05f, 0.02f, 0.01f)}) {
        // The first colour has Y of about 0.0057, under the 0.008856 threshold; the second has a
        // negative X of about −0.012.
        const CGRColor back = Lab2rgb(rgb2Lab(c));
        EXPECT_NEAR(back.red, c.red, 1e-4);
        EXPECT_NEAR(back.green, c.green, 1e-4);
        EXPECT_NEAR(back.blue, c.blue, 1e-4);
    }
}

TEST(GradingColorUtils, TemperatureTableAndBlend) {
    LogCapture log;
    EXPECT_EQ(ComQuenlarFxCGRUtils::temperatureRow(0)[0], 1000);
    // Rows are 100 K apart: (20000 − 1000) / 100 = 190 is the last index.
    EXPECT_EQ(ComQuenlarFxCGRUtils::temperatureRow(190)[0], 20000);
    const auto white = ComQuenlarFxCGRUtils::rgbColorForTemperature(6600);
    ASSERT_TRUE(white);
    EXPECT_EQ(white->red, 1.0f);
    EXPECT_EQ(white->green, 1.0f);
    EXPECT_EQ(white->blue, 1.0f);
    const auto t6500 = ComQuenlarFxCGRUtils::rgbColorForTemperature(6500);
    // Results are not clamped to 1. The divisor is 252/255, so red is 254/252, about 1.008.
    EXPECT_NEAR(t6500->red, 254.0 / 255 / 0.98823529, 1e-6);
    // 6550 K is the even mix of the 6500 K and 6600 K rows.
    const auto mid = ComQuenlarFxCGRUtils::rgbColorForTemperature(6550);
    EXPECT_NEAR(mid->green, 0.5 * (249.0 + 249.0) / 255 / 0.96862745, 1e-5);
    EXPECT_NEAR(mid->red, 0.5 * (255.0 + 254.0) / 255 / 0.98823529, 1e-5);
    // 20000 is the last row itself, yet it is refused like values outside the table, since a blend
    // takes the row and its successor. NaN and 1e300 have no usable integer index.
    for (double bad : {999.0, 20000.0, double(NAN), 1e300, -5.0}) {
        // Cleared for each value, so an earlier message cannot satisfy the check.
        log.clear();
        EXPECT_FALSE(ComQuenlarFxCGRUtils::rgbColorForTemperature(bad)) << bad;
        EXPECT_TRUE(log.contains("bad index"));
    }
}

TEST(GradingColorUtils, DistanceMixAndMapping) {
    // Alpha does not count towards the distance: these two colours differ in nothing else and are
    // 0 apart.
    EXPECT_EQ(ComQuenlarFxCGRUtils::distanceBetweenColor(CGRColorMake(0, 0, 0, 0), CGRColorMake(0, 0, 0, 1)), 0.0f);
    EXPECT_FLOAT_EQ(ComQuenlarFxCGRUtils::distanceBetweenColor(CGRColorMake(0, 0, 0), CGRColorMake(1, 2, 2)), 3.0f);
    // The amount runs from the first colour to the second, and alpha is mixed like the other
    // channels.
    const CGRColor m = ComQuenlarFxCGRUtils::mixColor(CGRColorMake(0, 0, 0, 0), CGRColorMake(1, 1, 1, 1), 0.25);
    EXPECT_FLOAT_EQ(m.red, 0.25f);
    EXPECT_FLOAT_EQ(m.alpha, 0.25f);
    // Halfway through the source lands halfway through the target: 10 + 0.5 × 100 = 60 and 20 +
    // 0.5 × 200 = 120.
    const CGRPoint p = ComQuenlarFxCGRUtils::mapPoint({0.5, 0.5}, fnd::makeRect(0, 0, 1, 1), fnd::makeRect(10, 20, 100, 200));
    EXPECT_EQ(p, (CGRPoint{60, 120}));
    // A source of width 0 must not cause a division by zero: x falls on the target's origin and
    // the width becomes 0, while the height still scales, 2/10 × 100 = 20.
    const CGRRect r = ComQuenlarFxCGRUtils::mapRect(fnd::makeRect(1, 1, 2, 2), fnd::makeRect(0, 0, 0, 10),
                                                    fnd::makeRect(5, 0, 100, 100));
    EXPECT_EQ(r.origin.x, 5.0);
    EXPECT_EQ(r.size.width, 0.0);
    EXPECT_EQ(r.size.height, 20.0);
    // The result is ascending whatever the search order. The 6 is found at its first place only, 1
    // and not 3, and the absent 9 adds nothing.
    EXPECT_EQ(ComQuenlarFxCGRUtils::indexesOfObjects(std::vector<int>{5, 6, 7, 6}, std::vector<int>{6, 9, 5}),
              (std::vector<std::size_t>{0, 1}));
}

TEST(GradingColorUtils, PeriodicSplineAndColorWheel) {
    // Two points are too few for a closed curve, and a request for 0 samples is refused as well.
    EXPECT_FALSE(ComQuenlarFxCGRUtils::interpolate2DSplineCubicPeriodic({{0, 0}, {1, 0}}, 10));
    EXPECT_FALSE(ComQuenlarFxCGRUtils::interpolate2DSplineCubicPeriodic({{0, 0}, {1, 0}, {0, 1}}, 0));
    // The curve closes by itself, so the first point is not repeated at the end. Sample k lies at
    // t = k/40, which gives each of the four sides 10 samples.
    const auto s = ComQuenlarFxCGRUtils::interpolate2DSplineCubicPeriodic({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 40);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size(), 40u);
    EXPECT_NEAR((*s)[0].x, 0.0, 1e-12);
    EXPECT_NEAR((*s)[0].y, 0.0, 1e-12);
    EXPECT_NEAR((*s)[10].x, 1.0, 1e-9);  // t = 1/4 is the second point with uniform parameters
    EXPECT_NEAR((*s)[10].y, 0.0, 1e-9);

    const auto wheel = ComQuenlarFxCGRUtils::colorWheelWithSize(65, 1.0f);
    ASSERT_TRUE(wheel);
    // Four bytes per pixel, row by row: pixel (32, 32) starts at (32 × 65 + 32) × 4 = 8448.
    auto px = [&](int row, int col) { return &(*wheel)[(static_cast<std::size_t>(row) * 65 + col) * 4]; };
    EXPECT_EQ(px(32, 32)[0], 255);
    EXPECT_EQ(px(32, 32)[1], 255);
    EXPECT_EQ(px(32, 32)[3], 255);
    EXPECT_EQ(px(0, 0)[3], 0);
    // This pixel is exactly 32 from the centre, the full radius, and is already transparent.
    EXPECT_EQ(px(0, 32)[3], 0);
    const std::uint8_t* second = px(1, 32);
    EXPECT_EQ(second[0], 255);
    // One row further in the distance is 31, so saturation is 31/32 and the weaker channels are
    // 255 × 1/32 = 7.97, cut to 7.
    EXPECT_EQ(second[1], 7);
    EXPECT_EQ(second[2], 7);
    EXPECT_EQ(second[3], 255);
    // A size of 1 has radius (1 − 1)/2 = 0, which leaves nothing to scale saturation by.
    EXPECT_FALSE(ComQuenlarFxCGRUtils::colorWheelWithSize(1, 1.0f));
}

TEST(GradingColorUtils, ColorObjects) {
    LogCapture log;
    const CGRColorObject a{{0, 0, 0}, kCGRSRGBColorSpace}, b{{0, 3, 4, 0.5f}, kCGRSRGBColorSpace};
    // The square root of 3² + 4² is 5; the alpha of 0.5 takes no part.
    EXPECT_FLOAT_EQ(ComQuenlarFxCGRUtils::distanceBetweenColor(&a, &b, kCGRSRGBColorSpace), 5.0f);
    // A real distance is never negative, so −1 can stand for a missing colour.
    EXPECT_EQ(ComQuenlarFxCGRUtils::distanceBetweenColor(nullptr, &b, std::nullopt), -1.0f);
    EXPECT_TRUE(log.contains("color1 = nil"));
    EXPECT_EQ(ComQuenlarFxCGRUtils::distanceBetweenColor(&a, nullptr, std::nullopt), -1.0f);
    EXPECT_TRUE(log.contains("color2 = nil"));
    // Two components are not read as grey plus alpha: red comes back as 0 rather than 0.5, and the
    // count is logged.
    const CGRColor grey = ComQuenlarFxCGRUtils::cgrColorWithColorSpace(CGRColorObject{{0.5f, 1.0f}, "gray"}, std::nullopt);
    EXPECT_EQ(grey.red, 0.0f);
    EXPECT_EQ(grey.alpha, 1.0f);
    EXPECT_TRUE(log.contains("'Unsupported number of components': 2"));
    // Without a colour space the entries are tagged generic RGB, and the second argument becomes
    // their alpha. Entry k has hue k/256.
    const auto spectrum = ComQuenlarFxCGRUtils::colorSpectrumGradientWithColorSpace(std::nullopt, 0.5);
    ASSERT_EQ(spectrum.size(), 256u);
    EXPECT_EQ(spectrum[0].components, (std::vector<float>{1, 0, 0, 0.5f}));
    EXPECT_EQ(spectrum[0].colorSpace, kCGRGenericRGBColorSpace);
    EXPECT_NEAR(spectrum[128].components[2], 1.0, 1e-6);  // hue 0.5: cyan
}

TEST(GradingColorUtils, BoxedColors) {
    const fnd::Value boxed = valueWithCGRColor(CGRColorMake(0.1f, 0.2f, 0.3f, 0.4f));
    EXPECT_EQ(cgrColorValue(boxed).blue, 0.3f);
    // Separately boxed colours compare equal by content, not by identity.
    EXPECT_EQ(boxed, valueWithCGRColor(CGRColorMake(0.1f, 0.2f, 0.3f, 0.4f)));
    const CGRColor white = CGRColorMake(1, 1, 1, 1);
    // The bytes are a valid white, but the type tag names another type. Zeros in the result show
    // that the tag is checked before the bytes are used.
    const fnd::Value other(fnd::BoxedValue::valueWithBytes(&white, sizeof white, "{CGPoint=dd}"));
    const CGRColor zero = cgrColorValue(other);
    EXPECT_EQ(zero.red, 0.0f);
    EXPECT_EQ(zero.alpha, 0.0f);
    // A plain number instead of a boxed value also yields the all-zero colour.
    EXPECT_EQ(cgrColorValue(fnd::Value(3.0)).alpha, 0.0f);
}
