// The optimiser model: numbering, observation lists, blocks, memory stack and release.
#include "linear_obs.h"
#include "sumo/sumo_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace optimiser_test;
using sumo_detail::keptRunBlocks;
using sumo_detail::kRunBlockPlaces;
using sumo_detail::kRunBlocksKept;

namespace {

struct Fixture : ::testing::Test {
  Sumo sumo{};
  LinearModel model;
  void SetUp() override { ASSERT_TRUE(pSumoForm(&sumo, nullptr)); }
  void TearDown() override { vSumoFree(&sumo, nullptr); }
  Sumo_StateVector *state(Sumo_Branch *b, unsigned n, bool init = true) {
    Sumo_StateVector *s = pSumoStateVectorNew(&sumo, b, n, nullptr, nullptr);
    if (init) {
      EXPECT_TRUE(bSumoStateVectorInit(&sumo, s, nullptr));
    }
    return s;
  }
  Sumo_Obs *obs(std::vector<Sumo_StateVector *> states, double zv = 0.0, double w = 1.0) {
    Vec z({zv});
    Sym info(1, {w});
    Sumo_Obs *o = pSumoObsH(&sumo, &z.v, &info.s, linearFn, nullptr, states.data(), (int)states.size());
    if (o) o->z.user_data = &model;
    return o;
  }
};

// Frees a heap observation that no list holds any more.
void freeDetached(Sumo_Obs *o) {
  vSumoVectorFree(&o->z);
  gan_squmat_free(&o->N);
  free(o->N_diagonal);
  free(o->states);
  free(o->prev);
  free(o->next);
  free(o);
}

using Model = Fixture;

TEST_F(Model, SubBranchStatesAreNumberedBeforeTheirParent) {
  Sumo_StateVector *m0 = state(nullptr, 9);
  Sumo_StateVector *m1 = state(nullptr, 9);
  Sumo_StateVector *illum0 = state(pSumoBranchNewFromState(&sumo, m0), 2);
  Sumo_StateVector *illum1 = state(pSumoBranchNewFromState(&sumo, m1), 2);
  Sumo_StateVector *extra1 = state(pSumoBranchNewFromState(&sumo, m1), 2);
  Sumo_StateVector *idle = state(nullptr, 3, false);
  EXPECT_FALSE(sumo.indices_valid);
  ASSERT_TRUE(bSumoSetStateIndices(&sumo));
  EXPECT_TRUE(sumo.indices_valid);
  EXPECT_EQ(illum0->index, 0);
  EXPECT_EQ(m0->index, 1);
  EXPECT_EQ(illum1->index, 2);
  EXPECT_EQ(extra1->index, 3);
  EXPECT_EQ(m1->index, 4);
  EXPECT_EQ(idle->index, 0);  // inactive states take a separate counter
  EXPECT_EQ(sumo.root->first_index, 0);
  EXPECT_EQ(sumo.root->last_active_index, 4);
}

TEST_F(Model, SameStateTwiceIsRefused) {
  Sumo_StateVector *a = state(nullptr, 2);
  EXPECT_EQ(obs({a, a}), nullptr);
  EXPECT_EQ(topCode(), GAN_ERROR_INCOMPATIBLE);
  EXPECT_EQ(trace()[0].func, "pSumoObsH");
  EXPECT_EQ(sumo.active, nullptr);  // nothing left linked
  EXPECT_EQ(a->first_obs, nullptr);
}

TEST_F(Model, ObservationListsNewestFirst) {
  Sumo_StateVector *a = state(nullptr, 2), *b = state(nullptr, 1), *c = state(nullptr, 3);
  Sumo_Obs *o1 = obs({a, b});
  Sumo_Obs *o2 = obs({c, a});
  Sumo_Obs *o3 = obs({b, a, c});
  EXPECT_EQ(a->first_obs, o3);
  EXPECT_EQ(pSumoObsGetNext_state(o3, a), o2);
  EXPECT_EQ(pSumoObsGetNext_state(o2, a), o1);
  gan_err_flush_trace();
  EXPECT_EQ(pSumoObsGetNext_state(o1, a), nullptr);  // end of the list: no error
  EXPECT_EQ(gan_err_get_error_count(), 0);
  EXPECT_EQ(pSumoObsGetNext_state(o2, b), nullptr);  // o2 does not observe b
  EXPECT_EQ(gan_err_get_error_count(), 1);
  EXPECT_EQ(uiSumoStateObsCount(a), 3u);
  EXPECT_EQ(uiSumoStateObsCount(b), 2u);
  EXPECT_EQ(uiSumoStateObsCount(c), 2u);
  EXPECT_EQ(sumo.active, o3);
  EXPECT_TRUE(sumo.residual_invalid);
}

TEST_F(Model, DetachFixesTheNeighboursOfEveryList) {
  Sumo_StateVector *a = state(nullptr, 2), *b = state(nullptr, 1);
  Sumo_Obs *o1 = obs({a, b}), *o2 = obs({b, a}), *o3 = obs({a});
  ASSERT_TRUE(bDetachObservation(&sumo, o2));
  EXPECT_EQ(pSumoObsGetNext_state(o3, a), o1);
  EXPECT_EQ(b->first_obs, o1);
  EXPECT_EQ(sumo.active, o3);
  EXPECT_EQ(sumo.active->list_next, o1);
  // o2 is in no list now, so the optimiser's release will not see it.
  freeDetached(o2);
}

TEST_F(Model, BlocksAreSortedAndZeroDimensionalStatesGetNone) {
  Sumo_StateVector *s0 = state(nullptr, 2), *s1 = state(nullptr, 3), *s2 = state(nullptr, 1);
  Sumo_StateVector *empty = state(nullptr, 0);
  obs({s2, s0});
  obs({s1, s0, s2});
  obs({empty, s1});
  int first, last;
  ASSERT_TRUE(bSumoCreateOffdiagBlocksBranch(&sumo, sumo.root, &first, &last));
  // s0's row list: partners s1 then s2.
  ASSERT_TRUE(s0->row);
  EXPECT_EQ(s0->row->higher, s1);
  ASSERT_TRUE(s0->row->row_next);
  EXPECT_EQ(s0->row->row_next->higher, s2);
  EXPECT_EQ(s0->row->row_next->row_next, nullptr);
  EXPECT_EQ(s0->row->Y.rows, 2u);
  EXPECT_EQ(s0->row->Y.cols, 3u);
  // s2's column list: lower partners in decreasing index order, s1 then s0.
  ASSERT_TRUE(s2->col);
  EXPECT_EQ(s2->col->lower, s1);
  EXPECT_EQ(s2->col->col_next->lower, s0);
  EXPECT_EQ(empty->row, nullptr);
  EXPECT_EQ(empty->col, nullptr);
  Sumo_Offdiag *found = reinterpret_cast<Sumo_Offdiag *>(1);
  gan_err_flush_trace();
  EXPECT_TRUE(bSumoOffdiagSearchGen(&sumo, s1, empty, 1, nullptr, &found));
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(gan_err_get_error_count(), 0);
  // A search from a hint finds the same block as one from the head.
  Sumo_Offdiag *viaHint = nullptr, *viaHead = nullptr;
  ASSERT_TRUE(bSumoOffdiagSearchGen(&sumo, s0, s2, 0, s0->row, &viaHint));
  ASSERT_TRUE(bSumoOffdiagSearchGen(&sumo, s0, s2, 0, nullptr, &viaHead));
  EXPECT_EQ(viaHint, viaHead);
  ASSERT_TRUE(bSumoOffdiagSearchGen(&sumo, s0, s2, 0, s2->col, &viaHint));
  EXPECT_EQ(viaHint, viaHead);
}

TEST_F(Model, ObservationOnAnInactiveStateContributesNothing) {
  Sumo_StateVector *a = state(nullptr, 1);
  Sumo_StateVector *idle = state(nullptr, 1, false);
  model.r = 1;
  model.H = {{1.0}, {1.0}};
  Vec z({5.0});
  Sym info(1, {1.0});
  Sumo_StateVector *ss[2] = {a, idle};
  Sumo_Obs *o = pSumoObsH(&sumo, &z.v, &info.s, linearFn, nullptr, ss, 2);
  o->z.user_data = &model;
  EXPECT_EQ(bSumoComputeResidual(&sumo, 0, nullptr), 0.0);
  int first, last;
  ASSERT_TRUE(bSumoCreateOffdiagBlocksBranch(&sumo, sumo.root, &first, &last));
  ASSERT_TRUE(bSumoBuildInformationBlocksBranch(&sumo, sumo.root, 1, first, last, nullptr));
  EXPECT_EQ(a->Awork.data[0], 0.0);
  EXPECT_EQ(model.jacobianCalls.load(), 0);
}

Gan_Bool neverCalledBatch(Sumo *, Sumo_Obs *const *, unsigned, Sumo_BatchRows *) { return GAN_FALSE; }
Gan_Bool otherNeverCalledBatch(Sumo *, Sumo_Obs *const *, unsigned, Sumo_BatchRows *) { return GAN_FALSE; }

// The threads' shares and their batched runs are kept between passes; after every change to the
// active list, to the states' activity or to what decides the runs they must be those a fresh walk
// finds, or the threads would split the work (and the order of its sums) differently from the
// one-thread run, or evaluate a run that no longer is one.
TEST_F(Model, KeptSharesFollowEveryChangeOfTheActiveList) {
  model.r = 1;
  model.H = {{1.0}, {1.0}};
  Sumo_StateVector *a = state(nullptr, 1), *b = state(nullptr, 1), *idle = state(nullptr, 1, false);
  std::vector<Sumo_Obs *> all;
  // Each with a measurement and weight of its own, for the runs' packed copies.
  auto made = [&](std::vector<Sumo_StateVector *> states) {
    const double k = double(all.size());
    all.push_back(obs(states, 0.5 + k, 1.0 + 0.25 * k));
    all.back()->batch_fn = neverCalledBatch;
  };
  auto add = [&](int n) {
    for (int i = 0; i < n; ++i) made(i % 5 == 0 ? std::vector{a, idle} : i % 2 ? std::vector{a, b} : std::vector{b});
  };
  // n consecutive observations on the same states: one run where nothing breaks it.
  auto addRun = [&](std::vector<Sumo_StateVector *> states, int n) {
    for (int i = 0; i < n; ++i) made(states);
  };
  // One count throughout: a different one already walks the list again.
  constexpr unsigned T = 8;
  int mirrored = 0;  // the cases cut from the list's arrays
  auto expectFresh = [&](const char *after) {
    {
      const std::vector<sumo_detail::Share> *kept = sumo_detail::activeShares(&sumo, T);
      ASSERT_TRUE(kept);
      std::vector<sumo_detail::Share> fresh;
      std::vector<Sumo_Obs *> scratch;
      sumo_detail::splitActive(&sumo, T, fresh, scratch);
      ASSERT_EQ(kept->size(), fresh.size());
      for (size_t i = 0; i < fresh.size(); ++i) {
        EXPECT_EQ((*kept)[i].begin, fresh[i].begin) << after << ", share " << i;
        EXPECT_EQ((*kept)[i].end, fresh[i].end) << after << ", share " << i;
      }
      // Asked again with nothing changed: the same shares.
      EXPECT_EQ(sumo_detail::activeShares(&sumo, T), kept);
      expectMirrorsHold(sumo, after);
      if (expectSharesWalkedAlike(sumo, T, after)) ++mirrored;
    }
    const std::vector<sumo_detail::ShareRuns> *kept = sumo_detail::activeRuns(&sumo, T);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), T);
    const std::vector<sumo_detail::Share> *shares = sumo_detail::activeShares(&sumo, T);
    for (unsigned i = 0; i < T; ++i) {
      sumo_detail::ShareRuns fresh, walked;
      sumo_detail::splitRuns((*shares)[i], fresh);
      EXPECT_EQ((*kept)[i].members, fresh.members) << after << ", share " << i;
      // Along the list instead of the share's array: the same runs.
      sumo_detail::Share listed = (*shares)[i];
      listed.qualifying = nullptr;
      sumo_detail::splitRuns(listed, walked);
      EXPECT_EQ(walked.members, fresh.members) << after << ", share " << i;
      EXPECT_EQ(walked.offsets, fresh.offsets) << after << ", share " << i;
      ASSERT_EQ((*kept)[i].steps.size(), fresh.steps.size()) << after << ", share " << i;
      for (size_t k = 0; k < fresh.steps.size(); ++k) {
        const sumo_detail::RunStep &x = (*kept)[i].steps[k], &y = fresh.steps[k];
        EXPECT_EQ(x.first, y.first) << after << ", share " << i << ", step " << k;
        EXPECT_EQ(x.n, y.n) << after << ", share " << i << ", step " << k;
        EXPECT_EQ(x.offsets, y.offsets) << after << ", share " << i << ", step " << k;
        EXPECT_EQ(x.rows, y.rows) << after << ", share " << i << ", step " << k;
        EXPECT_EQ(x.maxRows, y.maxRows) << after << ", share " << i << ", step " << k;
        EXPECT_EQ(x.type, y.type) << after << ", share " << i << ", step " << k;
        EXPECT_EQ(x.batch, y.batch) << after << ", share " << i << ", step " << k;
        EXPECT_EQ(x.flat, y.flat) << after << ", share " << i << ", step " << k;
        EXPECT_EQ(x.weights, y.weights) << after << ", share " << i << ", step " << k;
        ASSERT_EQ(x.count, y.count) << after << ", share " << i << ", step " << k;
        for (unsigned q = 0; q < x.count; ++q) EXPECT_EQ(x.states[q], y.states[q]) << after << ", share " << i;
      }
      // The packed data the passes read instead of the records.
      EXPECT_EQ((*kept)[i].offsets, fresh.offsets) << after << ", share " << i;
      EXPECT_EQ((*kept)[i].z, fresh.z) << after << ", share " << i;
      EXPECT_EQ((*kept)[i].d, fresh.d) << after << ", share " << i;
      EXPECT_EQ((*kept)[i].flat, fresh.flat) << after << ", share " << i;
      ASSERT_EQ((*kept)[i].robust.size(), fresh.robust.size()) << after << ", share " << i;
      for (size_t k = 0; k < fresh.robust.size(); ++k) {
        EXPECT_EQ((*kept)[i].robust[k].a, fresh.robust[k].a) << after << ", share " << i << ", member " << k;
        EXPECT_EQ((*kept)[i].robust[k].t, fresh.robust[k].t) << after << ", share " << i << ", member " << k;
        EXPECT_EQ((*kept)[i].robust[k].c, fresh.robust[k].c) << after << ", share " << i << ", member " << k;
      }
    }
    EXPECT_EQ(sumo_detail::activeRuns(&sumo, T), kept);
  };
  ASSERT_TRUE(bSumoSetStateIndices(&sumo));
  add(23);
  expectFresh("first pass");
  add(7);
  expectFresh("observations added");
  addRun({a, b}, 9);
  addRun({b}, 5);
  addRun({a, b}, 70);  // longer than a run may be
  expectFresh("runs added");
  // Direct changes of what decides the runs, with the layout marked changed as the fields ask.
  all[40]->batch_fn = otherNeverCalledBatch;
  ++sumo.layout_version;
  expectFresh("batched function changed");
  all[45]->batch_fn = nullptr;
  ++sumo.layout_version;
  expectFresh("batched function removed");
  all[50]->numeric_jacobians = 1;
  ++sumo.layout_version;
  expectFresh("numerical Jacobians");
  all[60]->z.values.data[0] = -3.0;
  all[61]->N_diagonal[0] = all[61]->N.data[0] = 9.0;
  ++sumo.layout_version;
  expectFresh("measurement and weight changed");
  all[70]->type = SUMO_OBS_H_ROBUST;
  all[70]->a = 4.0, all[70]->t = 1.0, all[70]->c = 0.75;
  ++sumo.layout_version;
  expectFresh("kind changed");
  ASSERT_TRUE(bDetachObservation(&sumo, all[11]));
  freeDetached(all[11]);
  expectFresh("observation detached");
  Sumo_Workspace *ws = pWorkspaceForm(nullptr);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(bSumoObsEliminate(&sumo, ws, all[4]));  // on b alone
  vWorkspaceFree(ws);
  expectFresh("observation eliminated");
  ASSERT_TRUE(bSumoStateVectorInit(&sumo, idle, nullptr));
  expectFresh("state activated");
  ASSERT_TRUE(bSumoSetStateIndices(&sumo));
  expectFresh("states renumbered");
  b->active = 0;  // a direct change, with the numbering marked stale as the field asks
  sumo.indices_valid = 0;
  expectFresh("state deactivated");
  ASSERT_TRUE(bSumoSetStateIndices(&sumo));
  expectFresh("deactivated state renumbered");
  a->active = 0;  // nothing qualifies now
  sumo.indices_valid = 0;
  expectFresh("no qualifying observation");
  EXPECT_GE(mirrored, 3);  // the arrays hold until an observation leaves from inside the list
}

