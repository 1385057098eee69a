#include "image/projective_warp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "FenPaint/fixed_corner_warp.h"
#include "image/projective_warp_supersample.h"
#include "image/utils.h"

static const char* const kFile = "image/projective_warp";

void vProjectiveWarpOptionsInit(ProjectiveWarpOptions* options)
{
    std::memset(options, 0, sizeof(*options));
    options->sampleStep = 0.5;
}

namespace {

bool sameLinear(const Gan_Camera* a, const Gan_Camera* b)
{
    return a == b || (a->fx == b->fx && a->fy == b->fy && a->x0 == b->x0 && a->y0 == b->y0 && a->zh == b->zh);
}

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

Gan_Bool bCombineHomogCameras(const Gan_Camera* destCamera, const Gan_Matrix33* H, const Gan_Camera* sourceCamera,
                              int* linear, Gan_Matrix33_f* M, Gan_Matrix33_f* MInverse, int* kind)
{
    static const char kName[] = "bCombineHomogCameras";
    if (!destCamera || !sourceCamera || !linear || !M || !kind || (H && !vexa::mat33Finite(*H))) {
        VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT, kFile);
        return GAN_FALSE;
    }
    Gan_Matrix33 m = H ? *H : vexa::mat33Identity();
    *linear = 0;
    if (destCamera->type == GAN_LINEAR_CAMERA && sourceCamera->type == GAN_LINEAR_CAMERA) {
        if (multipleOfIdentity(H) && sameLinear(destCamera, sourceCamera)) {
            gan_mat33f_ident_q(M);
            if (MInverse) gan_mat33f_ident_q(MInverse);
            *linear = 1;
            *kind = PROJECTIVE_WARP_IDENTITY;
            return GAN_TRUE;
        }
        *linear = 1;
    }
    Gan_Matrix33 Kd, Kdi, Ks;
    if (!gan_camera_get_K(destCamera, &Kd) || !vexa::mat33Invert(Kd, &Kdi) || !gan_camera_get_K(sourceCamera, &Ks)) {
        VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
        return GAN_FALSE;
    }
    m = vexa::mat33Mul(Ks, vexa::mat33Mul(m, Kdi));
    if (*linear == 1 && m.zx == 0.0 && m.zy == 0.0) {
        *kind = PROJECTIVE_WARP_AFFINE;
        if (m.zz == 0.0) {
            VEXA_TRACE_NEW(kName, GAN_ERROR_DIVISION_BY_ZERO, kFile);
            return GAN_FALSE;
        }
        *M = Gan_Matrix33_f{float(m.xx / m.zz), float(m.xy / m.zz), float(m.xz / m.zz),
                            float(m.yx / m.zz), float(m.yy / m.zz), float(m.yz / m.zz), 0.0f, 0.0f, 1.0f};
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
    float* v = p->data.f;
    const int f = int(p->format);
    const bool grey = f == GAN_GREY_LEVEL_IMAGE;
    const bool colour = f >= GAN_RGB_COLOUR_IMAGE && f <= GAN_BGR_COLOUR_ALPHA_IMAGE;
    const bool alpha = f == GAN_RGB_COLOUR_ALPHA_IMAGE || f == GAN_BGR_COLOUR_ALPHA_IMAGE;
    const bool bgr = f == GAN_BGR_COLOUR_IMAGE || f == GAN_BGR_COLOUR_ALPHA_IMAGE;
    if (!grey && !colour) return false;
    switch (kind) {
    case 0:
        for (int c = 0; c < (grey ? 1 : 3); ++c) v[c] = t[0] * v[c] + t[1];
        return true;
    case 1: {
        if (grey) return false;
        const float c0 = v[0], c1 = v[1], c2 = v[2];
        v[0] = t[0] * c0 + t[1] * c1 + t[2] * c2 + t[9];
        v[1] = t[3] * c0 + t[4] * c1 + t[5] * c2 + t[10];
        v[2] = t[6] * c0 + t[7] * c1 + t[8] * c2 + t[11];
        return true;
    }
    case 2:
        if (grey) {
            v[0] *= t[3];
            return true;
        }
        v[0] *= bgr ? t[2] : t[0];
        v[1] *= t[1];
        v[2] *= bgr ? t[0] : t[2];
        if (alpha) v[3] *= t[3];
        return true;
    default: return false;
    }
}

}  // namespace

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

