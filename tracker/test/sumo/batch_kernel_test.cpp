// The batch kernels: every vector copy against the portable one (the same bits, by design), the
// kernels against sums in long double, and batched runs of linear observations against the
// one-at-a-time path of the optimiser.
#include "linear_obs.h"
#include "sumo/sumo_batch_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace optimiser_test;
using namespace sumo_detail;

namespace {

constexpr double kTol = 1e-12;

struct KernelCase {
  unsigned n0, n1, r;
  bool zeroRows;  // some rows all zero (samples outside the window or masked)
  bool outlier;   // robust, every other observation's cost above its threshold
  bool mixed = false;  // observation 2 has a row more than the others
};

std::string caseName(const KernelCase &c) {
  return "n" + std::to_string(c.n0) + "_" + std::to_string(c.n1) + "_r" + std::to_string(c.r) +
         (c.zeroRows ? "_zeroRows" : "") + (c.outlier ? "_outlier" : "") + (c.mixed ? "_mixed" : "");
}

// A run of observations' rows as a batched function writes them: kObs observations of r rows (one
// of r + 1 when mixed).
constexpr unsigned kObs = 5;

struct Rows {
  unsigned S0 = 0;
  std::vector<double> z, h, d, J0, J1, thresholds;
  std::vector<unsigned> offset;
  Rows(const KernelCase &c, unsigned seed) : S0((c.n0 + 1) & ~1u), thresholds(kObs, HUGE_VAL), offset(kObs + 1) {
    for (unsigned q = 0; q < kObs; ++q) offset[q + 1] = offset[q] + c.r + (c.mixed && q == 2);
    const unsigned R = offset[kObs];
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    z.resize(R), h.resize(R), d.resize(R), J0.assign(size_t(R) * S0, 0.0), J1.assign(size_t(R) * c.n1, 0.0);
    for (unsigned k = 0; k < R; ++k) {
      const bool zero = c.zeroRows && k % 3 == 1;
      z[k] = 0.5 + u(rng);
      h[k] = zero ? z[k] - 0.25 : z[k] + 0.1 * u(rng);
      d[k] = 400.0 * (1.5 + u(rng));
      for (unsigned a = 0; a < c.n0 && !zero; ++a) J0[size_t(k) * S0 + a] = 30.0 * u(rng) * (a + 1);
      for (unsigned a = 0; a < c.n1 && !zero; ++a) J1[size_t(k) * c.n1 + a] = a ? 1.0 : 0.5 + 0.5 * u(rng);
    }
  }
  unsigned rows(unsigned q) const { return offset[q + 1] - offset[q]; }
  // Observation q's cost (the portable cost kernel's) as its threshold: an outlier just above it.
  void robust(const KernelCase &c) {
    const CostKernel cost = costKernel(KernelCopy::portable);
    for (unsigned q = 0; q < kObs; ++q) {
      const double e = cost(&z[offset[q]], &h[offset[q]], &d[offset[q]], rows(q), nullptr);
      thresholds[q] = c.outlier && q % 2 == 1 ? std::nextafter(e, 0.0) : e;
    }
  }
  bool outlier(const KernelCase &c, unsigned q) const { return c.outlier && q % 2 == 1; }
};

// A kernel's sums, added to destinations that start from given values, and its decisions.
struct Sums {
  std::vector<double> A0, b0, A1, b1, Y;
  bool downweighted[kObs] = {};
  unsigned stop = 0;
  Sums(unsigned n0, unsigned n1, double start)
      : A0(n0 * (n0 + 1) / 2, start), b0(n0, start), A1(n1 * (n1 + 1) / 2, start), b1(n1, start), Y(n0 * n1, start) {}
  KernelSums view() { return {A0.data(), b0.data(), A1.data(), b1.data(), Y.data()}; }
  bool operator==(const Sums &o) const {
    auto same = [](const std::vector<double> &a, const std::vector<double> &b) {
      return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0);
    };
    return same(A0, o.A0) && same(b0, o.b0) && same(A1, o.A1) && same(b1, o.b1) && same(Y, o.Y) &&
           std::memcmp(downweighted, o.downweighted, sizeof downweighted) == 0 && stop == o.stop;
  }
};

