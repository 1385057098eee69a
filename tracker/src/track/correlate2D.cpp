#include "track/correlate2D.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include <emmintrin.h>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "track/fourier_transform.h"
#include "track/homog_track.h"
#include "track/row_kernels.h"

static const char* const kFile = "track/correlate2D";

// Time of a transform element per pass against a vector group's term (measured: about 0.45 ns
// against 1.9 ns on one thread).
static const double kTransformCost = 0.25;
// Placement terms (one template pixel at one placement) a band of sums is given at least: about
// 60 microseconds of them.
static const double kTermsPerBand = double(1 << 19);

namespace {

// One template pixel that takes part: its position, weight, colour vector and that vector's
// squared length (the same at every search position, so summed once).
template <typename A, int C>
struct TemplatePixel {
    int column;
    A weight;
    A value[C];
    A norm2;
};

template <typename A>
void zeroBand(const CorrelationWindow* w, int channels)
{
    for (int r = w->firstRow; r < w->firstRow + w->rowCount; ++r) {
        A* row = vexa::row<A>(w->output, r);
        std::memset(row + size_t(w->firstColumn) * channels, 0, sizeof(A) * size_t(w->columnCount) * channels);
    }
}

// Four float lanes (the baseline target's vectors).
struct Lanes4 {
    using R = __m128;
    static constexpr int L = 4;
    [[gnu::always_inline]] static R zero() { return _mm_setzero_ps(); }
    [[gnu::always_inline]] static R set1(float v) { return _mm_set1_ps(v); }
    [[gnu::always_inline]] static R load(const float* p) { return _mm_loadu_ps(p); }
    [[gnu::always_inline]] static R add(R a, R b) { return _mm_add_ps(a, b); }
    [[gnu::always_inline]] static R mul(R a, R b) { return _mm_mul_ps(a, b); }
    // (sts / nT) / sqrt(sss), 0 where sss is 0.
    [[gnu::always_inline]] static void score(float* out, R sts, R sss, R nT)
    {
        const R v = _mm_div_ps(_mm_div_ps(sts, nT), _mm_sqrt_ps(sss));
        _mm_storeu_ps(out, _mm_andnot_ps(_mm_cmpeq_ps(sss, _mm_setzero_ps()), v));
    }
};

// The score of the placement at column c, one term at a time: rowAt(i) is the search row under
// template row i. The vector groups give each lane these same sums.
template <typename Rows>
float placementScore(Rows rowAt, int c, int th, const std::vector<TemplatePixel<float, 1>>& pixels,
                     const std::vector<size_t>& rowStart, float nT)
{
    float ssum = 0, tsum = 0;
    for (int i = 0; i < th; ++i) {
        const auto* srow = rowAt(i) + c;
        for (size_t q = rowStart[size_t(i)]; q < rowStart[size_t(i) + 1]; ++q) {
            const TemplatePixel<float, 1>& p = pixels[q];
            const float sv = float(srow[p.column]);
            float ts = 0, ss = 0;
            ts += p.value[0] * sv;
            ss += sv * sv;
            ssum += p.weight * ss;
            tsum += p.weight * ts;
        }
    }
    return ssum != 0 ? (tsum / nT) / std::sqrt(ssum) : 0.0f;
}

namespace lanes4 {
#include "track/correlate2D_rows.h"
}  // namespace lanes4

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
#define VEXA_CORRELATE_AVX2 1
#pragma GCC push_options
#pragma GCC target("avx2")
// Eight lanes doing each four-lane operation (no fused multiply-adds: AVX2 alone has none).
struct Lanes8 {
    using R = __m256;
    static constexpr int L = 8;
    [[gnu::always_inline]] static R zero() { return _mm256_setzero_ps(); }
    [[gnu::always_inline]] static R set1(float v) { return _mm256_set1_ps(v); }
    [[gnu::always_inline]] static R load(const float* p) { return _mm256_loadu_ps(p); }
    [[gnu::always_inline]] static R add(R a, R b) { return _mm256_add_ps(a, b); }
    [[gnu::always_inline]] static R mul(R a, R b) { return _mm256_mul_ps(a, b); }
    [[gnu::always_inline]] static void score(float* out, R sts, R sss, R nT)
    {
        const R v = _mm256_div_ps(_mm256_div_ps(sts, nT), _mm256_sqrt_ps(sss));
        _mm256_storeu_ps(out, _mm256_andnot_ps(_mm256_cmp_ps(sss, _mm256_setzero_ps(), _CMP_EQ_OQ), v));
    }
};

namespace lanes8 {
#include "track/correlate2D_rows.h"
}  // namespace lanes8

int rowScoresAvx2(const float* band, size_t sw, int c0, int c, int c1, int th,
                  const std::vector<TemplatePixel<float, 1>>& pixels, const std::vector<size_t>& rowStart,
                  bool weighted, float* out, float nT)
{
    return lanes8::rowScores<Lanes8>(band, sw, c0, c, c1, th, pixels, rowStart, weighted, out, nT);
}
#pragma GCC pop_options
#endif

// The unmasked-search score of one-channel images in float, in vectors of placements of a row (eight
// lanes where the processor has AVX2, four otherwise), each equal to the scalar score bit for bit.
// The band's search rows are converted to float once. False only when the row buffer cannot be had.
template <typename T, bool Weighted>
bool correlateGreyRows(const CorrelationWindow* w, const std::vector<TemplatePixel<float, 1>>& pixels,
                       const std::vector<size_t>& rowStart, float nT)
{
    QuillonCallbackStruct* cb = w->callbacks;
    const Gan_Image* search = w->searchImage;
    const int th = vexa::imgH(w->templateImage);
    const int sw = vexa::imgW(search);
    const int rows = w->rowCount + th - 1;
    if (w->rowCount <= 0 || w->columnCount <= 0) return true;
    std::vector<float> buffer;
    try {
        buffer.resize(size_t(rows) * size_t(sw));
    } catch (const std::bad_alloc&) {
        VEXA_TRACE_NEW("pgiImageCorrelate2D_gl", GAN_ERROR_MALLOC_FAILED, kFile);
        return false;
    }
    for (int i = 0; i < rows; ++i) {
        const T* src = vexa::row<T>(search, w->firstRow + i);
        float* dst = buffer.data() + size_t(i) * size_t(sw);
        for (int j = 0; j < sw; ++j) dst[j] = float(src[j]);
    }
    const int c1 = w->firstColumn + w->columnCount;
#ifdef VEXA_CORRELATE_AVX2
    const bool avx2 = vexa::rowKernelsUseAvx2();
#endif
    for (int r = w->firstRow; r < w->firstRow + w->rowCount; ++r) {
        float* out = vexa::row<float>(w->output, r);
        const float* band = buffer.data() + size_t(r - w->firstRow) * size_t(sw);
        int c = w->firstColumn;
#ifdef VEXA_CORRELATE_AVX2
        if (avx2) c = rowScoresAvx2(band, size_t(sw), w->firstColumn, c, c1, th, pixels, rowStart, Weighted, out, nT);
#endif
        c = lanes4::rowScores<Lanes4>(band, size_t(sw), w->firstColumn, c, c1, th, pixels, rowStart, Weighted, out, nT);
        for (; c < c1; ++c)
            out[c] = placementScore([&](int i) { return band + size_t(i) * size_t(sw); }, c, th, pixels, rowStart, nT);
        if (vexa::cancelRequested(cb)) return true;
    }
    return true;
}

// Buffers of the transform path, kept by each thread from call to call while they are small.
struct TransformScratch {
    int R = 0, C = 0;
    std::unique_ptr<vexa::FourierImage> fourier;
    std::vector<double> xr, xi, yr, yi, upper;
    std::vector<float> score, band, rowScore;
    std::vector<unsigned char> exact;
};

constexpr size_t kKeptTransformElements = size_t(1) << 16;  // a 256 x 256 transform, about 4 MB

// Sum over the th x tw box at (r, c) of a table of running sums with `stride` columns.
inline double boxSum(const double* table, int stride, int r, int c, int th, int tw)
{
    const size_t s = size_t(stride);
    const double* top = table + size_t(r) * s;
    const double* bottom = table + size_t(r + th) * s;
    return (bottom[c + tw] - bottom[c]) - (top[c + tw] - top[c]);
}

// The whole one-channel surface through Fourier transforms; the transform is at least as large as
// the search image, so no valid placement wraps. With a template mask, one complex transform carries
// the search image s (real part) and s^2 (imaginary part), another the weighted template w t and the
// weights w, and one inverse gives both circular correlations, sum w t s and sum w s^2, per placement.
// Without one, a single transform carries s and the template t, and sum s^2 is a box sum of s^2.
// Their scores differ from the sums' float scores by rounding alone, within a bound: the float sums'
// error is at most 3 gamma(n + 2) + 16 u for n terms (Cauchy-Schwarz bounds the cross sum by
// nT sqrt(sum w s^2)); the transform's error on a correlation is taken as E = 1e-13 |x| |y| (the
// norms of the transforms' inputs, y = x without a mask), the box sums' as 1e-15 (rows + columns)
// sum s^2. Every placement whose score could
// reach the best lower bound, and its eight neighbours (which the peak's sharpness test reads), is
// summed as in the bands: the peak, its score and its neighbours are the sums' to the bit, and no
// other placement can overtake it. False when too many placements are near the peak (a flat image):
// the caller sums them all.
template <typename T>
bool correlateGreyByTransform(const CorrelationWindow* w, const std::vector<TemplatePixel<float, 1>>& pixels,
                              const std::vector<size_t>& rowStart, float nT, bool masked, TransformScratch& z)
{
    const Gan_Image* search = w->searchImage;
    const int th = vexa::imgH(w->templateImage), tw = vexa::imgW(w->templateImage);
    const int sh = vexa::imgH(search), sw = vexa::imgW(search);
    const int outH = w->rowCount, outW = w->columnCount;
    const int R = vexa::fourierLength(sh), C = vexa::fourierLength(sw);
    const size_t N = size_t(R) * size_t(C);
    if (!z.fourier || z.R != R || z.C != C) {
        z.fourier = std::make_unique<vexa::FourierImage>(R, C);
        z.R = R;
        z.C = C;
    }
    // The search image's part of x is written below: only the rest is cleared (with a mask, of both
    // planes; without one the template goes into the imaginary plane, cleared whole).
    z.xr.resize(N);
    z.xi.resize(N);
    auto clearPadding = [&](std::vector<double>& v) {
        for (int r = 0; r < sh; ++r) std::fill(v.begin() + r * ptrdiff_t(C) + sw, v.begin() + (r + 1) * ptrdiff_t(C), 0.0);
        std::fill(v.begin() + sh * ptrdiff_t(C), v.end(), 0.0);
    };
    clearPadding(z.xr);
    if (masked) clearPadding(z.xi);
    else std::fill(z.xi.begin(), z.xi.end(), 0.0);
    if (masked) {
        z.yr.assign(N, 0.0);
        z.yi.assign(N, 0.0);
    } else {
        z.yr.assign(size_t(sh + 1) * size_t(sw + 1), 0.0);  // box sums of s^2
    }
    z.band.resize(size_t(sh) * size_t(sw));
    z.rowScore.resize(size_t(outW));
    double* xr = z.xr.data();
    double* xi = z.xi.data();
    double* yr = z.yr.data();
    double* yi = z.yi.data();
    float* band = z.band.data();
    // |x|^2 in four partial sums (one would chain every add).
    double xs[4] = {0, 0, 0, 0}, yy = 0, et = 0;
    for (int r = 0; r < sh; ++r) {
        const T* src = vexa::row<T>(search, r);
        float* fr = band + size_t(r) * size_t(sw);
        for (int c = 0; c < sw; ++c) fr[c] = float(src[c]);
        double* dr = xr + size_t(r) * size_t(C);
        if (masked) {
            double* di = xi + size_t(r) * size_t(C);
            // Column c adds to xs[c & 3], four columns a step: four chains the compiler can keep apart.
            auto put = [&](int c) {
                const double v = double(float(src[c]));
                dr[c] = v;
                di[c] = v * v;
                return di[c] + di[c] * di[c];
            };
            int c = 0;
            for (; c + 4 <= sw; c += 4) {
                xs[0] += put(c);
                xs[1] += put(c + 1);
                xs[2] += put(c + 2);
                xs[3] += put(c + 3);
            }
            for (; c < sw; ++c) xs[c & 3] += put(c);
        } else {
            const double* above = yr + size_t(r) * size_t(sw + 1);
            double* box = yr + size_t(r + 1) * size_t(sw + 1);
            double run = 0;
            for (int c = 0; c < sw; ++c) {
                const double v = double(float(src[c]));
                dr[c] = v;
                run += v * v;
                box[c + 1] = above[c + 1] + run;
            }
        }
    }
    for (int i = 0; i < th; ++i)
        for (size_t q = rowStart[size_t(i)]; q < rowStart[size_t(i) + 1]; ++q) {
            const TemplatePixel<float, 1>& p = pixels[q];
            const size_t at = size_t(i) * size_t(C) + size_t(p.column);
            const double wt = double(p.weight) * double(p.value[0]);
            if (masked) {
                yr[at] = wt;
                yi[at] = double(p.weight);
                yy += wt * wt + yi[at] * yi[at];
            } else {
                xi[at] = wt;
                yy += wt * wt;
            }
            et += wt * double(p.value[0]);
        }
    const double energy = masked ? 0.0 : yr[size_t(sh) * size_t(sw + 1) + size_t(sw)];
    const double xx = masked ? (xs[0] + xs[1]) + (xs[2] + xs[3]) : energy + yy;
    // A NaN or infinity would reach every placement through the transform: the sums keep it local.
    if (!std::isfinite(xx) || !std::isfinite(yy) || !std::isfinite(et)) return false;
    z.fourier->forward(xr, xi, sw);
    if (masked) z.fourier->forward(yr, yi, tw);
    // Spectra stored transposed: (k2, k1) at k2 R + k1; the two real signals of a transform are its
    // conjugate-symmetric and antisymmetric parts. The product spectrum goes into x, a pair of
    // mirrored elements at a time (each needs the other): conj(T) S + i conj(W) Q with a mask,
    // conj(T) S without.
    auto product = [&](auto mk, size_t a, size_t b, double* zr, double* zi) __attribute__((always_inline)) {
        const double sr = 0.5 * (xr[a] + xr[b]), si = 0.5 * (xi[a] - xi[b]);
        const double qr = 0.5 * (xi[a] + xi[b]), qi = -0.5 * (xr[a] - xr[b]);
        if constexpr (!decltype(mk)::value) {
            *zr = qr * sr + qi * si;
            *zi = qr * si - qi * sr;
            return;
        } else {
            const double tr = 0.5 * (yr[a] + yr[b]), ti = 0.5 * (yi[a] - yi[b]);
            const double wr = 0.5 * (yi[a] + yi[b]), wi = -0.5 * (yr[a] - yr[b]);
            const double pr = tr * sr + ti * si, pi = tr * si - ti * sr;
            const double rr = wr * qr + wi * qi, ri = wr * qi - wi * qr;
            *zr = pr - ri;
            *zi = pi + rr;
        }
    };
    auto pair = [&](auto mk, size_t a, size_t b) __attribute__((always_inline)) {
        double ar, ai, br, bi;
        product(mk, a, b, &ar, &ai);
        product(mk, b, a, &br, &bi);
        xr[a] = ar;
        xi[a] = ai;
        xr[b] = br;
        xi[b] = bi;
    };
    // Element (k2, k1) pairs with (-k2, -k1) mod (C, R). A row that is its own mirror (k2 = 0, C / 2)
    // pairs within itself; any other row k2 < C - k2 pairs with its mirror row, k1 with R - k1 (mod R),
    // each element read and written in one step only.
    auto products = [&](auto mk) {
        for (int k2 = 0; k2 < C; ++k2) {
            const int m2 = k2 ? C - k2 : 0;
            if (m2 < k2) continue;
            const size_t ra = size_t(k2) * size_t(R), rb = size_t(m2) * size_t(R);
            if (m2 == k2) {
                for (int k1 = 0; k1 < R; ++k1) {
                    const size_t a = ra + size_t(k1), b = ra + size_t(k1 ? R - k1 : 0);
                    if (b >= a) pair(mk, a, b);
                }
                continue;
            }
            pair(mk, ra, rb);
#pragma GCC ivdep
            for (size_t k1 = 1; k1 < size_t(R); ++k1) pair(mk, ra + k1, rb + size_t(R) - k1);
        }
    };
    if (masked) products(std::true_type{});
    else products(std::false_type{});
    z.fourier->inverse(xr, xi, outW);
    if (vexa::cancelRequested(w->callbacks)) return true;

    const double u = 1.0 / 16777216.0, n = double(pixels.size()) + 2.0;
    const double eb = 3.0 * n * u / (1.0 - n * u) + 16.0 * u;
    // Without a mask both factors of the product come from the one transform: |x| |x|.
    const double E = 1e-13 * (masked ? std::sqrt(xx) * std::sqrt(yy) : xx), nTd = std::sqrt(et);
    const double scale = 1.0 / double(N);
    const double E2 = masked ? E : 1e-15 * double(sh + sw) * energy;
    const double inf = std::numeric_limits<double>::infinity();
    // Per placement: the score, and the bounds of the sums' score around it.
    std::vector<float>& score = z.score;
    std::vector<double>& upper = z.upper;
    score.resize(size_t(outH) * size_t(outW));
    upper.resize(score.size());
    double best = -inf;
    for (int r = 0; r < outH; ++r)
        for (int c = 0; c < outW; ++c) {
            const size_t at = size_t(r) * size_t(C) + size_t(c), o = size_t(r) * size_t(outW) + size_t(c);
            const double sts = xr[at] * scale;
            const double sss = masked ? xi[at] * scale : boxSum(yr, sw + 1, r, c, th, tw);
            if (!(sss > 4.0 * E2)) {
                score[o] = 0.0f;
                upper[o] = inf;  // near zero energy: only the sums can tell
                continue;
            }
            // One square root and one division: 1 / sss = (inv nT)^2.
            const double inv = 1.0 / (nTd * std::sqrt(sss)), f = sts * inv;
            const double e = eb + E * inv + std::fabs(f) * E2 * (inv * nTd) * (inv * nTd) + 1e-12;
            score[o] = float(f);
            upper[o] = f + e;
            best = std::max(best, f - e);
        }
    // Placements that may hold the peak, grown by one for its neighbours.
    std::vector<unsigned char>& exact = z.exact;
    exact.assign(score.size(), 0);
    size_t count = 0;
    for (int r = 0; r < outH; ++r)
        for (int c = 0; c < outW; ++c) {
            if (upper[size_t(r) * size_t(outW) + size_t(c)] < best) continue;
            for (int i = std::max(0, r - 1); i <= std::min(outH - 1, r + 1); ++i)
                for (int j = std::max(0, c - 1); j <= std::min(outW - 1, c + 1); ++j) {
                    unsigned char& e = exact[size_t(i) * size_t(outW) + size_t(j)];
                    count += e == 0;
                    e = 1;
                }
        }
    if (count * 4 > score.size()) return false;
#ifdef VEXA_CORRELATE_AVX2
    const bool avx2 = vexa::rowKernelsUseAvx2();
#endif
    float* sums = z.rowScore.data();
    for (int r = 0; r < outH; ++r) {
        float* out = vexa::row<float>(w->output, r);
        const unsigned char* ex = exact.data() + size_t(r) * size_t(outW);
        const float* sc = score.data() + size_t(r) * size_t(outW);
        int lo = 0, hi = outW;
        while (lo < outW && !ex[lo]) ++lo;
        while (hi > lo && !ex[hi - 1]) --hi;
        // The row's exact placements summed in vectors of neighbouring placements, as the bands do.
        if (lo < hi) {
            const float* rows = band + size_t(r) * size_t(sw);
            int c = lo;
#ifdef VEXA_CORRELATE_AVX2
            if (avx2) c = rowScoresAvx2(rows, size_t(sw), 0, c, hi, th, pixels, rowStart, masked, sums, nT);
#endif
            c = lanes4::rowScores<Lanes4>(rows, size_t(sw), 0, c, hi, th, pixels, rowStart, masked, sums, nT);
            for (; c < hi; ++c)
                sums[c] = placementScore([&](int i) { return rows + size_t(i) * size_t(sw); }, c, th, pixels,
                                         rowStart, nT);
        }
        for (int c = 0; c < outW; ++c) out[c] = ex[c] ? sums[c] : sc[c];
    }
    return true;
}

// T: pixel type, A: arithmetic type, C: colour channels read, S: channels stored per pixel.
template <typename T, typename A, int C, int S>
Gan_Bool bCorrelateWindow(const CorrelationWindow* w, const char* name)
{
    QuillonCallbackStruct* cb = w->callbacks;
    const Gan_Image* tpl = w->templateImage;
    const Gan_Image* search = w->searchImage;
    const Gan_Image* smask = w->searchMask;
    const Gan_Image* M = w->gradientMask ? w->gradientMask : w->templateMask;
    const int th = vexa::imgH(tpl), tw = vexa::imgW(tpl);
    const int outH = vexa::imgH(search) - th + 1, outW = vexa::imgW(search) - tw + 1;
    const int outChannels = smask ? 2 : 1;
    const int outFormat = smask ? vexa::kFormatVField2D : vexa::kFormatGrey;
    const int outType = sizeof(A) == sizeof(float) ? vexa::kTypeFloat : vexa::kTypeDouble;
    if (!w->output || vexa::imgFormat(w->output) != outFormat || vexa::imgType(w->output) != outType ||
        vexa::imgW(w->output) != outW || vexa::imgH(w->output) != outH || w->firstRow < 0 || w->rowCount < 0 ||
        w->firstColumn < 0 || w->columnCount < 0 || w->firstRow + w->rowCount > outH ||
        w->firstColumn + w->columnCount > outW) {
        VEXA_TRACE_NEW(name, GAN_ERROR_INCOMPATIBLE, kFile);
        return GAN_FALSE;
    }
    if (M && vexa::imgType(M) != vexa::kTypeUShort && vexa::imgType(M) != vexa::kTypeBool) {
        VEXA_TRACE_NEW(name, GAN_ERROR_ILLEGAL_IMAGE_TYPE, kFile);
        return GAN_FALSE;
    }
    const bool weighted = M && vexa::imgType(M) == vexa::kTypeUShort;

    // The pixels that take part, row by row (row i is [rowStart[i], rowStart[i + 1]) of one array, made
    // in two allocations), and the total template weight over the whole template.
    std::vector<TemplatePixel<A, C>> pixels;
    std::vector<size_t> rowStart(size_t(th > 0 ? th : 0) + 1, 0);
    pixels.reserve(th > 0 && tw > 0 ? size_t(th) * size_t(tw) : 0);
    A totalWeight = 0;
    for (int i = 0; i < th; ++i) {
        rowStart[size_t(i)] = pixels.size();
        const T* trow = vexa::row<T>(tpl, i);
        for (int j = 0; j < tw; ++j) {
            A wt = 1;
            if (M) {
                if (weighted) {
                    const uint16_t v = vexa::row<uint16_t>(M, i)[j];
                    totalWeight += A(v);
                    if (v == 0) continue;
                    wt = A(v);
                } else {
                    if (!vexa::bitGet(M, i, j)) continue;
                    totalWeight += 1;
                }
            }
            TemplatePixel<A, C> p;
            p.column = j;
            p.weight = wt;
            p.norm2 = 0;
            for (int k = 0; k < C; ++k) {
                p.value[k] = A(trow[size_t(j) * S + k]);
                p.norm2 += p.value[k] * p.value[k];
            }
            pixels.push_back(p);
        }
    }
    rowStart[size_t(th > 0 ? th : 0)] = pixels.size();
    if (!M) totalWeight = A(th) * A(tw);

    if (smask) {
        if (th <= 0 || tw <= 0 || totalWeight == 0) {
            zeroBand<A>(w, outChannels);
            return GAN_TRUE;
        }
        for (int r = w->firstRow; r < w->firstRow + w->rowCount; ++r) {
            A* out = vexa::row<A>(w->output, r);
            for (int c = w->firstColumn; c < w->firstColumn + w->columnCount; ++c) {
                A stt = 0, sts = 0, sss = 0, n = 0;
                for (int i = 0; i < th; ++i) {
                    const T* srow = vexa::row<T>(search, r + i) + size_t(c) * S;
                    const uint32_t* mrow = vexa::bitRow(smask, r + i);
                    for (size_t q = rowStart[size_t(i)]; q < rowStart[size_t(i) + 1]; ++q) {
                        const TemplatePixel<A, C>& p = pixels[q];
                        const int x = c + p.column;
                        if (!((mrow[x >> 5] >> (x & 31)) & 1u)) continue;
                        const T* s = srow + size_t(p.column) * S;
                        A ts = 0, ss = 0;
                        for (int k = 0; k < C; ++k) {
                            const A sv = A(s[k]);
                            ts += p.value[k] * sv;
                            ss += sv * sv;
                        }
                        stt += p.weight * p.norm2;
                        sts += p.weight * ts;
                        sss += p.weight * ss;
                        n += p.weight;
                    }
                }
                out[2 * size_t(c)] = (stt != 0 && sss != 0) ? A(sts / std::sqrt(stt * sss)) : A(0);
                out[2 * size_t(c) + 1] = n / totalWeight;
            }
            if (vexa::cancelRequested(cb)) return GAN_TRUE;
        }
        return GAN_TRUE;
    }

    A et = 0;
    for (const TemplatePixel<A, C>& p : pixels) et += p.weight * p.norm2;
    if (th <= 0 || tw <= 0 || et == 0) {
        zeroBand<A>(w, outChannels);
        return GAN_TRUE;
    }
    const A nT = std::sqrt(et);
    if constexpr (C == 1 && S == 1 && std::is_same_v<A, float>) {
        if (w->transform && w->firstRow == 0 && w->firstColumn == 0 && w->rowCount == outH &&
            w->columnCount == outW) {
            thread_local std::unique_ptr<TransformScratch> scratch;
            bool done = false;
            try {
                if (!scratch) scratch = std::make_unique<TransformScratch>();
                done = correlateGreyByTransform<T>(w, pixels, rowStart, nT, M != nullptr, *scratch);
            } catch (const std::bad_alloc&) {
                done = false;  // the sums need no more memory
            }
            if (scratch && size_t(scratch->R) * size_t(scratch->C) > kKeptTransformElements) scratch.reset();
            if (done) return GAN_TRUE;
        }
        const bool ok = M ? correlateGreyRows<T, true>(w, pixels, rowStart, nT)
                          : correlateGreyRows<T, false>(w, pixels, rowStart, nT);
        return ok ? GAN_TRUE : GAN_FALSE;
    }
    for (int r = w->firstRow; r < w->firstRow + w->rowCount; ++r) {
        A* out = vexa::row<A>(w->output, r);
        for (int c = w->firstColumn; c < w->firstColumn + w->columnCount; ++c) {
            A sss = 0, sts = 0;
            for (int i = 0; i < th; ++i) {
                const T* srow = vexa::row<T>(search, r + i) + size_t(c) * S;
                for (size_t q = rowStart[size_t(i)]; q < rowStart[size_t(i) + 1]; ++q) {
                    const TemplatePixel<A, C>& p = pixels[q];
                    const T* s = srow + size_t(p.column) * S;
                    A ts = 0, ss = 0;
                    for (int k = 0; k < C; ++k) {
                        const A sv = A(s[k]);
                        ts += p.value[k] * sv;
                        ss += sv * sv;
                    }
                    sss += p.weight * ss;
                    sts += p.weight * ts;
                }
            }
            out[c] = sss != 0 ? A((sts / nT) / std::sqrt(sss)) : A(0);
        }
        if (vexa::cancelRequested(cb)) return GAN_TRUE;
    }
    return GAN_TRUE;
}

template <typename T, typename A>
Gan_Bool bDispatchFormat(const CorrelationWindow* w, int format, const char* gl, const char* rgb, const char* rgba)
{
    switch (format) {
    case vexa::kFormatGrey: return bCorrelateWindow<T, A, 1, 1>(w, gl);
    case vexa::kFormatRGB: return bCorrelateWindow<T, A, 3, 3>(w, rgb);
    default: return bCorrelateWindow<T, A, 3, 4>(w, rgba);
    }
}

bool isCorrelationType(int type)
{
    switch (type) {
    case vexa::kTypeUChar: case vexa::kTypeUShort: case vexa::kTypeInt: case vexa::kTypeUInt:
    case vexa::kTypeFloat: case vexa::kTypeDouble: return true;
    default: return false;
    }
}

bool isCorrelationFormat(int format)
{
    return format == vexa::kFormatGrey || format == vexa::kFormatRGB || format == vexa::kFormatRGBA;
}

}  // namespace

