/*
 * Builds a spline from the points of a source and evaluates it at a given x. start reads the
 * samples, hands them to ALGLIB and keeps the result, valueAtX evaluates it, and finish drops it
 * again. The three spline kinds share this path and differ in the ALGLIB call and in the options
 * they read, which fall back to defaults when absent. ALGLIB errors are caught here and come out
 * as false or 0. The source can be a curve or a plain array of points.
 */
#include "grading/CGRCurveInterpolator.h"

#include <libalglib/interpolation.h>

#include "grading/CGRLog.h"

// Takes over the source pointer but not a built spline, so start has to run on the copy before it
// gives values. The options are copied deeply, so changing them on one side leaves the other
// alone.
std::shared_ptr<fnd::Object> ComQuenlarFxCGRCurveInterpolator::copy() const {
    auto c = makeEmpty();
    c->options_ = options_.deepCopy();
    c->source_ = source_;
    return c;
}

// Only the options are archived. The source is left out, and a curve that decodes its interpolator
// links itself as source afterwards.
void ComQuenlarFxCGRCurveInterpolator::encodeWithCoder(fnd::Coder& coder) const {
    CGR_REQUIRE_KEYED(coder);
    if (!options_.isNull()) coder.encodeObject(options_, "options");
}

void ComQuenlarFxCGRCurveInterpolator::initWithCoder(fnd::Coder& coder) {
    CGR_REQUIRE_KEYED(coder);
    fnd::Value o = coder.decodeObjectForKey("options");
    options_ = o.isDictionary() ? o : fnd::Value();
}

std::string ComQuenlarFxCGRCurveInterpolator::sourceTitle() const { return source_ ? source_->title() : std::string(); }

// A value of another type, such as a string, is treated like a missing one.
double ComQuenlarFxCGRCurveInterpolator::optionDouble(const char* key, double fallback) const {
    const fnd::Value& v = options_[key];
    return v.isNumber() ? v.doubleValue(fallback) : fallback;
}

std::int64_t ComQuenlarFxCGRCurveInterpolator::optionInteger(const char* key, std::int64_t fallback) const {
    const fnd::Value& v = options_[key];
    return v.isNumber() ? v.integerValue(fallback) : fallback;
}

ComQuenlarFxCGRCurveSplineInterpolator::~ComQuenlarFxCGRCurveSplineInterpolator() = default;

// Needs a start that succeeded. Without one, or if ALGLIB throws, the result is 0, which a caller
// cannot tell from a real value of 0 except through the log.
double ComQuenlarFxCGRCurveSplineInterpolator::valueAtX(double x) {
    if (!spline_) {
        CGR_LOG("No interpolant, call 'start/finish'");
        return 0.0;
    }
    try {
        return alglib::spline1dcalc(*spline_, x);
    } catch (const alglib::ap_error& e) {
        CGR_LOG(cgr::format("%s: spline1dcalc failed: '%s'", sourceTitle().c_str(), e.msg.c_str()));
    } catch (...) {
        CGR_LOG("spline1dcalc failed");
    }
    return 0.0;
}

void ComQuenlarFxCGRCurveSplineInterpolator::finish() { spline_.reset(); }

// The vectors are filled one element too long and then cut to n, which leaves capacity for the
// closing point of appendPeriod. With no source the callers pass n = 0, so the loop does not touch
// the null pointer.
void ComQuenlarFxCGRCurveSplineInterpolator::readSource(std::uint64_t n, std::vector<double>& x,
                                                        std::vector<double>& y) const {
    x.assign(n + 1, 0.0);
    y.assign(n + 1, 0.0);
    for (std::uint64_t i = 0; i < n; ++i) {
        const CGRPoint p = source_->sampleAtIndex(i);
        x[i] = p.x;
        y[i] = p.y;
    }
    x.resize(n);
    y.resize(n);
}

// A periodic spline has to end at the height where it began, so a closing point is added one
// period after the first: 0.2,0.4 with a period of 1 gives 1.2,0.4. A missing or zero period would
// put it on top of the first point, so 1 is used instead. Both vectors must hold at least one
// element.
void ComQuenlarFxCGRCurveSplineInterpolator::appendPeriod(std::vector<double>& x, std::vector<double>& y) const {
    double period = optionDouble("periodLength", 0.0);
    if (period == 0.0) {
        CGR_LOG("Invalid period length");
        period = 1.0;
    }
    x.push_back(x.front() + period);
    y.push_back(y.front());
}

namespace {

// setcontent copies the values, so the array does not depend on the vector's lifetime.
alglib::real_1d_array toArray(const std::vector<double>& v) {
    alglib::real_1d_array a;
    a.setcontent(static_cast<alglib::ae_int_t>(v.size()), v.data());
    return a;
}

}  // namespace

