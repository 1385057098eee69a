#include "image/threaded_smoothing.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <type_traits>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VEXA_SMOOTH_VECTORS 1
#endif

static const char* const kFile = "image/threaded_smoothing";

namespace {

#ifdef VEXA_SMOOTH_VECTORS
// Rounds eight doubles to floats (the masked form: GCC 12's plain one reads an undefined source).
__attribute__((target("avx512f"))) inline __m256 narrow(__m512d v)
{
    return _mm512_mask_cvtpd_ps(_mm256_setzero_ps(), __mmask8(0xFF), v);
}

// o[j] = float(sum over k of t[k] * p[k][j]), each sum in double from 0 in k order: the rounding of
// the library's double convolution, so float images smooth to the same bits, eight pixels a vector
// and four vectors at a time. Taps and pixels are floats, whose product a double holds exactly: the
// fused multiply-add rounds once where the library's multiply (exact) and add round once too.
__attribute__((target("avx512f,fma"))) void firRows(const double* const* p, const double* t, size_t n, size_t m,
                                                    float* o)
{
    size_t j = 0;
    for (; j + 32 <= m; j += 32) {
        __m512d a0 = _mm512_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
        for (size_t k = 0; k < n; ++k) {
            const __m512d tk = _mm512_set1_pd(t[k]);
            const double* q = p[k] + j;
            a0 = _mm512_fmadd_pd(tk, _mm512_loadu_pd(q), a0);
            a1 = _mm512_fmadd_pd(tk, _mm512_loadu_pd(q + 8), a1);
            a2 = _mm512_fmadd_pd(tk, _mm512_loadu_pd(q + 16), a2);
            a3 = _mm512_fmadd_pd(tk, _mm512_loadu_pd(q + 24), a3);
        }
        _mm256_storeu_ps(o + j, narrow(a0));
        _mm256_storeu_ps(o + j + 8, narrow(a1));
        _mm256_storeu_ps(o + j + 16, narrow(a2));
        _mm256_storeu_ps(o + j + 24, narrow(a3));
    }
    for (; j + 8 <= m; j += 8) {
        __m512d a = _mm512_setzero_pd();
        for (size_t k = 0; k < n; ++k) a = _mm512_fmadd_pd(_mm512_set1_pd(t[k]), _mm512_loadu_pd(p[k] + j), a);
        _mm256_storeu_ps(o + j, narrow(a));
    }
    for (; j < m; ++j) {
        double a = 0.0;
        for (size_t k = 0; k < n; ++k) a += t[k] * p[k][j];
        o[j] = float(a);
    }
}

// Two output rows of the filter along y at once: row y from p[0 .. n - 1], row y + 1 from
// p[1 .. n], each with taps t in order, so each sum is firRows' own; a row read once serves both.
// shifted holds n + 1 pointers for the last columns.
__attribute__((target("avx512f,fma"))) void firRowPairs(const double* const* p, const double* t, size_t n, size_t m,
                                                        float* o0, float* o1, const double** shifted)
{
    size_t j = 0;
    for (; j + 32 <= m; j += 32) {
        __m512d a[4], b[4];
        for (int v = 0; v < 4; ++v) a[v] = b[v] = _mm512_setzero_pd();
        for (size_t i = 0; i <= n; ++i) {
            const double* q = p[i] + j;
            const __m512d x0 = _mm512_loadu_pd(q), x1 = _mm512_loadu_pd(q + 8), x2 = _mm512_loadu_pd(q + 16),
                          x3 = _mm512_loadu_pd(q + 24);
            if (i < n) {
                const __m512d tk = _mm512_set1_pd(t[i]);
                a[0] = _mm512_fmadd_pd(tk, x0, a[0]);
                a[1] = _mm512_fmadd_pd(tk, x1, a[1]);
                a[2] = _mm512_fmadd_pd(tk, x2, a[2]);
                a[3] = _mm512_fmadd_pd(tk, x3, a[3]);
            }
            if (i > 0) {
                const __m512d tk = _mm512_set1_pd(t[i - 1]);
                b[0] = _mm512_fmadd_pd(tk, x0, b[0]);
                b[1] = _mm512_fmadd_pd(tk, x1, b[1]);
                b[2] = _mm512_fmadd_pd(tk, x2, b[2]);
                b[3] = _mm512_fmadd_pd(tk, x3, b[3]);
            }
        }
        for (int v = 0; v < 4; ++v) {
            _mm256_storeu_ps(o0 + j + 8 * size_t(v), narrow(a[v]));
            _mm256_storeu_ps(o1 + j + 8 * size_t(v), narrow(b[v]));
        }
    }
    if (j < m) {
        for (size_t i = 0; i <= n; ++i) shifted[i] = p[i] + j;
        firRows(shifted, t, n, m - j, o0 + j);
        firRows(shifted + 1, t, n, m - j, o1 + j);
    }
}

// d[j] = s[j] as doubles, sixteen at a time (the masked forms, as for narrow).
__attribute__((target("avx512f"))) void widen(const float* s, double* d, size_t m)
{
    size_t j = 0;
    for (; j + 16 <= m; j += 16) {
        _mm512_storeu_pd(d + j, _mm512_mask_cvtps_pd(_mm512_setzero_pd(), __mmask8(0xFF), _mm256_loadu_ps(s + j)));
        _mm512_storeu_pd(d + j + 8, _mm512_mask_cvtps_pd(_mm512_setzero_pd(), __mmask8(0xFF), _mm256_loadu_ps(s + j + 8)));
    }
    for (; j < m; ++j) d[j] = s[j];
}

// The AVX2 copies: four doubles a vector, the same sums in the same order (the products are exact,
// so the fused multiply-add rounds as the library's add does).
namespace avx2 {

// Eight vectors (32 pixels) a block: enough accumulators to hide the fused multiply-add's latency.
// With a double output, each sum is rounded to float and widened again: the filter along x's output
// as the intermediate image would hold it, ready for the filter along y. The source row read next
// (next, if any) is fetched a block at a time meanwhile: a burst of misses when it is widened
// stalls, and prefetching it all at once stalls the same way.
template <typename Out>
__attribute__((target("avx2,fma"))) void firRowsTo(const double* const* p, const double* t, size_t n, size_t m,
                                                   Out* o, const float* next)
{
    constexpr bool widen = std::is_same_v<Out, double>;
    const auto put = [o](size_t j, __m256d a) __attribute__((target("avx2,fma"), always_inline)) {
        if constexpr (widen) _mm256_storeu_pd(o + j, _mm256_cvtps_pd(_mm256_cvtpd_ps(a)));
        else _mm_storeu_ps(o + j, _mm256_cvtpd_ps(a));
    };
    size_t j = 0;
    for (; j + 32 <= m; j += 32) {
        if (next) {
            _mm_prefetch(reinterpret_cast<const char*>(next + j), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(next + j + 16), _MM_HINT_T0);
        }
        __m256d a[8];
        for (int v = 0; v < 8; ++v) a[v] = _mm256_setzero_pd();
        for (size_t k = 0; k < n; ++k) {
            const __m256d tk = _mm256_broadcast_sd(t + k);
            const double* q = p[k] + j;
            for (int v = 0; v < 8; ++v) a[v] = _mm256_fmadd_pd(tk, _mm256_loadu_pd(q + 4 * v), a[v]);
        }
        for (int v = 0; v < 8; ++v) put(j + 4 * size_t(v), a[v]);
    }
    for (; j + 4 <= m; j += 4) {
        __m256d a = _mm256_setzero_pd();
        for (size_t k = 0; k < n; ++k) a = _mm256_fmadd_pd(_mm256_broadcast_sd(t + k), _mm256_loadu_pd(p[k] + j), a);
        put(j, a);
    }
    for (; j < m; ++j) {
        double a = 0.0;
        for (size_t k = 0; k < n; ++k) a = std::fma(t[k], p[k][j], a);
        o[j] = Out(float(a));
    }
}
__attribute__((target("avx2,fma"))) void firRows(const double* const* p, const double* t, size_t n, size_t m, float* o)
{
    firRowsTo(p, t, n, m, o, nullptr);
}
__attribute__((target("avx2,fma"))) void firRowsRounded(const double* const* p, const double* t, size_t n, size_t m,
                                                        double* o, const float* next)
{
    firRowsTo(p, t, n, m, o, next);
}

// Adds row i's contribution to the R output rows whose support holds it: output row r takes tap
// i - r, so each sum still runs over its taps in order.
template <int R, int V, bool All>
__attribute__((target("avx2,fma"), always_inline)) inline void rowStep(__m256d (&a)[R][V], const double* q,
                                                                      const double* t, size_t i, size_t n)
{
    __m256d x[V];
    for (int v = 0; v < V; ++v) x[v] = _mm256_loadu_pd(q + 4 * v);
    for (int r = 0; r < R; ++r) {
        if (!All && (i < size_t(r) || i - size_t(r) >= n)) continue;
        const __m256d tk = _mm256_broadcast_sd(t + (i - size_t(r)));
        for (int v = 0; v < V; ++v) a[r][v] = _mm256_fmadd_pd(tk, x[v], a[r][v]);
    }
}

// Columns [j, j + 4V) of R output rows of the filter along y: row r from p[r .. r + n - 1].
template <int R, int V>
__attribute__((target("avx2,fma"), always_inline)) inline void rowBlock(const double* const* p, const double* t,
                                                                       size_t n, size_t j, float* const* o)
{
    __m256d a[R][V];
    for (int r = 0; r < R; ++r)
        for (int v = 0; v < V; ++v) a[r][v] = _mm256_setzero_pd();
    const size_t rows = n + R - 1;
    size_t i = 0;
    // Rows every output row uses come between the first R - 1 and the last R - 1.
    for (; i < rows && (i < size_t(R - 1) || i >= n); ++i) rowStep<R, V, false>(a, p[i] + j, t, i, n);
    for (; i < n; ++i) rowStep<R, V, true>(a, p[i] + j, t, i, n);
    for (; i < rows; ++i) rowStep<R, V, false>(a, p[i] + j, t, i, n);
    for (int r = 0; r < R; ++r)
        for (int v = 0; v < V; ++v) _mm_storeu_ps(o[r] + j + 4 * size_t(v), _mm256_cvtpd_ps(a[r][v]));
}

// R output rows of the filter along y at once, each from its n rows of p[0 .. n + R - 2]: a row read
// once serves all R.
template <int R>
__attribute__((target("avx2,fma"))) void firRowBlock(const double* const* p, const double* t, size_t n, size_t m,
                                                     float* const* o)
{
    constexpr int V = 12 / R;
    size_t j = 0;
    for (; j + 4 * V <= m; j += 4 * V) rowBlock<R, V>(p, t, n, j, o);
    for (; j + 4 <= m; j += 4) rowBlock<R, 1>(p, t, n, j, o);
    for (; j < m; ++j)
        for (int r = 0; r < R; ++r) {
            double a = 0.0;
            for (size_t k = 0; k < n; ++k) a = std::fma(t[k], p[r + k][j], a);
            o[r][j] = float(a);
        }
}

__attribute__((target("avx2"))) void widen(const float* s, double* d, size_t m)
{
    size_t j = 0;
    for (; j + 8 <= m; j += 8) {
        _mm256_storeu_pd(d + j, _mm256_cvtps_pd(_mm_loadu_ps(s + j)));
        _mm256_storeu_pd(d + j + 4, _mm256_cvtps_pd(_mm_loadu_ps(s + j + 4)));
    }
    for (; j < m; ++j) d[j] = s[j];
}

}  // namespace avx2

bool haveAvx512()
{
    static const bool yes =
        (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma"));
    return yes;
}

bool haveAvx2()
{
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
    return yes;
}

// The kernels smoothFloatBand runs: Rows output rows of the filter along y at a time.
struct Avx512Kernels {
    static constexpr unsigned Rows = 2;
    static void widen(const float* s, double* d, size_t m) { ::widen(s, d, m); }
    // One source row filtered along x into its ring slot, rounded to float on the way (next: the
    // source row read after it, or null).
    static void across(const double* const* p, const double* t, size_t n, size_t m, double* o, float* scratch,
                       const float*)
    {
        firRows(p, t, n, m, scratch);
        ::widen(scratch, o, m);
    }
    static void block(const double* const* p, const double* t, size_t n, size_t m, float* const* o,
                      const double** shifted)
    {
        firRowPairs(p, t, n, m, o[0], o[1], shifted);
    }
    static void single(const double* const* p, const double* t, size_t n, size_t m, float* o)
    {
        firRows(p, t, n, m, o);
    }
};

struct Avx2Kernels {
    static constexpr unsigned Rows = 4;
    static void widen(const float* s, double* d, size_t m) { avx2::widen(s, d, m); }
    static void across(const double* const* p, const double* t, size_t n, size_t m, double* o, float*,
                       const float* next)
    {
        avx2::firRowsRounded(p, t, n, m, o, next);
    }
    static void block(const double* const* p, const double* t, size_t n, size_t m, float* const* o, const double**)
    {
        avx2::firRowBlock<Rows>(p, t, n, m, o);
    }
    static void single(const double* const* p, const double* t, size_t n, size_t m, float* o)
    {
        avx2::firRows(p, t, n, m, o);
    }
};

// Output rows [first, first + n) of both passes over float rows, without the intermediate image's
// round trip through memory or the library's per-call decoding: each source row the band needs is
// filtered along x once (widened into a padded row, repeated border), rounded to float as the
// intermediate image would hold it, and widened into a ring of rows that the filter along y reads.
// Zero taps are left out along y only, as the library does. Cancelling is looked at every L rows.
template <class K>
void smoothFloatBand(const SmoothingJob* job, int L)
{
    const Gan_Image* source = job->source;
    Gan_Image* destination = job->destination;
    const Gan_Mask1D* mask = job->mask;
    const unsigned first = unsigned(job->first), n = unsigned(job->count);
    const size_t taps = mask->size, half = (taps - 1) / 2;
    const unsigned ch = gan_image_format_channels(source->format);
    const size_t W = source->width, m = W * ch;
    const long H = long(source->height);
    // Slot i mod slots holds filtered row i: the taps + Rows - 1 consecutive (clamped) rows of Rows
    // output rows never share a slot.
    const size_t slots = taps + K::Rows - 1, window = slots;
    std::vector<double> t(taps), pad((W + 2 * half) * ch), ring(slots * m), used(taps);
    std::vector<float> across(m);
    std::vector<const double*> padTaps(taps), rows(window), shifted(window);
    std::vector<float*> out(K::Rows);
    std::vector<long> held(slots, -1);
    bool noZeroTap = true;
    for (size_t k = 0; k < taps; ++k) {
        t[k] = mask->data.f[k];
        padTaps[k] = pad.data() + k * ch;
        noZeroTap = noZeroTap && t[k] != 0.0;
    }
    double* in = pad.data() + half * ch;
    // The filtered row at offset k of output row y (clamped to the image), made when first needed.
    auto filtered = [&](unsigned y, size_t k) {
        const long i = std::clamp(long(y) + long(k) - long(half), 0L, H - 1);
        const size_t slot = size_t(i % long(slots));
        if (held[slot] != i) {
            K::widen(source->row.f[i], in, m);
            for (size_t x = 0; x < half; ++x)
                for (unsigned c = 0; c < ch; ++c) {
                    pad[x * ch + c] = in[c];
                    in[(W + x) * ch + c] = in[(W - 1) * ch + c];
                }
            K::across(padTaps.data(), t.data(), taps, m, ring.data() + slot * m, across.data(),
                      i + 1 < H ? source->row.f[i + 1] : nullptr);
            held[slot] = i;
        }
        return static_cast<const double*>(ring.data() + slot * m);
    };
    unsigned sinceCheck = 0;
    for (unsigned y = first; y < first + n;) {
        unsigned made;
        if (noZeroTap && y + K::Rows <= first + n) {
            for (size_t k = 0; k < window; ++k) rows[k] = filtered(y, k);
            for (unsigned r = 0; r < K::Rows; ++r) out[r] = destination->row.f[y + r];
            K::block(rows.data(), t.data(), taps, m, out.data(), shifted.data());
            made = K::Rows;
        } else {
            size_t u = 0;
            for (size_t k = 0; k < taps; ++k) {
                if (t[k] == 0.0) continue;
                rows[u] = filtered(y, k);
                used[u] = t[k];
                ++u;
            }
            K::single(rows.data(), used.data(), u, m, destination->row.f[y]);
            made = 1;
        }
        y += made;
        sinceCheck += made;
        if (sinceCheck >= unsigned(L)) {
            sinceCheck = 0;
            if (job->callbacks && job->callbacks->isCancelled && vexa::cancelRequested(job->callbacks)) return;
        }
    }
}
#endif

// Float images get both passes in one (bands of output rows; no intermediate image) where the
// vector kernels run.
bool fusedFloat(const Gan_Image* source)
{
#ifdef VEXA_SMOOTH_VECTORS
    return source->type == GAN_FLOAT && (haveAvx512() || haveAvx2());
#else
    return false;
#endif
}

// Output rows [first, first + n) of a vertical pass over full-width rows. The filter sees a header
// whose rows are the source rows first - half ... first + n + half - 1, clamped to the image (the
// repeated border), so every output row has its whole support and gets the sums of a pass over the
// whole image; the first and last half output rows of the header have partial support and go to a
// scratch row.
bool convolveRowsAlongY(const Gan_Image* source, Gan_Image* destination, const Gan_Mask1D* mask, unsigned first,
                        unsigned n)
{
    const unsigned H = source->height, half = (mask->size - 1) / 2, rows = n + 2 * half;
    Gan_Image* src = gan_image_form_gen(nullptr, source->format, source->type, rows, source->width, source->stride,
                                        GAN_FALSE);
    Gan_Image* dst = gan_image_form_gen(nullptr, destination->format, destination->type, rows, destination->width,
                                        destination->stride, GAN_FALSE);
    std::vector<unsigned char> scratch(destination->stride);
    bool ok = src && dst;
    if (ok) {
        for (unsigned k = 0; k < rows; ++k) {
            const long r = long(first) + long(k) - long(half);
            src->row.v[k] = source->row.v[std::clamp(r, 0L, long(H) - 1)];
            dst->row.v[k] = k >= half && k < half + n ? destination->row.v[r] : scratch.data();
        }
        ok = gan_image_convolve1Dy_q(src, GAN_ALL_CHANNELS, GAN_EDGE_BEHAVIOUR_REPEAT, mask, dst) != nullptr;
    }
    vexa::imageFree(src);
    vexa::imageFree(dst);
    return ok;
}

}  // namespace

Gan_Bool gbApplySmoothingToWindow(void* data)
{
    static const char kName[] = "gbApplySmoothingToWindow";
    const SmoothingJob* job = static_cast<const SmoothingJob*>(data);
    // Rows are taken a few at a time so that cancelling is seen soon; a vertical chunk also filters
    // 2 half rows of partial support, so its chunks are longer.
    const int L = std::max(job->horizontal == 1 ? 10 : 64, job->count / 20);
    const unsigned W = job->source->width;
    if (job->horizontal == 2) {
        if (!fusedFloat(job->source) || job->mask->type != GAN_FLOAT) {
            VEXA_TRACE_NEW(kName, GAN_ERROR_INCOMPATIBLE, kFile);
            return GAN_FALSE;
        }
#ifdef VEXA_SMOOTH_VECTORS
        if (job->count > 0 && W > 0) {
            if (haveAvx512()) smoothFloatBand<Avx512Kernels>(job, L);
            else smoothFloatBand<Avx2Kernels>(job, L);
        }
#endif
        return GAN_TRUE;
    }
    for (int line = job->first; line < job->first + job->count; line += L) {
        const unsigned n = unsigned(std::min(L, job->first + job->count - line));
        bool ok;
        if (job->horizontal) {
            Gan_Image* src = gan_image_extract_q(job->source, unsigned(line), 0, n, W, job->source->format,
                                                 job->source->type, GAN_FALSE, nullptr);
            Gan_Image* dst = gan_image_extract_q(job->destination, unsigned(line), 0, n, W,
                                                 job->destination->format, job->destination->type, GAN_FALSE,
                                                 nullptr);
            ok = src && dst &&
                 gan_image_convolve1Dx_q(src, GAN_ALL_CHANNELS, GAN_EDGE_BEHAVIOUR_REPEAT, job->mask, dst) != nullptr;
            vexa::imageFree(src);
            vexa::imageFree(dst);
        } else {
            ok = convolveRowsAlongY(job->source, job->destination, job->mask, unsigned(line), n);
        }
        if (!ok) {
            VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
            return GAN_FALSE;
        }
        if (job->callbacks && job->callbacks->isCancelled && vexa::cancelRequested(job->callbacks)) return GAN_TRUE;
    }
    return GAN_TRUE;
}

namespace {

// Splits one pass over lines [0, length) between n jobs.
void vSetPass(SmoothingJob* jobs, unsigned n, int length, int horizontal, Gan_Image* source, Gan_Image* destination)
{
    for (unsigned k = 0; k < n; ++k) {
        const int first = int(uint64_t(k) * uint64_t(length) / n);
        const int next = int(uint64_t(k + 1) * uint64_t(length) / n);
        jobs[k].horizontal = horizontal;
        jobs[k].source = source;
        jobs[k].destination = destination;
        jobs[k].first = first;
        jobs[k].count = next - first;
    }
}

// Runs one pass: n jobs over lines [0, length), each started and all waited for.
bool bRunPass(SmoothingJob* jobs, ThreadedWorkerHandle* handles, unsigned n, int length, int horizontal,
              Gan_Image* source, Gan_Image* destination)
{
    vSetPass(jobs, n, length, horizontal, source, destination);
    // One band runs on the calling thread: a hand-off would cost a thread's wake-up and gain nothing.
    if (n == 1) return gbApplySmoothingToWindow(&jobs[0]) != GAN_FALSE;
    bool ok = true;
    unsigned started = 0;
    for (; started < n; ++started) {
        handles[started] = pThreadedWorkerPoolStart(gbApplySmoothingToWindow, &jobs[started], jobs[started].callbacks);
        if (!handles[started]) {
            ok = false;
            break;
        }
    }
    for (unsigned k = 0; k < started; ++k)
        if (!gbThreadedWorkerPoolWaitUntilCompleted(handles[k])) ok = false;
    return ok;
}

}  // namespace

Gan_Image* pgiThreadedSmoothImage(QuillonCallbackStruct* callbacks, Gan_Image* source, Gan_Image* destination,
                                  Gan_Image* temporary, double sigma)
{
    static const char kName[] = "pgiThreadedSmoothImage";
    if (!source || source == destination || source == temporary || (destination && destination == temporary) ||
        !(sigma >= 0.0) || !(sigma < 1e6) || vexa::imgType(source) == vexa::kTypeBool) {
        VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT, kFile);
        return nullptr;
    }
    const int H = vexa::imgH(source), W = vexa::imgW(source);
    Gan_Image* tmp = vexa::imageFormOrReshape(temporary, vexa::imgFormat(source), vexa::imgType(source), H, W);
    Gan_Image* dst = tmp ? vexa::imageFormOrReshape(destination, vexa::imgFormat(source), vexa::imgType(source), H, W)
                         : nullptr;
    auto releaseImages = [&](bool keepDestination) {
        if (tmp && tmp != temporary) gan_image_free(tmp);
        if (!keepDestination && dst && dst != destination) gan_image_free(dst);
    };
    if (!tmp || !dst) {
        releaseImages(false);
        VEXA_TRACE_NEW(kName, GAN_ERROR_MALLOC_FAILED, kFile);
        return nullptr;
    }
    dst->offset_x = source->offset_x;
    dst->offset_y = source->offset_y;
    const unsigned n = callbacks ? vexa::threadCount(callbacks) : 1u;
    if (n == 0) {
        releaseImages(true);
        return dst;
    }
    SmoothingJob* jobs = static_cast<SmoothingJob*>(std::calloc(n, sizeof(SmoothingJob)));
    ThreadedWorkerHandle* handles = static_cast<ThreadedWorkerHandle*>(std::calloc(n, sizeof(ThreadedWorkerHandle)));
    if (!jobs || !handles) {
        std::free(jobs);
        std::free(handles);
        releaseImages(false);
        VEXA_TRACE_NEW(kName, GAN_ERROR_MALLOC_FAILED, kFile);
        return nullptr;
    }
    const unsigned taps = 2u * unsigned(std::floor(4.0 * sigma)) + 1u;
    Gan_Mask1D* mask = gan_gauss_mask_new(GAN_FLOAT, sigma, taps, 1.0, nullptr);
    if (!mask) {
        std::free(jobs);
        std::free(handles);
        releaseImages(false);
        VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
        return nullptr;
    }
    for (unsigned k = 0; k < n; ++k) {
        jobs[k].callbacks = callbacks;
        jobs[k].mask = mask;
    }
    bool ok;
    if (fusedFloat(source)) {
        if (callbacks) {
            ok = bRunPass(jobs, handles, n, H, 2, source, dst);
        } else {
            vSetPass(jobs, 1, H, 2, source, dst);
            ok = gbApplySmoothingToWindow(&jobs[0]);
        }
    } else if (callbacks) {
        ok = bRunPass(jobs, handles, n, H, 1, source, tmp) && bRunPass(jobs, handles, n, H, 0, tmp, dst);
    } else {
        vSetPass(jobs, 1, H, 1, source, tmp);
        ok = gbApplySmoothingToWindow(&jobs[0]);
        vSetPass(jobs, 1, H, 0, tmp, dst);
        ok = ok && gbApplySmoothingToWindow(&jobs[0]);
    }
    std::free(handles);
    std::free(jobs);
    gan_mask1D_free(mask);
    if (!ok) {
        releaseImages(false);
        VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
        return nullptr;
    }
    releaseImages(true);
    return dst;
}
