/*
 * Scripts drive the application from here: input helpers build synthetic events and post them to
 * the application's queue, and run() has the application work through that queue until idle.
 * Points are turned into screen coordinates when a helper is called, not when the event is
 * delivered, so a window moved by an earlier queued event does not shift later ones. dropOnView
 * and the rendering functions bypass the queue and act at once, so run() must come first if they
 * depend on queued input. The alert log, the workspace requests and the responder are shared by
 * the whole process.
 */
#include "appkit/AppKitScript.h"

#include <cairo.h>

#include <cmath>

#include "WindowServer.h"
#include "appkit/ImageKit.h"
#include "appkit/NSButton.h"
#include "appkit/NSWorkspace.h"
#include "foundation/run_loop.h"

namespace appkit::script {

namespace {
std::vector<AlertRecord> gAlerts;

// With a null view, p is taken as a screen point already. Otherwise it goes from view to window
// coordinates, and then to the screen if the view has a window.
NSPoint screenPoint(NSView* view, NSPoint p) {
  NSWindow* w = view ? view->window() : nullptr;
  const NSPoint inWindow = view ? view->convertPointToView(p, nullptr) : p;
  return w ? w->convertPointToScreen(inWindow) : inWindow;
}
// The event names no window (number 0), so the same screen point is passed as its location and
// stored in screenLocation_, with the flag that marks it valid. Posting with false appends to the
// queue, which keeps script order. Pressure is 0 for a left button release and 1 for other types,
// moves included.
void queueMouse(NSEventType type, NSPoint screen, NSUInteger flags, NSInteger clicks) {
  auto e = NSEvent::mouseEventWithType(type, screen, NSEventModifierFlags(flags), fnd::RunLoop::main().now(), 0, nullptr,
                                       0, clicks, type == NSEventTypeLeftMouseUp ? 0.0f : 1.0f);
  e->screenLocation_ = screen;
  e->hasScreenLocation_ = true;
  NSApp()->postEvent(e, false);
}
}  // namespace

void mouseAtScreen(NSEventType type, NSPoint screen, NSUInteger flags, NSInteger clicks) {
  queueMouse(type, screen, flags, clicks);
}
void mouseDown(NSView* v, NSPoint p, NSUInteger f, NSInteger c) { queueMouse(NSEventTypeLeftMouseDown, screenPoint(v, p), f, c); }
void mouseDragged(NSView* v, NSPoint p, NSUInteger f) { queueMouse(NSEventTypeLeftMouseDragged, screenPoint(v, p), f, 1); }
void mouseUp(NSView* v, NSPoint p, NSUInteger f, NSInteger c) { queueMouse(NSEventTypeLeftMouseUp, screenPoint(v, p), f, c); }
void mouseMoved(NSView* v, NSPoint p, NSUInteger f) { queueMouse(NSEventTypeMouseMoved, screenPoint(v, p), f, 0); }
void rightMouseDown(NSView* v, NSPoint p, NSUInteger f) { queueMouse(NSEventTypeRightMouseDown, screenPoint(v, p), f, 1); }
void rightMouseUp(NSView* v, NSPoint p, NSUInteger f) { queueMouse(NSEventTypeRightMouseUp, screenPoint(v, p), f, 1); }
void click(NSView* v, NSPoint p, NSUInteger f, NSInteger c) {
  mouseDown(v, p, f, c);
  mouseUp(v, p, f, c);
}
// Two full clicks with counts 1 and 2, so a view sees the single click before the double one.
void doubleClick(NSView* v, NSPoint p, NSUInteger f) {
  click(v, p, f, 1);
  click(v, p, f, 2);
}
void drag(NSView* v, NSPoint from, NSPoint to, int steps, NSUInteger f) {
  mouseDown(v, from, f);
  // A step count below 1 still gives one drag event, at the end point. From x = 0 to 10 in two
  // steps, the drags land at 5 and 10 and the release at 10.
  steps = std::max(1, steps);
  for (int i = 1; i <= steps; ++i) {
    const double t = double(i) / steps;
    mouseDragged(v, {from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t}, f);
  }
  mouseUp(v, to, f);
}
void scrollWheel(NSView* v, NSPoint p, double dx, double dy, NSEventPhase phase, bool precise, bool inverted, NSUInteger f) {
  const NSPoint s = screenPoint(v, p);
  auto e = NSEvent::scrollWheelEvent(s, 0, dx, dy, phase, NSEventPhaseNone, precise, inverted, NSEventModifierFlags(f),
                                     fnd::RunLoop::main().now());
  e->screenLocation_ = s;
  e->hasScreenLocation_ = true;
  NSApp()->postEvent(e, false);
}

namespace {
void queueKey(NSEventType type, const std::string& chars, NSUInteger flags, unsigned short code) {
  std::string shown = chars;
  // Shift changes only the typed characters; the characters ignoring modifiers stay as given, so
  // "a" with Shift sends "A" and "a". Strings of more than one byte, such as an accented letter in
  // UTF-8, are passed through unchanged.
  if ((flags & NSEventModifierFlagShift) && chars.size() == 1 && std::islower((unsigned char)chars[0]))
    shown = std::string(1, char(std::toupper((unsigned char)chars[0])));
  auto e = NSEvent::keyEventWithType(type, NSApp()->mouseLocation_, NSEventModifierFlags(flags), fnd::RunLoop::main().now(),
                                     0, nullptr, shown, chars, false, code);
  NSApp()->postEvent(e, false);
}
}  // namespace
void keyDown(const std::string& c, NSUInteger f, unsigned short k) { queueKey(NSEventTypeKeyDown, c, f, k); }
void keyUp(const std::string& c, NSUInteger f, unsigned short k) { queueKey(NSEventTypeKeyUp, c, f, k); }
void pressKey(unsigned cp, NSUInteger f, unsigned short k) {
  const std::string s = NSStringFromCharacter(cp);
  // Function keys such as arrows have code points in this private-use range, and the platform sets
  // the function flag on their events.
  const NSUInteger fn = cp >= 0xF700 && cp <= 0xF8FF ? NSUInteger(NSEventModifierFlagFunction) : 0;
  keyDown(s, f | fn, k);
  keyUp(s, f | fn, k);
}
void typeText(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    const unsigned char c = (unsigned char)text[i];
    // The lead byte of a UTF-8 sequence gives its length: 0xC3 starts two bytes, so "é" becomes
    // one key press, not two. A sequence cut off at the end of the text is sent as the bytes that
    // remain, because substr stops at the end. No modifier is added for capitals.
    if (c >= 0xF0) n = 4;
    else if (c >= 0xE0) n = 3;
    else if (c >= 0xC0) n = 2;
    const std::string ch = text.substr(i, n);
    keyDown(ch);
    keyUp(ch);
    i += n;
  }
}
void flagsChanged(NSUInteger flags) {
  auto e = NSEvent::keyEventWithType(NSEventTypeFlagsChanged, NSApp()->mouseLocation_, NSEventModifierFlags(flags),
                                     fnd::RunLoop::main().now(), 0, nullptr, "", "", false, 0);
  NSApp()->postEvent(e, false);
}
// The action travels on an event at the end of the queue, so it keeps its place among the input
// queued before and after it.
void queueAction(std::function<void()> action) {
  auto e = NSEvent::otherEventWithType(NSEventTypeApplicationDefined, {}, NSEventModifierFlags(0), 0, 0, nullptr, 0, 0, 0);
  e->scriptAction_ = std::move(action);
  NSApp()->postEvent(e, false);
}
void wait(double seconds) {
  // The clock moves when the queue reaches this action, and only if it is a manual clock; nothing
  // sleeps. Events queued after wait() but before run() still carry the time at which they were
  // queued.
  queueAction([seconds] {
    auto& loop = fnd::RunLoop::main();
    if (loop.hasManualClock()) loop.advance(seconds);
  });
}
// Plays a whole drag session against the view synchronously: enter, update, prepare, perform,
// conclude. The result is true only if the destination accepts every step that can refuse.
bool dropOnView(NSView* view, NSPoint p, const NSPasteboard::Ref& pb, NSDragOperation mask) {
  if (!view || !pb) return false;
  NSDraggingDestination* dest = dynamic_cast<NSDraggingDestination*>(view);
  // An image browser with a dragging delegate hands the drop to that delegate instead of taking it
  // itself.
  if (auto* browser = dynamic_cast<IKImageBrowserView*>(view); browser && browser->draggingDestinationDelegate())
    dest = browser->draggingDestinationDelegate();
  if (!dest) return false;
  NSDraggingInfo info;
  info.pasteboard_ = pb;
  info.mask_ = mask;
  info.location_ = view->convertPointToView(p, nullptr);
  // The counter lives across calls, so successive drops have different sequence numbers, starting
  // at 1001.
  static NSInteger sequence = 1000;
  info.sequence_ = ++sequence;
  // A refusal on entering skips the update; either refusal ends the session with draggingExited.
  // Later refusals, in prepare or perform, return without an exit or conclude call.
  if (dest->draggingEntered(info) == NSDragOperationNone || dest->draggingUpdated(info) == NSDragOperationNone) {
    dest->draggingExited(&info);
    return false;
  }
  if (!dest->prepareForDragOperation(info) || !dest->performDragOperation(info)) return false;
  dest->concludeDragOperation(info);
  return true;
}

