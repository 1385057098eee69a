// Grey pixel-block evaluation: the portable copy and the AVX2 / AVX-512 copies. This file is built
// without floating-point contraction, so that no copy fuses a product and a sum the others round
// twice.
#include "track/pixel_match_simd.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/core_common.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
#define VEXA_PIXEL_MATCH_VECTORS 1
#include <immintrin.h>
#endif

namespace vexa {

ptrdiff_t pixelMatchRowStep(const Gan_Image* image)
{
    if (!image || image->height == 0) return -1;
    const size_t unit = image->type == GAN_BOOL ? sizeof(Gan_BitWord) : sizeof(float);
    if (image->stride % unit) return -1;
    const char* first = static_cast<const char*>(image->row.v[0]);
    for (unsigned y = 1; y < image->height; ++y)
        if (static_cast<const char*>(image->row.v[y]) != first + size_t(y) * image->stride) return -1;
    return ptrdiff_t(image->stride / unit);
}

namespace {

// floor for finite values well inside the int range, without a library call on the baseline target.
inline int floorToInt(float v)
{
    const int i = int(v);
    return i - (float(i) > v ? 1 : 0);
}

// The samples of a block's parts in turn, with their measurements.
struct SampleCursor {
    const PixelGreyPart* parts;
    int partCount;
    int part = 0, at = 0;
    // Up to cap samples into (X, Y) pairs and measurements; the count copied.
    int fill(float* xy, double* meas, int cap)
    {
        int n = 0;
        while (n < cap && part < partCount) {
            const PixelGreyPart& p = parts[part];
            const int take = std::min(cap - n, p.count - at);
            if (take > 0) {
                if (xy) std::memcpy(xy + 2 * n, p.samples + 2 * at, sizeof(float) * 2 * size_t(take));
                if (meas) std::memcpy(meas + n, p.meas + at, sizeof(double) * size_t(take));
                n += take;
                at += take;
            }
            if (at >= p.count) {
                ++part;
                at = 0;
            }
        }
        return n;
    }
    // The next `want` samples in place where the current part holds them all, else copied into
    // the staging (zero past the last sample; a null staging: not wanted).
    void take(int want, float* xy, double* meas, const float*& xyAt, const double*& measAt)
    {
        while (part < partCount && at == parts[part].count) {
            ++part;
            at = 0;
        }
        if (part < partCount && parts[part].count - at >= want) {
            xyAt = parts[part].samples + 2 * at;
            measAt = parts[part].meas + at;
            at += want;
            return;
        }
        for (int k = fill(xy, meas, want); k < want; ++k) {
            if (xy) xy[2 * k] = xy[2 * k + 1] = 0.0f;
            if (meas) meas[k] = 0.0;
        }
        xyAt = xy;
        measAt = meas;
    }
    void next(float& x, float& y, double& m)
    {
        while (at == parts[part].count) {
            ++part;
            at = 0;
        }
        x = parts[part].samples[2 * at];
        y = parts[part].samples[2 * at + 1];
        m = parts[part].meas[at];
        ++at;
    }
};

int totalSamples(const PixelGreyBlock& b)
{
    int n = 0;
    for (int k = 0; k < b.partCount; ++k) n += b.parts[k].count;
    return n;
}

// The rows of a sample outside the window or its mask.
void writeOutside(const PixelGreyBlock& b, int i, double meas)
{
    b.h[i] = meas - b.outside;
    if (b.jm) std::fill_n(b.jm + size_t(i) * b.jmStride, b.jmStride, 0.0);
    if (b.ji) std::fill_n(b.ji + size_t(i) * b.jiStride, b.jiStride, 0.0);
}

// The three chained columns of a motion row (see PixelGreyBlock::chain), for one sample or a vector
// of them; col and out may be the same.
template <class T>
__attribute__((always_inline)) inline void chainColumns(const double* chain, const T* col, const T& zero, T* out)
{
    T s[3];
    for (unsigned c = 0; c < 3; ++c) {
        s[c] = zero;
        for (unsigned j = 0; j < 9; ++j) s[c] = s[c] + col[j] * chain[3 * j + c];
    }
    for (unsigned c = 0; c < 3; ++c) out[c] = s[c];
}

// The portable copy, in stages over chunks of samples: the positions (no branches, so that the
// compiler can take several samples at a time; a division whose result is not used and a conversion
// of a clamped value change nothing), then the reads, values and Jacobians.
template <PixelMatchKind kind, bool chained = false>
void portableBlock(const PixelGreyBlock& b)
{
    constexpr int kChunk = 64;
    const float* H = b.H;
    const float g = b.g, gain = b.gain, offset = b.offset, zh = b.zh;
    const int W = int(b.window->width), Hh = int(b.window->height);
    const int stride = int(gan_image_format_channels(b.window->format));
    const float cx = b.centred ? float(W / 2) : 0.0f, cy = b.centred ? float(Hh / 2) : 0.0f;
    constexpr unsigned columns = chained ? 3 : pixelMatchColumns(kind);
    float X[kChunk], Y[kChunk], xs[kChunk], ys[kChunk], qws[kChunk], us[kChunk], vs[kChunk];
    int cs[kChunk], rs[kChunk], in[kChunk];
    double M[kChunk];
    SampleCursor cursor{b.parts, b.partCount};
    const int total = totalSamples(b);
    for (int i0 = 0; i0 < total; i0 += kChunk) {
        const int count = std::min(kChunk, total - i0);
        for (int i = 0; i < count; ++i) cursor.next(X[i], Y[i], M[i]);
        int j0 = 0;
#if defined(__SSE2__)
        if (kind == PIXEL_MATCH_PROJECTIVE) {
            // Four samples at a time: the same single-precision operations in the same order.
            const __m128 h0 = _mm_set1_ps(H[0]), h1 = _mm_set1_ps(H[1]), h2 = _mm_set1_ps(H[2] * zh);
            const __m128 h3 = _mm_set1_ps(H[3]), h4 = _mm_set1_ps(H[4]), h5 = _mm_set1_ps(H[5] * zh);
            const __m128 h6 = _mm_set1_ps(H[6]), h7 = _mm_set1_ps(H[7]), h8 = _mm_set1_ps(H[8] * zh);
            const __m128 gv = _mm_set1_ps(g), half = _mm_set1_ps(0.5f), none = _mm_set1_ps(-1e9f);
            const __m128 cxv = _mm_set1_ps(cx), cyv = _mm_set1_ps(cy);
            const __m128 abs = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)), largest = _mm_set1_ps(FLT_MAX);
            const __m128 limit = _mm_set1_ps(1e8f), minusOne = _mm_set1_ps(-1.0f);
            const __m128i W1 = _mm_set1_epi32(W - 1), H1 = _mm_set1_epi32(Hh - 1), m1 = _mm_set1_epi32(-1);
            auto floorOf = [](__m128 x) {
                const __m128i t = _mm_cvttps_epi32(x);
                return _mm_add_epi32(t, _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(t), x)));
            };
            for (; j0 + 4 <= count; j0 += 4) {
                const __m128 x = _mm_loadu_ps(X + j0), y = _mm_loadu_ps(Y + j0);
                const __m128 qx = _mm_add_ps(_mm_add_ps(_mm_mul_ps(h0, x), _mm_mul_ps(h1, y)), h2);
                const __m128 qy = _mm_add_ps(_mm_add_ps(_mm_mul_ps(h3, x), _mm_mul_ps(h4, y)), h5);
                const __m128 qw = _mm_add_ps(_mm_add_ps(_mm_mul_ps(h6, x), _mm_mul_ps(h7, y)), h8);
                // No image position where qw is zero, infinite or NaN.
                const __m128 bad = _mm_or_ps(_mm_cmpeq_ps(qw, _mm_setzero_ps()),
                                             _mm_cmpnle_ps(_mm_and_ps(qw, abs), largest));
                const __m128 px = _mm_div_ps(_mm_mul_ps(qx, gv), qw), py = _mm_div_ps(_mm_mul_ps(qy, gv), qw);
                const __m128 xp = _mm_or_ps(_mm_and_ps(bad, none), _mm_andnot_ps(bad, px));
                const __m128 yp = _mm_or_ps(_mm_and_ps(bad, none), _mm_andnot_ps(bad, py));
                const __m128 u = b.centred ? _mm_sub_ps(_mm_add_ps(xp, cxv), half) : _mm_sub_ps(xp, half);
                const __m128 v = b.centred ? _mm_sub_ps(_mm_add_ps(yp, cyv), half) : _mm_sub_ps(yp, half);
                const __m128 finite = _mm_and_ps(_mm_cmplt_ps(_mm_and_ps(u, abs), limit),
                                                 _mm_cmplt_ps(_mm_and_ps(v, abs), limit));
                const __m128i c = floorOf(_mm_or_ps(_mm_and_ps(finite, u), _mm_andnot_ps(finite, minusOne)));
                const __m128i r = floorOf(_mm_or_ps(_mm_and_ps(finite, v), _mm_andnot_ps(finite, minusOne)));
                __m128i inside = _mm_and_si128(_mm_castps_si128(finite), _mm_cmpgt_epi32(c, m1));
                inside = _mm_and_si128(inside, _mm_cmpgt_epi32(r, m1));
                inside = _mm_and_si128(inside, _mm_cmplt_epi32(c, W1));
                inside = _mm_and_si128(inside, _mm_cmplt_epi32(r, H1));
                _mm_storeu_ps(xs + j0, b.centred ? _mm_add_ps(xp, cxv) : xp);
                _mm_storeu_ps(ys + j0, b.centred ? _mm_add_ps(yp, cyv) : yp);
                _mm_storeu_ps(qws + j0, qw);
                _mm_storeu_ps(us + j0, u);
                _mm_storeu_ps(vs + j0, v);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(cs + j0), c);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(rs + j0), r);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(in + j0), inside);
            }
        }
