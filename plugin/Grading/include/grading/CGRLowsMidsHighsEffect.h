// Lows Mids Highs: additive luma and red, green, blue offsets for three tonal bands, blended by smooth
// weights of the BT.709 luma.
#pragma once

#include <optional>

#include "grading/CGREffect.h"

class ComQuenlarFxCGRLowsMidsHighsEffect : public ComQuenlarFxCGREffect {
public:
    CGR_DECLARE_CLASS(ComQuenlarFxCGRLowsMidsHighsEffect, "ComQuenlarFxCGREffect", "NSObject")

    static std::shared_ptr<ComQuenlarFxCGRLowsMidsHighsEffect> init();
    static std::shared_ptr<ComQuenlarFxCGRLowsMidsHighsEffect> newDefaultEffect() { return init(); }
    std::optional<std::string> defaultTitle() const override { return "Lows Mids Highs"; }
    static std::shared_ptr<NSImage> icon();
    // {"red", "green", "blue", "luma"} all 0 for the three band keys; none for any other key.
    static std::optional<fnd::Dictionary> defaultValuesForKey(const std::string& key);
    static fnd::Dictionary barRangeValuesForKey(const std::string& key);

    // A band's offsets; a band never set reads as empty (all offsets 0).
    fnd::Dictionary lowsValues() const { return get(lows_); }
    fnd::Dictionary midsValues() const { return get(mids_); }
    fnd::Dictionary highsValues() const { return get(highs_); }
    std::int64_t displayMode() const { return displayMode_; }
    std::uint64_t transitionType() const { return transitionType_; }
    double transitionBalance() const { return transitionBalance_; }

    // Bars-and-wheel delegate by the control's key.
    std::optional<fnd::Dictionary> valuesForKey(const std::string& key) const;
    bool isDefaultForKey(const std::string& key) const;
    bool resetParts(const std::vector<std::string>& parts, const std::string& key);
    bool resetForKey(const std::string& key, const std::string& title);

    // Tangent Ripple: sections 1–3 pick the band; button 2 resets red, green and blue, button 1 luma;
    // ball and ring movements go to the band's control view (not taken without the panel).
    bool handleIOHIDEvent(const fnd::Dictionary& event) override;

    // The panel (interface file "CGRLowsMidsHighsEffect"): three bars-and-wheel controls, and the tool
    // bar with the hidden display-mode selector, the transition pop-up and the balance slider.
    void loadUI() override;
    fnd::Value parameterView() override;
    fnd::Value toolBarView() override;
    void updateUIWithValue(const fnd::Value& value, const std::string& keyPath) override;
    void colorSpaceChanged(const CGRColorSpace& space) override;
    // The mode is stored without undo; the controls are redrawn.
    void displayModeSelectorAction();
    // "Change Transition Type" / "Change Transition Balance".
    void transitionTypeSelectorAction();
    void transitionBalanceSlider(double value);
    // The panel's control for "lowsValues", "midsValues" or "highsValues", once loaded.
    class ComQuenlarFxCGRRGBBarsAndWheelControlView* controlForKey(const std::string& key) const;
    class NSSegmentedControl* displayModeSelector() const;
    class NSPopUpButton* transitionTypeSelector() const;
    class ComQuenlarFxCGRSlider* transitionBalanceControl() const;
    class NSTextField* transitionBalanceText() const;

    CGRColorTransformerPtr createColorTransformerWithOptions(const fnd::Dictionary& options) const override;
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

protected:
    bool getProperty(const std::string& key, fnd::Value& out) const override;
    bool setProperty(const std::string& key, const fnd::Value& value) override;
    CGREffectPtr newInstance() const override { return std::make_shared<ComQuenlarFxCGRLowsMidsHighsEffect>(); }
    void copyInto(ComQuenlarFxCGREffect& target) const override;

private:
    fnd::Dictionary get(const fnd::Dictionary& d) const;
    fnd::Dictionary* field(const std::string& key);

    fnd::Dictionary lows_, mids_, highs_;
    std::int64_t displayMode_ = 0;
    std::uint64_t transitionType_ = 1;
    double transitionBalance_ = 0.0;
    struct Panel;
    std::shared_ptr<Panel> panel_;  // not copied: a copy loads its own
};

class ComQuenlarFxCGRLowsMidsHighsTransformer : public ComQuenlarFxCGRColorTransformer {
public:
    static std::shared_ptr<ComQuenlarFxCGRLowsMidsHighsTransformer> initWithCGRLowsMidsHighsEffect(
        const ComQuenlarFxCGRLowsMidsHighsEffect& effect);
    // The band weights (lows, mids, highs) of a luma.
    static void weightsForLuma(double y, double& wL, double& wM, double& wH);
    void _transformCGRColor(CGRColor* colors, CGRColorRange range) const override;

    std::uint64_t transitionType = 1;
    double transitionBalance = 0;
    double lumaLows = 0, redLows = 0, greenLows = 0, blueLows = 0;
    double lumaMids = 0, redMids = 0, greenMids = 0, blueMids = 0;
    double lumaHighs = 0, redHighs = 0, greenHighs = 0, blueHighs = 0;
};
