// The brush kinds: each paints strokes into the brush mask and changes the layer image under it.
#pragma once

#include "appkit/NSColor.h"
#include "paint/DBXBrushEffect.h"

class ComQuenlarFxDBXColorChangePreview;

// What every kind shares: the prototype, the refused plain initialiser and the one-step setters.
template <class Self>
class DBXBrushKind : public ComQuenlarFxDBXBrushMaskEffect {
public:
    static std::shared_ptr<Self> initWithBrush(const DBXBrushPtr& brush, const DBXPathPtr& path) {
        const std::string t = Self::kTitle;
        auto e = ComQuenlarFxDBXBrushEffect::initWithTitle<Self>(&t, brush, path);
        return e;
    }
    // The process-wide prototype the toolbar copies for every new stroke.
    static const std::shared_ptr<Self>& getDefault() {
        static const std::shared_ptr<Self> prototype = initWithBrush(nullptr, nullptr);
        return prototype;
    }
    std::string settingsNibName() const override { return Self::kNib; }
    // A control's action: one undo step named after the setting.
    void applySetting(const std::string& key, const fnd::Value& value, const char* undoName) {
        setValueForKey(value, key);
        if (fnd::UndoManager* u = undoManager()) u->setActionName(undoName);
    }
};

#define DBX_BRUSH_KIND(Name, Title, Nib)                                                                      \
    DBX_DECLARE_CLASS(Name, "ComQuenlarFxDBXBrushMaskEffect", "ComQuenlarFxDBXBrushEffect", "ComQuenlarFxDBXEffect", \
                      "ComQuenlarFxDBXContainer", "ComQuenlarFxDBXOutlineItem", "ComQuenlarFxDBXNode", "NSObject") \
    static constexpr const char* kTitle = Title;                                                            \
    static constexpr const char* kNib = Nib;                                                                \
    void encodeWithCoder(fnd::Coder& coder) const override;                                                 \
    void initWithCoder(fnd::Coder& coder) override;                                                         \
    CIImageRef _renderOutput(const CIImageRef& image, CMTime time, ComQuenlarFxDBXRenderContext* context,   \
                             const fnd::Dictionary& options) override;                                      \
                                                                                                            \
protected:                                                                                                  \
    bool getProperty(const std::string& key, fnd::Value& out) const override;                               \
    bool setProperty(const std::string& key, const fnd::Value& value) override;                             \
    void copyFieldsTo(ComQuenlarFxDBXNode& to) const override;                                              \
                                                                                                            \
public:

class ComQuenlarFxDBXColorEffect : public DBXBrushKind<ComQuenlarFxDBXColorEffect> {
public:
    DBX_BRUSH_KIND(ComQuenlarFxDBXColorEffect, "Color Brush", "DBXColorEffectSettings")
    NSColor::Ref brushColor = NSColor::redColor();
    double brushAlpha = 1.0;
    std::int64_t blendMode = 0;
    void willPresentSettingsView() override;
    void paramChangedInParentNode(const fnd::Value& newValue, const fnd::Value& oldValue, const std::string& keyPath,
                                  ComQuenlarFxDBXNode& parent) override;

protected:
    void settingsDidLoad(ComQuenlarFxDBXSettingsBinding& binding) override;
};

class ComQuenlarFxDBXBlurEffect : public DBXBrushKind<ComQuenlarFxDBXBlurEffect> {
public:
    DBX_BRUSH_KIND(ComQuenlarFxDBXBlurEffect, "Blur Brush", "DBXBlurEffectSettings")
    double blurRange = 4.0;
};

class ComQuenlarFxDBXSharpenEffect : public DBXBrushKind<ComQuenlarFxDBXSharpenEffect> {
public:
    DBX_BRUSH_KIND(ComQuenlarFxDBXSharpenEffect, "Sharpen Brush", "DBXSharpenEffectSettings")
    double sharpenStrength = 2.5;
};

// Changes no pixels itself: it cuts the brush effects before it in its layer through the mask chain.
class ComQuenlarFxDBXEraseEffect : public DBXBrushKind<ComQuenlarFxDBXEraseEffect> {
public:
    DBX_BRUSH_KIND(ComQuenlarFxDBXEraseEffect, "Erase", "DBXEraseEffectSettings")
    CIImageRef renderMask(const CIImageRef& mask, const CIImageRef& input, CMTime time,
                          ComQuenlarFxDBXRenderContext* context) override;
    double eraseStrength = 1.0;  // archived as a 32-bit float
};

class ComQuenlarFxDBXWarpEffect : public DBXBrushKind<ComQuenlarFxDBXWarpEffect> {
public:
    DBX_BRUSH_KIND(ComQuenlarFxDBXWarpEffect, "Warp Brush", "DBXWarpEffectSettings")
    // Only the press reaches the stroke: the mask is one footprint, the drag sets radius and direction.
    bool handleOSCEvent(const ComQuenlarFxDBXOSCEvent& event, CMTime time) override;
    double warpRadius = 0.0, warpDirection = 0.0;
    std::uint64_t warpGrading = 0;  // 0 linear, 1 harmonic
    NSPoint startPoint{};
};

class ComQuenlarFxDBXShrinkExpandEffect : public DBXBrushKind<ComQuenlarFxDBXShrinkExpandEffect> {
public:
    DBX_BRUSH_KIND(ComQuenlarFxDBXShrinkExpandEffect, "Shrink & Expand Brush", "DBXShrinkExpandEffect")
    DBXAnimationPtr getNewAnimationForKey(const std::string& key) override;
    std::optional<std::string> titleForKey(const std::string& key) override;
    bool allowCreateAnimationForKey(const std::string& key) override;
    std::uint64_t mode = 1;  // 1 shrink, 2 expand
    double overallStrength = 0.5, horizontalStrength = 1.0, verticalStrength = 1.0;
};

