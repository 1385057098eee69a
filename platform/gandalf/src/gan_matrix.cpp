// General vectors and matrices, packed square matrices, Cholesky, float matrices.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gan_internal.h"

namespace {

// Implements variable-size vectors, column-major matrices, packed square matrices and float
// matrices, with products, inverses and Cholesky factors. A record holds its shape, a data
// pointer, a capacity and flags saying whether the record and its data came from the heap;
// form_record, reserve and free_record keep these consistent for the double types. An operation
// checks its inputs, gets a destination through a _target helper, which allocates when given null
// and resizes otherwise, and then fills it. For square matrices the type selects both the packing
// and the accessors in kFuncs, so type, data size and funcs have to change together.
const char* const F = "gandalf/matrix";
// Upper limit of 2^31 elements. With a 64-bit size_t the byte count, at most 2^34 for doubles,
// cannot wrap.
constexpr size_t kMaxElems = (size_t)1 << 31;

// Returns false so that a checking function can report and return in one statement. The caller
// passes its own __LINE__, so the record points at the place of the failure rather than at this
// helper.
bool fail(const char* func, int code, int line, const char* msg = "") {
  gan_err_register_fresh(func, code, F, line, msg);
  return false;
}

// Returns zeroed room for n doubles, from the stack ms if given and from the heap otherwise. At
// least one element is requested, so an empty matrix still gets a non-null pointer and null can
// mean failure.
double* alloc_elems(const char* func, Gan_MemoryStack* ms, size_t n) {
  size_t count = n ? n : 1;
  double* p = ms ? (double*)gan_ms_malloc(ms, count * sizeof(double)) : (double*)std::calloc(count, sizeof(double));
  if (!p) {
    gan_err_register_with_number(func, GAN_ERROR_MALLOC_FAILED, F, __LINE__, "", (long)(count * sizeof(double)), GAN_TRUE);
    return nullptr;
  }
  // calloc has already cleared heap memory; the clearing here gives memory from the stack the same
  // starting state.
  if (ms) std::memset(p, 0, count * sizeof(double));
  return p;
}

// Makes room for n elements, keeping the first `keep` values.
bool reserve(const char* func, double*& data, size_t& cap, Gan_Bool& data_alloc, Gan_MemoryStack* ms, size_t n,
             size_t keep) {
  // Capacity never shrinks: a request that fits reuses the buffer and leaves its contents alone.
  // Otherwise a new buffer replaces the old one. The record's fields are changed after the
  // allocation has succeeded, so a failure leaves it as it was.
  if (n > kMaxElems) return fail(func, GAN_ERROR_ILLEGAL_ARGUMENT, __LINE__, "matrix too large");
  if (n <= cap && data) return true;
  // Data that is neither heap-owned nor tied to a memory stack belongs to the caller. It cannot be
  // enlarged here, and silently moving to another buffer would cut the link to the caller's array.
  if (!data_alloc && !ms && data) return fail(func, GAN_ERROR_INCOMPATIBLE, __LINE__, "caller memory too small");
  double* p = alloc_elems(func, ms, n);
  if (!p) return false;
  if (data && keep) std::memcpy(p, data, (keep < cap ? keep : cap) * sizeof(double));
  // The old buffer is released after its values have been copied. One that came from a memory
  // stack is not freed here, because data_alloc is false for it.
  if (data_alloc) std::free(data);
  data = p;
  cap = n ? n : 1;
  data_alloc = ms ? GAN_FALSE : GAN_TRUE;
  return true;
}

template <typename R>
R* new_record(const char* func, Gan_MemoryStack* ms) {
  // A record on a memory stack gets struct_alloc false, so free_record leaves it to the stack.
  // Keeping ms in the record makes later growth through reserve draw from the same stack.
  R* r = ms ? (R*)gan_ms_malloc(ms, sizeof(R)) : (R*)std::calloc(1, sizeof(R));
  if (!r) {
    gan_err_register_with_number(func, GAN_ERROR_MALLOC_FAILED, F, __LINE__, "", (long)sizeof(R), GAN_TRUE);
    return nullptr;
  }
  std::memset((void*)r, 0, sizeof(R));
  r->struct_alloc = ms ? GAN_FALSE : GAN_TRUE;
  r->ms = ms;
  return r;
}

// The shared body of the _form_gen calls: a zeroed record (allocated when r is null), given its
// shape by `shape`, over the caller's data (at least n elements) or new memory of max(n, data_size).
template <typename R, typename Shape>
R* form_record(const char* func, R* r, size_t n, double* data, size_t data_size, Shape shape) {
  // Caller data has to hold the full shape. Checking before anything is touched leaves r unchanged
  // on this failure.
  if (data && data_size < n) {
    gan_err_register_fresh(func, GAN_ERROR_INCOMPATIBLE, F, __LINE__, "given memory too small");
    return nullptr;
  }
  Gan_Bool struct_alloc = GAN_FALSE;
  if (!r) {
    r = new_record<R>(func, nullptr);
    if (!r) return nullptr;
    struct_alloc = GAN_TRUE;
  }
  // Clears every field, including an earlier data pointer, so a record that owns its buffer should
  // be released before it is formed again. The shape callback has to run after this or its values
  // would be wiped.
  std::memset((void*)r, 0, sizeof *r);
  r->struct_alloc = struct_alloc;
  shape(r);
  // With caller data, data_alloc stays false from the clearing above, so the array is never freed
  // here. Without it, data_size acts as a request for spare capacity: n = 6 and data_size = 10
  // gives room for 10, and later growth up to 10 needs no allocation.
  if (data) {
    r->data = data;
    r->data_size = data_size;
  } else {
    size_t cap = n > data_size ? n : data_size;
    r->data = alloc_elems(func, nullptr, cap);
    if (!r->data) {
      if (struct_alloc) std::free(r);
      return nullptr;
    }
    r->data_size = cap ? cap : 1;
    r->data_alloc = GAN_TRUE;
  }
  return r;
}

// Releases just what the flags say came from the heap, and accepts null. In a record that itself
// survives, data becomes null, so a second call frees nothing, and reserve, which tests the
// pointer as well as the capacity, will allocate afresh.
template <typename R>
void free_record(R* r) {
  if (!r) return;
  if (r->data_alloc) std::free(r->data);
  r->data = nullptr;
  if (r->struct_alloc) std::free(r);
}

// ---- square matrix element access ----
inline size_t tri(size_t i, size_t j) { return i * (i + 1) / 2 + j; }

// One stored value serves both (i, j) and (j, i), so indices above the diagonal are swapped.
double sym_get(const Gan_SquMatrix* A, size_t i, size_t j) { return i >= j ? A->data[tri(i, j)] : A->data[tri(j, i)]; }
double lt_get(const Gan_SquMatrix* A, size_t i, size_t j) { return i >= j ? A->data[tri(i, j)] : 0.0; }
double diag_get(const Gan_SquMatrix* A, size_t i, size_t j) { return i == j ? A->data[i] : 0.0; }
double sci_get(const Gan_SquMatrix* A, size_t i, size_t j) { return i == j ? A->data[0] : 0.0; }
Gan_Bool sym_set(Gan_SquMatrix* A, size_t i, size_t j, double v) {
  A->data[i >= j ? tri(i, j) : tri(j, i)] = v;
  return GAN_TRUE;
}
// Positions with no storage are fixed at zero. Writing zero there succeeds without effect, and
// another value is refused so that it is not silently lost. diag_set and sci_set follow the same
// rule.
Gan_Bool lt_set(Gan_SquMatrix* A, size_t i, size_t j, double v) {
  if (j > i) return v == 0.0 ? GAN_TRUE : GAN_FALSE;
  A->data[tri(i, j)] = v;
  return GAN_TRUE;
}
Gan_Bool diag_set(Gan_SquMatrix* A, size_t i, size_t j, double v) {
  if (i != j) return v == 0.0 ? GAN_TRUE : GAN_FALSE;
  A->data[i] = v;
  return GAN_TRUE;
}
// All diagonal positions share data[0], so setting one of them changes the whole diagonal.
Gan_Bool sci_set(Gan_SquMatrix* A, size_t i, size_t j, double v) {
  if (i != j) return v == 0.0 ? GAN_TRUE : GAN_FALSE;
  A->data[0] = v;
  return GAN_TRUE;
}
// Indexed by the matrix type, so the rows have to stay in the order of the Gan_SquMatrixType
// values: symmetric, lower-triangular, diagonal, scaled identity.
const Gan_SquMatrixFuncs kFuncs[4] = {{sym_get, sym_set}, {lt_get, lt_set}, {diag_get, diag_set}, {sci_get, sci_set}};

// Guards the indexing of kFuncs. The range test relies on the symmetric type having the lowest
// value and the scaled identity the highest.
bool valid_squ_type(int t) { return t >= GAN_SYMMETRIC_MATRIX && t <= GAN_SCALED_IDENT_MATRIX; }

// Null data is accepted if the type and size need no elements. The type is tested first because
// the size computation depends on it. The func argument puts the public call's name on the trace.
bool check_squ(const char* func, const Gan_SquMatrix* A) {
  if (!A || !valid_squ_type(A->type) || (!A->data && gan_squmat_data_size(A->type, A->size) > 0))
    return fail(func, GAN_ERROR_ILLEGAL_ARGUMENT, __LINE__, "invalid square matrix");
  return true;
}
bool check_vec(const char* func, const Gan_Vector* v) {
  if (!v || (!v->data && v->rows)) return fail(func, GAN_ERROR_ILLEGAL_ARGUMENT, __LINE__, "invalid vector");
  return true;
}
bool check_mat(const char* func, const Gan_Matrix* A) {
  if (!A || (!A->data && (A->rows * A->cols) != 0)) return fail(func, GAN_ERROR_ILLEGAL_ARGUMENT, __LINE__, "invalid matrix");
  return true;
}

// In-place Cholesky of packed lower triangle; false when not positive definite.
bool cholesky_packed(double* a, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j <= i; ++j) {
      double s = a[tri(i, j)];
      for (size_t k = 0; k < j; ++k) s -= a[tri(i, k)] * a[tri(j, k)];
      if (i == j) {
        // A pivot that is not positive means the matrix is not positive definite; the negated
        // comparison also rejects NaN.
        if (!(s > 0.0) || !std::isfinite(s)) return false;
        a[tri(i, i)] = std::sqrt(s);
      } else {
        a[tri(i, j)] = s / a[tri(j, j)];
      }
    }
  }
  return true;
}

