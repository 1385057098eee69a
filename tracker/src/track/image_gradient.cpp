// Pixel selection: squared-gradient image, gradient-threshold search and sampling-step search.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <new>
#include <vector>

#include "common/core_common.h"
#include "track/homog_track.h"

static const char* const kFile = "track/image_gradient";

#define TRACE_NEW(f, c) VEXA_TRACE_NEW(f, c, kFile)
#define TRACE_ADD(f, c) VEXA_TRACE_ADD(f, c, kFile)

namespace {

struct GradientBand {
    const Gan_Image* image;
    const Gan_Image* mask;
    Gan_Image* gradient;
    int firstColumn, firstRow, columns, rows;
};

struct SelectionBand {
    const Gan_Image* gradient;
    const Gan_Image* mask;
    Gan_Image* selection;
    int spacing;
    int square;
    float thresholdF;
    double thresholdD;
    uint32_t thresholdI;
    int firstColumn, firstRow, columns, rows;
    unsigned long count;
};

template <typename S>
double sample(const Gan_Image* img, int x, int y, int k, int ch)
{
    return double(static_cast<const S*>(img->row.v[y])[x * ch + k]);
}

template <typename S, typename G>
void gradientRows(GradientBand* b, double scale)
{
    const Gan_Image* img = b->image;
    const int ch = int(gan_image_format_channels(img->format));
    const int gch = std::min(ch, 3);
    for (int y = b->firstRow; y < b->firstRow + b->rows; ++y) {
        G* out = static_cast<G*>(b->gradient->row.v[y]);
        for (int x = b->firstColumn; x < b->firstColumn + b->columns; ++x) {
            if (b->mask && !vexa::bitGet(b->mask, y, x)) continue;
            for (int k = 0; k < gch; ++k) {
                const double dx = (sample<S>(img, x + 1, y, k, ch) - sample<S>(img, x - 1, y, k, ch)) * scale;
                const double dy = (sample<S>(img, x, y + 1, k, ch) - sample<S>(img, x, y - 1, k, ch)) * scale;
                out[x * gch + k] = G(dx * dx + dy * dy);
            }
        }
    }
}

Gan_Bool gbComputeGradient(void* arg)
{
    GradientBand* b = static_cast<GradientBand*>(arg);
    const Gan_ImageFormat f = b->image->format;
    if (f != GAN_GREY_LEVEL_IMAGE && f != GAN_RGB_COLOUR_IMAGE && f != GAN_RGB_COLOUR_ALPHA_IMAGE) {
        TRACE_NEW("bTrackComputePixelParameters", GAN_ERROR_NOT_IMPLEMENTED);
        return GAN_FALSE;
    }
    switch (b->image->type) {
        case GAN_UCHAR: gradientRows<uint8_t, uint32_t>(b, 1.0); break;
        // 16-bit squared gradients reach 2 * 65535^2, beyond 32 bits: they are kept as doubles.
        case GAN_USHORT: gradientRows<uint16_t, double>(b, 1.0); break;
        case GAN_UINT: gradientRows<uint32_t, double>(b, 1.0 / 4294967295.0); break;
        case GAN_FLOAT: gradientRows<float, float>(b, 1.0); break;
        default:
            TRACE_NEW("bTrackComputePixelParameters", GAN_ERROR_NOT_IMPLEMENTED);
            return GAN_FALSE;
    }
    return GAN_TRUE;
}

// Calls visit(x, y, row) for the pixels of the band on the spacing's grid (every s-th row and
// column, or the even checkerboard for 2) and in the mask.
template <typename T, class Visit>
void forGridPixels(const SelectionBand* b, Visit&& visit)
{
    const int s = b->spacing, x0 = b->firstColumn, x1 = b->firstColumn + b->columns;
    for (int y = b->firstRow; y < b->firstRow + b->rows; ++y) {
        if (b->square && y % s) continue;
        int first = x0, step = 1;
        if (b->square) {
            first = (x0 + s - 1) / s * s;
            step = s;
        } else if (s == 2) {
            first = x0 + ((x0 + y) & 1);
            step = 2;
        }
        const T* row = static_cast<const T*>(b->gradient->row.v[y]);
        for (int x = first; x < x1; x += step) {
            if (b->mask && !vexa::bitGet(b->mask, y, x)) continue;
            visit(x, y, row);
        }
    }
}

// The grid pixels whose gradient reaches the threshold in some channel.
template <typename T>
void selectPixels(SelectionBand* b, int ch, T threshold)
{
    forGridPixels<T>(b, [&](int x, int y, const T* row) {
        bool pass = false;
        for (int k = 0; k < ch && !pass; ++k) pass = row[x * ch + k] >= threshold;
        if (pass) {
            vexa::bitSet(b->selection, y, x, true);
            ++b->count;
        }
    });
}

bool selectionFormatValid(const SelectionBand* b)
{
    const Gan_Image* g = b->gradient;
    return (g->format == GAN_GREY_LEVEL_IMAGE || g->format == GAN_RGB_COLOUR_IMAGE) &&
           (g->type == GAN_UINT || g->type == GAN_FLOAT || g->type == GAN_DOUBLE) &&
           (b->square || b->spacing == 1 || b->spacing == 2);
}

Gan_Bool gbComputeSelectedPixels(void* arg)
{
    static const char kName[] = "gbComputeSelectedPixels";
    SelectionBand* b = static_cast<SelectionBand*>(arg);
    const Gan_Image* g = b->gradient;
    b->count = 0;
    if (!selectionFormatValid(b)) {
        TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT);
        return GAN_FALSE;
    }
    const int ch = int(gan_image_format_channels(g->format));
    switch (g->type) {
        case GAN_UINT: selectPixels<unsigned>(b, ch, b->thresholdI); break;
        case GAN_DOUBLE: selectPixels<double>(b, ch, b->thresholdD); break;
        default: selectPixels<float>(b, ch, b->thresholdF); break;
    }
    return GAN_TRUE;
}

