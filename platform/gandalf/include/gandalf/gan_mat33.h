#ifndef GANDALF_GAN_MAT33_H
#define GANDALF_GAN_MAT33_H
/* Small fixed-size vectors and matrices and their numerics.
 *
 * Matrices are stored row by row: Gan_Matrix33 {xx xy xz yx yy yz zx zy zz} is
 *   [ xx xy xz ]
 *   [ yx yy yz ]
 *   [ zx zy zz ].
 * Output arguments may alias inputs unless said otherwise. Inversions fail with
 * GAN_ERROR_DIVISION_BY_ZERO when the determinant is exactly 0 or not finite.
 */
#include "gandalf_export.h"
#include "gandalf/gan_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Gan_Vector2 { double x, y; } Gan_Vector2;
typedef struct Gan_Vector2_f { float x, y; } Gan_Vector2_f;
typedef struct Gan_Vector3 { double x, y, z; } Gan_Vector3;
typedef struct Gan_Vector3_f { float x, y, z; } Gan_Vector3_f;

typedef struct Gan_Matrix22 { double xx, xy, yx, yy; } Gan_Matrix22;
typedef struct Gan_Matrix22_f { float xx, xy, yx, yy; } Gan_Matrix22_f;
typedef struct Gan_Matrix33 { double xx, xy, xz, yx, yy, yz, zx, zy, zz; } Gan_Matrix33;
typedef struct Gan_Matrix33_f { float xx, xy, xz, yx, yy, yz, zx, zy, zz; } Gan_Matrix33_f;
/* 2x3 affine map [xx xy xz; yx yy yz] standing for [A; 0 0 1]. */
typedef struct Gan_Matrix23_f { float xx, xy, xz, yx, yy, yz; } Gan_Matrix23_f;
typedef struct Gan_Matrix23 { double xx, xy, xz, yx, yy, yz; } Gan_Matrix23;
/* Lower-triangular 3x3 [xx 0 0; yx yy 0; zx zy zz]. */
typedef struct Gan_LTMatrix33 { double xx, yx, yy, zx, zy, zz; } Gan_LTMatrix33;
typedef struct Gan_LTMatrix33_f { float xx, yx, yy, zx, zy, zz; } Gan_LTMatrix33_f;
/* Symmetric 2x2 [xx yx; yx yy]. */
typedef struct Gan_SymMatrix22 { double xx, yx, yy; } Gan_SymMatrix22;
typedef struct Gan_SymMatrix22_f { float xx, yx, yy; } Gan_SymMatrix22_f;

/* ---- 3-vectors ---- */
GANDALF_EXPORT Gan_Vector3 *gan_vec3_fill_q(Gan_Vector3 *p, double x, double y, double z);
GANDALF_EXPORT Gan_Vector3 gan_vec3_fill_s(double x, double y, double z);
GANDALF_EXPORT double gan_vec3_dot(const Gan_Vector3 *a, const Gan_Vector3 *b);
GANDALF_EXPORT Gan_Vector3 *gan_vec3_cross_q(const Gan_Vector3 *a, const Gan_Vector3 *b, Gan_Vector3 *c);
GANDALF_EXPORT Gan_Vector3 gan_vec3_cross_s(const Gan_Vector3 *a, const Gan_Vector3 *b);
GANDALF_EXPORT Gan_Vector3 *gan_vec3_scale_q(const Gan_Vector3 *a, double s, Gan_Vector3 *b);
GANDALF_EXPORT double gan_vec3_norm(const Gan_Vector3 *a);
GANDALF_EXPORT float gan_vec3f_dot(const Gan_Vector3_f *a, const Gan_Vector3_f *b);
GANDALF_EXPORT Gan_Vector3_f *gan_vec3f_cross_q(const Gan_Vector3_f *a, const Gan_Vector3_f *b, Gan_Vector3_f *c);

/* Normalises n homogeneous 3-vectors in place for a well-conditioned fit and returns the
 * lower-triangular N with v_i(given) proportional to N * v_i(normalised).
 * Method (iterative whitening of homogeneous vectors): repeat at most max_iterations times —
 * scale every vector to unit length, form C = (3/n) sum v v^T, factor C = L L^T, replace
 * v by L^-1 v and N by N L — until |L - I| (Frobenius) is at most tol. Reaching the limit is not a
 * failure (every iterate is a valid normalisation). Fails with GAN_ERROR_ILLEGAL_ARGUMENT for a
 * null array or n < 3, GAN_ERROR_INCOMPATIBLE when the vectors do not span 3-space (degenerate). */
GANDALF_EXPORT Gan_Bool gan_vec3_normalize(Gan_Vector3 *v, unsigned n, unsigned max_iterations, double tol,
                            Gan_LTMatrix33 *N);

