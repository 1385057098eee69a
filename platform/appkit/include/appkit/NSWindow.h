// Windows and panels of the in-process window server. A window's frame is in screen coordinates
// (origin bottom left of the main screen); a titled window has a 22-point title bar above its
// content, other styles none. Every window draws into its own backing store, an RGBA Cairo surface
// of its frame's size, when display() runs; the script API reads it back as a bitmap or PNG.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "appkit/NSColor.h"
#include "appkit/NSView.h"

typedef struct _cairo_surface cairo_surface_t;
class NSButtonCell;
class NSText;
class NSGraphicsContext;

enum NSWindowStyleMask : NSUInteger {
  NSWindowStyleMaskBorderless = 0,
  NSWindowStyleMaskTitled = 1 << 0,
  NSWindowStyleMaskClosable = 1 << 1,
  NSWindowStyleMaskMiniaturizable = 1 << 2,
  NSWindowStyleMaskResizable = 1 << 3,
  NSWindowStyleMaskUtilityWindow = 1 << 4,
  NSWindowStyleMaskNonactivatingPanel = 1 << 7,
  NSWindowStyleMaskHUDWindow = 1 << 13,
  NSWindowStyleMaskFullSizeContentView = 1 << 15,
};
enum NSBackingStoreType : NSUInteger { NSBackingStoreRetained = 0, NSBackingStoreNonretained = 1, NSBackingStoreBuffered = 2 };
using NSWindowLevel = NSInteger;
inline constexpr NSWindowLevel NSNormalWindowLevel = 0;
inline constexpr NSWindowLevel NSFloatingWindowLevel = 3;
inline constexpr NSWindowLevel NSModalPanelWindowLevel = 8;
inline constexpr NSWindowLevel NSStatusWindowLevel = 25;
inline constexpr NSWindowLevel NSPopUpMenuWindowLevel = 101;
inline constexpr NSWindowLevel NSScreenSaverWindowLevel = 1000;

using NSModalResponse = NSInteger;
inline constexpr NSModalResponse NSModalResponseOK = 1;
inline constexpr NSModalResponse NSModalResponseCancel = 0;
inline constexpr NSModalResponse NSModalResponseStop = -1000;
inline constexpr NSModalResponse NSModalResponseAbort = -1001;
inline constexpr NSModalResponse NSModalResponseContinue = -1002;

inline constexpr const char* NSWindowWillCloseNotification = "NSWindowWillCloseNotification";
inline constexpr const char* NSWindowDidBecomeKeyNotification = "NSWindowDidBecomeKeyNotification";
inline constexpr const char* NSWindowDidResignKeyNotification = "NSWindowDidResignKeyNotification";
inline constexpr const char* NSWindowDidMoveNotification = "NSWindowDidMoveNotification";
inline constexpr const char* NSWindowDidResizeNotification = "NSWindowDidResizeNotification";
inline constexpr const char* NSWindowDidChangeScreenProfileNotification = "NSWindowDidChangeScreenProfileNotification";

class NSWindow;
class APPKIT_EXPORT NSWindowDelegate {
 public:
  virtual ~NSWindowDelegate() = default;
  virtual bool windowShouldClose(NSWindow* w) { return true; }
  virtual void windowWillClose(NSWindow* w) {}
  virtual void windowDidBecomeKey(NSWindow* w) {}
  virtual void windowDidResignKey(NSWindow* w) {}
  virtual void windowDidMove(NSWindow* w) {}
  virtual void windowDidResize(NSWindow* w) {}
  virtual NSSize windowWillResize(NSWindow* w, NSSize proposed) { return proposed; }
  // Null: the window's own manager.
  virtual fnd::UndoManager* windowWillReturnUndoManager(NSWindow* w) { return nullptr; }
};

class APPKIT_EXPORT NSScreen : public NSObject {
 public:
  // One screen of 1920 × 1080 points; the visible frame leaves out a 25-point menu bar at the top.
  static std::shared_ptr<NSScreen> mainScreen();
  static std::vector<std::shared_ptr<NSScreen>> screens();
  NSRect frame() const { return frame_; }
  NSRect visibleFrame() const { return visible_; }
  double backingScaleFactor() const { return 1; }
  // The display's number, as "NSScreenNumber" of the platform's device description: 1 for the one screen.
  std::uint32_t screenNumber() const { return 1; }
  NSScreen(NSRect frame, NSRect visible) : frame_(frame), visible_(visible) {}

 private:
  NSRect frame_, visible_;
};

