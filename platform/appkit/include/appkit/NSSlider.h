// Sliders (subclassable cell) and progress indicators.
//
// A horizontal slider's knob centre runs from knobThickness/2 to width - knobThickness/2 (vertical
// sliders along the height, the minimum at the bottom unless flipped); pressing anywhere on the bar
// moves the knob there, and dragging follows the pointer in the nested tracking loop, clamped to
// [minValue, maxValue] and, with allowsTickMarkValuesOnly, snapped to the nearest tick mark.
#pragma once

#include <memory>

#include "appkit/NSControl.h"

// Holds the slider's range, tick marks and orientation and does its geometry, drawing and
// tracking; NSSlider mostly forwards to it. A subclass can restyle the bar or the knob through the
// two virtual drawing methods and keep the tracking as it is.
class APPKIT_EXPORT NSSliderCell : public NSActionCell {
 public:
  NSSliderCell();
  double minValue() const { return min_; }
  // Stores the bound alone. The current value is not touched, so a caller that narrows the range
  // has to set the value again if it should lie inside.
  void setMinValue(double v) { min_ = v; }
  double maxValue() const { return max_; }
  void setMaxValue(double v) { max_ = v; }
  void setDoubleValue(double v) override;
  double altIncrementValue() const { return altIncrement_; }
  void setAltIncrementValue(double v) { altIncrement_ = v; }
  NSInteger numberOfTickMarks() const { return ticks_; }
  void setNumberOfTickMarks(NSInteger n) { ticks_ = n; }
  bool allowsTickMarkValuesOnly() const { return ticksOnly_; }
  // Separate from the number of tick marks: setting a count leaves this false, and values stay
  // continuous until it is switched on.
  void setAllowsTickMarkValuesOnly(bool on) { ticksOnly_ = on; }
  double tickMarkValueAtIndex(NSInteger i) const;
  double closestTickMarkValueToValue(double v) const;
  // -1: from the frame (taller than wide).
  NSInteger isVertical() const { return vertical_; }
  // Fixes the orientation at 1 or 0. After this call the frame's shape no longer decides, and this
  // setter offers no way back to -1.
  void setVertical(bool v) { vertical_ = v ? 1 : 0; }
  double knobThickness() const;
  // The value at p (view coordinates) for a slider of frame.
  double valueAtPoint(NSPoint p, const NSRect& frame, bool flipped) const;
  NSRect knobRectFlipped(bool flipped) const;
  NSRect barRectFlipped(bool flipped) const;
  virtual void drawBarInside(const NSRect& r, bool flipped);
  virtual void drawKnob(const NSRect& knobRect);

  bool startTrackingAt(NSPoint p, NSView* view) override;
  bool continueTracking(NSPoint last, NSPoint current, NSView* view) override;
  // In AppKit a cell that answers true goes on tracking when the pointer leaves its frame, which a
  // knob drag needs: the hand rarely stays on a thin bar.
  bool prefersTrackingUntilMouseUp() const override { return true; }
  void drawWithFrame(const NSRect& f, NSView* v) override;
  NSSize cellSize() const override;
  // Builds a plain NSSliderCell. A subclass has to override this with its own type, or its copies
  // lose the subclass's fields and drawing.
  NSCell::Ref copyCell() const override { return std::make_shared<NSSliderCell>(*this); }
  std::string className() const override { return "NSSliderCell"; }

 protected:
  // With vertical_ at -1 a 20 x 100 frame is vertical and a 100 x 20 one is horizontal. The
  // comparison is strict, so a square frame counts as horizontal. With 0 or 1 the frame is
  // ignored.
  bool verticalFor(const NSRect& frame) const { return vertical_ < 0 ? frame.height() > frame.width() : vertical_ == 1; }
  NSRect trackFrame_{};
  double min_ = 0, max_ = 1, altIncrement_ = 0;
  NSInteger ticks_ = 0;
  bool ticksOnly_ = false;
  // Three states: -1 not decided, 0 horizontal, 1 vertical.
  NSInteger vertical_ = -1;
};

