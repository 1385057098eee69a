/*
 * Keeps the current cursor, a stack of earlier ones and a hide count in the shared window server
 * object, and draws the built-in cursors on first use. Pushing saves the cursor in effect and
 * popping brings it back, while setting replaces it without touching the stack. A separate
 * workspace section records requests to open files, URLs and applications as text, and answers
 * from simple checks on the arguments or the file system without launching anything itself.
 */
#include "appkit/NSCursor.h"

#include <sys/stat.h>

#include <map>

#include "WindowServer.h"
#include "appkit/NSBezierPath.h"
#include "appkit/NSColor.h"
#include "appkit/NSImage.h"
#include "appkit/NSWorkspace.h"

using appkit_internal::WindowServer;

NSCursor::NSCursor(std::shared_ptr<NSImage> image, NSPoint hotSpot, std::string name)
    : image_(std::move(image)), hotSpot_(hotSpot), name_(std::move(name)) {}

namespace {
// A small drawn image for a system cursor: a dark cross or arrow on a 16 × 16 canvas.
NSCursor::Ref systemCursor(const std::string& name, NSPoint hot) {
  // Cursors are cached by name for the life of the process, so repeated requests return the same
  // object and pointers to it can be compared.
  static std::map<std::string, NSCursor::Ref> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  auto img = NSImage::imageWithSize({16, 16});
  // Drawing goes to the image only between lockFocus and unlockFocus, so the colour, path and
  // stroke must stay inside the pair.
  img->lockFocus();
  NSColor::blackColor()->set();
  auto p = NSBezierPath::bezierPath();
  if (name == "crosshair") {
    // Two separate strokes cross at (8, 8), which is also the hot spot passed for the crosshair.
    p->moveToPoint({8, 0});
    p->lineToPoint({8, 16});
    p->moveToPoint({0, 8});
    p->lineToPoint({16, 8});
  } else {
    // Names other than "crosshair" share this closed triangle and differ only in name and hot
    // spot.
    p->moveToPoint({1, 15});
    p->lineToPoint({1, 2});
    p->lineToPoint({11, 6});
    p->closePath();
  }
  p->stroke();
  img->unlockFocus();
  auto c = std::make_shared<NSCursor>(img, hot, name);
  cache[name] = c;
  return c;
}
}  // namespace

NSCursor::Ref NSCursor::arrowCursor() { return systemCursor("arrow", {1, 1}); }
NSCursor::Ref NSCursor::crosshairCursor() { return systemCursor("crosshair", {8, 8}); }
NSCursor::Ref NSCursor::IBeamCursor() { return systemCursor("IBeam", {8, 8}); }
NSCursor::Ref NSCursor::pointingHandCursor() { return systemCursor("pointingHand", {5, 1}); }
NSCursor::Ref NSCursor::openHandCursor() { return systemCursor("openHand", {8, 8}); }
NSCursor::Ref NSCursor::closedHandCursor() { return systemCursor("closedHand", {8, 8}); }
NSCursor::Ref NSCursor::resizeUpCursor() { return systemCursor("resizeUp", {8, 8}); }
NSCursor::Ref NSCursor::resizeDownCursor() { return systemCursor("resizeDown", {8, 8}); }
NSCursor::Ref NSCursor::resizeUpDownCursor() { return systemCursor("resizeUpDown", {8, 8}); }
NSCursor::Ref NSCursor::resizeLeftCursor() { return systemCursor("resizeLeft", {8, 8}); }
NSCursor::Ref NSCursor::resizeRightCursor() { return systemCursor("resizeRight", {8, 8}); }
NSCursor::Ref NSCursor::resizeLeftRightCursor() { return systemCursor("resizeLeftRight", {8, 8}); }
NSCursor::Ref NSCursor::operationNotAllowedCursor() { return systemCursor("operationNotAllowed", {8, 8}); }
NSCursor::Ref NSCursor::dragCopyCursor() { return systemCursor("dragCopy", {1, 1}); }
NSCursor::Ref NSCursor::disappearingItemCursor() { return systemCursor("disappearingItem", {8, 8}); }

void NSCursor::push() {
  auto& ws = WindowServer::shared();
  // Saves currentCursor() rather than ws.current, so with no cursor set the arrow goes on the
  // stack and a later pop restores a real cursor, not null.
  ws.cursorStack.push_back(currentCursor());
  // shared_from_this() requires that the cursor is already owned by a shared_ptr, as those from
  // systemCursor are.
  ws.current = std::static_pointer_cast<NSCursor>(shared_from_this());
}
void NSCursor::popCursor() {
  auto& ws = WindowServer::shared();
  // A pop without a matching push leaves the current cursor as it is.
  if (ws.cursorStack.empty()) return;
  ws.current = ws.cursorStack.back();
  ws.cursorStack.pop_back();
}
void NSCursor::set() { WindowServer::shared().current = std::static_pointer_cast<NSCursor>(shared_from_this()); }
NSCursor::Ref NSCursor::currentCursor() {
  auto& ws = WindowServer::shared();
  return ws.current ? ws.current : arrowCursor();
}
std::size_t NSCursor::stackDepth() { return WindowServer::shared().cursorStack.size(); }
void NSCursor::hide() { ++WindowServer::shared().cursorHidden; }
void NSCursor::unhide() {
  // Hides nest: after two hides and one unhide the count is 1 and the cursor is still hidden.
  // Stopping at zero keeps a surplus unhide from cancelling a later hide.
  auto& n = WindowServer::shared().cursorHidden;
  if (n > 0) --n;
}
bool NSCursor::isHidden() { return WindowServer::shared().cursorHidden > 0; }
void NSCursor::setHiddenUntilMouseMoves(bool) {}
void NSCursor::resetState_() {
  auto& ws = WindowServer::shared();
  ws.cursorStack.clear();
  ws.current.reset();
  ws.cursorHidden = 0;
}

// ---------------------------------------------------------------------------------------------------

NSWorkspace& NSWorkspace::sharedWorkspace() {
  static NSWorkspace w;
  return w;
}
bool NSWorkspace::openFile(const std::string& path) {
  // The request is logged before the path is checked, so failed attempts are recorded too. The
  // result only says whether a non-empty path exists.
  requests_.push_back("openFile " + path);
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}
bool NSWorkspace::openFileWithApplication(const std::string& path, const std::string& app) {
  requests_.push_back("openFile " + path + " with " + app);
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}
bool NSWorkspace::openURL(const std::string& url) {
  requests_.push_back("openURL " + url);
  const auto colon = url.find(':');
  // Requires at least one character before the first colon: "a:b" passes, while ":b" and "ab"
  // fail.
  return colon != std::string::npos && colon > 0;
}
bool NSWorkspace::launchApplication(const std::string& name) {
  requests_.push_back("launch " + name);
  return !name.empty();
}
bool NSWorkspace::launchAppWithBundleIdentifier(const std::string& id) {
  requests_.push_back("launch " + id);
  return !id.empty();
}
