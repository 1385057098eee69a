/*
 * Implements the responder chain and the view tree that events, appearance lookups and drawing
 * travel through. A responder passes what it does not handle to next_, which is the superview for
 * a subview and the window for a content view. Geometry rests on two rectangles, frame_ in the
 * superview's coordinates and bounds_ in the view's own. The point conversion helpers and
 * drawHierarchy apply the same mapping between the two, so a change to one needs the matching
 * change in the other. Joining or leaving a tree goes through setWindow_, which carries the window
 * pointer down to the descendants.
 */
#include "appkit/NSView.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "appkit/NSApplication.h"
#include "appkit/NSCursor.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSImage.h"
#include "appkit/NSMenu.h"
#include "appkit/NSWindow.h"
#include "foundation/undo.h"

std::shared_ptr<NSAppearance> NSAppearance::appearanceNamed(const std::string& name) {
  // An unknown name gives null rather than a default, so callers must check the result.
  if (name != NSAppearanceNameAqua && name != NSAppearanceNameVibrantDark && name != NSAppearanceNameVibrantLight &&
      name != NSAppearanceNameDarkAqua)
    return nullptr;
  return std::make_shared<NSAppearance>(name);
}
std::shared_ptr<NSAppearance> NSAppearance::currentAppearance() {
  auto a = NSApp()->appearance();
  return a ? a : appearanceNamed(NSAppearanceNameAqua);
}

// ---------------------------------------------------------------------------------------------------

void NSResponder::mouseDown(NSEvent& e) {
  // These default handlers hand the event along until an override takes it; at the end of the
  // chain it is dropped silently.
  if (next_) next_->mouseDown(e);
}
void NSResponder::mouseDragged(NSEvent& e) {
  if (next_) next_->mouseDragged(e);
}
void NSResponder::mouseUp(NSEvent& e) {
  if (next_) next_->mouseUp(e);
}
void NSResponder::rightMouseDown(NSEvent& e) {
  if (next_) next_->rightMouseDown(e);
}
void NSResponder::rightMouseDragged(NSEvent& e) {
  if (next_) next_->rightMouseDragged(e);
}
void NSResponder::rightMouseUp(NSEvent& e) {
  if (next_) next_->rightMouseUp(e);
}
void NSResponder::otherMouseDown(NSEvent& e) {
  if (next_) next_->otherMouseDown(e);
}
void NSResponder::otherMouseUp(NSEvent& e) {
  if (next_) next_->otherMouseUp(e);
}
void NSResponder::mouseMoved(NSEvent& e) {
  if (next_) next_->mouseMoved(e);
}
void NSResponder::mouseEntered(NSEvent& e) {
  if (next_) next_->mouseEntered(e);
}
void NSResponder::mouseExited(NSEvent& e) {
  if (next_) next_->mouseExited(e);
}
void NSResponder::scrollWheel(NSEvent& e) {
  if (next_) next_->scrollWheel(e);
}
void NSResponder::keyDown(NSEvent& e) {
  // A key press that nobody takes is reported at the end of the chain, and noResponderFor answers
  // it with a beep.
  if (next_)
    next_->keyDown(e);
  else
    noResponderFor(e.type());
}
void NSResponder::keyUp(NSEvent& e) {
  if (next_) next_->keyUp(e);
}
void NSResponder::flagsChanged(NSEvent& e) {
  if (next_) next_->flagsChanged(e);
}
void NSResponder::cursorUpdate(NSEvent& e) {
  if (next_) next_->cursorUpdate(e);
}
bool NSResponder::tryToPerformUpChain(const SEL& action, NSObject* sender) {
  // Begins with this responder and stops at the first one that performs the action, so the nearest
  // handler wins.
  for (NSResponder* r = this; r; r = r->next_)
    if (r->tryToPerform(action, sender)) return true;
  return false;
}
// The question climbs the chain until an override answers. A view in a window ends at
// NSWindow::undoManager; a chain without an override gives null.
fnd::UndoManager* NSResponder::undoManager() { return next_ ? next_->undoManager() : nullptr; }
void NSResponder::noResponderFor(NSEventType type) {
  if (type == NSEventTypeKeyDown) NSBeep();
}

