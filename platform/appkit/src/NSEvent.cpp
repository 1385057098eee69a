/*
 * Builds mouse, key, scroll and other events, and answers questions about current input from the
 * application object. The factories share one helper for the common fields and then fill in those
 * of their own kind. Event monitors live in a list on the shared window server; local ones are run
 * as a chain that can replace or swallow an event. The same shared object holds the schedule for
 * periodic events.
 */
#include "appkit/NSEvent.h"

#include <algorithm>
#include <vector>

#include "WindowServer.h"
#include "appkit/NSApplication.h"
#include "foundation/defaults.h"

// Encodes one code point as UTF-8, picking one to four bytes by its size. The lead byte carries
// the top bits and each following byte six more: 0xE9 gives 0xC3 0xA9, and 0x20AC gives 0xE2 0x82
// 0xAC.
std::string NSStringFromCharacter(unsigned c) {
  std::string s;
  if (c < 0x80) {
    s += char(c);
  } else if (c < 0x800) {
    s += char(0xC0 | (c >> 6));
    s += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += char(0xE0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  } else {
    s += char(0xF0 | (c >> 18));
    s += char(0x80 | ((c >> 12) & 0x3F));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  }
  return s;
}

// The fields every kind of event carries.
NSEvent::Ref NSEvent::makeEvent(NSEventType type, NSPoint location, NSEventModifierFlags flags, double ts,
                                NSInteger windowNumber) {
  auto e = std::make_shared<NSEvent>();
  e->type_ = type;
  e->location_ = location;
  e->flags_ = flags;
  e->timestamp_ = ts;
  e->windowNumber_ = windowNumber;
  return e;
}

NSEvent::Ref NSEvent::mouseEventWithType(NSEventType type, NSPoint location, NSEventModifierFlags flags, double ts,
                                         NSInteger windowNumber, NSGraphicsContext*, NSInteger eventNumber,
                                         NSInteger clickCount, float pressure) {
  auto e = makeEvent(type, location, flags, ts, windowNumber);
  e->eventNumber_ = eventNumber;
  e->clickCount_ = clickCount;
  e->pressure_ = pressure;
  // The button follows from the event type alone: 1 for right-button events, 2 for other-button
  // events and 0 for the rest, which includes left-button events and plain moves.
  e->buttonNumber_ = (type == NSEventTypeRightMouseDown || type == NSEventTypeRightMouseUp ||
                      type == NSEventTypeRightMouseDragged)
                         ? 1
                     : (type == NSEventTypeOtherMouseDown || type == NSEventTypeOtherMouseUp ||
                        type == NSEventTypeOtherMouseDragged)
                         ? 2
                         : 0;
  return e;
}
NSEvent::Ref NSEvent::keyEventWithType(NSEventType type, NSPoint location, NSEventModifierFlags flags, double ts,
                                       NSInteger windowNumber, NSGraphicsContext*, const std::string& chars,
                                       const std::string& ignoring, bool repeat, unsigned short keyCode) {
  auto e = makeEvent(type, location, flags, ts, windowNumber);
  e->characters_ = chars;
  e->charactersIgnoring_ = ignoring;
  e->repeat_ = repeat;
  e->keyCode_ = keyCode;
  return e;
}
NSEvent::Ref NSEvent::otherEventWithType(NSEventType type, NSPoint location, NSEventModifierFlags flags, double ts,
                                         NSInteger windowNumber, NSGraphicsContext*, short subtype, NSInteger d1,
                                         NSInteger d2) {
  auto e = makeEvent(type, location, flags, ts, windowNumber);
  e->subtype_ = subtype;
  e->data1_ = d1;
  e->data2_ = d2;
  return e;
}
NSEvent::Ref NSEvent::scrollWheelEvent(NSPoint location, NSInteger windowNumber, double dx, double dy, NSEventPhase phase,
                                       NSEventPhase momentum, bool precise, bool inverted, NSEventModifierFlags flags,
                                       double ts) {
  auto e = makeEvent(NSEventTypeScrollWheel, location, flags, ts, windowNumber);
  e->deltaX_ = dx;
  e->deltaY_ = dy;
  e->phase_ = phase;
  e->momentumPhase_ = momentum;
  e->precise_ = precise;
  e->inverted_ = inverted;
  return e;
}

// The event stores only a window number, so the window is looked up afresh on each call and no
// pointer to it is kept.
NSWindow* NSEvent::window() const { return NSApp()->windowWithWindowNumber(windowNumber_); }

NSEvent::Ref NSEvent::eventWithLocation(NSPoint loc, NSInteger windowNumber) const {
  // Copies the whole event and then changes two fields, so the original stays valid for other
  // holders.
  auto e = std::make_shared<NSEvent>(*this);
  e->location_ = loc;
  e->windowNumber_ = windowNumber;
  return e;
}

NSPoint NSEvent::mouseLocation() { return NSApp()->mouseLocation_; }
NSEventModifierFlags NSEvent::currentModifierFlags() { return NSApp()->modifierFlags_; }
NSUInteger NSEvent::pressedMouseButtons() { return NSApp()->pressedButtons_; }
double NSEvent::doubleClickInterval() {
  const fnd::Value v = fnd::UserDefaults::standardUserDefaults().objectForKey("com.apple.mouse.doubleClickThreshold");
  const double d = v.doubleValue(0);
  // A setting that is missing, zero or negative falls back to half a second.
  return d > 0 ? d : 0.5;
}

namespace {
// One registered handler. It derives from NSObject so that it can sit in the shared list and be
// returned as an opaque id. isLocal tells which of the two handler fields is filled.
struct Monitor : NSObject {
  NSEventMask mask;
  NSEvent::MonitorHandler local;
  std::function<void(const NSEvent::Ref&)> global;
  bool isLocal;
};
}  // namespace

id NSEvent::addLocalMonitorForEventsMatchingMask(NSEventMask mask, MonitorHandler handler) {
  auto m = std::make_shared<Monitor>();
  m->mask = mask;
  m->local = std::move(handler);
  m->isLocal = true;
  // The list and the caller share the same object, and its pointer is the token that removeMonitor
  // later looks for.
  appkit_internal::WindowServer::shared().monitors.push_back(m);
  return m;
}
id NSEvent::addGlobalMonitorForEventsMatchingMask(NSEventMask mask, std::function<void(const Ref&)> handler) {
  auto m = std::make_shared<Monitor>();
  m->mask = mask;
  m->global = std::move(handler);
  m->isLocal = false;
  appkit_internal::WindowServer::shared().monitors.push_back(m);
  return m;
}
void NSEvent::removeMonitor(const id& monitor) {
  auto& v = appkit_internal::WindowServer::shared().monitors;
  // Compares by pointer identity. An id that is not in the list, or was already removed, changes
  // nothing.
  v.erase(std::remove(v.begin(), v.end(), monitor), v.end());
}

namespace appkit_internal {
// Passes an event through the local monitors in the order they were added and returns what is left
// of it, or null once a handler has swallowed it.
NSEvent::Ref applyLocalMonitors(const NSEvent::Ref& e) {
  NSEvent::Ref cur = e;
  // The copied list also keeps each monitor alive during the loop. One that is removed midway is
  // still called in this pass.
  auto monitors = WindowServer::shared().monitors;  // handlers may remove themselves
  for (auto& o : monitors) {
    // The unchecked cast relies on the list holding nothing but Monitor objects.
    auto* m = static_cast<Monitor*>(o.get());
    // The mask has one bit per event type, numbered by the type's value. It is tested against the
    // current event, so a replacement of another type is filtered by its new type in later
    // monitors.
    if (!m->isLocal || !(m->mask & (1ull << cur->type()))) continue;
    cur = m->local(cur);
    if (!cur) return nullptr;
  }
  return cur;
}
}  // namespace appkit_internal

void NSEvent::startPeriodicEventsAfterDelay(double delay, double period) {
  auto& ws = appkit_internal::WindowServer::shared();
  ws.periodicActive = true;
  // A period that is not positive becomes 0.1, so the schedule always moves forward.
  ws.periodicPeriod = period > 0 ? period : 0.1;
  // The first firing is stored as an absolute time on the main run loop's clock, with a negative
  // delay counted as zero. A second start overwrites the earlier schedule.
  ws.periodicNext = fnd::RunLoop::main().now() + std::max(0.0, delay);
}
void NSEvent::stopPeriodicEvents() { appkit_internal::WindowServer::shared().periodicActive = false; }
