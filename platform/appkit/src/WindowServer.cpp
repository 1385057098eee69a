/*
 * Runs the application side of an in-process window server: the window lists, the event queue, the
 * pointer state and the stack of modal sessions. An event enters through postEvent(), is picked
 * out by nextEventMatchingMask(), gets its target window from assignWindow() and updates buttons
 * and grab in trackPointer(). The caller then hands it to sendEvent(), which applies local
 * monitors and the modal filter before the window sees it. The order matters: routing reads the
 * grab left by earlier events, so it comes before tracking. The modal loops and runUntilIdle() are
 * built on this same pair of calls, and actions are resolved separately along the responder chain.
 */
#include "WindowServer.h"

#include <algorithm>
#include <cmath>

#include "Internal.h"
#include "appkit/NSMenu.h"
#include "appkit/NSWindow.h"
#include "foundation/notification.h"
#include "foundation/run_loop.h"

using appkit_internal::WindowServer;

// The instance is never deleted, so it stays usable while other static objects are being
// destroyed.
WindowServer& WindowServer::shared() {
  static WindowServer* ws = new WindowServer();
  return *ws;
}

NSApplication::NSApplication() = default;
NSApplication::~NSApplication() = default;

NSApplication* NSApplication::sharedApplication() {
  static NSApplication* app = new NSApplication();
  return app;
}

void NSBeep() { NSApp()->beep_(); }

namespace {
int gSoundPlays = 0;
}
std::shared_ptr<NSSound> NSSound::soundNamed(const std::string& name) {
  if (name.empty()) return nullptr;
  return std::make_shared<NSSound>(name);
}
// Only counts the call. The counter is shared by all sounds, and reset_() leaves it as it is.
bool NSSound::play() {
  ++gSoundPlays;
  return true;
}
int NSSound::playCount() { return gSoundPlays; }

std::vector<NSWindow*> NSApplication::windows() const { return windows_; }
std::vector<NSWindow*> NSApplication::orderedWindows() const { return order_; }
NSWindow* NSApplication::keyWindow() const { return key_; }
NSWindow* NSApplication::mainWindow() const { return main_; }
NSWindow* NSApplication::windowWithWindowNumber(NSInteger n) const {
  for (NSWindow* w : windows_)
    if (w->windowNumber() == n) return w;
  return nullptr;
}
NSWindow* NSApplication::modalWindow() const { return sessions_.empty() ? nullptr : sessions_.back()->window; }

void NSApplication::registerWindow_(NSWindow* w) { windows_.push_back(w); }
// A modal session whose window goes away stays on the stack with a null window. Its owner still
// holds the record and must be able to end it.
void NSApplication::unregisterWindow_(NSWindow* w) {
  windows_.erase(std::remove(windows_.begin(), windows_.end(), w), windows_.end());
  removeFromOrder_(w);
  for (auto* s : sessions_)
    if (s->window == w) s->window = nullptr;
}
// order_ runs front to back with levels never rising. For levels {3, 0, 0} and a new window of
// level 0, front inserts at index 1 and back at index 3. Because the window is removed first, it
// also loses key, main and grab status, so make it key after ordering it, not before.
void NSApplication::orderWindow_(NSWindow* w, bool front) {
  removeFromOrder_(w);
  // Front-most within its level: above every window of its level or lower.
  auto it = order_.begin();
  if (front) {
    while (it != order_.end() && (*it)->level() > w->level()) ++it;
  } else {
    while (it != order_.end() && (*it)->level() >= w->level()) ++it;
  }
  order_.insert(it, w);
}
void NSApplication::removeFromOrder_(NSWindow* w) {
  order_.erase(std::remove(order_.begin(), order_.end(), w), order_.end());
  if (grabWindow_ == w) grabWindow_ = nullptr;
  if (key_ == w) setKeyWindow_(nullptr);
  if (main_ == w) main_ = nullptr;
}
// key_ changes before anyone is told, so a callback that asks for keyWindow() already gets the new
// one. The old window resigns before the new one becomes key, and for each the delegate hears
// before the notification's observers.
void NSApplication::setKeyWindow_(NSWindow* w) {
  if (key_ == w) return;
  NSWindow* old = key_;
  key_ = w;
  auto& nc = fnd::NotificationCenter::defaultCenter();
  if (old) {
    if (old->delegate()) old->delegate()->windowDidResignKey(old);
    nc.postNotificationName(NSWindowDidResignKeyNotification, old);
  }
  if (w) {
    if (w->delegate()) w->delegate()->windowDidBecomeKey(w);
    nc.postNotificationName(NSWindowDidBecomeKeyNotification, w);
  }
}
void NSApplication::setMainWindow_(NSWindow* w) { main_ = w; }

