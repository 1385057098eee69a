// Matrix roots, homography decomposition, texture-to-scene mapping and the camera and homography
// services.
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "FenPaint/bTex2Scene.h"
#include "Tracker/OffsetHomography.h"
#include "processor_test_util.h"
#include "stabilise/matrix_square_root.h"
#include "stabilise/smooth_homographies.h"

using namespace proctest;

namespace {

// Arguments are in row order, so a translation sits in the third and sixth places.
Gan_Matrix33 mat(double a, double b, double c, double d, double e, double f, double g, double h, double i)
{
    return gan_mat33_fill_s(a, b, c, d, e, f, g, h, i);
}

// Walks the nine entries as an array starting at xx, which relies on the matrix storing them as
// consecutive doubles in row order. A result of 0.0 is used below to demand exact equality.
double maxDiff(const Gan_Matrix33& A, const Gan_Matrix33& B)
{
    double m = 0;
    for (int i = 0; i < 9; ++i) m = std::max(m, std::fabs((&A.xx)[i] - (&B.xx)[i]));
    return m;
}

// Returns A times B in that order, which matters where the drift test builds its correction
// matrix.
Gan_Matrix33 mul(const Gan_Matrix33& A, const Gan_Matrix33& B) { return gan_mat33_rmultm33_s(&A, &B); }

// A near-identity drift homography, the real use of the roots.
const Gan_Matrix33 kDrift = mat(1.02, 0.01, 3.0, -0.015, 0.99, -2.0, 1e-5, -2e-5, 1.0);

}  // namespace

TEST(MatrixRoots, SquareRootSquaresBack)
{
    Gan_Matrix33 X;
    ASSERT_TRUE(bMatrix33SquareRoot(&kDrift, &X));
    EXPECT_LT(maxDiff(mul(X, X), kDrift), 1e-6);
    const Gan_Matrix33 I = gan_mat33_ident_s();
    // The identity must come back exactly, with no rounding left over from the iteration or
    // scaling inside the root.
    ASSERT_TRUE(bMatrix33SquareRoot(&I, &X));
    EXPECT_EQ(maxDiff(X, I), 0.0);
}

TEST(MatrixRoots, SquareRootOfSymmetricMatchesEigenRoot)
{
    // Each diagonal entry exceeds the sum of the others in its row (2.0 against 0.4, 1.5 against
    // 0.5, 1.2 against 0.3), so all eigenvalues are positive and the principal root is real and
    // unique. That allows an entry-by-entry comparison.
    const Gan_Matrix33 S = mat(2.0, 0.3, 0.1, 0.3, 1.5, 0.2, 0.1, 0.2, 1.2);
    Gan_Matrix33 X;
    ASSERT_TRUE(bMatrix33SquareRoot(&S, &X));
    cv::Mat A = (cv::Mat_<double>(3, 3) << S.xx, S.xy, S.xz, S.yx, S.yy, S.yz, S.zx, S.zy, S.zz), vals, vecs;
    cv::eigen(A, vals, vecs);
    cv::Mat D = cv::Mat::zeros(3, 3, CV_64F);
    for (int i = 0; i < 3; ++i) D.at<double>(i, i) = std::sqrt(vals.at<double>(i));
    // cv::eigen returns the eigenvectors as rows, so the root is V^T D V, with the transpose on
    // the left.
    cv::Mat R = vecs.t() * D * vecs;
    for (int i = 0; i < 9; ++i) EXPECT_NEAR((&X.xx)[i], R.at<double>(i / 3, i % 3), 1e-6);
}