// y = op(A) x for a square matrix; x and y distinct, both of A->size. Returns false with a code.
bool apply_op(const Gan_SquMatrix* A, bool tr, bool inv, const double* x, double* y, int& code) {
  size_t n = A->size;
  const double* a = A->data;
  switch (A->type) {
    case GAN_DIAGONAL_MATRIX:
    case GAN_SCALED_IDENT_MATRIX:
      for (size_t i = 0; i < n; ++i) {
        double d = A->type == GAN_DIAGONAL_MATRIX ? a[i] : a[0];
        if (inv && d == 0.0) {
          code = GAN_ERROR_DIVISION_BY_ZERO;
          return false;
        }
        y[i] = inv ? x[i] / d : x[i] * d;
      }
      return true;
    case GAN_SYMMETRIC_MATRIX: {
      if (!inv) {
        for (size_t i = 0; i < n; ++i) {
          double s = 0.0;
          for (size_t j = 0; j < n; ++j) s += sym_get(A, i, j) * x[j];
          y[i] = s;
        }
        return true;
      }
      // Solves through a Cholesky factor of a copy, since A is const. This limits the inverse to
      // positive definite matrices: an indefinite symmetric matrix is refused even if it is
      // invertible.
      std::vector<double> L(a, a + n * (n + 1) / 2);
      if (!cholesky_packed(L.data(), n)) {
        code = GAN_ERROR_NOT_POSITIVE_DEFINITE;
        return false;
      }
      std::vector<double> t(n);
      // Forward substitution solves L*t = x; the loop after it solves L^T*y = t from the last row
      // upwards, which together give A*y = x.
      for (size_t i = 0; i < n; ++i) {
        double s = x[i];
        for (size_t k = 0; k < i; ++k) s -= L[tri(i, k)] * t[k];
        t[i] = s / L[tri(i, i)];
      }
      // Counts down with an unsigned index: the test happens before the decrement, so n = 3 visits
      // 2, 1, 0 and n = 0 visits nothing.
      for (size_t ii = n; ii-- > 0;) {
        double s = t[ii];
        for (size_t k = ii + 1; k < n; ++k) s -= L[tri(k, ii)] * y[k];
        y[ii] = s / L[tri(ii, ii)];
      }
      return true;
    }
    case GAN_LOWER_TRI_MATRIX: {
      // The whole diagonal is tested before the substitution, so no division by zero can occur
      // halfway.
      if (inv)
        for (size_t i = 0; i < n; ++i)
          if (a[tri(i, i)] == 0.0) {
            code = GAN_ERROR_DIVISION_BY_ZERO;
            return false;
          }
      if (!inv && !tr) {
        for (size_t i = 0; i < n; ++i) {
          double s = 0.0;
          for (size_t j = 0; j <= i; ++j) s += a[tri(i, j)] * x[j];
          y[i] = s;
        }
      } else if (!inv && tr) {
        // Row i of L^T is column i of L, whose stored elements start at the diagonal, hence j runs
        // from i.
        for (size_t i = 0; i < n; ++i) {
          double s = 0.0;
          for (size_t j = i; j < n; ++j) s += a[tri(j, i)] * x[j];
          y[i] = s;
        }
      } else if (inv && !tr) {
        for (size_t i = 0; i < n; ++i) {
          double s = x[i];
          for (size_t k = 0; k < i; ++k) s -= a[tri(i, k)] * y[k];
          y[i] = s / a[tri(i, i)];
        }
      } else {
        // Solves L^T*y = x. The last equation has a single unknown, so the work runs from the
        // bottom up and reads column ii of L below the diagonal.
        for (size_t ii = n; ii-- > 0;) {
          double s = x[ii];
          for (size_t k = ii + 1; k < n; ++k) s -= a[tri(k, ii)] * y[k];
          y[ii] = s / a[tri(ii, ii)];
        }
      }
      return true;
    }
  }
  code = GAN_ERROR_ILLEGAL_TYPE;
  return false;
}