// ---------------------------------------------------------------------------------------------------

NSView::NSView(NSRect frame) : frame_(frame), bounds_({{0, 0}, frame.size}) {}
NSView::~NSView() {
  // Subviews are shared and may outlive this view, while superview_ is a plain pointer that would
  // be left dangling.
  for (auto& v : subviews_) v->setSuperview_(nullptr);
}

void NSView::setFrame(const NSRect& f) {
  const NSSize old = frame_.size;
  // Must be decided before frame_ changes. Bounds that matched the frame keep matching it; bounds
  // set to another size stay as they are, so the content scales with the frame instead.
  const bool boundsFollow = bounds_.size == frame_.size;
  frame_ = f;
  if (boundsFollow) bounds_.size = f.size;
  // Runs after bounds_ is updated, because the subviews read the new size from bounds() and need
  // only the old one passed in.
  if (old != f.size && autoresizesSubviews_) resizeSubviewsWithOldSize(old);
  // Cursor rectangles are rebuilt lazily, at the next cursorAtPoint.
  cursorRectsValid_ = false;
  updateTrackingAreas();
  setNeedsDisplay(true);
}
void NSView::setFrameOrigin(NSPoint p) { setFrame({p, frame_.size}); }
void NSView::setFrameSize(NSSize s) { setFrame({frame_.origin, s}); }
void NSView::setBounds(const NSRect& b) {
  // The frame stays put: a different origin scrolls the content, and a different size scales it in
  // both conversion and drawing.
  bounds_ = b;
  setNeedsDisplay(true);
}
void NSView::setBoundsOrigin(NSPoint p) { setBounds({p, bounds_.size}); }

void NSView::resizeSubviewsWithOldSize(NSSize old) {
  // Walks a copy, so a subview that adds or removes siblings while resizing cannot invalidate the
  // loop.
  for (auto& v : std::vector<Ref>(subviews_)) v->resizeWithOldSuperviewSize(old);
}

namespace {
// Spreads delta over the flexible parts in proportion to their sizes (evenly when all are zero).
void distribute(double delta, double parts[3], const bool flexible[3]) {
  double sum = 0;
  int n = 0;
  for (int i = 0; i < 3; ++i)
    if (flexible[i]) sum += std::max(0.0, parts[i]), ++n;
  // With nothing flexible the parts stay unchanged. For example, a delta of 30 over parts 10, 20
  // and 70 with the first two flexible has a sum of 30 and gives 20, 40 and 70.
  if (n == 0) return;
  for (int i = 0; i < 3; ++i)
    if (flexible[i]) parts[i] += sum > 0 ? delta * std::max(0.0, parts[i]) / sum : delta / n;
}
}  // namespace

void NSView::resizeWithOldSuperviewSize(NSSize old) {
  if (!superview_ || autoresizingMask_ == NSViewNotSizable) return;
  const NSSize now = superview_->bounds().size;
  NSRect f = frame_;
  // Splits the superview's old width into left margin, own width and right margin. In a superview
  // growing from 100 to 150, a view at x 10 with width 60 has parts 10, 60 and 30; if only the
  // width is flexible it becomes 110 and both margins hold.
  double h[3] = {f.origin.x, f.size.width, old.width - f.maxX()};
  const bool hf[3] = {bool(autoresizingMask_ & NSViewMinXMargin), bool(autoresizingMask_ & NSViewWidthSizable),
                      bool(autoresizingMask_ & NSViewMaxXMargin)};
  distribute(now.width - old.width, h, hf);
  double v[3] = {f.origin.y, f.size.height, old.height - f.maxY()};
  const bool vf[3] = {bool(autoresizingMask_ & NSViewMinYMargin), bool(autoresizingMask_ & NSViewHeightSizable),
                      bool(autoresizingMask_ & NSViewMaxYMargin)};
  distribute(now.height - old.height, v, vf);
  // The far margins h[2] and v[2] only take their share of the change and are not stored. Sizes
  // are kept from going negative when the superview shrinks a lot.
  setFrame({{h[0], v[0]}, {std::max(0.0, h[1]), std::max(0.0, v[1])}});
}

