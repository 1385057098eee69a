/*
 * Runs queued actions and timers in turns, against a clock that is either real or set by hand.
 * Scheduling puts an item in a queue ordered by due time; a turn takes out what is due under the
 * loop's mutex, runs it with the mutex released, then calls the turn observers. Delayed performs
 * are also recorded by id so they can be cancelled, while timers carry a valid flag and go back in
 * the queue after firing if they repeat.
 */
#include "foundation/run_loop.h"

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <unordered_map>
#include <vector>

#include "foundation/process.h"

namespace fnd {

struct Timer::State {
  // Weak, because the queue owns scheduled timers and a strong pointer back would form a cycle.
  std::weak_ptr<RunLoop::Impl> loop;
  std::uint64_t itemId = 0;  // 0 when not scheduled
  std::atomic<bool> valid{true};
  double fireDate = 0;
};

struct RunLoop::Impl : std::enable_shared_from_this<RunLoop::Impl> {
  struct Item {
    std::uint64_t id;
    const void* target;
    std::string selector;
    std::function<void()> action;
    std::shared_ptr<Timer> timer;  // the run loop keeps scheduled timers alive
  };
  using Slot = std::pair<double, std::uint64_t>;  // due time, scheduling order
  // Tolerance for due times, so advancing 0.1 twice reaches an item due at 0.2.
  static constexpr double kEps = 1e-9;

  // Not recursive. Helpers ending in Locked, and schedule() too, expect it held; turn() and
  // runTimer() take it themselves and must be entered without it.
  mutable std::mutex mutex;
  std::condition_variable cv;
  // The sequence number keeps keys unique and runs equal due times in scheduling order: (1.0, 4)
  // goes before (1.0, 5).
  std::map<Slot, Item> queue;
  // Leads from an item id to its queue key, for removal by id. Both maps must change together
  // under the mutex.
  std::unordered_map<std::uint64_t, Slot> slots;
  std::uint64_t nextId = 1, nextSeq = 1;
  bool manual = false;
  double manualTime = 0;
  std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
  std::map<std::uint64_t, std::function<void()>> turnObservers;
  std::uint64_t nextObserver = 1;

  double nowLocked() const {
    if (manual) return manualTime;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch).count();
  }

  std::uint64_t schedule(double due, const void* target, std::string selector, std::function<void()> action,
                         std::shared_ptr<Timer> timer = nullptr) {
    std::uint64_t id = nextId++;
    Slot s{due, nextSeq++};
    queue.emplace(s, Item{id, target, std::move(selector), std::move(action), std::move(timer)});
    slots[id] = s;
    cv.notify_all();
    return id;
  }

  void removeLocked(std::uint64_t id) {
    auto it = slots.find(id);
    if (it == slots.end()) return;
    queue.erase(it->second);
    slots.erase(it);
  }

