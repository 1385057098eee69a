/*
 * Runs closures on worker threads through two kinds of queue and supplies named, per-object and
 * condition locks. In both queues a mutex guards the pending work and the counters; workers take
 * an item under it, release it while the item runs, then retake it to update the counters and wake
 * waiters. Exceptions from queued work are logged on the worker, except where sync() and apply()
 * carry them back to the caller. Shared queues and lock tables are never destroyed, so they remain
 * usable during exit.
 */
#include "foundation/dispatch.h"

#include <map>
#include <unordered_map>

#include "foundation/process.h"

namespace fnd {

unsigned processorCount() {
  // The library may answer 0 when it cannot tell; callers can count on at least 1.
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

namespace {
// An exception leaving a thread's function would end the process, so whatever a worker runs goes
// through here.
void runLogged(const std::function<void()>& f, const std::string& where) {
  try {
    f();
  } catch (const std::exception& e) {
    logMessage("exception in " + where + ": " + e.what());
  } catch (...) {
    logMessage("unknown exception in " + where);
  }
}
// The Impl of the queue this thread works for, or null on other threads. sync() and apply() use it
// to notice that they were called from inside their own queue.
thread_local const void* tCurrentQueue = nullptr;
}  // namespace

// ---- DispatchQueue

struct DispatchQueue::Impl {
  Kind kind;
  unsigned width;
  std::mutex m;
  std::condition_variable cv, idle;
  std::deque<std::function<void()>> blocks;
  std::vector<std::thread> workers;
  unsigned busy = 0;
  bool stop = false;
  std::string label;

  // Must come after kind, width and label are set, since the new threads read the label without
  // locking. One worker is what makes a serial queue run its blocks one by one in order.
  void start() {
    unsigned n = kind == Kind::Serial ? 1 : width;
    for (unsigned i = 0; i < n; ++i) workers.emplace_back([this] { loop(); });
  }

  void loop() {
    tCurrentQueue = this;
    std::unique_lock<std::mutex> lk(m);
    for (;;) {
      cv.wait(lk, [&] { return stop || !blocks.empty(); });
      // Reached with no blocks only when stopping, so blocks queued before destruction still run.
      if (blocks.empty()) return;
      auto f = std::move(blocks.front());
      blocks.pop_front();
      // Counted before the lock is released, so wait() cannot mistake an empty list for an idle
      // queue while the last block is running.
      ++busy;
      lk.unlock();
      runLogged(f, "queue " + label);
      lk.lock();
      --busy;
      if (blocks.empty() && busy == 0) idle.notify_all();
    }
  }
};

DispatchQueue::DispatchQueue(std::string label, Kind kind, unsigned width)
    : label_(std::move(label)), impl_(std::make_unique<Impl>()) {
  impl_->kind = kind;
  impl_->width = width ? width : processorCount();
  impl_->label = label_;
  impl_->start();
}

// Waits for all queued blocks. It must not run on one of the queue's own workers, which would then
// have to join itself.
DispatchQueue::~DispatchQueue() {
  {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  for (auto& t : impl_->workers)
    if (t.joinable()) t.join();
}

DispatchQueue& DispatchQueue::global() {
  static DispatchQueue* q = new DispatchQueue("global", Kind::Concurrent);
  return *q;
}

void DispatchQueue::async(std::function<void()> block) {
  {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->blocks.push_back(std::move(block));
  }
  impl_->cv.notify_one();
}

void DispatchQueue::sync(std::function<void()> block) {
  // Queueing and waiting here would deadlock a serial queue, whose only worker is the one waiting.
  if (tCurrentQueue == impl_.get()) {
    block();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr err;
  async([&] {
    try {
      block();
    } catch (...) {
      err = std::current_exception();
    }
    // The flag is set and signalled under the lock because m and cv live on the caller's stack:
    // the caller cannot wake, return and destroy them until this guard is released.
    std::lock_guard<std::mutex> g(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(m);
  cv.wait(lk, [&] { return done; });
  if (err) std::rethrow_exception(err);
}

void DispatchQueue::apply(std::size_t count, const std::function<void(std::size_t)>& block) {
  if (count == 0) return;
  unsigned width = impl_->kind == Kind::Serial ? 1 : impl_->width;
  // Called from one of this queue's own workers, or serial: run inline to avoid waiting on ourselves.
  if (width == 1 || tCurrentQueue == impl_.get()) {
    for (std::size_t i = 0; i < count; ++i) block(i);
    return;
  }
  // Threads share one counter, so each index is handed out once and faster threads take more. An
  // exception does not stop the others; the first one is rethrown after all indexes are done,
  // whereas the inline path above stops at once.
  std::atomic<std::size_t> next{0};
  std::mutex m;
  std::exception_ptr first;
  auto body = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      try {
        block(i);
      } catch (...) {
        std::lock_guard<std::mutex> g(m);
        if (!first) first = std::current_exception();
      }
    }
  };
  // The caller takes part as well: width 8 and count 3 start 2 new threads, making 3 in all. These
  // are temporary threads, not the queue's workers.
  unsigned helpers = unsigned(std::min<std::size_t>(width, count)) - 1;
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i) threads.emplace_back(body);
  body();
  for (auto& t : threads) t.join();
  if (first) std::rethrow_exception(first);
}

// Not for use from a block on this queue: that block itself keeps busy above zero, so the wait
// would never end.
void DispatchQueue::wait() {
  std::unique_lock<std::mutex> lk(impl_->m);
  impl_->idle.wait(lk, [&] { return impl_->blocks.empty() && impl_->busy == 0; });
}

// ---- OperationQueue

struct OperationQueue::Impl {
  mutable std::mutex m;
  std::condition_variable cv, idle;
  std::deque<std::function<void()>> ops;
  std::vector<std::thread> workers;
  int maxConcurrent = int(processorCount());
  int running = 0;
  bool suspended = false, stop = false;
  std::function<void(std::size_t)> observer;

  std::recursive_mutex notifyMutex;  // observer calls one at a time, in order
  int notifying = 0;

  std::size_t countLocked() const { return ops.size() + std::size_t(running); }
  // A suspended queue counts as idle even with operations pending, so waiting on it does not hang.
  // An observer call in progress keeps it from being idle.
  bool idleLocked() const { return running == 0 && (ops.empty() || suspended) && notifying == 0; }

  // Calls the observer outside the queue lock. Each call reads the count when it starts, one
  // call at a time, so the last call always reports the latest count.
  void notifyCount(std::unique_lock<std::mutex>& lk) {
    if (!observer) return;
    // Enter with lk held; it is held again on return, but released in between, so callers must not
    // assume the queue is unchanged. The copy keeps the observer alive if it is replaced during
    // the call. The recursive mutex lets an observer add or cancel operations, which notifies
    // again on the same thread.
    auto obs = observer;
    ++notifying;
    lk.unlock();
    {
      std::lock_guard<std::recursive_mutex> ng(notifyMutex);
      std::size_t n;
      {
        std::lock_guard<std::mutex> g(m);
        n = countLocked();
      }
      runLogged([&] { obs(n); }, "operationCount observer");
    }
    lk.lock();
    --notifying;
    if (idleLocked()) idle.notify_all();
  }

  void loop() {
    std::unique_lock<std::mutex> lk(m);
    for (;;) {
      cv.wait(lk, [&] { return stop || (!suspended && !ops.empty() && running < maxConcurrent); });
      // On stop, operations pending in a suspended queue are dropped without being run.
      if (stop && (ops.empty() || suspended)) return;
      if (ops.empty() || suspended || running >= maxConcurrent) continue;
      auto f = std::move(ops.front());
      ops.pop_front();
      ++running;
      lk.unlock();
      runLogged(f, "operation");
      lk.lock();
      // Lowered before notifying, so the observer's count no longer includes the finished
      // operation.
      --running;
      notifyCount(lk);
      cv.notify_all();
      if (idleLocked()) idle.notify_all();
    }
  }

  // Call with m held. With a limit of 4 and two operations pending or running, only two threads
  // exist. Lowering the limit ends no threads; the running < maxConcurrent test in loop() holds
  // the surplus back.
  void ensureWorkers() {
    // Threads grow up to the limit; they stay for the queue's life.
    while (int(workers.size()) < maxConcurrent && int(workers.size()) < int(countLocked()))
      workers.emplace_back([this] { loop(); });
  }
};

OperationQueue::OperationQueue() : impl_(std::make_unique<Impl>()) {}

OperationQueue::~OperationQueue() {
  waitUntilAllOperationsAreFinished();
  {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  for (auto& t : impl_->workers) t.join();
}

OperationQueue& OperationQueue::shared() {
  static OperationQueue* q = new OperationQueue();
  return *q;
}

void OperationQueue::setMaxConcurrentOperationCount(int n) {
  std::lock_guard<std::mutex> g(impl_->m);
  // Zero or a negative number means one operation per processor.
  impl_->maxConcurrent = n > 0 ? n : int(processorCount());
  impl_->ensureWorkers();
  impl_->cv.notify_all();
}

int OperationQueue::maxConcurrentOperationCount() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->maxConcurrent;
}

void OperationQueue::addOperationWithBlock(std::function<void()> block) {
  std::unique_lock<std::mutex> lk(impl_->m);
  impl_->ops.push_back(std::move(block));
  // After the push, because the thread count is worked out from a total that must include the new
  // operation.
  impl_->ensureWorkers();
  impl_->notifyCount(lk);
  impl_->cv.notify_all();
}

std::size_t OperationQueue::operationCount() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->countLocked();
}

void OperationQueue::setOperationCountObserver(std::function<void(std::size_t)> observer) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->observer = std::move(observer);
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  std::unique_lock<std::mutex> lk(impl_->m);
  impl_->idle.wait(lk, [&] { return impl_->idleLocked(); });
}

// Drops only what has not started; running operations finish normally.
void OperationQueue::cancelAllOperations() {
  std::unique_lock<std::mutex> lk(impl_->m);
  impl_->ops.clear();
  impl_->notifyCount(lk);
  // Needed because notifyCount() returns early, waking nobody, when there is no observer.
  if (impl_->idleLocked()) impl_->idle.notify_all();
}

void OperationQueue::setSuspended(bool s) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->suspended = s;
  impl_->cv.notify_all();
  // Suspending can itself make the queue idle, so waiters must test again.
  impl_->idle.notify_all();
}

bool OperationQueue::isSuspended() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->suspended;
}

