/*
 * Edits text in place for a control, and draws and measures text fields. When a field gains the
 * focus it takes the window's field editor and starts it with begin_; key presses then change the
 * editor's own string. endEditing_ checks that string and stores it in the control's cell, while
 * abort_ drops it. Until then the cell keeps its old value, so drawing reads the text from the
 * editor.
 */
#include "appkit/NSTextField.h"

#include <cmath>

#include "appkit/NSApplication.h"
#include "appkit/NSBezierPath.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSWindow.h"

void NSText::setString(const std::string& s) {
  string_ = s;
  selStart_ = s.size();
  selLength_ = 0;
}
// Positions are byte offsets, cut to fit the string: in a 5-byte string, start 3 with length 10
// selects 2 bytes.
void NSText::setSelectedRange(std::size_t start, std::size_t length) {
  selStart_ = std::min(start, string_.size());
  selLength_ = std::min(length, string_.size() - selStart_);
}
void NSText::insertText(const std::string& s) {
  string_.replace(selStart_, selLength_, s);
  selStart_ += s.size();
  selLength_ = 0;
  if (auto* tf = dynamic_cast<NSTextField*>(delegate_)) tf->textDidChange(this);
}
void NSText::deleteBackward() {
  if (selLength_ > 0) {
    string_.erase(selStart_, selLength_);
    selLength_ = 0;
  } else if (selStart_ > 0) {
    // With the caret after a two-byte character at offset 2, byte 1 is a continuation byte, so the
    // step goes back to 0 and both bytes are erased.
    std::size_t i = selStart_ - 1;
    while (i > 0 && (static_cast<unsigned char>(string_[i]) & 0xC0) == 0x80) --i;  // whole UTF-8 character
    string_.erase(i, selStart_ - i);
    selStart_ = i;
  } else {
    return;
  }
  if (auto* tf = dynamic_cast<NSTextField*>(delegate_)) tf->textDidChange(this);
}

void NSText::begin_(NSControl* control, const std::string& text) {
  delegate_ = control;
  original_ = text;
  string_ = text;
  // Everything starts out selected, so the first typed character replaces the old text.
  selectAll();
  editing_ = true;
  if (auto* tf = dynamic_cast<NSTextField*>(control)) tf->textDidBeginEditing(this);
}

// Returns false if the delegate or the formatter refuses the text, and editing then goes on. With
// no edit in progress it returns true.
bool NSText::endEditing_(int movement) {
  if (!editing_ || !delegate_) return true;
  NSControl* control = delegate_;
  auto* tf = dynamic_cast<NSTextField*>(control);
  if (tf && tf->delegate() && !tf->delegate()->controlTextShouldEndEditing(tf, this)) return false;
  fnd::Value v = string_;
  if (auto f = control->formatter()) {
    std::string err;
    fnd::Value parsed;
    if (!f->getObjectValue(&parsed, string_, &err)) {
      NSBeep();
      const bool accept = tf && tf->delegate() && tf->delegate()->controlDidFailToFormatString(tf, string_, err);
      if (!accept) return false;
    } else {
      v = parsed;
    }
  }
  // Cleared before the callbacks and the action, so if one of them moves the focus, the nested
  // call returns at once instead of committing twice.
  editing_ = false;
  delegate_ = nullptr;
  // Must be compared before the new value is stored.
  const bool changed = !(control->cell()->objectValue() == v);
  control->cell()->setObjectValue(v);
  control->setNeedsDisplay(true);
  if (tf) tf->textDidEndEditing(this, movement);
  // Return sends the action even for unchanged text; Tab or a loss of focus sends it only after a
  // change.
  if (movement == NSTextMovementReturn || changed) control->sendAction(control->action(), control->target());
  return true;
}

void NSText::abort_() {
  if (!editing_) return;
  // Cleared first, so giving up the focus below does not commit the text. The cell never received
  // the typed text and needs no restoring.
  editing_ = false;
  NSControl* c = delegate_;
  delegate_ = nullptr;
  string_ = original_;
  if (c) {
    c->setNeedsDisplay(true);
    if (NSWindow* w = c->window(); w && w->firstResponder() == this) w->makeFirstResponder(nullptr);
  }
}

// A refused edit also refuses to give up the focus.
bool NSText::resignFirstResponder() { return endEditing_(NSTextMovementOther); }

