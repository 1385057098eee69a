/*
 * Adjusts colours by temperature, tint, exposure, saturation and per-channel offsets. The effect
 * holds the five settings and serves them by string key for reading, writing, copying and
 * archiving, and passes keys it does not know to the base class. Resets and button events of the
 * hardware panel work through the same keys. For rendering, createColorTransformerWithOptions
 * turns the settings into ready factors inside a transformer, whose pixel loop then runs on that
 * snapshot and does not touch the effect again.
 */
#include "grading/CGRColorBalanceEVEffect.h"

#include <cmath>

#include "grading/CGRLog.h"
#include "grading/CGRUtils.h"

namespace {

// Keys of the wheel dictionary. "luma" is stored, archived and reset with the others, but the
// transformer reads red, green and blue alone.
const char* const kWheelChannels[4] = {"red", "green", "blue", "luma"};
// The temperatures the converter's table serves.
constexpr double kMinKelvin = 1000, kMaxKelvin = 19999.99;

fnd::Dictionary zeroWheel() {
    fnd::Dictionary d;
    for (const char* c : kWheelChannels) d[c] = fnd::Value(0.0);
    return d;
}

// A missing or non-numeric channel counts as 0, so an incomplete dictionary leaves that channel
// without an offset.
double wheel(const fnd::Dictionary& d, const char* name) {
    auto it = d.find(name);
    return it != d.end() && it->second.isNumber() ? it->second.doubleValue() : 0.0;
}

}  // namespace

std::shared_ptr<ComQuenlarFxCGRColorBalanceEVEffect> ComQuenlarFxCGRColorBalanceEVEffect::init() {
    auto e = std::make_shared<ComQuenlarFxCGRColorBalanceEVEffect>();
    e->setTitle(*e->defaultTitle());
    e->colorWheelValues_ = zeroWheel();
    return e;
}

// A null result means the key has no default here, and resetParameter relies on that to ignore it.
// A dictionary result marks a key made of parts, which is what isDefaultForKey and resetParts test
// for.
fnd::Value ComQuenlarFxCGRColorBalanceEVEffect::defaultValueForKey(const std::string& key) {
    if (key == "colorTemperature") return fnd::Value(6600);
    if (key == "tint" || key == "exposure") return fnd::Value(0.0);
    if (key == "saturation") return fnd::Value(1.0);
    if (key == "colorWheelValues") return fnd::Value(zeroWheel());
    return {};
}

// The bars run from -1 to 1 around 0. The transformer halves the values, so a full bar shifts its
// channel by 0.5.
std::optional<fnd::Dictionary> ComQuenlarFxCGRColorBalanceEVEffect::barRangeValuesForKey(const std::string& key) {
    if (key != "colorWheelValues") return std::nullopt;
    return fnd::Dictionary{{"barDisplayVMin", fnd::Value(-1.0)}, {"barDisplayVMax", fnd::Value(1.0)},
                           {"barDisplayVStart", fnd::Value(0.0)}, {"barMinVal", fnd::Value(-1.0)},
                           {"barMaxVal", fnd::Value(1.0)}};
}

double ComQuenlarFxCGRColorBalanceEVEffect::colorTemperature() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return colorTemperature_;
}
double ComQuenlarFxCGRColorBalanceEVEffect::tint() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return tint_;
}
double ComQuenlarFxCGRColorBalanceEVEffect::exposure() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return exposure_;
}
double ComQuenlarFxCGRColorBalanceEVEffect::saturation() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return saturation_;
}
// Returns a copy made under the lock, so the caller can walk it after the lock is gone.
fnd::Dictionary ComQuenlarFxCGRColorBalanceEVEffect::colorWheelValues() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return colorWheelValues_;
}

bool ComQuenlarFxCGRColorBalanceEVEffect::getProperty(const std::string& key, fnd::Value& out) const {
    if (key == "colorTemperature") out = fnd::Value(colorTemperature_);
    else if (key == "tint") out = fnd::Value(tint_);
    else if (key == "exposure") out = fnd::Value(exposure_);
    else if (key == "saturation") out = fnd::Value(saturation_);
    else if (key == "colorWheelValues") out = fnd::Value(colorWheelValues_);
    else return ComQuenlarFxCGREffect::getProperty(key, out);
    return true;
}

// Stores the value without a range check; an out-of-range temperature is kept as given and clamped
// later, when a transformer is made. A wheel value that is no dictionary becomes four zeros.
bool ComQuenlarFxCGRColorBalanceEVEffect::setProperty(const std::string& key, const fnd::Value& value) {
    if (key == "colorTemperature") colorTemperature_ = value.doubleValue(6600);
    else if (key == "tint") tint_ = value.doubleValue();
    else if (key == "exposure") exposure_ = value.doubleValue();
    else if (key == "saturation") saturation_ = value.doubleValue(1);
    else if (key == "colorWheelValues") colorWheelValues_ = value.isDictionary() ? *value.dictionary() : zeroWheel();
    else return ComQuenlarFxCGREffect::setProperty(key, value);
    return true;
}

