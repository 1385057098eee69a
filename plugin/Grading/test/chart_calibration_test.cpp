// Colour-chart calibration on a synthetic ColorChecker filmed under a known cast, with perspective and
// noise: patch masks, orientation, the recovered correction judged in CIELAB, failures and archives.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "appkit/AppKitScript.h"
#include "appkit/NSCursor.h"
#include "appkit/NSEvent.h"
#include "appkit/NSImage.h"
#include "foundation/archive.h"
#include "foundation/files.h"
#include "gl/CGL.h"
#include "gl/Framebuffer.h"
#include "grading/CGRCurve.h"
#include "osc/CGRController.h"
#include "scripted_ui.h"
#include "grading/CGRAutoWhiteBalanceEffect.h"
#include "grading/CGRObject.h"
#include "grading/CGRXriteColorCheckerPPCalibration.h"
#include "grading_fixtures.h"
#include "grading_test_support.h"

namespace {

using Calibration = ComQuenlarFxCGRXriteColorCheckerPPCalibration;

// CIELAB of an sRGB colour (D65), written from the published sRGB and CIE definitions.
std::array<double, 3> lab(CGRColor c) {
    // Values at or below 0.04045 take the straight part of the curve. That includes negative ones,
    // which a correction can produce, so pow does not get a negative base.
    auto lin = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    const double r = lin(c.red), g = lin(c.green), b = lin(c.blue);
    const double X = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
    const double Y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
    const double Z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
    // The two branches meet at the threshold: the cube root of 216/24389 is 6/29 = 0.2069, and the
    // straight part gives (8 + 16) / 116 = 0.2069.
    auto f = [](double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; };
    // The divisors are the sums of the three matrix rows, 0.95047, 1 and 1.08883, so white (1, 1,
    // 1) gives fx = fy = fz = 1 and lands on L = 100, a = b = 0.
    const double fx = f(X / 0.95047), fy = f(Y / 1.0), fz = f(Z / 1.08883);
    return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

// The plain Euclidean distance between the two colours in CIELAB. The tests take less than 2 as
// corrected.
double deltaE(CGRColor a, CGRColor b) {
    const auto p = lab(a), q = lab(b);
    return std::hypot(std::hypot(p[0] - q[0], p[1] - q[1]), p[2] - q[2]);
}

// The cast the chart is filmed under: a little crosstalk between the channels, then a per-channel
// power and gain (the form a tone curve per channel followed by a matrix can undo).
CGRColor cast(CGRColor c) {
    // The weights of each mix add up to 1, so a grey passes this step unchanged and gets its tint
    // from the powers and gains after it. White becomes 1.10, 1, 0.72: red goes above 1, which the
    // float bitmap can hold.
    const double r = 0.96 * c.red + 0.04 * c.green, g = c.green, b = 0.03 * c.green + 0.97 * c.blue;
    return CGRColorMake(float(1.10 * std::pow(r, 1.1)), float(std::pow(g, 0.95)), float(0.72 * std::pow(b, 1.05)), 1);
}

// 3×3 homography taking the unit square (u right, v down the chart) onto the corners P0…P3.
std::array<double, 9> homography(const std::array<CGRPoint, 4>& P) {
    const double U[4] = {0, 1, 1, 0}, V[4] = {0, 0, 1, 1};
    double A[8][9] = {};
    for (int i = 0; i < 4; ++i) {
        double* r1 = A[2 * i];
        double* r2 = A[2 * i + 1];
        const double x = P[std::size_t(i)].x, y = P[std::size_t(i)].y;
        // From x = (h0·u + h1·v + h2) / (h6·u + h7·v + 1), multiplied out so that it is linear in
        // h. Each corner gives one such row for x and one for y, so four corners fix the eight
        // unknowns. The ninth column is the right-hand side.
        double a[9] = {U[i], V[i], 1, 0, 0, 0, -U[i] * x, -V[i] * x, x};
        double b[9] = {0, 0, 0, U[i], V[i], 1, -U[i] * y, -V[i] * y, y};
        std::copy(a, a + 9, r1), std::copy(b, b + 9, r2);
    }
    for (int c = 0; c < 8; ++c) {
        // The row with the largest entry in the column is moved up before dividing. This is needed
        // from the first column on: corner P0 has u = 0 and v = 0, so A[0][0] starts as 0.
        int p = c;
        for (int r = c + 1; r < 8; ++r)
            if (std::abs(A[r][c]) > std::abs(A[p][c])) p = r;
        std::swap(A[c], A[p]);
        // The column is cleared above the pivot as well as below it. At the end the left part is
        // diagonal, and each unknown is one division with no back substitution.
        for (int r = 0; r < 8; ++r) {
            if (r == c) continue;
            const double f = A[r][c] / A[c][c];
            for (int k = c; k < 9; ++k) A[r][k] -= f * A[c][k];
        }
    }
    std::array<double, 9> h{};
    for (int i = 0; i < 8; ++i) h[std::size_t(i)] = A[i][8] / A[i][i];
    // A homography is fixed only up to a common factor, so the last entry is set to 1. The
    // equations above already assume this.
    h[8] = 1;
    return h;
}

// The matrix of cofactors, transposed and divided by the determinant. A zero determinant is not
// checked for, so the corners given to homography must span a real quadrilateral.
std::array<double, 9> inverse(const std::array<double, 9>& m) {
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
    const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    return {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
            (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
            (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
}

// Canonical pose: P0 top left, P1 top right, P2 bottom right, P3 bottom left (y up), with perspective.
const std::array<CGRPoint, 4> kCorners = {CGRPoint{110, 400}, CGRPoint{545, 425}, CGRPoint{520, 95}, CGRPoint{95, 70}};

// The chart rendered through the homography under the cast, with Gaussian noise; patches are the inner
// 80 % of each cell, separated by a dark border.
CGRBitmap filmedChart(const std::array<CGRPoint, 4>& corners, bool mirrored = false, double noise = 0.01) {
    const int W = 640, H = 480;
    CGRBitmap bm = CGRBitmap::floatBitmap(W, H);
    // Goes from the image back to the chart. Each pixel looks up its own place on the chart, which
    // leaves no holes as drawing the chart forwards could.
    const auto inv = inverse(homography(corners));
    // The seed is fixed, so each call starts the same noise sequence and the tests see the same
    // frame on each run with the same library.
    std::mt19937 rng(7);
    std::normal_distribution<float> n(0.0f, float(noise));
    const auto& ref = Calibration::referenceColors();
    for (int row = 0; row < H; ++row)
        for (int x = 0; x < W; ++x) {
            // The pixel's centre with y pointing up, as the corners are given, while rows count
            // from the top: row 0 has py = 479.5.
            const double px = x + 0.5, py = H - row - 0.5;
            const double w = inv[6] * px + inv[7] * py + inv[8];
            double u = (inv[0] * px + inv[1] * py + inv[2]) / w, v = (inv[3] * px + inv[4] * py + inv[5]) / w;
            if (mirrored) u = 1 - u;
            CGRColor c = CGRColorMake(0.3f, 0.3f, 0.3f, 1);
            // The upper bounds are exclusive, so the column p stays within 0 to 5 and the row q
            // within 0 to 3.
            if (u >= 0 && u < 1 && v >= 0 && v < 1) {
                const int p = int(u * 6), q = int(v * 4);
                const double fu = u * 6 - p, fv = v * 4 - q;
                // Reference entries run down each column of four. At u = 0.55, v = 0.4 the cell is
                // p = 3, q = 1 with fu = 0.3, fv = 0.6, so the pixel takes entry 4 × 3 + 1 = 13. A
                // place within a tenth of the cell's edge gets the dark border.
                c = fu > 0.1 && fu < 0.9 && fv > 0.1 && fv < 0.9 ? cast(ref[std::size_t(4 * p + q)])
                                                                   : CGRColorMake(0.05f, 0.05f, 0.05f, 1);
            }
            c.red += n(rng), c.green += n(rng), c.blue += n(rng);
            bm.setPixel(x, row, c);
        }
    return bm;
}

// The same four corners started at another one and, if reversed, walked the other way round. With
// rotate 1 the order is P1, P2, P3, P0, and reversed it is P1, P0, P3, P2.
std::vector<CGRPoint> points(std::array<CGRPoint, 4> c, int rotate, bool reverse = false) {
    std::vector<CGRPoint> p;
    for (int i = 0; i < 4; ++i) p.push_back(c[std::size_t((i + rotate) % 4)]);
    if (reverse) p = {p[0], p[3], p[2], p[1]};
    return p;
}

// Whether every canonical patch holds the colour filmed for that reference entry.
::testing::AssertionResult inCanonicalOrder(const std::vector<CGRColorPatch>& patches) {
    if (patches.size() != 24) return ::testing::AssertionFailure() << patches.size() << " patches";
    for (int c = 0; c < 24; ++c) {
        // The patches are compared with the colour under the cast, not with the reference itself,
        // because they hold what was filmed. The limit of 0.03 is for the three channel
        // differences added together.
        const CGRColor want = cast(Calibration::referenceColors()[std::size_t(c)]), got = patches[std::size_t(c)].color;
        if (std::abs(want.red - got.red) + std::abs(want.green - got.green) + std::abs(want.blue - got.blue) > 0.03)
            return ::testing::AssertionFailure() << "patch " << c << " holds another colour";
    }
    return ::testing::AssertionSuccess();
}

class ChartCalibrationTest : public ::testing::Test {
protected:
    void SetUp() override { registerTestClasses(); }
};

TEST_F(ChartCalibrationTest, RecoveredCorrectionBringsEveryPatchWithinTwoDeltaE) {
    const CGRBitmap frame = filmedChart(kCorners);
    Calibration cal;
    cal.setRoiPoints(points(kCorners, 0));
    ASSERT_TRUE(cal.matchColorsWithImage(&frame, kCGRSRGBColorSpace)) << cal.userInfo();
    EXPECT_EQ(cal.userInfo(), "Calibration performed successfully.");
    const auto patches = cal.colorPatches();
    // The loop below pairs patch c with reference entry c, so a wrong order has to stop the test
    // here. Otherwise it would show up as a poor correction.
    ASSERT_TRUE(inCanonicalOrder(patches));
    double worstBefore = 0;
    for (int c = 0; c < 24; ++c) {
        const CGRColor ref = Calibration::referenceColors()[std::size_t(c)];
        CGRColor corrected = patches[std::size_t(c)].color;
        worstBefore = std::max(worstBefore, deltaE(corrected, ref));
        // The measured patch colour is corrected in place, with brightness weight 1, so brightness
        // counts in the distance as well as hue.
        cal.transformCGRColor(&corrected, 1, 1.0);
        EXPECT_LT(deltaE(corrected, ref), 2.0) << "patch " << c;
        EXPECT_TRUE(patches[std::size_t(c)].patchOk) << "patch " << c;
        ASSERT_TRUE(patches[std::size_t(c)].refCorrectDiff);
    }
    EXPECT_GT(worstBefore, 10.0);  // the cast is real
    // Brightness weight 0 keeps patch 23 at the luma it was filmed with.
    CGRColor white = patches[23].color;
    cal.transformCGRColor(&white, 1, 0.0);
    auto Y = [](CGRColor c) { return 0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue; };
    EXPECT_NEAR(Y(white), Y(patches[23].color), 0.01);
}

TEST_F(ChartCalibrationTest, RotatedAndReversedTemplatesGiveTheCanonicalOrder) {
    const CGRBitmap frame = filmedChart(kCorners);
    // Four starting corners in two directions make eight ways to give the same template, and all
    // of them must end in the same patch order.
    for (bool reverse : {false, true})
        for (int rotate = 0; rotate < 4; ++rotate) {
            Calibration cal;
            cal.setRoiPoints(points(kCorners, rotate, reverse));
            ASSERT_TRUE(cal.updateColorPatchesWithImage(&frame));
            EXPECT_TRUE(inCanonicalOrder(cal.colorPatches())) << "rotation " << rotate << " reversed " << reverse;
        }
    // A chart turned over (seen in a mirror) cannot be told from a rotation by its darkest corner.
    const CGRBitmap mirrored = filmedChart(kCorners, true);
    Calibration cal;
    cal.setRoiPoints(points(kCorners, 0));
    // Reading still succeeds, since the masks land on real patches. Only the colours sit in the
    // wrong places, so success here says nothing about a mirrored chart.
    ASSERT_TRUE(cal.updateColorPatchesWithImage(&mirrored));
    EXPECT_FALSE(inCanonicalOrder(cal.colorPatches()));
}

TEST_F(ChartCalibrationTest, MaskLayoutAndTheSmallestTemplate) {
    // Midpoint distances 200 (P1P2 to P3P0) and 64: six columns of four along P0→P1.
    auto masks = Calibration::colorPatchMasksForROIPoints({{0, 64}, {200, 64}, {200, 0}, {0, 0}});
    ASSERT_EQ(masks.size(), 24u);
    // Each cell is 200 / 6 wide and 64 / 4 = 16 high. Mask 0 is centred at x = 16.67, y = 64 - 8 =
    // 56. Mask 3 ends the first column at y = 8, and mask 4 begins the second at x = 50.
    EXPECT_NEAR(masks[0].midX(), 200.0 / 12, 1e-9);
    EXPECT_NEAR(masks[0].midY(), 56, 1e-9);
    EXPECT_NEAR(masks[3].midY(), 8, 1e-9);
    EXPECT_NEAR(masks[4].midX(), 50, 1e-9);
    EXPECT_NEAR(masks[0].width(), 8, 1e-9);  // 64 / (2 · 4)
    // A height of 64 is accepted above and 63.9 is not. Its masks would be 63.9 / 8, just under 8
    // wide.
    EXPECT_TRUE(Calibration::colorPatchMasksForROIPoints({{0, 63.9}, {200, 63.9}, {200, 0}, {0, 0}}).empty());
    EXPECT_TRUE(Calibration::colorPatchMasksForROIPoints({{0, 0}, {100, 0}, {100, 100}}).empty());
}

TEST_F(ChartCalibrationTest, BadTemplatesAndFramesFailWithTheirMessages) {
    const CGRBitmap frame = filmedChart(kCorners);
    struct Case {
        const char* name;
        std::vector<CGRPoint> corners;
        // Null where the case has no log text to check.
        const char* log;
    };
    // The degenerate template has its right-hand and left-hand corners doubled, so its height is
    // 0. The last one is large enough at 500 × 400, and only its place outside the 640 × 480 frame
    // makes it fail.
    const std::vector<Case> cases = {
        {"degenerate", {{100, 100}, {400, 100}, {400, 100}, {100, 100}}, nullptr},
        {"three corners", {{100, 100}, {400, 100}, {400, 300}}, nullptr},
        {"off the image", {{2000, 2400}, {2500, 2400}, {2500, 2000}, {2000, 2000}}, "24 patches expected"},
    };
    for (const Case& c : cases) {
        // Made anew for each case, so a message from one case cannot satisfy the check of the
        // next.
        gradingtest::LogCapture log;
        Calibration cal;
        cal.setRoiPoints(c.corners);
        EXPECT_FALSE(cal.matchColorsWithImage(&frame, kCGRSRGBColorSpace)) << c.name;
        EXPECT_FALSE(cal.calibrationSuccessful()) << c.name;
        EXPECT_FALSE(cal.statusString()) << c.name;  // the status is left alone
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.name;
        }
    }
    struct Frame {
        CGRBitmap bitmap;
        const char* log;
    };
    CGRBitmap planar = frame, three = frame, odd = frame;
    // Each copy differs from the good frame in one field of its description and keeps the same
    // samples, so the refusal has to come from that field.
    planar.planar = true, three.samplesPerPixel = 3, odd.bitsPerPixel = 64;
    for (const Frame& f : {Frame{planar, "planar = YES"}, Frame{three, "samplesPerPixel != 4"}, Frame{odd, "Unsupported bitmap"}}) {
        gradingtest::LogCapture log;
        Calibration cal;
        cal.setRoiPoints(points(kCorners, 0));
        EXPECT_FALSE(cal.updateColorPatchesWithImage(&f.bitmap));
        EXPECT_TRUE(log.contains(f.log)) << f.log;
    }
}

TEST_F(ChartCalibrationTest, SaturatedOrFlatChartsFailAndClearTheCurves) {
    const std::array<CGRPoint, 4> corners = kCorners;
    // Overexposed: every grey patch clips at 1.0 … 1.3134 or beyond, so the curve has too few points.
    CGRBitmap over = filmedChart(corners, false, 0.0);
    // Pushes every sample above 0.1 far past the range, while the dark border at 0.05 stays as it
    // was.
    for (float& s : over.floatSamples) s = s > 0.1f ? 2.0f : s;
    Calibration cal;
    cal.setRoiPoints(points(corners, 0));
    const CGRBitmap good = filmedChart(corners);
    // A good match comes first so that there are curves to lose. The failed match after it must
    // remove them, or an old correction would go on being applied under a failure message.
    ASSERT_TRUE(cal.matchColorsWithImage(&good, kCGRSRGBColorSpace));
    EXPECT_FALSE(cal.matchColorsWithImage(&over, kCGRSRGBColorSpace));
    EXPECT_EQ(cal.userInfo(),
              "Calibration failed, too few valid color patches found. Please pick another frame and try again.");
    EXPECT_FALSE(cal.hasCorrectionCurves());
    CGRColor c = CGRColorMake(0.3f, 0.4f, 0.5f);
    cal.transformCGRColor(&c, 1, 1.0);  // no correction: unchanged
    EXPECT_EQ(c.red, 0.3f);

    // The saturation bands of float frames, and the spread threshold measure.
    CGRBitmap one = CGRBitmap::floatBitmap(4, 4);
    const std::vector<CGRRect> box = {fnd::makeRect(0, 0, 4, 4)};
    // The mask is made once, before any pixel is set, and is used again for each value below.
    const auto mask = Calibration::maskForImage(one, box);
    // Values count as saturated near 0, near 1 and near 1.3134, but not in between at 0.98 or 1.2.
    // Only red carries the value while green and blue stay at 0.5, so one channel is enough to
    // mark the patch.
    for (auto [v, saturated] : std::vector<std::pair<float, bool>>{{1.0f, true}, {0.995f, true}, {0.98f, false},
                                                                   {1.3134f, true}, {1.2f, false}, {0.0f, true}}) {
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) one.setPixel(x, y, CGRColorMake(v, 0.5f, 0.5f, 1));
        bool s = false;
        // Starts at an impossible value, so the 0 expected for an even patch must have been
        // written by the call.
        double sd = -1;
        ASSERT_TRUE(Calibration::computeColorInImage(one, mask, box[0], &sd, &s));
        EXPECT_EQ(s, saturated) << v;
        EXPECT_EQ(sd, 0.0);
    }
}

TEST_F(ChartCalibrationTest, MatrixFitSolvesAKnownMatrixAndRefusesTooFewColours) {
    // Stored row by row: the first three numbers make the output red from the input red, green and
    // blue.
    const double M[9] = {1.1, -0.05, 0.02, 0.03, 0.9, 0.1, -0.02, 0.04, 1.2};
    std::vector<CGRColor> src, dst;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(0, 1);
    for (int i = 0; i < 10; ++i) {
        const CGRColor s = CGRColorMake(u(rng), u(rng), u(rng));
        src.push_back(s);
        dst.push_back(CGRColorMake(float(M[0] * s.red + M[1] * s.green + M[2] * s.blue),
                                   float(M[3] * s.red + M[4] * s.green + M[5] * s.blue),
                                   float(M[6] * s.red + M[7] * s.green + M[8] * s.blue)));
    }
    double out[9];
    ASSERT_TRUE(Calibration::colorTransformWithSrcColors(src.data(), dst.data(), src.size(), out));
    for (int j = 0; j < 9; ++j) EXPECT_NEAR(out[j], M[j], 1e-5);
    // Two colours give six equations for the nine unknowns of the matrix, which cannot fix it. The
    // ten above give thirty.
    EXPECT_FALSE(Calibration::colorTransformWithSrcColors(src.data(), dst.data(), 2, out));
    EXPECT_FALSE(Calibration::colorTransformWithSrcColors(nullptr, dst.data(), 5, out));
}

TEST_F(ChartCalibrationTest, ArchiveRoundTripAndDamagedArchives) {
    const CGRBitmap frame = filmedChart(kCorners);
    auto cal = std::make_shared<Calibration>();
    cal->setRoiPoints(points(kCorners, 0));
    ASSERT_TRUE(cal->matchColorsWithImage(&frame, kCGRSRGBColorSpace));
    auto data = fnd::KeyedArchiver::archivedDataWithRootObject(fnd::Value(cal));
    ASSERT_TRUE(data);
    auto back = fnd::KeyedUnarchiver::unarchivedObjectOfClasses(cgr::gradingClasses(), *data).objectAs<Calibration>();
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->calibrationSuccessful());
    EXPECT_EQ(back->roiPoints().size(), 4u);
    EXPECT_EQ(back->colorPatches().size(), 24u);
    // Compared exactly: the matrix must come back from the archive without any rounding, and the
    // corrected colours below must match to the last bit as well.
    EXPECT_EQ(back->correctionColorMatrix(), cal->correctionColorMatrix());
    CGRColor a = CGRColorMake(0.2f, 0.5f, 0.7f), b = a;
    cal->transformCGRColor(&a, 1, 0.5), back->transformCGRColor(&b, 1, 0.5);
    EXPECT_EQ(a.red, b.red);
    EXPECT_EQ(a.blue, b.blue);

    // A matrix that is not 72 bytes and no ratio: no correction rather than black, ratio 1.
    fnd::KeyedArchiver w;
    w.encodeBool(true, "calibrationSuccessful");
    w.encodeObject(fnd::Value(std::static_pointer_cast<fnd::Object>(cal->copy())), "unused");
    // One double is 8 bytes, while the matrix needs nine of them, 72 bytes. The archive also says
    // the calibration succeeded, and the decoder must not believe that when the matrix cannot be
    // used.
    const double short8[1] = {2.0};
    w.encodeBytes(short8, sizeof short8, "correctionColorMatrix");
    w.finishEncoding();
    fnd::KeyedUnarchiver r(w.encodedData());
    Calibration damaged;
    damaged.initWithCoder(r);
    EXPECT_EQ(damaged.autoBrightnessRatio(), 1.0);
    // The first entry of the identity matrix. A matrix left at zero would turn every colour black.
    EXPECT_EQ(damaged.correctionColorMatrix()[0], 1.0);
    EXPECT_FALSE(damaged.calibrationSuccessful());
    CGRColor c = CGRColorMake(0.4f, 0.4f, 0.4f);
    damaged.transformCGRColor(&c, 1, 0.0);
    EXPECT_EQ(c.green, 0.4f);
}

// In these tests type 1 is a press, 2 a release, 6 a drag and 10 a key press, with key code 27 for
// escape. The backing scale keeps its default unless a test sets it.
CGRChartOSCEvent ev(int type, double x, double y, int key = 0) {
    CGRChartOSCEvent e;
    e.type = type, e.location = {x, y}, e.keyCode = key;
    return e;
}

// A press and a release at one point with no drag between them, which is what separates adding a
// corner from drawing a template.
void click(Calibration& cal, CGRPoint p) {
    cal.handleOSCEvent(ev(1, p.x, p.y));
    cal.handleOSCEvent(ev(2, p.x, p.y));
}

TEST_F(ChartCalibrationTest, TemplateDraggedOrClickedGivesOneCornerOrder) {
    // Top left, top right, bottom right, bottom left, with y up. Both drag directions and each
    // click order below must end in this order.
    const std::vector<CGRPoint> want = {{100, 300}, {400, 300}, {400, 100}, {100, 100}};
    for (auto [from, to] : std::vector<std::pair<CGRPoint, CGRPoint>>{{{100, 300}, {400, 100}}, {{400, 100}, {100, 300}}}) {
        Calibration cal;
        // The press is not reported as handled, although it already sets drag mode 1. The drags
        // and the release after it are.
        EXPECT_FALSE(cal.handleOSCEvent(ev(1, from.x, from.y)));
        EXPECT_EQ(cal.roiDragMode, 1);
        EXPECT_TRUE(cal.handleOSCEvent(ev(6, 250, 200)));
        EXPECT_TRUE(cal.handleOSCEvent(ev(6, to.x, to.y)));
        EXPECT_TRUE(cal.handleOSCEvent(ev(2, to.x, to.y)));
        EXPECT_EQ(cal.roiDragMode, 0);
        EXPECT_EQ(cal.roiPoints(), want);
    }
    // Clicking the four corners, in any order: a click outside the template starts the mode and counts.
    for (const std::vector<int>& order : std::vector<std::vector<int>>{{0, 1, 2, 3}, {2, 0, 3, 1}, {3, 2, 1, 0}}) {
        Calibration cal;
        for (int i : order) click(cal, want[std::size_t(i)]);
        EXPECT_EQ(cal.roiPoints(), want);
        EXPECT_EQ(cal.roiDragMode, 0);
        // The list of clicked corners exists only while they are being collected, and the fourth
        // click drops it.
        EXPECT_FALSE(cal.addedCornerPoints);
    }
    // Two clicks then escape keep the old template; a repeated angle is refused and logged.
    Calibration cal;
    cal.setRoiPoints(want);
    click(cal, {10, 10});
    EXPECT_EQ(cal.roiDragMode, 7);
    click(cal, {20, 500});
    EXPECT_TRUE(cal.handleOSCEvent(ev(10, 0, 0, 27)));
    EXPECT_EQ(cal.roiDragMode, 0);
    EXPECT_EQ(cal.roiPoints(), want);
    gradingtest::LogCapture log;
    // The first click, at y = 310, lies just above the template's top edge of 300 and so starts
    // collecting. The mean of the four points is (300, 300). The first two lie at (10, 10) and
    // (20, 20) from it, at the same angle, so no order round the centre can be given.
    for (CGRPoint p : std::vector<CGRPoint>{{310, 310}, {320, 320}, {280, 310}, {290, 260}}) click(cal, p);
    EXPECT_TRUE(log.contains("invalid points"));
    EXPECT_EQ(cal.roiPoints(), want);
}

TEST_F(ChartCalibrationTest, PressesPickCornerInsideOrOutsideAndDragsMoveThem) {
    // Corners 0 and 1 are only 5 apart, so that one press can be within reach of both.
    const std::vector<CGRPoint> corners = {{100, 300}, {105, 300}, {400, 100}, {100, 100}};
    struct Case {
        CGRPoint at;
        double scale;
        std::int64_t mode;
    };
    // Mode 1 is outside, 2 inside, and a corner gives 3 plus its index, so corner 2 gives 5. The
    // first press is 3 from corner 0 and 2 from corner 1, and the lower index wins even though
    // corner 1 is nearer.
    for (const Case& c : std::vector<Case>{{{103, 300}, 1, 3},   // near corners 0 and 1: the lower index
                                           {{400, 109}, 1, 1},   // 9 from corner 2, outside
                                           {{400, 109}, 2, 5},   // within 8 × backing scale
                                           {{200, 200}, 1, 2},   // inside
                                           {{50, 50}, 1, 1}}) {
        CGRChartOSCEvent e = ev(1, c.at.x, c.at.y);
        e.backingScale = c.scale;
        EXPECT_EQ(Calibration::dragModeWithPoints(corners, e), c.mode) << c.at.x << "," << c.at.y;
    }
    EXPECT_EQ(Calibration::dragModeWithPoints({}, ev(1, 0, 0)), 1);
    Calibration cal;
    cal.setRoiPoints(corners);
    cal.handleOSCEvent(ev(1, 400, 100));  // corner 2
    cal.handleOSCEvent(ev(6, 410, 90));
    cal.handleOSCEvent(ev(2, 410, 90));
    EXPECT_EQ(cal.roiPoints()[2], (CGRPoint{410, 90}));
    // The drag goes by (5, -10), so corner 0 moves from (100, 300) to (105, 290). No release is
    // sent, so the move is still running when escape is pressed below and must be left alone.
    cal.handleOSCEvent(ev(1, 200, 200));  // inside: the whole template moves
    cal.handleOSCEvent(ev(6, 205, 190));
    EXPECT_EQ(cal.roiPoints()[0], (CGRPoint{105, 290}));
    EXPECT_EQ(cal.roiPoints()[3], (CGRPoint{105, 90}));
    EXPECT_FALSE(cal.handleOSCEvent(ev(10, 0, 0, 27)));  // not collecting corners
}

// Stands in for the host: it hands out the same frame whatever the options are, and counts the
// redraws asked for.
struct ChartOwner : RecordingOwner {
    std::shared_ptr<CGRBitmapObject> frame = std::make_shared<CGRBitmapObject>();
    int redraws = 0;
    fnd::Value getCurrentImageWithOptions(const fnd::Dictionary&) override { return fnd::Value(frame); }
    void wantsOSCRedraw(ComQuenlarFxCGREffect&) override { ++redraws; }
};

TEST_F(ChartCalibrationTest, WhiteBalanceChartMethodFromClickedCornersToCorrection) {
    gradingtest::ScriptedUI ui;
    ChartOwner owner;
    // With grouping by event off, each edit has to be made inside a group opened by hand, which is
    // what step does.
    owner.undo.setGroupsByEvent(false);
    owner.frame->bitmap = filmedChart(kCorners);
    auto e = ComQuenlarFxCGRAutoWhiteBalanceEffect::init();
    e->setOwner(&owner);
    auto step = [&](auto&& f) {
        owner.undo.beginUndoGrouping();
        f();
        owner.undo.endUndoGrouping();
    };
    step([&] { e->methodPopupAction(2); });
    EXPECT_TRUE(e->autoAdjustBrightness());
    for (const CGRPoint& p : kCorners)
        step([&] {
            e->handleOSCEvent(ev(1, p.x, p.y));
            e->handleOSCEvent(ev(2, p.x, p.y));
        });
    ASSERT_TRUE(e->calibration());
    EXPECT_EQ(e->calibration()->roiPoints().size(), 4u);
    EXPECT_TRUE(e->calibration()->colorPatches().empty());  // the frame is read after the event
    EXPECT_EQ(owner.redraws, 0);
    // The pending frame read runs here, inside a group like the edits. The patches, the redraw
    // request and the new message must appear only after it.
    step([&] { fnd::RunLoop::main().runOnce(); });
    EXPECT_TRUE(inCanonicalOrder(e->calibration()->colorPatches()));  // read again after the last click
    EXPECT_GT(owner.redraws, 0);
    EXPECT_EQ(e->calibration()->userInfo(), "Press 'Estimate' to perform calibration.");
    step([&] { e->performAutoWhiteBalance(); });
    ASSERT_TRUE(e->calibration()->calibrationSuccessful());
    for (int c : {3, 9, 14, 23}) {
        // The cast is applied to the reference colour directly, so these inputs are free of the
        // noise the calibration was made from.
        CGRColor filmed = cast(Calibration::referenceColors()[std::size_t(c)]);
        e->transformCGRColor(&filmed, {0, 1});
        EXPECT_LT(deltaE(filmed, Calibration::referenceColors()[std::size_t(c)]), 2.0) << c;
    }
    // The render snapshot is independent of later edits.
    auto t = e->createColorTransformerWithOptions({});
    // The transformer was made before this reset and must still change grey afterwards, while the
    // adjustment itself now leaves grey as it is.
    step([&] { e->resetAutoWhiteBalance(); });
    CGRColor grey = CGRColorMake(0.5f, 0.5f, 0.5f);
    t->transformCGRColor(&grey, {0, 1});
    EXPECT_NE(grey.red, 0.5f);
    EXPECT_EQ(graded(*e, CGRColorMake(0.5f, 0.5f, 0.5f)).red, 0.5f);
}


// ---- the template on the canvas -------------------------------------------------------------------

// The canvas maps the 640 × 480 frame onto a 320 × 240 view at half size.
struct HalfSizeDrawing : ComQuenlarFxCGROSCDrawing {
    NSRect imageBounds() const override { return NSMakeRect(0, 0, 640, 480); }
    NSRect viewBounds() const override { return NSMakeRect(0, 0, 320, 240); }
    NSPoint imageToViewPt(NSPoint p) const override { return {p.x / 2, p.y / 2}; }
    NSPoint viewToImagePt(NSPoint p) const override { return {p.x * 2, p.y * 2}; }
    NSAffineTransformStruct imageToViewTransform() const override { return {0.5, 0, 0, 0.5, 0, 0}; }
    NSAffineTransformStruct viewToImageTransform() const override { return {2, 0, 0, 2, 0, 0}; }
    CGLContextObj cglContext() const override { return CGLGetCurrentContext(); }
};

class ChartCanvasTest : public ChartCalibrationTest {
protected:
    void SetUp() override {
        ChartCalibrationTest::SetUp();
        std::string why;
        ctx = cgl::Context::create(8, 0, nullptr, &why);
        ASSERT_TRUE(ctx) << why;
        // Makes the context current, which has to happen before the framebuffer is created and
        // before any other GL call.
        scope = std::make_unique<cgl::ContextScope>(ctx.get());
        ASSERT_TRUE(fb.create(320, 240, GL_RGBA8));
        fb.bind();
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        // One unit is one pixel of the framebuffer, with y up, so view points can be used directly
        // as pixel positions.
        glOrtho(0, 320, 0, 240, -1, 1);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
    }
    void TearDown() override {
        // The framebuffer's GL objects are released while the context is still current, so this
        // has to come before the scope is reset.
        fb.release();
        scope.reset();
    }
    void clear() {
        // Fully transparent, so an alpha of 0 means that nothing was drawn at a pixel.
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        // Drops the copy kept by at(). Without this, the checks after the next drawing would read
        // the previous picture.
        pixels.clear();
    }
    // RGBA of the view pixel holding the point.
    std::array<int, 4> at(NSPoint view) {
        // The framebuffer is read once, at the first call after clear(), so all drawing has to be
        // finished by then. The point must lie inside the 320 × 240 view, as the index is not
        // checked.
        if (pixels.empty()) pixels = fb.readRGBA8();
        const std::size_t i = (std::size_t(view.y) * 320 + std::size_t(view.x)) * 4;
        return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
    }
    // The ranges are wide because smoothed lines blend with what lies under them. The alpha limit
    // keeps out pixels that were hardly touched.
    static bool orange(const std::array<int, 4>& p) { return p[3] > 100 && p[0] > 150 && p[1] > 40 && p[1] < 200 && p[2] < 60; }
    static bool green(const std::array<int, 4>& p) { return p[3] > 100 && p[1] > 150 && p[0] < 80; }
    static bool red(const std::array<int, 4>& p) { return p[3] > 100 && p[0] > 150 && p[1] < 80; }
    // The top of a mask's circle on the view.
    static NSPoint ringTop(const CGRRect& r) { return {r.midX() / 2, r.maxY() / 2}; }
    // Whether a pixel within one of the point (lines are thin and smoothed) passes the test.
    template <class Test>
    bool near(NSPoint view, Test test) {
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (test(at({view.x + dx, view.y + dy}))) return true;
        return false;
    }

    cgl::Context ctx;
    std::unique_ptr<cgl::ContextScope> scope;
    cgl::Framebuffer fb;
    std::vector<std::uint8_t> pixels;
    HalfSizeDrawing drawing;
};

TEST_F(ChartCanvasTest, OutlineHandlesMasksAndPatchRingsAreDrawnAndTheStateRestored) {
    Calibration cal;
    cal.setRoiPoints({kCorners.begin(), kCorners.end()});
    const NSPoint p0 = drawing.imageToViewPt(kCorners[0]);
    // Dividing by 4 takes the middle of the top edge and halves it for the view: (110 + 545) / 4 =
    // 163.75 and (400 + 425) / 4 = 206.25.
    const NSPoint top = {(kCorners[0].x + kCorners[1].x) / 4, (kCorners[0].y + kCorners[1].y) / 4};
    clear();
    // Blending, line width and colour are set to known values before the drawing, so that the
    // checks after it can tell what the drawing left behind.
    glDisable(GL_BLEND);
    glLineWidth(1.5f);
    glColor4f(0.3f, 0.3f, 0.3f, 1);
    cal.drawOSC(&drawing, {});
    EXPECT_TRUE(near(top, orange));
    const auto handle = at({p0.x - 4.75, p0.y});  // the white of the handle ring left of the corner
    EXPECT_GT(handle[3], 200);
    EXPECT_GT(handle[0], 200);
    EXPECT_GT(handle[2], 200);
    const std::vector<CGRRect> masks = Calibration::colorPatchMasksForROIPoints(cal.roiPoints());
    EXPECT_FALSE(near(ringTop(masks[5]), [](const std::array<int, 4>& p) { return p[3] > 0; }));  // no masks yet
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    GLfloat width = 0, colour[4] = {};
    glGetFloatv(GL_LINE_WIDTH, &width);
    glGetFloatv(GL_CURRENT_COLOR, colour);
    EXPECT_EQ(width, 1.5f);
    // The line width must come back as it was set, but the current colour is expected to be 1
    // after the drawing, not the 0.3 set before it.
    EXPECT_EQ(colour[0], 1.0f);
    EXPECT_EQ(colour[1], 1.0f);

    // While a drag runs the 24 masks are drawn in orange.
    cal.roiDragMode = 2;
    clear();
    cal.drawOSC(&drawing, {});
    for (int k : {0, 5, 23}) EXPECT_TRUE(near(ringTop(masks[std::size_t(k)]), orange)) << k;

    // Read patches are ringed: green when good, red for the one made saturated.
    cal.roiDragMode = 0;
    CGRBitmap frame = filmedChart(kCorners, false, 0.002);
    // This first read is there to learn where patch 10 lies in the frame. Its box is then painted
    // white, and the second read must find that one patch saturated.
    ASSERT_TRUE(cal.updateColorPatchesWithImage(&frame));
    const CGRRect burnt = cal.colorPatches()[10].path;
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x)
            if (x + 0.5 >= burnt.minX() && x + 0.5 <= burnt.maxX() && frame.height - y - 0.5 >= burnt.minY() &&
                frame.height - y - 0.5 <= burnt.maxY())
                frame.setPixel(x, y, CGRColorMake(1, 1, 1, 1));
    ASSERT_TRUE(cal.updateColorPatchesWithImage(&frame));
    clear();
    cal.drawOSC(&drawing, {});
    const std::vector<CGRColorPatch> read = cal.colorPatches();
    for (std::size_t c = 0; c < 24; ++c) {
        EXPECT_EQ(read[c].patchOk, c != 10) << c;
        EXPECT_TRUE(near(ringTop(read[c].path), read[c].patchOk ? green : red)) << c;
    }

    // Collecting clicked corners: only their handles.
    cal.roiDragMode = 7;
    cal.addedCornerPoints = std::vector<CGRPoint>{{300, 300}};
    clear();
    cal.drawOSC(&drawing, {});
    // The template's corners are still set, but its outline must not be drawn while new ones are
    // collected. The corner at (300, 300) has its handle round (150, 150) on the view.
    EXPECT_EQ(at(top)[3], 0);
    EXPECT_GT(at({150 - 4.75, 150})[3], 200);
}

TEST_F(ChartCanvasTest, TheAdjustmentAnswersTheSelectionPassAndDrawsTheChartTemplate) {
    auto awb = ComQuenlarFxCGRAutoWhiteBalanceEffect::init();
    GLuint names[64] = {};
    // The buffer has to be given before selection mode is entered; GL refuses the mode without
    // one.
    glSelectBuffer(64, names);
    glRenderMode(GL_SELECT);
    glInitNames();
    // GL can replace a name only when the name stack is not empty, so one is pushed for the
    // drawing to load its own over.
    glPushName(0);
    awb->drawOSC(&drawing, {});
    // Going back to render mode returns the number of hits, or a negative number if the buffer
    // overflowed, so this check covers both.
    EXPECT_GE(glRenderMode(GL_RENDER), 1);
    // A hit record holds the number of names, the smallest and largest depth, and then the names,
    // so the first name of the first hit is at index 3.
    EXPECT_EQ(names[0], 1u);
    EXPECT_EQ(names[3], 11234u);
    glRenderMode(GL_SELECT);
    glInitNames();
    glPushName(0);
    awb->drawSelectOSC(&drawing, {});
    EXPECT_GE(glRenderMode(GL_RENDER), 1);
    EXPECT_EQ(names[3], 11234u);

    // Rendering: only the chart method draws, its calibration's template.
    RecordingOwner owner;
    owner.undo.setGroupsByEvent(false);
    awb->setOwner(&owner);
    owner.undo.beginUndoGrouping();
    awb->methodPopupAction(2);
    for (const CGRPoint& p : kCorners) {
        awb->handleOSCEvent(ev(1, p.x, p.y));
        awb->handleOSCEvent(ev(2, p.x, p.y));
    }
    owner.undo.endUndoGrouping();
    const NSPoint top = {(kCorners[0].x + kCorners[1].x) / 4, (kCorners[0].y + kCorners[1].y) / 4};
    clear();
    awb->drawOSC(&drawing, {});
    EXPECT_TRUE(near(top, orange));
    // The clicked template is still held by the calibration, but with another method chosen it
    // must not be drawn.
    awb->setValueForKey(fnd::Value(static_cast<long long>(0)), std::string("method"));
    clear();
    awb->drawOSC(&drawing, {});
    EXPECT_EQ(at(top)[3], 0);
}

TEST_F(ChartCalibrationTest, CursorsFollowTheDragMode) {
    Calibration cal;
    cal.setRoiPoints({{100, 300}, {400, 300}, {400, 100}, {100, 100}});
    auto cursor = [&](long type) {
        ComQuenlarFxOSCEvent e;
        e.eventType = type;
        return cal.cursorForEvent(e).objectAs<NSCursor>();
    };
    // With a template but no drag running, a moving mouse gets no cursor from the calibration.
    EXPECT_FALSE(cursor(kOSCEventMouseMoved));
    cal.handleOSCEvent(ev(1, 200, 200));
    // After a press inside, the hand is closed for drag events and open for plain moves, so the
    // cursor depends on the event type as well as the mode.
    EXPECT_EQ(cursor(kOSCEventLeftMouseDragged), NSCursor::closedHandCursor());
    EXPECT_EQ(cursor(kOSCEventMouseMoved), NSCursor::openHandCursor());
    cal.handleOSCEvent(ev(2, 200, 200));
    cal.handleOSCEvent(ev(1, 400, 100));  // corner 2
    EXPECT_EQ(cursor(kOSCEventLeftMouseDragged), NSCursor::crosshairCursor());
    cal.handleOSCEvent(ev(2, 400, 100));
    click(cal, {20, 20});  // outside: collecting corners
    EXPECT_EQ(cursor(kOSCEventMouseMoved), ComQuenlarFxCGRCurve::addCursor());
    // The arrow with a plus at its lower right, white under black; pixels counted from the top.
    const auto add = ComQuenlarFxCGRCurve::addCursor();
    EXPECT_EQ(add->image()->size(), (NSSize{20, 24}));
    // The hot spot matches the plain arrow's, so the point being clicked does not shift when the
    // cursor changes.
    EXPECT_EQ(add->hotSpot().x, NSCursor::arrowCursor()->hotSpot().x);
    auto rep = std::dynamic_pointer_cast<NSBitmapImageRep>(add->image()->representations().at(0));
    ASSERT_TRUE(rep);
    EXPECT_NEAR(rep->colorAtX(15, 5)->alphaComponent(), 1, 0.01);  // the centre of the plus
    EXPECT_NEAR(rep->colorAtX(15, 5)->redComponent(), 0, 0.01);
    EXPECT_NEAR(rep->colorAtX(13, 4)->redComponent(), 1, 0.01);  // its white edge
}

TEST_F(ChartCalibrationTest, OptionHeldWhenEstimatingLogsTheStepsAndPlotsTheCurves) {
    gradingtest::ScriptedUI ui;
    // A home of the test's own.
    const char* realHome = std::getenv("HOME");
    // Copied into a string at once, because the pointer from getenv may stop being valid when
    // setenv changes the variable.
    const std::string keptHome = realHome ? realHome : "";
    const std::string home = gradingtest::tempDir() + "/plot-home";
    ::setenv("HOME", home.c_str(), 1);
    // Puts the home folder back in a destructor, so that it also happens when an ASSERT leaves the
    // test early.
    struct Restore {
        std::string home;
        ~Restore() { ::setenv("HOME", home.c_str(), 1); }
    } restore{keptHome};
    const std::filesystem::path folder = std::filesystem::path(fnd::homeDirectory()) / "Kolvane Grading Curves";
    // Has to hold before remove_all below: it proves that the folder to be deleted is inside the
    // test's own home and not the user's.
    ASSERT_EQ(folder.parent_path().string(), home);
    std::filesystem::remove_all(folder);
    const CGRBitmap frame = filmedChart(kCorners);
    auto plots = [&] {
        std::vector<std::filesystem::path> out;
        if (std::filesystem::exists(folder))
            for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path());
        return out;
    };
    {  // without Option: nothing logged, nothing written
        Calibration cal;
        cal.setRoiPoints({kCorners.begin(), kCorners.end()});
        std::filesystem::create_directories(folder);
        gradingtest::LogCapture log;
        ASSERT_TRUE(cal.matchColorsWithImage(&frame, kCGRSRGBColorSpace));
        EXPECT_FALSE(log.contains("XRite: "));
        EXPECT_TRUE(plots().empty());
    }
    appkit::script::flagsChanged(NSEventModifierFlagOption);
    appkit::script::run();
    // The flag change is posted as an event and counts only once the loop has run. Without this
    // check a missed flag would look like missing output.
    ASSERT_TRUE(NSEvent::currentModifierFlags() & NSEventModifierFlagOption);
    Calibration cal;
    cal.setRoiPoints({kCorners.begin(), kCorners.end()});
    gradingtest::LogCapture log;
    ASSERT_TRUE(cal.matchColorsWithImage(&frame, kCGRSRGBColorSpace));
    appkit::script::flagsChanged(0);
    appkit::script::run();
    EXPECT_TRUE(log.contains("XRite Color Space: sRGB"));
    int patches = 0, diffs = 0, points = 0;
    for (const std::string& l : log.lines()) {
        // Each comparison adds 0 or 1, so these count lines. One line is expected for each of the
        // 24 patches.
        patches += l.find("XRite: ") != std::string::npos;
        diffs += l.find("diff: ") != std::string::npos;
        points += l.find("r: ") != std::string::npos && l.find(", g: ") != std::string::npos;
    }
    EXPECT_EQ(patches, 24);
    EXPECT_GE(diffs, 6);
    EXPECT_GE(points, 6);
    const auto written = plots();
    ASSERT_EQ(written.size(), 1u);
    // rfind from position 0 can only match at the start, so 0 means that the name begins with this
    // text.
    EXPECT_EQ(written[0].filename().string().rfind("Xrite Grading Curve_", 0), 0u);
    EXPECT_EQ(written[0].extension(), ".tiff");
    auto rep = NSBitmapImageRep::imageRepWithContentsOfFile(written[0].string());
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->pixelsWide(), 1280);
    EXPECT_EQ(rep->pixelsHigh(), 720);
    EXPECT_NEAR(rep->colorAtX(100, 100)->greenComponent(), 1, 0.01);  // white, far from the curves
    // The frame's line may fall on either of two neighbouring columns or be shared between them,
    // so the darker of the two is tested.
    EXPECT_LT(std::min(rep->colorAtX(7, 360)->greenComponent(), rep->colorAtX(8, 360)->greenComponent()), 0.6);  // the frame
    std::filesystem::remove_all(folder);
}

}  // namespace
