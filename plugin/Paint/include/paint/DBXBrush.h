// What one dab of paint looks like. The abstract brush carries only the opacity; the radial brush is a
// round or elliptical soft dab made from a radial gradient.
#pragma once

#include "appkit/NSBezierPath.h"
#include "appkit/NSView.h"
#include "coreimage/CoreImage.h"
#include "paint/DBXNode.h"

class ComQuenlarFxDBXBrush : public ComQuenlarFxDBXNode {
public:
    DBX_DECLARE_CLASS(ComQuenlarFxDBXBrush, "ComQuenlarFxDBXNode", "NSObject")
    static double defaultMaxSize() { return 0; }

    // Only "opacity" (1 when missing); the node's own keys are neither written nor read.
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

    double opacity() const { return opacity_; }
    void setOpacity(double o) { opacity_ = o; }

    virtual NSBezierPath::Ref outline() const { return nullptr; }
    virtual CGRect bounds() const { return CGRectZero; }
    virtual double preferredIterationWidth() const { return 1; }
    virtual CIImageRef brushImageWithColor(const CIColor* color) const { return nullptr; }
    virtual CIImageRef brushImageWithOpacity(double opacity) const { return nullptr; }
    // Brush kinds with a soft edge answer it; none for the others.
    virtual std::optional<double> softness() const { return std::nullopt; }
    // The brush's settings, made on first request and kept; none for brushes without settings.
    virtual NSView* settingsView() { return nullptr; }

protected:
    bool getProperty(const std::string& key, fnd::Value& out) const override;
    bool setProperty(const std::string& key, const fnd::Value& value) override;
    void copyFieldsTo(ComQuenlarFxDBXNode& to) const override;

private:
    double opacity_ = 1;
};
using DBXBrushPtr = std::shared_ptr<ComQuenlarFxDBXBrush>;

class ComQuenlarFxDBXRadialGradientBrush : public ComQuenlarFxDBXBrush {
public:
    DBX_DECLARE_CLASS(ComQuenlarFxDBXRadialGradientBrush, "ComQuenlarFxDBXBrush", "ComQuenlarFxDBXNode", "NSObject")
    static double defaultMaxSize() { return 100; }
    static std::shared_ptr<ComQuenlarFxDBXRadialGradientBrush> getDefault();

    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

    double size() const { return size_; }
    std::optional<double> softness() const override { return softness_; }
    double aspectRatio() const { return aspectRatio_; }
    double angle() const { return angle_; }
    double maxSize() const { return maxSize_; }
    // Plain setters (no undo, no change report).
    void setSize(double v) { size_ = v; }
    void setSoftness(double v) { softness_ = v; }
    void setAspectRatio(double v) { aspectRatio_ = v; }
    void setAngle(double v) { angle_ = v; }
    // The size follows a lower maximum without an undo step.
    void setMaxSize(double m);
    // Undoable: at least 1 ("change Brush Size"); softness clamped to 0 … 1 ("change Brush Softness").
    void setBrushSize(double value);
    void setBrushSoftness(double value);

    // Points are scaled by √r horizontally and 1/√r vertically (r = 10^aspectRatio), then rotated.
    NSAffineTransform transform() const;
    CGAffineTransform imageTransform() const;
    // Full colour inside (1 − s²)·size − 1, transparent at (1 + s)·size; white when no colour.
    CIImageRef sourceBrushImageWithColor(const CIColor* color) const;
    // The dab alpha is the colour's alpha times the brush opacity (an opacity of 0 draws at 0.001).
    CIImageRef brushImageWithColor(const CIColor* color) const override;
    CIImageRef brushImageWithOpacity(double opacity) const override;
    NSBezierPath::Ref outline() const override;
    CGRect bounds() const override;
    double preferredIterationWidth() const override;
    double outerRadius() const { return (1 + softness_) * size_; }
    double innerRadius() const { return (1 - softness_) * outerRadius() - 1; }

    // Slider actions: one undo step each.
    void sizeSliderAction(double v) { sliderAction("size", v, "change Brush Size"); }
    void softnessSliderAction(double v) { sliderAction("softness", v, "change Brush Softness"); }
    void aspectRatioSliderAction(double v) { sliderAction("aspectRatio", v, "change Brush Aspect Ratio"); }
    void angleSliderAction(double v) { sliderAction("angle", v, "change Brush Angle"); }
    void opacitySliderAction(double v) { sliderAction("opacity", v, "change Brush Opacity"); }
    // "DBXRadialGradientBrushSettings" with the five values and the dab in its preview.
    NSView* settingsView() override;
    void updateUIWithValue(const fnd::Value& value, const std::string& keyPath) override;

protected:
    bool getProperty(const std::string& key, fnd::Value& out) const override;
    bool setProperty(const std::string& key, const fnd::Value& value) override;
    void copyFieldsTo(ComQuenlarFxDBXNode& to) const override;

private:
    void sliderAction(const char* key, double value, const char* undoName);
    void refreshPreview();
    double size_ = 8, softness_ = 0, aspectRatio_ = 0, angle_ = 0, maxSize_ = 100;
};
using DBXRadialGradientBrushPtr = std::shared_ptr<ComQuenlarFxDBXRadialGradientBrush>;
