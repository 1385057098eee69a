#include "grading/CGRColorTransformer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "grading/CGREffect.h"
#include "grading/CGRLog.h"
#include "grading/CGRUtils.h"
#include "CGRTargetClones.h"

void ComQuenlarFxCGRColorTransformer::transformCGRColor(CGRColor* colors, CGRColorRange range) const {
    if (colors == nullptr || range.length == 0) return;
    const double m = mix_;
    if (m >= 1.0) {
        _transformCGRColor(colors, range);
        return;
    }
    if (!(m > 0.0)) return;  // zero, negative or NaN
    // The unchanged colours are kept a block at a time on the stack: no allocation, which render
    // threads would otherwise contend for.
    constexpr std::size_t kBlock = 256;
    CGRColor saved[kBlock];
    for (std::size_t at = 0; at < range.length; at += kBlock) {
        const std::size_t n = std::min(kBlock, range.length - at);
        CGRColor* first = colors + range.location + at;
        std::copy(first, first + n, saved);
        _transformCGRColor(colors, CGRColorRange{range.location + at, n});
        for (std::size_t k = 0; k < n; ++k) first[k] = ComQuenlarFxCGRUtils::mixColor(saved[k], first[k], m);
    }
}

void ComQuenlarFxCGRColorTransformer::_transformCGRColor(CGRColor*, CGRColorRange) const { CGR_LOG("overwrite!"); }

std::shared_ptr<ComQuenlarFxCGRArrayColorTransformer> ComQuenlarFxCGRArrayColorTransformer::initWithTransformers(
    const std::vector<CGRColorTransformerPtr>* transformers, const fnd::Dictionary&) {
    if (transformers == nullptr) {
        CGR_LOG("transformers = nil");
        return nullptr;
    }
    auto t = std::make_shared<ComQuenlarFxCGRArrayColorTransformer>();
    for (const auto& x : *transformers) {
        if (x) t->colorTransformers_.push_back(x);
    }
    return t;
}

void ComQuenlarFxCGRArrayColorTransformer::_transformCGRColor(CGRColor* colors, CGRColorRange range) const {
    for (const auto& t : colorTransformers_) t->transformCGRColor(colors, range);
}

float ComQuenlarFxCGRGammaColorTransfer::outputForInput(float x) const {
    if (std::isnan(x)) return x;
    return std::pow(std::max(x, 0.0f), gamma_);
}

float ComQuenlarFxCGRGammaColorTransfer::inverseOutputForInput(float x) const {
    if (std::isnan(x)) return x;
    return std::pow(std::max(x, 0.0f), 1.0f / gamma_);
}

std::string ComQuenlarFxCGRGammaColorTransfer::description() const {
    return cgr::format("Gamma: %1.2f", static_cast<double>(gamma_));
}

std::shared_ptr<ComQuenlarFxCGRArrayColorTransformer> ComQuenlarFxCGRArrayColorTransformer::initWithEffects(
    const std::vector<std::shared_ptr<ComQuenlarFxCGREffect>>* effects, const fnd::Dictionary& options) {
    if (effects == nullptr) {
        CGR_LOG("effects = nil");
        return nullptr;
    }
    auto t = std::make_shared<ComQuenlarFxCGRArrayColorTransformer>();
    t->colorTransformers_.reserve(effects->size());
    for (const auto& e : *effects) {
        if (!e || !e->isEnabled()) continue;
        if (auto ct = e->colorTransformerWithOptions(options)) {
            t->colorTransformers_.push_back(ct);
            if (ct->maskMode()) {
                t->maskMode_ = true;
                break;
            }
        }
    }
    return t;
}


