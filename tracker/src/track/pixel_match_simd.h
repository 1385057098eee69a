// Grey pixel-block evaluation for the batched pixel match: per sample the warped position, the
// bilinear read of the smoothed window, h and the motion and illumination rows. A portable copy and
// AVX2 / AVX-512 copies (8 / 16 samples a vector) chosen at run time; every copy uses the same
// single- and double-precision operations in the same order without fused multiply-adds, so each
// sample's values are the portable copy's to the bit (and the one-sample path's, which evaluates
// its motion columns with the same function).
#pragma once

#include <cstddef>

#include <gandalf/gandalf.h>

namespace vexa {

// Motion parameterisation of a pixel-match function.
enum PixelMatchKind {
    PIXEL_MATCH_AFFINE,
    PIXEL_MATCH_PROJECTIVE,
    PIXEL_MATCH_TRANSLATION,
    PIXEL_MATCH_TRANS_SCALE,
    PIXEL_MATCH_TRANS_ROT_SCALE
};

constexpr unsigned pixelMatchColumns(PixelMatchKind kind)
{
    return kind == PIXEL_MATCH_PROJECTIVE ? 9 : kind == PIXEL_MATCH_AFFINE ? 6 : kind == PIXEL_MATCH_TRANSLATION ? 2
                                            : kind == PIXEL_MATCH_TRANS_SCALE ? 3 : 4;
}

// The motion columns of dh/dx for one sample or a vector of them (T a double or a vector of
// doubles): every path evaluates them here so that they round alike. The image gradient (Ix, Iy)
// is scaled once, by the gain and for the projective kind by g / qw, whose last three columns
// take -(xw Ix + yw Iy) gain / qw at the uncentred window position (xw, yw); other kinds ignore
// g, xw, yw and qw. One division per sample.
template <PixelMatchKind kind, class T>
inline __attribute__((always_inline)) void pixelMatchMotionColumns(const T& X, const T& Y, const T& zh, const T& Ix,
                                                                   const T& Iy, const T& gain, const T& g,
                                                                   const T& xw, const T& yw, const T& qw, T* col)
{
    if (kind == PIXEL_MATCH_PROJECTIVE) {
        const T s = gain / qw, fg = g * s;
        const T ax = Ix * fg, ay = Iy * fg, ak = (xw * Ix + yw * Iy) * -s;
        col[0] = X * ax; col[1] = Y * ax; col[2] = zh * ax;
        col[3] = X * ay; col[4] = Y * ay; col[5] = zh * ay;
        col[6] = X * ak; col[7] = Y * ak; col[8] = zh * ak;
        return;
    }
    const T ax = Ix * gain, ay = Iy * gain;
    switch (kind) {
        case PIXEL_MATCH_AFFINE:
            col[0] = X * ax; col[1] = Y * ax; col[2] = zh * ax;
            col[3] = X * ay; col[4] = Y * ay; col[5] = zh * ay;
            break;
        case PIXEL_MATCH_TRANSLATION:
            col[0] = zh * ax; col[1] = zh * ay;
            break;
        case PIXEL_MATCH_TRANS_SCALE:
            col[0] = X * ax + Y * ay; col[1] = zh * ax; col[2] = zh * ay;
            break;
        default:  // translation, rotation and scale (a, tx, b, ty)
            col[0] = X * ax + Y * ay; col[1] = zh * ax;
            col[2] = X * ay - Y * ax; col[3] = zh * ay;
            break;
    }
}

// Samples of one block (or of blocks laid out one after another) and their measurements, read in
// place by the vector copies.
struct PixelGreyPart {
    const float* samples;  // (X, Y) pairs
    int count;
    const double* meas;
};

// One grey block, or several evaluated as one (parts: blocks sharing the motion, window, mask, zh and
// outside residual, whose rows follow one another). A sample (X, Y) maps to the image position (xp, yp): H (X, Y, zh) for the affine
// kinds (H's first two rows), g (qx, qy) / qw for the projective one, plus (W / 2, Hh / 2) of the
// window when centred (the camera-rotation model's frame). Row i gets
//   h[i]                         gain I + offset, or meas[i] - outside when the sample is outside
//                                the window or its mask;
//   jm[i * jmStride + q]         dh/dx_q of the kind's motion parameters (the projective kind: dh/dH_q
//                                of the nine entries of H, row-major; when centred, the derivative
//                                subtracts the centre from the centred position again in double),
//                                zero past the kind's columns and for outside samples;
//   ji[i * jiStride + {0, 1}]    (I, 1), or zero for outside samples (zero past entry 1).
// (i counts the rows of all parts.) Every entry of a row up to its stride is written once. jm and
// ji may be null. With chain set (the projective kind only: a 9 x 3 derivative of H's entries by
// three parameters, chain[3 j + c]), jm's rows are the nine entries' row times chain instead, three
// entries, each summed from zero over j in order with separate products and sums.
struct PixelGreyBlock {
    const float* H = nullptr;
    float g = 1, gain = 1, offset = 0, zh = 1;
    bool centred = false;
    const Gan_Image* window = nullptr;  // one float channel used (the first of each pixel)
    const Gan_Image* mask = nullptr;    // GAN_BOOL, at least the window's size; null: every pixel in
    double outside = 0;
    const float* samples = nullptr;  // (X, Y) pairs
    int count = 0;
    const double* meas = nullptr;
    // When set, the samples and measurements of the parts in turn instead of the three above.
    const PixelGreyPart* parts = nullptr;
    int partCount = 0;
    double* h = nullptr;
    double* jm = nullptr;
    size_t jmStride = 0;
    const double* chain = nullptr;
    double* ji = nullptr;
    size_t jiStride = 0;
    // Distance between rows of the window and of the mask in floats and words when every row lies
    // that far from the previous one (pixelMatchRowStep), negative when not; 0: found in the call.
    ptrdiff_t windowStep = 0, maskStep = 0;
};

// The rows' common step of an image in units of its pixel type's size (floats, bit words), or -1
// when the row pointers do not follow one step.
ptrdiff_t pixelMatchRowStep(const Gan_Image* image);

// Evaluates a block with the fastest copy this processor runs.
void pixelMatchGreyBlock(PixelMatchKind kind, const PixelGreyBlock& block);

// The copies one by one (tests): false, with nothing written, when this build or processor lacks
// the copy.
enum PixelMatchCopy { PIXEL_MATCH_PORTABLE, PIXEL_MATCH_AVX2, PIXEL_MATCH_AVX512 };
bool pixelMatchGreyBlockWith(PixelMatchCopy copy, PixelMatchKind kind, const PixelGreyBlock& block);

}  // namespace vexa
