/*
 * Grades colour with a lift, gamma, gain and offset, each kept as a dictionary of red, green, blue
 * and luma. Property access, coding, defaults and resets all reach these dictionaries through the
 * same four key strings. To make a transformer, the luma entries are folded into the three colour
 * channels, and each channel is reduced to an offset, a slope, an intercept and an exponent. The
 * transformer holds plain numbers, so a later edit has no effect on one that already exists. It
 * changes pixels in place, in blocks.
 */
#include "grading/CGRLiftGammaGainEffect.h"

#include <cmath>

#include "grading/CGRLog.h"

namespace {

const char* const kChannels[4] = {"red", "green", "blue", "luma"};

fnd::Dictionary channels(double v) {
    fnd::Dictionary d;
    for (const char* c : kChannels) d[c] = fnd::Value(v);
    return d;
}

// A channel's value; a missing or non-numeric entry reads as the channel's default.
double channel(const fnd::Dictionary& d, const char* name, double fallback) {
    auto it = d.find(name);
    return it != d.end() && it->second.isNumber() ? it->second.doubleValue() : fallback;
}

fnd::Dictionary barRange(double minVal, double maxVal, double vMin, double vMax, double vStart) {
    return {{"barMinVal", fnd::Value(minVal)},
            {"barMaxVal", fnd::Value(maxVal)},
            {"barDisplayVMin", fnd::Value(vMin)},
            {"barDisplayVMax", fnd::Value(vMax)},
            {"barDisplayVStart", fnd::Value(vStart)}};
}

}  // namespace

// Starts neutral: lift and offset 0 with gamma and gain 1 give the transformer slope 1, intercept
// 0 and exponent 1, which leaves colours as they were.
std::shared_ptr<ComQuenlarFxCGRLiftGammaGainEffect> ComQuenlarFxCGRLiftGammaGainEffect::init() {
    auto e = std::make_shared<ComQuenlarFxCGRLiftGammaGainEffect>();
    e->setTitle(*e->defaultTitle());
    e->displayMode_ = 1;
    e->lift_ = channels(0), e->gamma_ = channels(1), e->gain_ = channels(1), e->offset_ = channels(0);
    return e;
}

// Empty for a key outside the four; the default check and both resets rely on this to turn unknown
// keys away.
std::optional<fnd::Dictionary> ComQuenlarFxCGRLiftGammaGainEffect::defaultValuesForKey(const std::string& key) {
    if (key == "liftValues" || key == "offsetValues") return channels(0);
    if (key == "gammaValues" || key == "gainValues") return channels(1);
    return std::nullopt;
}

// Lift and offset fall through to the last line, as does an unknown key, which is not rejected
// here. The minimum for gain and gamma is 0.1 rather than 0 because the transformer divides by
// both.
fnd::Dictionary ComQuenlarFxCGRLiftGammaGainEffect::barRangeValuesForKey(const std::string& key) {
    if (key == "gainValues") return barRange(0.1, 4.0, 0.0, 2.0, 0.0);
    if (key == "gammaValues") return barRange(0.1, 2.5, 0.0, 2.0, 1.0);
    return barRange(-1.0, 1.0, -1.0, 1.0, 0.0);
}

// The copy is made before the guard is released, so the caller can read the result without holding
// the lock.
fnd::Dictionary ComQuenlarFxCGRLiftGammaGainEffect::get(const fnd::Dictionary& d) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return d;
}

// The one place that ties key strings to members. A key added here must be added to
// defaultValuesForKey too, because setProperty and initWithCoder dereference that default without
// a check.
fnd::Dictionary* ComQuenlarFxCGRLiftGammaGainEffect::field(const std::string& key) {
    if (key == "liftValues") return &lift_;
    if (key == "gammaValues") return &gamma_;
    if (key == "gainValues") return &gain_;
    if (key == "offsetValues") return &offset_;
    return nullptr;
}

bool ComQuenlarFxCGRLiftGammaGainEffect::getProperty(const std::string& key, fnd::Value& out) const {
    if (key == "displayMode") {
        out = fnd::Value(static_cast<long long>(displayMode_));
        return true;
    }
    // field() is non-const because setProperty writes through it; here the pointer is only read.
    if (auto* f = const_cast<ComQuenlarFxCGRLiftGammaGainEffect*>(this)->field(key)) {
        out = fnd::Value(*f);
        return true;
    }
    return ComQuenlarFxCGREffect::getProperty(key, out);
}