NSRect NSView::visibleRect() const {
  NSRect r = bounds_;
  if (superview_) {
    // Recursion up to the root means the result is clipped by each ancestor's bounds, not just by
    // the direct superview's.
    const NSRect superVisible = superview_->visibleRect();
    const NSRect mine = convertRectFromView(superVisible, superview_);
    r = r.intersection(mine);
  }
  return r;
}

void NSView::addSubview(const Ref& v) { addSubviewPositioned(v, true, nullptr); }
void NSView::addSubviewPositioned(const Ref& v, bool above, NSView* relativeTo) {
  if (!v || v.get() == this) return;
  // Leaving the old superview drops that parent's reference, which could be the last one.
  Ref keep = v;
  if (v->superview_) v->removeFromSuperview();
  v->viewWillMoveToSuperview(this);
  // The position is looked up only after the view has left its old superview. That may be this
  // same view, and the erase would have invalidated an earlier iterator. The default is the end of
  // the list, which is the front, and it also serves when relativeTo is not a subview here.
  auto it = subviews_.end();
  if (relativeTo) {
    it = std::find_if(subviews_.begin(), subviews_.end(), [&](const Ref& s) { return s.get() == relativeTo; });
    if (it != subviews_.end() && above) ++it;
  } else if (!above) {
    it = subviews_.begin();
  }
  subviews_.insert(it, v);
  v->superview_ = this;
  v->setNextResponder(this);
  // Comes after superview_ and the next responder are set, so the window hooks run on a view that
  // is already linked in.
  v->setWindow_(window_);
  v->viewDidMoveToSuperview();
  didAddSubview(v.get());
  setNeedsDisplay(true);
}
void NSView::removeFromSuperview() {
  NSView* s = superview_;
  if (!s) return;
  // The superview may hold the last reference; without this one the erase below could destroy the
  // view in the middle of the method.
  Ref keep = shared();
  s->willRemoveSubview(this);
  viewWillMoveToSuperview(nullptr);
  // The window forgets its pointers into this subtree while window_ is still set.
  if (window_) window_->viewWillLeave_(this);
  auto& v = s->subviews_;
  v.erase(std::remove_if(v.begin(), v.end(), [&](const Ref& x) { return x.get() == this; }), v.end());
  superview_ = nullptr;
  setNextResponder(nullptr);
  setWindow_(nullptr);
  viewDidMoveToSuperview();
  s->setNeedsDisplay(true);
}
void NSView::replaceSubview(NSView* old, const Ref& with) {
  auto it = std::find_if(subviews_.begin(), subviews_.end(), [&](const Ref& s) { return s.get() == old; });
  if (it == subviews_.end()) return;
  // Remembers the sibling just behind, since removal invalidates the iterator; null means the old
  // view was rearmost. A null replacement simply removes the old view.
  NSView* after = it == subviews_.begin() ? nullptr : (it - 1)->get();
  old->removeFromSuperview();
  if (after)
    addSubviewPositioned(with, true, after);
  else
    addSubviewPositioned(with, false, nullptr);
}
void NSView::setSubviews(const std::vector<Ref>& views) {
  for (auto& v : std::vector<Ref>(subviews_)) v->removeFromSuperview();
  for (auto& v : views) addSubview(v);
}
bool NSView::isDescendantOf(const NSView* v) const {
  for (const NSView* p = this; p; p = p->superview_)
    if (p == v) return true;
  return false;
}
void NSView::setWindow_(NSWindow* w) {
  // Stops the walk for a subtree already in this window, so the move hooks do not run twice.
  if (window_ == w) return;
  viewWillMoveToWindow(w);
  if (window_ && !w) window_->viewWillLeave_(this);
  window_ = w;
  // Only a root that is the window's content view is chained to the window; other views keep their
  // superview as next responder.
  if (!superview_ && w && w->contentView() == this) setNextResponder(w);
  // Descendants finish their move first, so viewDidMoveToWindow reaches children before their
  // parent.
  for (auto& s : subviews_) s->setWindow_(w);
  viewDidMoveToWindow();
  cursorRectsValid_ = false;
  updateTrackingAreas();
}

