// The application and the in-process window server: the window list in z order, key and main
// windows, the event queue, nested event loops, modal windows and sessions, the action chain and the
// beep counter. There is no display and no person: events come only from the queue, which tests and
// scripts fill (appkit/AppKitScript.h).
//
// Behaviour chosen where the platform leaves it open (each is tested):
// - nextEventMatchingMask takes the first queued event that matches, dispatching nothing else. When
//   none matches it runs one turn of the main run loop (timers may queue events) and looks again;
//   when there is still none it answers null at once, whatever the date, except that a loop waiting
//   for a left mouse-up while the button is down receives one at the pointer (the person lets go),
//   and a loop that asks for periodic events while they are started receives the next one (the
//   manual clock advances to it).
// - Mouse events queued at a screen point go, when dequeued, to the window that took the mouse-down
//   while the button is down, else to the front-most visible window under the point that does not
//   ignore the mouse. Key events go to the key window.
// - While a modal window runs, mouse-downs aimed at other windows (below the pop-up menu level) are
//   dropped with a beep; key events go to the modal window.
// - runModalForWindow returns when stopped; when its events and the run loop's work run out it
//   aborts (NSModalResponseAbort) with a logged message rather than wait for ever. With timers
//   pending it lets their time pass first, up to 10 s of real time or 60 s of a manual clock.
#pragma once

#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "appkit/NSEvent.h"
#include "appkit/NSWindow.h"

class NSMenu;

inline constexpr const char* NSApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";

inline constexpr double NSDateDistantPast = -std::numeric_limits<double>::infinity();
inline constexpr double NSDateDistantFuture = std::numeric_limits<double>::infinity();
inline constexpr const char* NSDefaultRunLoopMode = "kCFRunLoopDefaultMode";
inline constexpr const char* NSEventTrackingRunLoopMode = "NSEventTrackingRunLoopMode";
inline constexpr const char* NSModalPanelRunLoopMode = "NSModalPanelRunLoopMode";

struct NSModalSessionRecord;
using NSModalSession = NSModalSessionRecord*;

class APPKIT_EXPORT NSApplication : public NSResponder {
 public:
  static NSApplication* sharedApplication();

  // Windows.
  std::vector<NSWindow*> windows() const;
  // Visible windows, front to back.
  std::vector<NSWindow*> orderedWindows() const;
  NSWindow* keyWindow() const;
  NSWindow* mainWindow() const;
  NSWindow* windowWithWindowNumber(NSInteger n) const;
  NSWindow* modalWindow() const;

  // Events.
  void postEvent(const NSEvent::Ref& e, bool atStart);
  NSEvent::Ref nextEventMatchingMask(NSEventMask mask, double untilDate, const std::string& mode, bool dequeue);
  void discardEventsMatchingMask(NSEventMask mask, const NSEvent* beforeEvent);
  virtual void sendEvent(const NSEvent::Ref& e);
  NSEvent::Ref currentEvent() const { return current_; }
  std::size_t queuedEventCount() const { return queue_.size(); }
  // Dispatches queued events (and runs the run loop's due work) until both are exhausted; answers
  // the number of events sent.
  int runUntilIdle(int maxEvents = 100000);

  // Modality.
  NSModalResponse runModalForWindow(NSWindow* w);
  void stopModal();
  void stopModalWithCode(NSModalResponse code);
  void abortModal();
  NSModalSession beginModalSessionForWindow(NSWindow* w);
  NSModalResponse runModalSession(NSModalSession s);
  void endModalSession(NSModalSession s);

  // Actions: to a target, or (null target) along the key window's responder chain, the window, its
  // delegate object (when it answers), the application and its delegate.
  bool sendAction(const SEL& action, NSObject* to, NSObject* from);
  NSObject* targetForAction(const SEL& action, NSObject* to = nullptr, NSObject* from = nullptr) const;
  const std::shared_ptr<NSMenu>& mainMenu() const { return mainMenu_; }
  void setMainMenu(const std::shared_ptr<NSMenu>& m) { mainMenu_ = m; }
  NSObject* delegate() const { return delegate_; }
  void setDelegate(NSObject* d) { delegate_ = d; }
  NSObject* windowDelegateObject_ = nullptr;

  bool isActive() const { return active_; }
  void activateIgnoringOtherApps(bool) { setActive(true); }
  void deactivate() { setActive(false); }
  void setActive(bool on);
  const std::shared_ptr<NSAppearance>& appearance() const { return appearance_; }
  void setAppearance(const std::shared_ptr<NSAppearance>& a) { appearance_ = a; }

  // Posts NSApplicationWillTerminateNotification (object: the application); the process is left to
  // its owner (a test or the reference host), so nothing exits here.
  void terminate(NSObject* sender);
  int beepCount() const { return beeps_; }
  void beep_() { ++beeps_; }
  std::string className() const override { return "NSApplication"; }

  // Window-server internals used by windows, menus and the script API.
  void registerWindow_(NSWindow* w);
  void unregisterWindow_(NSWindow* w);
  void orderWindow_(NSWindow* w, bool front);
  void removeFromOrder_(NSWindow* w);
  void setKeyWindow_(NSWindow* w);
  void setMainWindow_(NSWindow* w);
  NSInteger nextWindowNumber_() { return ++windowNumbers_; }
  NSPoint mouseLocation_{};
  NSUInteger pressedButtons_ = 0;
  NSEventModifierFlags modifierFlags_ = NSEventModifierFlags(0);
  NSInteger eventNumber_ = 0;
  NSWindow* grabWindow_ = nullptr;
  // Removes windows, queued events, modal state and records (between tests).
  void reset_();

  NSApplication();
  ~NSApplication() override;

 private:
  bool assignWindow(NSEvent& e);
  bool modalAllows(const NSEvent& e) const;
  void trackPointer(const NSEvent& e);
  std::deque<NSEvent::Ref> queue_;
  NSEvent::Ref current_;
  std::vector<NSWindow*> windows_;
  std::vector<NSWindow*> order_;  // visible, front first
  NSWindow* key_ = nullptr;
  NSWindow* main_ = nullptr;
  std::vector<NSModalSession> sessions_;
  std::shared_ptr<NSMenu> mainMenu_;
  NSObject* delegate_ = nullptr;
  bool active_ = true;
  std::shared_ptr<NSAppearance> appearance_;
  int beeps_ = 0;
  NSInteger windowNumbers_ = 0;
};

inline NSApplication* NSApp() { return NSApplication::sharedApplication(); }
// The system alert sound: counted by the application.
APPKIT_EXPORT void NSBeep();

// Sound by name ("Basso", "Funk" …): playing one only counts it.
class APPKIT_EXPORT NSSound : public NSObject {
 public:
  static std::shared_ptr<NSSound> soundNamed(const std::string& name);
  bool play();
  const std::string& name() const { return name_; }
  static int playCount();
  explicit NSSound(std::string n) : name_(std::move(n)) {}

 private:
  std::string name_;
};
