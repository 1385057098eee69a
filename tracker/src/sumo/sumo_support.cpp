// Storage, small dense kernels over the Gandalf records, trace pushes and job running.
#include "sumo/sumo_internal.h"

#include "common/tworker_pool.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

// Wraps Gandalf vectors, matrices and packed square matrices in small helpers that report failure
// as false, and adds triangular solves and a job runner on top. A record is formed first, on the
// heap or over the caller's buffer, then resized by the size, zero and copy helpers, and finally
// freed, which also clears it. A symmetric record passes through sCholesky in place, and the
// resulting factor feeds lSolve and ltSolve. The solves and sAddTo check no sizes, so callers must
// match dimensions beforehand.
#define SUMO_SOURCE "sumo/sumo"

namespace sumo_detail {

void error(bool fresh, const char *func, int code, const char *file, int line, long number) {
  gan_err_register_with_number(func, code, file, line, "", number, fresh ? GAN_TRUE : GAN_FALSE);
}

// The caller must remember which source was used: heap blocks need free, while stack blocks are
// released through the memory stack.
void *alloc(Gan_MemoryStack *ms, size_t bytes) {
  return ms ? gan_ms_malloc(ms, bytes) : std::malloc(bytes);
}

// ---- vectors ----
// Heap records always get room for at least one element, so that empty scratch records are
// formed the same way as any other.
bool vForm(Gan_Vector *v, unsigned n) { return gan_vec_form_gen(v, n, nullptr, n ? n : 1) != nullptr; }
bool vFormData(Gan_Vector *v, unsigned n, double *mem, unsigned cap) {
  return gan_vec_form_gen(v, n, mem, cap) != nullptr;
}
// The record must have been formed or zeroed before, since its pointers are tested. Clearing it
// afterwards makes a second call do nothing.
void vFree(Gan_Vector *v) {
  if (v->data || v->data_alloc) gan_vec_free(v);
  std::memset(v, 0, sizeof(*v));
}
bool vSize(Gan_Vector *v, unsigned n) { return gan_vec_set_size(v, n) == GAN_TRUE; }
unsigned vRows(const Gan_Vector *v) { return (unsigned)v->rows; }
double *vData(Gan_Vector *v) { return v->data; }
const double *vData(const Gan_Vector *v) { return v->data; }
bool vZero(Gan_Vector *v, unsigned n) {
  if (!vSize(v, n)) return false;
  if (n) std::memset(v->data, 0, sizeof(double) * n);
  return true;
}
bool vCopy(const Gan_Vector *src, Gan_Vector *dst) {
  if (src == dst) return true;
  if (!vSize(dst, vRows(src))) return false;
  if (src->rows) std::memcpy(dst->data, src->data, sizeof(double) * src->rows);
  return true;
}

// ---- matrices ----
bool mForm(Gan_Matrix *m, unsigned r, unsigned c) {
  // Widening before the multiplication keeps the product from wrapping in 32-bit unsigned
  // arithmetic.
  const size_t n = size_t(r) * c;
  return gan_mat_form_gen(m, r, c, nullptr, n ? n : 1) != nullptr;
}
bool mFormData(Gan_Matrix *m, unsigned r, unsigned c, double *mem, unsigned cap) {
  return gan_mat_form_gen(m, r, c, mem, cap) != nullptr;
}
void mFree(Gan_Matrix *m) {
  if (m->data || m->data_alloc) gan_mat_free(m);
  std::memset(m, 0, sizeof(*m));
}
bool mSize(Gan_Matrix *m, unsigned r, unsigned c) { return gan_mat_set_dims(m, r, c) == GAN_TRUE; }
unsigned mRows(const Gan_Matrix *m) { return (unsigned)m->rows; }
unsigned mCols(const Gan_Matrix *m) { return (unsigned)m->cols; }
double *mData(Gan_Matrix *m) { return m->data; }
const double *mData(const Gan_Matrix *m) { return m->data; }
bool mZero(Gan_Matrix *m, unsigned r, unsigned c) {
  if (!mSize(m, r, c)) return false;
  if (r && c) std::memset(m->data, 0, sizeof(double) * r * c);
  return true;
}
bool mCopy(const Gan_Matrix *src, Gan_Matrix *dst) {
  if (src == dst) return true;
  if (!mSize(dst, mRows(src), mCols(src))) return false;
  const size_t e = src->rows * src->cols;
  if (e) std::memcpy(dst->data, src->data, sizeof(double) * e);
  return true;
}
// An empty matrix counts as zero, negative zero compares equal to zero, and a NaN makes the result
// false.
bool mIsZero(const Gan_Matrix *m) {
  for (size_t k = 0, e = m->rows * m->cols; k < e; ++k)
    if (m->data[k] != 0.0) return false;
  return true;
}

// ---- symmetric matrices: packed lower triangle, (i, j) with j <= i at i(i+1)/2 + j ----
bool sForm(Gan_SquMatrix *s, unsigned n) {
  return gan_symmat_form_gen(s, n, nullptr, n ? packedCount(n) : 1) != nullptr;
}
bool sFormData(Gan_SquMatrix *s, unsigned n, double *mem, unsigned cap) {
  return gan_symmat_form_gen(s, n, mem, cap) != nullptr;
}
void sFree(Gan_SquMatrix *s) {
  if (s->data || s->data_alloc) gan_squmat_free(s);
  std::memset(s, 0, sizeof(*s));
}
bool sSize(Gan_SquMatrix *s, unsigned n) {
  // The type is set along with the size, so a record that last held a triangular factor becomes
  // symmetric again.
  return gan_squmat_set_type_size(s, GAN_SYMMETRIC_MATRIX, n) == GAN_TRUE;
}
unsigned sSizeOf(const Gan_SquMatrix *s) { return (unsigned)s->size; }
bool sZero(Gan_SquMatrix *s, unsigned n) {
  if (!sSize(s, n)) return false;
  if (n) std::memset(s->data, 0, sizeof(double) * packedCount(n));
  return true;
}
bool sCopy(const Gan_SquMatrix *src, Gan_SquMatrix *dst) {
  if (src == dst) return true;
  // Taking the type from the source keeps a copied factor a factor; sSize would relabel it as
  // symmetric.
  if (gan_squmat_set_type_size(dst, src->type, src->size) != GAN_TRUE) return false;
  const size_t e = gan_squmat_data_size(src->type, src->size);
  if (e) std::memcpy(dst->data, src->data, sizeof(double) * e);
  return true;
}
// The size of dst sets the count, so src must hold at least as many packed elements.
void sAddTo(Gan_SquMatrix *dst, const Gan_SquMatrix *src) {
  for (size_t k = 0, e = packedCount(sSizeOf(dst)); k < e; ++k) dst->data[k] += src->data[k];
}
bool sIsSymmetric(const Gan_SquMatrix *s) { return s->type == GAN_SYMMETRIC_MATRIX; }
bool sIsLowerFactor(const Gan_SquMatrix *s) { return s->type == GAN_LOWER_TRI_MATRIX; }

static bool sFinite(const Gan_SquMatrix *s) {
  for (size_t k = 0, e = packedCount(sSizeOf(s)); k < e; ++k)
    if (!std::isfinite(s->data[k])) return false;
  return true;
}

// Works in place, so a caller that still needs the original matrix must copy it first.
bool sCholesky(Gan_SquMatrix *s) {
  int err = 0;
  if (s->size == 0) return false;  // nothing to factorise: no information at all
  // NaN or infinite entries are no positive definite matrix either.
  if (!sFinite(s)) return false;
  return gan_squmat_cholesky_i(s, &err) == GAN_TRUE && err == 0;
}

bool sInvert(const Gan_SquMatrix *src, Gan_SquMatrix *dst) {
  return sFinite(src) && gan_squmat_invert_q(src, dst) != nullptr;
}

// Forward substitution for L y = x, overwriting x with y. With packed L = {2, 1, 3} and x = {4,
// 11}, x[0] becomes 4/2 = 2 and x[1] becomes (11 - 1*2)/3 = 3. Diagonal entries must be nonzero.
void lSolve(const Gan_SquMatrix *L, double *x) {
  const unsigned n = sSizeOf(L);
  const double *d = L->data;
  for (unsigned i = 0; i < n; ++i) {
    const double *row = d + (size_t)i * (i + 1) / 2;
    double s = x[i];
    for (unsigned k = 0; k < i; ++k) s -= row[k] * x[k];
    x[i] = s / row[i];
  }
}

// Back substitution with the transpose of L, in place. Run after lSolve, it completes the solution
// of L L^T x = b: the {2, 3} from that example gives x[1] = 3/3 = 1, then x[0] = (2 - 1*1)/2 =
// 0.5.
void ltSolve(const Gan_SquMatrix *L, double *x) {
  const unsigned n = sSizeOf(L);
  const double *d = L->data;
  // Testing before the decrement lets the unsigned index reach 0 without wrapping, and skips the
  // loop when n is 0.
  for (unsigned i = n; i-- > 0;) {
    double s = x[i];
    // Column i of L is read downwards, so the offset is recomputed for each row k.
    for (unsigned k = i + 1; k < n; ++k) s -= d[(size_t)k * (k + 1) / 2 + i] * x[k];
    x[i] = s / d[(size_t)i * (i + 1) / 2 + i];
  }
}

// Each right-hand side occupies n consecutive doubles in X, one after another, and is solved
// independently.
void lSolveCols(const Gan_SquMatrix *L, double *X, unsigned cols) {
  const unsigned n = sSizeOf(L);
  for (unsigned c = 0; c < cols; ++c) lSolve(L, X + (size_t)c * n);
}

// ---- jobs ----
bool runJobs(QuillonCallbackStruct *callbacks, unsigned jobs, Gan_Bool (*fn)(void *), void **args,
             const char *func, const char *file) {
  // One job runs on the calling thread: a hand-off would cost a thread's wake-up and gain nothing.
  // The pool runs the jobs of one thread, or jobs shorter than a hand-off, on this thread too.
  if (!callbacks || jobs == 1) {
    // Jobs run in order and stop at the first failure, leaving later ones unstarted. Without
    // callbacks, zero jobs succeed.
    for (unsigned i = 0; i < jobs; ++i)
      if (!fn(args[i])) {
        error(false, func, 1, file, __LINE__);
        return false;
      }
    return true;
  }
  // Jobs may overlap here, so they must not depend on each other's results or order.
  if (iThreadedWorkerPoolRunBatch(fn, args, jobs, callbacks, 0) != THREADED_WORKER_BATCH_DONE) {
    error(false, func, 1, file, __LINE__);
    return false;
  }
  return true;
}

}  // namespace sumo_detail
