#ifndef GANDALF_GAN_HOMOG33_H
#define GANDALF_GAN_HOMOG33_H
/* Homography estimation between homogeneous image points.
 *
 * A homography H maps point X to x with x proportional to H X. Points are homogeneous 3-vectors
 * (x, y, z); the third coordinate is usually the camera's zh.
 *
 * The eigen system accumulates, for every pair, the two rows of the linear constraint x cross (H X)
 * = 0, weighted, into the 9x9 symmetric matrix A^T A (packed). Solving takes the eigenvector of its
 * smallest eigenvalue (Eigen's SelfAdjointEigenSolver) as the nine elements of H, row by row, with
 * unit Frobenius norm and the sign that makes the largest-magnitude element positive.
 */
#include "gandalf_export.h"
#include "gandalf/gan_mat33.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Gan_SymMatEigenStruct {
  double sum[45];   /* packed lower triangle of the 9x9 accumulator, row by row */
  unsigned no_eqs;  /* scalar equations accumulated (two per pair) */
  Gan_Bool struct_alloc;
} Gan_SymMatEigenStruct;

/* Forms (or allocates, with NULL) an empty system. */
GANDALF_EXPORT Gan_SymMatEigenStruct *gan_homog33_form(Gan_SymMatEigenStruct *sys);
GANDALF_EXPORT Gan_SymMatEigenStruct *gan_homog33_alloc(void);
GANDALF_EXPORT void gan_homog33_reset(Gan_SymMatEigenStruct *sys);
/* Adds the pair X -> x with a non-negative weight; GAN_ERROR_ILLEGAL_ARGUMENT for null records,
 * a negative or non-finite weight or non-finite coordinates. */
GANDALF_EXPORT Gan_Bool gan_homog33_increment_p(Gan_SymMatEigenStruct *sys, const Gan_Vector3 *X,
                                 const Gan_Vector3 *x, double weight);
/* Solves for H; eigenvalue (the residual) may be NULL. Fails with GAN_ERROR_INCOMPATIBLE when fewer
 * than 8 equations were accumulated. */
GANDALF_EXPORT Gan_Bool gan_homog33_solve(const Gan_SymMatEigenStruct *sys, double *eigenvalue, Gan_Matrix33 *H);
GANDALF_EXPORT void gan_homog33_free(Gan_SymMatEigenStruct *sys);

/* Fits H with x_i proportional to H X_i for n >= 4 pairs (exact for four points in general
 * position): points are normalised (translation and scale of (x/z, y/z)), the system above is
 * solved and the normalisation undone. The result is scaled so that H.zz = 1 when |zz| exceeds
 * 1e-12 times the largest element, otherwise to unit Frobenius norm. Returns H or NULL
 * (GAN_ERROR_ILLEGAL_ARGUMENT for null arrays or n < 4; GAN_ERROR_DIVISION_BY_ZERO for a point
 * with z = 0; GAN_ERROR_INCOMPATIBLE for a degenerate configuration). */
GANDALF_EXPORT Gan_Matrix33 *gan_homog33_fit_points(const Gan_Vector3 *X, const Gan_Vector3 *x, unsigned n,
                                     Gan_Matrix33 *H);

#ifdef __cplusplus
}
#endif
#endif
