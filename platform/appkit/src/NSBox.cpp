/*
 * Lays out and draws two container views: a box that frames one content view under an optional
 * title, and a split view that lines up its subviews along one axis with dividers between them. In
 * the box, the measured title height feeds both the placing of the content and the drawing of the
 * border. In the split view, resizing and divider drags build a list with one size per pane and
 * hand it to place(), which sets the frames and tells the delegate. Divider positions are not
 * stored but read back from the pane frames, so those frames are the layout state.
 */
#include "appkit/NSBox.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "appkit/NSApplication.h"
#include "appkit/NSBezierPath.h"
#include "appkit/NSGraphicsContext.h"

namespace {
// Used for both measuring and drawing the title, so the space reserved matches the text drawn.
NSStringAttributes titleAttributes() {
  NSStringAttributes a;
  a.font = NSFont::systemFontOfSize(11);
  a.foregroundColor = NSColor::controlTextColor();
  return a;
}
}  // namespace

// The explicit tile() is needed because a base class constructor cannot reach the setFrame
// override of a derived class.
NSBox::NSBox(NSRect frame) : NSView(frame) {
  content_ = std::make_shared<NSView>();
  addSubview(content_);
  tile();
}
// A null view is replaced by an empty one, which keeps content_ non-null; sizeToFit dereferences
// it without a check.
void NSBox::setContentView(const NSView::Ref& v) {
  if (content_) content_->removeFromSuperview();
  content_ = v ? v : std::make_shared<NSView>();
  addSubview(content_);
  tile();
}
// Puts the title 8 in from the left and flush with the top, with y growing upwards. The empty
// rectangle returned for no title is what the callers test for.
NSRect NSBox::titleRect() const {
  if (titlePosition_ == NSNoTitle || title_.empty()) return NSZeroRect;
  const NSSize s = NSStringSize(title_, titleAttributes());
  return {{8, bounds().height() - s.height}, s};
}
// Insets the content by margin plus border on each side and takes the title height off the top.
// With bounds of 200 by 100, margins of 5, a border of 1 and a title 14 high, the content starts
// at (6, 6) and measures 188 by 74. Boxes too small for their margins give a size of 0, not a
// negative one.
void NSBox::tile() {
  if (!content_) return;
  const double top = titleRect().isEmpty() ? 0 : titleRect().height();
  const NSRect inner{{margins_.width + borderWidth_, margins_.height + borderWidth_},
                     {std::max(0.0, bounds().width() - 2 * (margins_.width + borderWidth_)),
                      std::max(0.0, bounds().height() - top - 2 * (margins_.height + borderWidth_))}};
  content_->setFrame(inner);
}
void NSBox::setFrame(const NSRect& f) {
  NSView::setFrame(f);
  tile();
}
// Reverses the sums in tile(): content reaching to 188 by 74 with the same margins, border and
// title gives 200 by 100 again. Taking maxX and maxY keeps the gap between the content's origin
// and its first subview.
void NSBox::sizeToFit() {
  NSRect u = NSZeroRect;
  for (auto& s : content_->subviews()) u = u.unionWith(s->frame());
  const double top = titleRect().isEmpty() ? 0 : titleRect().height();
  setFrameSize({u.maxX() + 2 * (margins_.width + borderWidth_), u.maxY() + top + 2 * (margins_.height + borderWidth_)});
}
void NSBox::drawRect(const NSRect&) {
  if (transparent_) return;
  const NSRect t = titleRect();
  // The frame stops half a title below the top, so the upper border runs level with the middle of
  // the title: a title 14 high in a box of 100 gives a frame of 93.
  const NSRect frame{{0, 0}, {bounds().width(), bounds().height() - (t.isEmpty() ? 0 : t.height() / 2)}};
  if (type_ == NSBoxSeparator) {
    (border_ ? border_ : NSColor::gridColor())->setFill();
    // The longer side sets the line's direction; a square box gets a horizontal one.
    if (bounds().width() >= bounds().height())
      NSRectFill({{0, bounds().midY()}, {bounds().width(), 1}});
    else
      NSRectFill({{bounds().midX(), 0}, {1, bounds().height()}});
    return;
  }
  // A stroke is centred on its path, so insetting by half the line width keeps its outer edge
  // within the frame.
  auto path = NSBezierPath::bezierPathWithRoundedRect(frame.insetBy(borderWidth_ / 2, borderWidth_ / 2),
                                                      type_ == NSBoxCustom ? cornerRadius_ : 4,
                                                      type_ == NSBoxCustom ? cornerRadius_ : 4);
  (fill_ ? fill_ : NSColor::colorWithSRGBRed(0, 0, 0, 0.04))->setFill();
  path->fill();
  (border_ ? border_ : NSColor::colorWithSRGBRed(0, 0, 0, 0.2))->setStroke();
  path->setLineWidth(borderWidth_);
  if (borderWidth_ > 0) path->stroke();
  if (!t.isEmpty()) NSStringDrawAtPoint(title_, t.origin, titleAttributes());
}

