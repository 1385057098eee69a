// State of the in-process window server that several classes share (not installed).
#pragma once

#include <memory>
#include <vector>

#include "appkit/NSApplication.h"
#include "appkit/NSCursor.h"
#include "foundation/run_loop.h"

namespace appkit::script {
class Responder;
}

// The record behind an NSModalSession handle; code is the result only once stopped is set.
struct NSModalSessionRecord {
  NSWindow* window = nullptr;
  bool stopped = false;
  NSModalResponse code = NSModalResponseContinue;
};

namespace appkit_internal {

struct WindowServer {
  static WindowServer& shared();
  std::vector<id> monitors;
  bool periodicActive = false;
  // In seconds of the run loop's clock; periodicNext is when the next event falls due, and it is
  // used only while periodicActive is set.
  double periodicPeriod = 0.1, periodicNext = 0;
  std::vector<NSCursor::Ref> cursorStack;
  NSCursor::Ref current;
  int cursorHidden = 0;
  std::shared_ptr<appkit::script::Responder> responder;
};

NSEvent::Ref applyLocalMonitors(const NSEvent::Ref& e);

}  // namespace appkit_internal
