/*
 * Keeps a set of colour curves by channel key and turns them into lookup tables that RGB and Lab
 * transformers run over pixels. The effect registers itself as delegate of the curves it holds, so
 * an edit to a curve comes back through curveDidChange and is reported as a parameter change on
 * that curve's key path. Access to the curve map is guarded by a recursive mutex, because setters
 * call one another while holding it. Creating a transformer collects the flattened tables in
 * channelKeys order. Pixels then pass through the master table first and the three channel tables
 * second, in fixed-size blocks.
 */
#include "grading/CGRCurvesEffect.h"

#include <algorithm>

#include "grading/CGRLog.h"
#include "grading/CGRUtils.h"

namespace {

// The curve of a channel key path: "_curves.<channel>" (the form the curve base writes) or
// "curves.<channel>".
bool isCurvePath(const std::string& keyPath) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // "curves.redChannel" passes, while plain "curves" has no dot and is left to the base class
    // handling.
    return keyPath.rfind("_curves.", 0) == 0 || keyPath.rfind("curves.", 0) == 0;
}

std::string curvePath(const std::string& channel) { return "_curves." + channel; }

constexpr std::size_t kCurveBlock = 256;

// The first three components of up to kCurveBlock colours as three runs, each kCurveBlock long.
struct ComponentRuns {
    // One array rather than three, so that a full block is 768 adjacent floats and a table shared
    // by all components can sweep it in one call. It is not initialised: beyond the first n
    // entries of a run the contents are leftovers.
    float v[3 * kCurveBlock];
    float* red() { return v; }
    float* green() { return v + kCurveBlock; }
    float* blue() { return v + 2 * kCurveBlock; }
};
void splitComponents(const CGRColor* c, std::size_t n, ComponentRuns& runs) {
    for (std::size_t k = 0; k < n; ++k) {
        runs.red()[k] = c[k].red;
        runs.green()[k] = c[k].green;
        runs.blue()[k] = c[k].blue;
    }
}
// Back into the colours; alpha kept.
void joinComponents(ComponentRuns& runs, std::size_t n, CGRColor* c) {
    for (std::size_t k = 0; k < n; ++k) {
        c[k].red = runs.red()[k];
        c[k].green = runs.green()[k];
        c[k].blue = runs.blue()[k];
    }
}

// A table over a run of values in place; an absent curve is identity.
void applyAll(const ComQuenlarFxCGRFlattenedCurveData* t, float* v, std::size_t n) {
    if (t) t->valuesAtX(v, v, n);
}
// The same table over the first n values of all three runs (one sweep when the runs are full).
void applyAll(const ComQuenlarFxCGRFlattenedCurveData* t, ComponentRuns& runs, std::size_t n) {
    if (!t) return;
    // Only a full block leaves no gaps. With n = 88 the used values sit at 0-87, 256-343 and
    // 512-599, so a single sweep would also read the unused entries between them; the loop below
    // visits the three runs separately instead.
    if (n == kCurveBlock) return t->valuesAtX(runs.v, runs.v, 3 * kCurveBlock);
    for (float* run : {runs.red(), runs.green(), runs.blue()}) t->valuesAtX(run, run, n);
}


// Shared by RGB and Lab Curves: the luma for the master key; otherwise the colour with the master curve
// applied to its luma, handed to `pick` with the key's place among `keys`.
template <typename Pick>
std::optional<float> channelValue(const ComQuenlarFxCGRCurvesEffect& effect, const std::string& key,
                                  const CGRColorObject& color, const char* const (&keys)[3], Pick pick) {
    const std::optional<CGRColor> c = color.cgrColor();
    // A missing colour and a fully transparent one both give no value, whatever the key.
    if (!c || c->alpha == 0.0f) return std::nullopt;
    CGRColor yuv = ComQuenlarFxCGRUtils::rgb2yuv(*c);
    // The master key reports the luma as it comes in, before the master curve is applied.
    if (key == "masterChannel") return yuv.y;
    int component = 0;
    while (component < 3 && key != keys[component]) ++component;
    // The search ran off the end of the list: the key belongs to neither the master nor one of the
    // three channels.
    if (component == 3) return std::nullopt;
    if (CGRCurvePtr master = effect.curveForChannelKey("masterChannel")) {
        // Only y changes, so the chroma parts go back into the RGB conversion as they were.
        // Without a master curve the colour just makes the round trip through YUV.
        yuv.y = static_cast<float>(master->valueAtX(yuv.y));
    }
    return pick(ComQuenlarFxCGRUtils::yuv2rgb(yuv), component);
}

}  // namespace

