/*
 * Implements the paint effects that a brush stroke applies to an image, with the per-pixel kernels
 * behind some of them. A typical _renderOutput works out a strength for the given time, returns
 * the input when there is nothing to do, asks its base class for the stroke mask, builds a
 * processed image and blends it over the input through that mask. Erase works through renderMask
 * instead, and smear accumulates its result dab by dab. Settings pass through encoding, decoding,
 * copying and keyed get and set, so a new field has to be added to all five; unknown keys fall
 * through to the base class.
 */
#include "paint/DBXBrushKinds.h"

#include <cmath>
#include <numbers>

#include "misc/Log.h"
#include "paint/DBXArchiver.h"
#include "paint/DBXBlending.h"

namespace {

// Returns a reference to one static, so the colour space is created on the first call and kept for
// the life of the program. greyMask tags its colour with it so that m arrives as the mixing weight
// itself: read as sRGB, 0.5 would be decoded to about 0.21 in a linear working space.
const CGColorSpaceRef& linearSpace() {
    static const CGColorSpaceRef s = CGColorSpaceCreateWithName(kCGColorSpaceGenericRGBLinear);
    return s;
}

// A constant of value m in the working space, used as a mask: mixes two images at m everywhere.
CIImageRef greyMask(double m) { return CIImage::imageWithColor(CIColor(m, m, m, 1, linearSpace())); }

// Shows image where the mask is white, background where it is black, and a proportional mix
// between. The order of the first two arguments matters: swapping them would paint the effect
// everywhere except under the stroke.
CIImageRef blendWithMask(const CIImageRef& image, const CIImageRef& background, const CIImageRef& mask) {
    return image->imageByApplyingFilter("CIBlendWithMask", {{kCIInputBackgroundImageKey, CIValue(background)},
                                                            {kCIInputMaskImageKey, CIValue(mask)}});
}

// Fades a finished result against the input by the effect's mix. At m of exactly 1 the extra blend
// is skipped, and a null result is handed on as null instead of being blended. With m at 0.25 a
// pixel ends up one quarter processed and three quarters input.
CIImageRef mixedAt(const CIImageRef& processed, const CIImageRef& input, double m) {
    return m == 1 || !processed ? processed : blendWithMask(processed, input, greyMask(m));
}

// Takes only red, green and blue from c: its own alpha is read because getRed returns all four,
// then dropped in favour of the argument. A null colour, or one that has no sRGB form, gives black
// at the requested alpha.
CIColor ciColor(const NSColor::Ref& c, double alpha) {
    double r = 0, g = 0, b = 0, a = 1;
    NSColor::Ref s = c ? c->colorUsingColorSpace(NSColorSpace::sRGBColorSpace()) : nullptr;
    if (s) s->getRed(&r, &g, &b, &a);
    return CIColor(r, g, b, alpha);
}

// Colours are archived as their four sRGB components (this platform's colour objects do not code).
fnd::Value archivedColour(const NSColor::Ref& c) {
    // The starting values make a null or unconvertible colour come out as opaque black. Callers
    // test for null before encoding, so an unset colour is left out of the archive and is not
    // stored as black.
    double r = 0, g = 0, b = 0, a = 1;
    NSColor::Ref s = c ? c->colorUsingColorSpace(NSColorSpace::sRGBColorSpace()) : nullptr;
    if (s) s->getRed(&r, &g, &b, &a);
    return fnd::Value(fnd::array({fnd::Value(r), fnd::Value(g), fnd::Value(b), fnd::Value(a)}));
}
// Accepts a live colour object or the four-number array written by archivedColour. Anything else,
// including an array of another length, gives null, and the caller decides what that means: the
// colour change effect puts in its default, while the colour effect keeps null, which ciColor then
// paints as black.
NSColor::Ref colourFromArchive(const fnd::Value& v) {
    if (auto c = v.objectAs<NSColor>()) return c;
    const fnd::Array* a = v.array();
    if (!a || a->size() != 4) return nullptr;
    return NSColor::colorWithSRGBRed(v.at(0).doubleValue(), v.at(1).doubleValue(), v.at(2).doubleValue(), v.at(3).doubleValue());
}

// Outside the image a sampler normally reads transparent black; with clamp it repeats the nearest
// edge pixel. The choice matters to kernels that sample away from their own position or treat
// alpha as information, as the heal fill does.
CIValue linearSampler(const CIImageRef& image, bool clamp = false) {
    return CIValue(CISampler::samplerWithImage(
        image, {{kCISamplerFilterMode, CIValue(kCISamplerFilterLinear)},
                {kCISamplerWrapMode, CIValue(clamp ? kCISamplerWrapClamp : kCISamplerWrapBlack)}}));
}

// Half a cosine wave that maps 0 to 0, 0.5 to 0.5 and 1 to 1 with no slope at either end, so a
// displacement driven by it starts and stops gently. An input of 0.25 gives about 0.146. Nothing
// is clamped: beyond 1 the curve turns back down.
float smoothFunc(float v) { return 0.5f - 0.5f * std::cos(v * std::numbers::pi_v<float>); }

// Reads the input at a position that moves from p itself, where the mask is 0, to the position
// given by the matrix columns m0, m1 and m2, where the mask is 1. The warp effect passes identity
// columns and a translation, so w simply scales the shift: with a translation of (20, 0) and w at
// 0.5 the pixel is read 10 to the right. The harmonic variant eases w first, which softens the rim
// and the centre of the displaced area.
template <bool Harmonic>
CIKernelFunction affineWarp() {
    return CIKernelPerPixel([](const CIKernelRow& row, CIVec2 p) {
        const CIKernelSampler &in = row.sampler(0), &warp = row.sampler(1);
        const CIVec4 m0 = row.vector(2), m1 = row.vector(3), m2 = row.vector(4);
        float w = warp.sample(p).r;
        if (Harmonic) w = smoothFunc(w);
        const float x = (1 - w) * p.x + (m0.r * p.x + m1.r * p.y + m2.r) * w;
        const float y = (1 - w) * p.y + (m0.g * x + m1.g * p.y + m2.g) * w;
        return in.sample(x, y);
    });
}

// The registered names reappear in the signature strings given to kernelNamed, and the index in
// row.sampler, row.vector or row.number follows the order of the argument list given to
// applyWithExtent. Renaming a kernel or reordering its arguments therefore means changing both
// places together.
const CIKernelRegistration kLinearWarp("LinearGradeAffineWarpEffect", affineWarp<false>());
const CIKernelRegistration kHarmonicWarp("HarmonicGradeAffineWarpEffect", affineWarp<true>());
// Displaces each pixel along the slope of the mask, measured between the neighbours one pixel to
// either side. Where the mask is flat, inside or outside the stroke, the differences cancel and
// the pixel stays put, so only the soft rim moves.
const CIKernelRegistration kShrinkExpand("ShrinkExpandEffect", CIKernelPerPixel([](const CIKernelRow& row, CIVec2 p) {
    const CIKernelSampler &in = row.sampler(0), &warp = row.sampler(1);
    const float h = row.number(2), v = row.number(3);
    auto g = [&](float dx, float dy) { return smoothFunc(warp.sample(p.x + dx, p.y + dy).g); };
    // With h positive the read position goes towards the lower mask value, which is outwards, so
    // surrounding content is drawn in and the subject shrinks; a negative h reads from inside and
    // expands it. For example, 0.1 on the left, 0.3 on the right and h at 10 reads 2 pixels to the
    // left.
    return in.sample(p.x + h * (g(-1, 0) - g(1, 0)), p.y + v * (g(0, -1) - g(0, 1)));
}));
// Grey noise on the luma, colour noise on the colour channels only: alpha keeps the coverage.
const CIKernelRegistration kNoiseCompose("NoiseComposeKernel", CIKernelPerPixel([](const CIKernelRow& row, CIVec2 p) {
    const CIVec4 c = row.sampler(0).sample(p), nz = row.sampler(1).sample(p);
    const float ns = row.number(2), cs = row.number(3);
    // Centring the noise on zero keeps the average brightness unchanged: a noise value of 0.5
    // leaves the pixel alone, 1 adds half of ns and 0 takes half of ns away.
    const float nr = nz.r - 0.5f, ng = nz.g - 0.5f, nb = nz.b - 0.5f;
    const float Y = 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b;
    const float U = -0.09991f * c.r - 0.33609f * c.g + 0.436f * c.b;
    const float V = 0.615f * c.r - 0.55861f * c.g - 0.05639f * c.b;
    // The grey version adds the red noise channel to the luma alone and then rebuilds the colour
    // from the untouched U and V. For a grey pixel U and V are both 0, so all three channels move
    // equally: 0.5 with ns at 0.125 and a noise value of 1 becomes 0.5625.
    const float Yn = Y + ns * nr;
    const CIVec4 mono{Yn + 1.28033f * V, Yn - 0.21482f * U - 0.38059f * V, Yn + 2.12798f * U, c.a};
    const CIVec4 colour{c.r + ns * nr, c.g + ns * ng, c.b + ns * nb, c.a};
    // cs slides between the two results: 0 gives purely grey grain, 1 gives separate noise in each
    // channel.
    return CIVec4{cs * colour.r + (1 - cs) * mono.r, cs * colour.g + (1 - cs) * mono.g,
                  cs * colour.b + (1 - cs) * mono.b, c.a};
}));

// Carries colour from where the previous dab lay, averaged with what is accumulated by alpha weight;
// where neither has coverage the result is transparent black.
const CIKernelRegistration kSmear("SmearImage", CIKernelPerPixel([](const CIKernelRow& row, CIVec2 p) {
    const CIKernelSampler &in = row.sampler(0), &accu = row.sampler(1);
    const CIVec4 shift = row.vector(2);
    const float mix = row.number(3);
    // Three readings are needed: the new dab at p, the accumulation at p, and the accumulation at
    // the matching spot of the previous dab, which shift points to. Mixing the last one into the
    // dab is what drags colour along the stroke.
    const CIVec4 c = in.sample(p), cur = accu.sample(p), acc = accu.sample(p.x + shift.r, p.y + shift.g);
    const float w = c.a + cur.a;
    // Written as a negated comparison so that a NaN weight also ends here and never reaches the
    // division.
    if (!(w > 0)) return CIVec4{0, 0, 0, 0};
    CIVec4 out;
    // Alpha goes through the same average as the colours. With both alphas at 1, mix at 0.5, a dab
    // value of 0.8, a carried value of 0.4 and an accumulated value of 0.2, the dab side becomes
    // 0.6 and the result is (0.6 + 0.2) / 2 = 0.4.
    for (int k = 0; k < 4; ++k) out[k] = (c.a * ((1 - mix) * c[k] + mix * acc[k]) + cur.a * cur[k]) / w;
    return out;
}));
// Turns the mask into a hole for the heal fill: alpha becomes 0 where the mask is fully white and
// 1 where it is black, with partial values between. The colour channels are passed on as sampled,
// so alpha here tells Fill1Mask which pixels may serve as a source.
const CIKernelRegistration kApplyMaskAlpha("ApplyMaskAlpha", CIKernelPerPixel([](const CIKernelRow& row, CIVec2 p) {
    CIVec4 c = row.sampler(0).sample(p);
    c.a = 1.0f - row.sampler(1).sample(p).g;
    return c;
}));
// One step of growing the surroundings into the hole. Each pixel becomes the average of those
// samples in the 9 by 9 block around it whose alpha is higher than its own, alpha included, so a
// hole pixel takes on both colour and some standing as a source for the next pass. A pixel already
// at alpha 1 finds nothing higher and keeps its value, which protects the picture outside the
// mask.
const CIKernelRegistration kFill1Mask("Fill1Mask", CIKernelPerPixel([](const CIKernelRow& row, CIVec2 p) {
    const CIKernelSampler& in = row.sampler(0);
    const CIVec4 c0 = in.sample(p);
    CIVec4 sum{0, 0, 0, 0};
    int n = 0;
    for (int j = -4; j <= 4; ++j)
        for (int i = -4; i <= 4; ++i) {
            const CIVec4 c = in.sample(p.x + float(i), p.y + float(j));
            // The comparison is strict, so the centre pixel and equals never count. Samples off
            // the image read as alpha 0 and cannot win either, which keeps the border from
            // bleeding black into the fill.
            if (c.a > c0.a) sum = sum + c, ++n;
        }
    // No better neighbour means no division by zero: the pixel waits unchanged for a later pass to
    // bring filled pixels within reach.
    return n ? sum * (1.0f / float(n)) : c0;
}));

// Turns a kernel that cannot be built into a logged message and a null reference. The callers keep
// the result in function statics, so a failure is logged once and not retried, and each of them
// has to handle null.
CIKernelRef kernelNamed(const char* source) {
    try {
        return CIKernel::kernelWithString(source);
    } catch (const std::exception& e) {
        DXLOG(e.what());
        return nullptr;
    }
}

}  // namespace

