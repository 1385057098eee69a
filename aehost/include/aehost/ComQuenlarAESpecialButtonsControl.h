// The special-buttons control (a settings button, a custom button and a version line) and the
// cells the custom controls' views draw with: grey levels that follow the host interface's
// brightness, dimmed to 0.4 opacity when disabled.
#pragma once

#include "aehost/ComQuenlarAECustomControl.h"
#include "appkit/NSButton.h"
#include "appkit/NSTextField.h"

class ComQuenlarAESpecialButtonsControl : public ComQuenlarAECustomControl {
 public:
  explicit ComQuenlarAESpecialButtonsControl(fnd::Dictionary nodeData);
  std::string className() const override { return "ComQuenlarAESpecialButtonsControl"; }
  std::shared_ptr<ComQuenlarAEControl> copyWithInfo(ComQuenlarAEAEInfo& info) const override;
  void setupUI();
  // "effectVersion / framework version" ("-" for either that is unknown).
  void updateVersionString();
  NSView* getContainerView() override { return containerView_.get(); }
  void setEffect(ComQuenlarAEEffect* effect) override;
  void globalButtonPressed();
  void customButtonPressed() {}  // what customFunction names is not interpreted
  void setEnabled(bool enabled, ComQuenlarAEAEInfo& info) override;
  NSButton* globalButton() const { return globalButton_.get(); }
  NSButton* customButton() const { return customButton_.get(); }
  NSTextField* versionString() const { return versionString_.get(); }
  const std::string& customFunction() const { return customFunction_; }
  // The framework's version text (CFBundleVersion of the framework bundle); tests may set it.
  static void setFrameworkVersionString(const std::string& version);

 private:
  NSView::Ref containerView_;
  std::shared_ptr<NSButton> globalButton_, customButton_;
  std::shared_ptr<NSTextField> versionString_;
  std::string customFunction_;
};

class ComQuenlarAETextFieldCell : public NSTextFieldCell {
 public:
  using NSTextFieldCell::NSTextFieldCell;
  void drawWithFrame(const NSRect& frame, NSView* view) override;
  void drawInteriorWithFrame(const NSRect& frame, NSView* view) override;
  NSCell::Ref copyCell() const override { return std::make_shared<ComQuenlarAETextFieldCell>(*this); }
  std::string className() const override { return "ComQuenlarAETextFieldCell"; }
};

// Button cells drawn as bezel, image, title.
class ComQuenlarAEButtonCell : public NSButtonCell {
 public:
  using NSButtonCell::NSButtonCell;
  void drawWithFrame(const NSRect& frame, NSView* view) override;
  virtual void drawBezelWithFrame(const NSRect& frame, NSView* view);
  virtual void drawImage(const std::shared_ptr<NSImage>& image, const NSRect& frame, NSView* view);
  virtual void drawTitle(const std::string& title, const NSRect& frame, NSView* view);
  NSCell::Ref copyCell() const override { return std::make_shared<ComQuenlarAEButtonCell>(*this); }
  std::string className() const override { return "ComQuenlarAEButtonCell"; }

 protected:
  // The bezel's gradient and outline along path.
  void fillBezel(const std::shared_ptr<class NSBezierPath>& path, bool pressed, const NSRect& frame);
  virtual bool isPressed() const { return isHighlighted(); }
  double opacity() const { return isEnabled() ? 1.0 : 0.4; }
};

class ComQuenlarAERoundButtonCell : public ComQuenlarAEButtonCell {
 public:
  using ComQuenlarAEButtonCell::ComQuenlarAEButtonCell;
  void drawBezelWithFrame(const NSRect& frame, NSView* view) override;
  void drawImage(const std::shared_ptr<NSImage>& image, const NSRect& frame, NSView* view) override;
  void drawTitle(const std::string& title, const NSRect& frame, NSView* view) override;
  NSCell::Ref copyCell() const override { return std::make_shared<ComQuenlarAERoundButtonCell>(*this); }
  std::string className() const override { return "ComQuenlarAERoundButtonCell"; }
};

// Drawn for an NSPopUpButton: the title is the button's selected item.
class ComQuenlarAEPopUpButtonCell : public ComQuenlarAEButtonCell {
 public:
  using ComQuenlarAEButtonCell::ComQuenlarAEButtonCell;
  void drawWithFrame(const NSRect& frame, NSView* view) override;
  void drawBezelWithFrame(const NSRect& frame, NSView* view) override;
  NSCell::Ref copyCell() const override { return std::make_shared<ComQuenlarAEPopUpButtonCell>(*this); }
  std::string className() const override { return "ComQuenlarAEPopUpButtonCell"; }

 protected:
  bool isPressed() const override { return isHighlighted() && isEnabled(); }
};

namespace aehost {
// A pop-up button that draws through its cell (a ComQuenlarAEPopUpButtonCell).
class CellPopUpButton : public NSPopUpButton {
 public:
  explicit CellPopUpButton(NSRect frame = {});
  void drawRect(const NSRect& r) override;
};
}  // namespace aehost
