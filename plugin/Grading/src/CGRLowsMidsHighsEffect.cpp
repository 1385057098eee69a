/*
 * Shifts colour separately in the dark, middle and bright parts of a picture. Each band holds a
 * dictionary of red, green, blue and luma offsets, reached by key for property access, coding and
 * resets, and also from the buttons of a hardware control surface. A transformer copies the
 * offsets into plain numbers. For each pixel it turns brightness into three weights that sum to 1,
 * then adds the weighted offsets, so a pixel between two bands gets a blend of both.
 */
#include "grading/CGRLowsMidsHighsEffect.h"

#include <cmath>
#include <numbers>

#include "grading/CGRLog.h"
#include "grading/CGRRGBBarsAndWheelControlView.h"

namespace {

// The order matters: handleIOHIDEvent uses the device's section number minus 1 as an index here.
const char* const kBandKeys[3] = {"lowsValues", "midsValues", "highsValues"};

fnd::Dictionary zeroChannels() {
    return {{"red", fnd::Value(0.0)}, {"green", fnd::Value(0.0)}, {"blue", fnd::Value(0.0)}, {"luma", fnd::Value(0.0)}};
}

// A missing or non-numeric channel counts as 0, which is why an empty dictionary means no shift.
double channel(const fnd::Dictionary& d, const char* name) {
    auto it = d.find(name);
    return it != d.end() && it->second.isNumber() ? it->second.doubleValue() : 0.0;
}

}  // namespace

std::shared_ptr<ComQuenlarFxCGRLowsMidsHighsEffect> ComQuenlarFxCGRLowsMidsHighsEffect::init() {
    auto e = std::make_shared<ComQuenlarFxCGRLowsMidsHighsEffect>();
    e->setTitle(*e->defaultTitle());
    e->lows_ = zeroChannels(), e->mids_ = zeroChannels(), e->highs_ = zeroChannels();
    return e;
}

std::optional<fnd::Dictionary> ComQuenlarFxCGRLowsMidsHighsEffect::defaultValuesForKey(const std::string& key) {
    for (const char* k : kBandKeys)
        if (key == k) return zeroChannels();
    return std::nullopt;
}

// All bands share one range, so the key is ignored and an unknown one gets the same answer.
fnd::Dictionary ComQuenlarFxCGRLowsMidsHighsEffect::barRangeValuesForKey(const std::string&) {
    return {{"barMinVal", fnd::Value(-1.0)},
            {"barMaxVal", fnd::Value(1.0)},
            {"barDisplayVMin", fnd::Value(-1.0)},
            {"barDisplayVMax", fnd::Value(1.0)},
            {"barDisplayVStart", fnd::Value(0.0)}};
}

fnd::Dictionary ComQuenlarFxCGRLowsMidsHighsEffect::get(const fnd::Dictionary& d) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return d;
}

fnd::Dictionary* ComQuenlarFxCGRLowsMidsHighsEffect::field(const std::string& key) {
    if (key == "lowsValues") return &lows_;
    if (key == "midsValues") return &mids_;
    if (key == "highsValues") return &highs_;
    return nullptr;
}

// Returns a copy made under the lock. Only the three band keys give a value; the scalar settings,
// such as displayMode, give an empty result.
std::optional<fnd::Dictionary> ComQuenlarFxCGRLowsMidsHighsEffect::valuesForKey(const std::string& key) const {
    if (auto* f = const_cast<ComQuenlarFxCGRLowsMidsHighsEffect*>(this)->field(key)) return get(*f);
    return std::nullopt;
}

bool ComQuenlarFxCGRLowsMidsHighsEffect::getProperty(const std::string& key, fnd::Value& out) const {
    if (key == "displayMode") {
        out = fnd::Value(static_cast<long long>(displayMode_));
        return true;
    }
    if (key == "transitionType") {
        out = fnd::Value(static_cast<long long>(transitionType_));
        return true;
    }
    if (key == "transitionBalance") {
        out = fnd::Value(transitionBalance_);
        return true;
    }
    if (auto* f = const_cast<ComQuenlarFxCGRLowsMidsHighsEffect*>(this)->field(key)) {
        out = fnd::Value(*f);
        return true;
    }
    return ComQuenlarFxCGREffect::getProperty(key, out);
}