#endif
        for (int i = j0; i < count; ++i) {
            float xp, yp, qw = 1.0f;
            if (kind == PIXEL_MATCH_PROJECTIVE) {
                const float qx = H[0] * X[i] + H[1] * Y[i] + H[2] * zh;
                const float qy = H[3] * X[i] + H[4] * Y[i] + H[5] * zh;
                qw = H[6] * X[i] + H[7] * Y[i] + H[8] * zh;
                const bool none = qw == 0.0f || !std::isfinite(qw);
                const float px = qx * g / qw, py = qy * g / qw;
                xp = none ? -1e9f : px;
                yp = none ? -1e9f : py;
            } else {
                xp = H[0] * X[i] + H[1] * Y[i] + H[2] * zh;
                yp = H[3] * X[i] + H[4] * Y[i] + H[5] * zh;
            }
            const float u = b.centred ? (xp + cx) - 0.5f : xp - 0.5f;
            const float v = b.centred ? (yp + cy) - 0.5f : yp - 0.5f;
            const bool finite = std::isfinite(u) && std::isfinite(v) && std::fabs(u) < 1e8f && std::fabs(v) < 1e8f;
            const int c = floorToInt(finite ? u : -1.0f), r = floorToInt(finite ? v : -1.0f);
            in[i] = finite & (c >= 0) & (r >= 0) & (c + 1 < W) & (r + 1 < Hh);
            xs[i] = b.centred ? xp + cx : xp;
            ys[i] = b.centred ? yp + cy : yp;
            qws[i] = qw;
            us[i] = u;
            vs[i] = v;
            cs[i] = c;
            rs[i] = r;
        }
        for (int i = 0; i < count; ++i) {
            const int c = cs[i], r = rs[i], row = i0 + i;
            bool inside = in[i] != 0;
            if (inside && b.mask)
                inside = bitGet(b.mask, r, c) && bitGet(b.mask, r, c + 1) && bitGet(b.mask, r + 1, c) &&
                         bitGet(b.mask, r + 1, c + 1);
            if (!inside) {
                writeOutside(b, row, M[i]);
                if (chained && b.jm) {
                    // As the vector copies do: the zero row chained.
                    const double zeros[9] = {};
                    chainColumns<double>(b.chain, zeros, 0.0, b.jm + size_t(row) * b.jmStride);
                }
                continue;
            }
            const float u = us[i], v = vs[i], xp = xs[i], yp = ys[i], qw = qws[i];
            const float fx = u - float(c), fy = v - float(r);
            const float* r0 = static_cast<const float*>(b.window->row.v[r]);
            const float* r1 = static_cast<const float*>(b.window->row.v[r + 1]);
            const float pa = r0[c * stride], pb = r0[(c + 1) * stride];
            const float pd = r1[c * stride], pe = r1[(c + 1) * stride];
            const float I = (1 - fx) * (1 - fy) * pa + fx * (1 - fy) * pb + (1 - fx) * fy * pd + fx * fy * pe;
            b.h[row] = double(gain * I + offset);
            if (b.ji) {
                double* dst = b.ji + size_t(row) * b.jiStride;
                dst[0] = I;
                dst[1] = 1.0;
                std::fill(dst + 2, dst + b.jiStride, 0.0);
            }
            if (!b.jm) continue;
            const double Ix = (1 - fy) * (pb - pa) + fy * (pe - pd), Iy = (1 - fx) * (pd - pa) + fx * (pe - pb);
            double* dst = b.jm + size_t(row) * b.jmStride;
            const float Xi = X[i], Yi = Y[i];
            // xp, yp are the window positions: the derivative takes the centring off again.
            const double xw = b.centred ? double(xp) - cx : xp, yw = b.centred ? double(yp) - cy : yp;
            if (chained) {
                double col[9];
                pixelMatchMotionColumns<kind, double>(Xi, Yi, zh, Ix, Iy, gain, g, xw, yw, qw, col);
                chainColumns<double>(b.chain, col, 0.0, dst);
            } else {
                pixelMatchMotionColumns<kind, double>(Xi, Yi, zh, Ix, Iy, gain, g, xw, yw, qw, dst);
            }
            std::fill(dst + columns, dst + b.jmStride, 0.0);
        }
    }
}

