// Boxes and split views.
//
// A box frames its content view (inset by the content margins, below the title when it has one).
// A split view (flipped) lays its subviews along one axis with dividers between them; dragging a
// divider runs a nested loop and moves it through setPosition, which the delegate's constraints
// bound. On a resize, unless the delegate lays out itself, the subviews with the lowest holding
// priority take up the change (shared in proportion to their sizes).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "appkit/NSColor.h"
#include "appkit/NSFont.h"
#include "appkit/NSView.h"

enum NSTitlePosition : NSUInteger { NSNoTitle = 0, NSAboveTop = 1, NSAtTop = 2, NSBelowTop = 3 };
enum NSBoxType : NSUInteger { NSBoxPrimary = 0, NSBoxSeparator = 2, NSBoxCustom = 4 };

class APPKIT_EXPORT NSBox : public NSView {
 public:
  explicit NSBox(NSRect frame = {});
  const std::string& title() const { return title_; }
  void setTitle(const std::string& t) { title_ = t; tile(); }
  NSTitlePosition titlePosition() const { return titlePosition_; }
  void setTitlePosition(NSTitlePosition p) { titlePosition_ = p; tile(); }
  NSBoxType boxType() const { return type_; }
  void setBoxType(NSBoxType t) { type_ = t; }
  std::shared_ptr<NSColor> borderColor() const { return border_; }
  void setBorderColor(const std::shared_ptr<NSColor>& c) { border_ = c; }
  std::shared_ptr<NSColor> fillColor() const { return fill_; }
  void setFillColor(const std::shared_ptr<NSColor>& c) { fill_ = c; }
  double borderWidth() const { return borderWidth_; }
  void setBorderWidth(double w) { borderWidth_ = w; }
  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double r) { cornerRadius_ = r; }
  bool isTransparent() const { return transparent_; }
  void setTransparent(bool on) { transparent_ = on; }
  NSSize contentViewMargins() const { return margins_; }
  void setContentViewMargins(NSSize m) { margins_ = m; tile(); }
  NSView* contentView() const { return content_.get(); }
  void setContentView(const NSView::Ref& v);
  NSRect titleRect() const;
  void sizeToFit();
  void setFrame(const NSRect& f) override;
  void drawRect(const NSRect& r) override;
  std::string className() const override { return "NSBox"; }

 private:
  void tile();
  std::string title_ = "Title";
  NSTitlePosition titlePosition_ = NSAtTop;
  NSBoxType type_ = NSBoxPrimary;
  std::shared_ptr<NSColor> border_, fill_;
  double borderWidth_ = 1, cornerRadius_ = 0;
  bool transparent_ = false;
  NSSize margins_{5, 5};
  NSView::Ref content_;
};

class NSSplitView;
class APPKIT_EXPORT NSSplitViewDelegate {
 public:
  virtual ~NSSplitViewDelegate() = default;
  virtual double constrainMinCoordinate(NSSplitView* s, double proposed, NSInteger divider) { return proposed; }
  virtual double constrainMaxCoordinate(NSSplitView* s, double proposed, NSInteger divider) { return proposed; }
  virtual double constrainSplitPosition(NSSplitView* s, double proposed, NSInteger divider) { return proposed; }
  virtual bool canCollapseSubview(NSSplitView* s, NSView* v) { return false; }
  virtual bool shouldHideDividerAtIndex(NSSplitView* s, NSInteger divider) { return false; }
  // The rectangle where a press grabs the divider.
  virtual NSRect effectiveRect(NSSplitView* s, const NSRect& proposed, const NSRect& drawn, NSInteger divider) {
    return proposed;
  }
  // True when the delegate laid out the subviews itself.
  virtual bool resizeSubviewsWithOldSize(NSSplitView* s, NSSize old) { return false; }
  virtual bool shouldAdjustSizeOfSubview(NSSplitView* s, NSView* v) { return true; }
  virtual void splitViewDidResizeSubviews(NSSplitView* s) {}
};

enum NSSplitViewDividerStyle : NSInteger {
  NSSplitViewDividerStyleThick = 1,
  NSSplitViewDividerStyleThin = 2,
  NSSplitViewDividerStylePaneSplitter = 3,
};

class APPKIT_EXPORT NSSplitView : public NSView {
 public:
  explicit NSSplitView(NSRect frame = {}) : NSView(frame) {}
  bool isFlipped() const override { return true; }
  // Vertical dividers: subviews side by side.
  bool isVertical() const { return vertical_; }
  void setVertical(bool v) { vertical_ = v; adjustSubviews(); }
  NSSplitViewDividerStyle dividerStyle() const { return style_; }
  void setDividerStyle(NSSplitViewDividerStyle s) { style_ = s; adjustSubviews(); }
  double dividerThickness() const { return style_ == NSSplitViewDividerStyleThin ? 1 : 9; }
  NSSplitViewDelegate* delegate() const { return delegate_; }
  void setDelegate(NSSplitViewDelegate* d) { delegate_ = d; }
  // Lays the subviews out along the axis, keeping their proportions.
  void adjustSubviews();
  // Moves divider index so that it starts at position (in the split view's coordinates).
  void setPosition(double position, NSInteger divider);
  double positionOfDivider(NSInteger divider) const;
  NSRect dividerRect(NSInteger divider) const;
  bool isSubviewCollapsed(NSView* v) const { return v && v->isHidden(); }
  float holdingPriorityForSubviewAtIndex(NSInteger i) const;
  void setHoldingPriority(float p, NSInteger i);
  virtual void drawDividerInRect(const NSRect& r);
  void resizeSubviewsWithOldSize(NSSize old) override;
  void didAddSubview(NSView* v) override;
  void drawRect(const NSRect& r) override;
  void mouseDown(NSEvent& e) override;
  std::string className() const override { return "NSSplitView"; }

 private:
  double along(const NSRect& r) const { return vertical_ ? r.width() : r.height(); }
  double start(const NSRect& r) const { return vertical_ ? r.minX() : r.minY(); }
  void place(std::vector<double> sizes);
  std::vector<NSView*> panes() const;
  bool vertical_ = false;
  NSSplitViewDividerStyle style_ = NSSplitViewDividerStyleThick;
  NSSplitViewDelegate* delegate_ = nullptr;
  std::vector<float> priorities_;
};
