/*
 * Works out a white balance by one of several methods, selected by number, and applies it to
 * colours. Each result, whether picked white, channel gains or chart calibration, goes into one
 * dictionary under its method's number, so switching methods does not discard the others' results.
 * Canvas events pick the white or edit the chart template, and performAutoWhiteBalance measures
 * the current frame; these paths store through setWhiteBalanceInfo, which goes by way of
 * setValueForKey. For rendering, the effect hands out a transformer holding its own copy of the
 * current method's result, which turns it into three channel factors or passes the colours to the
 * calibration.
 */
#include "grading/CGRAutoWhiteBalanceEffect.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "foundation/run_loop.h"
#include "grading/CGRLog.h"
#include "grading/CGRUtils.h"
#include "osc/CGRController.h"
#include "osc/OSC.h"

namespace {

using Calibration = ComQuenlarFxCGRXriteColorCheckerPPCalibration;

// A missing key and a value that is not a number both give the fallback, so an incomplete gains
// dictionary still yields usable factors.
double number(const fnd::Dictionary& d, const char* k, double fallback) {
    auto it = d.find(k);
    return it != d.end() && it->second.isNumber() ? it->second.doubleValue() : fallback;
}

}  // namespace

// A calibration is an object whose template is edited in place, so a holder that needs a fixed
// state must have its own copy. Anything else is returned as it is; a calibration nested inside a
// dictionary would not be copied.
fnd::Value cgrDeepCopyInfo(const fnd::Value& v) {
    if (auto c = v.objectAs<Calibration>()) return fnd::Value(c->copy());
    return v;
}

std::shared_ptr<ComQuenlarFxCGRAutoWhiteBalanceEffect> ComQuenlarFxCGRAutoWhiteBalanceEffect::init() {
    auto e = std::make_shared<ComQuenlarFxCGRAutoWhiteBalanceEffect>();
    e->setTitle(*e->defaultTitle());
    return e;
}

fnd::Dictionary ComQuenlarFxCGRAutoWhiteBalanceEffect::whiteBalanceInfo() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return whiteBalanceInfo_;
}

// A null value means that nothing is stored for the method. That differs from an empty dictionary,
// which counts as a stored result.
fnd::Value ComQuenlarFxCGRAutoWhiteBalanceEffect::whiteBalanceInfoForMethod(std::uint64_t m) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = whiteBalanceInfo_.find(fnd::Key(static_cast<long long>(m)));
    return it == whiteBalanceInfo_.end() ? fnd::Value() : it->second;
}

// Method 2 keeps its calibration object in its slot. The result is the stored object itself, not a
// copy, so changes made through it show in the effect at once.
std::shared_ptr<ComQuenlarFxCGRXriteColorCheckerPPCalibration> ComQuenlarFxCGRAutoWhiteBalanceEffect::calibration() const {
    return whiteBalanceInfoForMethod(2).objectAs<Calibration>();
}

// Replaces one method's slot and leaves the others alone; null removes the slot. The edit is made
// on a copy of the dictionary, and the lock is free again before setValueForKey runs.
void ComQuenlarFxCGRAutoWhiteBalanceEffect::setWhiteBalanceInfo(const fnd::Value& info, std::uint64_t m) {
    fnd::Dictionary d = whiteBalanceInfo();
    const fnd::Key key(static_cast<long long>(m));
    if (info.isNull()) d.erase(key);
    else d[key] = info;
    setValueForKey(fnd::Value(d), "whiteBalanceInfo");
    if (fnd::UndoManager* um = undoManager())
        um->setActionName(info.isNull() ? "reset Auto White Balance" : "perform Auto White Balance");
}