void portable(PixelMatchKind kind, const PixelGreyBlock& b)
{
    switch (kind) {
        case PIXEL_MATCH_AFFINE: portableBlock<PIXEL_MATCH_AFFINE>(b); break;
        case PIXEL_MATCH_PROJECTIVE:
            if (b.chain) portableBlock<PIXEL_MATCH_PROJECTIVE, true>(b);
            else portableBlock<PIXEL_MATCH_PROJECTIVE>(b);
            break;
        case PIXEL_MATCH_TRANSLATION: portableBlock<PIXEL_MATCH_TRANSLATION>(b); break;
        case PIXEL_MATCH_TRANS_SCALE: portableBlock<PIXEL_MATCH_TRANS_SCALE>(b); break;
        case PIXEL_MATCH_TRANS_ROT_SCALE: portableBlock<PIXEL_MATCH_TRANS_ROT_SCALE>(b); break;
    }
}

#ifdef VEXA_PIXEL_MATCH_VECTORS

// What a vector copy reads the window and mask through: the first pixel and the rows' step, with
// every offset it forms inside the int range. Null when the block cannot be read that way.
struct VectorWindow {
    const float* win = nullptr;
    int winStep = 0, channels = 1;
    const int* mask = nullptr;
    int maskStep = 0, maskWords = 0;
};