// ---- colour -----------------------------------------------------------------------------------

void ComQuenlarFxDBXColorEffect::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxDBXBrushMaskEffect::encodeWithCoder(coder);
    // An unset colour is left out of the archive, so that it is told apart from black when read
    // back.
    if (brushColor) coder.encodeObject(archivedColour(brushColor), "brushColor");
    coder.encodeDouble(brushAlpha, "brushAlpha");
    coder.encodeInteger(blendMode, "blendMode");
}
void ComQuenlarFxDBXColorEffect::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxDBXBrushMaskEffect::initWithCoder(coder);
    brushColor = colourFromArchive(coder.decodeObjectForKey("brushColor"));
    brushAlpha = coder.decodeDoubleForKey("brushAlpha");
    blendMode = coder.decodeIntegerForKey("blendMode");
}
void ComQuenlarFxDBXColorEffect::copyFieldsTo(ComQuenlarFxDBXNode& to) const {
    ComQuenlarFxDBXBrushMaskEffect::copyFieldsTo(to);
    // The cast is unchecked: the target must be of this same class. The other copyFieldsTo methods
    // here rely on the same precondition.
    auto& e = static_cast<ComQuenlarFxDBXColorEffect&>(to);
    e.brushColor = brushColor;  // colours are immutable: shared, not copied
    e.brushAlpha = brushAlpha, e.blendMode = blendMode;
}
bool ComQuenlarFxDBXColorEffect::getProperty(const std::string& key, fnd::Value& out) const {
    if (key == "brushColor") out = brushColor ? fnd::Value(std::static_pointer_cast<fnd::Object>(brushColor)) : fnd::Value();
    else if (key == "brushAlpha") out = fnd::Value(brushAlpha);
    else if (key == "blendMode") out = fnd::Value(blendMode);
    else return ComQuenlarFxDBXBrushMaskEffect::getProperty(key, out);
    return true;
}
bool ComQuenlarFxDBXColorEffect::setProperty(const std::string& key, const fnd::Value& value) {
    // Takes a live colour object; the component array used in archives is understood only by
    // colourFromArchive during decoding.
    if (key == "brushColor") brushColor = value.objectAs<NSColor>();
    else if (key == "brushAlpha") brushAlpha = value.doubleValue();
    else if (key == "blendMode") blendMode = value.integerValue();
    else return ComQuenlarFxDBXBrushMaskEffect::setProperty(key, value);
    return true;
}
CIImageRef ComQuenlarFxDBXColorEffect::_renderOutput(const CIImageRef& image, CMTime time,
                                                     ComQuenlarFxDBXRenderContext* context, const fnd::Dictionary&) {
    // Brush opacity and mix become a single paint alpha, so an opacity of 0.8 at a mix of 0.5
    // paints at 0.4 and no separate fade against the input is needed at the end.
    const double a = brushAlpha * overallMixAtTime(time);
    if (!image) return nullptr;
    if (a <= 0) return image;
    std::int64_t mode = blendMode;
    // Mode 0 means that the effect has no blend mode of its own and follows its owner. Without an
    // owner it stays 0 and is passed to the blender as it is.
    if (mode == 0)
        if (ComQuenlarFxDBXNodeOwner* o = owner()) mode = o->getBlendMode();
    if (image->extent().isEmpty()) return image;
    CIImageRef mask = getMaskWithInputImage(image, time, {}, context);
    if (!mask) return image;
    // A solid colour image has no bounds, so it is cut to the picture before blending; otherwise
    // the result could take on an infinite extent.
    CIImageRef paint = CIImage::imageWithColor(ciColor(brushColor, a))->imageByCroppingToRect(image->extent());
    CIImageRef out = ComQuenlarFxDBXBlending::blendImage(paint, image, mask, mode);
    return out ? out : image;
}

// ---- blur and sharpen -------------------------------------------------------------------------