  // One turn at the current clock: the items due now that were queued before the turn began.
  int turn() {
    // The batch is taken in one locked pass, so work queued by an action waits for a later turn
    // even with no delay. Actions run unlocked because they may call back into the loop.
    std::vector<Item> batch;
    {
      std::lock_guard<std::mutex> g(mutex);
      double now = nowLocked();
      std::uint64_t seqLimit = nextSeq;
      for (auto it = queue.begin(); it != queue.end() && it->first.first <= now + kEps;) {
        if (it->first.second >= seqLimit) {
          ++it;
          continue;
        }
        slots.erase(it->second.id);
        batch.push_back(std::move(it->second));
        it = queue.erase(it);
      }
    }
    int ran = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      Item& item = batch[i];
      if (item.timer) {
        auto st = item.timer->state_;
        if (!st->valid) continue;
        {
          std::lock_guard<std::mutex> g(mutex);
          st->itemId = 0;
        }
        runTimer(item.timer);
      } else {
        {
          std::lock_guard<std::mutex> g(mutex);
          if (cancelled.count(item.id)) {
            cancelled.erase(item.id);
            continue;
          }
          // From here on a cancel has no effect, since cancelLocked() ignores ids that are missing
          // from running.
          running.erase(item.id);
        }
        runGuarded(item.action);
      }
      ++ran;
    }
    {
      std::lock_guard<std::mutex> g(mutex);
      for (auto& item : batch) {
        running.erase(item.id);
        cancelled.erase(item.id);
      }
    }
    // Observers are copied and called unlocked so that they can add or remove observers. One
    // removed meanwhile may still be called from the copy, which its owner has to allow for, as
    // UndoManager does.
    if (ran) {
      std::vector<std::function<void()>> obs;
      {
        std::lock_guard<std::mutex> g(mutex);
        for (auto& [id, f] : turnObservers) obs.push_back(f);
      }
      for (auto& f : obs) runGuarded(f);
    }
    return ran;
  }

  // Pending delayed performs by id (target, selector), including those taken into the current
  // turn, so a cancel from an earlier item of the same turn still stops them.
  std::unordered_map<std::uint64_t, std::pair<const void*, std::string>> running;
  std::unordered_map<std::uint64_t, bool> cancelled;

  void cancelLocked(std::uint64_t id) {
    if (!running.count(id)) return;
    running.erase(id);
    if (slots.count(id))
      removeLocked(id);
    else
      cancelled[id] = true;  // already taken into the running turn
  }

  // Cancels the pending performs for target, all of them or only those of *selector.
  void cancelTargetLocked(const void* target, const std::string* selector) {
    // The ids are collected first because cancelLocked() erases from running, which would
    // invalidate the iterator of a loop over it.
    std::vector<std::uint64_t> ids;
    for (auto& [id, ts] : running)
      if (ts.first == target && (!selector || ts.second == *selector)) ids.push_back(id);
    for (auto id : ids) cancelLocked(id);
  }

  void runTimer(const std::shared_ptr<Timer>& t) {
    // Guarded, so a repeating timer whose block throws is still rescheduled below.
    runGuarded([&] { t->block_(*t); });
    auto st = t->state_;
    if (!t->repeats_) {
      st->valid = false;
      return;
    }
    if (!st->valid) return;
    std::lock_guard<std::mutex> g(mutex);
    double now = nowLocked();
    // Counting from the planned date avoids drift. With interval 0.5 and fire date 1.0 the next is
    // 1.5; if a real-time loop gets here at 2.3, it becomes 2.8. The manual clock keeps 1.5, so
    // missed fires are made up one by one.
    double next = st->fireDate + t->interval_;
    if (!manual && next <= now) {
      // A late real-time loop skips the missed fires instead of bursting.
      next = now + t->interval_;
    }
    st->fireDate = next;
    st->itemId = schedule(next, nullptr, {}, {}, t);
  }

  static void runGuarded(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      logMessage(std::string("exception in a run-loop item: ") + e.what());
    } catch (...) {
      logMessage("unknown exception in a run-loop item");
    }
  }

  bool hasDueLocked() const { return !queue.empty() && queue.begin()->first.first <= nowLocked() + kEps; }
};

namespace {
std::atomic<std::thread::id> gMainThread{};
}

RunLoop::RunLoop() : impl_(std::make_shared<Impl>()) {}
RunLoop::~RunLoop() = default;

RunLoop& RunLoop::main() {
  static RunLoop* loop = [] {
    gMainThread = std::this_thread::get_id();
    return new RunLoop();  // lives for the process so late posts never touch a dead loop
  }();
  return *loop;
}

bool RunLoop::isMainThread() {
  // Makes sure gMainThread has been set before it is compared.
  main();
  return gMainThread.load() == std::this_thread::get_id();
}

void RunLoop::makeCurrentThreadMain() { gMainThread = std::this_thread::get_id(); }

double RunLoop::now() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->nowLocked();
}

void RunLoop::useManualClock(double t) {
  std::lock_guard<std::mutex> g(impl_->mutex);
  impl_->manual = true;
  impl_->manualTime = t;
}

