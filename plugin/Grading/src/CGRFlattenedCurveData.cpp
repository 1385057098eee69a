/*
 * Turns a curve into a table of evenly spaced samples and evaluates it by straight-line
 * interpolation between neighbours. A table comes from an interpolator, from ready samples or from
 * an archive. valueAtX evaluates one position; valuesAtX evaluates many and hands positions
 * outside the table back to valueAtX, so both follow the same extrapolation rule. The segment is
 * found from the start, the stop and the number of samples alone, and the stored x values matter
 * only when extending past the ends.
 */
#include "grading/CGRFlattenedCurveData.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "CGRTargetClones.h"
#include "grading/CGRLog.h"

// Samples both ends of the range: start 0, stop 1 and count 5 give a step of 0.25 and x = 0, 0.25,
// 0.5, 0.75 and 1. Bad arguments return null, but an interpolator that fails to start returns a
// table of zero points with valid_ false, so callers must tell the two apart.
std::shared_ptr<ComQuenlarFxCGRFlattenedCurveData> ComQuenlarFxCGRFlattenedCurveData::initWithCurveInterpolator(
    ComQuenlarFxCGRCurveInterpolator* interpolator, double start, double stop, std::int64_t count) {
    if (interpolator == nullptr) {
        CGR_LOG("curveInterpolator = nil");
        return nullptr;
    }
    if (count < 1) {
        CGR_LOG("At least 1 sample is required");
        return nullptr;
    }
    // Written as a negated comparison so that a NaN bound is refused too. The span is a divisor in
    // valueAtX, and the count is capped before memory is reserved for it.
    if (!(start < stop) || count > kMaxSampleCount) return nullptr;
    auto t = std::make_shared<ComQuenlarFxCGRFlattenedCurveData>();
    t->start_ = start;
    t->stop_ = stop;
    t->sampleCount_ = count;
    t->extrapolationMethod_ = 1;
    t->samplePoints_.assign(static_cast<std::size_t>(count), CGRPoint{});
    if (!interpolator->start()) {
        t->valid_ = false;
        return t;
    }
    // A single sample sits at start; without the test, count - 1 would divide by zero.
    const double step = count > 1 ? (stop - start) / static_cast<double>(count - 1) : 0.0;
    for (std::int64_t i = 0; i < count; ++i) {
        // Computed from the index rather than by adding step repeatedly, so rounding errors don't
        // build up along the table.
        const double x = start + static_cast<double>(i) * step;
        t->samplePoints_[static_cast<std::size_t>(i)] = CGRPoint{x, interpolator->valueAtX(x)};
    }
    interpolator->finish();
    return t;
}

// The samples must be evenly spaced from start to stop, because valueAtX finds the segment by
// arithmetic and doesn't search the x values.
std::shared_ptr<ComQuenlarFxCGRFlattenedCurveData> ComQuenlarFxCGRFlattenedCurveData::initWithSamples(
    std::vector<CGRPoint> samples, double start, double stop) {
    if (samples.empty() || !(start < stop)) return nullptr;
    auto t = std::make_shared<ComQuenlarFxCGRFlattenedCurveData>();
    // The size has to be read before the vector is moved from on the next line.
    t->sampleCount_ = static_cast<std::int64_t>(samples.size());
    t->samplePoints_ = std::move(samples);
    t->start_ = start;
    t->stop_ = stop;
    return t;
}

CGRPoint ComQuenlarFxCGRFlattenedCurveData::samplePointAtIndex(std::int64_t i) const {
    if (i < 0 || i >= sampleCount_ || static_cast<std::size_t>(i) >= samplePoints_.size()) return CGRPoint{};
    return samplePoints_[static_cast<std::size_t>(i)];
}

