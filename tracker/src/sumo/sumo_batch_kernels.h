// Fixed-size kernels of the batched evaluation: a run of observations' information, gradients and
// costs from the row-major rows a batched function writes (Sumo_BatchRows), in one pass over the
// run's rows.
#ifndef SUMO_BATCH_KERNELS_H
#define SUMO_BATCH_KERNELS_H

namespace sumo_detail {

// One observation of a run: its measurement z and W's diagonal d (one entry a row), and the cost
// above which its rows are weighed d / divisor (a robust observation's outlier; HUGE_VAL for one
// that is not robust).
struct KernelObs {
  const double *z, *d;
  double threshold, divisor;
};

// A run of observations of the same states, their rows one after another: observation q owns rows
// offset[q] .. offset[q + 1] - 1 of h(x), of the first state's Jacobian rows J0 (stride
// (n0 + 1) & ~1, pad entries zero) and, for two states, of the second's J1 (stride 2). With
// `vector` the residual v = z - h, each observation's cost v^T W v, its robust decision
// (downweighted[q]) and the gradients are formed too. `cost`, when given, holds the n costs the
// cost kernel gave on these very rows (a residual pass's), which the decisions then take as they
// stand.
struct KernelRun {
  const KernelObs *obs;
  const unsigned *offset;
  unsigned n;
  const double *h, *J0, *J1;
  bool vector;
  bool *downweighted;  // n entries; used only with vector
  const double *cost = nullptr;
};

// Where a run's sums are added: the first state's packed lower information A0 and gradient b0, the
// second's A1 and b1, and their cross block Y (n1 x n0, column-major: the second state numbered
// below the first).
struct KernelSums {
  double *A0, *b0, *A1, *b1, *Y;
};

// One kernel: add(run, from, sums) adds observations from, from + 1, ... of the run to the sums, in
// order, and returns the first it did not add, or run.n. An observation is not added when its cost,
// an information diagonal or a gradient entry is not finite (the one-at-a-time path then gives its
// full products and reports); the observations before it are. Each entry of the sums is one fused
// multiply-add chain from the destination's value over the rows in row order, so every copy
// (portable, AVX2, AVX-512) gives the same bits and the result does not depend on where the list
// is cut into runs; an observation's cost sums eight lanes of its rows and adds them in a fixed
// tree.
struct InformationKernel {
  unsigned (*add)(const KernelRun &run, unsigned from, const KernelSums &sums);
  explicit operator bool() const { return add != nullptr; }
};

// v^T W v over r rows with the kernels' sums (the same value a kernel's robust decision sees); v,
// null or with room for r rounded up to eight, receives z - h.
typedef double (*CostKernel)(const double *z, const double *h, const double *d, unsigned r, double *v);

// The costs of a run's n observations, e[q] over rows offset[q] .. offset[q + 1] - 1 of z, h and d:
// the cost kernel's sums, one call for the run.
typedef void (*CostsKernel)(const double *z, const double *h, const double *d, const unsigned *offset, unsigned n,
                            double *e);

enum class KernelCopy { best, portable, avx2, avx512 };

// The kernel of a first state of n0 parameters and a second of n1 (0: none); null for sizes
// without one, or for a copy this processor cannot run.
InformationKernel informationKernel(unsigned n0, unsigned n1, KernelCopy copy = KernelCopy::best);
CostKernel costKernel(KernelCopy copy = KernelCopy::best);
CostsKernel costsKernel(KernelCopy copy = KernelCopy::best);

// The vector copies' tables (null where the build has no such copy).
InformationKernel avx2InformationKernel(unsigned n0, unsigned n1);
InformationKernel avx512InformationKernel(unsigned n0, unsigned n1);
CostKernel avx2CostKernel();
CostKernel avx512CostKernel();
CostsKernel avx2CostsKernel();
CostsKernel avx512CostsKernel();

}  // namespace sumo_detail

#endif
