/*
 * Implements windows that keep their own geometry, focus and sheets, and paint into an in-memory
 * cairo surface. sendEvent is the entry for input: mouse events go to the view under the pointer
 * or the one that took the press, keys to key equivalents first and then to the first responder.
 * The application object holds the window order and the key and main windows. display fills the
 * surface in order: background and title bar, title text, then the view tree. Plain pointers into
 * the tree are dropped through viewWillLeave_, which must run before a view goes away.
 */
#include "appkit/NSWindow.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "appkit/NSApplication.h"
#include "appkit/NSButton.h"
#include "appkit/NSCursor.h"
#include "appkit/NSFont.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSMenu.h"
#include "appkit/NSTextField.h"
#include "foundation/notification.h"
#include "foundation/undo.h"

namespace {
constexpr double kTitleBar = 22;
}

std::shared_ptr<NSScreen> NSScreen::mainScreen() {
  // One fixed screen shared by all callers; its visible part leaves out the top 25 units.
  static auto s = std::make_shared<NSScreen>(NSMakeRect(0, 0, 1920, 1080), NSMakeRect(0, 0, 1920, 1055));
  return s;
}
std::vector<std::shared_ptr<NSScreen>> NSScreen::screens() { return {mainScreen()}; }

NSRect NSWindow::frameRectForContentRect(const NSRect& c, NSUInteger style) {
  // The title bar lies above the content and y grows upwards, so only the height changes: content
  // of 400 by 300 gives a frame of 400 by 322. Untitled and full-size-content windows have equal
  // rectangles.
  if (!(style & NSWindowStyleMaskTitled) || (style & NSWindowStyleMaskFullSizeContentView)) return c;
  return {c.origin, {c.size.width, c.size.height + kTitleBar}};
}
NSRect NSWindow::contentRectForFrameRect(const NSRect& f, NSUInteger style) {
  if (!(style & NSWindowStyleMaskTitled) || (style & NSWindowStyleMaskFullSizeContentView)) return f;
  // A frame lower than the title bar gives empty content instead of a negative height.
  return {f.origin, {f.size.width, std::max(0.0, f.size.height - kTitleBar)}};
}

NSWindow::NSWindow(NSRect contentRect, NSUInteger styleMask, NSBackingStoreType, bool)
    : style_(styleMask), number_(NSApp()->nextWindowNumber_()), frame_(frameRectForContentRect(contentRect, styleMask)) {
  background_ = NSColor::windowBackgroundColor();
  // content_ is assigned before setWindow_, which compares the view with contentView() to chain it
  // to the window.
  content_ = std::make_shared<NSView>(NSRect{{0, 0}, contentRect.size});
  content_->setWindow_(this);
  content_->setNextResponder(this);
  NSApp()->registerWindow_(this);
}

NSWindow::~NSWindow() {
  // Others may still hold the content view; it must not keep a pointer to a dead window.
  if (content_) content_->setWindow_(nullptr);
  NSApp()->unregisterWindow_(this);
  if (surface_) cairo_surface_destroy(surface_);
}

NSPanel::NSPanel(NSRect contentRect, NSUInteger styleMask, NSBackingStoreType backing, bool defer)
    : NSWindow(contentRect, styleMask, backing, defer) {
  setHidesOnDeactivate(true);
  setReleasedWhenClosed(false);
}

void NSWindow::post(const char* name) { fnd::NotificationCenter::defaultCenter().postNotificationName(name, this); }

