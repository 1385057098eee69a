/*
 * Adjusts colours through five curves over hue, saturation and lightness, two of which scale
 * saturation by hue or by luma. The effect holds the editable curves; its transformer takes
 * flattened tables of them and applies these to pixels in blocks. The two saturation scaling
 * curves are read at the hue and luma already changed by the other curves, and valueForChannel
 * follows the same order so that a picked colour lands on the right spot of a curve.
 */
#include "grading/CGRHSLCurvesEffect.h"

#include <algorithm>
#include <cmath>

#include "grading/CGRFlattenedCurveData.h"
#include "grading/CGRUtils.h"

namespace {

// A missing table reads as 0 for that curve.
void lookup(const ComQuenlarFxCGRFlattenedCurveData* t, const float* x, float* out, std::size_t n) {
    // The input and output may be the same array, as they are for saturation and luma in the
    // transformer.
    if (t) t->valuesAtX(x, out, n);
    else std::fill(out, out + n, 0.0f);
}

// The period equals the 0 to 1 length of the hue axis, so the curve joins up with itself where hue
// wraps round.
fnd::Value periodicOptions() {
    return fnd::Value(fnd::Dictionary{{"boundaryType", fnd::Value(-1)}, {"periodLength", fnd::Value(1.0)},
                                      {"tension", fnd::Value(0.99)}});
}

CGRCurvePtr pointCurve(const std::string& key, const std::string& title, std::vector<CGRPoint> pts, CGRRect range,
                       double widen, CGRColor color, fnd::Value options, double yGrid) {
    std::vector<CGRCurvePointPtr> points;
    for (const CGRPoint& p : pts) points.push_back(ComQuenlarFxCGRCurvePoint::curvePointWithPoint(p));
    CGRCurvePtr c = ComQuenlarFxCGRCurve::initWithPoints(&points, &title, &key);
    c->setValueRangeBounds(range);
    // The clip area exceeds the value range by widen both below and above. For the hue curve, -0.6
    // to 0.6 widened by 0.1 starts at -0.7 with height 1.4, and so ends at 0.7.
    c->setValueClipBounds(fnd::makeRect(range.origin.x, range.origin.y - widen, range.size.width, range.size.height + 2 * widen));
    c->setYGrid(std::vector<double>{yGrid});
    c->setColor(color);
    c->setInterpolator(std::make_shared<ComQuenlarFxCGRCurveCatmullRomInterpolator>(options));
    return c;
}

}  // namespace

std::shared_ptr<ComQuenlarFxCGRHSLCurvesEffect> ComQuenlarFxCGRHSLCurvesEffect::init() {
    auto e = std::make_shared<ComQuenlarFxCGRHSLCurvesEffect>();
    e->setTitle(*e->defaultTitle());
    // The starting points are neutral: the hue curve is an offset and lies at 0, while the two
    // saturation scaling curves are factors and lie at 1. The luma axis has real ends, so its
    // curve gets points at 0 and 1 and no period.
    e->setCurves({
        {"hueHueChannel", pointCurve("hueHueChannel", "Hue", {{0.2, 0}, {0.5, 0}, {0.8, 0}}, fnd::makeRect(0, -0.6, 1, 1.2),
                                     0.1, CGRColorMake(0, 1, 1), periodicOptions(), 0.0)},
        {"satSatChannel", e->makeChannelCurve("satSatChannel", "Saturation", CGRColorMake(1, 0, 1))},
        {"lumLumChannel", e->makeChannelCurve("lumLumChannel", "Luma", CGRColorMake(0.667f, 0.667f, 0.667f))},
        {"hueSatChannel", pointCurve("hueSatChannel", "Saturation vs Hue", {{0.2, 1}, {0.5, 1}, {0.8, 1}},
                                     fnd::makeRect(0, 0, 1, 2), 0.2, CGRColorMake(1, 1, 0), periodicOptions(), 1.0)},
        {"lumSatChannel", pointCurve("lumSatChannel", "Saturation vs Luma", {{0, 1}, {0.5, 1}, {1, 1}},
                                     fnd::makeRect(0, 0, 1, 2), 0.2, CGRColorMake(1, 0.5f, 0),
                                     fnd::Value(fnd::Dictionary{{"tension", fnd::Value(0.99)}}), 1.0)},
    });
    return e;
}

float ComQuenlarFxCGRHSLCurvesColorTransformer::wrappedHue(float shifted) {
    // Subtracting the floor wraps both ways: 1.25 becomes 0.25 and -0.25 becomes 0.75. For a tiny
    // negative input the float result can round up to exactly 1, which the next line catches.
    float h = shifted - std::floor(shifted);
    if (h >= 1.0f) h = 0.0f;  // would otherwise turn the pixel grey in the HSL conversion
    return h;
}

