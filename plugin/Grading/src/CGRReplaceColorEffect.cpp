#include "grading/CGRReplaceColorEffect.h"

#include <cmath>
#include <limits>

#include "foundation/boxed_value.h"
#include "grading/CGRLog.h"
#include "grading/CGRUtils.h"

namespace {

// A colour object as a value: {"colorSpace": name, "components": [r, g, b, a]}.
fnd::Value colorValue(const CGRColorObject& c) {
    fnd::Array comps;
    for (float f : c.components) comps.emplace_back(double(f));
    return fnd::Value(fnd::Dictionary{{"colorSpace", fnd::Value(c.colorSpace)}, {"components", fnd::Value(std::move(comps))}});
}

std::optional<CGRColorObject> colorFromValue(const fnd::Value& v) {
    const fnd::Dictionary* d = v.dictionary();
    if (d == nullptr) return std::nullopt;
    auto comps = d->find("components");
    if (comps == d->end() || comps->second.array() == nullptr) return std::nullopt;
    CGRColorObject c;
    for (const auto& f : *comps->second.array()) c.components.push_back(f.floatValue());
    if (auto s = d->find("colorSpace"); s != d->end() && s->second.isString()) c.colorSpace = s->second.stringValue();
    if (!c.cgrColor()) return std::nullopt;
    return c;
}

fnd::Value colorsValue(const std::vector<CGRColorObject>& colors) {
    fnd::Array a;
    for (const auto& c : colors) a.push_back(colorValue(c));
    return fnd::Value(std::move(a));
}

std::vector<CGRColorObject> colorsFromValue(const fnd::Value& v) {
    std::vector<CGRColorObject> out;
    if (const fnd::Array* a = v.array())
        for (const auto& e : *a)
            if (auto c = colorFromValue(e)) out.push_back(*c);
    return out;
}

}  // namespace

std::shared_ptr<ComQuenlarFxCGRReplaceColorEffect> ComQuenlarFxCGRReplaceColorEffect::init() {
    auto e = std::make_shared<ComQuenlarFxCGRReplaceColorEffect>();
    e->setTitle(*e->defaultTitle());
    return e;
}

fnd::Value ComQuenlarFxCGRReplaceColorEffect::defaultValueForKey(const std::string& key) {
    if (key == "sourceColors") return fnd::Value(fnd::Array{});
    if (key == "sourceColorTolerance") return fnd::Value(0.2);
    if (key == "changeColor") return valueWithCGRColor(CGRColorMake(1, 1, 1, 1));
    if (key == "outputMode") return fnd::Value(1);
    CGR_LOG("Unrecognized key: '" + key + "'");
    return {};
}

bool ComQuenlarFxCGRReplaceColorEffect::isValidColor(const CGRColorObject* color) {
    if (color == nullptr || color->components.size() < 4) return false;
    for (int i = 0; i < 4; ++i)
        if (!(color->components[i] >= 0.0f && color->components[i] <= 1.0f)) return false;
    return true;
}

bool ComQuenlarFxCGRReplaceColorEffect::colorArrayContainsColorCloseTo(const std::vector<CGRColorObject>& colors,
                                                                       const CGRColorObject* color,
                                                                       const std::optional<CGRColorSpace>& space,
                                                                       float threshold) {
    if (color == nullptr) return false;
    for (const auto& c : colors)
        if (ComQuenlarFxCGRUtils::distanceBetweenColor(&c, color, space) < threshold) return true;
    return false;
}

std::optional<std::vector<CGRColorObject>> ComQuenlarFxCGRReplaceColorEffect::colorsCloseTo(
    const CGRColorObject* color, const std::vector<CGRColorObject>& colors, const std::optional<CGRColorSpace>& space,
    float threshold) {
    if (color == nullptr || colors.empty()) return std::nullopt;
    std::vector<CGRColorObject> out;
    for (const auto& c : colors)
        if (ComQuenlarFxCGRUtils::distanceBetweenColor(&c, color, space) < threshold) out.push_back(c);
    return out;
}

std::vector<CGRColorObject> ComQuenlarFxCGRReplaceColorEffect::replaceColors() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return sourceColors_;
}
double ComQuenlarFxCGRReplaceColorEffect::sourceColorTolerance() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return sourceColorTolerance_;
}
CGRColor ComQuenlarFxCGRReplaceColorEffect::changeColor() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return changeColor_;
}
std::int64_t ComQuenlarFxCGRReplaceColorEffect::outputMode() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return outputMode_;
}