#define DBX_DOUBLE_SETTING(Class, Base, field)                                                            \
    void Class::encodeWithCoder(fnd::Coder& coder) const {                                                \
        Base::encodeWithCoder(coder);                                                                     \
        coder.encodeDouble(field, #field);                                                                \
    }                                                                                                     \
    void Class::initWithCoder(fnd::Coder& coder) {                                                        \
        Base::initWithCoder(coder);                                                                       \
        field = coder.decodeDoubleForKey(#field);                                                         \
    }                                                                                                     \
    void Class::copyFieldsTo(ComQuenlarFxDBXNode& to) const {                                             \
        Base::copyFieldsTo(to);                                                                           \
        static_cast<Class&>(to).field = field;                                                            \
    }                                                                                                     \
    bool Class::getProperty(const std::string& key, fnd::Value& out) const {                              \
        if (key != #field) return Base::getProperty(key, out);                                            \
        out = fnd::Value(field);                                                                          \
        return true;                                                                                      \
    }                                                                                                     \
    bool Class::setProperty(const std::string& key, const fnd::Value& value) {                            \
        if (key != #field) return Base::setProperty(key, value);                                          \
        field = value.doubleValue();                                                                      \
        return true;                                                                                      \
    }

// Each use generates the whole set of settings methods for a class with one double. The field's
// own name, turned into a string, serves both as the archive key and as the property key, so
// renaming the field also changes what existing documents are searched for.
DBX_DOUBLE_SETTING(ComQuenlarFxDBXBlurEffect, ComQuenlarFxDBXBrushMaskEffect, blurRange)
DBX_DOUBLE_SETTING(ComQuenlarFxDBXSharpenEffect, ComQuenlarFxDBXBrushMaskEffect, sharpenStrength)

CIImageRef ComQuenlarFxDBXBlurEffect::_renderOutput(const CIImageRef& image, CMTime time,
                                                    ComQuenlarFxDBXRenderContext* context, const fnd::Dictionary&) {
    if (!image) return nullptr;
    // The mix scales the radius itself instead of fading a blurred copy, so a half-mixed blur is a
    // narrower blur. A range of 10 at mix 0.5 and a render scale of 0.5 gives a radius of 2.5
    // pixels. The scale keeps previews at reduced size looking like the full picture.
    const double r = blurRange * overallMixAtTime(time) * (context ? context->spatialScale().width : 1);
    if (r <= 0 || image->extent().isEmpty()) return image;
    CIImageRef mask = getMaskWithInputImage(image, time, {}, context);
    if (!mask) return image;
    // The mask steers the radius per pixel inside the filter, full radius where it is white and
    // none where it is black, so there is no blend with the input afterwards.
    CIImageRef out = image->imageByApplyingFilter(
        "CIMaskedVariableBlur", {{"inputMask", CIValue(mask->imageByCroppingToRect(image->extent()))},
                                 {kCIInputRadiusKey, CIValue(r)}});
    return out ? out : image;
}

CIImageRef ComQuenlarFxDBXSharpenEffect::_renderOutput(const CIImageRef& image, CMTime time,
                                                       ComQuenlarFxDBXRenderContext* context, const fnd::Dictionary&) {
    if (!image) return nullptr;
    // As with blur, the mix and render scale go into the sharpness, and the blend at the end needs
    // only the stroke mask.
    const double s = sharpenStrength * overallMixAtTime(time) * (context ? context->spatialScale().width : 1);
    if (s <= 0 || image->extent().isEmpty()) return image;
    CIImageRef mask = getMaskWithInputImage(image, time, {}, context);
    if (!mask) return image;
    CIImageRef sharp = image->imageByApplyingFilter("CISharpenLuminance", {{"inputSharpness", CIValue(s)}});
    // The filter sharpens the whole picture, so the mask has to confine it. A null filter result
    // falls back to the untouched input.
    return sharp ? blendWithMask(sharp, image, mask->imageByCroppingToRect(image->extent())) : image;
}

// ---- erase ------------------------------------------------------------------------------------

void ComQuenlarFxDBXEraseEffect::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxDBXBrushMaskEffect::encodeWithCoder(coder);
    // Stored in single precision, so a strength such as 0.1 comes back very slightly different
    // after a save and load.
    coder.encodeFloat(float(eraseStrength), "eraseStrength");
}
void ComQuenlarFxDBXEraseEffect::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxDBXBrushMaskEffect::initWithCoder(coder);
    eraseStrength = coder.decodeFloatForKey("eraseStrength");
}
void ComQuenlarFxDBXEraseEffect::copyFieldsTo(ComQuenlarFxDBXNode& to) const {
    ComQuenlarFxDBXBrushMaskEffect::copyFieldsTo(to);
    static_cast<ComQuenlarFxDBXEraseEffect&>(to).eraseStrength = eraseStrength;
}
bool ComQuenlarFxDBXEraseEffect::getProperty(const std::string& key, fnd::Value& out) const {
    if (key != "eraseStrength") return ComQuenlarFxDBXBrushMaskEffect::getProperty(key, out);
    out = fnd::Value(eraseStrength);
    return true;
}
bool ComQuenlarFxDBXEraseEffect::setProperty(const std::string& key, const fnd::Value& value) {
    if (key != "eraseStrength") return ComQuenlarFxDBXBrushMaskEffect::setProperty(key, value);
    eraseStrength = value.doubleValue();
    return true;
}
CIImageRef ComQuenlarFxDBXEraseEffect::_renderOutput(const CIImageRef& image, CMTime, ComQuenlarFxDBXRenderContext*,
                                                     const fnd::Dictionary&) {
    // The picture passes through unchanged because an eraser has no pixels of its own; its whole
    // effect lies in renderMask.
    return image;
}
CIImageRef ComQuenlarFxDBXEraseEffect::renderMask(const CIImageRef& mask, const CIImageRef& input, CMTime time,
                                                  ComQuenlarFxDBXRenderContext* context) {
    // Scaled by mixAtTime, where the other effects here use overallMixAtTime.
    const double e = eraseStrength * mixAtTime(time);
    if (e <= 0) return mask;
    // Without a stroke mask there is nothing to add, so the mask built so far is handed back as it
    // came, even if it is null.
    CIImageRef m = getInputMaskWithInputImage(input, time, {}, context);
    if (!m) return mask;
    // Coverage scaled by e on every channel (the matrix works on unpremultiplied colour: alpha alone).
    CIImageRef weighted = m->imageByApplyingFilter("CIColorMatrix", {{"inputAVector", CIValue(CIVector(0, 0, 0, e))}});
    // The first contribution has nothing to be added to and becomes the running mask. Later ones
    // are summed, so overlapping erase strokes strengthen each other: 0.3 on top of 0.4 gives 0.7.
    if (!mask) return weighted;
    return weighted->imageByApplyingFilter("CIAdditionCompositing", {{kCIInputBackgroundImageKey, CIValue(mask)}});
}

// ---- warp -------------------------------------------------------------------------------------

void ComQuenlarFxDBXWarpEffect::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxDBXBrushMaskEffect::encodeWithCoder(coder);
    coder.encodeDouble(warpRadius, "warpRadius");
    coder.encodeDouble(warpDirection, "warpDirection");
    // The grading is unsigned in memory and signed in the archive. The two casts, here and in
    // initWithCoder, bring any value back unchanged.
    coder.encodeInteger(std::int64_t(warpGrading), "warpGrading");
}
void ComQuenlarFxDBXWarpEffect::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxDBXBrushMaskEffect::initWithCoder(coder);
    warpRadius = coder.decodeDoubleForKey("warpRadius");
    warpDirection = coder.decodeDoubleForKey("warpDirection");
    warpGrading = std::uint64_t(coder.decodeIntegerForKey("warpGrading"));
}
void ComQuenlarFxDBXWarpEffect::copyFieldsTo(ComQuenlarFxDBXNode& to) const {
    ComQuenlarFxDBXBrushMaskEffect::copyFieldsTo(to);
    auto& e = static_cast<ComQuenlarFxDBXWarpEffect&>(to);
    e.warpRadius = warpRadius, e.warpDirection = warpDirection, e.warpGrading = warpGrading;
}
bool ComQuenlarFxDBXWarpEffect::getProperty(const std::string& key, fnd::Value& out) const {
    if (key == "warpRadius") out = fnd::Value(warpRadius);
    else if (key == "warpDirection") out = fnd::Value(warpDirection);
    else if (key == "warpGrading") out = fnd::Value(warpGrading);
    else return ComQuenlarFxDBXBrushMaskEffect::getProperty(key, out);
    return true;
}
bool ComQuenlarFxDBXWarpEffect::setProperty(const std::string& key, const fnd::Value& value) {
    if (key == "warpRadius") warpRadius = value.doubleValue();
    else if (key == "warpDirection") warpDirection = value.doubleValue();
    else if (key == "warpGrading") warpGrading = value.unsignedIntegerValue();
    else return ComQuenlarFxDBXBrushMaskEffect::setProperty(key, value);
    return true;
}

bool ComQuenlarFxDBXWarpEffect::handleOSCEvent(const ComQuenlarFxDBXOSCEvent& event, CMTime time) {
    // Brings the pointer into the coordinates in which the path is stored by inverting the parent
    // transform. The inversion works in place, so it is done on a copy to leave the node's
    // transform alone. A missing or singular transform gives no point, and the caller then keeps
    // its earlier values.
    auto mapped = [&]() -> std::optional<NSPoint> {
        HGTransformPtr t = parentTransformAtTime(time);
        if (!t) return std::nullopt;
        t = t->copyTransform();
        if (!t->invert()) return std::nullopt;
        return t->transformPoint(event.locationInInputImage());
    };
    const bool down = event.eventType() == kDBXOSCLeftMouseDown, drag = event.eventType() == kDBXOSCLeftMouseDragged;
    bool handled = false;
    // While a stroke is being made, drags are kept from the base class, because here a drag sets
    // the warp vector and does not extend the path. Presses and releases still go through, and on
    // a press this happens before currentCreatingPath is tested below.
    if (!underConstruction() || down || event.eventType() == kDBXOSCLeftMouseUp)
        handled = ComQuenlarFxDBXBrushMaskEffect::handleOSCEvent(event, time);
    if (down) {
        if (auto p = mapped()) startPoint = *p;
        // Undo is switched off for the length of the drag, as each movement writes two settings;
        // the release at the end switches it on again. The two calls have to stay paired.
        setUndoEnabled(false);
    }
    if ((down || drag) && underConstruction() && currentCreatingPath()) {
        if (auto p = mapped()) {
            // The vector runs from the pointer back to the start, since the kernel needs the place
            // to read from. Dragging from (10, 10) to (40, 50) gives (-30, -40), a radius of 50
            // and a direction of about -143 degrees, so each pixel is read from behind and the
            // content follows the pointer. A press without a drag leaves a radius of 0.
            const double dx = startPoint.x - p->x, dy = startPoint.y - p->y;
            setValueForKey(fnd::Value(std::hypot(dx, dy)), "warpRadius");
            // The arguments are in x, y order on purpose: the angle is measured from the y axis,
            // which matches the sine for x and cosine for y in _renderOutput. Both places must
            // keep the same convention.
            setValueForKey(fnd::Value(std::atan2(dx, dy) * 180 / std::numbers::pi), "warpDirection");
        }
        handled = true;
    }
    if (event.eventType() == kDBXOSCLeftMouseUp) setUndoEnabled(true);
    return handled;
}

