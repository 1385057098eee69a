// Bézier paths: move, line, cubic curve and close elements in user space, with the stroke and fill
// attributes of the platform. Flattening subdivides each cubic until its control points lie within
// the flatness of the chord, so the polyline never strays further than the flatness from the curve.
// bounds is the tight box of the curves themselves; controlPointBounds holds every control point.
#pragma once

#include <memory>
#include <vector>

#include "appkit/NSGeometry.h"
#include "appkit/NSObject.h"

enum NSBezierPathElement : NSUInteger {
  NSBezierPathElementMoveTo = 0,
  NSBezierPathElementLineTo = 1,
  NSBezierPathElementCurveTo = 2,
  NSBezierPathElementClosePath = 3,
};
enum NSLineCapStyle : NSUInteger { NSLineCapStyleButt = 0, NSLineCapStyleRound = 1, NSLineCapStyleSquare = 2 };
enum NSLineJoinStyle : NSUInteger { NSLineJoinStyleMiter = 0, NSLineJoinStyleRound = 1, NSLineJoinStyleBevel = 2 };
enum NSWindingRule : NSUInteger { NSWindingRuleNonZero = 0, NSWindingRuleEvenOdd = 1 };

class APPKIT_EXPORT NSBezierPath : public NSObject {
 public:
  using Ref = std::shared_ptr<NSBezierPath>;
  static Ref bezierPath();
  static Ref bezierPathWithRect(const NSRect& r);
  // Four cubic quarter arcs, starting at the right-hand middle, counter-clockwise.
  static Ref bezierPathWithOvalInRect(const NSRect& r);
  // Radii are clamped to half the width and height.
  static Ref bezierPathWithRoundedRect(const NSRect& r, double xRadius, double yRadius);
  static double defaultLineWidth();
  static void setDefaultLineWidth(double w);
  static double defaultFlatness() { return 0.6; }
  // Convenience drawing with the default attributes.
  static void fillRect(const NSRect& r);
  static void strokeRect(const NSRect& r);
  static void strokeLineFromPoint(NSPoint a, NSPoint b);

  // Building. A line or curve without a current point starts at (0, 0) as if moved there.
  void moveToPoint(NSPoint p);
  void lineToPoint(NSPoint p);
  void curveToPoint(NSPoint end, NSPoint control1, NSPoint control2);
  void closePath();
  void relativeMoveToPoint(NSPoint d);
  void relativeLineToPoint(NSPoint d);
  void appendBezierPath(const NSBezierPath& other);
  void appendBezierPathWithRect(const NSRect& r);
  void appendBezierPathWithOvalInRect(const NSRect& r);
  void appendBezierPathWithRoundedRect(const NSRect& r, double xRadius, double yRadius);
  // An arc around center from startAngle to endAngle in degrees (counter-clockwise unless clockwise),
  // joined to the current point by a line.
  void appendBezierPathWithArcWithCenter(NSPoint center, double radius, double startAngle, double endAngle,
                                         bool clockwise = false);
  void appendBezierPathWithPoints(const NSPoint* points, NSInteger count);
  void removeAllPoints();

  // Queries.
  bool isEmpty() const { return elements_.empty(); }
  NSPoint currentPoint() const { return current_; }
  NSRect bounds() const;
  NSRect controlPointBounds() const;
  // By the winding rule, over the flattened outline; every subpath counts as closed.
  bool containsPoint(NSPoint p) const;
  NSInteger elementCount() const { return NSInteger(elements_.size()); }
  // points receives 1 point (move, line), 3 (curve: control1, control2, end) or none (close).
  NSBezierPathElement elementAtIndex(NSInteger index, NSPoint* points = nullptr) const;
  void setAssociatedPoints(const NSPoint* points, NSInteger index);

  // Derived paths.
  Ref bezierPathByFlatteningPath() const;
  Ref bezierPathByReversingPath() const;
  void transformUsingAffineTransform(const NSAffineTransform& t);
  Ref copyPath() const;

