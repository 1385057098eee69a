// The kernels' one body, written over a vector type V, so that the portable and the vector copies
// perform the same operations in the same order. Each copy's translation unit includes it once,
// with its own V; everything here has internal linkage, so that no function compiled for one
// instruction set is shared with another unit.
//
// V provides: width (4 or 8 lanes), registers (the copy's vector registers: how many sums one pass
// over the rows may keep in them), load(p) (width unaligned), part<n, p>(a, pair) (lanes 0 .. n - 1
// from a, n even; when p < width lanes p and p + 1 from pair; the rest zero), broadcast(x), mul,
// fma(a, b, c) = a b + c rounded once, and store(p, x); V::Four, the four-lane type of the costs,
// provides zero(), load(p), partial(p, n) (the first n < 4 lanes, the rest zero), add, sub, mul,
// fma and store.
#ifndef SUMO_BATCH_KERNELS_BODY_H
#define SUMO_BATCH_KERNELS_BODY_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "sumo/sumo_batch_kernels.h"

namespace {

using sumo_detail::InformationKernel;
using sumo_detail::KernelObs;
using sumo_detail::KernelRun;
using sumo_detail::KernelSums;

inline bool isFinite(double x) { return x - x == 0.0; }  // x - x is NaN for an infinity or NaN

constexpr unsigned lesser(unsigned a, unsigned b) { return a < b ? a : b; }

// Calls f(std::integral_constant<unsigned, i>) for i = I .. E - 1.
template <unsigned I, unsigned E, class F>
[[gnu::always_inline]] inline void unroll(F &&f) {
  if constexpr (I < E) {
    f(std::integral_constant<unsigned, I>{});
    unroll<I + 1, E>(f);
  }
}

// v := z - h and v^T W v: rows k summed in lane k mod 8, the lanes added as
// ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)).
template <class V>
[[gnu::always_inline]] inline double costSum(const double *z, const double *h, const double *d, unsigned r, double *v) {
  V e0 = V::zero(), e1 = V::zero();
  unsigned k = 0;
  for (; k + 8 <= r; k += 8) {
    // The next rows' lines (the run's measurements and weights lie one observation after another).
    __builtin_prefetch(z + k + 64);
    __builtin_prefetch(d + k + 64);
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

// costSum of R <= 8 rows in scalars: lane k holds row k's fma(x, d x, +0) or +0, as there.
template <unsigned R>
[[gnu::always_inline]] inline double costFew(const double *z, const double *h, const double *d) {
  double l[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  unroll<0, R>([&](auto K) {
    const double x = z[K] - h[K];
    l[K] = std::fma(x, d[K] * x, 0.0);
  });
  return ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
}

// v^T W v of r rows, the same value as costSum.
template <class V>
[[gnu::always_inline]] inline double cost(const double *z, const double *h, const double *d, unsigned r) {
  switch (r) {
    case 0: return costFew<0>(z, h, d);
    case 1: return costFew<1>(z, h, d);
    case 2: return costFew<2>(z, h, d);
    case 3: return costFew<3>(z, h, d);
    case 4: return costFew<4>(z, h, d);
    default: return costSum<V>(z, h, d, r, nullptr);
  }
}

template <class V>
double costRows(const double *z, const double *h, const double *d, unsigned r, double *v) {
  return v ? costSum<V>(z, h, d, r, v) : cost<V>(z, h, d, r);
}

// The lane sums e0 + e1 of costSum over one observation's R = 4 G rows, all read.
template <class V, unsigned G>
[[gnu::always_inline]] inline V laneSums(const double *z, const double *h, const double *d) {
  V e[2] = {V::zero(), V::zero()};
  unroll<0, G>([&](auto K) {
    constexpr unsigned k = 4 * K;
    const V x = V::sub(V::load(z + k), V::load(h + k));
    e[K & 1] = V::fma(x, V::mul(V::load(d + k), x), e[K & 1]);
  });
  return G == 1 ? e[0] : V::add(e[0], e[1]);
}

// The costs of four observations of R rows each, rows one after another: R = 1 is each row's
// fma(x, d x, +0) (the other lanes' zeros leave it), R = 4, 8 and 16 the lane sums' trees, four at once.
template <class V, unsigned R>
[[gnu::always_inline]] inline void fourCosts(const double *z, const double *h, const double *d, double *e) {
  if constexpr (R == 1) {
    const V x = V::sub(V::load(z), V::load(h));
    V::store(e, V::fma(x, V::mul(V::load(d), x), V::zero()));
  } else {
    V s[4];
    unroll<0, 4>([&](auto J) { s[J] = laneSums<V, R / 4>(z + J * R, h + J * R, d + J * R); });
    V::store(e, V::treeSums(s[0], s[1], s[2], s[3]));
  }
}

// Four observations from q on have r rows each.
inline bool fourOf(const unsigned *offset, unsigned q, unsigned r) {
  return offset[q + 1] - offset[q] == r && offset[q + 2] - offset[q + 1] == r && offset[q + 3] - offset[q + 2] == r &&
         offset[q + 4] - offset[q + 3] == r;
}

// Observations four at a time where they have one, four, eight or sixteen rows each (the pixel
// blocks of a level, which mostly have as many samples), else one at a time: the same values as cost.
template <class V>
void costsOfRun(const double *z, const double *h, const double *d, const unsigned *offset, unsigned n, double *e) {
  unsigned q = 0;
  while (q < n) {
    if (q + 4 <= n) {
      const unsigned f = offset[q], r = offset[q + 1] - f;
      if ((r == 1 || r == 4 || r == 8 || r == 16) && fourOf(offset, q, r)) {
        // The rows lie in memory, one observation after another: ask for the lines some rows ahead.
        for (unsigned k = 0; k < 4 * r; k += 8) {
          __builtin_prefetch(z + f + k + 64);
          __builtin_prefetch(h + f + k + 64);
          __builtin_prefetch(d + f + k + 64);
        }
        if (r == 1) fourCosts<V, 1>(z + f, h + f, d + f, e + q);
        else if (r == 4) fourCosts<V, 4>(z + f, h + f, d + f, e + q);
        else if (r == 8) fourCosts<V, 8>(z + f, h + f, d + f, e + q);
        else fourCosts<V, 16>(z + f, h + f, d + f, e + q);
        q += 4;
        continue;
      }
    }
    const unsigned first = offset[q];
    e[q] = cost<V>(z + first, h + first, d + first, offset[q + 1] - first);
    ++q;
  }
}

// The kernel of a first state of N0 parameters and a second of N1 (0 or 2) numbered below it. A row
// u = (J0 row, J1 row) has the first state's S0 = (N0 + 1) & ~1 entries (the last a pad when N0 is
// odd) and the second's. The sums are held in rows of NB blocks of W lanes: entry (a, c) in row a,
// lane c, the gradient after the rows; a pass over the rows keeps some rows' blocks in registers.
template <class V, unsigned N0, unsigned N1>
struct Kernel {
  static constexpr unsigned kAheadRows = 96;
  // When no decision read an observation's lines: ask for those some rows ahead.
  static void askAhead(const double *h, const double *z, const double *d) {
    __builtin_prefetch(h + kAheadRows);
    __builtin_prefetch(z + kAheadRows);
    __builtin_prefetch(d + kAheadRows);
  }
  static constexpr unsigned W = V::width, S0 = (N0 + 1) & ~1u, L = S0 + N1, NB = (L + W - 1) / W, G = L * NB * W,
                            kHeld = G + NB * W;
  static_assert(N1 == 0 || N1 == 2, "no second state or an illumination-sized one");
  using Four = typename V::Four;

  // Row a of u is a state's entry (not the first state's pad).
  static constexpr bool used(unsigned a) { return a < N0 || a >= S0; }
  // Row a's entries c <= a lie in blocks 0 .. rowEnd(a) - 1.
  static constexpr unsigned rowEnd(unsigned a) { return a / W + 1; }
  // The blocks item a of a pass keeps: row a's (none for the first state's pad) or, for a = L,
  // the gradient's (with Vec).
  template <bool Vec>
  static constexpr unsigned itemBlocks(unsigned a) {
    return a == L ? (Vec ? NB : 0) : used(a) ? rowEnd(a) : 0;
  }
  // The items of the pass that starts at a0: as many rows (and at last the gradient) as leave room
  // in the registers for their sums, a row's weighed blocks and a broadcast. A pass by rows
  // broadcasts each row entry once and weighs each block once, where a pass by blocks would repeat
  // them in every pass.
  template <bool Vec>
  static constexpr unsigned groupEnd(unsigned a0) {
    unsigned n = 0, blocks = 0, a = a0;
    for (; a <= L; ++a) {
      const unsigned k = itemBlocks<Vec>(a), b = blocks > k ? blocks : k;
      if (a > a0 && n + k + b + 1 > V::registers) break;
      n += k;
      blocks = b;
    }
    return a;
  }
  // The weighed blocks items a0 .. a1 - 1 use.
  template <bool Vec>
  static constexpr unsigned groupBlocks(unsigned a0, unsigned a1) {
    unsigned b = 0;
    for (unsigned a = a0; a < a1; ++a) b = b > itemBlocks<Vec>(a) ? b : itemBlocks<Vec>(a);
    return b;
  }

  static double &at(double *h, unsigned a, unsigned c) { return h[a * NB * W + c]; }
  static double at(const double *h, unsigned a, unsigned c) { return h[a * NB * W + c]; }

  // The copies in and out go entry by entry with the sizes fixed, so that they compile to moves
  // (loops of these lengths become string instructions, whose start-up costs more than a short
  // run's rows).
  static void hold(const KernelSums &s, double *h) {
    unroll<0, kHeld>([&](auto I) { h[I] = 0.0; });
    unroll<0, N0>([&](auto A) {
      unroll<0, A + 1>([&](auto C) { h[A * NB * W + C] = s.A0[A * (A + 1) / 2 + C]; });
      h[G + A] = s.b0[A];
    });
    unroll<0, N1>([&](auto Q) {
      unroll<0, N0>([&](auto C) { h[(S0 + Q) * NB * W + C] = s.Y[C * N1 + Q]; });
      unroll<0, Q + 1>([&](auto P) { h[(S0 + Q) * NB * W + S0 + P] = s.A1[Q * (Q + 1) / 2 + P]; });
      h[G + S0 + Q] = s.b1[Q];
    });
  }

  static void release(const double *h, const KernelSums &s) {
    unroll<0, N0>([&](auto A) {
      unroll<0, A + 1>([&](auto C) { s.A0[A * (A + 1) / 2 + C] = h[A * NB * W + C]; });
      s.b0[A] = h[G + A];
    });
    unroll<0, N1>([&](auto Q) {
      unroll<0, N0>([&](auto C) { s.Y[C * N1 + Q] = h[(S0 + Q) * NB * W + C]; });
      unroll<0, Q + 1>([&](auto P) { s.A1[Q * (Q + 1) / 2 + P] = h[(S0 + Q) * NB * W + S0 + P]; });
      s.b1[Q] = h[G + S0 + Q];
    });
  }

  // Columns W b .. W b + W - 1 of u: J0's from its row, J1's pair where it falls, zeros.
  template <unsigned b>
  [[gnu::always_inline]] static V block(const double *j0, const double *j1) {
    constexpr unsigned c = W * b, n = c >= S0 ? 0 : lesser(S0 - c, W);
    constexpr unsigned p = N1 && S0 >= c && S0 < c + W ? S0 - c : W;
    return V::template part<n, p>(n ? j0 + c : j0, j1);
  }

  // Items A0 .. A1 - 1 (rows of the sums; A1 = L + 1: the gradient's too) over the rows of
  // observations q0 .. q1 - 1 (bit q - q0 of `scaled`: observation q's rows weighed d / divisor),
  // added to the held sums: entry (a, c) += u_a (w u_c), the gradient's += v (w u_c), row after row.
  // R, when not 0, is every observation's row count: fixed, it spares one-row observations their
  // row loop.
  template <bool Vec, unsigned A0, unsigned A1, unsigned R>
  static void pass(const KernelRun &run, unsigned q0, unsigned q1, uint64_t scaled, double *held, const double *wr) {
    constexpr unsigned BN = groupBlocks<Vec>(A0, A1), AE = lesser(A1, L);
    constexpr bool grad = Vec && A1 > L;
    V acc[L][NB], g[NB];
    unroll<A0, AE>([&](auto A) {
      constexpr unsigned a = A;
      if constexpr (used(a)) unroll<0, rowEnd(a)>([&](auto B) { acc[a][B] = V::load(held + (a * NB + B) * W); });
    });
    if constexpr (grad) unroll<0, NB>([&](auto B) { g[B] = V::load(held + G + B * W); });
    const unsigned first = run.offset[q0];
    const double *j0 = run.J0 + size_t(first) * S0, *j1 = N1 ? run.J1 + size_t(first) * N1 : nullptr;
    auto row = [&](double w, double v) __attribute__((always_inline)) {
      // The kept rows come from memory (the residual pass wrote them long before): ask for the
      // lines some rows ahead, so that the sums do not wait on them. A later pass finds them in
      // the cache.
      if constexpr (A0 == 0) {
        __builtin_prefetch(j0 + kAheadRows * S0);
        if constexpr (S0 > 8) __builtin_prefetch(j0 + kAheadRows * S0 + S0 - 1);  // every line has a row start
        if constexpr (N1 != 0) __builtin_prefetch(j1 + kAheadRows * N1);
      }
      const V wv = V::broadcast(w);
      V wu[NB];
      unroll<0, BN>([&](auto B) { wu[B] = V::mul(wv, block<B>(j0, j1)); });
      unroll<A0, AE>([&](auto A) {
        constexpr unsigned a = A;
        if constexpr (used(a)) {
          const V ua = V::broadcast(a < S0 ? j0[a] : j1[a - S0]);
          unroll<0, rowEnd(a)>([&](auto B) { acc[a][B] = V::fma(ua, wu[B], acc[a][B]); });
        }
      });
      if constexpr (grad) {
        const V vv = V::broadcast(v);
        unroll<0, NB>([&](auto B) { g[B] = V::fma(vv, wu[B], g[B]); });
      }
      j0 += S0;
      if constexpr (N1 != 0) j1 += N1;
    };
    if constexpr (R != 0) {
      // The rows' weights and residuals as weigh set them out: one loop over the rows.
      const unsigned n = (q1 - q0) * R;
      for (unsigned k = 0; k < n; ++k) row(wr[k], Vec ? wr[kMostRows + k] : 0.0);
    } else {
      const double *h = run.h + first;
      // Rows that outnumber the read-ahead are a level's bulk, which lies in memory; fewer lie in cache.
      const bool readAhead = A0 == 0 && run.cost && run.offset[q1] - first > kAheadRows;
      for (unsigned q = q0; q < q1; ++q) {
        const KernelObs &o = run.obs[q];
        const unsigned r = run.offset[q + 1] - run.offset[q];
        const double *d = o.d, *z = o.z;
        if (readAhead) askAhead(h, z, d);
        if (Vec && (scaled >> (q - q0) & 1)) {
          const double a = o.divisor;
          for (unsigned k = 0; k < r; ++k) row(d[k] / a, z[k] - h[k]);
        } else {
          for (unsigned k = 0; k < r; ++k) row(d[k], Vec ? z[k] - h[k] : 0.0);
        }
        h += r;
      }
    }
    unroll<A0, AE>([&](auto A) {
      constexpr unsigned a = A;
      if constexpr (used(a))
        unroll<0, rowEnd(a)>([&](auto B) { V::store(held + (a * NB + B) * W, acc[a][B]); });
    });
    if constexpr (grad) unroll<0, NB>([&](auto B) { V::store(held + G + B * W, g[B]); });
  }

  template <bool Vec, unsigned R, unsigned A0 = 0>
  static void passes(const KernelRun &run, unsigned q0, unsigned q1, uint64_t scaled, double *held,
                     const double *wr = nullptr) {
    if constexpr (A0 < (Vec ? L + 1 : L)) {
      constexpr unsigned A1 = groupEnd<Vec>(A0);
      pass<Vec, A0, A1, R>(run, q0, q1, scaled, held, wr);
      passes<Vec, R, A1>(run, q0, q1, scaled, held, wr);
    }
  }

  // Observations of R rows each, at most 64 of them: their rows' weights w (d, or d / divisor where
  // bit q - q0 of `scaled` is set) into wr and, with Vec, residuals z - h kMostRows after, once
  // for all the passes, which then go over the rows with no observation's branches and loads.
  static constexpr unsigned kMostRows = 64 * 8;
  template <bool Vec, unsigned R>
  static void weigh(const KernelRun &run, unsigned q0, unsigned q1, uint64_t scaled, double *wr) {
    const double *h = run.h + run.offset[q0];
    const bool readAhead = run.cost && (q1 - q0) * R > kAheadRows;
    for (unsigned q = q0; q < q1; ++q, h += R, wr += R) {
      const KernelObs &o = run.obs[q];
      const double *d = o.d, *z = o.z;
      if (readAhead) askAhead(h, z, d);
      if (Vec && (scaled >> (q - q0) & 1)) {
        const double a = o.divisor;
        unroll<0, R>([&](auto K) { wr[K] = d[K] / a; });
      } else {
        unroll<0, R>([&](auto K) { wr[K] = d[K]; });
      }
      if constexpr (Vec) unroll<0, R>([&](auto K) { wr[kMostRows + K] = z[K] - h[K]; });
    }
  }

  template <bool Vec, unsigned R>
  static void weighedPasses(const KernelRun &run, unsigned q0, unsigned q1, uint64_t scaled, double *held) {
    alignas(32) double wr[2 * kMostRows];
    weigh<Vec, R>(run, q0, q1, scaled, wr);
    passes<Vec, R>(run, q0, q1, scaled, held, wr);
  }

  // passes over observations of `rows` rows each (0: their counts differ), the count fixed where it
  // is a track's one, four or eight.
  template <bool Vec>
  static void passesOf(unsigned rows, const KernelRun &run, unsigned q0, unsigned q1, uint64_t scaled, double *held) {
    switch (rows) {
      case 1: return weighedPasses<Vec, 1>(run, q0, q1, scaled, held);
      case 4: return weighedPasses<Vec, 4>(run, q0, q1, scaled, held);
      case 8: return weighedPasses<Vec, 8>(run, q0, q1, scaled, held);
      default: return passes<Vec, 0>(run, q0, q1, scaled, held);
    }
  }

  // The row count of observations from .. n - 1 when they all have one, else 0.
  static unsigned sameRows(const KernelRun &run, unsigned from) {
    if (from >= run.n) return 0;
    const unsigned r = run.offset[from + 1] - run.offset[from];
    unsigned differ = 0;
    for (unsigned q = from + 1; q < run.n; ++q) differ |= (run.offset[q + 1] - run.offset[q]) ^ r;
    return differ ? 0 : r;
  }

  // The costs and robust decisions of observations q0 .. end - 1 (at most 64); returns end, or the
  // first whose cost is not finite.
  static unsigned decide(const KernelRun &run, unsigned q0, unsigned end, uint64_t &scaled) {
    // Locals throughout: the flags' stores could otherwise alias the run and the mask.
    const KernelObs *const obs = run.obs;
    const unsigned *const offset = run.offset;
    bool *const downweighted = run.downweighted;
    uint64_t bits = 0;
    unsigned q = q0;
    if (const double *const costs = run.cost) {
      for (; q < end; ++q) {
        const double e = costs[q];
        if (!isFinite(e)) break;
        const bool down = e > obs[q].threshold;
        downweighted[q] = down;
        bits |= uint64_t(down) << (q - q0);
      }
    } else {
      const double *const h = run.h;
      for (; q < end; ++q) {
        const KernelObs &o = obs[q];
        const unsigned first = offset[q];
        if (q + 2 < run.n) {  // the lines of the observation after the next
          const KernelObs &p = obs[q + 2];
          const unsigned pf = offset[q + 2], pr = offset[q + 3] - pf;
          for (unsigned k = 0; k < pr + 7; k += 8) {
            __builtin_prefetch(h + pf + k);
            __builtin_prefetch(p.z + k);
            __builtin_prefetch(p.d + k);
          }
        }
        const double e = cost<Four>(o.z, h + first, o.d, offset[q + 1] - first);
        if (!isFinite(e)) break;
        const bool down = e > o.threshold;
        downweighted[q] = down;
        bits |= uint64_t(down) << (q - q0);
      }
    }
    scaled = bits;
    return q;
  }

  // The held diagonal and gradient are finite (an infinity or NaN in a row reaches its diagonal
  // entry, and no chain that met one is finite again).
  static bool finite(const double *h, bool vec) {
    bool ok = true;
    for (unsigned a = 0; a < L; ++a)
      if (used(a)) ok = ok && isFinite(at(h, a, a)) && (!vec || isFinite(h[G + a]));
    return ok;
  }

  template <bool Vec>
  static unsigned addRun(const KernelRun &run, unsigned from, const KernelSums &s) {
    alignas(64) double held[kHeld];
    // The run's first rows, which no row before them asked for (each run's rows lie apart).
    if (from < run.n && run.offset[run.n] - run.offset[from] > kAheadRows) {
      const unsigned first = run.offset[from], ahead = kAheadRows;
      const KernelObs &o = run.obs[from];
      for (unsigned k = 0; k < ahead * S0; k += 8) __builtin_prefetch(run.J0 + size_t(first) * S0 + k);
      for (unsigned k = 0; k < ahead * N1; k += 8) __builtin_prefetch(run.J1 + size_t(first) * N1 + k);
      for (unsigned k = 0; k < ahead; k += 8) {
        __builtin_prefetch(run.h + first + k);
        __builtin_prefetch(o.z + k);
        __builtin_prefetch(o.d + k);
      }
    }
    hold(s, held);
    const unsigned rows = sameRows(run, from);
    // The rows straight into the held sums, 64 observations' decisions at a time.
    unsigned q = from;
    for (bool stopped = false; q < run.n && !stopped;) {
      const unsigned end = lesser(run.n, q + 64);
      uint64_t scaled = 0;
      const unsigned stop = Vec ? decide(run, q, end, scaled) : end;
      stopped = stop < end;
      passesOf<Vec>(rows, run, q, stop, scaled, held);
      q = stop;
    }
    if (finite(held, Vec)) {
      release(held, s);
      return q;
    }
    // An infinity or NaN met (or a sum grew past the largest double): again from the destinations,
    // each observation summed on its own and added when its sums are finite, as the one-at-a-time
    // path would, up to the first that is not.
    hold(s, held);
    alignas(64) double one[kHeld];
    for (q = from; q < run.n; ++q) {
      uint64_t scaled = 0;
      if (Vec && decide(run, q, q + 1, scaled) == q) break;
      for (unsigned i = 0; i < kHeld; ++i) one[i] = 0.0;
      passes<Vec, 0>(run, q, q + 1, scaled, one);
      if (!finite(one, Vec)) break;
      for (unsigned i = 0; i < kHeld; ++i) held[i] += one[i];
    }
    release(held, s);
    return q;
  }

  static unsigned add(const KernelRun &run, unsigned from, const KernelSums &s) {
    return run.vector ? addRun<true>(run, from, s) : addRun<false>(run, from, s);
  }
};

// The kernel of (n0, n1) in this copy.
template <class V>
InformationKernel kernelOf(unsigned n0, unsigned n1) {
#define SUMO_KERNEL(N0, N1) \
  InformationKernel { Kernel<V, N0, N1>::add }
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
