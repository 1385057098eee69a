// Homography frames, model projection and the correlation peak rule.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "track/homog_track.h"

namespace {

// Checks three steps of the tracker against small worked cases: projecting a 3x3 matrix onto a
// motion model, carrying a homography and its information matrix between the image frame and the
// local frame, and picking the best peak of a correlation surface. The matrix tests build inputs
// with M and compare them through expectNear; the peak tests fill a few pixels of a zeroed
// surface. Refusals are checked by the false return and then the top error code, read before
// another call can replace it.
Gan_Matrix33 M(double a, double b, double c, double d, double e, double f, double g, double h, double i)
{
    return Gan_Matrix33{a, b, c, d, e, f, g, h, i};
}

// Walks both matrices as nine consecutive doubles from xx, so it relies on the struct's members
// lying row by row without gaps. A tolerance of 0 demands equal values.
void expectNear(const Gan_Matrix33& A, const Gan_Matrix33& B, double tol)
{
    const double *a = &A.xx, *b = &B.xx;
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(a[i], b[i], tol) << "element " << i;
}

TEST(CorrectHomography, ProjectsOntoEachModel)
{
    // Model 0 divides by zz = 2 and resets the bottom row to 0 0 1. Model 2 keeps only the
    // translation, 4/2 and 6/2. Model 4 also averages the diagonal: (2/2 + 4/2)/2 = 1.5. Models 1
    // and 5 report scale 1 whatever zz is.
    struct Case {
        int model;
        Gan_Matrix33 in, out;
        double scale;
    } cases[] = {
        {1, M(2, 1, 3, 4, 5, 6, 7, 8, 9), M(2, 1, 3, 4, 5, 6, 7, 8, 9), 1.0},
        {3, M(2, -1, 4, 1, 2, 6, 0, 0, 2), M(1, -0.5, 2, 0.5, 1, 3, 0, 0, 1), 2.0},
        {0, M(2, 4, 6, 8, 10, 12, 1, 1, 2), M(1, 2, 3, 4, 5, 6, 0, 0, 1), 2.0},
        {2, M(3, 1, 4, 1, 3, 6, 0, 0, 2), M(1, 0, 2, 0, 1, 3, 0, 0, 1), 2.0},
        {4, M(2, 1, 4, 1, 4, 6, 0, 0, 2), M(1.5, 0, 2, 0, 1.5, 3, 0, 0, 1), 2.0},
        {5, M(2, 0, 0, 0, 3, 0, 0, 0, 4), M(1, 0, 0, 0, 1, 0, 0, 0, 1), 1.0},
    };
    for (const Case& c : cases) {
        Gan_Matrix33 H = c.in;
        // No case expects 0, so a call that leaves the scale unwritten fails.
        double scale = 0;
        ASSERT_TRUE(bCorrectHomography(c.model, &H, &scale)) << c.model;
        expectNear(H, c.out, 1e-12);
        EXPECT_DOUBLE_EQ(scale, c.scale) << c.model;
    }
}

TEST(CorrectHomography, RefusesZeroScaleAndUnknownModels)
{
    Gan_Matrix33 H = M(1, 0, 0, 0, 1, 0, 0, 0, 0);
    const Gan_Matrix33 keep = H;
    EXPECT_FALSE(bCorrectHomography(0, &H, nullptr));
    EXPECT_EQ(gan_err_get_top_code(), GAN_ERROR_DIVISION_BY_ZERO);
    expectNear(H, keep, 0);
    // zz is still 0 here, yet the unknown model is the error that must be reported.
    EXPECT_FALSE(bCorrectHomography(7, &H, nullptr));
    EXPECT_EQ(gan_err_get_top_code(), GAN_ERROR_ILLEGAL_TYPE);
}

TEST(HomographyFrames, CalibrationAndOffsetsRoundTrip)
{
    Gan_Camera a, b;
    gan_camera_build_linear(&a, 160, 25, 25, 160, 120);
    gan_camera_build_linear(&b, 160, 25, 25, 160, 120);
    const double window[2] = {-30, -20}, origin[2] = {10, 20};
    for (int model : {0, 1, 2, 3, 4}) {
        Gan_Matrix33 H = model == 1 ? M(1.01, 0.02, 0.03, -0.01, 0.98, 0.05, 0.001, -0.002, 1)
                                    : M(1.02, -0.03, 0.1, 0.03, 1.02, -0.2, 0, 0, 1);
        // Each start already has its model's form, here a unit diagonal, so a projection onto the
        // model has nothing to remove.
        if (model == 2) H = M(1, 0, 0.1, 0, 1, -0.2, 0, 0, 1);
        if (model == 4) H.xy = H.yx = 0;
        const Gan_Matrix33 start = H;
        ASSERT_TRUE(bTrackApplyCalibToHomography(&H, nullptr, model, &a, &b, 1));
        ASSERT_TRUE(bTrackApplyOffsetsToHomography(&H, nullptr, model, window, origin, 1, 160, 160));
        // The offsets went on last, so they come off first; the final 0 selects the way back.
        ASSERT_TRUE(bTrackApplyOffsetsToHomography(&H, nullptr, model, window, origin, 0, 160, 160));
        ASSERT_TRUE(bTrackApplyCalibToHomography(&H, nullptr, model, &a, &b, 0));
        expectNear(H, start, 1e-12);
    }
}

TEST(HomographyFrames, OffsetsMoveRegionOriginToWindowOrigin)
{
    // The identity of the image frame becomes the translation by the margin in the local frame.
    Gan_Matrix33 H = M(1, 0, 0, 0, 1, 0, 0, 0, 1);
    const double window[2] = {-30, -20}, origin[2] = {10, 20};
    ASSERT_TRUE(bTrackApplyOffsetsToHomography(&H, nullptr, 2, window, origin, 1, 2.0, 2.0));
    // From the window origin to the region origin is 10 - (-30) = 40 across and 20 - (-20) = 40
    // down, divided by the scale 2.
    EXPECT_DOUBLE_EQ(H.xz, 40 / 2.0);
    EXPECT_DOUBLE_EQ(H.yz, 40 / 2.0);
}

TEST(HomographyFrames, InformationFollowsTheChangeOfFrame)
{
    // The quadratic form of a parameter difference is unchanged when both move with the frame.
    Gan_SquMatrix* info = gan_squmat_alloc(GAN_SYMMETRIC_MATRIX, 6);
    // Each diagonal entry exceeds the sum of its row's other entries (row 5: 7 against 3.5), so
    // the form is positive and the relative tolerance below is meaningful.
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j <= i; ++j) gan_squmat_set_el(info, i, j, i == j ? 2.0 + i : 0.1 * (i + j));
    const double window[2] = {-30, -20}, origin[2] = {10, 20};
    Gan_Matrix33 H1 = M(1, 0, 0, 0, 1, 0, 0, 0, 1), H2 = M(1.01, 0.02, 0.03, -0.01, 0.99, 0.02, 0, 0, 1);
    // Takes the top two rows as six parameters in row order; the bottom row is fixed in model 0.
    auto form = [](const Gan_SquMatrix* I, const Gan_Matrix33& A, const Gan_Matrix33& B) {
        const double d[6] = {B.xx - A.xx, B.xy - A.xy, B.xz - A.xz, B.yx - A.yx, B.yy - A.yy, B.yz - A.yz};
        double e = 0;
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 6; ++j) e += d[i] * gan_squmat_get_el(I, i, j) * d[j];
        return e;
    };
    const double before = form(info, H1, H2);
    // Information is passed with only one of the two moves, since a second pass would transform it
    // twice.
    ASSERT_TRUE(bTrackApplyOffsetsToHomography(&H1, nullptr, 0, window, origin, 1, 2.0, 2.0));
    ASSERT_TRUE(bTrackApplyOffsetsToHomography(&H2, info, 0, window, origin, 1, 2.0, 2.0));
    EXPECT_NEAR(form(info, H1, H2), before, 1e-9 * before);
    gan_squmat_free(info);
}

