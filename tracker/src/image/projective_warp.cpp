/*
 * Warps a source image into a destination frame by inverse mapping: destination pixel centres are
 * carried through the destination camera, a 3x3 matrix and the source camera, and the source is
 * sampled bilinearly where they land. A WarpCall holds the state of one call while a fixed chain
 * of steps prepares the result and masks, combines the cameras into one matrix and narrows the
 * destination window; a step can end the call early. What remains of the window goes to the
 * supersampler, to a direct row path with SSE2 and AVX2 lanes, or to a general per-pixel path that
 * also serves as fallback for the direct one.
 */
#include "image/projective_warp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include <emmintrin.h>
#include <immintrin.h>

#include "FenPaint/fixed_corner_warp.h"
#include "image/projective_warp_supersample.h"
#include "image/utils.h"

static const char* const kFile = "image/projective_warp";

// Zeroed options mean no colour transform, displacement, fill mask, blur or supersampling. The
// zeroed window has width 0, which destinationWindow reads as no window at all, so the whole
// destination is warped.
void vProjectiveWarpOptionsInit(ProjectiveWarpOptions* options)
{
    std::memset(options, 0, sizeof(*options));
    options->sampleStep = 0.5;
}

namespace {

// Compares the linear parameters alone, so the answer means something only after both cameras are
// known to be GAN_LINEAR_CAMERA. The comparison is exact: a tiny difference merely sends the pair
// down the affine route instead of the identity one.
bool sameLinear(const Gan_Camera* a, const Gan_Camera* b)
{
    return a == b || (a->fx == b->fx && a->fy == b->fy && a->x0 == b->x0 && a->y0 == b->y0 && a->zh == b->zh);
}

// A null H counts as the identity. Scale does not matter because the matrix acts on homogeneous
// coordinates: diag(2, 2, 2) turns (x, y, z) into (2x, 2y, 2z), which is the same image point.
bool multipleOfIdentity(const Gan_Matrix33* H)
{
    return !H || (H->xx == H->zz && H->yy == H->zz && H->xy == 0.0 && H->xz == 0.0 && H->yx == 0.0 &&
                  H->yz == 0.0 && H->zx == 0.0 && H->zy == 0.0);
}

Gan_Matrix33_f toFloat(const Gan_Matrix33& A)
{
    Gan_Matrix33_f B;
    gan_mat33f_from_mat33_q(&A, &B);
    return B;
}

}  // namespace

// Builds M = Ks * H * Kd^-1, which takes destination image coordinates to source image
// coordinates, and sorts it into the cheapest kind that describes it. With a camera that is not
// linear the kind is always projective, and the distortion has to be handled around M by the
// caller. MInverse may be null; linear may already have been written when the call fails.
Gan_Bool bCombineHomogCameras(const Gan_Camera* destCamera, const Gan_Matrix33* H, const Gan_Camera* sourceCamera,
                              int* linear, Gan_Matrix33_f* M, Gan_Matrix33_f* MInverse, int* kind)
{
    static const char kName[] = "bCombineHomogCameras";
    // A null H is accepted as the identity, but a given one must have finite entries, since a NaN
    // would pass unnoticed into every mapped coordinate.
    if (!destCamera || !sourceCamera || !linear || !M || !kind || (H && !vexa::mat33Finite(*H))) {
        VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT, kFile);
        return GAN_FALSE;
    }
    Gan_Matrix33 m = H ? *H : vexa::mat33Identity();
    *linear = 0;
    if (destCamera->type == GAN_LINEAR_CAMERA && sourceCamera->type == GAN_LINEAR_CAMERA) {
        // Equal cameras with no motion between them need no matrix work. The test includes zh,
        // because the identity kind passes coordinates on without rescaling them.
        if (multipleOfIdentity(H) && sameLinear(destCamera, sourceCamera)) {
            gan_mat33f_ident_q(M);
            if (MInverse) gan_mat33f_ident_q(MInverse);
            *linear = 1;
            *kind = PROJECTIVE_WARP_IDENTITY;
            return GAN_TRUE;
        }
        *linear = 1;
    }
    // The destination's K must be invertible; the source's K is only multiplied.
    Gan_Matrix33 Kd, Kdi, Ks;
    if (!gan_camera_get_K(destCamera, &Kd) || !vexa::mat33Invert(Kd, &Kdi) || !gan_camera_get_K(sourceCamera, &Ks)) {
        VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
        return GAN_FALSE;
    }
    // Read from right to left: Kdi turns a destination point into a ray, m moves the ray, Ks
    // projects it into the source. The product is formed in double and narrowed to float
    // afterwards, so the rounding of single precision enters once.
    m = vexa::mat33Mul(Ks, vexa::mat33Mul(m, Kdi));
    // A bottom row of (0, 0, zz) makes the divisor the same for all pixels, so it can be divided
    // out here. With zz = 2 and xx = 4, M.xx becomes 2 and the bottom row exactly (0, 0, 1). The
    // zero test is exact, and any other bottom row is treated as projective.
    if (*linear == 1 && m.zx == 0.0 && m.zy == 0.0) {
        *kind = PROJECTIVE_WARP_AFFINE;
        // With zx and zy already zero, a zero zz means the whole bottom row vanishes and no point
        // has a finite image.
        if (m.zz == 0.0) {
            VEXA_TRACE_NEW(kName, GAN_ERROR_DIVISION_BY_ZERO, kFile);
            return GAN_FALSE;
        }
        *M = Gan_Matrix33_f{float(m.xx / m.zz), float(m.xy / m.zz), float(m.xz / m.zz),
                            float(m.yx / m.zz), float(m.yy / m.zz), float(m.yz / m.zz), 0.0f, 0.0f, 1.0f};
        // The inverse is taken in 2x3 form so that its bottom row is exactly (0, 0, 1) too, which
        // cutToMappedSource relies on when it divides by zhS instead of a computed depth.
        if (MInverse) {
            Gan_Matrix23_f A{M->xx, M->xy, M->xz, M->yx, M->yy, M->yz}, Ai;
            if (!gan_mat23f_invert_q(&A, &Ai)) {
                VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
                return GAN_FALSE;
            }
            *MInverse = Gan_Matrix33_f{Ai.xx, Ai.xy, Ai.xz, Ai.yx, Ai.yy, Ai.yz, 0.0f, 0.0f, 1.0f};
        }
        return GAN_TRUE;
    }
    *kind = PROJECTIVE_WARP_PROJECTIVE;
    *M = toFloat(m);
    // The inverse is that of the narrowed float M, the matrix the pixels are mapped with, and not
    // of the double product.
    if (MInverse && !gan_mat33f_invert_q(M, MInverse)) {
        VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
        return GAN_FALSE;
    }
    return GAN_TRUE;
}

namespace {

// Applies the colour transform to a single-precision pixel of the given format; false when the
// format does not accept the transform kind.
bool applyTransform(Gan_Pixel* p, int kind, const float* t)
{
    // The values are changed in place, in the channel order of the pixel's own format. The caller
    // must have converted the pixel to GAN_FLOAT, as the type is not tested here.
    float* v = p->data.f;
    const int f = int(p->format);
    const bool grey = f == GAN_GREY_LEVEL_IMAGE;
    // The range test depends on the RGB and BGR formats, with and without alpha, lying between
    // these two enumerators. Adding a format between them would let it be treated as colour.
    const bool colour = f >= GAN_RGB_COLOUR_IMAGE && f <= GAN_BGR_COLOUR_ALPHA_IMAGE;
    const bool alpha = f == GAN_RGB_COLOUR_ALPHA_IMAGE || f == GAN_BGR_COLOUR_ALPHA_IMAGE;
    const bool bgr = f == GAN_BGR_COLOUR_IMAGE || f == GAN_BGR_COLOUR_ALPHA_IMAGE;
    if (!grey && !colour) return false;
    switch (kind) {
    case 0:
        // Kind 0 is one gain t[0] and one offset t[1] for grey or for the three colour channels;
        // an alpha channel is left as it was. With t = {2, 0.1}, a value of 0.3 becomes 0.7.
        for (int c = 0; c < (grey ? 1 : 3); ++c) v[c] = t[0] * v[c] + t[1];
        return true;
    case 1: {
        if (grey) return false;
        // Copies are needed because each output mixes all three inputs; reading v[0] again after
        // it has been written would feed the new value into the other rows. t[0] to t[8] hold the
        // matrix row by row and t[9] to t[11] the offsets.
        const float c0 = v[0], c1 = v[1], c2 = v[2];
        v[0] = t[0] * c0 + t[1] * c1 + t[2] * c2 + t[9];
        v[1] = t[3] * c0 + t[4] * c1 + t[5] * c2 + t[10];
        v[2] = t[6] * c0 + t[7] * c1 + t[8] * c2 + t[11];
        return true;
    }
    case 2:
        // Kind 2 is a set of plain gains. Grey uses t[3], the same coefficient that scales alpha
        // in the colour formats.
        if (grey) {
            v[0] *= t[3];
            return true;
        }
        // The gains are given in red, green, blue order, so for the BGR formats the first and
        // third are swapped: t[0] then scales v[2] and t[2] scales v[0].
        v[0] *= bgr ? t[2] : t[0];
        v[1] *= t[1];
        v[2] *= bgr ? t[0] : t[2];
        if (alpha) v[3] *= t[3];
        return true;
    default: return false;
    }
}

}  // namespace