int run() { return NSApp()->runUntilIdle(); }
std::size_t queuedEvents() { return NSApp()->queuedEventCount(); }

NSPoint popUpItemLocation(NSPopUpButton* b, NSInteger index) { return b ? b->screenLocationOfItem(index) : NSPoint{}; }

void setResponder(std::shared_ptr<Responder> r) { appkit_internal::WindowServer::shared().responder = std::move(r); }
Responder* responder() { return appkit_internal::WindowServer::shared().responder.get(); }
// Installs a new responder in place of the current one, so a later choosePaths() or setResponder()
// call drops this answer. A script that needs both alerts and panels answered must supply one
// responder that does both.
void answerAlertsWith(NSModalResponse code) {
  struct Fixed : Responder {
    NSModalResponse code;
    explicit Fixed(NSModalResponse c) : code(c) {}
    std::optional<NSModalResponse> answerAlert(NSAlert&) override { return code; }
  };
  setResponder(std::make_shared<Fixed>(code));
}
void choosePaths(std::vector<std::string> openPaths, std::string savePath) {
  struct Paths : Responder {
    std::vector<std::string> open;
    std::string save;
    std::optional<std::vector<std::string>> answerOpenPanel(NSOpenPanel&) override { return open; }
    std::optional<std::string> answerSavePanel(NSSavePanel&) override {
      // An empty save path means no answer, whereas an empty list of open paths is still returned
      // as an answer.
      return save.empty() ? std::nullopt : std::optional<std::string>(save);
    }
  };
  auto r = std::make_shared<Paths>();
  r->open = std::move(openPaths);
  r->save = std::move(savePath);
  setResponder(r);
}

