// Responders, views, tracking areas, tool tips, cursor rectangles and appearances.
//
// A view's frame is in its superview's coordinates, its bounds in its own; the origin is at the
// bottom left unless isFlipped. Drawing: display() draws the view and its subviews (back to front)
// into its window's backing store, each clipped to its frame, through drawRect. hitTest answers the
// deepest visible view under a point given in the superview's coordinates. Autoresizing follows
// the platform's mask bits when a superview's size changes and autoresizesSubviews is on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appkit/NSEvent.h"
#include "appkit/NSGeometry.h"
#include "appkit/NSObject.h"

class NSWindow;
class NSView;
class NSMenu;
class NSCursor;
class NSBitmapImageRep;
namespace fnd {
class UndoManager;
}

class APPKIT_EXPORT NSAppearance : public NSObject {
 public:
  static std::shared_ptr<NSAppearance> appearanceNamed(const std::string& name);
  static std::shared_ptr<NSAppearance> currentAppearance();
  const std::string& name() const { return name_; }
  bool isDark() const { return name_.find("Dark") != std::string::npos; }
  explicit NSAppearance(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
};
inline constexpr const char* NSAppearanceNameAqua = "NSAppearanceNameAqua";
inline constexpr const char* NSAppearanceNameVibrantDark = "NSAppearanceNameVibrantDark";
inline constexpr const char* NSAppearanceNameVibrantLight = "NSAppearanceNameVibrantLight";
inline constexpr const char* NSAppearanceNameDarkAqua = "NSAppearanceNameDarkAqua";

class APPKIT_EXPORT NSResponder : public NSObject {
 public:
  NSResponder* nextResponder() const { return next_; }
  void setNextResponder(NSResponder* r) { next_ = r; }
  virtual bool acceptsFirstResponder() { return false; }
  virtual bool becomeFirstResponder() { return true; }
  virtual bool resignFirstResponder() { return true; }

  // Unhandled events pass to the next responder; at the end of the chain, key downs beep.
  virtual void mouseDown(NSEvent& e);
  virtual void mouseDragged(NSEvent& e);
  virtual void mouseUp(NSEvent& e);
  virtual void rightMouseDown(NSEvent& e);
  virtual void rightMouseDragged(NSEvent& e);
  virtual void rightMouseUp(NSEvent& e);
  virtual void otherMouseDown(NSEvent& e);
  virtual void otherMouseUp(NSEvent& e);
  virtual void mouseMoved(NSEvent& e);
  virtual void mouseEntered(NSEvent& e);
  virtual void mouseExited(NSEvent& e);
  virtual void scrollWheel(NSEvent& e);
  virtual void keyDown(NSEvent& e);
  virtual void keyUp(NSEvent& e);
  virtual void flagsChanged(NSEvent& e);
  virtual void cursorUpdate(NSEvent& e);
  // Key equivalents (Command keys …): true when handled.
  virtual bool performKeyEquivalent(NSEvent& e) { return false; }
  // Sends the action up the chain from this responder; true when someone answered it.
  bool tryToPerformUpChain(const SEL& action, NSObject* sender);
  virtual fnd::UndoManager* undoManager();
  virtual void noResponderFor(NSEventType type);
  std::string className() const override { return "NSResponder"; }

 private:
  NSResponder* next_ = nullptr;
};

enum NSAutoresizingMaskOptions : NSUInteger {
  NSViewNotSizable = 0,
  NSViewMinXMargin = 1,
  NSViewWidthSizable = 2,
  NSViewMaxXMargin = 4,
  NSViewMinYMargin = 8,
  NSViewHeightSizable = 16,
  NSViewMaxYMargin = 32,
};

enum NSTrackingAreaOptions : NSUInteger {
  NSTrackingMouseEnteredAndExited = 0x01,
  NSTrackingMouseMoved = 0x02,
  NSTrackingCursorUpdate = 0x04,
  NSTrackingActiveWhenFirstResponder = 0x10,
  NSTrackingActiveInKeyWindow = 0x20,
  NSTrackingActiveInActiveApp = 0x40,
  NSTrackingActiveAlways = 0x80,
  NSTrackingAssumeInside = 0x100,
  NSTrackingInVisibleRect = 0x200,
  NSTrackingEnabledDuringMouseDrag = 0x400,
};

// The owner receives mouseEntered/Exited/Moved and cursorUpdate for the rectangle (view coordinates).
class APPKIT_EXPORT NSTrackingArea : public NSObject {
 public:
  NSTrackingArea(NSRect rect, NSTrackingAreaOptions options, NSResponder* owner, fnd::Value userInfo = {})
      : rect_(rect), options_(options), owner_(owner), userInfo_(std::move(userInfo)) {}
  NSRect rect() const { return rect_; }
  NSTrackingAreaOptions options() const { return options_; }
  NSResponder* owner() const { return owner_; }
  const fnd::Value& userInfo() const { return userInfo_; }
  std::string className() const override { return "NSTrackingArea"; }
  bool inside_ = false;  // kept by the window's tracking pass

