// Matrix roots and homography decomposition.
#include <cmath>

#include <opencv2/core.hpp>

#include "stabilise/matrix_square_root.h"
#include "stabilise/smooth_homographies.h"
#include "testing/processor_test_util.h"

using namespace proctest;

// Checks a 3x3 matrix square root, fractional powers built from a table of repeated roots, and the
// splitting of a homography into components, each against a result obtained another way. Roots are
// multiplied back or compared with an eigenvalue root, and powers are compared with table entries
// and with products of other powers. Homographies are composed from known components and
// decomposed again. Exact comparisons are used where the same arithmetic or an identity is
// expected, and small tolerances where rounding enters.
TEST(MatrixRoots, SquareRootSquaresBack)
{
    Gan_Matrix33 X;
    ASSERT_TRUE(bMatrix33SquareRoot(&kDrift, &X));
    EXPECT_LT(maxDiff(mul(X, X), kDrift), 1e-6);
    const Gan_Matrix33 I = gan_mat33_ident_s();
    ASSERT_TRUE(bMatrix33SquareRoot(&I, &X));
    EXPECT_EQ(maxDiff(X, I), 0.0);
}

TEST(MatrixRoots, SquareRootOfSymmetricMatchesEigenRoot)
{
    // Each diagonal entry exceeds the sum of the others in its row (2.0 against 0.4), so the
    // eigenvalues are positive and their square roots below are real.
    const Gan_Matrix33 S = mat(2.0, 0.3, 0.1, 0.3, 1.5, 0.2, 0.1, 0.2, 1.2);
    Gan_Matrix33 X;
    ASSERT_TRUE(bMatrix33SquareRoot(&S, &X));
    cv::Mat A = (cv::Mat_<double>(3, 3) << S.xx, S.xy, S.xz, S.yx, S.yy, S.yz, S.zx, S.zy, S.zz), vals, vecs;
    cv::eigen(A, vals, vecs);
    cv::Mat D = cv::Mat::zeros(3, 3, CV_64F);
    for (int i = 0; i < 3; ++i) D.at<double>(i, i) = std::sqrt(vals.at<double>(i));
    // cv::eigen puts the eigenvectors in rows, so the transpose goes on the left; the other order
    // would give a different matrix.
    cv::Mat R = vecs.t() * D * vecs;
    // Reads the nine fields from xx onwards as a row-major array: i = 5 is yz, row 1, column 2.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR((&X.xx)[i], R.at<double>(i / 3, i % 3), 1e-6);
}

TEST(MatrixRoots, GeneralRootTable)
{
    Matrix33RootTable t{};
    // Eight levels put the half power in the last entry, roots[7]. A successful init is paired
    // with the free at the end.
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
    // An exponent of 1 or more is halved and the result squared, so 1.5 must equal the 0.75 power
    // times itself, bit for bit.
    ASSERT_TRUE(bMatrix33GeneralRoot(&t, &R, 1.5));
    ASSERT_TRUE(bMatrix33GeneralRoot(&t, &A, 0.75));
    EXPECT_EQ(maxDiff(R, mul(A, A)), 0.0);
    // Powers on the table grid add up.
    ASSERT_TRUE(bMatrix33GeneralRoot(&t, &A, 0.25));
    // 0.375 is 1/4 + 1/8 and 0.625 is 1/2 + 1/8, so the two sides multiply different roots and
    // agree only to rounding.
    ASSERT_TRUE(bMatrix33GeneralRoot(&t, &B, 0.375));
    ASSERT_TRUE(bMatrix33GeneralRoot(&t, &R, 0.625));
    EXPECT_LT(maxDiff(mul(A, B), R), 1e-6);
    // Clears earlier error records so that the code read next belongs to the negative exponent.
    gan_err_flush_trace();
    EXPECT_FALSE(bMatrix33GeneralRoot(&t, &R, -0.1));
    EXPECT_EQ(topRecord().code, GAN_ERROR_ILLEGAL_ARGUMENT);
    EXPECT_FALSE(bMatrix33GeneralRoot(&t, &R, std::nan("")));
    vMatrix33GeneralRootFree(&t);
}

TEST(MatrixRoots, NonFiniteMatrixFailsCleanly)
{
    Gan_Matrix33 bad = kDrift, X;
    bad.xy = std::nan("");
    EXPECT_FALSE(bMatrix33SquareRoot(&bad, &X));
    Matrix33RootTable t{};
    EXPECT_FALSE(bMatrix33GeneralRootInit(&bad, 8, &t));
    // A failed init leaves no table behind, so there is nothing to free here.
    EXPECT_EQ(t.roots, nullptr);
}

namespace {

// Builds H from components as the decomposition inverts it.
Gan_Matrix33 compose(const HomographyComponents& c, double theta, double h22)
{
    const double ct = std::cos(theta), st = std::sin(theta), cp = std::cos(c.phi), sp = std::sin(c.phi);
    // C = r R(phi) [1 k; 0 m]; A = R(theta) C R(theta)^T
    const double C00 = c.r * cp, C01 = c.r * (cp * c.k - sp * c.m), C10 = c.r * sp, C11 = c.r * (sp * c.k + cp * c.m);
    const double R00 = ct, R01 = -st, R10 = st, R11 = ct;
    const double T00 = R00 * C00 + R01 * C10, T01 = R00 * C01 + R01 * C11;
    const double T10 = R10 * C00 + R11 * C10, T11 = R10 * C01 + R11 * C11;
    const double A00 = T00 * R00 + T01 * R01, A01 = T00 * R10 + T01 * R11;
    const double A10 = T10 * R00 + T11 * R01, A11 = T10 * R10 + T11 * R11;
    // With t = (tx, ty) and p = (p1, p2), H is h22 times [A + t p^T, t; p^T, 1], so dividing by
    // h22 and subtracting t p^T recovers A.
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
            // The scale 2.5 must cancel: the recovered components are compared with the originals,
            // which do not contain it.
            const Gan_Matrix33 H = compose(c, theta, 2.5);
            HomographyComponents d;
            ASSERT_TRUE(bDecomposeHomography(&H, &d, theta));
            // Walks the eight components as consecutive doubles, which relies on phi being the
            // first field.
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
    // Plane rotations commute, so R(theta)^T R(0.4) R(theta) is still R(0.4), whatever theta is.
    ASSERT_TRUE(bDecomposeHomography(&R, &d, 1.3));
    EXPECT_NEAR(d.phi, 0.4, 1e-12);
    // Refusals.
    const Gan_Matrix33 Z = mat(1, 0, 0, 0, 1, 0, 0, 0, 0);
    EXPECT_FALSE(bDecomposeHomography(&Z, &d, 0.0));
    EXPECT_EQ(topRecord().code, GAN_ERROR_DIVISION_BY_ZERO);
    const Gan_Matrix33 N = mat(std::nan(""), 0, 0, 0, 1, 0, 0, 0, 1);
    EXPECT_FALSE(bDecomposeHomography(&N, &d, 0.0));
    EXPECT_EQ(topRecord().code, GAN_ERROR_ILLEGAL_ARGUMENT);
}