// Element (i, j) of A or of its transpose. Storage is column-major: in a 2x3 matrix element (1, 2)
// is at 2*2 + 1 = 5. With tr set, i and j refer to the transposed shape.
inline double mat_el(const Gan_Matrix* A, bool tr, size_t i, size_t j) {
  return tr ? A->data[i * A->rows + j] : A->data[j * A->rows + i];
}

}  // namespace

extern "C" {

// ---- vectors ----
Gan_Vector* gan_vec_form_gen(Gan_Vector* v, size_t rows, double* data, size_t data_size) {
  // data_size is limited as well because form_record may allocate that many elements.
  if (rows > kMaxElems || data_size > kMaxElems) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return nullptr;
  }
  return form_record(__func__, v, rows, data, data_size, [&](Gan_Vector* r) { r->rows = rows; });
}
Gan_Vector* gan_vec_alloc(size_t rows) { return gan_vec_form_gen(nullptr, rows, nullptr, 0); }
// Takes both record and data from ms; a null ms falls back to the heap, and the result then has to
// be released with gan_vec_free.
Gan_Vector* gan_vec_form_ms(Gan_MemoryStack* ms, size_t rows) {
  if (!ms) return gan_vec_alloc(rows);
  Gan_Vector* v = new_record<Gan_Vector>(__func__, ms);
  if (!v) return nullptr;
  if (!reserve(__func__, v->data, v->data_size, v->data_alloc, ms, rows, 0)) return nullptr;
  v->rows = rows;
  return v;
}
void gan_vec_free(Gan_Vector* v) { free_record(v); }
// Keeps the existing values when the buffer has to grow, and the added elements are then zero.
// When the new size fits the current capacity, elements past the old length hold whatever the
// buffer last contained.
Gan_Bool gan_vec_set_size(Gan_Vector* v, size_t rows) {
  if (!v) return fail(__func__, GAN_ERROR_ILLEGAL_ARGUMENT, __LINE__);
  if (!reserve(__func__, v->data, v->data_size, v->data_alloc, v->ms, rows, v->rows)) return GAN_FALSE;
  v->rows = rows;
  return GAN_TRUE;
}
// Gives an operation its destination: a new heap vector owned by the caller when v is null,
// otherwise v resized. Null means the failure is already on the trace.
static Gan_Vector* vec_target(Gan_Vector* v, size_t rows) {
  if (!v) return gan_vec_alloc(rows);
  return gan_vec_set_size(v, rows) ? v : nullptr;
}
Gan_Vector* gan_vec_fill_const_q(Gan_Vector* v, size_t rows, double value) {
  v = vec_target(v, rows);
  if (!v) return nullptr;
  for (size_t i = 0; i < rows; ++i) v->data[i] = value;
  return v;
}
Gan_Vector* gan_vec_fill_zero_q(Gan_Vector* v, size_t rows) { return gan_vec_fill_const_q(v, rows, 0.0); }
Gan_Vector* gan_vec_copy_q(const Gan_Vector* src, Gan_Vector* dest) {
  if (!check_vec(__func__, src)) return nullptr;
  if (dest == src) return dest;
  dest = vec_target(dest, src->rows);
  if (!dest) return nullptr;
  // memmove is used because two different records may share or overlap the same data. The empty
  // case is skipped since src->data may then be null.
  if (src->rows) std::memmove(dest->data, src->data, src->rows * sizeof(double));
  return dest;
}
// Computes a + sb*b, with sb of 1 or -1 for add and subtract. c may be a or b: the sizes agree,
// and each element is read before it is written.
static Gan_Vector* vec_binary(const char* func, const Gan_Vector* a, const Gan_Vector* b, Gan_Vector* c, double sb) {
  if (!check_vec(func, a) || !check_vec(func, b)) return nullptr;
  if (a->rows != b->rows) {
    fail(func, GAN_ERROR_INCOMPATIBLE, __LINE__, "sizes differ");
    return nullptr;
  }
  c = vec_target(c, a->rows);
  if (!c) return nullptr;
  for (size_t i = 0; i < a->rows; ++i) c->data[i] = a->data[i] + sb * b->data[i];
  return c;
}
Gan_Vector* gan_vec_add_q(const Gan_Vector* a, const Gan_Vector* b, Gan_Vector* c) { return vec_binary(__func__, a, b, c, 1.0); }
Gan_Vector* gan_vec_sub_q(const Gan_Vector* a, const Gan_Vector* b, Gan_Vector* c) { return vec_binary(__func__, a, b, c, -1.0); }
Gan_Vector* gan_vec_scale_q(const Gan_Vector* a, double s, Gan_Vector* c) {
  if (!check_vec(__func__, a)) return nullptr;
  if (c != a) c = vec_target(c, a->rows);
  if (!c) return nullptr;
  for (size_t i = 0; i < a->rows; ++i) c->data[i] = a->data[i] * s;
  return c;
}
// Errors also return 0, so the trace is the way to tell a failure from a true zero product.
double gan_vec_dot(const Gan_Vector* a, const Gan_Vector* b) {
  if (!check_vec(__func__, a) || !check_vec(__func__, b)) return 0.0;
  if (a->rows != b->rows) {
    fail(__func__, GAN_ERROR_INCOMPATIBLE, __LINE__);
    return 0.0;
  }
  double s = 0.0;
  for (size_t i = 0; i < a->rows; ++i) s += a->data[i] * b->data[i];
  return s;
}
double gan_vec_sqrlen(const Gan_Vector* a) { return gan_vec_dot(a, a); }
double gan_vec_get_el(const Gan_Vector* v, size_t i) {
  if (!check_vec(__func__, v)) return 0.0;
  if (i >= v->rows) {
    fail(__func__, GAN_ERROR_ILLEGAL_ARGUMENT, __LINE__, "index out of range");
    return 0.0;
  }
  return v->data[i];
}
Gan_Bool gan_vec_set_el(Gan_Vector* v, size_t i, double value) {
  if (!check_vec(__func__, v)) return GAN_FALSE;
  if (i >= v->rows) return fail(__func__, GAN_ERROR_ILLEGAL_ARGUMENT, __LINE__, "index out of range");
  v->data[i] = value;
  return GAN_TRUE;
}