// What a selection at each of an ascending list of thresholds would give, from one pass: the
// count and bounding box of the pixels first lost above threshold k (index k + 1 in the arrays;
// 0 holds those passing none).
struct LevelBand {
    SelectionBand grid;
    const std::vector<uint32_t>* thresholdsI;
    const std::vector<double>* thresholdsD;
    const std::vector<float>* thresholdsF;
    std::vector<unsigned long> counts;
    std::vector<int> r0, r1, c0, c1;
};

// The largest value over the channels, NaN channels left out (they reach no threshold), then how
// many of the ascending thresholds it reaches: a channel reaching a threshold is the same test.
template <typename T>
void countLevels(LevelBand* b, int ch, const std::vector<T>& thresholds)
{
    forGridPixels<T>(&b->grid, [&](int x, int y, const T* row) {
        T m = row[x * ch];
        bool any = m >= m;  // false for NaN
        for (int k = 1; k < ch; ++k) {
            const T v = row[x * ch + k];
            if (!(v >= v)) continue;
            if (!any || v > m) m = v;
            any = true;
        }
        if (!any) return;
        const size_t level = size_t(std::upper_bound(thresholds.begin(), thresholds.end(), m) - thresholds.begin());
        if (level == 0) return;
        ++b->counts[level];
        b->r0[level] = std::min(b->r0[level], y);
        b->r1[level] = std::max(b->r1[level], y);
        b->c0[level] = std::min(b->c0[level], x);
        b->c1[level] = std::max(b->c1[level], x);
    });
}

Gan_Bool gbCountThresholdLevels(void* arg)
{
    LevelBand* b = static_cast<LevelBand*>(arg);
    if (!selectionFormatValid(&b->grid)) {
        TRACE_NEW("gbComputeSelectedPixels", GAN_ERROR_ILLEGAL_ARGUMENT);
        return GAN_FALSE;
    }
    const int ch = int(gan_image_format_channels(b->grid.gradient->format));
    switch (b->grid.gradient->type) {
        case GAN_UINT: countLevels<uint32_t>(b, ch, *b->thresholdsI); break;
        case GAN_DOUBLE: countLevels<double>(b, ch, *b->thresholdsD); break;
        default: countLevels<float>(b, ch, *b->thresholdsF); break;
    }
    return GAN_TRUE;
}