NSView* NSView::viewWithTag(NSInteger t) {
  // Searches depth first from this view, so with duplicate tags a parent wins over its descendants
  // and a rear sibling over a front one.
  if (tag() == t) return this;
  for (auto& s : subviews_)
    if (NSView* v = s->viewWithTag(t)) return v;
  return nullptr;
}
void NSView::setHidden(bool h) {
  if (hidden_ == h) return;
  hidden_ = h;
  if (h && window_) window_->viewWillLeave_(this);
  // The superview is marked because a hidden view is skipped both by drawing and by the window's
  // search for views that need display.
  if (superview_) superview_->setNeedsDisplay(true);
}
bool NSView::isHiddenOrHasHiddenAncestor() const {
  for (const NSView* v = this; v; v = v->superview_)
    if (v->hidden_) return true;
  return false;
}
std::shared_ptr<NSAppearance> NSView::effectiveAppearance() const {
  // The nearest setting wins: this view, then its ancestors, then the window, then the
  // application's appearance.
  for (const NSView* v = this; v; v = v->superview_)
    if (v->appearance_) return v->appearance_;
  if (window_) return window_->effectiveAppearance();
  return NSAppearance::currentAppearance();
}

// ---------------------------------------------------------------------------------------------------
// Conversion

namespace {
// From this view's coordinates to its superview's (or the window's, for a root).
NSPoint toSuper(const NSView* v, NSPoint p) {
  const NSRect b = v->bounds(), f = v->frame();
  // Works with w as the height above the view's bottom edge, whichever way the view is flipped. A
  // flipped view with frame origin (10, 20), size 100 by 50 and matching bounds maps (5, 10) to w
  // = 40, giving (15, 60) in an unflipped superview.
  double u = p.x - b.origin.x, w = p.y - b.origin.y;
  if (v->isFlipped()) w = b.size.height - w;
  if (b.size.width > 0 && b.size.width != f.size.width) u *= f.size.width / b.size.width;
  if (b.size.height > 0 && b.size.height != f.size.height) w *= f.size.height / b.size.height;
  const bool superFlipped = v->superview() && v->superview()->isFlipped();
  return {f.origin.x + u, superFlipped ? f.origin.y + f.size.height - w : f.origin.y + w};
}
NSPoint fromSuper(const NSView* v, NSPoint p) {
  // Inverse of toSuper, undoing its steps in reverse order; the two must change together.
  const NSRect b = v->bounds(), f = v->frame();
  const bool superFlipped = v->superview() && v->superview()->isFlipped();
  double u = p.x - f.origin.x, w = superFlipped ? f.origin.y + f.size.height - p.y : p.y - f.origin.y;
  if (f.size.width > 0 && b.size.width != f.size.width) u *= b.size.width / f.size.width;
  if (f.size.height > 0 && b.size.height != f.size.height) w *= b.size.height / f.size.height;
  if (v->isFlipped()) w = b.size.height - w;
  return {b.origin.x + u, b.origin.y + w};
}
NSPoint toBase(const NSView* v, NSPoint p) {
  for (; v; v = v->superview()) p = toSuper(v, p);
  return p;
}
NSPoint fromBase(const NSView* v, NSPoint p) {
  // The mapping from the window must be undone from the root downwards, but the links only lead
  // up, so the path is collected first.
  std::vector<const NSView*> chain;
  for (; v; v = v->superview()) chain.push_back(v);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) p = fromSuper(*it, p);
  return p;
}
}  // namespace