// ---- general matrices ----
Gan_Matrix* gan_mat_form_gen(Gan_Matrix* A, size_t rows, size_t cols, double* data, size_t data_size) {
  // Dividing the limit by rows tests the product without computing it, so it cannot overflow;
  // testing rows first avoids a division by zero. For 65536 x 65536 the quotient is 32768, and the
  // request is refused.
  if (rows > kMaxElems || cols > kMaxElems || (rows && cols > kMaxElems / rows)) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return nullptr;
  }
  return form_record(__func__, A, rows * cols, data, data_size, [&](Gan_Matrix* r) {
    r->rows = rows;
    r->cols = cols;
  });
}
Gan_Matrix* gan_mat_alloc(size_t rows, size_t cols) { return gan_mat_form_gen(nullptr, rows, cols, nullptr, 0); }
Gan_Matrix* gan_mat_form_ms(Gan_MemoryStack* ms, size_t rows, size_t cols) {
  if (!ms) return gan_mat_alloc(rows, cols);
  // The limit is tested before the record is taken from ms and before rows * cols is passed to
  // reserve.
  if (rows > kMaxElems || cols > kMaxElems || (rows && cols > kMaxElems / rows)) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return nullptr;
  }
  Gan_Matrix* A = new_record<Gan_Matrix>(__func__, ms);
  if (!A) return nullptr;
  if (!reserve(__func__, A->data, A->data_size, A->data_alloc, ms, rows * cols, 0)) return nullptr;
  A->rows = rows;
  A->cols = cols;
  return A;
}
void gan_mat_free(Gan_Matrix* A) { free_record(A); }
// Element values are not preserved. If the buffer is kept, old values stay at their old offsets,
// which belong to other (i, j) positions once the row count changes; if it is replaced, the
// elements are zero. Callers are expected to fill the matrix afterwards.
Gan_Bool gan_mat_set_dims(Gan_Matrix* A, size_t rows, size_t cols) {
  if (!A) return fail(__func__, GAN_ERROR_ILLEGAL_ARGUMENT, __LINE__);
  if (rows > kMaxElems || cols > kMaxElems || (rows && cols > kMaxElems / rows))
    return fail(__func__, GAN_ERROR_ILLEGAL_ARGUMENT, __LINE__, "matrix too large");
  if (!reserve(__func__, A->data, A->data_size, A->data_alloc, A->ms, rows * cols, 0)) return GAN_FALSE;
  A->rows = rows;
  A->cols = cols;
  return GAN_TRUE;
}
static Gan_SquMatrix* squ_target(Gan_SquMatrix* A, Gan_SquMatrixType type, size_t size) {
  if (!A) return gan_squmat_alloc(type, size);
  return gan_squmat_set_type_size(A, type, size) ? A : nullptr;
}
// Returns at once when the shape already matches. This also covers a destination that is one of
// the operands in mat_binary, whose data must survive.
static Gan_Matrix* mat_target(Gan_Matrix* C, size_t rows, size_t cols) {
  if (!C) return gan_mat_alloc(rows, cols);
  if (C->rows == rows && C->cols == cols && C->data) return C;
  return gan_mat_set_dims(C, rows, cols) ? C : nullptr;
}
Gan_Matrix* gan_mat_fill_const_q(Gan_Matrix* A, size_t rows, size_t cols, double value) {
  A = mat_target(A, rows, cols);
  if (!A) return nullptr;
  for (size_t i = 0; i < rows * cols; ++i) A->data[i] = value;
  return A;
}
Gan_Matrix* gan_mat_fill_zero_q(Gan_Matrix* A, size_t rows, size_t cols) { return gan_mat_fill_const_q(A, rows, cols, 0.0); }
Gan_Matrix* gan_mat_ident_q(Gan_Matrix* A, size_t n) {
  A = gan_mat_fill_const_q(A, n, n, 0.0);
  if (!A) return nullptr;
  // In an n x n matrix the diagonal elements lie n + 1 apart, at i*n + i.
  for (size_t i = 0; i < n; ++i) A->data[i * n + i] = 1.0;
  return A;
}
Gan_Matrix* gan_mat_copy_q(const Gan_Matrix* src, Gan_Matrix* dest) {
  if (!check_mat(__func__, src)) return nullptr;
  if (dest == src) return dest;
  dest = mat_target(dest, src->rows, src->cols);
  if (!dest) return nullptr;
  if ((src->rows * src->cols) != 0) std::memmove(dest->data, src->data, src->rows * src->cols * sizeof(double));
  return dest;
}
static Gan_Matrix* mat_binary(const char* func, const Gan_Matrix* A, const Gan_Matrix* B, Gan_Matrix* C, double sb) {
  if (!check_mat(func, A) || !check_mat(func, B)) return nullptr;
  if (A->rows != B->rows || A->cols != B->cols) {
    fail(func, GAN_ERROR_INCOMPATIBLE, __LINE__, "sizes differ");
    return nullptr;
  }
  // C may be A or B, since the operands have equal shape and the sum runs element by element.
  C = mat_target(C, A->rows, A->cols);
  if (!C) return nullptr;
  for (size_t i = 0; i < A->rows * A->cols; ++i) C->data[i] = A->data[i] + sb * B->data[i];
  return C;
}
Gan_Matrix* gan_mat_add_q(const Gan_Matrix* A, const Gan_Matrix* B, Gan_Matrix* C) { return mat_binary(__func__, A, B, C, 1.0); }
Gan_Matrix* gan_mat_sub_q(const Gan_Matrix* A, const Gan_Matrix* B, Gan_Matrix* C) { return mat_binary(__func__, A, B, C, -1.0); }
Gan_Matrix* gan_mat_scale_q(const Gan_Matrix* A, double s, Gan_Matrix* C) {
  if (!check_mat(__func__, A)) return nullptr;
  if (C != A) C = mat_target(C, A->rows, A->cols);
  if (!C) return nullptr;
  for (size_t i = 0; i < A->rows * A->cols; ++i) C->data[i] = A->data[i] * s;
  return C;
}
Gan_Matrix* gan_mat_tpose_q(const Gan_Matrix* A, Gan_Matrix* B) {
  if (!check_mat(__func__, A)) return nullptr;
  // Changing the shape of the source before it has been read would mix up its elements, so A and B
  // have to be different records. gan_matf_tpose_i does the in-place version for float matrices
  // through a copy.
  if (A == B) {
    fail(__func__, GAN_ERROR_INCOMPATIBLE, __LINE__, "in-place transpose");
    return nullptr;
  }
  B = mat_target(B, A->cols, A->rows);
  if (!B) return nullptr;
  for (size_t i = 0; i < A->rows; ++i)
    for (size_t j = 0; j < A->cols; ++j) B->data[i * B->rows + j] = A->data[j * A->rows + i];
  return B;
}
double gan_mat_get_el(const Gan_Matrix* A, size_t i, size_t j) {
  if (!check_mat(__func__, A)) return 0.0;
  if (i >= A->rows || j >= A->cols) {
    fail(__func__, GAN_ERROR_ILLEGAL_ARGUMENT, __LINE__, "index out of range");
    return 0.0;
  }
  return A->data[j * A->rows + i];
}
Gan_Bool gan_mat_set_el(Gan_Matrix* A, size_t i, size_t j, double value) {
  if (!check_mat(__func__, A)) return GAN_FALSE;
  if (i >= A->rows || j >= A->cols) return fail(__func__, GAN_ERROR_ILLEGAL_ARGUMENT, __LINE__, "index out of range");
  A->data[j * A->rows + i] = value;
  return GAN_TRUE;
}
Gan_Bool gan_mat_inc_el(Gan_Matrix* A, size_t i, size_t j, double value) {
  if (!check_mat(__func__, A)) return GAN_FALSE;
  if (i >= A->rows || j >= A->cols) return fail(__func__, GAN_ERROR_ILLEGAL_ARGUMENT, __LINE__, "index out of range");
  A->data[j * A->rows + i] += value;
  return GAN_TRUE;
}
// Computes y = op(A) * x, where m and n are the row and column counts after any transposition.
Gan_Vector* gan_mat_multv_gen(const Gan_Matrix* A, Gan_TposeFlag A_tr, const Gan_Vector* x, Gan_Vector* y) {
  if (!check_mat(__func__, A) || !check_vec(__func__, x)) return nullptr;
  bool tr = A_tr == GAN_TRANSPOSE;
  size_t m = tr ? A->cols : A->rows, n = tr ? A->rows : A->cols;
  if (x->rows != n) {
    fail(__func__, GAN_ERROR_INCOMPATIBLE, __LINE__, "sizes differ");
    return nullptr;
  }
  // Each y[i] needs all of x, so writing into x would corrupt the rows that follow. Testing before
  // vec_target also means that x is not resized.
  if (y == x) {
    fail(__func__, GAN_ERROR_INCOMPATIBLE, __LINE__, "in-place product");
    return nullptr;
  }
  y = vec_target(y, m);
  if (!y) return nullptr;
  for (size_t i = 0; i < m; ++i) {
    double s = 0.0;
    for (size_t j = 0; j < n; ++j) s += mat_el(A, tr, i, j) * x->data[j];
    y->data[i] = s;
  }
  return y;
}
// Computes C = op(A) * op(B), with op(A) of size m x k and op(B) of size k2 x n. A transposed 2x3
// matrix times a 2x4 one gives m = 3, k = k2 = 2 and n = 4, so C is 3x4. The inner sizes have to
// agree.
Gan_Matrix* gan_mat_rmult_gen(const Gan_Matrix* A, Gan_TposeFlag A_tr, const Gan_Matrix* B, Gan_TposeFlag B_tr,
                              Gan_Matrix* C) {
  if (!check_mat(__func__, A) || !check_mat(__func__, B)) return nullptr;
  bool ta = A_tr == GAN_TRANSPOSE, tb = B_tr == GAN_TRANSPOSE;
  size_t m = ta ? A->cols : A->rows, k = ta ? A->rows : A->cols;
  size_t k2 = tb ? B->cols : B->rows, n = tb ? B->rows : B->cols;
  if (k != k2) {
    fail(__func__, GAN_ERROR_INCOMPATIBLE, __LINE__, "sizes differ");
    return nullptr;
  }
  // C would be overwritten while its elements are still being read, so an operand cannot be the
  // destination.
  if (C == A || C == B) {
    fail(__func__, GAN_ERROR_INCOMPATIBLE, __LINE__, "in-place product");
    return nullptr;
  }
  C = mat_target(C, m, n);
  if (!C) return nullptr;
  for (size_t j = 0; j < n; ++j)
    for (size_t i = 0; i < m; ++i) {
      double s = 0.0;
      for (size_t l = 0; l < k; ++l) s += mat_el(A, ta, i, l) * mat_el(B, tb, l, j);
      C->data[j * m + i] = s;
    }
  return C;
}
// For products known to be symmetric, such as A * A^T. Just the lower triangle is computed and
// stored, about half the work of gan_mat_rmult_gen. Symmetry is not checked: for another square
// product, the upper half reads back as a mirror of the lower.
Gan_SquMatrix* gan_mat_rmult_sym_gen(const Gan_Matrix* A, Gan_TposeFlag A_tr, const Gan_Matrix* B,
                                     Gan_TposeFlag B_tr, Gan_SquMatrix* S) {
  if (!check_mat(__func__, A) || !check_mat(__func__, B)) return nullptr;
  bool ta = A_tr == GAN_TRANSPOSE, tb = B_tr == GAN_TRANSPOSE;
  size_t m = ta ? A->cols : A->rows, k = ta ? A->rows : A->cols;
  size_t k2 = tb ? B->cols : B->rows, n = tb ? B->rows : B->cols;
  if (k != k2 || m != n) {
    fail(__func__, GAN_ERROR_INCOMPATIBLE, __LINE__, "product is not square");
    return nullptr;
  }
  S = squ_target(S, GAN_SYMMETRIC_MATRIX, m);
  if (!S) return nullptr;
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (size_t l = 0; l < k; ++l) s += mat_el(A, ta, i, l) * mat_el(B, tb, l, j);
      S->data[tri(i, j)] = s;
    }
  return S;
}
double gan_mat_Fnorm(const Gan_Matrix* A) {
  if (!check_mat(__func__, A)) return 0.0;
  double s = 0.0;
  for (size_t i = 0; i < A->rows * A->cols; ++i) s += A->data[i] * A->data[i];
  return std::sqrt(s);
}

