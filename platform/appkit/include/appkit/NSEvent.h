// Events with the platform's type numbers, masks, modifier bits and function-key characters.
// Locations: locationInWindow is in the window's base coordinates (origin bottom left); events
// queued for a screen point receive their window and window location when they are dispatched.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "appkit/NSGeometry.h"
#include "appkit/NSObject.h"

class NSWindow;
class NSTrackingArea;
class NSGraphicsContext;

enum NSEventType : NSUInteger {
  NSEventTypeLeftMouseDown = 1,
  NSEventTypeLeftMouseUp = 2,
  NSEventTypeRightMouseDown = 3,
  NSEventTypeRightMouseUp = 4,
  NSEventTypeMouseMoved = 5,
  NSEventTypeLeftMouseDragged = 6,
  NSEventTypeRightMouseDragged = 7,
  NSEventTypeMouseEntered = 8,
  NSEventTypeMouseExited = 9,
  NSEventTypeKeyDown = 10,
  NSEventTypeKeyUp = 11,
  NSEventTypeFlagsChanged = 12,
  NSEventTypeAppKitDefined = 13,
  NSEventTypeSystemDefined = 14,
  NSEventTypeApplicationDefined = 15,
  NSEventTypePeriodic = 16,
  NSEventTypeCursorUpdate = 17,
  NSEventTypeScrollWheel = 22,
  NSEventTypeOtherMouseDown = 25,
  NSEventTypeOtherMouseUp = 26,
  NSEventTypeOtherMouseDragged = 27,
};

using NSEventMask = unsigned long long;
constexpr NSEventMask NSEventMaskFromType(NSEventType t) { return 1ull << t; }
inline constexpr NSEventMask NSEventMaskLeftMouseDown = 1ull << NSEventTypeLeftMouseDown;
inline constexpr NSEventMask NSEventMaskLeftMouseUp = 1ull << NSEventTypeLeftMouseUp;
inline constexpr NSEventMask NSEventMaskRightMouseDown = 1ull << NSEventTypeRightMouseDown;
inline constexpr NSEventMask NSEventMaskRightMouseUp = 1ull << NSEventTypeRightMouseUp;
inline constexpr NSEventMask NSEventMaskMouseMoved = 1ull << NSEventTypeMouseMoved;
inline constexpr NSEventMask NSEventMaskLeftMouseDragged = 1ull << NSEventTypeLeftMouseDragged;
inline constexpr NSEventMask NSEventMaskRightMouseDragged = 1ull << NSEventTypeRightMouseDragged;
inline constexpr NSEventMask NSEventMaskMouseEntered = 1ull << NSEventTypeMouseEntered;
inline constexpr NSEventMask NSEventMaskMouseExited = 1ull << NSEventTypeMouseExited;
inline constexpr NSEventMask NSEventMaskKeyDown = 1ull << NSEventTypeKeyDown;
inline constexpr NSEventMask NSEventMaskKeyUp = 1ull << NSEventTypeKeyUp;
inline constexpr NSEventMask NSEventMaskFlagsChanged = 1ull << NSEventTypeFlagsChanged;
inline constexpr NSEventMask NSEventMaskApplicationDefined = 1ull << NSEventTypeApplicationDefined;
inline constexpr NSEventMask NSEventMaskPeriodic = 1ull << NSEventTypePeriodic;
inline constexpr NSEventMask NSEventMaskScrollWheel = 1ull << NSEventTypeScrollWheel;
inline constexpr NSEventMask NSEventMaskOtherMouseDown = 1ull << NSEventTypeOtherMouseDown;
inline constexpr NSEventMask NSEventMaskOtherMouseUp = 1ull << NSEventTypeOtherMouseUp;
inline constexpr NSEventMask NSEventMaskOtherMouseDragged = 1ull << NSEventTypeOtherMouseDragged;
inline constexpr NSEventMask NSEventMaskAny = ~0ull;

