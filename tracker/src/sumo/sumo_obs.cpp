// Observation linearisation into information blocks, residuals and elimination.
#include "sumo/sumo_internal.h"

#include "sumo/sumo_batch_kernels.h"
#include "common/core_common.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#define SUMO_SOURCE "sumo/sumo_obs"

using namespace sumo_detail;

// Every off-diagonal entry of W is exactly zero (the pixel-match weights are diagonal). Tested on
// the bits, without branches: an entry is +-0 when all but its sign bit are clear.
bool sumo_detail::sOffDiagonalZero(const Gan_SquMatrix *W) {
  const unsigned r = sSizeOf(W);
  const double *d = W->data;
  uint64_t any = 0;
  for (unsigned i = 1; i < r; ++i) {
    const double *row = d + (size_t)i * (i + 1) / 2;
    for (unsigned j = 0; j < i; ++j) {
      uint64_t bits;
      std::memcpy(&bits, &row[j], sizeof bits);
      any |= bits << 1;
    }
  }
  return any == 0;
}


namespace {

bool growWorkspace(Sumo_Workspace *ws, unsigned count) {
  if (ws->capacity >= count) return true;
  auto *J = static_cast<Gan_Matrix *>(std::realloc(ws->J, sizeof(Gan_Matrix) * count));
  if (J) ws->J = J;
  auto *WJ = static_cast<Gan_Matrix *>(std::realloc(ws->WJ, sizeof(Gan_Matrix) * count));
  if (WJ) ws->WJ = WJ;
  auto *wanted = static_cast<Gan_Matrix **>(std::realloc(ws->wanted, sizeof(Gan_Matrix *) * count));
  if (wanted) ws->wanted = wanted;
  if (!J || !WJ || !wanted) return false;
  for (unsigned i = ws->capacity; i < count; ++i) {
    if (!mForm(&ws->J[i], 0, 0)) return false;
    if (!mForm(&ws->WJ[i], 0, 0)) {
      mFree(&ws->J[i]);
      return false;
    }
    ws->capacity = i + 1;
  }
  return true;
}

bool growShadows(Sumo_Workspace *ws, unsigned count) {
  if (ws->shadow_capacity >= count) return true;
  auto *sh = static_cast<Sumo_StateVector *>(std::realloc(ws->shadow, sizeof(Sumo_StateVector) * count));
  if (sh) ws->shadow = sh;
  auto *ptr = static_cast<Sumo_StateVector **>(std::realloc(ws->shadow_ptr, sizeof(void *) * count));
  if (ptr) ws->shadow_ptr = ptr;
  if (!sh || !ptr) return false;
  for (unsigned i = ws->shadow_capacity; i < count; ++i) {
    std::memset(&ws->shadow[i], 0, sizeof(Sumo_StateVector));
    if (!vForm(&ws->shadow[i].x.values, 0)) return false;
    ws->shadow_capacity = i + 1;
  }
  return true;
}

// Column-major r x n into row-major rows of stride S >= n, the pad columns zero. Done in one pass
// ahead of the sums, so that their paired loads never wait on the scalar stores of a gather
// (store forwarding cannot join two stores into one load).
void transposeSmall(const double *m, unsigned r, unsigned n, unsigned S, double *t) {
  for (unsigned a = 0; a < n; ++a)
    for (unsigned k = 0; k < r; ++k) t[(size_t)k * S + a] = m[(size_t)a * r + k];
  for (unsigned a = n; a < S; ++a)
    for (unsigned k = 0; k < r; ++k) t[(size_t)k * S + a] = 0.0;
}

// Column j of A^T B from the row-major copies (A's rows 2P wide): the n sums in registers, each
// adding its terms in k order from +0, as the dot-product form does.
template <unsigned P>
void atbColumn(const double *at, const double *bt, unsigned r, unsigned m, unsigned j, unsigned n,
               double *out) {
  double acc[2 * P];
  for (unsigned i = 0; i < 2 * P; ++i) acc[i] = 0.0;
  for (unsigned k = 0; k < r; ++k) {
    const double bj = bt[(size_t)k * m + j], *arow = at + (size_t)k * 2 * P;
    for (unsigned i = 0; i < 2 * P; ++i) acc[i] += arow[i] * bj;
  }
  for (unsigned i = 0; i < n; ++i) out[i] = acc[i];
}

// A^T B from row-major copies: A's r rows (n used) (n + 1) & ~1 wide with zero padding, B's r rows
// (m used) bs wide; out column-major n x m.
void atbRows(const double *at, const double *bt, unsigned bs, unsigned r, unsigned n, unsigned m, double *out) {
  const unsigned S = (n + 1) & ~1u;
  for (unsigned j = 0; j < m; ++j) {
    switch (S / 2) {
      case 1: atbColumn<1>(at, bt, r, bs, j, n, out + (size_t)j * n); break;
      case 2: atbColumn<2>(at, bt, r, bs, j, n, out + (size_t)j * n); break;
      case 3: atbColumn<3>(at, bt, r, bs, j, n, out + (size_t)j * n); break;
      case 4: atbColumn<4>(at, bt, r, bs, j, n, out + (size_t)j * n); break;
      case 5: atbColumn<5>(at, bt, r, bs, j, n, out + (size_t)j * n); break;
      case 6: atbColumn<6>(at, bt, r, bs, j, n, out + (size_t)j * n); break;
      case 7: atbColumn<7>(at, bt, r, bs, j, n, out + (size_t)j * n); break;
      default: atbColumn<8>(at, bt, r, bs, j, n, out + (size_t)j * n); break;
    }
  }
}

// S := A^T B for column-major A (r x n), B (r x m) into a column-major n x m array.
void atb(const Gan_Matrix *A, const Gan_Matrix *B, double *out) {
  const unsigned r = mRows(A), n = mCols(A), m = mCols(B);
  const double *a = mData(A), *b = mData(B);
  if (n >= 1 && n <= 16 && m <= 16 && r <= 64) {
    const unsigned S = (n + 1) & ~1u;
    alignas(16) double at[64 * 16], bt[64 * 16];
    transposeSmall(a, r, n, S, at);
    transposeSmall(b, r, m, m, bt);
    atbRows(at, bt, m, r, n, m, out);
    return;
  }
  for (unsigned j = 0; j < m; ++j)
    for (unsigned i = 0; i < n; ++i) {
      double s = 0.0;
      const double *ai = a + (size_t)i * r, *bj = b + (size_t)j * r;
      for (unsigned k = 0; k < r; ++k) s += ai[k] * bj[k];
      out[(size_t)j * n + i] = s;
    }
}

using vexa::allFinite;

// out := diag(wd) J for a W whose off-diagonal entries are all zero, out already sized. With finite J
// every term a full product would skip is a signed zero added to a sum that starts at +0, so
// 0.0 + W_ii J_i is the full sum bit for bit, at r times less work. False when J holds an infinity
// or NaN: the full product is needed then.
bool diagTimes(const double *wd, const Gan_Matrix *J, Gan_Matrix *out) {
  const unsigned r = mRows(J), n = mCols(J);
  const double *j = mData(J);
  double *o = mData(out);
  constexpr uint64_t kExponent = 0x7ff0000000000000ull;
  uint64_t bad = 0;
  for (unsigned c = 0; c < n; ++c)
    for (unsigned i = 0; i < r; ++i) {
      const double x = j[(size_t)c * r + i];
      uint64_t bits;
      std::memcpy(&bits, &x, sizeof bits);
      bad |= (uint64_t)((bits & kExponent) == kExponent);
      o[(size_t)c * r + i] = 0.0 + wd[i] * x;
    }
  return !bad;
}

// out := W J for symmetric W (r x r) and J (r x n), out already sized.
bool symTimes(const Gan_SquMatrix *W, const Gan_Matrix *J, Gan_Matrix *out) {
  const unsigned r = mRows(J), n = mCols(J);
  if (sSizeOf(W) != r) return false;
  const double *j = mData(J);
  double *o = mData(out);
  for (unsigned c = 0; c < n; ++c)
    for (unsigned i = 0; i < r; ++i) {
      double s = 0.0;
      for (unsigned k = 0; k < r; ++k) s += sGet(W, i, k) * j[(size_t)c * r + k];
      o[(size_t)c * r + i] = s;
    }
  return true;
}

double quadForm(const Gan_SquMatrix *W, const double *v, unsigned r, bool diagonal);
double quadForm(const Gan_SquMatrix *W, const double *v, unsigned r) {
  return quadForm(W, v, r, sOffDiagonalZero(W));
}

// v^T W v; `diagonal` says W's off-diagonal entries are zero.
double quadForm(const Gan_SquMatrix *W, const double *v, unsigned r, bool diagonal) {
  double e = 0.0;
  if (diagonal && allFinite(v, r)) {  // the same sums as below (see diagTimes)
    const double *d = W->data;
    for (unsigned i = 0; i < r; ++i) e += v[i] * (0.0 + d[(size_t)i * (i + 1) / 2 + i] * v[i]);
    return e;
  }
  for (unsigned i = 0; i < r; ++i) {
    double s = 0.0;
    for (unsigned k = 0; k < r; ++k) s += sGet(W, i, k) * v[k];
    e += v[i] * s;
  }
  return e;
}

// v^T N v of an explicit observation: from its contiguous diagonal where it has one (the same
// values as N's, without a line of the packed matrix per row).
double obsQuadForm(const Sumo_Obs *o, const double *v, unsigned r) {
  if (o->diagonal_N && o->N_diagonal && allFinite(v, r)) {  // quadForm's diagonal sums
    const double *d = o->N_diagonal;
    double e = 0.0;
    for (unsigned i = 0; i < r; ++i) e += v[i] * (0.0 + d[i] * v[i]);
    return e;
  }
  return quadForm(&o->N, v, r, o->diagonal_N != 0);
}

// W := (Jz Sigma Jz^T)^-1 with Sigma the stored covariance.
bool implicitWeight(Sumo_Workspace *ws, const Sumo_Obs *o) {
  const unsigned r = mRows(&ws->Jz), m = mCols(&ws->Jz);
  if (m != sSizeOf(&o->N)) return false;
  // T := Sigma Jz^T (m x r)
  if (!mSize(&ws->T, m, r)) return false;
  const double *jz = mData(&ws->Jz);
  double *T = mData(&ws->T);
  for (unsigned c = 0; c < r; ++c)
    for (unsigned i = 0; i < m; ++i) {
      double s = 0.0;
      for (unsigned k = 0; k < m; ++k) s += sGet(&o->N, i, k) * jz[(size_t)k * r + c];
      T[(size_t)c * m + i] = s;
    }
  if (!sSize(&ws->S, r)) return false;
  for (unsigned i = 0; i < r; ++i)
    for (unsigned j = 0; j <= i; ++j) {
      double s = 0.0;
      for (unsigned k = 0; k < m; ++k) s += jz[(size_t)k * r + i] * T[(size_t)j * m + k];
      sSet(&ws->S, i, j, s);
    }
  return sInvert(&ws->S, &ws->W);
}

constexpr unsigned kSmallDim = 16, kSmallRows = 64;

// Rows a and a + 1 (a even) of the triangle, both 2P entries long (the last of an odd row is
// padding), summed over k in registers. Row a + 1 is computed from the zero pad when it does not
// exist and then not stored.
template <unsigned P>
void rowPair(const double *wt, const double *jt, unsigned S, unsigned r, unsigned a, bool second,
             double *row0, double *row1) {
  double s0[2 * P], s1[2 * P];
  for (unsigned c = 0; c < 2 * P; ++c) s0[c] = s1[c] = 0.0;
  for (unsigned k = 0; k < r; ++k) {
    const double *w = wt + (size_t)k * S + a, *j = jt + (size_t)k * S;
    const double w0 = w[0], w1 = w[1];
    for (unsigned c = 0; c < 2 * P; ++c) {
      s0[c] += w0 * j[c];
      s1[c] += w1 * j[c];
    }
  }
  for (unsigned c = 0; c < 2 * P; ++c) row0[c] = s0[c];
  if (second)
    for (unsigned c = 0; c < 2 * P; ++c) row1[c] = s1[c];
}

// A += (W J)^T J (packed lower) and, when wanted, b += (W J)^T v, for n <= kSmallDim and
// r <= kSmallRows. Row a of the triangle is held with (a + 2) & ~1 entries, so that two rows at a
// time and all their entries are independent sums in registers instead of one serial dot product
// after another; each sum still adds its terms in k order from +0, so the result is the
// dot-product form's bit for bit.
// The sums from row-major copies of W J and J, rows (n + 1) & ~1 wide with zero padding.
void addSmallInformationRows(const double *wt, const double *jt, const double *v, unsigned r, unsigned n,
                             bool vector, double *A, double *b) {
  unsigned off[kSmallDim + 1];
  off[0] = 0;
  for (unsigned a = 0; a < n; ++a) off[a + 1] = off[a] + ((a + 2) & ~1u);
  const unsigned S = (n + 1) & ~1u;
  alignas(16) double acc[kSmallDim * (kSmallDim + 2) / 2];
  for (unsigned a = 0; a < n; a += 2) {
    const bool second = a + 1 < n;
    double *row0 = acc + off[a], *row1 = second ? acc + off[a + 1] : nullptr;
    switch ((a + 2) / 2) {
      case 1: rowPair<1>(wt, jt, S, r, a, second, row0, row1); break;
      case 2: rowPair<2>(wt, jt, S, r, a, second, row0, row1); break;
      case 3: rowPair<3>(wt, jt, S, r, a, second, row0, row1); break;
      case 4: rowPair<4>(wt, jt, S, r, a, second, row0, row1); break;
      case 5: rowPair<5>(wt, jt, S, r, a, second, row0, row1); break;
      case 6: rowPair<6>(wt, jt, S, r, a, second, row0, row1); break;
      case 7: rowPair<7>(wt, jt, S, r, a, second, row0, row1); break;
      default: rowPair<8>(wt, jt, S, r, a, second, row0, row1); break;
    }
  }
  for (unsigned a = 0; a < n; ++a) {
    double *dst = A + (size_t)a * (a + 1) / 2;
    const double *row = acc + off[a];
    for (unsigned c = 0; c <= a; ++c) dst[c] = dst[c] + row[c];
  }
  if (vector) {
    double accb[kSmallDim];
    for (unsigned a = 0; a < n; ++a) accb[a] = 0.0;
    for (unsigned k = 0; k < r; ++k) {
      const double vk = v[k], *w = wt + (size_t)k * S;
      for (unsigned a = 0; a < n; ++a) accb[a] += w[a] * vk;
    }
    for (unsigned a = 0; a < n; ++a) b[a] += accb[a];
  }
}

void addSmallInformation(const double *wj, const double *jj, const double *v, unsigned r, unsigned n,
                         bool vector, double *A, double *b) {
  const unsigned S = (n + 1) & ~1u;
  alignas(16) double wt[kSmallRows * kSmallDim], jt[kSmallRows * kSmallDim];
  transposeSmall(wj, r, n, S, wt);
  transposeSmall(jj, r, n, S, jt);
  addSmallInformationRows(wt, jt, v, r, n, vector, A, b);
}

// diag(wd) J from row-major rows jt of J (r rows, n used, stride S): entries 0.0 + w_k J_ka (diagTimes'
// values), the pad columns zero. False when J holds an infinity or NaN.
bool weighRows(const double *wd, const double *jt, unsigned r, unsigned n, unsigned S, double *wt) {
  constexpr uint64_t kExponent = 0x7ff0000000000000ull;
  uint64_t bad = 0;
  for (unsigned k = 0; k < r; ++k) {
    const double w = wd[k], *j = jt + (size_t)k * S;
    double *o = wt + (size_t)k * S;
    for (unsigned a = 0; a < S; ++a) {
      uint64_t bits;
      std::memcpy(&bits, &j[a], sizeof bits);
      bad |= (uint64_t)((bits & kExponent) == kExponent);
      o[a] = a < n ? 0.0 + w * j[a] : 0.0;
    }
  }
  return !bad;
}

// Row-major copies of J and diag(wd) J for one state (n <= kSmallDim, r <= kSmallRows), rows
// (n + 1) & ~1 wide with zero padding. False when J holds an infinity or NaN.
bool weightedRows(const double *wd, const Gan_Matrix *J, double *wt, double *jt) {
  const unsigned r = mRows(J), n = mCols(J), S = (n + 1) & ~1u;
  transposeSmall(mData(J), r, n, S, jt);
  return weighRows(wd, jt, r, n, S, wt);
}

// Output dimension checks of an observation function's results.
bool outputMatches(const Sumo_Obs *o, const Gan_Vector *out) {
  return o->type == SUMO_OBS_F || vRows(out) == vRows(&o->z.values);
}

Gan_Bool callFn(Sumo *sumo, Sumo_Workspace *ws, Sumo_Obs *o, Sumo_StateVector **states,
                Gan_Vector *out, Gan_Matrix **J, Gan_Matrix *Jz) {
  return o->fn(sumo, ws, states, o->count, &o->z, out, J, Jz);
}

}  // namespace

