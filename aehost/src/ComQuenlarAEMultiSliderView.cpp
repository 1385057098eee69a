/*
 * Draws a horizontal track with coloured markers and lets the user drag one marker at a time.
 * Properties set the range, margin, height and marker list; after that, values go in and out as a
 * dictionary keyed by marker. Drawing and hit testing share xForValue, and valueForX turns the
 * pointer position back into a value. The marker picked on mouse down is remembered by index until
 * mouse up.
 */
#include "aehost/ComQuenlarAEMultiSliderView.h"

#include "appkit/NSBezierPath.h"
#include "appkit/NSGraphicsContext.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace {
std::atomic<bool> gBright{false};
}

ComQuenlarAEMultiSliderView::ComQuenlarAEMultiSliderView(NSRect frame) : NSButton(frame) {}

void ComQuenlarAEMultiSliderView::setBrightUI(bool bright) { gBright = bright; }
bool ComQuenlarAEMultiSliderView::brightUI() { return gBright; }

void ComQuenlarAEMultiSliderView::setProperties(const fnd::Dictionary& d) {
  const fnd::Value def(d);
  min_ = def["minimum"].isNumber() ? def["minimum"].doubleValue() : 0.0;
  max_ = def["maximum"].isNumber() ? def["maximum"].doubleValue() : 1.0;
  // An equal or reversed range is widened, so 5 to 5 becomes 5 to 6. Without this xForValue would
  // divide by zero and std::clamp would get its limits in the wrong order.
  if (!(max_ > min_)) max_ = min_ + 1;
  margin_ = def["margin"].isNumber() ? std::max(0.0, def["margin"].doubleValue()) : 8.0;
  const double height = def["height"].isNumber() ? std::max(8.0, def["height"].doubleValue()) : 24.0;
  setFrameSize({frame().width(), height});
  markers_.clear();
  if (const auto* list = def["markers"].array())
    for (const auto& m : *list) {
      if (!m["key"].isString()) continue;
      Marker marker;
      marker.key = m["key"].stringValue();
      marker.value = std::clamp(m["value"].doubleValue(), min_, max_);
      if (const auto* c = m["color"].array(); c && c->size() >= 3)
        for (int i = 0; i < 3; ++i) marker.rgb[i] = std::clamp((*c)[size_t(i)].doubleValue(), 0.0, 1.0);
      markers_.push_back(marker);
    }
  setNeedsDisplay(true);
}

void ComQuenlarAEMultiSliderView::setQCInputValues(const fnd::Dictionary& values) {
  for (auto& m : markers_) {
    auto it = values.find(m.key);
    if (it != values.end() && it->second.isNumber()) m.value = std::clamp(it->second.doubleValue(), min_, max_);
  }
  setNeedsDisplay(true);
}

fnd::Dictionary ComQuenlarAEMultiSliderView::getQCInputValues() const {
  fnd::Dictionary out;
  // Markers with the same key share one entry, and the last one wins.
  for (const auto& m : markers_) out[m.key] = m.value;
  return out;
}

// With width 300, margin 8 and range 0 to 1, the track is 284 wide and 0.5 lands at 8 + 142 = 150.
double ComQuenlarAEMultiSliderView::xForValue(double v) const {
  const double w = std::max(1.0, bounds().width() - 2 * margin_);
  return margin_ + (v - min_) / (max_ - min_) * w;
}

double ComQuenlarAEMultiSliderView::valueForX(double x) const {
  const double w = std::max(1.0, bounds().width() - 2 * margin_);
  return std::clamp(min_ + (x - margin_) / w * (max_ - min_), min_, max_);
}

void ComQuenlarAEMultiSliderView::mouseDown(NSEvent& e) {
  if (!isEnabled()) return;
  const NSPoint p = e.locationInWindow();  // synthetic events carry view coordinates
  double best = 6.0;
  dragged_ = -1;
  for (size_t i = 0; i < markers_.size(); ++i) {
    const double d = std::abs(xForValue(markers_[i].value) - p.x);
    // The nearest marker within 6 points is picked. On a tie the later one wins, which is also the
    // one drawn on top.
    if (d <= best) best = d, dragged_ = int(i);
  }
}

void ComQuenlarAEMultiSliderView::mouseDragged(NSEvent& e) {
  if (dragged_ < 0) return;
  markers_[size_t(dragged_)].value = valueForX(e.locationInWindow().x);
  setNeedsDisplay(true);
}

void ComQuenlarAEMultiSliderView::mouseUp(NSEvent& e) {
  // A click without a drag also moves the picked marker to the pointer.
  if (dragged_ >= 0) markers_[size_t(dragged_)].value = valueForX(e.locationInWindow().x);
  dragged_ = -1;
  setNeedsDisplay(true);
}

void ComQuenlarAEMultiSliderView::drawRect(const NSRect&) {
  const NSRect b = bounds();
  const double a = isEnabled() ? 1.0 : 0.4;
  NSColor::colorWithDeviceWhite(brightUI() ? 0.35 : 0.75, a)->setFill();
  NSRectFill({{margin_, b.midY() - 1}, {std::max(0.0, b.width() - 2 * margin_), 2}});
  for (const auto& m : markers_) {
    const double x = xForValue(m.value);
    NSColor::colorWithDeviceRed(m.rgb[0], m.rgb[1], m.rgb[2], a)->setFill();
    NSBezierPath::bezierPathWithOvalInRect({{x - 5, b.midY() - 5}, {10, 10}})->fill();
  }
}