class APPKIT_EXPORT NSWindow : public NSResponder {
 public:
  using Ref = std::shared_ptr<NSWindow>;
  NSWindow(NSRect contentRect, NSUInteger styleMask, NSBackingStoreType backing = NSBackingStoreBuffered,
           bool defer = false);
  ~NSWindow() override;
  template <class T = NSWindow, class... A>
  static std::shared_ptr<T> make(A&&... a) {
    return std::make_shared<T>(std::forward<A>(a)...);
  }
  static NSRect frameRectForContentRect(const NSRect& content, NSUInteger style);
  static NSRect contentRectForFrameRect(const NSRect& frame, NSUInteger style);
  NSRect frameRectForContentRect(const NSRect& content) const { return frameRectForContentRect(content, style_); }
  NSRect contentRectForFrameRect(const NSRect& frame) const { return contentRectForFrameRect(frame, style_); }

  NSUInteger styleMask() const { return style_; }
  NSInteger windowNumber() const { return number_; }
  const std::string& title() const { return title_; }
  void setTitle(const std::string& t) { title_ = t; }

  // Geometry.
  NSRect frame() const { return frame_; }
  void setFrame(const NSRect& f, bool display);
  void setFrameOrigin(NSPoint p);
  void setFrameTopLeftPoint(NSPoint p);
  void setContentSize(NSSize s);
  NSSize contentMinSize() const { return minContent_; }
  void setContentMinSize(NSSize s) { minContent_ = s; }
  NSSize minSize() const { return minSize_; }
  void setMinSize(NSSize s) { minSize_ = s; }
  // Resizes through the delegate's windowWillResize, as a person dragging the corner would.
  void resizeFromUser(NSSize proposedFrameSize);
  // The frame moved so its title bar lies inside the screen's visible frame.
  NSRect constrainFrameRect(const NSRect& f, const NSScreen* screen) const;
  void center();
  std::shared_ptr<NSScreen> screen() const { return NSScreen::mainScreen(); }
  NSPoint convertPointToScreen(NSPoint p) const { return {p.x + frame_.origin.x, p.y + frame_.origin.y}; }
  NSPoint convertPointFromScreen(NSPoint p) const { return {p.x - frame_.origin.x, p.y - frame_.origin.y}; }
  NSRect convertRectToScreen(const NSRect& r) const { return r.offsetBy(frame_.origin.x, frame_.origin.y); }
  NSRect convertRectFromScreen(const NSRect& r) const { return r.offsetBy(-frame_.origin.x, -frame_.origin.y); }
  NSPoint mouseLocationOutsideOfEventStream() const;

  // Views.
  NSView* contentView() const { return content_.get(); }
  const NSView::Ref& contentViewRef() const { return content_; }
  void setContentView(const NSView::Ref& v);
  // The view a mouse event at p (window coordinates) goes to.
  NSView* hitTestWindowPoint(NSPoint p) const;

  // Ordering and key status.
  NSWindowLevel level() const { return level_; }
  void setLevel(NSWindowLevel l);
  void orderFront(NSObject* sender = nullptr);
  void orderFrontRegardless() { orderFront(nullptr); }
  void orderBack(NSObject* sender = nullptr);
  void orderOut(NSObject* sender = nullptr);
  void makeKeyAndOrderFront(NSObject* sender = nullptr);
  void makeKeyWindow();
  void makeMainWindow();
  virtual bool canBecomeKeyWindow() const;
  virtual bool canBecomeMainWindow() const;
  bool isKeyWindow() const;
  bool isMainWindow() const;
  bool isVisible() const { return visible_; }
  // windowShouldClose, then close.
  void performClose(NSObject* sender = nullptr);
  void close();
  bool isReleasedWhenClosed() const { return releasedWhenClosed_; }
  void setReleasedWhenClosed(bool on) { releasedWhenClosed_ = on; }
  bool hidesOnDeactivate() const { return hidesOnDeactivate_; }
  void setHidesOnDeactivate(bool on) { hidesOnDeactivate_ = on; }

  // Appearance of the window itself.
  std::shared_ptr<NSColor> backgroundColor() const { return background_; }
  void setBackgroundColor(const std::shared_ptr<NSColor>& c) { background_ = c; }
  bool isOpaque() const { return opaque_; }
  void setOpaque(bool on) { opaque_ = on; }
  double alphaValue() const { return alpha_; }
  void setAlphaValue(double a) { alpha_ = a; }
  bool hasShadow() const { return shadow_; }
  void setHasShadow(bool on) { shadow_ = on; }
  bool ignoresMouseEvents() const { return ignoresMouse_; }
  void setIgnoresMouseEvents(bool on) { ignoresMouse_ = on; }
  bool acceptsMouseMovedEvents() const { return acceptsMouseMoved_; }
  void setAcceptsMouseMovedEvents(bool on) { acceptsMouseMoved_ = on; }
  const std::shared_ptr<NSAppearance>& appearance() const { return appearance_; }
  void setAppearance(const std::shared_ptr<NSAppearance>& a) { appearance_ = a; }
  std::shared_ptr<NSAppearance> effectiveAppearance() const;

