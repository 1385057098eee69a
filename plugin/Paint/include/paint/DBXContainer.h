// Containers give the document its shape and render order: each child draws over the image the
// previous ones produced. Layers add a blend mode and the masks by which a later eraser cuts what was
// painted before it; the root numbers layers and links the document to the paint parameter; effects
// are the leaves of the render chain.
#pragma once

#include "paint/DBXOutlineItem.h"

class ComQuenlarFxDBXContainer : public ComQuenlarFxDBXOutlineItem,
                                 public ComQuenlarFxDBXNodeOwner,
                                 public ComQuenlarFxDBXRenderApi {
public:
    DBX_DECLARE_CLASS(ComQuenlarFxDBXContainer, "ComQuenlarFxDBXOutlineItem", "ComQuenlarFxDBXNode", "NSObject")

    // A container with the given children, each first released from its old owner.
    template <class T = ComQuenlarFxDBXContainer>
    static std::shared_ptr<T> initWithTitle(const std::string* title, const DBXNodeArray& children = {}) {
        auto c = ComQuenlarFxDBXOutlineItem::initWithTitle<T>(title);
        if (c) c->adoptChildren(children);
        return c;
    }

    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

    // Child edits: each is one undoable change of "children". Misuse is logged and changes nothing.
    void replaceChild(const DBXNodePtr& oldChild, const DBXNodePtr& newChild);
    void appendChildren(const DBXNodeArray* children);
    void insertChildren(const DBXNodeArray* children, const DBXNodePtr& afterChild);
    void removeChildren(const DBXNodeArray* children);
    void moveChildren(const DBXNodeArray& children, const DBXNodePtr& afterChild);
    // The setter the edits end in (not undoable by itself): owners follow the new list.
    void setChildren(const DBXNodeArray& children);
    DBXNodeArray children() const;

    std::size_t childrenCount() const override;
    DBXNodePtr childAtIndex(long index) const override;
    DBXNodeArray selectedChildren() const override;
    bool isExpandable() const override { return true; }
    bool isExpanded() const override { return expanded_; }
    void setExpanded(bool on) override;
    virtual DBXNodeArray hitableNodes() const { return children(); }

    void paramChanged(const fnd::Value& newValue, const fnd::Value& oldValue, const std::string& keyPath) override;
    void paramChangedInParentNode(const fnd::Value& newValue, const fnd::Value& oldValue, const std::string& keyPath,
                                  ComQuenlarFxDBXNode& parent) override;
    void releaseResources() override;
    void playerTimeChanged(CMTime time) override;
    bool allowCreateAnimationForKey(const std::string& key) override;

    // Owner protocol.
    ComQuenlarFxDBXNodeControllerApi* controller() const override { return ComQuenlarFxDBXNode::controller(); }
    DBXNodePtr rootNode() override { return ComQuenlarFxDBXNode::rootNode(); }
    std::shared_ptr<ComQuenlarFxDBXLayer> layer() override { return ComQuenlarFxDBXNode::layer(); }
    std::int64_t getBlendMode() override;
    HGTransformPtr totalTransformAtTime(CMTime time) override { return ComQuenlarFxDBXOutlineItem::totalTransformAtTime(time); }
    HGTransformPtr parentTransformAtTime(CMTime time) override {
        return ComQuenlarFxDBXOutlineItem::parentTransformAtTime(time);
    }
    bool isOverallEnabled() const override { return ComQuenlarFxDBXOutlineItem::isOverallEnabled(); }
    // Empty when disabled; else the union of the enabled rendering children's outlines (none when none adds one).
    NSBezierPath::Ref outlinePathAtTime(CMTime time) override;
    // The closed path through handles 2, 4, 5 and 3: the item's transformed bounds.
    NSBezierPath::Ref outlinePathBoundsAtTime(CMTime time) override;
    DBXNodeArray intersectingNodesWithBounds(const NSRect& bounds, CMTime time) override;
    // Children's parts before the container's own, the topmost (last) child first.
    std::vector<DBXHitPartInfoPtr> hitPartsWithEvent(const ComQuenlarFxDBXOSCEvent& event, CMTime time) override;
    void nodeChanged(ComQuenlarFxDBXNode& node, const std::string& key, const fnd::Value& newValue,
                     const fnd::Value& oldValue) override {
        ComQuenlarFxDBXNode::nodeChanged(node, key, newValue, oldValue);
    }
    fnd::UndoManager* undoManager() override { return ComQuenlarFxDBXNode::undoManager(); }
    void setNeedsRender() override;
    ComQuenlarFxDBXVideoSource* videoSource() override;
    CIImageRef maskForNode(ComQuenlarFxDBXNode& node, const CIImageRef& input, CMTime time,
                           ComQuenlarFxDBXRenderContext* context) override {
        return nullptr;
    }

    // Masks of brush effects.
    virtual CIImageRef getInputMaskWithInputImage(const CIImageRef& input, CMTime time, const fnd::Dictionary& options,
                                                  ComQuenlarFxDBXRenderContext* context) {
        return nullptr;
    }
    // The inverse of the owner's mask for this node, or none when the owner gives none.
    CIImageRef getOutputMaskWithInputImage(const CIImageRef& input, CMTime time, const fnd::Dictionary& options,
                                           ComQuenlarFxDBXRenderContext* context);

    // Render chains over the enabled children that render.
    CIImageRef renderOutput(const CIImageRef& image, CMTime time, ComQuenlarFxDBXRenderContext* context,
                            const fnd::Dictionary& options) override;
    CIImageRef renderMask(const CIImageRef& mask, const CIImageRef& input, CMTime time,
                          ComQuenlarFxDBXRenderContext* context) override;

protected:
    bool getProperty(const std::string& key, fnd::Value& out) const override;
    bool setProperty(const std::string& key, const fnd::Value& value) override;
    void copyFieldsTo(ComQuenlarFxDBXNode& to) const override;
    void adoptChildren(const DBXNodeArray& children);
    void commitChildren(const DBXNodeArray& children);

private:
    bool expanded_ = false;
    DBXNodeArray children_;
};
using DBXContainerPtr = std::shared_ptr<ComQuenlarFxDBXContainer>;

