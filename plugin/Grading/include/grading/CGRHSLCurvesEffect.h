// HSL Curves: hue shift by hue, saturation by saturation, luma by luma, and saturation factors by hue
// and by luma, applied in hue–saturation–lightness space.
#pragma once

#include <map>

#include "grading/CGRCurvesEffect.h"

class NSImage;

class ComQuenlarFxCGRHSLCurvesEffect : public ComQuenlarFxCGRCurvesEffect {
public:
    CGR_DECLARE_CLASS(ComQuenlarFxCGRHSLCurvesEffect, "ComQuenlarFxCGRCurvesEffect", "ComQuenlarFxCGREffect", "NSObject")
    static std::shared_ptr<ComQuenlarFxCGRHSLCurvesEffect> init();
    static std::shared_ptr<ComQuenlarFxCGRHSLCurvesEffect> newDefaultEffect() { return init(); }
    std::optional<std::string> defaultTitle() const override { return "HSL Curves"; }
    static std::shared_ptr<NSImage> icon();
    std::vector<std::string> channelKeys() const override {
        return {"hueHueChannel", "satSatChannel", "lumLumChannel", "hueSatChannel", "lumSatChannel"};
    }
    // The x at which the transform reads the channel's curve for this colour; none when transparent.
    std::optional<float> valueForChannel(const std::string& channelKey, const CGRColorObject& color) const override;
    CGRColorTransformerPtr createColorTransformerWithOptions(const fnd::Dictionary& options) const override;

    // The active curve's axes pictured under it, then the title.
    void drawBackgroundForCurve(ComQuenlarFxCGRCurve& curve, bool active, const CGRRect& bounds) override;
    // The picture of a channel's axes at the bounds' size, drawn once per size and kept; none for a
    // missing key ("channelKey = nil") or an empty size ("image = nil"). Main thread.
    std::shared_ptr<NSImage> getCurveBackgroundForChannel(const std::string* channelKey, const CGRRect& bounds);

protected:
    CGREffectPtr newInstance() const override { return std::make_shared<ComQuenlarFxCGRHSLCurvesEffect>(); }
    bool showsActiveCurveOnly() const override { return true; }

private:
    std::map<std::string, std::shared_ptr<NSImage>> chachedCurveBackgrounds;
};

class ComQuenlarFxCGRHSLCurvesColorTransformer : public ComQuenlarFxCGRColorTransformer {
public:
    static std::shared_ptr<ComQuenlarFxCGRHSLCurvesColorTransformer> initWithCGRHSLCurvesEffect(
        const ComQuenlarFxCGRHSLCurvesEffect& effect);
    void _transformCGRColor(CGRColor* colors, CGRColorRange range) const override;

    // A shifted hue wrapped into [0, 1); a tiny negative shift that rounds to 1 wraps to 0.
    static float wrappedHue(float shifted);

    std::shared_ptr<const ComQuenlarFxCGRFlattenedCurveData> hueHueCurveData, satSatCurveData, lumLumCurveData,
        hueSatCurveData, lumSatCurveData;
};
