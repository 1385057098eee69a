/*
 * Provides number formatting, the cell that holds a control's value and behaviour, and the control
 * view that hosts the cell. A control forwards value, font and state changes to its cell and marks
 * itself for redraw, while drawing and mouse handling go the other way, from the view into the
 * cell. The cell uses its formatter to turn values into text and typed text into values. When
 * tracking decides an action is due, it goes from the cell through the control to the application.
 */
#include "appkit/NSControl.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "appkit/NSApplication.h"
#include "appkit/NSBezierPath.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSImage.h"
#include "appkit/NSTextField.h"
#include "appkit/NSWindow.h"

// ---------------------------------------------------------------------------------------------------
// Number formatter

void NSNumberFormatter::setNumberStyle(NSNumberFormatterStyle s) {
  style_ = s;
  // Choosing a style only raises the digit limits, never lowers them, so switching back to another
  // style does not restore the earlier ones.
  if (s == NSNumberFormatterDecimalStyle) {
    maxFrac_ = std::max<NSInteger>(maxFrac_, 3);
    minInt_ = std::max<NSInteger>(minInt_, 1);
  }
  if (s == NSNumberFormatterPercentStyle) minInt_ = std::max<NSInteger>(minInt_, 1);
}

// Rounds to the maximum fraction digits, trims zeros down to the minimum, then pads the integer
// part. Percent style shows the value times 100, so 0.256 reads as 25.6%.
std::string NSNumberFormatter::stringFromNumber(double v) const {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "+\u221e" : "-\u221e");
  double shown = style_ == NSNumberFormatterPercentStyle ? v * 100 : v;
  // A minimum above the maximum wins, and disallowing floats forces zero decimals.
  const NSInteger maxF = allowsFloats_ ? std::max(maxFrac_, minFrac_) : 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", int(maxF), shown);
  std::string s = buf;
  // Trim trailing zeros down to the minimum fraction digits.
  if (maxF > 0) {
    const auto dot = s.find('.');
    // With a maximum of 3 and a minimum of 1, 2.5 prints as "2.500"; the dot is at 1, so keep is 3
    // and "2.5" remains. With a minimum of 0, "2.000" shrinks to "2." and then loses its dot.
    std::size_t keep = dot + 1 + std::size_t(minFrac_);
    while (s.size() > keep && s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  // A small negative such as -0.0001 at three decimals rounds to "-0.000" and trims to "-0".
  if (s == "-0") s = "0";
  // Leading zeros up to the minimum integer digits.
  const bool neg = !s.empty() && s[0] == '-';
  // The sign is set aside so that padding lands after it: -5 with three integer digits becomes
  // "-005".
  std::string digits = neg ? s.substr(1) : s;
  const auto intLen = digits.find('.') == std::string::npos ? digits.size() : digits.find('.');
  // With no required integer digits 0.5 prints as ".5"; the length test keeps a lone "0" from
  // vanishing.
  if (intLen == 1 && digits[0] == '0' && minInt_ == 0 && digits.size() > 1) digits = digits.substr(1);
  else if (NSInteger(intLen) < minInt_) digits.insert(0, std::size_t(minInt_) - intLen, '0');
  s = (neg ? "-" : "") + digits;
  if (style_ == NSNumberFormatterPercentStyle) s += "%";
  return s;
}

// Inverse of stringFromNumber: percent style accepts the sign but does not require it, so "25%"
// and "25" both give 0.25.
std::optional<double> NSNumberFormatter::numberFromString(const std::string& in) const {
  std::string s = in;
  while (!s.empty() && std::isspace((unsigned char)s.back())) s.pop_back();
  while (!s.empty() && std::isspace((unsigned char)s.front())) s.erase(s.begin());
  if (style_ == NSNumberFormatterPercentStyle && !s.empty() && s.back() == '%') s.pop_back();
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // The whole text must be consumed, so "12abc" is rejected. The finite test also refuses "inf"
  // and overflowing input such as "1e999".
  if (!end || *end != 0 || !std::isfinite(v)) return std::nullopt;
  // Tested before the division by 100, so "25%" still counts as a whole number.
  if (!allowsFloats_ && std::floor(v) != v) return std::nullopt;
  return style_ == NSNumberFormatterPercentStyle ? v / 100 : v;
}

// Text that parses is shown in formatted form, other text is shown as it stands, and values that
// are neither number nor string give an empty string.
std::string NSNumberFormatter::stringForObjectValue(const fnd::Value& v) const {
  if (!v.isNumber()) {
    if (v.isString()) {
      if (auto n = numberFromString(*v.string())) return stringFromNumber(*n);
      return *v.string();
    }
    return "";
  }
  return stringFromNumber(v.doubleValue());
}

// Parses and then checks the limits, writing out only on success; error may be null. Limits apply
// to the stored value, so with a percent maximum of 1, "150%" parses to 1.5 and is refused.
bool NSNumberFormatter::getObjectValue(fnd::Value* out, const std::string& s, std::string* error) const {
  auto n = numberFromString(s);
  if (!n) {
    if (error) *error = "Invalid number";
    return false;
  }
  if (min_ && *n < *min_) {
    if (error) *error = "Value below minimum " + fnd::formatNumber(*min_);
    return false;
  }
  if (max_ && *n > *max_) {
    if (error) *error = "Value above maximum " + fnd::formatNumber(*max_);
    return false;
  }
  *out = *n;
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Cell

void NSCell::setObjectValue(const fnd::Value& v) {
  value_ = v;
  // A cell can exist without a view, in which case there is nothing to redraw.
  if (controlView_) controlView_->setNeedsDisplay(true);
}
std::string NSCell::stringValue() const {
  if (formatter_) return formatter_->stringForObjectValue(value_);
  if (value_.isReal()) return fnd::formatNumber(value_.doubleValue());
  return value_.stringValue();
}
// If the formatter refuses the text, the raw string is stored instead and the error message is
// dropped, so the input is not lost.
void NSCell::setStringValue(const std::string& s) {
  if (formatter_) {
    fnd::Value v;
    std::string err;
    if (formatter_->getObjectValue(&v, s, &err)) {
      setObjectValue(v);
      return;
    }
  }
  setObjectValue(s);
}
// Strings are read as far as they look like a number: "12abc" gives 12 and "abc" gives 0.
double NSCell::doubleValue() const {
  if (value_.isString()) return std::strtod(value_.string()->c_str(), nullptr);
  return value_.doubleValue();
}
// Both paths cut towards zero: the string "3.9" gives 3 and the real -2.7 gives -2.
NSInteger NSCell::integerValue() const {
  if (value_.isString()) return std::strtol(value_.string()->c_str(), nullptr, 10);
  return NSInteger(value_.isReal() ? std::trunc(value_.doubleValue()) : value_.integerValue());
}
NSFont::Ref NSCell::font() const {
  if (font_) return font_;
  // Worked out on each call, so the fallback font follows a later change of control size.
  return NSFont::systemFontOfSize(NSFont::systemFontSizeForControlSize(controlSize_));
}
// Returns the previous mask so a caller can restore it.
NSEventMask NSCell::sendActionOn(NSEventMask mask) {
  const NSEventMask old = sendMask_;
  sendMask_ = mask;
  return old;
}
NSStringAttributes NSCell::textAttributes() const {
  NSStringAttributes a;
  a.font = font();
  a.alignment = alignment_;
  a.lineBreakMode = lineBreak_;
  a.foregroundColor = enabled_ ? NSColor::controlTextColor() : NSColor::disabledControlTextColor();
  return a;
}
void NSCell::drawWithFrame(const NSRect& f, NSView* v) {
  if (bordered_) {
    NSColor::gridColor()->setFill();
    NSFrameRect(f);
  }
  drawInteriorWithFrame(f, v);
}
void NSCell::drawInteriorWithFrame(const NSRect& f, NSView* v) {
  // An image also stands in for empty text in other cell types. It is centred at its natural size,
  // not scaled to the frame.
  if (type_ == NSImageCellType || (image_ && stringValue().empty())) {
    if (image_) {
      const NSSize s = image_->size();
      image_->drawInRect({{f.midX() - s.width / 2, f.midY() - s.height / 2}, s});
    }
    return;
  }
  const std::string s = stringValue();
  if (s.empty()) return;
  NSStringAttributes a = textAttributes();
  const NSRect t = titleRectForBounds(f);
  const double h = NSStringSize(s, a).height;
  // Centres the text vertically: 14 high in a title rect 22 high, it starts 4 from the rect's
  // origin.
  NSStringDrawInRect(s, {{t.origin.x, t.midY() - h / 2}, {t.width(), h}}, a);
}
void NSCell::highlight(bool flag, const NSRect&, NSView* v) {
  highlighted_ = flag;
  if (v) v->setNeedsDisplay(true);
}
std::shared_ptr<NSColor> NSCell::highlightColorWithFrame(const NSRect&, NSView*) {
  return NSColor::alternateSelectedControlColor();
}
NSSize NSCell::cellSize() const {
  const NSSize s = NSStringSize(stringValue(), textAttributes());
  // Adds 4 to the width and 2 to the height and rounds up, so text of 30.2 by 13.5 needs 35 by 16.
  return {std::ceil(s.width + 4), std::ceil(s.height + 2)};
}

// Runs its own event loop until the button is released, the pointer leaves the frame or no event
// arrives. Returns true only for a release that ends tracking normally. Periodic events repeat the
// action for continuous cells.
bool NSCell::trackMouse(NSEvent& e, const NSRect& frame, NSView* view, bool untilMouseUp) {
  NSPoint last = view->convertPointFromView(e.locationInWindow(), nullptr);
  bool tracking = startTrackingAt(last, view);
  if (tracking && isContinuous()) sendAction();
  for (;;) {
    NSEvent::Ref ev = NSApp()->nextEventMatchingMask(NSEventMaskLeftMouseDragged | NSEventMaskLeftMouseUp |
                                                         NSEventMaskPeriodic,
                                                     NSDateDistantFuture, NSEventTrackingRunLoopMode, true);
    if (!ev) return false;
    if (ev->type() == NSEventTypePeriodic) {
      if (tracking && isContinuous()) sendAction();
      continue;
    }
    const NSPoint p = view->convertPointFromView(ev->locationInWindow(), nullptr);
    // Checked before the release test, so letting go outside the frame sends no action unless the
    // cell tracks until mouse up.
    if (!untilMouseUp && !view->mouseInRect(p, frame)) {
      stopTracking(last, p, view, ev->type() == NSEventTypeLeftMouseUp);
      return false;
    }
    if (ev->type() == NSEventTypeLeftMouseUp) {
      stopTracking(last, p, view, true);
      if (sendMask_ & NSEventMaskLeftMouseUp) sendAction();
      return true;
    }
    if (tracking) {
      // Once continueTracking returns false, drags are ignored, but the loop goes on and the
      // release can still send the action.
      tracking = continueTracking(last, p, view);
      if (isContinuous() || (sendMask_ & NSEventMaskLeftMouseDragged)) sendAction();
    }
    last = p;
  }
}

bool NSCell::sendAction() {
  if (action_.empty()) return false;
  // Inside a control the sender is the control; elsewhere the cell itself is the sender.
  if (auto* c = dynamic_cast<NSControl*>(controlView_)) return c->sendAction(action_, target_);
  return NSApp()->sendAction(action_, target_, this);
}
void NSCell::performClick(NSObject*) {
  if (!enabled_) return;
  sendAction();
}

// ---------------------------------------------------------------------------------------------------
// Control

NSControl::NSControl(NSRect frame, NSCell::Ref cell) : NSView(frame), cell_(cell ? std::move(cell) : std::make_shared<NSActionCell>()) {
  cell_->setControlView(this);
}
void NSControl::setCell(const NSCell::Ref& c) {
  if (!c) return;
  cell_ = c;
  cell_->setControlView(this);
  setNeedsDisplay(true);
}
void NSControl::setObjectValue(const fnd::Value& v) {
  // Ends any edit in progress before the value changes, so the field editor is not left holding
  // text for a replaced value. The string and double setters do the same.
  abortEditing();
  cell_->setObjectValue(v);
  setNeedsDisplay(true);
}
void NSControl::setStringValue(const std::string& s) {
  abortEditing();
  cell_->setStringValue(s);
  setNeedsDisplay(true);
}
void NSControl::setDoubleValue(double v) {
  abortEditing();
  cell_->setDoubleValue(v);
  setNeedsDisplay(true);
}
void NSControl::setEnabled(bool e) {
  cell_->setEnabled(e);
  setNeedsDisplay(true);
}
void NSControl::setFont(const NSFont::Ref& f) {
  cell_->setFont(f);
  setNeedsDisplay(true);
}
void NSControl::setHighlighted(bool h) {
  cell_->setHighlighted(h);
  setNeedsDisplay(true);
}
bool NSControl::sendAction(const SEL& action, NSObject* to) {
  if (action.empty()) return false;
  return NSApp()->sendAction(action, to, this);
}
void NSControl::performClick(NSObject* sender) { cell_->performClick(this); }
void NSControl::sizeToFit() { setFrameSize(cell_->cellSize()); }
NSText* NSControl::currentEditor() const {
  if (!window()) return nullptr;
  NSText* ed = window()->fieldEditor(false, nullptr);
  // The window's field editor is shared between controls, so it counts as this control's only
  // while it is editing with this control as delegate.
  return ed && ed->isEditing() && ed->delegate_ == this ? ed : nullptr;
}
// Returns whether there was an edit to abort.
bool NSControl::abortEditing() {
  NSText* ed = currentEditor();
  if (!ed) return false;
  ed->abort_();
  return true;
}
void NSControl::mouseDown(NSEvent& e) {
  if (!cell_->isEnabled()) return;
  cell_->highlight(true, bounds(), this);
  // Blocks until tracking ends, so the highlight lasts for the whole press and is removed whatever
  // trackMouse returns.
  cell_->trackMouse(e, bounds(), this, cell_->prefersTrackingUntilMouseUp());
  cell_->highlight(false, bounds(), this);
}
void NSControl::drawRect(const NSRect&) { cell_->drawWithFrame(bounds(), this); }
