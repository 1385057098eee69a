#ifndef GANDALF_GAN_MATRIX_H
#define GANDALF_GAN_MATRIX_H
/* General-size vectors and matrices of doubles, packed square matrices and float matrices.
 *
 * - Gan_Vector: rows elements.
 * - Gan_Matrix: rows x cols, stored column by column: element (i, j) at data[j*rows + i].
 * - Gan_SquMatrix: square n x n of a kind:
 *     symmetric and lower-triangular: packed lower triangle row by row, element (i, j), j <= i, at
 *     data[i*(i+1)/2 + j] (n(n+1)/2 elements); diagonal: n elements; scaled identity: 1 element.
 *   gan_squmat_cholesky_i turns a symmetric matrix into its lower-triangular factor L in place
 *   (A = L L^T); the operations then act as those of L.
 * - Records are formed over caller memory (not owned) or over memory the layer allocates; with a
 *   memory stack (the _ms forms) the record and its elements come from the stack and are never freed.
 *   Resizing beyond the capacity (data_size) reallocates owned memory and fails with
 *   GAN_ERROR_INCOMPATIBLE for caller or stack memory.
 * - Size mismatches fail with GAN_ERROR_INCOMPATIBLE; outputs are resized to the result's size.
 *   Outputs may alias inputs where said.
 */
#include "gandalf_export.h"
#include "gandalf/gan_base.h"
#include "gandalf/gan_memory_stack.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef GAN_ENUM(Gan_TposeFlag) { GAN_NOTRANSPOSE = 0, GAN_TRANSPOSE = 1 } Gan_TposeFlag;
typedef GAN_ENUM(Gan_InvertFlag) { GAN_NOINVERT = 0, GAN_INVERT = 1 } Gan_InvertFlag;

typedef struct Gan_Vector {
  size_t rows;
  double *data;
  size_t data_size;     /* capacity in elements */
  Gan_Bool data_alloc;  /* data is owned (heap) */
  Gan_Bool struct_alloc;
  Gan_MemoryStack *ms;  /* stack the data came from, or NULL */
} Gan_Vector;

typedef struct Gan_Matrix {
  size_t rows, cols;
  double *data;         /* column-major */
  size_t data_size;
  Gan_Bool data_alloc;
  Gan_Bool struct_alloc;
  Gan_MemoryStack *ms;
} Gan_Matrix;

typedef GAN_ENUM(Gan_SquMatrixType) {
  GAN_SYMMETRIC_MATRIX = 0,
  GAN_LOWER_TRI_MATRIX = 1,
  GAN_DIAGONAL_MATRIX = 2,
  GAN_SCALED_IDENT_MATRIX = 3
} Gan_SquMatrixType;

struct Gan_SquMatrix;
/* Table of operations of a square matrix (installed by the forming functions and by Cholesky). */
typedef struct Gan_SquMatrixFuncs {
  double (*get_el)(const struct Gan_SquMatrix *A, size_t i, size_t j);
  Gan_Bool (*set_el)(struct Gan_SquMatrix *A, size_t i, size_t j, double value);
} Gan_SquMatrixFuncs;

typedef struct Gan_SquMatrix {
  Gan_SquMatrixType type;
  size_t size;
  double *data;
  size_t data_size;
  Gan_Bool data_alloc;
  Gan_Bool struct_alloc;
  Gan_MemoryStack *ms;
  const Gan_SquMatrixFuncs *funcs;
} Gan_SquMatrix;
typedef Gan_SquMatrix Gan_SymMatrix;
typedef Gan_SquMatrix Gan_LTMatrix;

/* ---- vectors ---- */
/* Forms v (NULL: allocate the record) with rows elements over data (capacity data_size >= rows,
 * not owned) or, with data NULL, over new zeroed memory of max(rows, data_size) elements. */