/* ---- 3x3 matrices, double ---- */
GANDALF_EXPORT Gan_Matrix33 *gan_mat33_ident_q(Gan_Matrix33 *A);
GANDALF_EXPORT Gan_Matrix33 gan_mat33_ident_s(void);
GANDALF_EXPORT Gan_Matrix33 *gan_mat33_fill_q(Gan_Matrix33 *A, double xx, double xy, double xz, double yx,
                               double yy, double yz, double zx, double zy, double zz);
GANDALF_EXPORT Gan_Matrix33 gan_mat33_fill_s(double xx, double xy, double xz, double yx, double yy, double yz,
                              double zx, double zy, double zz);
GANDALF_EXPORT Gan_Matrix33 *gan_mat33_zero_q(Gan_Matrix33 *A);
/* C = A * B */
GANDALF_EXPORT Gan_Matrix33 *gan_mat33_rmultm33_q(const Gan_Matrix33 *A, const Gan_Matrix33 *B, Gan_Matrix33 *C);
GANDALF_EXPORT Gan_Matrix33 gan_mat33_rmultm33_s(const Gan_Matrix33 *A, const Gan_Matrix33 *B);
/* C = A * B^T and C = A^T * B */
GANDALF_EXPORT Gan_Matrix33 *gan_mat33_rmultm33T_q(const Gan_Matrix33 *A, const Gan_Matrix33 *B, Gan_Matrix33 *C);
GANDALF_EXPORT Gan_Matrix33 *gan_mat33T_rmultm33_q(const Gan_Matrix33 *A, const Gan_Matrix33 *B, Gan_Matrix33 *C);
GANDALF_EXPORT Gan_Matrix33 *gan_mat33_tpose_q(const Gan_Matrix33 *A, Gan_Matrix33 *B);
GANDALF_EXPORT Gan_Matrix33 gan_mat33_tpose_s(const Gan_Matrix33 *A);
/* q = A p and q = A^T p */
GANDALF_EXPORT Gan_Vector3 *gan_mat33_multv3_q(const Gan_Matrix33 *A, const Gan_Vector3 *p, Gan_Vector3 *q);
GANDALF_EXPORT Gan_Vector3 gan_mat33_multv3_s(const Gan_Matrix33 *A, const Gan_Vector3 *p);
GANDALF_EXPORT Gan_Vector3 *gan_mat33T_multv3_q(const Gan_Matrix33 *A, const Gan_Vector3 *p, Gan_Vector3 *q);
GANDALF_EXPORT Gan_Matrix33 *gan_mat33_add_q(const Gan_Matrix33 *A, const Gan_Matrix33 *B, Gan_Matrix33 *C);
GANDALF_EXPORT Gan_Matrix33 *gan_mat33_sub_q(const Gan_Matrix33 *A, const Gan_Matrix33 *B, Gan_Matrix33 *C);
GANDALF_EXPORT Gan_Matrix33 *gan_mat33_scale_q(const Gan_Matrix33 *A, double s, Gan_Matrix33 *B);
GANDALF_EXPORT double gan_mat33_det_s(const Gan_Matrix33 *A);
GANDALF_EXPORT double gan_mat33_trace_s(const Gan_Matrix33 *A);
/* Frobenius norm. */
GANDALF_EXPORT double gan_mat33_Fnorm_s(const Gan_Matrix33 *A);
/* B = A^-1; returns B, or NULL (GAN_ERROR_DIVISION_BY_ZERO) when A is singular; B is then
 * unchanged. */
GANDALF_EXPORT Gan_Matrix33 *gan_mat33_invert_q(const Gan_Matrix33 *A, Gan_Matrix33 *B);
/* A^-1 by value; a singular A registers GAN_ERROR_DIVISION_BY_ZERO and gives the zero matrix. */
GANDALF_EXPORT Gan_Matrix33 gan_mat33_invert_s(const Gan_Matrix33 *A);
/* B = A^-1 with a boolean result. */
GANDALF_EXPORT Gan_Bool gan_mat33_invert(const Gan_Matrix33 *A, Gan_Matrix33 *B);
/* Scales A so that zz = 1 (homogeneous normalisation); GAN_ERROR_DIVISION_BY_ZERO when zz is 0. */
GANDALF_EXPORT Gan_Bool gan_mat33_normalize_homog(Gan_Matrix33 *A);
/* Singular value decomposition A = U diag(S) VT with S.x >= S.y >= S.z >= 0 and U, VT orthogonal
 * (computed with Eigen's JacobiSVD). Any output may be NULL. Fails (GAN_ERROR_ILLEGAL_ARGUMENT)
 * for a non-finite A. */
GANDALF_EXPORT Gan_Bool gan_mat33_svd(const Gan_Matrix33 *A, Gan_Matrix33 *U, Gan_Vector3 *S, Gan_Matrix33 *VT);

