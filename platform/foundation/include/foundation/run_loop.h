// The main run loop, pumped by the host (or a test). It runs, in order of due time and then of
// scheduling: delayed performs, timers, "next turn" blocks and blocks sent from other threads.
// Its clock is real (monotonic seconds) by default; tests switch it to a manual clock and advance
// it, and every item due inside the advanced span runs with the clock set to its due time, so a
// 1 s repeating timer fires ten times over a 10 s advance.
#pragma once

#include "foundation_export.h"
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace fnd {

class RunLoop;

class FOUNDATION_EXPORT Timer : public std::enable_shared_from_this<Timer> {
 public:
  ~Timer();
  // Removes the timer from its run loop; it never fires again.
  void invalidate();
  bool isValid() const;
  double timeInterval() const { return interval_; }
  bool repeats() const { return repeats_; }
  double fireDate() const;  // run-loop clock seconds of the next fire
  // Fires now (on the calling thread) without changing the schedule; a non-repeating timer is
  // invalidated afterwards.
  void fire();

 private:
  friend class RunLoop;
  struct State;
  Timer(double interval, bool repeats, std::function<void(Timer&)> block);
  double interval_;
  bool repeats_;
  std::function<void(Timer&)> block_;
  std::shared_ptr<State> state_;
};

using PerformId = std::uint64_t;

class FOUNDATION_EXPORT RunLoop {
 public:
  // The main run loop. The main thread is the first thread that asks for it, unless a thread calls
  // makeCurrentThreadMain().
  static RunLoop& main();
  static bool isMainThread();
  void makeCurrentThreadMain();

  // Clock.
  double now() const;
  // Switches to a manual clock reading t (seconds); it changes only through advance/setTime.
  void useManualClock(double t = 0);
  void useRealClock();
  bool hasManualClock() const;
  // Manual clock: runs everything due up to now()+seconds in order, then sets the clock there.
  // Answers the number of items run.
  int advance(double seconds);
  int setTime(double t);

  // Pumping; none of these wait except runUntil. runOnce is one turn: it runs the items due when
  // it starts, in order (items they schedule for now wait for the next turn), and answers how
  // many ran. runUntilIdle repeats turns until nothing is due (at most maxTurns). runUntil waits
  // on the real clock for due items until deadline (with a manual clock it advances to deadline).
  int runOnce();
  int runUntilIdle(int maxTurns = 10000);
  int runUntil(double deadline);
  // Items scheduled and not yet run or cancelled.
  std::size_t pendingCount() const;
  // Called after every pass that ran something (the end of a run-loop turn, where per-event undo
  // groups close). Answers an id for removeTurnObserver.
  std::uint64_t addTurnObserver(std::function<void()> f);
  void removeTurnObserver(std::uint64_t id);

  // performSelector:withObject:afterDelay: — runs action after delay seconds on the main loop.
  // target and selector identify the request for cancellation; target may be null.
  PerformId performSelector(const void* target, const std::string& selector, std::function<void()> action,
                            double delay);
  // Cancels every pending delayed request of target.
  void cancelPreviousPerformRequestsWithTarget(const void* target);
  // Cancels the pending requests of target with that selector.
  void cancelPreviousPerformRequestsWithTarget(const void* target, const std::string& selector);
  void cancelPerform(PerformId id);
  // The next turn of the loop (a delay of 0).
  PerformId performNextTurn(std::function<void()> action);
  // performSelectorOnMainThread:waitUntilDone: — with wait on the main thread, a direct call;
  // with wait elsewhere, blocks until the main loop has run it; without wait, queues it.
  void performOnMainThread(std::function<void()> action, bool waitUntilDone);
  // dispatch_async to the main queue.
  void dispatchAsync(std::function<void()> action) { performOnMainThread(std::move(action), false); }

  // A timer scheduled on this loop (firing every interval seconds when repeats).
  std::shared_ptr<Timer> scheduledTimer(double interval, bool repeats, std::function<void(Timer&)> block);

  RunLoop();
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  struct Impl;

 private:
  friend class Timer;
  std::shared_ptr<Impl> impl_;
};

// Convenience for the main loop.
inline PerformId performAfterDelay(const void* target, const std::string& selector, std::function<void()> action,
                                   double delay) {
  return RunLoop::main().performSelector(target, selector, std::move(action), delay);
}
inline void cancelPreviousPerformRequestsWithTarget(const void* target) {
  RunLoop::main().cancelPreviousPerformRequestsWithTarget(target);
}
inline void performOnMainThread(std::function<void()> action, bool waitUntilDone) {
  RunLoop::main().performOnMainThread(std::move(action), waitUntilDone);
}

}  // namespace fnd