// The batched form of linearFn for observations of one row on one state.
Gan_Bool batchOneRow(Sumo *, Sumo_Obs *const *obs, unsigned count, Sumo_BatchRows *rows) {
  for (unsigned o = 0; o < count; ++o) {
    const LinearModel &m = *static_cast<const LinearModel *>(obs[o]->z.user_data);
    const Gan_Vector &x = obs[o]->states[0]->x.values;
    const unsigned q = rows->offset[o];
    double s = 0.0;
    for (size_t k = 0; k < x.rows; ++k) s += m.H[0][k] * x.data[k];
    rows->h[q] = s;
    if (rows->J[0])
      for (unsigned k = 0; k < rows->stride[0]; ++k) rows->J[0][q * rows->stride[0] + k] = k < x.rows ? m.H[0][k] : 0.0;
  }
  return GAN_TRUE;
}

// An optimiser with one state of one value, started at x; null when it cannot be made.
Sumo_StateVector *oneValueState(Sumo &sumo, QuillonCallbackStruct *callbacks, double x) {
  if (!pSumoForm(&sumo, callbacks)) return nullptr;
  Sumo_StateVector *a = pSumoStateVectorNew(&sumo, nullptr, 1, nullptr, nullptr);
  Vec x0({x});
  return a && bSumoStateVectorInit(&sumo, a, &x0.v) ? a : nullptr;
}