class ComQuenlarFxDBXCloneEffect : public DBXBrushKind<ComQuenlarFxDBXCloneEffect> {
public:
    DBX_BRUSH_KIND(ComQuenlarFxDBXCloneEffect, "Clone Brush", "DBXCloneEffectSettings")
    // An Option-press with the clone tool: the source point and the press that picked it.
    static void pickCloneSourcePointWithEvent(const ComQuenlarFxDBXOSCEvent& event);
    static std::optional<NSPoint> cloneSourcePoint();
    static void resetCloneSource();
    bool handleOSCEvent(const ComQuenlarFxDBXOSCEvent& event, CMTime time) override;
    // The fields show the source relative to the destination: −x and −y.
    void xSliderAction(double value);
    void ySliderAction(double value);
    NSPoint cloneOffset{50, 50};
};

class ComQuenlarFxDBXNoiseEffect : public DBXBrushKind<ComQuenlarFxDBXNoiseEffect> {
public:
    DBX_BRUSH_KIND(ComQuenlarFxDBXNoiseEffect, "Add Noise", "DBXNoiseEffectSettings")
    static CIImageRef composeImage(const CIImageRef& input, const CIImageRef& noise, double noiseStrength,
                                   double colorStrength);
    // The grain offset of a time value: exact remainders of v·3429725 mod 1234567 and v·18735398 mod
    // 412862, with the sign of v, for every 64-bit v.
    static std::pair<double, double> noiseOffsets(std::int64_t value);
    double noiseStrength = 0.5, colorStrength = 0.5, spatialScale = 1.0;
    bool animate = true;
};

class ComQuenlarFxDBXColorChangeEffect : public DBXBrushKind<ComQuenlarFxDBXColorChangeEffect> {
public:
    DBX_BRUSH_KIND(ComQuenlarFxDBXColorChangeEffect, "Change Color Brush", "DBXColorChangeEffectSettings")
    static NSColor::Ref defaultSourceColor() { return NSColor::darkGrayColor(); }
    CIImageRef getOutImageWithInputImage(const CIImageRef& input, CMTime time) const;
    NSColor::Ref getOutColorFromSourceColor(const NSColor::Ref& color) const;
    double hue = 0.0, sat = 1.0, gamma = 1.0;
    NSColor::Ref previewSourceColor = defaultSourceColor();
    void updateUIWithValue(const fnd::Value& value, const std::string& keyPath) override;
    ComQuenlarFxDBXColorChangePreview* swatch() const;

protected:
    void settingsDidLoad(ComQuenlarFxDBXSettingsBinding& binding) override;
    void refreshSwatch();
};

// Drags colour along each stroke: shifted copies of the image under each dab, accumulated dab by dab.
class ComQuenlarFxDBXSmearEffect : public ComQuenlarFxDBXBrushEffect, public ComQuenlarFxDBXCIRendererDelegate {
public:
    DBX_DECLARE_CLASS(ComQuenlarFxDBXSmearEffect, "ComQuenlarFxDBXBrushEffect", "ComQuenlarFxDBXEffect",
                      "ComQuenlarFxDBXContainer", "ComQuenlarFxDBXOutlineItem", "ComQuenlarFxDBXNode", "NSObject")
    static constexpr const char* kTitle = "Smear Brush";
    static std::shared_ptr<ComQuenlarFxDBXSmearEffect> initWithBrush(const DBXBrushPtr& brush, const DBXPathPtr& path) {
        const std::string t = kTitle;
        return ComQuenlarFxDBXBrushEffect::initWithTitle<ComQuenlarFxDBXSmearEffect>(&t, brush, path);
    }
    static const std::shared_ptr<ComQuenlarFxDBXSmearEffect>& getDefault();
    std::string settingsNibName() const override { return "DBXSmearEffectSettings"; }
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;
    CIImageRef _renderOutput(const CIImageRef& image, CMTime time, ComQuenlarFxDBXRenderContext* context,
                             const fnd::Dictionary& options) override;
    CIImageRef smearImage(const CIImageRef& input, const std::vector<DBXPathPtr>& paths, const ComQuenlarFxDBXBrush* brush,
                          CMTime time, ComQuenlarFxDBXRenderContext* context);
    CIImageRef composeImage(const CIImageRef& image, const CIImageRef& background, const CIDictionary& userInfo) override;
    void releaseResources() override;
    double smearStrength = 10.0;
    DBXTexturePtr outImageTex;

protected:
    bool getProperty(const std::string& key, fnd::Value& out) const override;
    bool setProperty(const std::string& key, const fnd::Value& value) override;
    void copyFieldsTo(ComQuenlarFxDBXNode& to) const override;
};

// Fills the painted area from its border and blends the fill in under the mask.
class ComQuenlarFxDBXHealEffect : public DBXBrushKind<ComQuenlarFxDBXHealEffect> {
public:
    DBX_BRUSH_KIND(ComQuenlarFxDBXHealEffect, "Heal Brush", "DBXHealEffectSettings")
    // The image with the mask as a hole, grown inwards from its border until the hole is full.
    static CIImageRef fill1Image(const CIImageRef& image, const CIImageRef& mask, ComQuenlarFxDBXRenderContext* context);
    void releaseResources() override;
    std::uint64_t healMethod = 1;
    double smoothRange = 0.0;
    DBXTexturePtr outImageTex;
};

// Registers the brushes and brush effects with the document archive.
void registerBrushDocumentClasses();