TEST(MatrixRoots, GeneralRootTable)
{
    Matrix33RootTable t{};
    // With 8 levels the last entry, roots[7], is the square root of the matrix. Other powers are
    // products of table entries, so the exact comparisons below pin down which entries are used.
    ASSERT_TRUE(bMatrix33GeneralRootInit(&kDrift, 8, &t));
    Gan_Matrix33 R, A, B;
    ASSERT_TRUE(bMatrix33GeneralRoot(&t, &R, 0.0));
    EXPECT_EQ(maxDiff(R, gan_mat33_ident_s()), 0.0);
    ASSERT_TRUE(bMatrix33GeneralRoot(&t, &R, 0.5));
    EXPECT_EQ(maxDiff(R, t.roots[7]), 0.0);
    ASSERT_TRUE(bMatrix33GeneralRoot(&t, &R, 1.0));
    EXPECT_EQ(maxDiff(R, mul(t.roots[7], t.roots[7])), 0.0);  // (M^1/2)^2, not table[256]
    ASSERT_TRUE(bMatrix33GeneralRoot(&t, &R, 1.0 / 1024));   // below 1/2^(k+1): the identity
    EXPECT_EQ(maxDiff(R, gan_mat33_ident_s()), 0.0);
    // A power above one is halved, looked up and squared: 1.5 gives the root for 0.75 multiplied
    // by itself, bit for bit.
    ASSERT_TRUE(bMatrix33GeneralRoot(&t, &R, 1.5));
    ASSERT_TRUE(bMatrix33GeneralRoot(&t, &A, 0.75));
    EXPECT_EQ(maxDiff(R, mul(A, A)), 0.0);
    // Powers on the table grid add up.
    ASSERT_TRUE(bMatrix33GeneralRoot(&t, &A, 0.25));
    // 0.25 + 0.375 = 0.625, and all three are whole multiples of 1/256, so no power is rounded and
    // only matrix arithmetic separates the two sides.
    ASSERT_TRUE(bMatrix33GeneralRoot(&t, &B, 0.375));
    ASSERT_TRUE(bMatrix33GeneralRoot(&t, &R, 0.625));
    EXPECT_LT(maxDiff(mul(A, B), R), 1e-6);
    // Clears earlier records, so that the top one read below belongs to the refused negative
    // power.
    gan_err_flush_trace();
    EXPECT_FALSE(bMatrix33GeneralRoot(&t, &R, -0.1));
    EXPECT_EQ(topRecord().code, GAN_ERROR_ILLEGAL_ARGUMENT);
    EXPECT_FALSE(bMatrix33GeneralRoot(&t, &R, std::nan("")));
    // The caller owns the table that the init call filled and has to release it.
    vMatrix33GeneralRootFree(&t);
}

TEST(MatrixRoots, NonFiniteMatrixFailsCleanly)
{
    Gan_Matrix33 bad = kDrift, X;
    bad.xy = std::nan("");
    EXPECT_FALSE(bMatrix33SquareRoot(&bad, &X));
    Matrix33RootTable t{};
    EXPECT_FALSE(bMatrix33GeneralRootInit(&bad, 8, &t));
    // A failed init leaves no table behind, so there's nothing to free on this path.
    EXPECT_EQ(t.roots, nullptr);
}

namespace {

// Builds H from components as the decomposition inverts it.
Gan_Matrix33 compose(const HomographyComponents& c, double theta, double h22)
{
    const double ct = std::cos(theta), st = std::sin(theta), cp = std::cos(c.phi), sp = std::sin(c.phi);
    // C = r R(phi) [1 k; 0 m]; A = R(theta) C R(theta)^T
    const double C00 = c.r * cp, C01 = c.r * (cp * c.k - sp * c.m), C10 = c.r * sp, C11 = c.r * (sp * c.k + cp * c.m);
    // R(theta) turns the frame in which the stretch k and m is applied. The next lines form T = R
    // C and then A = T R^T; the transpose is why the second product pairs T with rows of R.
    const double R00 = ct, R01 = -st, R10 = st, R11 = ct;
    const double T00 = R00 * C00 + R01 * C10, T01 = R00 * C01 + R01 * C11;
    const double T10 = R10 * C00 + R11 * C10, T11 = R10 * C01 + R11 * C11;
    const double A00 = T00 * R00 + T01 * R01, A01 = T00 * R10 + T01 * R11;
    const double A10 = T10 * R00 + T11 * R01, A11 = T10 * R10 + T11 * R11;
    // H is h22 times [A + t p^T, t; p^T, 1]. The decomposition therefore has to divide by h22 and
    // subtract t p^T from the upper block before it can recover A.
    return mat((A00 + c.tx * c.p1) * h22, (A01 + c.tx * c.p2) * h22, c.tx * h22, (A10 + c.ty * c.p1) * h22,
               (A11 + c.ty * c.p2) * h22, c.ty * h22, c.p1 * h22, c.p2 * h22, h22);
}

}  // namespace