// Gives the position on the channel's horizontal axis where this colour is looked up. A fully
// transparent colour or an unknown key has none.
std::optional<float> ComQuenlarFxCGRHSLCurvesEffect::valueForChannel(const std::string& key,
                                                                     const CGRColorObject& color) const {
    const CGRColor c = ComQuenlarFxCGRUtils::cgrColorWithColorSpace(color, colorSpace());
    if (c.alpha == 0.0f) return std::nullopt;
    const CGRColor hsl = ComQuenlarFxCGRUtils::rgb2hsl(c);
    if (key == "hueHueChannel") return hsl.hue;
    if (key == "satSatChannel") return hsl.saturation;
    if (key == "lumLumChannel") return hsl.lightness;
    if (key == "hueSatChannel") {
        CGRCurvePtr hue = curveForChannelKey("hueHueChannel");
        // The transformer reads this curve after the hue shift, so the shift is applied here too:
        // hue 0.9 with an offset of 0.2 is looked up at 0.1. A missing curve shifts by 0, as a
        // missing table does.
        const float shifted = hsl.hue + (hue ? static_cast<float>(hue->valueAtX(hsl.hue)) : 0.0f);
        return ComQuenlarFxCGRHSLCurvesColorTransformer::wrappedHue(shifted);
    }
    if (key == "lumSatChannel") {
        CGRCurvePtr lum = curveForChannelKey("lumLumChannel");
        return lum ? static_cast<float>(lum->valueAtX(hsl.lightness)) : 0.0f;
    }
    return std::nullopt;
}

CGRColorTransformerPtr ComQuenlarFxCGRHSLCurvesEffect::createColorTransformerWithOptions(const fnd::Dictionary&) const {
    return ComQuenlarFxCGRHSLCurvesColorTransformer::initWithCGRHSLCurvesEffect(*this);
}

std::shared_ptr<ComQuenlarFxCGRHSLCurvesColorTransformer> ComQuenlarFxCGRHSLCurvesColorTransformer::
    initWithCGRHSLCurvesEffect(const ComQuenlarFxCGRHSLCurvesEffect& effect) {
    auto t = std::make_shared<ComQuenlarFxCGRHSLCurvesColorTransformer>();
    t->setMix(effect.mix());
    auto tables = effect.tablesFor(effect.channelKeys());
    // The tables are taken by position, so channelKeys must list the channels in this order; a
    // changed order would feed curves to the wrong step.
    t->hueHueCurveData = tables[0];
    t->satSatCurveData = tables[1];
    t->lumLumCurveData = tables[2];
    t->hueSatCurveData = tables[3];
    t->lumSatCurveData = tables[4];
    return t;
}

void ComQuenlarFxCGRHSLCurvesColorTransformer::_transformCGRColor(CGRColor* colors, CGRColorRange range) const {
    CGRColor* c = colors + range.location;
    // A block at a time, each curve read over a whole run of values.
    constexpr std::size_t kBlock = 256;
    float hue[kBlock], sat[kBlock], lum[kBlock], shift[kBlock], fHue[kBlock], fLum[kBlock], alpha[kBlock];
    for (std::size_t at = 0; at < range.length; at += kBlock) {
        // The last block may be short: 600 pixels are handled as 256, 256 and 88.
        const std::size_t n = std::min(kBlock, range.length - at);
        for (std::size_t k = 0; k < n; ++k) {
            const CGRColor hsl = ComQuenlarFxCGRUtils::rgb2hsl(c[at + k]);
            hue[k] = hsl.hue;
            sat[k] = hsl.saturation;
            lum[k] = hsl.lightness;
            alpha[k] = hsl.alpha;
        }
        lookup(hueHueCurveData.get(), hue, shift, n);
        // Must come before the hueSat lookup below, which reads the shifted hue. The luma curve
        // likewise runs before the lumSat lookup.
        for (std::size_t k = 0; k < n; ++k) hue[k] = wrappedHue(hue[k] + shift[k]);
        lookup(satSatCurveData.get(), sat, sat, n);
        lookup(lumLumCurveData.get(), lum, lum, n);
        lookup(hueSatCurveData.get(), hue, fHue, n);
        lookup(lumSatCurveData.get(), lum, fLum, n);
        for (std::size_t k = 0; k < n; ++k) {
            // Both curves scale the already adjusted saturation. A saturation of 0.5 with factors
            // 1.2 and 0.5 gives 0.6 and then 0.3.
            const float inner = fHue[k] * sat[k];
            const float s = fLum[k] * inner;
            c[at + k] = ComQuenlarFxCGRUtils::hsl2rgb(CGRColorMake(hue[k], s, lum[k], alpha[k]));
        }
    }
}
