// Cells, controls and formatters. A control draws and tracks through its cell: mouseDown runs the
// cell's trackMouse, a nested event loop over the queue that calls start/continue/stopTracking and
// sends the action (on every drag when continuous, and when the mouse goes up).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "appkit/NSColor.h"
#include "appkit/NSFont.h"
#include "appkit/NSMenu.h"
#include "appkit/NSView.h"

// Splits a control into a view and a cell: the cell stores the value, look, state, target and
// action, and the control is a view that forwards to whichever cell it holds. Values are kept raw
// in the cell, and a formatter, when set, stands between that raw value and the text that is shown
// or typed. A click runs from the control's mouseDown into the cell's tracking hooks and comes
// back out as the cell's action. The control's inline accessors use the cell without a null check,
// so a control needs a cell before they are called. Replacing the cell also replaces everything
// stored in it, target, action and tag included.
class NSImage;
class NSText;

// Converts between a cell's object value and its text. The base class formats with the value's own
// string form and accepts any string unchanged, so a subclass that restricts input overrides
// getObjectValue.
class APPKIT_EXPORT NSFormatter : public NSObject {
 public:
  virtual std::string stringForObjectValue(const fnd::Value& v) const { return v.stringValue(); }
  // False (with a reason) when the string is not acceptable.
  virtual bool getObjectValue(fnd::Value* out, const std::string& s, std::string* error) const {
    *out = s;
    // The base never refuses, so it leaves error untouched; out is written without a check and
    // must not be null.
    return true;
  }
};

enum NSNumberFormatterStyle : NSUInteger {
  NSNumberFormatterNoStyle = 0,
  NSNumberFormatterDecimalStyle = 1,
  NSNumberFormatterCurrencyStyle = 2,
  NSNumberFormatterPercentStyle = 3,
};

// Numbers with "." as decimal separator and no grouping. Percent style shows v·100 followed by "%"
// and reads it back divided by 100. Out-of-range or malformed input is refused with a reason.
class APPKIT_EXPORT NSNumberFormatter : public NSFormatter {
 public:
  NSNumberFormatterStyle numberStyle() const { return style_; }
  void setNumberStyle(NSNumberFormatterStyle s);
  std::optional<double> minimum() const { return min_; }
  // Passing an empty optional removes the bound.
  void setMinimum(std::optional<double> v) { min_ = v; }
  std::optional<double> maximum() const { return max_; }
  void setMaximum(std::optional<double> v) { max_ = v; }
  bool allowsFloats() const { return allowsFloats_; }
  void setAllowsFloats(bool on) { allowsFloats_ = on; }
  NSInteger minimumIntegerDigits() const { return minInt_; }
  void setMinimumIntegerDigits(NSInteger n) { minInt_ = n; }
  NSInteger minimumFractionDigits() const { return minFrac_; }
  void setMinimumFractionDigits(NSInteger n) { minFrac_ = n; }
  NSInteger maximumFractionDigits() const { return maxFrac_; }
  void setMaximumFractionDigits(NSInteger n) { maxFrac_ = n; }
  std::string stringFromNumber(double v) const;
  std::optional<double> numberFromString(const std::string& s) const;
  std::string stringForObjectValue(const fnd::Value& v) const override;
  bool getObjectValue(fnd::Value* out, const std::string& s, std::string* error) const override;
  std::string className() const override { return "NSNumberFormatter"; }

 private:
  NSNumberFormatterStyle style_ = NSNumberFormatterNoStyle;
  // An empty optional means no limit on that side, which leaves 0 usable as a real limit.
  std::optional<double> min_, max_;
  bool allowsFloats_ = true;
  NSInteger minInt_ = 0, minFrac_ = 0, maxFrac_ = 0;
};

enum NSCellType : NSUInteger { NSNullCellType = 0, NSTextCellType = 1, NSImageCellType = 2 };

