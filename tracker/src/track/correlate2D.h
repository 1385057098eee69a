// Two-dimensional correlation search: normalised cross-correlation of a masked template over
// every placement inside a search image, computed in row bands on the worker pool.
#pragma once

#include "common/core_common.h"
#include "track/track_progress.h"

// One band of the correlation image (a job of the worker pool).
struct CorrelationWindow {
    QuillonCallbackStruct* callbacks;
    Gan_Image* templateImage;
    Gan_Image* templateMask;
    Gan_Image* searchImage;
    Gan_Image* searchMask;
    Gan_Image* gradientMask;  // replaces templateMask when set
    Gan_Image* output;
    int firstColumn;
    int firstRow;
    int columnCount;
    int rowCount;
    // 1: the whole surface of a one-channel float score through Fourier transforms (the caller's
    // choice where they cost less than the sums), placements near the peak summed as in the bands.
    int transform;
};

// Correlation image of the template against the search image: grey-level scores, or with a
// search mask two-component (score, valid fraction) pixels; float for 8/16-bit and float
// templates, double for 32-bit integer and double templates. Null on failure.
Gan_Image* pgiTrackImageCorrelate2D_q(QuillonCallbackStruct* callbacks, Gan_Image* templateImage,
                                      Gan_Image* templateMask, Gan_Image* searchImage, Gan_Image* searchMask,
                                      Gan_Image* output, double gradientThreshold, double progressShare,
                                      TrackProgress* progress);

// The mask narrowed to pixels whose central-difference gradient reaches the threshold (in units
// of the pixel type's full range) in at least one colour channel. New GAN_BOOL image or null.
Gan_Image* pgiGradientThresholdedMask(Gan_Image* image, Gan_Image* mask, double threshold);

// Job: computes the rows of one CorrelationWindow.
Gan_Bool gbApplyCorrelationToWindow(void* window);
