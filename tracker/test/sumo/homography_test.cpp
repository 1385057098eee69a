// Homography state models: reset and read, the scale observation and its Jacobian, and fits
// of noisy point correspondences against independent peers.
#include "harness.h"
#include "linear_obs.h"
#include "sumo/rotation_angles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

using namespace optimiser_test;

namespace {

// Gives each test its own optimiser and workspace, without callbacks. A fatal failure in SetUp
// skips the test body, but TearDown still runs.
struct Fixture : ::testing::Test {
  Sumo sumo{};
  Sumo_Workspace ws{};
  void SetUp() override {
    ASSERT_TRUE(pSumoForm(&sumo, nullptr));
    ASSERT_TRUE(pWorkspaceForm(&ws));
  }
  void TearDown() override {
    vWorkspaceFree(&ws);
    vSumoFree(&sumo, nullptr);
  }
  // Makes a state with room for nine values, enough for the largest model here. It has no model
  // until one of the Init functions sets its type.
  Sumo_StateVector *motion() { return pSumoStateVectorNew(&sumo, nullptr, 9, nullptr, nullptr); }
  // Returns a copy, so a snapshot taken before a call can be compared with the state after it.
  std::vector<double> values(const Sumo_StateVector *s) {
    return std::vector<double>(s->x.values.data, s->x.values.data + s->x.values.rows);
  }
};

using Homog = Fixture;

// Twice the identity has squared norm 3 * 4 = 12, so each diagonal element becomes 2 / sqrt(12) =
// 1 / sqrt(3).
TEST_F(Homog, ProjectiveFromTwiceIdentityHasUnitNorm) {
  Sumo_StateVector *s = motion();
  const double H[9] = {2, 0, 0, 0, 2, 0, 0, 0, 2};
  ASSERT_TRUE(bSumoHomog33Init(&sumo, &ws, s, H));
  EXPECT_EQ(s->x.type, SUMO_HOMOG33);
  EXPECT_TRUE(s->active);
  const double d = 1.0 / std::sqrt(3.0);
  const std::vector<double> expect = {d, 0, 0, 0, d, 0, 0, 0, d};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(values(s)[i], expect[i], 1e-15);
  // The scale observation: z = 1, information 1000, cost 0 at unit norm.
  ASSERT_TRUE(sumo.active);
  // The list head is the scale observation because initialising the projective model is the only
  // thing that has added one.
  Sumo_Obs *scale = sumo.active;
  EXPECT_EQ(scale->fn, bSumoHomog33ScaleH);
  EXPECT_EQ(scale->type, SUMO_OBS_H);
  EXPECT_EQ(scale->z.values.data[0], 1.0);
  EXPECT_EQ(gan_squmat_get_el(&scale->N, 0, 0), 1000.0);
  EXPECT_NEAR(dSumoObsComputeResidual(&sumo, &ws, scale), 0.0, 1e-25);
  // Off unit norm it costs 1000 (|H|^2 - 1)^2.
  for (int i = 0; i < 9; ++i) s->x.values.data[i] *= 2.0;
  // Doubling a unit-norm state gives |H|^2 = 4, so the cost is 1000 * (4 - 1)^2 = 9000.
  EXPECT_NEAR(dSumoObsComputeResidual(&sumo, &ws, scale), 1000.0 * 9.0, 1e-9);
}

TEST_F(Homog, AffineFamilyResetAndRead) {
  struct Case {
    int code;
    std::vector<double> A;
    std::vector<double> values;
    std::vector<double> readBack;
  };
  // Each reduced model keeps only what it can represent, so readBack may differ from A. For the
  // rotation and scale case the values are (a, tx, b, ty), with a = (2 + 4) / 2 = 3 and b = (3 -
  // (-1)) / 2 = 2, read back as rows (a, -b, tx) and (b, a, ty). The scale case averages its
  // diagonal the same way and drops 7 and 9; the translation case keeps elements 2 and 5.
  const std::vector<Case> cases = {
      {SUMO_AFF_HOMOG33_TRANSLATION, {1, 0, 5, 0, 1, -3}, {5, -3}, {1, 0, 5, 0, 1, -3}},
      {SUMO_AFF_HOMOG33_TRANS_ROT_SCALE, {2, -1, 0, 3, 4, 0}, {3, 0, 2, 0}, {3, -2, 0, 2, 3, 0}},
      {SUMO_AFF_HOMOG33_TRANS_SCALE, {2, 7, 1, 9, 4, -1}, {3, 1, -1}, {3, 0, 1, 0, 3, -1}},
      {SUMO_AFF_HOMOG33, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case &c : cases) {
    Sumo_StateVector *s = motion();
    Gan_Bool ok = GAN_FALSE;
    switch (c.code) {
      case SUMO_AFF_HOMOG33: ok = bSumoAffHomog33Init(&sumo, s, c.A.data()); break;
      case SUMO_AFF_HOMOG33_TRANSLATION: ok = bSumoAffHomog33InitTranslation(&sumo, s, c.A.data()); break;
      case SUMO_AFF_HOMOG33_TRANS_SCALE: ok = bSumoAffHomog33InitTransScale(&sumo, s, c.A.data()); break;
      default: ok = bSumoAffHomog33InitTransRotScale(&sumo, s, c.A.data()); break;
    }
    ASSERT_TRUE(ok) << c.code;
    EXPECT_EQ(s->x.type, c.code);
    EXPECT_TRUE(s->active);
    // Exact comparison works because the inputs and their averages are small integers, which
    // double and float both represent exactly.
    EXPECT_EQ(values(s), c.values) << c.code;
    double A[6];
    float Af[6];
    ASSERT_TRUE(bSumoAffHomog33Read(s, A));
    ASSERT_TRUE(bSumoAffHomog33FRead(s, Af));
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(A[i], c.readBack[i]) << c.code << " element " << i;
      EXPECT_EQ(Af[i], (float)c.readBack[i]);
    }
    double H[9];
    // Of the four affine models, only the full one can also be read as a 3x3 matrix, with (0, 0,
    // 1) as its last row. The reduced ones must refuse with an illegal-type error.
    if (c.code == SUMO_AFF_HOMOG33) {
      ASSERT_TRUE(bSumoHomog33Read(s, H));
      EXPECT_EQ(H[5], 6.0);
      EXPECT_EQ(H[6], 0.0);
      EXPECT_EQ(H[8], 1.0);
    } else {
      EXPECT_FALSE(bSumoHomog33Read(s, H));
      EXPECT_EQ(topCode(), GAN_ERROR_ILLEGAL_TYPE);
    }
  }
}

TEST_F(Homog, RotationModel) {
  Sumo_StateVector *s = motion();
  const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // The last argument chooses the model: 5 gives the rotation model with three angles, while
  // leaving it out gives the projective one.
  ASSERT_TRUE(bSumoHomog33Init(&sumo, &ws, s, I, 5));
  EXPECT_EQ(s->x.type, SUMO_HOMOG33_ROTATION);
  EXPECT_EQ(s->x.values.rows, 3u);
  EXPECT_EQ(sumo.active, nullptr);  // no scale observation
  double H[9];
  ASSERT_TRUE(bSumoHomog33Read(s, H));
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(H[i], I[i], 1e-15);
  // Reset from a rotation and read it back.
  const Gan_Matrix33 R = Matrix33FromEulerAngles(0.2, -0.4, 0.6);
  // Passing &R.xx relies on Gan_Matrix33 storing its nine doubles contiguously, row by row.
  ASSERT_TRUE(bSumoHomog33Reset(s, &R.xx));
  EXPECT_NEAR(s->x.values.data[0], 0.2, 1e-12);
  EXPECT_NEAR(s->x.values.data[1], -0.4, 1e-12);
  EXPECT_NEAR(s->x.values.data[2], 0.6, 1e-12);
  float Hf[9];
  ASSERT_TRUE(bSumoHomog33FRead(s, Hf));
  // Rounding an entry of magnitude at most 1 to float costs about 3e-8, so 1e-7 leaves room for
  // that and little else.
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(Hf[i], (&R.xx)[i], 1e-7);
}

TEST_F(Homog, RefusalsCarryTheirCodes) {
  Sumo_StateVector *s = motion();
  const double zero[9] = {};
  // Clears records left by earlier work, so the indices below refer to this failure alone.
  gan_err_flush_trace();
  // A zero matrix has no norm to divide by. The trace lists the newest record first, so the outer
  // Init is at 0 and the Reset that failed inside it is at 1.
  EXPECT_FALSE(bSumoHomog33Init(&sumo, &ws, s, zero));
  ASSERT_GE(trace().size(), 2u);
  EXPECT_EQ(trace()[0].func, "bSumoHomog33Init");
  EXPECT_EQ(trace()[0].code, GAN_ERROR_FAILURE);
  EXPECT_EQ(trace()[1].func, "bSumoHomog33Reset");
  EXPECT_EQ(trace()[1].code, GAN_ERROR_FAILURE);
  EXPECT_EQ(trace()[1].file, "sumo/sumo_homog33");
  EXPECT_FALSE(s->active);

  const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // 3 is not an accepted model choice. The count of 1 below also shows that this call did not
  // append to the two or more records left by the previous failure, as nothing flushed them in
  // between.
  EXPECT_FALSE(bSumoHomog33Init(&sumo, &ws, s, I, 3));
  EXPECT_EQ(topCode(), GAN_ERROR_ILLEGAL_TYPE);
  EXPECT_EQ(gan_err_get_error_count(), 1);  // fresh trace

  const double nan[9] = {1, 0, 0, 0, NAN, 0, 0, 0, 1};
  EXPECT_FALSE(bSumoHomog33Init(&sumo, &ws, s, nan));
  // back() is the oldest record, the point where the NaN was first rejected, whatever callers
  // added on top.
  EXPECT_EQ(trace().back().code, GAN_ERROR_ILLEGAL_ARGUMENT);

  // The same state must still accept a valid matrix after three refused attempts.
  ASSERT_TRUE(bSumoHomog33Init(&sumo, &ws, s, I));
  double A[6];
  EXPECT_FALSE(bSumoAffHomog33Read(s, A));
  EXPECT_EQ(topCode(), GAN_ERROR_ILLEGAL_TYPE);
  // The type is overwritten by hand to give Reset a state of the wrong family, and put back
  // afterwards.
  s->x.type = SUMO_AFF_HOMOG33_TRANSLATION;
  EXPECT_FALSE(bSumoHomog33Reset(s, I));
  EXPECT_EQ(topCode(), GAN_ERROR_ILLEGAL_TYPE);
  s->x.type = SUMO_HOMOG33;
  Sumo_StateVector *fresh = motion();
  EXPECT_FALSE(bSumoHomog33Read(fresh, A));  // no model yet
  EXPECT_EQ(topCode(), GAN_ERROR_ILLEGAL_TYPE);
}

// ---- Jacobians against central differences of the functions themselves ----

void expectJacobianMatchesDifferences(Sumo_StateVector *s, Sumo_ObsFunc fn, Sumo_Vector *z,
                                      double tol) {
  // Both outputs start empty; the observation function is expected to size them, and the
  // assertions below check the Jacobian's shape.
  Gan_Vector out{};
  gan_vec_form_gen(&out, 0, nullptr, 0);
  Gan_Matrix J{};
  gan_mat_form_gen(&J, 0, 0, nullptr, 0);
  Gan_Matrix *Js[1] = {&J};
  // This call asks for the analytic Jacobian and later ones pass null for it. The optimiser and
  // workspace are null throughout, so this helper suits only functions that need neither.
  ASSERT_TRUE(fn(nullptr, nullptr, &s, 1, z, &out, Js, nullptr));
  const size_t r = out.rows, n = s->x.values.rows;
  ASSERT_EQ(J.rows, r);
  ASSERT_EQ(J.cols, n);
  // Small enough to keep truncation error low, yet large enough that rounding, about 1e-16 / 1e-6
  // = 1e-10 for values near 1, stays well below the tolerances used. For a term x^2 at 0.5 the
  // quotient is (0.500001^2 - 0.499999^2) / 2e-6 = 1, the exact slope.
  const double h = 1e-6;
  for (size_t k = 0; k < n; ++k) {
    const double x = s->x.values.data[k];
    s->x.values.data[k] = x + h;
    ASSERT_TRUE(fn(nullptr, nullptr, &s, 1, z, &out, nullptr, nullptr));
    // Copied out because the next call overwrites out with the values for x - h.
    std::vector<double> plus(out.data, out.data + r);
    s->x.values.data[k] = x - h;
    ASSERT_TRUE(fn(nullptr, nullptr, &s, 1, z, &out, nullptr, nullptr));
    // Restores the saved value instead of adding h back, which could leave a rounding error in the
    // state for later columns.
    s->x.values.data[k] = x;
    // The Jacobian is stored by columns: row q of column k sits at k * r + q, so with r = 2, row 1
    // of column 3 is element 7.
    for (size_t q = 0; q < r; ++q)
      EXPECT_NEAR(J.data[k * r + q], (plus[q] - out.data[q]) / (2 * h), tol) << "column " << k;
  }
  gan_vec_free(&out);
  gan_mat_free(&J);
}

TEST_F(Homog, ScaleObservationJacobianForEveryCode) {
  std::mt19937 rng(3);
  std::normal_distribution<double> g(0.0, 1.0);
  Sumo_Vector z{};
  for (int kind : {1, 5}) {
    Sumo_StateVector *s = motion();
    double H[9];
    const Gan_Matrix33 R = Matrix33FromEulerAngles(g(rng), g(rng), g(rng));
    // The projective model takes arbitrary elements, but the rotation model needs a true rotation
    // matrix, so that one is built from random angles.
    for (int i = 0; i < 9; ++i) H[i] = kind == 1 ? g(rng) : (&R.xx)[i];
    ASSERT_TRUE(bSumoHomog33Init(&sumo, &ws, s, H, kind));
    expectJacobianMatchesDifferences(s, bSumoHomog33ScaleH, &z, 1e-7);
  }
  // The affine model has its own Init function with no model argument, so it is handled outside
  // the loop.
  Sumo_StateVector *s = motion();
  const double A[6] = {g(rng), g(rng), g(rng), g(rng), g(rng), g(rng)};
  ASSERT_TRUE(bSumoAffHomog33Init(&sumo, s, A));
  expectJacobianMatchesDifferences(s, bSumoHomog33ScaleH, &z, 1e-7);
}

// Numerical Jacobians of the optimiser reproduce analytic ones, and leave the state exact.
TEST_F(Homog, NumericalJacobiansMatchAnalyticOnes) {
  Sumo_StateVector *s = motion();
  double H[9] = {1.1, 0.2, -0.3, 0.05, 0.9, 0.4, 0.01, -0.02, 1.0};
  ASSERT_TRUE(bSumoHomog33Init(&sumo, &ws, s, H));
  Sumo_Obs *o = sumo.active;
  const std::vector<double> before = values(s);
  Gan_Matrix J{};
  gan_mat_form_gen(&J, 0, 0, nullptr, 0);
  Gan_Matrix *Js[1] = {&J};
  ASSERT_TRUE(bBuildJacobians(o, &sumo, &ws, Js));
  // Compared exactly: differencing perturbs the state, and every element must come back bit for
  // bit.
  EXPECT_EQ(values(s), before);
  double Hn[9];
  ASSERT_TRUE(bSumoHomog33Read(s, Hn));
  ASSERT_EQ(J.rows, 1u);
  ASSERT_EQ(J.cols, 9u);
  // The observation measures |H|^2, whose derivative by element k is 2 * H[k]. Hn is read back
  // because Init rescaled the input: its norm is about 1.820, so 1.1 became about 0.604 and its
  // derivative is about 1.209.
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(J.data[k], 2.0 * Hn[k], 1e-7);
  gan_mat_free(&J);
}

// ---- fits of noisy point correspondences ----

struct Point {
  double X, Y;
};

// z = the image of (X, Y) under the state's transform.
Gan_Bool pointFn(Sumo *, Sumo_Workspace *, Sumo_StateVector **states, int, Sumo_Vector *z,
                 Gan_Vector *out, Gan_Matrix **, Gan_Matrix *) {
  // fit() stores the plane point here. It points into the caller's vector, which must stay alive
  // and unresized while the optimiser runs.
  const Point *p = static_cast<const Point *>(z->user_data);
  const Sumo_StateVector *s = states[0];
  // Starting from the identity matters for the affine models: their read fills only the first six
  // elements, and the remaining (0, 0, 1) then gives w = 1.
  double H[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // The type selects the reader, because the affine read refuses a projective state and the 3x3
  // read refuses the reduced affine ones.
  if (s->x.type == SUMO_HOMOG33 || s->x.type == SUMO_HOMOG33_ROTATION) {
    if (!bSumoHomog33Read(s, H)) return GAN_FALSE;
  } else if (!bSumoAffHomog33Read(s, H)) {
    return GAN_FALSE;
  }
  const double x = H[0] * p->X + H[1] * p->Y + H[2];
  const double y = H[3] * p->X + H[4] * p->Y + H[5];
  const double w = H[6] * p->X + H[7] * p->Y + H[8];
  if (!out) return GAN_TRUE;
  // A point mapped to infinity fails the evaluation instead of dividing by zero.
  if (!gan_vec_set_size(out, 2) || w == 0.0) return GAN_FALSE;
  out->data[0] = x / w;
  out->data[1] = y / w;
  return GAN_TRUE;
}

// values holds the model's own parameters, whose number depends on the model; H is the same
// transform as a row-major 3x3, so models can be compared alike.
struct FitResult {
  bool ok;
  std::vector<double> values;
  double H[9];
};

// Fits one model to the correspondences, starting from the identity motion. It builds its own
// optimiser, adds one two-row observation per point, optimises, and copies the result out before
// freeing everything. A failed step clears ok, which skips the remaining steps but not the
// cleanup.
FitResult fit(int code, const std::vector<Point> &pts, const std::vector<Point> &obs,
              QuillonCallbackStruct *cb) {
  FitResult r{};
  Sumo sumo;
  pSumoForm(&sumo, cb);
  Sumo_Workspace ws;
  pWorkspaceForm(&ws);
  Sumo_StateVector *s = pSumoStateVectorNew(&sumo, nullptr, 9, nullptr, cb);
  const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double A[6] = {1, 0, 0, 0, 1, 0};
  bool ok;
  switch (code) {
    case SUMO_HOMOG33: ok = bSumoHomog33Init(&sumo, &ws, s, I, 1); break;
    case SUMO_HOMOG33_ROTATION:
      ok = bSumoHomog33Init(&sumo, &ws, s, I, 5);
      s->step = 1e-6;
      break;
    case SUMO_AFF_HOMOG33: ok = bSumoAffHomog33Init(&sumo, s, A); break;
    case SUMO_AFF_HOMOG33_TRANSLATION: ok = bSumoAffHomog33InitTranslation(&sumo, s, A); break;
    case SUMO_AFF_HOMOG33_TRANS_SCALE: ok = bSumoAffHomog33InitTransScale(&sumo, s, A); break;
    default: ok = bSumoAffHomog33InitTransRotScale(&sumo, s, A); break;
  }
  // Identity information weights x and y equally, so the points contribute a plain sum of squared
  // reprojection errors, the same cost the peer solutions minimise.
  Sym info(2, {1, 0, 0, 1});
  for (size_t i = 0; i < pts.size() && ok; ++i) {
    Vec z({obs[i].X, obs[i].Y});
    // The trailing null ends the variadic list of states; the cast gives it the pointer type that
    // the list's other entries have.
    Sumo_Obs *o = pSumoObsH_va(&sumo, &z.v, &info.s, pointFn, nullptr, s, (Sumo_StateVector *)nullptr);
    ok = o != nullptr;
    if (ok) {
      o->z.user_data = const_cast<Point *>(&pts[i]);
      // pointFn ignores its Jacobian arguments, so the derivatives have to be taken numerically.
      o->numeric_jacobians = 1;
    }
  }
  // Starts as an empty range. Creating the off-diagonal blocks fills it in, and the optimiser then
  // works on that range, so the order of these two calls matters.
  int first = 0, last = -1;
  ok = ok && bSumoCreateOffdiagBlocksBranch(&sumo, sumo.root, &first, &last);
  ok = ok && bSumoLevMarqOptimise(&sumo, sumo.root, first, last, 1e-3, 0.1, 200, 1e-13, nullptr, cb);
  r.ok = ok;
  // Copied here because the state belongs to sumo and is gone after vSumoFree.
  r.values.assign(s->x.values.data, s->x.values.data + s->x.values.rows);
  if (code == SUMO_HOMOG33 || code == SUMO_HOMOG33_ROTATION) {
    bSumoHomog33Read(s, r.H);
  } else {
    bSumoAffHomog33Read(s, r.H);
    // The affine read gives six elements; adding the last row lets callers divide by w for every
    // model.
    r.H[6] = r.H[7] = 0.0;
    r.H[8] = 1.0;
  }
  vWorkspaceFree(&ws);
  vSumoFree(&sumo, cb);
  return r;
}

// Returns 48 points, with X from -0.5 to 0.5 and Y from -0.4 to about 0.43. The small spread
// around the origin keeps w close to 1 for the motions used here.
std::vector<Point> grid() {
  std::vector<Point> p;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 6; ++j) p.push_back({-0.5 + i / 7.0, -0.4 + j / 6.0});
  return p;
}

// Maps the points through H and adds independent Gaussian noise to each coordinate after the
// division by w. The fixed seed makes a given call repeatable.
std::vector<Point> apply(const double H[9], const std::vector<Point> &pts, double sigma, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, sigma);
  std::vector<Point> out;
  for (const Point &p : pts) {
    const double w = H[6] * p.X + H[7] * p.Y + H[8];
    out.push_back({(H[0] * p.X + H[1] * p.Y + H[2]) / w + g(rng), (H[3] * p.X + H[4] * p.Y + H[5]) / w + g(rng)});
  }
  return out;
}