void NSWindow::setFrame(const NSRect& f0, bool display) {
  NSRect f = f0.standardized();
  const bool moved = f.origin != frame_.origin, resized = f.size != frame_.size;
  // Stored before the content view, delegate and observers run, so they read the new frame. Each
  // move or resize is reported to the delegate first and by notification second, and an unchanged
  // frame reports nothing.
  frame_ = f;
  if (resized && content_) content_->setFrame(contentRectForFrameRect({{0, 0}, f.size}));
  if (moved) {
    if (delegate_) delegate_->windowDidMove(this);
    post(NSWindowDidMoveNotification);
  }
  if (resized) {
    if (delegate_) delegate_->windowDidResize(this);
    post(NSWindowDidResizeNotification);
  }
  if (display && visible_) this->display();
}
void NSWindow::setFrameOrigin(NSPoint p) { setFrame({p, frame_.size}, false); }
// The origin is the lower left corner, hence the height is taken off the given top.
void NSWindow::setFrameTopLeftPoint(NSPoint p) { setFrame({{p.x, p.y - frame_.size.height}, frame_.size}, false); }
void NSWindow::setContentSize(NSSize s) {
  // Only the size of this result is used. A frame at y 100 with height 322 has its top at 422; new
  // content 200 high makes the frame 222 high, so y becomes 200.
  const NSRect f = frameRectForContentRect({frame_.origin, s});
  // The top edge stays where it is, as the platform keeps it.
  setFrame({{frame_.origin.x, frame_.maxY() - f.size.height}, f.size}, false);
}
void NSWindow::resizeFromUser(NSSize proposed) {
  // The delegate may alter the size first, but the minimums below have the last word.
  NSSize s = delegate_ ? delegate_->windowWillResize(this, proposed) : proposed;
  s.width = std::max(s.width, minSize_.width);
  s.height = std::max(s.height, minSize_.height);
  // minSize_ limits the frame and minContent_ the content, so the latter is converted first: with
  // a title bar, 200 becomes 222. An axis left at zero sets no limit.
  const NSSize minFrame = frameRectForContentRect({{0, 0}, minContent_}).size;
  s.width = std::max(s.width, minContent_.width > 0 ? minFrame.width : 0.0);
  s.height = std::max(s.height, minContent_.height > 0 ? minFrame.height : 0.0);
  setFrame({{frame_.origin.x, frame_.maxY() - s.height}, s}, true);
}
NSRect NSWindow::constrainFrameRect(const NSRect& f, const NSScreen* screen) const {
  const NSRect v = (screen ? screen : NSScreen::mainScreen().get())->visibleFrame();
  NSRect r = f;
  // Only the vertical placement is constrained. First the top is pulled under the visible top,
  // then a window that is too tall is cut to the visible height.
  if (r.maxY() > v.maxY()) r.origin.y = v.maxY() - r.size.height;
  if (r.size.height > v.size.height) {
    r.size.height = v.size.height;
    r.origin.y = v.origin.y;
  }
  // Keeps a title bar's height in view at the bottom. With the visible area starting at 0, a
  // window 300 high at y -400 moves to -278, so its top is at 22.
  if (r.maxY() < v.minY() + kTitleBar) r.origin.y = v.minY() + kTitleBar - r.size.height;
  return r;
}
void NSWindow::center() {
  const NSRect v = NSScreen::mainScreen()->visibleFrame();
  // Puts two thirds of the free height below the window. A 400 by 322 frame in the 1920 by 1055
  // visible area goes to x 760 and y 733 * 2 / 3, rounded to 489.
  setFrameOrigin({std::round(v.midX() - frame_.width() / 2), std::round(v.minY() + (v.height() - frame_.height()) * 2 / 3)});
}
NSPoint NSWindow::mouseLocationOutsideOfEventStream() const { return convertPointFromScreen(NSEvent::mouseLocation()); }

void NSWindow::setContentView(const NSView::Ref& v) {
  if (content_ == v) return;
  if (content_) {
    // Focus and mouse pointers into the old tree are cleared before it is detached.
    viewWillLeave_(content_.get());
    content_->setWindow_(nullptr);
    content_->setNextResponder(nullptr);
  }
  content_ = v;
  if (content_) {
    // A content view is a root, so it leaves its superview first. That removal clears the window
    // and next responder, so it has to precede the two calls that set them.
    if (content_->superview()) content_->removeFromSuperview();
    content_->setFrame(contentRectForFrameRect({{0, 0}, frame_.size}));
    content_->setWindow_(this);
    content_->setNextResponder(this);
  }
  setViewsNeedDisplay(true);
}