Gan_Bool bEvaluateObsNoJacobians(Sumo_Obs *o, Sumo *sumo, Sumo_Workspace *ws) {
  if (!callFn(sumo, ws, o, o->states, &ws->v, nullptr, nullptr)) {
    SUMO_ADD("bEvaluateObsNoJacobians", 1);
    return GAN_FALSE;
  }
  return GAN_TRUE;
}

Gan_Bool bBuildJacobians(Sumo_Obs *o, Sumo *sumo, Sumo_Workspace *ws, Gan_Matrix **J) {
  const unsigned count = (unsigned)o->count;
  // Perturb private copies of the states: the real states are read by other threads
  // evaluating observations at the same time.
  if (!growShadows(ws, count)) {
    SUMO_FRESH("bBuildJacobians", 5);
    return GAN_FALSE;
  }
  for (unsigned i = 0; i < count; ++i) {
    Sumo_StateVector *sh = &ws->shadow[i];
    Gan_Vector keep = sh->x.values;
    std::memcpy(sh, o->states[i], sizeof(Sumo_StateVector));
    sh->x.values = keep;
    if (!vCopy(&o->states[i]->x.values, &sh->x.values)) {
      SUMO_FRESH("bBuildJacobians", 5);
      return GAN_FALSE;
    }
    ws->shadow_ptr[i] = sh;
  }
  Sumo_StateVector **states = ws->shadow_ptr;
  if (!callFn(sumo, ws, o, states, &ws->v, nullptr, nullptr)) {
    SUMO_ADD("bBuildJacobians", 1);
    return GAN_FALSE;
  }
  const unsigned r = vRows(&ws->v);
  for (unsigned i = 0; i < count; ++i) {
    if (!J || !J[i]) continue;
    const unsigned n = stateDim(states[i]);
    if (!mSize(J[i], r, n) || !vSize(&ws->t, r)) {
      SUMO_FRESH("bBuildJacobians", 5);
      return GAN_FALSE;
    }
    double *x = vData(&states[i]->x.values);
    const double d = states[i]->step;
    for (unsigned k = 0; k < n; ++k) {
      const double orig = x[k];
      x[k] = orig - d;
      if (!callFn(sumo, ws, o, states, &ws->v, nullptr, nullptr) || vRows(&ws->v) != r) {
        x[k] = orig;
        SUMO_ADD("bBuildJacobians", 1);
        return GAN_FALSE;
      }
      std::memcpy(vData(&ws->t), vData(&ws->v), sizeof(double) * r);
      x[k] = orig + d;
      if (!callFn(sumo, ws, o, states, &ws->v, nullptr, nullptr) || vRows(&ws->v) != r) {
        x[k] = orig;
        SUMO_ADD("bBuildJacobians", 1);
        return GAN_FALSE;
      }
      x[k] = orig;
      double *col = mData(J[i]) + (size_t)k * r;
      const double *plus = vData(&ws->v), *minus = vData(&ws->t);
      for (unsigned q = 0; q < r; ++q) col[q] = (plus[q] - minus[q]) / (2.0 * d);
    }
  }
  return GAN_TRUE;
}

namespace {

// An observation's robust decision was written outside the kept runs' passes (whose copies of the
// flags then no longer hold). Read first, so that threads evaluating many observations at once do
// not all write the one line.
void markOutliersWritten(Sumo *sumo) {
  if (!__atomic_load_n(&sumo->outlier_copies_stale, __ATOMIC_RELAXED))
    __atomic_store_n(&sumo->outlier_copies_stale, 1, __ATOMIC_RELAXED);
}

Gan_Bool evaluateObs(Sumo *sumo, Sumo_Workspace *ws, Sumo_Obs *o, int vector_flag, int base_flag, int slot);
double residualOne(Sumo *sumo, Sumo_Workspace *ws, Sumo_Obs *o);

}  // namespace

Gan_Bool bSumoObsEvaluate(Sumo *sumo, Sumo_Workspace *ws, Sumo_Obs *o, int vector_flag,
                          int base_flag, int slot) {
  if (sumo && o && vector_flag && o->type == SUMO_OBS_H_ROBUST) markOutliersWritten(sumo);
  return evaluateObs(sumo, ws, o, vector_flag, base_flag, slot);
}

namespace {

Gan_Bool evaluateObs(Sumo *sumo, Sumo_Workspace *ws, Sumo_Obs *o, int vector_flag, int base_flag, int slot) {
  static const char *fn = "bSumoObsEvaluate";
  if (!sumo || !ws || !o) {
    SUMO_FRESH(fn, 32);
    return GAN_FALSE;
  }
  if (slot >= 0 && (unsigned)slot >= sumo->thread_count) {
    SUMO_FRESH(fn, 32);
    return GAN_FALSE;
  }
  const unsigned count = (unsigned)o->count;
  if (!growWorkspace(ws, count)) {
    SUMO_FRESH(fn, 5);
    return GAN_FALSE;
  }
  for (unsigned i = 0; i < count; ++i) ws->wanted[i] = &ws->J[i];
  const bool implicit = o->type == SUMO_OBS_F;
  if (o->type != SUMO_OBS_H && o->type != SUMO_OBS_H_ROBUST && !implicit) {
    SUMO_FRESH(fn, 12);
    return GAN_FALSE;
  }
  if (o->numeric_jacobians) {
    if (!bBuildJacobians(o, sumo, ws, ws->wanted)) {
      SUMO_ADD(fn, 1);
      return GAN_FALSE;
    }
    if (!callFn(sumo, ws, o, o->states, &ws->v, nullptr, implicit ? &ws->Jz : nullptr)) {
      SUMO_ADD(fn, 1);
      return GAN_FALSE;
    }
  } else if (!callFn(sumo, ws, o, o->states, &ws->v, ws->wanted, implicit ? &ws->Jz : nullptr)) {
    SUMO_ADD(fn, 1);
    return GAN_FALSE;
  }
  const unsigned r = vRows(&ws->v);
  if (!outputMatches(o, &ws->v)) {
    SUMO_FRESH(fn, 7);
    return GAN_FALSE;
  }
  for (unsigned i = 0; i < count; ++i)
    if (mRows(&ws->J[i]) != r || mCols(&ws->J[i]) != stateDim(o->states[i])) {
      SUMO_FRESH(fn, 7);  // the function gave a Jacobian of the wrong shape
      return GAN_FALSE;
    }
  double *v = vData(&ws->v);
  // A small block whose information is diagonal needs only the diagonal of W; the packed copy is
  // made only if a full product is needed after all (a Jacobian with an infinity or NaN).
  const bool diagonal = !implicit && o->diagonal_N && r <= kSmallRows;
  bool haveW = false, downweighted = false;
  auto formW = [&]() {
    if (!sCopy(&o->N, &ws->W)) return false;
    if (downweighted)
      for (unsigned i = 0; i < r; ++i)
        for (unsigned j = 0; j <= i; ++j) sSet(&ws->W, i, j, sGet(&ws->W, i, j) / o->a);
    haveW = true;
    return true;
  };
  if (!implicit) {
    if (vector_flag) {
      const double *z = vData(&o->z.values);
      for (unsigned k = 0; k < r; ++k) v[k] = z[k] - v[k];
      if (o->type == SUMO_OBS_H_ROBUST) {
        const double e = obsQuadForm(o, v, r);
        downweighted = e > o->t;
        o->outlier = downweighted ? 1 : 0;
      }
    }
    if (!diagonal && !formW()) {
      SUMO_FRESH(fn, 5);
      return GAN_FALSE;
    }
  } else {
    if (mRows(&ws->Jz) != r || !implicitWeight(ws, o)) {
      SUMO_FRESH(fn, 17);  // Jz Sigma Jz^T cannot be inverted
      return GAN_FALSE;
    }
    haveW = true;
    if (vector_flag)
      for (unsigned k = 0; k < r; ++k) v[k] = -v[k];
  }
  double wdiag[kSmallRows];
  const double *wd = nullptr;
  if (diagonal) {
    const double *nd = o->N_diagonal, *d = o->N.data;
    for (unsigned i = 0; i < r; ++i) {
      const double w = nd ? nd[i] : d[(size_t)i * (i + 1) / 2 + i];
      wdiag[i] = downweighted ? w / o->a : w;
    }
    wd = wdiag;
  } else if (r <= kSmallRows && sOffDiagonalZero(&ws->W)) {
    for (unsigned i = 0; i < r; ++i) wdiag[i] = ws->W.data[(size_t)i * (i + 1) / 2 + i];
    wd = wdiag;
  }
  // One or two small states with diagonal weights (a pixel block and its illumination): their
  // Jacobians are turned into rows once, W J made straight into rows, and every sum below taken
  // from those rows (the same values and order as through the column-major products).
  constexpr unsigned kRowStates = 2;
  alignas(16) double rowsW[kRowStates][kSmallRows * kSmallDim], rowsJ[kRowStates][kSmallRows * kSmallDim];
  bool rows = diagonal && count <= kRowStates;
  for (unsigned i = 0; rows && i < count; ++i)
    rows = mCols(&ws->J[i]) <= kSmallDim && weightedRows(wd, &ws->J[i], rowsW[i], rowsJ[i]);
  for (unsigned i = 0; !rows && i < count; ++i) {
    if (!mSize(&ws->WJ[i], r, mCols(&ws->J[i]))) {
      SUMO_FRESH(fn, 5);
      return GAN_FALSE;
    }
    if (wd && diagTimes(wd, &ws->J[i], &ws->WJ[i])) continue;
    if ((!haveW && !formW()) || !symTimes(&ws->W, &ws->J[i], &ws->WJ[i])) {
      SUMO_FRESH(fn, 5);
      return GAN_FALSE;
    }
  }
  Sumo_Offdiag *hint = nullptr;
  for (unsigned i = 0; i < count; ++i) {
    Sumo_StateVector *s = o->states[i];
    const unsigned n = stateDim(s);
    // (W J_i)^T J_i into the chosen layer.
    Gan_SquMatrix *Adst = base_flag ? &s->A : slot < 0 ? &s->Awork : &s->thread_info[slot].A;
    Gan_Vector *bdst = base_flag ? &s->b : slot < 0 ? &s->bwork : &s->thread_info[slot].b;
    if (sSizeOf(Adst) != n || vRows(bdst) != n) {
      SUMO_FRESH(fn, 7);
      return GAN_FALSE;
    }
    const Gan_Matrix *WJ = &ws->WJ[i], *J = &ws->J[i];
    const double *wj = mData(WJ), *jj = mData(J);
    if (rows) {
      addSmallInformationRows(rowsW[i], rowsJ[i], v, r, n, vector_flag != 0, Adst->data, vData(bdst));
    } else if (n <= kSmallDim && r <= kSmallRows) {
      addSmallInformation(wj, jj, v, r, n, vector_flag != 0, Adst->data, vData(bdst));
    } else {
      for (unsigned a = 0; a < n; ++a)
        for (unsigned b = 0; b <= a; ++b) {
          double sum = 0.0;
          const double *wa = wj + (size_t)a * r, *jb = jj + (size_t)b * r;
          for (unsigned k = 0; k < r; ++k) sum += wa[k] * jb[k];
          sSet(Adst, a, b, sGet(Adst, a, b) + sum);
        }
      if (vector_flag) {
        double *bd = vData(bdst);
        for (unsigned a = 0; a < n; ++a) {
          double sum = 0.0;
          const double *wa = wj + (size_t)a * r;
          for (unsigned k = 0; k < r; ++k) sum += wa[k] * v[k];
          bd[a] += sum;
        }
      }
    }
    for (unsigned j = i + 1; j < count; ++j) {
      unsigned li = i, hi = j;
      if (o->states[li]->index > o->states[hi]->index) std::swap(li, hi);
      Sumo_Offdiag *B = nullptr;
      // Blocks are made only on the calling thread: the threaded build must find them all.
      if (!bSumoOffdiagSearchGen(sumo, o->states[li], o->states[hi], slot < 0, hint, &B)) {
        SUMO_ADD(fn, 1);
        return GAN_FALSE;
      }
      if (!B) {
        if (stateDim(o->states[li]) == 0 || stateDim(o->states[hi]) == 0) continue;
        SUMO_FRESH(fn, 7);  // missing block: bSumoCreateOffdiagBlocksBranch was not called
        return GAN_FALSE;
      }
      hint = B;
      Gan_Matrix *Ydst = base_flag ? &B->Y : slot < 0 ? &B->Ywork : &B->thread_Y[slot];
      const unsigned nl = stateDim(o->states[li]), nh = stateDim(o->states[hi]);
      if (mRows(Ydst) != nl || mCols(Ydst) != nh || !mSize(&ws->M, nl, nh)) {
        SUMO_FRESH(fn, 7);
        return GAN_FALSE;
      }
      if (rows && nl >= 1)
        atbRows(rowsW[li], rowsJ[hi], (nh + 1) & ~1u, r, nl, nh, mData(&ws->M));
      else
        atb(&ws->WJ[li], &ws->J[hi], mData(&ws->M));
      double *y = mData(Ydst);
      const double *m = mData(&ws->M);
      for (size_t k = 0, e = (size_t)nl * nh; k < e; ++k) y[k] += m[k];
    }
  }
  return GAN_TRUE;
}

}  // namespace