bool vectorWindow(const PixelGreyBlock& b, VectorWindow& v)
{
    const Gan_Image* w = b.window;
    if (w->width < 2 || w->height < 2) return false;
    const ptrdiff_t ws = b.windowStep ? b.windowStep : pixelMatchRowStep(w);
    const long long channels = gan_image_format_channels(w->format);
    if (ws <= 0 || (long long)ws * w->height + (long long)w->width * channels >= INT_MAX) return false;
    v.win = static_cast<const float*>(w->row.v[0]);
    v.winStep = int(ws);
    v.channels = int(channels);
    if (b.mask) {
        const ptrdiff_t ms = b.maskStep ? b.maskStep : pixelMatchRowStep(b.mask);
        if (ms <= 0 || b.mask->height < w->height || b.mask->width < w->width ||
            (long long)ms * b.mask->height >= INT_MAX)
            return false;
        v.mask = reinterpret_cast<const int*>(b.mask->row.b[0]);
        v.maskStep = int(ms);
        v.maskWords = int((b.mask->width + 31) / 32);
    }
    return true;
}

#define PM_HELPER __attribute__((target("avx2"), always_inline)) static inline
#define PM_KERNEL __attribute__((target("avx2"), noinline))
namespace avx2 {
constexpr int N = 8;
typedef float VF __attribute__((vector_size(32)));
typedef int VI __attribute__((vector_size(32)));
typedef float VFH __attribute__((vector_size(16)));
typedef int VIH __attribute__((vector_size(16)));
PM_HELPER VF gatherF(const float* base, VI idx, VI m)
{
    return VF(_mm256_mask_i32gather_ps(_mm256_setzero_ps(), base, __m256i(idx), __m256(m), 4));
}
PM_HELPER VI gatherI(const int* base, VI idx, VI m)
{
    return VI(_mm256_mask_i32gather_epi32(_mm256_setzero_si256(), base, __m256i(idx), __m256i(m), 4));
}
PM_HELPER VFH lowHalf(VF v) { return __builtin_shufflevector(v, v, 0, 1, 2, 3); }
PM_HELPER VFH highHalf(VF v) { return __builtin_shufflevector(v, v, 4, 5, 6, 7); }
PM_HELPER VIH lowHalf(VI v) { return __builtin_shufflevector(v, v, 0, 1, 2, 3); }
PM_HELPER VIH highHalf(VI v) { return __builtin_shufflevector(v, v, 4, 5, 6, 7); }
PM_HELPER VI laneIndex() { return VI{0, 1, 2, 3, 4, 5, 6, 7}; }
typedef long long VLH __attribute__((vector_size(32)));
typedef double VDH __attribute__((vector_size(32)));
// One instruction each: GCC's generic widening takes two halves of halves and a lane insert.
PM_HELPER VDH toDouble(VFH v) { return VDH(_mm256_cvtps_pd(__m128(v))); }
PM_HELPER VLH toWide(VIH v) { return VLH(_mm256_cvtepi32_epi64(__m128i(v))); }
// Eight bytes from base + 4 idx per lane (masked-off lanes read zero).
PM_HELPER VLH gather64(const void* base, VIH idx, VIH m)
{
    return VLH(_mm256_mask_i32gather_epi64(_mm256_setzero_si256(), static_cast<const long long*>(base),
                                           __m128i(idx), __m256i(toWide(m)), 4));
}
PM_HELPER VI joinHalves(VIH a, VIH b) { return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7); }
PM_HELPER VF evens(VF a, VF b) { return __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14); }
PM_HELPER VF odds(VF a, VF b) { return __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15); }
// Eight lanes' picks from row spans cost more than their gathers (by 10-20 % of the kernel on this
// host's AMD EPYC): the permutes, blends and reductions go where the arithmetic already waits.
constexpr bool kSpanReads = false;
// (a, b)[j & 15] per lane.
PM_HELPER VF pick2(VF a, VF b, VI j)
{
    const __m256i k = __m256i(j);
    return VF(_mm256_blendv_ps(_mm256_permutevar8x32_ps(__m256(a), k), _mm256_permutevar8x32_ps(__m256(b), k),
                               _mm256_castsi256_ps(_mm256_slli_epi32(k, 28))));
}
PM_HELPER int laneMin(VI v)
{
    __m128i m = _mm_min_epi32(_mm256_castsi256_si128(__m256i(v)), _mm256_extracti128_si256(__m256i(v), 1));
    m = _mm_min_epi32(m, _mm_shuffle_epi32(m, 0x4e));
    m = _mm_min_epi32(m, _mm_shuffle_epi32(m, 0xb1));
    return _mm_cvtsi128_si32(m);
}
PM_HELPER bool anySet(VI m) { return !_mm256_testz_si256(__m256i(m), __m256i(m)); }
// Rows straight from the column vectors: four rows at a time transposed in registers.
constexpr bool kTransposedRows = true;
typedef double VD4 __attribute__((vector_size(32)));
typedef double VD2 __attribute__((vector_size(16)));
PM_HELPER void storeLane(double* dst, VD2 v) { std::memcpy(dst, &v, sizeof v); }
// (a[k], b[k]) to dst + k * stride for k < n.
PM_HELPER void storePairs(VD4 a, VD4 b, double* dst, size_t stride, int n)
{
    const VD4 lo = __builtin_shufflevector(a, b, 0, 4, 2, 6), hi = __builtin_shufflevector(a, b, 1, 5, 3, 7);
    storeLane(dst, __builtin_shufflevector(lo, lo, 0, 1));
    if (n > 1) storeLane(dst + stride, __builtin_shufflevector(hi, hi, 0, 1));
    if (n > 2) storeLane(dst + 2 * stride, __builtin_shufflevector(lo, lo, 2, 3));
    if (n > 3) storeLane(dst + 3 * stride, __builtin_shufflevector(hi, hi, 2, 3));
}
// (a[k], b[k]) laid end to end from dst for k < n: whole vectors when n is 4.
PM_HELPER void storeAdjacentPairs(VD4 a, VD4 b, double* dst, int n)
{
    if (n < 4) return storePairs(a, b, dst, 2, n);
    // In-lane unpacks, then the lanes: GCC's generic two-vector shuffles cost more here.
    const __m256d u = _mm256_unpacklo_pd(__m256d(a), __m256d(b)), v = _mm256_unpackhi_pd(__m256d(a), __m256d(b));
    _mm256_storeu_pd(dst, _mm256_permute2f128_pd(u, v, 0x20));
    _mm256_storeu_pd(dst + 4, _mm256_permute2f128_pd(u, v, 0x31));
}
// The motion rows ((columns + 1) & ~1 entries) and illumination rows (I, one) of n <= 4 samples.
template <unsigned columns>
PM_HELPER void writeHalfRows(double* jm, double* ji, const VD4* col, VD4 I, VD4 one, int n)
{
    constexpr unsigned stride = (columns + 1) & ~1u;
    if (ji) storeAdjacentPairs(I, one, ji, n);
    if (!jm) return;
    if (columns == 2) return storeAdjacentPairs(col[0], col[1], jm, n);
    VD4 c[stride];
    for (unsigned q = 0; q < stride; ++q) c[q] = q < columns ? col[q] : VD4{};
    if (stride == 10 && n == 4) {
        // Four rows of ten are ten whole vectors end to end (rows 1 and 3 start half a vector in):
        // fewer stores than two four-entry groups and a pair per row, as many shuffles.
        __m256d lo[5], hi[5];  // (rows 0, 2) and (rows 1, 3) of columns 2 q and 2 q + 1
        for (unsigned q = 0; q < 5; ++q) {
            lo[q] = _mm256_unpacklo_pd(__m256d(c[2 * q]), __m256d(c[2 * q + 1]));
            hi[q] = _mm256_unpackhi_pd(__m256d(c[2 * q]), __m256d(c[2 * q + 1]));
        }
        const __m256d pairs[5][2] = {{lo[0], lo[1]}, {lo[2], lo[3]}, {lo[4], hi[0]}, {hi[1], hi[2]}, {hi[3], hi[4]}};
        for (unsigned k = 0; k < 5; ++k) {
            _mm256_storeu_pd(jm + 4 * k, _mm256_permute2f128_pd(pairs[k][0], pairs[k][1], 0x20));
            _mm256_storeu_pd(jm + 20 + 4 * k, _mm256_permute2f128_pd(pairs[k][0], pairs[k][1], 0x31));
        }
        return;
    }
    for (unsigned g = 0; g + 4 <= stride; g += 4) {
        const __m256d t0 = _mm256_unpacklo_pd(__m256d(c[g]), __m256d(c[g + 1]));
        const __m256d t1 = _mm256_unpackhi_pd(__m256d(c[g]), __m256d(c[g + 1]));
        const __m256d t2 = _mm256_unpacklo_pd(__m256d(c[g + 2]), __m256d(c[g + 3]));
        const __m256d t3 = _mm256_unpackhi_pd(__m256d(c[g + 2]), __m256d(c[g + 3]));
        const VD4 r[4] = {VD4(_mm256_permute2f128_pd(t0, t2, 0x20)), VD4(_mm256_permute2f128_pd(t1, t3, 0x20)),
                          VD4(_mm256_permute2f128_pd(t0, t2, 0x31)), VD4(_mm256_permute2f128_pd(t1, t3, 0x31))};
        std::memcpy(jm + g, &r[0], sizeof r[0]);
        if (n > 1) std::memcpy(jm + stride + g, &r[1], sizeof r[1]);
        if (n > 2) std::memcpy(jm + 2 * stride + g, &r[2], sizeof r[2]);
        if (n > 3) std::memcpy(jm + 3 * stride + g, &r[3], sizeof r[3]);
    }
    if (stride % 4) storePairs(c[stride - 2], c[stride - 1], jm + stride - 2, stride, n);
}
// Both rows' pixel pairs (first, second) at offset o and o + step per lane, every offset valid: one
// eight-byte load a lane and row. Zen 3 gathers eight-byte elements at about one a cycle through
// many micro-ops; plain loads issue three a cycle and leave the gather's queue to the rest.
PM_HELPER void loadPairRows(const float* base, VI o, int step, VF& pa, VF& pb, VF& pd, VF& pe)
{
    alignas(32) int at[N];
    std::memcpy(at, &o, sizeof o);
    const float* row1 = base + step;
    // Pairs start at any float: the loads are the unaligned kinds (movq, movhps).
    auto pair = [](const float* p) { return _mm_castsi128_ps(_mm_loadu_si64(p)); };
    auto two = [&](const float* b, int k, int l) {
        return _mm_loadh_pi(pair(b + at[k]), reinterpret_cast<const __m64*>(b + at[l]));
    };
    // Lanes (0, 1 | 4, 5) and (2, 3 | 6, 7): the in-lane shuffles then give lanes 0 to 7 in order.
    const __m256 x0 = _mm256_insertf128_ps(_mm256_castps128_ps256(two(base, 0, 1)), two(base, 4, 5), 1);
    const __m256 y0 = _mm256_insertf128_ps(_mm256_castps128_ps256(two(base, 2, 3)), two(base, 6, 7), 1);
    const __m256 x1 = _mm256_insertf128_ps(_mm256_castps128_ps256(two(row1, 0, 1)), two(row1, 4, 5), 1);
    const __m256 y1 = _mm256_insertf128_ps(_mm256_castps128_ps256(two(row1, 2, 3)), two(row1, 6, 7), 1);
    pa = VF(_mm256_shuffle_ps(x0, y0, 0x88));
    pb = VF(_mm256_shuffle_ps(x0, y0, 0xdd));
    pd = VF(_mm256_shuffle_ps(x1, y1, 0x88));
    pe = VF(_mm256_shuffle_ps(x1, y1, 0xdd));
}
#define PM_LOADED_PAIRS 1
#include "track/pixel_match_simd_body.h"
#undef PM_LOADED_PAIRS
}  // namespace avx2
#undef PM_HELPER
#undef PM_KERNEL