// Linear least squares for the affine family: rows of d(x', y') / d(parameters).
std::vector<double> affineLeastSquares(int code, const std::vector<Point> &pts, const std::vector<Point> &obs) {
  // The number of free parameters: 6 for full affine, 2 for translation, 3 for scale and
  // translation, 4 with rotation added.
  const int n = code == SUMO_AFF_HOMOG33 ? 6 : code == SUMO_AFF_HOMOG33_TRANSLATION ? 2
                : code == SUMO_AFF_HOMOG33_TRANS_SCALE ? 3 : 4;
  // Two rows per point, x' then y', so the 48 grid points give 96 rows. M must start at zero
  // because each case writes only its nonzero coefficients.
  cv::Mat M = cv::Mat::zeros(2 * (int)pts.size(), n, CV_64F), b(2 * (int)pts.size(), 1, CV_64F);
  for (size_t i = 0; i < pts.size(); ++i) {
    double *rx = M.ptr<double>(2 * (int)i), *ry = M.ptr<double>(2 * (int)i + 1);
    const double X = pts[i].X, Y = pts[i].Y;
    double bx = obs[i].X, by = obs[i].Y;
    switch (code) {
      case SUMO_AFF_HOMOG33:
        rx[0] = X; rx[1] = Y; rx[2] = 1; ry[3] = X; ry[4] = Y; ry[5] = 1;
        break;
      case SUMO_AFF_HOMOG33_TRANSLATION:
        // The model is x' = X + tx, so the known X moves to the right-hand side and only the shift
        // is solved for.
        rx[0] = 1; ry[1] = 1; bx -= X; by -= Y;
        break;
      case SUMO_AFF_HOMOG33_TRANS_SCALE:
        // The rows are x' = a * X + tx and y' = a * Y + ty, with unknowns in the order (a, tx,
        // ty).
        rx[0] = X; rx[1] = 1; ry[0] = Y; ry[2] = 1;
        break;
      default:  // (a, tx, b, ty)
        // The rows are x' = a * X - b * Y + tx and y' = b * X + a * Y + ty. The column order has
        // to match the state's value order, since the test compares the two index by index.
        rx[0] = X; rx[1] = 1; rx[2] = -Y; ry[0] = Y; ry[2] = X; ry[3] = 1;
        break;
    }
    b.at<double>(2 * (int)i) = bx;
    b.at<double>(2 * (int)i + 1) = by;
  }
  cv::Mat p;
  // The system has more rows than unknowns; SVD gives its least-squares solution, where the
  // default decomposition expects a square matrix.
  cv::solve(M, b, p, cv::DECOMP_SVD);
  return std::vector<double>(p.begin<double>(), p.end<double>());
}