// Copies one source pixel to one result pixel without interpolation. Rows and columns are array
// indices, with the image offsets already taken off. Nothing is returned: on failure an error is
// traced, the result pixel is not set, and the warp carries on.
void bFillSinglePixel(const Gan_Image* source, int row, int column, Gan_Image* result, int resultRow, int resultColumn,
                      const ProjectiveWarpColorTransform* transform, const float* transformSingle)
{
    static const char kName[] = "bFillSinglePixel";
    Gan_Pixel p, pf, out;
    if (!gan_image_get_pix(source, unsigned(row), unsigned(column), &p)) {
        VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
        return;
    }
    const Gan_Pixel* write = &p;
    if (transform) {
        // The colour transform works on floats, so the pixel is converted first, keeping its
        // format. Without a transform the stored pixel goes straight to the result's format and
        // type.
        if (!gan_image_convert_pixel(&p, source->format, GAN_FLOAT, &pf)) {
            VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
            return;
        }
        const int f = int(source->format);
        if (f == GAN_GREY_LEVEL_ALPHA_IMAGE || f > GAN_BGR_COLOUR_ALPHA_IMAGE) {
            VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_IMAGE_FORMAT, kFile);
            return;
        }
        if (!applyTransform(&pf, transform->kind, transformSingle)) {
            VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_TYPE, kFile);
            return;
        }
        write = &pf;
    }
    if (!gan_image_convert_pixel(write, result->format, result->type, &out) ||
        !gan_image_set_pix(result, unsigned(resultRow), unsigned(resultColumn), &out))
        VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
}

namespace {

// Owns the lookup tables of the float cameras: slots 0 to 3 serve the destination and 4 to 7 the
// source, each split between the camera and its linked camera. dest.linked and source.linked may
// point into this same object, and the destructor frees the tables, so an instance must not be
// copied or moved once filled.
struct FloatCameras {
    Gan_Camera_f dest{}, source{}, destLinked{}, sourceLinked{};
    void* tables[8] = {};
    ~FloatCameras()
    {
        for (void* t : tables)
            if (t) gan_camera_table_free(t);
    }
};

// Takes four table slots, two for the camera and two for its linked camera. When the second
// conversion fails, whatever tables were stored are still released by FloatCameras.
bool convertCamera(const Gan_Camera* cam, Gan_Camera_f* camf, Gan_Camera_f* linked, void** tables)
{
    if (!gbCamerafFromCamera(cam, camf, &tables[0], &tables[1])) return false;
    // linked is set again only when an equirectangular camera has a linked one, and then points at
    // the caller's storage, which must outlive camf.
    camf->linked = nullptr;
    if (cam->type == GAN_EQUIRECTANGULAR_CAMERA && cam->linked) {
        if (!gbCamerafFromCamera(cam->linked, linked, &tables[2], &tables[3])) return false;
        camf->linked = linked;
    }
    return true;
}

// Rounds down rather than towards zero: -0.3 gives -1. A plain cast would give 0 and make a
// position left of the image look as if it lay in the first column.
inline int floorInt(float v) { return int(std::floor(v)); }

// The factor that brings integer samples to the range 0 to 1, for example 255 to 1 for 8 bits.
// Float samples, and types without a case, are left unscaled.
float typeScale(int type)
{
    switch (type) {
    case GAN_UCHAR: return 1.0f / 255.0f;
    case GAN_USHORT: return 1.0f / 65535.0f;
    case GAN_UINT: return 1.0f / 4294967296.0f;
    default: return 1.0f;
    }
}

// Blends a 2x2 block of interleaved pixels. Nothing is bounds-checked, so the caller must have
// made sure that row r0 + 1 and column c0 + 1 exist.
template <typename T>
void bilinearChannels(const Gan_Image* s, int r0, int c0, float fx, float fy, int channels, float scale, float* out)
{
    const T* a = vexa::row<T>(s, r0) + size_t(c0) * channels;
    const T* b = vexa::row<T>(s, r0 + 1) + size_t(c0) * channels;
    // The weights add up to 1: fx = 0.25 and fy = 0.5 give 0.375, 0.125, 0.375 and 0.125. The
    // order of the products and sums below matters, because the direct row path repeats it to get
    // identical bits.
    const float w00 = (1 - fx) * (1 - fy), w01 = fx * (1 - fy), w10 = (1 - fx) * fy, w11 = fx * fy;
    for (int k = 0; k < channels; ++k)
        out[k] = (w00 * float(a[k]) + w01 * float(a[channels + k]) + w10 * float(b[k]) + w11 * float(b[channels + k])) *
                 scale;
}

// Takes absolute destination coordinates and reads two interleaved values per pixel, dx then dy.
// False means either that the pixel lies outside the displacement image or that its type is not
// supported; only typeError tells them apart, and it is set but never reset here, so the caller
// must start it at false.
bool readDisplacement(const Gan_Image* disp, int x, int y, float* dx, float* dy, bool* typeError)
{
    const int c = x - disp->offset_x, r = y - disp->offset_y;
    if (c < 0 || r < 0 || c >= vexa::imgW(disp) || r >= vexa::imgH(disp)) return false;
    switch (disp->type) {
    case GAN_INT: *dx = float(vexa::row<int32_t>(disp, r)[2 * c]); *dy = float(vexa::row<int32_t>(disp, r)[2 * c + 1]); return true;
    case GAN_FLOAT: *dx = vexa::row<float>(disp, r)[2 * c]; *dy = vexa::row<float>(disp, r)[2 * c + 1]; return true;
    case GAN_DOUBLE: *dx = float(vexa::row<double>(disp, r)[2 * c]); *dy = float(vexa::row<double>(disp, r)[2 * c + 1]); return true;
    default: *typeError = true; return false;
    }
}

void clearResultBit(Gan_Image* resultMask, int x, int y)
{
    // The mask may be missing, or under supersampling of another type; both cases are ignored, so
    // callers need no test of their own.
    if (!resultMask || resultMask->type != GAN_BOOL) return;
    const int c = x - resultMask->offset_x, r = y - resultMask->offset_y;
    if (c < 0 || r < 0 || c >= vexa::imgW(resultMask) || r >= vexa::imgH(resultMask)) return;
    vexa::bitSet(resultMask, r, c, false);
}

bool maskBit(const Gan_Image* mask, int r, int c)
{
    // Indices outside the mask count as unset. This is why a destination mask may be smaller than
    // the destination without its size being checked.
    return r >= 0 && c >= 0 && r < vexa::imgH(mask) && c < vexa::imgW(mask) && vexa::bitGet(mask, r, c);
}

}  // namespace

namespace {

// The state of one warp call, shared by its steps.
struct WarpCall {
    // The images, cameras, matrix and callbacks belong to the caller; the call itself owns only
    // the camera tables inside cams.
    Gan_Image* dest = nullptr;
    Gan_Image* destMask = nullptr;
    const Gan_Camera* destCamera = nullptr;
    Gan_Image* source = nullptr;
    Gan_Image* sourceMask = nullptr;
    const Gan_Camera* sourceCamera = nullptr;
    const Gan_Matrix33* H = nullptr;
    ProjectiveWarpOptions opt{};
    Gan_Image* result = nullptr;
    Gan_Image* resultMask = nullptr;
    QuillonCallbackStruct* callbacks = nullptr;
    // On the plain paths this counts pixels interpolated from a full 2x2 block. Pixels filled from
    // the nearest source pixel are not included.
    int written = 0;
    int linear = 0, kind = 0;
    // M maps destination to source and is used for each pixel; Mi maps back and serves to find the
    // part of the destination that the source can reach.
    Gan_Matrix33_f M{}, Mi{};
    FloatCameras cams;
    float transform[12] = {};
    Gan_Image* dmask = nullptr;        // the destination mask when it is not the image itself
    const Gan_Image* smask = nullptr;  // the source mask when it is not the image itself
    int Dx0 = 0, Dy0 = 0, Dx1 = 0, Dy1 = 0;  // destination window, absolute, half-open
    // While false, the source window holds no usable bounds and cutToMappedSource leaves the
    // destination window alone.
    bool sDefined = false;
    int Sx0 = 0, Sy0 = 0, Sx1 = 0, Sy1 = 0;  // source window, absolute, half-open
    Gan_Camera destDouble{};                 // made on the first float back-projection that fails to converge
    bool destDoubleMade = false;