CIImageRef ComQuenlarFxDBXWarpEffect::_renderOutput(const CIImageRef& image, CMTime time,
                                                    ComQuenlarFxDBXRenderContext* context, const fnd::Dictionary&) {
    const double m = overallMixAtTime(time);
    if (!image) return nullptr;
    if (m <= 0 || image->extent().isEmpty()) return image;
    CIImageRef mask = getMaskWithInputImage(image, time, {}, context);
    if (!mask) return image;
    const double R = warpRadius * (context ? context->spatialScale().width : 1);
    const double theta = warpDirection * std::numbers::pi / 180;
    // Rebuilds the drag vector from radius and angle. A radius of 50 at about -143.13 degrees
    // gives back (-30, -40), multiplied by the render scale through R.
    const double tx = std::sin(theta) * R, ty = std::cos(theta) * R;
    static const CIKernelRef linear = kernelNamed("kernel vec4 LinearGradeAffineWarpEffect(sampler a, sampler b, vec3 m0, vec3 m1, vec3 m2)");
    static const CIKernelRef harmonic = kernelNamed("kernel vec4 HarmonicGradeAffineWarpEffect(sampler a, sampler b, vec3 m0, vec3 m1, vec3 m2)");
    CIKernelRef k = warpGrading == 0 ? linear : warpGrading == 1 ? harmonic : nullptr;
    // An unknown grading is an error and gives null, whereas a known grading whose kernel could
    // not be built falls through to the next test and returns the input unchanged.
    if (warpGrading > 1) {
        DXLOG_CODE("Unrecognized warp grading", warpGrading);
        return nullptr;
    }
    if (!k) return image;
    // The first two vectors are the columns of an identity matrix and the third holds the
    // translation, so the kernel shifts without rotating or scaling.
    CIImageRef warped = k->applyWithExtent(image->extent(), nullptr,
                                           {linearSampler(image), linearSampler(mask), CIValue(CIVector(1, 0, 0)),
                                            CIValue(CIVector(0, 1, 0)), CIValue(CIVector(tx, ty, 1))});
    return mixedAt(warped, image, m);
}

// ---- shrink-expand ----------------------------------------------------------------------------

void ComQuenlarFxDBXShrinkExpandEffect::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxDBXBrushMaskEffect::encodeWithCoder(coder);
    coder.encodeInteger(std::int64_t(mode), "mode");
    coder.encodeDouble(overallStrength, "overallStrength");
    coder.encodeDouble(horizontalStrength, "horizontalStrength");
    coder.encodeDouble(verticalStrength, "verticalStrength");
}
void ComQuenlarFxDBXShrinkExpandEffect::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxDBXBrushMaskEffect::initWithCoder(coder);
    mode = std::uint64_t(coder.decodeIntegerForKey("mode"));
    overallStrength = coder.decodeDoubleForKey("overallStrength");
    horizontalStrength = coder.decodeDoubleForKey("horizontalStrength");
    verticalStrength = coder.decodeDoubleForKey("verticalStrength");
}
void ComQuenlarFxDBXShrinkExpandEffect::copyFieldsTo(ComQuenlarFxDBXNode& to) const {
    ComQuenlarFxDBXBrushMaskEffect::copyFieldsTo(to);
    auto& e = static_cast<ComQuenlarFxDBXShrinkExpandEffect&>(to);
    e.mode = mode, e.overallStrength = overallStrength, e.horizontalStrength = horizontalStrength,
    e.verticalStrength = verticalStrength;
}
bool ComQuenlarFxDBXShrinkExpandEffect::getProperty(const std::string& key, fnd::Value& out) const {
    if (key == "mode") out = fnd::Value(mode);
    else if (key == "overallStrength") out = fnd::Value(overallStrength);
    else if (key == "horizontalStrength") out = fnd::Value(horizontalStrength);
    else if (key == "verticalStrength") out = fnd::Value(verticalStrength);
    else return ComQuenlarFxDBXBrushMaskEffect::getProperty(key, out);
    return true;
}
bool ComQuenlarFxDBXShrinkExpandEffect::setProperty(const std::string& key, const fnd::Value& value) {
    if (key == "mode") mode = value.unsignedIntegerValue();
    else if (key == "overallStrength") overallStrength = value.doubleValue();
    else if (key == "horizontalStrength") horizontalStrength = value.doubleValue();
    else if (key == "verticalStrength") verticalStrength = value.doubleValue();
    else return ComQuenlarFxDBXBrushMaskEffect::setProperty(key, value);
    return true;
}
namespace {
// Doubles as the list of keys that can be animated: getNewAnimationForKey only tests whether there
// is a title. A key added here gains both a label and a float animation.
const char* strengthTitle(const std::string& key) {
    if (key == "overallStrength") return "Strength";
    if (key == "horizontalStrength") return "Horizontal Strength";
    if (key == "verticalStrength") return "Vertical Strength";
    return nullptr;
}
}  // namespace
DBXAnimationPtr ComQuenlarFxDBXShrinkExpandEffect::getNewAnimationForKey(const std::string& key) {
    // The base class is asked first, so its own keys keep their animation type and only what it
    // does not know is matched against the strengths.
    if (DBXAnimationPtr a = ComQuenlarFxDBXBrushMaskEffect::getNewAnimationForKey(key)) return a;
    return strengthTitle(key) ? std::make_shared<ComQuenlarFxDBXFloatAnimation>() : nullptr;
}
std::optional<std::string> ComQuenlarFxDBXShrinkExpandEffect::titleForKey(const std::string& key) {
    if (auto t = ComQuenlarFxDBXBrushMaskEffect::titleForKey(key)) return t;
    if (const char* t = strengthTitle(key)) return std::string(t);
    return std::nullopt;
}
bool ComQuenlarFxDBXShrinkExpandEffect::allowCreateAnimationForKey(const std::string& key) {
    // Animation is refused for an empty key and for a node that has no root; the remaining
    // conditions are left to the base class.
    if (key.empty() || !rootNode()) return false;
    return ComQuenlarFxDBXBrushMaskEffect::allowCreateAnimationForKey(key);
}

CIImageRef ComQuenlarFxDBXShrinkExpandEffect::_renderOutput(const CIImageRef& image, CMTime time,
                                                            ComQuenlarFxDBXRenderContext* context, const fnd::Dictionary&) {
    static const CIKernelRef kernel = kernelNamed("kernel vec4 ShrinkExpandEffect(sampler a, sampler b, float h, float v)");
    if (!kernel) {
        DXLOG("No single Shrink/Expand kernel");
        return nullptr;
    }
    if (!image) return nullptr;
    const double m = overallMixAtTime(time);
    // Read through the keyed lookup at the given time so that an animated strength takes effect,
    // with the plain field passed as the fallback.
    const double os = valueForKeyAtTime("overallStrength", time).doubleValue(overallStrength);
    if (m <= 0 || os <= 0 || image->extent().isEmpty()) return image;
    const CGSize scale = context ? context->spatialScale() : CGSize{1, 1};
    // Displacements in pixels follow the render scale once, so the look is the same at every resolution.
    double H = 2.6 * os * horizontalStrength * scale.width, V = 2.6 * os * verticalStrength * scale.height;
    // Reversing both displacements swaps the direction of the pull in the kernel: mode 2 reads
    // from inside the stroke and expands, any other mode shrinks.
    if (mode == 2) H = -H, V = -V;
    // The displacement follows the slope of the mask, which gets gentler as a soft rim gets wider.
    // Multiplying by softness and brush width makes up for that: softness 0.5 on a brush 40 wide
    // multiplies by 20. A brush that reports no softness leaves the values as they are.
    if (DBXBrushPtr b = brush())
        if (std::optional<double> s = b->softness()) H *= *s * b->bounds().size.width, V *= *s * b->bounds().size.width;
    CIImageRef mask = getMaskWithInputImage(image, time, {}, context);
    if (!mask) return image;
    // The kernel compares neighbours only two pixels apart, so a hard mask edge would throw a
    // single line of pixels far away. Blurring the mask first spreads that step into a usable
    // slope.
    CIImageRef blurred = mask->imageByApplyingFilter("CIGaussianBlur", {{kCIInputRadiusKey, CIValue(2.6)}});
    CIImageRef out = kernel->applyWithExtent(image->extent(), nullptr,
                                             {linearSampler(image), linearSampler(blurred), CIValue(H), CIValue(V)});
    return mixedAt(out, image, m);
}