// ---------------------------------------------------------------------------------------

Gan_Bool bSumoResetInfoState(Sumo *sumo, Sumo_StateVector *s, int last) {
  const unsigned n = stateDim(s);
  if (!sCopy(&s->A, &s->Awork) || !vCopy(&s->b, &s->bwork)) {
    SUMO_FRESH("bSumoResetInfoState", 5);
    return GAN_FALSE;
  }
  for (unsigned t = 0; t < s->thread_count; ++t)
    if (!sZero(&s->thread_info[t].A, n) || !vZero(&s->thread_info[t].b, n)) {
      SUMO_FRESH("bSumoResetInfoState", 5);
      return GAN_FALSE;
    }
  for (Sumo_Offdiag *B = s->row; B; B = B->row_next) {
    if ((unsigned)B->higher->index > (unsigned)last) break;
    if (!mCopy(&B->Y, &B->Ywork)) {
      SUMO_FRESH("bSumoResetInfoState", 5);
      return GAN_FALSE;
    }
    for (unsigned t = 0; t < B->thread_count; ++t)
      if (!mZero(&B->thread_Y[t], mRows(&B->Y), mCols(&B->Y))) {
        SUMO_FRESH("bSumoResetInfoState", 5);
        return GAN_FALSE;
      }
  }
  return GAN_TRUE;
}

Gan_Bool bSumoResetInfoBranch(Sumo *sumo, Sumo_Branch *branch, int last) {
  const bool ok = forEachStateForward(branch, [&](Sumo_StateVector *s) {
    return !s->active || bSumoResetInfoState(sumo, s, last);
  });
  if (!ok) SUMO_ADD("bSumoResetInfoBranch", 1);
  return ok ? GAN_TRUE : GAN_FALSE;
}

void vSumoMergeThreadInformationBranch(Sumo *sumo, Sumo_Branch *branch, int last, int base_flag) {
  forEachStateForward(branch, [&](Sumo_StateVector *s) {
    if (!s->active) return true;
    Gan_SquMatrix *A = base_flag ? &s->A : &s->Awork;
    Gan_Vector *b = base_flag ? &s->b : &s->bwork;
    const unsigned n = stateDim(s);
    for (unsigned t = 0; t < s->thread_count; ++t) {
      sAddTo(A, &s->thread_info[t].A);
      double *bd = vData(b);
      const double *src = vData(&s->thread_info[t].b);
      for (unsigned k = 0; k < n; ++k) bd[k] += src[k];
    }
    for (Sumo_Offdiag *B = s->row; B; B = B->row_next) {
      if ((unsigned)B->higher->index > (unsigned)last) break;
      Gan_Matrix *Y = base_flag ? &B->Y : &B->Ywork;
      const size_t e = (size_t)mRows(Y) * mCols(Y);
      for (unsigned t = 0; t < B->thread_count; ++t) {
        double *y = mData(Y);
        const double *src = mData(&B->thread_Y[t]);
        for (size_t k = 0; k < e; ++k) y[k] += src[k];
      }
    }
    return true;
  });
}

// ---------------------------------------------------------------------------------------
// Batched evaluation: runs of observations that share a batched function and their states are
// evaluated in one call of it, and their information added from its row-major rows in list order:
// by the fixed-size kernels (sumo_batch_kernels.h: one call per run, its costs, information, cross
// block and gradients summed straight into the destinations' chains, so that where the list is cut
// into runs changes no bit) or, for other sizes, one observation at a time with the one-at-a-time
// path's row sums.

namespace {

constexpr unsigned kRunObservations = 64;

// The observation may be evaluated in a run.
bool batchable(const Sumo_Obs *o) {
  if (!o->batch_fn || o->numeric_jacobians || !o->diagonal_N || !o->N_diagonal) return false;
  if (o->type != SUMO_OBS_H && o->type != SUMO_OBS_H_ROBUST) return false;
  if (o->count < 1 || o->count > 2) return false;
  for (int i = 0; i < o->count; ++i) {
    const unsigned n = stateDim(o->states[i]);
    if (n < 1 || n > kSmallDim) return false;
  }
  return true;
}

// b may join the run that a (batchable) starts.
bool sameRun(const Sumo_Obs *a, const Sumo_Obs *b) {
  if (b->batch_fn != a->batch_fn || b->type != a->type || b->count != a->count || b->numeric_jacobians ||
      !b->diagonal_N || !b->N_diagonal)
    return false;
  for (int i = 0; i < a->count; ++i)
    if (b->states[i] != a->states[i]) return false;
  return true;
}

// Calls one(o) for every qualifying observation of [begin, end) that is not batched and run(obs, n)
// for every run of batched ones, in list order.
// forEachRun over obs[0, n), qualifying observations in list order: a run also ends where the
// list holds another observation between two of them.
template <class One, class Run>
bool forEachRunIn(Sumo_Obs *const *obs, size_t n, One &&one, Run &&run) {
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < n && i < kAhead; ++i) prefetchRecord(obs[i]);
  size_t asked = kAhead;
  auto ahead = [&](size_t upTo) {
    for (; asked < n && asked < upTo + kAhead; ++asked) prefetchRecord(obs[asked]);
  };
  for (size_t i = 0; i < n;) {
    ahead(i);
    Sumo_Obs *o = obs[i];
    if (!batchable(o)) {
      if (!one(o)) return false;
      ++i;
      continue;
    }
    size_t j = i + 1;
    for (; j < n && j - i < kRunObservations && obs[j - 1]->list_next == obs[j] && sameRun(o, obs[j]); ++j) ahead(j);
    if (!run(obs + i, unsigned(j - i))) return false;
    i = j;
  }
  return true;
}

template <class One, class Run>
bool forEachRun(Sumo_Obs *begin, Sumo_Obs *end, One &&one, Run &&run) {
  Sumo_Obs *buffer[kRunObservations];
  for (Sumo_Obs *o = begin; o && o != end;) {
    if (!obsQualifies(o)) {
      o = o->list_next;
      continue;
    }
    if (!batchable(o)) {
      if (!one(o)) return false;
      o = o->list_next;
      continue;
    }
    unsigned n = 0;
    Sumo_Obs *p = o;
    for (; p && p != end && n < kRunObservations && sameRun(o, p); p = p->list_next) buffer[n++] = p;
    if (!run(buffer, n)) return false;
    o = p;
  }
  return true;
}

// What the passes read of a run's observations, in arrays: the n + 1 row offsets (from 0), the
// largest member's rows, the members' kind, per row the measurement and the weight, per member the
// robust constants and (null: write every one) the outlier flags last written to the records.
struct RunView {
  const unsigned *offset;
  unsigned maxRows;
  int type;
  const double *z, *d;
  const RunRobust *robust;
  unsigned char *outlier;
  Sumo_RunCache **cache;  // where the run's cache is kept; null: on its first observation only
  Sumo_BatchFunc batch;   // the members' batched function, states and their count
  Sumo_StateVector *const *states;
  unsigned count;
  bool flat = false;  // d is the share's one repeated weight
  // A piece of a longer kept run (an elimination's run cut at a group's end): that run's cache,
  // found to hold its rows at the present values before the jobs, and its rows in all. offset, z,
  // d and robust then index the whole run's rows from the piece's first member.
  const Sumo_RunCache *whole = nullptr;
  size_t wholeRows = 0;
};

// Appends the packed data of run[0, n) to the arrays (offsets from 0; robust and outlier entries
// per member). May throw std::bad_alloc.
// d null: the weights are not wanted.
void packRun(Sumo_Obs *const *run, unsigned n, std::vector<unsigned> &offsets, std::vector<double> &z,
             std::vector<double> *d, std::vector<RunRobust> &robust, unsigned &maxRows) {
  unsigned at = 0;
  maxRows = 0;
  offsets.push_back(0);
  for (unsigned i = 0; i < n; ++i) {
    const Sumo_Obs *o = run[i];
    const unsigned r = vRows(&o->z.values);
    const double *zo = vData(&o->z.values);
    z.insert(z.end(), zo, zo + r);
    if (d) d->insert(d->end(), o->N_diagonal, o->N_diagonal + r);
    robust.push_back(RunRobust{o->a, o->t, o->c});
    at += r;
    offsets.push_back(at);
    maxRows = std::max(maxRows, r);
  }
}

// The view of a run listed by no share (elimination, the serial residual), packed into this
// thread's scratch arrays. May throw std::bad_alloc.
RunView gatherRun(Sumo_Obs *const *run, unsigned n) {
  thread_local std::vector<unsigned> offsets;
  thread_local std::vector<double> z, d;
  thread_local std::vector<RunRobust> robust;
  offsets.clear();
  z.clear();
  d.clear();
  robust.clear();
  unsigned maxRows = 0;
  packRun(run, n, offsets, z, &d, robust, maxRows);
  return RunView{offsets.data(),  maxRows, run[0]->type,   z.data(),
                 d.data(),        robust.data(), nullptr, nullptr,
                 run[0]->batch_fn, run[0]->states, (unsigned)run[0]->count};
}

RunView keptView(ShareRuns &runs, RunStep &step) {
  return RunView{runs.offsets.data() + step.offsets, step.maxRows, step.type, runs.z.data() + step.rows,
                 step.flat ? runs.flat.data() : runs.d.data() + step.weights, runs.robust.data() + step.first,
                 runs.outlier.data() + step.first, &step.cache, step.batch, step.states, step.count, step.flat};
}

// Every weight of run[0, n) has the bits of w (the first one's first when have is false, then set).
// The members of one call of bSumoObsHScaledMany share one array: each distinct one is read once.
bool flatWeights(Sumo_Obs *const *run, unsigned n, double &w, bool &have) {
  const double *checked = nullptr;
  unsigned checkedRows = 0;
  uint64_t bits = 0;
  for (unsigned i = 0; i < n; ++i) {
    const Sumo_Obs *o = run[i];
    const double *nd = o->N_diagonal;
    const unsigned r = vRows(&o->z.values);
    if (nd == checked && r <= checkedRows) continue;
    if (!have) {
      w = nd[0];
      have = true;
    }
    std::memcpy(&bits, &w, sizeof bits);
    uint64_t diff = 0;
    for (unsigned k = 0; k < r; ++k) {
      uint64_t x;
      std::memcpy(&x, &nd[k], sizeof x);
      diff |= x ^ bits;
    }
    if (diff) return false;
    checked = nd;
    checkedRows = r;
  }
  return true;
}

void prefetchRunCache(const Sumo_RunCache *c);

// forEachRun over a share's kept runs, each with its packed data. The next run's cache record is
// asked for while this one is evaluated: the level's other runs have evicted it, and its key, state
// values and costs are read and written first thing.
template <class One, class Run>
bool forEachKeptRun(ShareRuns &runs, One &&one, Run &&run) {
  Sumo_Obs *const *members = runs.members.data();
  RunStep *steps = runs.steps.data();
  const size_t count = runs.steps.size();
  if (count) prefetchRunCache(steps[0].cache);
  for (size_t k = 0; k < count; ++k) {
    RunStep &step = steps[k];
    if (k + 1 < count) prefetchRunCache(steps[k + 1].cache);
    if (!(step.n ? run(members + step.first, step.n, keptView(runs, step)) : one(members[step.first]))) return false;
  }
  return true;
}

// Member q's robust decision into its record, which is written only when the decision is not the
// one last written there.
inline void writeOutlier(const RunView &view, unsigned q, Sumo_Obs *o, bool downweighted) {
  const unsigned char flag = downweighted ? 1 : 0;
  if (view.outlier) {
    if (view.outlier[q] == flag) return;
    view.outlier[q] = flag;
  }
  o->outlier = flag;
}

// writeOutlier for members [from, to): eight at a time where none changes, as in most passes.
inline void writeOutliers(const RunView &view, Sumo_Obs *const *run, unsigned from, unsigned to,
                          const bool *downweighted) {
  unsigned q = from;
  if (const unsigned char *seen = view.outlier) {
    static_assert(sizeof(bool) == 1, "flags compared as bytes");
    for (; q + 8 <= to; q += 8) {
      uint64_t now, before;
      std::memcpy(&now, downweighted + q, sizeof now);
      std::memcpy(&before, seen + q, sizeof before);
      if (now == before) continue;
      for (unsigned k = q; k < q + 8; ++k) writeOutlier(view, k, run[k], downweighted[k]);
    }
  }
  for (; q < to; ++q) writeOutlier(view, q, run[q], downweighted[q]);
}

// Member q was evaluated alone, which wrote its record's flag.
inline void outlierUnknown(const RunView &view, unsigned q) {
  if (view.outlier) view.outlier[q] = 2;
}

// The rows of one run: the layout of the workspace's batch buffer.
// Set by evaluateRunRows (not cleared here: a pass makes one a run).
struct RunRows {
  const unsigned *offset;  // the run's n + 1 row offsets
  unsigned maxRows;
  unsigned dim[2], stride[2];
  double *h, *v, *w, *J[2], *wt[2];
  Sumo_RunCache *cache;  // where h and J lie, when in the run's cache
};

}  // namespace

// The rows of a run at the state values they were evaluated at, kept on the run's first
// observation: the residual of an accepted step gives the next build its rows, so that the pixels
// are not sampled twice at the same values.
struct alignas(64) Sumo_RunCache {
  // What every pass reads first, on the record's first two lines: the key of the rows and of the plan.
  Sumo_RunCache *chain;  // the optimiser's next cache (Sumo::run_caches)
  size_t capacity;  // doubles at data
  double *data;     // h, then each state's Jacobian rows
  // The run: its first observation, length and the optimiser's layout_version, which together fix
  // its members (a run is consecutive in the active list, which no change leaves at one version).
  Sumo_Obs *first;
  unsigned long long layout;
  unsigned n;       // observations; 0 while nothing is kept
  unsigned dim[2];
  // The members' costs on these rows (cost below) were kept by a residual pass.
  bool costsKept;
  bool ownsData;  // data was allocated for this cache alone (else it lies in a Sumo_RunBlock)
  // The batched function's plan and the run, function and layout it was made for (the same rule
  // as the rows': first, n and layout fix the members).
  Sumo_Obs *planFirst;
  unsigned long long planLayout;
  Sumo_BatchFunc planFn;
  unsigned planN;
  Sumo_BatchPlan plan;
  double x[2][kSmallDim];  // the state values the rows were evaluated at
  // The members' costs on these rows, as the cost kernel gave them to a residual pass, for the
  // build at the same values (z and d are fixed with the layout, so the rows fix the costs).
  double cost[kRunObservations];
};

// The caches of the runs one listing of a share lacked, carved from one allocation: the headers
// (heads of them, after this one) then each one's rows, 64-byte aligned. A cache made alone is
// chained on Sumo::run_caches instead.
struct alignas(64) Sumo_RunBlock {
  Sumo_RunBlock *next;
  size_t heads;
  size_t bytes;    // allocated
  unsigned place;  // of the job that carved it
};