// The passes over the kept runs read copies of the records and keep the rows of the last values
// they evaluated; every change of what they read must reach the next residual and build: a value
// set by the caller, a measurement, a kind, and an outlier flag written by an observation evaluated
// alone (the passes write a record's flag only when it changes).
TEST(KeptRuns, PassesSeeEveryChangeOfWhatTheyRead) {
  QuillonCallbackStruct *callbacks = callbacksWithThreads(2);
  Sumo sumo{};
  Sumo_StateVector *a = oneValueState(sumo, callbacks, 0.0);
  ASSERT_TRUE(a);
  std::vector<std::unique_ptr<LinearModel>> models;  // each row its own, so that kept rows are told apart
  std::vector<Sumo_Obs *> all;
  for (int i = 0; i < 150; ++i) {  // runs of 64 on both threads
    models.push_back(std::make_unique<LinearModel>());
    models.back()->r = 1;
    models.back()->H = {{1.0 + 0.01 * i}};
    Vec z({0.02 * i - 1.5});
    Sym info(1, {2.0});
    Sumo_Obs *o = pSumoObsHRobust(&sumo, &z.v, &info.s, linearFn, nullptr, &a, 4.0, 1.0, 1);
    ASSERT_TRUE(o);
    o->z.user_data = models.back().get();
    o->batch_fn = batchOneRow;
    all.push_back(o);
  }
  int first, last;
  ASSERT_TRUE(bSumoCreateOffdiagBlocksBranch(&sumo, sumo.root, &first, &last));
  Sumo_Workspace *ws = pWorkspaceForm(nullptr);
  ASSERT_TRUE(ws);
  // The residual, information and gradient the records give at the present value, and each
  // robust observation's flag.
  const auto check = [&](const char *what) {
    double cost = 0.0, info = 0.0, gradient = 0.0;
    std::vector<int> flags;
    for (const Sumo_Obs *o : all) {
      const double H = static_cast<const LinearModel *>(o->z.user_data)->H[0][0];
      const double v = o->z.values.data[0] - H * a->x.values.data[0];
      double e = v * (o->N.data[0] * v);
      const bool beyond = o->type == SUMO_OBS_H_ROBUST && e > o->t;
      const double w = beyond ? o->N.data[0] / o->a : o->N.data[0];
      if (beyond) e = e / o->a + o->c;
      flags.push_back(o->type != SUMO_OBS_H_ROBUST ? o->outlier : beyond ? 1 : 0);
      cost += e;
      info += w * H * H;
      gradient += w * H * v;
    }
    EXPECT_NEAR(bSumoComputeResidual(&sumo, 0, callbacks), cost, 1e-12 * cost) << what;
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]->outlier, flags[i]) << what << ", residual " << i;
    ASSERT_TRUE(bSumoBuildInformationBlocksBranch(&sumo, sumo.root, 1, first, last, callbacks)) << what;
    EXPECT_NEAR(a->Awork.data[0], info, 1e-12 * info) << what;
    EXPECT_NEAR(a->bwork.data[0], gradient, 1e-12 * info) << what;
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]->outlier, flags[i]) << what << ", build " << i;
  };
  check("first passes");
  check("again, from the kept rows");
  a->x.values.data[0] = 0.7;
  check("value set by the caller");
  all[5]->z.values.data[0] = 3.0;
  all[9]->N_diagonal[0] = all[9]->N.data[0] = 40.0;
  ++sumo.layout_version;  // as the fields ask
  check("measurement and weight changed");
  all[7]->type = SUMO_OBS_H;
  all[8]->t = 1e9;
  all[8]->c = (1.0 - 1.0 / all[8]->a) * all[8]->t;
  ++sumo.layout_version;
  check("kind and threshold changed");
  // The first run of a share keeps its first observation and length, not its members.
  ASSERT_TRUE(bDetachObservation(&sumo, all[140]));
  freeDetached(all[140]);
  all.erase(all.begin() + 140);
  check("observation detached");
  // An outlier at these values, evaluated alone at values where it is not: its record's flag is
  // the passes' to write again.
  const double x = a->x.values.data[0];
  Sumo_Obs *o = all[0];
  ASSERT_EQ(o->outlier, 1);
  a->x.values.data[0] = o->z.values.data[0];
  EXPECT_EQ(dSumoObsComputeResidual(&sumo, ws, o), 0.0);
  EXPECT_EQ(o->outlier, 0);
  a->x.values.data[0] = x;
  check("flag written by an observation evaluated alone");
  a->x.values.data[0] = o->z.values.data[0];
  ASSERT_TRUE(bSumoObsEvaluate(&sumo, ws, o, 1, 0, -1));
  EXPECT_EQ(o->outlier, 0);
  a->x.values.data[0] = x;
  check("flag written by an observation built alone");
  vWorkspaceFree(ws);
  vSumoFree(&sumo, callbacks);
}