void RunLoop::useRealClock() {
  std::lock_guard<std::mutex> g(impl_->mutex);
  if (!impl_->manual) return;
  // With a manual time of 5, the epoch lands five seconds back and nowLocked() reads 5 right after
  // the switch.
  impl_->manual = false;
  // Keep time continuous across the switch.
  impl_->epoch = std::chrono::steady_clock::now() -
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(impl_->manualTime));
}

bool RunLoop::hasManualClock() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->manual;
}

int RunLoop::advance(double seconds) {
  double target;
  {
    std::lock_guard<std::mutex> g(impl_->mutex);
    if (!impl_->manual) return runOnce();
    // At manual time 2.0, a step of 0.5 gives 2.5. A negative step gives 2.0, which still runs
    // whatever is due.
    target = impl_->manualTime + (seconds > 0 ? seconds : 0);
  }
  return setTime(target);
}

int RunLoop::setTime(double target) {
  int ran = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(impl_->mutex);
      if (!impl_->manual) break;
      if (impl_->queue.empty() || impl_->queue.begin()->first.first > target + Impl::kEps) {
        if (target > impl_->manualTime) impl_->manualTime = target;
        break;
      }
      double due = impl_->queue.begin()->first.first;
      // Overdue items run at the current time; the clock is not moved back for them.
      if (due > impl_->manualTime) impl_->manualTime = due;
    }
    ran += impl_->turn();
  }
  return ran + runOnce();
}

int RunLoop::runOnce() { return impl_->turn(); }

// Neither moves the manual clock nor waits. The cap ends chains in which each action queues
// another that is due at once.
int RunLoop::runUntilIdle(int maxTurns) {
  int ran = 0;
  for (int i = 0; i < maxTurns; ++i) {
    {
      std::lock_guard<std::mutex> g(impl_->mutex);
      if (!impl_->hasDueLocked()) break;
    }
    ran += impl_->turn();
  }
  return ran;
}

int RunLoop::runUntil(double deadline) {
  if (hasManualClock()) return setTime(deadline);
  int ran = 0;
  for (;;) {
    // Comes before the deadline test, so one turn runs even if the deadline has already passed,
    // and items due right at the deadline still get theirs.
    ran += impl_->turn();
    std::unique_lock<std::mutex> lk(impl_->mutex);
    double now = impl_->nowLocked();
    if (now >= deadline) break;
    double wake = deadline;
    if (!impl_->queue.empty()) wake = std::min(wake, impl_->queue.begin()->first.first);
    if (wake > now)
      impl_->cv.wait_for(lk, std::chrono::duration<double>(wake - now), [&] { return impl_->hasDueLocked(); });
  }
  return ran;
}

std::size_t RunLoop::pendingCount() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->queue.size();
}

std::uint64_t RunLoop::addTurnObserver(std::function<void()> f) {
  std::lock_guard<std::mutex> g(impl_->mutex);
  std::uint64_t id = impl_->nextObserver++;
  impl_->turnObservers[id] = std::move(f);
  return id;
}

void RunLoop::removeTurnObserver(std::uint64_t id) {
  std::lock_guard<std::mutex> g(impl_->mutex);
  impl_->turnObservers.erase(id);
}

PerformId RunLoop::performSelector(const void* target, const std::string& selector, std::function<void()> action,
                                   double delay) {
  std::lock_guard<std::mutex> g(impl_->mutex);
  double due = impl_->nowLocked() + (delay > 0 ? delay : 0);
  PerformId id = impl_->schedule(due, target, selector, std::move(action));
  // Recorded under the same lock as the scheduling, so no turn can take the item before it can be
  // cancelled.
  impl_->running[id] = {target, selector};
  return id;
}

void RunLoop::cancelPreviousPerformRequestsWithTarget(const void* target) {
  // performNextTurn() queues with a null target; refusing null here keeps those actions from being
  // cancelled in bulk.
  if (!target) return;
  std::lock_guard<std::mutex> g(impl_->mutex);
  impl_->cancelTargetLocked(target, nullptr);
}