TEST(Decomposition, RoundTripsAndFixedCases)
{
    const HomographyComponents cases[] = {{0.3, 5.0, -2.0, 1.2, 0.1, 0.9, 1e-4, -2e-4},
                                          {-1.1, 0.0, 7.0, 0.8, -0.3, 1.1, 0.0, 0.0}};
    for (const auto& c : cases)
        for (double theta : {0.0, 0.7}) {
            // The factor 2.5 makes the last entry differ from 1, so the round trip also shows that
            // the overall scale drops out of the components.
            const Gan_Matrix33 H = compose(c, theta, 2.5);
            HomographyComponents d;
            ASSERT_TRUE(bDecomposeHomography(&H, &d, theta));
            // Compares eight components as an array starting at phi, which holds only while they
            // are consecutive doubles in the struct.
            const double* a = &c.phi;
            const double* b = &d.phi;
            for (int i = 0; i < 8; ++i) EXPECT_NEAR(a[i], b[i], 1e-9) << i;
        }
    // A pure translation.
    const Gan_Matrix33 T = mat(1, 0, 4, 0, 1, -3, 0, 0, 1);
    HomographyComponents d;
    ASSERT_TRUE(bDecomposeHomography(&T, &d, 0.0));
    EXPECT_EQ(d.phi, 0.0);
    EXPECT_EQ(d.r, 1.0);
    EXPECT_EQ(d.k, 0.0);
    EXPECT_EQ(d.m, 1.0);
    // A rotation keeps its angle under any reference angle.
    const Gan_Matrix33 R = mat(std::cos(0.4), -std::sin(0.4), 0, std::sin(0.4), std::cos(0.4), 0, 0, 0, 1);
    // Rotations in the plane commute, so R(1.3) R(0.4) R(1.3)^T is again R(0.4), and the angle
    // must stay 0.4.
    ASSERT_TRUE(bDecomposeHomography(&R, &d, 1.3));
    EXPECT_NEAR(d.phi, 0.4, 1e-12);
    // Refusals.
    const Gan_Matrix33 Z = mat(1, 0, 0, 0, 1, 0, 0, 0, 0);
    // The last entry is the divisor that normalises the matrix, so zero there is reported as a
    // division by zero. A NaN entry is reported as an illegal argument instead.
    EXPECT_FALSE(bDecomposeHomography(&Z, &d, 0.0));
    EXPECT_EQ(topRecord().code, GAN_ERROR_DIVISION_BY_ZERO);
    const Gan_Matrix33 N = mat(std::nan(""), 0, 0, 0, 1, 0, 0, 0, 1);
    EXPECT_FALSE(bDecomposeHomography(&N, &d, 0.0));
    EXPECT_EQ(topRecord().code, GAN_ERROR_ILLEGAL_ARGUMENT);
}

namespace {

void expectProportional(const Gan_Matrix33& H, const cv::Mat& P, double tol)
{
    // A homography is defined only up to scale, so the factor is taken from the last entries and
    // divided out. It must be positive: a sign flip would put the points on the other side of the
    // camera and is not accepted as equal.
    const double s = H.zz / P.at<double>(2, 2);
    ASSERT_GT(s, 0.0);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR((&H.xx)[i] / s, P.at<double>(i / 3, i % 3), tol) << i;
}

}  // namespace