    // Calls perBit(r, c) for every mask pixel inside the options' window.
    template <typename F>
    void windowRows(Gan_Image* m, F&& perBit) const
    {
        // The window is clamped to the mask, so one that hangs over an edge visits existing pixels
        // only, and one of zero width or height visits none.
        const Gan_ImageWindow& win = opt.window;
        const int r0 = std::max(0, win.r0), r1 = std::min(vexa::imgH(m), win.r0 + win.height);
        const int c0 = std::max(0, win.c0), c1 = std::min(vexa::imgW(m), win.c0 + win.width);
        for (int r = r0; r < r1; ++r)
            for (int c = c0; c < c1; ++c) perBit(r, c);
    }
};

// What a step of the call leaves to do: go on, finish successfully, or fail (trace pushed).
enum class Next { Go, Done, Fail };

constexpr char kWarpName[] = "bImageProjectiveWarp";

Next fail(int code, int line)
{
    // The caller passes its own __LINE__, as the line of this helper would tell nothing about
    // where the error arose. This one is for errors detected here; failAdd is for a called
    // function that has failed.
    gan_err_register_fresh(kWarpName, code, kFile, line, "");
    return Next::Fail;
}

Next failAdd(int line)
{
    gan_err_register(kWarpName, GAN_ERROR_FAILURE, kFile, line, "");
    return Next::Fail;
}

// Masks are read at the images' own geometry; refuse masks that do not fit.
bool masksFit(const WarpCall& w)
{
    // The source and fill masks must match the source in size, because the source mask is read at
    // source indices without a bounds check. The destination mask is read through maskBit, which
    // checks. A mask that is the image itself is not tested, as the later steps do not treat it as
    // a separate mask. Supersampling accepts masks that are not bitmaps, except for the fill mask.
    const ProjectiveWarpOptions& opt = w.opt;
    const Gan_Image *source = w.source, *sourceMask = w.sourceMask, *destMask = w.destMask;
    return !((destMask && destMask != w.dest && destMask->type != GAN_BOOL && !opt.supersample) ||
             (sourceMask && sourceMask != source &&
              ((sourceMask->type != GAN_BOOL && !opt.supersample) || sourceMask->width != source->width ||
               sourceMask->height != source->height)) ||
             (opt.fillMask && (opt.fillMask->type != GAN_BOOL || opt.fillMask->width != source->width ||
                               opt.fillMask->height != source->height)) ||
             (source->type == GAN_BOOL && w.result->type != GAN_BOOL));
}

// The destination copied into the result when asked, and the result mask started from the
// destination mask (inside the window only in window mode).
Next prepareResult(WarpCall& w, int copyDest)
{
    Gan_Image *dest = w.dest, *result = w.result, *resultMask = w.resultMask, *destMask = w.destMask;
    // When the result is the destination itself the warp works in place and nothing is copied.
    // Without copyDest, pixels that the warp does not write keep whatever the result held.
    if (result != dest && copyDest) {
        if (!gan_image_extract_q(dest, 0, 0, dest->height, dest->width, result->format, result->type, GAN_TRUE, result))
            return failAdd(__LINE__);
        // The offsets are copied too, since pixels are later addressed by absolute position minus
        // offset; with different offsets the warped part would land shifted against the copied
        // background.
        result->offset_x = dest->offset_x;
        result->offset_y = dest->offset_y;
    }
    if (resultMask && resultMask->type != GAN_BOOL && !w.opt.supersample)
        return fail(GAN_ERROR_INCOMPATIBLE, __LINE__);
    if (!w.opt.windowMode) {
        if (resultMask) {
            // A result mask needs a destination mask to start from.
            if (!destMask) return fail(GAN_ERROR_INCOMPATIBLE, __LINE__);
            if (!destMask->image_copy(destMask, resultMask)) return failAdd(__LINE__);
        }
    } else if (resultMask && destMask && resultMask != destMask && resultMask->type == GAN_BOOL &&
               destMask->type == GAN_BOOL) {
        // Both masks are indexed with the same row and column, so they must have equal sizes.
        // windowRows clamps to the result mask only.
        if (resultMask->width != destMask->width || resultMask->height != destMask->height)
            return fail(GAN_ERROR_FAILURE, __LINE__);
        w.windowRows(resultMask, [&](int r, int c) { vexa::bitSet(resultMask, r, c, vexa::bitGet(destMask, r, c)); });
    }
    return Next::Go;
}

// The combined mapping, the float cameras and the single-precision colour transform.
Next prepareMapping(WarpCall& w)
{
    // Has to run before cutToMappedSource, which reads linear, kind, Mi and the float cameras.
    if (!bCombineHomogCameras(w.destCamera, w.H, w.sourceCamera, &w.linear, &w.M, &w.Mi, &w.kind))
        return failAdd(__LINE__);
    if (!convertCamera(w.destCamera, &w.cams.dest, &w.cams.destLinked, &w.cams.tables[0]) ||
        !convertCamera(w.sourceCamera, &w.cams.source, &w.cams.sourceLinked, &w.cams.tables[4]))
        return failAdd(__LINE__);
    if (const ProjectiveWarpColorTransform* t = w.opt.colorTransform) {
        // With the kind checked once here, a later refusal by applyTransform means that the pixel
        // format does not suit the kind, for example a matrix on a grey image.
        if (t->kind < 0 || t->kind > 2) return fail(GAN_ERROR_ILLEGAL_TYPE, __LINE__);
        for (int i = 0; i < 12; ++i) w.transform[i] = float(t->coefficients[i]);
    }
    return Next::Go;
}

// Nothing falls inside the destination: the result mask is cleared (inside the window only in
// window mode) and the call succeeds.
Next nothingToDo(const WarpCall& w)
{
    Gan_Image* resultMask = w.resultMask;
    const Gan_ImageWindow& win = w.opt.window;
    if (resultMask) {
        // Outside window mode the whole mask belongs to this call and is zeroed. In window mode
        // only the window may change. The last branch passes sizes as unsigned, so it first makes
        // sure they are positive; a negative one would turn into a huge extent.
        if (!w.opt.windowMode) gan_image_fill_zero(resultMask);
        else if (resultMask->type == GAN_BOOL)
            w.windowRows(resultMask, [&](int r, int c) { vexa::bitSet(resultMask, r, c, false); });
        else if (win.width > 0 && win.height > 0)
            gan_image_fill_zero_window(resultMask, unsigned(std::max(0, win.r0)), unsigned(std::max(0, win.c0)),
                                       unsigned(win.height), unsigned(win.width));
    }
    return Next::Done;
}

// Destination window D: the destination mask's active part (or the whole destination), cut to
// the options' window.
Next destinationWindow(WarpCall& w)
{
    // A destination mask that is the destination image itself does not count as a mask, neither
    // here nor in the per-pixel test.
    w.dmask = (w.destMask && w.destMask != w.dest) ? w.destMask : nullptr;
    // With unrestricted set, the mask does not shrink the window, but warpRows still tests it for
    // each pixel.
    if (w.dmask && !w.opt.unrestricted) {
        Gan_ImageWindow a;
        if (!gan_image_get_active_subwindow(w.dmask, GAN_BIT_ALIGNMENT, &a)) return failAdd(__LINE__);
        if (a.width == 0 || a.height == 0) return nothingToDo(w);
        // The active window is in the mask's own indices, so the offset makes it absolute: columns
        // from 10, width 20 and offset_x 100 give Dx0 = 110 and Dx1 = 130.
        w.Dx0 = a.c0 + w.dmask->offset_x;
        w.Dy0 = a.r0 + w.dmask->offset_y;
        w.Dx1 = w.Dx0 + a.width;
        w.Dy1 = w.Dy0 + a.height;
    } else {
        Gan_ImageWindow a;
        vGetImageWindow(&a, w.dest);
        w.Dx0 = a.c0, w.Dy0 = a.r0, w.Dx1 = a.c0 + a.width, w.Dy1 = a.r0 + a.height;
    }
    const Gan_ImageWindow& win = w.opt.window;
    // A width of 0 stands for no window. Otherwise D is intersected with it: 110 to 130 cut by a
    // window from 120 of width 50 leaves 120 to 130. The intersection may be empty, which the
    // following steps detect.
    if (win.width != 0) {
        w.Dx0 = std::max(w.Dx0, win.c0);
        w.Dy0 = std::max(w.Dy0, win.r0);
        w.Dx1 = std::min(w.Dx1, win.c0 + win.width);
        w.Dy1 = std::min(w.Dy1, win.r0 + win.height);
    }
    return Next::Go;
}

// Source window S: the active part of the fill or source mask, else the source image when it lies
// at non-negative offsets; S stays undefined otherwise.
Next sourceWindow(WarpCall& w)
{
    w.smask = (w.sourceMask && w.sourceMask != w.source) ? w.sourceMask : nullptr;
    if (w.sourceMask && !w.opt.unrestricted) {
        // The fill mask takes precedence, because fillFromEdge may fetch pixels that it marks even
        // where the source mask is unset; bounds from the source mask alone could cut those off.
        const Gan_Image* m = w.opt.fillMask ? w.opt.fillMask : w.sourceMask;
        Gan_ImageWindow a;
        if (!gan_image_get_active_subwindow(m, GAN_BIT_ALIGNMENT, &a)) return failAdd(__LINE__);
        if (a.width == 0 || a.height == 0) return nothingToDo(w);
        // The lower bounds are clamped to 0 but the upper ones are not, hence the test for
        // emptiness afterwards: an active part from -10 to -2 gives Sx0 = 0 and Sx1 = -2, and
        // there is nothing to warp.
        w.Sx0 = std::max(0, a.c0 + m->offset_x);
        w.Sy0 = std::max(0, a.r0 + m->offset_y);
        w.Sx1 = a.c0 + m->offset_x + a.width;
        w.Sy1 = a.r0 + m->offset_y + a.height;
        if (w.Sx1 <= w.Sx0 || w.Sy1 <= w.Sy0) return nothingToDo(w);
        w.sDefined = true;
    } else if (w.source->offset_x >= 0 && w.source->offset_y >= 0) {
        w.Sx0 = w.source->offset_x, w.Sy0 = w.source->offset_y;
        w.Sx1 = w.Sx0 + vexa::imgW(w.source), w.Sy1 = w.Sy0 + vexa::imgH(w.source);
        w.sDefined = true;
    }
    return Next::Go;
}

// With linear cameras and no blur, D shrinks to the bounding box of S's corners mapped back into
// the destination (when every corner maps to a finite point in front of the camera).
Next cutToMappedSource(WarpCall& w)
{
    // Returning Go before the window is changed leaves D as it was, which costs time but loses no
    // pixels. The bounding box is applied only after all four corners have been mapped.
    if (!(w.linear == 1 && w.sDefined && !w.opt.blurCovariance)) return Next::Go;
    const float zhD = w.cams.dest.zh, zhS = w.cams.source.zh;
    const Gan_Matrix33_f& Mi = w.Mi;
    // S is half-open, so Sx1 and Sy1 are the far edges of the last pixels and the four corners
    // enclose the full pixel area.
    const float cx[4] = {float(w.Sx0), float(w.Sx1), float(w.Sx0), float(w.Sx1)};
    const float cy[4] = {float(w.Sy0), float(w.Sy0), float(w.Sy1), float(w.Sy1)};
    int bx0 = 0, by0 = 0, bx1 = 0, by1 = 0;
    for (int i = 0; i < 4; ++i) {
        float u, v;
        if (w.kind == PROJECTIVE_WARP_IDENTITY) {
            u = cx[i], v = cy[i];
        } else if (w.kind == PROJECTIVE_WARP_AFFINE) {
            // The corner enters as (x, y, zhS) and comes out with third component zhS, because the
            // bottom row is (0, 0, 1); scaling by zhD / zhS returns it to destination units. With
            // both zh equal to 1, Mi.xx = 2, Mi.xy = 0 and Mi.xz = 3, x = 10 maps to 23.
            u = (Mi.xx * cx[i] + Mi.xy * cy[i] + Mi.xz * zhS) * zhD / zhS;
            v = (Mi.yx * cx[i] + Mi.yy * cy[i] + Mi.yz * zhS) * zhD / zhS;
        } else {
            const float d = Mi.zx * cx[i] + Mi.zy * cy[i] + Mi.zz * zhS;
            // If a corner lies on or behind the plane of zero depth, the mapped outline is no
            // longer the hull of the four points, so no cut is made. Writing the test as a
            // negation also catches NaN.
            if (!(d > 0.0f)) return Next::Go;
            u = (Mi.xx * cx[i] + Mi.xy * cy[i] + Mi.xz * zhS) * zhD / d;
            v = (Mi.yx * cx[i] + Mi.yy * cy[i] + Mi.yz * zhS) * zhD / d;
        }
        // The limit keeps the casts to int below within range; converting a larger float would be
        // undefined.
        if (!std::isfinite(u) || !std::isfinite(v) || std::fabs(u) > 1e9f || std::fabs(v) > 1e9f) return Next::Go;
        const int iu = int(u), iv = int(v);
        // The first corner starts the box, so the initial zeros never widen it.
        if (i == 0) bx0 = bx1 = iu, by0 = by1 = iv;
        bx0 = std::min(bx0, iu), bx1 = std::max(bx1, iu), by0 = std::min(by0, iv), by1 = std::max(by1, iv);
    }
    // The casts drop the fraction and the upper bounds get one added, as D is half-open: corners
    // at 3.2 and 7.8 give 3 to 8, so pixels 3 to 7 are visited.
    w.Dx0 = std::max(w.Dx0, bx0);
    w.Dy0 = std::max(w.Dy0, by0);
    w.Dx1 = std::min(w.Dx1, bx1 + 1);
    w.Dy1 = std::min(w.Dy1, by1 + 1);
    if (w.Dx1 <= w.Dx0 || w.Dy1 <= w.Dy0) return nothingToDo(w);
    return Next::Go;
}

// D cut to the result image; the result mask marks D (restricted to the destination mask inside
// the window in window mode).
Next cutToResult(WarpCall& w)
{
    Gan_Image *result = w.result, *resultMask = w.resultMask;
    // From here on every position in D has a valid index in the result. The direct row path
    // depends on that, since it writes into the row without checking.
    w.Dx0 = std::max(w.Dx0, result->offset_x);
    w.Dy0 = std::max(w.Dy0, result->offset_y);
    w.Dx1 = std::min(w.Dx1, result->offset_x + vexa::imgW(result));
    w.Dy1 = std::min(w.Dy1, result->offset_y + vexa::imgH(result));
    if (w.Dx1 <= w.Dx0 || w.Dy1 <= w.Dy0) return Next::Done;
    if (!resultMask) return Next::Go;
    if (!w.opt.windowMode) {
        // Positions are made relative to the mask and held at 0 or above before they become
        // unsigned; a negative one would wrap round to a very large start.
        if (!gan_image_mask_window(resultMask, unsigned(std::max(0, w.Dy0 - resultMask->offset_y)),
                                   unsigned(std::max(0, w.Dx0 - resultMask->offset_x)), unsigned(w.Dy1 - w.Dy0),
                                   unsigned(w.Dx1 - w.Dx0)))
            return failAdd(__LINE__);
    } else if (resultMask->type == GAN_BOOL) {
        // Inside the window the result mask becomes D restricted to the destination mask, so no
        // pixel outside the destination mask is marked valid.
        const Gan_Image* dmask = w.dmask;
        // All bits in the options' window are rewritten, not just those in D, so marks outside D
        // are removed. Positions go through absolute coordinates because the two masks may have
        // different offsets.
        w.windowRows(resultMask, [&](int r, int c) {
            const int x = c + resultMask->offset_x, y = r + resultMask->offset_y;
            bool inside = x >= w.Dx0 && x < w.Dx1 && y >= w.Dy0 && y < w.Dy1;
            if (inside && dmask && dmask->type == GAN_BOOL)
                inside = maskBit(dmask, y - dmask->offset_y, x - dmask->offset_x);
            vexa::bitSet(resultMask, r, c, inside);
        });
    }
    return Next::Go;
}

// What became of one destination pixel.
enum class Pixel { Mapped, Skip, SkipAndClear, Fail };

// Source position of the destination pixel centre after the displacement, through distortion-free
// (linear) or general cameras.
Pixel mapToSource(WarpCall& w, int x, int y, float* sx, float* sy)
{
    const float zhD = w.cams.dest.zh, zhS = w.cams.source.zh;
    const Gan_Matrix33_f& M = w.M;
    // Pixel x covers x to x + 1, so its centre is x + 0.5. samplePixel takes the half off again:
    // under the identity, x = 7 becomes 7.5 and then 7 with fraction 0, which reproduces the
    // source pixel exactly.
    float px = float(x) + 0.5f, py = float(y) + 0.5f;
    if (w.opt.displacement) {
        float ddx, ddy;
        bool typeError = false;
        // A pixel outside the displacement image is simply not moved; only an unsupported image
        // type stops the warp.
        if (readDisplacement(w.opt.displacement, x, y, &ddx, &ddy, &typeError)) {
            px += ddx;
            py += ddy;
        } else if (typeError) {
            fail(GAN_ERROR_ILLEGAL_IMAGE_TYPE, __LINE__);
            return Pixel::Fail;
        }
    }
    if (w.kind == PROJECTIVE_WARP_IDENTITY) {
        *sx = px, *sy = py;
        return Pixel::Mapped;
    }
    // The pixel enters as (px, py, zhD). As the bottom row of M is (0, 0, 1) the depth stays zhD,
    // and multiplying by zhS / zhD gives source units.
    if (w.kind == PROJECTIVE_WARP_AFFINE) {
        *sx = (M.xx * px + M.xy * py + M.xz * zhD) * zhS / zhD;
        *sy = (M.yx * px + M.yy * py + M.yz * zhD) * zhS / zhD;
        return Pixel::Mapped;
    }
    if (w.linear == 1) {
        const float d = M.zx * px + M.zy * py + M.zz * zhD;
        // A depth that is zero, negative or NaN has no source position in front of the camera, so
        // the pixel is skipped and its result bit cleared. This must come before the division.
        if (!(d > 0.0f)) return Pixel::SkipAndClear;
        *sx = (M.xx * px + M.xy * py + M.xz * zhD) * zhS / d;
        *sy = (M.yx * px + M.yy * py + M.yz * zhD) * zhS / d;
        return Pixel::Mapped;
    }
    const bool destEquirect = w.cams.dest.type == GAN_EQUIRECTANGULAR_CAMERA;
    const bool sourceEquirect = w.cams.source.type == GAN_EQUIRECTANGULAR_CAMERA;
    // With a camera that is not linear, the pixel is first turned into an undistorted point or
    // ray, then moved by M, then projected or distorted into the source image. An equirectangular
    // camera uses the projection functions and the others the distortion functions, on each side
    // independently.
    Gan_Vector3_f in{px, py, zhD}, pt;
    int code = 0;
    Gan_Bool ok = destEquirect ? gan_cameraf_backproject_point_gen(&w.cams.dest, &in, &pt, nullptr, &code)
                               : gan_cameraf_remove_distortion_gen(&w.cams.dest, &in, &pt, nullptr, &code);
    if (!ok && code == GAN_ERROR_NO_CONVERGENCE) {
        // Retried in double precision, which converges where single precision stalls.
        if (!w.destDoubleMade) w.destDoubleMade = gan_camera_from_cameraf_q(&w.cams.dest, &w.destDouble) != GAN_FALSE;
        if (w.destDoubleMade) {
            Gan_Vector3 ind{px, py, zhD}, outd;
            code = 0;
            ok = destEquirect ? gan_camera_backproject_point_gen(&w.destDouble, &ind, &outd, nullptr, &code)
                              : gan_camera_remove_distortion_gen(&w.destDouble, &ind, &outd, nullptr, &code);
            if (ok) pt = Gan_Vector3_f{float(outd.x), float(outd.y), float(outd.z)};
        }
    }
    if (!ok) {
        // A pixel outside the camera's valid area is an ordinary outcome and is only skipped.
        // Other codes end the whole warp, with GAN_ERROR_FAILURE standing in when no code was
        // given.
        if (code == GAN_ERROR_OUTSIDE_CAMERA) return Pixel::SkipAndClear;
        fail(code ? code : GAN_ERROR_FAILURE, __LINE__);
        return Pixel::Fail;
    }
    Gan_Vector3_f q;
    gan_mat33f_multv3f_q(&M, &pt, &q);
    if (q.z == 0.0f) return Pixel::Skip;
    // This extra test applies only to an equirectangular destination with another kind of source.
    // The point is projected through the destination camera, and qp.z is tested before it is used
    // as a divisor.
    if (destEquirect && !sourceEquirect) {
        Gan_Vector3_f qp;
        code = 0;
        if (!gan_cameraf_project_point_gen(&w.cams.dest, &q, &qp, nullptr, nullptr, nullptr, &code)) return Pixel::Skip;
        if (qp.z == 0.0f || gan_cameraf_equirectangular_behind(&w.cams.dest, qp.x / qp.z * zhD, qp.y / qp.z * zhD))
            return Pixel::Skip;
    }
    Gan_Vector3_f sp;
    code = 0;
    ok = sourceEquirect ? gan_cameraf_project_point_gen(&w.cams.source, &q, &sp, nullptr, nullptr, nullptr, &code)
                        : gan_cameraf_add_distortion_gen(&w.cams.source, &q, &sp, nullptr, &code);
    if (!ok) {
        // Points that the source camera cannot image, including those that would need a division
        // by zero, are skipped with their result bit cleared; other errors stop the warp.
        if (code == GAN_ERROR_OUTSIDE_CAMERA || code == GAN_ERROR_DIVISION_BY_ZERO) return Pixel::SkipAndClear;
        fail(code ? code : GAN_ERROR_FAILURE, __LINE__);
        return Pixel::Fail;
    }
    *sx = sp.x, *sy = sp.y;
    return Pixel::Mapped;
}

// A source position off the interior 2x2 blocks: the nearest pixel where filling allows it.
void fillFromEdge(WarpCall& w, int x, int y, float sx, float sy, bool inside, int rx, int ry)
{
    // inside tells two cases apart. True means the 2x2 block lies in the image but the source mask
    // rejects part of it; false means the block reaches over the image border. rx and ry are
    // indices in the result, while x and y are absolute and serve the result mask.
    const Gan_Image* source = w.source;
    const ProjectiveWarpOptions& opt = w.opt;
    const int sw = vexa::imgW(source), sh = vexa::imgH(source);
    const float fyy = sy - float(source->offset_y), fxx = sx - float(source->offset_x);
    if (inside) {
        // Dropping the fraction finds the pixel that contains the position, which is also the one
        // with the nearest centre: 12.7 gives pixel 12, centred at 12.5. Inside the image both
        // values are at least 0.5, so the cast rounds down.
        const int rn = int(fyy), cn = int(fxx);
        // Where there is a fill mask, it alone decides here; fillNearest counts only without one,
        // and then needs the nearest pixel to be set in the source mask.
        const bool allowed = opt.fillMask ? maskBit(opt.fillMask, rn, cn)
                                          : (opt.fillNearest && w.smask && maskBit(w.smask, rn, cn));
        if (allowed && rn < sh && cn < sw)
            bFillSinglePixel(source, rn, cn, w.result, ry, rx, opt.colorTransform, w.transform);
        // The bit is cleared even when a pixel was filled, so a filled pixel is not reported as an
        // interpolated one.
        clearResultBit(w.resultMask, x, y);
    } else if (opt.fillMask || opt.fillNearest) {
        // Negative positions become -1 explicitly, because a cast would turn -0.3 into 0 and
        // accept a point outside the image. In a source at offset 0, sx = 0.3 has its block
        // starting at column -1, yet it lies in pixel 0, and that pixel is used.
        const int rn = fyy < 0.0f ? -1 : int(fyy), cn = fxx < 0.0f ? -1 : int(fxx);
        const bool insideSource = rn >= 0 && cn >= 0 && rn < sh && cn < sw;
        bool filled = false;
        if (insideSource && ((opt.fillMask && maskBit(opt.fillMask, rn, cn)) ||
                             (opt.fillNearest && (!w.smask || maskBit(w.smask, rn, cn))))) {
            bFillSinglePixel(source, rn, cn, w.result, ry, rx, opt.colorTransform, w.transform);
            filled = true;
        }
        if (!filled && opt.fillNearest) clearResultBit(w.resultMask, x, y);
    }
}

// Samples the source at (sx, sy) into the result pixel of (x, y): bilinear on an interior block
// (all four pixels inside the source mask), else the edge fill.
Pixel samplePixel(WarpCall& w, int x, int y, float sx, float sy)
{
    Gan_Image *source = w.source, *result = w.result;
    const int sw = vexa::imgW(source), sh = vexa::imgH(source);
    const int sformat = int(source->format), stype = int(source->type);
    // Interpolation runs between pixel centres, so half a pixel comes off: sx = 12.75 gives X =
    // 12.25, block column 12 and fraction 0.25, that is three quarters of pixel 12 and one quarter
    // of pixel 13.
    const float X = sx - 0.5f, Y = sy - 0.5f;
    const int c0 = floorInt(X) - source->offset_x, r0 = floorInt(Y) - source->offset_y;
    // The block needs a right and a lower neighbour, so the last usable start is two below the
    // size. A source one pixel wide or high therefore has no interior block and depends entirely
    // on the edge fill.
    const bool inside = r0 >= 0 && c0 >= 0 && r0 <= sh - 2 && c0 <= sw - 2;
    bool interior = inside;
    // The mask is read at the source's own indices without a bounds check, which holds because
    // masksFit has required equal sizes.
    if (interior && w.smask)
        interior = vexa::bitGet(w.smask, r0, c0) && vexa::bitGet(w.smask, r0, c0 + 1) &&
                   vexa::bitGet(w.smask, r0 + 1, c0) && vexa::bitGet(w.smask, r0 + 1, c0 + 1);
    const int rx = x - result->offset_x, ry = y - result->offset_y;
    if (!interior) {
        // fillFromEdge deals with the result mask itself, so a plain Skip is returned to keep
        // warpPixel from clearing the bit as well.
        fillFromEdge(w, x, y, sx, sy, inside, rx, ry);
        return Pixel::Skip;
    }
    // Bitmaps are not blended: the result bit is set when all four source bits are set and is
    // otherwise left alone, so a bit copied from the destination survives. The pixel counts as
    // written either way.
    if (stype == GAN_BOOL) {
        if (vexa::bitGet(source, r0, c0) && vexa::bitGet(source, r0, c0 + 1) && vexa::bitGet(source, r0 + 1, c0) &&
            vexa::bitGet(source, r0 + 1, c0 + 1))
            vexa::bitSet(result, ry, rx, true);
        ++w.written;
        return Pixel::Mapped;
    }
    if (sformat == GAN_GREY_LEVEL_ALPHA_IMAGE || sformat > GAN_BGR_COLOUR_ALPHA_IMAGE) {
        fail(GAN_ERROR_ILLEGAL_IMAGE_FORMAT, __LINE__);
        return Pixel::Fail;
    }
    const int channels = int(gan_image_format_channels(source->format));
    const float fx = X - std::floor(X), fy = Y - std::floor(Y);
    Gan_Pixel pf;
    pf.format = source->format;
    pf.type = GAN_FLOAT;
    // Integer samples are brought to 0 to 1 before the colour transform, so its coefficients mean
    // the same for 8-bit, 16-bit and float sources.
    const float scale = typeScale(stype);
    switch (stype) {
    case GAN_UCHAR: bilinearChannels<uint8_t>(source, r0, c0, fx, fy, channels, scale, pf.data.f); break;
    case GAN_USHORT: bilinearChannels<uint16_t>(source, r0, c0, fx, fy, channels, scale, pf.data.f); break;
    case GAN_UINT: bilinearChannels<uint32_t>(source, r0, c0, fx, fy, channels, scale, pf.data.f); break;
    case GAN_FLOAT: bilinearChannels<float>(source, r0, c0, fx, fy, channels, scale, pf.data.f); break;
    default: fail(GAN_ERROR_ILLEGAL_IMAGE_TYPE, __LINE__); return Pixel::Fail;
    }
    if (w.opt.colorTransform && !applyTransform(&pf, w.opt.colorTransform->kind, w.transform)) {
        fail(GAN_ERROR_ILLEGAL_TYPE, __LINE__);
        return Pixel::Fail;
    }
    Gan_Pixel out;
    if (!gan_image_convert_pixel(&pf, result->format, result->type, &out) ||
        !gan_image_set_pix(result, unsigned(ry), unsigned(rx), &out)) {
        failAdd(__LINE__);
        return Pixel::Fail;
    }
    ++w.written;
    return Pixel::Mapped;
}

// One destination pixel of the plain warp: mapped, sampled and written, or skipped.
Pixel warpPixel(WarpCall& w, int x, int y)
{
    float sx = 0.0f, sy = 0.0f;
    Pixel step = mapToSource(w, x, y, &sx, &sy);
    // Must come before samplePixel, which casts the position to int; for NaN, infinity or a huge
    // value that cast would be undefined.
    if (step == Pixel::Mapped &&
        (!std::isfinite(sx) || !std::isfinite(sy) || std::fabs(sx) > 1e9f || std::fabs(sy) > 1e9f))
        step = Pixel::SkipAndClear;
    // The clearing is tested last so that it covers a refusal by the mapping as well as the range
    // test above.
    if (step == Pixel::Mapped) step = samplePixel(w, x, y, sx, sy);
    if (step == Pixel::SkipAndClear) clearResultBit(w.resultMask, x, y);
    return step;
}

// The value a float sample becomes in an integer image: the same rounding (half away from zero) and
// clamping as the pixel conversion, on the same double product.
template <typename T>
inline T encodeUnit(float f, double scale, double hi)
{
    // NaN passes through all the comparisons below as false, and casting it to an integer is
    // undefined, so it is mapped to 0 first.
    if (std::isnan(f)) return T(0);
    double x = double(f) * scale;
    // This first clamp leaves room of one on either side, so that rounding is unaffected while
    // infinities and huge values fit the integer cast.
    x = x < -1.0 ? -1.0 : (x > hi + 1.0 ? hi + 1.0 : x);
    // Truncate, then correct by the remainder: 2.5 gives s = 2 and d = 0.5, hence 3. For -0.5, s =
    // 0 and d = -0.5 give -1, which the last line clamps to 0.
    double s = double(int64_t(x));
    const double d = x - s;
    s += d >= 0.5 ? 1.0 : (d <= -0.5 ? -1.0 : 0.0);
    return T(s < 0.0 ? 0.0 : (s > hi ? hi : s));
}

// Only the specialisations below have a body, so an instantiation for another sample type cannot
// link.
template <typename T>
inline void storeUnit(T* out, float f);
// For 8 bits the product has at most 32 significant bits, so adding one half is exact and truncation
// rounds half away from zero just as encodeUnit does.
template <>
inline void storeUnit<uint8_t>(uint8_t* out, float f)
{
    // A value of 0.5 gives 127.5 + 0.5 = 128 and is stored as 128. NaN fails both comparisons and
    // ends as 0, as in encodeUnit.
    const double x = double(f) * 255.0 + 0.5;
    *out = x >= 255.0 ? uint8_t(255) : (x > 0.0 ? uint8_t(int(x)) : uint8_t(0));
}
template <>
inline void storeUnit<uint16_t>(uint16_t* out, float f) { *out = encodeUnit<uint16_t>(f, 65535.0, 65535.0); }
template <>
inline void storeUnit<float>(float* out, float f) { *out = f; }

// Whether the call can take the direct row path: linear cameras, no displacement, masks or colour
// transform, and a result of the source's own format and type, so every interior pixel is the
// bilinear value written straight into the row. Every other pixel goes through warpPixel.
bool directRowsApply(const WarpCall& w)
{
    // Masks are ruled out because the row loops test none, and the type list leaves out bitmaps
    // and 32-bit integers, which only samplePixel handles. The format tests match those in
    // samplePixel, so an unsupported format still reaches the code that reports it.
    const int f = int(w.source->format), t = int(w.source->type);
    return w.linear == 1 && !w.opt.displacement && !w.smask && !w.dmask && !w.opt.colorTransform &&
           w.result->format == w.source->format && w.result->type == w.source->type &&
           (t == GAN_UCHAR || t == GAN_USHORT || t == GAN_FLOAT) && f != GAN_GREY_LEVEL_ALPHA_IMAGE &&
           f <= GAN_BGR_COLOUR_ALPHA_IMAGE &&
           (w.kind == PROJECTIVE_WARP_IDENTITY || w.kind == PROJECTIVE_WARP_AFFINE ||
            w.kind == PROJECTIVE_WARP_PROJECTIVE);
}

// floor for finite values inside the int range, without a library call on the baseline target.
inline int floorToInt(float v)
{
    // The cast truncates towards zero and the comparison corrects negatives: -0.3 gives 0, which
    // is greater than -0.3, so 1 is taken off. For 2.7 the cast gives 2 and nothing changes.
    const int i = int(v);
    return i - (float(i) > v ? 1 : 0);
}

// Four one-channel bilinear samples at once: the same products and sums in the same order as the
// scalar path (no fused operations), so each lane equals it.
template <typename T>
inline void storeFour(T* o, __m128 v)
{
    if constexpr (std::is_same_v<T, float>) {
        _mm_storeu_ps(o, v);
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        // The lanes are widened to double in two halves, since rounding the product by 255 in
        // float could differ from storeUnit<uint8_t> near a half.
        const __m128d lo = _mm_cvtps_pd(v), hi = _mm_cvtps_pd(_mm_movehl_ps(v, v));
        const __m128d k = _mm_set1_pd(255.0), h = _mm_set1_pd(0.5), zero = _mm_setzero_pd();
        // The operand order matters: _mm_max_pd returns its second operand when one is NaN, so a
        // NaN becomes 0 just as in the scalar version. The upper limit is applied before the cast,
        // so the integers are already within 0 to 255.
        const __m128i a = _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(_mm_add_pd(_mm_mul_pd(lo, k), h), zero), k));
        const __m128i b = _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(_mm_add_pd(_mm_mul_pd(hi, k), h), zero), k));
        alignas(16) int32_t q[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(q), a);
        _mm_store_si128(reinterpret_cast<__m128i*>(q + 4), b);
        // Each conversion yields two integers in the low half of its register, so the four results
        // sit at 0, 1, 4 and 5.
        o[0] = uint8_t(q[0]), o[1] = uint8_t(q[1]), o[2] = uint8_t(q[4]), o[3] = uint8_t(q[5]);
    } else {
        alignas(16) float f[4];
        _mm_store_ps(f, v);
        for (int k = 0; k < 4; ++k) storeUnit<T>(o + k, f[k]);
    }
}