// Assumes that the frame averages to grey and computes the gains that bring the red and blue means
// to the green mean. Means of 0.5, 0.4 and 0.2 give 0.4 / 0.5 = 0.8 for red, 1 for green and 0.4 /
// 0.2 = 2 for blue. A channel whose mean is 0 keeps the gain 1, which avoids a division by zero.
std::optional<fnd::Dictionary> ComQuenlarFxCGRAutoWhiteBalanceEffect::analyzeImageGrayWorld(const CGRBitmap* bitmap) {
    if (!cgrBitmapUsable(bitmap)) return std::nullopt;
    double sum[3] = {0, 0, 0};
    for (int y = 0; y < bitmap->height; ++y)
        for (int x = 0; x < bitmap->width; ++x) {
            const CGRColor c = bitmap->pixel(x, y);
            sum[0] += c.red, sum[1] += c.green, sum[2] += c.blue;
        }
    const double n = double(bitmap->width) * double(bitmap->height);
    const double r = sum[0] / n, g = sum[1] / n, b = sum[2] / n;
    return fnd::Dictionary{{"redCoeff", fnd::Value(r != 0 ? g / r : 1.0)},
                           {"greenCoeff", fnd::Value(1.0)},
                           {"blueCoeff", fnd::Value(b != 0 ? g / b : 1.0)}};
}

// Averages the 5×5 positions around the point, so that the noise of a single pixel does not set
// the white, and stores the mean in slot 0.
void ComQuenlarFxCGRAutoWhiteBalanceEffect::pickColorAtLocation(CGRPoint p) {
    ComQuenlarFxCGREffectOwner* o = owner();
    const std::shared_ptr<ComQuenlarFxCGRImagePixelReader> reader = o ? o->getSourcePixelReader(true) : nullptr;
    if (!reader) return;
    double sum[3] = {0, 0, 0};
    int n = 0;
    for (int j = -2; j <= 2; ++j)
        for (int i = -2; i <= 2; ++i)
            if (const std::optional<CGRColor> c = reader->colorAtPosition({p.x + i, p.y + j})) {
                sum[0] += c->red, sum[1] += c->green, sum[2] += c->blue;
                ++n;
            }
    // Positions without a colour enter neither the sum nor the count: if only 9 of the 25 answer,
    // the sums are divided by 9. With none at all, the earlier white stays.
    if (n == 0) return;
    const CGRColor white = CGRColorMake(float(sum[0] / n), float(sum[1] / n), float(sum[2] / n), 1.0f);
    setWhiteBalanceInfo(fnd::Value(fnd::Dictionary{{"colorWhiteReference", valueWithCGRColor(white)}}), 0);
}

// Only methods 1 and 2 measure a frame. Method 0 gets its white from a click on the canvas, so
// here it just logs.
void ComQuenlarFxCGRAutoWhiteBalanceEffect::performAutoWhiteBalance() {
    ComQuenlarFxCGREffectOwner* o = owner();
    switch (method_) {
        case 0:
            CGR_LOG("Could not retrieve image");
            return;
        case 3:
            // The empty dictionary only marks method 3 as having a result; the transformer leaves
            // colours unchanged for this method.
            setWhiteBalanceInfo(fnd::Value(fnd::Dictionary{}), 3);
            return;
        case 1:
        case 2:
            break;
        default:
            CGR_LOG_CODE("Method not supported", static_cast<long long>(method_));
            CGR_LOG("Could not retrieve image");
            return;
    }
    const std::optional<CGRBitmap> frame =
        o ? cgrBitmapFromFrame(o->getCurrentImageWithOptions(Calibration::inputImageOptions())) : std::nullopt;
    const CGRBitmap* bitmap = frame ? &*frame : nullptr;
    if (!bitmap) {
        CGR_LOG("Could not retrieve image");
        return;
    }
    if (method_ == 1) {
        if (auto gains = analyzeImageGrayWorld(bitmap)) setWhiteBalanceInfo(fnd::Value(*gains), 1);
        return;
    }
    // The match runs on a copy that then replaces the stored calibration, so the old object keeps
    // its state for whoever still holds it. Without a calibration, which the first canvas event
    // under method 2 creates, nothing happens.
    if (auto cal = calibration()) {
        auto edited = std::static_pointer_cast<Calibration>(cal->copy());
        edited->matchColorsWithImage(bitmap, colorSpace().value_or(kCGRSRGBColorSpace));
        setWhiteBalanceInfo(fnd::Value(edited), 2);
    }
}

