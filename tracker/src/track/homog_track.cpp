// Homography refinement over the pyramid: per level one sparse least-squares problem with a motion
// and an illumination state per region, the level-start prior, robust pixel-block observations over
// masked, smoothed images, and damped Levenberg-Marquardt iterations.
#include "track/homog_track.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/core_common.h"
#include "track/pixel_match_camrot.h"
#include "track/pixel_match_simd.h"
#include "track/row_kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

static const char* const kFile = "track/homog_track";

#define TRACE_NEW(f, c) VEXA_TRACE_NEW(f, c, kFile)
#define TRACE_ADD(f, c) VEXA_TRACE_ADD(f, c, kFile)

// ---------------------------------------------------------------------------------------------
// Masked smoothing

namespace {

struct SmoothBand {
    Gan_Image* source;
    const Gan_Image* mask;
    Gan_Image* destination;
    int firstColumn;
    int firstRow;
    int columns;
    int rows;
};

// Word w of a mask row; words past the row read as clear.
inline uint32_t maskWord(const uint32_t* row, int words, int w) { return w >= 0 && w < words ? row[w] : 0u; }

// The four-neighbour mean of entries [from, to) of an inner row (ch entries a pixel).
template <typename T>
VEXA_ROW_BODY void smoothSpanBody(const T* __restrict c, const T* __restrict up, const T* __restrict dn,
                                  T* __restrict d, int from, int to, int ch, T third, T sixth)
{
    for (int i = from; i < to; ++i) d[i] = c[i] * third + (c[i - ch] + c[i + ch] + up[i] + dn[i]) * sixth;
}
VEXA_ROW_KERNEL(smoothSpan, smoothSpanBody)

// The horizontal pair's mean of entries [from, to) of a first or last row.
template <typename T>
VEXA_ROW_BODY void smoothPairSpanBody(const T* __restrict c, T* __restrict d, int from, int to, int ch, T twoThirds,
                                      T sixth)
{
    for (int i = from; i < to; ++i) d[i] = c[i] * twoThirds + (c[i - ch] + c[i + ch]) * sixth;
}
VEXA_ROW_KERNEL(smoothPairSpan, smoothPairSpanBody)

// Columns [x0, x1) of row y of one pass: c the row, up and dn its neighbours (null at the image's
// first and last rows), d the output row; m the mask or null.
template <typename T>
void smoothRow(const T* c, const T* up, const T* dn, T* d, int y, int W, int H, int ch, const Gan_Image* m, int x0,
               int x1, T third, T twoThirds, T sixth)
{
    auto in = [&](int x, int yy) { return !m || vexa::bitGet(m, yy, x); };
    auto general = [&](int x) {
        const bool self = in(x, y);
        const bool hor = x > 0 && x < W - 1 && self && in(x - 1, y) && in(x + 1, y);
        const bool ver = y > 0 && y < H - 1 && self && in(x, y - 1) && in(x, y + 1);
        for (int k = 0; k < ch; ++k) {
            const T v = c[x * ch + k];
            T out = v;
            if (hor && ver)
                out = v * third + (c[(x - 1) * ch + k] + c[(x + 1) * ch + k] + up[x * ch + k] + dn[x * ch + k]) * sixth;
            else if (ver)
                out = v * twoThirds + (up[x * ch + k] + dn[x * ch + k]) * sixth;
            else if (hor)
                out = v * twoThirds + (c[(x - 1) * ch + k] + c[(x + 1) * ch + k]) * sixth;
            d[x * ch + k] = out;
        }
    };
    if (W < 3) {
        for (int x = x0; x < x1; ++x) general(x);
        return;
    }
    // The whole span first with the rule of a pixel whose neighbours are all in the mask (the same
    // sums, in a loop the compiler can vectorise): the four-neighbour mean on inner rows, the
    // horizontal pair's on the first and last; then again one by one the ends and the pixels
    // whose neighbours and self are not all in the mask, found a mask word at a time.
    const bool inner = up && dn;
    const int a = std::max(x0, 1), e = std::min(x1, W - 1);
    if (inner) smoothSpan(c, up, dn, d, a * ch, e * ch, ch, third, sixth);
    else smoothPairSpan(c, d, a * ch, e * ch, ch, twoThirds, sixth);
    for (int x = x0; x < std::min(x1, a); ++x) general(x);
    for (int x = std::max(e, x0); x < x1; ++x) general(x);
    if (!m) return;
    if (a >= e) return;
    const int words = int((W + 31) / 32);
    const uint32_t* mu = inner ? m->row.b[y - 1] : nullptr;
    const uint32_t* mc = m->row.b[y];
    const uint32_t* md = inner ? m->row.b[y + 1] : nullptr;
    const int w0 = a >> 5, w1 = (e - 1) >> 5;
    auto redo = [&](int w, uint32_t bad) {
        while (bad) {
            const int x = w * 32 + __builtin_ctz(bad);
            bad &= bad - 1;
            general(x);
        }
    };
    // The span's first and last words: only their columns in [a, e) (the rest are done or not
    // this band's), their neighbour words read as clear past the row.
    auto edgeWord = [&](int w) {
        const uint32_t cur = maskWord(mc, words, w);
        const uint32_t left = (cur << 1) | (maskWord(mc, words, w - 1) >> 31);
        const uint32_t right = (cur >> 1) | (maskWord(mc, words, w + 1) << 31);
        const int lo = std::max(a - w * 32, 0), hi = std::min(e - w * 32, 32);
        const uint32_t span = (hi - lo == 32 ? ~0u : ((1u << (hi - lo)) - 1u)) << lo;
        const uint32_t vertical = inner ? maskWord(mu, words, w) & maskWord(md, words, w) : ~0u;
        redo(w, ~(cur & left & right & vertical) & span);
    };
    edgeWord(w0);
    // The words between hold whole columns with both neighbour words in the row: a word whose
    // pixels and neighbours are all in the mask (the common case) costs a few operations.
    if (inner) {
        for (int w = w0 + 1; w < w1; ++w) {
            const uint32_t cur = mc[w];
            const uint32_t all =
                cur & ((cur << 1) | (mc[w - 1] >> 31)) & ((cur >> 1) | (mc[w + 1] << 31)) & mu[w] & md[w];
            if (all != ~0u) redo(w, ~all);
        }
    } else {
        for (int w = w0 + 1; w < w1; ++w) {
            const uint32_t cur = mc[w];
            const uint32_t all = cur & ((cur << 1) | (mc[w - 1] >> 31)) & ((cur >> 1) | (mc[w + 1] << 31));
            if (all != ~0u) redo(w, ~all);
        }
    }
    if (w1 > w0) edgeWord(w1);
}

template <typename T>
void smoothRows(SmoothBand* b, T third, T twoThirds, T sixth)
{
    const Gan_Image* src = b->source;
    const int W = int(src->width), H = int(src->height);
    const int ch = int(gan_image_format_channels(src->format));
    for (int y = b->firstRow; y < b->firstRow + b->rows; ++y)
        smoothRow(static_cast<const T*>(src->row.v[y]), y > 0 ? static_cast<const T*>(src->row.v[y - 1]) : nullptr,
                  y < H - 1 ? static_cast<const T*>(src->row.v[y + 1]) : nullptr,
                  static_cast<T*>(b->destination->row.v[y]), y, W, H, ch, b->mask, b->firstColumn,
                  b->firstColumn + b->columns, third, twoThirds, sixth);
}

Gan_Bool gbSmoothImage(void* arg)
{
    SmoothBand* b = static_cast<SmoothBand*>(arg);
    const Gan_ImageFormat f = b->source->format;
    if (f != GAN_GREY_LEVEL_IMAGE && f != GAN_RGB_COLOUR_IMAGE && f != GAN_RGB_COLOUR_ALPHA_IMAGE) {
        TRACE_NEW("gbSmoothImage", GAN_ERROR_NOT_IMPLEMENTED);
        return GAN_FALSE;
    }
    if (b->source->type == GAN_FLOAT) smoothRows<float>(b, 1.0f / 3.0f, 2.0f / 3.0f, 1.0f / 6.0f);
    else if (b->source->type == GAN_DOUBLE) smoothRows<double>(b, 1.0 / 3.0, 2.0 / 3.0, 1.0 / 6.0);
    else {
        TRACE_NEW("gbSmoothImage", GAN_ERROR_NOT_IMPLEMENTED);
        return GAN_FALSE;
    }
    return GAN_TRUE;
}

// Runs fn on N bands of [0, total), band k being make(k total / N, (k + 1) total / N). False when
// the bands cannot be made (traced under name) or a job fails.
template <class Band, class Make>
bool runBands(QuillonCallbackStruct* callbacks, size_t N, size_t total, Gan_Bool (*fn)(void*), Make make,
              const char* name)
{
    std::vector<Band> bands;
    std::vector<void*> args;
    try {
        bands.resize(N);
        args.resize(N);
    } catch (const std::bad_alloc&) {
        VEXA_TRACE_NEW_NUMBER(name, GAN_ERROR_MALLOC_FAILED, kFile, sizeof(Band) * N);
        return false;
    }
    for (size_t k = 0; k < N; ++k) {
        bands[k] = make(total * k / N, total * (k + 1) / N);
        args[k] = &bands[k];
    }
    return bTrackRunJobs(callbacks, int(N), fn, args.data()) != GAN_FALSE;
}

// Runs fn on one band of rows per thread (at most one a row) of an H-row image, the band of rows
// [a, e) being make(a, e).
template <class Band, class Make>
bool runRowBands(QuillonCallbackStruct* callbacks, int W, int H, Gan_Bool (*fn)(void*), Make make)
{
    // A count of 0 still runs, on one band.
    const unsigned N = trackBandCount(vexa::threadCount(callbacks), size_t(W) * size_t(H), unsigned(H));
    return runBands<Band>(callbacks, N, size_t(H), fn, [&](size_t a, size_t e) { return make(int(a), int(e)); },
                          "pgiSmoothImage");
}

// 8-bit values to single precision: the table's own division (v / 255 in float, correctly rounded
// in either copy), which vectorises where the table lookup does not.
VEXA_ROW_BODY void ucharToFloatBody(const uint8_t* __restrict s, float* __restrict o, size_t n)
{
    for (size_t i = 0; i < n; ++i) o[i] = float(s[i]) / 255.0f;
}
VEXA_ROW_KERNEL(ucharToFloat, ucharToFloatBody)

// Rows [firstRow, firstRow + rows) of source converted into the same rows of destination.
struct ConvertBand {
    const Gan_Image* source;
    Gan_Image* destination;
    int firstRow, rows;
};

Gan_Bool gbConvertRows(void* arg)
{
    const ConvertBand* b = static_cast<const ConvertBand*>(arg);
    if (b->rows == 0) return GAN_TRUE;
    Gan_Image* d = b->destination;
    if (b->source->type == GAN_UCHAR && d->type == GAN_FLOAT && b->source->format == d->format) {
        // The value of the general conversion (gan_uchar_to_float_table's).
        const size_t n = size_t(d->width) * gan_image_format_channels(d->format);
        for (int y = b->firstRow; y < b->firstRow + b->rows; ++y) ucharToFloat(b->source->row.uc[y], d->row.f[y], n);
        return GAN_TRUE;
    }
    // A view of the destination's rows: the conversion writes through it.
    Gan_Image* view = gan_image_extract_q(d, unsigned(b->firstRow), 0, unsigned(b->rows), d->width, d->format, d->type,
                                          GAN_FALSE, nullptr);
    if (!view) return GAN_FALSE;
    const bool ok = gan_image_extract_q(b->source, unsigned(b->firstRow), 0, unsigned(b->rows), d->width, d->format,
                                        d->type, GAN_TRUE, view) == view;
    gan_image_free(view);
    return ok ? GAN_TRUE : GAN_FALSE;
}

// The image converted to type in output (or a new image), in bands of rows on the pool: the same
// pixels as one whole-image conversion.
Gan_Image* convertImage(const Gan_Image* image, Gan_Type type, Gan_Image* output, QuillonCallbackStruct* callbacks)
{
    Gan_Image* d = output ? gan_image_set_format_type_dims(output, image->format, type, image->height, image->width, 0,
                                                           GAN_TRUE)
                          : gan_image_alloc(image->format, type, image->height, image->width);
    if (!d) return nullptr;
    d->offset_x = image->offset_x;
    d->offset_y = image->offset_y;
    d->user_data = image->user_data;
    const bool ok = runRowBands<ConvertBand>(callbacks, int(image->width), int(image->height), gbConvertRows,
                                             [&](int a, int e) { return ConvertBand{image, d, a, e - a}; });
    if (!ok) {
        if (d != output) gan_image_free(d);
        return nullptr;
    }
    return d;
}

// All passes over one band of an image's result rows in one job: pass k's rows the band needs (up
// to passes - k beyond it on either side) are made in three-row rings just before pass k + 1 reads
// them, so that the rows stay in cache through the passes and no pass waits for the other bands.
// Each pixel of each pass is the same sum as pass by pass over whole images. The rings are the
// running thread's, kept between calls: their lines stay in its cache, where another thread's
// would first have to be fetched from that thread's, and a fresh block would bring page faults.
struct FusedBand {
    const Gan_Image* image;  // 8-bit or single precision
    const Gan_Image* mask;
    Gan_Image* output;  // single precision
    int passes, firstRow, rowEnd;
};

Gan_Bool gbSmoothFused(void* arg)
{
    const FusedBand* b = static_cast<const FusedBand*>(arg);
    const Gan_Image* img = b->image;
    const int W = int(img->width), H = int(img->height), P = b->passes;
    const int ch = int(gan_image_format_channels(img->format));
    const size_t n = size_t(W) * ch;
    const bool bytes = img->type == GAN_UCHAR;
    // Passes rings of three rows: the converted input's and those of passes 1 .. passes - 1.
    thread_local std::vector<float> rings;
    const size_t floats = size_t(P) * 3 * n;
    try {
        if (rings.size() < floats) rings.resize(floats);
    } catch (const std::bad_alloc&) {
        VEXA_TRACE_NEW_NUMBER("gbSmoothFused", GAN_ERROR_MALLOC_FAILED, kFile, sizeof(float) * floats);
        return GAN_FALSE;
    }
    float* const at = rings.data();
    auto ring = [&](int k, int y) { return at + (size_t(k) * 3 + size_t(y % 3)) * n; };
    auto rowOf = [&](int k, int y) -> const float* { return k == 0 && !bytes ? img->row.f[y] : ring(k, y); };
    const int a = b->firstRow, e = b->rowEnd;
    for (int r = std::max(0, a - P); r < std::min(H, e + P) + P; ++r)
        for (int k = 0; k <= P; ++k) {
            const int y = r - k;
            if (y < std::max(0, a - (P - k)) || y >= std::min(H, e + (P - k))) continue;
            if (k == 0) {
                if (bytes) ucharToFloat(img->row.uc[y], ring(0, y), n);
                continue;
            }
            smoothRow(rowOf(k - 1, y), y > 0 ? rowOf(k - 1, y - 1) : nullptr,
                      y < H - 1 ? rowOf(k - 1, y + 1) : nullptr, k == P ? b->output->row.f[y] : ring(k, y), y, W, H,
                      ch, b->mask, 0, W, 1.0f / 3.0f, 2.0f / 3.0f, 1.0f / 6.0f);
        }
    return GAN_TRUE;
}

// Smoothing of 8-bit or single-precision input into single precision takes the fused bands.
bool fusable(const SmoothRequest& q)
{
    const Gan_Image* i = q.image;
    const Gan_ImageFormat f = i->format;
    return q.passes > 0 && i->width != 0 && i->height != 0 && q.output != i &&
           (i->type == GAN_UCHAR || i->type == GAN_FLOAT) &&
           (f == GAN_GREY_LEVEL_IMAGE || f == GAN_RGB_COLOUR_IMAGE || f == GAN_RGB_COLOUR_ALPHA_IMAGE);
}

// Result rows a fused band makes at least: each band also makes up to passes rows on either side.
constexpr int kFusedRows = 32;

// Pixels a fused band takes at least: its passes and conversion cost some 1-2 ns a pixel, so that
// a band of this many outweighs its hand-off and a small level's images still share the threads.
constexpr size_t kFusedPixelsPerBand = 4096;

unsigned fusedBands(unsigned threads, const Gan_Image* img)
{
    return trackBandCount(threads, size_t(img->width) * img->height, unsigned(img->height) / kFusedRows,
                          kFusedPixelsPerBand);
}

// The fusable requests' results, their bands all in one hand-off to the pool.
bool smoothFused(SmoothRequest* const* qs, int count, QuillonCallbackStruct* callbacks)
{
    static const char kName[] = "pgiSmoothImage";
    const unsigned threads = std::max(1u, vexa::threadCount(callbacks));
    size_t bandCount = 0;
    for (int i = 0; i < count; ++i) bandCount += fusedBands(threads, qs[i]->image);
    std::vector<FusedBand> bands;
    std::vector<void*> args;
    try {
        bands.reserve(bandCount);
        args.reserve(bandCount);
    } catch (const std::bad_alloc&) {
        VEXA_TRACE_NEW_NUMBER(kName, GAN_ERROR_MALLOC_FAILED, kFile, sizeof(FusedBand) * bandCount);
        return false;
    }
    auto release = [&] {
        for (int i = 0; i < count; ++i) {
            if (qs[i]->result && qs[i]->result != qs[i]->output) gan_image_free(qs[i]->result);
            qs[i]->result = nullptr;
        }
    };
    for (int i = 0; i < count; ++i) {
        SmoothRequest& q = *qs[i];
        const Gan_Image* img = q.image;
        q.result = q.output ? gan_image_set_format_type_dims(q.output, img->format, GAN_FLOAT, img->height, img->width,
                                                             0, GAN_TRUE)
                            : gan_image_alloc(img->format, GAN_FLOAT, img->height, img->width);
        if (!q.result) {
            release();
            TRACE_ADD(kName, GAN_ERROR_FAILURE);
            return false;
        }
        q.result->offset_x = img->offset_x;
        q.result->offset_y = img->offset_y;
        q.result->user_data = img->user_data;
        const int H = int(img->height);
        const int N = int(fusedBands(threads, img));
        for (int k = 0; k < N; ++k) {
            bands.push_back(FusedBand{img, q.mask, q.result, q.passes, int((long long)H * k / N),
                                      int((long long)H * (k + 1) / N)});
            args.push_back(&bands.back());
        }
    }
    if (!bTrackRunJobs(callbacks, int(args.size()), gbSmoothFused, args.data())) {
        release();
        TRACE_ADD(kName, GAN_ERROR_FAILURE);
        return false;
    }
    return true;
}

// One image's smoothing pass by pass over the whole image, for the types the fused bands do not take.
Gan_Image* smoothByPasses(const Gan_Image* image, const Gan_Image* mask, int passes, Gan_Image* output,
                          Gan_Image* spare, QuillonCallbackStruct* callbacks);

}  // namespace

