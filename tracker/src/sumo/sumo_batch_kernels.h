// Fixed-size kernels of the batched evaluation: one observation's information, gradients and cost
// from the row-major rows a batched function writes (Sumo_BatchRows), in one pass over its rows.
#ifndef SUMO_BATCH_KERNELS_H
#define SUMO_BATCH_KERNELS_H

namespace sumo_detail {

// One observation's rows: r rows of the measurement z, h(x) and W's diagonal d, the first
// state's Jacobian rows J0 (stride (n0 + 1) & ~1, pad entries zero) and, for two states, the
// second's rows J1 (stride 2).
struct KernelRows {
  const double *z, *h, *d;
  const double *J0, *J1;
  unsigned r;
};

// Where one observation's sums are added: the first state's packed lower information A0 and
// gradient b0, the second's A1 and b1, and their cross block Y (n1 x n0, column-major: the
// second state numbered below the first).
struct KernelSums {
  double *A0, *b0, *A1, *b1, *Y;
};

// What to form. With `vector` the residual v = z - h, the cost v^T W v and the gradients too; a
// cost above `threshold` weighs the rows d / divisor (a robust observation's outlier).
struct KernelWeights {
  bool vector;
  double threshold, divisor;
  double *w, *v;  // room for r weights and r residuals, rounded up to eight
};

// The sums of a run's destinations while its observations are added, in the kernel's own layout
// (rows of the triangles in blocks of four, aligned), so that adding an observation costs no
// unaligned or overlapping stores.
struct alignas(64) KernelHeld {
  double x[160];
};

// One kernel: hold copies the destinations into a KernelHeld, add adds one observation's
// information to it, release writes it back. Each entry of an observation is one fused
// multiply-add chain over its rows in row order, added to the held destination once (so every
// copy, portable, AVX2 or AVX-512, gives the same bits, and the destinations see the additions of
// the one-at-a-time path, one observation at a time in list order); the cost sums eight lanes of
// rows and adds them in a fixed tree. add returns false, with nothing added, when the cost, an
// information entry or a gradient is not finite (the one-at-a-time path then gives the full
// products and reports); *cost and *downweighted are set when weights.vector is.
struct InformationKernel {
  void (*hold)(const KernelSums &sums, KernelHeld &held);
  bool (*add)(const KernelRows &rows, const KernelWeights &weights, KernelHeld &held, double *cost,
              bool *downweighted);
  void (*release)(const KernelHeld &held, const KernelSums &sums);
  explicit operator bool() const { return add != nullptr; }
};

// v^T W v over r rows with the kernels' sums (the same value a kernel reports); v, null or with
// room for r rounded up to eight, receives z - h.
typedef double (*CostKernel)(const double *z, const double *h, const double *d, unsigned r, double *v);

enum class KernelCopy { best, portable, avx2, avx512 };

// The kernel of a first state of n0 parameters and a second of n1 (0: none); null for sizes
// without one, or for a copy this processor cannot run.
InformationKernel informationKernel(unsigned n0, unsigned n1, KernelCopy copy = KernelCopy::best);
CostKernel costKernel(KernelCopy copy = KernelCopy::best);

// The vector copies' tables (null where the build has no such copy).
InformationKernel avx2InformationKernel(unsigned n0, unsigned n1);
InformationKernel avx512InformationKernel(unsigned n0, unsigned n1);
CostKernel avx2CostKernel();
CostKernel avx512CostKernel();

}  // namespace sumo_detail

#endif