Gan_Bool gbApplyCorrelationToWindow(void* data)
{
    const CorrelationWindow* w = static_cast<const CorrelationWindow*>(data);
    if (!w || !w->templateImage || !w->searchImage) {
        VEXA_TRACE_NEW("gbApplyCorrelationToWindow", GAN_ERROR_ILLEGAL_ARGUMENT, kFile);
        return GAN_FALSE;
    }
    const int format = vexa::imgFormat(w->templateImage);
    const int type = vexa::imgType(w->templateImage);
    if (!isCorrelationFormat(format)) {
        VEXA_TRACE_NEW("gbApplyCorrelationToWindow", GAN_ERROR_ILLEGAL_IMAGE_FORMAT, kFile);
        return GAN_FALSE;
    }
    if (!isCorrelationType(type)) {
        VEXA_TRACE_NEW("gbApplyCorrelationToWindow", GAN_ERROR_ILLEGAL_IMAGE_TYPE, kFile);
        return GAN_FALSE;
    }
    Gan_Bool ok = GAN_FALSE;
    switch (type) {
    case vexa::kTypeUChar:
        ok = bDispatchFormat<uint8_t, float>(w, format, "pgiImageCorrelate2D_gl_uc", "pgiImageCorrelate2D_rgb_uc",
                                             "pgiImageCorrelate2D_rgba_uc");
        break;
    case vexa::kTypeUShort:
        ok = bDispatchFormat<uint16_t, float>(w, format, "pgiImageCorrelate2D_gl_us", "pgiImageCorrelate2D_rgb_us",
                                              "pgiImageCorrelate2D_rgba_us");
        break;
    case vexa::kTypeInt:
        ok = bDispatchFormat<int32_t, double>(w, format, "pgiImageCorrelate2D_gl_i", "pgiImageCorrelate2D_rgb_i",
                                              "pgiImageCorrelate2D_rgba_i");
        break;
    case vexa::kTypeUInt:
        ok = bDispatchFormat<uint32_t, double>(w, format, "pgiImageCorrelate2D_gl_ui", "pgiImageCorrelate2D_rgb_ui",
                                               "pgiImageCorrelate2D_rgba_ui");
        break;
    case vexa::kTypeFloat:
        ok = bDispatchFormat<float, float>(w, format, "pgiImageCorrelate2D_gl_f", "pgiImageCorrelate2D_rgb_f",
                                           "pgiImageCorrelate2D_rgba_f");
        break;
    default:
        ok = bDispatchFormat<double, double>(w, format, "pgiImageCorrelate2D_gl_d", "pgiImageCorrelate2D_rgb_d",
                                             "pgiImageCorrelate2D_rgba_d");
        break;
    }
    if (!ok) VEXA_TRACE_ADD("gbApplyCorrelationToWindow", GAN_ERROR_FAILURE, kFile);
    return ok;
}

