/*
 * Records paths as lists of move, line, curve and close elements and draws them, or colour
 * gradients, through cairo. The shape builders go through the four basic element methods, which
 * keep the current point and the subpath start up to date. Drawing replays the elements into the
 * current context's cairo path, while hit testing and flattening work on polygons approximated
 * from the curves. Gradients fill a rectangle, a clipped path or the whole clip area with a linear
 * cairo pattern.
 */
#include "appkit/NSBezierPath.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "appkit/NSColor.h"
#include "appkit/NSGraphicsContext.h"

namespace {

double gDefaultLineWidth = 1.0;
constexpr double kKappa = 0.5522847498307936;  // 4/3 (sqrt 2 - 1): quarter circle by one cubic

NSPoint lerp(NSPoint a, NSPoint b, double t) { return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; }

double distanceToSegment(NSPoint p, NSPoint a, NSPoint b) {
  const double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
  // Projects p onto the line through a and b. Clamping t makes points beyond an end measure to
  // that end, and a zero-length segment measures to a.
  double t = len2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// The curve lies in the hull of its control points, so once both inner points are within the
// flatness of the chord, so is the whole curve.
void flattenCubic(NSPoint p0, NSPoint p1, NSPoint p2, NSPoint p3, double flatness, int depth,
                  std::vector<NSPoint>& out) {
  // Only the end point is stored, since the caller already has p0 in the list. The depth limit
  // bounds the output at 2^18 points even if the flatness is zero and the test can't succeed.
  if (depth >= 18 || (distanceToSegment(p1, p0, p3) <= flatness && distanceToSegment(p2, p0, p3) <= flatness)) {
    out.push_back(p3);
    return;
  }
  // Halves the curve by repeated midpoints (de Casteljau). m lies on the curve and is the end of
  // the first half and the start of the second, so the pieces join without a gap.
  const NSPoint a = lerp(p0, p1, 0.5), b = lerp(p1, p2, 0.5), c = lerp(p2, p3, 0.5);
  const NSPoint d = lerp(a, b, 0.5), e = lerp(b, c, 0.5), m = lerp(d, e, 0.5);
  flattenCubic(p0, a, d, m, flatness, depth + 1, out);
  flattenCubic(m, e, c, p3, flatness, depth + 1, out);
}

double cubicAt(double a, double b, double c, double d, double t) {
  const double u = 1 - t;
  return u * u * u * a + 3 * u * u * t * b + 3 * u * t * t * c + t * t * t * d;
}

// Extremes of one coordinate of a cubic: roots of its derivative inside (0, 1).
void cubicExtremes(double a, double b, double c, double d, double& lo, double& hi) {
  lo = std::min(lo, std::min(a, d));
  hi = std::max(hi, std::max(a, d));
  // Coefficients of the derivative divided by 3, which has the same roots. For values 0, 1, 1, 0
  // this gives qa = 0, qb = -2, qc = 1, so the linear case finds t = 0.5 and the extreme 0.75.
  const double qa = -a + 3 * b - 3 * c + d, qb = 2 * (a - 2 * b + c), qc = b - a;
  auto consider = [&](double t) {
    if (t > 0 && t < 1) {
      const double v = cubicAt(a, b, c, d, t);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  };
  // Dividing by a vanishing qa would blow up, so the derivative is treated as linear here. If qb
  // vanishes too, it is constant and the end points already hold the extremes.
  if (std::abs(qa) < 1e-12) {
    if (std::abs(qb) > 1e-12) consider(-qc / qb);
    return;
  }
  const double disc = qb * qb - 4 * qa * qc;
  if (disc < 0) return;
  const double sq = std::sqrt(disc);
  consider((-qb + sq) / (2 * qa));
  consider((-qb - sq) / (2 * qa));
}

}  // namespace

NSBezierPath::Ref NSBezierPath::bezierPath() { return std::make_shared<NSBezierPath>(); }
NSBezierPath::Ref NSBezierPath::bezierPathWithRect(const NSRect& r) {
  auto p = bezierPath();
  p->appendBezierPathWithRect(r);
  return p;
}
NSBezierPath::Ref NSBezierPath::bezierPathWithOvalInRect(const NSRect& r) {
  auto p = bezierPath();
  p->appendBezierPathWithOvalInRect(r);
  return p;
}
NSBezierPath::Ref NSBezierPath::bezierPathWithRoundedRect(const NSRect& r, double xr, double yr) {
  auto p = bezierPath();
  p->appendBezierPathWithRoundedRect(r, xr, yr);
  return p;
}
double NSBezierPath::defaultLineWidth() { return gDefaultLineWidth; }
void NSBezierPath::setDefaultLineWidth(double w) { gDefaultLineWidth = w; }
void NSBezierPath::fillRect(const NSRect& r) { bezierPathWithRect(r)->fill(); }
void NSBezierPath::strokeRect(const NSRect& r) { bezierPathWithRect(r)->stroke(); }
void NSBezierPath::strokeLineFromPoint(NSPoint a, NSPoint b) {
  auto p = bezierPath();
  p->moveToPoint(a);
  p->lineToPoint(b);
  p->stroke();
}

// Makes every recorded path begin with a move: a line or curve on an empty path starts from the
// origin. bounds() and controlPointBounds() rely on this to find at least one point.
void NSBezierPath::ensureStart() {
  if (!hasCurrent_) moveToPoint({0, 0});
}
void NSBezierPath::moveToPoint(NSPoint p) {
  elements_.push_back({NSBezierPathElementMoveTo, {p, {}, {}}});
  current_ = subpathStart_ = p;
  hasCurrent_ = true;
}
void NSBezierPath::lineToPoint(NSPoint p) {
  ensureStart();
  elements_.push_back({NSBezierPathElementLineTo, {p, {}, {}}});
  current_ = p;
}
void NSBezierPath::curveToPoint(NSPoint end, NSPoint c1, NSPoint c2) {
  ensureStart();
  // The end point comes first in the parameters but last in storage, after both control points.
  // Code that replays elements has to reorder them, as appendBezierPath() does.
  elements_.push_back({NSBezierPathElementCurveTo, {c1, c2, end}});
  current_ = end;
}
void NSBezierPath::closePath() {
  if (!hasCurrent_) return;
  elements_.push_back({NSBezierPathElementClosePath, {}});
  // A line added after closing without a new move continues from the subpath's start, which is
  // also what flattenedPolygons() assumes.
  current_ = subpathStart_;
}
void NSBezierPath::relativeMoveToPoint(NSPoint d) { moveToPoint({current_.x + d.x, current_.y + d.y}); }
void NSBezierPath::relativeLineToPoint(NSPoint d) { lineToPoint({current_.x + d.x, current_.y + d.y}); }
void NSBezierPath::appendBezierPath(const NSBezierPath& o) {
  for (const Element& e : o.elements_) {
    switch (e.type) {
      case NSBezierPathElementMoveTo: moveToPoint(e.p[0]); break;
      case NSBezierPathElementLineTo: lineToPoint(e.p[0]); break;
      case NSBezierPathElementCurveTo: curveToPoint(e.p[2], e.p[0], e.p[1]); break;
      case NSBezierPathElementClosePath: closePath(); break;
    }
  }
}
// Runs counterclockwise when y points up, as do the oval and the rounded rectangle. Nesting one in
// another therefore leaves no hole under the nonzero winding rule; the inner one would need
// reversing first. Standardizing keeps this direction for negative sizes.
void NSBezierPath::appendBezierPathWithRect(const NSRect& r0) {
  const NSRect r = r0.standardized();
  moveToPoint({r.minX(), r.minY()});
  lineToPoint({r.maxX(), r.minY()});
  lineToPoint({r.maxX(), r.maxY()});
  lineToPoint({r.minX(), r.maxY()});
  closePath();
}
void NSBezierPath::appendBezierPathWithOvalInRect(const NSRect& r0) {
  const NSRect r = r0.standardized();
  const double cx = r.midX(), cy = r.midY(), rx = r.width() / 2, ry = r.height() / 2;
  // Distance of each control point from the curve's end along the tangent: a radius of 100 gives
  // about 55.2. Each of the four curves covers one quarter.
  const double kx = rx * kKappa, ky = ry * kKappa;
  moveToPoint({cx + rx, cy});
  curveToPoint({cx, cy + ry}, {cx + rx, cy + ky}, {cx + kx, cy + ry});
  curveToPoint({cx - rx, cy}, {cx - kx, cy + ry}, {cx - rx, cy + ky});
  curveToPoint({cx, cy - ry}, {cx - rx, cy - ky}, {cx - kx, cy - ry});
  curveToPoint({cx + rx, cy}, {cx + kx, cy - ry}, {cx + rx, cy - ky});
  closePath();
}
void NSBezierPath::appendBezierPathWithRoundedRect(const NSRect& r0, double xr, double yr) {
  const NSRect r = r0.standardized();
  // Limits each radius to half its side so that opposite corners can't overlap: radii of 15 on a
  // 40 by 20 rectangle become 15 and 10. If either is zero, a plain rectangle is appended.
  xr = std::clamp(xr, 0.0, r.width() / 2);
  yr = std::clamp(yr, 0.0, r.height() / 2);
  if (xr <= 0 || yr <= 0) {
    appendBezierPathWithRect(r);
    return;
  }
  // Measured from the rectangle's corner, not from the end of the arc, hence 1 - kKappa: a radius
  // of 10 puts the control points about 4.48 from the corner.
  const double kx = xr * (1 - kKappa), ky = yr * (1 - kKappa);
  const double x0 = r.minX(), x1 = r.maxX(), y0 = r.minY(), y1 = r.maxY();
  moveToPoint({x0 + xr, y0});
  lineToPoint({x1 - xr, y0});
  curveToPoint({x1, y0 + yr}, {x1 - kx, y0}, {x1, y0 + ky});
  lineToPoint({x1, y1 - yr});
  curveToPoint({x1 - xr, y1}, {x1, y1 - ky}, {x1 - kx, y1});
  lineToPoint({x0 + xr, y1});
  curveToPoint({x0, y1 - yr}, {x0 + kx, y1}, {x0, y1 - ky});
  lineToPoint({x0, y0 + yr});
  curveToPoint({x0 + xr, y0}, {x0, y0 + ky}, {x0 + kx, y0});
  closePath();
}
void NSBezierPath::appendBezierPathWithArcWithCenter(NSPoint c, double radius, double a0, double a1, bool clockwise) {
  double start = a0 * M_PI / 180, end = a1 * M_PI / 180;
  // Shifts the end by full turns until it lies in the requested direction. Counterclockwise from
  // 350 to 10 degrees becomes 350 to 370, a sweep of 20; clockwise it becomes 350 down to 10, a
  // sweep of -340.
  if (!clockwise) {
    while (end < start) end += 2 * M_PI;
  } else {
    while (end > start) end -= 2 * M_PI;
  }
  const NSPoint p0{c.x + radius * std::cos(start), c.y + radius * std::sin(start)};
  // An existing current point is joined to the arc by a straight line, so a separate arc needs its
  // own move to the start point first.
  if (hasCurrent_)
    lineToPoint(p0);
  else
    moveToPoint(p0);
  const double total = end - start;
  // One cubic per quarter turn at most: 100 degrees takes two, 270 takes three. The small
  // subtraction keeps rounding from turning an exact 90 into two pieces, and the minimum of 1
  // avoids dividing by zero for an empty sweep.
  const int n = std::max(1, int(std::ceil(std::abs(total) / (M_PI / 2) - 1e-9)));
  // k scales the tangents for the piece's angle and equals kKappa at 90 degrees. For clockwise
  // arcs step and k are negative, which turns the tangents round without a separate case.
  const double step = total / n, k = 4.0 / 3.0 * std::tan(step / 4);
  for (int i = 0; i < n; ++i) {
    const double t0 = start + i * step, t1 = t0 + step;
    const NSPoint q0{c.x + radius * std::cos(t0), c.y + radius * std::sin(t0)};
    const NSPoint q3{c.x + radius * std::cos(t1), c.y + radius * std::sin(t1)};
    const NSPoint q1{q0.x - k * radius * std::sin(t0), q0.y + k * radius * std::cos(t0)};
    const NSPoint q2{q3.x + k * radius * std::sin(t1), q3.y - k * radius * std::cos(t1)};
    curveToPoint(q3, q1, q2);
  }
}
void NSBezierPath::appendBezierPathWithPoints(const NSPoint* pts, NSInteger n) {
  for (NSInteger i = 0; i < n; ++i) {
    if (i == 0 && !hasCurrent_)
      moveToPoint(pts[i]);
    else
      lineToPoint(pts[i]);
  }
}
// Clears only the geometry. bezierPathByFlatteningPath() and bezierPathByReversingPath() depend on
// this: they copy the path to inherit its drawing attributes, then empty the copy.
void NSBezierPath::removeAllPoints() {
  elements_.clear();
  hasCurrent_ = false;
  current_ = subpathStart_ = {};
}

// Includes the control points, so it can be larger than the curve itself; bounds() uses the
// curve's true extremes.
NSRect NSBezierPath::controlPointBounds() const {
  if (elements_.empty()) return NSZeroRect;
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  for (const Element& e : elements_) {
    const int n = e.type == NSBezierPathElementCurveTo ? 3 : e.type == NSBezierPathElementClosePath ? 0 : 1;
    for (int i = 0; i < n; ++i) {
      x0 = std::min(x0, e.p[i].x), x1 = std::max(x1, e.p[i].x);
      y0 = std::min(y0, e.p[i].y), y1 = std::max(y1, e.p[i].y);
    }
  }
  return {{x0, y0}, {x1 - x0, y1 - y0}};
}
NSRect NSBezierPath::bounds() const {
  if (elements_.empty()) return NSZeroRect;
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  NSPoint cur{};
  for (const Element& e : elements_) {
    switch (e.type) {
      case NSBezierPathElementMoveTo:
      case NSBezierPathElementLineTo:
        cur = e.p[0];
        x0 = std::min(x0, cur.x), x1 = std::max(x1, cur.x), y0 = std::min(y0, cur.y), y1 = std::max(y1, cur.y);
        break;
      case NSBezierPathElementCurveTo:
        // Each axis is handled by itself. A curve from (0, 0) to (1, 0) with controls (0, 1) and
        // (1, 1) gets a height of 0.75, where controlPointBounds() reports 1.
        cubicExtremes(cur.x, e.p[0].x, e.p[1].x, e.p[2].x, x0, x1);
        cubicExtremes(cur.y, e.p[0].y, e.p[1].y, e.p[2].y, y0, y1);
        cur = e.p[2];
        break;
      case NSBezierPathElementClosePath: break;
    }
  }
  return {{x0, y0}, {x1 - x0, y1 - y0}};
}

// Produces one polygon per subpath, each holding at least its start point, so callers may use
// front(). A lone move yields a polygon of a single point.
std::vector<NSBezierPath::Polygon> NSBezierPath::flattenedPolygons() const {
  std::vector<Polygon> out;
  NSPoint cur{};
  for (const Element& e : elements_) {
    switch (e.type) {
      case NSBezierPathElementMoveTo:
        out.push_back({{e.p[0]}, false});
        cur = e.p[0];
        break;
      case NSBezierPathElementLineTo:
        // After a close, further segments belong to a new polygon that starts where the closed one
        // began.
        if (out.empty() || out.back().closed) out.push_back({{cur}, false});
        out.back().points.push_back(e.p[0]);
        cur = e.p[0];
        break;
      case NSBezierPathElementCurveTo:
        if (out.empty() || out.back().closed) out.push_back({{cur}, false});
        flattenCubic(cur, e.p[0], e.p[1], e.p[2], flatness_, 0, out.back().points);
        cur = e.p[2];
        break;
      case NSBezierPathElementClosePath:
        if (!out.empty()) {
          out.back().closed = true;
          cur = out.back().points.front();
        }
        break;
    }
  }
  return out;
}

// Casts a ray from p towards larger x and counts the edges it meets. Wrapping the index joins the
// last point to the first, so open subpaths are tested as if closed, matching how a fill treats
// them.
bool NSBezierPath::containsPoint(NSPoint p) const {
  int winding = 0, crossings = 0;
  for (const Polygon& poly : flattenedPolygons()) {
    const auto& v = poly.points;
    const std::size_t n = v.size();
    if (n < 2) continue;
    for (std::size_t i = 0; i < n; ++i) {
      const NSPoint a = v[i], b = v[(i + 1) % n];
      // Counting only one end as inside the half-plane makes a vertex shared by two edges count
      // correctly, and it skips horizontal edges, so the division below never has a zero divisor.
      if ((a.y <= p.y) != (b.y <= p.y)) {
        const double x = a.x + (p.y - a.y) * (b.x - a.x) / (b.y - a.y);
        if (x > p.x) {
          ++crossings;
          // Upward edges add one and downward edges subtract one. For p at the centre of a
          // rectangle from appendBezierPathWithRect() only the right edge is met, giving one
          // crossing and winding 1, inside under both rules.
          winding += b.y > a.y ? 1 : -1;
        }
      }
    }
  }
  return rule_ == NSWindingRuleEvenOdd ? (crossings & 1) != 0 : winding != 0;
}

// An index out of range returns the close type and leaves pts untouched. The caller's buffer needs
// room for three points, since a curve writes both controls and then the end.
NSBezierPathElement NSBezierPath::elementAtIndex(NSInteger i, NSPoint* pts) const {
  if (i < 0 || i >= elementCount()) return NSBezierPathElementClosePath;
  const Element& e = elements_[std::size_t(i)];
  if (pts) {
    const int n = e.type == NSBezierPathElementCurveTo ? 3 : e.type == NSBezierPathElementClosePath ? 0 : 1;
    std::copy(e.p, e.p + n, pts);
  }
  return e.type;
}
void NSBezierPath::setAssociatedPoints(const NSPoint* pts, NSInteger i) {
  if (i < 0 || i >= elementCount() || !pts) return;
  Element& e = elements_[std::size_t(i)];
  const int n = e.type == NSBezierPathElementCurveTo ? 3 : e.type == NSBezierPathElementClosePath ? 0 : 1;
  std::copy(pts, pts + n, e.p);
}

NSBezierPath::Ref NSBezierPath::copyPath() const { return std::make_shared<NSBezierPath>(*this); }

NSBezierPath::Ref NSBezierPath::bezierPathByFlatteningPath() const {
  auto out = std::make_shared<NSBezierPath>(*this);
  out->removeAllPoints();
  for (const Polygon& poly : flattenedPolygons()) {
    out->moveToPoint(poly.points.front());
    for (std::size_t i = 1; i < poly.points.size(); ++i) out->lineToPoint(poly.points[i]);
    if (poly.closed) out->closePath();
  }
  return out;
}

// Splits the path into subpaths, then walks each one's segments backwards. The order of the
// subpaths is kept; only their direction changes.
NSBezierPath::Ref NSBezierPath::bezierPathByReversingPath() const {
  struct Seg {
    NSBezierPathElement type;
    NSPoint c1, c2, end;
  };
  struct Sub {
    NSPoint start;
    std::vector<Seg> segs;
    bool closed = false;
  };
  std::vector<Sub> subs;
  NSPoint cur{};
  for (const Element& e : elements_) {
    if (e.type == NSBezierPathElementMoveTo) {
      subs.push_back({e.p[0], {}, false});
      cur = e.p[0];
    } else if (e.type == NSBezierPathElementClosePath) {
      if (!subs.empty()) {
        subs.back().closed = true;
        cur = subs.back().start;
      }
    } else {
      if (subs.empty() || subs.back().closed) subs.push_back({cur, {}, false});
      if (e.type == NSBezierPathElementLineTo) {
        subs.back().segs.push_back({e.type, {}, {}, e.p[0]});
        cur = e.p[0];
      } else {
        subs.back().segs.push_back({e.type, e.p[0], e.p[1], e.p[2]});
        cur = e.p[2];
      }
    }
  }
  auto out = std::make_shared<NSBezierPath>(*this);
  out->removeAllPoints();
  for (const Sub& s : subs) {
    // Reversal starts at the last stored point. A closed triangle A, B, C becomes C, B, A and a
    // close, whose implicit edge runs from A back to C.
    const NSPoint last = s.segs.empty() ? s.start : s.segs.back().end;
    out->moveToPoint(last);
    for (std::size_t i = s.segs.size(); i-- > 0;) {
      const NSPoint prev = i == 0 ? s.start : s.segs[i - 1].end;
      const Seg& g = s.segs[i];
      if (g.type == NSBezierPathElementLineTo)
        out->lineToPoint(prev);
      else
        out->curveToPoint(prev, g.c2, g.c1);
    }
    if (s.closed) out->closePath();
  }
  return out;
}

// Moves the current point and subpath start along with the elements, so later relative moves
// continue from the transformed position. Slots an element doesn't use are transformed too, but
// readers go by the type's point count.
void NSBezierPath::transformUsingAffineTransform(const NSAffineTransform& t) {
  for (Element& e : elements_)
    for (NSPoint& p : e.p) p = t.transformPoint(p);
  current_ = t.transformPoint(current_);
  subpathStart_ = t.transformPoint(subpathStart_);
}

void NSBezierPath::setLineDash(const double* pattern, NSInteger count, double phase) {
  // A null pattern stores no dashes whatever the count says, and an empty list makes stroke() draw
  // a solid line.
  dash_.assign(pattern, pattern + (pattern ? count : 0));
  dashPhase_ = phase;
}
// Each output is optional, so a caller can ask for the count alone first and then pass a buffer of
// that size.
void NSBezierPath::getLineDash(double* pattern, NSInteger* count, double* phase) const {
  if (pattern) std::copy(dash_.begin(), dash_.end(), pattern);
  if (count) *count = NSInteger(dash_.size());
  if (phase) *phase = dashPhase_;
}

// Needs a current context, which the callers check beforehand. It also sets the fill rule and
// tolerance on the context; fill() and stroke() undo that with cairo_restore().
void NSBezierPath::buildCairoPath() const {
  cairo_t* cr = NSGraphicsContext::currentContext()->cairoContext();
  // Cairo doesn't include the path in cairo_save(), so leftovers from earlier drawing have to be
  // dropped here.
  cairo_new_path(cr);
  for (const Element& e : elements_) {
    switch (e.type) {
      case NSBezierPathElementMoveTo: cairo_move_to(cr, e.p[0].x, e.p[0].y); break;
      case NSBezierPathElementLineTo: cairo_line_to(cr, e.p[0].x, e.p[0].y); break;
      case NSBezierPathElementCurveTo:
        cairo_curve_to(cr, e.p[0].x, e.p[0].y, e.p[1].x, e.p[1].y, e.p[2].x, e.p[2].y);
        break;
      case NSBezierPathElementClosePath: cairo_close_path(cr); break;
    }
  }
  cairo_set_fill_rule(cr, rule_ == NSWindingRuleEvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
  cairo_set_tolerance(cr, std::max(0.01, flatness_ * 0.5));
}

void NSBezierPath::fill() const {
  NSGraphicsContext* ctx = NSGraphicsContext::currentContext();
  if (!ctx || elements_.empty()) return;
  cairo_t* cr = ctx->cairoContext();
  cairo_save(cr);
  buildCairoPath();
  ctx->applyFill();
  cairo_fill(cr);
  cairo_restore(cr);
}

void NSBezierPath::stroke() const {
  NSGraphicsContext* ctx = NSGraphicsContext::currentContext();
  if (!ctx || elements_.empty()) return;
  cairo_t* cr = ctx->cairoContext();
  cairo_save(cr);
  buildCairoPath();
  // A zero width is the thinnest line the device draws.
  cairo_set_line_width(cr, lineWidth_ > 0 ? lineWidth_ : 1.0);
  cairo_set_line_cap(cr, cap_ == NSLineCapStyleRound    ? CAIRO_LINE_CAP_ROUND
                         : cap_ == NSLineCapStyleSquare ? CAIRO_LINE_CAP_SQUARE
                                                        : CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr, join_ == NSLineJoinStyleRound   ? CAIRO_LINE_JOIN_ROUND
                          : join_ == NSLineJoinStyleBevel ? CAIRO_LINE_JOIN_BEVEL
                                                          : CAIRO_LINE_JOIN_MITER);
  cairo_set_miter_limit(cr, miter_);
  cairo_set_dash(cr, dash_.data(), int(dash_.size()), dashPhase_);
  ctx->applyStroke();
  cairo_stroke(cr);
  cairo_restore(cr);
}

// Intersects with the clip already in force, so it can only shrink it. There is no save and
// restore here, as that would discard the new clip, and an empty path isn't skipped: it clips
// everything away.
void NSBezierPath::addClip() const {
  NSGraphicsContext* ctx = NSGraphicsContext::currentContext();
  if (!ctx) return;
  buildCairoPath();
  cairo_clip(ctx->cairoContext());
}
void NSBezierPath::setClip() const {
  NSGraphicsContext* ctx = NSGraphicsContext::currentContext();
  if (!ctx) return;
  // Cairo can't widen a clip, so the old one is removed entirely before the path is applied.
  cairo_reset_clip(ctx->cairoContext());
  addClip();
}

// ---------------------------------------------------------------------------------------------------

std::shared_ptr<NSGradient> NSGradient::gradientWithColors(const std::vector<std::shared_ptr<NSColor>>& colors) {
  // Spreads the stops evenly: three colours get 0, 0.5 and 1. A single colour gets 0 to avoid
  // dividing by zero, and the overload called below then returns null for it.
  std::vector<double> loc;
  for (std::size_t i = 0; i < colors.size(); ++i)
    loc.push_back(colors.size() > 1 ? double(i) / double(colors.size() - 1) : 0);
  return gradientWithColors(colors, loc);
}
std::shared_ptr<NSGradient> NSGradient::gradientWithColors(const std::vector<std::shared_ptr<NSColor>>& colors,
                                                           const std::vector<double>& locations) {
  // Needs at least two colours and one location for each. The order of the locations isn't
  // checked, but interpolatedColorAtLocation() expects them ascending.
  if (colors.size() < 2 || locations.size() != colors.size()) return nullptr;
  for (auto& c : colors)
    if (!c) return nullptr;
  auto g = std::make_shared<NSGradient>();
  g->colors_ = colors;
  g->locations_ = locations;
  return g;
}
void NSGradient::getColor(std::shared_ptr<NSColor>* color, double* location, NSInteger i) const {
  if (i < 0 || i >= numberOfColorStops()) return;
  if (color) *color = colors_[std::size_t(i)];
  if (location) *location = locations_[std::size_t(i)];
}
std::shared_ptr<NSColor> NSGradient::interpolatedColorAtLocation(double t) const {
  // Finds the last stop before t. With stops at 0, 0.5 and 1, t = 0.75 gives i = 1 and f = 0.5,
  // halfway between the second and third colours; outside the stops the nearest end colour is
  // used.
  std::size_t i = 0;
  while (i + 1 < locations_.size() && locations_[i + 1] < t) ++i;
  if (i + 1 >= locations_.size() || t <= locations_.front()) {
    double v[4];
    colors_[t <= locations_.front() ? 0 : colors_.size() - 1]->getSRGB(v);
    return NSColor::colorWithSRGBRed(v[0], v[1], v[2], v[3]);
  }
  const double span = locations_[i + 1] - locations_[i];
  const double f = span > 0 ? (t - locations_[i]) / span : 0;
  double a[4], b[4];
  colors_[i]->getSRGB(a);
  colors_[i + 1]->getSRGB(b);
  return NSColor::colorWithSRGBRed(a[0] + (b[0] - a[0]) * f, a[1] + (b[1] - a[1]) * f, a[2] + (b[2] - a[2]) * f,
                                   a[3] + (b[3] - a[3]) * f);
}
// Fills whatever path the caller has put on the context, with the colours running from the first
// point to the second. It replaces the context's source, so callers wrap it in a save and restore.
void NSGradient::paint(double x0, double y0, double x1, double y1) const {
  cairo_t* cr = NSGraphicsContext::currentContext()->cairoContext();
  cairo_pattern_t* pat = cairo_pattern_create_linear(x0, y0, x1, y1);
  for (std::size_t i = 0; i < colors_.size(); ++i) {
    double v[4];
    colors_[i]->getSRGB(v);
    cairo_pattern_add_color_stop_rgba(pat, locations_[i], v[0], v[1], v[2], v[3]);
  }
  cairo_pattern_set_extend(pat, CAIRO_EXTEND_PAD);
  cairo_set_source(cr, pat);
  cairo_fill(cr);
  // The context holds its own reference to the pattern, so this only gives up the one from
  // creation.
  cairo_pattern_destroy(pat);
}
namespace {
// The gradient line through the rectangle's centre at angle, long enough to span it.
void gradientLine(const NSRect& r, double angle, double* x0, double* y0, double* x1, double* y1) {
  const double a = angle * M_PI / 180, c = std::cos(a), s = std::sin(a);
  // Half the rectangle's extent along the gradient direction, so the end colours fall on its
  // outermost corners or edges. For 100 by 50 it is 50 at 0 degrees and 25 at 90.
  const double half = (std::abs(r.width() * c) + std::abs(r.height() * s)) / 2;
  *x0 = r.midX() - c * half, *y0 = r.midY() - s * half;
  *x1 = r.midX() + c * half, *y1 = r.midY() + s * half;
}
}  // namespace
void NSGradient::drawInRect(const NSRect& rect, double angle) const {
  NSGraphicsContext* ctx = NSGraphicsContext::currentContext();
  if (!ctx || rect.isEmpty()) return;
  cairo_t* cr = ctx->cairoContext();
  cairo_save(cr);
  cairo_rectangle(cr, rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
  double x0, y0, x1, y1;
  gradientLine(rect, angle, &x0, &y0, &x1, &y1);
  paint(x0, y0, x1, y1);
  cairo_restore(cr);
}
void NSGradient::drawInBezierPath(const NSBezierPath& path, double angle) const {
  NSGraphicsContext* ctx = NSGraphicsContext::currentContext();
  if (!ctx || path.isEmpty()) return;
  cairo_t* cr = ctx->cairoContext();
  cairo_save(cr);
  // Has to come before the rectangle is added, because building and clipping the path both clear
  // cairo's current path. The rectangle then covers the bounds and the clip trims it to the shape.
  path.addClip();
  const NSRect b = path.bounds();
  cairo_rectangle(cr, b.origin.x, b.origin.y, b.size.width, b.size.height);
  double x0, y0, x1, y1;
  gradientLine(b, angle, &x0, &y0, &x1, &y1);
  paint(x0, y0, x1, y1);
  cairo_restore(cr);
}
void NSGradient::drawFromPoint(NSPoint a, NSPoint b) const {
  NSGraphicsContext* ctx = NSGraphicsContext::currentContext();
  if (!ctx) return;
  cairo_t* cr = ctx->cairoContext();
  cairo_save(cr);
  double x0, y0, x1, y1;
  // The points set only the axis, not the painted area: the whole clip region is filled, and the
  // padding in paint() continues the end colours beyond a and b.
  cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
  cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
  paint(a.x, a.y, b.x, b.y);
  cairo_restore(cr);
}