class ComQuenlarFxDBXLayer : public ComQuenlarFxDBXContainer {
public:
    DBX_DECLARE_CLASS(ComQuenlarFxDBXLayer, "ComQuenlarFxDBXContainer", "ComQuenlarFxDBXOutlineItem",
                      "ComQuenlarFxDBXNode", "NSObject")
    std::string settingsNibName() const override { return "DBXLayerSettings"; }
    // A new trackable layer titled "Layer %02d" (or "Layer" for numbers below 1).
    static std::shared_ptr<ComQuenlarFxDBXLayer> getNewDefaultLayerWithNumber(std::int64_t number);

    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

    std::int64_t blendMode() const { return blendMode_; }
    bool isTitleEditable() const override { return true; }
    bool doesAcceptNode(const ComQuenlarFxDBXNode& node, const fnd::Dictionary& options) override;
    bool pasteNodes(const DBXNodeArray& nodes) override;
    // Own mode when not 0, else the owner's.
    std::int64_t getBlendMode() override;
    CIImageRef maskForNode(ComQuenlarFxDBXNode& node, const CIImageRef& input, CMTime time,
                           ComQuenlarFxDBXRenderContext* context) override;
    // The blend-mode pop-up's "inherited" item names the owner's mode before it is shown.
    void willPresentSettingsView() override;
    void paramChangedInParentNode(const fnd::Value& newValue, const fnd::Value& oldValue, const std::string& keyPath,
                                  ComQuenlarFxDBXNode& parent) override;

protected:
    bool getProperty(const std::string& key, fnd::Value& out) const override;
    bool setProperty(const std::string& key, const fnd::Value& value) override;
    void copyFieldsTo(ComQuenlarFxDBXNode& to) const override;
    void settingsDidLoad(ComQuenlarFxDBXSettingsBinding& binding) override;

private:
    std::int64_t blendMode_ = 0;
};
using DBXLayerPtr = std::shared_ptr<ComQuenlarFxDBXLayer>;

class ComQuenlarFxDBXMotionTracker;

// A layer that owns a tracker node and appends the node's transform for the time to its parent
// transform, so every stroke of the layer follows the track (the tracker nodes implement it).
class ComQuenlarFxDBXTrackableLayer : public ComQuenlarFxDBXLayer {
public:
    DBX_DECLARE_CLASS(ComQuenlarFxDBXTrackableLayer, "ComQuenlarFxDBXLayer", "ComQuenlarFxDBXContainer",
                      "ComQuenlarFxDBXOutlineItem", "ComQuenlarFxDBXNode", "NSObject")
    ~ComQuenlarFxDBXTrackableLayer() override;
    std::string settingsNibName() const override { return "DBXTrackableLayerSettings"; }
    // A new layer with a new planar tracker node.
    static std::shared_ptr<ComQuenlarFxDBXTrackableLayer> initWithTitle(const std::string* title,
                                                                        const DBXNodeArray& children = {});
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

    const std::shared_ptr<ComQuenlarFxDBXMotionTracker>& tracker() const { return tracker_; }
    // The old node loses its owner; the layer owns the new one.
    void setTracker(std::shared_ptr<ComQuenlarFxDBXMotionTracker> tracker);