void NSApplication::terminate(NSObject*) {
  fnd::NotificationCenter::defaultCenter().postNotificationName(NSApplicationWillTerminateNotification, this);
}

void NSApplication::setActive(bool on) {
  if (active_ == on) return;
  active_ = on;
  // The loop walks a copy so that it stays valid when orderOut() edits order_.
  if (!on)
    for (NSWindow* w : std::vector<NSWindow*>(order_))
      if (w->hidesOnDeactivate()) w->orderOut();
}

// Deletes the session records, so a session handle kept from before must not be used afterwards.
// Windows are ordered out but stay registered in windows_, and event numbers carry on from where
// they were.
void NSApplication::reset_() {
  for (auto* s : sessions_) delete s;
  sessions_.clear();
  for (NSWindow* w : std::vector<NSWindow*>(order_)) w->orderOut();
  queue_.clear();
  current_.reset();
  grabWindow_ = nullptr;
  pressedButtons_ = 0;
  modifierFlags_ = NSEventModifierFlags(0);
  mouseLocation_ = {};
  beeps_ = 0;
  mainMenu_.reset();
  delegate_ = nullptr;
  active_ = true;
  appearance_.reset();
  auto& ws = WindowServer::shared();
  ws.monitors.clear();
  ws.periodicActive = false;
  ws.responder.reset();
  NSCursor::resetState_();
}

// ---------------------------------------------------------------------------------------------------
// The queue

namespace {
bool isMouse(NSEventType t) {
  switch (t) {
    case NSEventTypeLeftMouseDown:
    case NSEventTypeLeftMouseUp:
    case NSEventTypeRightMouseDown:
    case NSEventTypeRightMouseUp:
    case NSEventTypeMouseMoved:
    case NSEventTypeLeftMouseDragged:
    case NSEventTypeRightMouseDragged:
    case NSEventTypeScrollWheel:
    case NSEventTypeOtherMouseDown:
    case NSEventTypeOtherMouseUp:
    case NSEventTypeOtherMouseDragged: return true;
    default: return false;
  }
}
bool isKey(NSEventType t) { return t == NSEventTypeKeyDown || t == NSEventTypeKeyUp || t == NSEventTypeFlagsChanged; }
bool isMouseDown(NSEventType t) {
  return t == NSEventTypeLeftMouseDown || t == NSEventTypeRightMouseDown || t == NSEventTypeOtherMouseDown;
}
}  // namespace

// A timestamp of 0 counts as unset and is filled with the run loop's time. No window is chosen
// here; that waits until the event is taken from the queue, when the window order may be
// different.
void NSApplication::postEvent(const NSEvent::Ref& e, bool atStart) {
  if (!e) return;
  if (e->timestamp_ == 0) e->timestamp_ = fnd::RunLoop::main().now();
  if (atStart)
    queue_.push_front(e);
  else
    queue_.push_back(e);
}

bool NSApplication::assignWindow(NSEvent& e) {
  if (isMouse(e.type_)) {
    NSPoint screen = e.screenLocation_;
    // Without a screen location, location_ is relative to the window named by windowNumber_, or is
    // already in screen coordinates when no such window exists.
    if (!e.hasScreenLocation_) {
      NSWindow* w = windowWithWindowNumber(e.windowNumber_);
      screen = w ? w->convertPointToScreen(e.location_) : e.location_;
      e.screenLocation_ = screen;
      e.hasScreenLocation_ = true;
    }
    NSWindow* target = nullptr;
    // While a button is held, moves and releases go to the window that took the press, even
    // outside its frame. A further press is hit-tested afresh.
    if (grabWindow_ && pressedButtons_ && !isMouseDown(e.type_)) {
      target = grabWindow_;
    } else {
      // order_ is front to back, so the first hit is the topmost window. Windows that ignore mouse
      // events let the point fall through to those behind.
      for (NSWindow* w : order_)
        if (!w->ignoresMouseEvents() && w->frame().containsPoint(screen)) {
          target = w;
          break;
        }
    }
    // location_ is rewritten for the chosen window. With no target the number becomes 0 and the
    // location stays in screen coordinates.
    e.windowNumber_ = target ? target->windowNumber() : 0;
    e.location_ = target ? target->convertPointFromScreen(screen) : screen;
  } else if (isKey(e.type_)) {
    // A key event keeps the window it names if that window is still registered; otherwise it goes
    // to the key window.
    NSWindow* w = windowWithWindowNumber(e.windowNumber_);
    if (!w) {
      w = key_;
      e.windowNumber_ = w ? w->windowNumber() : 0;
    }
  }
  return true;
}