NSView* NSWindow::hitTestWindowPoint(NSPoint p) const {
  if (!content_) return nullptr;
  // The content view has no superview, so its hitTest takes window coordinates directly.
  return content_->hitTest(p);
}

void NSWindow::setLevel(NSWindowLevel l) {
  level_ = l;
  // Only a window on screen is placed in the order again; a hidden one just remembers its level.
  if (visible_) NSApp()->orderWindow_(this, true);
}
void NSWindow::orderFront(NSObject*) {
  visible_ = true;
  NSApp()->orderWindow_(this, true);
  setViewsNeedDisplay(true);
}
void NSWindow::orderBack(NSObject*) {
  visible_ = true;
  NSApp()->orderWindow_(this, false);
}
void NSWindow::orderOut(NSObject*) {
  visible_ = false;
  NSApp()->removeFromOrder_(this);
}
void NSWindow::makeKeyAndOrderFront(NSObject* sender) {
  orderFront(sender);
  makeKeyWindow();
  if (canBecomeMainWindow()) makeMainWindow();
}
bool NSWindow::canBecomeKeyWindow() const {
  // A panel can take the keys even without a title bar, but canBecomeMainWindow refuses any panel.
  return (style_ & NSWindowStyleMaskTitled) || dynamic_cast<const NSPanel*>(this) != nullptr;
}
bool NSWindow::canBecomeMainWindow() const { return (style_ & NSWindowStyleMaskTitled) && !dynamic_cast<const NSPanel*>(this); }
void NSWindow::makeKeyWindow() {
  if (!canBecomeKeyWindow()) return;
  // The initial responder is used only while nothing has focus, so reactivating a window keeps the
  // user's place.
  if (!firstResponder_ && initialFirstResponder_) makeFirstResponder(initialFirstResponder_);
  NSApp()->setKeyWindow_(this);
}
void NSWindow::makeMainWindow() { NSApp()->setMainWindow_(this); }
bool NSWindow::isKeyWindow() const { return NSApp()->keyWindow() == this; }
bool NSWindow::isMainWindow() const { return NSApp()->mainWindow() == this; }
void NSWindow::performClose(NSObject*) {
  // The delegate can refuse here; close() itself does not ask.
  if (delegate_ && !delegate_->windowShouldClose(this)) {
    NSBeep();
    return;
  }
  close();
}
void NSWindow::close() {
  if (delegate_) delegate_->windowWillClose(this);
  post(NSWindowWillCloseNotification);
  // Ending the sheet releases the parent's hold on it and runs the completion handler with the
  // abort code.
  if (sheetParent_) sheetParent_->endSheet(this, NSModalResponseAbort);
  orderOut();
}
std::shared_ptr<NSAppearance> NSWindow::effectiveAppearance() const {
  return appearance_ ? appearance_ : NSAppearance::currentAppearance();
}