// A one-row linear observation z = H a of the one-value state a, its model kept in models; batched
// into runs or evaluated alone.
Sumo_Obs *linearObs(Sumo &sumo, Sumo_StateVector *a, std::vector<std::unique_ptr<LinearModel>> &models, double H,
                    double z, double information, bool batched) {
  models.push_back(std::make_unique<LinearModel>());
  models.back()->r = 1;
  models.back()->H = {{H}};
  Vec zv({z});
  Sym info(1, {information});
  Sumo_Obs *o = pSumoObsH(&sumo, &zv.v, &info.s, linearFn, nullptr, &a, 1);
  if (!o) return nullptr;
  o->z.user_data = models.back().get();
  o->batch_fn = batched ? batchOneRow : nullptr;
  return o;
}

// The residual cost of the linear observations at a's value, and the information they give a.
std::pair<double, double> linearSums(const std::vector<Sumo_Obs *> &all, const Sumo_StateVector *a) {
  double cost = 0.0, info = 0.0;
  for (const Sumo_Obs *o : all) {
    const double H = static_cast<const LinearModel *>(o->z.user_data)->H[0][0];
    const double v = o->z.values.data[0] - H * a->x.values.data[0];
    cost += v * (o->N.data[0] * v);
    info += o->N.data[0] * H * H;
  }
  return {cost, info};
}

// The rows a run keeps belong to the optimiser, which releases them even when the run's first record
// has left its lists (the sanitizer sees a leak or a second release).
TEST(KeptRuns, RowsAreReleasedWithTheOptimiserOnly) {
  QuillonCallbackStruct *callbacks = callbacksWithThreads(2);
  Sumo sumo{};
  Sumo_StateVector *a = oneValueState(sumo, callbacks, 0.5);
  ASSERT_TRUE(a);
  std::vector<std::unique_ptr<LinearModel>> models;
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(linearObs(sumo, a, models, 2.0, 0.01 * i, 1.0, true));
  int first, last;
  ASSERT_TRUE(bSumoCreateOffdiagBlocksBranch(&sumo, sumo.root, &first, &last));
  ASSERT_NE(dSumoComputeResidualBranch(&sumo, sumo.root, callbacks), 0.0);
  Sumo_Obs *head = sumo.active;
  ASSERT_TRUE(head->batch_cache);  // the first run's
  ASSERT_TRUE(bDetachObservation(&sumo, head));
  freeDetached(head);
  vSumoFree(&sumo, callbacks);
}

// A run's cache is made by whichever walk meets the run first: alone by a serial residual, or
// carved with its share's others when the passes list the runs. Either walk may then meet the run
// longer than its cache (the observation that broke it detached): the grown rows must give the
// passes' sums, and the release must free each part once, whichever made it (the sanitizer sees a
// leak, a second release or the release of carved rows).
TEST(KeptRuns, RowsGrowPastTheCacheEitherWalkMade) {
  QuillonCallbackStruct *callbacks = callbacksWithThreads(1);
  struct Order {
    const char *name;
    bool serialMakes, serialGrows;  // the walk that meets the runs first, and the grown run first
  };
  for (const Order order : {Order{"made and grown alone", true, true}, Order{"made alone, grown listed", true, false},
                            Order{"made listed, grown alone", false, true}, Order{"made and grown listed", false, false}}) {
    SCOPED_TRACE(order.name);
    Sumo sumo{};
    Sumo_StateVector *a = oneValueState(sumo, callbacks, 0.3);
    ASSERT_TRUE(a);
    std::vector<std::unique_ptr<LinearModel>> models;
    std::vector<Sumo_Obs *> all;
    for (int i = 0; i < 21; ++i) {  // two runs of ten, broken by one evaluated alone
      Sumo_Obs *o = linearObs(sumo, a, models, 1.0 + 0.1 * i, 0.05 * i, 1.0 + i, i != 10);
      ASSERT_TRUE(o);
      all.push_back(o);
    }
    int first = 0, last = 0;
    // The serial walk (no callbacks) or the passes over the listed runs.
    const auto check = [&](bool serial, const char *what) {
      const auto [cost, info] = linearSums(all, a);
      EXPECT_NEAR(bSumoComputeResidual(&sumo, 0, serial ? nullptr : callbacks), cost, 1e-12 * cost) << what;
      if (serial) return;
      ASSERT_TRUE(bSumoBuildInformationBlocksBranch(&sumo, sumo.root, 1, first, last, callbacks)) << what;
      EXPECT_NEAR(a->Awork.data[0], info, 1e-12 * info) << what;
    };
    // The blocks' set-up lists the runs: a serial walk that makes them comes first.
    if (order.serialMakes) check(true, "runs of ten");
    ASSERT_TRUE(bSumoCreateOffdiagBlocksBranch(&sumo, sumo.root, &first, &last));
    check(false, "runs of ten, listed");
    ASSERT_TRUE(bDetachObservation(&sumo, all[10]));
    freeDetached(all[10]);
    all.erase(all.begin() + 10);
    ASSERT_EQ(sumo.active->list_next, all[18]);  // the run of twenty starts where a run of ten did
    a->x.values.data[0] = -0.4;
    check(order.serialGrows, "one run of twenty");
    check(!order.serialGrows, "one run of twenty, the other walk");
    check(false, "again, from the kept rows");
    EXPECT_EQ(uiSumoObsKeptRun(&sumo, sumo.active), 20u);
    vSumoFree(&sumo, callbacks);
  }
}

// A share of many runs has their caches carved from several blocks: each run's rows must be its
// own, which the build finds when it reads the rows the residual kept (rows shared by two runs
// give the other's information), and every block must be released (the sanitizer sees a leak or
// a write past a block).
TEST(KeptRuns, ManyRunsKeepRowsOfTheirOwn) {
  QuillonCallbackStruct *callbacks = callbacksWithThreads(1);
  Sumo sumo{};
  Sumo_StateVector *a = oneValueState(sumo, callbacks, 0.25);
  ASSERT_TRUE(a);
  std::vector<std::unique_ptr<LinearModel>> models;
  std::vector<Sumo_Obs *> all;
  for (int i = 0; i < 6000; ++i) {  // 94 runs, more than one block holds
    Sumo_Obs *o = linearObs(sumo, a, models, 1.0 + 0.001 * i, 0.5 - 0.0001 * i, 1.0, true);
    ASSERT_TRUE(o);
    all.push_back(o);
  }
  int first, last;
  ASSERT_TRUE(bSumoCreateOffdiagBlocksBranch(&sumo, sumo.root, &first, &last));
  const auto [cost, info] = linearSums(all, a);
  EXPECT_NEAR(bSumoComputeResidual(&sumo, 0, callbacks), cost, 1e-12 * cost);
  ASSERT_TRUE(bSumoBuildInformationBlocksBranch(&sumo, sumo.root, 1, first, last, callbacks));
  EXPECT_NEAR(a->Awork.data[0], info, 1e-12 * info);
  vSumoFree(&sumo, callbacks);
}