// ---- clone ------------------------------------------------------------------------------------

namespace {
// What the last pick left behind. press holds the mouse-down count at the time of the pick, and
// picked separates a real pick at (0, 0) from no pick at all.
struct CloneSource {
    NSPoint point{0, 0};
    std::int64_t press = 0;
    bool picked = false;
};
// One static shared by all clone effects, because the source is picked before the stroke that will
// use it exists.
CloneSource& cloneSource() {
    static CloneSource s;
    return s;
}
}  // namespace

void ComQuenlarFxDBXCloneEffect::pickCloneSourcePointWithEvent(const ComQuenlarFxDBXOSCEvent& event) {
    cloneSource() = {event.locationInInputImage(), event.mouseDownCount(), true};
}
std::optional<NSPoint> ComQuenlarFxDBXCloneEffect::cloneSourcePoint() {
    return cloneSource().picked ? std::optional<NSPoint>(cloneSource().point) : std::nullopt;
}
void ComQuenlarFxDBXCloneEffect::resetCloneSource() { cloneSource() = {}; }

void ComQuenlarFxDBXCloneEffect::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxDBXBrushMaskEffect::encodeWithCoder(coder);
    coder.encodePoint(cloneOffset, "cloneOffset");
}
void ComQuenlarFxDBXCloneEffect::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxDBXBrushMaskEffect::initWithCoder(coder);
    cloneOffset = coder.decodePointForKey("cloneOffset");
}
void ComQuenlarFxDBXCloneEffect::copyFieldsTo(ComQuenlarFxDBXNode& to) const {
    ComQuenlarFxDBXBrushMaskEffect::copyFieldsTo(to);
    static_cast<ComQuenlarFxDBXCloneEffect&>(to).cloneOffset = cloneOffset;
}
bool ComQuenlarFxDBXCloneEffect::getProperty(const std::string& key, fnd::Value& out) const {
    if (key != "cloneOffset") return ComQuenlarFxDBXBrushMaskEffect::getProperty(key, out);
    out = fnd::Value(fnd::array({fnd::Value(cloneOffset.x), fnd::Value(cloneOffset.y)}));
    return true;
}
bool ComQuenlarFxDBXCloneEffect::setProperty(const std::string& key, const fnd::Value& value) {
    if (key != "cloneOffset") return ComQuenlarFxDBXBrushMaskEffect::setProperty(key, value);
    // Expects a two-element array in x, y order, the form getProperty returns.
    cloneOffset = {value.at(0).doubleValue(), value.at(1).doubleValue()};
    return true;
}
void ComQuenlarFxDBXCloneEffect::xSliderAction(double value) {
    // The sliders show the offset with its sign reversed, so the value is negated on the way in:
    // moving the x slider to 30 stores -30 and leaves y as it was.
    const fnd::Value v(fnd::array({fnd::Value(-value), fnd::Value(cloneOffset.y)}));
    applySetting("cloneOffset", v, "change Clone Offset");
    // Copied from the field after applySetting has run, so the prototype takes on what this effect
    // ended up with and later strokes start from it.
    getDefault()->cloneOffset = cloneOffset;
}
void ComQuenlarFxDBXCloneEffect::ySliderAction(double value) {
    const fnd::Value v(fnd::array({fnd::Value(cloneOffset.x), fnd::Value(-value)}));
    applySetting("cloneOffset", v, "change Clone Offset");
    getDefault()->cloneOffset = cloneOffset;
}

bool ComQuenlarFxDBXCloneEffect::handleOSCEvent(const ComQuenlarFxDBXOSCEvent& event, CMTime time) {
    const CloneSource& src = cloneSource();
    // Only a real pick fixes the offset: without one the stroke keeps the prototype's offset.
    if (underConstruction() && event.eventType() == kDBXOSCLeftMouseDown && src.picked &&
        event.mouseDownCount() == src.press + 1) {
        // Reached only for the first press after the pick, when the count is exactly one higher.
        // Later strokes skip it and keep the offset, so the source moves along with the brush
        // instead of jumping back to the picked point.
        if (HGTransformPtr t = totalTransformAtTime(time)) {
            HGTransformPtr inv = t->copyTransform();
            if (inv->invert()) {
                // Both points go through the inverse of the total transform, so the offset is
                // stored in the effect's own coordinates and stays right when the layer is moved
                // or scaled. Under an identity transform, a source at (100, 50) and a press at
                // (300, 80) give an offset of (200, 30).
                const NSPoint a = inv->transformPoint(event.locationInInputImage()), b = inv->transformPoint(src.point);
                cloneOffset = {a.x - b.x, a.y - b.y};
                getDefault()->cloneOffset = cloneOffset;
            }
        }
    }
    // The offset is settled before the base class handles the press, so the stroke that begins
    // there already has it.
    return ComQuenlarFxDBXBrushMaskEffect::handleOSCEvent(event, time);
}

CIImageRef ComQuenlarFxDBXCloneEffect::_renderOutput(const CIImageRef& image, CMTime time,
                                                     ComQuenlarFxDBXRenderContext* context, const fnd::Dictionary&) {
    const double m = overallMixAtTime(time);
    if (!image) return nullptr;
    if (m <= 0 || image->extent().isEmpty()) return image;
    CIImageRef mask = getMaskWithInputImage(image, time, {}, context);
    if (!mask) return image;
    mask = mask->imageByCroppingToRect(image->extent());
    HGTransformPtr t = totalTransformAtTime(time);
    HGTransformPtr inv = t ? t->copyTransform() : ComQuenlarFxHGTransform::transform();
    if (!inv->invert()) return image;
    // The offset is in local coordinates, so the picture is taken there, shifted and brought back.
    // Translating by (200, 30) moves what lay at the picked source to the point where the stroke
    // began.
    CIImageRef shifted = DBXTransformImage(image, inv.get());
    shifted = shifted->imageByApplyingTransform(CGAffineTransformMakeTranslation(cloneOffset.x, cloneOffset.y));
    shifted = DBXTransformImage(shifted, t.get());
    if (image->extent().size.width > 3840) shifted = shifted->imageByApplyingGaussianBlurWithSigma(0.2);
    // The mask places the shifted copy inside the stroke, and only then does the mix fade the
    // whole result against the input.
    return mixedAt(blendWithMask(shifted, image, mask), image, m);
}

// ---- noise ------------------------------------------------------------------------------------

std::pair<double, double> ComQuenlarFxDBXNoiseEffect::noiseOffsets(std::int64_t v) {
    // Exact in 128 bits, where the 64-bit products would overflow.
    const __int128 x = (__int128(v) * 3429725) % 1234567, y = (__int128(v) * 18735398) % 412862;
    return {double(x), double(y)};
}

void ComQuenlarFxDBXNoiseEffect::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxDBXBrushMaskEffect::encodeWithCoder(coder);
    coder.encodeDouble(noiseStrength, "noiseStrength");
    coder.encodeDouble(colorStrength, "colorStrength");
    coder.encodeDouble(spatialScale, "spatialScale");
    coder.encodeBool(animate, "animate");
}
void ComQuenlarFxDBXNoiseEffect::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxDBXBrushMaskEffect::initWithCoder(coder);
    noiseStrength = coder.decodeDoubleForKey("noiseStrength");
    colorStrength = coder.decodeDoubleForKey("colorStrength");
    spatialScale = coder.decodeDoubleForKey("spatialScale");
    // The key is looked for before decoding, so that an archive without it loads with animation on
    // and not as false.
    animate = coder.containsValueForKey("animate") ? coder.decodeBoolForKey("animate") : true;
}
void ComQuenlarFxDBXNoiseEffect::copyFieldsTo(ComQuenlarFxDBXNode& to) const {
    ComQuenlarFxDBXBrushMaskEffect::copyFieldsTo(to);
    auto& e = static_cast<ComQuenlarFxDBXNoiseEffect&>(to);
    e.noiseStrength = noiseStrength, e.colorStrength = colorStrength, e.spatialScale = spatialScale, e.animate = animate;
}
bool ComQuenlarFxDBXNoiseEffect::getProperty(const std::string& key, fnd::Value& out) const {
    if (key == "noiseStrength") out = fnd::Value(noiseStrength);
    else if (key == "colorStrength") out = fnd::Value(colorStrength);
    else if (key == "spatialScale") out = fnd::Value(spatialScale);
    else if (key == "animate") out = fnd::Value(animate);
    else return ComQuenlarFxDBXBrushMaskEffect::getProperty(key, out);
    return true;
}
bool ComQuenlarFxDBXNoiseEffect::setProperty(const std::string& key, const fnd::Value& value) {
    if (key == "noiseStrength") noiseStrength = value.doubleValue();
    else if (key == "colorStrength") colorStrength = value.doubleValue();
    else if (key == "spatialScale") spatialScale = value.doubleValue();
    else if (key == "animate") animate = value.boolValue();
    else return ComQuenlarFxDBXBrushMaskEffect::setProperty(key, value);
    return true;
}