enum NSEventModifierFlags : NSUInteger {
  NSEventModifierFlagCapsLock = 1 << 16,
  NSEventModifierFlagShift = 1 << 17,
  NSEventModifierFlagControl = 1 << 18,
  NSEventModifierFlagOption = 1 << 19,
  NSEventModifierFlagCommand = 1 << 20,
  NSEventModifierFlagNumericPad = 1 << 21,
  NSEventModifierFlagHelp = 1 << 22,
  NSEventModifierFlagFunction = 1 << 23,
  NSEventModifierFlagDeviceIndependentFlagsMask = 0xffff0000UL,
};
inline NSEventModifierFlags operator|(NSEventModifierFlags a, NSEventModifierFlags b) {
  return NSEventModifierFlags(NSUInteger(a) | NSUInteger(b));
}

enum NSEventPhase : NSUInteger {
  NSEventPhaseNone = 0,
  NSEventPhaseBegan = 1,
  NSEventPhaseStationary = 2,
  NSEventPhaseChanged = 4,
  NSEventPhaseEnded = 8,
  NSEventPhaseCancelled = 16,
  NSEventPhaseMayBegin = 32,
};

// Characters of special keys (UTF-16 code points, carried as UTF-8 strings).
enum : unsigned {
  NSEnterCharacter = 0x0003,
  NSBackspaceCharacter = 0x0008,
  NSTabCharacter = 0x0009,
  NSNewlineCharacter = 0x000a,
  NSCarriageReturnCharacter = 0x000d,
  NSEscapeCharacter = 0x001b,
  NSDeleteCharacter = 0x007f,
  NSUpArrowFunctionKey = 0xF700,
  NSDownArrowFunctionKey = 0xF701,
  NSLeftArrowFunctionKey = 0xF702,
  NSRightArrowFunctionKey = 0xF703,
  NSF1FunctionKey = 0xF704,  // F2 … F35 follow
  NSDeleteFunctionKey = 0xF728,
  NSHomeFunctionKey = 0xF729,
  NSEndFunctionKey = 0xF72B,
  NSPageUpFunctionKey = 0xF72C,
  NSPageDownFunctionKey = 0xF72D,
};
// The UTF-8 text of one code point.
APPKIT_EXPORT std::string NSStringFromCharacter(unsigned codePoint);

class APPKIT_EXPORT NSEvent : public NSObject {
 public:
  using Ref = std::shared_ptr<NSEvent>;
  static Ref makeEvent(NSEventType type, NSPoint location, NSEventModifierFlags flags, double timestamp,
                       NSInteger windowNumber);
  static Ref mouseEventWithType(NSEventType type, NSPoint location, NSEventModifierFlags flags, double timestamp,
                                NSInteger windowNumber, NSGraphicsContext* context, NSInteger eventNumber,
                                NSInteger clickCount, float pressure);
  static Ref keyEventWithType(NSEventType type, NSPoint location, NSEventModifierFlags flags, double timestamp,
                              NSInteger windowNumber, NSGraphicsContext* context, const std::string& characters,
                              const std::string& charactersIgnoringModifiers, bool isARepeat,
                              unsigned short keyCode);
  static Ref otherEventWithType(NSEventType type, NSPoint location, NSEventModifierFlags flags, double timestamp,
                                NSInteger windowNumber, NSGraphicsContext* context, short subtype, NSInteger data1,
                                NSInteger data2);
  // Scroll-wheel events (the script API makes them; the platform has no public factory).
  static Ref scrollWheelEvent(NSPoint location, NSInteger windowNumber, double deltaX, double deltaY,
                              NSEventPhase phase, NSEventPhase momentumPhase, bool precise, bool inverted,
                              NSEventModifierFlags flags, double timestamp);