bool ComQuenlarFxCGRLiftGammaGainEffect::setProperty(const std::string& key, const fnd::Value& value) {
    if (key == "displayMode") {
        displayMode_ = value.integerValue();
        return true;
    }
    if (auto* f = field(key)) {
        // An edit replaces the whole dictionary; anything but a dictionary restores the default.
        *f = value.isDictionary() ? *value.dictionary() : *defaultValuesForKey(key);
        return true;
    }
    return ComQuenlarFxCGREffect::setProperty(key, value);
}

// The target must be of this class, since the cast is unchecked. The lock taken is this object's,
// not the target's.
void ComQuenlarFxCGRLiftGammaGainEffect::copyInto(ComQuenlarFxCGREffect& target) const {
    ComQuenlarFxCGREffect::copyInto(target);
    auto& t = static_cast<ComQuenlarFxCGRLiftGammaGainEffect&>(target);
    std::lock_guard<std::recursive_mutex> g(lock_);
    t.displayMode_ = displayMode_;
    t.lift_ = lift_, t.gamma_ = gamma_, t.gain_ = gain_, t.offset_ = offset_;
}

// The key strings must match those in initWithCoder, or a saved setting comes back as its default.
void ComQuenlarFxCGRLiftGammaGainEffect::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxCGREffect::encodeWithCoder(coder);
    CGR_REQUIRE_KEYED(coder);
    std::lock_guard<std::recursive_mutex> g(lock_);
    coder.encodeInt64(displayMode_, "displayMode");
    coder.encodeObject(fnd::Value(lift_), "liftValues");
    coder.encodeObject(fnd::Value(gamma_), "gammaValues");
    coder.encodeObject(fnd::Value(gain_), "gainValues");
    coder.encodeObject(fnd::Value(offset_), "offsetValues");
}

void ComQuenlarFxCGRLiftGammaGainEffect::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxCGREffect::initWithCoder(coder);
    CGR_REQUIRE_KEYED(coder);
    displayMode_ = coder.decodeInt64ForKey("displayMode");
    // Each key listed must be known to field(), whose pointer is written through unchecked.
    for (const char* key : {"liftValues", "gammaValues", "gainValues", "offsetValues"}) {
        // A missing dictionary reads as the default: an empty one would turn gamma and gain degenerate.
        const fnd::Value v = coder.decodeObjectForKey(key);
        *field(key) = v.isDictionary() ? *v.dictionary() : *defaultValuesForKey(key);
    }
}

// An unknown key also answers false, but without a log line, so false does not prove that a value
// was edited.
bool ComQuenlarFxCGRLiftGammaGainEffect::isDefaultForKey(const std::string& key) const {
    if (key.empty()) {
        CGR_LOG("No key");
        return false;
    }
    const std::optional<fnd::Dictionary> d = defaultValuesForKey(key);
    return d && dictionaryIsDefault(*d, key);
}

bool ComQuenlarFxCGRLiftGammaGainEffect::resetParts(const std::vector<std::string>& parts, const std::string& key) {
    const std::optional<fnd::Dictionary> d = defaultValuesForKey(key);
    return d && resetDictionaryParts(*d, parts, key);
}

// Names every channel of the default as a part, so the whole dictionary goes through resetParts.
// The undo action is named only after that succeeds; otherwise a refused reset could rename an
// earlier action.
bool ComQuenlarFxCGRLiftGammaGainEffect::resetForKey(const std::string& key, const std::string& title) {
    const std::optional<fnd::Dictionary> d = defaultValuesForKey(key);
    if (!d) return false;
    std::vector<std::string> parts;
    for (const auto& [k, v] : *d) parts.push_back(k.string());
    if (!resetParts(parts, key)) return false;
    if (fnd::UndoManager* um = undoManager()) um->setActionName("reset " + title + " Settings");
    return true;
}

CGRColorTransformerPtr ComQuenlarFxCGRLiftGammaGainEffect::createColorTransformerWithOptions(const fnd::Dictionary&) const {
    return ComQuenlarFxCGRLiftGammaGainTransformer::initWithCGRLiftGammaGainEffect(*this);
}