class Fit : public ::testing::TestWithParam<int> {};

// Generates noisy data from a motion the model can represent exactly, fits it, and compares the
// result first with an independent solution and then with the true motion.
TEST_P(Fit, NoisyCorrespondencesConvergeToThePeer) {
  const int code = GetParam();
  const std::vector<Point> pts = grid();
  double H[9];
  switch (code) {
    case SUMO_HOMOG33: {
      const double h[9] = {1.05, 0.02, 0.1, -0.03, 0.97, -0.05, 0.08, -0.06, 1.0};
      std::copy(h, h + 9, H);
      break;
    }
    case SUMO_HOMOG33_ROTATION: {
      const Gan_Matrix33 R = Matrix33FromEulerAngles(0.05, -0.03, 0.1);
      std::copy(&R.xx, &R.xx + 9, H);
      break;
    }
    case SUMO_AFF_HOMOG33: {
      const double h[9] = {1.05, 0.02, 0.1, -0.03, 0.97, -0.05, 0, 0, 1};
      std::copy(h, h + 9, H);
      break;
    }
    case SUMO_AFF_HOMOG33_TRANSLATION: {
      const double h[9] = {1, 0, 0.12, 0, 1, -0.07, 0, 0, 1};
      std::copy(h, h + 9, H);
      break;
    }
    case SUMO_AFF_HOMOG33_TRANS_SCALE: {
      const double h[9] = {0.93, 0, 0.12, 0, 0.93, -0.07, 0, 0, 1};
      std::copy(h, h + 9, H);
      break;
    }
    default: {
      // A similarity with scale 1.04 and angle 0.08, giving a of about 1.037 and b of about 0.083.
      const double c = 1.04 * std::cos(0.08), s = 1.04 * std::sin(0.08);
      const double h[9] = {c, -s, 0.12, s, c, -0.07, 0, 0, 1};
      std::copy(h, h + 9, H);
      break;
    }
  }
  const double sigma = 1e-3;
  const std::vector<Point> obs = apply(H, pts, sigma, 17);
  const FitResult r = fit(code, pts, obs, callbacksWithThreads(4));
  ASSERT_TRUE(r.ok) << "code " << code;
  if (code == SUMO_HOMOG33) {
    std::vector<cv::Point2d> src, dst;
    for (size_t i = 0; i < pts.size(); ++i) {
      src.emplace_back(pts[i].X, pts[i].Y);
      dst.emplace_back(obs[i].X, obs[i].Y);
    }
    // Method 0 uses every point in a least-squares fit without rejecting outliers, which makes it
    // comparable with the optimiser's result.
    const cv::Mat Hcv = cv::findHomography(src, dst, 0);
    ASSERT_FALSE(Hcv.empty());
    double norm = 0.0;
    for (double h : r.values) norm += h * h;
    // Rescaling H moves no image point, so the correspondences leave its norm free; the scale
    // observation alone holds it at 1.
    EXPECT_NEAR(norm, 1.0, 1e-6);
    // Both minimise the reprojection error: the fitted transforms agree on every point.
    for (const Point &p : pts) {
      // The comparison is on mapped points because the two matrices differ in scale: OpenCV sets
      // the last element to 1, the state has unit norm.
      const double *hc = Hcv.ptr<double>();
      const double wc = hc[6] * p.X + hc[7] * p.Y + hc[8];
      const double w = r.H[6] * p.X + r.H[7] * p.Y + r.H[8];
      EXPECT_NEAR((r.H[0] * p.X + r.H[1] * p.Y + r.H[2]) / w, (hc[0] * p.X + hc[1] * p.Y + hc[2]) / wc, 1e-6);
      EXPECT_NEAR((r.H[3] * p.X + r.H[4] * p.Y + r.H[5]) / w, (hc[3] * p.X + hc[4] * p.Y + hc[5]) / wc, 1e-6);
    }
  } else if (code == SUMO_HOMOG33_ROTATION) {
    // There is no independent solver for this model here, so the angles are compared with the true
    // ones, allowing five noise standard deviations, 0.005.
    EXPECT_NEAR(r.values[0], 0.05, 5 * sigma);
    EXPECT_NEAR(r.values[1], -0.03, 5 * sigma);
    EXPECT_NEAR(r.values[2], 0.1, 5 * sigma);
  } else {
    // These models are linear in their parameters, so least squares has a direct solution and the
    // tolerance can be far below the noise.
    const std::vector<double> ls = affineLeastSquares(code, pts, obs);
    ASSERT_EQ(ls.size(), r.values.size());
    for (size_t i = 0; i < ls.size(); ++i) EXPECT_NEAR(r.values[i], ls[i], 1e-7) << "parameter " << i;
  }
  // Within noise of the true motion everywhere.
  for (const Point &p : pts) {
    const double w = r.H[6] * p.X + r.H[7] * p.Y + r.H[8];
    const double wt = H[6] * p.X + H[7] * p.Y + H[8];
    EXPECT_NEAR((r.H[0] * p.X + r.H[1] * p.Y + r.H[2]) / w, (H[0] * p.X + H[1] * p.Y + H[2]) / wt, 5 * sigma);
  }
}

