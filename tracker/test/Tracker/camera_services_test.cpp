// The camera and homography services of the tracker.
#include <cmath>

#include <vexacore/vexacore.h>

#include "Tracker/OffsetHomography.h"
#include "stabilise/matrix_square_root.h"
#include "testing/processor_test_util.h"

using namespace proctest;

TEST(CameraServices, FixedTables)
{
    // Each limit is tested on both sides: 50000, 80000 and 300000 still belong to the lower band,
    // and one more pixel moves to the next. Counts of zero or less give -1.
    struct { int32_t n; double expected; } usage[] = {{0, -1.0}, {-5, -1.0}, {1, 0.9}, {50000, 0.9}, {50001, 0.5},
                                                      {80000, 0.5}, {80001, 0.3}, {300000, 0.3}, {300001, 0.2}};
    for (const auto& u : usage) EXPECT_EQ(Vexa::suggestPixelUsageForCount(u.n), u.expected) << u.n;
    // The finite rows fit 15 + 2|v| rounded to the nearest integer: -0.3 gives 15.6 and so 16,
    // 2.25 gives 19.5 and so 20. NaN falls back to 15, and a huge value saturates instead of
    // overflowing.
    struct { double x, y; uint32_t mx, my; } motion[] = {{0, 0, 15, 15}, {0.2, -0.3, 15, 16}, {2.25, 0, 20, 15},
                                                          {-3.2, 10.0, 21, 35}, {std::nan(""), 1e300, 15, 0xFFFFFFFFu}};
    for (const auto& m : motion) {
        uint32_t x = 0, y = 0;
        Vexa::motionHeuristicToMaxMotion(m.x, m.y, &x, &y);
        EXPECT_EQ(x, m.mx);
        EXPECT_EQ(y, m.my);
    }
    Gan_Camera cam{};
    ASSERT_TRUE(Vexa::buildTrackingCamera(1920, 1080, &cam));
    EXPECT_EQ(cam.type, GAN_LINEAR_CAMERA);
    EXPECT_EQ(cam.zh, 960.0);
    EXPECT_EQ(cam.fx, 25.0);
    EXPECT_EQ(cam.fy, 25.0);
    EXPECT_EQ(cam.x0, 960.0);
    EXPECT_EQ(cam.y0, 540.0);
    EXPECT_FALSE(Vexa::buildTrackingCamera(0, 1080, &cam));
}

TEST(CameraServices, DriftCompensationSpreadsPowers)
{
    Gan_Matrix33 hs[8];
    for (int i = 0; i < 8; ++i) hs[i] = mat(1, 0, i, 0, 1, -0.5 * i, 0, 0, 1);
    const Gan_Matrix33 before[8] = {hs[0], hs[1], hs[2], hs[3], hs[4], hs[5], hs[6], hs[7]};
    ASSERT_TRUE(Vexa::compensateDrift(hs, 2, 6, &kDrift));
    // The frame at fromIndex stays as it was, and so does frame 7, which lies beyond toIndex.
    EXPECT_EQ(maxDiff(hs[2], before[2]), 0.0);
    EXPECT_EQ(maxDiff(hs[7], before[7]), 0.0);
    Gan_Matrix33 Bi;
    gan_mat33_invert_q(&before[6], &Bi);
    // The full correction D * A * B^-1, with A the first and B the last frame of the range.
    // Applied to B it gives D * A.
    const Gan_Matrix33 M = mul(mul(kDrift, before[2]), Bi);
    Matrix33RootTable t{};
    ASSERT_TRUE(bMatrix33GeneralRootInit(&M, 8, &t));
    for (int j = 3; j <= 6; ++j) {
        Gan_Matrix33 R;
        // Frame j gets the power (j - 2) / 4 of the correction: a quarter at frame 3, a half at
        // frame 4 and the whole at frame 6.
        ASSERT_TRUE(bMatrix33GeneralRoot(&t, &R, (j - 2) / 4.0));
        EXPECT_LT(maxDiff(hs[j], mul(R, before[j])), 1e-12) << j;
    }
    vMatrix33GeneralRootFree(&t);
    // The end frame reaches D * A.
    EXPECT_LT(maxDiff(hs[6], mul(kDrift, before[2])), 1e-6);
    // Reverse direction leaves the frame at toIndex untouched.
    Gan_Matrix33 rev[8];
    for (int i = 0; i < 8; ++i) rev[i] = before[i];
    ASSERT_TRUE(Vexa::compensateDrift(rev, 6, 2, &kDrift));
    EXPECT_EQ(maxDiff(rev[2], before[2]), 0.0);
    // A singular end frame is refused.
    Gan_Matrix33 sing[3] = {before[0], before[1], mat(0, 0, 0, 0, 0, 0, 0, 0, 0)};
    // The correction needs the inverse of the end frame, which a zero matrix does not have.
    EXPECT_THROW(Vexa::compensateDrift(sing, 0, 2, &kDrift), Vexa::TrackerError);
    Gan_Matrix33 nanDrift = kDrift;
    nanDrift.zz = std::nan("");
    EXPECT_THROW(Vexa::compensateDrift(rev, 0, 2, &nanDrift), Vexa::TrackerError);
}