bool bSmoothImages(SmoothRequest* const* requests, int count, QuillonCallbackStruct* callbacks)
{
    static const char kName[] = "pgiSmoothImage";
    std::vector<SmoothRequest*> fused;
    for (int i = 0; i < count; ++i) {
        SmoothRequest* q = requests[i];
        q->result = nullptr;
        if (!q->image) {
            TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT);
            return false;
        }
        const Gan_Image* m = q->mask;
        if (m && (m->type != GAN_BOOL || m->width != q->image->width || m->height != q->image->height)) {
            TRACE_NEW(kName, GAN_ERROR_INCOMPATIBLE);
            return false;
        }
    }
    auto release = [&](int upTo) {
        for (int i = 0; i < upTo; ++i) {
            SmoothRequest* q = requests[i];
            if (q->result && q->result != q->output) gan_image_free(q->result);
            q->result = nullptr;
        }
    };
    try {
        for (int i = 0; i < count; ++i)
            if (fusable(*requests[i])) fused.push_back(requests[i]);
    } catch (const std::bad_alloc&) {
        TRACE_NEW(kName, GAN_ERROR_MALLOC_FAILED);
        return false;
    }
    if (!fused.empty() && !smoothFused(fused.data(), int(fused.size()), callbacks)) return false;
    for (int i = 0; i < count; ++i) {
        SmoothRequest* q = requests[i];
        if (fusable(*q)) continue;
        q->result = smoothByPasses(q->image, q->mask, q->passes, q->output, q->spare, callbacks);
        if (!q->result) {
            release(count);
            return false;
        }
    }
    return true;
}

Gan_Image* pgiSmoothImage(const Gan_Image* image, const Gan_Image* mask, int passes, Gan_Image* output,
                          Gan_Image* spare, QuillonCallbackStruct* callbacks)
{
    SmoothRequest q{image, mask, passes, output, spare};
    SmoothRequest* one = &q;
    return bSmoothImages(&one, 1, callbacks) ? q.result : nullptr;
}