 private:
  NSRect rect_;
  NSTrackingAreaOptions options_;
  NSResponder* owner_;
  fnd::Value userInfo_;
};

using NSToolTipTag = NSInteger;
// The owner of tool-tip rectangles answers their text.
class APPKIT_EXPORT NSViewToolTipOwner {
 public:
  virtual ~NSViewToolTipOwner() = default;
  virtual std::string stringForToolTip(NSView* view, NSToolTipTag tag, NSPoint point, void* userData) = 0;
};

class APPKIT_EXPORT NSView : public NSResponder {
 public:
  using Ref = std::shared_ptr<NSView>;
  explicit NSView(NSRect frame = {});
  ~NSView() override;
  template <class T, class... A>
  static std::shared_ptr<T> make(A&&... a) {
    return std::make_shared<T>(std::forward<A>(a)...);
  }

  // Geometry.
  NSRect frame() const { return frame_; }
  virtual void setFrame(const NSRect& f);
  void setFrameOrigin(NSPoint p);
  void setFrameSize(NSSize s);
  NSRect bounds() const { return bounds_; }
  void setBounds(const NSRect& b);
  void setBoundsOrigin(NSPoint p);
  virtual bool isFlipped() const { return flipped_; }
  // Our own switch for views that are flipped without a subclass.
  void setFlipped(bool f) { flipped_ = f; }
  NSAutoresizingMaskOptions autoresizingMask() const { return autoresizingMask_; }
  void setAutoresizingMask(NSUInteger m) { autoresizingMask_ = NSAutoresizingMaskOptions(m); }
  bool autoresizesSubviews() const { return autoresizesSubviews_; }
  void setAutoresizesSubviews(bool on) { autoresizesSubviews_ = on; }
  virtual void resizeSubviewsWithOldSize(NSSize old);
  virtual void resizeWithOldSuperviewSize(NSSize old);
  // The part not hidden by clipping superviews, in this view's coordinates.
  NSRect visibleRect() const;

  // Hierarchy.
  NSView* superview() const { return superview_; }
  const std::vector<Ref>& subviews() const { return subviews_; }
  void addSubview(const Ref& v);
  void addSubviewPositioned(const Ref& v, bool above, NSView* relativeTo);
  void removeFromSuperview();
  void replaceSubview(NSView* old, const Ref& with);
  void setSubviews(const std::vector<Ref>& views);
  bool isDescendantOf(const NSView* v) const;
  NSWindow* window() const { return window_; }
  virtual void didAddSubview(NSView* v) {}
  virtual void willRemoveSubview(NSView* v) {}
  virtual void viewWillMoveToWindow(NSWindow* w) {}
  virtual void viewDidMoveToWindow() {}
  virtual void viewWillMoveToSuperview(NSView* v) {}
  virtual void viewDidMoveToSuperview() {}
  Ref shared() { return std::static_pointer_cast<NSView>(shared_from_this()); }

  // Identity.
  virtual NSInteger tag() const { return tag_; }
  void setTag(NSInteger t) { tag_ = t; }
  // The first view with the tag in a depth-first search from this one, or null.
  NSView* viewWithTag(NSInteger tag);
  const std::string& identifier() const { return identifier_; }
  void setIdentifier(const std::string& s) { identifier_ = s; }
  bool isHidden() const { return hidden_; }
  void setHidden(bool h);
  bool isHiddenOrHasHiddenAncestor() const;
  double alphaValue() const { return alpha_; }
  void setAlphaValue(double a) { alpha_ = a; }
  bool wantsLayer() const { return wantsLayer_; }
  void setWantsLayer(bool on) { wantsLayer_ = on; }
  const std::shared_ptr<NSAppearance>& appearance() const { return appearance_; }
  void setAppearance(const std::shared_ptr<NSAppearance>& a) { appearance_ = a; }
  // Own appearance, else the nearest ancestor's, else the window's, else aqua.
  std::shared_ptr<NSAppearance> effectiveAppearance() const;
  virtual bool allowsVibrancy() const { return false; }
  virtual bool isOpaque() const { return false; }

  // Conversion. A null view means the window's base coordinates.
  NSPoint convertPointFromView(NSPoint p, const NSView* from) const;
  NSPoint convertPointToView(NSPoint p, const NSView* to) const;
  NSRect convertRectFromView(const NSRect& r, const NSView* from) const;
  NSRect convertRectToView(const NSRect& r, const NSView* to) const;
  NSSize convertSizeFromView(NSSize s, const NSView* from) const;

