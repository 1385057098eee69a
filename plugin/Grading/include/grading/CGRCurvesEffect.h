// Curve adjustments: the base that owns one curve per channel, and RGB Curves and Lab Curves.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "grading/CGRCurve.h"
#include "grading/CGREffect.h"

class ComQuenlarFxCGRCurvesEffect : public ComQuenlarFxCGREffect, public ComQuenlarFxCGRCurveDelegate {
public:
    CGR_DECLARE_CLASS(ComQuenlarFxCGRCurvesEffect, "ComQuenlarFxCGREffect", "NSObject")

    ComQuenlarFxCGRCurvesEffect() = default;
    ~ComQuenlarFxCGRCurvesEffect() override;

    // Channel key → curve; every curve's delegate is this adjustment.
    std::map<std::string, CGRCurvePtr> curves() const;
    void setCurves(const std::map<std::string, CGRCurvePtr>& curves);
    // Channel keys in display order; empty in the base.
    virtual std::vector<std::string> channelKeys() const { return {}; }
    // The curves in channel-key order, skipping keys without a curve.
    std::vector<CGRCurvePtr> curvesArray() const;
    // Logs "channel key = nil" for a missing key.
    CGRCurvePtr curveForChannelKey(const std::string* channelKey) const;
    CGRCurvePtr curveForChannelKey(const std::string& channelKey) const { return curveForChannelKey(&channelKey); }
    // Installs a curve under its channel key as one undoable change (key path "_curves.<channel>").
    void setCurve(const CGRCurvePtr& curve);
    // The input value a colour gives on a channel's curve; none in the base.
    virtual std::optional<float> valueForChannel(const std::string& channelKey, const CGRColorObject& color) const {
        return std::nullopt;
    }

    // The flattened tables of the given channels (null where a channel has no curve).
    std::vector<std::shared_ptr<const ComQuenlarFxCGRFlattenedCurveData>> tablesFor(
        const std::vector<std::string>& keys) const;

    void setValueForKeyPath(const fnd::Value& value, const std::string* keyPath) override;
    using ComQuenlarFxCGREffect::setValueForKeyPath;

    // Curve delegate: an installed curve changed in place (a drag); reported, not registered.
    void curveWillChange(ComQuenlarFxCGRCurve& curve) override {}
    void curveDidChange(ComQuenlarFxCGRCurve& curve) override;
    // The active curve's title in the top left corner of the plot.
    void drawBackgroundForCurve(ComQuenlarFxCGRCurve& curve, bool active, const CGRRect& bounds) override;

    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

    // The panel, from the interface file named after the class without its prefix: the curve editor,
    // the channel selector, the live-values label and the reset button.
    void loadUI() override;
    fnd::Value parameterView() override;
    fnd::Value toolBarView() override;
    void finishLoadingUI();
    void curveSelectorAction();
    void resetCurveButtonAction();
    // Makes a channel active in the selector and the editor; "channelKey = nil" for none.
    void setActiveChannelKey(const std::string* key);
    class ComQuenlarFxCGRCurveView* curveView() const;
    class NSSegmentedControl* curveSelector() const;
    class NSTextField* liveValuesLabel() const;
    class NSButton* resetCurveButton() const;
    // The 12 × 12 selector mark of a channel: an oval in its colour, outlined black.
    static std::shared_ptr<class NSImage> channelIndicatorImage(CGRColor color);
    // The canvas: moving shows the channel values under the pointer on the editor, a press adds or picks
    // the active curve's point at the colour's value (one undo step), dragging moves it vertically.
    bool usesOSC() const override { return true; }
    void handleOSCEvent(const ComQuenlarFxOSCEvent& event) override;
    const std::vector<CGRCurvePointPtr>& currentEditingPoints() const { return editingPoints_; }
    // The live-values label: the active channel's value of the colour and the curve's answer there.
    void updateLabelWithColor(const std::optional<CGRColorObject>& color);
    void paramChanged(const fnd::Value& newValue, const fnd::Value& oldValue, const std::string& keyPath) override;
    void updateUIWithValue(const fnd::Value& value, const std::string& keyPath) override;
    void colorSpaceChanged(const CGRColorSpace& space) override;

protected:
    // Whether the editor shows the active curve alone (the HSL curves' five curves do).
    virtual bool showsActiveCurveOnly() const { return false; }
    bool getProperty(const std::string& key, fnd::Value& out) const override;
    bool setProperty(const std::string& key, const fnd::Value& value) override;
    CGREffectPtr newInstance() const override { return std::make_shared<ComQuenlarFxCGRCurvesEffect>(); }
    void copyInto(ComQuenlarFxCGREffect& target) const override;
    // A default curve set up for the editor: delegate, clip bounds (0, −0.1, 1, 1.2), grids at 0.5.
    CGRCurvePtr makeChannelCurve(const std::string& key, const std::string& title, CGRColor color);