// Eight one-channel samples at a time with AVX2, the same products and sums as the four-lane path.
// Runs blocks of eight from x while every lane samples an interior 2x2 block, and returns where it
// stopped: at the first block with a lane for the general path, or with fewer than eight pixels left.
template <typename T, int Kind>
__attribute__((target("avx2"))) int warpRunEight(WarpCall& w, int y, int x, T* out)
{
    // Must be called only when haveAvx2 is true and the image has one channel. The avx2 target
    // does not bring in FMA, so products and sums cannot be fused and each lane rounds like the
    // scalar code.
    const Gan_Image* source = w.source;
    const int sw = vexa::imgW(source), sh = vexa::imgH(source);
    const float zhD = w.cams.dest.zh, zhS = w.cams.source.zh;
    const Gan_Matrix33_f& M = w.M;
    const float py = float(y) + 0.5f;
    const __m256 vM_xx = _mm256_set1_ps(M.xx), vM_yx = _mm256_set1_ps(M.yx), vM_zx = _mm256_set1_ps(M.zx);
    const __m256 xyPy = _mm256_set1_ps(M.xy * py), yyPy = _mm256_set1_ps(M.yy * py), zyPy = _mm256_set1_ps(M.zy * py);
    const __m256 xzZ = _mm256_set1_ps(M.xz * zhD), yzZ = _mm256_set1_ps(M.yz * zhD), zzZ = _mm256_set1_ps(M.zz * zhD);
    const __m256 vZhS = _mm256_set1_ps(zhS), vZhD = _mm256_set1_ps(zhD), half = _mm256_set1_ps(0.5f);
    const __m256 one = _mm256_set1_ps(1.0f), vScale = _mm256_set1_ps(typeScale(int(source->type)));
    const __m256 limit = _mm256_set1_ps(1e9f), absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    // Only a signed greater-than comparison is used, so the bounds are moved by one: c0 > -1 means
    // c0 >= 0, and sw - 1 > c0 means c0 <= sw - 2.
    const __m256i lo = _mm256_set1_epi32(-1), hiC = _mm256_set1_epi32(sw - 1), hiR = _mm256_set1_epi32(sh - 1);
    const __m256i vOx = _mm256_set1_epi32(source->offset_x), vOy = _mm256_set1_epi32(source->offset_y);
    const __m256i step = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const int rxBase = -w.result->offset_x;
    int written = 0;
    for (; x + 8 <= w.Dx1; x += 8) {
        const __m256 px = _mm256_add_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(x), step)), half);
        __m256 sx, sy, ok;
        if constexpr (Kind == PROJECTIVE_WARP_AFFINE) {
            sx = _mm256_div_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(vM_xx, px), xyPy), xzZ), vZhS), vZhD);
            sy = _mm256_div_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(vM_yx, px), yyPy), yzZ), vZhS), vZhD);
            ok = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
        } else {
            const __m256 d = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(vM_zx, px), zyPy), zzZ);
            // The ordered comparisons are false for NaN, so a lane with an undefined depth or
            // position fails ok rather than slipping through.
            ok = _mm256_cmp_ps(d, _mm256_setzero_ps(), _CMP_GT_OQ);
            sx = _mm256_div_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(vM_xx, px), xyPy), xzZ), vZhS), d);
            sy = _mm256_div_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(vM_yx, px), yyPy), yzZ), vZhS), d);
        }
        ok = _mm256_and_ps(ok, _mm256_and_ps(_mm256_cmp_ps(_mm256_and_ps(sx, absMask), limit, _CMP_LE_OQ),
                                             _mm256_cmp_ps(_mm256_and_ps(sy, absMask), limit, _CMP_LE_OQ)));
        // Stopping before anything is stored or counted, with x still at the start of the block,
        // lets the caller redo these pixels in a narrower way without counting them twice.
        if (_mm256_movemask_ps(ok) != 0xFF) break;
        const __m256 X = _mm256_sub_ps(sx, half), Y = _mm256_sub_ps(sy, half);
        // The conversion truncates, and a comparison that holds yields -1 as an integer, so adding
        // it rounds negatives down: -0.3 becomes 0 and then -1.
        __m256i iX = _mm256_cvttps_epi32(X), iY = _mm256_cvttps_epi32(Y);
        iX = _mm256_add_epi32(iX, _mm256_castps_si256(_mm256_cmp_ps(_mm256_cvtepi32_ps(iX), X, _CMP_GT_OQ)));
        iY = _mm256_add_epi32(iY, _mm256_castps_si256(_mm256_cmp_ps(_mm256_cvtepi32_ps(iY), Y, _CMP_GT_OQ)));
        const __m256i c0 = _mm256_sub_epi32(iX, vOx), r0 = _mm256_sub_epi32(iY, vOy);
        const __m256i inside =
            _mm256_and_si256(_mm256_and_si256(_mm256_cmpgt_epi32(c0, lo), _mm256_cmpgt_epi32(hiC, c0)),
                             _mm256_and_si256(_mm256_cmpgt_epi32(r0, lo), _mm256_cmpgt_epi32(hiR, r0)));
        if (_mm256_movemask_epi8(inside) != -1) break;
        const __m256 fx = _mm256_sub_ps(X, _mm256_cvtepi32_ps(iX)), fy = _mm256_sub_ps(Y, _mm256_cvtepi32_ps(iY));
        const __m256 gx = _mm256_sub_ps(one, fx), gy = _mm256_sub_ps(one, fy);
        const __m256 w00 = _mm256_mul_ps(gx, gy), w01 = _mm256_mul_ps(fx, gy), w10 = _mm256_mul_ps(gx, fy),
                     w11 = _mm256_mul_ps(fx, fy);
        // Neighbouring result pixels may fall on different source rows, so the samples are
        // collected lane by lane from the extracted indices instead of with one vector load.
        alignas(32) int32_t cc[8], rr[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(cc), c0);
        _mm256_store_si256(reinterpret_cast<__m256i*>(rr), r0);
        __m256 a0, a1, b0, b1;
        if constexpr (std::is_same_v<T, float>) {
            alignas(32) float fa0[8], fa1[8], fb0[8], fb1[8];
            for (int k = 0; k < 8; ++k) {
                const float* a = vexa::row<float>(source, rr[k]) + cc[k];
                const float* b = vexa::row<float>(source, rr[k] + 1) + cc[k];
                fa0[k] = a[0], fa1[k] = a[1], fb0[k] = b[0], fb1[k] = b[1];
            }
            a0 = _mm256_load_ps(fa0), a1 = _mm256_load_ps(fa1), b0 = _mm256_load_ps(fb0), b1 = _mm256_load_ps(fb1);
        } else {
            alignas(32) int32_t ia0[8], ia1[8], ib0[8], ib1[8];
            for (int k = 0; k < 8; ++k) {
                const T* a = vexa::row<T>(source, rr[k]) + cc[k];
                const T* b = vexa::row<T>(source, rr[k] + 1) + cc[k];
                ia0[k] = a[0], ia1[k] = a[1], ib0[k] = b[0], ib1[k] = b[1];
            }
            a0 = _mm256_cvtepi32_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(ia0)));
            a1 = _mm256_cvtepi32_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(ia1)));
            b0 = _mm256_cvtepi32_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(ib0)));
            b1 = _mm256_cvtepi32_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(ib1)));
        }
        // Added from left to right in the same order as bilinearChannels; regrouping the sums
        // could change the last bit of a pixel.
        __m256 v = _mm256_add_ps(_mm256_mul_ps(w00, a0), _mm256_mul_ps(w01, a1));
        v = _mm256_add_ps(v, _mm256_mul_ps(w10, b0));
        v = _mm256_add_ps(v, _mm256_mul_ps(w11, b1));
        v = _mm256_mul_ps(v, vScale);
        T* o = out + size_t(x + rxBase);
        if constexpr (std::is_same_v<T, float>) {
            _mm256_storeu_ps(o, v);
        } else if constexpr (std::is_same_v<T, uint8_t>) {
            // storeUnit's double product, rounding and clamping, four lanes at a time.
            const __m256d k = _mm256_set1_pd(255.0), h = _mm256_set1_pd(0.5), zero = _mm256_setzero_pd();
            const __m128i p = _mm256_cvttpd_epi32(_mm256_min_pd(
                _mm256_max_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), k), h), zero), k));
            const __m128i q = _mm256_cvttpd_epi32(_mm256_min_pd(
                _mm256_max_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)), k), h), zero), k));
            // The two packs narrow 32 to 16 to 8 bits. They saturate, but the values already lie
            // within 0 to 255. Exactly eight bytes are stored, so nothing beyond the block is
            // touched.
            const __m128i words = _mm_packs_epi32(p, q);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(words, words));
        } else {
            alignas(32) float f[8];
            _mm256_store_ps(f, v);
            for (int k = 0; k < 8; ++k) storeUnit<T>(o + k, f[k]);
        }
        written += 8;
    }
    w.written += written;
    return x;
}