// batchOneRow through the run's plan: each member's H read from the plan once it is written there,
// so that a plan taken for valid where it is not gives other members' rows.
Gan_Bool batchPlanned(Sumo *sumo, Sumo_Obs *const *obs, unsigned count, Sumo_BatchRows *rows) {
  Sumo_BatchPlan *plan = rows->plan;
  if (plan && !plan->valid) {
    const size_t bytes = sizeof(double) * count;
    if (plan->bytes < bytes) {
      void *mem = std::realloc(plan->data, bytes);
      if (!mem) return GAN_FALSE;
      plan->data = mem;
      plan->bytes = bytes;
    }
    for (unsigned o = 0; o < count; ++o)
      static_cast<double *>(plan->data)[o] = static_cast<const LinearModel *>(obs[o]->z.user_data)->H[0][0];
    plan->valid = true;
  }
  if (!plan) return batchOneRow(sumo, obs, count, rows);
  const double x = obs[0]->states[0]->x.values.data[0];
  for (unsigned o = 0; o < count; ++o) {
    const double H = static_cast<const double *>(plan->data)[o];
    rows->h[rows->offset[o]] = H * x;
    if (rows->J[0]) {
      rows->J[0][rows->offset[o] * rows->stride[0]] = H;
      rows->J[0][rows->offset[o] * rows->stride[0] + 1] = 0.0;
    }
  }
  return GAN_TRUE;
}

