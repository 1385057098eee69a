// The kernels' one body, written over a four-lane vector type V, so that the portable and the
// vector copies perform the same operations in the same order. Each copy's translation unit
// includes it once, with its own V; everything here has internal linkage, so that no function
// compiled for one instruction set is shared with another unit.
//
// V provides: zero(), load(p) (4 unaligned), pairs(lo, hi) (two 2-double pairs), partial(p, n)
// (the first n < 4 lanes, the rest zero), broadcast(x), add, sub, mul, div, fma(a, b, c) = a b + c
// rounded once, and store(p, x).
#ifndef SUMO_BATCH_KERNELS_BODY_H
#define SUMO_BATCH_KERNELS_BODY_H

#include "sumo/sumo_batch_kernels.h"

namespace {

using sumo_detail::InformationKernel;
using sumo_detail::KernelRows;
using sumo_detail::KernelSums;
using sumo_detail::KernelWeights;

alignas(16) const double kZeroPair[2] = {0.0, 0.0};

inline bool isFinite(double x) { return x - x == 0.0; }  // x - x is NaN for an infinity or NaN

// v := z - h and v^T W v: rows k summed in lane k mod 8, the lanes added as
// ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)).
template <class V>
[[gnu::always_inline]] inline double costSum(const double *z, const double *h, const double *d, unsigned r, double *v) {
  V e0 = V::zero(), e1 = V::zero();
  unsigned k = 0;
  for (; k + 8 <= r; k += 8) {
    const V x0 = V::sub(V::load(z + k), V::load(h + k)), x1 = V::sub(V::load(z + k + 4), V::load(h + k + 4));
    if (v) {
      V::store(v + k, x0);
      V::store(v + k + 4, x1);
    }
    e0 = V::fma(x0, V::mul(V::load(d + k), x0), e0);
    e1 = V::fma(x1, V::mul(V::load(d + k + 4), x1), e1);
  }
  const unsigned left = r - k;
  if (left) {
    const unsigned n0 = left < 4 ? left : 4, n1 = left - n0;
    const V x0 = V::sub(V::partial(z + k, n0), V::partial(h + k, n0));
    if (v) V::store(v + k, x0);  // zero past r
    e0 = V::fma(x0, V::mul(V::partial(d + k, n0), x0), e0);
    if (n1) {
      const V x1 = V::sub(V::partial(z + k + 4, n1), V::partial(h + k + 4, n1));
      if (v) V::store(v + k + 4, x1);
      e1 = V::fma(x1, V::mul(V::partial(d + k + 4, n1), x1), e1);
    }
  }
  alignas(32) double s[4];
  V::store(s, V::add(e0, e1));
  return (s[0] + s[2]) + (s[1] + s[3]);
}

template <class V>
double costRows(const double *z, const double *h, const double *d, unsigned r, double *v) {
  return costSum<V>(z, h, d, r, v);
}

// Columns 4b .. 4b + 3 of one row u = (J0 row, J1 row): pairs of J0 (S0 even), then of J1, then
// zeros.
template <class V, unsigned S0, unsigned N1, unsigned b>
inline V block(const double *j0, const double *j1) {
  constexpr unsigned p0 = 2 * b, p1 = 2 * b + 1, P0 = S0 / 2, P1 = P0 + N1 / 2;
  if constexpr (p1 < P0) {
    return V::load(j0 + 4 * b);
  } else {
    const double *lo = p0 < P0 ? j0 + 2 * p0 : p0 < P1 ? j1 + 2 * (p0 - P0) : kZeroPair;
    const double *hi = p1 < P0 ? j0 + 2 * p1 : p1 < P1 ? j1 + 2 * (p1 - P0) : kZeroPair;
    return V::pairs(lo, hi);
  }
}

template <class V, unsigned S0, unsigned N1, unsigned NB, unsigned b = 0>
inline void weighRow(const V &w, const double *j0, const double *j1, V *wu) {
  if constexpr (b < NB) {
    wu[b] = V::mul(w, block<V, S0, N1, b>(j0, j1));
    weighRow<V, S0, N1, NB, b + 1>(w, j0, j1, wu);
  }
}

// acc[a][0 .. a / 4] += u_a (w u) for the rows a of u from `a` on (the pad column skipped).
template <class V, unsigned N0, unsigned S0, unsigned L, unsigned NB, unsigned a = 0>
inline void addRow(const double *j0, const double *j1, const V *wu, V (*acc)[NB]) {
  if constexpr (a < L) {
    if constexpr (a < N0 || a >= S0) {
      const V ua = V::broadcast(a < S0 ? j0[a] : j1[a - S0]);
#pragma GCC unroll 4
      for (unsigned b = 0; b <= a / 4; ++b) acc[a][b] = V::fma(ua, wu[b], acc[a][b]);
    }
    addRow<V, N0, S0, L, NB, a + 1>(j0, j1, wu, acc);
  }
}

// x - x summed over the blocks holding the diagonal entries: NaN just where one is not finite.
template <class V, unsigned N0, unsigned S0, unsigned L, unsigned NB, unsigned a = 0>
[[gnu::always_inline]] inline V diagonalTest(const V (*acc)[NB], V t) {
  if constexpr (a < L) {
    if constexpr (a < N0 || a >= S0) t = V::add(t, V::sub(acc[a][a / 4], acc[a][a / 4]));
    return diagonalTest<V, N0, S0, L, NB, a + 1>(acc, t);
  } else {
    return t;
  }
}

// held row a's blocks 0 .. a / 4 += acc[a], for the rows from `a` on.
template <class V, unsigned N0, unsigned S0, unsigned L, unsigned NB, unsigned a = 0>
[[gnu::always_inline]] inline void addHeld(const V (*acc)[NB], double *held) {
  if constexpr (a < L) {
    if constexpr (a < N0 || a >= S0) {
#pragma GCC unroll 4
      for (unsigned b = 0; b <= a / 4; ++b) {
        double *p = held + (a * NB + b) * 4;
        V::store(p, V::add(V::load(p), acc[a][b]));
      }
    }
    addHeld<V, N0, S0, L, NB, a + 1>(acc, held);
  }
}

// The kernel of a first state of N0 parameters and a second of N1 (0 or 2) numbered below it.
// Rows u = (J0, J1) of the first state's S0 = (N0 + 1) & ~1 entries and the second's; entry (a, c)
// is held in row a, lane c of the held block rows (4 NB lanes each), the gradient after them.
template <class V, unsigned N0, unsigned N1>
struct Kernel {
  static constexpr unsigned S0 = (N0 + 1) & ~1u, L = S0 + N1, NB = (L + 3) / 4, G = L * NB * 4;
  static_assert(N1 == 0 || N1 == 2, "no second state or an illumination-sized one");
  static_assert(G + NB * 4 <= sizeof(sumo_detail::KernelHeld) / sizeof(double), "the held layout fits");

