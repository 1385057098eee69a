// ControlType 9: text shown in the parameter area and edited in a dialog; its value is
// {StringValue: text}, fed to the composition.
#pragma once

#include "aehost/ComQuenlarAECustomControl.h"
#include "appkit/NSTextField.h"
#include "appkit/NSWindow.h"

class ComQuenlarAEStringControl : public ComQuenlarAECustomControl, public NSWindowDelegate {
 public:
  explicit ComQuenlarAEStringControl(fnd::Dictionary nodeData);
  ~ComQuenlarAEStringControl() override;
  std::string className() const override { return "ComQuenlarAEStringControl"; }
  std::shared_ptr<ComQuenlarAEControl> copyWithInfo(ComQuenlarAEAEInfo& info) const override;
  NSView* getContainerView() override;
  void preRender(ComQuenlarAERenderContext& ctx, ComQuenlarAEAEInfo& info) override;
  // Whichever subview was hit, enabled or not: the dialog.
  void mouseUpInView(NSView* view, NSPoint location, ComQuenlarAEAEInfo& info) override;
  PF_Err drawEventWithInfo(ComQuenlarAEAEInfo& info) override;
  // The dialog, run modally by polling every 0.05 s; OK stores the text. A queue of events that
  // runs dry with nothing left to run cancels it (nobody can answer a headless dialog).
  void runDialogWithInfo(ComQuenlarAEAEInfo& info);
  void cancelTextEdit();  // modal code 6
  void okTextEdit();      // modal code 5
  bool windowShouldClose(NSWindow* w) override;
  void newArbData(fnd::Dictionary& d) override;
  void interpolateArbData(const fnd::Dictionary& l, const fnd::Dictionary& r, fnd::Dictionary& out, double t) override;
  // By the texts themselves: texts of one length but different letters are different values.
  A_long compareArbData(const fnd::Dictionary& l, const fnd::Dictionary& r) override;
  A_u_long printSizeArbData(const fnd::Dictionary& d) override;
  void printArbData(const fnd::Dictionary& d, A_long flags, A_u_long length, char* buffer) override;
  // Exactly `length` bytes are read; the text needs no terminator in the host's buffer.
  PF_Err scanArbData(fnd::Dictionary& d, A_u_long length, const char* text) override;
  void setEnabled(bool enabled, ComQuenlarAEAEInfo& info) override;

  NSTextField* embeddedTextView() const { return embeddedTextView_.get(); }
  NSWindow* window() const { return window_.get(); }
  NSTextField* textView() const { return textView_.get(); }
  NSPoint windowOrigin() const { return windowOrigin_; }

 private:
  NSView::Ref containerView_;
  std::shared_ptr<NSTextField> embeddedTextView_, textView_;
  std::shared_ptr<NSWindow> window_;
  NSPoint windowOrigin_{-1, -1};
};
