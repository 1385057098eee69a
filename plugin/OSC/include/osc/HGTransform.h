// The 3×3 projective transform shared by shapes, shape tracking and the paint editor. It acts on row
// vectors (x, y, 1) with division by the third coordinate, so "A then B" is the product A · B and a
// translation sits in entries 6 and 7 (the transpose of the tracker's column-vector layout).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "appkit/NSBezierPath.h"
#include "appkit/NSGeometry.h"
#include "foundation/archive.h"
#include "foundation/geometry.h"
#include "foundation/value.h"

class ComQuenlarFxHGTransform;
using HGTransformPtr = std::shared_ptr<ComQuenlarFxHGTransform>;

class ComQuenlarFxHGTransform : public fnd::Object {
public:
    using Matrix = std::array<double, 9>;

    ComQuenlarFxHGTransform();  // identity
    explicit ComQuenlarFxHGTransform(const Matrix& m) : m_(m) {}

    std::string className() const override { return "ComQuenlarFxHGTransform"; }
    std::vector<std::string> classHierarchy() const override { return {"ComQuenlarFxHGTransform", "NSObject"}; }
    std::string description() const override;
    bool isEqual(const fnd::Object& other) const override;
    std::shared_ptr<fnd::Object> copy() const override { return std::make_shared<ComQuenlarFxHGTransform>(m_); }

    // A validity byte and the nine doubles, unkeyed, in both coder kinds.
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

    static HGTransformPtr transform() { return std::make_shared<ComQuenlarFxHGTransform>(); }
    // None without an affine transform.
    static HGTransformPtr initWithTransform(const NSAffineTransformStruct* affine);
    static HGTransformPtr initWithTransform(const NSAffineTransform* affine) {
        return affine ? initWithTransform(&affine->transformStruct()) : nullptr;
    }
    // The nine doubles (72 bytes) and back; other lengths give none.
    static HGTransformPtr initWithData(const fnd::Data& data);
    fnd::Data data() const;
    HGTransformPtr copyTransform() const { return std::make_shared<ComQuenlarFxHGTransform>(m_); }

    void getMatrix(double out[9]) const;
    void setMatrix(const double in[9]);
    const Matrix& matrix() const { return m_; }
    // All nine entries finite.
    bool isValid() const;

    // In place; a singular matrix logs "inverse matrix does not exist", stays unchanged and answers false.
    bool invert();
    // this = this · b (this first, then b) and this = b · this. A null b is ignored.
    void appendTransform(const ComQuenlarFxHGTransform* b);
    void prependTransform(const ComQuenlarFxHGTransform* b);
    // Each prepends its matrix, so it applies before the rest of the transform.
    void translateXBy(double dx, double dy);
    void scaleXBy(double sx, double sy);
    void scaleBy(double s) { scaleXBy(s, s); }
    // Counter-clockwise in a y-up frame.
    void rotateByRadians(double radians);
    // this = T · this · T⁻¹ with T the translation by (dx, dy).
    void moveOriginByX(double dx, double dy);
    // Conjugates with the flip of the y axis.
    void flipVertically();

    fnd::Point transformPoint(fnd::Point p) const;
    // src and dst may be the same; missing arrays log "invalid params"; count ≤ 0 does nothing.
    void transformPoints(const fnd::Point* src, fnd::Point* dst, long count) const;

    // A copy of the path with every element's points mapped; none for no path, for an invalid
    // transform ("transform is not valid") or when a mapped coordinate is not finite ("float is nan or inf").
    NSBezierPath::Ref transformBezierPath(const NSBezierPath* path) const;

    // The affine approximation at a position (the derivative there plus the mapped position).
    NSAffineTransformStruct affineTransformAtPosition(fnd::Point p) const;

    // The parts of the transform about a position, so that rot · shear · scale · translate · homographic
    // (this order, the first applied first) is the transform: rot, shear and scale are the linear part of
    // the affine approximation there (a turn, a shear along x, a per-axis scale), each about the
    // position; translate moves the position to its image; homographic is what remains. A part that
    // cannot be found (a singular affine part) is absent.
    struct Decomposition {
        HGTransformPtr rotTransform, shearTransform, scaleTransform, translateTransform, homographicTransform;
    };
    Decomposition decomposeTransformAtPosition(fnd::Point p) const;

    // The transform carrying the four sources onto the four targets; none when no projective
    // transform fits (three collinear points, coincident points, non-finite input).
    static HGTransformPtr homographyWithSrcPoints(const fnd::Point src[4], const fnd::Point dst[4]);
    // The homography mapping the unit square's corners onto the blends (1 − mix)·A(p) + mix·B(p).
    static HGTransformPtr interpolatedTransformFrom(const ComQuenlarFxHGTransform* a, const ComQuenlarFxHGTransform* b,
                                                    double mix);

private:
    Matrix m_;
};