struct SurfaceDeleter {
    void operator()(Gan_Image* i) const { gan_image_free(i); }
};
using Surface = std::unique_ptr<Gan_Image, SurfaceDeleter>;

// With two components a pixel's value sits at 2 * col and its weight at 2 * col + 1.
Surface surface(int rows, int cols, int comps)
{
    Surface s(gan_image_alloc(comps == 1 ? GAN_GREY_LEVEL_IMAGE : GAN_VECTOR_FIELD_2D, GAN_FLOAT, rows, cols));
    gan_image_fill_zero(s.get());
    return s;
}

TEST(BestCorrelationPeak, FollowsTheBackwardScanAndItsLimits)
{
    Surface s = surface(8, 10, 1);
    int row = -1, col = -1;
    double score = -1.0;
    ASSERT_TRUE(bGetBestCorrScore(s.get(), &row, &col, &score, 0.3, 0.0, 0.0));
    // Every zero beats -1, but later equals do not replace the first one met, so the last pixel
    // wins.
    EXPECT_EQ(row, 7);
    EXPECT_EQ(col, 9);
    EXPECT_EQ(score, 0.0);

    s->row.f[2][7] = 0.9f;
    s->row.f[5][1] = 0.9f;
    score = -1.0;
    ASSERT_TRUE(bGetBestCorrScore(s.get(), &row, &col, &score, 0.3, 0.0, 0.0));
    // Of two equal peaks, the backward scan meets row 5 before row 2.
    EXPECT_EQ(row, 5);
    EXPECT_EQ(col, 1);

    // The incoming score is the value to beat. The float constant makes an exact tie with the
    // stored peaks, and a tie leaves row and col untouched.
    score = 0.9f;
    row = col = -1;
    ASSERT_TRUE(bGetBestCorrScore(s.get(), &row, &col, &score, 0.3, 0.0, 0.0));
    EXPECT_EQ(row, -1);
    EXPECT_FLOAT_EQ(float(score), 0.9f);

    Surface e = surface(6, 6, 1);
    e->row.f[3][0] = 1.0f;
    score = -1.0;
    ASSERT_TRUE(bGetBestCorrScore(e.get(), &row, &col, &score, 0.3, 0.0, 0.1));
    EXPECT_EQ(score, -1.0);  // a border peak fails the sharpness test
}

