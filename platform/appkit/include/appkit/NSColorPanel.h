// Colour wells and the shared colour panel. Activating a well (a click) makes it the panel's
// target and orders the panel front; the panel's colour area (hue across, saturation up, at the
// brightness of its slider) picks colours by click or drag, and each change sends the action to
// the target (continuously while dragging) and posts "NSColorPanelColorDidChangeNotification".
#pragma once

#include <memory>

#include "appkit/NSControl.h"
#include "appkit/NSWindow.h"

inline constexpr const char* NSColorPanelColorDidChangeNotification = "NSColorPanelColorDidChangeNotification";

class APPKIT_EXPORT NSColorPanel : public NSPanel {
 public:
  static NSColorPanel* sharedColorPanel();
  static bool sharedColorPanelExists();
  std::shared_ptr<NSColor> color() const { return color_; }
  // Sets the colour and tells the target, as a person's choice does.
  void setColor(const std::shared_ptr<NSColor>& c);
  // Shows a colour without telling anyone (a well activating).
  void showColor_(const std::shared_ptr<NSColor>& c);
  bool showsAlpha() const { return showsAlpha_; }
  void setShowsAlpha(bool on) { showsAlpha_ = on; }
  bool isContinuous() const { return continuous_; }
  void setContinuous(bool on) { continuous_ = on; }
  double alpha() const { return color_ ? color_->alphaComponent() : 1; }
  NSObject* target() const { return target_; }
  void setTarget(NSObject* t) { target_ = t; }
  const SEL& action() const { return action_; }
  void setAction(const SEL& a) { action_ = a; }
  // The colour at a point of the colour area (its view's coordinates).
  std::shared_ptr<NSColor> colorAtAreaPoint(NSPoint p) const;
  NSView* colorArea() const { return area_.get(); }
  std::string className() const override { return "NSColorPanel"; }
  NSColorPanel();

 private:
  std::shared_ptr<NSColor> color_;
  bool showsAlpha_ = false, continuous_ = true;
  NSObject* target_ = nullptr;
  SEL action_;
  NSView::Ref area_;
  double brightness_ = 1;
};

class APPKIT_EXPORT NSColorWell : public NSControl {
 public:
  explicit NSColorWell(NSRect frame = {});
  ~NSColorWell() override;
  std::shared_ptr<NSColor> color() const { return color_; }
  void setColor(const std::shared_ptr<NSColor>& c);
  bool isActive() const { return active_; }
  void activate(bool exclusive);
  void deactivate();
  bool isBordered() const { return bordered_; }
  void setBordered(bool b) { bordered_ = b; }
  void mouseDown(NSEvent& e) override;
  void drawRect(const NSRect& r) override;
  std::string className() const override { return "NSColorWell"; }

 private:
  std::shared_ptr<NSColor> color_;
  bool active_ = false, bordered_ = true;
};