bool ComQuenlarFxCGRReplaceColorEffect::getProperty(const std::string& key, fnd::Value& out) const {
    if (key == "sourceColors") out = colorsValue(sourceColors_);
    else if (key == "sourceColorTolerance") out = fnd::Value(sourceColorTolerance_);
    else if (key == "changeColor") out = valueWithCGRColor(changeColor_);
    else if (key == "outputMode") out = fnd::Value(static_cast<long long>(outputMode_));
    else return ComQuenlarFxCGREffect::getProperty(key, out);
    return true;
}

bool ComQuenlarFxCGRReplaceColorEffect::setProperty(const std::string& key, const fnd::Value& value) {
    if (key == "sourceColors") {
        sourceColors_ = colorsFromValue(value);
    } else if (key == "sourceColorTolerance") {
        sourceColorTolerance_ = value.doubleValue(0.2);
    } else if (key == "changeColor") {
        changeColor_ = value.isNull() ? CGRColorMake(1, 1, 1, 1) : cgrColorValue(value);
    } else if (key == "outputMode") {
        outputMode_ = value.integerValue(1);
    } else {
        return ComQuenlarFxCGREffect::setProperty(key, value);
    }
    return true;
}

void ComQuenlarFxCGRReplaceColorEffect::copyInto(ComQuenlarFxCGREffect& target) const {
    ComQuenlarFxCGREffect::copyInto(target);
    auto& t = static_cast<ComQuenlarFxCGRReplaceColorEffect&>(target);
    std::lock_guard<std::recursive_mutex> g(lock_);
    t.sourceColors_ = sourceColors_;
    t.sourceColorTolerance_ = sourceColorTolerance_;
    t.changeColor_ = changeColor_;
    t.outputMode_ = outputMode_;
}

void ComQuenlarFxCGRReplaceColorEffect::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxCGREffect::encodeWithCoder(coder);
    CGR_REQUIRE_KEYED(coder);
    const std::optional<CGRColorSpace> space = colorSpace();
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Each source colour in the adjustment's colour space, so the stored values and the space agree.
    fnd::Array boxed;
    for (const auto& c : sourceColors_) boxed.push_back(valueWithCGRColor(ComQuenlarFxCGRUtils::cgrColorWithColorSpace(c, space)));
    coder.encodeObject(fnd::Value(std::move(boxed)), "sourceColors");
    if (space) coder.encodeObject(fnd::Value(*space), "sourceColorSpace");
    coder.encodeDouble(sourceColorTolerance_, "sourceColorTolerance");
    coder.encodeObject(valueWithCGRColor(changeColor_), "changeColor");
    coder.encodeInt64(outputMode_, "outputMode");
}

void ComQuenlarFxCGRReplaceColorEffect::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxCGREffect::initWithCoder(coder);
    CGR_REQUIRE_KEYED(coder);
    const fnd::Value space = coder.decodeObjectForKey("sourceColorSpace");
    const CGRColorSpace spaceName = space.isString() ? space.stringValue() : kCGRGenericRGBColorSpace;
    sourceColors_.clear();
    const fnd::Value stored = coder.decodeObjectForKey("sourceColors");
    if (const fnd::Array* a = stored.array())
        for (const auto& v : *a) {
            auto box = v.objectAs<fnd::BoxedValue>();
            if (box && box->objCType() == "[4f]" && box->bytes().size() == sizeof(CGRColor))
                sourceColors_.push_back(CGRColorObject::withCGRColor(cgrColorValue(v), spaceName));
        }
    sourceColorTolerance_ = coder.decodeDoubleForKey("sourceColorTolerance");
    const fnd::Value change = coder.decodeObjectForKey("changeColor");
    changeColor_ = change.isNull() ? CGRColorMake(1, 1, 1, 1) : cgrColorValue(change);
    outputMode_ = coder.containsValueForKey("outputMode") ? coder.decodeInt64ForKey("outputMode") : 1;
}

CGRColorObject ComQuenlarFxCGRReplaceColorEffect::centerReplaceColor() const {
    const std::optional<CGRColorSpace> space = colorSpace();
    double r = 0, g = 0, b = 0, a = 0;
    for (const auto& c : replaceColors()) {
        const CGRColor x = ComQuenlarFxCGRUtils::cgrColorWithColorSpace(c, space);
        r += x.red, g += x.green, b += x.blue, a += x.alpha;
    }
    const CGRColor centre = a != 0 ? CGRColorMake(float(r / a), float(g / a), float(b / a), 1) : CGRColorMake(0.5f, 0.5f, 0.5f, 1);
    return CGRColorObject::withCGRColor(centre, space.value_or(kCGRGenericRGBColorSpace));
}