  // Attributes.
  double lineWidth() const { return lineWidth_; }
  void setLineWidth(double w) { lineWidth_ = w; }
  NSLineCapStyle lineCapStyle() const { return cap_; }
  void setLineCapStyle(NSLineCapStyle c) { cap_ = c; }
  NSLineJoinStyle lineJoinStyle() const { return join_; }
  void setLineJoinStyle(NSLineJoinStyle j) { join_ = j; }
  double miterLimit() const { return miter_; }
  void setMiterLimit(double m) { miter_ = m; }
  NSWindingRule windingRule() const { return rule_; }
  void setWindingRule(NSWindingRule r) { rule_ = r; }
  double flatness() const { return flatness_; }
  // Values not above zero are taken as the default.
  void setFlatness(double f) { flatness_ = f > 0 ? f : defaultFlatness(); }
  void setLineDash(const double* pattern, NSInteger count, double phase);
  void getLineDash(double* pattern, NSInteger* count, double* phase) const;

  // Drawing in the current graphics context.
  void fill() const;
  void stroke() const;
  // Intersects the current clip with the path (by its winding rule).
  void addClip() const;
  void setClip() const;

  // The flattened subpaths as polygons (closed or not), for rasterisers and GL stroking.
  struct Polygon {
    std::vector<NSPoint> points;
    bool closed = false;
  };
  std::vector<Polygon> flattenedPolygons() const;

  std::string className() const override { return "NSBezierPath"; }
  std::shared_ptr<fnd::Object> copy() const override { return copyPath(); }
  bool isEqual(const fnd::Object& other) const override;
  // Keyed archives: "NSSegments" (each element a type byte and its points as little-endian doubles),
  // "NSWindingRule", "NSLineWidth", "NSFlatness". Malformed segment data decodes as an empty path.
  void encodeWithCoder(fnd::Coder& coder) const override;
  void initWithCoder(fnd::Coder& coder) override;

 private:
  struct Element {
    NSBezierPathElement type;
    NSPoint p[3];
  };
  void ensureStart();
  void buildCairoPath() const;
  std::vector<Element> elements_;
  NSPoint current_{}, subpathStart_{};
  bool hasCurrent_ = false;
  double lineWidth_ = defaultLineWidth();
  NSLineCapStyle cap_ = NSLineCapStyleButt;
  NSLineJoinStyle join_ = NSLineJoinStyleMiter;
  double miter_ = 10;
  NSWindingRule rule_ = NSWindingRuleNonZero;
  double flatness_ = 0.6;
  std::vector<double> dash_;
  double dashPhase_ = 0;
};

// Colour gradients: linear between stops, drawn across a rectangle or path at an angle in degrees
// (0: left to right, 90: bottom to top).
class NSColor;
class APPKIT_EXPORT NSGradient : public NSObject {
 public:
  // Evenly spaced stops; null for fewer than two colours.
  static std::shared_ptr<NSGradient> gradientWithColors(const std::vector<std::shared_ptr<NSColor>>& colors);
  static std::shared_ptr<NSGradient> gradientWithColors(const std::vector<std::shared_ptr<NSColor>>& colors,
                                                        const std::vector<double>& locations);
  NSInteger numberOfColorStops() const { return NSInteger(colors_.size()); }
  void getColor(std::shared_ptr<NSColor>* color, double* location, NSInteger index) const;
  // The colour at location in [0, 1] (interpolated in sRGB).
  std::shared_ptr<NSColor> interpolatedColorAtLocation(double location) const;
  void drawInRect(const NSRect& rect, double angle) const;
  void drawInBezierPath(const NSBezierPath& path, double angle) const;
  void drawFromPoint(NSPoint start, NSPoint end) const;
  std::string className() const override { return "NSGradient"; }

 private:
  void paint(double x0, double y0, double x1, double y1) const;
  std::vector<std::shared_ptr<NSColor>> colors_;
  std::vector<double> locations_;
};