bool NSWindow::makeFirstResponder(NSResponder* r) {
  NSResponder* old = firstResponder_;
  if (old == r) return true;
  // A refusal by the old responder, such as a field with unfinished input, leaves the focus as it
  // was.
  if (old && !old->resignFirstResponder()) return false;
  // Cleared before the new responder is asked, so if that one declines, the window is left with no
  // first responder and the call returns false. Passing null or the window itself clears the focus
  // and succeeds.
  firstResponder_ = nullptr;
  if (r && r != this) {
    if (!r->acceptsFirstResponder() || !r->becomeFirstResponder()) return false;
    firstResponder_ = r;
    // A text field hands the keys to the field editor it started.
    if (auto* c = dynamic_cast<NSControl*>(r))
      if (NSText* ed = c->currentEditor()) firstResponder_ = ed;
  }
  return true;
}
NSText* NSWindow::fieldEditor(bool create, NSObject*) {
  // One editor is created on first demand and shared by the window's text fields; null comes back
  // only if none exists and create is false.
  if (!fieldEditor_ && create) {
    fieldEditor_ = std::make_shared<NSText>(NSRect{});
    fieldEditor_->setFieldEditor(true);
  }
  return fieldEditor_.get();
}
void NSWindow::endEditingFor(NSObject* object) {
  if (!fieldEditor_) return;
  // The focus is let go first, so whatever endEditing_ triggers no longer finds the editor as
  // first responder.
  if (firstResponder_ == fieldEditor_.get()) firstResponder_ = nullptr;
  fieldEditor_->endEditing_();
}
fnd::UndoManager* NSWindow::undoManager() {
  // A manager supplied by the delegate takes precedence; otherwise the window makes its own on
  // first use.
  if (delegate_)
    if (auto* u = delegate_->windowWillReturnUndoManager(this)) return u;
  if (!undo_) undo_ = std::make_unique<fnd::UndoManager>();
  return undo_.get();
}
void NSWindow::viewWillLeave_(NSView* v) {
  if (!v) return;
  // The test includes v itself. The cast is needed because a first responder need not be a view.
  auto inside = [&](NSResponder* r) {
    auto* rv = dynamic_cast<NSView*>(r);
    return rv && rv->isDescendantOf(v);
  };
  // The pointer is simply dropped, without calling resignFirstResponder, so a departing view
  // cannot refuse.
  if (inside(firstResponder_)) firstResponder_ = nullptr;
  if (mouseDownView_ && mouseDownView_->isDescendantOf(v)) mouseDownView_ = nullptr;
  if (initialFirstResponder_ && initialFirstResponder_->isDescendantOf(v)) initialFirstResponder_ = nullptr;
}

NSEvent::Ref NSWindow::currentEvent() const { return NSApp()->currentEvent(); }

namespace {
void forEachView(NSView* v, const std::function<void(NSView*)>& f) {
  // A hidden view takes its whole subtree out of the walk. Parents come before children and rear
  // siblings before front ones, an order the cursor choice below relies on.
  if (!v || v->isHidden()) return;
  f(v);
  for (auto& s : std::vector<NSView::Ref>(v->subviews())) forEachView(s.get(), f);
}
}  // namespace

