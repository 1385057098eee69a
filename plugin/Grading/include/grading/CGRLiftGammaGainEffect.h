// Lift Gamma Gain: black level, mid-tones and white level per channel plus a flat offset. The luma
// entry acts on all three channels: additively for lift and offset, multiplicatively for gamma and gain.
#pragma once

#include <optional>

#include "grading/CGREffect.h"

class ComQuenlarFxCGRLiftGammaGainEffect : public ComQuenlarFxCGREffect {
public:
    CGR_DECLARE_CLASS(ComQuenlarFxCGRLiftGammaGainEffect, "ComQuenlarFxCGREffect", "NSObject")

    // The adjustment with its default title, display mode 1 and the default dictionaries.
    static std::shared_ptr<ComQuenlarFxCGRLiftGammaGainEffect> init();
    static std::shared_ptr<ComQuenlarFxCGRLiftGammaGainEffect> newDefaultEffect() { return init(); }
    std::optional<std::string> defaultTitle() const override { return "Lift Gamma Gain"; }
    static std::shared_ptr<NSImage> icon();
    // {"red", "green", "blue", "luma"} for the four value keys; none for any other key.
    static std::optional<fnd::Dictionary> defaultValuesForKey(const std::string& key);
    // barMinVal, barMaxVal, barDisplayVMin, barDisplayVMax, barDisplayVStart for a control's key.
    static fnd::Dictionary barRangeValuesForKey(const std::string& key);

    fnd::Dictionary liftValues() const { return get(lift_); }
    fnd::Dictionary gammaValues() const { return get(gamma_); }
    fnd::Dictionary gainValues() const { return get(gain_); }
    fnd::Dictionary offsetValues() const { return get(offset_); }
    std::int64_t displayMode() const { return displayMode_; }

    // Control delegate by key: whether the values are the defaults ("No key" for an empty key), and
    // the reset of some channels as one undo step (false when nothing changed).
    bool isDefaultForKey(const std::string& key) const;
    bool resetParts(const std::vector<std::string>& parts, const std::string& key);
    bool resetForKey(const std::string& key, const std::string& title);

    CGRColorTransformerPtr createColorTransformerWithOptions(const fnd::Dictionary& options) const override;

    // The panel: three bars-and-wheel controls (lift, gamma, gain) and the hidden display-mode selector.
    void loadUI() override;
    fnd::Value parameterView() override;
    fnd::Value toolBarView() override;
    void updateUIWithValue(const fnd::Value& value, const std::string& keyPath) override;
    void colorSpaceChanged(const CGRColorSpace& space) override;
    void displayModeSelectorAction();
    // The panel's control for a key ("liftValues", "gammaValues", "gainValues"), once loaded.
    class ComQuenlarFxCGRRGBBarsAndWheelControlView* controlForKey(const std::string& key) const;
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

protected:
    bool getProperty(const std::string& key, fnd::Value& out) const override;
    bool setProperty(const std::string& key, const fnd::Value& value) override;
    CGREffectPtr newInstance() const override { return std::make_shared<ComQuenlarFxCGRLiftGammaGainEffect>(); }
    void copyInto(ComQuenlarFxCGREffect& target) const override;

private:
    fnd::Dictionary get(const fnd::Dictionary& d) const;
    fnd::Dictionary* field(const std::string& key);

    fnd::Dictionary lift_, gamma_, gain_, offset_;
    std::int64_t displayMode_ = 1;
    struct Panel;
    std::shared_ptr<Panel> panel_;  // not copied: a copy loads its own
};

// Per-channel coefficients fixed at creation: x ← x + offset; x ← x·a + b; x ← x^gamma for x > 0.
class ComQuenlarFxCGRLiftGammaGainTransformer : public ComQuenlarFxCGRColorTransformer {
public:
    static std::shared_ptr<ComQuenlarFxCGRLiftGammaGainTransformer> initWithCGRLiftGammaGainEffect(
        const ComQuenlarFxCGRLiftGammaGainEffect& effect);
    void _transformCGRColor(CGRColor* colors, CGRColorRange range) const override;

    double gammaRed = 1, gammaGreen = 1, gammaBlue = 1;
    double offsetRed = 0, offsetGreen = 0, offsetBlue = 0;
    double aRed = 1, aGreen = 1, aBlue = 1;
    double bRed = 0, bGreen = 0, bBlue = 0;
};