// A failed start also drops the spline of an earlier one, so valueAtX cannot go on answering from
// points that are out of date.
bool ComQuenlarFxCGRCurveCatmullRomInterpolator::start() {
    const std::uint64_t n = source_ ? source_->sampleCount() : 0;
    const std::int64_t boundaryType = optionInteger("boundaryType", 0);
    const double tension = optionDouble("tension", 0.0);
    if (n < minSampleCount()) {
        finish();
        return false;
    }
    try {
        std::vector<double> x, y;
        readSource(n, x, y);
        // Type -1 is ALGLIB's periodic boundary. The closing point makes x one longer than n,
        // which is why the call below passes x.size().
        if (boundaryType == -1) appendPeriod(x, y);
        // Built in a local object and stored only after the call has returned, so an exception
        // cannot leave a half-built spline in spline_.
        auto spline = std::make_shared<alglib::spline1dinterpolant>();
        alglib::spline1dbuildcatmullrom(toArray(x), toArray(y), static_cast<alglib::ae_int_t>(x.size()),
                                        static_cast<alglib::ae_int_t>(boundaryType), tension, *spline);
        spline_ = std::move(spline);
        return true;
    } catch (const alglib::ap_error& e) {
        CGR_LOG(cgr::format("%s: spline1dbuildcatmullrom failed: '%s'", sourceTitle().c_str(), e.msg.c_str()));
    } catch (...) {
        CGR_LOG("spline1dbuildcatmullrom failed");
    }
    finish();
    return false;
}

bool ComQuenlarFxCGRCurveCubicInterpolator::start() {
    const std::uint64_t n = source_ ? source_->sampleCount() : 0;
    if (n < minSampleCount()) return false;
    const std::int64_t left = optionInteger("boundaryTypeLeft", 0);
    const std::int64_t right = optionInteger("boundaryTypeRight", 0);
    try {
        std::vector<double> x, y;
        readSource(n, x, y);
        // The periodic form needs both ends to ask for it, since one end cannot wrap round alone.
        if (left == -1 && right == -1) appendPeriod(x, y);
        auto spline = std::make_shared<alglib::spline1dinterpolant>();
        // With both types 0 the ends are parabolic and boundary values have no effect, so the
        // short overload does the same job.
        if (left != 0 || right != 0) {
            alglib::spline1dbuildcubic(toArray(x), toArray(y), static_cast<alglib::ae_int_t>(x.size()),
                                       static_cast<alglib::ae_int_t>(left), optionDouble("boundaryValueLeft"),
                                       static_cast<alglib::ae_int_t>(right), optionDouble("boundaryValueRight"),
                                       *spline);
        } else {
            alglib::spline1dbuildcubic(toArray(x), toArray(y), *spline);
        }
        spline_ = std::move(spline);
        return true;
    } catch (const alglib::ap_error& e) {
        CGR_LOG(cgr::format("%s: spline1dbuildcubic failed: '%s'", sourceTitle().c_str(), e.msg.c_str()));
    } catch (...) {
        CGR_LOG("spline1dbuildcubic failed");
    }
    finish();
    return false;
}

bool ComQuenlarFxCGRCurveHermiteInterpolator::start() {
    const std::uint64_t n = source_ ? source_->sampleCount() : 0;
    if (n < minSampleCount()) return false;
    const double d = optionDouble("defaultDerivative", 0.0);
    try {
        std::vector<double> x, y;
        readSource(n, x, y);
        // The source supplies positions but no slopes, so each point gets the same one. With the
        // default of 0 the curve runs flat through every point.
        std::vector<double> slope(x.size(), d);
        auto spline = std::make_shared<alglib::spline1dinterpolant>();
        alglib::spline1dbuildhermite(toArray(x), toArray(y), toArray(slope), *spline);
        spline_ = std::move(spline);
        return true;
    } catch (const alglib::ap_error& e) {
        CGR_LOG(cgr::format("%s: spline1dbuildhermite failed: '%s'", sourceTitle().c_str(), e.msg.c_str()));
    } catch (...) {
        CGR_LOG("spline1dbuildhermite failed");
    }
    finish();
    return false;
}

// At least two points are required. The array is copied, so the caller may change its own
// afterwards, but unlike a curve this source does not sort the points.
std::shared_ptr<ComQuenlarFxCGRArrayCurveInterpolatorSource> ComQuenlarFxCGRArrayCurveInterpolatorSource::initWithArray(
    const std::vector<CGRPoint>* array, const std::string* title) {
    if (array == nullptr || array->size() <= 1) {
        CGR_LOG("Invalid Array");
        return nullptr;
    }
    if (title == nullptr) {
        CGR_LOG("title = nil");
        return nullptr;
    }
    auto s = std::make_shared<ComQuenlarFxCGRArrayCurveInterpolatorSource>();
    s->array_ = *array;
    s->title_ = *title;
    return s;
}

CGRPoint ComQuenlarFxCGRArrayCurveInterpolatorSource::sampleAtIndex(std::uint64_t index) const {
    if (index >= array_.size()) {
        CGR_LOG_CODE("Index too large", index);
        return CGRPoint{};
    }
    return array_[index];
}
