#include "grading/CGRColorTransformer.h"

#include <cmath>
#include <new>

#include "grading/CGREffect.h"
#include "grading/CGRLog.h"
#include "grading/CGRUtils.h"

void ComQuenlarFxCGRColorTransformer::transformCGRColor(CGRColor* colors, CGRColorRange range) const {
    if (colors == nullptr || range.length == 0) return;
    const double m = mix_;
    if (m >= 1.0) {
        _transformCGRColor(colors, range);
        return;
    }
    if (!(m > 0.0)) return;  // zero, negative or NaN
    CGRColor* saved = new (std::nothrow) CGRColor[range.length]();
    if (saved == nullptr) {
        CGR_LOG("Couldn't alloc mem");
        return;
    }
    CGRColor* first = colors + range.location;
    std::copy(first, first + range.length, saved);
    _transformCGRColor(colors, range);
    for (std::size_t k = 0; k < range.length; ++k) {
        first[k] = ComQuenlarFxCGRUtils::mixColor(saved[k], first[k], m);
    }
    delete[] saved;
}

void ComQuenlarFxCGRColorTransformer::_transformCGRColor(CGRColor*, CGRColorRange) const { CGR_LOG("overwrite!"); }

std::shared_ptr<ComQuenlarFxCGRArrayColorTransformer> ComQuenlarFxCGRArrayColorTransformer::initWithTransformers(
    const std::vector<CGRColorTransformerPtr>* transformers, const fnd::Dictionary&) {
    if (transformers == nullptr) {
        CGR_LOG("transformers = nil");
        return nullptr;
    }
    auto t = std::make_shared<ComQuenlarFxCGRArrayColorTransformer>();
    for (const auto& x : *transformers) {
        if (x) t->colorTransformers_.push_back(x);
    }
    return t;
}

void ComQuenlarFxCGRArrayColorTransformer::_transformCGRColor(CGRColor* colors, CGRColorRange range) const {
    for (const auto& t : colorTransformers_) t->transformCGRColor(colors, range);
}

float ComQuenlarFxCGRGammaColorTransfer::outputForInput(float x) const {
    if (std::isnan(x)) return x;
    return std::pow(std::max(x, 0.0f), gamma_);
}

float ComQuenlarFxCGRGammaColorTransfer::inverseOutputForInput(float x) const {
    if (std::isnan(x)) return x;
    return std::pow(std::max(x, 0.0f), 1.0f / gamma_);
}

std::string ComQuenlarFxCGRGammaColorTransfer::description() const {
    return cgr::format("Gamma: %1.2f", static_cast<double>(gamma_));
}

std::shared_ptr<ComQuenlarFxCGRArrayColorTransformer> ComQuenlarFxCGRArrayColorTransformer::initWithEffects(
    const std::vector<std::shared_ptr<ComQuenlarFxCGREffect>>* effects, const fnd::Dictionary& options) {
    if (effects == nullptr) {
        CGR_LOG("effects = nil");
        return nullptr;
    }
    auto t = std::make_shared<ComQuenlarFxCGRArrayColorTransformer>();
    t->colorTransformers_.reserve(effects->size());
    for (const auto& e : *effects) {
        if (!e || !e->isEnabled()) continue;
        if (auto ct = e->colorTransformerWithOptions(options)) {
            t->colorTransformers_.push_back(ct);
            if (ct->maskMode()) {
                t->maskMode_ = true;
                break;
            }
        }
    }
    return t;
}

