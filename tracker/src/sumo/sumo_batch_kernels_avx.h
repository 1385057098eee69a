// The vectors of the AVX2 and AVX-512 copies: four lanes (one source for both; the AVX-512 unit
// compiles it with 32 registers and embedded broadcasts) and, in the AVX-512 unit, eight.
#ifndef SUMO_BATCH_KERNELS_AVX_H
#define SUMO_BATCH_KERNELS_AVX_H

#include <immintrin.h>

#include "sumo/sumo_batch_kernels_body.h"

namespace {

// Wraps the intrinsics in the static operations that the kernel templates call, so that one body
// serves both vector copies. Avx is also the Four of either type: costs are formed in four lanes
// even where the information rows take Avx512's eight. The register count only decides how many
// sums a pass keeps, not their values. Full loads and stores are unaligned, so callers' arrays
// need no special alignment.
struct Avx {
#if defined(__AVX512F__)
  static constexpr unsigned width = 4, registers = 32;
#else
  static constexpr unsigned width = 4, registers = 16;
#endif
  using Four = Avx;
  __m256d x;
  // Lane i is all ones where n > i: n = 3 sets lanes 0, 1 and 2.
  static __m256i mask(unsigned n) {
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x((long long)n), _mm256_setr_epi64x(0, 1, 2, 3));
  }
  static Avx zero() { return {_mm256_setzero_pd()}; }
  static Avx load(const double *p) { return {_mm256_loadu_pd(p)}; }
  // Lanes past n are not read, so a short tail never touches memory beyond its rows.
  static Avx partial(const double *p, unsigned n) { return {_mm256_maskload_pd(p, mask(n))}; }
  template <unsigned n, unsigned p>
  static Avx part(const double *a, const double *pair) {
    static_assert(n % 2 == 0 && (p >= width || (n <= p && p % 2 == 0)), "whole pairs, apart");
    // The extension zeroes the upper lanes, which a plain cast would leave undefined.
    __m256d x = n == 4 ? _mm256_loadu_pd(a) : n == 2 ? _mm256_zextpd128_pd256(_mm_loadu_pd(a)) : _mm256_setzero_pd();
    if constexpr (p == 0) x = _mm256_zextpd128_pd256(_mm_loadu_pd(pair));
    if constexpr (p == 2) x = _mm256_insertf128_pd(x, _mm_loadu_pd(pair), 1);
    return {x};
  }
  static Avx broadcast(double a) { return {_mm256_set1_pd(a)}; }
  static Avx add(Avx a, Avx b) { return {_mm256_add_pd(a.x, b.x)}; }
  static Avx sub(Avx a, Avx b) { return {_mm256_sub_pd(a.x, b.x)}; }
  static Avx mul(Avx a, Avx b) { return {_mm256_mul_pd(a.x, b.x)}; }
  static Avx fma(Avx a, Avx b, Avx c) { return {_mm256_fmadd_pd(a.x, b.x, c.x)}; }
  static void store(double *p, Avx a) { _mm256_storeu_pd(p, a.x); }
  // Lane j: (x0 + x2) + (x1 + x3) of the j-th of a, b, c, d.
  static Avx treeSums(Avx a, Avx b, Avx c, Avx d) {
    // The low halves plus the high: ab = (a0 + a2, a1 + a3, b0 + b2, b1 + b3).
    const __m256d ab = _mm256_add_pd(_mm256_permute2f128_pd(a.x, b.x, 0x20), _mm256_permute2f128_pd(a.x, b.x, 0x31));
    const __m256d cd = _mm256_add_pd(_mm256_permute2f128_pd(c.x, d.x, 0x20), _mm256_permute2f128_pd(c.x, d.x, 0x31));
    return {_mm256_permute4x64_pd(_mm256_hadd_pd(ab, cd), 0xD8)};  // (a, c, b, d) into order
  }
};

#if defined(__AVX512F__)
struct Avx512 {
  static constexpr unsigned width = 8, registers = 32;
  using Four = Avx;
  __m512d x;
  static Avx512 load(const double *p) { return {_mm512_loadu_pd(p)}; }
  template <unsigned n, unsigned p>
  static Avx512 part(const double *a, const double *pair) {
    static_assert(n % 2 == 0 && (p >= width || (n <= p && p % 2 == 0)), "whole pairs, apart");
    __m512d x = n == 8 ? _mm512_loadu_pd(a) : n ? _mm512_maskz_loadu_pd((__mmask8)((1u << n) - 1), a) : _mm512_setzero_pd();
    // Inserts the pair as a 128-bit quarter, p = 6 being quarter 3; the double-typed insert would
    // need AVX512DQ, which this unit is not compiled for.
    if constexpr (p < width)
      x = _mm512_castps_pd(_mm512_insertf32x4(_mm512_castpd_ps(x), _mm_castpd_ps(_mm_loadu_pd(pair)), p / 2));
    return {x};
  }
  static Avx512 broadcast(double a) { return {_mm512_set1_pd(a)}; }
  static Avx512 mul(Avx512 a, Avx512 b) { return {_mm512_mul_pd(a.x, b.x)}; }
  static Avx512 fma(Avx512 a, Avx512 b, Avx512 c) { return {_mm512_fmadd_pd(a.x, b.x, c.x)}; }
  static void store(double *p, Avx512 a) { _mm512_storeu_pd(p, a.x); }
};
#endif

}  // namespace

#endif