// Curves are shared and may outlive the effect, so the back pointer has to be cleared here or a
// later edit would call into a destroyed object. A curve whose delegate is by now another effect
// is left alone.
ComQuenlarFxCGRCurvesEffect::~ComQuenlarFxCGRCurvesEffect() {
    for (auto& [k, c] : curves_) {
        if (c && c->delegate() == this) c->setDelegate(nullptr);
    }
}

std::map<std::string, CGRCurvePtr> ComQuenlarFxCGRCurvesEffect::curves() const {
    std::lock_guard<std::recursive_mutex> lock(curvesLock_);
    return curves_;
}

void ComQuenlarFxCGRCurvesEffect::setCurves(const std::map<std::string, CGRCurvePtr>& curves) {
    // Replaces the whole set. Old curves are detached before new ones are attached, so a curve
    // found in both sets ends up with this effect as its delegate; the reverse order would leave
    // it with none. Null entries are dropped.
    std::lock_guard<std::recursive_mutex> lock(curvesLock_);
    for (auto& [k, c] : curves_) {
        if (c && c->delegate() == this) c->setDelegate(nullptr);
    }
    curves_.clear();
    for (const auto& [k, c] : curves) {
        if (!c) continue;
        c->setDelegate(this);
        curves_[k] = c;
    }
}

std::vector<CGRCurvePtr> ComQuenlarFxCGRCurvesEffect::curvesArray() const {
    std::lock_guard<std::recursive_mutex> lock(curvesLock_);
    std::vector<CGRCurvePtr> out;
    // Follows channelKeys order, not the alphabetical order of the map. Channels without a curve
    // are skipped, so an index here need not equal the channel's index.
    for (const auto& key : channelKeys()) {
        if (auto it = curves_.find(key); it != curves_.end() && it->second) out.push_back(it->second);
    }
    return out;
}

