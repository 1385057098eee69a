// Replace Color: picked source colours select pixels by a weight falling off exponentially with the
// squared distance to the nearest of them; the selection is multiplied by a change colour, or shown
// as a mask.
#pragma once

#include <optional>
#include <vector>

#include "grading/CGREffect.h"

class NSCursor;

class ComQuenlarFxCGRReplaceColorEffect : public ComQuenlarFxCGREffect {
public:
    CGR_DECLARE_CLASS(ComQuenlarFxCGRReplaceColorEffect, "ComQuenlarFxCGREffect", "NSObject")

    static std::shared_ptr<ComQuenlarFxCGRReplaceColorEffect> init();
    static std::shared_ptr<ComQuenlarFxCGRReplaceColorEffect> newDefaultEffect() { return init(); }
    std::optional<std::string> defaultTitle() const override { return "Replace Color"; }
    static std::shared_ptr<NSImage> icon();
    // Defaults of the four parameters; "Unrecognized key: '<key>'" and null for any other key.
    static fnd::Value defaultValueForKey(const std::string& key);

    // All four components within 0 … 1.
    static bool isValidColor(const CGRColorObject* color);
    static bool colorArrayContainsColorCloseTo(const std::vector<CGRColorObject>& colors, const CGRColorObject* color,
                                               const std::optional<CGRColorSpace>& space, float threshold);
    // None for a missing colour or an empty array.
    static std::optional<std::vector<CGRColorObject>> colorsCloseTo(const CGRColorObject* color,
                                                                    const std::vector<CGRColorObject>& colors,
                                                                    const std::optional<CGRColorSpace>& space,
                                                                    float threshold);

    std::vector<CGRColorObject> replaceColors() const;
    double sourceColorTolerance() const;
    CGRColor changeColor() const;
    std::int64_t outputMode() const;

    // Colour arithmetic in the adjustment's colour space.
    CGRColorObject centerReplaceColor() const;
    CGRColor targetColorFromSourceColor(const CGRColorObject* source) const;
    CGRColorObject targetColor() const;
    CGRColor changeColorFromTargetColor(const CGRColorObject& target) const;

    // Undoable resets: the source colours and tolerance (two edits, one action), and the change colour.
    void resetSourceColorSettings();
    void resetTargetColorSettings();

    CGRColorTransformerPtr createColorTransformerWithOptions(const fnd::Dictionary& options) const override;

    // The panel: the source and target colour wheels, the tolerance slider and field, the output pop-up.
    void loadUI() override;
    fnd::Value parameterView() override;
    fnd::Value toolBarView() override;
    void updateUIWithValue(const fnd::Value& value, const std::string& keyPath) override;
    void colorSpaceChanged(const CGRColorSpace& space) override;
    void sourceColorToleranceSliderAction(double value);
    void outputSelectorAction();
    // The viewer: a click or drag picks source colours (with Shift they are added, with Option removed);
    // the colour under the pointer shows on the source wheel.
    bool usesOSC() const override { return true; }
    void handleOSCEvent(const ComQuenlarFxOSCEvent& event) override;
    fnd::Value cursorForEvent(const ComQuenlarFxOSCEvent& event) override;
    static std::shared_ptr<NSCursor> addCursor();     // made once and kept
    static std::shared_ptr<NSCursor> removeCursor();  // made once and kept
    const std::optional<CGRColorObject>& probeSourceColor() const { return probe_; }
    // The control surface: section 1 the source side (tolerance, reset), section 2 the target side.
    bool handleIOHIDEvent(const fnd::Dictionary& event) override;
    class ComQuenlarFxCGRColorWheelView* sourceColorWheel() const;
    class ComQuenlarFxCGRColorWheelView* targetColorWheel() const;
    class ComQuenlarFxCGRSlider* sourceColorToleranceSlider() const;
    class NSTextField* sourceColorToleranceText() const;
    class NSPopUpButton* outputSelector() const;
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

protected:
    bool getProperty(const std::string& key, fnd::Value& out) const override;
    bool setProperty(const std::string& key, const fnd::Value& value) override;
    CGREffectPtr newInstance() const override { return std::make_shared<ComQuenlarFxCGRReplaceColorEffect>(); }
    void copyInto(ComQuenlarFxCGREffect& target) const override;

private:
    void showProbe();
    void setUserInfo(const std::string& text, bool warning);
    void setSourceColors(const std::vector<CGRColorObject>& colors);

    std::vector<CGRColorObject> sourceColors_;
    double sourceColorTolerance_ = 0.2;
    CGRColor changeColor_ = CGRColorMake(1, 1, 1, 1);
    std::int64_t outputMode_ = 1;
    // A pick in the viewer: the probe from entering to leaving, the tracked colours from down to up.
    std::optional<CGRColorObject> probe_;
    std::optional<std::vector<CGRColorObject>> tracked_;
    CGRPoint lastTrackedPosition_{};
    bool trackedInvalid_ = false;
    struct Panel;
    std::shared_ptr<Panel> panel_;  // not copied: a copy loads its own
};

class ComQuenlarFxCGRReplaceColorColorTransformer : public ComQuenlarFxCGRColorTransformer {
public:
    static std::shared_ptr<ComQuenlarFxCGRReplaceColorColorTransformer> initWithCGRReplaceColorEffect(
        const ComQuenlarFxCGRReplaceColorEffect& effect);
    void _transformCGRColor(CGRColor* colors, CGRColorRange range) const override;
    bool maskMode() const override { return outputMode == 2; }

    double sourceColorTolerance = 0.2;
    std::vector<CGRColor> colors;
    CGRColor changeColor = CGRColorMake(1, 1, 1, 1);
    std::int64_t outputMode = 1;
};
