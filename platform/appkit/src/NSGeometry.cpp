/*
 * Provides hit testing, affine transforms, index sets and the table of action handlers behind
 * NSObject. The transform methods go through one matrix product whose argument order decides which
 * step acts first on a point. Index sets are kept as sorted sets, so first and last are simply the
 * two ends.
 */
#include "appkit/NSGeometry.h"

#include <cairo.h>

#include <cmath>

#include "appkit/NSGraphicsContext.h"
#include "appkit/NSObject.h"

bool NSMouseInRect(NSPoint p, const NSRect& r, bool flipped) {
  if (!flipped) return r.containsPoint(p);
  const NSRect s = r.standardized();
  // In flipped coordinates the included horizontal edge moves to the maximum: for y from 0 to 10,
  // 10 is inside and 0 is not. Rectangles that touch therefore never both claim a point on their
  // shared edge.
  return p.x >= s.minX() && p.x < s.maxX() && p.y > s.minY() && p.y <= s.maxY();
}

namespace {
NSAffineTransformStruct multiply(const NSAffineTransformStruct& a, const NSAffineTransformStruct& b) {
  // a then b.
  NSAffineTransformStruct r;
  r.m11 = a.m11 * b.m11 + a.m12 * b.m21;
  r.m12 = a.m11 * b.m12 + a.m12 * b.m22;
  r.m21 = a.m21 * b.m11 + a.m22 * b.m21;
  r.m22 = a.m21 * b.m12 + a.m22 * b.m22;
  // The first translation goes through the second matrix: moving by 10 and then scaling by 2 gives
  // tX = 20.
  r.tX = a.tX * b.m11 + a.tY * b.m21 + b.tX;
  r.tY = a.tX * b.m12 + a.tY * b.m22 + b.tY;
  return r;
}
}  // namespace

// The new step goes in front of the existing transform and so acts on points first. With a scale
// of 2 already set, moving by 10 shifts the result by 20.
void NSAffineTransform::translateXBy(double dx, double dy) { t_ = multiply({1, 0, 0, 1, dx, dy}, t_); }
void NSAffineTransform::scaleXBy(double sx, double sy) { t_ = multiply({sx, 0, 0, sy, 0, 0}, t_); }
void NSAffineTransform::rotateByDegrees(double deg) { rotateByRadians(deg * M_PI / 180.0); }
void NSAffineTransform::rotateByRadians(double rad) {
  const double c = std::cos(rad), s = std::sin(rad);
  t_ = multiply({c, s, -s, c, 0, 0}, t_);
}
void NSAffineTransform::appendTransform(const NSAffineTransform& o) { t_ = multiply(t_, o.t_); }
void NSAffineTransform::prependTransform(const NSAffineTransform& o) { t_ = multiply(o.t_, t_); }
bool NSAffineTransform::invert() {
  const double det = t_.m11 * t_.m22 - t_.m12 * t_.m21;
  // A matrix that can't be inverted returns false and leaves the transform unchanged.
  if (det == 0 || !std::isfinite(det)) return false;
  NSAffineTransformStruct r;
  r.m11 = t_.m22 / det;
  r.m12 = -t_.m12 / det;
  r.m21 = -t_.m21 / det;
  r.m22 = t_.m11 / det;
  // Uses the inverted linear part computed above. A scale of 2 with tX = 10 becomes a scale of 0.5
  // with tX = -5.
  r.tX = -(t_.tX * r.m11 + t_.tY * r.m21);
  r.tY = -(t_.tX * r.m12 + t_.tY * r.m22);
  t_ = r;
  return true;
}
NSPoint NSAffineTransform::transformPoint(NSPoint p) const {
  return {t_.m11 * p.x + t_.m21 * p.y + t_.tX, t_.m12 * p.x + t_.m22 * p.y + t_.tY};
}
NSSize NSAffineTransform::transformSize(NSSize s) const {
  // Leaves out the translation, since a size has no position.
  return {t_.m11 * s.width + t_.m21 * s.height, t_.m12 * s.width + t_.m22 * s.height};
}
void NSAffineTransform::concat() const {
  NSGraphicsContext* ctx = NSGraphicsContext::currentContext();
  if (!ctx) return;
  cairo_matrix_t m;
  // Cairo takes the coefficients in this same order, so the context maps points just as
  // transformPoint does.
  cairo_matrix_init(&m, t_.m11, t_.m12, t_.m21, t_.m22, t_.tX, t_.tY);
  cairo_transform(ctx->cairoContext(), &m);
}

NSIndexSet NSIndexSet::indexSetWithIndexesInRange(NSUInteger location, NSUInteger length) {
  NSIndexSet s;
  for (NSUInteger i = 0; i < length; ++i) s.s_.insert(location + i);
  return s;
}
NSUInteger NSIndexSet::firstIndex() const { return s_.empty() ? NSUInteger(NSNotFound) : *s_.begin(); }
NSUInteger NSIndexSet::lastIndex() const { return s_.empty() ? NSUInteger(NSNotFound) : *s_.rbegin(); }
void NSIndexSet::shiftIndexesStartingAtIndex(NSUInteger i, NSInteger delta) {
  std::set<NSUInteger> out;
  for (NSUInteger v : s_) {
    if (v < i) {
      out.insert(v);
    } else {
      // Signed arithmetic lets a result below zero be seen and dropped. Shifting {0, 1} from index
      // 0 by -1 leaves {0}. Indexes that land on the same value merge.
      const long long nv = (long long)v + delta;
      if (nv >= (long long)i + (delta < 0 ? delta : 0) && nv >= 0) out.insert(NSUInteger(nv));
    }
  }
  s_ = std::move(out);
}

NSObject::~NSObject() = default;
void NSObject::setActionHandler(const SEL& sel, ActionHandler handler) {
  if (handler)
    actions_[sel] = std::move(handler);
  else
    actions_.erase(sel);
}
bool NSObject::respondsToSelector(const SEL& sel) const { return actions_.count(sel) != 0; }
bool NSObject::tryToPerform(const SEL& sel, NSObject* sender) {
  auto it = actions_.find(sel);
  if (it == actions_.end()) return false;
  auto handler = it->second;  // the handler may replace itself
  handler(sender);
  return true;
}
