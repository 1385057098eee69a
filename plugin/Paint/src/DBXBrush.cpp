/*
 * Stores brush settings, archives them, exposes them by key, and turns them into a dab image, an
 * outline and bounds. The dab and the outline go through the same transform, so the drawn ellipse
 * and its outline agree. Slider setters limit the value and then write it by key, and keys a class
 * does not know are passed on to its base class.
 */
#include "paint/DBXBrush.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "appkit/NSSlider.h"
#include "misc/Log.h"
#include "paint/DBXSettings.h"

// ---- abstract brush ---------------------------------------------------------------------------

void ComQuenlarFxDBXBrush::encodeWithCoder(fnd::Coder& coder) const {
    if (!coder.allowsKeyedCoding()) dorvix::log("No keyed coding supported", __func__, __LINE__);
    coder.requireKeyedCoding(className());
    coder.encodeDouble(opacity_, "opacity");
}

void ComQuenlarFxDBXBrush::initWithCoder(fnd::Coder& coder) {
    if (!coder.allowsKeyedCoding()) dorvix::log("No keyed coding supported", __func__, __LINE__);
    coder.requireKeyedCoding(className());
    // An archive without an opacity value loads as fully opaque.
    opacity_ = coder.containsValueForKey("opacity") ? coder.decodeDoubleForKey("opacity") : 1.0;
}

// The cast is unchecked, so the target must already be a brush; the gradient override below
// likewise needs a gradient brush.
void ComQuenlarFxDBXBrush::copyFieldsTo(ComQuenlarFxDBXNode& to) const {
    ComQuenlarFxDBXNode::copyFieldsTo(to);
    static_cast<ComQuenlarFxDBXBrush&>(to).opacity_ = opacity_;
}

bool ComQuenlarFxDBXBrush::getProperty(const std::string& key, fnd::Value& out) const {
    if (key != "opacity") return ComQuenlarFxDBXNode::getProperty(key, out);
    out = fnd::Value(opacity_);
    return true;
}

bool ComQuenlarFxDBXBrush::setProperty(const std::string& key, const fnd::Value& value) {
    if (key != "opacity") return ComQuenlarFxDBXNode::setProperty(key, value);
    opacity_ = value.doubleValue(1);
    return true;
}

// ---- radial gradient brush --------------------------------------------------------------------

std::shared_ptr<ComQuenlarFxDBXRadialGradientBrush> ComQuenlarFxDBXRadialGradientBrush::getDefault() {
    return std::make_shared<ComQuenlarFxDBXRadialGradientBrush>();
}

void ComQuenlarFxDBXRadialGradientBrush::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxDBXBrush::encodeWithCoder(coder);
    coder.encodeDouble(size_, "size");
    coder.encodeDouble(softness_, "softness");
    coder.encodeDouble(aspectRatio_, "aspectRatio");
    coder.encodeDouble(angle_, "angle");
    coder.encodeDouble(maxSize_, "maxSize");
}

void ComQuenlarFxDBXRadialGradientBrush::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxDBXBrush::initWithCoder(coder);
    size_ = coder.decodeDoubleForKey("size");
    softness_ = coder.decodeDoubleForKey("softness");
    aspectRatio_ = coder.decodeDoubleForKey("aspectRatio");
    angle_ = coder.decodeDoubleForKey("angle");
    // Unlike the four values above, the maximum is checked for presence, and falls back to 100
    // when the archive lacks it.
    maxSize_ = coder.containsValueForKey("maxSize") ? coder.decodeDoubleForKey("maxSize") : 100.0;
}

void ComQuenlarFxDBXRadialGradientBrush::copyFieldsTo(ComQuenlarFxDBXNode& to) const {
    ComQuenlarFxDBXBrush::copyFieldsTo(to);
    auto& b = static_cast<ComQuenlarFxDBXRadialGradientBrush&>(to);
    b.size_ = size_, b.softness_ = softness_, b.aspectRatio_ = aspectRatio_, b.angle_ = angle_, b.maxSize_ = maxSize_;
}

bool ComQuenlarFxDBXRadialGradientBrush::getProperty(const std::string& key, fnd::Value& out) const {
    if (key == "size") out = fnd::Value(size_);
    else if (key == "softness") out = fnd::Value(softness_);
    else if (key == "aspectRatio") out = fnd::Value(aspectRatio_);
    else if (key == "angle") out = fnd::Value(angle_);
    else if (key == "maxSize") out = fnd::Value(maxSize_);
    else return ComQuenlarFxDBXBrush::getProperty(key, out);
    return true;
}

bool ComQuenlarFxDBXRadialGradientBrush::setProperty(const std::string& key, const fnd::Value& value) {
    if (key == "size") size_ = value.doubleValue();
    else if (key == "softness") softness_ = value.doubleValue();
    else if (key == "aspectRatio") aspectRatio_ = value.doubleValue();
    else if (key == "angle") angle_ = value.doubleValue();
    else if (key == "maxSize") maxSize_ = value.doubleValue(100);
    else return ComQuenlarFxDBXBrush::setProperty(key, value);
    return true;
}

// Sets the slider's range and pulls the size down to fit: with size 80, a new maximum of 50 makes
// the size 50. The fields are written directly rather than by key, so the UI has to be told about
// the reduced size explicitly. Without a settings binding or slider, the range update is skipped.
void ComQuenlarFxDBXRadialGradientBrush::setMaxSize(double m) {
    maxSize_ = m;
    ComQuenlarFxDBXSettingsBinding* b = settingsBinding();
    if (auto* s = b ? b->outletAs<NSSlider>("sizeSlider") : nullptr) s->setMaxValue(m);
    if (size_ > m) {
        size_ = m;
        updateUIWithValue(fnd::Value(size_), "size");
    }
}