#define PM_HELPER __attribute__((target("avx512f"), always_inline)) static inline
#define PM_KERNEL __attribute__((target("avx512f"), noinline))
namespace avx512 {
constexpr int N = 16;
typedef float VF __attribute__((vector_size(64)));
typedef int VI __attribute__((vector_size(64)));
typedef float VFH __attribute__((vector_size(32)));
typedef int VIH __attribute__((vector_size(32)));
PM_HELPER __mmask16 maskOf(VI m) { return _mm512_test_epi32_mask(__m512i(m), __m512i(m)); }
PM_HELPER VF gatherF(const float* base, VI idx, VI m)
{
    return VF(_mm512_mask_i32gather_ps(_mm512_setzero_ps(), maskOf(m), __m512i(idx), base, 4));
}
PM_HELPER VI gatherI(const int* base, VI idx, VI m)
{
    return VI(_mm512_mask_i32gather_epi32(_mm512_setzero_si512(), maskOf(m), __m512i(idx), base, 4));
}
PM_HELPER VFH lowHalf(VF v) { return __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7); }
PM_HELPER VFH highHalf(VF v) { return __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15); }
PM_HELPER VIH lowHalf(VI v) { return __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7); }
PM_HELPER VIH highHalf(VI v) { return __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15); }
PM_HELPER VI laneIndex() { return VI{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}; }
typedef long long VLH __attribute__((vector_size(64)));
typedef double VDH __attribute__((vector_size(64)));
PM_HELPER VDH toDouble(VFH v) { return __builtin_convertvector(v, VDH); }
PM_HELPER VLH toWide(VIH v) { return __builtin_convertvector(v, VLH); }
// Eight bytes from base + 4 idx per lane (masked-off lanes read zero).
PM_HELPER VLH gather64(const void* base, VIH idx, VIH m)
{
    const __mmask8 k = __mmask8(_mm256_movemask_ps(_mm256_castsi256_ps(__m256i(m))));
    return VLH(_mm512_mask_i32gather_epi64(_mm512_setzero_si512(), k, __m256i(idx), base, 4));
}
PM_HELPER VI joinHalves(VIH a, VIH b)
{
    return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}