struct FloatCameras {
    Gan_Camera_f dest{}, source{}, destLinked{}, sourceLinked{};
    void* tables[8] = {};
    ~FloatCameras()
    {
        for (void* t : tables)
            if (t) gan_camera_table_free(t);
    }
};

bool convertCamera(const Gan_Camera* cam, Gan_Camera_f* camf, Gan_Camera_f* linked, void** tables)
{
    if (!gbCamerafFromCamera(cam, camf, &tables[0], &tables[1])) return false;
    camf->linked = nullptr;
    if (cam->type == GAN_EQUIRECTANGULAR_CAMERA && cam->linked) {
        if (!gbCamerafFromCamera(cam->linked, linked, &tables[2], &tables[3])) return false;
        camf->linked = linked;
    }
    return true;
}

inline int floorInt(float v) { return int(std::floor(v)); }

float typeScale(int type)
{
    switch (type) {
    case GAN_UCHAR: return 1.0f / 255.0f;
    case GAN_USHORT: return 1.0f / 65535.0f;
    case GAN_UINT: return 1.0f / 4294967296.0f;
    default: return 1.0f;
    }
}

template <typename T>
void bilinearChannels(const Gan_Image* s, int r0, int c0, float fx, float fy, int channels, float scale, float* out)
{
    const T* a = vexa::row<T>(s, r0) + size_t(c0) * channels;
    const T* b = vexa::row<T>(s, r0 + 1) + size_t(c0) * channels;
    const float w00 = (1 - fx) * (1 - fy), w01 = fx * (1 - fy), w10 = (1 - fx) * fy, w11 = fx * fy;
    for (int k = 0; k < channels; ++k)
        out[k] = (w00 * float(a[k]) + w01 * float(a[channels + k]) + w10 * float(b[k]) + w11 * float(b[channels + k])) *
                 scale;
}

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
    if (!resultMask || resultMask->type != GAN_BOOL) return;
    const int c = x - resultMask->offset_x, r = y - resultMask->offset_y;
    if (c < 0 || r < 0 || c >= vexa::imgW(resultMask) || r >= vexa::imgH(resultMask)) return;
    vexa::bitSet(resultMask, r, c, false);
}

bool maskBit(const Gan_Image* mask, int r, int c)
{
    return r >= 0 && c >= 0 && r < vexa::imgH(mask) && c < vexa::imgW(mask) && vexa::bitGet(mask, r, c);
}

}  // namespace

