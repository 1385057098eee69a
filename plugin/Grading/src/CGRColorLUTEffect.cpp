/*
 * Applies a one- or three-dimensional lookup table to colours. The effect keeps the table and its
 * UUID in one dictionary, next to a gamma, and archives and copies both. When a transformer is
 * asked for, the table's type picks the spline version or the lattice version, and each checks the
 * raw data and returns null if the size does not fit. Both raise the input to 1/gamma, look it up
 * and raise the result to gamma again. Registration with the LUT library must wait until the
 * effect is owned by a shared pointer.
 */
#include "grading/CGRColorLUTEffect.h"

#include <libalglib/interpolation.h>

#include <cmath>
#include <cstring>

#include "grading/CGRLog.h"

namespace {

// Used when an archive has no gamma or a zero one. The panel's slider has the same 2.4 as its
// default, so change both together.
constexpr double kDefaultGamma = 2.4;

std::shared_ptr<ComQuenlarColorLUT> lutIn(const fnd::Dictionary& info) {
    auto it = info.find("lutObject");
    return it == info.end() ? nullptr : it->second.objectAs<ComQuenlarColorLUT>();
}

// Negative values take 0; then the power 1/gamma in single precision, as the table is indexed.
float encodeForLookup(float v, double gamma) {
    // A negative base with a fractional exponent would make std::pow return NaN.
    if (v < 0) v = 0;
    // With gamma 2.4, an input of 0.18 is looked up at about 0.49, which spends more of the table
    // on dark tones.
    return std::pow(v, float(1.0 / gamma));
}

}  // namespace

std::shared_ptr<ComQuenlarFxCGRColorLUTEffect> ComQuenlarFxCGRColorLUTEffect::init() {
    auto e = std::make_shared<ComQuenlarFxCGRColorLUTEffect>();
    e->setTitle(*e->defaultTitle());
    // Registration takes a weak pointer to the effect, which exists only once make_shared has
    // finished, so the constructor could not do this.
    e->registerAsLUTUser();
    return e;
}

fnd::Dictionary ComQuenlarFxCGRColorLUTEffect::colorLutInfo() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return colorLutInfo_;
}

void ComQuenlarFxCGRColorLUTEffect::setColorLutInfo(fnd::Dictionary info) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    colorLutInfo_ = std::move(info);
}

std::shared_ptr<ComQuenlarColorLUT> ComQuenlarFxCGRColorLUTEffect::lut() const { return lutIn(colorLutInfo()); }

std::string ComQuenlarFxCGRColorLUTEffect::lutUUID() const {
    const fnd::Dictionary info = colorLutInfo();
    auto it = info.find("lutUUID");
    return it == info.end() ? std::string() : it->second.stringValue();
}

// A null or empty identifier is turned away first; otherwise it would match an effect without a
// LUT, whose lutUUID is empty as well.
bool ComQuenlarFxCGRColorLUTEffect::doesUseLUT(const std::string* identifier) const {
    return identifier && !identifier->empty() && *identifier == lutUUID();
}

// A null LUT removes the current one: the null value reaches setProperty, which stores an empty
// dictionary, and then no transformer is made.
void ComQuenlarFxCGRColorLUTEffect::applyLUT(const std::shared_ptr<ComQuenlarColorLUT>& lut) {
    fnd::Value info;
    if (lut) info = fnd::Value(fnd::Dictionary{{"lutObject", fnd::Value(lut)}, {"lutUUID", fnd::Value(lut->uuid())}});
    setValueForKey(info, "colorLutInfo");
    if (fnd::UndoManager* um = undoManager()) um->setActionName("Apply LUT");
}

void ComQuenlarFxCGRColorLUTEffect::gammaAction(double value) {
    setValueForKey(fnd::Value(value), "gamma");
    if (fnd::UndoManager* um = undoManager()) um->setActionName("Change Gamma");
}

bool ComQuenlarFxCGRColorLUTEffect::getProperty(const std::string& key, fnd::Value& out) const {
    if (key == "colorLutInfo") {
        out = fnd::Value(colorLutInfo_);
        return true;
    }
    if (key == "gamma") {
        out = fnd::Value(gamma_);
        return true;
    }
    return ComQuenlarFxCGREffect::getProperty(key, out);
}

bool ComQuenlarFxCGRColorLUTEffect::setProperty(const std::string& key, const fnd::Value& value) {
    if (key == "colorLutInfo") {
        // Anything but a dictionary clears the LUT.
        colorLutInfo_ = value.isDictionary() ? *value.dictionary() : fnd::Dictionary{};
        return true;
    }
    if (key == "gamma") {
        gamma_ = value.doubleValue();
        return true;
    }
    return ComQuenlarFxCGREffect::setProperty(key, value);
}