bool ComQuenlarFxCGRLowsMidsHighsEffect::setProperty(const std::string& key, const fnd::Value& value) {
    if (key == "displayMode") {
        displayMode_ = value.integerValue();
        return true;
    }
    if (key == "transitionType") {
        transitionType_ = static_cast<std::uint64_t>(value.integerValue());
        return true;
    }
    if (key == "transitionBalance") {
        transitionBalance_ = value.doubleValue();
        return true;
    }
    // Anything but a dictionary clears the band to an empty one, which the transformer reads as
    // four zeros.
    if (auto* f = field(key)) {
        *f = value.isDictionary() ? *value.dictionary() : fnd::Dictionary{};
        return true;
    }
    return ComQuenlarFxCGREffect::setProperty(key, value);
}

// The cast is unchecked, so the target must be of this class. Only this object's lock is held
// during the copy.
void ComQuenlarFxCGRLowsMidsHighsEffect::copyInto(ComQuenlarFxCGREffect& target) const {
    ComQuenlarFxCGREffect::copyInto(target);
    auto& t = static_cast<ComQuenlarFxCGRLowsMidsHighsEffect&>(target);
    std::lock_guard<std::recursive_mutex> g(lock_);
    t.displayMode_ = displayMode_, t.transitionType_ = transitionType_, t.transitionBalance_ = transitionBalance_;
    t.lows_ = lows_, t.mids_ = mids_, t.highs_ = highs_;
}

void ComQuenlarFxCGRLowsMidsHighsEffect::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxCGREffect::encodeWithCoder(coder);
    CGR_REQUIRE_KEYED(coder);
    std::lock_guard<std::recursive_mutex> g(lock_);
    coder.encodeInt64(displayMode_, "displayMode");
    // The unsigned value is stored as a signed one and cast back in initWithCoder, so the two
    // casts must stay paired.
    coder.encodeInt64(static_cast<std::int64_t>(transitionType_), "transitionType");
    coder.encodeDouble(transitionBalance_, "transitionBalance");
    coder.encodeObject(fnd::Value(lows_), "lowsValues");
    coder.encodeObject(fnd::Value(mids_), "midsValues");
    coder.encodeObject(fnd::Value(highs_), "highsValues");
}

void ComQuenlarFxCGRLowsMidsHighsEffect::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxCGREffect::initWithCoder(coder);
    CGR_REQUIRE_KEYED(coder);
    displayMode_ = coder.decodeInt64ForKey("displayMode");
    transitionType_ = static_cast<std::uint64_t>(coder.decodeInt64ForKey("transitionType"));
    transitionBalance_ = coder.decodeDoubleForKey("transitionBalance");
    for (const char* key : kBandKeys) {
        // A missing band reads as empty, which the transform takes as all-zero offsets.
        const fnd::Value v = coder.decodeObjectForKey(key);
        *field(key) = v.isDictionary() ? *v.dictionary() : fnd::Dictionary{};
    }
}

// False can mean an edited band, an empty key or an unknown key; only the empty key is logged.
bool ComQuenlarFxCGRLowsMidsHighsEffect::isDefaultForKey(const std::string& key) const {
    if (key.empty()) {
        CGR_LOG("No key");
        return false;
    }
    const std::optional<fnd::Dictionary> d = defaultValuesForKey(key);
    return d && dictionaryIsDefault(*d, key);
}

bool ComQuenlarFxCGRLowsMidsHighsEffect::resetParts(const std::vector<std::string>& parts, const std::string& key) {
    const std::optional<fnd::Dictionary> d = defaultValuesForKey(key);
    return d && resetDictionaryParts(*d, parts, key);
}

// The undo action is named only once the reset has succeeded; an unknown key stops before that.
bool ComQuenlarFxCGRLowsMidsHighsEffect::resetForKey(const std::string& key, const std::string& title) {
    if (!resetParts({"red", "green", "blue", "luma"}, key)) return false;
    if (fnd::UndoManager* um = undoManager()) um->setActionName("reset " + title + " Settings");
    return true;
}

// The result tells whether the event was used. Events from another device class, or from a section
// outside 1 to 3, are refused before the band is looked up, which keeps the array index within 0
// to 2.
bool ComQuenlarFxCGRLowsMidsHighsEffect::handleIOHIDEvent(const fnd::Dictionary& event) {
    auto get = [&](const char* k) {
        auto it = event.find(k);
        return it == event.end() ? fnd::Value() : it->second;
    };
    if (get("iohidDeviceClassName").stringValue() != "ComQuenlarFxTangentRippleIOHIDDevice") return false;
    const std::int64_t section = get("sectionNo").integerValue();
    if (section < 1 || section > 3) return false;
    const std::string key = kBandKeys[section - 1];
    const std::string type = get("eventType").stringValue();
    // Ball and wheel moves go to the band's control, so without a control they are reported as
    // unused. Button resets work on the stored values and need none.
    if (type == "eventBallValueChanged" || type == "eventWheelValueChanged") {
        ComQuenlarFxCGRRGBBarsAndWheelControlView* view = controlForKey(key);
        return view && view->handleIOHIDEvent(event);
    }
    // Buttons act on release, so one press resets once.
    if (type != "eventButtonReleased") return false;
    // Button 2 clears the colour offsets and keeps luma; button 1 does the opposite. Both count as
    // used whatever resetParts returns.
    switch (get("buttonNo").integerValue()) {
        case 2:
            resetParts({"red", "green", "blue"}, key);
            return true;
        case 1:
            resetParts({"luma"}, key);
            return true;
        default:
            return false;
    }
}

