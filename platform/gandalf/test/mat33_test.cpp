// 3x3 numerics, SVD, vector normalisation and homography fitting, checked against OpenCV.
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

#include "gan_test_util.h"

namespace {

// The error trace outlives a single test, so it is flushed before each one. TearDown expects a
// count of zero, which means a test that provokes an error must check it and leave the trace empty
// again.
struct Mat33Test : ::testing::Test {
  void SetUp() override { gan_err_flush_trace(); }
  void TearDown() override { EXPECT_EQ(gan_err_get_error_count(), 0); gan_err_flush_trace(); }
};

// Matx takes its elements row by row, hence the order xx, xy, xz, yx and so on. The result is a
// copy.
cv::Matx33d cvm(const Gan_Matrix33& A) { return cv::Matx33d(A.xx, A.xy, A.xz, A.yx, A.yy, A.yz, A.zx, A.zy, A.zz); }

// The bound is absolute and applies to each of the nine elements, so callers with large elements
// have to scale their tolerance, as the SVD test does with 1 + S.x.
double maxdiff(const Gan_Matrix33& A, const cv::Matx33d& B) {
  double d = 0;
  cv::Matx33d a = cvm(A);
  for (int i = 0; i < 9; ++i) d = std::max(d, std::fabs(a.val[i] - B.val[i]));
  return d;
}

// Not symmetric, so a product that mixes up a matrix and its transpose gives a different answer.
// The determinant is 25 + 2.9 - 1.9625 = 25.9375, far from singular.
const Gan_Matrix33 kA = {2, -1, 0.5, 0.3, 4, -2, 1, 0.25, 3};

TEST_F(Mat33Test, ProductsInverseDeterminant) {
  Gan_Matrix33 B = {1, 2, 3, 0, 1, 4, 5, 6, 0};
  Gan_Matrix33 C = gan_mat33_rmultm33_s(&kA, &B);
  EXPECT_LT(maxdiff(C, cvm(kA) * cvm(B)), 1e-14);
  Gan_Matrix33 D;
  gan_mat33T_rmultm33_q(&kA, &B, &D);
  EXPECT_LT(maxdiff(D, cvm(kA).t() * cvm(B)), 1e-14);
  gan_mat33_rmultm33T_q(&kA, &B, &D);
  EXPECT_LT(maxdiff(D, cvm(kA) * cvm(B).t()), 1e-14);
  EXPECT_NEAR(gan_mat33_det_s(&kA), cv::determinant(cvm(kA)), 1e-12);
  Gan_Matrix33 I;
  ASSERT_TRUE(gan_mat33_invert_q(&kA, &I));
  EXPECT_LT(maxdiff(I, cvm(kA).inv()), 1e-14);
  Gan_Matrix33 S = gan_mat33_invert_s(&kA);
  EXPECT_LT(maxdiff(S, cvm(kA).inv()), 1e-14);
  // In place.
  Gan_Matrix33 A = kA;
  // Source and result are the same matrix, so this holds only if no element is overwritten while
  // it is still needed.
  ASSERT_TRUE(gan_mat33_invert(&A, &A));
  EXPECT_LT(maxdiff(A, cvm(kA).inv()), 1e-14);
  Gan_Vector3 p{1, 2, 3}, q;
  gan_mat33_multv3_q(&kA, &p, &q);
  cv::Vec3d r = cvm(kA) * cv::Vec3d(1, 2, 3);
  // By hand, x is 2 - 2 + 1.5 = 1.5 and z is 1 + 0.5 + 9 = 10.5.
  EXPECT_DOUBLE_EQ(q.x, r[0]);
  EXPECT_DOUBLE_EQ(q.z, r[2]);
  EXPECT_NEAR(gan_mat33_Fnorm_s(&kA), cv::norm(cvm(kA)), 1e-14);

  // The second row is twice the first. With these small integers the determinant cancels exactly,
  // 1 * 4 - 2 * 2 + 3 * 0 = 0, so the test needs no threshold.
  Gan_Matrix33 singular = {1, 2, 3, 2, 4, 6, 0, 0, 1};
  EXPECT_EQ(gan_mat33_invert_q(&singular, &I), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_DIVISION_BY_ZERO);
  // The form that returns by value has no null to give back; a zeroed matrix together with the
  // trace record marks the failure.
  Gan_Matrix33 z = gan_mat33_invert_s(&singular);
  EXPECT_EQ(z.xx, 0.0);
  EXPECT_TRACE_CODE(GAN_ERROR_DIVISION_BY_ZERO);
  EXPECT_EQ(gan_mat33_invert_q(nullptr, &I), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_ARGUMENT);
  Gan_Matrix33_f f, fi;
  // These integers are exact in float too, so the determinant stays exactly zero after the
  // conversion.
  gan_mat33f_from_mat33_q(&singular, &f);
  EXPECT_EQ(gan_mat33f_invert_q(&f, &fi), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_DIVISION_BY_ZERO);
}

TEST_F(Mat33Test, FloatAndSmallForms) {
  Gan_Matrix33_f f, fi, prod;
  gan_mat33f_from_mat33_q(&kA, &f);
  ASSERT_TRUE(gan_mat33f_invert_q(&f, &fi));
  gan_mat33f_rmultm33f_q(&f, &fi, &prod);
  EXPECT_NEAR(prod.xx, 1.0f, 1e-6f);
  EXPECT_NEAR(prod.xy, 0.0f, 1e-6f);
  EXPECT_NEAR(prod.zz, 1.0f, 1e-6f);

  // A 2x3 matrix stands for an affine map whose third row is an implied 0 0 1. The determinant of
  // the left 2x2 part is 2 * 1.5 + 0.5 * 0.25 = 3.125, so the map can be inverted.
  Gan_Matrix23_f aff = {2, 0.5f, 10, -0.25f, 1.5f, -3}, inv, id;
  ASSERT_TRUE(gan_mat23f_invert_q(&aff, &inv));
  gan_mat23f_rmultm23f_q(&aff, &inv, &id);
  EXPECT_NEAR(id.xx, 1, 1e-6);
  EXPECT_NEAR(id.xz, 0, 1e-5);
  EXPECT_NEAR(id.yz, 0, 1e-5);
  Gan_Vector2_f p{3, 4}, q, back;
  // (3, 4) goes to (6 + 2 + 10, -0.75 + 6 - 3) = (18, 2.25), and the inverse has to bring it back.
  gan_mat23f_multv2f_q(&aff, &p, &q);
  gan_mat23f_multv2f_q(&inv, &q, &back);
  EXPECT_NEAR(back.x, 3, 1e-5);
  EXPECT_NEAR(back.y, 4, 1e-5);
  // Only the left 2x2 part decides: 1 * 4 - 2 * 2 = 0.
  Gan_Matrix23_f flat = {1, 2, 0, 2, 4, 0};
  EXPECT_EQ(gan_mat23f_invert_q(&flat, &inv), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_DIVISION_BY_ZERO);

  // The elements are xx, yx, yy. The determinant is 4 * 2 - 1 * 1 = 7, and the inverse swaps the
  // diagonal and negates yx, giving 2/7, -1/7 and 4/7.
  Gan_SymMatrix22_f s = {4, 1, 2}, si;
  ASSERT_TRUE(gan_symmat22f_invert(&s, &si));
  EXPECT_FLOAT_EQ(si.xx, 2.0f / 7);
  EXPECT_FLOAT_EQ(si.yx, -1.0f / 7);
  EXPECT_FLOAT_EQ(si.yy, 4.0f / 7);
  Gan_SymMatrix22_f sing = {1, 1, 1};
  EXPECT_FALSE(gan_symmat22f_invert(&sing, &si));
  EXPECT_TRACE_CODE(GAN_ERROR_DIVISION_BY_ZERO);

  Gan_Vector3 a{1, 0, 0}, b{0, 1, 0}, c;
  gan_vec3_cross_q(&a, &b, &c);
  EXPECT_EQ(c.z, 1.0);
  EXPECT_EQ(gan_vec3_dot(&a, &b), 0.0);
}

TEST_F(Mat33Test, LowerTriangularInverse) {
  Gan_LTMatrix33 L = {2, 0.5, 3, -1, 0.25, 4}, Li;
  ASSERT_TRUE(gan_ltmat33_invert(&L, &Li));
  Gan_Matrix33 F, Fi;
  // Both triangles are expanded to full matrices because maxdiff and OpenCV's inverse work on full
  // ones.
  gan_ltmat33_to_mat33_q(&L, &F);
  gan_ltmat33_to_mat33_q(&Li, &Fi);
  EXPECT_LT(maxdiff(Fi, cvm(F).inv()), 1e-15);
  // A triangular matrix is singular as soon as one diagonal element is zero, here the middle one.
  Gan_LTMatrix33 zero = {1, 0, 0, 0, 0, 1};
  EXPECT_FALSE(gan_ltmat33_invert(&zero, &Li));
  EXPECT_TRACE_CODE(GAN_ERROR_DIVISION_BY_ZERO);
}

TEST_F(Mat33Test, SvdMatchesOpenCV) {
  // A regular matrix, one of rank two (second row twice the first), the zero matrix, and a
  // diagonal whose values span sixteen orders of magnitude and stand in ascending order, so they
  // must be sorted.
  const Gan_Matrix33 cases[] = {kA, {1, 2, 3, 2, 4, 6, 1, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0}, {1e-8, 0, 0, 0, 1, 0, 0, 0, 1e8}};
  for (const auto& A : cases) {
    Gan_Matrix33 U, VT;
    Gan_Vector3 S;
    ASSERT_TRUE(gan_mat33_svd(&A, &U, &S, &VT));
    cv::Mat w, u, vt;
    cv::SVD::compute(cv::Mat(cvm(A)), w, u, vt);
    // The tolerance grows with the largest singular value, and the 1 keeps it above zero for the
    // zero matrix. In the last case S.x is 1e8, so the bound is about 0.1.
    EXPECT_NEAR(S.x, w.at<double>(0), 1e-9 * (1 + S.x));
    EXPECT_NEAR(S.y, w.at<double>(1), 1e-9 * (1 + S.x));
    EXPECT_NEAR(S.z, w.at<double>(2), 1e-9 * (1 + S.x));
    EXPECT_GE(S.x, S.y);
    EXPECT_GE(S.y, S.z);
    // Reconstruction and orthogonality.
    cv::Matx33d R = cvm(U) * cv::Matx33d::diag(cv::Vec3d(S.x, S.y, S.z)) * cvm(VT);
    EXPECT_LT(maxdiff(A, R), 1e-9 * (1 + S.x));
    // Singular vectors are not unique in sign, so U and VT are not compared with OpenCV's. For the
    // zero matrix the reconstruction holds for any U and VT, and only these two checks constrain
    // them.
    EXPECT_LT(cv::norm(cvm(U).t() * cvm(U) - cv::Matx33d::eye()), 1e-12);
    EXPECT_LT(cv::norm(cvm(VT) * cvm(VT).t() - cv::Matx33d::eye()), 1e-12);
  }
  Gan_Matrix33 bad = kA;
  bad.yy = NAN;
  EXPECT_FALSE(gan_mat33_svd(&bad, nullptr, nullptr, nullptr));
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_ARGUMENT);
}

