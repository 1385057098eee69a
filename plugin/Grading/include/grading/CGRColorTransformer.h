// Processor colour transformers: snapshots of an adjustment's values that rewrite colours in place.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/value.h"
#include "grading/CGRColor.h"

class ComQuenlarFxCGREffect;

// Base of every transformer. A transformer never changes after it is made and may run on several
// threads at once over disjoint ranges.
class ComQuenlarFxCGRColorTransformer {
public:
    virtual ~ComQuenlarFxCGRColorTransformer() = default;

    double mix() const { return mix_; }
    void setMix(double m) { mix_ = m; }

    // Applies the transformation with the mix: at 1 or more alone, at 0 or less (or NaN) not at all,
    // otherwise input · (1 − mix) + transformed · mix on all four components.
    void transformCGRColor(CGRColor* colors, CGRColorRange range) const;
    // The transformation itself; the base logs "overwrite!" and changes nothing.
    virtual void _transformCGRColor(CGRColor* colors, CGRColorRange range) const;
    // A transformer in mask mode shows a mask in place of colours; nothing may run after it.
    virtual bool maskMode() const { return false; }

protected:
    double mix_ = 1.0;
};

using CGRColorTransformerPtr = std::shared_ptr<const ComQuenlarFxCGRColorTransformer>;

namespace cgr {
// Powers and conversions for the transformers' inner loops, a block of values at a time, without the
// library's scalar pow: exp2(y · log2 x) by series in double precision, in a loop the compiler
// vectorises (AVX2 where the processor has it). Within a relative 1e-12 of std::pow for positive
// normal x whose power is a normal double; every other input goes through std::pow itself.
void positivePowers(const double* x, double y, double* out, std::size_t n);
// rgb2Lab over n colours in place: the same floats within a relative 1e-6.
void rgb2LabColors(CGRColor* colors, std::size_t n);
}  // namespace cgr

// Runs a list of transformers one after the other over the same range; its own mix is 1.
class ComQuenlarFxCGRArrayColorTransformer : public ComQuenlarFxCGRColorTransformer {
public:
    // The enabled adjustments' transformers (made with the options), stopping after the first in
    // mask mode. None (logged "effects = nil") for a missing list.
    static std::shared_ptr<ComQuenlarFxCGRArrayColorTransformer> initWithEffects(
        const std::vector<std::shared_ptr<ComQuenlarFxCGREffect>>* effects, const fnd::Dictionary& options);
    // Exactly the given transformers; none (logged "transformers = nil") for a missing list.
    static std::shared_ptr<ComQuenlarFxCGRArrayColorTransformer> initWithTransformers(
        const std::vector<CGRColorTransformerPtr>* transformers, const fnd::Dictionary& options);

    void _transformCGRColor(CGRColor* colors, CGRColorRange range) const override;
    bool maskMode() const override { return maskMode_; }
    const std::vector<CGRColorTransformerPtr>& colorTransformers() const { return colorTransformers_; }

private:
    std::vector<CGRColorTransformerPtr> colorTransformers_;
    bool maskMode_ = false;
};

// A transfer applied around a cube evaluation: lattice values go forward, results come back.
class ComQuenlarFxCGRColorTransfer : public fnd::Object {
public:
    std::string className() const override { return "ComQuenlarFxCGRColorTransfer"; }
    virtual float outputForInput(float x) const = 0;
    virtual float inverseOutputForInput(float x) const = 0;
};

// max(x, 0)^gamma forward and max(x, 0)^(1/gamma) back, in single precision; NaN stays NaN.
class ComQuenlarFxCGRGammaColorTransfer : public ComQuenlarFxCGRColorTransfer {
public:
    explicit ComQuenlarFxCGRGammaColorTransfer(float gamma = 1.0f) : gamma_(gamma) {}
    static std::shared_ptr<ComQuenlarFxCGRGammaColorTransfer> initWithGamma(float gamma) {
        return std::make_shared<ComQuenlarFxCGRGammaColorTransfer>(gamma);
    }
    std::string className() const override { return "ComQuenlarFxCGRGammaColorTransfer"; }
    float gamma() const { return gamma_; }
    float outputForInput(float x) const override;
    float inverseOutputForInput(float x) const override;
    std::string description() const override;  // "Gamma: %1.2f"

private:
    float gamma_;
};