class APPKIT_EXPORT NSCell : public NSObject {
 public:
  using Ref = std::shared_ptr<NSCell>;
  // The value starts empty, but the type is still text, from the member initialiser of type_.
  NSCell() = default;
  explicit NSCell(const std::string& text) : value_(text), type_(NSTextCellType) {}
  static Ref initTextCell(const std::string& s) { return std::make_shared<NSCell>(s); }

  // Values. With a formatter, stringValue is the formatted object value.
  const fnd::Value& objectValue() const { return value_; }
  // The numeric setters all end here: setFloatValue goes through setDoubleValue, and the int and
  // integer setters call it directly. A subclass that must react to a new number can therefore
  // override this one method.
  virtual void setObjectValue(const fnd::Value& v);
  std::string stringValue() const;
  virtual void setStringValue(const std::string& s);
  double doubleValue() const;
  virtual void setDoubleValue(double v) { setObjectValue(v); }
  float floatValue() const { return float(doubleValue()); }
  // Widening keeps the float's rounding: setFloatValue(0.1f) stores about 0.100000001, not the
  // double 0.1.
  void setFloatValue(float v) { setDoubleValue(v); }
  // Narrows to int, so it suits only values in int range; integerValue keeps the full NSInteger.
  int intValue() const { return int(integerValue()); }
  NSInteger integerValue() const;
  void setIntValue(int v) { setObjectValue(v); }
  void setIntegerValue(NSInteger v) { setObjectValue(v); }
  // In the base cell the title is the value itself, so setTitle replaces the object value. A cell
  // that shows a title apart from its value overrides both methods.
  virtual std::string title() const { return stringValue(); }
  virtual void setTitle(const std::string& t) { setStringValue(t); }

