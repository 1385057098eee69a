// Pixel selection: squared-gradient image, gradient-threshold search and sampling-step search.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "common/core_common.h"
#include "track/homog_track.h"
#include "track/row_kernels.h"

static const char* const kFile = "track/image_gradient";

#define TRACE_NEW(f, c) VEXA_TRACE_NEW(f, c, kFile)
#define TRACE_ADD(f, c) VEXA_TRACE_ADD(f, c, kFile)

namespace {

struct GradientBand {
    const Gan_Image* image;
    const Gan_Image* mask;
    Gan_Image* gradient;
    int firstColumn, firstRow, columns, rows;
    int clearFrom, clearTo;  // gradient rows cleared first (none when equal)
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

// The squared central gradient of pixels [x0, x1) of a row, per channel (gch of ch): for 8-bit
// pixels in integers, which hold the double formula's values exactly.
template <typename S, typename G>
VEXA_ROW_BODY void gradientSpanBody(const S* up, const S* c, const S* dn, G* out, int x0, int x1, int ch, int gch,
                                    double scale)
{
    if constexpr (std::is_same_v<S, uint8_t>) {
        (void)scale;
        if (ch == 1) {
            for (int x = x0; x < x1; ++x) {
                const int dx = int(c[x + 1]) - int(c[x - 1]), dy = int(dn[x]) - int(up[x]);
                out[x] = G(dx * dx + dy * dy);
            }
            return;
        }
        for (int x = x0; x < x1; ++x)
            for (int k = 0; k < gch; ++k) {
                const int dx = int(c[(x + 1) * ch + k]) - int(c[(x - 1) * ch + k]);
                const int dy = int(dn[x * ch + k]) - int(up[x * ch + k]);
                out[x * gch + k] = G(dx * dx + dy * dy);
            }
    } else {
        for (int x = x0; x < x1; ++x)
            for (int k = 0; k < gch; ++k) {
                const double dx = (double(c[(x + 1) * ch + k]) - double(c[(x - 1) * ch + k])) * scale;
                const double dy = (double(dn[x * ch + k]) - double(up[x * ch + k])) * scale;
                out[x * gch + k] = G(dx * dx + dy * dy);
            }
    }
}
VEXA_ROW_KERNEL(gradientSpan, gradientSpanBody)

// Masked-out pixels keep the gradient image's value. The mask is read a word at a time, each run
// of set pixels in it, across words, taking the span loop in one call.
template <typename S, typename G>
void gradientRows(GradientBand* b, double scale)
{
    const Gan_Image* img = b->image;
    const int ch = int(gan_image_format_channels(img->format));
    const int gch = std::min(ch, 3);
    const int x0 = b->firstColumn, x1 = b->firstColumn + b->columns;
    for (int y = b->firstRow; y < b->firstRow + b->rows; ++y) {
        const S* up = static_cast<const S*>(img->row.v[y - 1]);
        const S* c = static_cast<const S*>(img->row.v[y]);
        const S* dn = static_cast<const S*>(img->row.v[y + 1]);
        G* out = static_cast<G*>(b->gradient->row.v[y]);
        if (!b->mask) {
            gradientSpan(up, c, dn, out, x0, x1, ch, gch, scale);
            continue;
        }
        const uint32_t* words = b->mask->row.b[y];
        for (int x = x0; x < x1;) {
            // Skip to the next set bit.
            uint32_t v = words[x >> 5] & (~0u << (x & 31));
            while (!v && (x | 31) + 1 < x1) {
                x = (x | 31) + 1;
                v = words[x >> 5];
            }
            if (!v) break;
            x = (x & ~31) + __builtin_ctz(v);
            if (x >= x1) break;
            // Its run's end: the next clear bit.
            int e = x;
            for (;;) {
                const uint32_t clear = ~words[e >> 5] & (~0u << (e & 31));
                if (clear) {
                    e = (e & ~31) + __builtin_ctz(clear);
                    break;
                }
                e = (e | 31) + 1;
                if (e >= x1) break;
            }
            e = std::min(e, x1);
            gradientSpan(up, c, dn, out, x, e, ch, gch, scale);
            x = e;
        }
    }
}

Gan_Bool gbComputeGradient(void* arg)
{
    GradientBand* b = static_cast<GradientBand*>(arg);
    // Cleared here rather than by one whole-image pass before the bands: in parallel, and just
    // before the band writes the same rows.
    const size_t bytes = gan_image_row_bytes(b->gradient);
    for (int y = b->clearFrom; y < b->clearTo; ++y) std::memset(b->gradient->row.v[y], 0, bytes);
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

// The grid's pixels of row y (every s-th row and column, or the even checkerboard for 2): false
// when the row has none, else the first column and the step.
bool gridRow(const SelectionBand* b, int y, int* first, int* step)
{
    const int s = b->spacing, x0 = b->firstColumn;
    if (b->square && y % s) return false;
    *first = x0;
    *step = 1;
    if (b->square) {
        *first = (x0 + s - 1) / s * s;
        *step = s;
    } else if (s == 2) {
        *first = x0 + ((x0 + y) & 1);
        *step = 2;
    }
    return true;
}

// Calls visit(x, y, row) for the pixels of the band on the spacing's grid and in the mask.
template <typename T, class Visit>
void forGridPixels(const SelectionBand* b, Visit&& visit)
{
    const int x1 = b->firstColumn + b->columns;
    for (int y = b->firstRow; y < b->firstRow + b->rows; ++y) {
        int first, step;
        if (!gridRow(b, y, &first, &step)) continue;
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
// count and bounding box of the pixels reaching threshold k (index k + 1 in the arrays).
struct LevelBand {
    SelectionBand grid;
    const std::vector<uint32_t>* thresholdsI;
    const std::vector<double>* thresholdsD;
    const std::vector<float>* thresholdsF;
    std::vector<unsigned long> counts;
    std::vector<int> r0, r1, c0, c1;
};

// The largest value of a pixel over its channels, NaN channels left out (they reach no threshold):
// a channel reaching a threshold is the same test. False when every channel is NaN.
template <typename T>
inline bool largestChannel(const T* p, int ch, T* m)
{
    T v = p[0];
    bool any = v >= v;  // false for NaN
    for (int k = 1; k < ch; ++k) {
        const T c = p[k];
        if (!(c >= c)) continue;
        if (!any || c > v) v = c;
        any = true;
    }
    *m = v;
    return any;
}

// How many of values[0..n) reach t.
template <typename T>
VEXA_ROW_BODY void reachingBody(const T* values, int n, T t, int* count)
{
    int c = 0;
    for (int i = 0; i < n; ++i) c += values[i] >= t ? 1 : 0;
    *count = c;
}
VEXA_ROW_KERNEL(reaching, reachingBody)

// Past this many thresholds each pixel's level is found by bisection instead of one pass a threshold.
constexpr size_t kPassesPerThreshold = 48;

// Per row, the grid pixels' values (with their columns) are gathered once, then each threshold in
// ascending order counts its pixels in one vectorised pass, until one keeps none.
template <typename T>
void countLevels(LevelBand* b, int ch, const std::vector<T>& thresholds)
{
    const SelectionBand* g = &b->grid;
    const int x1 = g->firstColumn + g->columns;
    const size_t L = thresholds.size();
    auto note = [&](size_t level, int y, unsigned long count, int least, int largest) {
        b->counts[level] += count;
        b->r0[level] = std::min(b->r0[level], y);
        b->r1[level] = std::max(b->r1[level], y);
        b->c0[level] = std::min(b->c0[level], least);
        b->c1[level] = std::max(b->c1[level], largest);
    };
    if (L > kPassesPerThreshold) {
        // Each pixel counted at its highest threshold, then the counts and boxes carried down.
        forGridPixels<T>(g, [&](int x, int y, const T* row) {
            T m;
            if (!largestChannel(row + size_t(x) * ch, ch, &m)) return;
            const size_t level = size_t(std::upper_bound(thresholds.begin(), thresholds.end(), m) - thresholds.begin());
            if (level) note(level, y, 1, x, x);
        });
        for (size_t k = L; k > 1; --k) {
            b->counts[k - 1] += b->counts[k];
            b->r0[k - 1] = std::min(b->r0[k - 1], b->r0[k]);
            b->r1[k - 1] = std::max(b->r1[k - 1], b->r1[k]);
            b->c0[k - 1] = std::min(b->c0[k - 1], b->c0[k]);
            b->c1[k - 1] = std::max(b->c1[k - 1], b->c1[k]);
        }
        return;
    }
    thread_local std::vector<T> values;
    thread_local std::vector<int> columns;
    values.resize(size_t(g->columns) + 1);
    columns.resize(size_t(g->columns) + 1);
    for (int y = g->firstRow; y < g->firstRow + g->rows; ++y) {
        int first, step;
        if (!gridRow(g, y, &first, &step)) continue;
        const T* row = static_cast<const T*>(g->gradient->row.v[y]);
        int n = 0;
        const uint32_t* words = g->mask ? g->mask->row.b[y] : nullptr;
        T* vals = values.data();
        int* cols = columns.data();
        // Written whatever keep is, kept by counting it: no branch on the mask's edges.
        if (ch == 1) {
            for (int x = first; x < x1; x += step) {
                const T m = row[x];
                const bool keep = (!words || ((words[x >> 5] >> (x & 31)) & 1u)) && m >= m;  // NaN reaches nothing
                vals[n] = m;
                cols[n] = x;
                n += keep ? 1 : 0;
            }
        } else {
            for (int x = first; x < x1; x += step) {
                T m = T(0);
                const bool keep =
                    (!words || ((words[x >> 5] >> (x & 31)) & 1u)) && largestChannel(row + size_t(x) * ch, ch, &m);
                vals[n] = m;
                cols[n] = x;
                n += keep ? 1 : 0;
            }
        }
        for (size_t k = 0; k < L && n; ++k) {
            const T t = thresholds[k];
            int count;
            reaching(values.data(), n, t, &count);
            if (!count) break;  // the higher thresholds keep none either
            // The columns ascend: the box's are those of the first and last value reaching t.
            int i = 0, e = n - 1;
            if (count < n) {
                while (!(values[size_t(i)] >= t)) ++i;
                while (!(values[size_t(e)] >= t)) --e;
            }
            note(k + 1, y, (unsigned long)count, columns[size_t(i)], columns[size_t(e)]);
        }
    }
}
Gan_Bool gbCountThresholdLevels(void* arg)
{
    LevelBand* b = static_cast<LevelBand*>(arg);
    if (!selectionFormatValid(&b->grid)) {
        TRACE_NEW("gbComputeSelectedPixels", GAN_ERROR_ILLEGAL_ARGUMENT);
        return GAN_FALSE;
    }
    const int ch = int(gan_image_format_channels(b->grid.gradient->format));
    try {
        switch (b->grid.gradient->type) {
            case GAN_UINT: countLevels<uint32_t>(b, ch, *b->thresholdsI); break;
            case GAN_DOUBLE: countLevels<double>(b, ch, *b->thresholdsD); break;
            default: countLevels<float>(b, ch, *b->thresholdsF); break;
        }
    } catch (const std::bad_alloc&) {
        TRACE_NEW("gbComputeSelectedPixels", GAN_ERROR_MALLOC_FAILED);
        return GAN_FALSE;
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
bool bRunInteriorBands(int W, int H, QuillonCallbackStruct* callbacks, Gan_Bool (*job)(void*), Make make,
                       std::vector<Band>* bands)
{
    unsigned n = callbacks ? vexa::threadCount(callbacks) : 1u;
    if (n == 0) return true;
    n = trackBandCount(n, size_t(W) * size_t(H), unsigned(H - 2));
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

// How many pixels of the spacing's grid over the interior (rows and columns 1 .. size - 2) of a
// W x H window are in the mask (all without one): no threshold's selection can hold more.
unsigned long gridPixels(const Gan_Image* mask, int W, int H, int spacing, int square)
{
    if (W < 3 || H < 3) return 0;
    SelectionBand b{nullptr, mask, nullptr, spacing, square, 0.0f, 0.0, 0u, 1, 1, W - 2, H - 2, 0};
    const int x1 = W - 1;
    unsigned long total = 0;
    for (int y = 1; y < H - 1; ++y) {
        int first, step;
        if (!gridRow(&b, y, &first, &step) || first >= x1) continue;
        if (!mask) {
            total += (unsigned long)((x1 - first + step - 1) / step);
            continue;
        }
        const uint32_t* words = mask->row.b[y];
        if (step > 2) {
            for (int x = first; x < x1; x += step) total += (words[x >> 5] >> (x & 31)) & 1u;
            continue;
        }
        // Step 1 or 2: the grid's columns in a word are a fixed pattern (words start at even columns).
        const uint32_t pattern = step == 1 ? ~0u : (first & 1) ? 0xAAAAAAAAu : 0x55555555u;
        const int w0 = first >> 5, w1 = (x1 - 1) >> 5;
        for (int w = w0; w <= w1; ++w) {
            uint32_t v = words[w] & pattern;
            if (w == w0) v &= ~0u << (first & 31);
            if (w == w1 && (x1 & 31)) v &= ~(~0u << (x1 & 31));
            total += trackBitCount(v);
        }
    }
    return total;
}

int nextStep(int s)
{
    if (s <= 1) return 2;
    if (s == 2) return 4;
    const int r = int(std::sqrt(double(s) + 0.01)) + 1;
    return r * r;
}

}  // namespace

namespace {

// The squared gradients into the gradient image; with clear, the image is first cleared (the
// first band also clears row 0, the last row H - 1), as gan_image_fill_zero before would.
bool computeGradient(const Gan_Image* image, const Gan_Image* mask, Gan_Image* gradient, bool clear,
                     QuillonCallbackStruct* callbacks)
{
    static const char kName[] = "bTrackComputePixelParameters";
    const int W = int(gradient->width), H = int(gradient->height);
    // Too small for bands, or no band to run: the whole clear here.
    if (clear && (W < 3 || H < 3 || (callbacks && vexa::threadCount(callbacks) == 0))) {
        if (!gan_image_fill_zero(gradient)) {
            TRACE_ADD(kName, GAN_ERROR_FAILURE);
            return false;
        }
        clear = false;
    }
    if (W < 3 || H < 3) return true;
    std::vector<GradientBand> bands;
    auto make = [&](int first, int count) {
        const int from = first == 1 ? 0 : first, to = first + count == H - 1 ? H : first + count;
        return GradientBand{image, mask, gradient, 1, first, W - 2, count, clear ? from : 0, clear ? to : 0};
    };
    if (!bRunInteriorBands(W, H, callbacks, gbComputeGradient, make, &bands)) {
        TRACE_ADD(kName, GAN_ERROR_FAILURE);
        return false;
    }
    return true;
}

}  // namespace

Gan_Bool bComputeGradientImage(const Gan_Image* image, const Gan_Image* mask, Gan_Image* gradient,
                               QuillonCallbackStruct* callbacks)
{
    return computeGradient(image, mask, gradient, false, callbacks) ? GAN_TRUE : GAN_FALSE;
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
    if (!bRunInteriorBands(W, H, callbacks, gbComputeSelectedPixels, make, &bands)) {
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
        if (!bMaskExtent(mask, GAN_UINT32_ALIGNMENT, &w, &n, callbacks)) {
            TRACE_ADD(kName, GAN_ERROR_FAILURE);
            return GAN_FALSE;
        }
        if (w.width == 0 && w.height == 0) {
            *gradientThreshold = 0.0;
            *pixelStep = 2;
            return GAN_TRUE;
        }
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
    const unsigned long m = (unsigned long)(double(n) * minPixelUsage);
    const unsigned long a = (unsigned long)(double(w.width) * double(w.height) * minSpread);
    const int spacing = initialStep == 1 ? 1 : initialStep == 2 ? 2 : int(std::sqrt(double(initialStep) + 0.01));
    const int square = initialStep == 2 ? 0 : 1;
    Gan_Image* selection = nullptr;
    Gan_Image* gradient = nullptr;
    bool ok = view && (!mask || mview);
    // A threshold is taken only for more than m of the grid's pixels: when the grid holds no more
    // under the mask, none is, and neither the gradients nor their counts are needed (the buffers
    // are left as they were). A format the gradient cannot take still fails in its bands.
    const bool gradientFormat = image->format == GAN_GREY_LEVEL_IMAGE || image->format == GAN_RGB_COLOUR_IMAGE ||
                                image->format == GAN_RGB_COLOUR_ALPHA_IMAGE;
    if (ok && gradientFormat && spacing >= 1 && gridPixels(mview, int(w.width), int(w.height), spacing, square) <= m) {
        gan_image_free(view);
        if (mview) gan_image_free(mview);
        return GAN_TRUE;
    }
    if (ok) {
        selection = selectionBuffer ? gan_image_set_format_type_dims(selectionBuffer, GAN_GREY_LEVEL_IMAGE, GAN_BOOL,
                                                                     w.height, w.width, 0, GAN_TRUE)
                                    : gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, w.height, w.width);
        gradient = gradientBuffer
                       ? gan_image_set_format_type_dims(gradientBuffer, gformat, gtype, w.height, w.width, 0, GAN_TRUE)
                       : gan_image_alloc(gformat, gtype, w.height, w.width);
        ok = selection && gradient;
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
    if (!computeGradient(view, mview, gradient, true, callbacks)) {
        cleanup();
        TRACE_ADD(kName, GAN_ERROR_FAILURE);
        return GAN_FALSE;
    }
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
                counted = bRunInteriorBands(W, H, callbacks, gbCountThresholdLevels, make, &bands);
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
        for (long k = steps; k >= 1 && !accepted; --k) {
            K = double(k) * thresholdDecrement;
            unsigned long count = 0;
            int r0 = INT_MAX, r1 = INT_MIN, c0 = INT_MAX, c1 = INT_MIN;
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