// The blocks a listing carves the runs' rows from outlive their optimiser: the release keeps them
// for the job place that carved them, and the next optimiser's listings on those places take them
// again, with the plans of their runs. What the passes give must not depend on it, to the bit: an
// optimiser on the blocks and plans another left (at the same addresses and layout versions, where
// stale rows or plans would pass for the run's) gives the sums of its own observations, and the
// same problem gives the same bits and kept rows as on fresh blocks.
TEST(KeptRuns, BlocksGoBackToTheirPlaceAndServeTheNext) {
  struct Result {
    double residual = 0.0, info = 0.0, gradient = 0.0;
    std::vector<double> kept;  // the first run's rows
  };
  // 6000 one-row observations of H = h0 + 0.001 i (runs of 64), at a = x.
  const auto solve = [](QuillonCallbackStruct *callbacks, double h0, double x, size_t *heldBefore,
                        size_t *heldAfter) {
    Result r;
    *heldBefore = keptRunBlocks();
    Sumo sumo{};
    Sumo_StateVector *a = oneValueState(sumo, callbacks, x);
    EXPECT_TRUE(a);
    if (!a) return r;
    std::vector<std::unique_ptr<LinearModel>> models;
    std::vector<Sumo_Obs *> all;
    for (int i = 0; i < 6000; ++i) {
      Sumo_Obs *o = linearObs(sumo, a, models, h0 + 0.001 * i, 0.5 - 0.0001 * i, 1.0 + 0.25 * (i % 3), true);
      EXPECT_TRUE(o);
      if (!o) return r;
      o->batch_fn = batchPlanned;
      all.push_back(o);
    }
    int first, last;
    EXPECT_TRUE(bSumoCreateOffdiagBlocksBranch(&sumo, sumo.root, &first, &last));
    r.residual = bSumoComputeResidual(&sumo, 0, callbacks);
    EXPECT_TRUE(bSumoBuildInformationBlocksBranch(&sumo, sumo.root, 1, first, last, callbacks));
    r.info = a->Awork.data[0];
    r.gradient = a->bwork.data[0];
    const auto [cost, info] = linearSums(all, a);
    EXPECT_NEAR(r.residual, cost, 1e-12 * cost);
    EXPECT_NEAR(r.info, info, 1e-12 * info);
    const unsigned n = uiSumoObsKeptRun(&sumo, sumo.active);
    EXPECT_EQ(n, 64u);
    const std::vector<Sumo_Obs *> run(all.rbegin(), all.rbegin() + n);  // in the list's order
    const double *v = pSumoObsKeptValues(&sumo, run.data(), n);
    EXPECT_TRUE(v);
    if (v) r.kept.assign(v, v + n);
    *heldAfter = keptRunBlocks();
    vSumoFree(&sumo, callbacks);
    return r;
  };
  for (const unsigned threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    QuillonCallbackStruct *callbacks = callbacksWithThreads(threads);
    size_t before, during;
    const Result a = solve(callbacks, 1.0, 0.25, &before, &during);
    const size_t kept = keptRunBlocks();
    ASSERT_GT(kept, during);  // the blocks went back on release
    for (unsigned place = 0; place < threads; ++place) EXPECT_GT(keptRunBlocks(place), 0u) << place;
    EXPECT_EQ(keptRunBlocks(threads), 0u);  // no job ran there
    // Another problem on them: its own sums (checked in solve), and the blocks taken and given back.
    size_t before2, during2;
    (void)solve(callbacks, 2.0, 0.25, &before2, &during2);
    EXPECT_EQ(before2, kept);
    EXPECT_LT(during2, kept);
    EXPECT_EQ(keptRunBlocks(), kept);
    const Result b = solve(callbacks, 1.0, 0.25, &before2, &during2);
    EXPECT_EQ(std::memcmp(&a.residual, &b.residual, sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(&a.info, &b.info, sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(&a.gradient, &b.gradient, sizeof(double)), 0);
    ASSERT_EQ(a.kept.size(), b.kept.size());
    EXPECT_EQ(std::memcmp(a.kept.data(), b.kept.data(), sizeof(double) * a.kept.size()), 0);
  }
}

// A pass that fails after its listing carved the rows (the batched function declines and the
// function fails) leaves the blocks to the release all the same.
TEST(KeptRuns, BlocksOfAFailedPassGoBackOnRelease) {
  QuillonCallbackStruct *callbacks = callbacksWithThreads(3);
  Sumo sumo{};
  Sumo_StateVector *a = oneValueState(sumo, callbacks, 0.5);
  ASSERT_TRUE(a);
  std::vector<std::unique_ptr<LinearModel>> models;
  const auto declines = [](Sumo *, Sumo_Obs *const *, unsigned, Sumo_BatchRows *) -> Gan_Bool { return GAN_FALSE; };
  const auto fails = [](Sumo *, Sumo_Workspace *, Sumo_StateVector **, int, Sumo_Vector *, Gan_Vector *, Gan_Matrix **,
                        Gan_Matrix *) -> Gan_Bool { return GAN_FALSE; };
  for (int i = 0; i < 3000; ++i) {
    Sumo_Obs *o = linearObs(sumo, a, models, 1.0 + 0.001 * i, 0.2, 1.0, true);
    ASSERT_TRUE(o);
    if (i == 0) {  // the list's last: every share's runs are listed before it fails
      o->fn = fails;
      o->batch_fn = declines;
    }
  }
  EXPECT_EQ(bSumoComputeResidual(&sumo, 0, callbacks), sumo_detail::kLargest);
  ASSERT_NE(sumo.run_blocks, nullptr);
  const size_t during = keptRunBlocks();
  vSumoFree(&sumo, callbacks);
  EXPECT_GT(keptRunBlocks(), during);
}

// Blocks of optimisers released together stay at most the store's cap; the rest go back to the heap
// (the sanitizer sees a leak or a second release).
TEST(KeptRuns, TheBlockStoreKeepsNoMoreThanItsCap) {
  QuillonCallbackStruct *callbacks = callbacksWithThreads(8);
  constexpr int kOptimisers = int(kRunBlocksKept / 8) + 8;  // eight blocks each, one a share
  std::vector<std::unique_ptr<Sumo>> all;
  std::vector<std::unique_ptr<LinearModel>> models;
  for (int k = 0; k < kOptimisers; ++k) {
    all.push_back(std::make_unique<Sumo>());
    Sumo &sumo = *all.back();
    Sumo_StateVector *a = oneValueState(sumo, callbacks, 0.1 * k);
    ASSERT_TRUE(a);
    for (int i = 0; i < 2400; ++i) ASSERT_TRUE(linearObs(sumo, a, models, 1.0 + 0.001 * i, 1.0 + 0.01 * k, 1.0, true));
    int first, last;
    ASSERT_TRUE(bSumoCreateOffdiagBlocksBranch(&sumo, sumo.root, &first, &last));
    ASSERT_NE(bSumoComputeResidual(&sumo, 0, callbacks), 0.0);
  }
  for (auto &sumo : all) vSumoFree(sumo.get(), callbacks);
  EXPECT_EQ(keptRunBlocks(), kRunBlocksKept);
  size_t perPlace = 0;
  for (unsigned place = 0; place < kRunBlockPlaces; ++place) perPlace += keptRunBlocks(place);
  EXPECT_EQ(perPlace, kRunBlocksKept);
}

TEST_F(Model, ReleaseCallsUserDataReleases) {
  static int released;
  released = 0;
  sumo.user_data = &released;
  sumo.user_free = [](void *p) { ++*static_cast<int *>(p); };
  Sumo_StateVector *a = state(nullptr, 2);
  a->x.user_data = &released;
  a->x.user_free = [](void *p) { *static_cast<int *>(p) += 10; };
  Sumo_Obs *o = obs({a});
  o->z.user_data = &released;
  o->z.user_free = [](void *p) { *static_cast<int *>(p) += 100; };
  vSumoFree(&sumo, nullptr);
  EXPECT_EQ(released, 111);
  ASSERT_TRUE(pSumoForm(&sumo, nullptr));  // for TearDown
}

// On a memory stack the records stay with the stack; the optimiser still works and its
// release frees only what came from the heap (the sanitizer checks both ways).
TEST(ModelStack, StatesAndObservationsFromAMemoryStack) {
  Gan_MemoryStack ms;
  ASSERT_TRUE(gan_memory_stack_form(&ms, 100, 1 << 16));
  Sumo *sumo = pSumoForm(nullptr, callbacksWithThreads(3));
  ASSERT_TRUE(sumo);
  EXPECT_EQ(sumo->thread_count, 3u);
  Sumo_StateVector *a = pSumoStateVectorNew(sumo, nullptr, 3, &ms, nullptr);
  Sumo_StateVector *b = pSumoStateVectorNew(sumo, nullptr, 2, &ms, nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->allocated);
  Vec xa({1, 2, 3}), xb({4, 5});
  ASSERT_TRUE(bSumoStateVectorInit(sumo, a, &xa.v));
  ASSERT_TRUE(bSumoStateVectorInit(sumo, b, &xb.v));
  LinearModel m;
  m.r = 2;
  m.H = {{1, 0, 0, 0, 1, 1}, {1, 0, 0, 1}};
  Vec z({0.5, -0.5});
  Sym info(2, {2, 0.5, 0.5, 1});
  Sumo_Obs *o = pSumoObsH_va(sumo, &z.v, &info.s, linearFn, &ms, a, b, (Sumo_StateVector *)nullptr);
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->allocated);
  o->z.user_data = &m;
  Vec z1({0, 0, 0});
  Sym i1(3, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  LinearModel prior;
  prior.r = 3;
  prior.H = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
  Sumo_Obs *p = pSumoObsH_va(sumo, &z1.v, &i1.s, linearFn, &ms, a, (Sumo_StateVector *)nullptr);
  p->z.user_data = &prior;
  int first, last;
  ASSERT_TRUE(bSumoCreateOffdiagBlocksBranch(sumo, sumo->root, &first, &last));
  int accepted;
  double decrease;
  ASSERT_TRUE(bSumoLevMarqIterationBranchGen(sumo, sumo->root, nullptr, 1, 1, first, 0.0, last,
                                             &accepted, &decrease, callbacksWithThreads(3)));
  EXPECT_EQ(accepted, 1);
  vSumoFree(sumo, nullptr);
  gan_memory_stack_free(&ms);
}

// Many scaled observations at once: on any thread count the records, their order and every list
// link are those of the same observations made one call at a time with a dense diagonal
// information matrix, whether the longest measurement is given or found; an invalid measurement,
// or one longer than the given bound, leaves the lists as they were.
// An optimiser with its memory, two states, a prior and the records made for a test.
struct MadeRecords {
  Gan_MemoryStack ms;
  Sumo sumo{};
  Sumo_StateVector *s[2];
  Sumo_Obs *prior;
  std::vector<Sumo_Obs *> obs;
};

TEST(ModelStack, ManyScaledObservationsEqualOneAtATime) {
  constexpr unsigned kCount = 1500;  // enough for the pool's shares and several pieces of records
  constexpr unsigned kLongest = 16;
  std::vector<std::vector<double>> values(kCount);
  for (unsigned i = 0; i < kCount; ++i)
    for (unsigned k = 0; k < 1 + i % kLongest; ++k) values[i].push_back(std::sin(0.37 * i + 1.3 * k));
  const double info = 1.0 / (0.7 * 0.7), t0 = 2.5;
  for (double a : {0.0, 4.0}) {
    using Made = MadeRecords;
    auto setUp = [&](Made &m, unsigned threads) {
      ASSERT_TRUE(gan_memory_stack_form(&m.ms, 100, 1 << 20));
      ASSERT_TRUE(pSumoForm(&m.sumo, callbacksWithThreads(threads)));
      m.s[0] = pSumoStateVectorNew(&m.sumo, nullptr, 3, &m.ms, nullptr);
      m.s[1] = pSumoStateVectorNew(&m.sumo, nullptr, 2, &m.ms, nullptr);
      ASSERT_TRUE(m.s[0] && m.s[1]);
      // An observation before them on both states: the new ones go in front of it.
      Vec z({1, 2});
      Sym i2(2, {1, 0, 0, 1});
      m.prior = pSumoObsH(&m.sumo, &z.v, &i2.s, linearFn, &m.ms, m.s, 2);
      ASSERT_TRUE(m.prior);
    };
    Made single;
    setUp(single, 1);
    for (unsigned i = 0; i < kCount; ++i) {
      const unsigned r = unsigned(values[i].size());
      Vec z(values[i]);
      std::vector<double> full(r * r, 0.0);
      for (unsigned k = 0; k < r; ++k) full[k * r + k] = info;
      Sym N(r, full);
      single.obs.push_back(a != 0.0 ? pSumoObsHRobust(&single.sumo, &z.v, &N.s, linearFn, &single.ms, single.s, a,
                                                      t0 * (i % 5), 2)
                                    : pSumoObsH(&single.sumo, &z.v, &N.s, linearFn, &single.ms, single.s, 2));
      ASSERT_TRUE(single.obs.back());
    }
    std::vector<Sumo_ScaledObs> records;
    for (unsigned i = 0; i < kCount; ++i)
      records.push_back(Sumo_ScaledObs{values[i].data(), unsigned(values[i].size()), t0 * (i % 5)});
    auto position = [](const std::vector<Sumo_Obs *> &list, const Sumo_Obs *o, const Sumo_Obs *prior) -> long {
      if (!o) return -1;
      if (o == prior) return -2;
      for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == o) return long(i);
      return -3;
    };
    for (unsigned threads : {1u, 2u, 8u})
    for (bool borrowed : {false, true}) {
      Made many;
      setUp(many, threads);
      std::vector<unsigned> finished(kCount, 0);
      many.obs.assign(kCount, nullptr);
      auto finish = [](void *user, unsigned i, Sumo_Obs *) { ++(*static_cast<std::vector<unsigned> *>(user))[i]; };
      ASSERT_TRUE(bSumoObsHScaledMany(&many.sumo, records.data(), kCount, info, linearFn, &many.ms, many.s, 2, a, finish,
                                      &finished, many.obs.data(), callbacksWithThreads(threads), borrowed, false,
                                      borrowed ? kLongest : 0));
      EXPECT_EQ(std::count(finished.begin(), finished.end(), 1u), long(kCount)) << threads;
      EXPECT_EQ(position(many.obs, many.sumo.active, many.prior), long(kCount) - 1);
      for (int k = 0; k < 2; ++k) EXPECT_EQ(position(many.obs, many.s[k]->first_obs, many.prior), long(kCount) - 1);
      EXPECT_EQ(position(many.obs, many.prior->list_prev, many.prior), 0);
      EXPECT_TRUE(sumo_detail::listMirror(&many.sumo, false)) << threads;
      expectMirrorsHold(many.sumo, "many made");
      for (Sumo_StateVector *s : many.s) ASSERT_TRUE(bSumoStateVectorInit(&many.sumo, s, nullptr));  // they qualify
      for (unsigned T : {2u, 8u, 3000u}) EXPECT_TRUE(expectSharesWalkedAlike(many.sumo, T, "many made"));
      for (int k = 0; k < 2; ++k) EXPECT_EQ(position(many.obs, many.prior->prev[k], many.prior), 0);
      for (unsigned i = 0; i < kCount; ++i) {
        const Sumo_Obs *x = single.obs[i], *y = many.obs[i];
        ASSERT_EQ(x->type, y->type);
        ASSERT_EQ(x->fn, y->fn);
        ASSERT_EQ(x->count, y->count);
        ASSERT_EQ(x->z.values.rows, y->z.values.rows);
        const unsigned r = unsigned(x->z.values.rows);
        EXPECT_EQ(0, std::memcmp(x->z.values.data, y->z.values.data, sizeof(double) * r));
        // Borrowed measurements are the caller's values themselves.
        EXPECT_EQ(y->z.values.data == values[i].data(), borrowed) << i;
        ASSERT_EQ(x->N.size, y->N.size);
        EXPECT_EQ(0, std::memcmp(x->N.data, y->N.data, sizeof(double) * r * (r + 1) / 2));
        EXPECT_EQ(x->diagonal_N, y->diagonal_N);
        ASSERT_TRUE(x->N_diagonal && y->N_diagonal);
        EXPECT_EQ(0, std::memcmp(x->N_diagonal, y->N_diagonal, sizeof(double) * r));
        EXPECT_EQ(x->a, y->a);
        EXPECT_EQ(x->t, y->t);
        EXPECT_EQ(x->c, y->c);
        EXPECT_EQ(position(single.obs, x->list_next, single.prior), position(many.obs, y->list_next, many.prior));
        EXPECT_EQ(position(single.obs, x->list_prev, single.prior), position(many.obs, y->list_prev, many.prior));
        for (int k = 0; k < 2; ++k) {
          EXPECT_EQ(x->states[k] == single.s[k], y->states[k] == many.s[k]);
          EXPECT_EQ(position(single.obs, x->next[k], single.prior), position(many.obs, y->next[k], many.prior));
          EXPECT_EQ(position(single.obs, x->prev[k], single.prior), position(many.obs, y->prev[k], many.prior));
        }
      }
      // One NaN among them: nothing joins the lists.
      std::vector<double> bad = values[700];
      bad[0] = NAN;
      std::vector<Sumo_ScaledObs> withBad = records;
      withBad[700].z = bad.data();
      Sumo_Obs *head = many.sumo.active;
      std::vector<Sumo_Obs *> more(kCount, nullptr);
      EXPECT_FALSE(bSumoObsHScaledMany(&many.sumo, withBad.data(), kCount, info, linearFn, &many.ms, many.s, 2, a,
                                       nullptr, nullptr, more.data(), callbacksWithThreads(threads), borrowed));
      EXPECT_FALSE(bSumoObsHScaledMany(&many.sumo, records.data(), kCount, info, linearFn, &many.ms, many.s, 2, a,
                                       nullptr, nullptr, more.data(), callbacksWithThreads(threads), borrowed, false,
                                       kLongest - 1));
      EXPECT_EQ(many.sumo.active, head);
      EXPECT_EQ(many.s[0]->first_obs, head);
      EXPECT_EQ(head->list_prev, nullptr);
      expectMirrorsHold(many.sumo, "many refused");
      vSumoFree(&many.sumo, nullptr);
      gan_memory_stack_free(&many.ms);
    }
    vSumoFree(&single.sumo, nullptr);
    gan_memory_stack_free(&single.ms);
  }
}

// The records of a call on many threads are linked across every share's ends as one call at a
// time links them, and their memory is their optimiser's until its release, a refused call's
// too (its finish saw some of them): records made meanwhile by other optimisers, on any thread
// count, never lie on theirs.
TEST(ModelStack, ManyScaledRecordsLinkAcrossSharesAndKeepTheirMemory) {
  constexpr unsigned kCount = 8 * 700;  // eight shares on eight threads, each of several pieces
  std::vector<std::vector<double>> values(kCount);
  for (unsigned i = 0; i < kCount; ++i)
    for (unsigned k = 0; k < 1 + i % 4; ++k) values[i].push_back(std::cos(0.21 * i + k));
  std::vector<Sumo_ScaledObs> records;
  for (const std::vector<double> &v : values) records.push_back(Sumo_ScaledObs{v.data(), unsigned(v.size()), 1.5});
  struct Made : MadeRecords {
    std::vector<Sumo_Obs *> finished;  // as finish saw them
    std::vector<std::vector<char>> copies;  // each finished record's bytes and state arrays then
  };
  auto snapshot = [](const Sumo_Obs *o) {
    std::vector<char> b(reinterpret_cast<const char *>(o), reinterpret_cast<const char *>(o + 1));
    const auto *arrays = reinterpret_cast<const char *>(o->states);
    b.insert(b.end(), arrays, arrays + 3 * sizeof(void *) * size_t(o->count));
    return b;
  };
  // Made with a NaN at bad (kCount: none), on threads threads; true when the call succeeds.
  auto make = [&](Made &m, unsigned threads, unsigned bad) {
    EXPECT_TRUE(gan_memory_stack_form(&m.ms, 100, 1 << 20));
    EXPECT_TRUE(pSumoForm(&m.sumo, callbacksWithThreads(threads)));
    m.s[0] = pSumoStateVectorNew(&m.sumo, nullptr, 3, &m.ms, nullptr);
    m.s[1] = pSumoStateVectorNew(&m.sumo, nullptr, 2, &m.ms, nullptr);
    Vec z({1, 2});
    Sym i2(2, {1, 0, 0, 1});
    m.prior = pSumoObsH(&m.sumo, &z.v, &i2.s, linearFn, &m.ms, m.s, 2);
    EXPECT_TRUE(m.prior);
    std::vector<Sumo_ScaledObs> given = records;
    const double nan[1] = {NAN};
    if (bad < kCount) given[bad] = Sumo_ScaledObs{nan, 1, 1.5};
    m.obs.assign(kCount, nullptr);
    m.finished.assign(kCount, nullptr);
    auto finish = [](void *user, unsigned i, Sumo_Obs *o) { (*static_cast<std::vector<Sumo_Obs *> *>(user))[i] = o; };
    const bool ok = bSumoObsHScaledMany(&m.sumo, given.data(), kCount, 0.5, linearFn, &m.ms, m.s, 2, 4.0, finish,
                                        &m.finished, m.obs.data(), callbacksWithThreads(threads), true);
    for (const Sumo_Obs *o : m.finished)
      if (o) m.copies.push_back(snapshot(o));
    return ok;
  };
  auto release = [](Made &m) {
    vSumoFree(&m.sumo, nullptr);
    gan_memory_stack_free(&m.ms);
  };
  // The record itself first: its state arrays are read only where it still points to them.
  auto unchanged = [&](const Made &m) {
    size_t k = 0;
    for (const Sumo_Obs *o : m.finished) {
      if (!o) continue;
      const std::vector<char> &was = m.copies[k++];
      if (std::memcmp(o, was.data(), sizeof(Sumo_Obs)) != 0 || snapshot(o) != was) return false;
    }
    return true;
  };
  Made kept, refused;
  ASSERT_TRUE(make(kept, 8, kCount));
  ASSERT_FALSE(make(refused, 8, 5 * 700 + 3));  // in the sixth share
  EXPECT_EQ(refused.sumo.active, refused.prior);
  EXPECT_GT(std::count(refused.finished.begin(), refused.finished.end(), nullptr), 0);
  // Every list walked from its head meets the records newest first, then the older one.
  auto walk = [&](const Made &m, auto step) {
    const Sumo_Obs *o = m.sumo.active;
    for (unsigned i = kCount; i-- > 0; o = step(o))
      if (o != m.obs[i]) return false;
    return o == m.prior;
  };
  EXPECT_TRUE(walk(kept, [](const Sumo_Obs *o) { return o->list_next; }));
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(kept.s[k]->first_obs, kept.sumo.active);
    EXPECT_TRUE(walk(kept, [k](const Sumo_Obs *o) { return o->next[k]; })) << k;
  }
  for (unsigned i = 0; i + 1 < kCount; ++i) {
    ASSERT_EQ(kept.obs[i]->list_prev, kept.obs[i + 1]) << i;
    ASSERT_EQ(kept.obs[i]->prev[1], kept.obs[i + 1]) << i;
  }
  EXPECT_EQ(kept.obs[kCount - 1]->list_prev, nullptr);
  EXPECT_EQ(kept.prior->list_prev, kept.obs[0]);
  for (unsigned threads : {1u, 3u, 8u}) {
    Made other;
    ASSERT_TRUE(make(other, threads, kCount));
    EXPECT_TRUE(unchanged(kept)) << threads;
    EXPECT_TRUE(unchanged(refused)) << threads;
    release(other);
  }
  release(refused);
  release(kept);
}