class APPKIT_EXPORT NSSlider : public NSControl {
 public:
  explicit NSSlider(NSRect frame = {}, NSCell::Ref cell = nullptr);
  // Gives null for a cell of another class. The forwarding methods below use the result unchecked,
  // so the slider's cell has to be an NSSliderCell or a subclass of it.
  NSSliderCell* sliderCell() const { return dynamic_cast<NSSliderCell*>(cell_.get()); }
  double minValue() const { return sliderCell()->minValue(); }
  // The knob's place depends on the range as well as on the value, so a new bound needs a redraw
  // even though the value is unchanged.
  void setMinValue(double v) { sliderCell()->setMinValue(v); setNeedsDisplay(true); }
  double maxValue() const { return sliderCell()->maxValue(); }
  void setMaxValue(double v) { sliderCell()->setMaxValue(v); setNeedsDisplay(true); }
  // Repeats the rule of NSSliderCell::verticalFor, which is protected, on the control's own frame.
  // The two have to change together, or drawing and callers would disagree about the direction.
  bool isVertical() const { return sliderCell()->isVertical() < 0 ? frame().height() > frame().width() : sliderCell()->isVertical() == 1; }
  void setVertical(bool v) { sliderCell()->setVertical(v); }
  void setNumberOfTickMarks(NSInteger n) { sliderCell()->setNumberOfTickMarks(n); }
  void setAllowsTickMarkValuesOnly(bool on) { sliderCell()->setAllowsTickMarkValuesOnly(on); }
  double knobThickness() const { return sliderCell()->knobThickness(); }
  void scrollWheel(NSEvent& e) override;
  std::string className() const override { return "NSSlider"; }
};

enum NSProgressIndicatorStyle : NSUInteger { NSProgressIndicatorStyleBar = 0, NSProgressIndicatorStyleSpinning = 1 };

// Starts out indeterminate with a range of 0 to 100, so a caller that wants to show a value has to
// call setIndeterminate(false) as well as setDoubleValue.
class APPKIT_EXPORT NSProgressIndicator : public NSView {
 public:
  explicit NSProgressIndicator(NSRect frame = {}) : NSView(frame) {}
  double minValue() const { return min_; }
  void setMinValue(double v) { min_ = v; setNeedsDisplay(true); }
  double maxValue() const { return max_; }
  void setMaxValue(double v) { max_ = v; setNeedsDisplay(true); }
  double doubleValue() const { return value_; }
  void setDoubleValue(double v);
  // Goes through setDoubleValue, so a step is treated exactly like a value set directly; a
  // negative d steps back.
  void incrementBy(double d) { setDoubleValue(value_ + d); }
  bool isIndeterminate() const { return indeterminate_; }
  void setIndeterminate(bool on) { indeterminate_ = on; setNeedsDisplay(true); }
  NSProgressIndicatorStyle style() const { return style_; }
  void setStyle(NSProgressIndicatorStyle s) { style_ = s; }
  bool isDisplayedWhenStopped() const { return displayedWhenStopped_; }
  void setDisplayedWhenStopped(bool on) { displayedWhenStopped_ = on; }
  // Just sets the flag and asks for one redraw; no timer is started here. The sender is ignored
  // and is there so that the method has the shape of an action.
  void startAnimation(NSObject* sender = nullptr) { animating_ = true; setNeedsDisplay(true); }
  void stopAnimation(NSObject* sender = nullptr) { animating_ = false; setNeedsDisplay(true); }
  bool isAnimating() const { return animating_; }
  NSControlSize controlSize() const { return size_; }
  void setControlSize(NSControlSize s) { size_ = s; }
  void drawRect(const NSRect& r) override;
  std::string className() const override { return "NSProgressIndicator"; }

 private:
  double min_ = 0, max_ = 100, value_ = 0;
  bool indeterminate_ = true, displayedWhenStopped_ = true, animating_ = false;
  NSProgressIndicatorStyle style_ = NSProgressIndicatorStyleBar;
  NSControlSize size_ = NSControlSizeRegular;
};