NSPoint NSView::convertPointFromView(NSPoint p, const NSView* from) const {
  // A null view stands for window base coordinates, here and in the other conversions.
  return fromBase(this, from ? toBase(from, p) : p);
}
NSPoint NSView::convertPointToView(NSPoint p, const NSView* to) const {
  const NSPoint base = toBase(this, p);
  return to ? fromBase(to, base) : base;
}
NSRect NSView::convertRectFromView(const NSRect& r, const NSView* from) const {
  const NSPoint a = convertPointFromView(r.origin, from);
  const NSPoint b = convertPointFromView({r.maxX(), r.maxY()}, from);
  // A flip between the two views swaps the corners' vertical order, so the rectangle is rebuilt
  // from the smaller coordinates and absolute differences.
  return NSRect{{std::min(a.x, b.x), std::min(a.y, b.y)}, {std::abs(b.x - a.x), std::abs(b.y - a.y)}};
}
NSRect NSView::convertRectToView(const NSRect& r, const NSView* to) const {
  const NSPoint a = convertPointToView(r.origin, to);
  const NSPoint b = convertPointToView({r.maxX(), r.maxY()}, to);
  return NSRect{{std::min(a.x, b.x), std::min(a.y, b.y)}, {std::abs(b.x - a.x), std::abs(b.y - a.y)}};
}
NSSize NSView::convertSizeFromView(NSSize s, const NSView* from) const {
  const NSRect r = convertRectFromView({{0, 0}, s}, from);
  return r.size;
}

NSView* NSView::hitTest(NSPoint p) {
  if (hidden_) return nullptr;
  const bool superFlipped = superview_ && superview_->isFlipped();
  // The point is given in the superview's coordinates, or in window base coordinates for the
  // content view.
  if (!NSMouseInRect(p, frame_, superFlipped)) return nullptr;
  const NSPoint local = fromSuper(this, p);
  // Later subviews are drawn on top, so they are tested first. A hit yields the deepest view, and
  // this view answers only where no subview does.
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it)
    if (NSView* v = (*it)->hitTest(local)) return v;
  return this;
}