CGRCurvePtr ComQuenlarFxCGRCurvesEffect::curveForChannelKey(const std::string* channelKey) const {
    // A null key is logged, whereas an unknown key quietly gives a null curve.
    if (channelKey == nullptr) {
        CGR_LOG("channel key = nil");
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(curvesLock_);
    auto it = curves_.find(*channelKey);
    return it == curves_.end() ? nullptr : it->second;
}

void ComQuenlarFxCGRCurvesEffect::setCurve(const CGRCurvePtr& curve) {
    if (!curve) return;
    std::lock_guard<std::recursive_mutex> lock(curvesLock_);
    // Goes through the key path rather than writing the map directly, so the delegate hand-over
    // below takes place. That call locks the same mutex again, which works only because it is
    // recursive.
    setValueForKeyPath(fnd::Value(curve), curvePath(curve->channelKey()));
}

void ComQuenlarFxCGRCurvesEffect::setValueForKeyPath(const fnd::Value& value, const std::string* keyPath) {
    if (keyPath && isCurvePath(*keyPath)) {
        std::lock_guard<std::recursive_mutex> lock(curvesLock_);
        if (auto curve = value.objectAs<ComQuenlarFxCGRCurve>()) {
            // The previous curve is released before the new one is claimed. Setting the same curve
            // again therefore clears its delegate and restores it at once. The old curve must be
            // read before the base class stores the new value.
            if (auto old = valueForKeyPath(*keyPath).objectAs<ComQuenlarFxCGRCurve>();
                old && old->delegate() == this) {
                old->setDelegate(nullptr);
            }
            curve->setDelegate(this);
        }
        ComQuenlarFxCGREffect::setValueForKeyPath(value, keyPath);
        return;
    }
    ComQuenlarFxCGREffect::setValueForKeyPath(value, keyPath);
}

void ComQuenlarFxCGRCurvesEffect::curveDidChange(ComQuenlarFxCGRCurve& curve) {
    // Unlike shared_from_this, this does not throw for a curve that no shared pointer owns; the
    // change is then reported with an empty value. The path comes from the curve's own channel
    // key, for example "_curves.redChannel".
    auto self = curve.weak_from_this().lock();
    paramChanged(self ? fnd::Value(self) : fnd::Value(), fnd::Value(), curvePath(curve.channelKey()));
}

bool ComQuenlarFxCGRCurvesEffect::getProperty(const std::string& key, fnd::Value& out) const {
    if (key == "curves" || key == "_curves") {
        fnd::Dictionary d;
        // Both spellings give the same dictionary, built from a copy of the map but holding the
        // same shared curve objects.
        for (const auto& [k, c] : curves()) d[k] = fnd::Value(c);
        out = std::move(d);
        return true;
    }
    return ComQuenlarFxCGREffect::getProperty(key, out);
}

bool ComQuenlarFxCGRCurvesEffect::setProperty(const std::string& key, const fnd::Value& value) {
    if (key == "curves" || key == "_curves") {
        // Null is accepted and empties the set. Any other non-dictionary throws before the
        // existing curves are touched.
        if (!value.isNull() && !value.isDictionary()) {
            throw fnd::Exception("NSInvalidArgumentException", "curves must be a dictionary of curves");
        }
        std::map<std::string, CGRCurvePtr> m;
        if (const fnd::Dictionary* d = value.dictionary()) {
            for (const auto& [k, v] : *d) {
                auto c = v.objectAs<ComQuenlarFxCGRCurve>();
                // Entries with a non-string key or a non-curve value are skipped. The rest replace
                // the current curves as a whole; nothing is merged.
                if (k.isString() && c) m[k.string()] = c;
            }
        }
        setCurves(m);
        return true;
    }
    return ComQuenlarFxCGREffect::setProperty(key, value);
}

void ComQuenlarFxCGRCurvesEffect::copyInto(ComQuenlarFxCGREffect& target) const {
    ComQuenlarFxCGREffect::copyInto(target);
    std::map<std::string, CGRCurvePtr> copies;
    // The curves are copied, not shared, because a curve has one delegate: handing the same
    // objects to the target would stop this effect from hearing about edits. The unchecked call on
    // c relies on setCurves having dropped null entries.
    for (const auto& [k, c] : curves()) copies[k] = c->copyCurve();
    // The cast is unchecked, so the target must itself be a curves effect.
    static_cast<ComQuenlarFxCGRCurvesEffect&>(target).setCurves(copies);
}

void ComQuenlarFxCGRCurvesEffect::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxCGREffect::encodeWithCoder(coder);
    fnd::Value d;
    getProperty("curves", d);
    coder.encodeObject(d, "curves");
}

void ComQuenlarFxCGRCurvesEffect::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxCGREffect::initWithCoder(coder);
    setProperty("curves", [&] {
        fnd::Value v = coder.decodeObjectForKey("curves");
        // Anything but a dictionary becomes null, so an archive without usable curves loads as an
        // empty set instead of throwing in setProperty.
        return v.isDictionary() ? v : fnd::Value();
    }());
}

CGRCurvePtr ComQuenlarFxCGRCurvesEffect::makeChannelCurve(const std::string& key, const std::string& title,
                                                          CGRColor color) {
    CGRCurvePtr c = ComQuenlarFxCGRCurve::defaultCurve();
    c->setTitle(title);
    // Must equal the key the curve is stored under in the map, since curveDidChange and setCurve
    // build their paths from it. No delegate is set here; that happens when the curve is passed to
    // setCurves.
    c->setChannelKey(key);
    c->setColor(color);
    c->setValueClipBounds(fnd::makeRect(0, -0.1, 1, 1.2));
    c->setXGrid(std::vector<double>{0.5});
    c->setYGrid(std::vector<double>{0.5});
    return c;
}

