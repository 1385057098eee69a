// Points, sizes and rectangles in doubles, with the platform's text forms: "{x, y}", "{w, h}" and
// "{{x, y}, {w, h}}". Parsing is lenient as the platform's is: the numbers are taken in order and
// any that are missing read as 0. Core Image uses the same types as CGPoint, CGSize and CGRect, with
// its null rectangle (origin at +infinity, the result of intersecting disjoint rectangles) and
// infinite rectangle (the whole plane).
#pragma once

#include "foundation_export.h"
#include <string>
#include <string_view>

namespace fnd {

struct FOUNDATION_EXPORT Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
struct FOUNDATION_EXPORT Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
struct FOUNDATION_EXPORT Rect {
  Point origin;
  Size size;
  bool operator==(const Rect&) const = default;

  double minX() const;
  double minY() const;
  double maxX() const;
  double maxY() const;
  double midX() const;
  double midY() const;
  double width() const { return size.width; }
  double height() const { return size.height; }
  // Width or height not above zero (the null rectangle included).
  bool isEmpty() const;
  bool isNull() const;
  bool isInfinite() const;
  // The same rectangle with non-negative width and height.
  Rect standardized() const;
  // Half-open on the max edges.
  bool containsPoint(Point p) const;
  bool containsRect(const Rect& r) const;
  bool intersects(const Rect& r) const;
  // The common part, or the zero rectangle when they do not meet.
  Rect intersection(const Rect& r) const;
  // The smallest rectangle holding both; an empty operand is ignored.
  Rect unionWith(const Rect& r) const;
  Rect insetBy(double dx, double dy) const;
  Rect offsetBy(double dx, double dy) const;
  // The smallest rectangle with integer edges that holds this one.
  Rect integral() const;
};

constexpr Point makePoint(double x, double y) { return {x, y}; }
constexpr Size makeSize(double w, double h) { return {w, h}; }
constexpr Rect makeRect(double x, double y, double w, double h) { return {{x, y}, {w, h}}; }

// Numbers are written in their shortest exact form ("0.1", "100", "-2.5").
FOUNDATION_EXPORT std::string stringFromPoint(Point p);
FOUNDATION_EXPORT std::string stringFromSize(Size s);
FOUNDATION_EXPORT std::string stringFromRect(const Rect& r);
FOUNDATION_EXPORT Point pointFromString(std::string_view s);
FOUNDATION_EXPORT Size sizeFromString(std::string_view s);
FOUNDATION_EXPORT Rect rectFromString(std::string_view s);

// The shortest text that reads back to the same double; integers without a decimal point.
FOUNDATION_EXPORT std::string formatNumber(double v);

}  // namespace fnd