TEST_F(Mat33Test, HomographyFitMatchesGetPerspectiveTransform) {
  const cv::Point2f src[4] = {{10, 20}, {300, 35}, {280, 250}, {30, 200}};
  const cv::Point2f dst[4] = {{0, 0}, {320, 0}, {320, 240}, {0, 240}};
  // OpenCV scales its result so that the last element is 1. The fit must use the same scale for an
  // element by element comparison to work.
  cv::Mat ref = cv::getPerspectiveTransform(src, dst);
  // With zh = 160 the first source point becomes (1600, 3200, 160), which is still the image point
  // (10, 20).
  for (double zh : {1.0, 160.0}) {
    SCOPED_TRACE(zh);
    Gan_Vector3 X[4], x[4];
    for (int i = 0; i < 4; ++i) {
      X[i] = {src[i].x * zh, src[i].y * zh, zh};  // homogeneous scale must not matter
      x[i] = {dst[i].x, dst[i].y, 1};
    }
    Gan_Matrix33 H;
    ASSERT_TRUE(gan_homog33_fit_points(X, x, 4, &H));
    EXPECT_LT(maxdiff(H, cv::Matx33d(ref)), 1e-6);
  }
  // More points: least squares agrees with findHomography on exact data.
  std::vector<cv::Point2f> a, b;
  cv::Matx33d G(1.1, 0.1, 5, -0.05, 0.9, -3, 1e-4, 2e-4, 1);
  std::vector<Gan_Vector3> X, x;
  for (int i = 0; i < 12; ++i) {
    // The remainders spread the points without random numbers; i = 6 gives (22, 18). As x stays
    // below 200 and y below 150, the divisor q[2] lies between 1 and 1.05.
    cv::Vec3d p((i * 37) % 200, (i * 53) % 150, 1), q = G * p;
    X.push_back({p[0], p[1], 1});
    x.push_back({q[0] / q[2], q[1] / q[2], 1});
  }
  Gan_Matrix33 H;
  ASSERT_TRUE(gan_homog33_fit_points(X.data(), x.data(), 12, &H));
  EXPECT_LT(maxdiff(H, G), 1e-8);

  // Degenerate and bad input.
  Gan_Vector3 line[4] = {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}, {3, 3, 1}};
  // Source points on a single line do not determine a homography, even though there are enough of
  // them.
  EXPECT_EQ(gan_homog33_fit_points(line, x.data(), 4, &H), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  // Three pairs give six equations for eight unknowns, so the count itself is refused.
  EXPECT_EQ(gan_homog33_fit_points(X.data(), x.data(), 3, &H), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_ARGUMENT);
  // The first point has a third coordinate of zero and cannot be divided through by it.
  Gan_Vector3 inf[4] = {{0, 0, 0}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};
  EXPECT_EQ(gan_homog33_fit_points(inf, x.data(), 4, &H), nullptr);
  EXPECT_TRACE_CODE(GAN_ERROR_DIVISION_BY_ZERO);
}