CGRColor ComQuenlarFxCGRReplaceColorEffect::targetColorFromSourceColor(const CGRColorObject* source) const {
    if (source == nullptr) return CGRColorMake(0, 0, 0, 0);
    const CGRColor s = ComQuenlarFxCGRUtils::cgrColorWithColorSpace(*source, colorSpace());
    const CGRColor ch = changeColor();
    return CGRColorMake(ch.red * s.red, ch.green * s.green, ch.blue * s.blue, 1);
}

CGRColorObject ComQuenlarFxCGRReplaceColorEffect::targetColor() const {
    const CGRColorObject centre = centerReplaceColor();
    return CGRColorObject::withCGRColor(targetColorFromSourceColor(&centre), centre.colorSpace);
}

CGRColor ComQuenlarFxCGRReplaceColorEffect::changeColorFromTargetColor(const CGRColorObject& target) const {
    const CGRColor t = ComQuenlarFxCGRUtils::cgrColorWithColorSpace(target, colorSpace());
    const CGRColor c = *centerReplaceColor().cgrColor();
    auto ratio = [](float num, float den) { return den == 0 ? 0.0f : num / den; };
    return CGRColorMake(ratio(t.red, c.red), ratio(t.green, c.green), ratio(t.blue, c.blue), 1);
}

void ComQuenlarFxCGRReplaceColorEffect::setSourceColors(const std::vector<CGRColorObject>& colors) {
    setValueForKey(colorsValue(colors), std::string("sourceColors"));
}

void ComQuenlarFxCGRReplaceColorEffect::resetSourceColorSettings() {
    setValueForKey(defaultValueForKey("sourceColors"), "sourceColors");
    setValueForKey(defaultValueForKey("sourceColorTolerance"), "sourceColorTolerance");
    if (fnd::UndoManager* um = undoManager()) um->setActionName("Reset Source Color Settings");
}

void ComQuenlarFxCGRReplaceColorEffect::resetTargetColorSettings() {
    setValueForKey(defaultValueForKey("changeColor"), "changeColor");
    if (fnd::UndoManager* um = undoManager()) um->setActionName("Reset Target Color Settings");
}

CGRColorTransformerPtr ComQuenlarFxCGRReplaceColorEffect::createColorTransformerWithOptions(const fnd::Dictionary&) const {
    return ComQuenlarFxCGRReplaceColorColorTransformer::initWithCGRReplaceColorEffect(*this);
}

std::shared_ptr<ComQuenlarFxCGRReplaceColorColorTransformer>
ComQuenlarFxCGRReplaceColorColorTransformer::initWithCGRReplaceColorEffect(const ComQuenlarFxCGRReplaceColorEffect& e) {
    auto t = std::make_shared<ComQuenlarFxCGRReplaceColorColorTransformer>();
    t->setMix(e.mix());
    t->changeColor = e.changeColor();
    t->sourceColorTolerance = e.sourceColorTolerance();
    t->outputMode = e.outputMode();
    const std::optional<CGRColorSpace> space = e.colorSpace();
    for (const auto& c : e.replaceColors()) t->colors.push_back(ComQuenlarFxCGRUtils::cgrColorWithColorSpace(c, space));
    return t;
}

void ComQuenlarFxCGRReplaceColorColorTransformer::_transformCGRColor(CGRColor* px, CGRColorRange range) const {
    const float t = float(sourceColorTolerance * 0.1);
    for (std::size_t i = range.location; i < range.location + range.length; ++i) {
        CGRColor& c = px[i];
        float w = 1.0f;
        if (!colors.empty()) {
            float d = std::numeric_limits<float>::max();
            for (const CGRColor& s : colors) {
                const float dr = c.red - s.red, dg = c.green - s.green, db = c.blue - s.blue;
                d = std::min(d, dr * dr + dg * dg + db * db);
            }
            // A tolerance of 0 (or less, or not a number) selects exactly the source colours: the limit
            // of the fall-off, where dividing would give NaN or 0/0.
            w = t > 0 ? std::exp(-d / t) : (d == 0 ? 1.0f : 0.0f);
        }
        float* ch[3] = {&c.red, &c.green, &c.blue};
        const float change[3] = {changeColor.red, changeColor.green, changeColor.blue};
        for (int k = 0; k < 3; ++k) {
            const float v = *ch[k];
            switch (outputMode) {
                case 1: {
                    const float product = v * w * change[k];
                    *ch[k] = float(double(v) * (1.0 - double(w)) + double(product));
                    break;
                }
                case 2: *ch[k] = w; break;
                case 3: *ch[k] = v * w * change[k]; break;
                default: break;
            }
        }
    }
}