    mutable std::recursive_mutex curvesLock_;  // taken before the adjustment's own lock

private:
    std::map<std::string, CGRCurvePtr> curves_;
    std::vector<CGRCurvePointPtr> editingPoints_;  // a canvas edit: from press to release
    CGRPoint lastLocationInCanvas_{};
    struct Panel;
    std::shared_ptr<Panel> panel_;  // not copied: a copy loads its own
};

class ComQuenlarFxCGRRGBCurvesEffect : public ComQuenlarFxCGRCurvesEffect {
public:
    CGR_DECLARE_CLASS(ComQuenlarFxCGRRGBCurvesEffect, "ComQuenlarFxCGRCurvesEffect", "ComQuenlarFxCGREffect",
                      "NSObject")
    // The adjustment with its default title and four identity curves.
    static std::shared_ptr<ComQuenlarFxCGRRGBCurvesEffect> init();
    static std::shared_ptr<ComQuenlarFxCGRRGBCurvesEffect> newDefaultEffect() { return init(); }
    std::optional<std::string> defaultTitle() const override { return "RGB Curves"; }
    static std::shared_ptr<NSImage> icon();
    std::vector<std::string> channelKeys() const override {
        return {"masterChannel", "redChannel", "greenChannel", "blueChannel"};
    }
    std::optional<float> valueForChannel(const std::string& channelKey, const CGRColorObject& color) const override;
    CGRColorTransformerPtr createColorTransformerWithOptions(const fnd::Dictionary& options) const override;

protected:
    CGREffectPtr newInstance() const override { return std::make_shared<ComQuenlarFxCGRRGBCurvesEffect>(); }
};

class ComQuenlarFxCGRLabCurvesEffect : public ComQuenlarFxCGRCurvesEffect {
public:
    CGR_DECLARE_CLASS(ComQuenlarFxCGRLabCurvesEffect, "ComQuenlarFxCGRCurvesEffect", "ComQuenlarFxCGREffect",
                      "NSObject")
    static std::shared_ptr<ComQuenlarFxCGRLabCurvesEffect> init();
    static std::shared_ptr<ComQuenlarFxCGRLabCurvesEffect> newDefaultEffect() { return init(); }
    std::optional<std::string> defaultTitle() const override { return "Lab Curves"; }
    static std::shared_ptr<NSImage> icon();
    std::vector<std::string> channelKeys() const override {
        return {"masterChannel", "lightnessChannel", "aChannel", "bChannel"};
    }
    std::optional<float> valueForChannel(const std::string& channelKey, const CGRColorObject& color) const override;
    CGRColorTransformerPtr createColorTransformerWithOptions(const fnd::Dictionary& options) const override;

protected:
    CGREffectPtr newInstance() const override { return std::make_shared<ComQuenlarFxCGRLabCurvesEffect>(); }
};

// The transformers: snapshots of the four sampled curves, held until the transformer goes.
class ComQuenlarFxCGRRGBCurvesColorTransformer : public ComQuenlarFxCGRColorTransformer {
public:
    static std::shared_ptr<ComQuenlarFxCGRRGBCurvesColorTransformer> initWithCGRRGBCurvesEffect(
        const ComQuenlarFxCGRRGBCurvesEffect& effect);
    void _transformCGRColor(CGRColor* colors, CGRColorRange range) const override;

    std::shared_ptr<const ComQuenlarFxCGRFlattenedCurveData> lumaCurveData, redCurveData, greenCurveData, blueCurveData;
};

class ComQuenlarFxCGRLabCurvesColorTransformer : public ComQuenlarFxCGRColorTransformer {
public:
    static std::shared_ptr<ComQuenlarFxCGRLabCurvesColorTransformer> initWithCGRLabCurvesEffect(
        const ComQuenlarFxCGRLabCurvesEffect& effect);
    void _transformCGRColor(CGRColor* colors, CGRColorRange range) const override;

    std::shared_ptr<const ComQuenlarFxCGRFlattenedCurveData> lumaCurveData, ligthnessCurveData, aCurveData, bCurveData;
};