TEST(TextureToScene, MatchesGetPerspectiveTransform)
{
    const cv::Point2f tex[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    const cv::Point2f scene[4] = {{10, 20}, {110, 25}, {5, 130}, {120, 140}};
    Gan_Vector3 t[4], s[4];
    for (int i = 0; i < 4; ++i) {
        t[i] = Gan_Vector3{tex[i].x, tex[i].y, 1.0};
        s[i] = Gan_Vector3{scene[i].x, scene[i].y, 1.0};
    }
    Gan_Matrix33 H;
    // Scene points come first and texture points second, while the result maps texture to scene,
    // the same direction as the OpenCV call.
    ASSERT_TRUE(bTex2SceneCamera(s, t, nullptr, nullptr, &H));
    expectProportional(H, cv::getPerspectiveTransform(tex, scene), 1e-4);
    // With M given every scene vector is first multiplied by M^-1.
    const Gan_Matrix33 M = mat(2, 0, 1, 0, 2, 3, 0, 0, 1);
    Gan_Matrix33 Mi, HM;
    // The expected scene points are built independently of the function. M doubles and shifts by
    // (1, 3), so its inverse takes (10, 20) to ((10 - 1) / 2, (20 - 3) / 2) = (4.5, 8.5).
    gan_mat33_invert_q(&M, &Mi);
    cv::Point2f moved[4];
    for (int i = 0; i < 4; ++i) {
        const Gan_Vector3 q = gan_mat33_multv3_s(&Mi, &s[i]);
        moved[i] = cv::Point2f(float(q.x / q.z), float(q.y / q.z));
    }
    ASSERT_TRUE(bTex2Scene(s, t, &M, nullptr, &HM, GAN_FALSE));
    expectProportional(HM, cv::getPerspectiveTransform(tex, moved), 1e-4);
}

TEST(TextureToScene, OrientationAndDegenerateCases)
{
    Gan_Vector3 t[4] = {{0, 0, 1}, {2, 0, 1}, {0, 3, 1}, {2.5, 3.5, 1}}, s[4];
    Gan_Matrix33 H;
    ASSERT_TRUE(bTex2Scene(t, t, nullptr, nullptr, &H, GAN_FALSE));
    // Index i % 4 == 0 selects entries 0, 4 and 8, the diagonal. Mapping the points to themselves
    // must give the identity up to scale.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR((&H.xx)[i] / H.zz, (i % 4 == 0) ? 1.0 : 0.0, 1e-9);
    // Negating a homogeneous vector leaves the image point where it was but moves it to the
    // opposite side. The function keeps that sign, so the result is negative as a whole.
    for (int i = 0; i < 4; ++i) s[i] = Gan_Vector3{-t[i].x, -t[i].y, -1.0};
    ASSERT_TRUE(bTex2Scene(s, t, nullptr, nullptr, &H, GAN_FALSE));
    EXPECT_LT(H.zz, 0.0);  // H = -I up to a positive scale
    EXPECT_NEAR(H.xx / H.zz, 1.0, 1e-9);
    // One point on the other side fails unless the camera is wide-field.
    for (int i = 0; i < 4; ++i) s[i] = t[i];
    // Now three points are on one side and the fourth is on the other, so no single sign fits them
    // all. With the last argument GAN_FALSE this is refused.
    s[3] = Gan_Vector3{-t[3].x, -t[3].y, -1.0};
    EXPECT_FALSE(bTex2Scene(s, t, nullptr, nullptr, &H, GAN_FALSE));
    EXPECT_EQ(topRecord().code, GAN_ERROR_INCOMPATIBLE);
    // A point at infinity fails the canonical transformation.
    Gan_Vector3 inf[4] = {{0, 0, 1}, {1, 0, 1e-7}, {0, 1, 1}, {1, 1, 1}};
    Gan_Matrix33 K;
    gan_err_flush_trace();
    // The second point has a third coordinate of 1e-7, which isn't zero but is small enough to be
    // treated as infinite.
    EXPECT_FALSE(bComputeCanonicalTransformation(inf, &K));
    EXPECT_EQ(topRecord().code, GAN_ERROR_INCOMPATIBLE);
    // Three collinear texture points: the least-squares fallback answers, the four-point failure stays
    // on the trace.
    Gan_Vector3 col[4] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {1, 1, 1}};
    gan_err_flush_trace();
    // The return value is left unchecked because this case is about the trace: the failed
    // four-point attempt must still be recorded there after the fallback has run.
    bTex2Scene(col, col, nullptr, nullptr, &H, GAN_FALSE);
    bool sawFourPoint = false;
    for (const auto& r : traceRecords()) sawFourPoint |= std::string(r.func_name) == "bComputeFourPointTransformation";
    EXPECT_TRUE(sawFourPoint);
}