double ComQuenlarFxCGRFlattenedCurveData::valueAtX(double x) const {
    const std::int64_t n = static_cast<std::int64_t>(samplePoints_.size());
    if (n < 1) return 0.0;
    const CGRPoint* s = samplePoints_.data();
    // Position in units of samples. With start 0, stop 1 and five samples, x = 0.6 gives u = 2.4,
    // so the result is 0.6 times sample 2 plus 0.4 times sample 3.
    const double u = (x - start_) * static_cast<double>(n - 1) / (stop_ - start_);
    if (std::isnan(u)) return u;
    // Position decided in floating point first, so an infinite or huge x never becomes an integer.
    const double fu = std::floor(u);
    const bool before = fu < 0.0;
    // The last sample itself counts as after: at x = stop, u is n - 1 and fu + 1 equals n. This
    // keeps s[i + 1] below within the table. With one sample, u is 0 and this holds as well.
    const bool after = fu + 1.0 >= static_cast<double>(n);
    // Straight-line extension from two end samples; a table whose samples share one x (a failed
    // interpolator leaves them all at 0) holds the end value instead of dividing zero by zero.
    auto extend = [](const CGRPoint& p, const CGRPoint& q, double x) {
        const double dx = p.x - q.x;
        return dx == 0.0 ? p.y : p.y + (x - p.x) * (p.y - q.y) / dx;
    };
    // Method 1 continues the slope of the two end samples, and method 0 holds the end value. An
    // unknown method gives 0 even for an x inside the table.
    switch (extrapolationMethod_) {
        case 1:
            if (before) return n < 2 ? s[0].y : extend(s[0], s[1], x);
            if (after) return n < 2 ? s[n - 1].y : extend(s[n - 1], s[n - 2], x);
            break;
        case 0:
            if (before) return s[0].y;
            if (after) return s[n - 1].y;
            break;
        default:
            CGR_LOG_CODE("Unrecognized extrapolation method", extrapolationMethod_);
            return 0.0;
    }
    const auto i = static_cast<std::int64_t>(fu);
    const double f = u - fu;
    return (1.0 - f) * s[i].y + f * s[i + 1].y;
}

namespace {

// The samples' y values sit at every second double from ys (the x values between them). In-range
// lanes are interpolated exactly as valueAtX does it, with the same operations in the same order;
// lanes before the first or after the last segment (and NaN) are marked for the one-by-one path.
#pragma GCC push_options
#pragma GCC optimize("no-trapping-math")
CGR_AVX2_CLONES void lookupKernel(const double* ys, double start, double span,
                                                                    double last, const float* x, float* out,
                                                                    unsigned char* outside, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double u = (static_cast<double>(x[i]) - start) * last / span;
        const double fu = std::floor(u);
        // Comparisons with NaN are false, so NaN lanes count as outside. last + 1.0 is the sample
        // count, which makes the upper test the exact opposite of the one in valueAtX.
        const bool in = fu >= 0.0 && fu + 1.0 < last + 1.0;
        // Outside lanes use segment 0, so the conversion to integer and the two reads below stay
        // valid whatever x is. This needs a table of at least two samples, which valuesAtX
        // ensures.
        const std::int64_t k = static_cast<std::int64_t>(in ? fu : 0.0);
        const double f = u - fu;
        const double v = (1.0 - f) * ys[2 * k] + f * ys[2 * k + 2];
        out[i] = in ? static_cast<float>(v) : 0.0f;
        outside[i] = in ? 0 : 1;
    }
}
#pragma GCC pop_options

}  // namespace

void ComQuenlarFxCGRFlattenedCurveData::valuesAtX(const float* x, float* out, std::size_t n) const {
    const std::size_t count = samplePoints_.size();
    // The kernel reads two samples even for outside lanes, and it knows nothing of the
    // extrapolation method, so short tables and unknown methods go one by one.
    if (count < 2 || extrapolationMethod_ > 1) {
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(valueAtX(static_cast<double>(x[i])));
        return;
    }
    static_assert(sizeof(CGRPoint) == 2 * sizeof(double), "samples are packed x, y pairs");
    const double* ys = &samplePoints_.front().y;
    constexpr std::size_t kBlock = 256;
    float in[kBlock];
    unsigned char outside[kBlock];
    for (std::size_t at = 0; at < n; at += kBlock) {
        const std::size_t m = std::min(kBlock, n - at);
        // Working from a copy of the block lets x and out be the same array: the second pass still
        // needs the inputs after the kernel has written its results.
        std::copy(x + at, x + at + m, in);
        lookupKernel(ys, start_, stop_ - start_, static_cast<double>(count - 1), in, out + at, outside, m);
        for (std::size_t i = 0; i < m; ++i)
            if (outside[i]) out[at + i] = static_cast<float>(valueAtX(static_cast<double>(in[i])));
    }
}