// ---- locks

bool RecursiveLock::lockBeforeDelay(double seconds) {
  // Zero, negative and NaN delays all become a single attempt without waiting.
  return m_.try_lock_for(std::chrono::duration<double>(seconds > 0 ? seconds : 0));
}

// Locks are keyed by address and never removed, so the returned reference stays valid for good. A
// new object at a reused address gets the same lock.
RecursiveLock& lockForObject(const void* object) {
  static std::mutex tableMutex;
  static auto* table = new std::unordered_map<const void*, std::unique_ptr<RecursiveLock>>();
  std::lock_guard<std::mutex> g(tableMutex);
  auto& l = (*table)[object];
  if (!l) l = std::make_unique<RecursiveLock>();
  return *l;
}

RecursiveLock& NamedLock::named(const std::string& name) {
  static std::mutex tableMutex;
  static auto* table = new std::map<std::string, std::unique_ptr<RecursiveLock>>();
  std::lock_guard<std::mutex> g(tableMutex);
  auto& l = (*table)[name];
  if (!l) l = std::make_unique<RecursiveLock>();
  return *l;
}

// The caller must hold m_, which is released while sleeping and held again on return. Wake-ups may
// be spurious, so test the awaited state in a loop.
void Condition::wait() { cv_.wait(m_); }

// False means the time ran out; true may still be a spurious wake-up. The lock is held again
// either way.
bool Condition::waitFor(double seconds) {
  return cv_.wait_for(m_, std::chrono::duration<double>(seconds > 0 ? seconds : 0)) == std::cv_status::no_timeout;
}

}  // namespace fnd