std::vector<std::shared_ptr<const ComQuenlarFxCGRFlattenedCurveData>> ComQuenlarFxCGRCurvesEffect::tablesFor(
    const std::vector<std::string>& keys) const {
    std::vector<std::shared_ptr<const ComQuenlarFxCGRFlattenedCurveData>> out;
    for (const auto& k : keys) {
        CGRCurvePtr c = curveForChannelKey(k);
        // A missing curve still takes its place as a null table, so positions match the keys and
        // callers can index the result. Null later means identity.
        out.push_back(c ? c->flattenedCurveData() : nullptr);
    }
    return out;
}

// ---- RGB Curves ------------------------------------------------------------------------------

std::shared_ptr<ComQuenlarFxCGRRGBCurvesEffect> ComQuenlarFxCGRRGBCurvesEffect::init() {
    auto e = std::make_shared<ComQuenlarFxCGRRGBCurvesEffect>();
    e->setTitle(*e->defaultTitle());
    e->setCurves({{"masterChannel", e->makeChannelCurve("masterChannel", "Luma", CGRColorMake(0.667f, 0.667f, 0.667f))},
                  {"redChannel", e->makeChannelCurve("redChannel", "Red", CGRColorMake(1, 0, 0))},
                  {"greenChannel", e->makeChannelCurve("greenChannel", "Green", CGRColorMake(0, 1, 0))},
                  {"blueChannel", e->makeChannelCurve("blueChannel", "Blue", CGRColorMake(0, 0, 1))}});
    return e;
}

CGRColorTransformerPtr ComQuenlarFxCGRRGBCurvesEffect::createColorTransformerWithOptions(const fnd::Dictionary&) const {
    return ComQuenlarFxCGRRGBCurvesColorTransformer::initWithCGRRGBCurvesEffect(*this);
}

std::optional<float> ComQuenlarFxCGRRGBCurvesEffect::valueForChannel(const std::string& key,
                                                                      const CGRColorObject& color) const {
    // The order must match the component numbers tested in the lambda: 0 red, 1 green, 2 blue.
    static const char* const keys[3] = {"redChannel", "greenChannel", "blueChannel"};
    return channelValue(*this, key, color, keys, [](const CGRColor& rgb, int component) {
        return component == 0 ? rgb.red : component == 1 ? rgb.green : rgb.blue;
    });
}

std::shared_ptr<ComQuenlarFxCGRRGBCurvesColorTransformer> ComQuenlarFxCGRRGBCurvesColorTransformer::
    initWithCGRRGBCurvesEffect(const ComQuenlarFxCGRRGBCurvesEffect& effect) {
    auto t = std::make_shared<ComQuenlarFxCGRRGBCurvesColorTransformer>();
    // The mix is only stored here; _transformCGRColor below writes the curves' result at full
    // strength.
    t->mix_ = effect.mix();
    // The indices below depend on channelKeys listing master, red, green, blue in that order. The
    // tables are held by shared pointer, so the transformer does not need the effect to stay
    // alive.
    auto tables = effect.tablesFor(effect.channelKeys());
    t->lumaCurveData = tables[0];
    t->redCurveData = tables[1];
    t->greenCurveData = tables[2];
    t->blueCurveData = tables[3];
    return t;
}

void ComQuenlarFxCGRRGBCurvesColorTransformer::_transformCGRColor(CGRColor* colors, CGRColorRange range) const {
    const auto *l = lumaCurveData.get(), *r = redCurveData.get(), *g = greenCurveData.get(), *b = blueCurveData.get();
    CGRColor* c = colors + range.location;
    // A block at a time, the three components side by side, so each table is read over whole runs.
    ComponentRuns v;
    for (std::size_t at = 0; at < range.length; at += kCurveBlock) {
        // The last block may be short: 600 colours are handled as 256, 256 and 88.
        const std::size_t n = std::min(kCurveBlock, range.length - at);
        splitComponents(c + at, n, v);
        // The master table runs over red, green and blue alike, and each channel table then reads
        // its result. If the master maps 0.5 to 0.6, the red table is looked up at 0.6, so
        // swapping the steps would change the colours.
        applyAll(l, v, n);
        applyAll(r, v.red(), n);
        applyAll(g, v.green(), n);
        applyAll(b, v.blue(), n);
        joinComponents(v, n, c + at);
    }
}