// The copied dictionary first refers to the same LUT object, which is then replaced by a copy of
// it. The UUID entry stays as it was, so the new effect still answers doesUseLUT for the same
// identifier.
void ComQuenlarFxCGRColorLUTEffect::copyInto(ComQuenlarFxCGREffect& target) const {
    ComQuenlarFxCGREffect::copyInto(target);
    auto& t = static_cast<ComQuenlarFxCGRColorLUTEffect&>(target);
    std::lock_guard<std::recursive_mutex> g(lock_);
    t.gamma_ = gamma_;
    t.colorLutInfo_ = colorLutInfo_;
    // The LUT itself is copied too, so the copy never shares a table with the original.
    if (auto l = lutIn(colorLutInfo_))
        if (auto c = std::dynamic_pointer_cast<ComQuenlarColorLUT>(l->copy())) t.colorLutInfo_["lutObject"] = fnd::Value(c);
}

void ComQuenlarFxCGRColorLUTEffect::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxCGREffect::encodeWithCoder(coder);
    CGR_REQUIRE_KEYED(coder);
    std::lock_guard<std::recursive_mutex> g(lock_);
    // No entry is written without a LUT; the decoder turns its absence back into an empty
    // dictionary.
    if (!colorLutInfo_.empty()) coder.encodeObject(fnd::Value(colorLutInfo_), "colorLutInfo");
    coder.encodeDouble(gamma_, "gamma");
}

void ComQuenlarFxCGRColorLUTEffect::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxCGREffect::initWithCoder(coder);
    CGR_REQUIRE_KEYED(coder);
    const fnd::Value info = coder.decodeObjectForKey("colorLutInfo");
    colorLutInfo_ = info.isDictionary() ? *info.dictionary() : fnd::Dictionary{};
    gamma_ = coder.containsValueForKey("gamma") ? coder.decodeDoubleForKey("gamma") : 0.0;
    // A gamma of 0 would make the exponent 1/gamma infinite, so zero is treated like a missing
    // value.
    if (gamma_ == 0.0) gamma_ = kDefaultGamma;
    registerAsLUTUser();
}

// Null means there is no colour change to apply: no LUT, a type other than 1 or 2, or data the
// transformer refused. Gamma and mix are handed over as they are now, so later edits need a new
// transformer.
CGRColorTransformerPtr ComQuenlarFxCGRColorLUTEffect::createColorTransformerWithOptions(const fnd::Dictionary&) const {
    const std::shared_ptr<ComQuenlarColorLUT> l = lut();
    if (!l) return nullptr;
    switch (l->lutType()) {
        case 0:
            CGR_LOG("Unknown lut type");
            return nullptr;
        case 1:
            return ComQuenlarFxCGRColorLUTColor1DTransformer::initWithColorLUT(*l, gamma(), mix());
        case 2:
            return ComQuenlarFxCGRColorLUTColor3DTransformer::initWithColorLUT(*l, gamma(), mix());
        default:
            return nullptr;
    }
}

// Fits one cubic spline per channel through the table. Each entry is 16 bytes, four floats, so
// 1024 entries need exactly 16384 bytes.
std::shared_ptr<ComQuenlarFxCGRColorLUTColor1DTransformer>
ComQuenlarFxCGRColorLUTColor1DTransformer::initWithColorLUT(const ComQuenlarColorLUT& lut, double gamma, double mix) {
    auto t = std::make_shared<ComQuenlarFxCGRColorLUTColor1DTransformer>();
    t->lutSize_ = lut.lutSize();
    t->gamma_ = gamma;
    t->setMix(mix);
    const fnd::Data& data = lut.lutData();
    const std::int64_t n = t->lutSize_;
    // The copy below moves data.size() bytes into n entries, so a different size would overrun or
    // leave gaps. Empty data is refused without a log line.
    if (n < 1 || std::int64_t(data.size()) != n * 16) {
        if (!data.empty())
            CGR_LOG("1D lut: " + std::to_string(n) + ", " + std::to_string(data.size()) + ", " + std::to_string(n * 16));
        return nullptr;
    }
    std::vector<CGRColor> entries(static_cast<std::size_t>(n));
    std::memcpy(entries.data(), data.data(), data.size());
    std::vector<double> x(entries.size()), y[3];
    for (auto& v : y) v.resize(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Entries are spread evenly over 0 to 1: five of them lie at 0, 0.25, 0.5, 0.75 and 1. A
        // single entry would otherwise divide 0 by 0.
        x[i] = n > 1 ? double(i) / double(n - 1) : 0.0;
        y[0][i] = entries[i].red, y[1][i] = entries[i].green, y[2][i] = entries[i].blue;
    }
    // ALGLIB reports errors by throwing; they are caught here so that a bad table costs the
    // transformer and not the caller.
    try {
        alglib::real_1d_array ax;
        ax.setcontent(static_cast<alglib::ae_int_t>(x.size()), x.data());
        for (int c = 0; c < 3; ++c) {
            alglib::real_1d_array ay;
            ay.setcontent(static_cast<alglib::ae_int_t>(y[c].size()), y[c].data());
            t->ip_[c] = std::make_shared<alglib::spline1dinterpolant>();
            alglib::spline1dbuildcubic(ax, ay, *t->ip_[c]);
        }
    } catch (const alglib::ap_error& e) {
        CGR_LOG("Exception: '" + std::string(e.msg) + "'");
        return nullptr;
    } catch (...) {
        CGR_LOG("Unknown Exception");
        return nullptr;
    }
    return t;
}