/* ---- lower-triangular 3x3 ---- */
GANDALF_EXPORT Gan_LTMatrix33 *gan_ltmat33_ident_q(Gan_LTMatrix33 *L);
/* B = L^-1, lower-triangular; NULL (GAN_ERROR_DIVISION_BY_ZERO) when a diagonal entry is 0. */
GANDALF_EXPORT Gan_LTMatrix33 *gan_ltmat33_invert_q(const Gan_LTMatrix33 *L, Gan_LTMatrix33 *B);
GANDALF_EXPORT Gan_Bool gan_ltmat33_invert(const Gan_LTMatrix33 *L, Gan_LTMatrix33 *B);
/* Full 3x3 forms of L and of L^T. */
GANDALF_EXPORT Gan_Matrix33 *gan_ltmat33_to_mat33_q(const Gan_LTMatrix33 *L, Gan_Matrix33 *A);
GANDALF_EXPORT Gan_Matrix33 *gan_ltmat33T_to_mat33_q(const Gan_LTMatrix33 *L, Gan_Matrix33 *A);
/* C = L * B and C = B * L */
GANDALF_EXPORT Gan_Matrix33 *gan_ltmat33_rmultm33_q(const Gan_LTMatrix33 *L, const Gan_Matrix33 *B, Gan_Matrix33 *C);
GANDALF_EXPORT Gan_Matrix33 *gan_mat33_rmultlt33_q(const Gan_Matrix33 *B, const Gan_LTMatrix33 *L, Gan_Matrix33 *C);
GANDALF_EXPORT Gan_Vector3 *gan_ltmat33_multv3_q(const Gan_LTMatrix33 *L, const Gan_Vector3 *p, Gan_Vector3 *q);

/* ---- single precision ---- */
GANDALF_EXPORT Gan_Matrix33_f *gan_mat33f_ident_q(Gan_Matrix33_f *A);
GANDALF_EXPORT Gan_Matrix33_f *gan_mat33f_rmultm33f_q(const Gan_Matrix33_f *A, const Gan_Matrix33_f *B,
                                       Gan_Matrix33_f *C);
GANDALF_EXPORT Gan_Vector3_f *gan_mat33f_multv3f_q(const Gan_Matrix33_f *A, const Gan_Vector3_f *p,
                                    Gan_Vector3_f *q);
GANDALF_EXPORT Gan_Matrix33_f *gan_mat33f_tpose_q(const Gan_Matrix33_f *A, Gan_Matrix33_f *B);
GANDALF_EXPORT float gan_mat33f_det_s(const Gan_Matrix33_f *A);
/* B = A^-1 (computed in double precision, rounded); NULL on a singular A (code 18). */
GANDALF_EXPORT Gan_Matrix33_f *gan_mat33f_invert_q(const Gan_Matrix33_f *A, Gan_Matrix33_f *B);
GANDALF_EXPORT Gan_Matrix33_f *gan_mat33f_from_mat33_q(const Gan_Matrix33 *A, Gan_Matrix33_f *B);
GANDALF_EXPORT Gan_Matrix33 *gan_mat33_from_mat33f_q(const Gan_Matrix33_f *A, Gan_Matrix33 *B);
/* Affine 2x3: identity, product A*B of the maps, application to a point, inverse (NULL, code 18,
 * when the 2x2 part is singular). */
GANDALF_EXPORT Gan_Matrix23_f *gan_mat23f_ident_q(Gan_Matrix23_f *A);
GANDALF_EXPORT Gan_Matrix23_f *gan_mat23f_rmultm23f_q(const Gan_Matrix23_f *A, const Gan_Matrix23_f *B,
                                       Gan_Matrix23_f *C);
GANDALF_EXPORT Gan_Vector2_f *gan_mat23f_multv2f_q(const Gan_Matrix23_f *A, const Gan_Vector2_f *p, Gan_Vector2_f *q);
GANDALF_EXPORT Gan_Matrix23_f *gan_mat23f_invert_q(const Gan_Matrix23_f *A, Gan_Matrix23_f *B);
/* Symmetric 2x2 inverse; GAN_FALSE (code 18) when the determinant is 0. */
GANDALF_EXPORT Gan_Bool gan_symmat22f_invert(const Gan_SymMatrix22_f *A, Gan_SymMatrix22_f *B);
GANDALF_EXPORT Gan_Bool gan_symmat22_invert(const Gan_SymMatrix22 *A, Gan_SymMatrix22 *B);
GANDALF_EXPORT Gan_Bool gan_mat22f_invert(const Gan_Matrix22_f *A, Gan_Matrix22_f *B);
GANDALF_EXPORT Gan_Bool gan_mat22_invert(const Gan_Matrix22 *A, Gan_Matrix22 *B);

#ifdef __cplusplus
}
#endif
#endif