// Interior rows 1 .. H-2 in n bands.
void bandRows(int H, unsigned n, unsigned i, int* first, int* count)
{
    const long long inner = std::max(0, H - 2);
    const int a = 1 + int(i * inner / n), e = 1 + int((i + 1) * inner / n);
    *first = a;
    *count = e - a;
}

// Runs job over the interior rows 1..H-2, one band per worker thread; make(first, count) builds a band.
// Leaves bands empty when there is nothing to do. Fails only when the jobs fail.
template <class Band, class Make>
bool bRunInteriorBands(int H, QuillonCallbackStruct* callbacks, Gan_Bool (*job)(void*), Make make,
                       std::vector<Band>* bands)
{
    unsigned n = callbacks ? vexa::threadCount(callbacks) : 1u;
    if (n == 0) return true;
    n = std::min<unsigned>(n, unsigned(H - 2));
    bands->clear();
    bands->reserve(n);
    std::vector<void*> args(n);
    for (unsigned i = 0; i < n; ++i) {
        int first, count;
        bandRows(H, n, i, &first, &count);
        bands->push_back(make(first, count));
    }
    for (unsigned i = 0; i < n; ++i) args[i] = &(*bands)[i];
    return bTrackRunJobs(callbacks, int(n), job, args.data());
}

int nextStep(int s)
{
    if (s <= 1) return 2;
    if (s == 2) return 4;
    const int r = int(std::sqrt(double(s) + 0.01)) + 1;
    return r * r;
}

}  // namespace

Gan_Bool bComputeGradientImage(const Gan_Image* image, const Gan_Image* mask, Gan_Image* gradient,
                               QuillonCallbackStruct* callbacks)
{
    static const char kName[] = "bTrackComputePixelParameters";
    const int W = int(gradient->width), H = int(gradient->height);
    if (W < 3 || H < 3) return GAN_TRUE;
    std::vector<GradientBand> bands;
    auto make = [&](int first, int count) { return GradientBand{image, mask, gradient, 1, first, W - 2, count}; };
    if (!bRunInteriorBands(H, callbacks, gbComputeGradient, make, &bands)) {
        TRACE_ADD(kName, GAN_ERROR_FAILURE);
        return GAN_FALSE;
    }
    return GAN_TRUE;
}

Gan_Bool bComputeSelectedPixel(const Gan_Image* gradient, const Gan_Image* mask, Gan_Image* selection, int step,
                               uint32_t integerThreshold, unsigned long* count, double doubleThreshold,
                               QuillonCallbackStruct* callbacks)
{
    static const char kName[] = "bComputeSelectedPixel";
    int spacing, square;
    if (step == 1) spacing = 1, square = 1;
    else if (step == 2) spacing = 2, square = 0;
    else spacing = int(std::sqrt(double(step) + 0.01)), square = 1;
    if (!gan_image_fill_zero(selection)) {
        TRACE_ADD(kName, GAN_ERROR_FAILURE);
        return GAN_FALSE;
    }
    *count = 0;
    const int W = int(gradient->width), H = int(gradient->height);
    if (W < 3 || H < 3) return GAN_TRUE;
    std::vector<SelectionBand> bands;
    auto make = [&](int first, int rows) {
        return SelectionBand{gradient, mask, selection, spacing, square, float(doubleThreshold), doubleThreshold,
                             integerThreshold, 1, first, W - 2, rows, 0};
    };
    if (!bRunInteriorBands(H, callbacks, gbComputeSelectedPixels, make, &bands)) {
        TRACE_ADD(kName, GAN_ERROR_FAILURE);
        return GAN_FALSE;
    }
    for (const SelectionBand& b : bands) *count += b.count;
    return GAN_TRUE;
}