namespace {

// Gradient test per pixel type: D is the difference type, V the value type.
template <typename T, typename D>
void vThresholdRows(Gan_Image* image, Gan_Image* R, int channels, int stride, D t2, D (*diff)(T, T))
{
    const int h = vexa::imgH(R), w = vexa::imgW(R);
    for (int r = h - 1; r >= 0; --r) {
        if (r == 0 || r == h - 1) {
            for (int c = 0; c < w; ++c) vexa::bitSet(R, r, c, false);
            continue;
        }
        const T* up = vexa::row<T>(image, r - 1);
        const T* mid = vexa::row<T>(image, r);
        const T* down = vexa::row<T>(image, r + 1);
        for (int c = 0; c < w; ++c) {
            if (!vexa::bitGet(R, r, c)) continue;
            bool strong = false;
            if (c != 0 && c != w - 1) {
                for (int k = 0; k < channels && !strong; ++k) {
                    const D dx = diff(mid[size_t(c + 1) * stride + k], mid[size_t(c - 1) * stride + k]);
                    const D dy = diff(down[size_t(c) * stride + k], up[size_t(c) * stride + k]);
                    strong = !(dx * dx + dy * dy < t2);
                }
            }
            if (!strong) vexa::bitSet(R, r, c, false);
        }
    }
}

int32_t diffUC(uint8_t a, uint8_t b) { return int32_t(a) - int32_t(b); }
int32_t diffUS(uint16_t a, uint16_t b) { return (int32_t(a) - int32_t(b)) / 4; }
int64_t diffI(int32_t a, int32_t b) { return (int64_t(a) - int64_t(b)) / 2; }
int64_t diffUI(uint32_t a, uint32_t b) { return (int64_t(a) - int64_t(b)) / 4; }
float diffF(float a, float b) { return a - b; }
double diffD(double a, double b) { return a - b; }

int32_t clampT2_32(double v)
{
    const double m = 2147483647.0;
    return int32_t(v < m ? v : m);
}

int64_t clampT2_64(double v)
{
    if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    return int64_t(v);
}

}  // namespace