CIImageRef ComQuenlarFxDBXNoiseEffect::composeImage(const CIImageRef& input, const CIImageRef& noise, double ns, double cs) {
    static const CIKernelRef kernel =
        kernelNamed("kernel vec4 NoiseComposeKernel(sampler i, sampler n, float s, float c)");
    // A kernel that could not be built or a missing noise image degrades to the plain input, so
    // the effect disappears and the picture survives.
    if (!kernel) return input;
    if (!input || !noise) {
        DXLOG("inputImage == nil || noiseImage == nil");
        return input;
    }
    if (input->extent().isEmpty()) return input;
    return kernel->applyWithExtent(input->extent(), nullptr,
                                   {linearSampler(input), linearSampler(noise), CIValue(ns), CIValue(cs)});
}

CIImageRef ComQuenlarFxDBXNoiseEffect::_renderOutput(const CIImageRef& image, CMTime time,
                                                     ComQuenlarFxDBXRenderContext* context, const fnd::Dictionary&) {
    const double m = overallMixAtTime(time), k = context ? context->spatialScale().width : 1;
    if (!image) return nullptr;
    // The mix is folded into the strength here, which is why the result is not faded again at the
    // end. Strength 1 at mix 0.5 gives 0.125, so the grain moves a channel by at most about 0.06
    // either way.
    const double ns = noiseStrength * 0.25 * m;
    if (ns <= 0 || image->extent().isEmpty()) return image;
    CIImageRef mask = getMaskWithInputImage(image, time, {}, context);
    if (!mask) return image;
    CIFilterRef gen = CIFilter::filterWithName("CIRandomGenerator");
    CIImageRef noise = gen ? gen->outputImage() : nullptr;
    if (!noise) return image;
    const double s = spatialScale * k;
    // Uses the raw time value and not seconds, so the pattern depends on the clip's timescale too.
    // Without animation the offset is zero and the grain stands still.
    const auto [tx, ty] = animate ? noiseOffsets(time.value) : std::pair<double, double>{0, 0};
    // Scales the grain to the render size and then slides it; the translation itself is not scaled
    // by s.
    noise = noise->imageByApplyingTransform(CGAffineTransform{s, 0, 0, s, tx, ty});
    HGTransformPtr T = totalTransformAtTime(time);
    if (T) {
        HGTransformPtr inv = T->copyTransform();
        if (inv->invert()) {
            const CGRect e = image->extent();
            // A transparent box the size of the picture is sent through the inverse transform just
            // to learn which local area the picture covers. The generator's output is endless, so
            // it is cut to that area before being transformed, and the grain then moves, turns and
            // scales with the layer. If the transform cannot be inverted, the noise stays in
            // picture coordinates.
            CIImageRef box = CIImage::imageWithColor(CIColor(0, 0, 0, 0))->imageByCroppingToRect(e);
            const CGRect local = DBXTransformImage(box, inv.get())->extent();
            noise = DBXTransformImage(noise->imageByCroppingToRect(local), T.get());
        }
    }
    // Enlarged grain would show its square pixels, so it is softened by s minus 0.7: a scale of 2
    // gives a radius of 1.3. At exactly 1, or at 0.7 and below, the noise is left crisp, which
    // also keeps the radius above zero.
    if (s != 1 && s - 0.7 > 0) noise = noise->imageByApplyingFilter("CIGaussianBlur", {{kCIInputRadiusKey, CIValue(s - 1 + 0.3)}});
    CIImageRef composed = composeImage(image, noise, ns, colorStrength);
    return composed ? blendWithMask(composed, image, mask) : image;
}

// ---- colour change ----------------------------------------------------------------------------

void ComQuenlarFxDBXColorChangeEffect::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxDBXBrushMaskEffect::encodeWithCoder(coder);
    coder.encodeDouble(hue, "hue");
    coder.encodeDouble(sat, "sat");
    coder.encodeDouble(gamma, "gamma");
    if (previewSourceColor)
        coder.encodeObject(archivedColour(previewSourceColor), "previewSourceColor");
}
void ComQuenlarFxDBXColorChangeEffect::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxDBXBrushMaskEffect::initWithCoder(coder);
    hue = coder.decodeDoubleForKey("hue");
    sat = coder.decodeDoubleForKey("sat");
    gamma = coder.decodeDoubleForKey("gamma");
    previewSourceColor = colourFromArchive(coder.decodeObjectForKey("previewSourceColor"));
    // Decoding leaves no null source colour: an archive without a usable one gets the default.
    if (!previewSourceColor) previewSourceColor = defaultSourceColor();
}
void ComQuenlarFxDBXColorChangeEffect::copyFieldsTo(ComQuenlarFxDBXNode& to) const {
    ComQuenlarFxDBXBrushMaskEffect::copyFieldsTo(to);
    auto& e = static_cast<ComQuenlarFxDBXColorChangeEffect&>(to);
    e.hue = hue, e.sat = sat, e.gamma = gamma;
    e.previewSourceColor = previewSourceColor;
}
bool ComQuenlarFxDBXColorChangeEffect::getProperty(const std::string& key, fnd::Value& out) const {
    if (key == "hue") out = fnd::Value(hue);
    else if (key == "sat") out = fnd::Value(sat);
    else if (key == "gamma") out = fnd::Value(gamma);
    else if (key == "previewSourceColor")
        out = previewSourceColor ? fnd::Value(std::static_pointer_cast<fnd::Object>(previewSourceColor)) : fnd::Value();
    else return ComQuenlarFxDBXBrushMaskEffect::getProperty(key, out);
    return true;
}
bool ComQuenlarFxDBXColorChangeEffect::setProperty(const std::string& key, const fnd::Value& value) {
    if (key == "hue") hue = value.doubleValue();
    else if (key == "sat") sat = value.doubleValue(1);
    else if (key == "gamma") gamma = value.doubleValue(1);
    else if (key == "previewSourceColor") previewSourceColor = value.objectAs<NSColor>();
    else return ComQuenlarFxDBXBrushMaskEffect::setProperty(key, value);
    return true;
}

CIImageRef ComQuenlarFxDBXColorChangeEffect::getOutImageWithInputImage(const CIImageRef& input, CMTime) const {
    CIImageRef out = input;
    if (!out) return nullptr;
    // One unit of hue is a quarter turn, so 1 means 90 degrees and -1 means -90. Each of the three
    // adjustments is skipped at its neutral value, and with hue 0, saturation 1 and gamma 1 the
    // input image itself is returned.
    const double angle = hue * std::numbers::pi * 0.5;
    if (angle != 0) out = out->imageByApplyingFilter("CIHueAdjust", {{kCIInputAngleKey, CIValue(angle)}});
    if (out && sat != 1)
        out = out->imageByApplyingFilter("CIColorControls", {{"inputSaturation", CIValue(sat)},
                                                             {"inputBrightness", CIValue(0.0)},
                                                             {"inputContrast", CIValue(1.0)}});
    if (out && gamma != 1) {
        // The setting runs opposite to the filter's power, so that a higher gamma brightens: 1.5
        // becomes a power of 0.5, and 0.5 becomes 1.5. From 2 upwards the power would reach zero
        // or below, so it is held at 0.01.
        double p = 2 - gamma;
        if (p <= 0) p = 0.01;
        out = out->imageByApplyingFilter("CIGammaAdjust", {{"inputPower", CIValue(p)}});
    }
    return out;
}

NSColor::Ref ComQuenlarFxDBXColorChangeEffect::getOutColorFromSourceColor(const NSColor::Ref& color) const {
    if (!color) return nullptr;
    // Sends a one-pixel image through the same filter chain as the picture, so the previewed
    // colour cannot drift from what the effect really paints.
    CIImageRef px = CIImage::imageWithColor(ciColor(color, color->alphaComponent()))->imageByCroppingToRect(CGRectMake(0, 0, 1, 1));
    CIImageRef out = getOutImageWithInputImage(px, kCMTimeZero);
    if (!out) return nullptr;
    float rgba[4] = {0, 0, 0, 0};
    const CGColorSpaceRef srgb = CGColorSpaceCreateWithName(kCGColorSpaceSRGB);
    if (!CIContext::contextWithOptions()->render(out, rgba, sizeof rgba, CGRectMake(0, 0, 1, 1), kCIFormatRGBAf, srgb))
        return nullptr;
    const double a = rgba[3];
    // Rendered pixels come back multiplied by their alpha, while the colour object expects plain
    // components. A red of 0.2 at alpha 0.5 becomes 0.4; at alpha 0 the colour is lost and black
    // stands in, avoiding a division by zero.
    auto un = [a](float v) { return a > 0 ? double(v) / a : 0.0; };
    return NSColor::colorWithSRGBRed(un(rgba[0]), un(rgba[1]), un(rgba[2]), a);
}