void NSWindow::updateTrackingAreas(NSEvent& e) {
  const bool dragging = e.type() == NSEventTypeLeftMouseDragged || e.type() == NSEventTypeRightMouseDragged;
  const NSPoint p = e.locationInWindow();
  NSCursor::Ref cursor;
  forEachView(content_.get(), [&](NSView* v) {
    const NSPoint local = v->convertPointFromView(p, nullptr);
    // Owners may add or remove areas from inside their callbacks, so the loop runs on a copy that
    // also keeps the areas alive.
    for (auto& a : std::vector<std::shared_ptr<NSTrackingArea>>(v->trackingAreas())) {
      const auto opt = a->options();
      const bool active = (opt & NSTrackingActiveAlways) || (opt & NSTrackingActiveInActiveApp) ||
                          ((opt & NSTrackingActiveInKeyWindow) && isKeyWindow()) ||
                          ((opt & NSTrackingActiveWhenFirstResponder) && firstResponder() == v);
      // An inactive area is skipped with inside_ untouched, so an entry or exit meanwhile is
      // reported once the area is active again.
      if (!active || (dragging && !(opt & NSTrackingEnabledDuringMouseDrag))) continue;
      const NSRect r = (opt & NSTrackingInVisibleRect) ? v->visibleRect() : a->rect();
      const bool in = v->mouseInRect(local, r);
      NSResponder* owner = a->owner();
      if (!owner) continue;
      // inside_ holds the last known state, so entering and leaving are sent once per crossing and
      // not on every move.
      if (in != a->inside_) {
        a->inside_ = in;
        if (opt & NSTrackingMouseEnteredAndExited) {
          // Works on a copy with a new type, since the caller's event is still needed for the
          // remaining areas.
          NSEvent ev(e);
          ev.type_ = in ? NSEventTypeMouseEntered : NSEventTypeMouseExited;
          ev.trackingArea_ = a.get();
          ev.userData_ = a->userInfo();
          if (in)
            owner->mouseEntered(ev);
          else
            owner->mouseExited(ev);
        }
        if (in && (opt & NSTrackingCursorUpdate)) {
          NSEvent ev(e);
          ev.type_ = NSEventTypeCursorUpdate;
          ev.trackingArea_ = a.get();
          owner->cursorUpdate(ev);
        }
      }
      if (in && (opt & NSTrackingMouseMoved) && e.type() == NSEventTypeMouseMoved) owner->mouseMoved(e);
    }
    // The last match in the walk wins, so a child's cursor replaces its parent's and a front
    // sibling's replaces one behind it.
    if (auto c = v->cursorAtPoint(local)) cursor = c;
  });
  if (cursor && isKeyWindow()) cursor->set();
}
void NSWindow::invalidateCursorRectsForView(NSView* v) {
  if (v) v->discardCursorRects();
}

void NSWindow::sendEvent(NSEvent& e) {
  switch (e.type()) {
    case NSEventTypeLeftMouseDown:
    case NSEventTypeRightMouseDown:
    case NSEventTypeOtherMouseDown: {
      // A click makes the window key before it is delivered, except for panels that take the keys
      // only if needed.
      if (!isKeyWindow() && canBecomeKeyWindow()) {
        auto* panel = dynamic_cast<NSPanel*>(this);
        if (!panel || !panel->becomesKeyOnlyIfNeeded()) makeKeyWindow();
      }
      NSView* v = hitTestWindowPoint(e.locationInWindow());
      // The pressed view receives the drags and the release even when the pointer has left it;
      // viewWillLeave_ clears this if the view goes away.
      mouseDownView_ = v;
      if (!v) return;
      if (e.type() == NSEventTypeLeftMouseDown && v->acceptsFirstResponder() && firstResponder() != v)
        makeFirstResponder(v);
      if (e.type() == NSEventTypeLeftMouseDown) {
        // Control with a left click acts as a right click, but only when the clicked view itself
        // has a menu for the event.
        if ((e.modifierFlags() & NSEventModifierFlagControl) && v->menuForEvent(e)) {
          v->rightMouseDown(e);
          return;
        }
        v->mouseDown(e);
      } else if (e.type() == NSEventTypeRightMouseDown) {
        v->rightMouseDown(e);
      } else {
        v->otherMouseDown(e);
      }
      return;
    }
    case NSEventTypeLeftMouseDragged:
    case NSEventTypeRightMouseDragged:
    case NSEventTypeOtherMouseDragged:
      updateTrackingAreas(e);
      if (mouseDownView_) {
        if (e.type() == NSEventTypeLeftMouseDragged)
          mouseDownView_->mouseDragged(e);
        else if (e.type() == NSEventTypeRightMouseDragged)
          mouseDownView_->rightMouseDragged(e);
      }
      return;
    case NSEventTypeLeftMouseUp:
    case NSEventTypeRightMouseUp:
    case NSEventTypeOtherMouseUp: {
      NSView* v = mouseDownView_;
      // Cleared before the handler runs, so a press begun inside the handler is not wiped out
      // afterwards.
      mouseDownView_ = nullptr;
      if (!v) return;
      if (e.type() == NSEventTypeLeftMouseUp)
        v->mouseUp(e);
      else if (e.type() == NSEventTypeRightMouseUp)
        v->rightMouseUp(e);
      else
        v->otherMouseUp(e);
      return;
    }
    case NSEventTypeMouseMoved:
      updateTrackingAreas(e);
      // firstResponder() is used without a null check in this method, so the accessor must return
      // a responder even while firstResponder_ is null.
      if (acceptsMouseMoved_) firstResponder()->mouseMoved(e);
      return;
    case NSEventTypeScrollWheel:
      if (NSView* v = hitTestWindowPoint(e.locationInWindow())) v->scrollWheel(e);
      return;
    case NSEventTypeKeyDown: {
      const bool command = e.modifierFlags() & (NSEventModifierFlagCommand | NSEventModifierFlagControl);
      const std::string& c = e.charactersIgnoringModifiers();
      // AppKit's function keys are private-use characters from U+F700 on, which take three bytes
      // in UTF-8 and start with EF; the up arrow is EF 9C 80.
      const bool function = c.size() == 3 && (unsigned char)c[0] == 0xEF;
      // Key equivalents first: command keys, function keys, and Return / Enter / Escape, which
      // press the buttons that carry them (dialogs' default and cancel buttons).
      if (command || function || c == "\r" || c == "\x03" || c == "\x1b") {
        if (content_ && content_->performKeyEquivalent(e)) return;
        // Return, Enter and Escape are offered to this window's views but not to the main menu.
        if (command || function)
          if (auto m = NSApp()->mainMenu(); m && m->performKeyEquivalent(e)) return;
      }
      // The default button gets Return or Enter unless a text object has focus, which needs the
      // key for itself.
      if (defaultButtonCell_ && (e.charactersIgnoringModifiers() == "\r" || e.charactersIgnoringModifiers() == "\x03") &&
          (firstResponder() == this || !dynamic_cast<NSText*>(firstResponder()))) {
        defaultButtonCell_->performClick(this);
        return;
      }
      firstResponder()->keyDown(e);
      return;
    }
    case NSEventTypeKeyUp: firstResponder()->keyUp(e); return;
    case NSEventTypeFlagsChanged: firstResponder()->flagsChanged(e); return;
    default: return;
  }
}

