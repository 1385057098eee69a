// The block elimination against a dense normal-equation solve, acceptance and refusal of
// steps, threading and failures of the iteration.
#include "problem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <unordered_map>

using namespace optimiser_test;

namespace {

double maxAbsDiff(const std::vector<double> &a, const std::vector<double> &b) {
  double m = 0.0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

double maxAbs(const std::vector<double> &a) {
  double m = 0.0;
  for (double x : a) m = std::max(m, std::fabs(x));
  return m;
}

struct Shape {
  const char *name;
  double lambda;
  unsigned threads;  // 0: no callback table
};

void PrintTo(const Shape &s, std::ostream *os) {
  *os << s.name << " lambda " << s.lambda << " threads " << s.threads;
}

class BlockSolve : public ::testing::TestWithParam<Shape> {};

TEST_P(BlockSolve, StepEqualsDenseNormalEquations) {
  const Shape sh = GetParam();
  for (unsigned seed = 1; seed <= 5; ++seed) {
    Problem p(sh.name, seed, sh.threads ? callbacksWithThreads(sh.threads) : nullptr);
    ASSERT_TRUE(p.createBlocks());
    const std::vector<double> before = p.values();
    const std::vector<double> expected = p.denseStep(sh.lambda);
    int accepted = -1;
    double decrease = -1;
    ASSERT_TRUE(p.iterate(sh.lambda, &accepted, &decrease));
    ASSERT_EQ(accepted, 1) << sh.name << " seed " << seed;
    const std::vector<double> after = p.values();
    std::vector<double> step(after.size());
    for (size_t i = 0; i < step.size(); ++i) step[i] = after[i] - before[i];
    EXPECT_LT(maxAbsDiff(step, expected), 1e-9 * std::max(1.0, maxAbs(expected)))
        << sh.name << " seed " << seed;
    // The stored residual and the decrease agree with the dense cost.
    EXPECT_NEAR(p.sumo()->residual, p.denseResidual(), 1e-9 * std::max(1.0, p.sumo()->residual));
    EXPECT_GT(decrease, 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BlockSolve,
    ::testing::Values(Shape{"chain", 0.0, 0}, Shape{"chain", 0.5, 3}, Shape{"tree", 0.0, 1},
                      Shape{"tree", 0.1, 15}, Shape{"dense", 0.0, 4}, Shape{"dense", 2.0, 0},
                      Shape{"single", 0.0, 2}, Shape{"wide", 0.0, 15}, Shape{"wide", 1e-3, 1}),
    [](const ::testing::TestParamInfo<Shape> &i) {
      return std::string(i.param.name) + "_l" + std::to_string((int)(i.param.lambda * 1000)) +
             "_t" + std::to_string(i.param.threads);
    });

// Elimination sums its observations in fixed groups: the information it leaves is the same to
// the bit on any thread count, and that of eliminating them one at a time in list order up to
// rounding.
// Eliminates the active records pick selects: one at a time in list order, or in one call.
void eliminate(Problem &p, Sumo_Workspace &ws, Sumo_ObsSelector pick, bool oneByOne) {
  if (!oneByOne) {
    EXPECT_TRUE(bSumoObsEliminateSelected(p.sumo(), &ws, pick, p.callbacks()));
    return;
  }
  std::vector<Sumo_Obs *> list;
  for (Sumo_Obs *o = p.sumo()->active; o; o = o->list_next)
    if (pick(o)) list.push_back(o);
  for (Sumo_Obs *o : list) EXPECT_TRUE(bSumoObsEliminate(p.sumo(), &ws, o));
}

TEST(BlockSolve, EliminationDoesNotDependOnTheThreadCount) {
  struct Result {
    std::vector<double> A, b, Y;
  };
  auto run = [](unsigned threads, bool oneByOne, bool walked = false) {
    Problem p("chain", 7, callbacksWithThreads(threads), false, true);
    for (int i = 0; i < 1500; ++i)
      p.addObs({i % 3 == 0 ? 1 : 0, i % 3 == 0 ? 2 : 1}, SUMO_OBS_H_ROBUST, 2, 4.0, 1.0);
    EXPECT_TRUE(p.createBlocks());
    if (walked) dropActiveMirror(*p.sumo());
    Sumo_Workspace ws;
    EXPECT_TRUE(pWorkspaceForm(&ws));
    auto pairs = [](Sumo_Obs *o) -> Gan_Bool { return o->count > 1; };
    eliminate(p, ws, pairs, oneByOne);
    expectMirrorsHold(*p.sumo(), "eliminated");
    vWorkspaceFree(&ws);
    Result r;
    for (Sumo_StateVector *s : p.states) {
      const size_t n = s->x.values.rows;
      r.A.insert(r.A.end(), s->A.data, s->A.data + n * (n + 1) / 2);
      r.b.insert(r.b.end(), s->b.data, s->b.data + n);
      for (Sumo_Offdiag *B = s->row; B; B = B->row_next)
        r.Y.insert(r.Y.end(), B->Y.data, B->Y.data + B->Y.rows * B->Y.cols);
    }
    return r;
  };
  const Result one = run(1, false), plain = run(1, true);
  for (unsigned threads : {2u, 8u, 15u, 0u}) {
    // 0: on 8 threads, with the list walked instead of its arrays.
    const Result r = threads ? run(threads, false) : run(8, false, true);
    EXPECT_EQ(0, std::memcmp(one.A.data(), r.A.data(), sizeof(double) * one.A.size())) << threads;
    EXPECT_EQ(0, std::memcmp(one.b.data(), r.b.data(), sizeof(double) * one.b.size())) << threads;
    ASSERT_EQ(one.Y.size(), r.Y.size());
    EXPECT_EQ(0, std::memcmp(one.Y.data(), r.Y.data(), sizeof(double) * one.Y.size())) << threads;
  }
  ASSERT_EQ(one.A.size(), plain.A.size());
  ASSERT_EQ(one.Y.size(), plain.Y.size());
  EXPECT_LT(maxAbsDiff(one.A, plain.A), 1e-12 * maxAbs(plain.A));
  EXPECT_LT(maxAbsDiff(one.b, plain.b), 1e-12 * maxAbs(plain.b));
  EXPECT_LT(maxAbsDiff(one.Y, plain.Y), 1e-12 * maxAbs(plain.Y));
  EXPECT_GT(maxAbs(one.Y), 0.0);
}

// Eliminating the newest records together (moved in pieces on the pool when they are all chosen) leaves
// every list, its back links and the records' flags as eliminating them one at a time does.
TEST(BlockSolve, EliminationLinksTheListsAsOneAtATime) {
  struct Case {
    const char *name;
    unsigned threads;
    bool walked, keptOne;  // list walked instead of its arrays; one within a run stays active
    bool mixed = false;    // a few of the chosen ones on one of the states only
  };
  auto run = [](const Case &c, bool oneByOne) {
    Problem p("chain", 5, callbacksWithThreads(c.threads), false, true);
    Sumo_Workspace ws;
    EXPECT_TRUE(pWorkspaceForm(&ws));
    // An older record of the states is eliminated first: the moved ones go before it.
    for (const ObsEntry &e : p.obs)
      if (e.states.size() == 1 && e.states[0] == 1) {
        EXPECT_TRUE(bSumoObsEliminate(p.sumo(), &ws, e.obs));
        break;
      }
    const size_t before = p.obs.size();
    for (int i = 0; i < 9000; ++i)  // pieces on 8 threads
      p.addObs(c.mixed && i % 1000 == 500 ? std::vector<int>{1} : std::vector<int>{1, 2}, SUMO_OBS_H_ROBUST, 2, 4.0,
               1.0);
    EXPECT_TRUE(p.createBlocks());
    if (c.walked) dropActiveMirror(*p.sumo());
    std::unordered_map<const Sumo_Obs *, int> index;
    for (size_t i = 0; i < p.obs.size(); ++i) index[p.obs[i].obs] = (int)i;
    const Sumo_Obs *kept = c.keptOne ? p.obs[before + 4500].obs : nullptr;
    static const std::unordered_map<const Sumo_Obs *, int> *selected;  // read on the pool's threads
    std::unordered_map<const Sumo_Obs *, int> chosen;
    for (size_t i = before; i < p.obs.size(); ++i)
      if (p.obs[i].obs != kept) chosen[p.obs[i].obs] = 1;
    selected = &chosen;
    auto pick = [](Sumo_Obs *o) -> Gan_Bool { return selected->count(o) ? GAN_TRUE : GAN_FALSE; };
    eliminate(p, ws, pick, oneByOne);
    vWorkspaceFree(&ws);
    expectMirrorsHold(*p.sumo(), c.name);
    // Every list as record indices, its back links checked on the way.
    std::vector<int> out;
    auto walk = [&](Sumo_Obs *head, const Sumo_StateVector *s) {
      const Sumo_Obs *prev = nullptr;
      for (Sumo_Obs *o = head; o;) {
        out.push_back(index.count(o) ? index[o] : -2);
        out.push_back(o->eliminated);
        int k = s ? -1 : 0;
        for (int i = 0; s && i < o->count; ++i)
          if (o->states[i] == s) k = i;
        EXPECT_GE(k, 0) << c.name;
        if (k < 0) break;
        EXPECT_EQ(s ? o->prev[k] : o->list_prev, prev) << c.name;
        prev = o;
        o = s ? o->next[k] : o->list_next;
      }
      out.push_back(-1);
    };
    walk(p.sumo()->active, nullptr);
    walk(p.sumo()->eliminated, nullptr);
    for (const Sumo_StateVector *s : p.states) {
      walk(s->first_obs, s);
      walk(s->first_elim_obs, s);
    }
    out.push_back((int)p.sumo()->layout_version);
    return out;
  };
  for (const Case &c : {Case{"8 threads", 8, false, false}, Case{"15 threads, walked", 15, true, false},
                        Case{"1 thread", 1, false, false}, Case{"one kept", 8, false, true},
                        Case{"mixed states", 8, false, false, true}})
    EXPECT_EQ(run(c, true), run(c, false)) << c.name;
}

// Eliminated observations keep acting through the base layer, re-centred after every kept
// step: with data that one set of values satisfies exactly, damped steps on what is left
// active still reach those values.
TEST(BlockSolve, EliminatedObservationsKeepContributing) {
  Problem p("tree", 11, callbacksWithThreads(3), true, false, true);
  ASSERT_TRUE(p.createBlocks());
  const std::vector<double> firstStep = p.denseStep(0.3);
  const std::vector<double> x0 = p.values();
  Sumo_Workspace ws;
  ASSERT_TRUE(pWorkspaceForm(&ws));
  ASSERT_TRUE(bSumoObsEliminateSelected(p.sumo(), &ws, [](Sumo_Obs *o) -> Gan_Bool { return o->count > 1; },
                                        p.callbacks()));
  vWorkspaceFree(&ws);
  unsigned eliminated = 0;
  for (Sumo_Obs *o = p.sumo()->eliminated; o; o = o->list_next) {
    ++eliminated;
    EXPECT_TRUE(o->eliminated);
  }
  EXPECT_GT(eliminated, 3u);
  for (auto *s : p.states) EXPECT_EQ(uiSumoStateObsCount(s), 1u);  // only the prior stays active
  // Kept steps until rounding stops the progress.
  for (int it = 0; it < 200; ++it) {
    int accepted;
    double decrease;
    ASSERT_TRUE(p.iterate(0.3, &accepted, &decrease));
    if (it == 0) {
      ASSERT_EQ(accepted, 1);
      std::vector<double> step = p.values();
      for (size_t i = 0; i < step.size(); ++i) step[i] -= x0[i];
      EXPECT_LT(maxAbsDiff(step, firstStep), 1e-9 * std::max(1.0, maxAbs(firstStep)));
    }
    if (!accepted) break;
  }
  std::vector<double> truth(p.values().size());
  for (size_t i = 0; i < p.states.size(); ++i) {
    const Sumo_StateVector *s = p.states[i];
    size_t offset = 0;
    for (auto *o : p.states)
      if (o->index < s->index) offset += o->x.values.rows;
    for (size_t k = 0; k < s->x.values.rows; ++k) truth[offset + k] = p.truth[i][k];
  }
  EXPECT_LT(maxAbsDiff(p.values(), truth), 1e-8);
}

// A linear chain after one undamped step, which reaches the optimum, with Jacobians that lie from
// then on: every step points uphill.
std::unique_ptr<Problem> optimumWithLyingJacobians() {
  auto p = std::make_unique<Problem>("chain", 3, callbacksWithThreads(2));
  EXPECT_TRUE(p->createBlocks());
  int accepted = 0;
  double decrease;
  EXPECT_TRUE(p->iterate(0.0, &accepted, &decrease));
  EXPECT_EQ(accepted, 1);
  for (auto &o : p->obs) o.model->wrongSign = true;
  return p;
}

// A second step cannot lower the residual and is undone, leaving the values bit for bit and the
// residual as they were.
TEST(Iteration, RefusedStepLeavesStatesUntouched) {
  const std::unique_ptr<Problem> chain = optimumWithLyingJacobians();
  Problem &p = *chain;
  int accepted;
  double decrease;
  ASSERT_TRUE(p.iterate(0.0, &accepted, &decrease));
  ASSERT_TRUE(p.iterate(0.0, &accepted, &decrease));
  const std::vector<double> before = p.values();
  const double residual = p.sumo()->residual;
  for (double lambda : {0.0, 1.0, 100.0}) {
    decrease = 42.0;
    ASSERT_TRUE(p.iterate(lambda, &accepted, &decrease));
    EXPECT_EQ(accepted, 0);
    EXPECT_EQ(decrease, 0.0);
    const std::vector<double> after = p.values();
    ASSERT_EQ(std::memcmp(before.data(), after.data(), sizeof(double) * before.size()), 0);
    EXPECT_EQ(p.sumo()->residual, residual);
  }
}

// A refused step puts the values back, so the information of the next iteration is the one just
// built: it is used again instead of evaluated again, until the values or the problem change.
TEST(Iteration, RefusedStepsBuildTheInformationOnce) {
  const std::unique_ptr<Problem> chain = optimumWithLyingJacobians();
  Problem &p = *chain;
  int accepted;
  double decrease;
  // Away from the optimum, so that no step lowers the residual even by rounding.
  for (auto *st : p.states)
    for (size_t k = 0; k < st->x.values.rows; ++k) st->x.values.data[k] += 0.5;
  p.sumo()->residual_invalid = 1;  // the model changed under the optimiser
  auto calls = [&] {
    int n = 0;
    for (auto &o : p.obs) n += o.model->jacobianCalls;
    return n;
  };
  ASSERT_TRUE(p.iterate(0.0, &accepted, &decrease));
  ASSERT_EQ(accepted, 0);
  const std::vector<double> before = p.values();
  int built = calls();
  for (double lambda : {1.0, 10.0, 100.0}) {
    ASSERT_TRUE(p.iterate(lambda, &accepted, &decrease));
    EXPECT_EQ(accepted, 0);
    EXPECT_EQ(calls(), built) << lambda;
    ASSERT_EQ(std::memcmp(before.data(), p.values().data(), sizeof(double) * before.size()), 0);
  }
  // Every change the next build would see makes it build again.
  const auto rebuilds = [&](const char *what) {
    ASSERT_TRUE(p.iterate(1.0, &accepted, &decrease)) << what;
    EXPECT_GT(calls(), built) << what;
    built = calls();
    ASSERT_TRUE(p.iterate(1.0, &accepted, &decrease)) << what;
    EXPECT_EQ(calls(), built) << what << ": kept again";
  };
  p.states[0]->x.values.data[0] += 0.25;  // a value set by the caller
  rebuilds("state value");
  p.addObs({1}, SUMO_OBS_H, 2);  // joins the active list
  p.obs.back().model->wrongSign = true;
  rebuilds("observation");
  p.sumo()->residual_invalid = 1;
  rebuilds("model change");
  for (auto &o : p.obs) o.model->wrongSign = false;
  p.sumo()->residual_invalid = 1;
  ASSERT_TRUE(p.iterate(0.0, &accepted, &decrease));
  EXPECT_EQ(accepted, 1);
  EXPECT_GT(calls(), built);
}

// A state that no observation informs has an all-zero block: with lambda 0 the iteration
// succeeds, keeps nothing and still writes the decrease.
TEST(Iteration, NotPositiveDefiniteBlockIsRefusedCleanly) {
  Sumo sumo;
  ASSERT_TRUE(pSumoForm(&sumo, nullptr));
  Sumo_StateVector *a = pSumoStateVectorNew(&sumo, nullptr, 2, nullptr, nullptr);
  Sumo_StateVector *b = pSumoStateVectorNew(&sumo, nullptr, 3, nullptr, nullptr);
  Vec xa({1.0, 2.0}), xb({3.0, 4.0, 5.0});
  ASSERT_TRUE(bSumoStateVectorInit(&sumo, a, &xa.v));
  ASSERT_TRUE(bSumoStateVectorInit(&sumo, b, &xb.v));
  LinearModel m;
  m.r = 2;
  m.H = {{1, 0, 0, 1}};
  Vec z({0.0, 0.0});
  Sym info(2, {1, 0, 0, 1});
  Sumo_Obs *o = pSumoObsH_va(&sumo, &z.v, &info.s, linearFn, nullptr, a, (Sumo_StateVector *)nullptr);
  ASSERT_TRUE(o);
  o->z.user_data = &m;
  int first, last;
  ASSERT_TRUE(bSumoCreateOffdiagBlocksBranch(&sumo, sumo.root, &first, &last));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(last, -1);
  gan_err_flush_trace();
  int accepted = 7;
  double decrease = 42.0;
  ASSERT_TRUE(bSumoLevMarqIterationBranchGen(&sumo, sumo.root, nullptr, 1, 1, first, 0.0, last,
                                             &accepted, &decrease, nullptr));
  EXPECT_EQ(accepted, 0);
  EXPECT_EQ(decrease, 0.0);
  EXPECT_EQ(gan_err_get_error_count(), 0);
  EXPECT_EQ(a->x.values.data[0], 1.0);
  EXPECT_EQ(b->x.values.data[2], 5.0);
  // Damping makes the empty block positive definite: the step is kept.
  ASSERT_TRUE(bSumoLevMarqIterationBranchGen(&sumo, sumo.root, nullptr, 1, 1, first, 1.0, last,
                                             &accepted, &decrease, nullptr));
  EXPECT_EQ(accepted, 1);
  EXPECT_NEAR(a->x.values.data[0], 0.5, 1e-15);  // (1 + 1) dx = -1
  EXPECT_EQ(b->x.values.data[2], 5.0);
  // b is not observed: its damped step is zero. With a's observation gone flat too, the
  // step leaves the residual exactly as it was, and is undone.
  m.H = {{0, 0, 0, 0}};
  sumo.residual_invalid = 1;  // the model changed under the optimiser
  ASSERT_TRUE(bSumoLevMarqIterationBranchGen(&sumo, sumo.root, nullptr, 1, 1, first, 1.0, last,
                                             &accepted, &decrease, nullptr));
  EXPECT_EQ(accepted, 0);
  const double residual = sumo.residual;
  ASSERT_TRUE(bSumoLevMarqIterationBranchGen(&sumo, sumo.root, nullptr, 1, 1, first, 1.0, last,
                                             &accepted, &decrease, nullptr));
  EXPECT_EQ(accepted, 0);
  EXPECT_EQ(sumo.residual, residual);
  EXPECT_NEAR(a->x.values.data[0], 0.5, 1e-15);
  vSumoFree(&sumo, nullptr);
}

TEST(Iteration, ThreadCountsGiveTheSameResult) {
  auto run = [](QuillonCallbackStruct *cb) {
    Problem p("tree", 21, cb);
    EXPECT_TRUE(p.createBlocks());
    double lambda = 0.01;
    for (int it = 0; it < 6; ++it) {
      int accepted;
      double decrease;
      EXPECT_TRUE(p.iterate(lambda, &accepted, &decrease));
      lambda = accepted ? lambda * 0.1 : lambda * 10.0;
    }
    std::vector<double> v = p.values();
    v.push_back(p.sumo()->residual);
    return v;
  };
  const std::vector<double> one = run(callbacksWithThreads(1));
  const std::vector<double> fifteen = run(callbacksWithThreads(15));
  const std::vector<double> none = run(nullptr);
  // Shares are summed per thread, so only the rounding of those sums may differ...
  EXPECT_LT(maxAbsDiff(one, fifteen), 1e-12 * std::max(1.0, maxAbs(one)));
  EXPECT_EQ(std::memcmp(one.data(), none.data(), sizeof(double) * one.size()), 0);
  // ...and a given thread count is reproducible bit for bit.
  const std::vector<double> again = run(callbacksWithThreads(15));
  EXPECT_EQ(std::memcmp(fifteen.data(), again.data(), sizeof(double) * one.size()), 0);
}

// With more threads than observations every observation is still linearised exactly once.
TEST(Iteration, FewerObservationsThanThreads) {
  Problem p("single", 5, callbacksWithThreads(15), false, false);
  ASSERT_TRUE(p.createBlocks());
  const std::vector<double> expected = p.denseStep(0.0);
  const std::vector<double> before = p.values();
  int accepted;
  double decrease;
  ASSERT_TRUE(p.iterate(0.0, &accepted, &decrease));
  ASSERT_EQ(accepted, 1);
  for (auto &o : p.obs) EXPECT_EQ(o.model->jacobianCalls.load(), 1);
  std::vector<double> step = p.values();
  for (size_t i = 0; i < step.size(); ++i) step[i] -= before[i];
  EXPECT_LT(maxAbsDiff(step, expected), 1e-9);
}

TEST(Iteration, NonFiniteInputsFailWithCodes) {
  Problem p("chain", 2, nullptr);
  ASSERT_TRUE(p.createBlocks());
  int accepted;
  double decrease;
  EXPECT_FALSE(p.iterate(NAN, &accepted, &decrease));
  EXPECT_EQ(topCode(), GAN_ERROR_ILLEGAL_ARGUMENT);
  EXPECT_FALSE(p.iterate(-1.0, &accepted, &decrease));
  EXPECT_EQ(topCode(), GAN_ERROR_ILLEGAL_ARGUMENT);

  // A measurement or an information matrix with NaN is refused when the observation is made.
  Vec zbad({1.0, NAN});
  Sym info(2, {1, 0, 0, 1});
  Sumo_StateVector *s = p.states[0];
  EXPECT_EQ(pSumoObsH_va(p.sumo(), &zbad.v, &info.s, linearFn, nullptr, s, (Sumo_StateVector *)nullptr), nullptr);
  EXPECT_EQ(topCode(), GAN_ERROR_FAILURE);
  EXPECT_EQ(trace().back().code, GAN_ERROR_ILLEGAL_ARGUMENT);
  Vec z({1.0, 2.0});
  Sym infobad(2, {1, 0, 0, INFINITY});
  EXPECT_EQ(pSumoObsH(p.sumo(), &z.v, &infobad.s, linearFn, nullptr, &s, 1), nullptr);
  EXPECT_EQ(topCode(), GAN_ERROR_ILLEGAL_ARGUMENT);

  // Non-finite starting values.
  Sumo_StateVector *extra = pSumoStateVectorNew(p.sumo(), nullptr, 2, nullptr, nullptr);
  Vec xbad({INFINITY, 0.0});
  EXPECT_FALSE(bSumoStateVectorInit(p.sumo(), extra, &xbad.v));
  EXPECT_EQ(topCode(), GAN_ERROR_ILLEGAL_ARGUMENT);
  EXPECT_FALSE(extra->active);

  // An observation that evaluates to NaN: its cost cannot be computed, the step is undone.
  const std::vector<double> before = p.values();
  p.obs[0].model->produceNaN = true;
  accepted = 5;
  ASSERT_TRUE(p.iterate(0.0, &accepted, &decrease));
  EXPECT_EQ(accepted, 0);
  EXPECT_EQ(decrease, 0.0);
  EXPECT_EQ(p.values(), before);
  EXPECT_EQ(dSumoComputeResidualBranch(p.sumo(), p.sumo()->root, nullptr), 1.7976931348623157e308);
  EXPECT_EQ(trace().back().code, GAN_ERROR_ILLEGAL_ARGUMENT);
  EXPECT_EQ(trace().back().func, "dSumoObsComputeResidual");
}

TEST(Iteration, IterationLimitFailsWithCode20) {
  Problem p("dense", 4, callbacksWithThreads(2));
  ASSERT_TRUE(p.createBlocks());
  unsigned iterations = 0;
  gan_err_flush_trace();
  EXPECT_FALSE(bSumoLevMarqOptimise(p.sumo(), p.sumo()->root, 0, -1, 10.0, 0.1, 2, 0.0, &iterations,
                                    p.callbacks()));
  EXPECT_EQ(iterations, 2u);
  EXPECT_EQ(topCode(), GAN_ERROR_NO_CONVERGENCE);
  EXPECT_EQ(trace()[0].func, "bSumoLevMarqOptimise");
  EXPECT_EQ(trace()[0].file, "sumo/sumo_iteration");
  EXPECT_TRUE(bSumoLevMarqOptimise(p.sumo(), p.sumo()->root, 0, -1, 10.0, 0.1, 100, 1e-12, &iterations,
                                   p.callbacks()));
  EXPECT_LT(p.sumo()->residual, 1e300);
}

// Information that no damping makes positive definite (a Jacobian of NaN) ends the driver
// with code 17, the values untouched.
TEST(Iteration, NoPositiveDefiniteSystemFailsWithCode17) {
  Problem p("chain", 6, callbacksWithThreads(3));
  ASSERT_TRUE(p.createBlocks());
  const std::vector<double> before = p.values();
  p.obs[2].model->nanJacobian = true;
  EXPECT_FALSE(bSumoLevMarqOptimise(p.sumo(), p.sumo()->root, 0, -1, 1e-3, 0.1, 100, 1e-12, nullptr,
                                    p.callbacks()));
  EXPECT_EQ(topCode(), GAN_ERROR_NOT_POSITIVE_DEFINITE);
  EXPECT_EQ(p.values(), before);
  EXPECT_TRUE(p.sumo()->not_positive_definite);
}

}  // namespace