    HGTransformPtr parentTransformAtTime(CMTime time) override;
    DBXNodeArray hitableNodes() const override;
    void drawOSC(ComQuenlarFxDBXOSCDrawingApi& canvas, CMTime time, const DBXNodeArray& selection,
                 const fnd::Dictionary& options) override;
    void releaseResources() override;

protected:
    void copyFieldsTo(ComQuenlarFxDBXNode& to) const override;
    // The tracker's settings sit in the layer's settings, below the blend mode.
    void settingsDidLoad(ComQuenlarFxDBXSettingsBinding& binding) override;

private:
    std::shared_ptr<ComQuenlarFxDBXMotionTracker> tracker_;
};

class ComQuenlarFxDBXRoot : public ComQuenlarFxDBXLayer {
public:
    DBX_DECLARE_CLASS(ComQuenlarFxDBXRoot, "ComQuenlarFxDBXLayer", "ComQuenlarFxDBXContainer",
                      "ComQuenlarFxDBXOutlineItem", "ComQuenlarFxDBXNode", "NSObject")
    ~ComQuenlarFxDBXRoot() override;

    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

    // Answers the next layer number and raises it (archived, not undoable).
    std::int64_t newLayerNumber();
    std::int64_t maxLayerNumber() const { return maxLayerNumber_; }

    std::shared_ptr<ComQuenlarFxDBXLayer> layer() override { return nullptr; }
    DBXNodePtr rootNode() override;
    std::int64_t getBlendMode() override { return 1; }
    bool isExpanded() const override { return true; }
    bool isOverallEnabled() const override { return true; }
    bool doesAcceptNode(const ComQuenlarFxDBXNode& node, const fnd::Dictionary& options) override;
    NSBezierPath::Ref outlinePathAtTime(CMTime time) override { return nullptr; }
    NSBezierPath::Ref outlinePathBoundsAtTime(CMTime time) override { return nullptr; }
    // Document units to image pixels: the video source's spatial scale.
    HGTransformPtr totalTransformAtTime(CMTime time) override;
    HGTransformPtr parentTransformAtTime(CMTime time) override { return ComQuenlarFxHGTransform::transform(); }
    void setNeedsRender() override;
    void nodeChanged(ComQuenlarFxDBXNode& node, const std::string& key, const fnd::Value& newValue,
                     const fnd::Value& oldValue) override;
    fnd::UndoManager* undoManager() override;
    ComQuenlarFxDBXVideoSource* videoSource() override { return paramController_; }
    ComQuenlarFxDBXDocumentHost* paramController() const { return paramController_; }
    void setParamController(ComQuenlarFxDBXDocumentHost* c) { paramController_ = c; }

protected:
    bool getProperty(const std::string& key, fnd::Value& out) const override;
    void copyFieldsTo(ComQuenlarFxDBXNode& to) const override;

private:
    std::int64_t maxLayerNumber_ = 1;
    ComQuenlarFxDBXDocumentHost* paramController_ = nullptr;
};
using DBXRootPtr = std::shared_ptr<ComQuenlarFxDBXRoot>;

class ComQuenlarFxDBXEffect : public ComQuenlarFxDBXContainer {
public:
    DBX_DECLARE_CLASS(ComQuenlarFxDBXEffect, "ComQuenlarFxDBXContainer", "ComQuenlarFxDBXOutlineItem",
                      "ComQuenlarFxDBXNode", "NSObject")
    bool isExpandable() const override { return false; }
    // An empty path (effects with strokes answer their strokes' outline); the bounds are the outline.
    NSBezierPath::Ref outlinePathAtTime(CMTime time) override { return NSBezierPath::bezierPath(); }
    NSBezierPath::Ref outlinePathBoundsAtTime(CMTime time) override { return outlinePathAtTime(time); }
    // The effect itself when enabled and its outline's bounds meet the rectangle.
    DBXNodeArray intersectingNodesWithBounds(const NSRect& bounds, CMTime time) override;
    // Gate: a node not listed in the "dbx.render.onlyThese" option passes its input through.
    CIImageRef renderOutput(const CIImageRef& image, CMTime time, ComQuenlarFxDBXRenderContext* context,
                            const fnd::Dictionary& options) override;
    virtual CIImageRef _renderOutput(const CIImageRef& image, CMTime time, ComQuenlarFxDBXRenderContext* context,
                                     const fnd::Dictionary& options) {
        return image;
    }
    CIImageRef renderMask(const CIImageRef& mask, const CIImageRef& input, CMTime time,
                          ComQuenlarFxDBXRenderContext* context) override {
        return mask;
    }
};