void NSView::mouseDown(NSEvent& e) { NSResponder::mouseDown(e); }
void NSView::rightMouseDown(NSEvent& e) {
  // Without a menu here the event climbs the chain, where a superview's own menu may still answer
  // it.
  if (auto m = menuForEvent(e)) {
    NSMenu::popUpContextMenu(m, e, this);
    return;
  }
  NSResponder::rightMouseDown(e);
}
bool NSView::performKeyEquivalent(NSEvent& e) {
  // Subviews are asked from back to front until one takes the key; the copy survives a handler
  // that changes the hierarchy.
  for (auto& s : std::vector<Ref>(subviews_))
    if (!s->isHidden() && s->performKeyEquivalent(e)) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------------

void NSView::addTrackingArea(const std::shared_ptr<NSTrackingArea>& a) {
  if (a) trackingAreas_.push_back(a);
}
void NSView::removeTrackingArea(const std::shared_ptr<NSTrackingArea>& a) {
  trackingAreas_.erase(std::remove(trackingAreas_.begin(), trackingAreas_.end(), a), trackingAreas_.end());
}

NSToolTipTag NSView::addToolTipRect(const NSRect& r, NSViewToolTipOwner* owner, void* userData) {
  // Tags come from a running counter, so removing a tip does not hand its tag to the next one.
  const NSToolTipTag t = nextToolTip_++;
  toolTipRects_.push_back({t, r, owner, userData});
  return t;
}
void NSView::removeToolTip(NSToolTipTag tag) {
  toolTipRects_.erase(std::remove_if(toolTipRects_.begin(), toolTipRects_.end(),
                                     [&](const ToolTipRect& r) { return r.tag == tag; }),
                      toolTipRects_.end());
}
void NSView::removeAllToolTips() { toolTipRects_.clear(); }
std::string NSView::toolTipAtPoint(NSPoint p) {
  // The newest rectangle wins where several overlap; one without an owner is passed over, and the
  // view's plain tooltip is the fallback.
  for (auto it = toolTipRects_.rbegin(); it != toolTipRects_.rend(); ++it)
    if (mouseInRect(p, it->rect) && it->owner) return it->owner->stringForToolTip(this, it->tag, p, it->userData);
  return toolTip_;
}

void NSView::addCursorRect(const NSRect& r, const std::shared_ptr<NSCursor>& c) {
  if (c) cursorRects_.push_back({r, c});
}
void NSView::removeCursorRect(const NSRect& r, const std::shared_ptr<NSCursor>& c) {
  cursorRects_.erase(std::remove_if(cursorRects_.begin(), cursorRects_.end(),
                                    [&](const CursorRect& x) { return x.rect == r && x.cursor == c; }),
                     cursorRects_.end());
}
void NSView::discardCursorRects() {
  cursorRects_.clear();
  cursorRectsValid_ = false;
}
std::shared_ptr<NSCursor> NSView::cursorAtPoint(NSPoint p) {
  if (!cursorRectsValid_) {
    // Rectangles come from resetCursorRects, so one added outside that hook is lost at the next
    // rebuild.
    cursorRects_.clear();
    resetCursorRects();
    cursorRectsValid_ = true;
  }
  for (auto it = cursorRects_.rbegin(); it != cursorRects_.rend(); ++it)
    if (mouseInRect(p, it->rect)) return it->cursor;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Drawing

void NSView::setNeedsDisplay(bool on) {
  // The flag belongs to this view; the window finds it by walking the tree in viewsNeedDisplay.
  needsDisplay_ = on;
  if (on && window_) window_->setViewsNeedDisplay(true);
}
void NSView::display() {
  // There is no drawing of a single view: the whole window is painted again.
  if (window_) window_->display();
}
void NSView::displayIfNeeded() {
  if (window_) window_->displayIfNeeded();
}

void NSView::drawHierarchy(bool root) {
  if (hidden_) return;
  NSGraphicsContext* ctx = NSGraphicsContext::currentContext();
  if (!ctx) return;
  cairo_t* cr = ctx->cairoContext();
  // The transform and clip set below must not leak to siblings, so this is paired with the restore
  // at the end.
  ctx->saveGraphicsStateOfContext();
  if (!root) {
    if (superview_ && superview_->isFlipped()) {
      // In a flipped superview y grows downwards, so the view's lower edge is at origin.y +
      // height. Starting there and turning y over gives an upward axis, the same state as the
      // unflipped branch leaves.
      cairo_translate(cr, frame_.origin.x, frame_.origin.y + frame_.size.height);
      cairo_scale(cr, 1, -1);
    } else {
      cairo_translate(cr, frame_.origin.x, frame_.origin.y);
    }
  }
  // The clip is in frame units, so it has to be set before the bounds scaling. A frame of 100 by
  // 50 showing bounds of 200 by 100 then draws at a scale of 0.5.
  cairo_rectangle(cr, 0, 0, frame_.size.width, frame_.size.height);
  cairo_clip(cr);
  if (bounds_.size.width > 0 && bounds_.size.height > 0 && bounds_.size != frame_.size)
    cairo_scale(cr, frame_.size.width / bounds_.size.width, frame_.size.height / bounds_.size.height);
  if (isFlipped()) {
    cairo_translate(cr, 0, bounds_.size.height);
    cairo_scale(cr, 1, -1);
  }
  cairo_translate(cr, -bounds_.origin.x, -bounds_.origin.y);
  const bool group = alpha_ < 1;
  // The view and its subviews are composed opaquely first and blended once, so overlapping parts
  // do not show through each other.
  if (group) cairo_push_group(cr);
  drawContents(bounds_);
  for (auto& s : std::vector<Ref>(subviews_)) s->drawHierarchy(false);
  if (group) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, std::clamp(alpha_, 0.0, 1.0));
  }
  needsDisplay_ = false;
  ctx->restoreGraphicsStateOfContext();
}

