// Image down-resolution: exact halving, Gaussian-weighted and windowed-sinc resampling.
#pragma once

#include "common/core_common.h"

enum DownResMethod { DOWNRES_HALVE = 0, DOWNRES_GAUSSIAN = 1, DOWNRES_SINC = 2 };

// Reduces source to height x width. parameter: the Gaussian's standard deviation in output pixels
// (DOWNRES_GAUSSIAN) or the sinc window's diameter in source pixels (DOWNRES_SINC). A null
// destination is made here; a given one must have the source's format, type and the target size.
Gan_Image* pgiDownResImage(Gan_Image* source, int height, int width, int method, Gan_Image* destination,
                           float parameter);

// m one-dimensional Gaussian masks of n float taps over block (m * n floats, the caller's), one per
// output index for a source length a; a single shared mask when a is a multiple of m.
Gan_Mask1D** apCreateMasks(int n, int m, int a, float* block, float sigma);
void vFreeMasks(Gan_Mask1D** masks, int m);

// The source, or a centred view of it cropped to even multiples of the target size.
Gan_Image* pgiResampledSincImage(Gan_Image* source, Gan_Image* destination);
// The 2c x 2c Blackman-windowed sinc mask, c = floor(diameter / 2 + 1/2).
Gan_Matrix_f* pResampledSincMask(Gan_Image* source, Gan_Image* destination, float diameter);
