/*
 * Implements a slider cell, the control around it and a progress indicator. The cell turns a
 * pointer position into a value and the value back into a knob rectangle, and both directions must
 * use the same knob inset for the knob to stay under the pointer. Tracking and drawing both go
 * through that geometry, and values set on the cell are clamped and, if asked for, snapped to tick
 * marks.
 */
#include "appkit/NSSlider.h"

#include <algorithm>
#include <cmath>

#include "appkit/NSBezierPath.h"
#include "appkit/NSGraphicsContext.h"

NSSliderCell::NSSliderCell() {
  value_ = 0.0;
  continuous_ = true;
}
void NSSliderCell::setDoubleValue(double v) {
  // NaN would pass through the clamp unchanged, so it becomes the minimum first. The bounds are
  // then sorted because std::clamp needs low before high and min_ may exceed max_.
  if (std::isnan(v)) v = min_;
  const double lo = std::min(min_, max_), hi = std::max(min_, max_);
  v = std::clamp(v, lo, hi);
  if (ticksOnly_ && ticks_ > 0) v = closestTickMarkValueToValue(v);
  setObjectValue(v);
}
double NSSliderCell::tickMarkValueAtIndex(NSInteger i) const {
  if (ticks_ <= 1) return min_;
  // Ticks include both ends: from 0 to 10 with 5 ticks, index 1 gives 2.5 and index 4 gives 10.
  return min_ + (max_ - min_) * double(i) / double(ticks_ - 1);
}
double NSSliderCell::closestTickMarkValueToValue(double v) const {
  // A lone tick sits at the middle of the range; with no ticks the value is returned as it came.
  if (ticks_ <= 1) return ticks_ == 1 ? (min_ + max_) / 2 : v;
  const double step = (max_ - min_) / double(ticks_ - 1);
  if (step == 0) return min_;
  // Rounds to the nearest tick index. From 0 to 100 with 5 ticks the step is 25, so 40 becomes
  // 1.6, rounds to 2 and yields 50. A reversed range works too, since the step is then negative as
  // well.
  const double k = std::clamp(std::round((v - min_) / step), 0.0, double(ticks_ - 1));
  return min_ + k * step;
}
double NSSliderCell::knobThickness() const {
  return controlSize_ == NSControlSizeMini ? 12 : controlSize_ == NSControlSizeSmall ? 16 : 20;
}
double NSSliderCell::valueAtPoint(NSPoint p, const NSRect& f, bool flipped) const {
  const double kt = knobThickness();
  double t;
  if (verticalFor(f)) {
    const double span = std::max(1.0, f.height() - kt);
    t = (p.y - f.minY() - kt / 2) / span;
    if (flipped) t = 1 - t;
  } else {
    // The knob's centre travels the width less one knob, and the floor of 1 avoids dividing by
    // zero in a narrow frame. With width 120 and knob 20, x = 70 from the left edge gives (70 -
    // 10) / 100 = 0.6, or 30 on a range of 0 to 50.
    const double span = std::max(1.0, f.width() - kt);
    t = (p.x - f.minX() - kt / 2) / span;
  }
  t = std::clamp(t, 0.0, 1.0);
  return min_ + t * (max_ - min_);
}
NSRect NSSliderCell::knobRectFlipped(bool flipped) const {
  // Without a control view the geometry falls back to the frame last passed to drawWithFrame.
  const NSRect f = controlView_ ? controlView_->bounds() : trackFrame_;
  const double kt = knobThickness();
  const double range = max_ - min_;
  const double t = range != 0 ? std::clamp((doubleValue() - min_) / range, 0.0, 1.0) : 0;
  if (verticalFor(f)) {
    double y = f.minY() + t * (f.height() - kt);
    // In a flipped view y grows downwards, so the minimum lies at the largest y. This mirrors the
    // 1 - t step in valueAtPoint.
    if (flipped) y = f.maxY() - kt - t * (f.height() - kt);
    return {{f.midX() - kt / 2, y}, {kt, kt}};
  }
  return {{f.minX() + t * (f.width() - kt), f.midY() - kt / 2}, {kt, kt}};
}
NSRect NSSliderCell::barRectFlipped(bool) const {
  const NSRect f = controlView_ ? controlView_->bounds() : trackFrame_;
  const double kt = knobThickness();
  if (verticalFor(f)) return {{f.midX() - 2, f.minY() + kt / 2}, {4, std::max(0.0, f.height() - kt)}};
  return {{f.minX() + kt / 2, f.midY() - 2}, {std::max(0.0, f.width() - kt), 4}};
}
void NSSliderCell::drawBarInside(const NSRect& r, bool flipped) {
  NSColor::colorWithSRGBRed(0.75, 0.75, 0.75, 1)->setFill();
  NSBezierPath::bezierPathWithRoundedRect(r, 2, 2)->fill();
  const NSRect k = knobRectFlipped(flipped);
  NSColor::alternateSelectedControlColor()->setFill();
  const bool vertical = r.height() > r.width();
  NSRect filled = r;
  if (vertical) {
    // The filled part runs from the minimum end to the knob's centre, and in a flipped vertical
    // slider that end is at maxY.
    if (flipped) {
      filled.origin.y = k.midY();
      filled.size.height = r.maxY() - k.midY();
    } else {
      filled.size.height = k.midY() - r.minY();
    }
  } else {
    filled.size.width = k.midX() - r.minX();
  }
  if (!filled.isEmpty()) NSBezierPath::bezierPathWithRoundedRect(filled, 2, 2)->fill();
}
void NSSliderCell::drawKnob(const NSRect& k) {
  auto knob = NSBezierPath::bezierPathWithOvalInRect(k.insetBy(1, 1));
  (highlighted_ ? NSColor::colorWithSRGBRed(0.9, 0.9, 0.9, 1) : NSColor::whiteColor())->setFill();
  knob->fill();
  NSColor::colorWithSRGBRed(0.5, 0.5, 0.5, 1)->setStroke();
  knob->stroke();
}
void NSSliderCell::drawWithFrame(const NSRect& f, NSView* v) {
  // Must be stored before the bar and knob rectangles are computed, since they may fall back to
  // it.
  trackFrame_ = f;
  const bool flipped = v && v->isFlipped();
  if (ticks_ > 0) {
    NSColor::colorWithSRGBRed(0.5, 0.5, 0.5, 1)->setFill();
    const double kt = knobThickness();
    for (NSInteger i = 0; i < ticks_; ++i) {
      // Tick positions use the same half-knob inset as the knob's centre, so the two line up. A
      // single tick goes in the middle, which also avoids dividing by zero.
      const double t = ticks_ > 1 ? double(i) / double(ticks_ - 1) : 0.5;
      if (verticalFor(f))
        NSRectFill({{f.minX() + 1, f.minY() + kt / 2 + t * (f.height() - kt)}, {3, 1}});
      else
        NSRectFill({{f.minX() + kt / 2 + t * (f.width() - kt), f.minY() + 1}, {1, 3}});
    }
  }
  drawBarInside(barRectFlipped(flipped), flipped);
  drawKnob(knobRectFlipped(flipped));
}
NSSize NSSliderCell::cellSize() const { return {100, knobThickness() + 2}; }
bool NSSliderCell::startTrackingAt(NSPoint p, NSView* view) {
  if (!view) return false;
  // The knob jumps to the pressed point at once, and continueTracking repeats the same mapping for
  // each later point.
  setDoubleValue(valueAtPoint(p, view->bounds(), view->isFlipped()));
  return true;
}
bool NSSliderCell::continueTracking(NSPoint, NSPoint p, NSView* view) {
  if (!view) return false;
  setDoubleValue(valueAtPoint(p, view->bounds(), view->isFlipped()));
  return true;
}

