#ifndef GANDALF_GANDALF_H
#define GANDALF_GANDALF_H
/* The image and numerics layer: one shared library with a C ABI. Which header holds what:
 *   gan_base.h          Gan_Bool, element types (Gan_Type), error codes
 *   gan_err.h           the per-thread error trace, and handing records from a worker to a waiter
 *   gan_image.h         Gan_Image, Gan_ImageWindow, Gan_Pixel, bit arrays, forming/reshaping,
 *                       views and converting copies, fills, bit operations, active subwindow,
 *                       pixel get/set/convert (with the conversion rules), halving, 1-D masks
 *                       (Gaussian) and 1-D convolution
 *   gan_pyramid.h       image pyramids
 *   gan_mat33.h         Gan_Vector2/3, Gan_Matrix22/33 (+ _f), 2x3 affine, lower-triangular and
 *                       symmetric 2x2; products, inverses, determinant, SVD, vector normalisation
 *   gan_homog33.h       the 9x9 homography eigen system and the point-fit
 *   gan_matrix.h        general vectors, column-major matrices, packed square (symmetric,
 *                       triangular, diagonal) matrices, Cholesky and factor solves, Gan_Matrix_f
 *   gan_memory_stack.h  the memory stack
 *   gan_list.h          lists
 *   gan_camera.h        Gan_Camera / Gan_Camera_f, models and conventions, position states,
 *                       conversions, calibration matrix
 *   gan_version.h       version string
 */
#include "gandalf/gan_base.h"
#include "gandalf/gan_err.h"
#include "gandalf/gan_image.h"
#include "gandalf/gan_pyramid.h"
#include "gandalf/gan_mat33.h"
#include "gandalf/gan_homog33.h"
#include "gandalf/gan_matrix.h"
#include "gandalf/gan_memory_stack.h"
#include "gandalf/gan_list.h"
#include "gandalf/gan_camera.h"
#include "gandalf/gan_version.h"
#endif