void RunLoop::cancelPreviousPerformRequestsWithTarget(const void* target, const std::string& selector) {
  if (!target) return;
  std::lock_guard<std::mutex> g(impl_->mutex);
  impl_->cancelTargetLocked(target, &selector);
}

void RunLoop::cancelPerform(PerformId id) {
  std::lock_guard<std::mutex> g(impl_->mutex);
  impl_->cancelLocked(id);
}

PerformId RunLoop::performNextTurn(std::function<void()> action) {
  return performSelector(nullptr, {}, std::move(action), 0);
}

void RunLoop::performOnMainThread(std::function<void()> action, bool waitUntilDone) {
  bool onMain = this == &main() && isMainThread();
  // Waiting for a queued action would block the very thread that has to run it, so it is called
  // directly and its exceptions reach the caller.
  if (waitUntilDone && onMain) {
    action();
    return;
  }
  if (!waitUntilDone) {
    std::lock_guard<std::mutex> g(impl_->mutex);
    impl_->schedule(impl_->nowLocked(), nullptr, {}, std::move(action));
    return;
  }
  // Shared, because std::function needs a copyable callable and a promise can only be moved.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  {
    std::lock_guard<std::mutex> g(impl_->mutex);
    impl_->schedule(impl_->nowLocked(), nullptr, {}, [action = std::move(action), done] {
      try {
        action();
      } catch (...) {
        // Without this the waiter would hang, as its own copy of done keeps the promise alive. The
        // exception itself ends in the log of runGuarded(), not with the waiter.
        done->set_value();
        throw;
      }
      done->set_value();
    });
  }
  f.wait();
}

// The first fire comes one interval from now. The negated test raises NaN to the floor as well.
std::shared_ptr<Timer> RunLoop::scheduledTimer(double interval, bool repeats, std::function<void(Timer&)> block) {
  // The platform's floor for intervals, which also keeps a zero interval from spinning.
  if (!(interval > 0.0001)) interval = 0.0001;
  std::shared_ptr<Timer> t(new Timer(interval, repeats, std::move(block)));
  std::lock_guard<std::mutex> g(impl_->mutex);
  t->state_->loop = impl_;
  t->state_->fireDate = impl_->nowLocked() + interval;
  t->state_->itemId = impl_->schedule(t->state_->fireDate, nullptr, {}, {}, t);
  return t;
}

Timer::Timer(double interval, bool repeats, std::function<void(Timer&)> block)
    : interval_(interval), repeats_(repeats), block_(std::move(block)), state_(std::make_shared<State>()) {}

Timer::~Timer() = default;

void Timer::invalidate() {
  state_->valid = false;
  if (auto loop = state_->loop.lock()) {
    std::shared_ptr<Timer> keep;  // released after the lock so the destructor never runs under it
    std::lock_guard<std::mutex> g(loop->mutex);
    // The id can be set with no slot left, when a turn has taken the item but not reached it yet;
    // the valid flag then stops the fire.
    if (state_->itemId) {
      auto it = loop->slots.find(state_->itemId);
      if (it != loop->slots.end()) {
        auto q = loop->queue.find(it->second);
        if (q != loop->queue.end()) {
          keep = std::move(q->second.timer);
          loop->queue.erase(q);
        }
        loop->slots.erase(it);
      }
      state_->itemId = 0;
    }
  }
}

bool Timer::isValid() const { return state_->valid; }

double Timer::fireDate() const {
  if (auto loop = state_->loop.lock()) {
    std::lock_guard<std::mutex> g(loop->mutex);
    return state_->fireDate;
  }
  return state_->fireDate;
}

// Calls the block at once on the calling thread, outside runGuarded(), so exceptions reach the
// caller. A repeating timer keeps its planned date; a one-shot is invalidated, which drops its
// queued fire.
void Timer::fire() {
  if (!state_->valid) return;
  block_(*this);
  if (!repeats_) invalidate();
}

}  // namespace fnd