// A singular drift (also one singular only up to rounding, at any scale) is refused with its own
// message before any frame changes.
TEST(CameraServices, SingularDriftIsRefusedAndTheFramesStay)
{
    // The third matrix has a non-zero determinant, but its rows differ by just 1e-9 in entries of
    // 1e6. In the fourth, the second row is twice the first, at a scale of 1e-6.
    const Gan_Matrix33 singular[] = {
        mat(0, 0, 0, 0, 0, 0, 0, 0, 0),
        mat(1, 0, 2, 0, 1, 3, 0, 0, 0),
        mat(1e6, 1e6, 0, 1e6, 1e6 + 1e-9, 0, 0, 0, 1e6),
        mat(1e-6, 2e-6, 0, 2e-6, 4e-6, 0, 0, 0, 1e-6),
    };
    for (const Gan_Matrix33& drift : singular) {
        Gan_Matrix33 hs[4];
        for (int i = 0; i < 4; ++i) hs[i] = mat(1, 0, i, 0, 1, 0, 0, 0, 1);
        EXPECT_EQ(vexaCompensateForDrift(hs, 0, 3, &drift), VEXA_TRACKER_ERROR);
        EXPECT_STREQ(vexaLastError(), "The drift homography is singular");
        for (int i = 0; i < 4; ++i) EXPECT_EQ(maxDiff(hs[i], mat(1, 0, i, 0, 1, 0, 0, 0, 1)), 0.0) << i;
    }
    // A regular drift at a small scale is still spread.
    Gan_Matrix33 hs[4];
    for (int i = 0; i < 4; ++i) hs[i] = mat(1, 0, i, 0, 1, 0, 0, 0, 1);
    // Its determinant is only 1e-18, yet it is the identity up to scale, so singularity has to be
    // judged relative to the size of the entries.
    const Gan_Matrix33 small = mat(1e-6, 0, 0, 0, 1e-6, 0, 0, 0, 1e-6);
    EXPECT_EQ(vexaCompensateForDrift(hs, 0, 3, &small), VEXA_SUCCESS);
}

TEST(CameraServices, OffsetHomography)
{
    Gan_Camera cam{};
    ASSERT_TRUE(Vexa::buildTrackingCamera(1920, 1080, &cam));
    const Gan_Vector2 p[4] = {{800, 400}, {1150, 420}, {1120, 700}, {780, 680}};
    Gan_Matrix33 H;
    ASSERT_TRUE(Vexa::computeOffsetHomography(&cam, &p[0], &p[1], &p[2], &p[3], &H, 0.0, 1.3));
    // Entries 0, 4 and 8 are the diagonal. A homography is defined up to scale, so it is divided
    // by zz before being compared with the identity that a zero offset must give.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR((&H.xx)[i] / H.zz, (i % 4 == 0) ? 1.0 : 0.0, 1e-6);
    ASSERT_TRUE(Vexa::computeOffsetHomography(&cam, &p[0], &p[1], &p[2], &p[3], &H, 0.2, 1.3));
    Gan_Matrix33 Hn;
    gan_mat33_scale_q(&H, 1.0 / H.zz, &Hn);
    EXPECT_GT(maxDiff(Hn, gan_mat33_ident_s()), 1e-4);  // a displaced layer moves
    // Collinear corners cannot carry a plane.
    const Gan_Vector2 line[4] = {{0, 0}, {10, 0}, {20, 0}, {30, 0}};
    EXPECT_THROW(Vexa::computeOffsetHomography(&cam, &line[0], &line[1], &line[2], &line[3], &H, 0.1, 1.0),
                 Vexa::TrackerError);
}
