// Auto White Balance: a picked white, grey-world gains of the scene or the colour-chart calibration,
// each method keeping its own information, with an optional weighted brightness step.
#pragma once

#include <optional>

#include "grading/CGREffect.h"
#include "grading/CGRXriteColorCheckerPPCalibration.h"

class ComQuenlarFxCGRAutoWhiteBalanceEffect : public ComQuenlarFxCGREffect {
public:
    CGR_DECLARE_CLASS(ComQuenlarFxCGRAutoWhiteBalanceEffect, "ComQuenlarFxCGREffect", "NSObject")

    static std::shared_ptr<ComQuenlarFxCGRAutoWhiteBalanceEffect> init();
    static std::shared_ptr<ComQuenlarFxCGRAutoWhiteBalanceEffect> newDefaultEffect() { return init(); }
    std::optional<std::string> defaultTitle() const override { return "Auto White Balance"; }
    static std::shared_ptr<NSImage> icon();

    std::uint64_t method() const { return method_; }
    bool autoAdjustBrightness() const { return autoAdjustBrightness_; }
    float autoAdjustBrightnessStrength() const { return strength_; }
    fnd::Dictionary whiteBalanceInfo() const;
    fnd::Value whiteBalanceInfoForMethod(std::uint64_t method) const;
    std::shared_ptr<ComQuenlarFxCGRXriteColorCheckerPPCalibration> calibration() const;
    // One undo step: "perform Auto White Balance" when set, "reset Auto White Balance" when removed.
    void setWhiteBalanceInfo(const fnd::Value& info, std::uint64_t method);

    // Grey-world gains {redCoeff, greenCoeff, blueCoeff}; none for an unusable bitmap.
    static std::optional<fnd::Dictionary> analyzeImageGrayWorld(const CGRBitmap* bitmap);
    // Averages the existing colours of the 5×5 neighbourhood of the location as method 0's white.
    void pickColorAtLocation(CGRPoint location);
    void performAutoWhiteBalance();
    void resetAutoWhiteBalance() { setWhiteBalanceInfo(fnd::Value(), method_); }
    void methodPopupAction(std::uint64_t method);

    bool usesOSC() const override { return method_ == 0 || method_ == 2; }
    // Canvas events: the chart method's template editing (a calibration is made on first use) and
    // Pick White's click. After a mouse up, on the main loop's next turn, the chart's patches are read
    // again from the current frame and stored as one undo step. Answers whether the event was used.
    bool handleOSCEvent(const CGRChartOSCEvent& event);
    // The canvas's event in the chart's terms: its type, the input-image point and the canvas's mapping.
    void handleOSCEvent(const ComQuenlarFxOSCEvent& event) override;

    // The chart method draws its template; Pick White shows the crosshair.
    void drawRenderOSC(ComQuenlarFxCGROSCDrawing* drawing, const fnd::Dictionary& options) override;
    fnd::Value cursorForEvent(const ComQuenlarFxOSCEvent& event) override;

    // The panel (interface file "CGRAutoWhiteBalanceEffect"): method pop-up, information text,
    // auto-brightness checkbox with its strength slider and field, Estimate and reset buttons.
    void loadUI() override;
    fnd::Value parameterView() override;
    void updateUIWithValue(const fnd::Value& value, const std::string& keyPath) override;
    // "enable Auto Adjust Brightness" / "disable Auto Adjust Brightness".
    void autoAdjustBrightnessAction(bool on);
    // "Change Auto Adjust Brightness Strength".
    void autoBrightnessStrengthAction(double percent);
    class NSPopUpButton* methodPopup() const;
    class NSTextField* infoText() const;
    class NSButton* autoAdjustBrightnessCheckbox() const;
    class NSButton* estimateButton() const;
    class NSButton* resetButton() const;
    class ComQuenlarFxCGRSlider* strengthSlider() const;
    class ComQuenlarFxCGRNumericTextFieldView* strengthText() const;

    CGRColorTransformerPtr createColorTransformerWithOptions(const fnd::Dictionary& options) const override;
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

protected:
    bool getProperty(const std::string& key, fnd::Value& out) const override;
    bool setProperty(const std::string& key, const fnd::Value& value) override;
    CGREffectPtr newInstance() const override { return std::make_shared<ComQuenlarFxCGRAutoWhiteBalanceEffect>(); }
    void copyInto(ComQuenlarFxCGREffect& target) const override;

private:
    void rereadChartPatches();

    std::uint64_t method_ = 0;
    bool autoAdjustBrightness_ = false;
    float strength_ = 100.0f;
    fnd::Dictionary whiteBalanceInfo_;
    struct Panel;
    std::shared_ptr<Panel> panel_;  // not copied: a copy loads its own
};

class ComQuenlarFxCGRAutoWhiteBalanceTransformer : public ComQuenlarFxCGRColorTransformer {
public:
    static std::shared_ptr<ComQuenlarFxCGRAutoWhiteBalanceTransformer> initWithEffect(
        const ComQuenlarFxCGRAutoWhiteBalanceEffect& effect);
    void _transformCGRColor(CGRColor* colors, CGRColorRange range) const override;

    std::uint64_t method = 0;
    bool autoAdjustBrightness = false;
    double autoAdjustBrightnessStrength = 1.0;  // a fraction
    fnd::Value info;                             // deep copy of the method's information
};

// A deep copy of a white-balance information value (calibrations are duplicated).
fnd::Value cgrDeepCopyInfo(const fnd::Value& v);