// Adds observations first .. last - 1 as one run, from observation `from` of it.
void addRun(InformationKernel kernel, const KernelCase &c, const Rows &rows, Sums &s, unsigned first, unsigned last,
            unsigned from = 0, bool vector = true) {
  std::vector<KernelObs> obs(kObs);
  for (unsigned q = 0; q < kObs; ++q) obs[q] = {&rows.z[rows.offset[q]], &rows.d[rows.offset[q]], rows.thresholds[q], 4.0};
  const KernelRun run{obs.data() + first, rows.offset.data() + first, last - first, rows.h.data(), rows.J0.data(),
                      c.n1 ? rows.J1.data() : nullptr, vector, s.downweighted + first};
  s.stop = first + kernel.add(run, from, s.view());
}

Sums runKernel(InformationKernel kernel, const KernelCase &c, const Rows &rows, double start, bool vector = true) {
  Sums s(c.n0, c.n1, start);
  addRun(kernel, c, rows, s, 0, kObs, 0, vector);
  return s;
}

// The sums of the observations in `which` in long double over u = (J0, J1); each entry of `got`
// less `start` within kTol of the size its terms can have (|sum w u_a u_c| <=
// sqrt(A_aa A_cc), |sum w u_a v| <= sqrt(A_aa sum w v^2)).
void expectLongDoubleSums(const KernelCase &c, const Rows &rows, const Sums &got, double start,
                          const std::vector<unsigned> &which) {
  const unsigned n = c.n0 + c.n1;
  std::vector<long double> M(n * n, 0.0L), g(n, 0.0L);
  long double wvv = 0;
  for (unsigned q : which)
    for (unsigned k = rows.offset[q]; k < rows.offset[q + 1]; ++k) {
      std::vector<long double> u(n);
      for (unsigned a = 0; a < c.n0; ++a) u[a] = rows.J0[size_t(k) * rows.S0 + a];
      for (unsigned a = 0; a < c.n1; ++a) u[c.n0 + a] = rows.J1[size_t(k) * c.n1 + a];
      const long double w = rows.outlier(c, q) ? (long double)rows.d[k] / 4.0L : rows.d[k], vk = rows.z[k] - rows.h[k];
      for (unsigned a = 0; a < n; ++a) {
        for (unsigned b = 0; b < n; ++b) M[a * n + b] += w * u[a] * u[b];
        g[a] += w * u[a] * vk;
      }
      wvv += w * vk * vk;
    }
  auto near = [&](double x, long double want, unsigned a, unsigned b) {
    return std::fabs((long double)x - start - want) <= kTol * (std::sqrt(M[a * n + a] * M[b * n + b]) + 1e-300L);
  };
  for (unsigned a = 0; a < c.n0; ++a)
    for (unsigned b = 0; b <= a; ++b) EXPECT_TRUE(near(got.A0[a * (a + 1) / 2 + b], M[a * n + b], a, b)) << a << b;
  for (unsigned q = 0; q < c.n1; ++q) {
    const unsigned aq = c.n0 + q;
    for (unsigned p = 0; p <= q; ++p) EXPECT_TRUE(near(got.A1[q * (q + 1) / 2 + p], M[aq * n + c.n0 + p], aq, c.n0 + p));
    for (unsigned b = 0; b < c.n0; ++b) EXPECT_TRUE(near(got.Y[b * c.n1 + q], M[aq * n + b], aq, b));
  }
  for (unsigned a = 0; a < n; ++a) {
    const double x = a < c.n0 ? got.b0[a] : got.b1[a - c.n0];
    EXPECT_LE(std::fabs((long double)x - start - g[a]), kTol * (std::sqrt(M[a * n + a] * wvv) + 1e-300L)) << a;
  }
}

class BatchKernel : public ::testing::TestWithParam<KernelCase> {};