// Must follow assignWindow(): a press takes its grab from the window just assigned, and a release
// has to be routed before its bit is cleared. Bits are 1 left, 2 right, 4 other. With left and
// right held the mask is 3; releasing left leaves 2 and keeps the grab, and releasing right gives
// 0 and drops it.
void NSApplication::trackPointer(const NSEvent& e) {
  if (isMouse(e.type_) && e.hasScreenLocation_) mouseLocation_ = e.screenLocation_;
  switch (e.type_) {
    case NSEventTypeLeftMouseDown:
      pressedButtons_ |= 1;
      grabWindow_ = e.window();
      break;
    case NSEventTypeLeftMouseUp: pressedButtons_ &= ~1ul; break;
    case NSEventTypeRightMouseDown:
      pressedButtons_ |= 2;
      grabWindow_ = e.window();
      break;
    case NSEventTypeRightMouseUp: pressedButtons_ &= ~2ul; break;
    case NSEventTypeOtherMouseDown: pressedButtons_ |= 4; break;
    case NSEventTypeOtherMouseUp: pressedButtons_ &= ~4ul; break;
    default: break;
  }
  if (!pressedButtons_) grabWindow_ = nullptr;
  if (e.type_ != NSEventTypeApplicationDefined && e.type_ != NSEventTypePeriodic) modifierFlags_ = e.flags_;
}

// Tries its sources in a fixed order: a due periodic event, the queue, one turn of the run loop, a
// made-up left release, then a wait for the next periodic event. Only that last step uses
// untilDate; in the other cases an empty queue returns null at once.
NSEvent::Ref NSApplication::nextEventMatchingMask(NSEventMask mask, double untilDate, const std::string&, bool dequeue) {
  auto& ws = WindowServer::shared();
  auto& loop = fnd::RunLoop::main();
  for (int turn = 0;; ++turn) {
    if ((mask & NSEventMaskPeriodic) && ws.periodicActive && loop.now() >= ws.periodicNext) {
      auto e = NSEvent::otherEventWithType(NSEventTypePeriodic, mouseLocation_, modifierFlags_, loop.now(), 0,
                                           nullptr, 0, 0, 0);
      // Adding the period keeps the beat steady, but ticks missed by a late reader are skipped
      // rather than delivered in a burst. With period 0.1 and next 1.0, reading at 1.05 gives 1.1,
      // while reading at 1.35 gives 1.45.
      ws.periodicNext += ws.periodicPeriod;
      if (ws.periodicNext <= loop.now()) ws.periodicNext = loop.now() + ws.periodicPeriod;
      current_ = e;
      return e;
    }
    bool ranScript = false;
    for (auto it = queue_.begin(); it != queue_.end();) {
      NSEvent::Ref e = *it;
      // Script steps run in their place in the stream, whoever is reading it.
      if (e->scriptAction_) {
        // The step leaves the queue before it runs, because its action may post or read events and
        // so invalidate the iterator. That is also why the scan starts over afterwards.
        queue_.erase(it);
        auto action = std::move(e->scriptAction_);
        action();
        ranScript = true;
        break;
      }
      // Events outside the mask keep their place for a later reader. A peek returns the event
      // unrouted, since window, pointer state and number are settled only on removal.
      if (mask & (1ull << e->type_)) {
        if (!dequeue) return e;
        queue_.erase(it);
        assignWindow(*e);
        trackPointer(*e);
        if (isMouse(e->type_) || isKey(e->type_)) e->eventNumber_ = ++eventNumber_;
        current_ = e;
        return e;
      }
      ++it;
    }
    // A script step may have moved the clock: look for due periodic events and scan again.
    if (ranScript) continue;
    // Only the first pass runs the loop, so a repeating timer cannot keep this call going for
    // ever.
    if (turn == 0 && loop.runOnce() > 0) continue;
    // A tracking loop waiting for the release would otherwise get null with the button still down.
    // A peek leaves the button pressed.
    if ((mask & NSEventMaskLeftMouseUp) && (pressedButtons_ & 1)) {
      // The scripted person lets go where the pointer is.
      auto up = NSEvent::mouseEventWithType(NSEventTypeLeftMouseUp, mouseLocation_, modifierFlags_, loop.now(), 0,
                                            nullptr, 0, 1, 0);
      up->screenLocation_ = mouseLocation_;
      up->hasScreenLocation_ = true;
      if (!dequeue) return up;
      assignWindow(*up);
      trackPointer(*up);
      up->eventNumber_ = ++eventNumber_;
      current_ = up;
      return up;
    }
    if ((mask & NSEventMaskPeriodic) && ws.periodicActive && untilDate > loop.now()) {
      // Stops at whichever comes first. From 1.0 with the next tick at 1.1, a deadline of 2 stops
      // at 1.1 and loops to deliver the tick, while a deadline of 1.05 ends in null.
      const double due = std::min(ws.periodicNext, untilDate);
      if (loop.hasManualClock())
        loop.setTime(due);
      else
        loop.runUntil(due);
      if (loop.now() >= ws.periodicNext) continue;
    }
    return nullptr;
  }
}