bool haveAvx2()
{
    // The static is initialised once, so the processor is queried a single time and later calls
    // just read the answer.
    static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return avx2;
}

// One row of the direct path. The arithmetic is mapToSource's and samplePixel's, term for term, so
// the pixels equal the general path's bit for bit.
template <typename T, int Channels, int Kind>
bool warpRowDirect(WarpCall& w, int y)
{
    const Gan_Image* source = w.source;
    Gan_Image* result = w.result;
    const int sw = vexa::imgW(source), sh = vexa::imgH(source);
    const int ox = source->offset_x, oy = source->offset_y;
    const float zhD = w.cams.dest.zh, zhS = w.cams.source.zh;
    const Gan_Matrix33_f& M = w.M;
    const float scale = typeScale(int(source->type));
    const float py = float(y) + 0.5f;
    // cutToResult has limited D to the result, so the row exists and x + rxBase is a valid column
    // for each x in D.
    T* out = vexa::row<T>(result, y - result->offset_y);
    const int rxBase = -result->offset_x;
    // Returns false only when the general path failed for a pixel it took over.
    auto onePixel = [&](int x) -> bool {
        const float px = float(x) + 0.5f;
        float sx, sy;
        if constexpr (Kind == PROJECTIVE_WARP_IDENTITY) {
            sx = px, sy = py;
        } else if constexpr (Kind == PROJECTIVE_WARP_AFFINE) {
            sx = (M.xx * px + M.xy * py + M.xz * zhD) * zhS / zhD;
            sy = (M.yx * px + M.yy * py + M.yz * zhD) * zhS / zhD;
        } else {
            const float d = M.zx * px + M.zy * py + M.zz * zhD;
            // Handing the pixel to warpPixel repeats the mapping, but keeps the skipping and the
            // clearing of the result bit in one place.
            if (!(d > 0.0f)) return warpPixel(w, x, y) != Pixel::Fail;
            sx = (M.xx * px + M.xy * py + M.xz * zhD) * zhS / d;
            sy = (M.yx * px + M.yy * py + M.yz * zhD) * zhS / d;
        }
        const float X = sx - 0.5f, Y = sy - 0.5f;
        const bool finite = std::isfinite(sx) && std::isfinite(sy) && std::fabs(sx) <= 1e9f && std::fabs(sy) <= 1e9f;
        // The position is replaced by 0 when it is not usable, so that the cast in floorToInt
        // never sees a value outside the int range; the test on finite below then discards it.
        const int iX = finite ? floorToInt(X) : 0, iY = finite ? floorToInt(Y) : 0;
        const int c0 = iX - ox, r0 = iY - oy;
        // Blocks reaching over the border need the edge fill, so they too go to the general path.
        // Without this the reads at r0 + 1 and c0 + 1 could leave the image.
        if (!finite || r0 < 0 || c0 < 0 || r0 > sh - 2 || c0 > sw - 2) return warpPixel(w, x, y) != Pixel::Fail;
        // float(iX) is exact, because the floor of a float is itself a float. The fraction
        // therefore equals the X - std::floor(X) of samplePixel.
        const float fx = X - float(iX), fy = Y - float(iY);
        const T* a = vexa::row<T>(source, r0) + size_t(c0) * Channels;
        const T* b = vexa::row<T>(source, r0 + 1) + size_t(c0) * Channels;
        const float w00 = (1 - fx) * (1 - fy), w01 = fx * (1 - fy), w10 = (1 - fx) * fy, w11 = fx * fy;
        T* o = out + size_t(x + rxBase) * Channels;
        for (int k = 0; k < Channels; ++k)
            storeUnit<T>(o + k, (w00 * float(a[k]) + w01 * float(a[Channels + k]) + w10 * float(b[k]) +
                                 w11 * float(b[Channels + k])) *
                                    scale);
        ++w.written;
        return true;
    };
    int x = w.Dx0;
    // A lane holds one sample per pixel, so the vector code serves single-channel images only.
    // Others, and the identity mapping, run through the scalar loop at the end.
    if constexpr (Channels == 1 && Kind != PROJECTIVE_WARP_IDENTITY) {
        // Per-row terms, each the same single product the scalar expressions form.
        const __m128 vM_xx = _mm_set1_ps(M.xx), vM_yx = _mm_set1_ps(M.yx), vM_zx = _mm_set1_ps(M.zx);
        const __m128 xyPy = _mm_set1_ps(M.xy * py), yyPy = _mm_set1_ps(M.yy * py), zyPy = _mm_set1_ps(M.zy * py);
        const __m128 xzZ = _mm_set1_ps(M.xz * zhD), yzZ = _mm_set1_ps(M.yz * zhD), zzZ = _mm_set1_ps(M.zz * zhD);
        const __m128 vZhS = _mm_set1_ps(zhS), vZhD = _mm_set1_ps(zhD), half = _mm_set1_ps(0.5f);
        const __m128 one = _mm_set1_ps(1.0f), vScale = _mm_set1_ps(scale), limit = _mm_set1_ps(1e9f);
        const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        const __m128i lo = _mm_set1_epi32(-1), hiC = _mm_set1_epi32(sw - 1), hiR = _mm_set1_epi32(sh - 1);
        const __m128i vOx = _mm_set1_epi32(ox), vOy = _mm_set1_epi32(oy);
        const bool eight = haveAvx2();
        for (; x + 4 <= w.Dx1; x += 4) {
            if (eight) {
                // The eight-lane run moves x as far as it can, after which four lanes handle the
                // place where it stopped and the next turn tries eight again. For x from 0 to 30,
                // eight lanes cover 0 to 23, four cover 24 to 27, and the scalar loop does 28 and
                // 29.
                x = warpRunEight<T, Kind>(w, y, x, out);
                // The eight-lane run may leave fewer than four pixels; the block below would then
                // write past the window.
                if (x + 4 > w.Dx1) break;
            }
            const __m128 px = _mm_add_ps(_mm_cvtepi32_ps(_mm_setr_epi32(x, x + 1, x + 2, x + 3)), half);
            __m128 sx, sy, ok;
            if constexpr (Kind == PROJECTIVE_WARP_AFFINE) {
                sx = _mm_div_ps(_mm_mul_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(vM_xx, px), xyPy), xzZ), vZhS), vZhD);
                sy = _mm_div_ps(_mm_mul_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(vM_yx, px), yyPy), yzZ), vZhS), vZhD);
                ok = _mm_castsi128_ps(_mm_set1_epi32(-1));
            } else {
                const __m128 d = _mm_add_ps(_mm_add_ps(_mm_mul_ps(vM_zx, px), zyPy), zzZ);
                ok = _mm_cmpgt_ps(d, _mm_setzero_ps());
                sx = _mm_div_ps(_mm_mul_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(vM_xx, px), xyPy), xzZ), vZhS), d);
                sy = _mm_div_ps(_mm_mul_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(vM_yx, px), yyPy), yzZ), vZhS), d);
            }
            ok = _mm_and_ps(ok, _mm_and_ps(_mm_cmple_ps(_mm_and_ps(sx, absMask), limit),
                                           _mm_cmple_ps(_mm_and_ps(sy, absMask), limit)));
            // If even one lane is unusable the whole block is done pixel by pixel, so good lanes
            // get the same value as in a vector block and bad ones take the general path.
            if (_mm_movemask_ps(ok) != 0xF) {
                for (int k = 0; k < 4; ++k)
                    if (!onePixel(x + k)) return false;
                continue;
            }
            const __m128 X = _mm_sub_ps(sx, half), Y = _mm_sub_ps(sy, half);
            __m128i iX = _mm_cvttps_epi32(X), iY = _mm_cvttps_epi32(Y);
            iX = _mm_add_epi32(iX, _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(iX), X)));
            iY = _mm_add_epi32(iY, _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(iY), Y)));
            const __m128i c0 = _mm_sub_epi32(iX, vOx), r0 = _mm_sub_epi32(iY, vOy);
            const __m128i inside = _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi32(c0, lo), _mm_cmpgt_epi32(hiC, c0)),
                                                 _mm_and_si128(_mm_cmpgt_epi32(r0, lo), _mm_cmpgt_epi32(hiR, r0)));
            if (_mm_movemask_epi8(inside) != 0xFFFF) {
                for (int k = 0; k < 4; ++k)
                    if (!onePixel(x + k)) return false;
                continue;
            }
            const __m128 fx = _mm_sub_ps(X, _mm_cvtepi32_ps(iX)), fy = _mm_sub_ps(Y, _mm_cvtepi32_ps(iY));
            const __m128 gx = _mm_sub_ps(one, fx), gy = _mm_sub_ps(one, fy);
            const __m128 w00 = _mm_mul_ps(gx, gy), w01 = _mm_mul_ps(fx, gy), w10 = _mm_mul_ps(gx, fy),
                         w11 = _mm_mul_ps(fx, fy);
            alignas(16) int32_t cc[4], rr[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(cc), c0);
            _mm_store_si128(reinterpret_cast<__m128i*>(rr), r0);
            alignas(16) float a0[4], a1[4], b0[4], b1[4];
            for (int k = 0; k < 4; ++k) {
                const T* a = vexa::row<T>(source, rr[k]) + cc[k];
                const T* b = vexa::row<T>(source, rr[k] + 1) + cc[k];
                a0[k] = float(a[0]), a1[k] = float(a[1]), b0[k] = float(b[0]), b1[k] = float(b[1]);
            }
            __m128 v = _mm_add_ps(_mm_mul_ps(w00, _mm_load_ps(a0)), _mm_mul_ps(w01, _mm_load_ps(a1)));
            v = _mm_add_ps(v, _mm_mul_ps(w10, _mm_load_ps(b0)));
            v = _mm_add_ps(v, _mm_mul_ps(w11, _mm_load_ps(b1)));
            storeFour<T>(out + size_t(x + rxBase), _mm_mul_ps(v, vScale));
            w.written += 4;
        }
    }
    // Finishes what the lanes left over, or handles the whole row where no vector code applies.
    for (; x < w.Dx1; ++x)
        if (!onePixel(x)) return false;
    return true;
}