// The release reads the records only while some may hold memory of their own. Records on a memory
// stack hold none until given some; whatever a record holds is released, on either list, however
// the lists were made (the sanitizer's leak check and the count of user-data releases both way).
TEST(ModelStack, ReleaseFreesWhatRecordsOwnOnEitherList) {
  static int released;
  struct Case {
    const char *name;
    bool heapRecord;  // one record made without the stack among the stack's
    bool userData;    // one stack record given user data to release
    bool eliminate;   // every record moved to the eliminated list first
    bool detach;      // the heap record detached and freed by its owner
  };
  const Case cases[] = {
      {"stack only", false, false, false, false},
      {"stack only, eliminated", false, false, true, false},
      {"one on the heap", true, false, false, false},
      {"one on the heap, eliminated", true, false, true, false},
      {"one on the heap, detached and freed", true, false, false, true},
      {"user data", false, true, false, false},
      {"user data, eliminated", false, true, true, false},
      {"one on the heap and user data", true, true, true, false},
  };
  constexpr unsigned kCount = 5000;  // enough for the release's jobs on the pool
  std::vector<std::vector<double>> values(kCount);
  for (unsigned i = 0; i < kCount; ++i)
    for (unsigned k = 0; k < 3; ++k) values[i].push_back(std::cos(0.3 * i + k));
  std::vector<Sumo_ScaledObs> records;
  for (unsigned i = 0; i < kCount; ++i) records.push_back(Sumo_ScaledObs{values[i].data(), unsigned(values[i].size()), 0});
  for (const Case &c : cases) {
    released = 0;
    QuillonCallbackStruct *callbacks = callbacksWithThreads(4);
    Gan_MemoryStack ms;
    ASSERT_TRUE(gan_memory_stack_form(&ms, 100, 1 << 20));
    Sumo sumo{};
    ASSERT_TRUE(pSumoForm(&sumo, callbacks));
    Sumo_StateVector *s = pSumoStateVectorNew(&sumo, nullptr, 1, &ms, nullptr);
    ASSERT_TRUE(s && bSumoStateVectorInit(&sumo, s, nullptr));
    LinearModel m;
    m.r = 3;
    m.H = {{1, 1, 1}};
    std::vector<Sumo_Obs *> obs(kCount, nullptr);
    auto finish = [](void *user, unsigned, Sumo_Obs *o) { o->z.user_data = user; };
    ASSERT_TRUE(bSumoObsHScaledMany(&sumo, records.data(), kCount, 1.0, linearFn, &ms, &s, 1, 0.0, finish, &m,
                                    obs.data(), callbacks, true));
    EXPECT_EQ(sumo.owning_records, 0u) << c.name << ": stack records hold nothing to release";
    if (c.heapRecord) {
      Vec z({0.5, 0.5, 0.5});
      Sym info(3, {1, 0, 0, 0, 1, 0, 0, 0, 1});
      Sumo_Obs *o = pSumoObsH(&sumo, &z.v, &info.s, linearFn, nullptr, &s, 1);
      ASSERT_TRUE(o);
      o->z.user_data = &m;
      if (c.detach) {
        ASSERT_TRUE(bDetachObservation(&sumo, o));
        freeDetached(o);  // the release must not read it again
      }
    }
    if (c.userData) {
      // Its own model, released with it.
      auto *own = new LinearModel;
      own->r = 3;
      own->H = m.H;
      Sumo_Obs *o = obs[kCount / 3];
      o->z.user_data = own;
      o->z.user_free = [](void *p) {
        delete static_cast<LinearModel *>(p);
        ++released;
      };
      ++sumo.owning_records;
    }
    if (c.eliminate) {
      int first, last;
      ASSERT_TRUE(bSumoCreateOffdiagBlocksBranch(&sumo, sumo.root, &first, &last));
      Sumo_Workspace ws;
      ASSERT_TRUE(pWorkspaceForm(&ws));
      ASSERT_TRUE(bSumoObsEliminateSelected(&sumo, &ws, [](Sumo_Obs *) -> Gan_Bool { return GAN_TRUE; }, callbacks))
          << c.name;
      vWorkspaceFree(&ws);
      EXPECT_FALSE(sumo.active) << c.name;
    }
    vSumoFree(&sumo, callbacks);
    EXPECT_EQ(released, c.userData ? 1 : 0) << c.name;
    gan_memory_stack_free(&ms);
  }
}

TEST(ModelForm, ThreadCountFromTheCallbacks) {
  Sumo sumo;
  ASSERT_TRUE(pSumoForm(&sumo, callbacksWithThreads(15)));
  EXPECT_EQ(sumo.thread_count, 15u);
  EXPECT_FALSE(sumo.allocated);
  EXPECT_TRUE(sumo.residual_invalid);
  EXPECT_TRUE(sumo.indices_valid);
  Sumo_StateVector *s = pSumoStateVectorNew(&sumo, nullptr, 9, nullptr, nullptr);
  EXPECT_EQ(s->thread_count, 15u);
  EXPECT_EQ(s->x.type, SUMO_VECTOR_TYPE_NONE);
  EXPECT_EQ(s->step, 1e-7);
  EXPECT_EQ(s->index, -1);
  EXPECT_FALSE(s->active);
  vSumoFree(&sumo, nullptr);
  // Without a table the work runs on the calling thread with one slot.
  ASSERT_TRUE(pSumoForm(&sumo, nullptr));
  EXPECT_EQ(sumo.thread_count, 1u);
  vSumoFree(&sumo, nullptr);
}

}  // namespace