namespace cgr {

namespace {

// The kernel's arithmetic is written out in one loop body: a function of another target (the
// AVX2 clone) cannot inline helpers, and a call per value would undo the vectorising.
//
// log2 x of a positive normal x: the exponent plus log2 of the mantissa m in [sqrt(1/2), sqrt(2))
// as 2·atanh(s)/ln 2, s = (m − 1)/(m + 1), |s| < 0.172; the terms to s^17 leave under 1e-15.
// 2^v for |v| ≤ 1022: 2^round(v) times the Taylor series of e^(f ln 2), |f| ≤ 1/2, to f^13.
// Trapping math off lets the compiler select instead of branch (nothing here can trap).
#pragma GCC push_options
#pragma GCC optimize("no-trapping-math")
CGR_AVX2_CLONES void powerKernel(const double* x, double y, double* out,
                                                                             std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t b;
        std::memcpy(&b, &x[i], sizeof b);
        const std::uint64_t expBits = 0x4330000000000000ull | (b >> 52), mantBits = (b & 0x000fffffffffffffull) | 0x3ff0000000000000ull;
        double e, m;
        std::memcpy(&e, &expBits, sizeof e);
        std::memcpy(&m, &mantBits, sizeof m);
        e -= 4503599627370496.0 + 1023.0;
        const double big = m > 1.4142135623730951 ? 1.0 : 0.0;
        m *= 1.0 - 0.5 * big;
        e += big;
        const double s = (m - 1.0) / (m + 1.0), s2 = s * s;
        const double series =
            s * (2.0 + s2 * (2.0 / 3 + s2 * (2.0 / 5 + s2 * (2.0 / 7 + s2 * (2.0 / 9 + s2 * (2.0 / 11 + s2 * (2.0 / 13 +
            s2 * (2.0 / 15 + s2 * (2.0 / 17)))))))));
        double v = y * (e + series * 1.4426950408889634);
        v = v < -1022.0 ? -1022.0 : (v > 1022.0 ? 1022.0 : v);
        constexpr double kRound = 6755399441055744.0;  // 1.5 · 2^52: adding it rounds to an integer
        const double shifted = v + kRound;
        const double z = (v - (shifted - kRound)) * 0.6931471805599453;
        const double p =
            1.0 + z * (1.0 + z * (0.5 + z * (1.0 / 6 + z * (1.0 / 24 + z * (1.0 / 120 + z * (1.0 / 720 + z * (1.0 / 5040 +
            z * (1.0 / 40320 + z * (1.0 / 362880 + z * (1.0 / 3628800 + z * (1.0 / 39916800 + z * (1.0 / 479001600 +
            z * (1.0 / 6227020800.0)))))))))))));
        std::uint64_t k;
        std::memcpy(&k, &shifted, sizeof k);
        const std::uint64_t scaleBits = (k + 1023) << 52;  // the low bits of shifted hold round(v)
        double scale;
        std::memcpy(&scale, &scaleBits, sizeof scale);
        out[i] = p * scale;
    }
}
#pragma GCC pop_options

constexpr std::size_t kBlock = 256;

}  // namespace

void positivePowers(const double* x, double y, double* out, std::size_t n) {
    // The kernel's range: positive normal x whose power stays within 2^±1021.
    const double reach = y == 0 ? 1022.0 : std::min(1022.0, 1021.0 / std::fabs(y));
    const double lo = std::max(std::exp2(-reach), 0x1p-1022), hi = std::exp2(reach);
    double safe[kBlock];
    for (std::size_t at = 0; at < n; at += kBlock) {
        const std::size_t m = std::min(kBlock, n - at);
        for (std::size_t i = 0; i < m; ++i) safe[i] = x[at + i] >= lo && x[at + i] <= hi ? x[at + i] : 1.0;
        powerKernel(safe, y, out + at, m);
        for (std::size_t i = 0; i < m; ++i)
            if (!(x[at + i] >= lo && x[at + i] <= hi)) out[at + i] = std::pow(x[at + i], y);  // NaN included
    }
}

void rgb2LabColors(CGRColor* colors, std::size_t n) {
    const double third = static_cast<double>(0.33333334f), eps = static_cast<double>(0.008856f);
    double xyz[3][kBlock], f[3][kBlock];
    for (std::size_t at = 0; at < n; at += kBlock) {
        const std::size_t m = std::min(kBlock, n - at);
        CGRColor* c = colors + at;
        for (std::size_t i = 0; i < m; ++i) {
            const double r = c[i].red, g = c[i].green, b = c[i].blue;
            xyz[0][i] = static_cast<float>(0.4124564 * r + 0.3575761 * g + 0.1804375 * b);
            xyz[1][i] = static_cast<float>(0.2126729 * r + 0.7151522 * g + 0.072175 * b);
            xyz[2][i] = 0.0193339 * r + 0.119192 * g + 0.9503041 * b;
        }
        for (int k = 0; k < 3; ++k) {
            positivePowers(xyz[k], third, f[k], m);
            for (std::size_t i = 0; i < m; ++i)
                if (!(xyz[k][i] > eps)) f[k][i] = (static_cast<double>(903.3f) * xyz[k][i] + 16.0) / 116.0;
        }
        for (std::size_t i = 0; i < m; ++i) {
            const double L = 116.0 * f[1][i] - 16.0;
            const double A = 500.0 * (f[0][i] - f[1][i]);
            const double B = 200.0 * (f[1][i] - f[2][i]);
            c[i] = CGRColorMake(static_cast<float>(0.01 * L), static_cast<float>(0.005 * A + 0.5),
                                static_cast<float>(0.005 * B + 0.5), c[i].alpha);
        }
    }
}

}  // namespace cgr