// ---------------------------------------------------------------------------------------------------

std::vector<NSView*> NSSplitView::panes() const {
  // The pointers are borrowed from the subview list, which keeps ownership, so the result should
  // not be held across changes to the subviews.
  std::vector<NSView*> out;
  for (auto& s : subviews()) out.push_back(s.get());
  return out;
}
// Panes without a priority of their own count as 250, the same value setHoldingPriority uses to
// fill gaps.
float NSSplitView::holdingPriorityForSubviewAtIndex(NSInteger i) const {
  return i >= 0 && std::size_t(i) < priorities_.size() ? priorities_[std::size_t(i)] : 250.0f;
}
void NSSplitView::setHoldingPriority(float p, NSInteger i) {
  if (i < 0) return;
  if (priorities_.size() <= std::size_t(i)) priorities_.resize(std::size_t(i) + 1, 250.0f);
  priorities_[std::size_t(i)] = p;
}
// A new pane makes the existing ones give up or share out space at once.
void NSSplitView::didAddSubview(NSView*) { adjustSubviews(); }

// Expects one size for each pane, in subview order. Hidden panes collapse to 0 and negative sizes
// are raised to 0. With a divider of 1, sizes 100 and 50 put the second pane at 101.
void NSSplitView::place(std::vector<double> sizes) {
  auto ps = panes();
  double pos = 0;
  const double t = dividerThickness();
  for (std::size_t i = 0; i < ps.size(); ++i) {
    NSView* v = ps[i];
    const double s = v->isHidden() ? 0 : std::max(0.0, sizes[i]);
    if (vertical_)
      v->setFrame({{pos, 0}, {s, bounds().height()}});
    else
      v->setFrame({{0, pos}, {bounds().width(), s}});
    pos += s;
    if (i + 1 < ps.size()) pos += (delegate_ && delegate_->shouldHideDividerAtIndex(this, NSInteger(i))) ? 0 : t;
  }
  if (delegate_) delegate_->splitViewDidResizeSubviews(this);
  setNeedsDisplay(true);
}

// Scales the visible panes to fill the view while keeping their proportions: 100 and 300 in a
// length of 801 with a divider of 1 become 200 and 600. If they add up to nothing there is no
// proportion to keep, so the length is divided evenly.
void NSSplitView::adjustSubviews() {
  auto ps = panes();
  if (ps.empty()) return;
  const double total = along(bounds()) - dividerThickness() * double(ps.size() - 1);
  double current = 0;
  for (NSView* v : ps) current += v->isHidden() ? 0 : along(v->frame());
  std::vector<double> sizes;
  for (NSView* v : ps) {
    const double s = v->isHidden() ? 0 : along(v->frame());
    sizes.push_back(current > 0 ? s * total / current : total / double(ps.size()));
  }
  place(sizes);
}

// The pane frames must still hold the old layout here, since the change in length is added to
// sizes read from them. A delegate that returns true has done the layout itself.
void NSSplitView::resizeSubviewsWithOldSize(NSSize old) {
  if (delegate_ && delegate_->resizeSubviewsWithOldSize(this, old)) return;
  auto ps = panes();
  if (ps.empty()) return;
  const double delta = along(bounds()) - (vertical_ ? old.width : old.height);
  std::vector<double> sizes;
  for (NSView* v : ps) sizes.push_back(v->isHidden() ? 0 : along(v->frame()));
  // The lowest holding priority takes the change.
  float lowest = 1e9f;
  // The exact float comparisons below work because lowest is a copy of one of the priorities. If
  // no pane qualifies it stays at 1e9 and the sizes remain as they were.
  for (std::size_t i = 0; i < ps.size(); ++i)
    if (!ps[i]->isHidden() && (!delegate_ || delegate_->shouldAdjustSizeOfSubview(this, ps[i])))
      lowest = std::min(lowest, holdingPriorityForSubviewAtIndex(NSInteger(i)));
  double share = 0;
  for (std::size_t i = 0; i < ps.size(); ++i)
    if (!ps[i]->isHidden() && holdingPriorityForSubviewAtIndex(NSInteger(i)) == lowest) share += sizes[i];
  int n = 0;
  for (std::size_t i = 0; i < ps.size(); ++i)
    if (!ps[i]->isHidden() && holdingPriorityForSubviewAtIndex(NSInteger(i)) == lowest) ++n;
  // Panes tied at the lowest priority share the change by size: a growth of 40 over 100 and 300
  // adds 10 and 30. Equal parts are used when their sizes sum to 0.
  for (std::size_t i = 0; i < ps.size(); ++i)
    if (!ps[i]->isHidden() && holdingPriorityForSubviewAtIndex(NSInteger(i)) == lowest)
      sizes[i] += share > 0 ? delta * sizes[i] / share : delta / std::max(1, n);
  place(sizes);
}

