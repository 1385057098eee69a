/*
 * Implements a shared colour panel and the wells that edit their colour through it. The panel's
 * area maps a point to hue and saturation, and a pick goes through the panel's setColor, which
 * stores the colour, sends the action and posts a notification. At most one well is active;
 * activating it makes it the panel's target, and its handler copies the panel's colour and then
 * sends the well's own action.
 */
#include "appkit/NSColorPanel.h"

#include <algorithm>

#include "appkit/NSApplication.h"
#include "appkit/NSBezierPath.h"
#include "appkit/NSGraphicsContext.h"
#include "foundation/notification.h"

namespace {
NSColorPanel* gShared = nullptr;
NSColorWell* gActiveWell = nullptr;

// Paints the hue and saturation field and turns mouse positions into picks. It points back at the
// panel without owning it, since the panel already holds the area.
class ColorArea : public NSView {
 public:
  ColorArea(NSRect f, NSColorPanel* p) : NSView(f), panel_(p) {}
  void drawRect(const NSRect&) override {
    const NSRect b = bounds();
    for (int x = 0; x < int(b.width()); x += 2)
      for (int y = 0; y < int(b.height()); y += 2) {
        // Each 2 by 2 block takes the colour at its centre, which quarters the number of colours
        // built: 8000 for the 200 by 160 area.
        panel_->colorAtAreaPoint({x + 1.0, y + 1.0})->setFill();
        NSRectFill({{double(x), double(y)}, {2, 2}});
      }
  }
  void mouseDown(NSEvent& e) override {
    // A continuous panel reacts to the press itself; otherwise nothing is sent until the button
    // comes up.
    if (panel_->isContinuous()) pick(e);
    for (;;) {
      NSEvent::Ref ev = NSApp()->nextEventMatchingMask(NSEventMaskLeftMouseDragged | NSEventMaskLeftMouseUp,
                                                       NSDateDistantFuture, NSEventTrackingRunLoopMode, true);
      if (!ev) break;
      // Continuous panels send every new point; others the release only.
      const bool up = ev->type() == NSEventTypeLeftMouseUp;
      if ((up && !panel_->isContinuous()) || (panel_->isContinuous() && location(*ev) != last_)) pick(*ev);
      if (up) break;
    }
  }

 private:
  NSPoint location(NSEvent& e) const { return convertPointFromView(e.locationInWindow(), nullptr); }
  // last_ is recorded before the colour is sent, so a drag or release at the same point does not
  // send it again.
  void pick(NSEvent& e) {
    last_ = location(e);
    panel_->setColor(panel_->colorAtAreaPoint(last_));
  }
  NSColorPanel* panel_;
  NSPoint last_{};
};
}  // namespace

NSColorPanel::NSColorPanel() : NSPanel(NSMakeRect(0, 0, 220, 180), NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                                                        NSWindowStyleMaskUtilityWindow) {
  setTitle("Colors");
  setLevel(NSFloatingWindowLevel);
  setBecomesKeyOnlyIfNeeded(true);
  color_ = NSColor::whiteColor();
  area_ = std::make_shared<ColorArea>(NSMakeRect(10, 10, 200, 160), this);
  contentView()->addSubview(area_);
}
NSColorPanel* NSColorPanel::sharedColorPanel() {
  if (!gShared) gShared = new NSColorPanel();  // lives for the process, as the platform's does
  return gShared;
}
bool NSColorPanel::sharedColorPanelExists() { return gShared != nullptr; }
// Hue runs along x and saturation along y: (50, 80) in a 200 by 160 area gives 0.25 and 0.5.
// Clamping pins drags beyond the edge to it, and the floor of 1 avoids dividing by an empty width
// or height.
std::shared_ptr<NSColor> NSColorPanel::colorAtAreaPoint(NSPoint p) const {
  const NSRect b = area_->bounds();
  const double h = std::clamp(p.x / std::max(1.0, b.width()), 0.0, 1.0);
  const double s = std::clamp(p.y / std::max(1.0, b.height()), 0.0, 1.0);
  return NSColor::colorWithCalibratedHue(h, s, brightness_, showsAlpha_ && color_ ? color_->alphaComponent() : 1);
}
// Changes the displayed colour silently, with neither action nor notification.
void NSColorPanel::showColor_(const std::shared_ptr<NSColor>& c) {
  if (!c) return;
  color_ = c;
  if (area_) area_->setNeedsDisplay(true);
}
void NSColorPanel::setColor(const std::shared_ptr<NSColor>& c) {
  if (!c) return;
  // The colour is stored before the action goes out because a well's handler reads it back from
  // the panel.
  showColor_(c);
  if (!action_.empty()) NSApp()->sendAction(action_, target_, this);
  fnd::NotificationCenter::defaultCenter().postNotificationName(NSColorPanelColorDidChangeNotification, this);
}

NSColorWell::NSColorWell(NSRect frame) : NSControl(frame) { color_ = NSColor::whiteColor(); }
// Clears the global pointer and the panel's target if they still refer to this well, so neither
// outlives it.
NSColorWell::~NSColorWell() {
  if (gActiveWell == this) {
    gActiveWell = nullptr;
    if (gShared && gShared->target() == this) gShared->setTarget(nullptr);
  }
}
void NSColorWell::setColor(const std::shared_ptr<NSColor>& c) {
  if (!c) return;
  color_ = c;
  setNeedsDisplay(true);
}
void NSColorWell::activate(bool) {
  // The previous well lets go first, which clears its hold on the panel before this one takes
  // over.
  if (gActiveWell && gActiveWell != this) gActiveWell->deactivate();
  gActiveWell = this;
  active_ = true;
  NSColorPanel* p = NSColorPanel::sharedColorPanel();
  setActionHandler("changeColor:", [this](NSObject* sender) {
    auto* panel = dynamic_cast<NSColorPanel*>(sender);
    if (!panel) return;
    setColor(panel->color());
    sendAction(action(), target());
  });
  // Uses showColor_ rather than setColor so that opening the panel does not report a colour
  // change.
  p->showColor_(color_);
  p->setTarget(this);
  p->setAction("changeColor:");
  p->orderFront();
  setNeedsDisplay(true);
}
void NSColorWell::deactivate() {
  active_ = false;
  if (gActiveWell == this) gActiveWell = nullptr;
  // The target is cleared only while it is still this well, so another owner's connection
  // survives. The panel stays open.
  if (gShared && gShared->target() == this) gShared->setTarget(nullptr);
  setNeedsDisplay(true);
}
void NSColorWell::mouseDown(NSEvent&) {
  if (!isEnabled()) return;
  active_ ? deactivate() : activate(true);
}
void NSColorWell::drawRect(const NSRect&) {
  const NSRect b = bounds();
  if (bordered_) {
    (active_ ? NSColor::alternateSelectedControlColor() : NSColor::controlColor())->setFill();
    NSRectFill(b);
    NSColor::colorWithSRGBRed(0.6, 0.6, 0.6, 1)->setFill();
    NSFrameRect(b);
  }
  // The swatch goes on last; with a border it is inset by 4, leaving a frame whose fill shows
  // whether the well is active.
  color_->setFill();
  NSRectFill(bordered_ ? b.insetBy(4, 4) : b);
}