GANDALF_EXPORT Gan_Vector *gan_vec_form_gen(Gan_Vector *v, size_t rows, double *data, size_t data_size);
GANDALF_EXPORT Gan_Vector *gan_vec_alloc(size_t rows);
GANDALF_EXPORT Gan_Vector *gan_vec_form_ms(Gan_MemoryStack *ms, size_t rows);
GANDALF_EXPORT void gan_vec_free(Gan_Vector *v);
GANDALF_EXPORT Gan_Bool gan_vec_set_size(Gan_Vector *v, size_t rows);
/* Resizes v to rows and fills it with value. */
GANDALF_EXPORT Gan_Vector *gan_vec_fill_const_q(Gan_Vector *v, size_t rows, double value);
GANDALF_EXPORT Gan_Vector *gan_vec_fill_zero_q(Gan_Vector *v, size_t rows);
/* dest NULL: a new vector. */
GANDALF_EXPORT Gan_Vector *gan_vec_copy_q(const Gan_Vector *src, Gan_Vector *dest);
GANDALF_EXPORT Gan_Vector *gan_vec_add_q(const Gan_Vector *a, const Gan_Vector *b, Gan_Vector *c);
GANDALF_EXPORT Gan_Vector *gan_vec_sub_q(const Gan_Vector *a, const Gan_Vector *b, Gan_Vector *c);
GANDALF_EXPORT Gan_Vector *gan_vec_scale_q(const Gan_Vector *a, double s, Gan_Vector *c);
GANDALF_EXPORT double gan_vec_dot(const Gan_Vector *a, const Gan_Vector *b);
GANDALF_EXPORT double gan_vec_sqrlen(const Gan_Vector *a);
/* Element access without checks beyond the index (out of range: 0 / GAN_FALSE with code 32). */
GANDALF_EXPORT double gan_vec_get_el(const Gan_Vector *v, size_t i);
GANDALF_EXPORT Gan_Bool gan_vec_set_el(Gan_Vector *v, size_t i, double value);

/* ---- general matrices ---- */
GANDALF_EXPORT Gan_Matrix *gan_mat_form_gen(Gan_Matrix *A, size_t rows, size_t cols, double *data, size_t data_size);
GANDALF_EXPORT Gan_Matrix *gan_mat_alloc(size_t rows, size_t cols);
GANDALF_EXPORT Gan_Matrix *gan_mat_form_ms(Gan_MemoryStack *ms, size_t rows, size_t cols);
GANDALF_EXPORT void gan_mat_free(Gan_Matrix *A);
GANDALF_EXPORT Gan_Bool gan_mat_set_dims(Gan_Matrix *A, size_t rows, size_t cols);
GANDALF_EXPORT Gan_Matrix *gan_mat_fill_const_q(Gan_Matrix *A, size_t rows, size_t cols, double value);
GANDALF_EXPORT Gan_Matrix *gan_mat_fill_zero_q(Gan_Matrix *A, size_t rows, size_t cols);
GANDALF_EXPORT Gan_Matrix *gan_mat_ident_q(Gan_Matrix *A, size_t n);
GANDALF_EXPORT Gan_Matrix *gan_mat_copy_q(const Gan_Matrix *src, Gan_Matrix *dest);
GANDALF_EXPORT Gan_Matrix *gan_mat_add_q(const Gan_Matrix *A, const Gan_Matrix *B, Gan_Matrix *C);
GANDALF_EXPORT Gan_Matrix *gan_mat_sub_q(const Gan_Matrix *A, const Gan_Matrix *B, Gan_Matrix *C);
GANDALF_EXPORT Gan_Matrix *gan_mat_scale_q(const Gan_Matrix *A, double s, Gan_Matrix *C);
GANDALF_EXPORT Gan_Matrix *gan_mat_tpose_q(const Gan_Matrix *A, Gan_Matrix *B); /* B may not be A */
GANDALF_EXPORT double gan_mat_get_el(const Gan_Matrix *A, size_t i, size_t j);
GANDALF_EXPORT Gan_Bool gan_mat_set_el(Gan_Matrix *A, size_t i, size_t j, double value);
GANDALF_EXPORT Gan_Bool gan_mat_inc_el(Gan_Matrix *A, size_t i, size_t j, double value);
/* y = op(A) x, op = A or A^T; y may not be x. */
GANDALF_EXPORT Gan_Vector *gan_mat_multv_gen(const Gan_Matrix *A, Gan_TposeFlag A_tr, const Gan_Vector *x, Gan_Vector *y);
/* C = op(A) op(B); C may not be A or B. */
GANDALF_EXPORT Gan_Matrix *gan_mat_rmult_gen(const Gan_Matrix *A, Gan_TposeFlag A_tr, const Gan_Matrix *B,
                              Gan_TposeFlag B_tr, Gan_Matrix *C);