Gan_Bool bTrackComputePixelParameters(const Gan_Image* image, const Gan_Image* mask, int initialStep,
                                      double* gradientThreshold, int* pixelStep, Gan_Image* gradientBuffer,
                                      double thresholdStart, double thresholdDecrement, double minPixelUsage,
                                      double minSpread, Gan_Image* selectionBuffer, QuillonCallbackStruct* callbacks)
{
    static const char kName[] = "bTrackComputePixelParameters";
    if (!image || !gradientThreshold || !pixelStep || !(thresholdDecrement > 0.0)) {
        TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT);
        return GAN_FALSE;
    }
    if (mask && (mask->type != GAN_BOOL || mask->width != image->width || mask->height != image->height)) {
        TRACE_NEW(kName, GAN_ERROR_INCOMPATIBLE);
        return GAN_FALSE;
    }
    Gan_ImageWindow w = {0, 0, int(image->width), int(image->height)};
    unsigned long n;
    if (mask) {
        if (!gan_image_get_active_subwindow(mask, GAN_UINT32_ALIGNMENT, &w)) {
            TRACE_ADD(kName, GAN_ERROR_FAILURE);
            return GAN_FALSE;
        }
        if (w.width == 0 && w.height == 0) {
            *gradientThreshold = 0.0;
            *pixelStep = 2;
            return GAN_TRUE;
        }
        n = gan_image_get_pixel_count(mask, &w);
    } else {
        n = (unsigned long)w.width * w.height;
    }
    *gradientThreshold = 0.0;
    *pixelStep = initialStep;
    Gan_Type gtype;
    switch (image->type) {
        case GAN_UCHAR: gtype = GAN_UINT; break;
        case GAN_USHORT: gtype = GAN_DOUBLE; break;
        case GAN_UINT: gtype = GAN_DOUBLE; break;
        case GAN_FLOAT: gtype = GAN_FLOAT; break;
        default:
            TRACE_NEW(kName, GAN_ERROR_NOT_IMPLEMENTED);
            return GAN_FALSE;
    }
    const Gan_ImageFormat gformat = image->format == GAN_RGB_COLOUR_ALPHA_IMAGE ? GAN_RGB_COLOUR_IMAGE : image->format;
    Gan_Image* view = gan_image_extract_q(image, w.r0, w.c0, w.height, w.width, GAN_UNDEFINED_IMAGE_FORMAT,
                                          GAN_UNDEFINED_TYPE, GAN_FALSE, nullptr);
    Gan_Image* mview = mask ? gan_image_extract_q(mask, w.r0, w.c0, w.height, w.width, GAN_UNDEFINED_IMAGE_FORMAT,
                                                  GAN_UNDEFINED_TYPE, GAN_FALSE, nullptr)
                            : nullptr;
    Gan_Image* selection = nullptr;
    Gan_Image* gradient = nullptr;
    bool ok = view && (!mask || mview);
    if (ok) {
        selection = selectionBuffer ? gan_image_set_format_type_dims(selectionBuffer, GAN_GREY_LEVEL_IMAGE, GAN_BOOL,
                                                                     w.height, w.width, 0, GAN_TRUE)
                                    : gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, w.height, w.width);
        gradient = gradientBuffer
                       ? gan_image_set_format_type_dims(gradientBuffer, gformat, gtype, w.height, w.width, 0, GAN_TRUE)
                       : gan_image_alloc(gformat, gtype, w.height, w.width);
        ok = selection && gradient && gan_image_fill_zero(gradient);
    }
    auto cleanup = [&]() {
        if (view) gan_image_free(view);
        if (mview) gan_image_free(mview);
        if (selection && selection != selectionBuffer) gan_image_free(selection);
        if (gradient && gradient != gradientBuffer) gan_image_free(gradient);
    };
    if (!ok) {
        cleanup();
        TRACE_ADD(kName, GAN_ERROR_FAILURE);
        return GAN_FALSE;
    }
    if (!bComputeGradientImage(view, mview, gradient, callbacks)) {
        cleanup();
        TRACE_ADD(kName, GAN_ERROR_FAILURE);
        return GAN_FALSE;
    }
    const unsigned long m = (unsigned long)(double(n) * minPixelUsage);
    const unsigned long a = (unsigned long)(double(w.width) * double(w.height) * minSpread);
    auto thresholds = [&](double K, uint32_t* ti, double* td) {
        switch (image->type) {
            case GAN_UCHAR: {
                const double v = 255.0 * K;
                *ti = uint32_t(v * v);
                *td = double(*ti);
                break;
            }
            case GAN_USHORT: {
                const double v = 65535.0 * K;
                *td = v * v;
                *ti = uint32_t(std::min(*td, 4294967295.0));
                break;
            }
            default:
                *td = K * K;
                *ti = 0;
                break;
        }
    };
    auto select = [&](double K, int step, unsigned long* count, unsigned long* area) -> bool {
        uint32_t ti;
        double td;
        thresholds(K, &ti, &td);
        if (!bComputeSelectedPixel(gradient, mview, selection, step, ti, count, td, callbacks)) return false;
        Gan_ImageWindow box;
        if (!gan_image_get_active_subwindow(selection, GAN_BIT_ALIGNMENT, &box)) return false;
        *area = (unsigned long)box.width * box.height;
        return true;
    };
    // The threshold steps are counted in whole decrements, so that the last one tried is the
    // decrement itself and never a rounding residue near zero. The first (largest) threshold whose
    // selection is large and spread enough is taken; every threshold's count and bounding box come
    // from one pass over the gradient.
    const long steps = std::lround(thresholdStart / thresholdDecrement);
    bool accepted = false;
    double K = 0.0;
    if (steps >= 1) {
        std::vector<LevelBand> bands;
        std::vector<uint32_t> tI;
        std::vector<double> tD;
        std::vector<float> tF;
        try {
            for (long k = 1; k <= steps; ++k) {
                uint32_t ti;
                double td;
                thresholds(double(k) * thresholdDecrement, &ti, &td);
                tI.push_back(ti);
                tD.push_back(td);
                tF.push_back(float(td));
            }
        } catch (const std::bad_alloc&) {
            cleanup();
            TRACE_NEW(kName, GAN_ERROR_MALLOC_FAILED);
            return GAN_FALSE;
        }
        const int W = int(gradient->width), H = int(gradient->height);
        const int spacing = initialStep == 1 ? 1 : initialStep == 2 ? 2 : int(std::sqrt(double(initialStep) + 0.01));
        const int square = initialStep == 2 ? 0 : 1;
        const size_t L = size_t(steps) + 1;
        auto make = [&](int first, int rows) {
            LevelBand b{SelectionBand{gradient, mview, selection, spacing, square, 0.0f, 0.0, 0u, 1, first, W - 2, rows, 0},
                        &tI, &tD, &tF, std::vector<unsigned long>(L, 0), std::vector<int>(L, INT_MAX),
                        std::vector<int>(L, INT_MIN), std::vector<int>(L, INT_MAX), std::vector<int>(L, INT_MIN)};
            return b;
        };
        bool counted = true;
        if (W >= 3 && H >= 3) {
            try {
                counted = bRunInteriorBands(H, callbacks, gbCountThresholdLevels, make, &bands);
            } catch (const std::bad_alloc&) {
                cleanup();
                TRACE_NEW(kName, GAN_ERROR_MALLOC_FAILED);
                return GAN_FALSE;
            }
        }
        if (!counted) {
            cleanup();
            TRACE_ADD(kName, GAN_ERROR_FAILURE);
            return GAN_FALSE;
        }
        unsigned long count = 0;
        int r0 = INT_MAX, r1 = INT_MIN, c0 = INT_MAX, c1 = INT_MIN;
        for (long k = steps; k >= 1 && !accepted; --k) {
            K = double(k) * thresholdDecrement;
            for (const LevelBand& b : bands) {
                count += b.counts[size_t(k)];
                r0 = std::min(r0, b.r0[size_t(k)]);
                r1 = std::max(r1, b.r1[size_t(k)]);
                c0 = std::min(c0, b.c0[size_t(k)]);
                c1 = std::max(c1, b.c1[size_t(k)]);
            }
            const unsigned long area = count ? (unsigned long)(c1 - c0 + 1) * (unsigned long)(r1 - r0 + 1) : 0;
            accepted = area > a && count > m;
        }
    }
    if (accepted) {
        int P = initialStep;
        for (;;) {
            const int Q = nextStep(P);
            unsigned long count = 0, area = 0;
            if (!select(K, Q, &count, &area)) {
                cleanup();
                TRACE_ADD(kName, GAN_ERROR_FAILURE);
                return GAN_FALSE;
            }
            if (count <= m || area <= a) break;
            P = Q;
        }
        *gradientThreshold = K;
        *pixelStep = P;
    }
    cleanup();
    return GAN_TRUE;
}