Gan_Bool bImageProjectiveWarp(Gan_Image* dest, Gan_Image* destMask, const Gan_Camera* destCamera, Gan_Image* source,
                              Gan_Image* sourceMask, const Gan_Camera* sourceCamera, const Gan_Matrix33* H,
                              const ProjectiveWarpOptions* options, Gan_Image* result, Gan_Image* resultMask,
                              QuillonCallbackStruct* callbacks, int* count, int copyDest)
{
    static const char kName[] = "bImageProjectiveWarp";
    int written = 0;
    if (count) *count = 0;
    if (!dest || !source || dest->width == 0 || dest->height == 0 || source->width == 0 || source->height == 0)
        return GAN_TRUE;
    if (!result || !destCamera || !sourceCamera) {
        VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT, kFile);
        return GAN_FALSE;
    }
    ProjectiveWarpOptions opt;
    if (options) opt = *options;
    else vProjectiveWarpOptionsInit(&opt);
    // Masks are read at the images' own geometry; refuse masks that do not fit.
    if ((destMask && destMask != dest && destMask->type != GAN_BOOL && !opt.supersample) ||
        (sourceMask && sourceMask != source &&
         ((sourceMask->type != GAN_BOOL && !opt.supersample) || sourceMask->width != source->width ||
          sourceMask->height != source->height)) ||
        (opt.fillMask && (opt.fillMask->type != GAN_BOOL || opt.fillMask->width != source->width ||
                          opt.fillMask->height != source->height)) ||
        (source->type == GAN_BOOL && result->type != GAN_BOOL)) {
        VEXA_TRACE_NEW(kName, GAN_ERROR_INCOMPATIBLE, kFile);
        return GAN_FALSE;
    }
    if (result != dest && copyDest) {
        if (!gan_image_extract_q(dest, 0, 0, dest->height, dest->width, result->format, result->type, GAN_TRUE, result)) {
            VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
            return GAN_FALSE;
        }
        result->offset_x = dest->offset_x;
        result->offset_y = dest->offset_y;
    }
    const Gan_ImageWindow& win = opt.window;
    auto windowRows = [&](Gan_Image* m, auto&& perBit) {
        const int r0 = std::max(0, win.r0), r1 = std::min(vexa::imgH(m), win.r0 + win.height);
        const int c0 = std::max(0, win.c0), c1 = std::min(vexa::imgW(m), win.c0 + win.width);
        for (int r = r0; r < r1; ++r)
            for (int c = c0; c < c1; ++c) perBit(r, c);
    };
    if (resultMask && resultMask->type != GAN_BOOL && !opt.supersample) {
        VEXA_TRACE_NEW(kName, GAN_ERROR_INCOMPATIBLE, kFile);
        return GAN_FALSE;
    }
    if (!opt.windowMode) {
        if (resultMask) {
            // A result mask needs a destination mask to start from.
            if (!destMask) {
                VEXA_TRACE_NEW(kName, GAN_ERROR_INCOMPATIBLE, kFile);
                return GAN_FALSE;
            }
            if (!destMask->image_copy(destMask, resultMask)) {
                VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
                return GAN_FALSE;
            }
        }
    } else if (resultMask && destMask && resultMask != destMask && resultMask->type == GAN_BOOL &&
               destMask->type == GAN_BOOL) {
        if (resultMask->width != destMask->width || resultMask->height != destMask->height) {
            VEXA_TRACE_NEW(kName, GAN_ERROR_FAILURE, kFile);
            return GAN_FALSE;
        }
        windowRows(resultMask, [&](int r, int c) { vexa::bitSet(resultMask, r, c, vexa::bitGet(destMask, r, c)); });
    }
    int linear = 0, kind = 0;
    Gan_Matrix33_f M, Mi;
    if (!bCombineHomogCameras(destCamera, H, sourceCamera, &linear, &M, &Mi, &kind)) {
        VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
        return GAN_FALSE;
    }
    FloatCameras cams;
    if (!convertCamera(destCamera, &cams.dest, &cams.destLinked, &cams.tables[0]) ||
        !convertCamera(sourceCamera, &cams.source, &cams.sourceLinked, &cams.tables[4])) {
        VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
        return GAN_FALSE;
    }
    float transform[12] = {};
    if (opt.colorTransform) {
        if (opt.colorTransform->kind < 0 || opt.colorTransform->kind > 2) {
            VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_TYPE, kFile);
            return GAN_FALSE;
        }
        for (int i = 0; i < 12; ++i) transform[i] = float(opt.colorTransform->coefficients[i]);
    }
    auto nothingToDo = [&]() {
        if (resultMask) {
            if (!opt.windowMode) gan_image_fill_zero(resultMask);
            else if (resultMask->type == GAN_BOOL)
                windowRows(resultMask, [&](int r, int c) { vexa::bitSet(resultMask, r, c, false); });
            else if (win.width > 0 && win.height > 0)
                gan_image_fill_zero_window(resultMask, unsigned(std::max(0, win.r0)), unsigned(std::max(0, win.c0)),
                                           unsigned(win.height), unsigned(win.width));
        }
        return GAN_TRUE;
    };
    // Destination window D in absolute coordinates, as [x0, x1) x [y0, y1).
    Gan_Image* dmask = (destMask && destMask != dest) ? destMask : nullptr;
    int Dx0, Dy0, Dx1, Dy1;
    if (dmask && !opt.unrestricted) {
        Gan_ImageWindow w;
        if (!gan_image_get_active_subwindow(dmask, GAN_BIT_ALIGNMENT, &w)) {
            VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
            return GAN_FALSE;
        }
        if (w.width == 0 || w.height == 0) return nothingToDo();
        Dx0 = w.c0 + dmask->offset_x;
        Dy0 = w.r0 + dmask->offset_y;
        Dx1 = Dx0 + w.width;
        Dy1 = Dy0 + w.height;
    } else {
        Gan_ImageWindow w;
        vGetImageWindow(&w, dest);
        Dx0 = w.c0, Dy0 = w.r0, Dx1 = w.c0 + w.width, Dy1 = w.r0 + w.height;
    }
    if (win.width != 0) {
        Dx0 = std::max(Dx0, win.c0);
        Dy0 = std::max(Dy0, win.r0);
        Dx1 = std::min(Dx1, win.c0 + win.width);
        Dy1 = std::min(Dy1, win.r0 + win.height);
    }
    const Gan_Image* smask = (sourceMask && sourceMask != source) ? sourceMask : nullptr;
    bool sDefined = false;
    int Sx0 = 0, Sy0 = 0, Sx1 = 0, Sy1 = 0;
    if (sourceMask && !opt.unrestricted) {
        const Gan_Image* m = opt.fillMask ? opt.fillMask : sourceMask;
        Gan_ImageWindow w;
        if (!gan_image_get_active_subwindow(m, GAN_BIT_ALIGNMENT, &w)) {
            VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
            return GAN_FALSE;
        }
        if (w.width == 0 || w.height == 0) return nothingToDo();
        Sx0 = std::max(0, w.c0 + m->offset_x);
        Sy0 = std::max(0, w.r0 + m->offset_y);
        Sx1 = w.c0 + m->offset_x + w.width;
        Sy1 = w.r0 + m->offset_y + w.height;
        if (Sx1 <= Sx0 || Sy1 <= Sy0) return nothingToDo();
        sDefined = true;
    } else if (source->offset_x >= 0 && source->offset_y >= 0) {
        Sx0 = source->offset_x, Sy0 = source->offset_y;
        Sx1 = Sx0 + vexa::imgW(source), Sy1 = Sy0 + vexa::imgH(source);
        sDefined = true;
    }
    const float zhD = cams.dest.zh, zhS = cams.source.zh;
    if (linear == 1 && sDefined && !opt.blurCovariance) {
        const float cx[4] = {float(Sx0), float(Sx1), float(Sx0), float(Sx1)};
        const float cy[4] = {float(Sy0), float(Sy0), float(Sy1), float(Sy1)};
        bool ok = true;
        int bx0 = 0, by0 = 0, bx1 = 0, by1 = 0;
        for (int i = 0; i < 4 && ok; ++i) {
            float u, v;
            if (kind == PROJECTIVE_WARP_IDENTITY) {
                u = cx[i], v = cy[i];
            } else if (kind == PROJECTIVE_WARP_AFFINE) {
                u = (Mi.xx * cx[i] + Mi.xy * cy[i] + Mi.xz * zhS) * zhD / zhS;
                v = (Mi.yx * cx[i] + Mi.yy * cy[i] + Mi.yz * zhS) * zhD / zhS;
            } else {
                const float w = Mi.zx * cx[i] + Mi.zy * cy[i] + Mi.zz * zhS;
                if (!(w > 0.0f)) {
                    ok = false;
                    break;
                }
                u = (Mi.xx * cx[i] + Mi.xy * cy[i] + Mi.xz * zhS) * zhD / w;
                v = (Mi.yx * cx[i] + Mi.yy * cy[i] + Mi.yz * zhS) * zhD / w;
            }
            if (!std::isfinite(u) || !std::isfinite(v) || std::fabs(u) > 1e9f || std::fabs(v) > 1e9f) {
                ok = false;
                break;
            }
            const int iu = int(u), iv = int(v);
            if (i == 0) bx0 = bx1 = iu, by0 = by1 = iv;
            bx0 = std::min(bx0, iu), bx1 = std::max(bx1, iu), by0 = std::min(by0, iv), by1 = std::max(by1, iv);
        }
        if (ok) {
            Dx0 = std::max(Dx0, bx0);
            Dy0 = std::max(Dy0, by0);
            Dx1 = std::min(Dx1, bx1 + 1);
            Dy1 = std::min(Dy1, by1 + 1);
            if (Dx1 <= Dx0 || Dy1 <= Dy0) return nothingToDo();
        }
    }
    Dx0 = std::max(Dx0, result->offset_x);
    Dy0 = std::max(Dy0, result->offset_y);
    Dx1 = std::min(Dx1, result->offset_x + vexa::imgW(result));
    Dy1 = std::min(Dy1, result->offset_y + vexa::imgH(result));
    if (Dx1 <= Dx0 || Dy1 <= Dy0) return GAN_TRUE;
    if (resultMask) {
        if (!opt.windowMode) {
            if (!gan_image_mask_window(resultMask, unsigned(std::max(0, Dy0 - resultMask->offset_y)),
                                       unsigned(std::max(0, Dx0 - resultMask->offset_x)), unsigned(Dy1 - Dy0),
                                       unsigned(Dx1 - Dx0))) {
                VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
                return GAN_FALSE;
            }
        } else if (resultMask->type == GAN_BOOL) {
            // Inside the window the result mask becomes D restricted to the destination mask, so no
            // pixel outside the destination mask is marked valid.
            windowRows(resultMask, [&](int r, int c) {
                const int x = c + resultMask->offset_x, y = r + resultMask->offset_y;
                bool inside = x >= Dx0 && x < Dx1 && y >= Dy0 && y < Dy1;
                if (inside && dmask && dmask->type == GAN_BOOL) inside = maskBit(dmask, y - dmask->offset_y, x - dmask->offset_x);
                vexa::bitSet(resultMask, r, c, inside);
            });
        }
    }
    if (opt.supersample) {
        SupersampleContext ctx{&opt, dmask, source, (sourceMask && sourceMask != source) ? sourceMask : nullptr,
                               result, resultMask, &cams.dest, &cams.source, M, Mi, kind, linear,
                               Dx0, Dy0, Dx1, Dy1, callbacks, transform, &written};
        const Gan_Bool ok = bWarpSupersampled(&ctx);
        if (count) *count = written;
        return ok;
    }

    const int sw = vexa::imgW(source), sh = vexa::imgH(source);
    const int sformat = int(source->format), stype = int(source->type);
    const bool boolSource = stype == GAN_BOOL;
    const bool destEquirect = cams.dest.type == GAN_EQUIRECTANGULAR_CAMERA;
    const bool sourceEquirect = cams.source.type == GAN_EQUIRECTANGULAR_CAMERA;
    Gan_Camera destDouble{};
    bool destDoubleMade = false;
    const int Dh = Dy1 - Dy0;
    for (int y = Dy0; y < Dy1; ++y) {
        for (int x = Dx0; x < Dx1; ++x) {
            if (dmask && !maskBit(dmask, y - dmask->offset_y, x - dmask->offset_x)) continue;
            float px = float(x) + 0.5f, py = float(y) + 0.5f;
            if (opt.displacement) {
                float ddx, ddy;
                bool typeError = false;
                if (readDisplacement(opt.displacement, x, y, &ddx, &ddy, &typeError)) {
                    px += ddx;
                    py += ddy;
                } else if (typeError) {
                    VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_IMAGE_TYPE, kFile);
                    if (count) *count = written;
                    return GAN_FALSE;
                }
            }
            float sx, sy;
            if (kind == PROJECTIVE_WARP_IDENTITY) {
                sx = px, sy = py;
            } else if (kind == PROJECTIVE_WARP_AFFINE) {
                sx = (M.xx * px + M.xy * py + M.xz * zhD) * zhS / zhD;
                sy = (M.yx * px + M.yy * py + M.yz * zhD) * zhS / zhD;
            } else if (linear == 1) {
                const float w = M.zx * px + M.zy * py + M.zz * zhD;
                if (!(w > 0.0f)) {
                    clearResultBit(resultMask, x, y);
                    continue;
                }
                sx = (M.xx * px + M.xy * py + M.xz * zhD) * zhS / w;
                sy = (M.yx * px + M.yy * py + M.yz * zhD) * zhS / w;
            } else {
                Gan_Vector3_f in{px, py, zhD}, pt;
                int code = 0;
                Gan_Bool ok = destEquirect ? gan_cameraf_backproject_point_gen(&cams.dest, &in, &pt, nullptr, &code)
                                           : gan_cameraf_remove_distortion_gen(&cams.dest, &in, &pt, nullptr, &code);
                if (!ok && code == GAN_ERROR_NO_CONVERGENCE) {
                    if (!destDoubleMade) destDoubleMade = gan_camera_from_cameraf_q(&cams.dest, &destDouble) != GAN_FALSE;
                    if (destDoubleMade) {
                        Gan_Vector3 ind{px, py, zhD}, outd;
                        code = 0;
                        ok = destEquirect ? gan_camera_backproject_point_gen(&destDouble, &ind, &outd, nullptr, &code)
                                          : gan_camera_remove_distortion_gen(&destDouble, &ind, &outd, nullptr, &code);
                        if (ok) pt = Gan_Vector3_f{float(outd.x), float(outd.y), float(outd.z)};
                    }
                }
                if (!ok) {
                    if (code == GAN_ERROR_OUTSIDE_CAMERA) {
                        clearResultBit(resultMask, x, y);
                        continue;
                    }
                    gan_err_register_fresh(kName, code ? code : GAN_ERROR_FAILURE, kFile, __LINE__, "");
                    if (count) *count = written;
                    return GAN_FALSE;
                }
                Gan_Vector3_f q;
                gan_mat33f_multv3f_q(&M, &pt, &q);
                if (q.z == 0.0f) continue;
                if (destEquirect && !sourceEquirect) {
                    Gan_Vector3_f qp;
                    code = 0;
                    if (!gan_cameraf_project_point_gen(&cams.dest, &q, &qp, nullptr, nullptr, nullptr, &code)) continue;
                    if (qp.z == 0.0f || gan_cameraf_equirectangular_behind(&cams.dest, qp.x / qp.z * zhD, qp.y / qp.z * zhD))
                        continue;
                }
                Gan_Vector3_f sp;
                code = 0;
                ok = sourceEquirect ? gan_cameraf_project_point_gen(&cams.source, &q, &sp, nullptr, nullptr, nullptr, &code)
                                    : gan_cameraf_add_distortion_gen(&cams.source, &q, &sp, nullptr, &code);
                if (!ok) {
                    if (code == GAN_ERROR_OUTSIDE_CAMERA || code == GAN_ERROR_DIVISION_BY_ZERO) {
                        clearResultBit(resultMask, x, y);
                        continue;
                    }
                    gan_err_register_fresh(kName, code ? code : GAN_ERROR_FAILURE, kFile, __LINE__, "");
                    if (count) *count = written;
                    return GAN_FALSE;
                }
                sx = sp.x, sy = sp.y;
            }
            if (!std::isfinite(sx) || !std::isfinite(sy) || std::fabs(sx) > 1e9f || std::fabs(sy) > 1e9f) {
                clearResultBit(resultMask, x, y);
                continue;
            }
            const float X = sx - 0.5f, Y = sy - 0.5f;
            const int c0 = floorInt(X) - source->offset_x, r0 = floorInt(Y) - source->offset_y;
            const bool inside = r0 >= 0 && c0 >= 0 && r0 <= sh - 2 && c0 <= sw - 2;
            bool interior = inside;
            if (interior && smask)
                interior = vexa::bitGet(smask, r0, c0) && vexa::bitGet(smask, r0, c0 + 1) &&
                           vexa::bitGet(smask, r0 + 1, c0) && vexa::bitGet(smask, r0 + 1, c0 + 1);
            const int rx = x - result->offset_x, ry = y - result->offset_y;
            if (!interior) {
                const float fyy = sy - float(source->offset_y), fxx = sx - float(source->offset_x);
                if (inside) {
                    const int rn = int(fyy), cn = int(fxx);
                    const bool allowed = opt.fillMask ? maskBit(opt.fillMask, rn, cn)
                                                      : (opt.fillNearest && smask && maskBit(smask, rn, cn));
                    if (allowed && rn < sh && cn < sw)
                        bFillSinglePixel(source, rn, cn, result, ry, rx, opt.colorTransform, transform);
                    clearResultBit(resultMask, x, y);
                } else if (opt.fillMask || opt.fillNearest) {
                    const int rn = fyy < 0.0f ? -1 : int(fyy), cn = fxx < 0.0f ? -1 : int(fxx);
                    const bool insideSource = rn >= 0 && cn >= 0 && rn < sh && cn < sw;
                    bool filled = false;
                    if (insideSource &&
                        ((opt.fillMask && maskBit(opt.fillMask, rn, cn)) ||
                         (opt.fillNearest && (!smask || maskBit(smask, rn, cn))))) {
                        bFillSinglePixel(source, rn, cn, result, ry, rx, opt.colorTransform, transform);
                        filled = true;
                    }
                    if (!filled && opt.fillNearest) clearResultBit(resultMask, x, y);
                }
                continue;
            }
            if (boolSource) {
                if (vexa::bitGet(source, r0, c0) && vexa::bitGet(source, r0, c0 + 1) && vexa::bitGet(source, r0 + 1, c0) &&
                    vexa::bitGet(source, r0 + 1, c0 + 1))
                    vexa::bitSet(result, ry, rx, true);
                ++written;
                continue;
            }
            if (sformat == GAN_GREY_LEVEL_ALPHA_IMAGE || sformat > GAN_BGR_COLOUR_ALPHA_IMAGE) {
                VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_IMAGE_FORMAT, kFile);
                if (count) *count = written;
                return GAN_FALSE;
            }
            const int channels = int(gan_image_format_channels(source->format));
            const float fx = X - std::floor(X), fy = Y - std::floor(Y);
            Gan_Pixel pf;
            pf.format = source->format;
            pf.type = GAN_FLOAT;
            const float scale = typeScale(stype);
            switch (stype) {
            case GAN_UCHAR: bilinearChannels<uint8_t>(source, r0, c0, fx, fy, channels, scale, pf.data.f); break;
            case GAN_USHORT: bilinearChannels<uint16_t>(source, r0, c0, fx, fy, channels, scale, pf.data.f); break;
            case GAN_UINT: bilinearChannels<uint32_t>(source, r0, c0, fx, fy, channels, scale, pf.data.f); break;
            case GAN_FLOAT: bilinearChannels<float>(source, r0, c0, fx, fy, channels, scale, pf.data.f); break;
            default:
                VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_IMAGE_TYPE, kFile);
                if (count) *count = written;
                return GAN_FALSE;
            }
            if (opt.colorTransform && !applyTransform(&pf, opt.colorTransform->kind, transform)) {
                VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_TYPE, kFile);
                if (count) *count = written;
                return GAN_FALSE;
            }
            Gan_Pixel out;
            if (!gan_image_convert_pixel(&pf, result->format, result->type, &out) ||
                !gan_image_set_pix(result, unsigned(ry), unsigned(rx), &out)) {
                VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
                if (count) *count = written;
                return GAN_FALSE;
            }
            ++written;
        }
        if (count) *count = written;
        if (vexa::cancelRequested(callbacks)) return GAN_TRUE;
        if (y % 50 == 0 && callbacks && callbacks->progress)
            callbacks->progress(callbacks->reporter, unsigned((y - Dy0) * 100 / Dh));
    }
    if (count) *count = written;
    return GAN_TRUE;
}
