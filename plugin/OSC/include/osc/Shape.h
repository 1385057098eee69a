// Shapes of the mask editor as on-screen-control items: an outline in shape space (canvas minus the
// canvas origin, divided by the canvas height) under a keyframed user transform, with handles.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSBezierPath.h"
#include "appkit/NSImage.h"
#include "appkit/NSMenu.h"
#include "foundation/value.h"
#include "osc/HGTransform.h"
#include "osc/OSC.h"
#include "rendering/ImageTexture.h"

// An 8-bit coverage image, rows bottom first.
struct ShapeMask {
    int width = 0, height = 0;
    std::vector<std::uint8_t> alpha;
    std::uint8_t at(int x, int y) const { return alpha[static_cast<size_t>(y) * width + x]; }
};

class ComQuenlarFxShape;

// What a shape asks of the document it is attached to (the mask editor's shape manager).
class ComQuenlarFxShapeDelegate {
public:
    virtual ~ComQuenlarFxShapeDelegate();
    virtual std::int64_t newUniqueIdentifier() = 0;
    // Whether an attached shape other than `except` has the identifier.
    virtual bool identifierInUse(std::int64_t identifier, const ComQuenlarFxShape* except) const = 0;
    virtual void setDirty() = 0;
    virtual void spatialPropertiesChangedForShape(ComQuenlarFxShape* shape) = 0;
    // The transform that carries the shape's outline (tracking, a surface); null for none.
    virtual HGTransformPtr externalTransformForShape(const ComQuenlarFxShape* shape, double frame) = 0;
    // The editor mode whose shapes are on the canvas; none for a document without modes.
    virtual std::optional<std::string> currentShapeMode() const { return std::nullopt; }
    // Runs the action at the effect's next parameter change, where parameter writes are allowed; a
    // document without an effect drops it.
    virtual void performAtParameterChange(std::function<void()> action) { (void)action; }
    // The mask parameters follow a shape with a user transform in the current mode, and let go of it.
    virtual void enableMaskParameters(const std::shared_ptr<ComQuenlarFxShape>& shape) { (void)shape; }
    virtual void disableMaskParameters() {}
};

// What a shape shows inside its outline (the text of a layer shape).
class ComQuenlarFxShapeContentProvider : public fnd::Object {
public:
    ~ComQuenlarFxShapeContentProvider() override;
    // Draws the content into the focused image, filling `rect`.
    virtual void drawInRect(const NSRect& rect, double frame) const = 0;
    // Opens the content's editor; false when there is none.
    virtual bool openTextEditor() { return false; }
};
using ShapeContentProviderPtr = std::shared_ptr<ComQuenlarFxShapeContentProvider>;

// Text drawn centred in the shape. The properties are "text", "fontName", "fontSize" and "textColor"
// (red, green, blue, alpha); what is missing takes the default.
class ComQuenlarFxShapeText : public ComQuenlarFxShapeContentProvider {
public:
    static std::shared_ptr<ComQuenlarFxShapeText> initWithProperties(const fnd::Dictionary* properties);
    static fnd::Dictionary defaultProperties();
    const fnd::Dictionary& properties() const { return properties_; }
    void setProperties(const fnd::Dictionary& p);
    std::string text() const;
    void drawInRect(const NSRect& rect, double frame) const override;
    // The text editor lives with the editor's windows, which install it here.
    using Editor = std::function<void(ComQuenlarFxShapeText&)>;
    static void setTextEditor(Editor editor);
    bool openTextEditor() override;
    std::string className() const override { return "ComQuenlarFxShapeText"; }

private:
    fnd::Dictionary properties_;
};

// Shared images of Bézier handles; they answer size and drawWithBounds.
using HandleTexturePtr = std::shared_ptr<ComQuenlarFxImageTexture>;

struct ShapeHandle {
    std::int32_t part;  // the shape's own part number
    NSPoint point;      // shape space
};

class ComQuenlarFxShape : public ComQuenlarFxOSCItem, public fnd::Object {
public:
    // Own parts: 1 the body; handles from 16 on.
    static constexpr std::int32_t kBodyPart = 1;

    ComQuenlarFxShape();
    ~ComQuenlarFxShape() override;

    std::int64_t identifier() const { return identifier_; }
    void setIdentifier(std::int64_t id) { identifier_ = id; }
    const std::string& mode() const { return mode_; }
    void setMode(const std::string& m) { mode_ = m; }
    std::int64_t version() const { return version_; }
    void setVersion(std::int64_t v) { version_ = v; }
    const fnd::Dictionary& features() const { return features_; }
    void setFeatures(const fnd::Dictionary& f) { features_ = f; }
    bool hasFeature(const std::string& feature) const;
    bool isSelected() const { return selected_; }
    void setSelected(bool s) { selected_ = s; }

