// Color Balance / EV: white balance by colour temperature, a green–magenta tint, saturation, exposure
// and a colour-wheel offset per channel.
#pragma once

#include <optional>

#include "grading/CGREffect.h"

class ComQuenlarFxCGRColorBalanceEVEffect : public ComQuenlarFxCGREffect {
public:
    CGR_DECLARE_CLASS(ComQuenlarFxCGRColorBalanceEVEffect, "ComQuenlarFxCGREffect", "NSObject")

    static std::shared_ptr<ComQuenlarFxCGRColorBalanceEVEffect> init();
    static std::shared_ptr<ComQuenlarFxCGRColorBalanceEVEffect> newDefaultEffect() { return init(); }
    std::optional<std::string> defaultTitle() const override { return "Color Balance / EV"; }
    static std::shared_ptr<NSImage> icon();
    // 6600, 0, 0, 1 and a zero wheel; null for any other key.
    static fnd::Value defaultValueForKey(const std::string& key);
    static std::optional<fnd::Dictionary> barRangeValuesForKey(const std::string& key);

    double colorTemperature() const;
    double tint() const;
    double exposure() const;
    double saturation() const;
    fnd::Dictionary colorWheelValues() const;

    bool isDefaultForKey(const std::string& key) const;
    bool resetParts(const std::vector<std::string>& parts, const std::string& key);
    bool resetForKey(const std::string& key, const std::string& title);
    // Resets a parameter to its default as one undo step named "reset '<label>'".
    void resetParameter(const std::string& key, const std::string& label);
    // Control-surface events of the Ripple panel's section 2 (buttons only here; the trackball and
    // ring go to the panel's wheel and exposure slider).
    bool handleIOHIDEvent(const fnd::Dictionary& event) override;

    CGRColorTransformerPtr createColorTransformerWithOptions(const fnd::Dictionary& options) const override;

    // The panel: four sliders with numeric fields and the colour wheel.
    void loadUI() override;
    fnd::Value parameterView() override;
    void updateUIWithValue(const fnd::Value& value, const std::string& keyPath) override;
    // The slider and field actions, by parameter key; the sender's value becomes the parameter's.
    void sliderAction(const std::string& key, double value);
    // A double-click on one of the panel's fields (the notification's object) resets its parameter.
    void textFieldDoubleClicked(const void* field);
    class ComQuenlarFxCGRSlider* sliderForKey(const std::string& key) const;
    class ComQuenlarFxCGRNumericTextFieldView* fieldForKey(const std::string& key) const;
    class ComQuenlarFxCGRRGBBarsAndWheelControlView* colorWheel() const;
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

protected:
    bool getProperty(const std::string& key, fnd::Value& out) const override;
    bool setProperty(const std::string& key, const fnd::Value& value) override;
    CGREffectPtr newInstance() const override { return std::make_shared<ComQuenlarFxCGRColorBalanceEVEffect>(); }
    void copyInto(ComQuenlarFxCGREffect& target) const override;

private:
    // The trackball and ring go to the panel's wheel and exposure slider (NO without a panel).
    bool handlePanelIOHIDEvent(const fnd::Dictionary& event);
    double colorTemperature_ = 6600, tint_ = 0, exposure_ = 0, saturation_ = 1;
    fnd::Dictionary colorWheelValues_;
    struct Panel;
    std::shared_ptr<Panel> panel_;  // not copied: a copy loads its own
};

class ComQuenlarFxCGRColorBalanceEVTransformer : public ComQuenlarFxCGRColorTransformer {
public:
    static std::shared_ptr<ComQuenlarFxCGRColorBalanceEVTransformer> initWithEffect(
        const ComQuenlarFxCGRColorBalanceEVEffect& effect);
    void _transformCGRColor(CGRColor* colors, CGRColorRange range) const override;

    CGRColor color{};  // the temperature multiplier
    double tint = 0, exposure = 1, saturation = 1, wheelRed = 0, wheelGreen = 0, wheelBlue = 0;
};
