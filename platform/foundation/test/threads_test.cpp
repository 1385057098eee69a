#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/foundation.h"

using namespace fnd;

TEST(Queues, ApplyCoversEveryIndexOnceAndRethrows) {
  std::vector<std::atomic<int>> hits(1000);
  DispatchQueue::global().apply(hits.size(), [&](std::size_t i) { hits[i]++; });
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  EXPECT_THROW(DispatchQueue::global().apply(10,
                                             [](std::size_t i) {
                                               if (i == 3) throw std::runtime_error("slab failed");
                                             }),
               std::runtime_error);
}

TEST(Queues, SerialQueueKeepsOrderAndSyncFromInsideDoesNotDeadlock) {
  DispatchQueue q("serial");
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) q.async([&, i] { order.push_back(i); });
  q.sync([&] { q.sync([&] { order.push_back(-1); }); });
  q.wait();
  ASSERT_EQ(order.size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[std::size_t(i)], i);
}

TEST(Queues, OperationQueueHonoursItsLimitAndWaitsForAll) {
  OperationQueue q;
  q.setMaxConcurrentOperationCount(3);
  std::atomic<int> running{0}, peak{0}, done{0};
  std::mutex gate;
  std::vector<std::size_t> counts;
  std::mutex countsMutex;
  q.setOperationCountObserver([&](std::size_t n) {
    std::lock_guard<std::mutex> g(countsMutex);
    counts.push_back(n);
  });
  // Each operation holds its slot until three ran at once (or a deadline passed), so a queue that
  // runs fewer at a time than its limit shows a lower peak instead of passing by luck.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int i = 0; i < 20; ++i)
    q.addOperationWithBlock([&] {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {}
      while (peak.load() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --running;
      ++done;
    });
  q.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(done.load(), 20);
  EXPECT_EQ(peak.load(), 3);
  EXPECT_EQ(q.operationCount(), 0u);
  std::lock_guard<std::mutex> g(countsMutex);
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.back(), 0u);
}

TEST(Locks, ObjectAndNamedLocksAreRecursiveAndShared) {
  int object = 0;
  int total = 0;
  synchronized(&object, [&] { synchronized(&object, [&] { ++total; }); });
  EXPECT_EQ(&NamedLock::named("VideoAnalyzerLock"), &NamedLock::named("VideoAnalyzerLock"));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) synchronized(&object, [&] { ++total; });
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(total, 4001);
}

TEST(Locks, ConditionSignalsAndTimesOut) {
  Condition c;
  bool ready = false;
  std::thread t([&] {
    c.lock();
    ready = true;
    c.signal();
    c.unlock();
  });
  c.lock();
  while (!ready) c.wait();
  c.unlock();
  t.join();
  c.lock();
  EXPECT_FALSE(c.waitFor(0));  // nothing signals: it times out at once
  c.unlock();
}

TEST(CrossThread, PerformOnMainThreadWithWaitFromWorkers) {
  RunLoop& loop = RunLoop::main();
  loop.makeCurrentThreadMain();
  std::atomic<int> onMain{0}, finished{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      performOnMainThread([&] { onMain += RunLoop::isMainThread() ? 1 : 0; }, true);
      ++finished;
    });
  while (finished < 4) loop.runUntilIdle();
  for (auto& t : ts) t.join();
  EXPECT_EQ(onMain.load(), 4);
}

TEST(CrossThread, NotificationsPostedFromManyThreads) {
  NotificationCenter nc;
  std::atomic<int> seen{0};
  int observer = 0;
  nc.addObserver(
      &observer, [&](const Notification&) { ++seen; }, "ComQuenlarFxEffectTimeRangeChanged");
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 100; ++k) nc.postNotificationName("ComQuenlarFxEffectTimeRangeChanged");
    });
  for (auto& t : ts) t.join();
  nc.removeObserver(&observer);
  EXPECT_EQ(seen.load(), 400);
}