Gan_Image* pgiGradientThresholdedMask(Gan_Image* image, Gan_Image* mask, double threshold)
{
    if (!image || !isCorrelationFormat(vexa::imgFormat(image)) || !isCorrelationType(vexa::imgType(image))) {
        VEXA_TRACE_NEW("pgiGradientThresholdedMask", GAN_ERROR_NOT_IMPLEMENTED, kFile);
        return nullptr;
    }
    if (mask && (vexa::imgType(mask) != vexa::kTypeBool || vexa::imgW(mask) != vexa::imgW(image) ||
                 vexa::imgH(mask) != vexa::imgH(image))) {
        VEXA_TRACE_NEW("pgiGradientThresholdedMask", GAN_ERROR_INCOMPATIBLE, kFile);
        return nullptr;
    }
    Gan_Image* R = mask ? vexa::imageCopy(mask) : vexa::imageNewBool(vexa::imgH(image), vexa::imgW(image), true);
    if (!R) {
        VEXA_TRACE_ADD("pgiGradientThresholdedMask", GAN_ERROR_FAILURE, kFile);
        return nullptr;
    }
    const int format = vexa::imgFormat(image);
    const int channels = format == vexa::kFormatGrey ? 1 : 3;
    const int stride = format == vexa::kFormatGrey ? 1 : (format == vexa::kFormatRGB ? 3 : 4);
    const double t = threshold;
    switch (vexa::imgType(image)) {
    case vexa::kTypeUChar:
        vThresholdRows<uint8_t, int32_t>(image, R, channels, stride, clampT2_32((255.0 * t) * (255.0 * t)), diffUC);
        break;
    case vexa::kTypeUShort:
        vThresholdRows<uint16_t, int32_t>(image, R, channels, stride,
                                          clampT2_32((65535.0 * t) * (65535.0 * t) * 0.0625), diffUS);
        break;
    case vexa::kTypeInt:
        vThresholdRows<int32_t, int64_t>(image, R, channels, stride,
                                         clampT2_64((2147483647.0 * t) * (2147483647.0 * t) * 0.25), diffI);
        break;
    case vexa::kTypeUInt:
        vThresholdRows<uint32_t, int64_t>(image, R, channels, stride,
                                          clampT2_64((4294967295.0 * t) * (4294967295.0 * t) * 0.0625), diffUI);
        break;
    case vexa::kTypeFloat:
        vThresholdRows<float, float>(image, R, channels, stride, float(t * t), diffF);
        break;
    default:
        vThresholdRows<double, double>(image, R, channels, stride, t * t, diffD);
        break;
    }
    return R;
}

