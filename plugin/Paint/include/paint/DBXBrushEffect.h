// Brush effects: a document node with one brush and the strokes painted with it. The brush-mask
// effect renders every enabled stroke as soft dabs into one coverage texture, cached, and extended dab
// by dab while a stroke is being drawn; the brush kinds apply their image operation through it.
#pragma once

#include "paint/DBXBrush.h"
#include "paint/DBXCIRenderer.h"
#include "paint/DBXContainer.h"
#include "paint/DBXOSCEvent.h"
#include "paint/DBXPath.h"

// Maps an image through a document transform (exact for affine transforms; projective ones by their
// affine approximation at the image's centre).
CIImageRef DBXTransformImage(const CIImageRef& image, const ComQuenlarFxHGTransform* transform);

class ComQuenlarFxDBXBrushEffect : public ComQuenlarFxDBXEffect {
public:
    DBX_DECLARE_CLASS(ComQuenlarFxDBXBrushEffect, "ComQuenlarFxDBXEffect", "ComQuenlarFxDBXContainer",
                      "ComQuenlarFxDBXOutlineItem", "ComQuenlarFxDBXNode", "NSObject")

    template <class T = ComQuenlarFxDBXBrushEffect>
    static std::shared_ptr<T> initWithTitle(const std::string* title, const DBXBrushPtr& brush, const DBXPathPtr& path) {
        DBXNodeArray children;
        if (path) children.push_back(path);
        auto e = ComQuenlarFxDBXContainer::initWithTitle<T>(title, children);
        if (e) e->setBrush(brush);
        return e;
    }
    // Refused: an effect needs its brush ("Not allowed").
    static std::shared_ptr<ComQuenlarFxDBXBrushEffect> initWithTitle(const std::string* title);

    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

    DBXBrushPtr brush() const;
    DBXBrushPtr currentBrush() const { return brush(); }
    void setBrush(const DBXBrushPtr& brush);
    // Undoable ("change Brush"); ignored without a brush.
    void applyBrush(const DBXBrushPtr& brush);
    std::vector<DBXPathPtr> paths() const;
    void setPaths(const std::vector<DBXPathPtr>& paths);

    bool isExpandable() const override { return true; }
    bool doesAcceptNode(const ComQuenlarFxDBXNode& node, const fnd::Dictionary& options) override;
    bool pasteNodes(const DBXNodeArray& nodes) override;

    DBXFreeDrawPathPtr currentCreatingPath() const;
    void setCurrentCreatingPath(const DBXFreeDrawPathPtr& p);
    NSPoint currentPoint() const;
    void setCurrentPoint(NSPoint p);

    // Stroke creation from a brush tool's drag (the effect under construction).
    using ComQuenlarFxDBXOutlineItem::handleOSCEvent;
    virtual bool handleOSCEvent(const ComQuenlarFxDBXOSCEvent& event, CMTime time);

    // The box of all enabled strokes widened by the brush, in image space; none without strokes.
    NSBezierPath::Ref outlinePathAtTime(CMTime time) override;
    // The brush settings place of the effect's settings view shows exactly the brush's settings view.
    void adjustBrushSettingsView();

protected:
    void settingsDidLoad(ComQuenlarFxDBXSettingsBinding& binding) override;
    bool getProperty(const std::string& key, fnd::Value& out) const override;
    bool setProperty(const std::string& key, const fnd::Value& value) override;
    void copyFieldsTo(ComQuenlarFxDBXNode& to) const override;

private:
    DBXBrushPtr brush_;
    DBXFreeDrawPathPtr currentCreatingPath_;
    NSPoint currentPoint_{};
};
using DBXBrushEffectPtr = std::shared_ptr<ComQuenlarFxDBXBrushEffect>;

class ComQuenlarFxDBXBrushMaskEffect : public ComQuenlarFxDBXBrushEffect {
public:
    DBX_DECLARE_CLASS(ComQuenlarFxDBXBrushMaskEffect, "ComQuenlarFxDBXBrushEffect", "ComQuenlarFxDBXEffect",
                      "ComQuenlarFxDBXContainer", "ComQuenlarFxDBXOutlineItem", "ComQuenlarFxDBXNode", "NSObject")

    // The brush mask times the erase complement of later siblings, in image space; none without a mask.
    CIImageRef getMaskWithInputImage(const CIImageRef& input, CMTime time, const fnd::Dictionary& options,
                                     ComQuenlarFxDBXRenderContext* context);
    CIImageRef getInputMaskWithInputImage(const CIImageRef& input, CMTime time, const fnd::Dictionary& options,
                                          ComQuenlarFxDBXRenderContext* context) override;
    virtual bool applyFullSizeWithNoMask() const { return false; }
    CIImageRef getBrushMaskAtTime(CMTime time, ComQuenlarFxDBXRenderContext* context);
    DBXTexturePtr renderBrushMaskWithContext(ComQuenlarFxDBXRenderContext* context, CMTime time);
    // Adds a stroke's dabs (maximum composition); a progressive walk goes on from where it stopped.
    static void renderPath(ComQuenlarFxDBXPath* path, CMTime time, const ComQuenlarFxDBXBrush* brush,
                           ComQuenlarFxDBXCIRenderer* renderer, bool progressive);
    DBXCIRendererPtr getBrushMaskRendererWithContext(ComQuenlarFxDBXRenderContext* context);

    const DBXTexturePtr& cachedBrushMask() const { return cachedBrushMask_; }
    // The previous texture goes at once: images made from a texture hold their own pixels.
    void setCachedBrushMask(DBXTexturePtr mask) { cachedBrushMask_ = std::move(mask); }
    const DBXCIRendererPtr& brushMaskRenderer() const { return brushMaskRenderer_; }
    void setBrushMaskRenderer(DBXCIRendererPtr r) { brushMaskRenderer_ = std::move(r); }

    bool handleOSCEvent(const ComQuenlarFxDBXOSCEvent& event, CMTime time) override;
    void nodeChanged(ComQuenlarFxDBXNode& node, const std::string& key, const fnd::Value& newValue,
                     const fnd::Value& oldValue) override;
    void releaseResources() override;

protected:
    void dropMask();

private:
    DBXTexturePtr cachedBrushMask_;
    DBXCIRendererPtr brushMaskRenderer_;
};
using DBXBrushMaskEffectPtr = std::shared_ptr<ComQuenlarFxDBXBrushMaskEffect>;
