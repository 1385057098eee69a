// Shapes of the mask editor as on-screen-control items: an outline in shape space (canvas minus the
// canvas origin, divided by the canvas height) under a keyframed user transform, with handles.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSBezierPath.h"
#include "foundation/value.h"
#include "osc/HGTransform.h"
#include "osc/OSC.h"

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
};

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
    // holds, a new identifier; changes of an attached shape mark the document dirty.
    void setShapeManager(ComQuenlarFxShapeDelegate* manager);
    void removeFromShapeManager(ComQuenlarFxShapeDelegate* manager);
    ComQuenlarFxShapeDelegate* shapeManager() const { return manager_; }
    // The hover text for an own part; none in the base shape.
    virtual std::string infoForActivePart(std::int32_t) const { return {}; }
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
    void drawHandlesForRenderingWithPart(std::int32_t activePart, double frame) const;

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
    std::shared_ptr<fnd::Object> copy() const override;

    // The points, taken cyclically, that stand out from the line through their neighbours by more than
    // the tolerance times the neighbours' distance, with zero offsets; fewer than 3 come back unchanged.
    static std::vector<BezierRecord> smoothPoints(const std::vector<BezierRecord>& records, double tolerance);

private:
    std::vector<BezierRecord> nodes_;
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
    std::shared_ptr<fnd::Object> copy() const override;

private:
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
    std::shared_ptr<fnd::Object> copy() const override;

private:
    std::array<NSPoint, 4> corners_{};
};