// Translates the platform's event into the plain form the chart template takes, then calls the
// other overload. The mapping lambda keeps the raw drawing pointer, so the translated event must
// not outlive this call. Without a drawing the mapping stays empty, which means identity.
void ComQuenlarFxCGRAutoWhiteBalanceEffect::handleOSCEvent(const ComQuenlarFxOSCEvent& event) {
    CGRChartOSCEvent chart;
    chart.type = int(event.eventType);
    chart.location = event.locationInInputImage();
    chart.keyCode = event.keyCode;
    chart.backingScale = ComQuenlarFxOSC::backScalingFactor();
    if (ComQuenlarFxCGROSCDrawing* drawing = event.drawing)
        chart.imageToView = [drawing](CGRPoint p) { return drawing->imageToViewPt(p); };
    // A failing canvas event must not take the host's event handling down with it.
    try {
        handleOSCEvent(chart);
    } catch (const std::exception& e) {
        CGR_LOG(e.what());
    }
}

bool ComQuenlarFxCGRAutoWhiteBalanceEffect::handleOSCEvent(const CGRChartOSCEvent& event) {
    ComQuenlarFxCGREffectOwner* o = owner();
    // Type 2 is the left mouse-up and 4 the right one. Both trigger the later reread, but only the
    // left one picks a white.
    const bool mouseUp = event.type == 2 || event.type == 4;
    bool used = false;
    if (method_ == 2) {
        std::shared_ptr<Calibration> cal = calibration();
        // The first event under method 2 creates the calibration. It is stored before it handles
        // the event, so the template drawn by the user belongs to the effect from the start.
        if (!cal) {
            cal = std::make_shared<Calibration>();
            setWhiteBalanceInfo(fnd::Value(cal), 2);
        }
        used = cal->handleOSCEvent(event);
        if (used && event.type == 2) cal->updateColorPatchesWithImage(nullptr);
    } else if (method_ == 0) {
        if (event.type == 2) {
            pickColorAtLocation(event.location);
            used = true;
        } else if (event.type == 6 && o) {
            // A drag under method 0 only asks for a redraw; the white is picked on release, so one
            // gesture stores one result.
            o->wantsOSCRedraw(*this);
        }
    }
    if (mouseUp) {
        // The frame is asked for after the event is done: getting it waits for a render.
        std::weak_ptr<fnd::Object> weak = weak_from_this();
        // The block holds only a weak reference: if the effect is gone by the time it runs,
        // nothing is done. It is queued for every method, because rereadChartPatches checks the
        // method itself.
        fnd::performOnMainThread([weak] {
            if (auto self = std::static_pointer_cast<ComQuenlarFxCGRAutoWhiteBalanceEffect>(weak.lock()))
                self->rereadChartPatches();
        }, false);
    }
    // The template changes inside the calibration: the panel's text and buttons follow it.
    if (mouseUp && method_ == 2) updateUIWithValue(valueForKey("whiteBalanceInfo"), "whiteBalanceInfo");
    return used;
}

// Runs later than the event that asked for it, so the owner, method and calibration are looked up
// afresh. The patches are read into a copy, which is stored only on success; a failed reading
// leaves the stored calibration as it was.
void ComQuenlarFxCGRAutoWhiteBalanceEffect::rereadChartPatches() {
    ComQuenlarFxCGREffectOwner* o = owner();
    const std::shared_ptr<Calibration> cal = method_ == 2 ? calibration() : nullptr;
    if (!o || !cal) return;
    const auto b = cgrBitmapFromFrame(o->getCurrentImageWithOptions(Calibration::inputImageOptions()));
    if (!b) return;
    auto reread = std::static_pointer_cast<Calibration>(cal->copy());
    if (!reread->updateColorPatchesWithImage(&*b)) return;
    setWhiteBalanceInfo(fnd::Value(reread), 2);
    o->wantsOSCRedraw(*this);
}

void ComQuenlarFxCGRAutoWhiteBalanceEffect::methodPopupAction(std::uint64_t m) {
    // The brightness flag is shared by the methods. It is preset only when the chosen method has
    // no result yet: on for the chart, off for the others. Going first to method 2 turns it on;
    // going back to method 1 with stored gains leaves it on. The test looks at the new method's
    // slot, not the current one.
    if (whiteBalanceInfoForMethod(m).isNull()) setValueForKey(fnd::Value(m == 2), "autoAdjustBrightness");
    setValueForKey(fnd::Value(static_cast<long long>(m)), "method");
    if (fnd::UndoManager* um = undoManager()) um->setActionName("change Auto White Balance Method");
}