// The event given as before is kept, with everything behind it. When it is null or not in the
// queue, the whole queue is filtered.
void NSApplication::discardEventsMatchingMask(NSEventMask mask, const NSEvent* before) {
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (before && it->get() == before) break;
    if (mask & (1ull << (*it)->type_))
      it = queue_.erase(it);
    else
      ++it;
  }
}

// Menus and other windows at pop-up level, sheets of the modal window and panels that work when
// modal stay usable. For the rest only mouse events are refused; keys pass because sendEvent()
// redirects them.
bool NSApplication::modalAllows(const NSEvent& e) const {
  NSWindow* modal = modalWindow();
  if (!modal) return true;
  NSWindow* w = e.window();
  if (!w || w == modal || w->level() >= NSPopUpMenuWindowLevel || w->sheetParent() == modal) return true;
  if (auto* p = dynamic_cast<NSPanel*>(w); p && p->worksWhenModal()) return true;
  return !isMouse(e.type_);
}

void NSApplication::sendEvent(const NSEvent::Ref& e0) {
  if (!e0) return;
  // A null result means the event was swallowed; otherwise the returned event is used from here
  // on.
  NSEvent::Ref e = appkit_internal::applyLocalMonitors(e0);
  if (!e) return;
  current_ = e;
  if (e->type_ == NSEventTypeApplicationDefined || e->type_ == NSEventTypePeriodic) return;
  NSWindow* w = e->window();
  if (!modalAllows(*e)) {
    // Only the press beeps, so a refused click sounds once and not again on release.
    if (isMouseDown(e->type_)) NSBeep();
    return;
  }
  if (isKey(e->type_) && modalWindow() && w != modalWindow() && (!w || w->level() < NSPopUpMenuWindowLevel))
    w = modalWindow();
  if (w) w->sendEvent(*e);
}

// Stops after maxEvents, which bounds handlers that keep posting. The distant past as deadline
// means no waiting. Script steps run on the way but are not counted.
int NSApplication::runUntilIdle(int maxEvents) {
  int sent = 0;
  auto& loop = fnd::RunLoop::main();
  while (sent < maxEvents) {
    NSEvent::Ref e = nextEventMatchingMask(NSEventMaskAny, NSDateDistantPast, NSDefaultRunLoopMode, true);
    if (e) {
      sendEvent(e);
      ++sent;
      continue;
    }
    if (loop.runUntilIdle() == 0 && queue_.empty()) break;
  }
  return sent;
}

// ---------------------------------------------------------------------------------------------------
// Modality

NSModalSession NSApplication::beginModalSessionForWindow(NSWindow* w) {
  auto* s = new NSModalSessionRecord();
  s->window = w;
  sessions_.push_back(s);
  if (w) {
    if (!w->isVisible()) w->center();
    w->makeKeyAndOrderFront();
  }
  return s;
}