  // Responders and editing.
  NSResponder* firstResponder() const { return firstResponder_ ? firstResponder_ : const_cast<NSWindow*>(this); }
  // The responder's resignFirstResponder and the new one's becomeFirstResponder may refuse; null
  // makes the window itself first responder.
  bool makeFirstResponder(NSResponder* r);
  // The window's shared field editor (made when create is true).
  NSText* fieldEditor(bool create, NSObject* forObject);
  // Ends editing in the field editor (when forced, even if the editing object refuses).
  bool makeFirstResponderNilForced() { return makeFirstResponder(nullptr); }
  void endEditingFor(NSObject* object);
  NSButtonCell* defaultButtonCell() const { return defaultButtonCell_; }
  void setDefaultButtonCell(NSButtonCell* c) { defaultButtonCell_ = c; }
  void setInitialFirstResponder(NSView* v) { initialFirstResponder_ = v; }
  fnd::UndoManager* undoManager() override;

  NSWindowDelegate* delegate() const { return delegate_; }
  void setDelegate(NSWindowDelegate* d) { delegate_ = d; }

  // Events.
  virtual void sendEvent(NSEvent& e);
  void keyDown(NSEvent& e) override;
  NSEvent::Ref currentEvent() const;
  // Runs the tracking-area pass for a pointer at p (window coordinates).
  void updateTrackingAreas(NSEvent& e);
  void invalidateCursorRectsForView(NSView* v);

  // Sheets.
  void beginSheet(const Ref& sheet, std::function<void(NSModalResponse)> handler);
  void endSheet(NSWindow* sheet, NSModalResponse code = NSModalResponseStop);
  NSWindow* attachedSheet() const { return sheet_.get(); }
  NSWindow* sheetParent() const { return sheetParent_; }
  bool isSheet() const { return sheetParent_ != nullptr; }

  // Drawing.
  void display();
  void displayIfNeeded();
  bool viewsNeedDisplay() const;
  void setViewsNeedDisplay(bool on);
  // The backing store (RGBA, premultiplied), drawn by display().
  cairo_surface_t* backingSurface() const { return surface_; }
  std::shared_ptr<NSGraphicsContext> graphicsContext();
  std::string className() const override { return "NSWindow"; }

  // Internal to the window server.
  NSView* mouseDownView_ = nullptr;
  void viewWillLeave_(NSView* v);

 protected:
  virtual void drawFrame(cairo_surface_t* s);

 private:
  void ensureSurface();
  void post(const char* name);
  NSUInteger style_;
  NSInteger number_;
  std::string title_;
  NSRect frame_;
  NSSize minContent_{}, minSize_{};
  NSView::Ref content_;
  NSWindowLevel level_ = NSNormalWindowLevel;
  bool visible_ = false, releasedWhenClosed_ = true, hidesOnDeactivate_ = false;
  std::shared_ptr<NSColor> background_;
  bool opaque_ = true, shadow_ = true, ignoresMouse_ = false, acceptsMouseMoved_ = false;
  double alpha_ = 1;
  std::shared_ptr<NSAppearance> appearance_;
  NSResponder* firstResponder_ = nullptr;
  NSView* initialFirstResponder_ = nullptr;
  std::shared_ptr<NSText> fieldEditor_;
  NSButtonCell* defaultButtonCell_ = nullptr;
  NSWindowDelegate* delegate_ = nullptr;
  std::unique_ptr<fnd::UndoManager> undo_;
  Ref sheet_;
  NSWindow* sheetParent_ = nullptr;
  std::function<void(NSModalResponse)> sheetHandler_;
  cairo_surface_t* surface_ = nullptr;
  std::shared_ptr<NSGraphicsContext> context_;
};

// Panels float when asked, hide when the application deactivates and can become key only when
// needed.
class APPKIT_EXPORT NSPanel : public NSWindow {
 public:
  NSPanel(NSRect contentRect, NSUInteger styleMask, NSBackingStoreType backing = NSBackingStoreBuffered,
          bool defer = false);
  bool isFloatingPanel() const { return level() >= NSFloatingWindowLevel; }
  void setFloatingPanel(bool on) { setLevel(on ? NSFloatingWindowLevel : NSNormalWindowLevel); }
  bool becomesKeyOnlyIfNeeded() const { return keyOnlyIfNeeded_; }
  void setBecomesKeyOnlyIfNeeded(bool on) { keyOnlyIfNeeded_ = on; }
  bool worksWhenModal() const { return worksWhenModal_; }
  void setWorksWhenModal(bool on) { worksWhenModal_ = on; }
  std::string className() const override { return "NSPanel"; }

 private:
  bool keyOnlyIfNeeded_ = false, worksWhenModal_ = false;
};