// The target must be an effect of this same class, because the cast below is unchecked. The lock
// taken is the source's, so the target should not be in use elsewhere yet.
void ComQuenlarFxCGRColorBalanceEVEffect::copyInto(ComQuenlarFxCGREffect& target) const {
    ComQuenlarFxCGREffect::copyInto(target);
    auto& t = static_cast<ComQuenlarFxCGRColorBalanceEVEffect&>(target);
    std::lock_guard<std::recursive_mutex> g(lock_);
    t.colorTemperature_ = colorTemperature_, t.tint_ = tint_, t.exposure_ = exposure_, t.saturation_ = saturation_;
    t.colorWheelValues_ = colorWheelValues_;
}

// The key strings are the archive format: initWithCoder looks up the same ones, so renaming one
// here loses that setting in stored documents.
void ComQuenlarFxCGRColorBalanceEVEffect::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxCGREffect::encodeWithCoder(coder);
    CGR_REQUIRE_KEYED(coder);
    std::lock_guard<std::recursive_mutex> g(lock_);
    coder.encodeDouble(colorTemperature_, "colorTemperature");
    coder.encodeDouble(tint_, "tint");
    coder.encodeDouble(exposure_, "exposure");
    coder.encodeDouble(saturation_, "saturation");
    coder.encodeObject(fnd::Value(colorWheelValues_), "colorWheelValues");
}

void ComQuenlarFxCGRColorBalanceEVEffect::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxCGREffect::initWithCoder(coder);
    CGR_REQUIRE_KEYED(coder);
    colorTemperature_ = coder.decodeDoubleForKey("colorTemperature");
    tint_ = coder.decodeDoubleForKey("tint");
    exposure_ = coder.decodeDoubleForKey("exposure");
    // An archive without a saturation gets the neutral 1.0; a 0 would multiply the saturation of
    // each pixel away.
    saturation_ = coder.containsValueForKey("saturation") ? coder.decodeDoubleForKey("saturation") : 1.0;
    const fnd::Value w = coder.containsValueForKey("colorWheelValues") ? coder.decodeObjectForKey("colorWheelValues")
                                                                        : fnd::Value();
    colorWheelValues_ = w.isDictionary() ? *w.dictionary() : zeroWheel();
}

// Can be true just for keys whose default is a dictionary, in effect "colorWheelValues". For a
// scalar key such as "tint" the answer is false whatever its value.
bool ComQuenlarFxCGRColorBalanceEVEffect::isDefaultForKey(const std::string& key) const {
    if (key.empty()) {
        CGR_LOG("No key");
        return false;
    }
    const fnd::Value d = defaultValueForKey(key);
    return d.isDictionary() && dictionaryIsDefault(*d.dictionary(), key);
}

// Resets the named parts of a dictionary setting and returns false for a key without a dictionary
// default.
bool ComQuenlarFxCGRColorBalanceEVEffect::resetParts(const std::vector<std::string>& parts, const std::string& key) {
    const fnd::Value d = defaultValueForKey(key);
    return d.isDictionary() && resetDictionaryParts(*d.dictionary(), parts, key);
}

// The undo name is set after the reset and only if it succeeded, so a refused key does not rename
// an earlier undo step.
bool ComQuenlarFxCGRColorBalanceEVEffect::resetForKey(const std::string& key, const std::string& title) {
    if (!resetParts({"red", "green", "blue", "luma"}, key)) return false;
    if (fnd::UndoManager* um = undoManager()) um->setActionName("reset " + title + " Settings");
    return true;
}

void ComQuenlarFxCGRColorBalanceEVEffect::resetParameter(const std::string& key, const std::string& label) {
    const fnd::Value d = defaultValueForKey(key);
    if (d.isNull()) return;
    setValueForKey(d, key);
    if (fnd::UndoManager* um = undoManager()) um->setActionName("reset '" + label + "'");
}