std::shared_ptr<fnd::Object> ComQuenlarFxCGRFlattenedCurveData::copy() const {
    auto t = std::make_shared<ComQuenlarFxCGRFlattenedCurveData>(*this);
    return t;
}

void ComQuenlarFxCGRFlattenedCurveData::encodeWithCoder(fnd::Coder& coder) const {
    CGR_REQUIRE_KEYED(coder);
    // Little-endian x and y doubles per sample, whatever the host order.
    std::vector<std::uint8_t> bytes(samplePoints_.size() * 16);
    // Sample k takes bytes 16k to 16k + 15, x first: sample 2 has x in bytes 32 to 39 and y in 40
    // to 47. initWithCoder relies on the same layout.
    for (std::size_t k = 0; k < samplePoints_.size(); ++k) {
        const double xy[2] = {samplePoints_[k].x, samplePoints_[k].y};
        for (int c = 0; c < 2; ++c) {
            std::uint64_t bits = std::bit_cast<std::uint64_t>(xy[c]);
            for (int b = 0; b < 8; ++b) bytes[k * 16 + c * 8 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
        }
    }
    coder.encodeBytes(bytes.data(), bytes.size(), "samplePoints");
    coder.encodeInt64(sampleCount_, "sampleCount");
    coder.encodeDouble(start_, "start");
    coder.encodeDouble(stop_, "stop");
    coder.encodeInt64(static_cast<std::int64_t>(extrapolationMethod_), "extrapolationMethod");
}

void ComQuenlarFxCGRFlattenedCurveData::initWithCoder(fnd::Coder& coder) {
    CGR_REQUIRE_KEYED(coder);
    const std::int64_t count = coder.decodeInt64ForKey("sampleCount");
    const double start = coder.decodeDoubleForKey("start");
    const double stop = coder.decodeDoubleForKey("stop");
    // A table read from outside must be one that valueAtX can index: at least one sample, a bounded
    // count and a finite, increasing span.
    if (count < 1 || count > kMaxSampleCount || !std::isfinite(start) || !std::isfinite(stop) || !(start < stop)) {
        CGR_LOG_CODE("Invalid flattened curve data", count);
        throw fnd::ArchiveError("invalid flattened curve data");
    }
    // Members are assigned only after the checks have passed, so a rejected archive doesn't leave
    // a half-changed table behind.
    sampleCount_ = count;
    start_ = start;
    stop_ = stop;
    // An archive without this key gets straight-line extension, the same method
    // initWithCurveInterpolator sets.
    extrapolationMethod_ =
        coder.containsValueForKey("extrapolationMethod")
            ? static_cast<std::uint64_t>(coder.decodeInt64ForKey("extrapolationMethod"))
            : 1;
    samplePoints_.assign(static_cast<std::size_t>(count), CGRPoint{});
    const fnd::Data bytes = coder.decodeBytesForKey("samplePoints");
    if (bytes.size() != static_cast<std::size_t>(count) * 16) return;  // keeps zero samples
    for (std::size_t k = 0; k < samplePoints_.size(); ++k) {
        double xy[2];
        for (int c = 0; c < 2; ++c) {
            std::uint64_t bits = 0;
            // The byte is widened to 64 bits before the shift, which goes up to 56 places.
            for (int b = 0; b < 8; ++b) bits |= static_cast<std::uint64_t>(bytes[k * 16 + c * 8 + b]) << (8 * b);
            xy[c] = std::bit_cast<double>(bits);
        }
        samplePoints_[k] = CGRPoint{xy[0], xy[1]};
    }
}