// ---- Lab Curves ------------------------------------------------------------------------------

std::shared_ptr<ComQuenlarFxCGRLabCurvesEffect> ComQuenlarFxCGRLabCurvesEffect::init() {
    auto e = std::make_shared<ComQuenlarFxCGRLabCurvesEffect>();
    e->setTitle(*e->defaultTitle());
    e->setCurves(
        {{"masterChannel", e->makeChannelCurve("masterChannel", "Luma", CGRColorMake(0.667f, 0.667f, 0.667f))},
         {"lightnessChannel", e->makeChannelCurve("lightnessChannel", "Lab (Lightness)", CGRColorMake(1, 0.5f, 0))},
         {"aChannel", e->makeChannelCurve("aChannel", "Lab (a)", CGRColorMake(1, 0, 1))},
         {"bChannel", e->makeChannelCurve("bChannel", "Lab (b)", CGRColorMake(0, 1, 1))}});
    return e;
}

CGRColorTransformerPtr ComQuenlarFxCGRLabCurvesEffect::createColorTransformerWithOptions(const fnd::Dictionary&) const {
    return ComQuenlarFxCGRLabCurvesColorTransformer::initWithCGRLabCurvesEffect(*this);
}

std::optional<float> ComQuenlarFxCGRLabCurvesEffect::valueForChannel(const std::string& key,
                                                                      const CGRColorObject& color) const {
    // The order must match the lambda: 0 lightness, 1 a, 2 b.
    static const char* const keys[3] = {"lightnessChannel", "aChannel", "bChannel"};
    return channelValue(*this, key, color, keys, [](const CGRColor& rgb, int component) {
        // The colour arriving here already has the master curve applied, so the Lab values are
        // those after it.
        const CGRColor lab = rgb2Lab(rgb);
        return component == 0 ? lab.l : component == 1 ? lab.a : lab.b;
    });
}

std::shared_ptr<ComQuenlarFxCGRLabCurvesColorTransformer> ComQuenlarFxCGRLabCurvesColorTransformer::
    initWithCGRLabCurvesEffect(const ComQuenlarFxCGRLabCurvesEffect& effect) {
    auto t = std::make_shared<ComQuenlarFxCGRLabCurvesColorTransformer>();
    t->mix_ = effect.mix();
    // Here channelKeys has to list master, lightness, a, b in that order.
    auto tables = effect.tablesFor(effect.channelKeys());
    t->lumaCurveData = tables[0];
    t->ligthnessCurveData = tables[1];
    t->aCurveData = tables[2];
    t->bCurveData = tables[3];
    return t;
}

void ComQuenlarFxCGRLabCurvesColorTransformer::_transformCGRColor(CGRColor* colors, CGRColorRange range) const {
    const auto *m = lumaCurveData.get(), *l = ligthnessCurveData.get(), *a = aCurveData.get(), *b = bCurveData.get();
    CGRColor* c = colors + range.location;
    // A block at a time: the look-ups and the Lab conversion run over whole blocks.
    CGRColor lab[kCurveBlock];
    ComponentRuns v;
    for (std::size_t at = 0; at < range.length; at += kCurveBlock) {
        const std::size_t n = std::min(kCurveBlock, range.length - at);
        splitComponents(c + at, n, v);
        // The master table works on RGB values, so it has to run before the conversion to Lab.
        applyAll(m, v, n);
        joinComponents(v, n, c + at);
        // Whole colours are copied, so alpha travels along with the components into the scratch
        // block.
        std::copy(c + at, c + at + n, lab);
        cgr::rgb2LabColors(lab, n);
        // Lab values share the slots of red, green and blue, so the red run now holds lightness,
        // the green run a and the blue run b.
        splitComponents(lab, n, v);
        applyAll(l, v.red(), n);
        applyAll(a, v.green(), n);
        applyAll(b, v.blue(), n);
        joinComponents(v, n, lab);
        // Overwrites the intermediate RGB values that were put back into c after the master step.
        for (std::size_t k = 0; k < n; ++k) c[at + k] = Lab2rgb(lab[k]);
    }
}