// ---- square matrices ----
size_t gan_squmat_data_size(Gan_SquMatrixType type, size_t size) {
  switch (type) {
    case GAN_SYMMETRIC_MATRIX:
    case GAN_LOWER_TRI_MATRIX: return size * (size + 1) / 2;
    case GAN_DIAGONAL_MATRIX: return size;
    case GAN_SCALED_IDENT_MATRIX: return 1;
  }
  return 0;
}
Gan_SquMatrix* gan_squmat_form_gen(Gan_SquMatrix* A, Gan_SquMatrixType type, size_t size, double* data,
                                   size_t data_size) {
  // Tested first because the type is used to index kFuncs in the shape callback.
  if (!valid_squ_type(type)) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_TYPE);
    return nullptr;
  }
  if (size > 65536) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return nullptr;
  }
  return form_record(__func__, A, gan_squmat_data_size(type, size), data, data_size, [&](Gan_SquMatrix* r) {
    r->type = type;
    r->size = size;
    r->funcs = &kFuncs[type];
  });
}
Gan_SquMatrix* gan_symmat_form_gen(Gan_SquMatrix* A, size_t size, double* data, size_t data_size) {
  return gan_squmat_form_gen(A, GAN_SYMMETRIC_MATRIX, size, data, data_size);
}
Gan_SquMatrix* gan_ltmat_form_gen(Gan_SquMatrix* A, size_t size, double* data, size_t data_size) {
  return gan_squmat_form_gen(A, GAN_LOWER_TRI_MATRIX, size, data, data_size);
}
Gan_SquMatrix* gan_diagmat_form_gen(Gan_SquMatrix* A, size_t size, double* data, size_t data_size) {
  return gan_squmat_form_gen(A, GAN_DIAGONAL_MATRIX, size, data, data_size);
}
Gan_SquMatrix* gan_scalImat_form_gen(Gan_SquMatrix* A, size_t size, double* data, size_t data_size) {
  return gan_squmat_form_gen(A, GAN_SCALED_IDENT_MATRIX, size, data, data_size);
}
Gan_SquMatrix* gan_squmat_alloc(Gan_SquMatrixType type, size_t size) {
  return gan_squmat_form_gen(nullptr, type, size, nullptr, 0);
}
Gan_SquMatrix* gan_squmat_form_ms(Gan_MemoryStack* ms, Gan_SquMatrixType type, size_t size) {
  if (!ms) return gan_squmat_alloc(type, size);
  if (!valid_squ_type(type) || size > 65536) {
    // An unknown type takes precedence over a bad size when the error code is chosen.
    GAN_FRESH(F, valid_squ_type(type) ? GAN_ERROR_ILLEGAL_ARGUMENT : GAN_ERROR_ILLEGAL_TYPE);
    return nullptr;
  }
  Gan_SquMatrix* A = new_record<Gan_SquMatrix>(__func__, ms);
  if (!A) return nullptr;
  if (!reserve(__func__, A->data, A->data_size, A->data_alloc, ms, gan_squmat_data_size(type, size), 0)) return nullptr;
  A->type = type;
  A->size = size;
  A->funcs = &kFuncs[type];
  return A;
}
void gan_squmat_free(Gan_SquMatrix* A) { free_record(A); }
// Changes the shape without converting the contents: existing numbers are simply read under the
// new packing, or are zero if the buffer was replaced. Type, size and funcs are updated after
// reserve has succeeded, so a failed call leaves a consistent record.
Gan_Bool gan_squmat_set_type_size(Gan_SquMatrix* A, Gan_SquMatrixType type, size_t size) {
  if (!A) return fail(__func__, GAN_ERROR_ILLEGAL_ARGUMENT, __LINE__);
  if (!valid_squ_type(type)) return fail(__func__, GAN_ERROR_ILLEGAL_TYPE, __LINE__);
  if (size > 65536) return fail(__func__, GAN_ERROR_ILLEGAL_ARGUMENT, __LINE__);
  if (!reserve(__func__, A->data, A->data_size, A->data_alloc, A->ms, gan_squmat_data_size(type, size), 0))
    return GAN_FALSE;
  A->type = type;
  A->size = size;
  A->funcs = &kFuncs[type];
  return GAN_TRUE;
}
Gan_Bool gan_squmat_set_size(Gan_SquMatrix* A, size_t size) {
  if (!A) return fail(__func__, GAN_ERROR_ILLEGAL_ARGUMENT, __LINE__);
  return gan_squmat_set_type_size(A, A->type, size);
}
// Sets the stored elements. For the triangular and diagonal types the positions outside the
// pattern still read as zero.
Gan_SquMatrix* gan_squmat_fill_const_q(Gan_SquMatrix* A, Gan_SquMatrixType type, size_t size, double value) {
  A = squ_target(A, type, size);
  if (!A) return nullptr;
  size_t n = gan_squmat_data_size(type, size);
  for (size_t i = 0; i < n; ++i) A->data[i] = value;
  return A;
}
Gan_SquMatrix* gan_squmat_fill_zero_q(Gan_SquMatrix* A, Gan_SquMatrixType type, size_t size) {
  return gan_squmat_fill_const_q(A, type, size, 0.0);
}
Gan_SquMatrix* gan_squmat_ident_q(Gan_SquMatrix* A, Gan_SquMatrixType type, size_t size) {
  A = gan_squmat_fill_const_q(A, type, size, 0.0);
  if (!A) return nullptr;
  // Going through set_el lets one loop serve all four packings; for a scaled identity it writes
  // the same single element each time.
  for (size_t i = 0; i < size; ++i) A->funcs->set_el(A, i, i, 1.0);
  return A;
}
Gan_SquMatrix* gan_squmat_copy_q(const Gan_SquMatrix* src, Gan_SquMatrix* dest) {
  if (!check_squ(__func__, src)) return nullptr;
  if (src == dest) return dest;
  dest = squ_target(dest, src->type, src->size);
  if (!dest) return nullptr;
  size_t n = gan_squmat_data_size(src->type, src->size);
  if (n) std::memmove(dest->data, src->data, n * sizeof(double));
  return dest;
}
// Equal type and size mean equal packing, so the stored arrays can be combined directly. Matrices
// of different types are refused even where the sum would make sense mathematically.
static Gan_SquMatrix* squ_binary(const char* func, const Gan_SquMatrix* A, const Gan_SquMatrix* B, Gan_SquMatrix* C,
                                 double sb) {
  if (!check_squ(func, A) || !check_squ(func, B)) return nullptr;
  if (A->type != B->type || A->size != B->size) {
    fail(func, GAN_ERROR_INCOMPATIBLE, __LINE__, "kinds or sizes differ");
    return nullptr;
  }
  // When C is an operand it already has the right type and size, so it is used as it stands.
  if (C != A && C != B) C = squ_target(C, A->type, A->size);
  if (!C) return nullptr;
  size_t n = gan_squmat_data_size(A->type, A->size);
  for (size_t i = 0; i < n; ++i) C->data[i] = A->data[i] + sb * B->data[i];
  return C;
}
Gan_SquMatrix* gan_squmat_add_q(const Gan_SquMatrix* A, const Gan_SquMatrix* B, Gan_SquMatrix* C) {
  return squ_binary(__func__, A, B, C, 1.0);
}
Gan_SquMatrix* gan_squmat_sub_q(const Gan_SquMatrix* A, const Gan_SquMatrix* B, Gan_SquMatrix* C) {
  return squ_binary(__func__, A, B, C, -1.0);
}
Gan_SquMatrix* gan_squmat_scale_q(const Gan_SquMatrix* A, double s, Gan_SquMatrix* C) {
  if (!check_squ(__func__, A)) return nullptr;
  if (C != A) C = squ_target(C, A->type, A->size);
  if (!C) return nullptr;
  size_t n = gan_squmat_data_size(A->type, A->size);
  for (size_t i = 0; i < n; ++i) C->data[i] = A->data[i] * s;
  return C;
}
double gan_squmat_get_el(const Gan_SquMatrix* A, size_t i, size_t j) {
  if (!check_squ(__func__, A)) return 0.0;
  if (i >= A->size || j >= A->size) {
    fail(__func__, GAN_ERROR_ILLEGAL_ARGUMENT, __LINE__, "index out of range");
    return 0.0;
  }
  return kFuncs[A->type].get_el(A, i, j);
}
Gan_Bool gan_squmat_set_el(Gan_SquMatrix* A, size_t i, size_t j, double value) {
  if (!check_squ(__func__, A)) return GAN_FALSE;
  if (i >= A->size || j >= A->size) return fail(__func__, GAN_ERROR_ILLEGAL_ARGUMENT, __LINE__, "index out of range");
  if (!kFuncs[A->type].set_el(A, i, j, value))
    return fail(__func__, GAN_ERROR_INCOMPATIBLE, __LINE__, "element outside the matrix kind");
  return GAN_TRUE;
}
// Reads through the accessor, adds and writes back, so the rules of set_el apply: adding a
// non-zero amount outside the pattern fails. On a scaled identity, incrementing one diagonal
// element raises them all.
Gan_Bool gan_squmat_inc_el(Gan_SquMatrix* A, size_t i, size_t j, double value) {
  if (!check_squ(__func__, A)) return GAN_FALSE;
  if (i >= A->size || j >= A->size) return fail(__func__, GAN_ERROR_ILLEGAL_ARGUMENT, __LINE__, "index out of range");
  double v = kFuncs[A->type].get_el(A, i, j) + value;
  if (!kFuncs[A->type].set_el(A, i, j, v))
    return fail(__func__, GAN_ERROR_INCOMPATIBLE, __LINE__, "element outside the matrix kind");
  return GAN_TRUE;
}
// Expands any packing to a full column-major matrix; the accessors supply the mirrored values and
// zeros that are not stored.
Gan_Matrix* gan_squmat_to_mat_q(const Gan_SquMatrix* A, Gan_Matrix* B) {
  if (!check_squ(__func__, A)) return nullptr;
  B = mat_target(B, A->size, A->size);
  if (!B) return nullptr;
  for (size_t j = 0; j < A->size; ++j)
    for (size_t i = 0; i < A->size; ++i) B->data[j * A->size + i] = kFuncs[A->type].get_el(A, i, j);
  return B;
}
// Replaces A by its lower-triangular factor L with A = L*L^T. A symmetric matrix changes type to
// lower-triangular, while diagonal and scaled ones keep theirs and get square roots. If A is not
// positive definite its data may already be partly overwritten; gan_squmat_cholesky_q with a
// separate B spares the input. That failure goes to *error_code when given and on the trace
// otherwise, and *error_code is not written on success.
Gan_Bool gan_squmat_cholesky_i(Gan_SquMatrix* A, int* error_code) {
  if (!check_squ(__func__, A)) return GAN_FALSE;
  bool ok = true;
  switch (A->type) {
    case GAN_SYMMETRIC_MATRIX:
      ok = cholesky_packed(A->data, A->size);
      if (ok) {
        // The packing is the same for both types, so no data moves; type and funcs have to change
        // together so that the upper half reads as zero rather than as a mirror.
        A->type = GAN_LOWER_TRI_MATRIX;
        A->funcs = &kFuncs[GAN_LOWER_TRI_MATRIX];
      }
      break;
    case GAN_DIAGONAL_MATRIX:
    case GAN_SCALED_IDENT_MATRIX: {
      size_t n = gan_squmat_data_size(A->type, A->size);
      for (size_t i = 0; i < n && ok; ++i) {
        ok = A->data[i] > 0.0 && std::isfinite(A->data[i]);
        if (ok) A->data[i] = std::sqrt(A->data[i]);
      }
      break;
    }
    default:
      return fail(__func__, GAN_ERROR_INCOMPATIBLE, __LINE__, "Cholesky of a non-symmetric matrix");
  }
  if (!ok) {
    if (error_code)
      *error_code = GAN_ERROR_NOT_POSITIVE_DEFINITE;
    else
      GAN_FRESH(F, GAN_ERROR_NOT_POSITIVE_DEFINITE);
    return GAN_FALSE;
  }
  return GAN_TRUE;
}
Gan_SquMatrix* gan_squmat_cholesky_q(const Gan_SquMatrix* A, Gan_SquMatrix* B, int* error_code) {
  Gan_SquMatrix* out = gan_squmat_copy_q(A, B);
  if (!out) return nullptr;
  if (gan_squmat_cholesky_i(out, error_code)) return out;
  // The copy is released here if it was allocated for this call. A caller's B is left in place,
  // holding a partly computed factor.
  if (!B) gan_squmat_free(out);
  return nullptr;
}
// The inverse has the same type as A. All columns are computed before B is touched, so B may be A
// and is unchanged if A cannot be inverted. For a symmetric matrix apply_op factors A again for
// each column, so the cost grows with the fourth power of n.
Gan_SquMatrix* gan_squmat_invert_q(const Gan_SquMatrix* A, Gan_SquMatrix* B) {
  if (!check_squ(__func__, A)) return nullptr;
  size_t n = A->size;
  // Columns of the inverse by applying A^-1 to unit vectors.
  std::vector<double> inv(n * n), e(n), col(n);
  for (size_t j = 0; j < n; ++j) {
    std::fill(e.begin(), e.end(), 0.0);
    e[j] = 1.0;
    int code = 0;
    if (!apply_op(A, false, true, e.data(), col.data(), code)) {
      GAN_FRESH(F, code);
      return nullptr;
    }
    for (size_t i = 0; i < n; ++i) inv[j * n + i] = col[i];
  }
  Gan_SquMatrixType type = A->type;
  std::vector<double> diag0(1, A->type == GAN_SCALED_IDENT_MATRIX ? inv.empty() ? 0.0 : inv[0] : 0.0);
  if (B != A) B = squ_target(B, type, n);
  if (!B) return nullptr;
  // Copies into B just the elements that its type stores. The symmetric case takes the lower
  // triangle of the computed inverse.
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j <= i; ++j) {
      double v = inv[j * n + i];
      if (type == GAN_SYMMETRIC_MATRIX || type == GAN_LOWER_TRI_MATRIX)
        B->data[tri(i, j)] = v;
      else if (i == j && type == GAN_DIAGONAL_MATRIX)
        B->data[i] = v;
    }
  // At size 0 no column was computed, so the reciprocal comes straight from the stored factor.
  // Otherwise each diagonal element of the inverse is the same and the first one is used.
  if (type == GAN_SCALED_IDENT_MATRIX) {
    if (n)
      B->data[0] = diag0[0];
    else if (A->data[0] != 0.0)
      B->data[0] = 1.0 / A->data[0];
  }
  return B;
}
Gan_Vector* gan_squmat_multv_q(const Gan_SquMatrix* A, Gan_TposeFlag A_tr, Gan_InvertFlag A_inv, const Gan_Vector* x,
                               Gan_Vector* y) {
  if (!check_squ(__func__, A) || !check_vec(__func__, x)) return nullptr;
  if (x->rows != A->size) {
    fail(__func__, GAN_ERROR_INCOMPATIBLE, __LINE__, "sizes differ");
    return nullptr;
  }
  // The product is built in a separate buffer, so y may be x, and y keeps its old value if the
  // inverse does not exist.
  std::vector<double> out(A->size);
  int code = 0;
  if (!apply_op(A, A_tr == GAN_TRANSPOSE, A_inv == GAN_INVERT, x->data, out.data(), code)) {
    GAN_FRESH(F, code);
    return nullptr;
  }
  if (y != x) y = vec_target(y, A->size);
  if (!y) return nullptr;
  if (A->size) std::memcpy(y->data, out.data(), A->size * sizeof(double));
  return y;
}
// Computes op(A) * B one column at a time. Columns of B are contiguous and n long because B->rows
// equals A->size, so apply_op can read and write them directly at offset j*n. Collecting in out
// allows C to be B.
Gan_Matrix* gan_squmat_lmultm_q(const Gan_SquMatrix* A, Gan_TposeFlag A_tr, Gan_InvertFlag A_inv, const Gan_Matrix* B,
                                Gan_Matrix* C) {
  if (!check_squ(__func__, A) || !check_mat(__func__, B)) return nullptr;
  if (B->rows != A->size) {
    fail(__func__, GAN_ERROR_INCOMPATIBLE, __LINE__, "sizes differ");
    return nullptr;
  }
  size_t n = A->size, m = B->cols;
  std::vector<double> out(n * m);
  for (size_t j = 0; j < m; ++j) {
    int code = 0;
    if (!apply_op(A, A_tr == GAN_TRANSPOSE, A_inv == GAN_INVERT, B->data + j * n, out.data() + j * n, code)) {
      GAN_FRESH(F, code);
      return nullptr;
    }
  }
  if (C != B) C = mat_target(C, n, m);
  if (!C) return nullptr;
  if ((n * m) != 0) std::memcpy(C->data, out.data(), n * m * sizeof(double));
  return C;
}
Gan_Matrix* gan_mat_rmultsqu_q(const Gan_Matrix* B, const Gan_SquMatrix* A, Gan_TposeFlag A_tr, Gan_InvertFlag A_inv,
                               Gan_Matrix* C) {
  if (!check_squ(__func__, A) || !check_mat(__func__, B)) return nullptr;
  if (B->cols != A->size) {
    fail(__func__, GAN_ERROR_INCOMPATIBLE, __LINE__, "sizes differ");
    return nullptr;
  }
  size_t r = B->rows, n = A->size;
  std::vector<double> out(r * n), row(n), res(n);
  // Row i of B op(A) is op(A)^T applied to row i of B.
  bool tr = A->type == GAN_LOWER_TRI_MATRIX ? A_tr != GAN_TRANSPOSE : false;
  // A row of B is spread through memory with a stride of r, so it is gathered into a buffer and
  // the result scattered back. Because (B*op(A))^T = op(A)^T * B^T, the transpose flag is reversed
  // for a lower-triangular A; the other types equal their transpose and need no flag.
  for (size_t i = 0; i < r; ++i) {
    for (size_t j = 0; j < n; ++j) row[j] = B->data[j * r + i];
    int code = 0;
    if (!apply_op(A, tr, A_inv == GAN_INVERT, row.data(), res.data(), code)) {
      GAN_FRESH(F, code);
      return nullptr;
    }
    for (size_t j = 0; j < n; ++j) out[j * r + i] = res[j];
  }
  if (C != B) C = mat_target(C, r, n);
  if (!C) return nullptr;
  if ((r * n) != 0) std::memcpy(C->data, out.data(), r * n * sizeof(double));
  return C;
}
// Computes op(B)^T * S * op(B), for example to carry a covariance through a linear map. op(B) is n
// x m, so the result is m x m. It is stored as symmetric even when S is diagonal or a scaled
// identity, because the product generally fills in.
Gan_SquMatrix* gan_symmat_lrmult_q(const Gan_SquMatrix* S, const Gan_Matrix* B, Gan_TposeFlag B_tr,
                                   Gan_SquMatrix* S_out) {
  if (!check_squ(__func__, S) || !check_mat(__func__, B)) return nullptr;
  if (S->type != GAN_SYMMETRIC_MATRIX && S->type != GAN_DIAGONAL_MATRIX && S->type != GAN_SCALED_IDENT_MATRIX) {
    fail(__func__, GAN_ERROR_INCOMPATIBLE, __LINE__, "symmetric matrix expected");
    return nullptr;
  }
  bool tb = B_tr == GAN_TRANSPOSE;
  size_t n = tb ? B->cols : B->rows, m = tb ? B->rows : B->cols;
  if (n != S->size) {
    fail(__func__, GAN_ERROR_INCOMPATIBLE, __LINE__, "sizes differ");
    return nullptr;
  }
  std::vector<double> SM(n * m);  // S * op(B), column-major n x m
  // Forming S*op(B) first and multiplying by op(B)^T afterwards avoids a double sum over n for
  // each output element.
  for (size_t j = 0; j < m; ++j)
    for (size_t i = 0; i < n; ++i) {
      double s = 0.0;
      for (size_t l = 0; l < n; ++l) s += kFuncs[S->type].get_el(S, i, l) * mat_el(B, tb, l, j);
      SM[j * n + i] = s;
    }
  std::vector<double> out(m * (m + 1) / 2);
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (size_t l = 0; l < n; ++l) s += mat_el(B, tb, l, i) * SM[j * n + l];
      out[tri(i, j)] = s;
    }
  // S is not read after this point, so S_out may be S even though its type or size changes here.
  S_out = squ_target(S_out, GAN_SYMMETRIC_MATRIX, m);
  if (!S_out) return nullptr;
  if (!out.empty()) std::memcpy(S_out->data, out.data(), out.size() * sizeof(double));
  return S_out;
}

