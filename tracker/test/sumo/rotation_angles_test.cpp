/*
 * Composes matrices from three angles, takes them apart again and compares, so each conversion is
 * tested against the other. A round trip alone would pass with any convention the two share, so
 * one test multiplies the three factors out by hand to pin their order and signs. Where several
 * angle triples give the same rotation, the rebuilt matrix is compared instead of the angles.
 */
#include "sumo/rotation_angles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

double maxDiff(const Gan_Matrix33 &a, const Gan_Matrix33 &b) {
  // Walks the nine entries as one array from xx, which relies on them being consecutive doubles in
  // row order.
  const double *x = &a.xx, *y = &b.xx;
  double m = 0.0;
  for (int i = 0; i < 9; ++i) m = std::max(m, std::fabs(x[i] - y[i]));
  return m;
}

TEST(RotationAngles, KnownAnglesRoundTrip) {
  const Gan_Matrix33 R = Matrix33FromEulerAngles(0.1, 0.2, 0.3);
  double u = 9, v = 9, w = 9;
  vEulerAnglesFromMatrix33(&R, &u, &v, &w);
  EXPECT_NEAR(u, 0.1, 1e-12);
  EXPECT_NEAR(v, 0.2, 1e-12);
  EXPECT_NEAR(w, 0.3, 1e-12);
}

TEST(RotationAngles, ProductOrderIsRxRzRy) {
  // Rx(u) Rz(w) Ry(v) written out for u = 0.4, v = -0.7, w = 1.1.
  const double u = 0.4, v = -0.7, w = 1.1;
  const double cu = std::cos(u), su = std::sin(u), cv = std::cos(v), sv = std::sin(v);
  const double cw = std::cos(w), sw = std::sin(w);
  const double rz[3][3] = {{cw, -sw, 0}, {sw, cw, 0}, {0, 0, 1}};
  // The sine above the diagonal is positive here and negative in rz, so a positive u turns in the
  // opposite sense.
  const double rx[3][3] = {{1, 0, 0}, {0, cu, su}, {0, -su, cu}};
  const double ry[3][3] = {{cv, 0, sv}, {0, 1, 0}, {-sv, 0, cv}};
  double t[3][3] = {}, r[3][3] = {};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) t[i][j] += rx[i][k] * rz[k][j];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i][j] += t[i][k] * ry[k][j];
  const Gan_Matrix33 R = Matrix33FromEulerAngles(u, v, w);
  const double *g = &R.xx;
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(g[i], r[i / 3][i % 3], 1e-15);
}

TEST(RotationAngles, IdentityTakesTheSecondAttempt) {
  const Gan_Matrix33 I = Matrix33FromEulerAngles(0, 0, 0);
  double u = 1, v = 1, w = 1;
  vEulerAnglesFromMatrix33(&I, &u, &v, &w);
  EXPECT_NEAR(u, 0.0, 1e-15);
  EXPECT_NEAR(v, 0.0, 1e-15);
  EXPECT_NEAR(w, 0.0, 1e-15);
}

TEST(RotationAngles, GimbalLockBothSigns) {
  for (double w0 : {M_PI / 2, -M_PI / 2}) {
    const Gan_Matrix33 R = Matrix33FromEulerAngles(0.3, 0.5, w0);
    // The first row is (cos w cos v, -sin w, cos w sin v), so at w = ±pi/2 both entries that carry
    // v vanish.
    ASSERT_LT(std::fabs(R.xx) + std::fabs(R.xz), 1e-12);
    double u, v, w;
    vEulerAnglesFromMatrix33(&R, &u, &v, &w);
    // Only a combination of u and v is determined here; v is set to zero and u takes the whole
    // turn, so 0.3 and 0.5 do not come back.
    EXPECT_EQ(v, 0.0);
    EXPECT_NEAR(w, w0, 1e-15);
    EXPECT_LT(maxDiff(Matrix33FromEulerAngles(u, v, w), R), 1e-12) << "w0 = " << w0;
  }
}

// Every rotation, including those whose first attempt finds |w| <= pi/2 but |u| > pi/2,
// comes back as a consistent decomposition with v in (-pi, pi].
TEST(RotationAngles, RandomRotationsRoundTrip) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> a(-M_PI, M_PI);
  for (int k = 0; k < 2000; ++k) {
    const Gan_Matrix33 R = Matrix33FromEulerAngles(a(rng), a(rng), a(rng));
    double u, v, w;
    vEulerAnglesFromMatrix33(&R, &u, &v, &w);
    EXPECT_GT(v, -M_PI);
    EXPECT_LE(v, M_PI);
    ASSERT_LT(maxDiff(Matrix33FromEulerAngles(u, v, w), R), 1e-12) << "case " << k;
  }
}

}  // namespace