// The test names come from the numeric codes, so the codes must be distinct and non-negative:
// GoogleTest rejects duplicate names and a minus sign.
INSTANTIATE_TEST_SUITE_P(Models, Fit,
                         ::testing::Values(SUMO_HOMOG33, SUMO_HOMOG33_ROTATION, SUMO_AFF_HOMOG33,
                                           SUMO_AFF_HOMOG33_TRANSLATION, SUMO_AFF_HOMOG33_TRANS_SCALE,
                                           SUMO_AFF_HOMOG33_TRANS_ROT_SCALE),
                         [](const ::testing::TestParamInfo<int> &i) { return "code" + std::to_string(i.param); });

// A similarity motion is within reach of four models: all find it, within noise.
TEST(FitAcrossModels, EveryModelThatCanRepresentTheMotion) {
  // A scaled rotation with a shift, which the projective, full affine and similarity models in the
  // loop below can each represent.
  const double c = 0.98 * std::cos(-0.05), s = 0.98 * std::sin(-0.05);
  const double H[9] = {c, -s, 0.03, s, c, 0.02, 0, 0, 1};
  const std::vector<Point> pts = grid();
  const std::vector<Point> obs = apply(H, pts, 1e-4, 5);
  for (int code : {SUMO_HOMOG33, SUMO_AFF_HOMOG33, SUMO_AFF_HOMOG33_TRANS_ROT_SCALE}) {
    // A different thread count from the test above selects another callback table, though its
    // threads come from the same pool.
    const FitResult r = fit(code, pts, obs, callbacksWithThreads(15));
    ASSERT_TRUE(r.ok) << code;
    // Removes the projective model's free scale: its unit-norm result has a last element near
    // 0.585, whereas H ends in 1. For the affine models k is already 1.
    const double k = r.H[8];
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(r.H[i] / k, H[i], 2e-3) << "code " << code << " element " << i;
  }
}

}  // namespace
