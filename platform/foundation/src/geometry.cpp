/*
 * Does rectangle arithmetic and converts points, sizes and rectangles to and from text. The tests
 * and combinations work from the min and max edges, so a negative width or height still describes
 * the area it spans, though isEmpty counts it as empty. Text output nests the braces, while
 * parsing ignores them and just collects numbers in order.
 */
#include "foundation/geometry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace fnd {

// A width of -4 at x = 10 spans 6 to 10, so the smaller end is picked here and the larger one in
// maxX. standardized uses both to make the size positive.
double Rect::minX() const { return std::min(origin.x, origin.x + size.width); }
double Rect::minY() const { return std::min(origin.y, origin.y + size.height); }
double Rect::maxX() const { return std::max(origin.x, origin.x + size.width); }
double Rect::maxY() const { return std::max(origin.y, origin.y + size.height); }
double Rect::midX() const { return origin.x + size.width / 2; }
double Rect::midY() const { return origin.y + size.height / 2; }
// The negated form also counts a NaN size as empty, which "<= 0" would miss.
bool Rect::isEmpty() const { return !(size.width > 0 && size.height > 0); }
bool Rect::isNull() const { return std::isinf(origin.x) && origin.x > 0; }
bool Rect::isInfinite() const {
  return size.width >= std::numeric_limits<double>::max() / 2 || size.height >= std::numeric_limits<double>::max() / 2;
}

Rect Rect::standardized() const { return makeRect(minX(), minY(), maxX() - minX(), maxY() - minY()); }

// The min edges belong to the rectangle and the max edges do not, so a point on the border between
// two adjoining rectangles lies in one of them only.
bool Rect::containsPoint(Point p) const {
  return !isEmpty() && p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
}

bool Rect::containsRect(const Rect& r) const {
  return !isEmpty() && !r.isEmpty() && r.minX() >= minX() && r.maxX() <= maxX() && r.minY() >= minY() &&
         r.maxY() <= maxY();
}

bool Rect::intersects(const Rect& r) const { return !intersection(r).isEmpty(); }

Rect Rect::intersection(const Rect& r) const {
  double x0 = std::max(minX(), r.minX()), x1 = std::min(maxX(), r.maxX());
  double y0 = std::max(minY(), r.minY()), y1 = std::min(maxY(), r.maxY());
  // Rectangles that merely touch have no area in common and give the default Rect. Operands with
  // negative sizes are normalised by the edge calls above.
  if (!(x1 > x0 && y1 > y0)) return {};
  return makeRect(x0, y0, x1 - x0, y1 - y0);
}

Rect Rect::unionWith(const Rect& r) const {
  // An empty operand is ignored, so its origin does not stretch the result.
  if (isEmpty()) return r;
  if (r.isEmpty()) return *this;
  double x0 = std::min(minX(), r.minX()), x1 = std::max(maxX(), r.maxX());
  double y0 = std::min(minY(), r.minY()), y1 = std::max(maxY(), r.maxY());
  return makeRect(x0, y0, x1 - x0, y1 - y0);
}

// Negative amounts grow the rectangle. An inset larger than half the size turns it negative: width
// 4 with dx 3 gives -2, which isEmpty reports.
Rect Rect::insetBy(double dx, double dy) const {
  return makeRect(origin.x + dx, origin.y + dy, size.width - 2 * dx, size.height - 2 * dy);
}

Rect Rect::offsetBy(double dx, double dy) const {
  return makeRect(origin.x + dx, origin.y + dy, size.width, size.height);
}

Rect Rect::integral() const {
  if (isEmpty()) return {};
  double x0 = std::floor(minX()), y0 = std::floor(minY());
  // Rounds outwards so the original stays covered: x 1.2 with width 2.3 ends at 3.5, giving x 1
  // and width 3.
  return makeRect(x0, y0, std::ceil(maxX()) - x0, std::ceil(maxY()) - y0);
}

std::string formatNumber(double v) {
  if (v == 0) return "0";  // also folds -0
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a format argument to_chars writes the shortest text that reads back as the same
  // double, whatever the locale.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

namespace {
// "{a, b}", built by appending (gcc 12 warns falsely on a literal plus a string).
std::string braced(const std::string& a, const std::string& b) {
  std::string s = "{";
  s.append(a).append(", ").append(b).append("}");
  return s;
}
}  // namespace

std::string stringFromPoint(Point p) { return braced(formatNumber(p.x), formatNumber(p.y)); }
std::string stringFromSize(Size s) { return braced(formatNumber(s.width), formatNumber(s.height)); }
std::string stringFromRect(const Rect& r) { return braced(stringFromPoint(r.origin), stringFromSize(r.size)); }

namespace {

// The numbers of s in order, at most n.
std::vector<double> scanNumbers(std::string_view s, std::size_t n) {
  std::vector<double> out;
  // strtod needs a terminated string, which a string_view does not promise, hence the copy.
  std::string buf(s);
  const char* p = buf.c_str();
  const char* end = p + buf.size();
  while (p < end && out.size() < n) {
    char c = *p;
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
      char* q = nullptr;
      double v = std::strtod(p, &q);
      // A lone sign or dot makes strtod consume nothing; the scan then steps over it, so the loop
      // still advances.
      if (q != p) {
        out.push_back(v);
        p = q;
        continue;
      }
    }
    ++p;
  }
  // Missing numbers become 0, so callers can index all n entries: "{5}" read as a point gives 5
  // and 0.
  out.resize(n, 0.0);
  return out;
}

}  // namespace

Point pointFromString(std::string_view s) {
  auto v = scanNumbers(s, 2);
  return {v[0], v[1]};
}
Size sizeFromString(std::string_view s) {
  auto v = scanNumbers(s, 2);
  return {v[0], v[1]};
}
Rect rectFromString(std::string_view s) {
  auto v = scanNumbers(s, 4);
  return makeRect(v[0], v[1], v[2], v[3]);
}

}  // namespace fnd