CIImageRef ComQuenlarFxDBXColorChangeEffect::_renderOutput(const CIImageRef& image, CMTime time,
                                                           ComQuenlarFxDBXRenderContext* context, const fnd::Dictionary&) {
    const double m = overallMixAtTime(time);
    if (!image) return nullptr;
    if (m <= 0 || image->extent().isEmpty()) return image;
    CIImageRef mask = getMaskWithInputImage(image, time, {}, context);
    if (!mask) return image;
    CIImageRef out = getOutImageWithInputImage(image, time);
    if (!out) return image;
    out = out->imageByCroppingToRect(mask->extent());
    // The mix is applied by darkening the mask instead of through mixedAt: a mask value of 0.8 at
    // mix 0.5 becomes 0.4. Alpha is left as it was, so only the grey values that steer the blend
    // change.
    if (m != 1)
        mask = mask->imageByApplyingFilter(
            "CIColorMatrix", {{"inputRVector", CIValue(CIVector(m, 0, 0, 0))}, {"inputGVector", CIValue(CIVector(0, m, 0, 0))},
                              {"inputBVector", CIValue(CIVector(0, 0, m, 0))}, {"inputAVector", CIValue(CIVector(0, 0, 0, 1))},
                              {"inputBiasVector", CIValue(CIVector(0, 0, 0, 0))}});
    return blendWithMask(out, image, mask);
}

// ---- smear ------------------------------------------------------------------------------------

const std::shared_ptr<ComQuenlarFxDBXSmearEffect>& ComQuenlarFxDBXSmearEffect::getDefault() {
    // Built on first use without brush or path and shared by all callers, so a change made to it
    // is seen everywhere the default is used.
    static const std::shared_ptr<ComQuenlarFxDBXSmearEffect> prototype = initWithBrush(nullptr, nullptr);
    return prototype;
}
void ComQuenlarFxDBXSmearEffect::encodeWithCoder(fnd::Coder& coder) const {
    // Smear derives from the plain brush effect and not from the brush mask effect used by its
    // neighbours, so all of its settings methods forward to that base.
    ComQuenlarFxDBXBrushEffect::encodeWithCoder(coder);
    coder.encodeDouble(smearStrength, "smearStrength");
}
void ComQuenlarFxDBXSmearEffect::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxDBXBrushEffect::initWithCoder(coder);
    smearStrength = coder.decodeDoubleForKey("smearStrength");
}
void ComQuenlarFxDBXSmearEffect::copyFieldsTo(ComQuenlarFxDBXNode& to) const {
    ComQuenlarFxDBXBrushEffect::copyFieldsTo(to);
    static_cast<ComQuenlarFxDBXSmearEffect&>(to).smearStrength = smearStrength;
}
bool ComQuenlarFxDBXSmearEffect::getProperty(const std::string& key, fnd::Value& out) const {
    if (key != "smearStrength") return ComQuenlarFxDBXBrushEffect::getProperty(key, out);
    out = fnd::Value(smearStrength);
    return true;
}
bool ComQuenlarFxDBXSmearEffect::setProperty(const std::string& key, const fnd::Value& value) {
    if (key != "smearStrength") return ComQuenlarFxDBXBrushEffect::setProperty(key, value);
    smearStrength = value.doubleValue();
    return true;
}
void ComQuenlarFxDBXSmearEffect::releaseResources() {
    ComQuenlarFxDBXBrushEffect::releaseResources();
    // Drops the texture that smearImage keeps; the next render creates a new one.
    outImageTex.reset();
}

CIImageRef ComQuenlarFxDBXSmearEffect::composeImage(const CIImageRef& image, const CIImageRef& background,
                                                    const CIDictionary& userInfo) {
    static const CIKernelRef kernel = kernelNamed("kernel vec4 SmearImage(sampler i, sampler a, vec2 shift, float mix)");
    // Serves as the delegate step for the renderer that smearImage fills: image is the new dab,
    // background the accumulation, and userInfo carries the shift and mix given to addImage.
    if (!kernel || !image) return image;
    auto shift = userInfo.find("smearShift");
    auto mix = userInfo.find("smearMix");
    // Missing entries mean no shift and nothing carried over, which leaves a plain average of the
    // dab and the accumulation weighted by alpha.
    const CIValue s = shift == userInfo.end() ? CIValue(CIVector(0, 0)) : shift->second;
    const CIValue m = mix == userInfo.end() ? CIValue(0.0) : mix->second;
    return kernel->applyWithExtent(image->extent(), nullptr,
                                   {linearSampler(image), linearSampler(background ? background : CIImage::emptyImage()), s, m});
}

CIImageRef ComQuenlarFxDBXSmearEffect::smearImage(const CIImageRef& input, const std::vector<DBXPathPtr>& paths,
                                                  const ComQuenlarFxDBXBrush* brush, CMTime time,
                                                  ComQuenlarFxDBXRenderContext* context) {
    if (!input || !brush) return input;
    // Returning the input itself is the sign for nothing smeared, which _renderOutput recognises
    // by comparing pointers. The test also keeps a strength of zero away from the division below.
    if (!context || smearStrength * context->spatialScale().width <= 0 || paths.empty()) return input;
    // The share of earlier colour that a dab takes along, rising towards 1 with the strength:
    // strength 1 gives about 0.14, 2 gives about 0.37 and 10 gives about 0.82.
    const double carry = std::exp(-1 / (0.5 * smearStrength));
    try {
        DBXCIRendererPtr r = ComQuenlarFxDBXCIRenderer::initWithColorSpace(context->colorSpace(), context->glContext());
        if (!r) return nullptr;
        r->clear();
        HGTransformPtr T = totalTransformAtTime(time);
        auto self = std::dynamic_pointer_cast<ComQuenlarFxDBXCIRendererDelegate>(shared_from_this());
        CIImageRef clear = CIImage::imageWithColor(CIColor(0, 0, 0, 0));
        for (const DBXPathPtr& path : paths) {
            auto walker = ComQuenlarFxDBXPathIterator::pathIteratorWithPath(path.get());
            CIImageRef dab0 = brush->brushImageWithOpacity(path->mix());
            // Starts empty for each path, so colour is not dragged from the end of one path to the
            // start of the next, though all paths build up in the same renderer.
            std::optional<NSPoint> previous;
            while (walker && dab0) {
                // Dabs are laid 2 units apart along the path, before the transform; the walk ends
                // when the iterator has no further point.
                std::optional<NSPoint> p = walker->nextPathPointAfterDist(2.0);
                if (!p) break;
                // The dab is placed in path coordinates first and transformed second, so the brush
                // shape is scaled and turned with the layer as well as its position.
                CIImageRef dab = DBXTransformImage(dab0->imageByApplyingTransform(CGAffineTransformMakeTranslation(p->x, p->y)), T.get());
                const CGRect rect = dab->extent();
                // Cuts the dab's shape out of the untouched input, not out of the accumulation;
                // the dragged colour comes in later through the kernel. Blurring spreads the piece
                // beyond its bounds, hence the second crop back to rect.
                CIImageRef piece = blendWithMask(input, clear->imageByCroppingToRect(rect), dab)->imageByCroppingToRect(rect);
                piece = piece->imageByApplyingFilter("CIGaussianBlur", {{kCIInputRadiusKey, CIValue(1.0)}})->imageByCroppingToRect(rect);
                const NSPoint centre{rect.midX(), rect.midY()};
                // The first dab of a path has no predecessor to drag from and is laid down as it
                // is.
                if (!previous) {
                    r->addImage(piece, rect, kDBXCompositionReplace);
                } else {
                    // The shift points from this dab's centre back to the previous one. With
                    // centres at 100 and then 102 on the x axis it is -2, so the kernel reads the
                    // accumulation two pixels to the left.
                    r->addImage(piece, rect, self,
                                {{"smearShift", CIValue(CIVector(previous->x - centre.x, previous->y - centre.y))},
                                 {"smearMix", CIValue(carry)}});
                    // Each dab reads what the one before it left behind, so the work is flushed
                    // per dab and not gathered up.
                    r->flush();
                }
                previous = centre;
            }
        }
        const CGRect used = r->usedBounds();
        // Held in a member because the returned image is made from this texture and is used after
        // the function has ended. Null bounds mean that no dab was drawn, and the result is then
        // null.
        outImageTex = used.isNull() ? nullptr : r->textureWithBounds(used);
        return outImageTex ? outImageTex->ciImageWithColorSpace(context->colorSpace()) : nullptr;
    } catch (const std::exception& e) {
        DXLOG(e.what());
        return nullptr;
    }
}