TEST(BestCorrelationPeak, SkipsLowWeightsAndRefusesOtherSurfaces)
{
    Surface s = surface(4, 4, 2);
    // The larger value has weight 0.29, just under the 0.3 limit, so 0.5 with weight 0.8 must win.
    s->row.f[1][1 * 2] = 0.9f;
    s->row.f[1][1 * 2 + 1] = 0.29f;
    s->row.f[2][3 * 2] = 0.5f;
    s->row.f[2][3 * 2 + 1] = 0.8f;
    int row = -1, col = -1;
    double score = -1.0;
    ASSERT_TRUE(bGetBestCorrScore(s.get(), &row, &col, &score, 0.3, 0.0, 0.0));
    EXPECT_EQ(row, 2);
    EXPECT_EQ(col, 3);
    EXPECT_FLOAT_EQ(float(score), 0.5f);

    // Float elements with the wrong format here, then the right format with byte elements, so each
    // refusal has a single cause.
    Surface rgb(gan_image_alloc(GAN_RGB_COLOUR_IMAGE, GAN_FLOAT, 2, 2));
    EXPECT_FALSE(bGetBestCorrScore(rgb.get(), &row, &col, &score, 0, 0, 0));
    EXPECT_EQ(gan_err_get_top_code(), GAN_ERROR_ILLEGAL_IMAGE_FORMAT);
    Surface bytes(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 2, 2));
    EXPECT_FALSE(bGetBestCorrScore(bytes.get(), &row, &col, &score, 0, 0, 0));
    EXPECT_EQ(gan_err_get_top_code(), GAN_ERROR_ILLEGAL_IMAGE_TYPE);
}

}  // namespace