// Divider d follows pane d, so the last pane has none and its index gives 0, like other invalid
// ones.
double NSSplitView::positionOfDivider(NSInteger d) const {
  auto ps = panes();
  if (d < 0 || std::size_t(d) + 1 >= ps.size()) return 0;
  const NSRect f = ps[std::size_t(d)]->frame();
  return vertical_ ? f.maxX() : f.maxY();
}
NSRect NSSplitView::dividerRect(NSInteger d) const {
  const double p = positionOfDivider(d), t = dividerThickness();
  return vertical_ ? NSRect{{p, 0}, {t, bounds().height()}} : NSRect{{0, p}, {bounds().width(), t}};
}

// Moves one divider by trading length between the panes on either side, whose outer edges stay
// put. With panes at 0 to 100 and 101 to 200, moving to 120 gives sizes 120 and 79.
void NSSplitView::setPosition(double position, NSInteger d) {
  auto ps = panes();
  if (d < 0 || std::size_t(d) + 1 >= ps.size()) return;
  const double t = dividerThickness();
  const double lo = d == 0 ? 0 : positionOfDivider(d - 1) + t;
  // The upper limit leaves room for this divider before the next one, or before the end of the
  // view.
  const double hi = (std::size_t(d) + 2 < ps.size() ? positionOfDivider(d + 1) : along(bounds())) - t;
  double p = position;
  if (delegate_) {
    p = delegate_->constrainSplitPosition(this, p, d);
    const double mn = delegate_->constrainMinCoordinate(this, lo, d);
    const double mx = delegate_->constrainMaxCoordinate(this, hi, d);
    // Ordering the two limits matters because std::clamp is undefined when the lower exceeds the
    // upper. The view's own range is applied afterwards and so has the last word over the
    // delegate.
    p = std::clamp(p, std::min(mn, mx), std::max(mn, mx));
  }
  p = std::clamp(p, lo, std::max(lo, hi));
  std::vector<double> sizes;
  for (NSView* v : ps) sizes.push_back(v->isHidden() ? 0 : along(v->frame()));
  const double a = start(ps[std::size_t(d)]->frame());
  const double end = start(ps[std::size_t(d) + 1]->frame()) + sizes[std::size_t(d) + 1];
  sizes[std::size_t(d)] = p - a;
  sizes[std::size_t(d) + 1] = end - (p + t);
  place(sizes);
}

void NSSplitView::drawDividerInRect(const NSRect& r) {
  NSColor::colorWithSRGBRed(0.8, 0.8, 0.8, 1)->setFill();
  NSRectFill(r);
  // The dot is 4 across, so thinner dividers go without it.
  if (dividerThickness() > 4) {
    NSColor::colorWithSRGBRed(0.55, 0.55, 0.55, 1)->setFill();
    NSBezierPath::bezierPathWithOvalInRect({{r.midX() - 2, r.midY() - 2}, {4, 4}})->fill();
  }
}
void NSSplitView::drawRect(const NSRect&) {
  auto ps = panes();
  for (std::size_t i = 0; i + 1 < ps.size(); ++i)
    if (!delegate_ || !delegate_->shouldHideDividerAtIndex(this, NSInteger(i))) drawDividerInRect(dividerRect(NSInteger(i)));
}
// Runs its own event loop until the button is released. The delegate may enlarge the area that can
// be grabbed; a click outside these areas goes to NSView.
void NSSplitView::mouseDown(NSEvent& e) {
  const NSPoint p = convertPointFromView(e.locationInWindow(), nullptr);
  auto ps = panes();
  for (std::size_t i = 0; i + 1 < ps.size(); ++i) {
    const NSRect drawn = dividerRect(NSInteger(i));
    const NSRect grab = delegate_ ? delegate_->effectiveRect(this, drawn, drawn, NSInteger(i)) : drawn;
    if (!NSMouseInRect(p, grab, true)) continue;
    // Remembers where in the divider it was grabbed. A grab 3 past its edge is subtracted from
    // each later position, so the divider does not jump at the first drag.
    const double offset = (vertical_ ? p.x : p.y) - positionOfDivider(NSInteger(i));
    for (;;) {
      NSEvent::Ref ev = NSApp()->nextEventMatchingMask(NSEventMaskLeftMouseDragged | NSEventMaskLeftMouseUp,
                                                       NSDateDistantFuture, NSEventTrackingRunLoopMode, true);
      if (!ev) break;
      const NSPoint q = convertPointFromView(ev->locationInWindow(), nullptr);
      // The release is applied as well, before the loop ends, so the divider finishes where the
      // pointer was let go.
      setPosition((vertical_ ? q.x : q.y) - offset, NSInteger(i));
      if (ev->type() == NSEventTypeLeftMouseUp) break;
    }
    return;
  }
  NSView::mouseDown(e);
}