std::shared_ptr<NSBitmapImageRep> NSView::bitmapImageRepForCachingDisplayInRect(const NSRect& r) {
  // Rounds up so a fractional edge still gets a pixel, and never asks for an empty bitmap: a width
  // of 10.2 gives 11, and 0 gives 1.
  const int w = std::max(1, int(std::ceil(r.width()))), h = std::max(1, int(std::ceil(r.height())));
  return NSBitmapImageRep::initWithBitmapDataPlanes(nullptr, w, h, 8, 4, true, false, NSDeviceRGBColorSpace);
}

void NSView::cacheDisplayInRect(const NSRect& r, const std::shared_ptr<NSBitmapImageRep>& rep) {
  auto ctx = NSGraphicsContext::graphicsContextWithBitmapImageRep(rep);
  if (!ctx) return;
  NSGraphicsContext::saveGraphicsState();
  NSGraphicsContext::setCurrentContext(ctx);
  cairo_t* cr = ctx->cairoContext();
  // The view's r maps onto the whole bitmap: draw the view as a root whose frame origin is -r.
  if (isFlipped()) {
    // Cancels the flip offset that drawHierarchy adds. With flipped bounds 80 high at origin 0 and
    // r at y 20 with height 30, the shift is 30 + 20 - 80 = -30, so y 20 lands at 80 - 20 - 30 =
    // 30, the bitmap's top.
    cairo_translate(cr, bounds_.origin.x - r.origin.x,
                    r.height() + r.origin.y - bounds_.size.height - bounds_.origin.y);
  } else {
    cairo_translate(cr, -r.origin.x + bounds_.origin.x, -r.origin.y + bounds_.origin.y);
  }
  drawHierarchy(true);
  NSGraphicsContext::restoreGraphicsState();
  ctx->flushGraphics();
}

bool NSView::lockFocusIfCanDraw() {
  if (!window_ || isHiddenOrHasHiddenAncestor()) return false;
  auto ctx = window_->graphicsContext();
  if (!ctx) return false;
  NSGraphicsContext::saveGraphicsState();
  NSGraphicsContext::setCurrentContext(ctx);
  cairo_t* cr = ctx->cairoContext();
  // Window base → this view's coordinates.
  const NSPoint o = convertPointToView(bounds_.origin, nullptr);
  // The images of the origin and of two unit steps fully describe the mapping, including flips and
  // scales of all ancestors. For the view at (10, 20) in toSuper's example, o is (10, 70) and the
  // y step is (0, -1).
  const NSPoint x = convertPointToView({bounds_.origin.x + 1, bounds_.origin.y}, nullptr);
  const NSPoint y = convertPointToView({bounds_.origin.x, bounds_.origin.y + 1}, nullptr);
  cairo_matrix_t m;
  cairo_matrix_init(&m, x.x - o.x, x.y - o.y, y.x - o.x, y.y - o.y, o.x, o.y);
  cairo_transform(cr, &m);
  // The matrix sends (0, 0) to the image of the bounds origin, so that origin is subtracted first.
  cairo_translate(cr, -bounds_.origin.x, -bounds_.origin.y);
  focusContext_ = ctx;
  return true;
}
void NSView::unlockFocus() {
  // Does nothing unless a lock succeeded, so a failed lockFocusIfCanDraw cannot make this pop a
  // graphics state it never saved.
  if (!focusContext_) return;
  NSGraphicsContext::restoreGraphicsState();
  focusContext_.reset();
}