    // Attaching gives a shape without identifier (-1), or with one another shape of the document
    // holds, a new identifier; changes of an attached shape mark the document dirty. A shape with
    // "featureUserTransform" in the document's current mode has the effect enable the mask
    // parameters for it on attaching and disable them on detaching.
    void setShapeManager(ComQuenlarFxShapeDelegate* manager);
    void removeFromShapeManager(ComQuenlarFxShapeDelegate* manager);
    ComQuenlarFxShapeDelegate* shapeManager() const { return manager_; }
    // The hover text for an own part; none in the base shape.
    virtual std::string infoForActivePart(std::int32_t) const { return {}; }
    // Items the shape puts into the canvas context menu ahead of the document's; none in the base shape.
    virtual void populateContextMenu(NSMenu&, std::uint32_t /*modifiers*/, std::int32_t /*part*/, FxTime) {}
    // The document's broadcast of global properties; shapes that care override it.
    virtual void globalPropertyChanged(const fnd::Dictionary&) {}
    // The document's transform for the shape (identity when detached), and the user transform
    // followed by it.
    HGTransformPtr externalTransformAtTime(double frame) const;
    HGTransformPtr totalTransformAtTime(double frame) const;

    // Own part k is the on-screen part partBase + k; the document gives each shape its own range.
    void setPartBase(std::int32_t base) { partBase_ = base; }
    std::int32_t partBase() const { return partBase_; }
    // The canvas rectangle that shape space is measured against.
    void setCanvasBounds(const NSRect& r) { canvasBounds_ = r; }
    const NSRect& canvasBounds() const { return canvasBounds_; }

    // The outline in shape space before the user transform; empty in the base shape.
    virtual NSBezierPath::Ref shapePathAtTime(double frame) const;
    virtual std::vector<ShapeHandle> handlesAtTime(double frame) const;
    // Moves an own handle to a shape-space point; false when the part is not a handle.
    virtual bool moveHandle(std::int32_t part, NSPoint shapePoint, double frame);
    // Adds the nodes whose canvas points lie in the rectangle to the node selection (a press clears
    // it with unselectAllNodes unless it extends it); nothing in shapes without nodes.
    virtual void selectNodesInRect(const NSRect& canvasRect, double frame) { (void)canvasRect, (void)frame; }

    void setShapeContentProviders(std::vector<ShapeContentProviderPtr> providers) { providers_ = std::move(providers); }
    const std::vector<ShapeContentProviderPtr>& shapeContentProviders() const { return providers_; }
    // Opens the editor of the first provider that has one; false, logged, when none does.
    bool openTextEditor();
    // The shape at that size: its bounds fill the image, the inside white over transparent, with the
    // content drawn over it. None, logged, for an empty or non-finite size or an empty shape.
    NSImage::Ref imageWithSize(NSSize size, double frame) const;

    // A shape from a property dictionary (a shape file): "mode", "features" and "version" here, the
    // geometry in the subclasses under their archive keys. False, logged, for properties that make
    // no shape.
    virtual bool initWithDefaultProperties(const fnd::Dictionary& properties);
    // Keys the user transform where tracking starts, so the placement there holds.
    void startedTrackingAtTime(double frame);
    // Binds the shape to the document's transformation parameters again (after a paste): attaches
    // it when needed and has the mask parameters follow it as attaching does.
    void resetupTransformationParametersWithShapeManager(ComQuenlarFxShapeDelegate* manager);

    // The outline under the total transform, converted into the bounds.
    NSBezierPath::Ref pathWithBounds(const NSRect& bounds, double frame) const;
    NSRect boundsAtTime(double frame) const;  // shape space, after the user transform
    // The input with the filled shape composited over it; the mask covers `bounds`.
    ShapeMask getMaskWithInputMask(const ShapeMask& input, const NSRect& bounds, double frame) const;

    // Keyframes of the user transform. Without keyframing a change replaces the one static transform.
    bool isKeyFraming() const { return keyFraming_; }
    void setKeyFraming(bool k) { keyFraming_ = k; }
    HGTransformPtr userTransformAtTime(double frame, bool* isKeyframe = nullptr) const;
    void setUserTransform(const ComQuenlarFxHGTransform& t, double frame);
    bool hasKeyframes() const { return !keys_.empty(); }
    std::optional<double> previousKeyFrameTime(double frame) const;
    std::optional<double> nextKeyFrameTime(double frame) const;
    void removeKeyFrameAtTime(double frame) { keys_.erase(frame); }
    void removeAllKeyFrames() { keys_.clear(); }

