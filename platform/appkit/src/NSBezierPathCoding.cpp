// Keyed archiving of Bézier paths, so documents can store their geometry.
#include <cstring>

#include "appkit/NSBezierPath.h"
#include "foundation/archive.h"

namespace {

// Number of points stored for an element type. The encoder, the decoder and isEqual share it, so
// they agree on how much data follows a type byte; closing a path stores none.
int pointsOf(NSBezierPathElement kind) {
  switch (kind) {
    case NSBezierPathElementMoveTo:
    case NSBezierPathElementLineTo: return 1;
    case NSBezierPathElementCurveTo: return 3;
    default: return 0;
  }
}

// Copies the double's bytes in host order. A curve therefore takes 1 type byte plus 3 points of 16
// bytes, 49 in total.
void putDouble(fnd::Data& d, double v) {
  std::uint8_t b[8];
  std::memcpy(b, &v, 8);
  d.insert(d.end(), b, b + 8);
}

}  // namespace

FND_REGISTER_CLASS(NSBezierPath, "NSBezierPath");

// Compares just the points that the element type uses, because the remaining slots of p carry no
// meaning. Flatness takes no part.
bool NSBezierPath::isEqual(const fnd::Object& other) const {
  const auto* o = dynamic_cast<const NSBezierPath*>(&other);
  if (o == nullptr || o->elements_.size() != elements_.size() || o->rule_ != rule_ || o->lineWidth_ != lineWidth_)
    return false;
  for (std::size_t i = 0; i < elements_.size(); ++i) {
    if (elements_[i].type != o->elements_[i].type) return false;
    for (int k = 0; k < pointsOf(elements_[i].type); ++k)
      if (!(elements_[i].p[k] == o->elements_[i].p[k])) return false;
  }
  return true;
}

void NSBezierPath::encodeWithCoder(fnd::Coder& coder) const {
  coder.requireKeyedCoding(className());
  fnd::Data segments;
  for (const Element& e : elements_) {
    segments.push_back(std::uint8_t(e.type));
    for (int k = 0; k < pointsOf(e.type); ++k) putDouble(segments, e.p[k].x), putDouble(segments, e.p[k].y);
  }
  coder.encodeBytes(segments.data(), segments.size(), "NSSegments");
  coder.encodeInt64(std::int64_t(rule_), "NSWindingRule");
  coder.encodeDouble(lineWidth_, "NSLineWidth");
  coder.encodeDouble(flatness_, "NSFlatness");
}

// Works in two passes: the bytes are first parsed into a local list, and the path is built once
// the whole list has proved well formed. A bad element thus leaves an empty path, not half of one.
void NSBezierPath::initWithCoder(fnd::Coder& coder) {
  coder.requireKeyedCoding(className());
  removeAllPoints();
  const fnd::Data d = coder.decodeBytesForKey("NSSegments");
  std::size_t at = 0;
  std::vector<Element> read;
  while (at < d.size()) {
    const auto kind = NSBezierPathElement(d[at++]);
    if (kind > NSBezierPathElementClosePath) return;  // hostile or damaged: stay empty
    const int n = pointsOf(kind);
    // Since at cannot exceed the size, the subtraction does not wrap. A curve needs 48 bytes, so
    // 47 remaining are refused before memcpy reads them.
    if (d.size() - at < std::size_t(n) * 16) return;
    Element e{kind, {}};
    for (int k = 0; k < n; ++k) {
      std::memcpy(&e.p[k].x, &d[at], 8);
      std::memcpy(&e.p[k].y, &d[at + 8], 8);
      at += 16;
    }
    read.push_back(e);
  }
  for (const Element& e : read) {
    switch (e.type) {
      case NSBezierPathElementMoveTo: moveToPoint(e.p[0]); break;
      case NSBezierPathElementLineTo: lineToPoint(e.p[0]); break;
      // The end point is stored last, in p[2], but curveToPoint takes it first.
      case NSBezierPathElementCurveTo: curveToPoint(e.p[2], e.p[0], e.p[1]); break;
      case NSBezierPathElementClosePath: closePath(); break;
    }
  }
  const std::int64_t rule = coder.decodeInt64ForKey("NSWindingRule");
  // An unknown rule number falls back to non-zero.
  rule_ = rule == NSWindingRuleEvenOdd ? NSWindingRuleEvenOdd : NSWindingRuleNonZero;
  // A missing key keeps the present value instead of overwriting it with a decoder default.
  if (coder.containsValueForKey("NSLineWidth")) lineWidth_ = coder.decodeDoubleForKey("NSLineWidth");
  if (coder.containsValueForKey("NSFlatness")) setFlatness(coder.decodeDoubleForKey("NSFlatness"));
}
