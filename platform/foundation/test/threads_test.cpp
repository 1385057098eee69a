/*
 * Puts the queues, chunk teams, locks and cross-thread calls under real threads and checks totals
 * that do not depend on scheduling. Work is recorded in atomics or under a lock, and results are
 * compared after a join, a wait or a blocking call has returned. The chunk team cases share one
 * probe, passed as the raw context pointer, which notes how often each chunk ran and on which
 * threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "foundation/chunk_team.h"
#include "foundation/foundation.h"

using namespace fnd;

TEST(Queues, ApplyCoversEveryIndexOnceAndRethrows) {
  // A slot for each index makes both a skipped index (0) and a repeated one (2) visible, which a
  // single total could hide.
  std::vector<std::atomic<int>> hits(1000);
  DispatchQueue::global().apply(hits.size(), [&](std::size_t i) { hits[i]++; });
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  // The exception is thrown inside one index's block and must surface here, in the thread that
  // called apply.
  EXPECT_THROW(DispatchQueue::global().apply(10,
                                             [](std::size_t i) {
                                               if (i == 3) throw std::runtime_error("slab failed");
                                             }),
               std::runtime_error);
}

TEST(Queues, SerialQueueKeepsOrderAndSyncFromInsideDoesNotDeadlock) {
  DispatchQueue q("serial");
  std::vector<int> order;
  // i is copied because the block can run after the loop has moved on. The vector needs no lock,
  // since a serial queue runs one block at a time.
  for (int i = 0; i < 100; ++i) q.async([&, i] { order.push_back(i); });
  // The inner sync is made from a block of the same queue, so it must run in place instead of
  // waiting for its own caller. The -1 lands behind the 100 earlier blocks, at index 100.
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
      // Raises peak to now unless another thread has stored as much already. A failed exchange
      // reloads p: with now 3 and p 1, if another thread stores 2 first, p becomes 2 and the next
      // try stores 3.
      while (now > p && !peak.compare_exchange_weak(p, now)) {}
      while (peak.load() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --running;
      ++done;
    });
  q.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(done.load(), 20);
  // More than 3 would break the limit, and fewer would mean slots left idle.
  EXPECT_EQ(peak.load(), 3);
  EXPECT_EQ(q.operationCount(), 0u);
  std::lock_guard<std::mutex> g(countsMutex);
  ASSERT_FALSE(counts.empty());
  // The observer must also report the drop to zero, and report it last.
  EXPECT_EQ(counts.back(), 0u);
}

namespace {

// Counts the runs of every chunk and the threads that ran them; chunk `throwAt` throws after counting.
struct TeamProbe {
  explicit TeamProbe(std::size_t chunks) : hits(chunks) {}
  std::vector<std::atomic<int>> hits;
  std::mutex m;
  std::set<std::thread::id> threads;
  // This default stands for no throwing chunk; a case sets a real index to get one.
  std::uint32_t throwAt = ChunkTeam::kMaxChunks;

  static void body(void* context, std::uint32_t c) {
    auto& p = *static_cast<TeamProbe*>(context);
    // Counted before the throw below, so a failing chunk still passes eachOnce.
    p.hits[c]++;
    {
      std::lock_guard<std::mutex> g(p.m);
      p.threads.insert(std::this_thread::get_id());
    }
    if (c == p.throwAt) throw std::runtime_error("chunk failed");
  }
  bool eachOnce() const {
    for (const auto& h : hits)
      if (h.load() != 1) return false;
    return true;
  }
};

}  // namespace

TEST(ChunkTeam, RunsEveryChunkOnceOnAtMostTheThreadsAskedFor) {
  for (int helpers : {0, 1, 3, 7, 300})
    for (std::uint32_t chunks : {1u, 2u, 37u, 1000u}) {
      TeamProbe p(chunks);
      ChunkTeam::run(helpers, chunks, TeamProbe::body, &p);
      EXPECT_TRUE(p.eachOnce()) << helpers << " " << chunks;
      // The extra one is the calling thread, which works too: with 0 helpers all chunks run on it.
      // Requests such as 300 are capped at kMaxHelpers. This is an upper bound, as a helper may
      // find no chunk left.
      const std::size_t most = std::size_t(std::min(helpers, ChunkTeam::kMaxHelpers)) + 1;
      EXPECT_LE(p.threads.size(), most) << helpers << " " << chunks;
    }
  TeamProbe none(1);
  // With zero chunks the body must not be called at all.
  ChunkTeam::run(3, 0, TeamProbe::body, &none);
  EXPECT_EQ(none.hits[0].load(), 0);
}

TEST(ChunkTeam, ConcurrentCallersNestedLoopsAndThrowingChunks) {
  // Callers on several threads at once take turns with the team.
  std::vector<std::unique_ptr<TeamProbe>> probes;
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) probes.push_back(std::make_unique<TeamProbe>(300));
  // The reference to p stays good because probes is not resized before the joins.
  for (auto& p : probes) callers.emplace_back([&p] { ChunkTeam::run(7, 300, TeamProbe::body, p.get()); });
  for (auto& t : callers) t.join();
  for (auto& p : probes) EXPECT_TRUE(p->eachOnce());
  // A loop from inside a chunk, on the caller's thread and on the team's, runs alone and completes.
  struct Outer {
    std::vector<std::unique_ptr<TeamProbe>> inner;
  } outer;
  for (int i = 0; i < 16; ++i) outer.inner.push_back(std::make_unique<TeamProbe>(20));
  // The lambda captures nothing, so it can serve as a plain function, and outer travels through
  // the context pointer. Each outer chunk has its own inner probe, so the thread sets stay
  // separate.
  ChunkTeam::run(3, 16, [](void* context, std::uint32_t c) {
    auto& o = *static_cast<Outer*>(context);
    ChunkTeam::run(3, 20, TeamProbe::body, o.inner[c].get());
    // The set must hold exactly the thread running this outer chunk, which shows that no helper
    // joined the inner loop.
    EXPECT_EQ(o.inner[c]->threads, std::set<std::thread::id>{std::this_thread::get_id()});
  }, &outer);
  for (auto& p : outer.inner) EXPECT_TRUE(p->eachOnce());
  // A throwing chunk is logged; the loop still runs the others and returns.
  TeamProbe p(100);
  p.throwAt = 42;
  ChunkTeam::run(5, 100, TeamProbe::body, &p);
  EXPECT_TRUE(p.eachOnce());
}

TEST(Locks, ObjectAndNamedLocksAreRecursiveAndShared) {
  int object = 0;
  int total = 0;
  synchronized(&object, [&] { synchronized(&object, [&] { ++total; }); });
  EXPECT_EQ(&NamedLock::named("VideoAnalyzerLock"), &NamedLock::named("VideoAnalyzerLock"));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      // total is a plain int guarded only by the lock tied to the object's address. Four threads
      // adding 1000 each, plus the nested call above, give 4001; a lost update would give less.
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
  // ready is read and written under the condition's lock. If the thread signals before this point,
  // the loop sees true and never waits, so the signal cannot be missed.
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
  // There is no fixture here, so the case claims the main role itself before workers post to it.
  loop.makeCurrentThreadMain();
  std::atomic<int> onMain{0}, finished{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      // The waiting call returns after the block has run, so onMain is complete once finished
      // reaches 4.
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
  // No loop turns here, so handlers run within the post itself, possibly on several threads at
  // once; hence the atomic. After the joins, 4 threads of 100 posts make 400.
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