PM_HELPER VF evens(VF a, VF b)
{
    return __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
}
PM_HELPER VF odds(VF a, VF b)
{
    return __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
}
constexpr bool kSpanReads = true;
// (a, b)[j & 31] per lane.
PM_HELPER VF pick2(VF a, VF b, VI j) { return VF(_mm512_permutex2var_ps(__m512(a), __m512i(j), __m512(b))); }
PM_HELPER int laneMin(VI v)
{
    const VIH a = lowHalf(v), b = highHalf(v), m8 = a < b ? a : b;
    __m128i m = _mm_min_epi32(_mm256_castsi256_si128(__m256i(m8)), _mm256_extracti128_si256(__m256i(m8), 1));
    m = _mm_min_epi32(m, _mm_shuffle_epi32(m, 0x4e));
    m = _mm_min_epi32(m, _mm_shuffle_epi32(m, 0xb1));
    return _mm_cvtsi128_si32(m);
}
PM_HELPER bool anySet(VI m) { return maskOf(m) != 0; }
// Rows straight from the column vectors: eight rows at a time transposed in registers.
constexpr bool kTransposedRows = true;
typedef double VD8 __attribute__((vector_size(64)));
typedef double VD2 __attribute__((vector_size(16)));
PM_HELPER VD8 pairsLow(VD8 a, VD8 b) { return __builtin_shufflevector(a, b, 0, 8, 2, 10, 4, 12, 6, 14); }
PM_HELPER VD8 pairsHigh(VD8 a, VD8 b) { return __builtin_shufflevector(a, b, 1, 9, 3, 11, 5, 13, 7, 15); }
PM_HELPER VD8 evenQuads(VD8 a, VD8 b) { return __builtin_shufflevector(a, b, 0, 1, 4, 5, 8, 9, 12, 13); }
PM_HELPER VD8 oddQuads(VD8 a, VD8 b) { return __builtin_shufflevector(a, b, 2, 3, 6, 7, 10, 11, 14, 15); }
PM_HELPER void storeLane(double* dst, VD2 v) { std::memcpy(dst, &v, sizeof v); }
// (a[k], b[k]) to dst + k * stride for k < n.
PM_HELPER void storePairs(VD8 a, VD8 b, double* dst, size_t stride, int n)
{
    const VD8 lo = pairsLow(a, b), hi = pairsHigh(a, b);
    storeLane(dst, __builtin_shufflevector(lo, lo, 0, 1));
    if (n > 1) storeLane(dst + stride, __builtin_shufflevector(hi, hi, 0, 1));
    if (n > 2) storeLane(dst + 2 * stride, __builtin_shufflevector(lo, lo, 2, 3));
    if (n > 3) storeLane(dst + 3 * stride, __builtin_shufflevector(hi, hi, 2, 3));
    if (n > 4) storeLane(dst + 4 * stride, __builtin_shufflevector(lo, lo, 4, 5));
    if (n > 5) storeLane(dst + 5 * stride, __builtin_shufflevector(hi, hi, 4, 5));
    if (n > 6) storeLane(dst + 6 * stride, __builtin_shufflevector(lo, lo, 6, 7));
    if (n > 7) storeLane(dst + 7 * stride, __builtin_shufflevector(hi, hi, 6, 7));
}
// (a[k], b[k]) laid end to end from dst for k < n: whole vectors when n is 8.
PM_HELPER void storeAdjacentPairs(VD8 a, VD8 b, double* dst, int n)
{
    if (n < 8) return storePairs(a, b, dst, 2, n);
    const VD8 lo = __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
    const VD8 hi = __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
    std::memcpy(dst, &lo, sizeof lo);
    std::memcpy(dst + 8, &hi, sizeof hi);
}
// The motion rows ((columns + 1) & ~1 entries) and illumination rows (I, one) of n <= 8 samples.
template <unsigned columns>
PM_HELPER void writeHalfRows(double* jm, double* ji, const VD8* col, VD8 I, VD8 one, int n)
{
    constexpr unsigned stride = (columns + 1) & ~1u;
    if (ji) storeAdjacentPairs(I, one, ji, n);
    if (!jm) return;
    if (columns == 2) {
        storeAdjacentPairs(col[0], col[1], jm, n);
        return;
    }
    VD8 c[8];
    for (unsigned q = 0; q < 8; ++q) c[q] = q < columns ? col[q] : VD8{};
    const VD8 t0 = pairsLow(c[0], c[1]), t1 = pairsHigh(c[0], c[1]);
    const VD8 t2 = pairsLow(c[2], c[3]), t3 = pairsHigh(c[2], c[3]);
    const VD8 t4 = pairsLow(c[4], c[5]), t5 = pairsHigh(c[4], c[5]);
    const VD8 t6 = pairsLow(c[6], c[7]), t7 = pairsHigh(c[6], c[7]);
    const VD8 u0 = evenQuads(t0, t2), u1 = oddQuads(t0, t2), u2 = evenQuads(t1, t3), u3 = oddQuads(t1, t3);
    const VD8 u4 = evenQuads(t4, t6), u5 = oddQuads(t4, t6), u6 = evenQuads(t5, t7), u7 = oddQuads(t5, t7);
    const VD8 r[8] = {evenQuads(u0, u4), evenQuads(u2, u6), evenQuads(u1, u5), evenQuads(u3, u7),
                      oddQuads(u0, u4),  oddQuads(u2, u6),  oddQuads(u1, u5),  oddQuads(u3, u7)};
    if (stride == 4 && n == 8) {
        // Eight rows of four entries are four whole vectors end to end, each two rows (masked
        // stores cost more on this host's AMD EPYC; with six entries the picks cost as much).
        for (unsigned v = 0; v < 4; ++v) {
            const VD8 o = __builtin_shufflevector(r[2 * v], r[2 * v + 1], 0, 1, 2, 3, 8, 9, 10, 11);
            std::memcpy(jm + 8 * v, &o, sizeof o);
        }
    } else if (columns <= 8) {
        const __mmask8 m = __mmask8((1u << stride) - 1);
        for (int k = 0; k < n; ++k) _mm512_mask_storeu_pd(jm + size_t(k) * stride, m, __m512d(r[k]));
    } else {
        for (int k = 0; k < n; ++k) std::memcpy(jm + size_t(k) * stride, &r[k], sizeof r[k]);
        storePairs(col[8], VD8{}, jm + 8, stride, n);
    }
}
#include "track/pixel_match_simd_body.h"
}  // namespace avx512
#undef PM_HELPER
#undef PM_KERNEL