void NSText::keyDown(NSEvent& e) {
  if (!editing_) return;
  const std::string& c = e.charactersIgnoringModifiers();
  // Saved here because ending the edit clears delegate_.
  NSControl* control = delegate_;
  if (c == "\r" || c == "\x03" || c == "\t") {
    const int movement = c == "\t" ? NSTextMovementTab : NSTextMovementReturn;
    if (endEditing_(movement) && control && control->window()) {
      NSWindow* w = control->window();
      // The action may already have moved the focus elsewhere, and that choice is left alone.
      if (w->firstResponder() == this) w->makeFirstResponder(nullptr);
    }
    return;
  }
  if (c == "\x1b") {
    abort_();
    return;
  }
  if (c == "\x7f" || c == "\x08") {
    deleteBackward();
    if (control) control->setNeedsDisplay(true);
    return;
  }
  if (e.modifierFlags() & (NSEventModifierFlagCommand | NSEventModifierFlagControl)) {
    if (c == "a") selectAll();
    return;
  }
  const std::string& chars = e.characters();
  // Control characters are not inserted. Arrow and function keys arrive as private characters such
  // as U+F700, which is EF 9C 80 in UTF-8, and the three-byte test keeps them out.
  if (!chars.empty() && (unsigned char)chars[0] >= 0x20 && !(chars.size() == 3 && (unsigned char)chars[0] == 0xEF)) {
    insertText(chars);
    if (control) control->setNeedsDisplay(true);
  }
}

// ---------------------------------------------------------------------------------------------------

void NSTextFieldCell::drawWithFrame(const NSRect& f, NSView* v) {
  if (drawsBackground_ || bezeled_) {
    (background_ ? background_ : NSColor::textBackgroundColor())->setFill();
    NSRectFill(f);
  }
  if (bordered_ || bezeled_) {
    NSColor::colorWithSRGBRed(0.67, 0.67, 0.67, 1)->setFill();
    NSFrameRect(f);
  }
  drawInteriorWithFrame(f, v);
}
void NSTextFieldCell::drawInteriorWithFrame(const NSRect& f, NSView* v) {
  std::string s = stringValue();
  NSStringAttributes a = textAttributes();
  if (textColor_ && enabled_) a.foregroundColor = textColor_;
  if (auto* c = dynamic_cast<NSControl*>(v))
    if (NSText* ed = c->currentEditor()) s = ed->string();
  if (s.empty() && !placeholder_.empty()) {
    s = placeholder_;
    a.foregroundColor = NSColor::secondaryLabelColor();
  }
  if (s.empty()) return;
  const NSRect t = f.insetBy((bordered_ || bezeled_) ? 3 : 2, 0);
  const double h = NSStringSize(s, a).height;
  NSStringDrawInRect(s, {{t.origin.x, t.midY() - h / 2}, {t.width(), h}}, a);
}
NSSize NSTextFieldCell::cellSize() const {
  NSStringAttributes a = textAttributes();
  // An empty field is measured by its placeholder, so that the placeholder fits.
  const NSSize s = NSStringSize(stringValue().empty() ? placeholder_ : stringValue(), a);
  const double pad = (bordered_ || bezeled_) ? 6 : 4;
  return {std::ceil(s.width + pad), std::ceil(s.height + ((bordered_ || bezeled_) ? 5 : 1))};
}

NSTextField::NSTextField(NSRect frame) : NSControl(frame, std::make_shared<NSTextFieldCell>(std::string())) {
  cell_->setEditable(true);
  cell_->setBezeled(true);
  textCell()->setDrawsBackground(true);
}
std::shared_ptr<NSTextField> NSTextField::labelWithString(const std::string& s) {
  auto f = std::make_shared<NSTextField>();
  f->setEditable(false);
  f->setSelectable(false);
  f->setBezeled(false);
  f->setBordered(false);
  f->setDrawsBackground(false);
  f->setStringValue(s);
  // Comes last because the size depends on the text and on the border settings above.
  f->sizeToFit();
  return f;
}
bool NSTextField::becomeFirstResponder() {
  if (!isEnabled() || !(isEditable() || isSelectable()) || !window()) return false;
  NSText* ed = window()->fieldEditor(true, this);
  ed->begin_(this, stringValue());
  setNeedsDisplay(true);
  return true;
}
void NSTextField::mouseDown(NSEvent& e) {
  if (!isEnabled()) return;
  if (isEditable() || isSelectable()) {
    // While this field is being edited the editor is left as it is, since starting again would
    // select all the text.
    if (NSWindow* w = window(); w && !currentEditor()) w->makeFirstResponder(this);
    return;
  }
  NSControl::mouseDown(e);
}
void NSTextField::drawRect(const NSRect& r) {
  NSControl::drawRect(r);
  if (currentEditor() && focusRing_ != NSFocusRingTypeNone) {
    NSColor::keyboardFocusIndicatorColor()->setFill();
    NSFrameRectWithWidth(bounds(), 2);
  }
}
void NSTextField::textDidBeginEditing(NSText*) {
  if (delegate_) delegate_->controlTextDidBeginEditing(this);
}
void NSTextField::textDidChange(NSText*) {
  setNeedsDisplay(true);
  if (delegate_) delegate_->controlTextDidChange(this);
}
void NSTextField::textDidEndEditing(NSText*, int movement) {
  setNeedsDisplay(true);
  if (delegate_) delegate_->controlTextDidEndEditing(this, movement);
}