namespace {

// Whether one transform of the whole surface costs less than the sums (one-channel float scores
// without a search mask only): sixteen placements' terms per vector group, three transforms (two
// without a template mask) of R x C elements of log2(R C) passes. Compared on one thread: the bands of surfaces this small gain little
// from more threads on a busy machine (each band's hand-off and wake-up cost as much as its sums), and
// the transform also spends less processor time.
bool transformCheaper(const Gan_Image* tpl, const Gan_Image* mask, const Gan_Image* search, const Gan_Image* smask,
                      int H, int W)
{
    const int type = vexa::imgType(tpl);
    if (smask || vexa::imgFormat(tpl) != vexa::kFormatGrey ||
        (type != vexa::kTypeUChar && type != vexa::kTypeUShort && type != vexa::kTypeFloat))
        return false;
    if (mask && vexa::imgType(mask) != vexa::kTypeBool && vexa::imgType(mask) != vexa::kTypeUShort) return false;
    double terms = double(vexa::imgH(tpl)) * double(vexa::imgW(tpl));
    if (mask && vexa::imgType(mask) == vexa::kTypeBool) terms = double(gan_image_get_pixel_count(mask, nullptr));
    const double R = vexa::fourierLength(vexa::imgH(search)), C = vexa::fourierLength(vexa::imgW(search));
    const double sums = double(H) * double(W) * terms / 16.0;
    const double transforms = (mask ? 3.0 : 2.0) * R * C * std::log2(R * C) * kTransformCost;
    return transforms < sums;
}

}  // namespace