// The switches in these three functions turn the kind, channel count and sample type into template
// arguments once per row, so that the inner loops hold no such branches.
template <typename T, int Channels>
bool warpRowDirectKind(WarpCall& w, int y)
{
    switch (w.kind) {
    case PROJECTIVE_WARP_IDENTITY: return warpRowDirect<T, Channels, PROJECTIVE_WARP_IDENTITY>(w, y);
    case PROJECTIVE_WARP_AFFINE: return warpRowDirect<T, Channels, PROJECTIVE_WARP_AFFINE>(w, y);
    default: return warpRowDirect<T, Channels, PROJECTIVE_WARP_PROJECTIVE>(w, y);
    }
}

template <typename T>
bool warpRowDirectTyped(WarpCall& w, int y, int channels)
{
    switch (channels) {
    case 1: return warpRowDirectKind<T, 1>(w, y);
    case 3: return warpRowDirectKind<T, 3>(w, y);
    // Four channels are what remains here: directRowsApply lets through only grey and the colour
    // formats with or without alpha.
    default: return warpRowDirectKind<T, 4>(w, y);
    }
}

bool warpRowDirectAny(WarpCall& w, int y)
{
    const int channels = int(gan_image_format_channels(w.source->format));
    switch (w.source->type) {
    case GAN_UCHAR: return warpRowDirectTyped<uint8_t>(w, y, channels);
    case GAN_USHORT: return warpRowDirectTyped<uint16_t>(w, y, channels);
    // Stands for GAN_FLOAT, the one other type that directRowsApply accepts.
    default: return warpRowDirectTyped<float>(w, y, channels);
    }
}

