// Geometry in points (doubles): the foundation's points, sizes and rectangles under the platform's
// names, affine transforms, index sets and the integer types of the interface.
#pragma once

#include <cstdint>
#include <set>

#include "appkit_export.h"
#include "foundation/geometry.h"

using NSInteger = long;
using NSUInteger = unsigned long;
using CGFloat = double;
using NSPoint = fnd::Point;
using NSSize = fnd::Size;
using NSRect = fnd::Rect;

inline constexpr NSInteger NSNotFound = 0x7fffffffffffffffL;
inline constexpr NSPoint NSZeroPoint{};
inline constexpr NSSize NSZeroSize{};
inline constexpr NSRect NSZeroRect{};

constexpr NSPoint NSMakePoint(double x, double y) { return {x, y}; }
constexpr NSSize NSMakeSize(double w, double h) { return {w, h}; }
constexpr NSRect NSMakeRect(double x, double y, double w, double h) { return {{x, y}, {w, h}}; }
inline double NSMinX(const NSRect& r) { return r.minX(); }
inline double NSMinY(const NSRect& r) { return r.minY(); }
inline double NSMaxX(const NSRect& r) { return r.maxX(); }
inline double NSMaxY(const NSRect& r) { return r.maxY(); }
inline double NSMidX(const NSRect& r) { return r.midX(); }
inline double NSMidY(const NSRect& r) { return r.midY(); }
inline double NSWidth(const NSRect& r) { return r.width(); }
inline double NSHeight(const NSRect& r) { return r.height(); }
inline bool NSIsEmptyRect(const NSRect& r) { return r.isEmpty(); }
inline NSRect NSInsetRect(const NSRect& r, double dx, double dy) { return r.insetBy(dx, dy); }
inline NSRect NSOffsetRect(const NSRect& r, double dx, double dy) { return r.offsetBy(dx, dy); }
inline NSRect NSIntersectionRect(const NSRect& a, const NSRect& b) { return a.intersection(b); }
inline NSRect NSUnionRect(const NSRect& a, const NSRect& b) { return a.unionWith(b); }
inline NSRect NSIntegralRect(const NSRect& r) { return r.integral(); }
inline bool NSIntersectsRect(const NSRect& a, const NSRect& b) { return a.intersects(b); }
inline bool NSContainsRect(const NSRect& a, const NSRect& b) { return a.containsRect(b); }
// Half-open on the max edges.
inline bool NSPointInRect(NSPoint p, const NSRect& r) { return r.containsPoint(p); }
// As NSPointInRect, with the half-open edge at the top in a flipped view.
APPKIT_EXPORT bool NSMouseInRect(NSPoint p, const NSRect& r, bool flipped);

struct NSAffineTransformStruct {
  double m11 = 1, m12 = 0, m21 = 0, m22 = 1, tX = 0, tY = 0;
  bool operator==(const NSAffineTransformStruct&) const = default;
};

// x' = m11 x + m21 y + tX, y' = m12 x + m22 y + tY. Operations like translateXBy prepend, so they act
// before what the transform already does (the platform's order).
class APPKIT_EXPORT NSAffineTransform {
 public:
  NSAffineTransform() = default;
  explicit NSAffineTransform(const NSAffineTransformStruct& s) : t_(s) {}
  static NSAffineTransform transform() { return {}; }
  void translateXBy(double dx, double dy);
  void scaleBy(double s) { scaleXBy(s, s); }
  void scaleXBy(double sx, double sy);
  void rotateByDegrees(double deg);
  void rotateByRadians(double rad);
  // this = this then other (other applied after).
  void appendTransform(const NSAffineTransform& other);
  // this = other then this.
  void prependTransform(const NSAffineTransform& other);
  // A singular transform is left unchanged and reported false.
  bool invert();
  NSPoint transformPoint(NSPoint p) const;
  NSSize transformSize(NSSize s) const;
  const NSAffineTransformStruct& transformStruct() const { return t_; }
  void setTransformStruct(const NSAffineTransformStruct& s) { t_ = s; }
  // Multiplies the current graphics context's transform by this one.
  void concat() const;
  bool operator==(const NSAffineTransform&) const = default;

 private:
  NSAffineTransformStruct t_;
};

// A sorted set of indexes.
class APPKIT_EXPORT NSIndexSet {
 public:
  NSIndexSet() = default;
  NSIndexSet(std::initializer_list<NSUInteger> l) : s_(l) {}
  static NSIndexSet indexSetWithIndex(NSUInteger i) { return NSIndexSet{i}; }
  static NSIndexSet indexSetWithIndexesInRange(NSUInteger location, NSUInteger length);
  NSUInteger count() const { return s_.size(); }
  // NSNotFound when empty.
  NSUInteger firstIndex() const;
  NSUInteger lastIndex() const;
  bool containsIndex(NSUInteger i) const { return s_.count(i) != 0; }
  void addIndex(NSUInteger i) { s_.insert(i); }
  void addIndexes(const NSIndexSet& o) { s_.insert(o.s_.begin(), o.s_.end()); }
  void removeIndex(NSUInteger i) { s_.erase(i); }
  void removeAllIndexes() { s_.clear(); }
  // Indexes at or above i move by delta (negative deltas drop the indexes they overrun).
  void shiftIndexesStartingAtIndex(NSUInteger i, NSInteger delta);
  auto begin() const { return s_.begin(); }
  auto end() const { return s_.end(); }
  bool operator==(const NSIndexSet&) const = default;

 private:
  std::set<NSUInteger> s_;
};
