// A curve sampled at equally spaced x: the constant-time form that colour transforms evaluate.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "grading/CGRColor.h"
#include "grading/CGRCurveInterpolator.h"
#include "grading/CGRObject.h"

class ComQuenlarFxCGRFlattenedCurveData : public fnd::Object {
public:
    CGR_DECLARE_CLASS(ComQuenlarFxCGRFlattenedCurveData, "NSObject")

    // Decoded tables larger than this are refused as hostile.
    static constexpr std::int64_t kMaxSampleCount = 1 << 20;

    // Samples count points of the interpolator at x = start + i · (stop − start) / (count − 1).
    // None for a missing interpolator ("curveInterpolator = nil"), a count below 1 ("At least 1 sample
    // is required") or stop not above start. When the interpolator does not start, every sample is (0, 0).
    static std::shared_ptr<ComQuenlarFxCGRFlattenedCurveData> initWithCurveInterpolator(
        ComQuenlarFxCGRCurveInterpolator* interpolator, double start, double stop, std::int64_t sampleCount);

    // A table from given samples (used for curves that fall back to a straight line).
    static std::shared_ptr<ComQuenlarFxCGRFlattenedCurveData> initWithSamples(std::vector<CGRPoint> samples,
                                                                               double start, double stop);

    std::int64_t sampleCount() const { return sampleCount_; }
    const std::vector<CGRPoint>& samplePoints() const { return samplePoints_; }
    CGRPoint samplePointAtIndex(std::int64_t i) const;
    double start() const { return start_; }
    double stop() const { return stop_; }
    // 0 holds the end samples outside [start, stop]; 1 (the default) extends the end segments.
    std::uint64_t extrapolationMethod() const { return extrapolationMethod_; }
    void setExtrapolationMethod(std::uint64_t m) { extrapolationMethod_ = m; }
    // Whether the interpolator started when the table was made.
    bool isValid() const { return valid_; }

    // Linear between neighbouring samples; no allocation, no lock.
    double valueAtX(double x) const;
    // valueAtX of each of n single-precision values, rounded to single precision, a block at a time
    // (equal to the one-by-one answers). x and out may be the same array.
    void valuesAtX(const float* x, float* out, std::size_t n) const;

    std::shared_ptr<fnd::Object> copy() const override;
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

private:
    std::vector<CGRPoint> samplePoints_;
    std::int64_t sampleCount_ = 1;
    double start_ = 0.0;
    double stop_ = 1.0;
    std::uint64_t extrapolationMethod_ = 1;
    bool valid_ = true;
};