bool hasAvx2()
{
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return yes;
}

bool hasAvx512()
{
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f"));
    return yes;
}

#endif

}  // namespace

bool pixelMatchGreyBlockWith(PixelMatchCopy copy, PixelMatchKind kind, const PixelGreyBlock& block)
{
    // One block: a block of one part.
    PixelGreyBlock single;
    PixelGreyPart part{block.samples, block.count, block.meas};
    if (!block.parts) {
        single = block;
        single.parts = &part;
        single.partCount = 1;
    }
    const PixelGreyBlock& b = block.parts ? block : single;
    if (copy == PIXEL_MATCH_PORTABLE) {
        portable(kind, b);
        return true;
    }
#ifdef VEXA_PIXEL_MATCH_VECTORS
    if (copy == PIXEL_MATCH_AVX512 ? !hasAvx512() : !hasAvx2()) return false;
    VectorWindow v;
    if (!vectorWindow(b, v)) {
        portable(kind, b);
        return true;
    }
    if (copy == PIXEL_MATCH_AVX512) avx512::run(kind, b, v);
    else avx2::run(kind, b, v);
    return true;
#else
    (void)kind;
    (void)b;
    return false;
#endif
}

void pixelMatchGreyBlock(PixelMatchKind kind, const PixelGreyBlock& b)
{
#ifdef VEXA_PIXEL_MATCH_VECTORS
    if (hasAvx512() && pixelMatchGreyBlockWith(PIXEL_MATCH_AVX512, kind, b)) return;
    if (hasAvx2() && pixelMatchGreyBlockWith(PIXEL_MATCH_AVX2, kind, b)) return;
#endif
    portable(kind, b);
}

}  // namespace vexa
