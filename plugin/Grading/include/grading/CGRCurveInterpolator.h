// Interpolators that turn a curve's control points into a function: start, evaluate, finish.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/value.h"
#include "grading/CGRColor.h"
#include "grading/CGRObject.h"

namespace alglib {
class spline1dinterpolant;
}

// Where an interpolator reads its points (a curve, or a plain array).
class ComQuenlarFxCGRCurveInterpolatorSource {
public:
    virtual ~ComQuenlarFxCGRCurveInterpolatorSource() = default;
    virtual std::string title() const = 0;
    virtual std::uint64_t sampleCount() const = 0;
    virtual CGRPoint sampleAtIndex(std::uint64_t index) const = 0;
};

class ComQuenlarFxCGRCurveInterpolator : public fnd::Object {
public:
    CGR_DECLARE_CLASS(ComQuenlarFxCGRCurveInterpolator, "NSObject")

    ComQuenlarFxCGRCurveInterpolator() = default;
    explicit ComQuenlarFxCGRCurveInterpolator(fnd::Value options) : options_(std::move(options)) {}

    // Settings (a dictionary, or null).
    const fnd::Value& options() const { return options_; }
    void setOptions(fnd::Value options) { options_ = std::move(options); }
    // Not owned: the source outlives the interpolator or clears itself.
    ComQuenlarFxCGRCurveInterpolatorSource* source() const { return source_; }
    void setSource(ComQuenlarFxCGRCurveInterpolatorSource* source) { source_ = source; }

    virtual std::uint64_t minSampleCount() const { return 0; }
    virtual bool start() { return false; }
    virtual double valueAtX(double x) { return 0.0; }
    virtual void finish() {}

    // A copy with the same source and copied options.
    std::shared_ptr<fnd::Object> copy() const override;
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

protected:
    // The title of the source for messages ("" without a source).
    std::string sourceTitle() const;
    double optionDouble(const char* key, double fallback = 0.0) const;
    std::int64_t optionInteger(const char* key, std::int64_t fallback = 0) const;
    virtual std::shared_ptr<ComQuenlarFxCGRCurveInterpolator> makeEmpty() const {
        return std::make_shared<ComQuenlarFxCGRCurveInterpolator>();
    }

    fnd::Value options_;
    ComQuenlarFxCGRCurveInterpolatorSource* source_ = nullptr;
};

// Keeps an ALGLIB one-dimensional spline between a successful start and finish.
class ComQuenlarFxCGRCurveSplineInterpolator : public ComQuenlarFxCGRCurveInterpolator {
public:
    CGR_DECLARE_CLASS(ComQuenlarFxCGRCurveSplineInterpolator, "ComQuenlarFxCGRCurveInterpolator", "NSObject")
    using ComQuenlarFxCGRCurveInterpolator::ComQuenlarFxCGRCurveInterpolator;
    ~ComQuenlarFxCGRCurveSplineInterpolator() override;

    std::uint64_t minSampleCount() const override { return 2; }
    double valueAtX(double x) override;
    void finish() override;
    bool hasInterpolant() const { return static_cast<bool>(spline_); }

protected:
    std::shared_ptr<ComQuenlarFxCGRCurveInterpolator> makeEmpty() const override {
        return std::make_shared<ComQuenlarFxCGRCurveSplineInterpolator>();
    }
    // Reads the source's n points into x and y buffers (with room for one more point).
    void readSource(std::uint64_t n, std::vector<double>& x, std::vector<double>& y) const;
    // Appends (x0 + period, y0) for a periodic boundary; a zero period logs and becomes 1.
    void appendPeriod(std::vector<double>& x, std::vector<double>& y) const;

    std::shared_ptr<alglib::spline1dinterpolant> spline_;  // shared: the ALGLIB type stays incomplete here
};

// The default of every curve. Options "boundaryType" (0 parabolic ends, −1 periodic),
// "periodLength", "tension" (0 … 1).
class ComQuenlarFxCGRCurveCatmullRomInterpolator : public ComQuenlarFxCGRCurveSplineInterpolator {
public:
    CGR_DECLARE_CLASS(ComQuenlarFxCGRCurveCatmullRomInterpolator, "ComQuenlarFxCGRCurveSplineInterpolator",
                      "ComQuenlarFxCGRCurveInterpolator", "NSObject")
    using ComQuenlarFxCGRCurveSplineInterpolator::ComQuenlarFxCGRCurveSplineInterpolator;
    bool start() override;

protected:
    std::shared_ptr<ComQuenlarFxCGRCurveInterpolator> makeEmpty() const override {
        return std::make_shared<ComQuenlarFxCGRCurveCatmullRomInterpolator>();
    }
};

// Cubic spline with end conditions: "boundaryTypeLeft"/"boundaryTypeRight" (−1 periodic, 0 parabolic,
// 1 first derivative, 2 second derivative), "boundaryValueLeft"/"boundaryValueRight", "periodLength".
class ComQuenlarFxCGRCurveCubicInterpolator : public ComQuenlarFxCGRCurveSplineInterpolator {
public:
    CGR_DECLARE_CLASS(ComQuenlarFxCGRCurveCubicInterpolator, "ComQuenlarFxCGRCurveSplineInterpolator",
                      "ComQuenlarFxCGRCurveInterpolator", "NSObject")
    using ComQuenlarFxCGRCurveSplineInterpolator::ComQuenlarFxCGRCurveSplineInterpolator;
    bool start() override;

protected:
    std::shared_ptr<ComQuenlarFxCGRCurveInterpolator> makeEmpty() const override {
        return std::make_shared<ComQuenlarFxCGRCurveCubicInterpolator>();
    }
};

// Hermite spline with one slope, "defaultDerivative", at every point.
class ComQuenlarFxCGRCurveHermiteInterpolator : public ComQuenlarFxCGRCurveSplineInterpolator {
public:
    CGR_DECLARE_CLASS(ComQuenlarFxCGRCurveHermiteInterpolator, "ComQuenlarFxCGRCurveSplineInterpolator",
                      "ComQuenlarFxCGRCurveInterpolator", "NSObject")
    using ComQuenlarFxCGRCurveSplineInterpolator::ComQuenlarFxCGRCurveSplineInterpolator;
    bool start() override;

protected:
    std::shared_ptr<ComQuenlarFxCGRCurveInterpolator> makeEmpty() const override {
        return std::make_shared<ComQuenlarFxCGRCurveHermiteInterpolator>();
    }
};

// Points from a plain list.
class ComQuenlarFxCGRArrayCurveInterpolatorSource : public ComQuenlarFxCGRCurveInterpolatorSource {
public:
    // Needs more than one point ("Invalid Array") and a title ("title = nil").
    static std::shared_ptr<ComQuenlarFxCGRArrayCurveInterpolatorSource> initWithArray(
        const std::vector<CGRPoint>* array, const std::string* title);
    std::string title() const override { return title_; }
    std::uint64_t sampleCount() const override { return array_.size(); }
    CGRPoint sampleAtIndex(std::uint64_t index) const override;

private:
    std::vector<CGRPoint> array_;
    std::string title_;
};