  NSCellType type() const { return type_; }
  void setType(NSCellType t) { type_ = t; }
  const std::shared_ptr<NSImage>& image() const { return image_; }
  void setImage(const std::shared_ptr<NSImage>& i) { image_ = i; }
  NSControlStateValue state() const { return state_; }
  // The number is cast without a range check; being virtual, this is where a subclass can limit or
  // cycle the states.
  virtual void setState(NSInteger s) { state_ = NSControlStateValue(s); }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool e) { enabled_ = e; }
  bool isHighlighted() const { return highlighted_; }
  void setHighlighted(bool h) { highlighted_ = h; }
  bool isEditable() const { return editable_; }
  void setEditable(bool e) { editable_ = e; }
  // Editable text counts as selectable even when selectable_ is false. Turning editing off brings
  // back whatever setSelectable last stored.
  bool isSelectable() const { return selectable_ || editable_; }
  void setSelectable(bool s) { selectable_ = s; }
  bool isBordered() const { return bordered_; }
  void setBordered(bool b) { bordered_ = b; }
  bool isBezeled() const { return bezeled_; }
  void setBezeled(bool b) { bezeled_ = b; }
  bool isContinuous() const { return continuous_; }
  void setContinuous(bool c) { continuous_ = c; }
  NSTextAlignment alignment() const { return alignment_; }
  void setAlignment(NSTextAlignment a) { alignment_ = a; }
  NSLineBreakMode lineBreakMode() const { return lineBreak_; }
  void setLineBreakMode(NSLineBreakMode m) { lineBreak_ = m; }
  // The font (the system font of the control size when none was set).
  NSFont::Ref font() const;
  void setFont(const NSFont::Ref& f) { font_ = f; }
  NSControlSize controlSize() const { return controlSize_; }
  void setControlSize(NSControlSize s) { controlSize_ = s; }
  NSInteger tag() const { return tag_; }
  void setTag(NSInteger t) { tag_ = t; }
  NSObject* target() const { return target_; }
  void setTarget(NSObject* t) { target_ = t; }
  const SEL& action() const { return action_; }
  void setAction(const SEL& a) { action_ = a; }
  const fnd::Value& representedObject() const { return represented_; }
  void setRepresentedObject(const fnd::Value& v) { represented_ = v; }
  const std::shared_ptr<NSFormatter>& formatter() const { return formatter_; }
  void setFormatter(const std::shared_ptr<NSFormatter>& f) { formatter_ = f; }
  NSView* controlView() const { return controlView_; }
  void setControlView(NSView* v) { controlView_ = v; }
  bool showsFirstResponder() const { return showsFirstResponder_; }
  void setShowsFirstResponder(bool s) { showsFirstResponder_ = s; }
  const std::shared_ptr<NSMenu>& menu() const { return menu_; }
  void setMenu(const std::shared_ptr<NSMenu>& m) { menu_ = m; }
  // Masks of the events that send the action while tracking (NSEventMaskLeftMouseUp by default).
  NSEventMask sendActionOn(NSEventMask mask);

  // Drawing.
  virtual void drawWithFrame(const NSRect& frame, NSView* view);
  virtual void drawInteriorWithFrame(const NSRect& frame, NSView* view);
  virtual void highlight(bool flag, const NSRect& frame, NSView* view);
  virtual std::shared_ptr<NSColor> highlightColorWithFrame(const NSRect& frame, NSView* view);
  virtual NSSize cellSize() const;
  // The base ignores the bounds offered; a cell whose size depends on them, such as wrapped text
  // whose height follows its width, overrides this.
  virtual NSSize cellSizeForBounds(const NSRect& r) const { return cellSize(); }
  // Takes 2 units off the left and right and nothing off the height: a frame 100 wide at x 0 gives
  // a title 96 wide starting at x 2.
  virtual NSRect titleRectForBounds(const NSRect& r) const { return r.insetBy(2, 0); }
  NSStringAttributes textAttributes() const;

  // Tracking.
  virtual bool trackMouse(NSEvent& e, const NSRect& frame, NSView* view, bool untilMouseUp);
  // Answers whether tracking goes on after the press. Drags matter if the cell is continuous or
  // its send mask includes them. By default neither holds: the mask is 1 << 2 = 4, and 4 & 64 is
  // 0. With drags added the mask is 68, and 68 & 64 is nonzero, so the answer is true.
  virtual bool startTrackingAt(NSPoint p, NSView* view) { return isContinuous() || (sendMask_ & NSEventMaskLeftMouseDragged); }
  // The base never ends tracking by itself; a subclass returns false to stop early.
  virtual bool continueTracking(NSPoint last, NSPoint current, NSView* view) { return true; }
  virtual void stopTracking(NSPoint last, NSPoint stop, NSView* view, bool mouseIsUp) {}
  virtual bool prefersTrackingUntilMouseUp() const { return false; }
  // Sends the cell's action from its control (or from the cell when it has none).
  bool sendAction();
  virtual void performClick(NSObject* sender);
  // Builds a plain NSCell, so a subclass overrides this to keep its own type and fields. The
  // image, font, formatter and menu are shared with the original, not duplicated, and the copy
  // starts with the same target and control view pointers.
  virtual Ref copyCell() const { return std::make_shared<NSCell>(*this); }
  std::string className() const override { return "NSCell"; }

 protected:
  fnd::Value value_;
  NSCellType type_ = NSTextCellType;
  std::shared_ptr<NSImage> image_;
  NSControlStateValue state_ = NSControlStateValueOff;
  bool enabled_ = true, highlighted_ = false, editable_ = false, selectable_ = false, bordered_ = false,
       bezeled_ = false, continuous_ = false, showsFirstResponder_ = false;
  NSTextAlignment alignment_ = NSTextAlignmentLeft;
  NSLineBreakMode lineBreak_ = NSLineBreakByTruncatingTail;
  NSFont::Ref font_;
  NSControlSize controlSize_ = NSControlSizeRegular;
  NSInteger tag_ = 0;
  // Not owned: the target must outlive the cell or be cleared with setTarget(nullptr).
  NSObject* target_ = nullptr;
  SEL action_;
  fnd::Value represented_;
  std::shared_ptr<NSFormatter> formatter_;
  // Also a plain pointer that does not keep the view alive.
  NSView* controlView_ = nullptr;
  std::shared_ptr<NSMenu> menu_;
  NSEventMask sendMask_ = NSEventMaskLeftMouseUp;
};