namespace {

void prefetchRunCache(const Sumo_RunCache *c) {
  if (!c) return;
  for (size_t b = 0; b < sizeof(Sumo_RunCache); b += 64) __builtin_prefetch(reinterpret_cast<const char *>(c) + b);
}

}  // namespace

namespace {

// A cache's own parts: its plan, and its rows unless a listing carved them.
void freeParts(Sumo_RunCache &c) {
  std::free(c.plan.data);
  if (c.ownsData) std::free(c.data);
}

Sumo_RunCache *blockHeads(Sumo_RunBlock *b) { return reinterpret_cast<Sumo_RunCache *>(b + 1); }

void freeBlock(Sumo_RunBlock *b) {
  Sumo_RunCache *c = blockHeads(b);
  for (size_t k = 0; k < b->heads; ++k) freeParts(c[k]);
  std::free(b);
}

// The blocks of released optimisers, kept per job place with their caches' plans, so that a
// level's first pass carves its caches from lines and pages its thread wrote last, frees nothing
// of another thread's and leaves the release no frees across threads. A block is taken again by
// the listing of the same place, which first frees what its old caches held and it does not reuse.
PlaceStore &blockStore() {
  static PlaceStore *store = new PlaceStore(kRunBlocksKept);
  return *store;
}

Sumo_RunBlock *takeBlock(unsigned place) { return static_cast<Sumo_RunBlock *>(blockStore().take(place)); }

// Keeps the block for its place, or frees it (of another size, or the store is full).
void giveBack(Sumo_RunBlock *b) {
  if (b->bytes == kRunBlockBytes && blockStore().give(b->place, b)) return;
  freeBlock(b);
}

}  // namespace

size_t sumo_detail::keptRunBlocks(unsigned place) { return blockStore().kept(place); }

size_t sumo_detail::keptRunBlocks() { return blockStore().kept(); }

void sumo_detail::freeRunCaches(Sumo *sumo) {
  for (Sumo_RunCache *c = sumo->run_caches; c;) {
    Sumo_RunCache *next = c->chain;
    freeParts(*c);
    std::free(c);
    c = next;
  }
  sumo->run_caches = nullptr;
  for (Sumo_RunBlock *b = sumo->run_blocks; b;) {
    Sumo_RunBlock *next = b->next;
    giveBack(b);
    b = next;
  }
  sumo->run_blocks = nullptr;
}

namespace {

// The cache of the run that run[0] starts, with room for `need` doubles; null when it cannot be
// made (the run is then evaluated into the workspace).
Sumo_RunCache *runCache(Sumo *sumo, Sumo_Obs *first, size_t need) {
  Sumo_RunCache *c = first->batch_cache;
  if (!c) {
    c = static_cast<Sumo_RunCache *>(std::aligned_alloc(alignof(Sumo_RunCache), sizeof(Sumo_RunCache)));
    if (!c) return nullptr;
    std::memset(static_cast<void *>(c), 0, sizeof(Sumo_RunCache));
    c->ownsData = true;
    first->batch_cache = c;
    // Several threads make their runs' caches at once.
    c->chain = __atomic_load_n(&sumo->run_caches, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&sumo->run_caches, &c->chain, c, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
    }
  }
  if (c->capacity < need) {
    c->n = 0;
    // Rows carved from a block stay there (released with it).
    auto *mem = static_cast<double *>(std::realloc(c->ownsData ? c->data : nullptr, sizeof(double) * need));
    if (!mem) return nullptr;
    c->data = mem;
    c->capacity = need;
    c->ownsData = true;
  }
  return c;
}

// The doubles a run's cache holds (evaluateRunRows' layout): per row h, then each state's Jacobian
// row of its dimension rounded up to even.
size_t runCacheDoubles(Sumo_StateVector *const *states, unsigned count, size_t rows) {
  size_t perRow = 0;
  for (unsigned i = 0; i < count; ++i) perRow += (stateDim(states[i]) + 1) & ~1u;
  return rows * (1 + perRow);
}

// The same bits (a value set to -0 over +0, or to another NaN, is a change).
inline bool sameBits(const double *a, const double *b, unsigned n) {
  uint64_t diff = 0;
  for (unsigned k = 0; k < n; ++k) {
    uint64_t x, y;
    std::memcpy(&x, &a[k], sizeof x);
    std::memcpy(&y, &b[k], sizeof y);
    diff |= x ^ y;
  }
  return diff == 0;
}

// The cache holds this run's rows at the states' present values (compared whole: whoever set a
// value, the rows of other values are not these).
// states: the run's count states, of sizes dim.
bool cacheHolds(const Sumo_RunCache *c, const Sumo *sumo, const Sumo_Obs *first, unsigned n,
                Sumo_StateVector *const *states, unsigned count, const unsigned *dim) {
  if (c->n != n || c->first != first || c->layout != sumo->layout_version) return false;
  for (unsigned i = 0; i < count; ++i)
    if (c->dim[i] != dim[i] || !sameBits(c->x[i], vData(&states[i]->x.values), dim[i])) return false;
  return true;
}

// cacheHolds for states whose sizes are still to be read.
bool cacheHoldsAt(const Sumo_RunCache *c, const Sumo *sumo, const Sumo_Obs *first, unsigned n,
                  Sumo_StateVector *const *states, unsigned count) {
  unsigned dim[2] = {};
  for (unsigned i = 0; i < count; ++i) dim[i] = stateDim(states[i]);
  return cacheHolds(c, sumo, first, n, states, count, dim);
}

// The workspace's row buffer grown to at least need doubles; false when it cannot grow.
bool batchRows(Sumo_Workspace *ws, size_t need) {
  if (ws->batch_capacity >= need) return true;
  auto *mem = static_cast<double *>(std::realloc(ws->batch_rows, sizeof(double) * need));
  if (!mem) return false;
  ws->batch_rows = mem;
  ws->batch_capacity = need;
  return true;
}

// Sizes the run's rows and evaluates them through the batched function (or finds them in the
// run's cache); false when it declines (or a buffer cannot grow, which the one-at-a-time path then
// reports). The Jacobians are formed whenever the rows can be kept, for the next build.
bool evaluateRunRows(Sumo *sumo, Sumo_Workspace *ws, Sumo_Obs *const *run, unsigned n, const RunView &view,
                     bool jacobians, RunRows &rr) {
  const unsigned count = view.count;
  rr.offset = view.offset;
  rr.maxRows = view.maxRows;
  rr.cache = nullptr;
  rr.dim[1] = rr.stride[1] = 0;  // for one state
  rr.J[1] = rr.wt[1] = nullptr;
  size_t perRow = 0;
  for (unsigned i = 0; i < count; ++i) {
    rr.dim[i] = stateDim(view.states[i]);
    rr.stride[i] = (rr.dim[i] + 1) & ~1u;
    perRow += rr.stride[i];
  }
  // The residuals and weights rounded up to eight rows, which the kernels store whole.
  const size_t M = rr.maxRows, M8 = (M + 7) & ~size_t(7);
  if (view.whole) {  // read only: other jobs may read the same cache at once
    if (!batchRows(ws, 2 * M8 + M * perRow)) return false;
    double *p = ws->batch_rows;
    rr.v = p, p += M8;
    rr.w = p, p += M8;
    for (unsigned i = 0; i < count; ++i) rr.wt[i] = p, p += M * rr.stride[i];
    double *q = view.whole->data;
    rr.h = q, q += view.wholeRows;
    for (unsigned i = 0; i < count; ++i) rr.J[i] = q, q += view.wholeRows * rr.stride[i];
    return true;
  }
  const size_t R = rr.offset[n], rows = runCacheDoubles(view.states, count, R);
  Sumo_RunCache *cache = view.cache && *view.cache ? *view.cache : runCache(sumo, run[0], rows);
  if (cache && cache->capacity < rows) cache = runCache(sumo, run[0], rows);
  if (view.cache) *view.cache = cache;
  if (!batchRows(ws, 2 * M8 + M * perRow + (cache ? 0 : rows))) return false;
  double *p = ws->batch_rows;
  rr.v = p, p += M8;
  rr.w = p, p += M8;
  for (unsigned i = 0; i < count; ++i) rr.wt[i] = p, p += M * rr.stride[i];
  double *q = cache ? cache->data : p;
  rr.h = q, q += R;
  for (unsigned i = 0; i < count; ++i) rr.J[i] = q, q += R * rr.stride[i];
  rr.cache = cache;
  if (cache && cacheHolds(cache, sumo, run[0], n, view.states, view.count, rr.dim)) return true;
  const bool formJ = jacobians || cache;
  Sumo_BatchRows batch{rr.offset, rr.h, {formJ ? rr.J[0] : nullptr, formJ ? rr.J[1] : nullptr},
                       {rr.stride[0], rr.stride[1]}, nullptr, view.states, (int)count};
  if (cache) {
    if (cache->planFirst != run[0] || cache->planN != n || cache->planLayout != sumo->layout_version ||
        cache->planFn != view.batch) {
      cache->plan.valid = false;
      cache->planFirst = run[0];
      cache->planN = n;
      cache->planLayout = sumo->layout_version;
      cache->planFn = view.batch;
    }
    batch.plan = &cache->plan;
  }
  const bool ok = view.batch(sumo, run, n, &batch) != GAN_FALSE;
  if (cache) {
    cache->n = ok ? n : 0;
    cache->costsKept = false;
    cache->first = run[0];
    cache->layout = sumo->layout_version;
    for (unsigned i = 0; i < count; ++i) {
      cache->dim[i] = rr.dim[i];
      std::memcpy(cache->x[i], vData(&view.states[i]->x.values), sizeof(double) * rr.dim[i]);
    }
  }
  return ok;
}

// Asks for the run's robust constants, which the decisions read after the rows are evaluated: the
// level's other runs have evicted them, and the evaluation hides the wait.
inline void prefetchRobust(const RunView &view, unsigned n) {
  const char *p = reinterpret_cast<const char *>(view.robust);
  for (size_t b = 0; b < sizeof(RunRobust) * n; b += 64) __builtin_prefetch(p + b);
}

// Asks for the run's measurements and weights, which the residual pass's costs read after the
// rows are evaluated.
inline void prefetchRows(const RunView &view, unsigned n) {
  const size_t rows = view.offset[n];
  for (size_t k = 0; k < rows; k += 8) __builtin_prefetch(view.z + k);
  if (!view.flat)  // else a few lines every run reads
    for (size_t k = 0; k < rows; k += 8) __builtin_prefetch(view.d + k);
}

// v^T N v over r rows with quadForm's full products (v: scratch for r), where the kernels' sum is
// not finite.
double fullCost(const Sumo_Obs *o, const double *z, const double *h, unsigned r, double *v) {
  for (unsigned k = 0; k < r; ++k) v[k] = z[k] - h[k];
  return quadForm(&o->N, v, r, true);
}

// v^T N v over r rows (N's diagonal d) with the kernels' sums (the build's outlier test and the
// residual pass see the same cost); quadForm's full products where it is not finite. v (room for r
// rounded up to eight) receives z - h.
double residualRows(const Sumo_Obs *o, const double *z, const double *d, const double *h, unsigned r, double *v) {
  static const CostKernel cost = costKernel();
  const double e = cost(z, h, d, r, v);
  return std::isfinite(e) ? e : fullCost(o, z, h, r, v);
}

// What the build's kernel takes of member q.
inline KernelObs kernelObs(const RunView &view, unsigned q) {
  const unsigned first = view.offset[q];
  return KernelObs{view.z + first, view.d + first, view.type == SUMO_OBS_H_ROBUST ? view.robust[q].t : HUGE_VAL,
                   view.robust[q].a};
}

// Adds the information of a run to the base layer (base_flag), the working layer (slot < 0) or a
// thread's accumulators, as bSumoObsEvaluate does for each of its observations.
bool buildRun(Sumo *sumo, Sumo_Workspace *ws, Sumo_Obs *const *run, unsigned n, const RunView &view, int vector_flag,
              int base_flag, int slot) {
  static const char *fn = "bSumoObsEvaluate";
  auto oneByOne = [&](unsigned from) {
    for (unsigned i = from; i < n; ++i) {
      if (vector_flag) outlierUnknown(view, i);
      if (!evaluateObs(sumo, ws, run[i], vector_flag, base_flag, slot)) return false;
    }
    return true;
  };
  if (slot >= 0 && (unsigned)slot >= sumo->thread_count) {
    SUMO_FRESH(fn, 32);
    return false;
  }
  RunRows rr;
  prefetchRobust(view, n);
  if (!evaluateRunRows(sumo, ws, run, n, view, true, rr)) return oneByOne(0);
  const unsigned count = view.count;
  Gan_SquMatrix *A[2] = {nullptr, nullptr};
  Gan_Vector *b[2] = {nullptr, nullptr};
  for (unsigned i = 0; i < count; ++i) {
    Sumo_StateVector *s = view.states[i];
    A[i] = base_flag ? &s->A : slot < 0 ? &s->Awork : &s->thread_info[slot].A;
    b[i] = base_flag ? &s->b : slot < 0 ? &s->bwork : &s->thread_info[slot].b;
    if (sSizeOf(A[i]) != rr.dim[i] || vRows(b[i]) != rr.dim[i]) {
      SUMO_FRESH(fn, 7);
      return false;
    }
  }
  // The cross block, between the lower- and higher-numbered state.
  unsigned li = 0, hi = 1;
  double *y = nullptr;
  if (count == 2) {
    if (view.states[0]->index > view.states[1]->index) std::swap(li, hi);
    Sumo_Offdiag *B = nullptr;
    if (!bSumoOffdiagSearchGen(sumo, view.states[li], view.states[hi], slot < 0, nullptr, &B)) {
      SUMO_ADD(fn, 1);
      return false;
    }
    Gan_Matrix *Ydst = !B ? nullptr : base_flag ? &B->Y : slot < 0 ? &B->Ywork : &B->thread_Y[slot];
    if (!Ydst || mRows(Ydst) != rr.dim[li] || mCols(Ydst) != rr.dim[hi]) {
      SUMO_FRESH(fn, 7);
      return false;
    }
    y = mData(Ydst);
  }
  const unsigned nl = rr.dim[li], nh = rr.dim[hi];
  // The fixed-size kernel where the second state (an illumination) is numbered below the first.
  const InformationKernel kernel =
      count == 1 ? informationKernel(rr.dim[0], 0) : li == 1 ? informationKernel(rr.dim[0], rr.dim[1]) : InformationKernel{};
  if (kernel) {
    KernelObs obs[kRunObservations];
    bool downweighted[kRunObservations];
    for (unsigned q = 0; q < n; ++q) obs[q] = kernelObs(view, q);
    // A residual pass on these rows left their costs: the decisions take them.
    const double *costs = rr.cache && rr.cache->costsKept ? rr.cache->cost : nullptr;
    const KernelRun rows{obs, rr.offset, n, rr.h, rr.J[0], rr.J[1], vector_flag != 0, downweighted, costs};
    const KernelSums sums{A[0]->data, vData(b[0]), count == 2 ? A[1]->data : nullptr,
                          count == 2 ? vData(b[1]) : nullptr, y};
    for (unsigned q = 0;;) {
      const unsigned stop = kernel.add(rows, q, sums);
      if (vector_flag && view.type == SUMO_OBS_H_ROBUST)
        writeOutliers(view, run, q, stop, downweighted);
      if (stop == n) return true;
      // An infinity or NaN: the full products of the one-at-a-time path, into the destinations.
      if (vector_flag) outlierUnknown(view, stop);
      if (!evaluateObs(sumo, ws, run[stop], vector_flag, base_flag, slot)) return false;
      q = stop + 1;
    }
  }
  for (unsigned q = 0; q < n; ++q) {
    Sumo_Obs *o = run[q];
    const unsigned first = rr.offset[q], r = rr.offset[q + 1] - first;
    const double *h = rr.h + first;
    const double *jt[2] = {nullptr, nullptr};
    for (unsigned i = 0; i < count; ++i) jt[i] = rr.J[i] + (size_t)first * rr.stride[i];
    const double *z = view.z + first, *d = view.d + first;
    const RunRobust &rc = view.robust[q];
    const double *v = h;
    bool downweighted = false;
    if (vector_flag) {
      const double e = residualRows(o, z, d, h, r, rr.v);
      v = rr.v;
      if (view.type == SUMO_OBS_H_ROBUST) {
        downweighted = e > rc.t;
        writeOutlier(view, q, o, downweighted);
      }
    }
    for (unsigned k = 0; k < r; ++k) rr.w[k] = downweighted ? d[k] / rc.a : d[k];
    bool finite = true;
    for (unsigned i = 0; i < count && finite; ++i)
      finite = weighRows(rr.w, jt[i], r, rr.dim[i], rr.stride[i], rr.wt[i]);
    if (!finite) {  // the full products of the one-at-a-time path
      if (vector_flag) outlierUnknown(view, q);
      if (!evaluateObs(sumo, ws, o, vector_flag, base_flag, slot)) return false;
      continue;
    }
    addSmallInformationRows(rr.wt[0], jt[0], v, r, rr.dim[0], vector_flag != 0, A[0]->data, vData(b[0]));
    if (count == 2) {
      double m[kSmallDim * kSmallDim];
      atbRows(rr.wt[li], jt[hi], rr.stride[hi], r, nl, nh, m);
      for (size_t k = 0, e = (size_t)nl * nh; k < e; ++k) y[k] += m[k];
      addSmallInformationRows(rr.wt[1], jt[1], v, r, rr.dim[1], vector_flag != 0, A[1]->data, vData(b[1]));
    }
  }
  return true;
}

// Adds the residuals of a run to total, in order, as dSumoObsComputeResidual gives them.
bool residualRun(Sumo *sumo, Sumo_Workspace *ws, Sumo_Obs *const *run, unsigned n, const RunView &view,
                 double &total) {
  RunRows rr;
  prefetchRobust(view, n);
  prefetchRows(view, n);
  const bool batched = evaluateRunRows(sumo, ws, run, n, view, false, rr);
  const bool robust = view.type == SUMO_OBS_H_ROBUST;
  // The kernels' costs, kept in the run's cache for the build at these values.
  static const CostsKernel costs = costsKernel();
  double local[kRunObservations];
  double *kept = rr.cache ? rr.cache->cost : local;
  if (batched) costs(view.z, rr.h, view.d, view.offset, n, kept);
  double sum = total;  // in a register: the flags' stores could alias total
  unsigned q = 0;
  if (batched && robust && view.outlier) {
    // The members' decisions follow the pixels, which no branch predicts: each takes the
    // down-weighted cost or the cost by a select, and the flags change rarely from pass to pass.
    const RunRobust *rc = view.robust;
    unsigned char *seen = view.outlier;
    for (; q < n; ++q) {
      double e = kept[q];
      if (!std::isfinite(e)) break;
#if defined(__SSE2__)
      // By masks: the compiler turns a select of doubles back into a branch.
      const __m128d ev = _mm_set_sd(e);
      const __m128d beyond = _mm_cmpnle_sd(ev, _mm_set_sd(rc[q].t));
      const __m128d down = _mm_add_sd(_mm_div_sd(ev, _mm_set_sd(rc[q].a)), _mm_set_sd(rc[q].c));
      e = _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(beyond, down), _mm_andnot_pd(beyond, ev)));
      const unsigned char flag = (unsigned char)(_mm_movemask_pd(beyond) & 1);
#else
      const bool beyond = !(e <= rc[q].t);
      if (beyond) e = e / rc[q].a + rc[q].c;
      const unsigned char flag = beyond ? 1 : 0;
#endif
      if (seen[q] != flag) {
        seen[q] = flag;
        run[q]->outlier = flag;
      }
      sum += e;
    }
  }
  for (; q < n; ++q) {
    Sumo_Obs *o = run[q];
    double e = kLargest;
    if (batched) {
      const unsigned first = view.offset[q], r = view.offset[q + 1] - first;
      e = kept[q];
      if (!std::isfinite(e)) e = fullCost(o, view.z + first, rr.h + first, r, rr.v);
    }
    if (!batched || !std::isfinite(e)) {
      outlierUnknown(view, q);
      e = residualOne(sumo, ws, o);  // reports the failure
      if (e == kLargest) {
        total = sum;
        return false;
      }
    } else if (robust) {
      const RunRobust &rc = view.robust[q];
      const bool beyond = !(e <= rc.t);
      writeOutlier(view, q, o, beyond);
      if (beyond) e = e / rc.a + rc.c;
    }
    sum += e;
  }
  total = sum;
  if (batched && rr.cache) rr.cache->costsKept = true;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Splitting the active list into T shares and running one job per share.