/* S = op(A) op(B) when the product is known to be symmetric (e.g. A^T A); only the lower triangle is
 * computed. S becomes a symmetric matrix of the product's size. */
GANDALF_EXPORT Gan_SquMatrix *gan_mat_rmult_sym_gen(const Gan_Matrix *A, Gan_TposeFlag A_tr, const Gan_Matrix *B,
                                     Gan_TposeFlag B_tr, Gan_SquMatrix *S);
GANDALF_EXPORT double gan_mat_Fnorm(const Gan_Matrix *A);

/* ---- square matrices ---- */
/* Elements for a kind and size: n(n+1)/2, n(n+1)/2, n, 1. */
GANDALF_EXPORT size_t gan_squmat_data_size(Gan_SquMatrixType type, size_t size);
GANDALF_EXPORT Gan_SquMatrix *gan_squmat_form_gen(Gan_SquMatrix *A, Gan_SquMatrixType type, size_t size,
                                   double *data, size_t data_size);
GANDALF_EXPORT Gan_SquMatrix *gan_symmat_form_gen(Gan_SquMatrix *A, size_t size, double *data, size_t data_size);
GANDALF_EXPORT Gan_SquMatrix *gan_ltmat_form_gen(Gan_SquMatrix *A, size_t size, double *data, size_t data_size);
GANDALF_EXPORT Gan_SquMatrix *gan_diagmat_form_gen(Gan_SquMatrix *A, size_t size, double *data, size_t data_size);
GANDALF_EXPORT Gan_SquMatrix *gan_scalImat_form_gen(Gan_SquMatrix *A, size_t size, double *data, size_t data_size);
GANDALF_EXPORT Gan_SquMatrix *gan_squmat_alloc(Gan_SquMatrixType type, size_t size);
GANDALF_EXPORT Gan_SquMatrix *gan_squmat_form_ms(Gan_MemoryStack *ms, Gan_SquMatrixType type, size_t size);
GANDALF_EXPORT void gan_squmat_free(Gan_SquMatrix *A);
GANDALF_EXPORT Gan_Bool gan_squmat_set_type_size(Gan_SquMatrix *A, Gan_SquMatrixType type, size_t size);
GANDALF_EXPORT Gan_Bool gan_squmat_set_size(Gan_SquMatrix *A, size_t size);
/* Every stored element := value (symmetric: the whole matrix; diagonal kinds: the diagonal). */
GANDALF_EXPORT Gan_SquMatrix *gan_squmat_fill_const_q(Gan_SquMatrix *A, Gan_SquMatrixType type, size_t size, double value);
GANDALF_EXPORT Gan_SquMatrix *gan_squmat_fill_zero_q(Gan_SquMatrix *A, Gan_SquMatrixType type, size_t size);
GANDALF_EXPORT Gan_SquMatrix *gan_squmat_ident_q(Gan_SquMatrix *A, Gan_SquMatrixType type, size_t size);
/* dest takes src's kind and size. */
GANDALF_EXPORT Gan_SquMatrix *gan_squmat_copy_q(const Gan_SquMatrix *src, Gan_SquMatrix *dest);
/* C = A + B, A - B (same kind and size), s A. */
GANDALF_EXPORT Gan_SquMatrix *gan_squmat_add_q(const Gan_SquMatrix *A, const Gan_SquMatrix *B, Gan_SquMatrix *C);
GANDALF_EXPORT Gan_SquMatrix *gan_squmat_sub_q(const Gan_SquMatrix *A, const Gan_SquMatrix *B, Gan_SquMatrix *C);
GANDALF_EXPORT Gan_SquMatrix *gan_squmat_scale_q(const Gan_SquMatrix *A, double s, Gan_SquMatrix *C);
/* Element access; set_el on a symmetric matrix sets (i,j) and (j,i); on a lower-triangular one
 * j > i fails unless the value is 0; off-diagonal writes to diagonal kinds fail likewise. */