TEST(CameraServices, FixedTables)
{
    // Each step includes its upper bound: 50000 still gives 0.9 and 50001 gives 0.5. Counts of
    // zero or less return -1.
    struct { int32_t n; double expected; } usage[] = {{0, -1.0}, {-5, -1.0}, {1, 0.9}, {50000, 0.9}, {50001, 0.5},
                                                      {80000, 0.5}, {80001, 0.3}, {300000, 0.3}, {300001, 0.2}};
    for (const auto& u : usage) EXPECT_EQ(Vexa::suggestPixelUsageForCount(u.n), u.expected) << u.n;
    // The rows fit 15 + 2 * |motion|, rounded: -0.3 gives 15.6 and so 16, 2.25 gives 19.5 and so
    // 20, and 10 gives 35. NaN falls back to 15, and a huge value saturates at the largest 32-bit
    // number.
    struct { double x, y; uint32_t mx, my; } motion[] = {{0, 0, 15, 15}, {0.2, -0.3, 15, 16}, {2.25, 0, 20, 15},
                                                          {-3.2, 10.0, 21, 35}, {std::nan(""), 1e300, 15, 0xFFFFFFFFu}};
    for (const auto& m : motion) {
        uint32_t x = 0, y = 0;
        Vexa::motionHeuristicToMaxMotion(m.x, m.y, &x, &y);
        EXPECT_EQ(x, m.mx);
        EXPECT_EQ(y, m.my);
    }
    Gan_Camera cam{};
    // The principal point is the image centre, (960, 540) for 1920 by 1080, and zh is half the
    // width. A zero width is refused.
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
    // Frame i is a translation by (i, -i / 2), so all frames differ and a change to the wrong one
    // would be noticed.
    for (int i = 0; i < 8; ++i) hs[i] = mat(1, 0, i, 0, 1, -0.5 * i, 0, 0, 1);
    const Gan_Matrix33 before[8] = {hs[0], hs[1], hs[2], hs[3], hs[4], hs[5], hs[6], hs[7]};
    // From 2 to 6 the call alters frames 3 to 6. The start frame and the frame beyond the end must
    // remain bit for bit the same.
    ASSERT_TRUE(Vexa::compensateDrift(hs, 2, 6, &kDrift));
    EXPECT_EQ(maxDiff(hs[2], before[2]), 0.0);
    EXPECT_EQ(maxDiff(hs[7], before[7]), 0.0);
    Gan_Matrix33 Bi;
    gan_mat33_invert_q(&before[6], &Bi);
    // M = D A B^-1, with A the start frame and B the end frame, so that M B = D A. Frame j
    // receives the power (j - 2) / 4 of M: 0.25, 0.5, 0.75 and finally 1, which spreads the
    // correction evenly.
    const Gan_Matrix33 M = mul(mul(kDrift, before[2]), Bi);
    Matrix33RootTable t{};
    ASSERT_TRUE(bMatrix33GeneralRootInit(&M, 8, &t));
    for (int j = 3; j <= 6; ++j) {
        Gan_Matrix33 R;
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
    // The correction needs the inverse of the end frame, and the zero matrix has none. This error
    // arrives as an exception, not as a false return, and so does the drift with a NaN below.
    EXPECT_THROW(Vexa::compensateDrift(sing, 0, 2, &kDrift), Vexa::TrackerError);
    Gan_Matrix33 nanDrift = kDrift;
    nanDrift.zz = std::nan("");
    EXPECT_THROW(Vexa::compensateDrift(rev, 0, 2, &nanDrift), Vexa::TrackerError);
}

TEST(CameraServices, OffsetHomography)
{
    Gan_Camera cam{};
    ASSERT_TRUE(Vexa::buildTrackingCamera(1920, 1080, &cam));
    const Gan_Vector2 p[4] = {{800, 400}, {1150, 420}, {1120, 700}, {780, 680}};
    Gan_Matrix33 H;
    ASSERT_TRUE(Vexa::computeOffsetHomography(&cam, &p[0], &p[1], &p[2], &p[3], &H, 0.0, 1.3));
    // With an offset of 0.0 the layer isn't displaced, so the homography is the identity up to
    // scale.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR((&H.xx)[i] / H.zz, (i % 4 == 0) ? 1.0 : 0.0, 1e-6);
    ASSERT_TRUE(Vexa::computeOffsetHomography(&cam, &p[0], &p[1], &p[2], &p[3], &H, 0.2, 1.3));
    Gan_Matrix33 Hn;
    // Dividing by the last entry removes the free scale, so the difference from the identity
    // measures real movement and not a common factor.
    gan_mat33_scale_q(&H, 1.0 / H.zz, &Hn);
    EXPECT_GT(maxDiff(Hn, gan_mat33_ident_s()), 1e-4);  // a displaced layer moves
    // Collinear corners cannot carry a plane.
    const Gan_Vector2 line[4] = {{0, 0}, {10, 0}, {20, 0}, {30, 0}};
    EXPECT_THROW(Vexa::computeOffsetHomography(&cam, &line[0], &line[1], &line[2], &line[3], &H, 0.1, 1.0),
                 Vexa::TrackerError);
}