void NSWindow::keyDown(NSEvent& e) {
  const std::string& c = e.charactersIgnoringModifiers();
  // Keys reach the window after the views in the chain have passed on them, so Escape cancels a
  // sheet only if no view used it.
  if (c == "\x1b" && sheetParent_) {
    sheetParent_->endSheet(this, NSModalResponseCancel);
    return;
  }
  // Forward to the delegate object when it answers keyDown: as an action (the grading window's
  // panels forward their keys to the main window this way).
  if (auto* d = dynamic_cast<NSObject*>(delegate_); d && d->respondsToSelector("keyDown:")) {
    d->tryToPerform("keyDown:", &e);
    return;
  }
  noResponderFor(e.type());
}

void NSWindow::beginSheet(const Ref& sheet, std::function<void(NSModalResponse)> handler) {
  // One sheet at a time: a request made while another is open is ignored and its handler is not
  // called.
  if (!sheet || sheet_) return;
  sheet_ = sheet;
  sheet->sheetParent_ = this;
  sheet->sheetHandler_ = std::move(handler);
  const NSRect f = sheet->frame();
  // Centred under the parent's title bar. For a parent at (100, 100) sized 400 by 322 and a sheet
  // of 200 by 150, x is 300 - 100 = 200 and y is 422 - 22 - 150 = 250.
  sheet->setFrameOrigin({frame_.midX() - f.width() / 2, frame_.maxY() - kTitleBar - f.height()});
  sheet->orderFront();
  sheet->makeKeyWindow();
}
void NSWindow::endSheet(NSWindow* sheet, NSModalResponse code) {
  if (!sheet || sheet != sheet_.get()) return;
  // sheet_ may be the last owner, so the sheet is held until its handler has finished.
  Ref keep = sheet_;
  sheet_.reset();
  // The handler is taken out and runs last, when both windows are unlinked, so it can open another
  // sheet at once.
  auto handler = std::move(keep->sheetHandler_);
  keep->sheetParent_ = nullptr;
  keep->orderOut();
  if (handler) handler(code);
}