TEST_P(BatchKernel, CopiesAgreeAndMatchLongDoubleSums) {
  const KernelCase &c = GetParam();
  Rows rows(c, 7 * c.n0 + 131 * c.r + c.n1);
  rows.robust(c);
  const InformationKernel portable = informationKernel(c.n0, c.n1, KernelCopy::portable);
  ASSERT_TRUE(portable);
  const Sums ref = runKernel(portable, c, rows, 0.25);
  ASSERT_EQ(ref.stop, kObs);
  for (unsigned q = 0; q < kObs; ++q) EXPECT_EQ(ref.downweighted[q], rows.outlier(c, q)) << q;
  expectLongDoubleSums(c, rows, ref, 0.25, {0, 1, 2, 3, 4});
  for (KernelCopy copy : {KernelCopy::avx2, KernelCopy::avx512, KernelCopy::best}) {
    const InformationKernel k = informationKernel(c.n0, c.n1, copy);
    if (!k) continue;  // not on this processor
    EXPECT_TRUE(runKernel(k, c, rows, 0.25) == ref) << "copy " << int(copy);
    // Cut into two runs, the same chains.
    Sums cut(c.n0, c.n1, 0.25);
    addRun(k, c, rows, cut, 0, 2);
    addRun(k, c, rows, cut, 2, kObs);
    EXPECT_TRUE(cut == ref) << "copy " << int(copy);
    // The information alone: no weighing of outliers, the same information chains.
    const Sums info = runKernel(k, c, rows, 0.25, false);
    EXPECT_TRUE(info == runKernel(portable, c, rows, 0.25, false)) << "copy " << int(copy);
    if (!c.outlier) {
      EXPECT_TRUE(info.A0 == ref.A0 && info.A1 == ref.A1 && info.Y == ref.Y) << "copy " << int(copy);
    }
  }

  // Every cost copy, with and without the residuals, gives the sum the decisions saw.
  for (unsigned q = 0; q < kObs; ++q) {
    const unsigned o = rows.offset[q];
    long double e = 0;
    for (unsigned k = o; k < rows.offset[q + 1]; ++k) e += (long double)(rows.z[k] - rows.h[k]) * (rows.z[k] - rows.h[k]) * rows.d[k];
    const unsigned r = rows.rows(q);
    const double want = costKernel(KernelCopy::portable)(&rows.z[o], &rows.h[o], &rows.d[o], r, nullptr);
    EXPECT_LE(std::fabs((long double)want - e), kTol * e);
    for (KernelCopy copy : {KernelCopy::portable, KernelCopy::avx2, KernelCopy::avx512})
      if (CostKernel k = costKernel(copy)) {
        std::vector<double> v(r + 8);
        EXPECT_EQ(k(&rows.z[o], &rows.h[o], &rows.d[o], r, v.data()), want) << int(copy);
        for (unsigned i = 0; i < r; ++i) EXPECT_EQ(v[i], rows.z[o + i] - rows.h[o + i]);
        EXPECT_EQ(k(&rows.z[o], &rows.h[o], &rows.d[o], r, nullptr), want) << int(copy);
      }
  }
  // A run's costs in one call: each observation's, as above.
  for (KernelCopy copy : {KernelCopy::portable, KernelCopy::avx2, KernelCopy::avx512})
    if (CostsKernel k = costsKernel(copy)) {
      double e[kObs];
      k(rows.z.data(), rows.h.data(), rows.d.data(), rows.offset.data(), kObs, e);
      for (unsigned q = 0; q < kObs; ++q) {
        const unsigned o = rows.offset[q];
        EXPECT_EQ(e[q], costKernel(copy)(&rows.z[o], &rows.h[o], &rows.d[o], rows.rows(q), nullptr)) << int(copy) << " " << q;
      }
    }
}