    // Keyed archive: identity, features, selection and the user-transform keyframes under
    // "propUserTransformKeyframes" (an array of {"time", "transform"}).
    std::string className() const override { return "ComQuenlarFxShape"; }
    std::vector<std::string> classHierarchy() const override { return {"ComQuenlarFxShape", "NSObject"}; }
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;
    std::shared_ptr<fnd::Object> copy() const override;
    // Archives the shape into the process pasteboard as "pbTypeShape"; false when it does not encode.
    bool copyToPasteBoard() const;
    // The classes a shape archive holds, for unarchivers.
    static void registerArchiveClasses();

    // Item protocol.
    ComQuenlarFxOSCItem* itemForPart(std::int32_t part, std::uint32_t modifiers) override;
    void drawWithActivePart(std::int32_t activePart, FxTime time) override;
    bool mouseDown(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) override;
    bool mouseDragged(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) override;
    bool mouseUp(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) override;

    void drawOutlineForSelectionWithPart(std::int32_t activePart, double frame) const;
    void drawHandlesForSelectionWithPart(std::int32_t activePart, double frame) const;
    void drawOutlineForRenderingWithPart(std::int32_t activePart, double frame) const;
    virtual void drawHandlesForRenderingWithPart(std::int32_t activePart, double frame) const;

    // The configuration nodes of the shape transformation parameters: "Position" 5030, "Scale X" 5031,
    // "Scale Y" 5032, "Rotation" 5033, "Anchor" 5034 and "Roundness" 5035 (points for 5030, 5034 and
    // 5035, single values for the others), at the identity placement.
    static fnd::Array transformationParameters();

    // Canvas points to shape space in place, (p − origin) / height; nothing for an empty bounds.
    static void convertShapePoints(NSPoint* points, long count, const NSRect& fromBounds);
    // And back, p × height + origin.
    static void convertShapePointsToBounds(NSPoint* points, long count, const NSRect& toBounds);
    // The scale by the bounds height followed by the translation by the bounds origin.
    static HGTransformPtr transformToBounds(const NSRect& bounds);
    // Draws the four corners as one primitive of the GL mode (line loop, polygon).
    static void drawRect(unsigned mode, const NSRect& r);

protected:
    void copyStateTo(ComQuenlarFxShape& other) const;

private:
    double frameOf(FxTime time) const;
    NSPoint canvasToShape(NSPoint canvas, double frame) const;

    void changed();
    void queueMaskParameters();

    ComQuenlarFxShapeDelegate* manager_ = nullptr;
    std::int64_t identifier_ = -1;
    std::string mode_;
    std::int64_t version_ = 1;
    fnd::Dictionary features_;
    bool selected_ = false;
    std::int32_t partBase_ = osc_parts::kShapesBegin;
    NSRect canvasBounds_{{0, 0}, {1, 1}};
    bool keyFraming_ = false;
    std::map<double, HGTransformPtr> keys_;
    std::vector<ShapeContentProviderPtr> providers_;
    // The drag in progress.
    std::int32_t dragPart_ = 0;
    NSPoint dragStart_{};
    HGTransformPtr transformAtPress_;
};

// One node of a Bézier outline: the point and its two control offsets.
struct BezierRecord {
    NSPoint point, incoming, outgoing;
};

class ComQuenlarFxBezierShape : public ComQuenlarFxShape {
public:
    // Node options: 1 linear, 2 curve, for the point, the incoming and the outgoing handle.
    // None, logged, for fewer than 3 points or a non-finite coordinate.
    static std::shared_ptr<ComQuenlarFxBezierShape> initWithPoints(const std::vector<BezierRecord>& records,
                                                                   const int bezierOptions[3], double frame);
    bool setPoints(const std::vector<BezierRecord>& records, const int bezierOptions[3], double frame);
    const std::vector<BezierRecord>& nodes() const { return nodes_; }
    // Node i is part 16 + 4i, its incoming handle 16 + 4i + 1, its outgoing one 16 + 4i + 2.
    static std::int32_t partForNode(size_t i) { return 16 + 4 * std::int32_t(i); }

    NSBezierPath::Ref shapePathAtTime(double frame) const override;
    std::vector<ShapeHandle> handlesAtTime(double frame) const override;
    bool moveHandle(std::int32_t part, NSPoint shapePoint, double frame) override;

