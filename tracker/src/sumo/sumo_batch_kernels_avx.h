// The four-lane vector of the AVX2 and AVX-512 copies (one source; the AVX-512 unit is compiled
// with its 32 registers and embedded broadcasts).
#ifndef SUMO_BATCH_KERNELS_AVX_H
#define SUMO_BATCH_KERNELS_AVX_H

#include <immintrin.h>

#include "sumo/sumo_batch_kernels_body.h"

namespace {

struct Avx {
  __m256d x;
  static __m256i mask(unsigned n) {
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x((long long)n), _mm256_setr_epi64x(0, 1, 2, 3));
  }
  static Avx zero() { return {_mm256_setzero_pd()}; }
  static Avx load(const double *p) { return {_mm256_loadu_pd(p)}; }
  static Avx pairs(const double *lo, const double *hi) {
    return {_mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(lo)), _mm_loadu_pd(hi), 1)};
  }
  static Avx partial(const double *p, unsigned n) { return {_mm256_maskload_pd(p, mask(n))}; }
  static Avx broadcast(double a) { return {_mm256_set1_pd(a)}; }
  static Avx add(Avx a, Avx b) { return {_mm256_add_pd(a.x, b.x)}; }
  static Avx sub(Avx a, Avx b) { return {_mm256_sub_pd(a.x, b.x)}; }
  static Avx mul(Avx a, Avx b) { return {_mm256_mul_pd(a.x, b.x)}; }
  static Avx div(Avx a, Avx b) { return {_mm256_div_pd(a.x, b.x)}; }
  static Avx fma(Avx a, Avx b, Avx c) { return {_mm256_fmadd_pd(a.x, b.x, c.x)}; }
  static void store(double *p, Avx a) { _mm256_storeu_pd(p, a.x); }
};

}  // namespace

#endif