// Handles what is queued now and returns without waiting. The flag is tested before each event, so
// events behind the one that stopped the session stay queued. It is read again at the end because
// the run loop's turn may also stop it.
NSModalResponse NSApplication::runModalSession(NSModalSession s) {
  if (!s) return NSModalResponseAbort;
  while (!s->stopped) {
    NSEvent::Ref e = nextEventMatchingMask(NSEventMaskAny, NSDateDistantPast, NSModalPanelRunLoopMode, true);
    if (!e) break;
    sendEvent(e);
  }
  if (!s->stopped) fnd::RunLoop::main().runOnce();
  return s->stopped ? s->code : NSModalResponseContinue;
}

void NSApplication::endModalSession(NSModalSession s) {
  // The handle is looked up, not dereferenced, so ending a session twice does nothing.
  auto it = std::find(sessions_.begin(), sessions_.end(), s);
  if (it == sessions_.end()) return;
  sessions_.erase(it);
  delete s;
}

NSModalResponse NSApplication::runModalForWindow(NSWindow* w) {
  NSModalSession s = beginModalSessionForWindow(w);
  auto& loop = fnd::RunLoop::main();
  NSModalResponse r = NSModalResponseContinue;
  double idle = 0;
  while ((r = runModalSession(s)) == NSModalResponseContinue) {
    if (queue_.empty() && loop.runOnce() == 0) {
      // Nothing queued and nothing due: let time pass for pending timers, within reason.
      const bool pending = loop.pendingCount() > 0;
      // Idle time grows in steps of 0.01 s, so a manual clock gets about 6000 empty steps before
      // giving up. Queued events or run loop work set the count back to 0.
      const double limit = loop.hasManualClock() ? 60 : 10;
      if (!pending || idle >= limit) {
        appkit_internal::logMessage("NSApplication: modal loop for window " + std::to_string(w ? w->windowNumber() : 0) +
                                    " ran out of events and work; aborted");
        r = NSModalResponseAbort;
        break;
      }
      if (loop.hasManualClock())
        loop.advance(0.01);
      else
        loop.runUntil(loop.now() + 0.01);
      idle += 0.01;
    } else {
      idle = 0;
    }
  }
  endModalSession(s);
  if (w && w->isVisible() && !w->isSheet()) {
    // The platform leaves the window up; the caller orders it out.
  }
  return r;
}

void NSApplication::stopModal() { stopModalWithCode(NSModalResponseStop); }
// Marks the innermost session only, and its loop notices after the current event. Outer sessions
// go on running.
void NSApplication::stopModalWithCode(NSModalResponse code) {
  if (sessions_.empty()) return;
  sessions_.back()->stopped = true;
  sessions_.back()->code = code;
}
void NSApplication::abortModal() { stopModalWithCode(NSModalResponseAbort); }

// ---------------------------------------------------------------------------------------------------
// Actions

NSObject* NSApplication::targetForAction(const SEL& action, NSObject* to, NSObject*) const {
  // An explicit target is all or nothing: if it does not respond, the search does not fall back to
  // the responder chain.
  if (to) return to->respondsToSelector(action) ? to : nullptr;
  auto chainOf = [&](NSWindow* w) -> NSObject* {
    if (!w) return nullptr;
    for (NSResponder* r = w->firstResponder(); r; r = r->nextResponder())
      if (r->respondsToSelector(action)) return r;
    if (w->respondsToSelector(action)) return w;
    // The delegate's interface type is not itself known to be an NSObject, so the cast finds out
    // whether it can take actions.
    if (auto* d = dynamic_cast<NSObject*>(w->delegate()); d && d->respondsToSelector(action)) return d;
    return nullptr;
  };
  if (NSObject* t = chainOf(key_)) return t;
  // The main window's chain is searched only when it differs from the key window's, then the
  // application and last its delegate.
  if (main_ != key_)
    if (NSObject* t = chainOf(main_)) return t;
  if (respondsToSelector(action)) return const_cast<NSApplication*>(this);
  if (delegate_ && delegate_->respondsToSelector(action)) return delegate_;
  return nullptr;
}

bool NSApplication::sendAction(const SEL& action, NSObject* to, NSObject* from) {
  if (action.empty()) return false;
  NSObject* t = targetForAction(action, to, from);
  if (!t) return false;
  return t->tryToPerform(action, from);
}