    std::string className() const override { return "ComQuenlarFxBezierShape"; }
    std::vector<std::string> classHierarchy() const override {
        return {"ComQuenlarFxBezierShape", "ComQuenlarFxShape", "NSObject"};
    }
    // Adds "points" (six doubles per node) and "bezierOptions"; a stored list of fewer than three
    // nodes or with non-finite values is refused and leaves the shape without nodes.
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;
    // "points" (six numbers per node, or the archive's data) and "bezierOptions".
    bool initWithDefaultProperties(const fnd::Dictionary& properties) override;
    std::shared_ptr<fnd::Object> copy() const override;

    // The points, taken cyclically, that stand out from the line through their neighbours by more than
    // the tolerance times the neighbours' distance, with zero offsets; fewer than 3 come back unchanged.
    static std::vector<BezierRecord> smoothPoints(const std::vector<BezierRecord>& records, double tolerance);

    // Part 0 a node, 1 and 2 its control handles; none, logged, for another part.
    static HandleTexturePtr handleTextureForPart(int part, bool highlight, bool isKeyframe, bool isAnimated);
    void drawHandlesForRenderingWithPart(std::int32_t activePart, double frame) const override;

    void selectNodesInRect(const NSRect& canvasRect, double frame) override;
    bool isNodeSelected(size_t i) const { return i < nodeSelected_.size() && nodeSelected_[i]; }
    void unselectAllNodes() { nodeSelected_.assign(nodes_.size(), false); }

private:
    std::vector<BezierRecord> nodes_;
    std::vector<bool> nodeSelected_;
    int options_[3] = {2, 2, 2};
};

// A rectangle with rounded corners; its corners are handles 16, 20, 24 and 28 (from the lower left,
// counter-clockwise), and moving one keeps the opposite corner in place.
class ComQuenlarFxRoundedRectangleShape : public ComQuenlarFxShape {
public:
    static constexpr double kDefaultRadius = 0.1;  // of the shorter side
    // None, logged, for a non-finite or empty rectangle.
    static std::shared_ptr<ComQuenlarFxRoundedRectangleShape> initWithBounds(const NSRect& shapeBounds);
    const NSRect& rect() const { return rect_; }
    double radius() const { return radius_; }
    NSBezierPath::Ref shapePathAtTime(double frame) const override;
    std::vector<ShapeHandle> handlesAtTime(double frame) const override;
    bool moveHandle(std::int32_t part, NSPoint shapePoint, double frame) override;
    std::string className() const override { return "ComQuenlarFxRoundedRectangleShape"; }
    std::vector<std::string> classHierarchy() const override {
        return {"ComQuenlarFxRoundedRectangleShape", "ComQuenlarFxShape", "NSObject"};
    }
    // Adds "bounds" (x, y, width, height) and "radius"; a stored empty or non-finite rectangle leaves
    // the shape empty.
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;
    // "bounds" and, optionally, "radius" (the default rounding without it).
    bool initWithDefaultProperties(const fnd::Dictionary& properties) override;
    std::shared_ptr<fnd::Object> copy() const override;

private:
    void setRadius(double radius);  // at most half the shorter side; the default for a bad value
    NSRect rect_{};
    double radius_ = 0;
};

// A four-corner surface; corner i is handle 16 + 4i.
class ComQuenlarFxProjectionShape : public ComQuenlarFxShape {
public:
    // None, logged, for a missing or non-finite corner.
    static std::shared_ptr<ComQuenlarFxProjectionShape> initWithPoints(const NSPoint* corners, const double* frame);
    const std::array<NSPoint, 4>& corners() const { return corners_; }
    NSBezierPath::Ref shapePathAtTime(double frame) const override;
    std::vector<ShapeHandle> handlesAtTime(double frame) const override;
    bool moveHandle(std::int32_t part, NSPoint shapePoint, double frame) override;
    std::string className() const override { return "ComQuenlarFxProjectionShape"; }
    std::vector<std::string> classHierarchy() const override {
        return {"ComQuenlarFxProjectionShape", "ComQuenlarFxShape", "NSObject"};
    }
    // Adds "corners" (eight doubles); a stored list of another length or with non-finite values
    // leaves the corners at the origin.
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;
    bool initWithDefaultProperties(const fnd::Dictionary& properties) override;  // "corners"
    std::shared_ptr<fnd::Object> copy() const override;

private:
    std::array<NSPoint, 4> corners_{};
};