  static double &at(double *h, unsigned a, unsigned c) { return h[a * NB * 4 + c]; }
  static double at(const double *h, unsigned a, unsigned c) { return h[a * NB * 4 + c]; }

  static void hold(const KernelSums &s, sumo_detail::KernelHeld &held) {
    double *h = held.x;
    for (unsigned i = 0; i < G + NB * 4; ++i) h[i] = 0.0;
    for (unsigned a = 0; a < N0; ++a) {
      for (unsigned c = 0; c <= a; ++c) at(h, a, c) = s.A0[a * (a + 1) / 2 + c];
      h[G + a] = s.b0[a];
    }
    for (unsigned q = 0; q < N1; ++q) {
      for (unsigned c = 0; c < N0; ++c) at(h, S0 + q, c) = s.Y[c * N1 + q];
      for (unsigned p = 0; p <= q; ++p) at(h, S0 + q, S0 + p) = s.A1[q * (q + 1) / 2 + p];
      h[G + S0 + q] = s.b1[q];
    }
  }

  static void release(const sumo_detail::KernelHeld &held, const KernelSums &s) {
    const double *h = held.x;
    for (unsigned a = 0; a < N0; ++a) {
      for (unsigned c = 0; c <= a; ++c) s.A0[a * (a + 1) / 2 + c] = at(h, a, c);
      s.b0[a] = h[G + a];
    }
    for (unsigned q = 0; q < N1; ++q) {
      for (unsigned c = 0; c < N0; ++c) s.Y[c * N1 + q] = at(h, S0 + q, c);
      for (unsigned p = 0; p <= q; ++p) s.A1[q * (q + 1) / 2 + p] = at(h, S0 + q, S0 + p);
      s.b1[q] = h[G + S0 + q];
    }
  }

