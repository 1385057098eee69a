#ifndef GANDALF_GAN_PYRAMID_H
#define GANDALF_GAN_PYRAMID_H
/* Image pyramids. Level 0 is the given image and mask themselves (not copied); level l has half the
 * width and height of level l-1 (rounded down, gan_image_halve_size). */
#include "gandalf_export.h"
#include "gandalf/gan_image.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Gan_ImagePyramid {
  Gan_Image *img;
  Gan_Image *mask;     /* GAN_BOOL, or NULL when no mask was given */
  Gan_Bool img_alloc;  /* gan_image_pyramid_free frees this level's image */
  Gan_Bool mask_alloc; /* ... and mask */
} Gan_ImagePyramid;

/* How a level's pixels come from the four pixels below. */
typedef GAN_ENUM(Gan_PyramidFilter) {
  GAN_PYRAMID_MEAN = 0,        /* plain 2x2 mean (as gan_image_halve_size) */
  GAN_PYRAMID_MASKED_MEAN = 1  /* mean of the parent pixels whose mask bit is set (0 where none is;
                                  the plain mean without a mask) */
} Gan_PyramidFilter;

/* Builds no_levels levels (>= 1) into *pyramid (a new array of no_levels records).
 * mask_rule n (1..4): a level's mask bit is set when at least n of its four parent bits are set
 * (4: all four). img_buffers / mask_buffers: NULL, or arrays of no_levels entries whose entry l
 * (l >= 1; entry 0 is ignored) is an image that level l is formed into (reshaped, memory reused
 * when large enough; the level then does not own it) or NULL (a new image the level owns).
 * Levels above 0 have offsets 0. The mask must be GAN_BOOL of the image's size. A level of zero width or height fails
 * (GAN_ERROR_INCOMPATIBLE). On failure nothing is left allocated. */
GANDALF_EXPORT Gan_Bool gan_image_pyramid_build(Gan_Image *img, Gan_Image *mask, unsigned no_levels,
                                 Gan_PyramidFilter filter, unsigned mask_rule,
                                 Gan_ImagePyramid **pyramid, Gan_Image **img_buffers,
                                 Gan_Image **mask_buffers);
/* Runs fn(arg, first, end) over pieces [first, end) that cover rows [0, rows) of a level once; the
 * pieces may run at the same time (each row of a level is made from two rows of the level below
 * only). GAN_FALSE when a piece could not be run. */
typedef Gan_Bool (*Gan_RowRunner)(void *context, void (*fn)(void *arg, size_t first, size_t end), void *arg,
                                  size_t rows);
/* As gan_image_pyramid_build; a masked mean's levels (mask and pixels) are made through runner when
 * it is given (the same values however the rows are split). A runner's failure fails the build
 * (GAN_ERROR_FAILURE). */
GANDALF_EXPORT Gan_Bool gan_image_pyramid_build_rows(Gan_Image *img, Gan_Image *mask, unsigned no_levels,
                                      Gan_PyramidFilter filter, unsigned mask_rule,
                                      Gan_ImagePyramid **pyramid, Gan_Image **img_buffers,
                                      Gan_Image **mask_buffers, Gan_RowRunner runner, void *context);
/* Frees the levels' owned images and masks and the array. */
GANDALF_EXPORT void gan_image_pyramid_free(Gan_ImagePyramid *pyramid, unsigned no_levels);

#ifdef __cplusplus
}
#endif
#endif
