// The supersampled path of the projective warp: every destination pixel is a weighted sum (mixed
// bilinear or a blur footprint) whose weight sum, the coverage, goes into the result mask or alpha.
#pragma once

#include "image/projective_warp.h"

struct SupersampleContext {
    const ProjectiveWarpOptions* options;
    Gan_Image* destMask;  // null when not in use
    Gan_Image* source;
    const Gan_Image* sourceMask;  // null when not in use
    Gan_Image* result;
    Gan_Image* resultMask;
    const Gan_Camera_f* destCamera;
    const Gan_Camera_f* sourceCamera;
    Gan_Matrix33_f M, MInverse;
    int kind, linear;
    int x0, y0, x1, y1;  // destination window, absolute, half-open
    QuillonCallbackStruct* callbacks;
    const float* transform;  // single-precision colour-transform coefficients
    int* count;
};

Gan_Bool bWarpSupersampled(SupersampleContext* ctx);
