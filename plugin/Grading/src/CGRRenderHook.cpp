// The render side of the grading parameter controller: cached cubes for the composition, compare
// snapshots, and frames grabbed out of the composition for pickers and the grading window.
#include <chrono>
#include <cmath>

#include "composer/QCComposition.h"
#include "effect/BaseEffect.h"
#include "grading/CGRGradingParameter.h"
#include "grading/CGRLog.h"
#include "grading/CGRPreferences.h"
#include "grading/CGRRenderer.h"

namespace {

CGRBitmapPtr bitmapFromOutput(const fnd::Value& out, bool floatPixels, const CGRColorSpace& space) {
    auto image = out.objectAs<qc::QCImage>();
    if (!image || image->pixels().empty()) return nullptr;
    auto b = std::make_shared<ComQuenlarFxCGRBitmap>();
    b->pixelsWide = image->width();
    b->pixelsHigh = image->height();
    b->floatPixels = floatPixels;
    b->colorSpace = space;
    b->rgba = image->pixels();
    if (!floatPixels)
        for (float& v : b->rgba) v = std::round(std::clamp(v, 0.0f, 1.0f) * 255.0f) / 255.0f;
    return b;
}

fnd::Value imageFromBitmap(const CGRBitmapPtr& b) {
    if (!b) return {};
    return fnd::Value(qc::QCImage::withPixels(b->pixelsWide, b->pixelsHigh, b->rgba));
}

}  // namespace

// --- pixel reader ------------------------------------------------------------------------------------

std::shared_ptr<ComQuenlarFxFxPlugImagePixelReader> ComQuenlarFxFxPlugImagePixelReader::initWithNSBitmap(
    CGRBitmapPtr bitmap) {
    if (!bitmap) {
        CGR_LOG("bitmap = nil");
        return nullptr;
    }
    auto r = std::make_shared<ComQuenlarFxFxPlugImagePixelReader>();
    r->bitmap_ = std::move(bitmap);
    return r;
}

std::optional<CGRColor> ComQuenlarFxFxPlugImagePixelReader::colorAtPosition(CGRPoint p) const {
    return colorInNSBitMap(bitmap_.get(), p);
}