// The plain (not supersampled) warp of D, row by row, with progress and cancellation per row.
Gan_Bool warpRows(WarpCall& w, int* count)
{
    // At least 1, because cutToResult ends the call on an empty window; the progress division
    // below depends on it.
    const int Dh = w.Dy1 - w.Dy0;
    QuillonCallbackStruct* callbacks = w.callbacks;
    const bool direct = directRowsApply(w);
    for (int y = w.Dy0; y < w.Dy1; ++y) {
        bool ok = true;
        if (direct) {
            ok = warpRowDirectAny(w, y);
        } else {
            for (int x = w.Dx0; x < w.Dx1 && ok; ++x) {
                if (w.dmask && !maskBit(w.dmask, y - w.dmask->offset_y, x - w.dmask->offset_x)) continue;
                ok = warpPixel(w, x, y) != Pixel::Fail;
            }
        }
        // Updated before the checks for failure and cancellation, so the caller also learns how
        // many pixels were written when the warp stops early.
        if (count) *count = w.written;
        if (!ok) return GAN_FALSE;
        // Cancellation counts as success: the rows done so far stay in the result and the
        // remaining ones are as they were before the warp.
        if (vexa::cancelRequested(callbacks)) return GAN_TRUE;
        // Reported when the absolute y is a multiple of 50, so the first report need not fall on
        // the first row. With D from 100 to 300, y = 150 gives 50 * 100 / 200 = 25 percent.
        if (y % 50 == 0 && callbacks && callbacks->progress)
            callbacks->progress(callbacks->reporter, unsigned((y - w.Dy0) * 100 / Dh));
    }
    if (count) *count = w.written;
    return GAN_TRUE;
}

}  // namespace

