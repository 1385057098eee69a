// The scripted desktop of the interface tests: a fresh event queue and a manual run-loop clock for
// the life of a test, and one call that lets queued events and the run loop's due work happen.
#pragma once

#include "appkit/AppKitScript.h"
#include "foundation/run_loop.h"

namespace gradingtest {

class ScriptedUI {
public:
    explicit ScriptedUI(double clock = 10.0) {
        appkit::script::reset();
        fnd::RunLoop::main().makeCurrentThreadMain();
        fnd::RunLoop::main().useManualClock(clock);
    }
    ~ScriptedUI() {
        appkit::script::reset();
        fnd::RunLoop::main().useRealClock();
    }
    ScriptedUI(const ScriptedUI&) = delete;
    ScriptedUI& operator=(const ScriptedUI&) = delete;
    // Dispatches what is queued, then one turn of the run loop (delayed actions, undo groups).
    static void settle() {
        appkit::script::run();
        fnd::RunLoop::main().runOnce();
    }
};

}  // namespace gradingtest