// Takes events from section 2 of the Tangent Ripple and returns whether they were used. Anything
// but a button release goes on to the panel, which handles ball and wheel movement and returns
// false for the rest, a button press included.
bool ComQuenlarFxCGRColorBalanceEVEffect::handleIOHIDEvent(const fnd::Dictionary& event) {
    auto get = [&](const char* k) {
        auto it = event.find(k);
        return it == event.end() ? fnd::Value() : it->second;
    };
    if (get("iohidDeviceClassName").stringValue() != "ComQuenlarFxTangentRippleIOHIDDevice" ||
        get("sectionNo").integerValue() != 2)
        return false;
    if (get("eventType").stringValue() != "eventButtonReleased") return handlePanelIOHIDEvent(event);
    switch (get("buttonNo").integerValue()) {
        case 2:
            // Luma is left out of the list, so the button resets the three colour channels and
            // keeps the stored luma.
            resetParts({"red", "green", "blue"}, "colorWheelValues");
            return true;
        case 1:
            setValueForKey(defaultValueForKey("exposure"), "exposure");
            if (fnd::UndoManager* um = undoManager()) um->setActionName("reset Exposure");
            return true;
        default:
            return false;
    }
}

CGRColorTransformerPtr ComQuenlarFxCGRColorBalanceEVEffect::createColorTransformerWithOptions(const fnd::Dictionary&) const {
    return ComQuenlarFxCGRColorBalanceEVTransformer::initWithEffect(*this);
}

std::shared_ptr<ComQuenlarFxCGRColorBalanceEVTransformer> ComQuenlarFxCGRColorBalanceEVTransformer::initWithEffect(
    const ComQuenlarFxCGRColorBalanceEVEffect& e) {
    auto t = std::make_shared<ComQuenlarFxCGRColorBalanceEVTransformer>();
    // Outside the converter's table there is no colour; the nearest served temperature stands in, so a
    // stored out-of-range value cannot turn the picture black.
    double kelvin = e.colorTemperature();
    // This test must come before the clamp: std::clamp hands a NaN back unchanged, since its
    // comparisons with NaN are false. Infinities take 6600 too, not the nearest limit.
    if (!std::isfinite(kelvin)) kelvin = 6600;
    kelvin = std::clamp(kelvin, kMinKelvin, kMaxKelvin);
    const CGRColor sRGB = ComQuenlarFxCGRUtils::rgbColorForTemperature(kelvin).value_or(CGRColorMake(1, 1, 1, 1));
    // The pixels are multiplied by this colour in the effect's own colour space, so the sRGB
    // result of the temperature lookup is converted first.
    t->color = ComQuenlarFxCGRUtils::cgrColorWithColorSpace(CGRColorObject::withCGRColor(sRGB, kCGRSRGBColorSpace),
                                                            e.colorSpace());
    t->setMix(e.mix());
    t->tint = e.tint();
    t->saturation = e.saturation();
    // Ten steps make a factor of 10: exposure 0 gives 1, 5 gives about 3.16 and -5 about 0.32.
    t->exposure = std::pow(10.0, e.exposure() * 0.1);
    const fnd::Dictionary w = e.colorWheelValues();
    t->wheelRed = 0.5 * wheel(w, "red");
    t->wheelGreen = 0.5 * wheel(w, "green");
    t->wheelBlue = 0.5 * wheel(w, "blue");
    return t;
}

// The order of steps shapes the result: temperature gain, tint, saturation, exposure gain, wheel
// offset. The offset comes last, so exposure does not scale it. For example, a red of 0.4 after
// the saturation step, with exposure 5 and a red wheel of 0.5, becomes 0.4 * 3.162 + 0.25, about
// 1.51. The loop itself does not clamp, so values above 1 or below 0 can leave it.
void ComQuenlarFxCGRColorBalanceEVTransformer::_transformCGRColor(CGRColor* colors, CGRColorRange range) const {
    for (std::size_t i = range.location; i < range.location + range.length; ++i) {
        CGRColor& c = colors[i];
        c.red *= color.red, c.green *= color.green, c.blue *= color.blue;
        CGRColor yiq = ComQuenlarFxCGRUtils::rgb2yiq(c);
        // Tint moves the Q axis of YIQ and leaves Y, the brightness, as it is; a full tint of 1
        // adds 0.1.
        yiq.q = float(double(yiq.q) + tint * 0.1);
        c = ComQuenlarFxCGRUtils::yiq2rgb(yiq);
        // At exactly 1 the trip to HSV and back would change nothing wanted, so it is skipped.
        if (!(saturation == 1.0)) {
            CGRColor hsv = ComQuenlarFxCGRUtils::rgb2hsv(c);
            hsv.saturation = float(double(hsv.saturation) * saturation);
            c = ComQuenlarFxCGRUtils::hsv2rgb(hsv);
        }
        c.red = float(double(c.red) * exposure);
        c.green = float(double(c.green) * exposure);
        c.blue = float(double(c.blue) * exposure);
        c.red = float(double(c.red) + wheelRed);
        c.green = float(double(c.green) + wheelGreen);
        c.blue = float(double(c.blue) + wheelBlue);
    }
}
