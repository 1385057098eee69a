// Shared glue of the processor core's image and numeric primitives: error-trace helpers, small
// 3x3 numerics, image access, camera calls and the worker-pool callbacks.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include <gandalf/gandalf.h>

#include "common/QuillonCallbackStruct.h"
#include "common/tworker_pool.h"

// A failure found here: the trace is flushed, then the record pushed.
#define VEXA_TRACE_NEW(func, code, file) gan_err_register_fresh((func), (code), (file), __LINE__, "")
// A failure of a callee: the record goes on top of the callee's.
#define VEXA_TRACE_ADD(func, code, file) gan_err_register((func), (code), (file), __LINE__, "")
#define VEXA_TRACE_NEW_NUMBER(func, code, file, number) \
    gan_err_register_with_number((func), (code), (file), __LINE__, "", long(number), GAN_TRUE)

namespace vexa {

// ---- 3x3 numerics -------------------------------------------------------------------------
inline Gan_Matrix33 mat33Identity() { return gan_mat33_ident_s(); }
inline Gan_Matrix33 mat33Mul(const Gan_Matrix33& A, const Gan_Matrix33& B) { return gan_mat33_rmultm33_s(&A, &B); }
inline Gan_Vector3 mat33MulVec(const Gan_Matrix33& A, const Gan_Vector3& p) { return gan_mat33_multv3_s(&A, &p); }
inline bool mat33Invert(const Gan_Matrix33& A, Gan_Matrix33* B) { return gan_mat33_invert_q(&A, B) != nullptr; }
inline double* mat33Data(Gan_Matrix33& A) { return &A.xx; }
inline const double* mat33Data(const Gan_Matrix33& A) { return &A.xx; }
// Whether n doubles are all finite: an exponent of all ones is infinity or NaN, and only that
// exponent carries into the sign bit when one is added to it (integer operations, which vectorise).
inline bool allFinite(const double* v, size_t n)
{
    constexpr uint64_t kExponent = 0x7ff0000000000000ull, kOne = 1ull << 52;
    uint64_t bad = 0;
    for (size_t i = 0; i < n; ++i) {
        uint64_t u;
        std::memcpy(&u, &v[i], sizeof u);
        bad |= (u & kExponent) + kOne;
    }
    return !(bad >> 63);
}
inline bool mat33Finite(const Gan_Matrix33& A)
{
    const double* a = &A.xx;
    for (int i = 0; i < 9; ++i)
        if (!std::isfinite(a[i])) return false;
    return true;
}

// Normalises the vectors in place; N (full form) satisfies given_i ~ N * normalised_i.
bool vec3NormalizeSet(Gan_Vector3* v, unsigned n, Gan_Matrix33* N);
// Least-squares homography with to_i ~ H * from_i through the eigen system (no normalisation).
bool homog33FitPairs(const Gan_Vector3* from, const Gan_Vector3* to, unsigned n, Gan_Matrix33* H);

// ---- images -------------------------------------------------------------------------------
constexpr int kFormatGrey = GAN_GREY_LEVEL_IMAGE;
constexpr int kFormatGreyAlpha = GAN_GREY_LEVEL_ALPHA_IMAGE;
constexpr int kFormatRGB = GAN_RGB_COLOUR_IMAGE;
constexpr int kFormatRGBA = GAN_RGB_COLOUR_ALPHA_IMAGE;
constexpr int kFormatBGR = GAN_BGR_COLOUR_IMAGE;
constexpr int kFormatBGRA = GAN_BGR_COLOUR_ALPHA_IMAGE;
constexpr int kFormatVField2D = GAN_VECTOR_FIELD_2D;
constexpr int kTypeUChar = GAN_UCHAR;
constexpr int kTypeUShort = GAN_USHORT;
constexpr int kTypeInt = GAN_INT;
constexpr int kTypeUInt = GAN_UINT;
constexpr int kTypeFloat = GAN_FLOAT;
constexpr int kTypeDouble = GAN_DOUBLE;
constexpr int kTypeBool = GAN_BOOL;

inline int imgFormat(const Gan_Image* img) { return int(img->format); }
inline int imgType(const Gan_Image* img) { return int(img->type); }
inline int imgW(const Gan_Image* img) { return int(img->width); }
inline int imgH(const Gan_Image* img) { return int(img->height); }
template <typename T>
inline T* row(const Gan_Image* img, int r) { return static_cast<T*>(img->row.v[r]); }
inline uint32_t* bitRow(const Gan_Image* img, int r) { return img->row.b[r]; }
inline bool bitGet(const Gan_Image* img, int r, int c) { return (img->row.b[r][c >> 5] >> (c & 31)) & 1u; }
inline void bitSet(Gan_Image* img, int r, int c, bool v)
{
    uint32_t& word = img->row.b[r][c >> 5];
    const uint32_t bit = uint32_t(1) << (c & 31);
    word = v ? (word | bit) : (word & ~bit);
}
// Reshapes a given image (keeping its memory when big enough) or makes a new one.
Gan_Image* imageFormOrReshape(Gan_Image* img, int format, int type, int height, int width);
Gan_Image* imageCopy(const Gan_Image* img);
// New boolean image with every pixel set (value true) or clear.
Gan_Image* imageNewBool(int height, int width, bool value);
// Boolean copy of any image: non-zero pixels become set.
Gan_Image* imageToBool(const Gan_Image* img);
inline void imageFree(Gan_Image* img)
{
    if (img) gan_image_free(img);
}

// ---- cameras ------------------------------------------------------------------------------
bool cameraBuildLinear(Gan_Camera* camera, double zh, double fx, double fy, double x0, double y0);
void cameraInternalize(Gan_Camera* camera);
int cameraModelCode(const Gan_Camera* camera);
double cameraZh(const Gan_Camera* camera);
double cameraX0(const Gan_Camera* camera);
double cameraY0(const Gan_Camera* camera);
// Image point (x, y, zh) to a camera ray.
bool cameraBackproject(const Gan_Camera* camera, const Gan_Vector3& imagePoint, Gan_Vector3* ray);
// Camera point to the image point (x, y, zh).
bool cameraProject(const Gan_Camera* camera, const Gan_Vector3& point, Gan_Vector3* imagePoint);

// ---- worker pool callbacks ----------------------------------------------------------------
inline unsigned threadCount(const QuillonCallbackStruct* cb)
{
    return (cb && cb->numThreads) ? cb->numThreads(cb->numThreadsPool) : 0u;
}
inline bool cancelRequested(const QuillonCallbackStruct* cb) { return bCancelRequested(cb) != GAN_FALSE; }
inline QuillonProgressFunction progressFunc(const QuillonCallbackStruct* cb) { return cb ? cb->progress : nullptr; }
inline void* reporter(const QuillonCallbackStruct* cb) { return cb ? cb->reporter : nullptr; }

}  // namespace vexa
