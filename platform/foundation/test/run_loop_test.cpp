/*
 * Drives the main run loop by hand and checks when queued work, timers, cancellations and
 * notifications take effect. The fixture cases share one process-wide loop: each queues lambdas
 * that record into locals, moves time with advance or takes single turns with runOnce, then
 * compares the records. Notification matching is checked on local centres without the loop, while
 * the last case joins both halves by posting from a worker and delivering on a loop turn.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_util.h"

using namespace fnd;

namespace {
// Every case starts on a manual clock with an empty queue.
class RunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Later steps depend on this thread counting as main: a waiting performOnMainThread from here
    // must run directly instead of queuing.
    loop.makeCurrentThreadMain();
    // Starting at 100 gives due times that are easy to read: a delay of 1.0 falls due at 101.0.
    loop.useManualClock(100);
    // The loop outlives each case, so leftovers are drained first, and the assertion stops the
    // case if something is still pending.
    loop.runUntilIdle();
    ASSERT_EQ(loop.pendingCount(), 0u);
  }
  void TearDown() override {
    // The test body's locals are gone by now, so a case must not leave queued lambdas that capture
    // them by reference.
    loop.runUntilIdle();
    loop.useRealClock();
  }
  RunLoop& loop = RunLoop::main();
};
}  // namespace

TEST_F(RunLoopTest, DelayedPerformsFireInOrderOfDueTimeThenScheduling) {
  std::vector<std::string> order;
  int target = 0;
  performAfterDelay(&target, "save", [&] { order.push_back("save@1.0"); }, 1.0);
  performAfterDelay(&target, "hide", [&] { order.push_back("hide@0.2"); }, 0.2);
  // Falls due together with "hide" but was scheduled after it, so it must run second.
  performAfterDelay(nullptr, "", [&] { order.push_back("b@0.2"); }, 0.2);
  performAfterDelay(nullptr, "", [&] { order.push_back("now"); }, 0);
  EXPECT_TRUE(order.empty());  // nothing runs before the loop turns
  // At 100.1 just the zero-delay item is due; the result of advance is the number of items run.
  EXPECT_EQ(loop.advance(0.1), 1);
  EXPECT_EQ(order, std::vector<std::string>{"now"});
  loop.advance(0.1);
  EXPECT_EQ(order, (std::vector<std::string>{"now", "hide@0.2", "b@0.2"}));
  // The clock stands at 100.99, a step short of the 101.0 at which "save" is due.
  loop.advance(0.79);
  EXPECT_EQ(order.size(), 3u);
  loop.advance(0.01);
  EXPECT_EQ(order.back(), "save@1.0");
  // The clock is a sum of four steps, so the comparison has to tolerate rounding in the last
  // digits.
  EXPECT_DOUBLE_EQ(loop.now(), 101.0);
}

TEST_F(RunLoopTest, ItemsRunWithTheClockAtTheirDueTime) {
  std::vector<double> seen;
  // One advance to 105 runs both items, yet they read 101.0 and 101.5: the clock stops at each due
  // time, and the inner delay counts from there. Doubles hold these values exactly, so plain
  // equality works.
  performAfterDelay(nullptr, "", [&] {
    seen.push_back(loop.now());
    performAfterDelay(nullptr, "", [&] { seen.push_back(loop.now()); }, 0.5);  // chained inside the span
  }, 1.0);
  loop.advance(5);
  EXPECT_EQ(seen, (std::vector<double>{101.0, 101.5}));
}

TEST_F(RunLoopTest, CancellationByTargetAndSelector) {
  int a = 0, b = 0;
  std::vector<std::string> ran;
  performAfterDelay(&a, "save", [&] { ran.push_back("a.save"); }, 1);
  performAfterDelay(&a, "info", [&] { ran.push_back("a.info"); }, 1.5);
  performAfterDelay(&b, "save", [&] { ran.push_back("b.save"); }, 1);
  // Target address and selector must both match: "a.save" shares only the target and "b.save"
  // neither, so both stay.
  loop.cancelPreviousPerformRequestsWithTarget(&a, "info");
  loop.advance(2);
  EXPECT_EQ(ran, (std::vector<std::string>{"a.save", "b.save"}));

  ran.clear();
  performAfterDelay(&a, "save", [&] { ran.push_back("a.save"); }, 1);
  performAfterDelay(&a, "info", [&] { ran.push_back("a.info"); }, 1);
  // Without a selector, everything queued for the target goes.
  cancelPreviousPerformRequestsWithTarget(&a);
  loop.advance(2);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST_F(RunLoopTest, DebounceByCancelAndRescheduleRunsOnce) {
  int target = 0, fired = 0;
  for (int i = 0; i < 5; ++i) {
    // Each round cancels the item of the round before, which is only 0.5 into its delay of 1.0.
    // The last one is queued at 102.0 and due at 103.0; the rounds end at 102.5 with nothing
    // fired, and the final half second fires it once.
    cancelPreviousPerformRequestsWithTarget(&target);
    performAfterDelay(&target, "debounce", [&] { ++fired; }, 1.0);
    loop.advance(0.5);
  }
  EXPECT_EQ(fired, 0);
  loop.advance(0.5);
  EXPECT_EQ(fired, 1);
}

TEST_F(RunLoopTest, CancelFromAnEarlierItemOfTheSameTurnStopsALaterOne) {
  int target = 0;
  bool second = false;
  // Both items are due at 101.0 and this one was queued first, so the cancel must reach an item
  // that is already due in the same pass.
  performAfterDelay(nullptr, "", [&] { cancelPreviousPerformRequestsWithTarget(&target); }, 1);
  performAfterDelay(&target, "x", [&] { second = true; }, 1);
  loop.advance(1);
  EXPECT_FALSE(second);
}

TEST_F(RunLoopTest, NextTurnWaitsForTheNextTurn) {
  std::vector<int> order;
  loop.performNextTurn([&] {
    order.push_back(1);
    // Queued while a turn is running, so it waits for the following one; otherwise the first
    // runOnce would answer 3.
    loop.performNextTurn([&] { order.push_back(3); });
  });
  loop.performNextTurn([&] { order.push_back(2); });
  EXPECT_EQ(loop.runOnce(), 2);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(loop.runOnce(), 1);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(RunLoopTest, RepeatingTimersFireOnceForEachIntervalAndStopWhenInvalidated) {
  int ticks = 0;
  // One advance from 100 to 110 must catch up on every interval, firing at 101, 102 and so on to
  // 110.
  auto t = loop.scheduledTimer(1.0, true, [&](Timer&) { ++ticks; });
  loop.advance(10);
  EXPECT_EQ(ticks, 10);
  t->invalidate();
  EXPECT_FALSE(t->isValid());
  loop.advance(10);
  EXPECT_EQ(ticks, 10);

  int once = 0;
  auto single = loop.scheduledTimer(0.5, false, [&](Timer&) { ++once; });
  loop.advance(3);
  EXPECT_EQ(once, 1);
  EXPECT_FALSE(single->isValid());

  // A timer can stop itself from its own block.
  int self = 0;
  // The returned handle is dropped, yet three ticks are expected, so the loop itself must keep a
  // scheduled timer alive. The empty queue at the end shows that invalidating removes it.
  loop.scheduledTimer(1, true, [&](Timer& me) {
    if (++self == 3) me.invalidate();
  });
  loop.advance(10);
  EXPECT_EQ(self, 3);
  EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST_F(RunLoopTest, PerformOnMainThread) {
  // On the main thread: waiting means a direct call; not waiting queues it.
  bool direct = false, queued = false;
  performOnMainThread([&] { direct = true; }, true);
  EXPECT_TRUE(direct);
  performOnMainThread([&] { queued = true; }, false);
  EXPECT_FALSE(queued);
  loop.runOnce();
  EXPECT_TRUE(queued);

  // From another thread with waiting: blocks until the main loop ran it.
  std::atomic<bool> ranOnMain{false}, returned{false};
  std::thread worker([&] {
    performOnMainThread([&] { ranOnMain = RunLoop::isMainThread(); }, true);
    returned = true;
  });
  while (!returned) loop.runUntilIdle();  // pumping, as a host does; no sleeping
  // The join has to follow the pumping: the worker is blocked until this thread turns the loop, so
  // joining first would hang.
  worker.join();
  EXPECT_TRUE(ranOnMain);
}

TEST_F(RunLoopTest, ExceptionsInItemsAreLoggedAndTheLoopGoesOn) {
  std::vector<std::string> log;
  setLogSink([&](const std::string& l) { log.push_back(l); });
  bool after = false;
  loop.performNextTurn([] { throw std::runtime_error("boom"); });
  loop.performNextTurn([&] { after = true; });
  loop.runOnce();
  // The sink captures the local log, so it is taken out before the assertions, one of which can
  // leave the function early.
  setLogSink(nullptr);
  EXPECT_TRUE(after);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("boom"), std::string::npos);
}

TEST(Notifications, ObserveByNameAndObjectAndRemove) {
  NotificationCenter nc;
  int doc1 = 0, doc2 = 0, observer = 0;
  std::vector<std::string> seen;
  nc.addObserver(&observer, [&](const Notification& n) { seen.push_back("name:" + n["shape"].stringValue()); },
                 "shapesAdded");
  // An empty name matches every name, leaving the object as the only filter.
  nc.addObserver(&observer, [&](const Notification& n) { seen.push_back("doc1:" + n.name); }, "", &doc1);
  ObserverToken any = nc.addObserverForName("", nullptr, [&](const Notification& n) { seen.push_back("any:" + n.name); });

  nc.postNotificationName("shapesAdded", &doc1, {{"shape", Value("s1")}});
  nc.postNotificationName("other", &doc2);
  // The first post matches all three, called in the order they were added; "other" with doc2
  // matches only the unfiltered one.
  EXPECT_EQ(seen, (std::vector<std::string>{"name:s1", "doc1:shapesAdded", "any:shapesAdded", "any:other"}));

  seen.clear();
  // Drops only this observer's registration for that name; its doc1 registration survives and
  // answers the next post.
  nc.removeObserver(&observer, "shapesAdded");
  nc.removeObserverToken(any);
  nc.postNotificationName("shapesAdded", &doc1);
  EXPECT_EQ(seen, std::vector<std::string>{"doc1:shapesAdded"});
  seen.clear();
  nc.removeObserver(&observer);
  nc.postNotificationName("shapesAdded", &doc1);
  EXPECT_TRUE(seen.empty());
}

TEST(Notifications, ObserverRemovedDuringAPostIsNotCalledAgain) {
  NotificationCenter nc;
  int a = 0, b = 0;
  int bCalls = 0;
  // Added first and so called first; the post must notice that b was removed after delivery had
  // begun.
  nc.addObserver(&a, [&](const Notification&) { nc.removeObserver(&b); }, "n");
  nc.addObserver(&b, [&](const Notification&) { ++bCalls; }, "n");
  nc.postNotificationName("n");
  EXPECT_EQ(bCalls, 0);
}

TEST_F(RunLoopTest, PostOnMainQueueDeliversOnTheNextTurn) {
  auto& nc = NotificationCenter::defaultCenter();
  int observer = 0;
  std::vector<std::int64_t> states;
  nc.addObserver(&observer, [&](const Notification& n) { states.push_back(n["state"].integerValue()); },
                 "ComQuenlarFxDorvixFxVideoAnalyze_Notification");
  std::thread worker([&] { nc.postOnMainQueue({"ComQuenlarFxDorvixFxVideoAnalyze_Notification", nullptr, {{"state", 3}}}); });
  // Joining first makes sure the post has been made, so the empty list shows that delivery waits
  // for the loop and does not happen on the worker.
  worker.join();
  EXPECT_TRUE(states.empty());
  loop.runOnce();
  EXPECT_EQ(states, std::vector<std::int64_t>{3});
  // The default centre outlives this case, and the handler captures its locals.
  nc.removeObserver(&observer);
}