// An observation with an infinity or NaN (observation 2, in its last, first or last row) stops the
// run there with the observations before it added; from the next on, the rest are added.
TEST_P(BatchKernel, InfinityOrNaNStopsTheRunAtItsObservation) {
  const KernelCase &c = GetParam();
  for (int where = 0; where < 3; ++where) {
    Rows rows(c, 99 + c.r);
    rows.robust(c);
    const unsigned first = rows.offset[2], last = rows.offset[3] - 1;
    if (where == 0) rows.J0[size_t(last) * rows.S0 + c.n0 - 1] = NAN;
    if (where == 1) rows.J0[size_t(first) * rows.S0] = -INFINITY;
    if (where == 2) rows.h[last] = INFINITY;
    Sums ref(c.n0, c.n1, 0.5);
    for (KernelCopy copy : {KernelCopy::portable, KernelCopy::avx2, KernelCopy::avx512}) {
      const InformationKernel k = informationKernel(c.n0, c.n1, copy);
      if (!k) continue;
      Sums s(c.n0, c.n1, 0.5);
      Sums untouched = s;
      untouched.stop = 2;
      addRun(k, c, rows, s, 0, kObs, 2);
      std::memcpy(untouched.downweighted, s.downweighted, sizeof s.downweighted);  // of no observation added
      EXPECT_TRUE(s == untouched) << where;  // stopped at once, nothing added
      addRun(k, c, rows, s, 0, kObs);
      EXPECT_EQ(s.stop, 2u) << where;
      expectLongDoubleSums(c, rows, s, 0.5, {0, 1});
      addRun(k, c, rows, s, 0, kObs, 3);
      EXPECT_EQ(s.stop, kObs) << where;
      expectLongDoubleSums(c, rows, s, 0.5, {0, 1, 3, 4});
      if (copy == KernelCopy::portable) ref = s;
      EXPECT_TRUE(s == ref) << where << " copy " << int(copy);
    }
  }
}

std::vector<KernelCase> kernelCases() {
  std::vector<KernelCase> cases;
  for (unsigned n0 : {2u, 3u, 4u, 6u, 8u, 9u})
    for (unsigned n1 : {0u, 2u})
      for (unsigned r : {1u, 3u, 4u, 8u, 13u, 64u}) cases.push_back({n0, n1, r, r > 3 && r % 2 == 1, r == 13 || r == 3});
  cases.push_back({9, 2, 64, true, true});
  // Robust runs whose observations all have the row count of a track's levels (their weights are
  // set out before the passes).
  for (unsigned n0 : {3u, 9u})
    for (unsigned r : {1u, 4u, 8u}) cases.push_back({n0, 2, r, false, true});
  // Observations of different row counts in one run (one has a row more): each one's rows summed.
  for (unsigned r : {1u, 4u, 8u}) cases.push_back({9, 2, r, false, true, true});
  cases.push_back({3, 0, 4, false, false, true});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Sizes, BatchKernel, ::testing::ValuesIn(kernelCases()),
                         [](const ::testing::TestParamInfo<KernelCase> &i) { return caseName(i.param); });