// Checks the arguments, gathers the call's state, runs the preparing steps and then warps what is
// left of the window. An empty or missing image, or a window with nothing to do, returns GAN_TRUE
// with a count of 0.
Gan_Bool bImageProjectiveWarp(Gan_Image* dest, Gan_Image* destMask, const Gan_Camera* destCamera, Gan_Image* source,
                              Gan_Image* sourceMask, const Gan_Camera* sourceCamera, const Gan_Matrix33* H,
                              const ProjectiveWarpOptions* options, Gan_Image* result, Gan_Image* resultMask,
                              QuillonCallbackStruct* callbacks, int* count, int copyDest)
{
    if (count) *count = 0;
    // Tested before the other arguments, so with an empty image even a null result or camera is
    // accepted and nothing is touched.
    if (!dest || !source || dest->width == 0 || dest->height == 0 || source->width == 0 || source->height == 0)
        return GAN_TRUE;
    if (!result || !destCamera || !sourceCamera) {
        VEXA_TRACE_NEW(kWarpName, GAN_ERROR_ILLEGAL_ARGUMENT, kFile);
        return GAN_FALSE;
    }
    WarpCall w;
    w.dest = dest, w.destMask = destMask, w.destCamera = destCamera;
    w.source = source, w.sourceMask = sourceMask, w.sourceCamera = sourceCamera;
    w.H = H, w.result = result, w.resultMask = resultMask, w.callbacks = callbacks;
    // The options are copied by value, so the caller's structure is never changed, but the images
    // and matrices it points to must stay valid during the call.
    if (options) w.opt = *options;
    else vProjectiveWarpOptionsInit(&w.opt);
    // Done before prepareResult, so a refused call has not yet altered the result or its mask.
    if (!masksFit(w)) {
        VEXA_TRACE_NEW(kWarpName, GAN_ERROR_INCOMPATIBLE, kFile);
        return GAN_FALSE;
    }
    Next next = prepareResult(w, copyDest);
    // The order matters: the mapping and both windows must be known before the mapped corners can
    // cut D, and cutToResult comes last because it marks the final D in the result mask. After
    // Done or Fail the remaining steps are passed over.
    for (Next (*step)(WarpCall&) : {prepareMapping, destinationWindow, sourceWindow, cutToMappedSource, cutToResult})
        if (next == Next::Go) next = step(w);
    if (next != Next::Go) return next == Next::Done ? GAN_TRUE : GAN_FALSE;
    if (w.opt.supersample) {
        // The context points into w, including its cameras, transform and counter, so it is valid
        // only while this call runs.
        SupersampleContext ctx{&w.opt, w.dmask, source, w.smask, result, resultMask, &w.cams.dest, &w.cams.source,
                               w.M, w.Mi, w.kind, w.linear, w.Dx0, w.Dy0, w.Dx1, w.Dy1, callbacks, w.transform,
                               &w.written};
        const Gan_Bool ok = bWarpSupersampled(&ctx);
        if (count) *count = w.written;
        return ok;
    }
    return warpRows(w, count);
}