CIImageRef ComQuenlarFxDBXSmearEffect::_renderOutput(const CIImageRef& image, CMTime time,
                                                     ComQuenlarFxDBXRenderContext* context, const fnd::Dictionary& options) {
    std::vector<DBXPathPtr> enabled;
    for (const auto& p : paths())
        if (p->isEnabled()) enabled.push_back(p);
    const double m = overallMixAtTime(time);
    if (m <= 0 || enabled.empty() || !image) return image;
    try {
        DBXBrushPtr b = brush();
        CIImageRef smeared = smearImage(image, enabled, b.get(), time, context);
        // Covers both a failure, which gives null, and the unchanged input that stands for nothing
        // to do.
        if (!smeared || smeared == image) return image;
        // The smeared image covers only the area of the dabs, so it is laid over the full picture
        // before masking.
        CIImageRef composite = smeared->imageByApplyingFilter("CISourceOverCompositing", {{kCIInputBackgroundImageKey, CIValue(image)}});
        CIImageRef mask = getOutputMaskWithInputImage(image, time, options, context);
        // The power lifts low mix values so that the effect shows early: 0.5 acts as about 0.76
        // and 0.1 as about 0.40, while 0 and 1 are unaffected. Without an output mask a uniform
        // grey of this value takes its place, and with a mask at full mix nothing is multiplied.
        const double k = std::pow(m, 0.4);
        if (k != 1 && mask) mask = mask->imageByApplyingFilter("CIMultiplyCompositing", {{kCIInputBackgroundImageKey, CIValue(greyMask(k))}});
        else if (!mask) mask = greyMask(k);
        return blendWithMask(composite, image, mask);
    } catch (const std::exception& e) {
        DXLOG(e.what());
        return image;
    }
}

// ---- heal -------------------------------------------------------------------------------------

void ComQuenlarFxDBXHealEffect::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxDBXBrushMaskEffect::encodeWithCoder(coder);
    coder.encodeInteger(std::int64_t(healMethod), "healMethod");
    coder.encodeDouble(smoothRange, "smoothRange");
}
void ComQuenlarFxDBXHealEffect::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxDBXBrushMaskEffect::initWithCoder(coder);
    healMethod = std::uint64_t(coder.decodeIntegerForKey("healMethod"));
    smoothRange = coder.decodeDoubleForKey("smoothRange");
}
void ComQuenlarFxDBXHealEffect::copyFieldsTo(ComQuenlarFxDBXNode& to) const {
    ComQuenlarFxDBXBrushMaskEffect::copyFieldsTo(to);
    auto& e = static_cast<ComQuenlarFxDBXHealEffect&>(to);
    e.healMethod = healMethod, e.smoothRange = smoothRange;
}
bool ComQuenlarFxDBXHealEffect::getProperty(const std::string& key, fnd::Value& out) const {
    if (key == "healMethod") out = fnd::Value(healMethod);
    else if (key == "smoothRange") out = fnd::Value(smoothRange);
    else return ComQuenlarFxDBXBrushMaskEffect::getProperty(key, out);
    return true;
}
bool ComQuenlarFxDBXHealEffect::setProperty(const std::string& key, const fnd::Value& value) {
    if (key == "healMethod") healMethod = value.unsignedIntegerValue();
    else if (key == "smoothRange") smoothRange = value.doubleValue();
    else return ComQuenlarFxDBXBrushMaskEffect::setProperty(key, value);
    return true;
}
void ComQuenlarFxDBXHealEffect::releaseResources() {
    ComQuenlarFxDBXBrushMaskEffect::releaseResources();
    // Releases the texture that _renderOutput stores for the filled image.
    outImageTex.reset();
}

CIImageRef ComQuenlarFxDBXHealEffect::fill1Image(const CIImageRef& image, const CIImageRef& mask, ComQuenlarFxDBXRenderContext*) {
    static const CIKernelRef apply = kernelNamed("kernel vec4 ApplyMaskAlpha(sampler i, sampler m)");
    static const CIKernelRef fill = kernelNamed("kernel vec4 Fill1Mask(sampler i)");
    if (!mask || !image) return nullptr;
    if (!apply) DXLOG("sApplyMaskAlphaKernel not found");
    if (!fill) DXLOG("sFillMaskKernel not found");
    if (!apply || !fill) return nullptr;
    // Rounded outwards to whole pixels so that the kernel passes line up with the pixel grid.
    const CGRect domain = CGRectIntegral(mask->extent());
    // Clamped, because off the edge a black mask would turn into alpha 1 and black picture pixels
    // would pass for a genuine source to fill from. The passes below go without clamping, as by
    // then the outside has alpha 0 and is ignored.
    CIImageRef out = apply->applyWithExtent(domain, nullptr, {linearSampler(image, true), linearSampler(mask, true)});
    // The deepest point of a hole is at most half the shorter side from its edge, and a pass can
    // move the fill inwards by several pixels. A domain of 100 by 60 gives n at 30, and as the
    // loop includes both ends it runs 31 passes.
    const int n = int(std::ceil(std::min(domain.size.width, domain.size.height) * 0.5));
    for (int i = 0; i <= n && out; ++i) out = fill->applyWithExtent(domain, nullptr, {linearSampler(out)});
    return out;
}

CIImageRef ComQuenlarFxDBXHealEffect::_renderOutput(const CIImageRef& image, CMTime time,
                                                    ComQuenlarFxDBXRenderContext* context, const fnd::Dictionary&) {
    const double m = overallMixAtTime(time), s = smoothRange;
    if (!image) return nullptr;
    if (m <= 0 || image->extent().isEmpty()) return image;
    CIImageRef mask = getMaskWithInputImage(image, time, {}, context);
    if (!mask) return image;
    mask = mask->imageByCroppingToRect(image->extent());
    // Only method 1 is implemented; any other value is logged and leaves the picture as it was.
    if (healMethod != 1) {
        DXLOG_CODE("Heal method not supported", healMethod);
        return image;
    }
    CIImageRef F = fill1Image(image, mask, context);
    if (!F) return image;
    if (context) {
        // The fill is a long chain of kernel passes, so it is drawn into a texture here and the
        // blur and blend below work from that finished result. If no renderer or texture can be
        // had, the chain itself is used and the output does not depend on this step.
        if (auto r = ComQuenlarFxDBXCIRenderer::initWithBounds(F->extent(), context->colorSpace(), context->glContext())) {
            r->clear();
            r->addImage(F, F->extent(), kDBXCompositionReplace);
            outImageTex = r->textureWithBounds(F->extent());
            if (outImageTex) {
                F = outImageTex->ciImageWithColorSpace(context->colorSpace());
                if (!F) return image;
            }
        }
    }
    const double r = s * (context ? context->spatialScale().width : 1);
    if (r > 0) {
        // The edge pixels are extended outwards before the blur and the result is cropped back, so
        // that the border does not fade into transparency. A radius of 10 adds a margin of 26
        // pixels on each side, rounded outwards.
        const CGRect e = F->extent(), grown = CGRectIntegral(CGRectInset(e, -(2.4 * r + 2), -(2.4 * r + 2)));
        F = F->imageByClampingToExtent()->imageByCroppingToRect(grown)->imageByApplyingFilter(
                "CIGaussianBlur", {{kCIInputRadiusKey, CIValue(r)}})->imageByCroppingToRect(e);
    }
    // Uses the same curve as smear, so a mix of 0.5 weakens the mask to about 0.76 and not to
    // half.
    if (m < 1) mask = mask->imageByApplyingFilter("CIMultiplyCompositing", {{kCIInputBackgroundImageKey, CIValue(greyMask(std::pow(m, 0.4)))}});
    return blendWithMask(F, image, mask);
}

// ---- registration -----------------------------------------------------------------------------

namespace {
template <class T>
void registerOne() {
    // Takes the name from a temporary object, so className has to be the same for every instance
    // of T. The factory then returns a fresh default instance on each call, which is why T needs a
    // default constructor.
    registerPaintDocumentClass(T().className(), [] { return std::static_pointer_cast<fnd::Object>(std::make_shared<T>()); });
}
}  // namespace

void registerBrushDocumentClasses() {
    // The static makes the body run once however often the function is called, including calls
    // from several threads at the same time. A new brush or effect class has to be added to this
    // list to be registered here.
    static const bool once = [] {
        registerOne<ComQuenlarFxDBXBrush>();
        registerOne<ComQuenlarFxDBXRadialGradientBrush>();
        registerOne<ComQuenlarFxDBXBrushEffect>();
        registerOne<ComQuenlarFxDBXBrushMaskEffect>();
        registerOne<ComQuenlarFxDBXColorEffect>();
        registerOne<ComQuenlarFxDBXBlurEffect>();
        registerOne<ComQuenlarFxDBXSharpenEffect>();
        registerOne<ComQuenlarFxDBXEraseEffect>();
        registerOne<ComQuenlarFxDBXWarpEffect>();
        registerOne<ComQuenlarFxDBXShrinkExpandEffect>();
        registerOne<ComQuenlarFxDBXCloneEffect>();
        registerOne<ComQuenlarFxDBXNoiseEffect>();
        registerOne<ComQuenlarFxDBXColorChangeEffect>();
        registerOne<ComQuenlarFxDBXSmearEffect>();
        registerOne<ComQuenlarFxDBXHealEffect>();
        return true;
    }();
    (void)once;
}
