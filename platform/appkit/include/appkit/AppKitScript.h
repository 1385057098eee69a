// The script API: what tests, demos and the reference host use to act as the person in front of the
// screen. Events are queued at points in views (converted to the screen when queued), keys at the
// key window; running the queue dispatches them as the desktop would, nested loops included. The
// responder answers alerts and panels. Windows render to bitmaps and PNG files.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSAlert.h"
#include "appkit/NSApplication.h"
#include "appkit/NSImage.h"
#include "appkit/NSPasteboard.h"
#include "appkit/NSSavePanel.h"

namespace appkit::script {

// Mouse, at a point in view's coordinates (view must be in a window).
APPKIT_EXPORT void mouseDown(NSView* view, NSPoint p, NSUInteger flags = 0, NSInteger clickCount = 1);
APPKIT_EXPORT void mouseDragged(NSView* view, NSPoint p, NSUInteger flags = 0);
APPKIT_EXPORT void mouseUp(NSView* view, NSPoint p, NSUInteger flags = 0, NSInteger clickCount = 1);
APPKIT_EXPORT void mouseMoved(NSView* view, NSPoint p, NSUInteger flags = 0);
APPKIT_EXPORT void rightMouseDown(NSView* view, NSPoint p, NSUInteger flags = 0);
APPKIT_EXPORT void rightMouseUp(NSView* view, NSPoint p, NSUInteger flags = 0);
// Down and up at p.
APPKIT_EXPORT void click(NSView* view, NSPoint p, NSUInteger flags = 0, NSInteger clickCount = 1);
APPKIT_EXPORT void doubleClick(NSView* view, NSPoint p, NSUInteger flags = 0);
// Down at from, steps drags along the line to to, up at to.
APPKIT_EXPORT void drag(NSView* view, NSPoint from, NSPoint to, int steps = 4, NSUInteger flags = 0);
// The same at screen points (menus, windows not yet made).
APPKIT_EXPORT void mouseAtScreen(NSEventType type, NSPoint screen, NSUInteger flags = 0, NSInteger clickCount = 1);
APPKIT_EXPORT void scrollWheel(NSView* view, NSPoint p, double dx, double dy, NSEventPhase phase = NSEventPhaseNone,
                               bool precise = true, bool inverted = false, NSUInteger flags = 0);

// Keys, to the key window when they are dispatched. characters is UTF-8.
APPKIT_EXPORT void keyDown(const std::string& characters, NSUInteger flags = 0, unsigned short keyCode = 0);
APPKIT_EXPORT void keyUp(const std::string& characters, NSUInteger flags = 0, unsigned short keyCode = 0);
// Down and up of one character or function key (NSF1FunctionKey …).
APPKIT_EXPORT void pressKey(unsigned codePoint, NSUInteger flags = 0, unsigned short keyCode = 0);
// One key press per character.
APPKIT_EXPORT void typeText(const std::string& text);
APPKIT_EXPORT void flagsChanged(NSUInteger flags);
// A step run when the queue reaches it (whoever reads the queue); e.g. advancing the clock.
APPKIT_EXPORT void queueAction(std::function<void()> action);
// Advances the run loop's manual clock when the queue reaches this point.
APPKIT_EXPORT void wait(double seconds);

// Drops the pasteboard on view at p as a drag from another application would: draggingEntered,
// draggingUpdated, prepareForDragOperation, performDragOperation and concludeDragOperation on the
// view (an image browser's dragging-destination delegate for a browser). Answers whether the drop
// was performed.
APPKIT_EXPORT bool dropOnView(NSView* view, NSPoint p, const NSPasteboard::Ref& pasteboard,
                              NSDragOperation sourceMask = NSDragOperationCopy);

// Dispatches everything queued (and the run loop's due work); answers the number of events sent.
APPKIT_EXPORT int run();
APPKIT_EXPORT std::size_t queuedEvents();

// The point (screen) of a pop-up button's item when its menu opens.
APPKIT_EXPORT NSPoint popUpItemLocation(NSPopUpButton* button, NSInteger index);

// Answers to alerts and panels. Absent answers: alerts run on the queue, panels cancel.
class APPKIT_EXPORT Responder {
 public:
  virtual ~Responder() = default;
  virtual std::optional<NSModalResponse> answerAlert(NSAlert& alert) { return std::nullopt; }
  virtual std::optional<std::vector<std::string>> answerOpenPanel(NSOpenPanel& panel) { return std::nullopt; }
  virtual std::optional<std::string> answerSavePanel(NSSavePanel& panel) { return std::nullopt; }
};
APPKIT_EXPORT void setResponder(std::shared_ptr<Responder> r);
APPKIT_EXPORT Responder* responder();
// Convenience responders: every alert answers code; open panels choose paths; save panels path.
APPKIT_EXPORT void answerAlertsWith(NSModalResponse code);
APPKIT_EXPORT void choosePaths(std::vector<std::string> openPaths, std::string savePath = "");

// What alerts were shown: message, informative text, button titles and the answer.
struct AlertRecord {
  std::string message, informative;
  std::vector<std::string> buttons;
  NSModalResponse answer;
};
APPKIT_EXPORT const std::vector<AlertRecord>& alertLog();
APPKIT_EXPORT void recordAlert_(const AlertRecord& r);

// Rendering. The window is displayed first.
APPKIT_EXPORT std::shared_ptr<NSBitmapImageRep> renderWindow(NSWindow* window);
APPKIT_EXPORT bool writeWindowPNG(NSWindow* window, const std::filesystem::path& path);
// The view alone (with subviews) over a transparent background, one pixel per point.
APPKIT_EXPORT std::shared_ptr<NSBitmapImageRep> renderView(NSView* view);
APPKIT_EXPORT bool writeViewPNG(NSView* view, const std::filesystem::path& path);
// sRGB 8-bit RGBA of the pixel under p (view coordinates) in the rendered window.
APPKIT_EXPORT std::array<std::uint8_t, 4> pixelAt(NSView* view, NSPoint p);

// Orders out every window, empties the queue, removes the responder, monitors, records and cursor
// state, and resets the beep count (between tests).
APPKIT_EXPORT void reset();

}  // namespace appkit::script