bool ComQuenlarFxCGRAutoWhiteBalanceEffect::getProperty(const std::string& key, fnd::Value& out) const {
    if (key == "method") out = fnd::Value(static_cast<long long>(method_));
    else if (key == "autoAdjustBrightness") out = fnd::Value(autoAdjustBrightness_);
    else if (key == "autoAdjustBrightnessStrength") out = fnd::Value(strength_);
    else if (key == "whiteBalanceInfo") out = fnd::Value(whiteBalanceInfo_);
    else return ComQuenlarFxCGREffect::getProperty(key, out);
    return true;
}

// Takes the same keys as getProperty, and the two must stay in step. For whiteBalanceInfo,
// anything but a dictionary clears the results of all methods.
bool ComQuenlarFxCGRAutoWhiteBalanceEffect::setProperty(const std::string& key, const fnd::Value& value) {
    if (key == "method") method_ = static_cast<std::uint64_t>(value.integerValue());
    else if (key == "autoAdjustBrightness") autoAdjustBrightness_ = value.boolValue();
    else if (key == "autoAdjustBrightnessStrength") strength_ = float(value.doubleValue());
    else if (key == "whiteBalanceInfo") whiteBalanceInfo_ = value.isDictionary() ? *value.dictionary() : fnd::Dictionary{};
    else return ComQuenlarFxCGREffect::setProperty(key, value);
    return true;
}

// The target must be of this class, since the cast is unchecked. Only this object's lock is taken,
// so the target must not be in use elsewhere yet. Calibrations are copied one by one; otherwise
// dragging the template in one adjustment would move it in the other.
void ComQuenlarFxCGRAutoWhiteBalanceEffect::copyInto(ComQuenlarFxCGREffect& target) const {
    ComQuenlarFxCGREffect::copyInto(target);
    auto& t = static_cast<ComQuenlarFxCGRAutoWhiteBalanceEffect&>(target);
    std::lock_guard<std::recursive_mutex> g(lock_);
    t.method_ = method_, t.autoAdjustBrightness_ = autoAdjustBrightness_, t.strength_ = strength_;
    t.whiteBalanceInfo_.clear();
    for (const auto& [k, v] : whiteBalanceInfo_) t.whiteBalanceInfo_[k] = cgrDeepCopyInfo(v);
}

void ComQuenlarFxCGRAutoWhiteBalanceEffect::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxCGREffect::encodeWithCoder(coder);
    CGR_REQUIRE_KEYED(coder);
    std::lock_guard<std::recursive_mutex> g(lock_);
    // These names are the stored format and must not change. The method is stored as "awbMethod",
    // although its property key is "method".
    coder.encodeInt64(static_cast<std::int64_t>(method_), "awbMethod");
    coder.encodeBool(autoAdjustBrightness_, "autoAdjustBrightness");
    coder.encodeFloat(strength_, "autoAdjustBrightnessStrength");
    coder.encodeObject(fnd::Value(whiteBalanceInfo_), "whiteBalanceInfo");
}

// Writes the fields directly instead of through setValueForKey, so that loading is not treated as
// an edit. Stored info that is not a dictionary reads as no results.
void ComQuenlarFxCGRAutoWhiteBalanceEffect::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxCGREffect::initWithCoder(coder);
    CGR_REQUIRE_KEYED(coder);
    method_ = static_cast<std::uint64_t>(coder.decodeInt64ForKey("awbMethod"));
    autoAdjustBrightness_ = coder.decodeBoolForKey("autoAdjustBrightness");
    // A stored adjustment without a strength had the full step: it reads the default of 100 %.
    strength_ = coder.containsValueForKey("autoAdjustBrightnessStrength")
                    ? coder.decodeFloatForKey("autoAdjustBrightnessStrength")
                    : 100.0f;
    const fnd::Value info = coder.decodeObjectForKey("whiteBalanceInfo");
    whiteBalanceInfo_ = info.isDictionary() ? *info.dictionary() : fnd::Dictionary{};
}