  // Events.
  // p in the superview's coordinates.
  virtual NSView* hitTest(NSPoint p);
  bool mouseInRect(NSPoint p, const NSRect& r) const { return NSMouseInRect(p, r, isFlipped()); }
  virtual bool acceptsFirstMouse(NSEvent* e) { return false; }
  virtual bool shouldDelayWindowOrderingForEvent(NSEvent& e) { return false; }
  virtual bool mouseDownCanMoveWindow() const { return !isOpaque(); }
  // A context menu for the event: menu() unless overridden.
  virtual std::shared_ptr<NSMenu> menuForEvent(NSEvent& e) { return menu_; }
  const std::shared_ptr<NSMenu>& menu() const { return menu_; }
  void setMenu(const std::shared_ptr<NSMenu>& m) { menu_ = m; }
  void rightMouseDown(NSEvent& e) override;
  bool performKeyEquivalent(NSEvent& e) override;

  // Tracking areas (rectangles in view coordinates).
  void addTrackingArea(const std::shared_ptr<NSTrackingArea>& a);
  void removeTrackingArea(const std::shared_ptr<NSTrackingArea>& a);
  const std::vector<std::shared_ptr<NSTrackingArea>>& trackingAreas() const { return trackingAreas_; }
  // Called when geometry changes so a view can rebuild its areas.
  virtual void updateTrackingAreas() {}

  // Tool tips.
  const std::string& toolTip() const { return toolTip_; }
  void setToolTip(const std::string& s) { toolTip_ = s; }
  NSToolTipTag addToolTipRect(const NSRect& r, NSViewToolTipOwner* owner, void* userData);
  void removeToolTip(NSToolTipTag tag);
  void removeAllToolTips();
  // The tool tip a person would see at p (view coordinates): a rectangle's owner's text, else toolTip().
  std::string toolTipAtPoint(NSPoint p);

  // Cursor rectangles, rebuilt through resetCursorRects when invalidated.
  virtual void resetCursorRects() {}
  void addCursorRect(const NSRect& r, const std::shared_ptr<NSCursor>& c);
  void removeCursorRect(const NSRect& r, const std::shared_ptr<NSCursor>& c);
  void discardCursorRects();
  // The cursor whose rectangle holds p (view coordinates), rebuilding the rectangles first.
  std::shared_ptr<NSCursor> cursorAtPoint(NSPoint p);

  // Drawing.
  virtual void drawRect(const NSRect& dirty) {}
  // What the hierarchy drawing calls for this view's own content: drawRect, unless a view kind draws
  // elsewhere first (OpenGL views draw into their context and bring the pixels back).
  virtual void drawContents(const NSRect& dirty) { drawRect(dirty); }
  bool needsDisplay() const { return needsDisplay_; }
  void setNeedsDisplay(bool on = true);
  void setNeedsDisplayInRect(const NSRect& r) { setNeedsDisplay(true); }
  // Draws the view into its window's backing store now.
  void display();
  void displayIfNeeded();
  // Draws this view and its subviews into the current graphics context, whose user space is this
  // view's superview's (or, for root, this view's frame at the origin).
  void drawHierarchy(bool root);
  // Renders the view alone (with subviews) into a new RGBA bitmap of its bounds.
  std::shared_ptr<NSBitmapImageRep> bitmapImageRepForCachingDisplayInRect(const NSRect& r);
  void cacheDisplayInRect(const NSRect& r, const std::shared_ptr<NSBitmapImageRep>& rep);
  // Whether drawing is going on for this view (lockFocus role).
  bool lockFocusIfCanDraw();
  void unlockFocus();

  void mouseDown(NSEvent& e) override;  // passes to the next responder
  std::string className() const override { return "NSView"; }

  // Internal: set by the window for the content view and passed down.
  void setWindow_(NSWindow* w);
  void setSuperview_(NSView* v) { superview_ = v; }

 protected:
  NSRect frame_, bounds_;

 private:
  bool flipped_ = false;
  NSAutoresizingMaskOptions autoresizingMask_ = NSViewNotSizable;
  bool autoresizesSubviews_ = true;
  NSView* superview_ = nullptr;
  NSWindow* window_ = nullptr;
  std::vector<Ref> subviews_;
  NSInteger tag_ = -1;
  std::string identifier_;
  bool hidden_ = false;
  double alpha_ = 1;
  bool wantsLayer_ = false;
  std::shared_ptr<NSAppearance> appearance_;
  std::shared_ptr<NSMenu> menu_;
  std::vector<std::shared_ptr<NSTrackingArea>> trackingAreas_;
  std::string toolTip_;
  struct ToolTipRect {
    NSToolTipTag tag;
    NSRect rect;
    NSViewToolTipOwner* owner;
    void* userData;
  };
  std::vector<ToolTipRect> toolTipRects_;
  NSToolTipTag nextToolTip_ = 1;
  struct CursorRect {
    NSRect rect;
    std::shared_ptr<NSCursor> cursor;
  };
  std::vector<CursorRect> cursorRects_;
  bool cursorRectsValid_ = false;
  bool needsDisplay_ = true;
  std::shared_ptr<class NSGraphicsContext> focusContext_;
};