// The pixel whose unit square holds the point. Rows are kept bottom first, so the row is the floored
// y itself: every row, the bottom one included, can be picked.
std::optional<CGRColor> ComQuenlarFxFxPlugImagePixelReader::colorInNSBitMap(const ComQuenlarFxCGRBitmap* b,
                                                                           CGRPoint p) {
    if (!b || !std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
    const double cx = std::floor(p.x), cy = std::floor(p.y);
    if (cx < 0 || cy < 0 || cx >= b->pixelsWide || cy >= b->pixelsHigh) return std::nullopt;
    const float* px = &b->rgba[(size_t(cy) * size_t(b->pixelsWide) + size_t(cx)) * 4];
    return CGRColor{px[0], px[1], px[2], px[3]};
}

// --- cube cache --------------------------------------------------------------------------------------

void ComQuenlarFxColorGradingParamController::setCachedColorCubeData(const fnd::Data* data, const std::string* stack) {
    std::lock_guard<std::recursive_mutex> g(cacheLock_);
    if (!stack) {
        if (data)
            for (const auto& s : stacks()) colorCubeDataCache_[s] = *data;
        else
            colorCubeDataCache_.clear();
        return;
    }
    if (data) colorCubeDataCache_[*stack] = *data;
    else colorCubeDataCache_.erase(*stack);
}

std::optional<fnd::Data> ComQuenlarFxColorGradingParamController::cachedColorCubeDataForStack(
    const std::string* stack) {
    if (!stack) {
        CGR_LOG("Stack = nil");
        return std::nullopt;
    }
    std::lock_guard<std::recursive_mutex> g(cacheLock_);
    auto it = colorCubeDataCache_.find(*stack);
    if (it == colorCubeDataCache_.end()) return std::nullopt;
    return it->second;
}

void ComQuenlarFxColorGradingParamController::setCompareBuffersMode(NSUInteger mode) {
    if (compareBuffersMode_.exchange(mode) != mode) _triggerRerender();
}

bool ComQuenlarFxColorGradingParamController::maskSwitch(const GetParamInfo& info) {
    auto p = useMaskParameter();
    return p && p->getNumericValueWithInfo(info).boolValue();
}

void ComQuenlarFxColorGradingParamController::bake(
    const std::vector<std::shared_ptr<ComQuenlarFxCGRGroupEffect>>& roots, const std::string& stack, std::int32_t n,
    const fnd::Dictionary& cubeOptions) {
    std::vector<CGREffectPtr> list;
    for (const auto& r : roots)
        if (r && r->hasEnabledEffects()) list.push_back(r);
    auto transformer = ComQuenlarFxCGRArrayColorTransformer::initWithEffects(&list, cubeOptions);
    if (!transformer) return;
    auto cube = ComQuenlarFxCGRRenderer::colorCubeWithSize(n, transformer, &cubeOptions);
    ++bakes_;
    if (cube) colorCubeDataCache_[stack] = std::move(*cube);
}

fnd::Dictionary ComQuenlarFxColorGradingParamController::infoStructWithOptions(const fnd::Dictionary& options,
                                                                              const GetParamInfo& info) {
    auto& prefs = ComQuenlarFxCGRPreferences::sharedPreferencesController();
    const std::string resolutionKey = "colorCubeResolution", extendedKey = "extendedColorRange";
    std::int32_t n = prefs.valueForKey(&resolutionKey).intValue(64);
    // The renderer bakes 2…511; anything else from the preferences keeps the default.
    if (n < 2 || n > ComQuenlarFxCGRRenderer::kMaxCubeSize) n = 64;
    const bool extended = prefs.valueForKey(&extendedKey).boolValue();
    fnd::Dictionary result;
    {
        std::lock_guard<std::mutex> g(colorSpaceLock_);
        auto it = options.find("colorSpace");
        if (!colorSpace_ && it != options.end() && it->second.isString()) colorSpace_ = *it->second.string();
    }
    const CGRColorSpace space = *colorSpace();
    initEffect();
    CGRRange range{0, 1};
    if (extended) range = ComQuenlarFxCGRRenderer::extendedInputRangeForCubeSize(n);
    const fnd::Dictionary cubeOptions{{"inputRangeLow", double(range.low)}, {"inputRangeHigh", double(range.high)}};
    const bool mask = maskSwitch(info);
    auto overall = rootEffectForStack(std::string(kCGRStackOverall));
    auto inside = rootEffectForStack(std::string(kCGRStackInside));
    auto outside = rootEffectForStack(std::string(kCGRStackOutside));
    auto post = rootEffectForStack(std::string(kCGRStackGroupPost));
    {
        std::lock_guard<std::recursive_mutex> g(cacheLock_);
        if (mask && (inside->hasEnabledEffects() || outside->hasEnabledEffects())) {
            if (!colorCubeDataCache_.count(kCGRStackInside)) bake({overall, inside, post}, kCGRStackInside, n, cubeOptions);
            if (!colorCubeDataCache_.count(kCGRStackOutside))
                bake({overall, outside, post}, kCGRStackOutside, n, cubeOptions);
        } else if (!colorCubeDataCache_.count(kCGRStackOverall)) {
            bake({overall, post}, kCGRStackOverall, n, cubeOptions);
        }
        for (const char* stack : {kCGRStackInside, kCGRStackOutside, kCGRStackOverall}) {
            fnd::Dictionary entry{{"colorCubeColorSpace", space},
                                  {"colorCubeInputRangeLow", double(range.low)},
                                  {"colorCubeInputRangeHigh", double(range.high)}};
            auto it = colorCubeDataCache_.find(stack);
            entry["colorCubeEnabled"] = it != colorCubeDataCache_.end();
            if (it != colorCubeDataCache_.end()) {
                entry["colorCubeData"] = it->second;
                // The size of the cube as baked (the preference may have moved since).
                entry["colorCubeSize"] = std::int32_t(std::lround(std::cbrt(double(it->second.size() / 16))));
            }
            result[stack] = fnd::Value(std::move(entry));
        }
    }
    const std::uint64_t mode = compareBuffersMode_;
    fnd::Dictionary compare{{"compareBufferMode", mode}};
    if (mode >= 1 && mode <= 5) {
        auto* w = ComQuenlarFxCGRWindowLink::sharedController();
        const fnd::Dictionary buffers = w ? w->compareBuffers() : fnd::Dictionary{};
        auto add = [&](const char* key) {
            auto it = buffers.find(key);
            if (it != buffers.end() && !it->second.isNull()) compare[key] = it->second;
        };
        if (mode <= 2 || mode == 5) add("compareBufferA");
        if (mode == 3 || mode == 4 || mode == 5) add("compareBufferB");
    }
    result["compareBuffers"] = fnd::Value(std::move(compare));
    return result;
}

// --- frame grabs -------------------------------------------------------------------------------------

void ComQuenlarFxColorGradingParamController::effectDidRender() {
    auto* e = baseEffect();
    if (!e) return;
    const CGRColorSpace space = *colorSpace();
    if (sourceImageRequest_.exchange(false)) {
        const bool floatPixels = sourceImageRequestFloat_.exchange(false);
        const fnd::Value out = e->renderOutForKey("preprocessImage", floatPixels ? "CIImage" : "NSBitmapImageRep");
        auto bitmap = bitmapFromOutput(out, floatPixels, space);
        if (!bitmap) CGR_LOG("outputImage == nil || renderer == nil");
        sourceBitmap_.set(bitmap);
        sourceGrabbed_ = true;
    } else if (outputImageRequest_.exchange(false)) {
        auto bitmap = bitmapFromOutput(e->renderOutForKey("compareBufferOut", "CIImage"), true, space);
        if (!bitmap) CGR_LOG("outputImage == nil || renderer == nil");
        outputImage_.set(bitmap);
        outputGrabbed_ = true;
    } else {
        return;
    }
    renderCompletedCondition_.lock();
    renderCompletedCondition_.broadcast();
    renderCompletedCondition_.unlock();
}

void ComQuenlarFxColorGradingParamController::waitForRender(double seconds) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration<double>(seconds);
    std::atomic<bool>& done = seconds > 1.5 ? sourceGrabbed_ : outputGrabbed_;
    renderCompletedCondition_.lock();
    while (!done) {
        const double left = std::chrono::duration<double>(deadline - clock::now()).count();
        if (left <= 0 || !renderCompletedCondition_.waitFor(left)) break;
    }
    renderCompletedCondition_.unlock();
}