namespace {

Gan_Image* smoothByPasses(const Gan_Image* image, const Gan_Image* mask, int passes, Gan_Image* output,
                          Gan_Image* spare, QuillonCallbackStruct* callbacks)
{
    static const char kName[] = "pgiSmoothImage";
    const Gan_Type type = image->type == GAN_DOUBLE ? GAN_DOUBLE : GAN_FLOAT;
    const bool smooth = passes > 0 && image->height != 0 && image->width != 0;
    // The passes alternate between two images and the last writes the result: with an odd
    // count the converted image starts in the spare one, so that nothing is copied at the end.
    const bool startInSpare = smooth && (passes & 1);
    Gan_Image* first = smooth ? convertImage(image, type, startInSpare ? spare : output, callbacks)
                              : gan_image_extract_q(image, 0, 0, image->height, image->width, image->format, type,
                                                    GAN_TRUE, output);
    if (!first) {
        TRACE_ADD(kName, GAN_ERROR_FAILURE);
        return nullptr;
    }
    if (!smooth) return first;
    Gan_Image* target = startInSpare ? output : spare;
    Gan_Image* second =
        target ? gan_image_set_format_type_dims(target, first->format, first->type, first->height, first->width, 0,
                                                GAN_TRUE)
               : gan_image_alloc(first->format, first->type, first->height, first->width);
    Gan_Image* result = startInSpare ? second : first;
    Gan_Image* scratch = startInSpare ? first : second;
    auto release = [&](bool keepResult) {
        if (scratch && scratch != spare) gan_image_free(scratch);
        if (!keepResult && result && result != output) gan_image_free(result);
    };
    if (!second) {
        release(false);
        TRACE_ADD(kName, GAN_ERROR_FAILURE);
        return nullptr;
    }
    second->offset_x = first->offset_x;
    second->offset_y = first->offset_y;
    second->user_data = first->user_data;
    Gan_Image* src = first;
    Gan_Image* dst = second;
    bool ok = true;
    for (int p = 0; p < passes && ok; ++p) {
        ok = runRowBands<SmoothBand>(callbacks, int(image->width), int(image->height), gbSmoothImage, [&](int a, int e) {
            return SmoothBand{src, mask, dst, 0, a, int(image->width), e - a};
        });
        std::swap(src, dst);
    }
    release(ok);
    if (!ok) {
        TRACE_ADD(kName, GAN_ERROR_FAILURE);
        return nullptr;
    }
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pixel-match observations

namespace {

unsigned dimOf(const Sumo_StateVector* s) { return unsigned(s->x.values.rows); }

// Motion parameterisation of a pixel-match function.
enum MatchKind {
    KIND_AFFINE = vexa::PIXEL_MATCH_AFFINE,
    KIND_PROJECTIVE = vexa::PIXEL_MATCH_PROJECTIVE,
    KIND_TRANSLATION = vexa::PIXEL_MATCH_TRANSLATION,
    KIND_TRANS_SCALE = vexa::PIXEL_MATCH_TRANS_SCALE,
    KIND_TRANS_ROT_SCALE = vexa::PIXEL_MATCH_TRANS_ROT_SCALE
};

// floor for finite values well inside the int range, without a library call on the baseline target.
inline int floorToInt(float v)
{
    const int i = int(v);
    return i - (float(i) > v ? 1 : 0);
}

// What the samples of one call share: the motion, the illumination and the window.
struct MatchSetup {
    float H[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    float g = 1, gain = 1, offset = 0;
    bool rotation = false, illum = false;
    unsigned dim = 0;
};

template <MatchKind kind>
bool readSetup(Sumo* sumo, Sumo_StateVector* const* states, int count, MatchSetup& m)
{
    if (!sumo || !sumo->user_data || !states || count < 1 || !states[0]) return false;
    m.g = float(*static_cast<const double*>(sumo->user_data));
    if (kind == KIND_PROJECTIVE) {
        if (!bSumoHomog33FRead(states[0], m.H)) return false;
        m.rotation = states[0]->x.type == SUMO_HOMOG33_ROTATION;
    } else if (!bSumoAffHomog33FRead(states[0], m.H)) {
        return false;
    }
    m.illum = count > 1 && states[1];
    m.gain = m.illum ? float(states[1]->x.values.data[0]) : 1.0f;
    m.offset = m.illum ? float(states[1]->x.values.data[1]) : 0.0f;
    m.dim = dimOf(states[0]);
    return true;
}

constexpr unsigned kindColumns(MatchKind kind) { return vexa::pixelMatchColumns(vexa::PixelMatchKind(kind)); }

// Where one call writes: h(x) by row, and the Jacobians of the motion (jm) and illumination (ji)
// entry (row, q) at row * rowStride + q * colStride, so that the same sums fill column-major
// matrices and row-major copies alike. Entries of samples outside the window are not written.
struct MatchSink {
    double* h;
    double* jm;
    size_t jmRow, jmCol;
    double* ji;
    size_t jiRow, jiCol;
};

// The window of a block, read once for its samples.
struct BlockView {
    const Gan_Image* win;
    const Gan_Image* wm;
    int W, Hh, stride;
    float zh;
    double outside;
    explicit BlockView(const PixelBlock* blk)
        : win(blk->windowImage), wm(blk->windowMask), W(int(win->width)), Hh(int(win->height)),
          stride(int(gan_image_format_channels(win->format))), zh(blk->zhf), outside(blk->outsideResidual)
    {
    }
};

// One sample (rowsPer rows from row0). The kind and colour are template arguments so that the
// per-sample switch folds away.
template <MatchKind kind, bool colour>
inline __attribute__((always_inline)) void matchSample(const MatchSetup& m, const BlockView& bv, float X, float Y,
                                                       const double* meas, int row0, const MatchSink& out)
{
    constexpr int rowsPer = colour ? 3 : 1;
    const float* H = m.H;
    const float g = m.g, gain = m.gain, offset = m.offset;
    const Gan_Image* win = bv.win;
    const Gan_Image* wm = bv.wm;
    const int W = bv.W, Hh = bv.Hh, stride = bv.stride;
    const float zh = bv.zh;
    float xp, yp, qw = 1.0f;
    float cx = 0.0f, cy = 0.0f;  // a camera rotation's positions are centred on the window's middle
    if (kind == KIND_PROJECTIVE) {
        const float qx = H[0] * X + H[1] * Y + H[2] * zh;
        const float qy = H[3] * X + H[4] * Y + H[5] * zh;
        qw = H[6] * X + H[7] * Y + H[8] * zh;
        if (qw == 0.0f || !std::isfinite(qw)) {
            xp = yp = -1e9f;  // no image position: outside
        } else {
            xp = qx * g / qw;
            yp = qy * g / qw;
        }
        if (m.rotation) {
            cx = float(W / 2);
            cy = float(Hh / 2);
            xp += cx;
            yp += cy;
        }
    } else {
        xp = H[0] * X + H[1] * Y + H[2] * zh;
        yp = H[3] * X + H[4] * Y + H[5] * zh;
    }
    const float u = xp - 0.5f, v = yp - 0.5f;
    const bool finite = std::isfinite(u) && std::isfinite(v) && std::fabs(u) < 1e8f && std::fabs(v) < 1e8f;
    const int c = finite ? floorToInt(u) : -1, r = finite ? floorToInt(v) : -1;
    bool inside = finite && c >= 0 && r >= 0 && c + 1 < W && r + 1 < Hh;
    if (inside && wm)
        inside = vexa::bitGet(wm, r, c) && vexa::bitGet(wm, r, c + 1) && vexa::bitGet(wm, r + 1, c) &&
                 vexa::bitGet(wm, r + 1, c + 1);
    for (int k = 0; k < rowsPer; ++k) {
        const int row = row0 + k;
        if (!inside) {
            if (out.h) out.h[row] = meas[row] - bv.outside;
            continue;
        }
        const float fx = u - float(c), fy = v - float(r);
        const float* r0 = static_cast<const float*>(win->row.v[r]);
        const float* r1 = static_cast<const float*>(win->row.v[r + 1]);
        const float a = r0[c * stride + k], b = r0[(c + 1) * stride + k];
        const float d = r1[c * stride + k], e = r1[(c + 1) * stride + k];
        const float I = (1 - fx) * (1 - fy) * a + fx * (1 - fy) * b + (1 - fx) * fy * d + fx * fy * e;
        if (out.h) out.h[row] = double(gain * I + offset);
        if (out.ji) {
            out.ji[size_t(row) * out.jiRow] = I;
            out.ji[size_t(row) * out.jiRow + out.jiCol] = 1.0;
        }
        if (!out.jm) continue;
        const double Ix = (1 - fy) * (b - a) + fy * (e - d), Iy = (1 - fx) * (d - a) + fx * (e - b);
        double jr[9];
        // The batched kernel's columns, evaluated alike (the window position uncentred again).
        vexa::pixelMatchMotionColumns<vexa::PixelMatchKind(kind), double>(X, Y, zh, Ix, Iy, gain, g, double(xp) - cx,
                                                                          double(yp) - cy, qw, jr);
        double* dst = out.jm + size_t(row) * out.jmRow;
        for (unsigned q = 0; q < kindColumns(kind); ++q) dst[q * out.jmCol] = jr[q];
    }
}

template <MatchKind kind, bool colour>
Gan_Bool evalPixelMatch(const char* name, Sumo* sumo, Sumo_StateVector** states, int count, Sumo_Vector* z,
                        Gan_Vector* out, Gan_Matrix** J)
{
    const PixelBlock* blk = static_cast<const PixelBlock*>(z->user_data);
    if (!blk || !states || count < 1 || !sumo || !sumo->user_data) {
        TRACE_NEW(name, GAN_ERROR_ILLEGAL_ARGUMENT);
        return GAN_FALSE;
    }
    MatchSetup m;
    if (!readSetup<kind>(sumo, states, count, m)) {
        TRACE_ADD(name, GAN_ERROR_FAILURE);
        return GAN_FALSE;
    }
    const int rowsPer = colour ? 3 : 1;
    const int n = blk->sampleCount * rowsPer;
    if (out && !gan_vec_set_size(out, size_t(n))) {
        TRACE_ADD(name, GAN_ERROR_FAILURE);
        return GAN_FALSE;
    }
    Gan_Matrix* Jm = (J && J[0] && !m.rotation) ? J[0] : nullptr;
    Gan_Matrix* Ji = (J && m.illum && J[1]) ? J[1] : nullptr;
    if (Jm && !gan_mat_fill_zero_q(Jm, size_t(n), m.dim)) {
        TRACE_ADD(name, GAN_ERROR_FAILURE);
        return GAN_FALSE;
    }
    if (Ji && !gan_mat_fill_zero_q(Ji, size_t(n), 2)) {
        TRACE_ADD(name, GAN_ERROR_FAILURE);
        return GAN_FALSE;
    }
    if (Jm && m.dim != kindColumns(kind)) {
        TRACE_NEW(name, GAN_ERROR_INCOMPATIBLE);
        return GAN_FALSE;
    }
    const MatchSink sink{out ? out->data : nullptr, Jm ? Jm->data : nullptr, 1, size_t(n),
                         Ji ? Ji->data : nullptr, 1, size_t(n)};
    const BlockView bv(blk);
    for (int i = blk->sampleCount - 1; i >= 0; --i)
        matchSample<kind, colour>(m, bv, blk->samples[2 * i], blk->samples[2 * i + 1], z->values.data, i * rowsPer,
                                  sink);
    return GAN_TRUE;
}

// One stream of grey samples for the kernel: blocks sharing the window, mask, zh and outside
// residual, whose rows follow one another from row `first`, their samples in parts[part, part + n).
struct GreyStream {
    const Gan_Image* window;
    const Gan_Image* mask;
    double outside;
    ptrdiff_t windowStep, maskStep;
    float zh;
    unsigned first;
    unsigned part;
    int partCount;
};

// A run's streams as kept in its plan: the head, then the streams, then the parts.
struct alignas(8) GreyPlanHead {
    unsigned kind, streams, parts;
};

// The streams of a run, found by a walk over the members' records or read from the run's plan.
struct GreyStreams {
    const GreyStream* stream;
    unsigned streams;
    const vexa::PixelGreyPart* parts;
};

// Asks for the observations' records, then their blocks' records, together: the rest of an
// iteration's work has evicted them, and one at a time each would wait on memory.
template <typename BlockAt>
void prefetchBlocks(unsigned count, BlockAt z)
{
    for (unsigned o = 0; o < count; ++o) __builtin_prefetch(&z(o)->user_data);
    for (unsigned o = 0; o < count; ++o) {
        const Sumo_Vector* zo = z(o);
        if (const char* p = zo ? static_cast<const char*>(zo->user_data) : nullptr) {
            __builtin_prefetch(p);
            __builtin_prefetch(p + sizeof(PixelBlock) - 1);
        }
    }
}

// Finds the streams of grey blocks 0..count (block o's measurement and PixelBlock in z(o)) laid out
// by offset, into the scratch vectors: consecutive blocks sharing the window, mask, zh and outside
// residual go to the kernel as one stream of samples (a block holds one to B x B), their rows one
// after another; blocks whose samples and measurements follow the previous block's in memory (the
// level's layout) join its part, so that the kernel reads the stream in place. False (nothing
// found) when a block is missing or its rows in offset are not one a sample. May throw
// std::bad_alloc.
template <typename BlockAt>
bool findGreyStreams(unsigned count, BlockAt z, const unsigned* offset, std::vector<GreyStream>& streams,
                     std::vector<vexa::PixelGreyPart>& parts)
{
    constexpr int kParts = 64;  // parts a kernel call takes
    prefetchBlocks(count, z);
    streams.clear();
    parts.clear();
    const Gan_Image* lastWindow = nullptr;
    const Gan_Image* lastMask = nullptr;
    ptrdiff_t windowStep = 0, maskStep = 0;
    GreyStream* s = nullptr;
    for (unsigned o = 0; o < count; ++o) {
        const Sumo_Vector* zo = z(o);
        const PixelBlock* blk = zo ? static_cast<const PixelBlock*>(zo->user_data) : nullptr;
        if (!blk || offset[o + 1] - offset[o] != unsigned(blk->sampleCount)) return false;
        const double* meas = blk->values ? blk->values : zo->values.data;
        if (s && blk->windowImage == s->window && blk->windowMask == s->mask && blk->zhf == s->zh &&
            blk->outsideResidual == s->outside) {
            vexa::PixelGreyPart& last = parts.back();
            if (blk->samples == last.samples + 2 * last.count && meas == last.meas + last.count) {
                last.count += blk->sampleCount;
                continue;
            }
            if (s->partCount < kParts) {
                parts.push_back(vexa::PixelGreyPart{blk->samples, blk->sampleCount, meas});
                ++s->partCount;
                continue;
            }
        }
        if (blk->windowImage != lastWindow) {
            lastWindow = blk->windowImage;
            windowStep = blk->windowStep ? blk->windowStep : vexa::pixelMatchRowStep(lastWindow);
        }
        if (blk->windowMask && blk->windowMask != lastMask) {
            lastMask = blk->windowMask;
            maskStep = blk->maskStep ? blk->maskStep : vexa::pixelMatchRowStep(lastMask);
        }
        streams.push_back(GreyStream{blk->windowImage, blk->windowMask, blk->outsideResidual, windowStep,
                                     blk->windowMask ? maskStep : 0, blk->zhf, offset[o], unsigned(parts.size()), 1});
        s = &streams.back();
        parts.push_back(vexa::PixelGreyPart{blk->samples, blk->sampleCount, meas});
    }
    return true;
}

// The streams a plan holds for this kind, or none.
GreyStreams planStreams(const Sumo_BatchPlan* plan, MatchKind kind)
{
    if (!plan || !plan->valid || plan->bytes < sizeof(GreyPlanHead)) return GreyStreams{nullptr, 0, nullptr};
    const auto* head = static_cast<const GreyPlanHead*>(plan->data);
    if (head->kind != unsigned(kind)) return GreyStreams{nullptr, 0, nullptr};
    const auto* stream = reinterpret_cast<const GreyStream*>(head + 1);
    return GreyStreams{stream, head->streams, reinterpret_cast<const vexa::PixelGreyPart*>(stream + head->streams)};
}

// Keeps the streams found in the plan (left invalid when it cannot grow: the next pass walks again).
GreyStreams keepStreams(Sumo_BatchPlan* plan, MatchKind kind, const std::vector<GreyStream>& streams,
                        const std::vector<vexa::PixelGreyPart>& parts)
{
    const GreyStreams found{streams.data(), unsigned(streams.size()), parts.data()};
    if (!plan) return found;
    plan->valid = false;
    const size_t bytes =
        sizeof(GreyPlanHead) + sizeof(GreyStream) * streams.size() + sizeof(vexa::PixelGreyPart) * parts.size();
    if (plan->bytes < bytes) {
        void* mem = std::realloc(plan->data, bytes);
        if (!mem) return found;
        plan->data = mem;
        plan->bytes = bytes;
    }
    auto* head = static_cast<GreyPlanHead*>(plan->data);
    *head = GreyPlanHead{unsigned(kind), unsigned(streams.size()), unsigned(parts.size())};
    auto* stream = reinterpret_cast<GreyStream*>(head + 1);
    std::copy(streams.begin(), streams.end(), stream);
    std::copy(parts.begin(), parts.end(), reinterpret_cast<vexa::PixelGreyPart*>(stream + streams.size()));
    plan->valid = true;
    return planStreams(plan, kind);
}

// The streams of grey blocks 0..count laid out by rows: the plan's when it holds them (plan: kept
// with the run, or null), else found by a walk into this thread's scratch (and kept in the plan).
// fits is false when the blocks do not fit the rows. May throw std::bad_alloc.
template <typename BlockAt>
GreyStreams greyStreams(MatchKind kind, unsigned count, BlockAt z, const Sumo_BatchRows* rows,
                        Sumo_BatchPlan* plan, bool& fits)
{
    fits = true;
    const GreyStreams kept = planStreams(plan, kind);
    if (kept.streams) return kept;
    thread_local std::vector<GreyStream> streams;
    thread_local std::vector<vexa::PixelGreyPart> parts;
    fits = findGreyStreams(count, z, rows->offset, streams, parts);
    if (!fits) return GreyStreams{nullptr, 0, nullptr};
    return keepStreams(plan, kind, streams, parts);
}

// The streams' rows by the kernel, laid out by rows.
void greyRows(MatchKind kind, const MatchSetup& m, const GreyStreams& found, const Sumo_BatchRows* rows,
              bool wantIllum, const double* chain = nullptr)
{
    vexa::PixelGreyBlock g;
    g.H = m.H;
    g.g = m.g;
    g.gain = m.gain;
    g.offset = m.offset;
    g.centred = m.rotation;
    g.jmStride = rows->stride[0];
    g.jiStride = rows->stride[1];
    g.chain = chain;
    for (unsigned k = 0; k < found.streams; ++k) {
        const GreyStream& s = found.stream[k];
        g.window = s.window;
        g.mask = s.mask;
        g.zh = s.zh;
        g.outside = s.outside;
        g.windowStep = s.windowStep;
        g.maskStep = s.maskStep;
        g.parts = found.parts + s.part;
        g.partCount = s.partCount;
        g.h = rows->h + s.first;
        g.jm = rows->J[0] ? rows->J[0] + size_t(s.first) * rows->stride[0] : nullptr;
        g.ji = wantIllum ? rows->J[1] + size_t(s.first) * rows->stride[1] : nullptr;
        vexa::pixelMatchGreyBlock(vexa::PixelMatchKind(kind), g);
    }
}

// The grey rows of blocks 0..count by their streams (kept in the rows' plan); false when the blocks
// do not fit the rows or memory runs out (the one-at-a-time path then serves).
template <typename BlockAt>
bool streamRows(MatchKind kind, const MatchSetup& m, unsigned count, BlockAt z, const Sumo_BatchRows* rows,
                bool wantIllum, const double* chain = nullptr)
{
    try {
        bool fits = false;
        const GreyStreams found = greyStreams(kind, count, z, rows, rows->plan, fits);
        if (!fits) return false;
        greyRows(kind, m, found, rows, wantIllum, chain);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Whether each observation's rows in offset are rowsPer a sample of its block z(o).
template <typename BlockAt>
bool blocksFit(unsigned count, BlockAt z, const unsigned* offset, int rowsPer)
{
    prefetchBlocks(count, z);
    for (unsigned o = 0; o < count; ++o) {
        const Sumo_Vector* zo = z(o);
        const PixelBlock* blk = zo ? static_cast<const PixelBlock*>(zo->user_data) : nullptr;
        if (!blk || offset[o + 1] - offset[o] != unsigned(blk->sampleCount * rowsPer)) return false;
    }
    return true;
}

// The batched form: one read of the states for the whole run, rows straight into the optimiser's
// row-major copies, every entry (outside samples and pad entries zero) written once.
template <MatchKind kind, bool colour>
Gan_Bool batchPixelMatch(Sumo* sumo, Sumo_Obs* const* obs, unsigned count, Sumo_BatchRows* rows)
{
    if (count == 0 || !rows) return GAN_FALSE;
    MatchSetup m;
    Sumo_StateVector* const* states = rows->states ? rows->states : obs[0]->states;
    const int stateCount = rows->states ? rows->stateCount : obs[0]->count;
    if (!readSetup<kind>(sumo, states, stateCount, m) || m.rotation) return GAN_FALSE;
    if (rows->J[0] && m.dim != kindColumns(kind)) return GAN_FALSE;
    const bool wantIllum = m.illum && rows->J[1];
    const int rowsPer = colour ? 3 : 1;
    const auto z = [&](unsigned o) { return &obs[o]->z; };
    if (!colour) {
        return streamRows(kind, m, count, z, rows, wantIllum) ? GAN_TRUE : GAN_FALSE;
    }
    if (!blocksFit(count, z, rows->offset, rowsPer)) return GAN_FALSE;
    for (unsigned o = 0; o < count; ++o) {
        const PixelBlock* blk = static_cast<const PixelBlock*>(obs[o]->z.user_data);
        const unsigned first = rows->offset[o];
        double* jm = rows->J[0] ? rows->J[0] + size_t(first) * rows->stride[0] : nullptr;
        double* ji = wantIllum ? rows->J[1] + size_t(first) * rows->stride[1] : nullptr;
        const double* meas = obs[o]->z.values.data;
        const size_t n = rows->offset[o + 1] - first;
        if (jm) std::memset(jm, 0, sizeof(double) * n * rows->stride[0]);
        if (ji) std::memset(ji, 0, sizeof(double) * n * rows->stride[1]);
        const MatchSink sink{rows->h + first, jm, rows->stride[0], 1, ji, rows->stride[1], 1};
        const BlockView bv(blk);
        for (int i = blk->sampleCount - 1; i >= 0; --i)
            matchSample<kind, colour>(m, bv, blk->samples[2 * i], blk->samples[2 * i + 1], meas, i * rowsPer, sink);
    }
    return GAN_TRUE;
}

}  // namespace

#define PIXEL_MATCH(fn, kind, colour)                                                                          \
    Gan_Bool fn(Sumo* sumo, Sumo_Workspace*, Sumo_StateVector** states, int count, Sumo_Vector* z, Gan_Vector* out, \
                Gan_Matrix** J, Gan_Matrix*)                                                                    \
    {                                                                                                           \
        return evalPixelMatch<kind, colour>(#fn, sumo, states, count, z, out, J);                              \
    }
PIXEL_MATCH(bPixelMatchAffineH, KIND_AFFINE, false)
PIXEL_MATCH(bPixelMatchProjH, KIND_PROJECTIVE, false)
PIXEL_MATCH(bPixelMatchTranslateH, KIND_TRANSLATION, false)
PIXEL_MATCH(bPixelMatchTransScaleH, KIND_TRANS_SCALE, false)
PIXEL_MATCH(bPixelMatchTransRotScaleH, KIND_TRANS_ROT_SCALE, false)
PIXEL_MATCH(bPixelMatchAffineRGBH, KIND_AFFINE, true)
PIXEL_MATCH(bPixelMatchProjRGBH, KIND_PROJECTIVE, true)
PIXEL_MATCH(bPixelMatchTranslateRGBH, KIND_TRANSLATION, true)
#undef PIXEL_MATCH

Sumo_BatchFunc pPixelMatchBatchFunction(Sumo_ObsFunc fn)
{
    if (fn == bPixelMatchAffineH) return batchPixelMatch<KIND_AFFINE, false>;
    if (fn == bPixelMatchProjH) return batchPixelMatch<KIND_PROJECTIVE, false>;
    if (fn == bPixelMatchTranslateH) return batchPixelMatch<KIND_TRANSLATION, false>;
    if (fn == bPixelMatchTransScaleH) return batchPixelMatch<KIND_TRANS_SCALE, false>;
    if (fn == bPixelMatchTransRotScaleH) return batchPixelMatch<KIND_TRANS_ROT_SCALE, false>;
    if (fn == bPixelMatchAffineRGBH) return batchPixelMatch<KIND_AFFINE, true>;
    if (fn == bPixelMatchProjRGBH) return batchPixelMatch<KIND_PROJECTIVE, true>;
    if (fn == bPixelMatchTranslateRGBH) return batchPixelMatch<KIND_TRANSLATION, true>;
    return pPixelMatchCamRotBatchFunction(fn);
}

namespace {

// at(o) is the o-th observation's measurement.
template <bool colour, typename BlockAt>
bool projectiveRows(Sumo* sumo, Sumo_StateVector* const* states, int count, BlockAt at, unsigned n,
                    Sumo_BatchRows* rows, const double* chain)
{
    MatchSetup m;
    if (!rows || (colour && chain) || !readSetup<KIND_PROJECTIVE>(sumo, states, count, m)) return false;
    if (rows->J[0] && rows->stride[0] < (chain ? 3 : kindColumns(KIND_PROJECTIVE))) return false;
    const bool wantIllum = m.illum && rows->J[1];
    if (wantIllum && rows->stride[1] < 2) return false;
    const int rowsPer = colour ? 3 : 1;
    if (!colour) {
        return streamRows(KIND_PROJECTIVE, m, n, at, rows, wantIllum, chain);
    }
    if (!blocksFit(n, at, rows->offset, rowsPer)) return false;
    const size_t total = rows->offset[n];
    if (rows->J[0]) std::memset(rows->J[0], 0, sizeof(double) * total * rows->stride[0]);
    if (wantIllum) std::memset(rows->J[1], 0, sizeof(double) * total * rows->stride[1]);
    for (unsigned o = 0; o < n; ++o) {
        const Sumo_Vector* z = at(o);
        const PixelBlock* blk = static_cast<const PixelBlock*>(z->user_data);
        const unsigned first = rows->offset[o];
        const MatchSink sink{rows->h + first,
                             rows->J[0] ? rows->J[0] + size_t(first) * rows->stride[0] : nullptr, rows->stride[0], 1,
                             wantIllum ? rows->J[1] + size_t(first) * rows->stride[1] : nullptr, rows->stride[1], 1};
        const BlockView bv(blk);
        for (int i = blk->sampleCount - 1; i >= 0; --i)
            matchSample<KIND_PROJECTIVE, colour>(m, bv, blk->samples[2 * i], blk->samples[2 * i + 1],
                                                 z->values.data, i * rowsPer, sink);
    }
    return true;
}

template <typename BlockAt>
Gan_Bool projectiveRowsOf(Sumo* sumo, Sumo_StateVector* const* states, int count, BlockAt at, unsigned n,
                          Gan_Bool colour, Sumo_BatchRows* rows, const double* chain)
{
    const bool ok = colour ? projectiveRows<true>(sumo, states, count, at, n, rows, chain)
                           : projectiveRows<false>(sumo, states, count, at, n, rows, chain);
    return ok ? GAN_TRUE : GAN_FALSE;
}

}  // namespace

Gan_Bool bPixelMatchProjectiveRows(Sumo* sumo, Sumo_StateVector* const* states, int count,
                                   const Sumo_Vector* const* z, unsigned n, Gan_Bool colour, Sumo_BatchRows* rows,
                                   const double* chain)
{
    if (!z) return GAN_FALSE;
    return projectiveRowsOf(sumo, states, count, [z](unsigned o) { return z[o]; }, n, colour, rows, chain);
}

Gan_Bool bPixelMatchProjectiveRows(Sumo* sumo, Sumo_Obs* const* obs, unsigned n, Gan_Bool colour, Sumo_BatchRows* rows,
                                   const double* chain)
{
    if (!obs || n == 0 || !obs[0] || !rows) return GAN_FALSE;
    Sumo_StateVector* const* states = rows->states ? rows->states : obs[0]->states;
    const int count = rows->states ? rows->stateCount : obs[0]->count;
    return projectiveRowsOf(sumo, states, count, [obs](unsigned o) { return &obs[o]->z; }, n, colour, rows, chain);
}

namespace {

// The residuals of a share of the blocks.
struct BlockResidualJob {
    Sumo* sumo;
    Sumo_Obs* const* observations;
    double* residuals;
    size_t begin, end;
    const unsigned char* known = nullptr;  // per block, when given: its residual is already in place
};

// Observations evaluated in one call of their batched function.
constexpr unsigned kResidualRun = 64;

bool residualBatchable(const Sumo_Obs* o)
{
    return o->batch_fn && (o->type == SUMO_OBS_H || o->type == SUMO_OBS_H_ROBUST) && o->diagonal_N &&
           o->N_diagonal && o->count >= 1 && o->count <= 2 && o->states && o->states[0];
}

bool sameResidualRun(const Sumo_Obs* a, const Sumo_Obs* b)
{
    if (!residualBatchable(b) || b->batch_fn != a->batch_fn || b->type != a->type || b->count != a->count)
        return false;
    for (int i = 0; i < a->count; ++i)
        if (b->states[i] != a->states[i]) return false;
    return true;
}

// v^T N v of n observations (N diagonal d, rows rows) from their measurements z and values h,
// v = z - h: each observation's sum in dSumoObsComputeResidual's order, the n chains of additions
// interleaved so that they overlap.
template <unsigned n>
void sumsOfRows(const double* const* z, const double* const* d, const double* const* h, const unsigned* rows,
                double* e)
{
    unsigned common = ~0u;
    double acc[n];
    for (unsigned j = 0; j < n; ++j) {
        common = std::min(common, rows[j]);
        acc[j] = 0.0;
    }
    for (unsigned i = 0; i < common; ++i)
        for (unsigned j = 0; j < n; ++j) {
            const double v = z[j][i] - h[j][i];
            acc[j] += v * (0.0 + d[j][i] * v);
        }
    for (unsigned j = 0; j < n; ++j) {
        for (unsigned i = common; i < rows[j]; ++i) {
            const double v = z[j][i] - h[j][i];
            acc[j] += v * (0.0 + d[j][i] * v);
        }
        e[j] = acc[j];
    }
}

// sumsOfRows with the records' own measurements and weights.
template <unsigned n>
void sumsOfValues(Sumo_Obs* const* o, const double* const* h, double* e)
{
    const double* z[n];
    const double* d[n];
    unsigned rows[n];
    for (unsigned j = 0; j < n; ++j) {
        rows[j] = unsigned(o[j]->z.values.rows);
        z[j] = o[j]->z.values.data;
        d[j] = o[j]->N_diagonal;
    }
    sumsOfRows<n>(z, d, h, rows, e);
}

// dSumoObsComputeResidual's value and outlier flag from the observation's sum e. False, with
// nothing changed, where the sum is not finite (as it is wherever a v is): the one-at-a-time call
// then gives (and reports) the value.
bool residualOfSum(int type, double a, double t, double c, double e, int* outlier, double* out)
{
    if (!std::isfinite(e)) return false;
    if (type == SUMO_OBS_H_ROBUST) {
        *outlier = e <= t ? 0 : 1;
        if (*outlier) e = e / a + c;
    }
    *out = e;
    return true;
}

bool residualOfSum(Sumo_Obs* o, double e, double* out)
{
    return residualOfSum(o->type, o->a, o->t, o->c, e, &o->outlier, out);
}

// The residuals of the band's runs whose values a batched evaluation at these state values kept
// (the finest level's elimination has just evaluated every run), marked in kept. A kept run's first
// observation is its newest, the block furthest on: the band is walked from its end. A value that is
// not finite is left to the evaluation.
void keptResiduals(BlockResidualJob* job, std::vector<unsigned char>& kept, Sumo_Obs** run, size_t* at)
{
    kept.assign(job->end - job->begin, 0);
    Sumo_Obs* const* obs = job->observations;
    if (job->known) {
        bool all = true;
        for (size_t b = job->begin; b < job->end; ++b) {
            kept[b - job->begin] = job->known[b];
            all = all && (job->known[b] || !obs[b]);
        }
        if (all) return;
    }
    for (size_t b = job->end; b-- > job->begin;) {
        const unsigned n = obs[b] ? uiSumoObsKeptRun(job->sumo, obs[b]) : 0u;
        if (n == 0 || n > kResidualRun) continue;
        unsigned m = 0;
        for (size_t c = b + 1; c-- > job->begin && m < n;)
            if (obs[c]) at[m] = c, run[m++] = obs[c];
        const double* h = m == n ? pSumoObsKeptValues(job->sumo, run, n) : nullptr;
        if (!h) continue;
        const double* hs[kResidualRun];
        for (unsigned i = 0; i < n; ++i) {
            hs[i] = h;
            h += run[i]->z.values.rows;
        }
        double sums[kResidualRun];
        unsigned i = 0;
        for (; i + 4 <= n; i += 4) sumsOfValues<4>(run + i, hs + i, sums + i);
        for (; i < n; ++i) sumsOfValues<1>(run + i, hs + i, sums + i);
        for (i = 0; i < n; ++i)
            if (residualOfSum(run[i], sums[i], &job->residuals[at[i]])) kept[at[i] - job->begin] = 1;
        b = at[n - 1];
    }
}

// Runs of consecutive observations with one batched function and the same states are evaluated in
// one call (their values only); the others, and those the call declines, one at a time.
Gan_Bool gbBlockResiduals(void* arg)
{
    BlockResidualJob* job = static_cast<BlockResidualJob*>(arg);
    Sumo_Workspace ws;
    bool formed = false;
    auto one = [&](size_t b) {
        if (!formed && !pWorkspaceForm(&ws)) return false;
        formed = true;
        job->residuals[b] = dSumoObsComputeResidual(job->sumo, &ws, job->observations[b]);
        return true;
    };
    thread_local std::vector<double> values;
    thread_local std::vector<unsigned char> kept;
    Sumo_Obs* run[kResidualRun];
    size_t at[kResidualRun];
    unsigned offset[kResidualRun + 1];
    bool ok = true;
    keptResiduals(job, kept, run, at);
    for (size_t b = job->begin; b < job->end && ok;) {
        Sumo_Obs* o = job->observations[b];
        if (!o || kept[b - job->begin]) {
            ++b;
            continue;
        }
        if (!residualBatchable(o)) {
            ok = one(b++);
            continue;
        }
        unsigned n = 0;
        offset[0] = 0;
        for (; b < job->end && n < kResidualRun; ++b) {
            Sumo_Obs* p = job->observations[b];
            if (!p || kept[b - job->begin]) continue;
            if (!sameResidualRun(o, p)) break;
            run[n] = p;
            at[n] = b;
            offset[n + 1] = offset[n] + unsigned(p->z.values.rows);
            ++n;
        }
        try {
            if (values.size() < offset[n]) values.resize(offset[n]);
        } catch (const std::bad_alloc&) {
            ok = false;
            break;
        }
        const unsigned d0 = unsigned(o->states[0]->x.values.rows);
        const unsigned d1 = o->count > 1 && o->states[1] ? unsigned(o->states[1]->x.values.rows) : 0u;
        Sumo_BatchRows rows{offset, values.data(), {nullptr, nullptr}, {(d0 + 1) & ~1u, (d1 + 1) & ~1u}};
        const bool batched = o->batch_fn(job->sumo, run, n, &rows) != GAN_FALSE;
        double sums[kResidualRun];
        const double* h[kResidualRun];
        if (batched) {
            for (unsigned i = 0; i < n; ++i) h[i] = values.data() + offset[i];
            unsigned i = 0;
            for (; i + 4 <= n; i += 4) sumsOfValues<4>(run + i, h + i, sums + i);
            for (; i < n; ++i) sumsOfValues<1>(run + i, h + i, sums + i);
        }
        for (unsigned i = 0; i < n && ok; ++i)
            if (!batched || !residualOfSum(run[i], sums[i], &job->residuals[at[i]])) ok = one(at[i]);
    }
    if (formed) vWorkspaceFree(&ws);
    return ok ? GAN_TRUE : GAN_FALSE;
}

}  // namespace

Gan_Bool bPixelBlockResiduals(Sumo* sumo, Sumo_Obs* const* observations, size_t n, double* residuals,
                              QuillonCallbackStruct* callbacks)
{
    static const char kName[] = "bPixelBlockResiduals";
    if (!sumo || (n && (!observations || !residuals))) {
        TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT);
        return GAN_FALSE;
    }
    // Shares of at least this many blocks: below that a hand-off costs more than it saves.
    constexpr size_t kPerJob = 256;
    const size_t T = std::max<size_t>(1, std::min<size_t>(vexa::threadCount(callbacks), n / kPerJob));
    const bool ok = runBands<BlockResidualJob>(
        callbacks, T, n, gbBlockResiduals,
        [&](size_t a, size_t e) { return BlockResidualJob{sumo, observations, residuals, a, e}; }, kName);
    if (!ok) TRACE_ADD(kName, GAN_ERROR_FAILURE);
    return ok ? GAN_TRUE : GAN_FALSE;
}

Gan_Bool bPixelMatchMatRead(const Sumo_StateVector* state, Gan_Matrix33* H)
{
    static const char kName[] = "bPixelMatchMatRead";
    if (!state || !H) {
        TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT);
        return GAN_FALSE;
    }
    const int t = state->x.type;
    if (t == SUMO_HOMOG33 || t == SUMO_HOMOG33_ROTATION) {
        if (!bSumoHomog33Read(state, &H->xx)) {
            TRACE_ADD(kName, GAN_ERROR_FAILURE);
            return GAN_FALSE;
        }
        return GAN_TRUE;
    }
    double A[6];
    if (!bSumoAffHomog33Read(state, A)) {
        TRACE_ADD(kName, GAN_ERROR_FAILURE);
        return GAN_FALSE;
    }
    *H = gan_mat33_fill_s(A[0], A[1], A[2], A[3], A[4], A[5], 0, 0, 1);
    return GAN_TRUE;
}

namespace {

// A band's blocks with samples, in block order, and their measurements: written from the back as
// the band walks its blocks last first, so that the list is [first, end) of the level's arrays, end
// the band's share of them (a place for each of its blocks), whose next share the next band's (not
// cleared: only the listed entries are written).
struct SampleList {
    int* found = nullptr;
    Sumo_ScaledObs* measurements = nullptr;
    size_t first = 0, end = 0;
    unsigned mostRows = 0;  // of the listed measurements
    long samples = 0;       // of the listed blocks
    bool finite = true;     // every listed measurement finite
};

struct PixelObservationJob {
    int firstColumn, columnEnd, firstRow, rowEnd;
    int blockSize, step, gridFlag, columns, rows;
    float gradientThreshold;
    Gan_Image* sourceImage;
    Gan_Image* sourceMask;
    TrackRegion* region;
    Gan_Image* windowImage;
    Gan_Image* windowMask;
    int model;
    double outlierDivisor, outlierThreshold;
    Gan_MemoryStack* ms;
    Sumo* sumo;
    Sumo_StateVector* motion;
    Sumo_StateVector* illumination;
    Sumo_Obs** observations;
    PixelBlock* blocks;
    float* samplePool;
    double zh;
    double tolerance;
    double* valuePool;  // B * B values a channel per block: the measurements of the samples
    ptrdiff_t windowStep = 0, maskStep = 0;  // pixelMatchRowStep of the window and its mask
    double outsideResidual = 0;
    SampleList* list = nullptr;  // the band's list, which the band fills
};

typedef Gan_Bool (*ObsFn)(Sumo*, Sumo_Workspace*, Sumo_StateVector**, int, Sumo_Vector*, Gan_Vector*, Gan_Matrix**,
                          Gan_Matrix*);

ObsFn greyFunction(int model)
{
    static const ObsFn table[6] = {bPixelMatchAffineH,        bPixelMatchProjH,       bPixelMatchTranslateH,
                                   bPixelMatchTransRotScaleH, bPixelMatchTransScaleH, bPixelMatchCamRotH};
    return model >= TRACK_MODEL_AFFINE && model <= TRACK_MODEL_CAMERA_ROTATION ? table[model] : nullptr;
}

ObsFn colourFunction(int model)
{
    static const ObsFn table[6] = {bPixelMatchAffineRGBH, bPixelMatchProjRGBH, bPixelMatchTranslateRGBH,
                                   nullptr,               nullptr,             bPixelMatchCamRotRGBH};
    return model >= TRACK_MODEL_AFFINE && model <= TRACK_MODEL_CAMERA_ROTATION ? table[model] : nullptr;
}

bool isPixelMatch(ObsFn fn)
{
    return fn == bPixelMatchAffineH || fn == bPixelMatchProjH || fn == bPixelMatchTranslateH ||
           fn == bPixelMatchTransScaleH || fn == bPixelMatchTransRotScaleH || fn == bPixelMatchAffineRGBH ||
           fn == bPixelMatchProjRGBH || fn == bPixelMatchTranslateRGBH || fn == bPixelMatchCamRotH ||
           fn == bPixelMatchCamRotRGBH;
}

Gan_Bool selectPixelMatch(Sumo_Obs* obs)
{
    return (obs->type == SUMO_OBS_H || obs->type == SUMO_OBS_H_ROBUST) && isPixelMatch(obs->fn);
}

// What the observations of one job's blocks are made with: the blocks with samples, in order.
struct PixelObservationBatch {
    PixelObservationJob* job;
    Sumo_BatchFunc batchFn;
    const int* blockIndex;
};

// The optimiser's record of one block's observation (the i-th of the batch): the block (whose
// other fields the sample search set) and the batched function. Runs on the thread that filled the
// record.
void createPixelObservation(void* user, unsigned i, Sumo_Obs* o)
{
    const PixelObservationBatch* batch = static_cast<const PixelObservationBatch*>(user);
    const int index = batch->blockIndex[i];
    o->z.user_data = &batch->job->blocks[index];
    batch->job->observations[index] = o;
    o->batch_fn = batch->batchFn;
}

// The source's format and the step are usable.
bool pixelJobValid(const PixelObservationJob* job)
{
    const Gan_Image* src = job->sourceImage;
    const Gan_ImageFormat f = src->format;
    if ((f != GAN_GREY_LEVEL_IMAGE && f != GAN_RGB_COLOUR_IMAGE && f != GAN_RGB_COLOUR_ALPHA_IMAGE) ||
        src->type != GAN_FLOAT)
        return false;
    return !(job->step > 2 && !job->gridFlag);
}

// The sample positions of the blocks in the job's rows: the pixels inside the mask, on the step's
// grid, with enough gradient. Each block is written by one job only. The blocks' samples and
// measurements follow one another from the job's first block's place on in the optimiser's list
// order (the last block first), so that a run of observations reads them as one stream; together
// they never reach past the job's last block's place. The blocks' fields the pixel match reads are
// set here, while the block is in this thread's cache, and the blocks with samples listed.
template <bool kThreshold, bool kColour>
void findPixelSamples(PixelObservationJob* job)
{
    const Gan_Image* src = job->sourceImage;
    constexpr bool colour = kColour;
    const int ch = kColour ? int(gan_image_format_channels(src->format)) : 1;
    const int W = int(src->width), H = int(src->height), B = job->blockSize;
    const Gan_Image* mask = job->sourceMask;
    auto in = [&](int x, int y) { return !mask || vexa::bitGet(mask, y, x); };
    auto val = [&](int x, int y, int k) { return static_cast<const float*>(src->row.v[y])[x * ch + k]; };
    constexpr int rowsPer = colour ? 3 : 1;
    const int s = job->step;
    const bool centred = job->model == TRACK_MODEL_CAMERA_ROTATION && !colour;
    const float shiftX = centred ? float(W / 2) : 0.0f, shiftY = centred ? float(H / 2) : 0.0f;
    const size_t firstPlace = size_t(job->firstColumn) + size_t(job->firstRow) * job->columns;
    float* sampleAt = job->samplePool + firstPlace * B * B * 2;
    double* const valueStart = job->valuePool + firstPlace * B * B * rowsPer;
    double* valueAt = valueStart;
    SampleList& list = *job->list;
    size_t listed = list.end;
    int most = 0;
    long kept = 0;
    PixelBlock proto{};
    proto.zh = job->zh;
    proto.zhf = float(job->zh);
    proto.windowImage = job->windowImage;
    proto.windowMask = job->windowMask;
    proto.outsideResidual = job->outsideResidual;
    proto.windowStep = job->windowStep;
    proto.maskStep = job->maskStep;
    const double perSample = job->outlierThreshold;
    for (int by = job->rowEnd - 1; by >= job->firstRow; --by) {
        const int y0 = by * B, y1 = std::min(y0 + B, H);
        for (int bx = job->columnEnd - 1; bx >= job->firstColumn; --bx) {
            const int index = bx + by * job->columns;
            double* z = valueAt;
            float* samples = sampleAt;
            int count = 0;
            job->observations[index] = nullptr;
            const int x0 = bx * B, x1 = std::min(x0 + B, W);
            for (int y = y0; y < y1; ++y) {
                // The step's grid in this row: every column, the checkerboard's, or every s-th of every s-th row.
                if (s > 2 && y % s) continue;
                const int first = s == 2 ? x0 + ((x0 + y) & 1) : s > 2 ? (x0 + s - 1) / s * s : x0;
                const int stride = s >= 2 ? s : 1;
                const uint32_t* maskRow = mask ? mask->row.b[y] : nullptr;
                const float* srcRow = static_cast<const float*>(src->row.v[y]);
                const float sy = float(y) + 0.5f - shiftY;
                for (int x = first; x < x1; x += stride) {
                    // Whether a pixel is kept follows the image and mask, which no branch predicts:
                    // the sample is written in any case, at the next place, and counted only if kept
                    // (the place is inside the block's share of the pools, which later samples reuse).
                    bool keep = !maskRow || ((maskRow[x >> 5] >> (x & 31)) & 1u);
                    if constexpr (kThreshold) {
                        if (!keep) continue;
                        // One-sided differences at the mask's and the image's edges.
                        auto diff = [&](int k, bool horizontal, bool& valid, bool& central) -> float {
                            const int n = horizontal ? W : H, p = horizontal ? x : y;
                            auto at = [&](int q) { return horizontal ? val(q, y, k) : val(x, q, k); };
                            auto inq = [&](int q) { return horizontal ? in(q, y) : in(x, q); };
                            valid = true;
                            central = false;
                            if (p == 0) {
                                if (n < 2 || !inq(1)) { valid = false; return 0; }
                                return at(1) - at(0);
                            }
                            if (p == n - 1) {
                                if (!inq(p - 1)) { valid = false; return 0; }
                                return at(p) - at(p - 1);
                            }
                            if (inq(p + 1)) {
                                if (inq(p - 1)) { central = true; return at(p + 1) - at(p - 1); }
                                return at(p + 1) - at(p);
                            }
                            if (!inq(p - 1)) { valid = false; return 0; }
                            return at(p) - at(p - 1);
                        };
                        float g2[2] = {0, 0};
                        bool valid = true;
                        for (int dir = 0; dir < 2 && valid; ++dir) {
                            float best = 0.0f;
                            bool central = false;
                            for (int k = 0; k < rowsPer && valid; ++k) {
                                const float d = diff(k, dir == 0, valid, central);
                                best = std::max(best, d * d);
                            }
                            g2[dir] = central ? best * (colour ? 0.5f : 0.25f) : best;
                        }
                        keep = valid & !(g2[0] + g2[1] < job->gradientThreshold);
                    }
                    samples[2 * count] = float(x) + 0.5f - shiftX;
                    samples[2 * count + 1] = sy;
                    double* zc = z + size_t(count) * rowsPer;
                    for (int k = 0; k < rowsPer; ++k) zc[k] = srcRow[x * ch + k];
                    count += int(keep);
                }
            }
            PixelBlock* blk = &job->blocks[index];
            *blk = proto;
            blk->samples = sampleAt;
            blk->values = valueAt;
            blk->sampleCount = count;
            most = std::max(most, count);
            kept += count;
            if (count) {
                --listed;
                list.found[listed] = index;
                list.measurements[listed] = Sumo_ScaledObs{valueAt, unsigned(count * rowsPer), double(count) * perSample};
            }
            sampleAt += 2 * size_t(count);
            valueAt += size_t(count) * rowsPer;
        }
    }
    list.first = listed;
    list.mostRows = unsigned(most * rowsPer);
    list.samples = kept;
    list.finite = vexa::allFinite(valueStart, size_t(valueAt - valueStart));
}

Gan_Bool gbFindPixelSamples(void* arg)
{
    PixelObservationJob* job = static_cast<PixelObservationJob*>(arg);
    const bool colour = job->sourceImage->format != GAN_GREY_LEVEL_IMAGE;
    if (job->gradientThreshold > 0.0f) colour ? findPixelSamples<true, true>(job) : findPixelSamples<true, false>(job);
    else colour ? findPixelSamples<false, true>(job) : findPixelSamples<false, false>(job);
    return GAN_TRUE;
}

// One observation per block with samples, in block order (the optimiser's list order), its
// measurement the pixels of the samples found, from the bands' lists in order. The optimiser fills
// the records on the pool; their measurements are the value pool's (which lives as long as the
// level's records and is not written after the samples are found), not copies, and were checked
// finite as the bands found them.
bool createPixelObservations(PixelObservationJob* job, std::vector<SampleList>& lists, QuillonCallbackStruct* callbacks)
{
    static const char kName[] = "gbBuildPixelObservations";
    const bool colour = job->sourceImage->format != GAN_GREY_LEVEL_IMAGE;
    unsigned mostRows = 0;
    for (const SampleList& l : lists) {
        if (!l.finite) {
            TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT);
            return false;
        }
        mostRows = std::max(mostRows, l.mostRows);
    }
    // The lists closed up towards the last one's end: a band whose every block has samples ends
    // where the next one's list begins, so that nothing moves in the common case.
    int* const found = lists[0].found;
    Sumo_ScaledObs* const measurements = lists[0].measurements;
    const size_t end = lists.back().end;
    size_t start = lists.back().first;
    for (size_t k = lists.size() - 1; k-- > 0;) {
        const SampleList& l = lists[k];
        const size_t count = l.end - l.first;
        if (l.end != start) {
            std::copy_backward(found + l.first, found + l.end, found + start);
            std::copy_backward(measurements + l.first, measurements + l.end, measurements + start);
        }
        start -= count;
    }
    const size_t total = end - start;
    if (total == 0) return true;
    auto** made = static_cast<Sumo_Obs**>(gan_ms_malloc(job->ms, sizeof(Sumo_Obs*) * total));
    if (!made) {
        TRACE_NEW(kName, GAN_ERROR_MALLOC_FAILED);
        return false;
    }
    const int* blockIndex = found + start;
    const ObsFn fn = colour ? colourFunction(job->model) : greyFunction(job->model);
    if (!fn || !job->motion) {
        TRACE_NEW("createPixelObservation", GAN_ERROR_ILLEGAL_ARGUMENT);
        return false;
    }
    Sumo_StateVector* states[2] = {job->motion, job->illumination};
    PixelObservationBatch batch{job, pPixelMatchBatchFunction(fn), blockIndex};
    const double info = 1.0 / (job->tolerance * job->tolerance);
    if (!bSumoObsHScaledMany(job->sumo, measurements + start, unsigned(total), info, fn, job->ms, states,
                             job->illumination ? 2 : 1, job->outlierDivisor, createPixelObservation, &batch, made,
                             callbacks, true, true, mostRows)) {
        TRACE_ADD(kName, GAN_ERROR_FAILURE);
        return false;
    }
    return true;
}

// The samples and each band's list of blocks with samples are found on the pool in bands of block
// rows (most of the per-pixel work); the observations are then made in block order, since they
// join the optimiser's list and memory stack. The lists are the level's (its memory stack's), one
// place per block, each band's share its blocks' places. The samples of the blocks with
// observations are counted in *samples.
bool buildPixelObservations(PixelObservationJob& job, long* samples, QuillonCallbackStruct* callbacks)
{
    static const char kName[] = "gbBuildPixelObservations";
    if (!pixelJobValid(&job)) {
        TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT);
        return false;
    }
    const int rowsPer = job.sourceImage->format != GAN_GREY_LEVEL_IMAGE ? 3 : 1;
    job.outsideResidual = job.tolerance * std::sqrt(std::max(0.0, job.outlierThreshold) / rowsPer);
    // Each block's records (the block, its list entry, its observation's place) cost about as much
    // as four of its pixels: by pixels alone, levels of one-pixel blocks would get too few bands.
    const size_t blocks = size_t(job.rowEnd - job.firstRow) * size_t(job.columnEnd - job.firstColumn);
    const size_t work = blocks * (size_t(job.blockSize) * size_t(job.blockSize) + 4);
    const unsigned n = trackBandCount(vexa::threadCount(callbacks), work, unsigned(job.rowEnd - job.firstRow),
                                      kTrackSamplePixelsPerBand);
    std::vector<PixelObservationJob> bands;
    std::vector<SampleList> lists;
    std::vector<void*> args;
    const int rows = job.rowEnd - job.firstRow;
    const size_t columns = size_t(job.columnEnd - job.firstColumn), places = size_t(rows) * columns;
    auto* found = static_cast<int*>(gan_ms_malloc(job.ms, sizeof(int) * std::max<size_t>(1, places)));
    auto* measurements =
        static_cast<Sumo_ScaledObs*>(gan_ms_malloc(job.ms, sizeof(Sumo_ScaledObs) * std::max<size_t>(1, places)));
    try {
        if (!found || !measurements) throw std::bad_alloc();
        bands.assign(n, job);
        lists.resize(n);
        args.resize(n);
        for (unsigned k = 0; k < n; ++k) {
            bands[k].firstRow = job.firstRow + int((unsigned long long)k * rows / n);
            bands[k].rowEnd = job.firstRow + int((unsigned long long)(k + 1) * rows / n);
            lists[k].found = found;
            lists[k].measurements = measurements;
            lists[k].first = lists[k].end = size_t(bands[k].rowEnd - job.firstRow) * columns;
            bands[k].list = &lists[k];
            args[k] = &bands[k];
        }
    } catch (const std::bad_alloc&) {
        TRACE_NEW(kName, GAN_ERROR_MALLOC_FAILED);
        return false;
    }
    if (!bTrackRunJobs(callbacks, int(n), gbFindPixelSamples, args.data())) {
        TRACE_ADD(kName, GAN_ERROR_FAILURE);
        return false;
    }
    *samples = 0;
    for (const SampleList& l : lists) *samples += l.samples;
    return createPixelObservations(&job, lists, callbacks);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Homography prior observations

namespace {

Gan_Bool priorFunction(const char* name, Sumo_StateVector** states, int count, Gan_Vector* out, Gan_Matrix** J)
{
    if (!states || count < 1 || !states[0]) {
        TRACE_NEW(name, GAN_ERROR_ILLEGAL_ARGUMENT);
        return GAN_FALSE;
    }
    const Gan_Vector& x = states[0]->x.values;
    if (out && !gan_vec_copy_q(&x, out)) {
        TRACE_ADD(name, GAN_ERROR_FAILURE);
        return GAN_FALSE;
    }
    if (J && J[0] && !gan_mat_ident_q(J[0], x.rows)) {
        TRACE_ADD(name, GAN_ERROR_FAILURE);
        return GAN_FALSE;
    }
    return GAN_TRUE;
}

#define PRIOR_FN(fn)                                                                                          \
    Gan_Bool fn(Sumo*, Sumo_Workspace*, Sumo_StateVector** states, int count, Sumo_Vector*, Gan_Vector* out, \
                Gan_Matrix** J, Gan_Matrix*)                                                                 \
    {                                                                                                        \
        return priorFunction(#fn, states, count, out, J);                                                    \
    }
PRIOR_FN(bAffineHomogH)
PRIOR_FN(bProjHomogH)
PRIOR_FN(bTranslateHomogH)
PRIOR_FN(bTransRotScaleHomogH)
PRIOR_FN(bTransScaleHomogH)
#undef PRIOR_FN

}  // namespace

Gan_Bool bHomogObs(Sumo* sumo, Sumo_Workspace* ws, Gan_MemoryStack* ms, Sumo_StateVector* state, int model,
                   const Gan_Matrix33* G, const Gan_SquMatrix* information)
{
    static const char kName[] = "bHomogObs";
    (void)ws;
    if (!sumo || !state || !G || !information) {
        TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT);
        return GAN_FALSE;
    }
    const double* g = &G->xx;
    double zv[9] = {};
    int n;
    ObsFn fn;
    switch (model) {
        case TRACK_MODEL_AFFINE: for (int i = 0; i < 6; ++i) zv[i] = g[i]; n = 6; fn = bAffineHomogH; break;
        case TRACK_MODEL_PROJECTIVE: n = 9; fn = bProjHomogH; break;
        case TRACK_MODEL_TRANSLATION: zv[0] = g[2]; zv[1] = g[5]; n = 2; fn = bTranslateHomogH; break;
        case TRACK_MODEL_TRANS_ROT_SCALE: zv[0] = (g[0] + g[4]) / 2; zv[1] = g[2]; zv[2] = (g[3] - g[1]) / 2; zv[3] = g[5]; n = 4; fn = bTransRotScaleHomogH; break;
        case TRACK_MODEL_TRANS_SCALE: zv[0] = (g[0] + g[4]) / 2; zv[1] = g[2]; zv[2] = g[5]; n = 3; fn = bTransScaleHomogH; break;
        default:
            TRACE_NEW(kName, GAN_ERROR_ILLEGAL_TYPE);
            return GAN_FALSE;
    }
    Gan_Vector z;
    gan_vec_form_gen(&z, size_t(n), zv, 9);
    if (!pSumoObsH(sumo, &z, information, fn, ms, &state, 1)) {
        TRACE_ADD(kName, GAN_ERROR_FAILURE);
        return GAN_FALSE;
    }
    return GAN_TRUE;
}

Gan_Bool bHomogPriorInformation(int model, const Gan_Matrix33* G, double w, double zh, double W, double Hh,
                                Gan_SquMatrix* information)
{
    static const char kName[] = "bAddHomogObs";
    if (!G || !information || w == 0.0) {
        TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT);
        return GAN_FALSE;
    }
    if (model < TRACK_MODEL_AFFINE || model > TRACK_MODEL_TRANS_SCALE) {
        TRACE_NEW(kName, GAN_ERROR_ILLEGAL_TYPE);
        return GAN_FALSE;
    }
    if (W == 0.0 || Hh == 0.0) {
        TRACE_NEW(kName, GAN_ERROR_DIVISION_BY_ZERO);
        return GAN_FALSE;
    }
    const double s0 = std::pow(0.5 / w, 2), s1 = std::pow(zh / W / w, 2), s2 = std::pow(zh / Hh / w, 2);
    auto diag = [&](std::initializer_list<double> d) {
        if (!gan_squmat_fill_zero_q(information, GAN_SYMMETRIC_MATRIX, d.size())) return false;
        size_t i = 0;
        for (double v : d) gan_squmat_set_el(information, i, i, v), ++i;
        return true;
    };
    bool ok = true;
    switch (model) {
        case TRACK_MODEL_AFFINE: ok = diag({s0, s0, s1, s0, s0, s2}); break;
        case TRACK_MODEL_TRANSLATION: ok = diag({s1, s2}); break;
        case TRACK_MODEL_TRANS_ROT_SCALE: ok = diag({s0, s1, s0, s2}); break;
        case TRACK_MODEL_TRANS_SCALE: ok = diag({s0, s1, s2}); break;
        case TRACK_MODEL_PROJECTIVE: {
            if (G->zz == 0.0) {
                TRACE_NEW(kName, GAN_ERROR_DIVISION_BY_ZERO);
                return GAN_FALSE;
            }
            Gan_Matrix33 Q;
            gan_mat33_scale_q(G, 1.0 / G->zz, &Q);
            const double* q = &Q.xx;
            const double m = std::min(std::fabs(q[0]) * W + std::fabs(q[1]) * Hh, std::fabs(q[3]) * W + std::fabs(q[4]) * Hh);
            const double t = std::pow(0.25 * m / w / zh, 2);
            const double wt[8] = {s0, s0, s1, s0, s0, s2, t, t};
            ok = gan_squmat_fill_zero_q(information, GAN_SYMMETRIC_MATRIX, 9) != nullptr;
            double e88 = 0.0;
            for (int j = 0; j < 8 && ok; ++j) {
                gan_squmat_set_el(information, j, j, wt[j]);
                gan_squmat_set_el(information, 8, j, -wt[j] * q[j]);
                e88 += wt[j] * q[j] * q[j];
            }
            if (ok) {
                gan_squmat_set_el(information, 8, 8, e88);
                const double f2 = std::pow(gan_mat33_Fnorm_s(&Q), 2);
                ok = gan_squmat_scale_q(information, f2, information) != nullptr;
            }
            break;
        }
    }
    if (!ok) {
        TRACE_ADD(kName, GAN_ERROR_FAILURE);
        return GAN_FALSE;
    }
    return GAN_TRUE;
}

// ---------------------------------------------------------------------------------------------
// One level and the pyramid

namespace {

// The memory of one level's problem: its memory stack and the images its regions' smoothed source
// and window are written to. The calling thread keeps both between levels and calls: a level of a
// large region takes tens of megabytes of records, whose blocks (and pages) are then reused instead
// of allocated and faulted in again, and the images would otherwise grow from level to level (each
// growth a fresh zeroed block). A stack that grew past kKeptBytes, or one already in use on this
// thread, lives for the level only (its images are then the regions' buffers); images past
// kKeptBytes are let go after the level.
class LevelMemory {
public:
    LevelMemory()
    {
        if (!t_kept.busy && t_kept.formed) {
            gan_memory_stack_clean(&t_kept.ms);
            t_kept.busy = true;
            stack = &t_kept.ms;
        } else if (!t_kept.busy && gan_memory_stack_form(&t_kept.ms, kBlocks, kBlockBytes)) {
            t_kept.formed = t_kept.busy = true;
            stack = &t_kept.ms;
        } else if (gan_memory_stack_form(&m_own, kBlocks, kBlockBytes)) {
            stack = &m_own;
        }
    }
    ~LevelMemory()
    {
        if (stack == &m_own) {
            gan_memory_stack_free(&m_own);
        } else if (stack) {
            t_kept.busy = false;
            size_t bytes = 0;
            for (unsigned b = 0; b < t_kept.ms.nblocks; ++b) bytes += t_kept.ms.block_bytes[b];
            if (bytes > kKeptBytes) {
                gan_memory_stack_free(&t_kept.ms);
                t_kept.formed = false;
            }
            bytes = 0;
            for (const Gan_Image* i : t_kept.images) bytes += i->pix_data_size;
            if (bytes > kKeptBytes) t_kept.freeImages();
        }
    }
    LevelMemory(const LevelMemory&) = delete;
    LevelMemory& operator=(const LevelMemory&) = delete;

    // The i-th kept image, or null (the caller's buffer then).
    Gan_Image* image(size_t i)
    {
        if (stack != &t_kept.ms) return nullptr;
        try {
            while (t_kept.images.size() <= i) {
                Gan_Image* img = gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 0, 0);
                if (!img) return nullptr;
                t_kept.images.push_back(img);
            }
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        return t_kept.images[i];
    }

    Gan_MemoryStack* stack = nullptr;

private:
    static constexpr unsigned kBlocks = 1000;
    static constexpr size_t kBlockBytes = 1000000;
    static constexpr size_t kKeptBytes = 64 * kBlockBytes;
    struct Kept {
        Gan_MemoryStack ms{};
        std::vector<Gan_Image*> images;
        bool formed = false, busy = false;
        void freeImages()
        {
            for (Gan_Image* i : images) gan_image_free(i);
            images.clear();
        }
        ~Kept()
        {
            freeImages();
            if (formed) gan_memory_stack_free(&ms);
        }
    };
    static thread_local Kept t_kept;
    Gan_MemoryStack m_own{};
};

thread_local LevelMemory::Kept LevelMemory::t_kept;

struct RegionLevel {
    TrackRegion* region;
    Gan_Camera savedCamera;
    Gan_Image* smoothedSource = nullptr;
    Gan_Image* smoothedWindow = nullptr;
    Gan_Image* sourceBuffer = nullptr;  // where they are written: the level memory's or the region's
    Gan_Image* windowBuffer = nullptr;
    Sumo_StateVector* illumination = nullptr;
    std::vector<Sumo_Obs*> observations;
    PixelBlock* blocks = nullptr;  // per block: from the level's memory stack, set as samples are found
    float* samples = nullptr;
    long sampleCount = 0;  // of the blocks with observations
    int columns = 0, rows = 0;
};

void divideCamera(Gan_Camera* c, double s)
{
    c->fx /= s;
    c->fy /= s;
    c->x0 /= s;
    c->y0 /= s;
    c->zh /= s;
}

bool exactForm(int model, const Gan_Matrix33& H)
{
    switch (model) {
        case TRACK_MODEL_AFFINE: return H.zx == 0.0 && H.zy == 0.0 && H.zz != 0.0;
        case TRACK_MODEL_TRANSLATION: return H.xx == 1.0 && H.xy == 0.0 && H.yx == 0.0 && H.yy == 1.0 && H.zx == 0.0 && H.zy == 0.0 && H.zz == 1.0;
        case TRACK_MODEL_TRANS_ROT_SCALE: return H.zx == 0.0 && H.zy == 0.0 && H.zz != 0.0 && H.xx == H.yy && H.xy == -H.yx;
        case TRACK_MODEL_TRANS_SCALE: return H.zx == 0.0 && H.zy == 0.0 && H.zz != 0.0 && H.xx == H.yy && H.xy == 0.0 && H.yx == 0.0;
        default: return true;
    }
}

bool initMotion(Sumo* sumo, Sumo_Workspace* ws, TrackRegion* region, Sumo_StateVector* state)
{
    static const char kName[] = "bMotionInit";
    Gan_Matrix33& H = region->homography;
    const int model = region->trackingModel;
    if (model < TRACK_MODEL_AFFINE || model > TRACK_MODEL_CAMERA_ROTATION) {
        TRACE_NEW(kName, GAN_ERROR_ILLEGAL_TYPE);
        return false;
    }
    if (!exactForm(model, H)) {
        TRACE_NEW(kName, GAN_ERROR_INCOMPATIBLE);
        return false;
    }
    bool ok;
    const double b = H.zz;
    const double A[6] = {H.xx / b, H.xy / b, H.xz / b, H.yx / b, H.yy / b, H.yz / b};
    switch (model) {
        case TRACK_MODEL_AFFINE: ok = bSumoAffHomog33Init(sumo, state, A); break;
        case TRACK_MODEL_PROJECTIVE: ok = bSumoHomog33Init(sumo, ws, state, &H.xx, 1); break;
        case TRACK_MODEL_TRANSLATION: {
            const double T[6] = {1, 0, H.xz, 0, 1, H.yz};
            ok = bSumoAffHomog33InitTranslation(sumo, state, T);
            break;
        }
        case TRACK_MODEL_TRANS_ROT_SCALE: ok = bSumoAffHomog33InitTransRotScale(sumo, state, A); break;
        case TRACK_MODEL_TRANS_SCALE: ok = bSumoAffHomog33InitTransScale(sumo, state, A); break;
        default: {
            H = gan_mat33_ident_s();
            ok = bSumoHomog33Init(sumo, ws, state, &H.xx, 5);
            if (ok) state->step = 1e-6;
            break;
        }
    }
    if (!ok) TRACE_ADD(kName, GAN_ERROR_FAILURE);
    return ok;
}

void releaseLevel(std::vector<RegionLevel>& rl)
{
    for (RegionLevel& r : rl) {
        r.region->camera = r.savedCamera;
        r.region->motionState = nullptr;
        if (r.smoothedSource && r.smoothedSource != r.sourceBuffer) gan_image_free(r.smoothedSource);
        if (r.smoothedWindow && r.smoothedWindow != r.windowBuffer) gan_image_free(r.smoothedWindow);
        r.smoothedSource = r.smoothedWindow = nullptr;
    }
}

// The problem of one pyramid level: the optimiser, its workspace and memory, and the regions' parts.
struct LevelProblem {
    Track* track;
    int L;
    QuillonCallbackStruct* callbacks;
    Gan_MemoryStack* ms;
    Sumo* sumo;
    Sumo_Workspace* ws;
    // Where a step failed: the function the trace names and the code.
    const char* failName;
    int failCode = GAN_ERROR_FAILURE;

    bool fail(const char* name = nullptr, int code = GAN_ERROR_FAILURE)
    {
        if (name) failName = name;
        failCode = code;
        return false;
    }
};

// The region's motion state, with its stored information and (but for the camera-rotation model,
// which has none) the level-start prior as homography observations.
bool addMotionState(LevelProblem& lp, TrackRegion* region)
{
    Sumo* sumo = lp.sumo;
    Sumo_StateVector* motion = pSumoStateVectorNew(sumo, sumo->root, 9, lp.ms, lp.callbacks);
    if (!motion) return lp.fail();
    region->motionState = motion;
    if (!initMotion(sumo, lp.ws, region, motion)) return lp.fail();
    const int model = region->trackingModel;
    if (region->hasInformation &&
        !bHomogObs(sumo, lp.ws, lp.ms, motion, model, &region->homography, &region->information))
        return lp.fail();
    if (region->homographyPriorScale == 0.0 || model == TRACK_MODEL_CAMERA_ROTATION) return true;
    const Gan_Image* ref = region->referencePyramid[lp.L].img;
    if (ref->width == 0 && ref->height == 0) return true;
    Gan_SquMatrix info;
    gan_symmat_form_gen(&info, 0, nullptr, 45);
    const bool good = bHomogPriorInformation(model, &region->homography, region->homographyPriorScale,
                                             region->camera.zh, ref->width, ref->height, &info) &&
                      bHomogObs(sumo, lp.ws, lp.ms, motion, model, &region->homography, &info);
    gan_squmat_free(&info);
    return good || lp.fail("bAddHomogObs");
}

// The illumination state (gain, offset) on a branch below the motion state.
bool addIllumination(LevelProblem& lp, RegionLevel& r)
{
    TrackRegion* region = r.region;
    Sumo_Branch* branch = pSumoBranchNewFromState(lp.sumo, region->motionState);
    Sumo_StateVector* illum = branch ? pSumoStateVectorNew(lp.sumo, branch, 2, lp.ms, lp.callbacks) : nullptr;
    if (!illum || !gan_vec_set_size(&illum->x.values, 2)) return lp.fail("bIllumInit");
    illum->x.values.data[0] = region->illumination[0];
    illum->x.values.data[1] = region->illumination[1];
    if (!bSumoStateVectorInit(lp.sumo, illum, nullptr)) return lp.fail("bIllumInit");
    r.illumination = illum;
    return true;
}

// The level's smoothed source and window, and one pixel-match observation per block of pixels
// with enough gradient (the pixel step thinned to a grid at coarse spacings).
bool addPixelObservations(LevelProblem& lp, RegionLevel& r)
{
    TrackRegion* region = r.region;
    const int L = lp.L;
    int p = region->pixelStep >> L;
    if (p == 0) p = 1;
    int step, grid;
    if (p <= 2) {
        step = p;
        grid = p == 1 ? 1 : 0;
    } else {
        step = int(std::sqrt(p + 0.01));
        grid = 1;
    }
    Gan_ImagePyramid& sp = region->sourcePyramid[L];
    Gan_ImagePyramid& wp = region->windowPyramid[L];
    // Both images' bands in one hand-off to the pool.
    SmoothRequest source{sp.img, sp.mask, region->smoothingPasses, r.sourceBuffer, lp.track->workImage};
    SmoothRequest window{wp.img, wp.mask, region->smoothingPasses, r.windowBuffer, lp.track->workImage};
    SmoothRequest* both[2] = {&source, &window};
    if (!bSmoothImages(both, 2, lp.callbacks)) return lp.fail();
    r.smoothedSource = source.result;
    r.smoothedWindow = window.result;
    if (r.smoothedWindow->type != GAN_FLOAT || r.smoothedSource->type != GAN_FLOAT)
        return lp.fail(nullptr, GAN_ERROR_ILLEGAL_IMAGE_TYPE);
    const int B = std::max(1, region->blockSize >> L);
    const int W = int(r.smoothedSource->width), H = int(r.smoothedSource->height);
    r.columns = (W + B - 1) / B;
    r.rows = (H + B - 1) / B;
    try {
        r.observations.assign(size_t(r.columns) * r.rows, nullptr);
    } catch (const std::bad_alloc&) {
        return lp.fail(nullptr, GAN_ERROR_MALLOC_FAILED);
    }
    if (W < 2 || H < 2) return true;
    // The blocks, their samples and values are written as the samples are found and read only for
    // blocks with samples: they need no clearing, and the kept stack spares their page faults.
    const int rowsPer = r.smoothedSource->format != GAN_GREY_LEVEL_IMAGE ? 3 : 1;
    const size_t blocks = size_t(r.columns) * r.rows, values = blocks * B * B * rowsPer;
    r.blocks = static_cast<PixelBlock*>(gan_ms_malloc(lp.ms, sizeof(PixelBlock) * blocks));
    r.samples = static_cast<float*>(gan_ms_malloc(lp.ms, sizeof(float) * blocks * B * B * 2));
    auto* valuePool = static_cast<double*>(gan_ms_malloc(lp.ms, sizeof(double) * values));
    if (!r.blocks || !r.samples || !valuePool) return lp.fail(nullptr, GAN_ERROR_MALLOC_FAILED);
    const float g = float(region->gradientThreshold);
    PixelObservationJob job{0, r.columns, 0, r.rows, B, step, grid, r.columns, r.rows, g * g,
                            r.smoothedSource, sp.mask, region, r.smoothedWindow, wp.mask, region->trackingModel,
                            region->outlierScale * region->outlierScale, region->outlierThreshold, lp.ms, lp.sumo,
                            region->motionState, r.illumination, r.observations.data(), r.blocks, r.samples,
                            region->camera.zh, region->tolerance, valuePool};
    job.windowStep = vexa::pixelMatchRowStep(r.smoothedWindow);
    job.maskStep = wp.mask ? vexa::pixelMatchRowStep(wp.mask) : 0;
    if (!buildPixelObservations(job, &r.sampleCount, lp.callbacks)) return lp.fail("bSumoBuildPixelObservations");
    return true;
}

// The homography's free scale fixed: unit Frobenius norm (projective) or unit determinant
// (camera rotation).
void normaliseHomographyScale(TrackRegion* region)
{
    if (region->trackingModel == TRACK_MODEL_PROJECTIVE) {
        const double f = gan_mat33_Fnorm_s(&region->homography);
        if (f != 0.0) gan_mat33_scale_q(&region->homography, 1.0 / f, &region->homography);
    } else if (region->trackingModel == TRACK_MODEL_CAMERA_ROTATION) {
        const double d = std::cbrt(gan_mat33_det_s(&region->homography));
        if (d != 0.0) gan_mat33_scale_q(&region->homography, 1.0 / d, &region->homography);
    }
}

// A coarse level whose regions have fewer samples than this many per parameter (the motion
// state's and the illumination's) cannot pin their motion down: a fit over so few pixels follows
// their noise, which a projective state does with its spare freedom (seen as a wildly tilted
// homography the finer levels cannot undo). Such a level keeps its start and leaves the work to the
// finer ones, which sample the same region more densely.
constexpr int kMinSamplesPerParameter = 4;

bool underSampled(const RegionLevel& r)
{
    const long parameters = long(r.region->motionState->x.values.rows) + 2;
    return r.sampleCount < kMinSamplesPerParameter * parameters;
}

enum class LevelRun { Converged, Cancelled, Failed };

// Levenberg-Marquardt iterations until the improvement (or, after a rejected step, the residual)
// falls below 0.01, with progress per iteration.
LevelRun iterateLevel(LevelProblem& lp, int iterations, TrackProgress* progress, double lambda, double factor)
{
    Sumo* sumo = lp.sumo;
    QuillonCallbackStruct* callbacks = lp.callbacks;
    int first = 0, last = -1;
    if (!bSumoCreateOffdiagBlocksBranch(sumo, sumo->root, &first, &last)) return LevelRun::Failed;
    double lam = lambda;
    for (int it = 0; it < iterations; ++it) {
        int accepted = 0;
        double improvement = 0.0;
        if (!bSumoLevMarqIterationBranchGen(sumo, sumo->root, nullptr, 1, 1, first, lam, last, &accepted, &improvement,
                                            callbacks))
            return LevelRun::Failed;
        bool stop;
        if (accepted) {
            stop = improvement < 0.01;
            lam *= factor;
        } else {
            stop = sumo->residual < 0.01;
            lam /= factor;
        }
        if (progress && callbacks)
            vTrackProgressAdd(progress, callbacks->progress, callbacks->reporter,
                              lp.track->progressWeight * 0.6 / std::pow(3.0, lp.L));
        if (vexa::cancelRequested(callbacks)) return LevelRun::Cancelled;
        if (stop) break;
    }
    return LevelRun::Converged;
}

// What the finest level's statistics take of each block, per region: its residual (and outlier
// flag), its pixels and kind (0: no observation, 1: inlying, 2: outlying). Those of each run whose
// values the elimination kept are taken as it folds the run in, while its data is in the thread's
// cache; the statistics' jobs find the rest.
enum : unsigned char { kResidualKnown = 1, kKindKnown = 2 };

struct BlockFigures {
    std::vector<double> residuals, pixels;
    std::vector<unsigned char> kind, known;  // known: kResidualKnown, with kKindKnown when set
    bool colour = false;                      // three rows a pixel
};

// A block's pixels from its measurement's rows.
double blockPixels(unsigned rows, bool colour) { return double(rows) / (colour ? 3.0 : 1.0); }

struct FinishResiduals {
    const std::vector<RegionLevel>* rl;
    std::vector<BlockFigures> regions;

    bool prepare()
    {
        try {
            regions.resize(rl->size());
            for (size_t k = 0; k < rl->size(); ++k) {
                const RegionLevel& r = (*rl)[k];
                const size_t n = r.observations.size();
                BlockFigures& f = regions[k];
                f.residuals.assign(n, 0.0);
                f.pixels.assign(n, 0.0);
                f.kind.assign(n, 0);
                f.known.assign(n, 0);
                f.colour = r.region->sourcePyramid[0].img->format != GAN_GREY_LEVEL_IMAGE;
            }
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
};

// The block of observation o of region r, searched for below block `below` first (a run's members
// are blocks further back, one after another, and the records are cold); r's block count where o is
// none of r's.
size_t blockOf(const RegionLevel& r, const Sumo_Obs* o, size_t below)
{
    const size_t n = r.observations.size();
    size_t b = std::min(below, n);
    while (b > 0 && !r.observations[b - 1]) --b;
    if (b > 0 && r.observations[b - 1] == o) return b - 1;
    const uintptr_t place = uintptr_t(o->z.user_data) - uintptr_t(r.blocks);
    b = place / sizeof(PixelBlock);
    return place % sizeof(PixelBlock) == 0 && b < n && r.observations[b] == o ? b : n;
}

// A run's residuals and outlier flags as keptResiduals finds them, from the same values and the
// run's copies of its members' data. A run that is not all of one region's blocks is left to the
// statistics' jobs.
void residualsOfEliminatedRun(void* user, Sumo_Obs* const* run, unsigned n, const Sumo_RunValues* values)
{
    FinishResiduals& all = *static_cast<FinishResiduals*>(user);
    if (n > kResidualRun) return;
    size_t k = 0;
    while (k < all.rl->size() && (*all.rl)[k].region->motionState != values->states[0]) ++k;
    if (k == all.rl->size()) return;
    const RegionLevel& r = (*all.rl)[k];
    BlockFigures& f = all.regions[k];
    size_t at[kResidualRun];
    const double *h[kResidualRun], *z[kResidualRun], *d[kResidualRun];
    unsigned rows[kResidualRun];
    for (unsigned i = 0; i < n; ++i) {
        at[i] = blockOf(r, run[i], i ? at[i - 1] : 0);
        if (at[i] == r.observations.size()) return;
        const unsigned first = values->offset[i];
        rows[i] = values->offset[i + 1] - first;
        h[i] = values->h + first;
        z[i] = values->z + first;
        d[i] = values->d + first;
    }
    double sums[kResidualRun];
    unsigned i = 0;
    for (; i + 4 <= n; i += 4) sumsOfRows<4>(z + i, d + i, h + i, rows + i, sums + i);
    for (; i < n; ++i) sumsOfRows<1>(z + i, d + i, h + i, rows + i, sums + i);
    // A robust member's flag is the one written here; another's is its record's, left to the job.
    const bool robust = values->type == SUMO_OBS_H_ROBUST;
    for (i = 0; i < n; ++i) {
        const size_t b = at[i];
        const double* c = values->robust + 3 * i;
        int outlier = 0;
        if (!residualOfSum(values->type, c[0], c[1], c[2], sums[i], &outlier, &f.residuals[b])) continue;
        if (robust) run[i]->outlier = outlier;
        f.known[b] = kResidualKnown;
        if (!robust) continue;
        f.known[b] |= kKindKnown;
        f.pixels[b] = blockPixels(rows[i], f.colour);
        f.kind[b] = outlier ? 2 : 1;
    }
}

// Blocks [begin, end) of a region: the residuals (and outlier flags) not known yet, then each
// inlying block's samples set in the inlier mask, and per block its pixels and kind where not known
// (0: no observation, 1: inlying, 2: outlying) for the statistics.
struct InlierMaskJob {
    const RegionLevel* r;
    Gan_BitWord* const* rows;
    int width, height;
    float shiftX, shiftY;
    bool colour;
    bool shared;  // other jobs set bits of the same mask at once
    double* pixels;
    unsigned char* kind;
    size_t begin, end;
    BlockResidualJob residuals;  // of the same blocks, with what is known of them
};

Gan_Bool gbInlierMask(void* arg)
{
    InlierMaskJob* job = static_cast<InlierMaskJob*>(arg);
    if (!gbBlockResiduals(&job->residuals)) return GAN_FALSE;
    const unsigned char* known = job->residuals.known;
    const RegionLevel& r = *job->r;
    const int width = job->width, height = job->height;
    const float shiftX = job->shiftX, shiftY = job->shiftY;
    Gan_BitWord* const* inlierRows = job->rows;
    // A block's samples mostly share mask words: their bits are gathered in a register and the
    // word written when the next sample's is another (one read-modify-write after another on the
    // same word would wait for each other). Jobs meet on the words of their blocks' borders.
    Gan_BitWord* word = nullptr;
    Gan_BitWord bits = 0;
    auto flush = [&] {
        if (!word) return;
        if (job->shared) __atomic_fetch_or(word, bits, __ATOMIC_RELAXED);
        else *word |= bits;
    };
    for (size_t b = job->begin; b < job->end; ++b) {
        const Sumo_Obs* o = r.observations[b];
        if (!o) {
            job->kind[b] = 0;
            continue;
        }
        if (!(known[b] & kKindKnown)) {
            job->pixels[b] = blockPixels(unsigned(o->z.values.rows), job->colour);
            job->kind[b] = o->outlier ? 2 : 1;
        }
        if (job->kind[b] != 1) continue;
        // The mask's rows and the block's count are read once: a store to a mask word could alias
        // the count, which the compiler would otherwise load again after every sample.
        const float* samples = r.blocks[b].samples;
        const int count = r.blocks[b].sampleCount;
        for (int i = 0; i < count; ++i) {
            const int x = int(samples[2 * i] + shiftX), y = int(samples[2 * i + 1] + shiftY);
            if (x < 0 || y < 0 || x >= width || y >= height) continue;
            Gan_BitWord* w = &inlierRows[y][x >> 5];
            if (w != word) {
                flush();
                word = w;
                bits = 0;
            }
            bits |= Gan_BitWord(1) << (x & 31);
        }
    }
    flush();
    return GAN_TRUE;
}

// At the finest level: the region's information, its inlier mask from the inlying blocks' samples,
// the RMS residual over inlying pixels and the outlier fraction, with the status they imply.
bool regionStatistics(LevelProblem& lp, RegionLevel& r, BlockFigures& figures)
{
    TrackRegion* region = r.region;
    if (!gan_squmat_copy_q(pSumoStateVectorInformation(region->motionState), &region->information)) return false;
    const Gan_Image* src = region->sourcePyramid[lp.L].img;
    if (region->inlierMask) gan_image_free(region->inlierMask);
    region->inlierMask = gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, src->height, src->width);
    if (!region->inlierMask) return false;
    region->inlierMask->offset_x = src->offset_x;
    region->inlierMask->offset_y = src->offset_y;
    const bool colour = figures.colour;
    const size_t n = r.observations.size();
    const std::vector<double>& residuals = figures.residuals;
    const std::vector<double>& pixels = figures.pixels;
    const std::vector<unsigned char>& kind = figures.kind;
    const bool centred = region->trackingModel == TRACK_MODEL_CAMERA_ROTATION && !colour;
    const float shiftX = centred ? float(src->width / 2) : 0;
    const float shiftY = centred ? float(src->height / 2) : 0;
    // The mask on the pool (each block's samples and record are cold), each job finding its blocks'
    // residuals not known yet first; the sums below in block order, as one thread adds them.
    constexpr size_t kBlocksPerJob = 512;
    const size_t T = trackBandCount(vexa::threadCount(lp.callbacks), n, unsigned(n), kBlocksPerJob);
    if (!runBands<InlierMaskJob>(lp.callbacks, T, n, gbInlierMask,
                                 [&](size_t a, size_t e) {
                                     return InlierMaskJob{&r,
                                                          region->inlierMask->row.b,
                                                          int(src->width),
                                                          int(src->height),
                                                          shiftX,
                                                          shiftY,
                                                          colour,
                                                          T > 1,
                                                          figures.pixels.data(),
                                                          figures.kind.data(),
                                                          a,
                                                          e,
                                                          BlockResidualJob{lp.sumo, r.observations.data(),
                                                                           figures.residuals.data(), a, e,
                                                                           figures.known.data()}};
                                 },
                                 "regionStatistics"))
        return false;
    double inliers = 0, outliers = 0, sum = 0;
    for (size_t b = 0; b < n; ++b) {
        if (kind[b] == 2) outliers += pixels[b];
        else if (kind[b] == 1) {
            inliers += pixels[b];
            sum += residuals[b];
        }
    }
    if (inliers > region->minInlierPixels) {
        region->rmsResidual = std::sqrt(sum / inliers);
    } else {
        region->status = TRACK_REGION_TOO_FEW_INLIERS;
        region->rmsResidual = DBL_MAX;
    }
    if (inliers + outliers > 0) {
        region->outlierFraction = outliers / (inliers + outliers);
        if (region->maxOutlierFraction != 0.0 && region->outlierFraction > region->maxOutlierFraction) {
            region->status = TRACK_REGION_FAILED;
            region->outlierFraction = DBL_MAX;
        }
    } else {
        region->outlierFraction = DBL_MAX;
    }
    return true;
}


}  // namespace

Gan_Bool bMatchImages(Track* track, int iterations, int L, QuillonCallbackStruct* callbacks, TrackProgress* progress,
                      double lambda, double factor)
{
    static const char kName[] = "bMatchImages";
    if (!track || L < 0 || L >= track->levels) {
        TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT);
        return GAN_FALSE;
    }
    const double s = double(1 << L);
    const int n = gan_list_get_size(track->regions);
    if (n == 0) return GAN_TRUE;
    LevelMemory memory;
    if (!memory.stack) {
        TRACE_ADD(kName, GAN_ERROR_FAILURE);
        return GAN_FALSE;
    }
    Gan_MemoryStack& ms = *memory.stack;
    Sumo sumo;
    Sumo_Workspace ws;
    if (!pSumoForm(&sumo, callbacks)) {
        TRACE_ADD(kName, GAN_ERROR_FAILURE);
        return GAN_FALSE;
    }
    if (!pWorkspaceForm(&ws)) {
        vSumoFree(&sumo, callbacks);
        TRACE_ADD(kName, GAN_ERROR_FAILURE);
        return GAN_FALSE;
    }
    Gan_Camera levelCamera = track->targetCamera;
    divideCamera(&levelCamera, s);
    double levelZh = levelCamera.zh;
    sumo.user_data = &levelZh;
    std::vector<RegionLevel> rl;
    for (Gan_List_Node* node = track->regions->head; node; node = node->next) {
        RegionLevel r;
        r.region = static_cast<TrackRegion*>(node->data);
        r.savedCamera = r.region->camera;
        const size_t k = 2 * rl.size();
        Gan_Image *source = memory.image(k), *window = source ? memory.image(k + 1) : nullptr;
        r.sourceBuffer = window ? source : r.region->correlationBuffer;
        r.windowBuffer = window ? window : r.region->templateBuffer;
        rl.push_back(std::move(r));
    }
    LevelProblem lp{track, L, callbacks, &ms, &sumo, &ws, kName};
    auto finish = [&](bool success) -> Gan_Bool {
        releaseLevel(rl);
        for (Gan_List_Node* node = track->constraintPoints->head; node; node = node->next)
            static_cast<ConstraintPoint*>(node->data)->state = nullptr;
        vWorkspaceFree(&ws);
        vSumoFree(&sumo, callbacks);
        if (!success) TRACE_ADD(lp.failName, lp.failCode);
        return success ? GAN_TRUE : GAN_FALSE;
    };
    for (RegionLevel& r : rl) {
        divideCamera(&r.region->camera, s);
        if (!addMotionState(lp, r.region) || !addIllumination(lp, r) || !addPixelObservations(lp, r))
            return finish(false);
        normaliseHomographyScale(r.region);
    }
    if (!bBuildConstraintPointObservations(track, &sumo, &ms, L, callbacks)) return finish(false);
    const bool coarse = L > track->finestLevel;
    const bool thin = coarse && std::all_of(rl.begin(), rl.end(), underSampled);
    const LevelRun run = iterateLevel(lp, thin ? 0 : iterations, progress, lambda, factor);
    if (run != LevelRun::Converged) return finish(run == LevelRun::Cancelled);
    for (RegionLevel& r : rl) {
        TrackRegion* region = r.region;
        if (!bPixelMatchMatRead(region->motionState, &region->homography)) return finish(false);
        gan_vec_set_size(&region->homographyVector, region->motionState->x.values.rows);
        region->illumination[0] = r.illumination->x.values.data[0];
        region->illumination[1] = r.illumination->x.values.data[1];
    }
    if (L == track->finestLevel) {
        FinishResiduals residuals{&rl, {}};
        if (!residuals.prepare() || !bSumoObsEliminateSelectedVisit(&sumo, &ws, selectPixelMatch, callbacks,
                                                                 residualsOfEliminatedRun, &residuals))
            return finish(false);
        for (size_t k = 0; k < rl.size(); ++k)
            if (!regionStatistics(lp, rl[k], residuals.regions[k])) return finish(false);
        bReadConstraintPoints(track);
    }
    return finish(true);
}

Gan_Bool bTrackHomogOptimise(Track* track, int iterations, QuillonCallbackStruct* callbacks, TrackProgress* progress,
                             double lambda, double factor)
{
    if (!track) {
        TRACE_NEW("bTrackHomogOptimise", GAN_ERROR_ILLEGAL_ARGUMENT);
        return GAN_FALSE;
    }
    for (int L = track->levels - 1; L >= track->finestLevel; --L) {
        if (!bMatchImages(track, iterations, L, callbacks, progress, lambda, factor)) {
            TRACE_ADD("bTrackHomogOptimise", GAN_ERROR_FAILURE);
            return GAN_FALSE;
        }
        if (vexa::cancelRequested(callbacks)) return GAN_TRUE;
    }
    // A camera-rotation state rotates centred coordinates (region centre to window centre); its
    // result goes back to the region-local frame so that the later frame changes apply to it.
    for (Gan_List_Node* node = track->regions->head; node; node = node->next) {
        TrackRegion* region = static_cast<TrackRegion*>(node->data);
        if (region->trackingModel != TRACK_MODEL_CAMERA_ROTATION) continue;
        const double zh = region->camera.zh;
        const Gan_Image* src = region->sourcePyramid[track->finestLevel].img;
        const Gan_Image* win = region->windowPyramid[track->finestLevel].img;
        const double s = double(1 << track->finestLevel);
        const Gan_Matrix33 Tw = gan_mat33_fill_s(1, 0, s * (win->width / 2) / zh, 0, 1, s * (win->height / 2) / zh, 0, 0, 1);
        const Gan_Matrix33 Ts =
            gan_mat33_fill_s(1, 0, -s * (src->width / 2) / zh, 0, 1, -s * (src->height / 2) / zh, 0, 0, 1);
        Gan_Matrix33 T = gan_mat33_rmultm33_s(&Tw, &region->homography);
        region->homography = gan_mat33_rmultm33_s(&T, &Ts);
    }
    return GAN_TRUE;
}
