#include "track/fourier_transform.h"

#include "track/row_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <type_traits>

#if VEXA_ROW_AVX2
#include <immintrin.h>
#endif

namespace vexa {

int fourierLength(int n)
{
    for (int m = std::max(n, 1);; ++m) {
        int k = m;
        for (int f : {2, 3, 5})
            while (k % f == 0) k /= f;
        if (k == 1) return m;
    }
}

FourierPlan::FourierPlan(int n) : m_n(n)
{
    // Radix 8 and 4 first (fewest passes), then pairs of the rest in one pass each (2 x 5, 3 x 3,
    // 2 x 3), the leftovers (2, 3, 5) alone.
    int k = n;
    for (int f : {8, 4})
        while (k % f == 0) {
            m_radix.push_back(f);
            k /= f;
        }
    for (int f : {10, 9, 6, 2, 3, 5})
        while (k % f == 0) {
            m_radix.push_back(f);
            k /= f;
        }
    int cur = n;
    for (int r : m_radix) {
        for (int q = 0; q < r; ++q) {
            m_inc.push_back(std::cos(2.0 * std::numbers::pi * q / r));
            m_ins.push_back(std::sin(2.0 * std::numbers::pi * q / r));
        }
        const int m = cur / r;
        for (int p = 0; p < m; ++p)
            for (int q = 1; q < r; ++q) {
                const double a = -2.0 * std::numbers::pi * double(p) * double(q) / double(cur);
                m_twr.push_back(std::cos(a));
                m_twi.push_back(std::sin(a));
            }
        cur = m;
    }
}

namespace {

// An N-point transform (N = 2, 3, 5) of the inputs x[0], x[is], ... into y[0], y[os], ...; sign 1
// forward (roots e^(-2 pi i / N)), -1 inverse. Five points from the sums and differences of the
// mirrored inputs (1, 4) and (2, 3): 16 multiplies a point where the full 5 x 5 product takes 100.
template <int N>
[[gnu::always_inline]] inline void smallTransform(const double* xr, const double* xi, int is, double* yr, double* yi,
                                                  int os, double sign)
{
    if constexpr (N == 2) {
        const double a0r = xr[0], a0i = xi[0], a1r = xr[is], a1i = xi[is];
        yr[0] = a0r + a1r;
        yi[0] = a0i + a1i;
        yr[os] = a0r - a1r;
        yi[os] = a0i - a1i;
    } else if constexpr (N == 3) {
        const double sn = -sign * std::sqrt(3.0) / 2;
        const double sr = xr[is] + xr[2 * is], si = xi[is] + xi[2 * is];
        const double dr = xr[is] - xr[2 * is], di = xi[is] - xi[2 * is];
        const double tr = xr[0] - 0.5 * sr, ti = xi[0] - 0.5 * si;
        yr[0] = xr[0] + sr;
        yi[0] = xi[0] + si;
        yr[os] = tr - sn * di;
        yi[os] = ti + sn * dr;
        yr[2 * os] = tr + sn * di;
        yi[2 * os] = ti - sn * dr;
    } else {
        static_assert(N == 5);
        const double c1 = std::cos(2.0 * std::numbers::pi / 5.0), c2 = std::cos(4.0 * std::numbers::pi / 5.0);
        const double s1 = std::sin(2.0 * std::numbers::pi / 5.0), s2 = std::sin(4.0 * std::numbers::pi / 5.0);
        const double a0r = xr[0], a0i = xi[0];
        const double t1r = xr[is] + xr[4 * is], t1i = xi[is] + xi[4 * is];
        const double t2r = xr[2 * is] + xr[3 * is], t2i = xi[2 * is] + xi[3 * is];
        const double t3r = xr[is] - xr[4 * is], t3i = xi[is] - xi[4 * is];
        const double t4r = xr[2 * is] - xr[3 * is], t4i = xi[2 * is] - xi[3 * is];
        const double m1r = a0r + c1 * t1r + c2 * t2r, m1i = a0i + c1 * t1i + c2 * t2i;
        const double m2r = a0r + c2 * t1r + c1 * t2r, m2i = a0i + c2 * t1i + c1 * t2i;
        const double v1r = sign * (s1 * t3i + s2 * t4i), v1i = -sign * (s1 * t3r + s2 * t4r);
        const double v2r = sign * (s2 * t3i - s1 * t4i), v2i = -sign * (s2 * t3r - s1 * t4r);
        yr[0] = a0r + t1r + t2r;
        yi[0] = a0i + t1i + t2i;
        yr[os] = m1r + v1r;
        yi[os] = m1i + v1i;
        yr[4 * os] = m1r - v1r;
        yi[4 * os] = m1i - v1i;
        yr[2 * os] = m2r + v2r;
        yi[2 * os] = m2i + v2i;
        yr[3 * os] = m2r - v2r;
        yi[3 * os] = m2i - v2i;
    }
}

// Radix r = A Q in registers: input j = Q j1 + j2 and output k = k1 + A k2; A-point transforms over
// j1, the roots w_r^(j2 k1) (cr/ci by j2 k1 mod r), then Q-point transforms over j2.
template <int A, int Q>
[[gnu::always_inline]] inline void compositeTransform(const double* xr, const double* xi, double* yr, double* yi,
                                                      const double* cr, const double* ci, double sign)
{
    constexpr int r = A * Q;
    double tr[r], ti[r];
    for (int j2 = 0; j2 < Q; ++j2) smallTransform<A>(xr + j2, xi + j2, Q, tr + j2 * A, ti + j2 * A, 1, sign);
    for (int j2 = 1; j2 < Q; ++j2)
        for (int k1 = 1; k1 < A; ++k1) {
            const int q = j2 * k1 % r, at = j2 * A + k1;
            const double vr = tr[at], vi = ti[at];
            tr[at] = vr * cr[q] - vi * ci[q];
            ti[at] = vr * ci[q] + vi * cr[q];
        }
    for (int k1 = 0; k1 < A; ++k1) smallTransform<Q>(tr + k1, ti + k1, A, yr + k1, yi + k1, A, sign);
}

// A plan's tables, as the passes read them.
struct Passes {
    const int* radix;
    size_t stages, n;
    const double *twr0, *twi0;          // the outer roots, per stage and p
    const double *innerCos, *innerSin;  // per stage: cos and sin of 2 pi q / r
};

// One Stockham pass per radix: the input's elements p + j m (j < r) give the outputs r p + k, each a
// run of s signals' worth of B lanes, of which the first `used` lanes of every element are worked.
// The lane loops are marked free of dependences: input and output are different buffers, which the
// compiler cannot prove through the pointer tables.
// Source sr/si in place (re/im) or apart: from a separate source the passes alternate between
// work and re/im so that the last one writes re/im, and no copy is left to do.
[[gnu::always_inline]] inline void stockham(const Passes& plan, const double* sr, const double* si, double* re,
                                            double* im, size_t B, size_t used, bool inverse, double* work)
{
    const int* radix = plan.radix;
    const size_t stages = plan.stages, n = plan.n;
    const double *twr0 = plan.twr0, *twi0 = plan.twi0, *innerCos = plan.innerCos, *innerSin = plan.innerSin;
    const bool apart = sr != re;
    if (apart && stages == 0)
        for (size_t e = 0; e < n; ++e) {
            std::memcpy(re + e * B, sr + e * B, sizeof(double) * used);
            std::memcpy(im + e * B, si + e * B, sizeof(double) * used);
        }
    const double* xr = sr;
    const double* xi = si;
    const double sign = inverse ? -1.0 : 1.0;
    size_t cur = n, s = 1, off = 0;
    for (size_t stage = 0; stage < stages; ++stage) {
        const bool toRe = apart ? (stages - 1 - stage) % 2 == 0 : stage % 2 == 1;
        double* yr = toRe ? re : work;
        double* yi = toRe ? im : work + n * B;
        const int r = radix[stage];
        const size_t m = cur / size_t(r);
        // The paired radices' inner roots, e^(-2 pi i q / r) forward, e^(2 pi i q / r) inverse.
        double cr[16], ci[16];
        for (int q = 0; q < r; ++q) {
            cr[q] = innerCos[q];
            ci[q] = -sign * innerSin[q];
        }
        innerCos += r;
        innerSin += r;
        // A run of s elements: contiguous when every lane is used, else s pieces of `used` lanes.
        const size_t pieces = used == B ? 1 : s, L = used == B ? s * B : used;
        for (size_t p = 0; p < m; ++p)
        for (size_t piece = 0; piece < pieces; ++piece) {
            const double* twr = twr0 + off + p * size_t(r - 1);
            const double* twi = twi0 + off + p * size_t(r - 1);
            const double* ar[10];
            const double* ai[10];
            double* br[10];
            double* bi[10];
            for (int j = 0; j < r; ++j) {
                ar[j] = xr + (s * (p + size_t(j) * m) + piece) * B;
                ai[j] = xi + (s * (p + size_t(j) * m) + piece) * B;
                br[j] = yr + (s * (size_t(r) * p + size_t(j)) + piece) * B;
                bi[j] = yi + (s * (size_t(r) * p + size_t(j)) + piece) * B;
            }
            // The later outputs of a butterfly times their roots as they are stored, when p > 0.
            double wr[10], wi[10];
            for (int k = 1; k < r; ++k) {
                wr[k] = twr[k - 1];
                wi[k] = sign * twi[k - 1];
            }
            auto put = [&](auto twc, int k, size_t l, double vr, double vi) __attribute__((always_inline)) {
                if constexpr (decltype(twc)::value)
                    if (k != 0) {
                        br[k][l] = vr * wr[k] - vi * wi[k];
                        bi[k][l] = vr * wi[k] + vi * wr[k];
                        return;
                    }
                br[k][l] = vr;
                bi[k][l] = vi;
            };
            auto butterflies = [&](auto twc) __attribute__((always_inline)) {
                if (r == 4) {
    #pragma GCC ivdep
                    for (size_t l = 0; l < L; ++l) {
                        const double t0r = ar[0][l] + ar[2][l], t0i = ai[0][l] + ai[2][l];
                        const double t1r = ar[0][l] - ar[2][l], t1i = ai[0][l] - ai[2][l];
                        const double t2r = ar[1][l] + ar[3][l], t2i = ai[1][l] + ai[3][l];
                        // -i (a1 - a3) forward, +i inverse.
                        const double t3r = sign * (ai[1][l] - ai[3][l]), t3i = -sign * (ar[1][l] - ar[3][l]);
                        put(twc, 0, l, t0r + t2r, t0i + t2i);
                        put(twc, 1, l, t1r + t3r, t1i + t3i);
                        put(twc, 2, l, t0r - t2r, t0i - t2i);
                        put(twc, 3, l, t1r - t3r, t1i - t3i);
                    }
                } else if (r == 8) {
                    // Two four-point transforms (even and odd inputs) joined by the eighth roots.
                    const double h = std::sqrt(0.5);
    #pragma GCC ivdep
                    for (size_t l = 0; l < L; ++l) {
                        double er[4], ei[4], orr[4], oi[4];
                        for (int half = 0; half < 2; ++half) {
                            const int j = half;
                            const double t0r = ar[j][l] + ar[j + 4][l], t0i = ai[j][l] + ai[j + 4][l];
                            const double t1r = ar[j][l] - ar[j + 4][l], t1i = ai[j][l] - ai[j + 4][l];
                            const double t2r = ar[j + 2][l] + ar[j + 6][l], t2i = ai[j + 2][l] + ai[j + 6][l];
                            const double t3r = sign * (ai[j + 2][l] - ai[j + 6][l]);
                            const double t3i = -sign * (ar[j + 2][l] - ar[j + 6][l]);
                            double* vr = half ? orr : er;
                            double* vi = half ? oi : ei;
                            vr[0] = t0r + t2r;
                            vi[0] = t0i + t2i;
                            vr[1] = t1r + t3r;
                            vi[1] = t1i + t3i;
                            vr[2] = t0r - t2r;
                            vi[2] = t0i - t2i;
                            vr[3] = t1r - t3r;
                            vi[3] = t1i - t3i;
                        }
                        // Odd part times w8^k, w8 = (1 - i) / sqrt 2 forward, its conjugate inverse.
                        const double o1r = h * (orr[1] + sign * oi[1]), o1i = h * (oi[1] - sign * orr[1]);
                        const double o2r = sign * oi[2], o2i = -sign * orr[2];
                        const double o3r = h * (sign * oi[3] - orr[3]), o3i = h * (-oi[3] - sign * orr[3]);
                        put(twc, 0, l, er[0] + orr[0], ei[0] + oi[0]);
                        put(twc, 4, l, er[0] - orr[0], ei[0] - oi[0]);
                        put(twc, 1, l, er[1] + o1r, ei[1] + o1i);
                        put(twc, 5, l, er[1] - o1r, ei[1] - o1i);
                        put(twc, 2, l, er[2] + o2r, ei[2] + o2i);
                        put(twc, 6, l, er[2] - o2r, ei[2] - o2i);
                        put(twc, 3, l, er[3] + o3r, ei[3] + o3i);
                        put(twc, 7, l, er[3] - o3r, ei[3] - o3i);
                    }
                } else {
                    // The prime radices, and pairs of them in one pass.
                    auto points = [&](auto a, auto q) __attribute__((always_inline)) {
                        constexpr int A = decltype(a)::value, Q = decltype(q)::value;
    #pragma GCC ivdep
                        for (size_t l = 0; l < L; ++l) {
                            double xr[A * Q], xi[A * Q], yr[A * Q], yi[A * Q];
                            for (int j = 0; j < A * Q; ++j) {
                                xr[j] = ar[j][l];
                                xi[j] = ai[j][l];
                            }
                            if constexpr (Q == 1) smallTransform<A>(xr, xi, 1, yr, yi, 1, sign);
                            else compositeTransform<A, Q>(xr, xi, yr, yi, cr, ci, sign);
                            for (int k = 0; k < A * Q; ++k) put(twc, k, l, yr[k], yi[k]);
                        }
                    };
                    using I1 = std::integral_constant<int, 1>;
                    using I2 = std::integral_constant<int, 2>;
                    using I3 = std::integral_constant<int, 3>;
                    using I5 = std::integral_constant<int, 5>;
                    switch (r) {
                    case 2: points(I2{}, I1{}); break;
                    case 3: points(I3{}, I1{}); break;
                    case 5: points(I5{}, I1{}); break;
                    case 6: points(I2{}, I3{}); break;
                    case 9: points(I3{}, I3{}); break;
                    default: points(I2{}, I5{}); break;
                    }
                }
            };
            if (p != 0) butterflies(std::true_type{});
            else butterflies(std::false_type{});
        }
        off += m * size_t(r - 1);
        xr = yr;
        xi = yi;
        cur = m;
        s *= size_t(r);
    }
    if (!apart && xr != re)
        for (size_t e = 0; e < n; ++e) {
            std::memcpy(re + e * B, xr + e * B, sizeof(double) * used);
            std::memcpy(im + e * B, xi + e * B, sizeof(double) * used);
        }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(__SANITIZE_THREAD__)
#define VEXA_FOURIER_AVX512 1
__attribute__((target("avx512f"))) void stockhamAvx512(const Passes& plan, const double* sr, const double* si,
                                                       double* re, double* im, size_t B, size_t used, bool inverse,
                                                       double* work)
{
    stockham(plan, sr, si, re, im, B, used, inverse, work);
}
#endif

#if VEXA_ROW_AVX2
// The same operations four lanes at a time (no fused multiply-adds: the sums round as the base copy's).
__attribute__((target("avx2"))) void stockhamAvx2(const Passes& plan, const double* sr, const double* si, double* re,
                                                  double* im, size_t B, size_t used, bool inverse, double* work)
{
    stockham(plan, sr, si, re, im, B, used, inverse, work);
}
#endif

void stockhamBase(const Passes& plan, const double* sr, const double* si, double* re, double* im, size_t B,
                  size_t used, bool inverse, double* work)
{
    stockham(plan, sr, si, re, im, B, used, inverse, work);
}

}  // namespace

void FourierPlan::run(double* re, double* im, size_t B, size_t used, bool inverse, double* work) const
{
    run(re, im, re, im, B, used, inverse, work);
}

void FourierPlan::run(const double* sre, const double* sim, double* re, double* im, size_t B, size_t used,
                      bool inverse, double* work) const
{
    const Passes plan{m_radix.data(), m_radix.size(), size_t(m_n), m_twr.data(), m_twi.data(), m_inc.data(),
                      m_ins.data()};
#ifdef VEXA_FOURIER_AVX512
    static const bool avx512 = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f"));
    if (avx512) {
        stockhamAvx512(plan, sre, sim, re, im, B, used, inverse, work);
        return;
    }
#endif
#if VEXA_ROW_AVX2
    if (rowKernelsUseAvx2()) {
        stockhamAvx2(plan, sre, sim, re, im, B, used, inverse, work);
        return;
    }
#endif
    stockhamBase(plan, sre, sim, re, im, B, used, inverse, work);
}

FourierImage::FourierImage(int rows, int columns)
    : m_rows(rows), m_columns(columns), m_work(2 * size_t(rows) * size_t(columns)),
      m_tr(size_t(rows) * size_t(columns)), m_ti(size_t(rows) * size_t(columns))
{
}

namespace {

// dst (columns x rows) = src (rows x columns) transposed, in tiles of 8 x 8 with fixed bounds.
void transposePlane(const double* src, double* dst, size_t R, size_t C)
{
    constexpr size_t T = 8;
    for (size_t r0 = 0; r0 < R; r0 += T)
        for (size_t c0 = 0; c0 < C; c0 += T) {
            if (r0 + T <= R && c0 + T <= C) {
                for (size_t c = c0; c < c0 + T; ++c)
                    for (size_t r = r0; r < r0 + T; ++r) dst[c * R + r] = src[r * C + c];
                continue;
            }
            for (size_t c = c0; c < std::min(C, c0 + T); ++c)
                for (size_t r = r0; r < std::min(R, r0 + T); ++r) dst[c * R + r] = src[r * C + c];
        }
}

#if VEXA_ROW_AVX2
// The same in blocks of 4 x 4 turned in registers; the last rows and columns one at a time.
__attribute__((target("avx2"))) void transposePlaneAvx2(const double* src, double* dst, size_t R, size_t C)
{
    const size_t R4 = R & ~size_t(3), C4 = C & ~size_t(3);
    for (size_t r = 0; r < R4; r += 4)
        for (size_t c = 0; c < C4; c += 4) {
            const __m256d a0 = _mm256_loadu_pd(src + r * C + c), a1 = _mm256_loadu_pd(src + (r + 1) * C + c);
            const __m256d a2 = _mm256_loadu_pd(src + (r + 2) * C + c), a3 = _mm256_loadu_pd(src + (r + 3) * C + c);
            const __m256d t0 = _mm256_unpacklo_pd(a0, a1), t1 = _mm256_unpackhi_pd(a0, a1);
            const __m256d t2 = _mm256_unpacklo_pd(a2, a3), t3 = _mm256_unpackhi_pd(a2, a3);
            _mm256_storeu_pd(dst + c * R + r, _mm256_permute2f128_pd(t0, t2, 0x20));
            _mm256_storeu_pd(dst + (c + 1) * R + r, _mm256_permute2f128_pd(t1, t3, 0x20));
            _mm256_storeu_pd(dst + (c + 2) * R + r, _mm256_permute2f128_pd(t0, t2, 0x31));
            _mm256_storeu_pd(dst + (c + 3) * R + r, _mm256_permute2f128_pd(t1, t3, 0x31));
        }
    for (size_t r = 0; r < R; ++r)
        for (size_t c = r < R4 ? C4 : 0; c < C; ++c) dst[c * R + r] = src[r * C + c];
}
#endif

}  // namespace

// Into m_tr/m_ti, which the next pass reads in place of re/im (its last stage writes them back).
void FourierImage::transpose(const double* re, const double* im, int rows, int columns)
{
    const size_t R = size_t(rows), C = size_t(columns);
#if VEXA_ROW_AVX2
    if (rowKernelsUseAvx2()) {
        transposePlaneAvx2(re, m_tr.data(), R, C);
        transposePlaneAvx2(im, m_ti.data(), R, C);
        return;
    }
#endif
    transposePlane(re, m_tr.data(), R, C);
    transposePlane(im, m_ti.data(), R, C);
}

void FourierImage::forward(double* re, double* im, int width)
{
    const size_t R = size_t(rows()), C = size_t(columns());
    m_rows.run(re, im, C, size_t(std::clamp(width, 1, int(C))), false, m_work.data());
    transpose(re, im, int(R), int(C));
    m_columns.run(m_tr.data(), m_ti.data(), re, im, R, R, false, m_work.data());
}

void FourierImage::inverse(double* re, double* im, int width)
{
    const size_t R = size_t(rows()), C = size_t(columns());
    m_columns.run(re, im, R, R, true, m_work.data());
    transpose(re, im, int(C), int(R));
    m_rows.run(m_tr.data(), m_ti.data(), re, im, C, size_t(std::clamp(width, 1, int(C))), true, m_work.data());
}

}  // namespace vexa
