// Field-to-frame doubling and the window an image covers.
#pragma once

#include "common/core_common.h"

// Doubles a field of H rows into a frame of 2H rows by vertical linear interpolation (weights
// 0.75/0.25 and 0.25/0.75; the outer frame rows copy the outer field rows). With a source mask only
// pixels whose field neighbours are both valid are interpolated and the destination mask says which
// frame pixels are valid; the destination is cleared first, so invalid pixels read as zero.
Gan_Bool bDoubleHeightImage(Gan_Image* source, Gan_Image* sourceMask, Gan_Image* destination,
                            Gan_Image* destinationMask);

// (x offset, y offset, width, height) of the image.
void vGetImageWindow(Gan_ImageWindow* window, const Gan_Image* image);