NSSlider::NSSlider(NSRect frame, NSCell::Ref cell) : NSControl(frame, cell ? cell : std::make_shared<NSSliderCell>()) {}
void NSSlider::scrollWheel(NSEvent& e) {
  // A wheel step moves by a hundredth of the range.
  if (!isEnabled()) return;
  // The axis with the larger movement wins, and a tie goes to the vertical one. A deltaY of 3 on a
  // range of 0 to 200 moves the value by 6.
  const double d = (std::abs(e.deltaY()) >= std::abs(e.deltaX()) ? e.deltaY() : -e.deltaX()) * (maxValue() - minValue()) / 100;
  if (d == 0) return;
  setDoubleValue(doubleValue() + d);
  sendAction(action(), target());
}

void NSProgressIndicator::setDoubleValue(double v) {
  value_ = std::clamp(v, std::min(min_, max_), std::max(min_, max_));
  setNeedsDisplay(true);
}
void NSProgressIndicator::drawRect(const NSRect&) {
  // Hiding when stopped applies to indeterminate indicators; a determinate bar is still drawn.
  if (!animating_ && !displayedWhenStopped_ && indeterminate_) return;
  const NSRect b = bounds();
  if (style_ == NSProgressIndicatorStyleSpinning) {
    NSColor::colorWithSRGBRed(0.5, 0.5, 0.5, 1)->setStroke();
    auto p = NSBezierPath::bezierPathWithOvalInRect(b.insetBy(2, 2));
    p->setLineWidth(2);
    p->stroke();
    return;
  }
  const NSRect track{{b.minX(), b.midY() - 3}, {b.width(), 6}};
  NSColor::colorWithSRGBRed(0.85, 0.85, 0.85, 1)->setFill();
  NSBezierPath::bezierPathWithRoundedRect(track, 3, 3)->fill();
  if (indeterminate_) return;
  const double range = max_ - min_;
  // An empty range counts as no progress. On a range of 0 to 40, a value of 10 fills a quarter of
  // the track.
  const double t = range != 0 ? std::clamp((value_ - min_) / range, 0.0, 1.0) : 0;
  if (t <= 0) return;
  NSColor::alternateSelectedControlColor()->setFill();
  NSBezierPath::bezierPathWithRoundedRect({track.origin, {track.width() * t, track.height()}}, 3, 3)->fill();
}
