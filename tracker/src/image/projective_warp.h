// Projective warp of an image through the two images' cameras and a homography: every destination
// pixel is mapped to its source position and sampled there (bilinear on interior 2x2 blocks, the
// nearest pixel for edge and partly masked blocks when allowed).
#pragma once

#include "common/core_common.h"

struct ProjectiveWarpColorTransform {
    int kind;  // 0 gain/offset, 1 colour matrix, 2 four gains
    // kind 0: gain, offset; kind 1: m0..m8, o0..o2; kind 2: gain_r, gain_g, gain_b, gain_a.
    double coefficients[12];
};

struct ProjectiveWarpOptions {
    Gan_Image* displacement;  // two-component (dx, dy) per pixel in absolute coordinates, or null
    ProjectiveWarpColorTransform* colorTransform;
    int fillNearest;
    Gan_Image* blurCovariance;  // supersampled path only
    int blurBySource;
    double sampleStep;
    int sampleWeighting;
    Gan_ImageWindow window;  // ignored while its width is 0
    int useAlpha;
    int invertAlpha;
    Gan_Image* fillMask;  // source pixels usable for nearest filling, or null
    int supersample;
    int blendOver;
    int unrestricted;
    int premultiplied;
    int windowMode;  // the result mask is maintained only inside window
};

void vProjectiveWarpOptionsInit(ProjectiveWarpOptions* options);

// Mapping kinds of bCombineHomogCameras.
enum { PROJECTIVE_WARP_PROJECTIVE = 0, PROJECTIVE_WARP_AFFINE = 1, PROJECTIVE_WARP_IDENTITY = 3 };

// M = K(source) H K(dest)^-1 in single precision: 3x3 (kind 0), 2x3 affine in the first two rows
// (kind 1) or the identity (kind 3). linear is 1 when both cameras are linear.
Gan_Bool bCombineHomogCameras(const Gan_Camera* destCamera, const Gan_Matrix33* H, const Gan_Camera* sourceCamera,
                              int* linear, Gan_Matrix33_f* M, Gan_Matrix33_f* MInverse, int* kind);

// Warps source into result (normally dest itself). count, when given, receives the number of
// pixels written by interpolation.
Gan_Bool bImageProjectiveWarp(Gan_Image* dest, Gan_Image* destMask, const Gan_Camera* destCamera, Gan_Image* source,
                              Gan_Image* sourceMask, const Gan_Camera* sourceCamera, const Gan_Matrix33* H,
                              const ProjectiveWarpOptions* options, Gan_Image* result, Gan_Image* resultMask,
                              QuillonCallbackStruct* callbacks, int* count, int copyDest);

// Copies one source pixel (through the colour transform when given) into the result.
void bFillSinglePixel(const Gan_Image* source, int row, int column, Gan_Image* result, int resultRow, int resultColumn,
                      const ProjectiveWarpColorTransform* transform, const float* transformSingle);

// The warp in row bands on the worker pool; same arguments and result as bImageProjectiveWarp.
Gan_Bool bImageProjectiveWarpThreaded(Gan_Image* dest, Gan_Image* destMask, const Gan_Camera* destCamera,
                                      Gan_Image* source, Gan_Image* sourceMask, const Gan_Camera* sourceCamera,
                                      const Gan_Matrix33* H, const ProjectiveWarpOptions* options, Gan_Image* result,
                                      Gan_Image* resultMask, QuillonCallbackStruct* callbacks, int* count,
                                      int copyDest);