// Treats the channels separately, so a 1D table cannot mix them. Inputs above 1 lie past the last
// node, where the spline is extrapolated.
void ComQuenlarFxCGRColorLUTColor1DTransformer::_transformCGRColor(CGRColor* colors, CGRColorRange range) const {
    const float g = float(gamma_);
    for (std::size_t i = range.location; i < range.location + range.length; ++i) {
        float* px[3] = {&colors[i].red, &colors[i].green, &colors[i].blue};
        for (int c = 0; c < 3; ++c) {
            const float v = encodeForLookup(*px[c], gamma_);
            *px[c] = std::pow(float(alglib::spline1dcalc(*ip_[c], v)), g);
        }
        // The result is made opaque; the 3D version keeps the alpha it was given.
        colors[i].alpha = 1.0f;
    }
}

// Keeps the table as a cube with n entries per side. A side of 33 means 35937 entries and 574992
// bytes, and any other size is refused before the copy.
std::shared_ptr<ComQuenlarFxCGRColorLUTColor3DTransformer>
ComQuenlarFxCGRColorLUTColor3DTransformer::initWithColorLUT(const ComQuenlarColorLUT& lut, double gamma, double mix) {
    auto t = std::make_shared<ComQuenlarFxCGRColorLUTColor3DTransformer>();
    t->lutSize_ = lut.lutSize();
    t->gamma_ = gamma;
    t->setMix(mix);
    const fnd::Data& data = lut.lutData();
    const std::int64_t n = t->lutSize_, expected = n * n * n * 16;
    if (n < 1 || std::int64_t(data.size()) != expected) {
        CGR_LOG(std::to_string(n) + ", " + std::to_string(data.size()) + ", " + std::to_string(expected));
        return nullptr;
    }
    t->lutData3_.resize(static_cast<std::size_t>(n * n * n));
    std::memcpy(t->lutData3_.data(), data.data(), data.size());
    return t;
}

void ComQuenlarFxCGRColorLUTColor3DTransformer::_transformCGRColor(CGRColor* colors, CGRColorRange range) const {
    const int n = lutSize_;
    const float g = float(gamma_);
    // Red varies fastest, then green, then blue: with n = 33 the entry (1, 2, 3) is at 1 + 33 * (2
    // + 33 * 3) = 3334.
    auto E = [&](int r, int gr, int b) -> const CGRColor& { return lutData3_[std::size_t(r + n * (gr + n * b))]; };
    auto mixc = [](const CGRColor& a, const CGRColor& b, double t) {
        return CGRColorMake(float(a.red * (1 - t) + b.red * t), float(a.green * (1 - t) + b.green * t),
                            float(a.blue * (1 - t) + b.blue * t), float(a.alpha * (1 - t) + b.alpha * t));
    };
    for (std::size_t k = range.location; k < range.location + range.length; ++k) {
        CGRColor& c = colors[k];
        const float in[3] = {c.red, c.green, c.blue};
        int i0[3], i1[3];
        double t[3];
        for (int ch = 0; ch < 3; ++ch) {
            // Position on the lattice: with n = 33 an encoded 0.51 gives 16.32, so entries 16 and
            // 17 are blended with weight 0.32 on the second.
            const double p = double(encodeForLookup(in[ch], gamma_)) * (n - 1);
            const double f = std::floor(p);
            // NaN and huge values would overflow the integer conversion: they take the first lattice value.
            const long long base = std::isfinite(f) ? static_cast<long long>(std::min(f, double(n))) : 0;
            // Past the end both indices become the last one, so the weight no longer matters. With
            // n = 33 an encoded 1.2 gives 38.4, and both indices end at 32, which returns the edge
            // colour.
            i0[ch] = int(std::clamp<long long>(base, 0, n - 1));
            i1[ch] = int(std::clamp<long long>(base + 1, 0, n - 1));
            // Infinity minus infinity is NaN, so a position that is not finite gets weight 0.
            t[ch] = std::isfinite(p) ? p - f : 0.0;
        }
        // Trilinear blend: red first, then green, then blue. In the names c00 to c11 the first
        // digit is the green corner and the second the blue one.
        const CGRColor c00 = mixc(E(i0[0], i0[1], i0[2]), E(i1[0], i0[1], i0[2]), t[0]);
        const CGRColor c01 = mixc(E(i0[0], i0[1], i1[2]), E(i1[0], i0[1], i1[2]), t[0]);
        const CGRColor c10 = mixc(E(i0[0], i1[1], i0[2]), E(i1[0], i1[1], i0[2]), t[0]);
        const CGRColor c11 = mixc(E(i0[0], i1[1], i1[2]), E(i1[0], i1[1], i1[2]), t[0]);
        const CGRColor c0 = mixc(c00, c10, t[1]), c1 = mixc(c01, c11, t[1]);
        const CGRColor r = mixc(c0, c1, t[2]);
        // The blended alpha is dropped; the pixel keeps its own.
        c.red = std::pow(r.red, g), c.green = std::pow(r.green, g), c.blue = std::pow(r.blue, g);
    }
}