// Per channel the result is ((v + offset) * a + b) raised to 1 / gamma, with a = 1 / (1 / gain +
// lift) and b = lift * a. This maps an input of 1 / gain to 1 whatever the lift. With gain 2 and
// lift 0.5, the denominator is 0.5 + 0.5 = 1, so a = 1 and b = 0.5: input 0 becomes 0.5 and input
// 0.5 becomes 1.
std::shared_ptr<ComQuenlarFxCGRLiftGammaGainTransformer>
ComQuenlarFxCGRLiftGammaGainTransformer::initWithCGRLiftGammaGainEffect(const ComQuenlarFxCGRLiftGammaGainEffect& e) {
    auto t = std::make_shared<ComQuenlarFxCGRLiftGammaGainTransformer>();
    t->setMix(e.mix());
    const fnd::Dictionary L = e.liftValues(), Gm = e.gammaValues(), Gn = e.gainValues(), O = e.offsetValues();
    const double lumaLift = channel(L, "luma", 0), lumaGamma = channel(Gm, "luma", 1), lumaGain = channel(Gn, "luma", 1);
    const double lumaOffset = channel(O, "luma", 0);
    double* gamma[3] = {&t->gammaRed, &t->gammaGreen, &t->gammaBlue};
    double* offset[3] = {&t->offsetRed, &t->offsetGreen, &t->offsetBlue};
    double* a[3] = {&t->aRed, &t->aGreen, &t->aBlue};
    double* b[3] = {&t->bRed, &t->bGreen, &t->bBlue};
    for (int c = 0; c < 3; ++c) {
        const char* name = kChannels[c];
        // Luma adds to lift and offset but multiplies gamma and gain, so its neutral value is 0
        // for the first two and 1 for the others.
        const double lift = channel(L, name, 0) + lumaLift;
        *gamma[c] = 1.0 / (channel(Gm, name, 1) * lumaGamma);
        const double inverseGain = 1.0 / (channel(Gn, name, 1) * lumaGain);
        *offset[c] = channel(O, name, 0) + lumaOffset;
        // Lift -1 with gain 1 gives 0 here. Only a and b depend on the check below; gamma and
        // offset are already stored by then.
        const double denominator = inverseGain + lift;
        // A lift that cancels the inverse gain has no finite slope: that channel is left as it is.
        if (denominator != 0 && std::isfinite(1.0 / denominator)) {
            *a[c] = 1.0 / denominator;
            *b[c] = lift / denominator;
        } else {
            CGR_LOG("lift cancels gain");
        }
    }
    return t;
}

void ComQuenlarFxCGRLiftGammaGainTransformer::_transformCGRColor(CGRColor* colors, CGRColorRange range) const {
    const double gamma[3] = {gammaRed, gammaGreen, gammaBlue}, offset[3] = {offsetRed, offsetGreen, offsetBlue};
    const double a[3] = {aRed, aGreen, aBlue}, b[3] = {bRed, bGreen, bBlue};
    // A block at a time, channel by channel: the powers run over whole blocks.
    double x[256], y[256];
    // The range counts from the start of the array. A length of 600 is done as 256, 256 and 88
    // pixels; a length of 0 does nothing.
    for (std::size_t at = range.location; at < range.location + range.length; at += 256) {
        const std::size_t n = std::min<std::size_t>(256, range.location + range.length - at);
        for (int c = 0; c < 3; ++c) {
            auto channel = [c](CGRColor& p) -> float& { return c == 0 ? p.red : c == 1 ? p.green : p.blue; };
            for (std::size_t k = 0; k < n; ++k) {
                // The sum and the scaled value are each rounded to float, even though the
                // arithmetic is in double. Dropping a cast would change the last digits of the
                // output.
                const float v = float(double(channel(colors[at + k])) + offset[c]);
                x[k] = double(float(double(v) * a[c] + b[c]));
            }
            cgr::positivePowers(x, gamma[c], y, n);
            // Only values above 0 take the power. Zero, negative and NaN values keep their linear
            // result, so what the power routine leaves in y for them doesn't matter.
            for (std::size_t k = 0; k < n; ++k) channel(colors[at + k]) = float(x[k] > 0 ? y[k] : x[k]);
        }
    }
}