CGRColorTransformerPtr ComQuenlarFxCGRLowsMidsHighsEffect::createColorTransformerWithOptions(const fnd::Dictionary&) const {
    return ComQuenlarFxCGRLowsMidsHighsTransformer::initWithCGRLowsMidsHighsEffect(*this);
}

// All dictionary lookups happen here, once, so the pixel loop works on plain numbers and later
// edits to the effect don't reach this transformer.
std::shared_ptr<ComQuenlarFxCGRLowsMidsHighsTransformer>
ComQuenlarFxCGRLowsMidsHighsTransformer::initWithCGRLowsMidsHighsEffect(const ComQuenlarFxCGRLowsMidsHighsEffect& e) {
    auto t = std::make_shared<ComQuenlarFxCGRLowsMidsHighsTransformer>();
    t->setMix(e.mix());
    t->transitionType = e.transitionType();
    t->transitionBalance = 2.0 * e.transitionBalance();
    const fnd::Dictionary L = e.lowsValues(), M = e.midsValues(), H = e.highsValues();
    t->lumaLows = channel(L, "luma"), t->redLows = channel(L, "red"), t->greenLows = channel(L, "green");
    t->blueLows = channel(L, "blue");
    t->lumaMids = channel(M, "luma"), t->redMids = channel(M, "red"), t->greenMids = channel(M, "green");
    t->blueMids = channel(M, "blue");
    t->lumaHighs = channel(H, "luma"), t->redHighs = channel(H, "red"), t->greenHighs = channel(H, "green");
    t->blueHighs = channel(H, "blue");
    return t;
}

// Lows fade from 1 at y = 0 to nothing at 0.5. Highs work on the fourth root of y, so they start
// at y = 0.0625, where the root is 0.5, and reach 1 at y = 1. Mids take the rest, which keeps the
// sum at 1. For y = 0.25 the root is about 0.707, giving roughly 0.293 for lows, 0.204 for highs
// and 0.503 for mids.
void ComQuenlarFxCGRLowsMidsHighsTransformer::weightsForLuma(double y, double& wL, double& wM, double& wH) {
    // The fourth root of a negative number would be NaN and spread to every channel, so negative
    // brightness counts as black. A NaN brightness fails the comparison and also becomes 0.
    const double yp = y >= 0 ? y : 0.0;
    wL = yp <= 0.5 ? 1.0 - std::sin(std::numbers::pi * yp) : 0.0;
    const double t = std::pow(yp, 0.25);
    wH = t >= 0.5 ? 1.0 - std::sin(std::numbers::pi * t) : 0.0;
    wM = 1.0 - (wL + wH);
}

void ComQuenlarFxCGRLowsMidsHighsTransformer::_transformCGRColor(CGRColor* colors, CGRColorRange range) const {
    for (std::size_t i = range.location; i < range.location + range.length; ++i) {
        CGRColor& c = colors[i];
        double wL, wM, wH;
        // The weights come from the unchanged pixel and are computed once, before any channel is
        // written. Taking them after the luma shift would let the shift move the pixel into
        // another band.
        weightsForLuma(0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue, wL, wM, wH);
        // The luma shift is the same for all three channels, and each channel's own shift comes on
        // top. For a black pixel only lows count: a luma offset of 0.1 and a red offset of 0.05
        // give red 0.15 and green and blue 0.1. Results are not clamped.
        const double luma = lumaLows * wL + lumaMids * wM + lumaHighs * wH;
        c.red = float(c.red + luma), c.green = float(c.green + luma), c.blue = float(c.blue + luma);
        c.red = float(c.red + (redLows * wL + redMids * wM + redHighs * wH));
        c.green = float(c.green + (greenLows * wL + greenMids * wM + greenHighs * wH));
        c.blue = float(c.blue + (blueLows * wL + blueMids * wM + blueHighs * wH));
    }
}