// A grab that no render answers in time gives no frame: answering the previous grab's frame would let
// pickers sample an old picture without knowing.
CGRBitmapPtr ComQuenlarFxColorGradingParamController::getSourceBitMap(bool floatPixels) {
    sourceBitmap_.set(nullptr);
    sourceGrabbed_ = false;
    sourceImageRequestFloat_ = floatPixels;
    sourceImageRequest_ = true;
    _triggerRerender();
    waitForRender(2.0);
    auto bitmap = sourceGrabbed_ ? sourceBitmap_.get() : nullptr;
    if (!bitmap) CGR_LOG("sourceBitmap = nil");
    return bitmap;
}

fnd::Value ComQuenlarFxColorGradingParamController::getOutputImage() {
    outputImage_.set(nullptr);
    outputGrabbed_ = false;
    outputImageRequest_ = true;
    _triggerRerender();
    waitForRender(1.0);
    auto bitmap = outputImage_.get();
    outputImage_.set(nullptr);
    return imageFromBitmap(bitmap);
}

fnd::Value ComQuenlarFxColorGradingParamController::getCurrentImageWithOptions(const fnd::Dictionary& options) {
    try {
        auto get = [&](const char* k) { return options.count(k) ? options.at(k) : fnd::Value(); };
        const fnd::Value cls = get("imageClass");
        if (!cls.isNull() && cls.stringValue() != "CIImage" && cls.stringValue() != "NSBitmapImageRep") {
            CGR_LOG("Unsupported image class");
            return {};
        }
        return imageFromBitmap(getSourceBitMap(get("useFloatPixels").boolValue()));
    } catch (const std::exception& e) {
        CGR_LOG(e.what());
        return {};
    }
}

std::shared_ptr<ComQuenlarFxCGRImagePixelReader> ComQuenlarFxColorGradingParamController::getSourcePixelReader(
    bool floatPixels) {
    auto reader = sourcePixelReader_.get();
    if (reader && reader->hasFloatPixels() == floatPixels) return reader;
    auto bitmap = getSourceBitMap(floatPixels);
    reader = bitmap ? ComQuenlarFxFxPlugImagePixelReader::initWithNSBitmap(bitmap) : nullptr;
    sourcePixelReader_.set(reader);
    return reader;
}

std::optional<CGRColorObject> ComQuenlarFxColorGradingParamController::getSourceColorAtImageLocation(
    CGRPoint p, bool useFloatPixel) {
    auto reader = getSourcePixelReader(useFloatPixel);
    if (!reader) return std::nullopt;
    auto c = reader->colorAtPosition(p);
    if (!c) return std::nullopt;
    return CGRColorObject::withCGRColor(*c, *colorSpace());
}
