// Text fields and the field editor. Clicking an editable field makes it first responder; its
// window's field editor (an NSText) then takes the keys: characters replace the selection (all of
// the text when editing starts), Delete removes backwards, Return, Enter and Tab end editing and
// Escape aborts it. Ending runs the formatter: a refused string beeps, asks the delegate and, unless
// the delegate accepts it, keeps editing. A committed edit sends the action (always on Return, on
// other ends when the value changed) and tells the delegate.
#pragma once

#include <memory>
#include <string>

#include "appkit/NSControl.h"

class NSTextField;

class APPKIT_EXPORT NSText : public NSView {
 public:
  explicit NSText(NSRect frame = {}) : NSView(frame) {}
  const std::string& string() const { return string_; }
  void setString(const std::string& s);
  // Byte offsets into the UTF-8 text.
  std::pair<std::size_t, std::size_t> selectedRange() const { return {selStart_, selLength_}; }
  void setSelectedRange(std::size_t start, std::size_t length);
  void selectAll(NSObject* sender = nullptr) { setSelectedRange(0, string_.size()); }
  void insertText(const std::string& s);
  void deleteBackward();
  bool isFieldEditor() const { return fieldEditor_; }
  void setFieldEditor(bool on) { fieldEditor_ = on; }
  bool isEditing() const { return editing_; }
  bool acceptsFirstResponder() override { return true; }
  bool resignFirstResponder() override;
  void keyDown(NSEvent& e) override;
  std::string className() const override { return "NSText"; }

  // The editing session (owned by the control being edited).
  NSControl* delegate_ = nullptr;
  void begin_(NSControl* control, const std::string& text);
  // Commits; false when the control refused the text and editing goes on.
  bool endEditing_(int movement = 0);
  void abort_();

 private:
  std::string string_, original_;
  std::size_t selStart_ = 0, selLength_ = 0;
  bool fieldEditor_ = false, editing_ = false;
};

enum NSTextMovement : int { NSTextMovementOther = 0, NSTextMovementTab = 0x11, NSTextMovementReturn = 0x10, NSTextMovementCancel = 0x17 };
enum NSFocusRingType : NSUInteger { NSFocusRingTypeDefault = 0, NSFocusRingTypeNone = 1, NSFocusRingTypeExterior = 2 };

class APPKIT_EXPORT NSTextFieldDelegate {
 public:
  virtual ~NSTextFieldDelegate() = default;
  virtual void controlTextDidBeginEditing(NSTextField* f) {}
  virtual void controlTextDidChange(NSTextField* f) {}
  virtual void controlTextDidEndEditing(NSTextField* f, int movement) {}
  virtual bool controlTextShouldEndEditing(NSTextField* f, NSText* editor) { return true; }
  // A string the formatter refused: true accepts it as it is.
  virtual bool controlDidFailToFormatString(NSTextField* f, const std::string& s, const std::string& error) {
    return false;
  }
};

class APPKIT_EXPORT NSTextFieldCell : public NSActionCell {
 public:
  using NSActionCell::NSActionCell;
  bool drawsBackground() const { return drawsBackground_; }
  void setDrawsBackground(bool on) { drawsBackground_ = on; }
  std::shared_ptr<NSColor> backgroundColor() const { return background_; }
  void setBackgroundColor(const std::shared_ptr<NSColor>& c) { background_ = c; }
  std::shared_ptr<NSColor> textColor() const { return textColor_; }
  void setTextColor(const std::shared_ptr<NSColor>& c) { textColor_ = c; }
  const std::string& placeholderString() const { return placeholder_; }
  void setPlaceholderString(const std::string& s) { placeholder_ = s; }
  void drawWithFrame(const NSRect& f, NSView* v) override;
  void drawInteriorWithFrame(const NSRect& f, NSView* v) override;
  NSSize cellSize() const override;
  NSCell::Ref copyCell() const override { return std::make_shared<NSTextFieldCell>(*this); }
  std::string className() const override { return "NSTextFieldCell"; }

 private:
  bool drawsBackground_ = false;
  std::shared_ptr<NSColor> background_, textColor_;
  std::string placeholder_;
};

class APPKIT_EXPORT NSTextField : public NSControl {
 public:
  explicit NSTextField(NSRect frame = {});
  // A non-editable, borderless label without background.
  static std::shared_ptr<NSTextField> labelWithString(const std::string& s);
  NSTextFieldCell* textCell() const { return static_cast<NSTextFieldCell*>(cell_.get()); }
  bool isEditable() const { return cell_->isEditable(); }
  void setEditable(bool e) { cell_->setEditable(e); }
  bool isSelectable() const { return cell_->isSelectable(); }
  void setSelectable(bool s) { cell_->setSelectable(s); }
  bool isBordered() const { return cell_->isBordered(); }
  void setBordered(bool b) { cell_->setBordered(b); setNeedsDisplay(true); }
  bool isBezeled() const { return cell_->isBezeled(); }
  void setBezeled(bool b) { cell_->setBezeled(b); setNeedsDisplay(true); }
  bool drawsBackground() const { return textCell()->drawsBackground(); }
  void setDrawsBackground(bool on) { textCell()->setDrawsBackground(on); setNeedsDisplay(true); }
  std::shared_ptr<NSColor> backgroundColor() const { return textCell()->backgroundColor(); }
  void setBackgroundColor(const std::shared_ptr<NSColor>& c) { textCell()->setBackgroundColor(c); setNeedsDisplay(true); }
  std::shared_ptr<NSColor> textColor() const { return textCell()->textColor(); }
  void setTextColor(const std::shared_ptr<NSColor>& c) { textCell()->setTextColor(c); setNeedsDisplay(true); }
  const std::string& placeholderString() const { return textCell()->placeholderString(); }
  void setPlaceholderString(const std::string& s) { textCell()->setPlaceholderString(s); }
  NSTextFieldDelegate* delegate() const { return delegate_; }
  void setDelegate(NSTextFieldDelegate* d) { delegate_ = d; }
  bool usesSingleLineMode() const { return singleLine_; }
  void setUsesSingleLineMode(bool on) { singleLine_ = on; }
  NSFocusRingType focusRingType() const { return focusRing_; }
  void setFocusRingType(NSFocusRingType t) { focusRing_ = t; }
  double preferredMaxLayoutWidth() const { return maxLayoutWidth_; }
  void setPreferredMaxLayoutWidth(double w) { maxLayoutWidth_ = w; }

  bool acceptsFirstResponder() override { return isEnabled() && (isEditable() || isSelectable()); }
  bool becomeFirstResponder() override;
  void mouseDown(NSEvent& e) override;
  void drawRect(const NSRect& r) override;
  // The field editor's notifications, as the platform forwards them.
  virtual void textDidBeginEditing(NSText* t);
  virtual void textDidChange(NSText* t);
  virtual void textDidEndEditing(NSText* t, int movement);
  std::string className() const override { return "NSTextField"; }

 private:
  NSTextFieldDelegate* delegate_ = nullptr;
  bool singleLine_ = false;
  NSFocusRingType focusRing_ = NSFocusRingTypeDefault;
  double maxLayoutWidth_ = 0;
};