// Writes through setValueForKey rather than to the field, then names the undo step if there is an
// undo manager.
void ComQuenlarFxDBXRadialGradientBrush::sliderAction(const char* key, double value, const char* undoName) {
    setValueForKey(fnd::Value(value), std::string(key));
    if (fnd::UndoManager* u = undoManager()) u->setActionName(undoName);
}

// The limited value is what gets compared, so dragging further below 1 when the size is already 1
// changes nothing and names no undo step.
void ComQuenlarFxDBXRadialGradientBrush::setBrushSize(double value) {
    const double s = std::max(1.0, value);
    if (s != size_) sliderAction("size", s, "change Brush Size");
}

void ComQuenlarFxDBXRadialGradientBrush::setBrushSoftness(double value) {
    const double s = std::clamp(value, 0.0, 1.0);
    if (s != softness_) sliderAction("softness", s, "change Brush Softness");
}

// The aspect ratio is a power of ten, with 0 meaning round. Width is multiplied by k and height
// divided by it, which keeps the area constant: a value of 1 gives k = 3.16, so the width grows
// 3.16 times, the height shrinks to 0.316, and the ratio is 10:1. Scaling comes before the
// rotation, given in degrees; the other order would skew the ellipse.
CGAffineTransform ComQuenlarFxDBXRadialGradientBrush::imageTransform() const {
    if (angle_ == 0 && aspectRatio_ == 0) return CGAffineTransformIdentity;
    const double k = std::sqrt(std::pow(10.0, aspectRatio_));
    return CGAffineTransformConcat(CGAffineTransformMakeScale(k, 1 / k),
                                   CGAffineTransformMakeRotation(angle_ * std::numbers::pi / 180));
}

NSAffineTransform ComQuenlarFxDBXRadialGradientBrush::transform() const {
    const CGAffineTransform t = imageTransform();
    return NSAffineTransform(NSAffineTransformStruct{t.a, t.b, t.c, t.d, t.tx, t.ty});
}

// Draws the untransformed dab around the origin, fading from the colour at the inner radius to
// clear at the outer one. A null colour means white. The gradient has no edge of its own, so it is
// cropped: an outer radius of 10 gives a 20 by 20 square starting at (-10, -10).
CIImageRef ComQuenlarFxDBXRadialGradientBrush::sourceBrushImageWithColor(const CIColor* color) const {
    const CIColor c = color ? *color : CIColor(1, 1, 1, 1);
    const double r1 = outerRadius();
    CIFilterRef f = CIFilter::filterWithName("CIRadialGradient");
    if (!f) return nullptr;
    f->setValue(CIValue(CIVector(0, 0)), "inputCenter");
    f->setValue(CIValue(innerRadius()), "inputRadius0");
    f->setValue(CIValue(r1), "inputRadius1");
    f->setValue(CIValue(c), "inputColor0");
    f->setValue(CIValue(CIColor(0, 0, 0, 0)), "inputColor1");
    CIImageRef out = f->outputImage();
    return out ? out->imageByCroppingToRect(CGRectMake(-r1, -r1, 2 * r1, 2 * r1)) : nullptr;
}

CIImageRef ComQuenlarFxDBXRadialGradientBrush::brushImageWithColor(const CIColor* color) const {
    const CIColor c = color ? *color : CIColor(1, 1, 1, 1);
    // Zero opacity is replaced by 0.001, so the factor applied to the alpha stays above zero.
    // Values over 1 are capped below; alpha 0.8 with opacity 0.5 gives 0.4.
    const double o = opacity() == 0 ? 0.001 : opacity();
    // The stroke's opacity (in the colour's alpha) and the brush's combine, so neither is lost.
    const CIColor dab(c.red(), c.green(), c.blue(), c.alpha() * std::min(o, 1.0), c.colorSpace());
    CIImageRef src = sourceBrushImageWithColor(&dab);
    return src ? src->imageByApplyingTransform(imageTransform()) : nullptr;
}

// The argument becomes the alpha of a white dab, which brushImageWithColor then multiplies by the
// brush's own opacity.
CIImageRef ComQuenlarFxDBXRadialGradientBrush::brushImageWithOpacity(double opacity) const {
    const CIColor white(1, 1, 1, std::min(opacity, 1.0));
    return brushImageWithColor(&white);
}

NSBezierPath::Ref ComQuenlarFxDBXRadialGradientBrush::outline() const {
    const double r1 = outerRadius();
    NSBezierPath::Ref p = NSBezierPath::bezierPathWithOvalInRect(NSMakeRect(-r1, -r1, 2 * r1, 2 * r1));
    p->transformUsingAffineTransform(transform());
    return p;
}

// The box is relative to the brush's centre, so its origin is normally negative. Callers add it to
// a stroke point to place a dab.
CGRect ComQuenlarFxDBXRadialGradientBrush::bounds() const {
    NSBezierPath::Ref p = outline();
    if (!p || p->isEmpty()) return CGRectZero;
    const NSRect b = p->bounds();
    return CGRectMake(b.origin.x, b.origin.y, b.size.width, b.size.height);
}

// Gives the shorter side of the stretched dab, ignoring rotation, as a base for dab spacing. With
// size 40 and aspect ratio 1, k is 3.16 and the result is min(126.5, 12.65) = 12.65.
double ComQuenlarFxDBXRadialGradientBrush::preferredIterationWidth() const {
    const float k = std::sqrt(std::pow(10.0f, float(aspectRatio_)));
    const float s = float(size_);
    return std::min(s * k, s / k);
}