// ---- float matrices ----
Gan_Matrix_f* gan_matf_form_gen(Gan_Matrix_f* A, size_t rows, size_t cols, float* data, size_t data_size) {
  if (rows > kMaxElems || cols > kMaxElems || (rows && cols > kMaxElems / rows)) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return nullptr;
  }
  size_t n = rows * cols;
  if (data && data_size < n) {
    GAN_FRESH_MSG(F, GAN_ERROR_INCOMPATIBLE, "given memory too small");
    return nullptr;
  }
  Gan_Bool struct_alloc = GAN_FALSE;
  if (!A) {
    A = (Gan_Matrix_f*)std::calloc(1, sizeof(Gan_Matrix_f));
    if (!A) {
      GAN_NOMEM(F, sizeof(Gan_Matrix_f));
      return nullptr;
    }
    struct_alloc = GAN_TRUE;
  }
  std::memset(A, 0, sizeof *A);
  A->struct_alloc = struct_alloc;
  A->rows = rows;
  A->cols = cols;
  if (data) {
    A->data = data;
    A->data_size = data_size;
  } else {
    A->data = (float*)std::calloc(n ? n : 1, sizeof(float));
    if (!A->data) {
      GAN_NOMEM(F, n * sizeof(float));
      if (struct_alloc) std::free(A);
      return nullptr;
    }
    A->data_size = n ? n : 1;
    A->data_alloc = GAN_TRUE;
  }
  return A;
}
Gan_Matrix_f* gan_matf_alloc(size_t rows, size_t cols) { return gan_matf_form_gen(nullptr, rows, cols, nullptr, 0); }
void gan_matf_free(Gan_Matrix_f* A) { free_record(A); }
// Reshapes A and clears it, or returns a new matrix when A is null, which calloc has already
// zeroed. A buffer that is large enough is reused; caller-owned data that is too small is refused,
// as in reserve.
Gan_Matrix_f* gan_matf_fill_zero_q(Gan_Matrix_f* A, size_t rows, size_t cols) {
  if (!A) return gan_matf_alloc(rows, cols);
  if (rows > kMaxElems || cols > kMaxElems || (rows && cols > kMaxElems / rows)) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return nullptr;
  }
  size_t n = rows * cols;
  if (n > A->data_size || !A->data) {
    if (!A->data_alloc && A->data) {
      GAN_FRESH_MSG(F, GAN_ERROR_INCOMPATIBLE, "caller memory too small");
      return nullptr;
    }
    float* p = (float*)std::calloc(n ? n : 1, sizeof(float));
    if (!p) {
      GAN_NOMEM(F, n * sizeof(float));
      return nullptr;
    }
    // The old buffer is freed once the new one is in hand, so running out of memory leaves A
    // usable with its old shape.
    if (A->data_alloc) std::free(A->data);
    A->data = p;
    A->data_size = n ? n : 1;
    A->data_alloc = GAN_TRUE;
  }
  A->rows = rows;
  A->cols = cols;
  if (n) std::memset(A->data, 0, n * sizeof(float));
  return A;
}
// Returns 0 for a bad index or matrix as well, so just the trace tells that apart from a stored
// zero.
float gan_matf_get_el(const Gan_Matrix_f* A, size_t i, size_t j) {
  if (!A || !A->data || i >= A->rows || j >= A->cols) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return 0.0f;
  }
  return A->data[j * A->rows + i];
}
Gan_Bool gan_matf_set_el(Gan_Matrix_f* A, size_t i, size_t j, float value) {
  if (!A || !A->data || i >= A->rows || j >= A->cols) return fail(__func__, GAN_ERROR_ILLEGAL_ARGUMENT, __LINE__);
  A->data[j * A->rows + i] = value;
  return GAN_TRUE;
}
// Transposes within the same buffer, which suffices because the element count does not change. The
// values are read from the copy t, since writing in place would overwrite elements still to be
// moved. In a 2x3 matrix element (0, 1) moves from offset 1*2 + 0 = 2 to 0*3 + 1 = 1.
Gan_Matrix_f* gan_matf_tpose_i(Gan_Matrix_f* A) {
  if (!A || (!A->data && (A->rows * A->cols) != 0)) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return nullptr;
  }
  size_t r = A->rows, c = A->cols;
  std::vector<float> t(A->data, A->data + r * c);
  for (size_t i = 0; i < r; ++i)
    for (size_t j = 0; j < c; ++j) A->data[i * c + j] = t[j * r + i];
  A->rows = c;
  A->cols = r;
  return A;
}

}  // extern "C"