GANDALF_EXPORT double gan_squmat_get_el(const Gan_SquMatrix *A, size_t i, size_t j);
GANDALF_EXPORT Gan_Bool gan_squmat_set_el(Gan_SquMatrix *A, size_t i, size_t j, double value);
GANDALF_EXPORT Gan_Bool gan_squmat_inc_el(Gan_SquMatrix *A, size_t i, size_t j, double value);
/* Full column-major copy into a general matrix. */
GANDALF_EXPORT Gan_Matrix *gan_squmat_to_mat_q(const Gan_SquMatrix *A, Gan_Matrix *B);
/* In-place Cholesky A = L L^T of a symmetric matrix, leaving L (kind lower-triangular). When A is
 * not positive definite: with error_code given, *error_code = GAN_ERROR_NOT_POSITIVE_DEFINITE and no
 * trace record; else the record is registered. A is then unusable. */
GANDALF_EXPORT Gan_Bool gan_squmat_cholesky_i(Gan_SquMatrix *A, int *error_code);
/* B = chol(A) without changing A. */
GANDALF_EXPORT Gan_SquMatrix *gan_squmat_cholesky_q(const Gan_SquMatrix *A, Gan_SquMatrix *B, int *error_code);
/* B = A^-1 (symmetric: via Cholesky, code 17 when not positive definite; lower-triangular and
 * diagonal kinds: code 18 on a zero diagonal). B may be A. */
GANDALF_EXPORT Gan_SquMatrix *gan_squmat_invert_q(const Gan_SquMatrix *A, Gan_SquMatrix *B);
/* y = op(A) x with op chosen by transpose and invert flags (A, A^T, A^-1, A^-T; for triangular
 * kinds by substitution). y may be x. */
GANDALF_EXPORT Gan_Vector *gan_squmat_multv_q(const Gan_SquMatrix *A, Gan_TposeFlag A_tr, Gan_InvertFlag A_inv,
                               const Gan_Vector *x, Gan_Vector *y);
/* C = op(A) B and C = B op(A) for a general B; C may be B. */
GANDALF_EXPORT Gan_Matrix *gan_squmat_lmultm_q(const Gan_SquMatrix *A, Gan_TposeFlag A_tr, Gan_InvertFlag A_inv,
                                const Gan_Matrix *B, Gan_Matrix *C);
GANDALF_EXPORT Gan_Matrix *gan_mat_rmultsqu_q(const Gan_Matrix *B, const Gan_SquMatrix *A, Gan_TposeFlag A_tr,
                               Gan_InvertFlag A_inv, Gan_Matrix *C);
/* S_out = op(B)^T S op(B) for symmetric S (congruence, e.g. J^T I J). */
GANDALF_EXPORT Gan_SquMatrix *gan_symmat_lrmult_q(const Gan_SquMatrix *S, const Gan_Matrix *B, Gan_TposeFlag B_tr,
                                   Gan_SquMatrix *S_out);

/* ---- float general matrices (column-major) ---- */
typedef struct Gan_Matrix_f {
  size_t rows, cols;
  float *data;
  size_t data_size;
  Gan_Bool data_alloc;
  Gan_Bool struct_alloc;
} Gan_Matrix_f;

/* rows or cols may be 0. */
GANDALF_EXPORT Gan_Matrix_f *gan_matf_form_gen(Gan_Matrix_f *A, size_t rows, size_t cols, float *data, size_t data_size);
GANDALF_EXPORT Gan_Matrix_f *gan_matf_alloc(size_t rows, size_t cols);
GANDALF_EXPORT void gan_matf_free(Gan_Matrix_f *A);
GANDALF_EXPORT Gan_Matrix_f *gan_matf_fill_zero_q(Gan_Matrix_f *A, size_t rows, size_t cols);
GANDALF_EXPORT float gan_matf_get_el(const Gan_Matrix_f *A, size_t i, size_t j);
GANDALF_EXPORT Gan_Bool gan_matf_set_el(Gan_Matrix_f *A, size_t i, size_t j, float value);
/* Transposes in place (any shape). */
GANDALF_EXPORT Gan_Matrix_f *gan_matf_tpose_i(Gan_Matrix_f *A);

#ifdef __cplusplus
}
#endif
#endif