void sumo_detail::splitActive(Sumo *sumo, unsigned T, std::vector<Share> &shares,
                              std::vector<Sumo_Obs *> &qualifying) {
  shares.assign(T, Share{});
  shares[0].begin = sumo->active;
  const ListMirror *m = listMirror(sumo, false);
  if (T == 1 && !m) return;  // the whole list: no need to walk it
  // The qualifying observations and their rows, from the mirror (a stretch's records qualify
  // together) or else from one walk of the (cache-unfriendly) list.
  thread_local std::vector<unsigned> rows;
  qualifying.clear();
  rows.clear();
  if (m) {
    qualifying.reserve(m->obs.size());
    rows.reserve(m->obs.size());
    for (size_t k = m->stretches.size(); k-- > 0;) {
      const ObsStretch &st = m->stretches[k];
      if (!obsQualifies(m->obs[st.begin])) continue;
      // Whole stretches, newest first (the element-wise appends cost more than the reads).
      qualifying.insert(qualifying.end(), m->obs.rend() - (st.begin + st.n), m->obs.rend() - st.begin);
      rows.insert(rows.end(), m->rows.rend() - (st.begin + st.n), m->rows.rend() - st.begin);
    }
  } else {
    for (Sumo_Obs *o = sumo->active; o; o = o->list_next)
      if (obsQualifies(o)) {
        qualifying.push_back(o);
        rows.push_back(vRows(&o->z.values));
      }
  }
  // Cut by rows, the work of a pass: share i starts at the first observation with at least
  // R i / T rows before it.
  unsigned long long R = 0;
  for (unsigned r : rows) R += r;
  unsigned long long before = 0;
  unsigned next = 0;  // next boundary
  unsigned long long at = R / T;  // the rows before the next boundary (a division per share only)
  for (size_t q = 0; q < qualifying.size() && next + 1 < T; ++q) {
    while (next + 1 < T && before >= at) {
      shares[next].end = qualifying[q];
      shares[next].count = q - shares[next].first;
      shares[next].rows = before - shares[next].rows;  // the rows before it until now
      ++next;
      shares[next].begin = qualifying[q];
      shares[next].first = q;
      shares[next].rows = before;
      at = R * (next + 1) / T;
    }
    before += rows[q];
  }
  shares[next].count = qualifying.size() - shares[next].first;
  shares[next].rows = R - shares[next].rows;
  for (unsigned t = 0; t <= next; ++t) shares[t].qualifying = qualifying.data();
  // The shares after the last boundary have no work (and no begin).
}

void sumo_detail::splitRuns(const Share &share, ShareRuns &runs) {
  runs.members.clear();
  runs.steps.clear();
  runs.offsets.clear();
  runs.z.clear();
  runs.d.clear();
  runs.robust.clear();
  runs.flat.clear();
  runs.rows = 0;
  double flatWeight = 0.0;
  bool haveFlat = false;
  size_t flatRows = 0;
  // Sized once from the share's counts (an offset per member and run at most; the steps, a run's
  // for many members, are few).
  if (share.qualifying) {
    runs.members.reserve(share.count);
    runs.offsets.reserve(2 * share.count);
    runs.robust.reserve(share.count);
    runs.z.reserve(share.rows);
    runs.d.reserve(share.rows);
  }
  auto one = [&](Sumo_Obs *o) {
    runs.steps.push_back(RunStep{(unsigned)runs.members.size(), 0, 0, 0, 0, o->type, nullptr, nullptr, 0, {}});
    runs.members.push_back(o);
    runs.robust.push_back(RunRobust{0.0, 0.0, 0.0});
    runs.rows += vRows(&o->z.values);
    return true;
  };
  auto many = [&](Sumo_Obs *const *run, unsigned n) {
    RunStep step{(unsigned)runs.members.size(), n, (unsigned)runs.offsets.size(), 0, runs.z.size(), run[0]->type,
                 run[0]->batch_cache, run[0]->batch_fn, (unsigned)run[0]->count, {}};
    for (unsigned i = 0; i < step.count; ++i) step.states[i] = run[0]->states[i];
    step.flat = flatWeights(run, n, flatWeight, haveFlat);
    step.weights = runs.d.size();
    packRun(run, n, runs.offsets, runs.z, step.flat ? nullptr : &runs.d, runs.robust, step.maxRows);
    if (step.flat) flatRows = std::max<size_t>(flatRows, runs.offsets.back());
    runs.steps.push_back(step);
    runs.members.insert(runs.members.end(), run, run + n);
    return true;
  };
  if (share.qualifying) (void)forEachRunIn(share.qualifying + share.first, share.count, one, many);
  else (void)forEachRun(share.begin, share.end, one, many);
  runs.outlier.assign(runs.members.size(), 2);
  // Rounded up to eight rows, as far as the kernels read the rows of a run.
  if (haveFlat) runs.flat.assign((flatRows + 7) & ~size_t(7), flatWeight);
  runs.rows += runs.z.size();
}