// A run's costs in one call, observations of mixed sizes: four of one, four, eight or sixteen rows each
// are summed together, and such a group may start anywhere, break off or meet an infinity, a NaN,
// a zero residual of either sign or a negative weight. Every copy gives each observation's cost as
// the cost kernel does, to the bit.
TEST(BatchKernelCosts, RunOfMixedSizesGivesEachObservationsCost) {
  const std::vector<unsigned> sizes = {16, 16, 16, 16, 4, 4, 4, 4, 1, 1, 1, 1, 1, 16, 15, 16, 16, 16, 4, 4, 4, 1, 1,
                                       1,  4,  4,  4,  4, 16, 16, 16, 16, 1, 1, 1, 1, 0, 1, 8, 8, 8, 8, 8, 7, 8, 8};
  const unsigned n = unsigned(sizes.size());
  std::vector<unsigned> offset(n + 1, 0);
  for (unsigned q = 0; q < n; ++q) offset[q + 1] = offset[q] + sizes[q];
  const unsigned R = offset[n];
  std::mt19937_64 rng(37);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> z(R), h(R), d(R);
  for (unsigned k = 0; k < R; ++k) z[k] = u(rng), h[k] = z[k] + 0.1 * u(rng), d[k] = 400.0 * (1.5 + u(rng));
  h[offset[1] + 3] = HUGE_VAL;                  // in a group of sixteen-row observations
  z[offset[5] + 2] = NAN;                       // of four rows
  h[offset[9]] = z[offset[9]];                  // a zero residual in a group of one-row observations
  z[offset[10]] = -0.0, h[offset[10]] = 0.0;    // and a negative zero
  d[offset[11]] = -3.0;                         // a negative weight
  z[offset[29] + 5] = -0.0, h[offset[29] + 5] = 0.0;
  h[offset[40] + 6] = -HUGE_VAL;                // of eight rows
  auto sameBits = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  for (KernelCopy copy : {KernelCopy::portable, KernelCopy::avx2, KernelCopy::avx512}) {
    const CostsKernel run = costsKernel(copy);
    const CostKernel one = costKernel(copy);
    if (!run || !one) continue;  // not on this processor
    for (unsigned from : {0u, 1u, 2u, 3u}) {  // every alignment of the groups
      std::vector<double> e(n, -1.0);
      run(z.data(), h.data(), d.data(), offset.data() + from, n - from, e.data());
      for (unsigned q = from; q < n; ++q) {
        const unsigned o = offset[q];
        const double want = one(&z[o], &h[o], &d[o], sizes[q], nullptr);
        EXPECT_TRUE(sameBits(e[q - from], want)) << int(copy) << " from " << from << " q " << q << ": " << e[q - from]
                                                 << " against " << want;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Runs of linear observations through the optimiser, batched and one at a time.

struct LinearBlock {
  LinearModel model;
  unsigned S0 = 0;
};

// h = sum_i H_i x_i row by row, the rows straight from H.
Gan_Bool batchLinear(Sumo *, Sumo_Obs *const *obs, unsigned count, Sumo_BatchRows *rows) {
  for (unsigned o = 0; o < count; ++o) {
    const LinearModel &m = static_cast<LinearBlock *>(obs[o]->z.user_data)->model;
    const unsigned first = rows->offset[o];
    for (unsigned q = 0; q < m.r; ++q) {
      double s = 0.0;
      for (int i = 0; i < obs[o]->count; ++i) {
        const Gan_Vector &x = obs[o]->states[i]->x.values;
        for (size_t k = 0; k < x.rows; ++k) s += m.H[i][q * x.rows + k] * x.data[k];
        if (rows->J[i])
          for (unsigned k = 0; k < rows->stride[i]; ++k)
            rows->J[i][size_t(first + q) * rows->stride[i] + k] = k < x.rows ? m.H[i][q * x.rows + k] : 0.0;
      }
      rows->h[first + q] = s;
    }
  }
  return GAN_TRUE;
}

struct RunCase {
  const char *name;
  unsigned n0;
  bool second;  // a two-value state below the first
  bool robust;
  unsigned threads;  // 0: no callbacks
  unsigned blocks = 36;
  // 0: every row its own weight; 1: one weight for every row; 2: one weight for the last 64 blocks
  // made (the list's first run, at its longest) and another for the rest (each run's weights one
  // value, not the same one).
  int weights = 0;
};

struct LinearProblem {
  Sumo sumo{};
  Sumo_Workspace ws{};
  QuillonCallbackStruct *callbacks;
  Sumo_StateVector *s0 = nullptr, *s1 = nullptr;
  std::vector<std::unique_ptr<LinearBlock>> blocks;
  int first = 0, last = -1;

  LinearProblem(const RunCase &c, bool batched) : callbacks(c.threads ? callbacksWithThreads(c.threads) : nullptr) {
    EXPECT_TRUE(pSumoForm(&sumo, callbacks));
    EXPECT_TRUE(pWorkspaceForm(&ws));
    s0 = pSumoStateVectorNew(&sumo, sumo.root, c.n0, nullptr, callbacks);
    std::vector<double> x0(c.n0);
    for (unsigned a = 0; a < c.n0; ++a) x0[a] = 0.1 * a - 0.2;
    Vec xv(x0);
    EXPECT_TRUE(s0 && bSumoStateVectorInit(&sumo, s0, &xv.v));
    if (c.second) {
      Sumo_Branch *branch = pSumoBranchNewFromState(&sumo, s0);
      s1 = branch ? pSumoStateVectorNew(&sumo, branch, 2, nullptr, callbacks) : nullptr;
      Vec x1({1.05, -0.02});
      EXPECT_TRUE(s1 && bSumoStateVectorInit(&sumo, s1, &x1.v));
    }
    // Row counts from 1 to 64, odd ones among them, and rows of zeros.
    std::mt19937_64 rng(c.n0 * 17 + c.second);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const unsigned counts[] = {1, 64, 7, 16, 33, 2, 64, 13, 5, 64, 48, 3};
    for (unsigned b = 0; b < c.blocks; ++b) {
      const unsigned r = counts[b % 12];
      auto blk = std::make_unique<LinearBlock>();
      LinearModel &m = blk->model;
      m.r = r;
      m.H.assign(c.second ? 2 : 1, {});
      m.H[0].assign(size_t(r) * c.n0, 0.0);
      if (c.second) m.H[1].assign(size_t(r) * 2, 0.0);
      std::vector<double> z(r);
      Sym N(r);
      for (unsigned q = 0; q < r; ++q) {
        const bool zero = q % 5 == 3;
        for (unsigned a = 0; a < c.n0 && !zero; ++a) m.H[0][q * c.n0 + a] = 20.0 * u(rng);
        if (c.second && !zero) m.H[1][q * 2] = 0.5 + 0.3 * u(rng), m.H[1][q * 2 + 1] = 1.0;
        double hq = 0.0;
        for (unsigned a = 0; a < c.n0; ++a) hq += m.H[0][q * c.n0 + a] * x0[a];
        if (c.second) hq += m.H[1][q * 2] * 1.05 - m.H[1][q * 2 + 1] * 0.02;
        z[q] = hq + 0.05 * u(rng) + (c.robust && b % 4 == 1 ? 3.0 : 0.0);
        const double w = 100.0 * (1.5 + u(rng));
        N.set(q, q, c.weights == 0 ? w : c.weights == 2 && b + 64 >= c.blocks ? 90.0 : 150.0);
      }
      Vec zv(z);
      Sumo_StateVector *states[2] = {s0, s1};
      const int count = c.second ? 2 : 1;
      Sumo_Obs *o = c.robust ? pSumoObsHRobust(&sumo, &zv.v, &N.s, linearFn, nullptr, states, 9.0, 200.0 * r, count)
                             : pSumoObsH(&sumo, &zv.v, &N.s, linearFn, nullptr, states, count);
      EXPECT_TRUE(o);
      if (!o) return;
      o->z.user_data = &blk->model;
      if (batched) o->batch_fn = batchLinear;
      blocks.push_back(std::move(blk));
    }
    EXPECT_TRUE(bSumoCreateOffdiagBlocksBranch(&sumo, sumo.root, &first, &last));
  }
  ~LinearProblem() {
    vWorkspaceFree(&ws);
    vSumoFree(&sumo, callbacks);
  }
};

// |a - b| within kTol of sqrt(A_ii A_jj) for information entries, of sqrt(A_ii e) for gradients.
void expectNearInformation(const Gan_SquMatrix &A1, const Gan_SquMatrix &A2, const Gan_Vector &b1,
                           const Gan_Vector &b2, double e, const char *what) {
  const unsigned n = A1.size;
  auto diag = [&](unsigned i) { return A1.data[i * (i + 1) / 2 + i]; };
  for (unsigned i = 0; i < n; ++i) {
    for (unsigned j = 0; j <= i; ++j) {
      const double x = A1.data[i * (i + 1) / 2 + j], y = A2.data[i * (i + 1) / 2 + j];
      EXPECT_LE(std::fabs(x - y), kTol * std::sqrt(diag(i) * diag(j))) << what << " information " << i << "," << j;
    }
    EXPECT_LE(std::fabs(b1.data[i] - b2.data[i]), kTol * std::sqrt(diag(i) * e)) << what << " gradient " << i;
  }
}

class BatchedRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(BatchedRuns, AgreeWithOneAtATimeEvaluation) {
  const RunCase &c = GetParam();
  LinearProblem one(c, false), run(c, true);
  ASSERT_FALSE(HasFailure());
  const double e1 = dSumoComputeResidualBranch(&one.sumo, one.sumo.root, one.callbacks);
  const double e2 = dSumoComputeResidualBranch(&run.sumo, run.sumo.root, run.callbacks);
  EXPECT_LE(std::fabs(e1 - e2), kTol * e1);
  ASSERT_TRUE(bSumoBuildInformationBlocksBranch(&one.sumo, one.sumo.root, 1, one.first, one.last, one.callbacks));
  ASSERT_TRUE(bSumoBuildInformationBlocksBranch(&run.sumo, run.sumo.root, 1, run.first, run.last, run.callbacks));
  int outliers = 0;
  for (Sumo_Obs *o = one.sumo.active, *p = run.sumo.active; o && p; o = o->list_next, p = p->list_next) {
    EXPECT_EQ(o->outlier, p->outlier);
    outliers += o->outlier;
  }
  EXPECT_EQ(outliers > 0, c.robust);
  expectNearInformation(one.s0->Awork, run.s0->Awork, one.s0->bwork, run.s0->bwork, e1, "first state");
  if (c.second) {
    expectNearInformation(one.s1->Awork, run.s1->Awork, one.s1->bwork, run.s1->bwork, e1, "second state");
    const Gan_Matrix &y1 = one.s1->row->Ywork, &y2 = run.s1->row->Ywork;
    for (unsigned q = 0; q < 2; ++q)
      for (unsigned a = 0; a < c.n0; ++a) {
        const double bound = kTol * std::sqrt(one.s1->Awork.data[q * (q + 1) / 2 + q] *
                                              one.s0->Awork.data[a * (a + 1) / 2 + a]);
        EXPECT_LE(std::fabs(y1.data[a * 2 + q] - y2.data[a * 2 + q]), bound) << "cross block " << q << "," << a;
      }
  }
  // Elimination folds the same information into the fixed blocks: first of a selection that cuts
  // the runs the passes keep (which must then not be taken whole), then of the rest.
  auto some = [](Sumo_Obs *o) -> Gan_Bool { return o->z.values.rows != 7; };
  ASSERT_TRUE(bSumoObsEliminateSelected(&one.sumo, &one.ws, some, one.callbacks));
  ASSERT_TRUE(bSumoObsEliminateSelected(&run.sumo, &run.ws, some, run.callbacks));
  expectNearInformation(one.s0->A, run.s0->A, one.s0->b, run.s0->b, e1, "selection eliminated, first state");
  if (c.second)
    expectNearInformation(one.s1->A, run.s1->A, one.s1->b, run.s1->b, e1, "selection eliminated, second state");
  auto all = [](Sumo_Obs *) -> Gan_Bool { return GAN_TRUE; };
  ASSERT_TRUE(bSumoObsEliminateSelected(&one.sumo, &one.ws, all, one.callbacks));
  ASSERT_TRUE(bSumoObsEliminateSelected(&run.sumo, &run.ws, all, run.callbacks));
  expectNearInformation(one.s0->A, run.s0->A, one.s0->b, run.s0->b, e1, "eliminated first state");
  if (c.second) expectNearInformation(one.s1->A, run.s1->A, one.s1->b, run.s1->b, e1, "eliminated second state");
}

// Elimination after the passes kept their runs: those runs, which fall where each thread count's
// shares put them, cut elimination's runs, and the information left must still be the same to the
// bit on any thread count.
TEST(BatchedElimination, AfterThePassesSameBitsOnAnyThreadCount) {
  auto eliminate = [](unsigned threads) {
    LinearProblem p(RunCase{"manyRobust", 6, true, true, threads, 1500}, true);
    std::vector<double> out;
    if (!p.s0 || !p.s1 || p.blocks.size() != 1500) {
      ADD_FAILURE() << "problem not made";
      return out;
    }
    (void)dSumoComputeResidualBranch(&p.sumo, p.sumo.root, p.callbacks);
    EXPECT_TRUE(bSumoBuildInformationBlocksBranch(&p.sumo, p.sumo.root, 1, p.first, p.last, p.callbacks));
    EXPECT_TRUE(bSumoObsEliminateSelected(&p.sumo, &p.ws, [](Sumo_Obs *) -> Gan_Bool { return GAN_TRUE; },
                                          p.callbacks));
    EXPECT_EQ(p.sumo.active, nullptr);
    for (const Gan_SquMatrix *A : {&p.s0->A, &p.s1->A})
      out.insert(out.end(), A->data, A->data + A->size * (A->size + 1) / 2);
    for (const Gan_Vector *b : {&p.s0->b, &p.s1->b}) out.insert(out.end(), b->data, b->data + b->rows);
    const Gan_Matrix &Y = p.s1->row->Y;
    out.insert(out.end(), Y.data, Y.data + Y.rows * Y.cols);
    return out;
  };
  const std::vector<double> one = eliminate(1);
  ASSERT_FALSE(one.empty());
  for (unsigned threads : {2u, 3u, 8u}) {
    const std::vector<double> r = eliminate(threads);
    ASSERT_EQ(one.size(), r.size()) << threads;
    EXPECT_EQ(0, std::memcmp(one.data(), r.data(), sizeof(double) * one.size())) << threads << " threads";
  }
}

// A build takes the costs a residual pass left on the same rows, with the same bits as a build that
// sums them itself, and never a pass's costs on other rows: after the states moved, or after a
// measurement changed (which raises the layout's version).
TEST(BatchedRunCosts, BuildTakesAResidualPassCostsOnlyOnTheSameRows) {
  const RunCase c{"robust", 9, true, true, 0};
  struct Outcome {
    std::vector<double> sums;
    std::vector<int> outliers;
  };
  auto build = [&](bool residualFirst, bool move, bool remeasure) {
    LinearProblem p(c, true);
    Outcome out;
    if (!p.s0 || !p.s1 || p.blocks.size() != 36) {
      ADD_FAILURE() << "problem not made";
      return out;
    }
    if (residualFirst) (void)dSumoComputeResidualBranch(&p.sumo, p.sumo.root, p.callbacks);
    if (move)
      for (unsigned a = 0; a < c.n0; ++a) p.s0->x.values.data[a] += 0.004 * (a + 1);
    if (remeasure) {
      unsigned i = 0;
      for (Sumo_Obs *o = p.sumo.active; o; o = o->list_next)
        if (i++ % 3 == 0) o->z.values.data[0] += 2.5;
      ++p.sumo.layout_version;
    }
    EXPECT_TRUE(bSumoBuildInformationBlocksBranch(&p.sumo, p.sumo.root, 1, p.first, p.last, p.callbacks));
    for (const Gan_SquMatrix *A : {&p.s0->Awork, &p.s1->Awork}) out.sums.insert(out.sums.end(), A->data, A->data + A->size * (A->size + 1) / 2);
    for (const Gan_Vector *b : {&p.s0->bwork, &p.s1->bwork}) out.sums.insert(out.sums.end(), b->data, b->data + b->rows);
    const Gan_Matrix &Y = p.s1->row->Ywork;
    out.sums.insert(out.sums.end(), Y.data, Y.data + Y.rows * Y.cols);
    for (Sumo_Obs *o = p.sumo.active; o; o = o->list_next) out.outliers.push_back(o->outlier);
    return out;
  };
  auto same = [](const Outcome &a, const Outcome &b) {
    return a.outliers == b.outliers && a.sums.size() == b.sums.size() &&
           std::memcmp(a.sums.data(), b.sums.data(), sizeof(double) * a.sums.size()) == 0;
  };
  const Outcome still = build(false, false, false);
  for (bool move : {false, true})
    for (bool remeasure : {false, true}) {
      const Outcome fresh = build(false, move, remeasure);
      EXPECT_TRUE(same(build(true, move, remeasure), fresh)) << "moved " << move << " remeasured " << remeasure;
      // The fixture is one where stale costs would show: other rows, other decisions.
      if (move || remeasure) {
        EXPECT_NE(fresh.outliers, still.outliers) << "moved " << move << " remeasured " << remeasure;
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchedRuns,
                         ::testing::Values(RunCase{"affineIllumination", 6, true, false, 0},
                                           RunCase{"projectiveIlluminationRobust", 9, true, true, 0},
                                           RunCase{"projectiveRobustThreeThreads", 9, true, true, 3},
                                           RunCase{"translationAlone", 2, false, false, 0},
                                           RunCase{"threeParametersRobust", 3, true, true, 2},
                                           RunCase{"fourParametersAloneRobust", 4, false, true, 0},
                                           RunCase{"oneWeightRobust", 9, true, true, 0, 100, 1},
                                           RunCase{"aWeightPerRun", 9, true, false, 0, 100, 2},
                                           RunCase{"aWeightPerRunRobustTwoThreads", 9, true, true, 2, 100, 2}),
                         [](const ::testing::TestParamInfo<RunCase> &i) { return std::string(i.param.name); });

}  // namespace
