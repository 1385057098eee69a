// Robust and implicit observations, and failing observation functions.
#include "linear_obs.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace optimiser_test;

namespace {

struct OneState : ::testing::Test {
  Sumo sumo{};
  Sumo_Workspace ws{};
  Sumo_StateVector *s = nullptr;
  LinearModel model;
  void SetUp() override {
    ASSERT_TRUE(pSumoForm(&sumo, nullptr));
    ASSERT_TRUE(pWorkspaceForm(&ws));
    s = pSumoStateVectorNew(&sumo, nullptr, 1, nullptr, nullptr);
    Vec x({0.0});
    ASSERT_TRUE(bSumoStateVectorInit(&sumo, s, &x.v));
    model.r = 1;
    model.H = {{1.0}};
  }
  void TearDown() override {
    vWorkspaceFree(&ws);
    vSumoFree(&sumo, nullptr);
  }
  // h(x) = x with measurement z, information w, robust (a, t).
  Sumo_Obs *robust(double z, double w, double a, double t) {
    Vec zv({z});
    Sym info(1, {w});
    Sumo_Obs *o = pSumoObsHRobust_va(&sumo, &zv.v, &info.s, linearFn, nullptr, s, a, t,
                                     (Sumo_StateVector *)nullptr);
    if (o) o->z.user_data = &model;
    return o;
  }
};

using Robust = OneState;

TEST_F(Robust, CostIsQuadraticUpToTheThresholdThenLinear) {
  // e = w z^2 with x = 0.
  Sumo_Obs *at = robust(2.0, 1.0, 4.0, 4.0);  // e = 4 = t
  ASSERT_TRUE(at);
  EXPECT_DOUBLE_EQ(at->c, 3.0);  // (1 - 1/a) t
  at->outlier = 1;
  EXPECT_EQ(dSumoObsComputeResidual(&sumo, &ws, at), 4.0);
  EXPECT_EQ(at->outlier, 0);
  Sumo_Obs *beyond = robust(4.0, 1.0, 4.0, 4.0);  // e = 16
  EXPECT_EQ(dSumoObsComputeResidual(&sumo, &ws, beyond), 16.0 / 4.0 + 3.0);
  EXPECT_EQ(beyond->outlier, 1);
}

TEST_F(Robust, OutlierWeightIsDividedInTheInformation) {
  Sumo_Obs *o = robust(4.0, 2.0, 8.0, 4.0);  // e = 32 > t
  ASSERT_TRUE(bSumoObsEvaluate(&sumo, &ws, o, 1, 1, -1));
  EXPECT_EQ(o->outlier, 1);
  EXPECT_DOUBLE_EQ(gan_squmat_get_el(&s->A, 0, 0), 2.0 / 8.0);
  EXPECT_DOUBLE_EQ(s->b.data[0], 2.0 / 8.0 * 4.0);
  // Once the state has moved onto the measurement the observation is an inlier again.
  s->x.values.data[0] = 3.9;
  ASSERT_TRUE(bSumoObsEvaluate(&sumo, &ws, o, 1, 0, -1));
  EXPECT_EQ(o->outlier, 0);
}

TEST_F(Robust, BadRobustConstantsAreRefused) {
  EXPECT_EQ(robust(1.0, 1.0, 0.0, 4.0), nullptr);
  EXPECT_EQ(topCode(), GAN_ERROR_FAILURE);
  EXPECT_EQ(robust(1.0, 1.0, 2.0, NAN), nullptr);
  EXPECT_EQ(trace().back().code, GAN_ERROR_ILLEGAL_ARGUMENT);
}

using Implicit = OneState;

// F(x, z) = x + K z with K = [1 -1]: the weight is (K Sigma K^T)^-1.
TEST_F(Implicit, WeightFromTheMeasurementCovariance) {
  model.K = {1.0, -1.0};
  Vec z({1.0, 3.0});
  Sym info(2, {4.0, 0.0, 0.0, 1.0});  // covariance diag(1/4, 1)
  Sumo_Obs *o = pSumoObsF_va(&sumo, &z.v, &info.s, linearFn, nullptr, s, (Sumo_StateVector *)nullptr);
  ASSERT_TRUE(o);
  o->z.user_data = &model;
  EXPECT_DOUBLE_EQ(gan_squmat_get_el(&o->N, 0, 0), 0.25);
  ASSERT_TRUE(bSumoObsEvaluate(&sumo, &ws, o, 1, 1, -1));
  const double W = 1.0 / 1.25;
  EXPECT_DOUBLE_EQ(gan_squmat_get_el(&s->A, 0, 0), W);
  EXPECT_DOUBLE_EQ(s->b.data[0], W * 2.0);  // v = -F = -(0 + 1 - 3)
  EXPECT_DOUBLE_EQ(dSumoObsComputeResidual(&sumo, &ws, o), W * 4.0);
}

TEST_F(Implicit, SingularWeightFailsTheEvaluation) {
  model.K = {0.0, 0.0};  // J_z = 0: J_z Sigma J_z^T cannot be inverted
  Vec z({1.0, 3.0});
  Sym info(2, {1.0, 0.0, 0.0, 1.0});
  Sumo_Obs *o = pSumoObsF_va(&sumo, &z.v, &info.s, linearFn, nullptr, s, (Sumo_StateVector *)nullptr);
  ASSERT_TRUE(o);
  o->z.user_data = &model;
  EXPECT_FALSE(bSumoObsEvaluate(&sumo, &ws, o, 1, 0, -1));
  EXPECT_EQ(topCode(), GAN_ERROR_NOT_POSITIVE_DEFINITE);
  EXPECT_EQ(dSumoObsComputeResidual(&sumo, &ws, o), 1.7976931348623157e308);
  // An information matrix that is not positive definite cannot give a covariance.
  Sym bad(2, {1.0, 2.0, 2.0, 1.0});
  EXPECT_EQ(pSumoObsF_va(&sumo, &z.v, &bad.s, linearFn, nullptr, s, (Sumo_StateVector *)nullptr), nullptr);
  EXPECT_EQ(topCode(), GAN_ERROR_FAILURE);
  EXPECT_EQ(trace().back().code, GAN_ERROR_NOT_POSITIVE_DEFINITE);
}

// A failing observation function on a worker fails the iteration, and the waiter sees the
// records pushed on the worker's thread.
TEST(FailingObservation, FailsTheIterationWithItsRecords) {
  QuillonCallbackStruct *cb = callbacksWithThreads(4);
  Sumo sumo;
  ASSERT_TRUE(pSumoForm(&sumo, cb));
  Sumo_StateVector *s = pSumoStateVectorNew(&sumo, nullptr, 2, nullptr, cb);
  Vec x({1.0, 2.0});
  ASSERT_TRUE(bSumoStateVectorInit(&sumo, s, &x.v));
  LinearModel m;
  m.r = 2;
  m.H = {{1, 0, 0, 1}};
  Vec z({0.0, 0.0});
  Sym info(2, {1, 0, 0, 1});
  for (int i = 0; i < 9; ++i) {
    Sumo_Obs *o = pSumoObsH_va(&sumo, &z.v, &info.s, linearFn, nullptr, s, (Sumo_StateVector *)nullptr);
    o->z.user_data = &m;
  }
  int first, last;
  ASSERT_TRUE(bSumoCreateOffdiagBlocksBranch(&sumo, sumo.root, &first, &last));
  int accepted;
  double decrease;
  ASSERT_TRUE(bSumoLevMarqIterationBranchGen(&sumo, sumo.root, nullptr, 1, 1, first, 0.0, last,
                                             &accepted, &decrease, cb));
  ASSERT_EQ(accepted, 1);
  m.fail = true;
  gan_err_flush_trace();
  EXPECT_FALSE(bSumoLevMarqIterationBranchGen(&sumo, sumo.root, nullptr, 1, 1, first, 0.0, last,
                                              &accepted, &decrease, cb));
  EXPECT_EQ(accepted, 0);
  EXPECT_EQ(topCode(), GAN_ERROR_FAILURE);
  bool sawFunction = false;
  for (const TraceRecord &r : trace()) sawFunction |= r.func == "linearFn" || r.func == "bSumoObsEvaluate";
  EXPECT_TRUE(sawFunction);
  vSumoFree(&sumo, cb);
}

}  // namespace