  // Entry (a, c) is sum_k u_ka (w_k u_kc), one fused chain over k from +0; the gradient
  // sum_k v_k (w_k u_kc).
  static bool add(const KernelRows &in, const KernelWeights &wt, sumo_detail::KernelHeld &held, double *cost,
                  bool *downweighted) {
    const unsigned r = in.r;
    const double *w = in.d;
    if (wt.vector) {
      const double e = costSum<V>(in.z, in.h, in.d, r, wt.v);
      if (!isFinite(e)) return false;
      *cost = e;
      *downweighted = e > wt.threshold;
      if (*downweighted) {
        const V a = V::broadcast(wt.divisor);
        unsigned k = 0;
        for (; k + 4 <= r; k += 4) V::store(wt.w + k, V::div(V::load(in.d + k), a));
        if (k < r) V::store(wt.w + k, V::div(V::partial(in.d + k, r - k), a));
        w = wt.w;
      }
    }
    V acc[L][NB], g[NB];
    for (unsigned a = 0; a < L; ++a)
      for (unsigned b = 0; b < NB; ++b) acc[a][b] = V::zero();
    for (unsigned b = 0; b < NB; ++b) g[b] = V::zero();
    const double *j0 = in.J0, *j1 = in.J1;
    for (unsigned k = 0; k < r; ++k, j0 += S0, j1 += N1) {
      V wu[NB];
      weighRow<V, S0, N1, NB>(V::broadcast(w[k]), j0, j1, wu);
      addRow<V, N0, S0, L, NB>(j0, j1, wu, acc);
      if (wt.vector) {
        const V vk = V::broadcast(wt.v[k]);
#pragma GCC unroll 4
        for (unsigned b = 0; b < NB; ++b) g[b] = V::fma(vk, wu[b], g[b]);
      }
    }
    // An infinity or NaN in a Jacobian reaches its diagonal entry; the gradients carry the rest.
    V t = diagonalTest<V, N0, S0, L, NB>(acc, V::zero());
    if (wt.vector) {
#pragma GCC unroll 4
      for (unsigned b = 0; b < NB; ++b) t = V::add(t, V::sub(g[b], g[b]));
    }
    alignas(32) double T[4];
    V::store(T, t);
    if (!(T[0] == 0.0 && T[1] == 0.0 && T[2] == 0.0 && T[3] == 0.0)) return false;
    addHeld<V, N0, S0, L, NB>(acc, held.x);
    if (wt.vector) {
#pragma GCC unroll 4
      for (unsigned b = 0; b < NB; ++b) {
        double *p = held.x + G + 4 * b;
        V::store(p, V::add(V::load(p), g[b]));
      }
    }
    return true;
  }
};

// The kernel of (n0, n1) in this copy.
template <class V>
InformationKernel kernelOf(unsigned n0, unsigned n1) {
#define SUMO_KERNEL(N0, N1) \
  InformationKernel { Kernel<V, N0, N1>::hold, Kernel<V, N0, N1>::add, Kernel<V, N0, N1>::release }
#define SUMO_KERNEL_SIZES(N1)            \
  switch (n0) {                          \
    case 1: return SUMO_KERNEL(1, N1);   \
    case 2: return SUMO_KERNEL(2, N1);   \
    case 3: return SUMO_KERNEL(3, N1);   \
    case 4: return SUMO_KERNEL(4, N1);   \
    case 6: return SUMO_KERNEL(6, N1);   \
    case 8: return SUMO_KERNEL(8, N1);   \
    case 9: return SUMO_KERNEL(9, N1);   \
    default: return {};                  \
  }
  if (n1 == 0) SUMO_KERNEL_SIZES(0)
  if (n1 == 2) SUMO_KERNEL_SIZES(2)
#undef SUMO_KERNEL_SIZES
#undef SUMO_KERNEL
  return {};
}

}  // namespace

#endif
