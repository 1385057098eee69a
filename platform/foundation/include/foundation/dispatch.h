// Queues, locks and conditions.
//  - DispatchQueue: serial or concurrent queues of blocks on worker threads; apply() runs a block
//    for every index across the processors; the global concurrent queue is shared.
//  - OperationQueue: operations with a concurrency limit, operationCount and waitUntilAllOperationsAreFinished.
//  - RecursiveLock, synchronized(object, …) (a recursive lock per object address, the
//    @synchronized idiom), NamedLock (one process-wide recursive lock per name), Condition.
#pragma once

#include "foundation_export.h"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fnd {

FOUNDATION_EXPORT unsigned processorCount();  // at least 1

class FOUNDATION_EXPORT DispatchQueue {
 public:
  enum class Kind { Serial, Concurrent };
  explicit DispatchQueue(std::string label, Kind kind = Kind::Serial, unsigned width = 0 /* 0: processors */);
  ~DispatchQueue();  // waits for queued blocks
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  // The shared concurrent queue.
  static DispatchQueue& global();

  void async(std::function<void()> block);
  // Runs block on the queue and waits for it. On a serial queue from inside that queue this
  // would deadlock; it runs the block directly instead.
  void sync(std::function<void()> block);
  // dispatch_apply: block(i) for i in [0, count), spread over the queue's workers; returns when
  // all are done. Exceptions from blocks are rethrown (the first) after all finish.
  void apply(std::size_t count, const std::function<void(std::size_t)>& block);
  // Waits until every block queued so far has run.
  void wait();
  const std::string& label() const { return label_; }

  struct Impl;

 private:
  std::string label_;
  std::unique_ptr<Impl> impl_;
};

class FOUNDATION_EXPORT OperationQueue {
 public:
  OperationQueue();
  ~OperationQueue();  // waits for all operations
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  // The shared queue (processor-count wide).
  static OperationQueue& shared();

  // Default: the processor count.
  void setMaxConcurrentOperationCount(int n);
  int maxConcurrentOperationCount() const;
  void addOperationWithBlock(std::function<void()> block);
  // Operations queued or running.
  std::size_t operationCount() const;
  // Called (on the worker thread) whenever operationCount changes, with the new count.
  void setOperationCountObserver(std::function<void(std::size_t)> observer);
  void waitUntilAllOperationsAreFinished();
  // Drops queued operations that have not started.
  void cancelAllOperations();
  void setSuspended(bool s);
  bool isSuspended() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class FOUNDATION_EXPORT RecursiveLock {
 public:
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }
  bool tryLock() { return m_.try_lock(); }
  bool try_lock() { return m_.try_lock(); }
  // Waits at most seconds.
  bool lockBeforeDelay(double seconds);

 private:
  std::recursive_timed_mutex m_;
};

class FOUNDATION_EXPORT Lock {
 public:
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }
  bool tryLock() { return m_.try_lock(); }
  bool try_lock() { return m_.try_lock(); }

 private:
  std::mutex m_;
};

// The recursive lock of an object address (@synchronized(object)). Locks live as long as the
// process; the table is keyed by address, so a reused address shares its lock harmlessly.
FOUNDATION_EXPORT RecursiveLock& lockForObject(const void* object);
template <class F>
decltype(auto) synchronized(const void* object, F&& f) {
  std::lock_guard<RecursiveLock> guard(lockForObject(object));
  return f();
}

// A process-wide recursive lock by name (e.g. "VideoAnalyzerLock").
class FOUNDATION_EXPORT NamedLock {
 public:
  static RecursiveLock& named(const std::string& name);
};

// NSCondition: a lock with a condition variable. wait* must be called with the lock held.
class FOUNDATION_EXPORT Condition {
 public:
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }
  void wait();
  // Answers false when the time ran out (seconds of real time).
  bool waitFor(double seconds);
  void signal() { cv_.notify_one(); }
  void broadcast() { cv_.notify_all(); }

 private:
  std::mutex m_;
  std::condition_variable_any cv_;
};

// A value read and written whole under a lock (atomic properties).
template <class T>
class Atomic {
 public:
  Atomic() = default;
  explicit Atomic(T v) : v_(std::move(v)) {}
  T get() const {
    std::lock_guard<std::mutex> g(m_);
    return v_;
  }
  void set(T v) {
    std::lock_guard<std::mutex> g(m_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex m_;
  T v_{};
};

}  // namespace fnd