// The reference is to the live log: it grows with later alerts and is emptied by reset().
const std::vector<AlertRecord>& alertLog() { return gAlerts; }
void recordAlert_(const AlertRecord& r) { gAlerts.push_back(r); }

std::shared_ptr<NSBitmapImageRep> renderWindow(NSWindow* w) {
  if (!w) return nullptr;
  // Drawing first brings the backing store up to date, and the surface is read only afterwards,
  // since display() is what draws it.
  w->display();
  cairo_surface_t* s = w->backingSurface();
  if (!s) return nullptr;
  auto rep = NSBitmapImageRep::initWithBitmapDataPlanes(nullptr, cairo_image_surface_get_width(s),
                                                        cairo_image_surface_get_height(s), 8, 4, true, false,
                                                        NSDeviceRGBColorSpace, NSBitmapFormatAlphaNonpremultiplied);
  if (!rep) return nullptr;
  // Cairo requires a flush before pixel memory is read directly, or pending drawing could be
  // missing. The surface is premultiplied and the bitmap is not, so the pixels go through
  // writeFromARGB32 with the surface's own stride.
  cairo_surface_flush(s);
  rep->writeFromARGB32(cairo_image_surface_get_data(s), cairo_image_surface_get_stride(s));
  return rep;
}
bool writeWindowPNG(NSWindow* w, const std::filesystem::path& path) {
  auto rep = renderWindow(w);
  return rep && rep->writePNGToFile(path);
}
std::shared_ptr<NSBitmapImageRep> renderView(NSView* v) {
  if (!v) return nullptr;
  auto rep = v->bitmapImageRepForCachingDisplayInRect(v->bounds());
  v->cacheDisplayInRect(v->bounds(), rep);
  return rep;
}
bool writeViewPNG(NSView* v, const std::filesystem::path& path) {
  auto rep = renderView(v);
  return rep && rep->writePNGToFile(path);
}
// Each call redraws the whole window, so for many samples it is cheaper to call renderWindow once.
// Failure and points outside the window give four zeros, the same as a fully transparent pixel.
std::array<std::uint8_t, 4> pixelAt(NSView* v, NSPoint p) {
  std::array<std::uint8_t, 4> out{0, 0, 0, 0};
  if (!v || !v->window()) return out;
  NSWindow* w = v->window();
  auto rep = renderWindow(w);
  const NSPoint inWindow = v->convertPointToView(p, nullptr);
  const NSInteger x = NSInteger(std::floor(inWindow.x));
  // Window coordinates rise from the bottom while bitmap rows run from the top. In a window 100
  // points high, y = 99.5 is row 0 and y = 0.5 is row 99; y = 0 gives row 100, which is out of
  // range.
  const NSInteger y = NSInteger(std::floor(w->frame().height() - inWindow.y));
  if (!rep || x < 0 || y < 0 || x >= rep->pixelsWide() || y >= rep->pixelsHigh()) return out;
  double c[4];
  rep->getPixelComponents(x, y, c);
  for (int i = 0; i < 4; ++i) out[std::size_t(i)] = std::uint8_t(std::lround(c[i] * 255));
  return out;
}

void reset() {
  NSApp()->reset_();
  // The alert log and the workspace requests are held outside the application object, so they are
  // cleared separately.
  gAlerts.clear();
  NSWorkspace::sharedWorkspace().clearRequests();
}

}  // namespace appkit::script