namespace {

// The doubles of rows a listed run wants carved for it: 0 when it is evaluated alone or its
// cache holds its rows already.
size_t carvedDoubles(const ShareRuns &runs, const RunStep &step) {
  if (!step.n) return 0;
  const size_t need = runCacheDoubles(step.states, step.count, runs.offsets[step.offsets + step.n]);
  return step.cache && step.cache->capacity >= need ? 0 : need;
}

// Gives the share's runs that have no cache, or one too small for their rows, a cache carved from
// a few blocks, on the thread that lists (and then evaluates) them: the release then frees a few
// blocks per listing instead of a header and rows per run, each made by another thread. A block
// stays under the size from which the usual allocators map requests afresh (and fault their pages
// in) until their thresholds adapt; a run larger than that has a block of its own. Runs left
// without one (a block could not be had) make their own when first evaluated.
void carveRunCaches(Sumo *sumo, ShareRuns &runs, unsigned place) {
  constexpr size_t kLine = 64 / sizeof(double);
  const auto rounded = [](size_t doubles) { return (doubles + kLine - 1) & ~(kLine - 1); };
  RunStep *steps = runs.steps.data();
  const size_t count = runs.steps.size();
  for (size_t k = 0; k < count;) {
    // Steps [k, end) fill the block.
    size_t heads = 0, doubles = 0, bytes = sizeof(Sumo_RunBlock), end = k;
    for (; end < count; ++end) {
      const size_t need = carvedDoubles(runs, steps[end]);
      if (!need) continue;
      const size_t more = (steps[end].cache ? 0 : sizeof(Sumo_RunCache)) + sizeof(double) * rounded(need);
      if (bytes > sizeof(Sumo_RunBlock) && bytes + more > kRunBlockBytes) break;
      heads += !steps[end].cache;
      doubles += rounded(need);
      bytes += more;
    }
    if (bytes == sizeof(Sumo_RunBlock)) break;  // none wants one
    // Every block of the usual size is made whole, so that the store can keep it for any listing.
    const bool usual = bytes <= kRunBlockBytes;
    Sumo_RunBlock *b = usual ? takeBlock(place) : nullptr;
    auto *head = b ? blockHeads(b) : nullptr;
    if (b) {
      // The old caches' rows made on their own go; their plans stay with the heads in the same
      // places (each rewritten before its first use), the others go.
      for (size_t h = 0; h < b->heads; ++h) {
        Sumo_RunCache &old = head[h];
        if (old.ownsData) std::free(old.data);
        if (h >= heads) std::free(old.plan.data);
      }
      for (size_t h = 0; h < heads; ++h) {
        const Sumo_BatchPlan plan = h < b->heads ? Sumo_BatchPlan{head[h].plan.data, head[h].plan.bytes, false}
                                                 : Sumo_BatchPlan{nullptr, 0, false};
        std::memset(static_cast<void *>(&head[h]), 0, sizeof(Sumo_RunCache));
        head[h].plan = plan;
      }
    } else {
      const size_t made = usual ? kRunBlockBytes : bytes;
      b = static_cast<Sumo_RunBlock *>(std::aligned_alloc(alignof(Sumo_RunBlock), made));
      if (!b) return;
      b->bytes = made;
      head = blockHeads(b);
      std::memset(static_cast<void *>(head), 0, sizeof(Sumo_RunCache) * heads);
    }
    b->heads = heads;
    b->place = place;
    b->next = __atomic_load_n(&sumo->run_blocks, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&sumo->run_blocks, &b->next, b, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
    }
    double *rows = reinterpret_cast<double *>(head + heads);
    for (; k < end; ++k) {
      RunStep &step = steps[k];
      const size_t need = carvedDoubles(runs, step);
      if (!need) continue;
      Sumo_RunCache *c = step.cache;
      if (!c) {
        c = head++;
        runs.members[step.first]->batch_cache = step.cache = c;
      } else if (c->ownsData) {
        std::free(c->data);
      }
      c->n = 0;
      c->ownsData = false;
      c->data = rows;
      c->capacity = need;
      rows += rounded(need);
    }
  }
}

// The share's runs listed and given their caches, by the job of place (its position on the pool).
void listRuns(Sumo *sumo, const Share &share, ShareRuns &runs, unsigned place) {
  splitRuns(share, runs);
  carveRunCaches(sumo, runs, place);
}

// The place on the pool (its position in the batch) of the job that takes stretch k of J of the
// active list, in list order: the last stretch first. The list holds the records made last first,
// and the pool runs job k where it ran job k of the batch that made them (the first on the calling
// thread, the k-th first on its k-th worker), so every listing, pass and elimination reads a stretch
// on the thread whose caches hold its records. No sum depends on which thread takes a stretch.
constexpr unsigned jobPlace(unsigned k, unsigned J) { return J - 1 - k; }

// One share's runs listed on a worker: the walk reads every record of the share, a serial part of
// a threaded level's first pass otherwise.
struct SplitJob {
  Sumo *sumo;
  const Share *share;
  ShareRuns *runs;
  unsigned place;
  bool ok;
};

Gan_Bool gbSplitRuns(void *arg) {
  auto *job = static_cast<SplitJob *>(arg);
  try {
    listRuns(job->sumo, *job->share, *job->runs, job->place);
    job->ok = true;
  } catch (const std::bad_alloc &) {
    job->ok = false;
  }
  return GAN_TRUE;
}

// The optimiser's share cache, walked again where it no longer holds (the runs only when wanted,
// the shares' runs listed on the pool when callbacks are given); null on failure.
Sumo_ShareCache *keptShares(Sumo *sumo, unsigned T, bool wantRuns, QuillonCallbackStruct *callbacks) {
  Sumo_ShareCache *c = shareCache(sumo);
  if (!c) return nullptr;
  if (!(c->valid && c->version == sumo->layout_version && c->shares.size() == T && sumo->indices_valid)) {
    c->valid = c->runsValid = false;
    try {
      splitActive(sumo, T, c->shares, c->qualifying);
    } catch (const std::bad_alloc &) {
      return nullptr;
    }
    c->version = sumo->layout_version;
    c->valid = sumo->indices_valid != 0;
  }
  if (!wantRuns || c->runsValid) return c;
  thread_local std::vector<SplitJob> jobs;
  thread_local std::vector<void *> args;
  try {
    c->runs.resize(T);
    jobs.resize(T);
    args.resize(T);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  for (unsigned t = 0; t < T; ++t) {
    jobs[t] = SplitJob{sumo, &c->shares[t], &c->runs[t], jobPlace(t, T), false};
    args[jobPlace(t, T)] = &jobs[t];
  }
  if (!runJobs(callbacks, T, gbSplitRuns, args.data(), "bSumoBuildInformationBlocksBranch", SUMO_SOURCE))
    return nullptr;
  for (unsigned t = 0; t < T; ++t)
    if (!jobs[t].ok) return nullptr;
  // Every flag is unknown again: nothing written outside the passes stays unseen.
  sumo->outlier_copies_stale = 0;
  c->runsValid = c->valid;
  return c;
}

}  // namespace

const std::vector<Share> *sumo_detail::activeShares(Sumo *sumo, unsigned T) {
  Sumo_ShareCache *c = keptShares(sumo, T, false, nullptr);
  return c ? &c->shares : nullptr;
}

const std::vector<Sumo_Obs *> *sumo_detail::activeQualifying(Sumo *sumo, unsigned T) {
  Sumo_ShareCache *c = T > 1 ? keptShares(sumo, T, false, nullptr) : nullptr;
  return c ? &c->qualifying : nullptr;
}

std::vector<ShareRuns> *sumo_detail::activeRuns(Sumo *sumo, unsigned T, QuillonCallbackStruct *callbacks) {
  Sumo_ShareCache *c = keptShares(sumo, T, true, callbacks);
  if (!c) return nullptr;
  if (sumo->outlier_copies_stale) {
    // A record's flag was written by an observation evaluated alone.
    for (ShareRuns &runs : c->runs) std::fill(runs.outlier.begin(), runs.outlier.end(), (unsigned char)2);
    sumo->outlier_copies_stale = 0;
  }
  return &c->runs;
}

void sumo_detail::freeShareCache(Sumo_ShareCache *cache) { delete cache; }

namespace {

// The calling thread's workspace, formed on its first use and kept for the thread's life, so that
// no iteration forms (and grows) workspaces of its own. Null when it cannot be formed.
Sumo_Workspace *threadWorkspace() {
  struct Held {
    Sumo_Workspace ws{};
    bool formed = false;
    ~Held() {
      if (formed) vWorkspaceFree(&ws);
    }
  };
  thread_local Held held;
  if (!held.formed) held.formed = pWorkspaceForm(&held.ws) != nullptr;
  return held.formed ? &held.ws : nullptr;
}

struct BuildJob;

// The job records of one build or residual pass and their helpers, kept by the calling thread
// from pass to pass so that an iteration allocates nothing once they have grown.
struct JobBuffers {
  std::vector<BuildJob> jobs;
  std::vector<void *> args;
  std::vector<double> sums;  // a residual pass's, one per share
};
JobBuffers &jobBuffers();

// Shares [begin, end) of a pass, each into its own slot (its thread accumulators, its residual
// sum): the sums are those of one job per share, however many shares a job takes.
struct BuildJob {
  Sumo *sumo;
  int update;
  std::vector<ShareRuns> *runs;
  unsigned begin, end;
  double *sums;
  const std::vector<Share> *split;  // given: the shares' runs are listed first (the layout's first pass)
  unsigned place;                   // the job's position on the pool
};

// The job's shares' runs listed where the pass lists them; false when they could not be.
bool listJobRuns(const BuildJob *job, const char *fn) {
  if (!job->split) return true;
  try {
    for (unsigned slot = job->begin; slot < job->end; ++slot)
      listRuns(job->sumo, (*job->split)[slot], (*job->runs)[slot], job->place);
  } catch (const std::bad_alloc &) {
    SUMO_FRESH(fn, 5);
    return false;
  }
  return true;
}

Gan_Bool gbBuildInformation(void *arg) {
  auto *job = static_cast<BuildJob *>(arg);
  Sumo_Workspace *ws = threadWorkspace();
  if (!ws) {
    SUMO_FRESH("gbBuildInformation", 5);
    return GAN_FALSE;
  }
  if (!listJobRuns(job, "gbBuildInformation")) return GAN_FALSE;
  for (unsigned slot = job->begin; slot < job->end; ++slot) {
    const bool ok = forEachKeptRun(
        (*job->runs)[slot],
        [&](Sumo_Obs *o) { return evaluateObs(job->sumo, ws, o, job->update, 0, (int)slot) != GAN_FALSE; },
        [&](Sumo_Obs *const *run, unsigned n, const RunView &view) {
          return buildRun(job->sumo, ws, run, n, view, job->update, 0, (int)slot);
        });
    if (!ok) {
      SUMO_ADD("gbBuildInformation", 1);
      return GAN_FALSE;
    }
  }
  return GAN_TRUE;
}

Gan_Bool gbComputeResidual(void *arg) {
  auto *job = static_cast<BuildJob *>(arg);
  for (unsigned t = job->begin; t < job->end; ++t) job->sums[t] = kLargest;
  Sumo_Workspace *ws = threadWorkspace();
  if (!ws) {
    SUMO_FRESH("gbComputeResidual", 5);
    return GAN_FALSE;
  }
  if (!listJobRuns(job, "gbComputeResidual")) return GAN_FALSE;
  for (unsigned t = job->begin; t < job->end; ++t) {
    double sum = 0.0;
    const bool ok = forEachKeptRun(
        (*job->runs)[t],
        [&](Sumo_Obs *o) {
          const double e = residualOne(job->sumo, ws, o);
          if (e == kLargest) return false;
          sum += e;
          return true;
        },
        [&](Sumo_Obs *const *run, unsigned n, const RunView &view) {
          return residualRun(job->sumo, ws, run, n, view, sum);
        });
    if (!ok) {
      SUMO_ADD("gbComputeResidual", 1);
      return GAN_FALSE;
    }
    job->sums[t] = sum;
  }
  return GAN_TRUE;
}

JobBuffers &jobBuffers() {
  thread_local JobBuffers buffers;
  return buffers;
}

// Rows a job is given at least: for fewer, a worker's wake-up costs more than it saves.
constexpr size_t kRowsPerJob = 256;

// The job records of a pass over the T shares, in as many jobs as the rows are worth (at most T),
// each a stretch of shares; sums receives a residual pass's share sums. Where the shares' runs are
// not listed yet (the first pass after a change of the layout) and the shares know their rows, the
// jobs list them (one hand-off instead of two); *split then says so. The number of jobs made, 0
// on failure.
unsigned makeJobs(Sumo *sumo, unsigned T, int update, JobBuffers &buffers, QuillonCallbackStruct *callbacks,
                  bool *split) {
  *split = false;
  Sumo_ShareCache *c = T > 1 ? keptShares(sumo, T, false, nullptr) : nullptr;
  if (T > 1 && !c) return 0;
  std::vector<ShareRuns> *runs;
  size_t rows = 0;
  if (c && !c->runsValid && c->valid && !c->shares.empty() && c->shares[0].qualifying) {
    try {
      c->runs.resize(T);
    } catch (const std::bad_alloc &) {
      return 0;
    }
    for (const Share &share : c->shares) rows += share.rows;
    runs = &c->runs;
    *split = true;
  } else {
    runs = activeRuns(sumo, T, callbacks);
    if (!runs) return 0;
    for (const ShareRuns &share : *runs) rows += share.rows;
  }
  const unsigned J = (unsigned)std::clamp<size_t>(rows / kRowsPerJob, 1, T);
  try {
    buffers.jobs.resize(J);
    buffers.args.resize(J);
    buffers.sums.assign(T, 0.0);
  } catch (const std::bad_alloc &) {
    return 0;
  }
  for (unsigned j = 0; j < J; ++j) {
    buffers.jobs[j] = BuildJob{sumo, update, runs, (unsigned)((unsigned long long)T * j / J),
                               (unsigned)((unsigned long long)T * (j + 1) / J), buffers.sums.data(),
                               *split ? &c->shares : nullptr, jobPlace(j, J)};
    buffers.args[jobPlace(j, J)] = &buffers.jobs[j];
  }
  if (*split) sumo->outlier_copies_stale = 0;  // every flag of the runs about to be listed is unknown
  return J;
}

// After a pass whose jobs listed the runs: they are kept when every job ran.
void runsListed(Sumo *sumo, bool split, bool ok) {
  if (split && ok) sumo->share_cache->runsValid = sumo->share_cache->valid;
}

}  // namespace

Gan_Bool bSumoBuildInformationBlocksBranch(Sumo *sumo, Sumo_Branch *root, int update, int first,
                                           int last, QuillonCallbackStruct *callbacks) {
  static const char *fn = "bSumoBuildInformationBlocksBranch";
  (void)first;
  if (!sumo || !root) {
    SUMO_FRESH(fn, 32);
    return GAN_FALSE;
  }
  if (!sumo->indices_valid && !bSumoSetStateIndices(sumo)) {
    SUMO_ADD(fn, 1);
    return GAN_FALSE;
  }
  if (!bSumoResetInfoBranch(sumo, root, last)) {
    SUMO_ADD(fn, 1);
    return GAN_FALSE;
  }
  JobBuffers &buffers = jobBuffers();
  bool split;
  const unsigned J = makeJobs(sumo, sumo->thread_count, update, buffers, callbacks, &split);
  if (!J) {
    SUMO_FRESH(fn, 5);
    return GAN_FALSE;
  }
  const bool ok = runJobs(callbacks, J, gbBuildInformation, buffers.args.data(), fn, SUMO_SOURCE);
  runsListed(sumo, split, ok);
  if (!ok) return GAN_FALSE;
  vSumoMergeThreadInformationBranch(sumo, root, last, 0);
  return GAN_TRUE;
}

// ---------------------------------------------------------------------------------------

double dSumoObsComputeResidual(Sumo *sumo, Sumo_Workspace *ws, Sumo_Obs *o) {
  if (sumo && o && o->type == SUMO_OBS_H_ROBUST) markOutliersWritten(sumo);
  return residualOne(sumo, ws, o);
}

namespace {

double residualOne(Sumo *sumo, Sumo_Workspace *ws, Sumo_Obs *o) {
  static const char *fn = "dSumoObsComputeResidual";
  if (!sumo || !ws || !o) {
    SUMO_FRESH(fn, 32);
    return kLargest;
  }
  const bool implicit = o->type == SUMO_OBS_F;
  if (!callFn(sumo, ws, o, o->states, &ws->v, nullptr, implicit ? &ws->Jz : nullptr)) {
    SUMO_ADD(fn, 1);
    return kLargest;
  }
  const unsigned r = vRows(&ws->v);
  double *v = vData(&ws->v);
  double e;
  if (!implicit) {
    if (!outputMatches(o, &ws->v)) {
      SUMO_FRESH(fn, 7);
      return kLargest;
    }
    const double *z = vData(&o->z.values);
    for (unsigned k = 0; k < r; ++k) v[k] = z[k] - v[k];
    e = obsQuadForm(o, v, r);
  } else {
    if (mRows(&ws->Jz) != r || !implicitWeight(ws, o)) {
      SUMO_FRESH(fn, 17);
      return kLargest;
    }
    e = quadForm(&ws->W, v, r);
  }
  if (!std::isfinite(e)) {
    SUMO_FRESH(fn, 32);  // the observation cannot be evaluated at these values
    return kLargest;
  }
  if (o->type == SUMO_OBS_H_ROBUST) {
    if (e <= o->t) {
      o->outlier = 0;
      return e;
    }
    o->outlier = 1;
    return e / o->a + o->c;
  }
  return e;
}

// Adds the residuals of the qualifying observations on one list to total, serially.
bool addResiduals(Sumo *sumo, Sumo_Obs *first, double &total) {
  static const char *fn = "bSumoComputeResidual";
  Sumo_Workspace *ws = threadWorkspace();
  if (!ws) {
    SUMO_FRESH(fn, 5);
    return false;
  }
  // The records' flags are written outside the kept runs.
  sumo->outlier_copies_stale = 1;
  bool ok;
  try {
    ok = forEachRun(
        first, nullptr,
        [&](Sumo_Obs *o) {
          const double e = residualOne(sumo, ws, o);
          if (e == kLargest) return false;
          total += e;
          return true;
        },
        [&](Sumo_Obs *const *run, unsigned n) { return residualRun(sumo, ws, run, n, gatherRun(run, n), total); });
  } catch (const std::bad_alloc &) {
    SUMO_FRESH(fn, 5);
    return false;
  }
  if (!ok) SUMO_ADD(fn, 1);
  return ok;
}

}  // namespace

double bSumoComputeResidual(Sumo *sumo, int include_eliminated, QuillonCallbackStruct *callbacks) {
  static const char *fn = "bSumoComputeResidual";
  if (!sumo) {
    SUMO_FRESH(fn, 32);
    return kLargest;
  }
  double total = 0.0;
  if (callbacks) {
    const unsigned T = sumo->thread_count;
    JobBuffers &buffers = jobBuffers();
    bool split;
    const unsigned J = makeJobs(sumo, T, 0, buffers, callbacks, &split);
    if (!J) {
      SUMO_FRESH(fn, 5);
      return kLargest;
    }
    const bool ok = runJobs(callbacks, J, gbComputeResidual, buffers.args.data(), fn, SUMO_SOURCE);
    runsListed(sumo, split, ok);
    if (!ok) return kLargest;
    for (unsigned t = 0; t < T; ++t) total += buffers.sums[t];
  } else {
    if (!addResiduals(sumo, sumo->active, total)) return kLargest;
  }
  if (include_eliminated) {
    if (!addResiduals(sumo, sumo->eliminated, total)) return kLargest;
  }
  if (!std::isfinite(total)) {
    SUMO_FRESH(fn, 32);
    return kLargest;
  }
  return total;
}

double dSumoComputeResidualBranch(Sumo *sumo, Sumo_Branch *root, QuillonCallbackStruct *callbacks) {
  (void)root;
  const double e = bSumoComputeResidual(sumo, 0, callbacks);
  if (e == kLargest) SUMO_ADD("dSumoComputeResidualBranch", 1);
  return e;
}

// ---------------------------------------------------------------------------------------

namespace {

// Moves an evaluated observation from the active to the eliminated lists.
bool moveToEliminated(Sumo *sumo, Sumo_Obs *o) {
  if (!unlinkObservation(sumo, o)) return false;  // it stays listed, as the release knows it
  for (int i = 0; i < o->count; ++i) {
    Sumo_StateVector *s = o->states[i];
    Sumo_Obs *old = s->first_elim_obs;
    o->next[i] = old;
    o->prev[i] = nullptr;
    if (old) {
      const int j = obsSlotOf(old, s);
      if (j >= 0) old->prev[j] = o;
    }
    s->first_elim_obs = o;
  }
  o->list_prev = nullptr;
  o->list_next = sumo->eliminated;
  if (sumo->eliminated) sumo->eliminated->list_prev = o;
  sumo->eliminated = o;
  o->eliminated = 1;
  return true;
}

// Moving members[0..n) one at a time, when they are the first n records of the active list in its
// order, all on the same states and first on those states' lists, leaves each member linked to its
// two neighbours in members[] (reversed) on every list. Those links are written in pieces on the
// pool; the lists' ends are joined after. The first pass only checks that the members fit.
constexpr unsigned kMaxRelinkJobs = 64;

struct RelinkJob {
  Sumo_Obs *const *members;
  size_t n, begin, end;
  bool write, ok;
};

// Whether o, a member between older and newer (moved before and after it), fits (see above).
bool fitsMove(const Sumo_Obs *o, const Sumo_Obs *head, const Sumo_Obs *older, const Sumo_Obs *newer) {
  const int count = head->count;
  bool fits = !o->eliminated && o->count == count && o->list_prev == older && (!newer || o->list_next == newer);
  for (int k = 0; fits && k < count; ++k)
    fits = o->states[k] == head->states[k] && o->prev[k] == older && (!newer || o->next[k] == newer);
  return fits;
}

Gan_Bool gbRelinkEliminated(void *arg) {
  auto &j = *static_cast<RelinkJob *>(arg);
  Sumo_Obs *const *m = j.members;
  const Sumo_Obs *head = m[0];
  const int count = head->count;
  for (size_t i = j.begin; i < j.end; ++i) {
    if (i + 8 < j.end) prefetchRecord(m[i + 8]);
    Sumo_Obs *o = m[i];
    Sumo_Obs *older = i ? m[i - 1] : nullptr;  // moved before o: after it on the eliminated lists
    Sumo_Obs *newer = i + 1 < j.n ? m[i + 1] : nullptr;
    if (j.write) {
      o->list_next = older;
      o->list_prev = newer;
      for (int k = 0; k < count; ++k) {
        o->next[k] = older;
        o->prev[k] = newer;
      }
      o->eliminated = 1;
      continue;
    }
    if (!fitsMove(o, head, older, newer)) {
      j.ok = false;
      return GAN_TRUE;
    }
  }
  j.ok = true;
  return GAN_TRUE;
}

// The members moved as moveToEliminated moves them one after another, when they fit (see above);
// false, nothing changed, when they do not (or the pool failed before a write). fitted: every
// member was found to fit already, as the listing of the steps finds it.
bool relinkEliminated(Sumo *sumo, Sumo_Obs *const *members, size_t n, QuillonCallbackStruct *callbacks,
                      bool fitted) {
  if (n == 0) return true;
  Sumo_Obs *first = members[0], *last = members[n - 1];
  const int count = first->count;
  if (sumo->active != first || count <= 0 || count > 2 || (count == 2 && first->states[0] == first->states[1]))
    return false;
  Sumo_StateVector *states[2] = {};
  Sumo_Obs *rest[2] = {}, *old[2] = {};
  for (int k = 0; k < count; ++k) {
    Sumo_StateVector *s = first->states[k];
    if (!s || s->first_obs != first) return false;
    states[k] = s;
    old[k] = s->first_elim_obs;
  }
  // A piece is worth a hand-off from a few thousand records.
  constexpr size_t kPiece = 1024;
  const unsigned J = (unsigned)std::max<size_t>(1, std::min<size_t>(sumo->thread_count, n / kPiece));
  RelinkJob jobs[kMaxRelinkJobs];
  void *args[kMaxRelinkJobs];
  const unsigned T = std::min<unsigned>(J, kMaxRelinkJobs);
  for (unsigned t = 0; t < T; ++t) {
    jobs[t] = RelinkJob{members, n, n * t / T, n * (t + 1) / T, false, fitted};
    args[jobPlace(t, T)] = &jobs[t];
  }
  if (!fitted &&
      !runJobs(T > 1 ? callbacks : nullptr, T, gbRelinkEliminated, args, "relinkEliminated", SUMO_SOURCE))
    return false;
  for (unsigned t = 0; t < T; ++t)
    if (!jobs[t].ok) return false;
  // The records after the members keep their place; their slots are found as the moves find them.
  Sumo_Obs *after = last->list_next;
  int afterSlot[2] = {-1, -1};
  for (int k = 0; k < count; ++k) {
    rest[k] = last->next[k];
    if (rest[k] && (afterSlot[k] = obsSlotOf(rest[k], states[k])) < 0) return false;
  }
  mirrorRemovedNewest(sumo, members, n);
  for (unsigned t = 0; t < T; ++t) jobs[t].write = true;
  if (!runJobs(T > 1 ? callbacks : nullptr, T, gbRelinkEliminated, args, "relinkEliminated", SUMO_SOURCE)) {
    // Not reached on a pool that ran the check; the one-at-a-time moves cannot mend a half write.
    for (unsigned t = 0; t < T; ++t) (void)gbRelinkEliminated(&jobs[t]);
  }
  sumo->layout_version += n;
  sumo->active = after;
  if (after) after->list_prev = nullptr;
  first->list_next = sumo->eliminated;
  if (sumo->eliminated) sumo->eliminated->list_prev = first;
  sumo->eliminated = last;
  for (int k = 0; k < count; ++k) {
    Sumo_StateVector *s = states[k];
    s->first_obs = rest[k];
    if (rest[k]) rest[k]->prev[afterSlot[k]] = nullptr;
    first->next[k] = old[k];
    if (old[k]) {
      const int j = obsSlotOf(old[k], s);
      if (j >= 0) old[k]->prev[j] = first;
    }
    s->first_elim_obs = last;
  }
  return true;
}

}  // namespace

Gan_Bool bSumoObsEliminate(Sumo *sumo, Sumo_Workspace *ws, Sumo_Obs *o) {
  static const char *fn = "bSumoObsEliminate";
  if (!sumo || !ws || !o) {
    SUMO_FRESH(fn, 32);
    return GAN_FALSE;
  }
  if (o->eliminated) return GAN_TRUE;
  if (!sumo->indices_valid && !bSumoSetStateIndices(sumo)) {
    SUMO_ADD(fn, 1);
    return GAN_FALSE;
  }
  if (!bSumoObsEvaluate(sumo, ws, o, 1, 1, -1) || !moveToEliminated(sumo, o)) {
    SUMO_ADD(fn, 1);
    return GAN_FALSE;
  }
  mirrorAdded(sumo, true, &o, 1, nullptr, false);
  return GAN_TRUE;
}

namespace {

// What the listing of elimination's steps asks of each observation of the list, read on the pool
// (the records are scattered): whether the selector takes it, whether it may be batched, and
// whether it may join a run that the one before it is in.
enum : unsigned char { kSelected = 1, kBatchable = 2, kJoins = 4 };

struct StepFlagsJob {
  Sumo_Obs *const *order;
  unsigned char *flags;
  size_t begin, end, n;
  Sumo_ObsSelector selector;
  // The first observation of the piece that does not fit the move of the list's first ones
  // (relinkEliminated's check, read here with the rest of the record, its next in the list taken
  // as moved after it); end when all fit.
  size_t unfit;
};

Gan_Bool gbStepFlags(void *arg) {
  auto &j = *static_cast<StepFlagsJob *>(arg);
  for (size_t i = j.begin; i < j.end; ++i) {
    if (i + 8 < j.end) prefetchRecord(j.order[i + 8]);
    Sumo_Obs *o = j.order[i];
    unsigned char f = j.selector(o) ? kSelected : 0;
    if (batchable(o)) f |= kBatchable;
    // A run's members share its first one's batch function, type and states, which are all that
    // sameRun reads of its first argument: the one before stands for the run's first.
    if (i && sameRun(j.order[i - 1], o)) f |= kJoins;
    j.flags[i] = f;
    if (j.unfit == j.end &&
        !fitsMove(o, j.order[0], i ? j.order[i - 1] : nullptr, i + 1 < j.n ? j.order[i + 1] : nullptr))
      j.unfit = i;
  }
  return GAN_TRUE;
}

// What an elimination does, in list order: the observations of members[first, first + n) as one
// batched run, or members[first] alone (n == 0).
struct EliminationStep {
  size_t first;
  unsigned n;
  int view;  // a run the passes keep, with its packed data: its index in the views; else -1
};

// Elimination's steps in groups, each group's information summed from zero on one thread and the
// groups' sums added in list order: the sums do not depend on the thread count. A group holds the
// steps that start in one stretch of this many observations, so that runs of batched observations
// and the same observations one at a time are grouped alike.
constexpr size_t kGroupObservations = 512;

// One job of an elimination: groups [begin, end) of its chunk, each summed from zero into the job's
// thread accumulators of the states and saved to the group's own place, so that the groups' sums
// are added in list order after all of the chunk's jobs (one hand-off for many groups).
struct GroupJob {
  Sumo *sumo;
  Sumo_Obs *const *members;
  const EliminationStep *steps;
  const RunView *views;
  const size_t *groupStart;  // the chunk's groups' first steps
  const std::vector<Sumo_StateVector *> *states;
  size_t begin, end;
  double *saved;  // per group of the chunk, stride doubles
  size_t stride;
  int slot;
  Sumo_RunVisitor visit;
  void *user;
  bool ok;
};

// Clears thread accumulator t of the states and of their cross blocks.
bool clearSlot(const std::vector<Sumo_StateVector *> &states, unsigned t) {
  for (Sumo_StateVector *s : states) {
    const unsigned n = stateDim(s);
    if (!sZero(&s->thread_info[t].A, n) || !vZero(&s->thread_info[t].b, n)) return false;
    for (Sumo_Offdiag *B = s->row; B; B = B->row_next)
      if (!mZero(&B->thread_Y[t], mRows(&B->Y), mCols(&B->Y))) return false;
  }
  return true;
}

// The doubles of a group's saved sums: per state its A (packed) and b, then its cross blocks' Y.
size_t savedStride(const std::vector<Sumo_StateVector *> &states) {
  size_t n = 0;
  for (const Sumo_StateVector *s : states) {
    n += packedCount(stateDim(s)) + stateDim(s);
    for (const Sumo_Offdiag *B = s->row; B; B = B->row_next) n += (size_t)mRows(&B->Y) * mCols(&B->Y);
  }
  return n;
}

// Thread accumulator t saved to out (save) or the saved sums at out added to the base layer.
void moveSums(const std::vector<Sumo_StateVector *> &states, unsigned t, double *out, bool save) {
  auto move = [&](double *base, const double *slot, size_t e) {
    if (save) std::memcpy(out, slot, sizeof(double) * e);
    else
      for (size_t k = 0; k < e; ++k) base[k] += out[k];
    out += e;
  };
  for (Sumo_StateVector *s : states) {
    const unsigned n = stateDim(s);
    move(s->A.data, s->thread_info[t].A.data, packedCount(n));
    move(vData(&s->b), vData(&s->thread_info[t].b), n);
    for (Sumo_Offdiag *B = s->row; B; B = B->row_next)
      move(mData(&B->Y), mData(&B->thread_Y[t]), (size_t)mRows(&B->Y) * mCols(&B->Y));
  }
}

Gan_Bool gbEliminateGroup(void *arg) {
  auto *job = static_cast<GroupJob *>(arg);
  job->ok = false;
  Sumo_Workspace *ws = threadWorkspace();
  if (!ws) return GAN_FALSE;
  for (size_t g = job->begin; g < job->end; ++g) {
    if (!clearSlot(*job->states, (unsigned)job->slot)) {
      SUMO_FRESH("bSumoObsEliminateSelected", 5);
      return GAN_FALSE;
    }
    for (size_t i = job->groupStart[g]; i < job->groupStart[g + 1]; ++i) {
      const EliminationStep &step = job->steps[i];
      Sumo_Obs *const *run = job->members + step.first;
      bool ok;
      RunView view{};
      try {
        if (step.n) view = step.view >= 0 ? job->views[step.view] : gatherRun(run, step.n);
        ok = step.n == 0 ? evaluateObs(job->sumo, ws, run[0], 1, 0, job->slot) != GAN_FALSE
                         : buildRun(job->sumo, ws, run, step.n, view, 1, 0, job->slot);
      } catch (const std::bad_alloc &) {
        SUMO_FRESH("bSumoObsEliminateSelected", 5);
        return GAN_FALSE;
      }
      if (!ok) return GAN_FALSE;
      // The run's packed data is in this thread's cache, the records not. The members follow one
      // another in the list: the kept run starting at the first is theirs.
      const bool piece = view.whole != nullptr;  // a kept view's piece of a cut run
      if (job->visit && step.n && (piece || uiSumoObsKeptRun(job->sumo, run[0]) == step.n)) {
        static_assert(sizeof(RunRobust) == 3 * sizeof(double), "robust constants read as doubles");
        const Sumo_RunValues values{view.offset, piece ? view.whole->data : run[0]->batch_cache->data,
                                    view.z, view.d, &view.robust[0].a, view.type, view.states};
        job->visit(job->user, run, step.n, &values);
      }
    }
    moveSums(*job->states, (unsigned)job->slot, job->saved + g * job->stride, true);
  }
  job->ok = true;
  return GAN_TRUE;
}

// The states the steps' observations are on, once each, with the cross blocks between them made
// (the thread accumulators add only into blocks that exist).
bool eliminationStates(Sumo *sumo, const std::vector<Sumo_Obs *> &members, const std::vector<EliminationStep> &steps,
                       std::vector<Sumo_StateVector *> &states) {
  states.clear();
  const Sumo_Obs *previous = nullptr;
  for (const EliminationStep &step : steps) {
    const Sumo_Obs *o = members[step.first];
    if (previous && sameStates(previous, o)) continue;
    previous = o;
    for (int i = 0; i < o->count; ++i) {
      Sumo_StateVector *s = o->states[i];
      if (std::find(states.begin(), states.end(), s) == states.end()) states.push_back(s);
      for (int j = 0; j < o->count; ++j) {
        Sumo_StateVector *h = o->states[j];
        if (h->index <= s->index) continue;
        Sumo_Offdiag *B = nullptr;
        if (!bSumoOffdiagSearchGen(sumo, s, h, 1, nullptr, &B)) return false;
      }
    }
  }
  return true;
}

// The active list in order, and whether each observation qualifies: from the mirror (a
// stretch's records qualify together), else from a walk of the list. May throw std::bad_alloc.
void listOrder(Sumo *sumo, std::vector<Sumo_Obs *> &order, std::vector<unsigned char> &qualifies) {
  order.clear();
  qualifies.clear();
  if (const ListMirror *m = listMirror(sumo, false)) {
    for (size_t k = m->stretches.size(); k-- > 0;) {
      const ObsStretch &st = m->stretches[k];
      const unsigned char q = obsQualifies(m->obs[st.begin]) ? 1 : 0;
      order.insert(order.end(), m->obs.rend() - (st.begin + st.n), m->obs.rend() - st.begin);
      qualifies.insert(qualifies.end(), st.n, q);
    }
    return;
  }
  for (Sumo_Obs *o = sumo->active; o; o = o->list_next) {
    order.push_back(o);
    qualifies.push_back(obsQualifies(o) ? 1 : 0);
  }
}

// Per qualifying observation of the active list, in list order, whether one of the runs the passes
// keep starts there (empty when the kept runs are not those of the list as it is, or with one share,
// whose runs the steps meet anyway). May throw std::bad_alloc.
void keptStarts(Sumo *sumo, std::vector<unsigned char> &start) {
  start.clear();
  const Sumo_ShareCache *c = sumo->share_cache;
  if (!c || !c->valid || !c->runsValid || c->version != sumo->layout_version || !sumo->indices_valid ||
      c->qualifying.empty() || c->runs.size() != c->shares.size())
    return;
  start.assign(c->qualifying.size(), 0);
  for (size_t k = 0; k < c->shares.size(); ++k) {
    const Share &share = c->shares[k];
    const ShareRuns &runs = c->runs[k];
    if (share.qualifying != c->qualifying.data()) continue;
    for (const RunStep &step : runs.steps) {
      const size_t at = share.first + step.first;
      // Only where the share's members are the list's qualifying ones, as splitActive makes them.
      if (step.n && at < start.size() && runs.members[step.first] == c->qualifying[at]) start[at] = 1;
    }
  }
}

// The runs of the steps that the passes keep as they are (the same first observation and length,
// hence the same members), given their packed data instead of packing it again. The kept copies of
// the outlier flags are not used: elimination writes every record's flag.
void keptViews(Sumo *sumo, Sumo_Obs *const *members, std::vector<EliminationStep> &steps,
               std::vector<RunView> &views) {
  views.clear();
  Sumo_ShareCache *c = sumo->share_cache;
  if (!c || !c->valid || !c->runsValid || c->version != sumo->layout_version || !sumo->indices_valid) return;
  struct Kept {
    const Sumo_Obs *first;
    ShareRuns *runs;
    RunStep *step;
  };
  thread_local std::vector<Kept> kept;
  kept.clear();
  for (ShareRuns &runs : c->runs)
    for (RunStep &step : runs.steps)
      if (step.n) kept.push_back(Kept{runs.members[step.first], &runs, &step});
  auto before = [](const Kept &k, const Sumo_Obs *o) { return std::less<const Sumo_Obs *>()(k.first, o); };
  std::sort(kept.begin(), kept.end(), [](const Kept &x, const Kept &y) {
    return std::less<const Sumo_Obs *>()(x.first, y.first);
  });
  // A kept run that a group's end cuts in two: its pieces read its rows when they hold (checked
  // here, before the jobs, which may take the two pieces at once).
  const Kept *cut = nullptr;  // the run the step before ended inside
  unsigned cutAt = 0;         // its member there
  for (EliminationStep &step : steps) {
    const Kept *in = cut;
    const unsigned from = cutAt;
    cut = nullptr;
    if (step.n == 0) continue;
    const Sumo_Obs *first = members[step.first];
    auto k = std::lower_bound(kept.begin(), kept.end(), first, before);
    if (k != kept.end() && k->first == first) {
      if (k->step->n == step.n) {
        RunView view = keptView(*k->runs, *k->step);
        view.outlier = nullptr;
        step.view = (int)views.size();
        views.push_back(view);
        continue;
      }
      in = &*k;
    } else if (!in) {
      continue;
    }
    const unsigned at = in->first == first ? 0 : from;
    const RunStep &whole = *in->step;
    if (at + step.n > whole.n ||
        !std::equal(members + step.first, members + step.first + step.n, in->runs->members.data() + whole.first + at))
      continue;
    if (at + step.n < whole.n) {
      cut = in;
      cutAt = at + step.n;
    }
    const Sumo_RunCache *rows = whole.cache;
    if (!rows || !cacheHoldsAt(rows, sumo, in->first, whole.n, whole.states, whole.count)) continue;
    RunView view = keptView(*in->runs, *in->step);
    view.offset += at;
    view.robust += at;
    view.outlier = nullptr;
    view.cache = nullptr;
    view.whole = rows;
    view.wholeRows = in->runs->offsets[whole.offsets + whole.n];
    step.view = (int)views.size();
    views.push_back(view);
  }
}

// The rows the steps' runs were built from at layout `built`, kept under the layout the move
// left: the members moved together, in order, and nothing else changed in between.
void keepEliminatedRows(Sumo *sumo, Sumo_Obs *const *members, const std::vector<EliminationStep> &steps,
                        unsigned long long built) {
  for (const EliminationStep &step : steps) {
    if (step.n == 0) continue;
    Sumo_Obs *first = members[step.first];
    Sumo_RunCache *c = first->batch_cache;
    if (c && c->n == step.n && c->first == first && c->layout == built) c->layout = sumo->layout_version;
  }
}

}  // namespace

Gan_Bool bSumoObsEliminateSelected(Sumo *sumo, Sumo_Workspace *ws, Sumo_ObsSelector selector,
                                   QuillonCallbackStruct *callbacks) {
  return bSumoObsEliminateSelectedVisit(sumo, ws, selector, callbacks, nullptr, nullptr);
}

Gan_Bool bSumoObsEliminateSelectedVisit(Sumo *sumo, Sumo_Workspace *ws, Sumo_ObsSelector selector,
                                        QuillonCallbackStruct *callbacks, Sumo_RunVisitor visit, void *user) {
  static const char *fn = "bSumoObsEliminateSelected";
  if (!sumo || !ws || !selector) {
    SUMO_FRESH(fn, 32);
    return GAN_FALSE;
  }
  // Runs of batched observations are evaluated together, the others one at a time; the steps
  // are listed first, then evaluated in groups on the pool (the pixel sampling is most of an
  // elimination's time), then the observations moved, in list order. Eliminating an
  // observation changes no other's place in the steps.
  thread_local std::vector<Sumo_Obs *> members, order;
  thread_local std::vector<unsigned char> qualifies, flags, keptStart;
  thread_local std::vector<EliminationStep> steps;
  thread_local std::vector<RunView> views;
  thread_local std::vector<Sumo_StateVector *> states;
  thread_local std::vector<size_t> groupStart;
  thread_local std::vector<GroupJob> jobs;
  thread_local std::vector<double> saved;
  thread_local std::vector<void *> args;
  size_t fitUpTo = 0;  // order[0, fitUpTo) fit a move of the list's first ones
  bool fitted = false;  // the members are those first ones, and fit
  try {
    members.clear();
    steps.clear();
    listOrder(sumo, order, qualifies);
    {
      // The records read in pieces on the pool, then the steps listed from their flags here.
      constexpr size_t kPiece = 1024;
      const size_t N = order.size();
      const unsigned P = (unsigned)std::max<size_t>(1, std::min<size_t>({sumo->thread_count, N / kPiece, 64}));
      flags.resize(N);
      StepFlagsJob pieces[64];
      void *pieceArgs[64];
      for (unsigned t = 0; t < P; ++t) {
        const size_t end = N * (t + 1) / P;
        pieces[t] = StepFlagsJob{order.data(), flags.data(), N * t / P, end, N, selector, end};
        pieceArgs[jobPlace(t, P)] = &pieces[t];
      }
      if (!runJobs(P > 1 ? callbacks : nullptr, P, gbStepFlags, pieceArgs, fn, SUMO_SOURCE)) {
        SUMO_ADD(fn, 1);
        return GAN_FALSE;
      }
      fitUpTo = N;
      for (unsigned t = 0; t < P && fitUpTo == N; ++t)
        if (pieces[t].unfit < pieces[t].end) fitUpTo = pieces[t].unfit;
    }
    keptStarts(sumo, keptStart);
    // q: the qualifying observations before order[i], which index keptStart.
    size_t q = 0;
    for (size_t i = 0; i < order.size();) {
      // An observation on an inactive state has no information to give.
      if (!qualifies[i] || !(flags[i] & kSelected)) {
        q += qualifies[i];
        ++i;
        continue;
      }
      const size_t first = members.size();
      if (!(flags[i] & kBatchable)) {
        members.push_back(order[i]);
        steps.push_back(EliminationStep{first, 0, -1});
        ++i, ++q;
        continue;
      }
      // A run also ends where a kept run starts, so that the passes' runs are taken up with
      // their rows, and at a group's end, so that a group holds the same members however the
      // runs fall (the information of a run is its members' one at a time, bit for bit).
      const size_t end =
          std::min({order.size(), i + kRunObservations, i + kGroupObservations - first % kGroupObservations});
      size_t j = i + 1;
      for (size_t k = q + 1; j < end && (flags[j] & (kJoins | kSelected)) == (kJoins | kSelected) &&
                             !(k < keptStart.size() && keptStart[k]);
           ++j, ++k) {
      }
      members.insert(members.end(), order.begin() + i, order.begin() + j);
      const unsigned n = unsigned(j - i);
      i = j;
      q += n;
      steps.push_back(EliminationStep{first, n, -1});
    }
    if (steps.empty()) return GAN_TRUE;
    // The members are the list's first ones when the last of them is; the last is checked with
    // none moved after it.
    const size_t m = members.size();
    fitted = fitUpTo + 1 >= m && members.back() == order[m - 1] &&
             fitsMove(members.back(), members[0], m > 1 ? members[m - 2] : nullptr, nullptr);
    sumo->outlier_copies_stale = 1;  // the records' flags are written outside the kept runs
    if (!sumo->indices_valid && !bSumoSetStateIndices(sumo)) {
      SUMO_ADD(fn, 1);
      return GAN_FALSE;
    }
    if (!eliminationStates(sumo, members, steps, states)) {
      SUMO_ADD(fn, 1);
      return GAN_FALSE;
    }
    keptViews(sumo, members.data(), steps, views);
    groupStart.clear();
    for (size_t i = 0; i < steps.size(); ++i)
      if (i == 0 || steps[i].first / kGroupObservations != steps[groupStart.back()].first / kGroupObservations)
        groupStart.push_back(i);
    groupStart.push_back(steps.size());
    const size_t groups = groupStart.size() - 1;
    size_t slots = std::min<size_t>(sumo->thread_count, groups);
    for (const Sumo_StateVector *s : states) {
      slots = std::min<size_t>(slots, s->thread_count);
      for (const Sumo_Offdiag *B = s->row; B; B = B->row_next) slots = std::min<size_t>(slots, B->thread_count);
    }
    if (slots == 0) {
      SUMO_FRESH(fn, 32);
      return GAN_FALSE;
    }
    const unsigned T = (unsigned)slots;
    jobs.resize(T);
    args.resize(T);
    // As many groups at a time as their saved sums may take (at least one per accumulator).
    constexpr size_t kSavedDoubles = size_t(1) << 20;
    const size_t stride = savedStride(states);
    const size_t chunk = std::max<size_t>(T, kSavedDoubles / std::max<size_t>(stride, 1));
    saved.resize(std::min(chunk, groups) * stride);
    for (size_t g0 = 0; g0 < groups; g0 += chunk) {
      const size_t G = std::min(chunk, groups - g0);
      const unsigned J = (unsigned)std::min<size_t>(T, G);
      for (unsigned t = 0; t < J; ++t) {
        jobs[t] = GroupJob{sumo, members.data(), steps.data(), views.data(), groupStart.data() + g0, &states, G * t / J,
                           G * (t + 1) / J, saved.data(), stride, (int)t, visit, user, false};
        args[jobPlace(t, J)] = &jobs[t];
      }
      const bool ran = runJobs(J > 1 ? callbacks : nullptr, J, gbEliminateGroup, args.data(), fn, SUMO_SOURCE);
      for (unsigned t = 0; t < J; ++t)
        if (!jobs[t].ok) {
          if (ran) SUMO_ADD(fn, 1);
          return GAN_FALSE;
        }
      for (size_t g = 0; g < G; ++g) moveSums(states, 0, saved.data() + g * stride, false);
    }
  } catch (const std::bad_alloc &) {
    SUMO_FRESH(fn, 5);
    return GAN_FALSE;
  }
  const unsigned long long built = sumo->layout_version;
  const bool relinked = relinkEliminated(sumo, members.data(), members.size(), callbacks, fitted);
  for (size_t i = 0; !relinked && i < members.size(); ++i) {
    // Each move reads the record and its neighbours along the lists, the next members.
    if (i + 8 < members.size()) prefetchRecord(members[i + 8]);
    if (!moveToEliminated(sumo, members[i])) {
      mirrorAdded(sumo, true, members.data(), i, nullptr, false);
      SUMO_ADD(fn, 1);
      return GAN_FALSE;
    }
  }
  mirrorAdded(sumo, true, members.data(), members.size(), nullptr, false);
  keepEliminatedRows(sumo, members.data(), steps, built);
  return GAN_TRUE;
}

unsigned uiSumoObsKeptRun(const Sumo *sumo, const Sumo_Obs *first) {
  if (!sumo || !first || !batchable(first)) return 0;
  const Sumo_RunCache *c = first->batch_cache;
  if (!c || c->n == 0) return 0;
  return cacheHoldsAt(c, sumo, first, c->n, first->states, unsigned(first->count)) ? c->n : 0;
}

const double *pSumoObsKeptValues(const Sumo *sumo, Sumo_Obs *const *run, unsigned n) {
  if (!run || n == 0 || uiSumoObsKeptRun(sumo, run[0]) != n) return nullptr;
  // The key fixes the members: those after the first in the active list, or, for a run an
  // elimination moved, those before it on the eliminated list (the move reverses the order).
  const bool moved = run[0]->eliminated;
  for (unsigned i = 1; i < n; ++i)
    if ((moved ? run[i - 1]->list_prev : run[i - 1]->list_next) != run[i]) return nullptr;
  return run[0]->batch_cache->data;
}
