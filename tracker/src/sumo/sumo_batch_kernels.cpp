// The portable copy of the batch kernels and the choice of copy at run time.
#include "sumo/sumo_batch_kernels.h"

#include <cmath>

#include "sumo/sumo_batch_kernels_body.h"

namespace {

// Four lanes in plain doubles, each operation the vector copies' lane by lane (std::fma rounds
// once, as the vector instruction does).
struct Lanes {
  // The largest kernel, nine parameters and two, needs 24 blocks of sums, 3 weighed blocks and a
  // broadcast, 28 in all, so groupEnd never has to split its rows here.
  static constexpr unsigned width = 4, registers = 1024;  // one pass over the rows
  using Four = Lanes;
  double x[4];
  static Lanes zero() { return {{0.0, 0.0, 0.0, 0.0}}; }
  static Lanes load(const double *p) { return {{p[0], p[1], p[2], p[3]}}; }
  static Lanes partial(const double *p, unsigned n) {
    Lanes a = zero();
    for (unsigned i = 0; i < n; ++i) a.x[i] = p[i];
    return a;
  }
  template <unsigned n, unsigned p>
  static Lanes part(const double *a, const double *pair) {
    Lanes x = partial(a, n);
    // With p == width no pair falls in this block, and pair may be null (a kernel without a second
    // state passes null), so it must not be read.
    if constexpr (p < width) x.x[p] = pair[0], x.x[p + 1] = pair[1];
    return x;
  }
  static Lanes broadcast(double a) { return {{a, a, a, a}}; }
  template <class Op>
  static Lanes each(const Lanes &a, const Lanes &b, Op op) {
    return {{op(a.x[0], b.x[0]), op(a.x[1], b.x[1]), op(a.x[2], b.x[2]), op(a.x[3], b.x[3])}};
  }
  static Lanes add(Lanes a, Lanes b) { return each(a, b, [](double p, double q) { return p + q; }); }
  static Lanes sub(Lanes a, Lanes b) { return each(a, b, [](double p, double q) { return p - q; }); }
  static Lanes mul(Lanes a, Lanes b) { return each(a, b, [](double p, double q) { return p * q; }); }
  static Lanes fma(Lanes a, Lanes b, Lanes c) {
    return {{std::fma(a.x[0], b.x[0], c.x[0]), std::fma(a.x[1], b.x[1], c.x[1]), std::fma(a.x[2], b.x[2], c.x[2]),
             std::fma(a.x[3], b.x[3], c.x[3])}};
  }
  static void store(double *p, Lanes a) {
    for (unsigned i = 0; i < 4; ++i) p[i] = a.x[i];
  }
  static Lanes treeSums(Lanes a, Lanes b, Lanes c, Lanes d) {
    // The same pairing as costSum's last line. Floating-point addition is not associative, so
    // another order could give four observations costed together different last bits from one
    // costed alone.
    auto t = [](const Lanes &v) { return (v.x[0] + v.x[2]) + (v.x[1] + v.x[3]); };
    return {{t(a), t(b), t(c), t(d)}};
  }
};

// This processor runs the copy (and the build has it).
bool runs(sumo_detail::KernelCopy copy) {
  using sumo_detail::KernelCopy;
#if defined(__x86_64__) || defined(__i386__)
  // Static, so the processor is asked once, on the first call; __builtin_cpu_init comes before the
  // first query. Both vector copies fuse their multiply-adds, so neither runs without this flag.
  static const bool fma = (__builtin_cpu_init(), __builtin_cpu_supports("fma") != 0);
  static const bool avx2 = fma && __builtin_cpu_supports("avx2") && sumo_detail::avx2CostKernel();
  // The build's side of the test is a non-null cost kernel, which stands for the unit's other two
  // tables as well.
  static const bool avx512 = fma && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                             sumo_detail::avx512CostKernel();
#else
  constexpr bool avx2 = false, avx512 = false;
#endif
  return copy == KernelCopy::portable || (copy == KernelCopy::avx2 && avx2) || (copy == KernelCopy::avx512 && avx512);
}

// The widest copy this processor runs; ThreadSanitizer builds keep to the portable one.
sumo_detail::KernelCopy chosen(sumo_detail::KernelCopy copy) {
  using sumo_detail::KernelCopy;
  // A named copy passes through untested; the callers ask runs next, so one that cannot run gives
  // null and not a narrower copy.
  if (copy != KernelCopy::best) return copy;
#if defined(__SANITIZE_THREAD__)
  return KernelCopy::portable;
#else
  return runs(KernelCopy::avx512) ? KernelCopy::avx512 : runs(KernelCopy::avx2) ? KernelCopy::avx2 : KernelCopy::portable;
#endif
}

}  // namespace

// Null for either of two reasons: the copy cannot run, or kernelOf has no such sizes (n0 = 5,
// say). Test the result before calling add.
sumo_detail::InformationKernel sumo_detail::informationKernel(unsigned n0, unsigned n1, KernelCopy copy) {
  copy = chosen(copy);
  if (!runs(copy)) return {};
  switch (copy) {
    case KernelCopy::avx512: return avx512InformationKernel(n0, n1);
    case KernelCopy::avx2: return avx2InformationKernel(n0, n1);
    // Only portable gets here, as chosen has already replaced best.
    default: return kernelOf<Lanes>(n0, n1);
  }
}

sumo_detail::CostKernel sumo_detail::costKernel(KernelCopy copy) {
  copy = chosen(copy);
  if (!runs(copy)) return nullptr;
  switch (copy) {
    case KernelCopy::avx512: return avx512CostKernel();
    case KernelCopy::avx2: return avx2CostKernel();
    default: return costRows<Lanes>;
  }
}

// Chooses as costKernel does, so the same argument gives both from one copy and their costs agree.
sumo_detail::CostsKernel sumo_detail::costsKernel(KernelCopy copy) {
  copy = chosen(copy);
  if (!runs(copy)) return nullptr;
  switch (copy) {
    case KernelCopy::avx512: return avx512CostsKernel();
    case KernelCopy::avx2: return avx2CostsKernel();
    default: return costsOfRun<Lanes>;
  }
}