TEST_F(Mat33Test, EigenSystemWithNormalisation) {
  // The fallback path: normalise both sets, accumulate four weighted pairs, solve, undo.
  cv::Matx33d G(0.8, -0.2, 4, 0.3, 1.2, -1, 0.001, -0.002, 1);
  Gan_Vector3 t[4] = {{0, 0, 1}, {100, 0, 1}, {0, 80, 1}, {100, 80, 1}}, s[4];
  for (int i = 0; i < 4; ++i) {
    cv::Vec3d q = G * cv::Vec3d(t[i].x, t[i].y, t[i].z);
    // The targets stay homogeneous: (100, 0, 1) maps to (84, 29, 1.1), which is not divided by
    // 1.1.
    s[i] = {q[0], q[1], q[2]};
  }
  Gan_Vector3 tn[4], sn[4];
  // Normalisation overwrites the vectors it is given, and the originals are needed for the check
  // below.
  std::copy(t, t + 4, tn);
  std::copy(s, s + 4, sn);
  Gan_LTMatrix33 Nt, Ns;
  ASSERT_TRUE(gan_vec3_normalize(tn, 4, 1000, 1e-15, &Nt));
  ASSERT_TRUE(gan_vec3_normalize(sn, 4, 1000, 1e-15, &Ns));
  // Each given vector is a multiple of N times its normalised one.
  for (int i = 0; i < 4; ++i) {
    Gan_Vector3 back, c;
    gan_ltmat33_multv3_q(&Nt, &tn[i], &back);
    gan_vec3_cross_q(&back, &t[i], &c);
    // The cross product of parallel vectors is zero. Dividing by both lengths would give the sine
    // of the angle between them, so this bounds that sine by 1e-9 whatever the scale.
    EXPECT_LT(gan_vec3_norm(&c), 1e-9 * gan_vec3_norm(&back) * gan_vec3_norm(&t[i]));
  }
  Gan_SymMatEigenStruct sys;
  gan_homog33_form(&sys);
  // Each pair contributes two independent equations, so four pairs fix the nine elements up to
  // scale. The system must be formed before the first increment and solved after the last.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(gan_homog33_increment_p(&sys, &tn[i], &sn[i], 1.0));
  Gan_Matrix33 Hn;
  // Starts at a value that would fail the check below, so the solve has to write it. Exact data
  // leave a smallest eigenvalue of zero apart from rounding.
  double ev = -1;
  ASSERT_TRUE(gan_homog33_solve(&sys, &ev, &Hn));
  EXPECT_LT(std::fabs(ev), 1e-12);
  Gan_Matrix33 NsM, NtM, NtI, H;
  gan_ltmat33_to_mat33_q(&Ns, &NsM);
  gan_ltmat33_to_mat33_q(&Nt, &NtM);
  gan_mat33_invert_q(&NtM, &NtI);
  // With t = Nt tn, s = Ns sn and sn = Hn tn, each up to scale, the map from t to s is Ns Hn
  // Nt^-1.
  H = gan_mat33_rmultm33_s(&NsM, &Hn);
  H = gan_mat33_rmultm33_s(&H, &NtI);
  // The solution's scale is arbitrary; G ends in 1, so H is brought to that form before comparing.
  gan_mat33_normalize_homog(&H);
  EXPECT_LT(maxdiff(H, G), 1e-9);

  Gan_SymMatEigenStruct few;
  gan_homog33_form(&few);
  // One pair gives two equations, far too few, and the solve has to notice.
  gan_homog33_increment_p(&few, &t[0], &s[0], 1.0);
  EXPECT_FALSE(gan_homog33_solve(&few, nullptr, &Hn));
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
  EXPECT_FALSE(gan_homog33_increment_p(&few, &t[0], &s[0], -1.0));
  EXPECT_TRACE_CODE(GAN_ERROR_ILLEGAL_ARGUMENT);
  // All three vectors have z = 0 and span only a plane, so no invertible normalisation exists for
  // them.
  Gan_Vector3 flat[3] = {{1, 0, 0}, {2, 0, 0}, {0, 1, 0}};
  EXPECT_FALSE(gan_vec3_normalize(flat, 3, 10, 1e-12, &Nt));
  EXPECT_TRACE_CODE(GAN_ERROR_INCOMPATIBLE);
}

}  // namespace