CGRColorTransformerPtr ComQuenlarFxCGRAutoWhiteBalanceEffect::createColorTransformerWithOptions(const fnd::Dictionary&) const {
    return ComQuenlarFxCGRAutoWhiteBalanceTransformer::initWithEffect(*this);
}

// Takes a snapshot for rendering: only the current method's result, with a calibration copied so
// that later template edits do not reach it. The strength goes from percent to a fraction, 100
// becoming 1.
std::shared_ptr<ComQuenlarFxCGRAutoWhiteBalanceTransformer>
ComQuenlarFxCGRAutoWhiteBalanceTransformer::initWithEffect(const ComQuenlarFxCGRAutoWhiteBalanceEffect& e) {
    auto t = std::make_shared<ComQuenlarFxCGRAutoWhiteBalanceTransformer>();
    t->setMix(e.mix());
    t->method = e.method();
    t->autoAdjustBrightness = e.autoAdjustBrightness();
    t->autoAdjustBrightnessStrength = e.autoAdjustBrightnessStrength() * 0.01;
    t->info = cgrDeepCopyInfo(e.whiteBalanceInfoForMethod(e.method()));
    return t;
}

void ComQuenlarFxCGRAutoWhiteBalanceTransformer::_transformCGRColor(CGRColor* colors, CGRColorRange range) const {
    if (info.isNull()) return;
    // With the brightness adjustment off, x is 0, whatever the strength.
    const double x = autoAdjustBrightness ? autoAdjustBrightnessStrength : 0.0;
    double k[3] = {1, 1, 1};
    switch (method) {
        case 0: {
            const fnd::Dictionary* d = info.dictionary();
            if (!d || !d->count("colorWhiteReference")) return;
            const CGRColor w = cgrColorValue(d->at("colorWhiteReference"));
            const double W[3] = {w.red, w.green, w.blue};
            const double m = std::max({W[0], W[1], W[2]});
            // s is the level the picked white is brought to, from its brightest channel (x = 0) to
            // 1 (x = 1). For a white of 0.8, 0.5, 0.4 and x = 0, s is 0.8 and the factors are 1,
            // 1.6 and 2, giving a grey of 0.8; with x = 1 they are 1.25, 2 and 2.5, giving 1. For
            // x from 0 to 1, s is positive whenever a channel is; the 1 / W branch covers
            // strengths outside that range.
            const double s = (1 - x) * m + x;
            // A channel the white has none of (or a negative one) cannot be balanced: it stays as it is.
            for (int c = 0; c < 3; ++c) k[c] = W[c] > 0 ? (s > 0 ? s / W[c] : 1.0 / W[c]) : 1.0;
            break;
        }
        case 1: {
            const fnd::Dictionary* d = info.dictionary();
            if (!d) return;
            const double g[3] = {number(*d, "redCoeff", 1), number(*d, "greenCoeff", 1), number(*d, "blueCoeff", 1)};
            const double m = std::max({g[0], g[1], g[2]});
            // Here s is a divisor that runs from the largest gain to 1. Gains of 0.8, 1 and 2 with
            // x = 0 give s = 2 and factors of 0.4, 0.5 and 1, so no channel is brightened; with x
            // = 1 the gains apply in full.
            const double s = (1 - x) * m + x;
            for (int c = 0; c < 3; ++c) k[c] = s > 0 ? g[c] / s : g[c];
            break;
        }
        case 2:
            // The calibration takes a pointer to the first colour of the range and a count, and
            // applies the brightness strength itself, so the factors below are not used.
            if (auto cal = info.objectAs<Calibration>()) cal->transformCGRColor(colors + range.location, range.length, x);
            return;
        case 3:
            return;
        default:
            CGR_LOG_CODE("Method not supported", static_cast<long long>(method));
            return;
    }
    // The range is half open: location 4 with length 3 covers colours 4, 5 and 6. Products are
    // computed in double and rounded to float without clamping, so values above 1 survive; alpha
    // is untouched.
    for (std::size_t i = range.location; i < range.location + range.length; ++i) {
        colors[i].red = float(colors[i].red * k[0]);
        colors[i].green = float(colors[i].green * k[1]);
        colors[i].blue = float(colors[i].blue * k[2]);
    }
}
