// Separable Gaussian smoothing in bands on the worker pool.
#pragma once

#include "common/core_common.h"

struct SmoothingJob {
    QuillonCallbackStruct* callbacks;
    Gan_Image* source;
    Gan_Image* destination;
    int horizontal;  // 1: a band of rows convolved along x; 0: along y; 2: float rows, both at once
    Gan_Mask1D* mask;
    int first;
    int count;
};

// Smooths source with a Gaussian of standard deviation sigma (2 floor(4 sigma) + 1 taps, repeated
// border) into destination, through temporary (both reshaped here; null makes them; float images
// where the vector kernels run do not write it). A callback
// table whose thread count is 0 runs no job and returns the destination unwritten.
Gan_Image* pgiThreadedSmoothImage(QuillonCallbackStruct* callbacks, Gan_Image* source, Gan_Image* destination,
                                  Gan_Image* temporary, double sigma);

// Job: convolves one band of rows in chunks of at least 10 (along x) or 64 (along y, both) rows.
Gan_Bool gbApplySmoothingToWindow(void* job);