// ---------------------------------------------------------------------------------------------------

void NSWindow::ensureSurface() {
  const int w = std::max(1, int(std::ceil(frame_.width()))), h = std::max(1, int(std::ceil(frame_.height())));
  // The surface survives as long as its pixel size fits, so moving a window costs no new buffer.
  if (surface_ && cairo_image_surface_get_width(surface_) == w && cairo_image_surface_get_height(surface_) == h) return;
  // The context draws into the old surface, so it is released with it and graphicsContext() makes
  // a new one.
  context_.reset();
  if (surface_) cairo_surface_destroy(surface_);
  surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
}
std::shared_ptr<NSGraphicsContext> NSWindow::graphicsContext() {
  ensureSurface();
  if (!context_) context_ = NSGraphicsContext::contextWithCairoSurface(surface_, double(cairo_image_surface_get_height(surface_)), false);
  return context_;
}

bool NSWindow::viewsNeedDisplay() const {
  bool any = false;
  // The answer is gathered from the views' own flags on each call, and drawHierarchy clears them;
  // hidden views do not count.
  forEachView(content_.get(), [&](NSView* v) { any = any || v->needsDisplay(); });
  return any;
}
void NSWindow::setViewsNeedDisplay(bool) {}
void NSWindow::displayIfNeeded() {
  if (viewsNeedDisplay()) display();
}

void NSWindow::drawFrame(cairo_surface_t* s) {
  cairo_t* cr = cairo_create(s);
  const double h = frame_.height(), w = frame_.width();
  // The source operator replaces old pixels along with their alpha, so a translucent background
  // does not build up from one display to the next.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  if (background_) {
    double v[4];
    background_->getSRGB(v);
    cairo_set_source_rgba(cr, v[0], v[1], v[2], opaque_ ? 1.0 : v[3]);
  } else {
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
  }
  cairo_paint(cr);
  if ((style_ & NSWindowStyleMaskTitled) && !(style_ & NSWindowStyleMaskFullSizeContentView)) {
    cairo_set_source_rgb(cr, 0.86, 0.86, 0.86);
    // This plain cairo context has y growing downwards, so 0 is the window's top edge, unlike in
    // the view drawing.
    cairo_rectangle(cr, 0, 0, w, kTitleBar);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.7, 0.7, 0.7);
    cairo_rectangle(cr, 0, kTitleBar - 1, w, 1);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  (void)h;
}

void NSWindow::display() {
  // Has to come first, because drawFrame takes surface_ as it stands.
  ensureSurface();
  drawFrame(surface_);
  auto ctx = graphicsContext();
  NSGraphicsContext::saveGraphicsState();
  NSGraphicsContext::setCurrentContext(ctx);
  if ((style_ & NSWindowStyleMaskTitled) && !title_.empty() && !(style_ & NSWindowStyleMaskFullSizeContentView)) {
    NSStringAttributes a;
    a.font = NSFont::systemFontOfSize(13);
    const NSSize s = NSStringSize(title_, a);
    // Here y grows upwards, so the bar starts at height - 22. In a 322 high window, text 16 high
    // is drawn at 300 + 3 = 303.
    NSStringDrawAtPoint(title_, {std::round((frame_.width() - s.width) / 2), frame_.height() - kTitleBar + (kTitleBar - s.height) / 2}, a);
  }
  // Uses the current context set above. Passing false applies the content view's frame origin even
  // though it has no superview.
  if (content_) content_->drawHierarchy(false);
  NSGraphicsContext::restoreGraphicsState();
  cairo_surface_flush(surface_);
}