Gan_Image* pgiTrackImageCorrelate2D_q(QuillonCallbackStruct* callbacks, Gan_Image* templateImage,
                                      Gan_Image* templateMask, Gan_Image* searchImage, Gan_Image* searchMask,
                                      Gan_Image* output, double gradientThreshold, double progressShare,
                                      TrackProgress* progress)
{
    static const char kName[] = "pgiTrackImageCorrelate2D_q";
    if (!callbacks || !templateImage || !searchImage) {
        VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT, kFile);
        return nullptr;
    }
    // The kernels read the search image in the template's layout and the masks at the images'
    // sizes: refuse inputs that do not agree rather than read past them.
    const int th = vexa::imgH(templateImage), tw = vexa::imgW(templateImage);
    if (vexa::imgFormat(searchImage) != vexa::imgFormat(templateImage) ||
        vexa::imgType(searchImage) != vexa::imgType(templateImage) ||
        (templateMask && (vexa::imgW(templateMask) != tw || vexa::imgH(templateMask) != th)) ||
        (searchMask && (vexa::imgType(searchMask) != vexa::kTypeBool ||
                        vexa::imgW(searchMask) != vexa::imgW(searchImage) ||
                        vexa::imgH(searchMask) != vexa::imgH(searchImage)))) {
        VEXA_TRACE_NEW(kName, GAN_ERROR_INCOMPATIBLE, kFile);
        return nullptr;
    }
    const int outFormat = searchMask ? vexa::kFormatVField2D : vexa::kFormatGrey;
    Gan_Image* gradientMask = nullptr;
    if (gradientThreshold > 0.0) {
        // A weighted template mask is thresholded in its boolean form: the gradient mask under it is
        // already the intersection of the two.
        const bool weightedMask = templateMask && vexa::imgType(templateMask) != vexa::kTypeBool;
        Gan_Image* boolMask = weightedMask ? vexa::imageToBool(templateMask) : templateMask;
        if (boolMask || !weightedMask)
            gradientMask = pgiGradientThresholdedMask(templateImage, boolMask, gradientThreshold);
        if (weightedMask) vexa::imageFree(boolMask);
        if (!gradientMask) {
            VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
            return nullptr;
        }
        if (!weightedMask && progress)
            vTrackProgressAdd(progress, vexa::progressFunc(callbacks), vexa::reporter(callbacks), 0.1 * progressShare);
    }
    const int type = vexa::imgType(templateImage);
    if (!isCorrelationType(type)) {
        vexa::imageFree(gradientMask);
        VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_IMAGE_TYPE, kFile);
        return nullptr;
    }
    const int outType = (type == vexa::kTypeInt || type == vexa::kTypeUInt || type == vexa::kTypeDouble)
                            ? vexa::kTypeDouble
                            : vexa::kTypeFloat;
    const int H = vexa::imgH(searchImage) - th + 1, W = vexa::imgW(searchImage) - tw + 1;
    if (H <= 0 || W <= 0) {
        vexa::imageFree(gradientMask);
        VEXA_TRACE_NEW(kName, GAN_ERROR_FAILURE, kFile);
        return nullptr;
    }
    Gan_Image* result = vexa::imageFormOrReshape(output, outFormat, outType, H, W);
    if (!result) {
        vexa::imageFree(gradientMask);
        VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
        return nullptr;
    }
    unsigned n = vexa::threadCount(callbacks);
    if (n == 0) {
        // No thread to run a band on: a clean refusal instead of a division by zero.
        vexa::imageFree(gradientMask);
        if (result != output) vexa::imageFree(result);
        VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT, kFile);
        return nullptr;
    }
    const bool transform = transformCheaper(templateImage, gradientMask ? gradientMask : templateMask, searchImage,
                                            searchMask, H, W);
    // Each band reads the whole template and converts its own search rows: bands of fewer sums
    // than kTermsPerBand cost more in that and in their hand-off than they share out.
    const double terms = double(H) * double(W) * double(th) * double(tw);
    n = transform ? 1u : unsigned(std::clamp(terms / kTermsPerBand, 1.0, double(std::min<unsigned>(n, unsigned(H)))));
    CorrelationWindow* windows = static_cast<CorrelationWindow*>(std::calloc(n, sizeof(CorrelationWindow)));
    void** handles = static_cast<void**>(std::calloc(n, sizeof(void*)));
    if (!windows || !handles) {
        std::free(windows);
        std::free(handles);
        vexa::imageFree(gradientMask);
        if (result != output) vexa::imageFree(result);
        VEXA_TRACE_NEW(kName, GAN_ERROR_MALLOC_FAILED, kFile);
        return nullptr;
    }
    for (unsigned k = 0; k < n; ++k) {
        CorrelationWindow& w = windows[k];
        w.callbacks = callbacks;
        w.templateImage = templateImage;
        w.templateMask = templateMask;
        w.searchImage = searchImage;
        w.searchMask = searchMask;
        w.gradientMask = gradientMask;
        w.output = result;
        w.firstColumn = 0;
        w.columnCount = W;
        const int first = int((uint64_t(k) * uint64_t(H)) / n);
        const int next = int((uint64_t(k + 1) * uint64_t(H)) / n);
        w.firstRow = first;
        w.rowCount = next - first;
        w.transform = transform ? 1 : 0;
    }
    // The calling thread runs a band itself; every band has ended when the batch returns.
    for (unsigned k = 0; k < n; ++k) handles[k] = &windows[k];
    const bool ok = bTrackRunJobs(callbacks, int(n), gbApplyCorrelationToWindow, handles) != GAN_FALSE;
    std::free(handles);
    std::free(windows);
    vexa::imageFree(gradientMask);
    if (!ok) {
        if (result != output) vexa::imageFree(result);
        VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
        return nullptr;
    }
    return result;
}