  NSEventType type() const { return type_; }
  NSEventModifierFlags modifierFlags() const { return flags_; }
  NSPoint locationInWindow() const { return location_; }
  NSWindow* window() const;
  NSInteger windowNumber() const { return windowNumber_; }
  double timestamp() const { return timestamp_; }
  NSInteger clickCount() const { return clickCount_; }
  NSInteger eventNumber() const { return eventNumber_; }
  NSInteger buttonNumber() const { return buttonNumber_; }
  float pressure() const { return pressure_; }
  unsigned short keyCode() const { return keyCode_; }
  const std::string& characters() const { return characters_; }
  const std::string& charactersIgnoringModifiers() const { return charactersIgnoring_; }
  bool isARepeat() const { return repeat_; }
  double deltaX() const { return deltaX_; }
  double deltaY() const { return deltaY_; }
  double deltaZ() const { return 0; }
  double scrollingDeltaX() const { return deltaX_; }
  double scrollingDeltaY() const { return deltaY_; }
  bool hasPreciseScrollingDeltas() const { return precise_; }
  bool isDirectionInvertedFromDevice() const { return inverted_; }
  NSEventPhase phase() const { return phase_; }
  NSEventPhase momentumPhase() const { return momentumPhase_; }
  short subtype() const { return subtype_; }
  NSInteger data1() const { return data1_; }
  NSInteger data2() const { return data2_; }
  // Entered/exited events: the tracking area and its user info.
  NSTrackingArea* trackingArea() const { return trackingArea_; }
  const fnd::Value& userData() const { return userData_; }
  std::string className() const override { return "NSEvent"; }

  // The pointer in screen coordinates, as the window server knows it.
  static NSPoint mouseLocation();
  static NSEventModifierFlags currentModifierFlags();  // +modifierFlags
  static NSUInteger pressedMouseButtons();
  // The double-click interval in seconds: the "NSDoubleClickInterval"-like user default
  // "com.apple.mouse.doubleClickThreshold" of the global domain, else 0.5.
  static double doubleClickInterval();
  static double keyRepeatDelay() { return 0.5; }
  static double keyRepeatInterval() { return 0.083; }

  // Local monitors see every event the application dispatches, before it is sent; the handler
  // answers the event to send (possibly another one) or null to swallow it.
  using MonitorHandler = std::function<Ref(const Ref&)>;
  static id addLocalMonitorForEventsMatchingMask(NSEventMask mask, MonitorHandler handler);
  // Global monitors see events sent to other applications: there are none here, so the handler is
  // kept and never called.
  static id addGlobalMonitorForEventsMatchingMask(NSEventMask mask, std::function<void(const Ref&)> handler);
  static void removeMonitor(const id& monitor);

  // Periodic events are made on the run loop's clock while started.
  static void startPeriodicEventsAfterDelay(double delay, double period);
  static void stopPeriodicEvents();

  // A copy at another location and window (the dispatcher uses it).
  Ref eventWithLocation(NSPoint locationInWindow, NSInteger windowNumber) const;

  // Fields set by the window server.
  NSEventType type_ = NSEventTypeApplicationDefined;
  NSEventModifierFlags flags_ = NSEventModifierFlags(0);
  NSPoint location_{};
  NSPoint screenLocation_{};
  bool hasScreenLocation_ = false;
  NSInteger windowNumber_ = 0;
  double timestamp_ = 0;
  NSInteger clickCount_ = 0, eventNumber_ = 0, buttonNumber_ = 0;
  float pressure_ = 0;
  unsigned short keyCode_ = 0;
  std::string characters_, charactersIgnoring_;
  bool repeat_ = false;
  double deltaX_ = 0, deltaY_ = 0;
  bool precise_ = false, inverted_ = false;
  NSEventPhase phase_ = NSEventPhaseNone, momentumPhase_ = NSEventPhaseNone;
  short subtype_ = 0;
  NSInteger data1_ = 0, data2_ = 0;
  NSTrackingArea* trackingArea_ = nullptr;
  fnd::Value userData_;
  // A script step: run (and dropped) when the queue reaches it, whatever the reader asks for.
  std::function<void()> scriptAction_;
};