// Adds no behaviour to NSCell beyond its class name; the constructors are inherited.
class APPKIT_EXPORT NSActionCell : public NSCell {
 public:
  using NSCell::NSCell;
  std::string className() const override { return "NSActionCell"; }
};

class APPKIT_EXPORT NSControl : public NSView {
 public:
  explicit NSControl(NSRect frame = {}, NSCell::Ref cell = nullptr);
  const NSCell::Ref& cell() const { return cell_; }
  void setCell(const NSCell::Ref& c);
  // Gives the cell as a T, or null when it is of another kind, so callers check the result. The
  // pointer is borrowed and lasts only while something still holds the cell.
  template <class T>
  T* cellAs() const { return dynamic_cast<T*>(cell_.get()); }

  const fnd::Value& objectValue() const { return cell_->objectValue(); }
  void setObjectValue(const fnd::Value& v);
  std::string stringValue() const { return cell_->stringValue(); }
  void setStringValue(const std::string& s);
  double doubleValue() const { return cell_->doubleValue(); }
  void setDoubleValue(double v);
  float floatValue() const { return cell_->floatValue(); }
  void setFloatValue(float v) { setDoubleValue(v); }
  int intValue() const { return cell_->intValue(); }
  NSInteger integerValue() const { return cell_->integerValue(); }
  // Goes through the control's own setObjectValue rather than straight to the cell, so every
  // integer change takes the same path as other object values.
  void setIntValue(int v) { setObjectValue(v); }
  void setIntegerValue(NSInteger v) { setObjectValue(v); }
  // Takes the other control's value in this control's kind (double, int or string).
  void takeDoubleValueFrom(NSControl* other) { if (other) setDoubleValue(other->doubleValue()); }

  NSObject* target() const { return cell_->target(); }
  void setTarget(NSObject* t) { cell_->setTarget(t); }
  const SEL& action() const { return cell_->action(); }
  void setAction(const SEL& a) { cell_->setAction(a); }
  // Overrides the view's tag, so code that reads tags through NSView sees the cell's number.
  NSInteger tag() const override { return cell_->tag(); }
  void setTag(NSInteger t) { cell_->setTag(t); }
  bool isEnabled() const { return cell_->isEnabled(); }
  virtual void setEnabled(bool e);
  bool isContinuous() const { return cell_->isContinuous(); }
  void setContinuous(bool c) { cell_->setContinuous(c); }
  NSTextAlignment alignment() const { return cell_->alignment(); }
  void setAlignment(NSTextAlignment a) { cell_->setAlignment(a); }
  NSFont::Ref font() const { return cell_->font(); }
  void setFont(const NSFont::Ref& f);
  const std::shared_ptr<NSFormatter>& formatter() const { return cell_->formatter(); }
  void setFormatter(const std::shared_ptr<NSFormatter>& f) { cell_->setFormatter(f); }
  NSControlSize controlSize() const { return cell_->controlSize(); }
  void setControlSize(NSControlSize s) { cell_->setControlSize(s); }
  bool isHighlighted() const { return cell_->isHighlighted(); }
  void setHighlighted(bool h);

  // Sends action to target (null: along the responder chain) with this control as sender.
  virtual bool sendAction(const SEL& action, NSObject* to);
  virtual void performClick(NSObject* sender);
  virtual void sizeToFit();
  NSSize fittingSize() const { return cell_->cellSize(); }
  NSText* currentEditor() const;
  bool abortEditing();
  void validateEditing() {}
  // A control with a default cell refuses keyboard focus, since it is enabled but neither editable
  // nor selectable. Disabling the cell refuses focus whatever the other flags say.
  bool acceptsFirstResponder() override { return cell_->isEnabled() && (cell_->isEditable() || cell_->isSelectable()); }
  // The click that brings an inactive window forward also works the control, so no second click is
  // needed. The event is not read.
  bool acceptsFirstMouse(NSEvent*) override { return true; }

  void mouseDown(NSEvent& e) override;
  void drawRect(const NSRect& r) override;
  std::string className() const override { return "NSControl"; }

 protected:
  NSCell::Ref cell_;
};
