// The layer's pool: every index once, nested calls inline, and one parallel job at a time.
#include "Internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(CIPoolTest, RunsEveryIndexOnceAndNestedCallsInline) {
  std::vector<std::atomic<int>> runs(64);
  std::atomic<bool> nestedLeftItsThread{false};
  ciimpl::parallelFor(64, [&](int i) {
    // The thread is noted per outer index, since outer indexes may run on different threads.
    const auto outer = std::this_thread::get_id();
    ciimpl::parallelFor(4, [&](int) {
      if (std::this_thread::get_id() != outer) nestedLeftItsThread = true;
    });
    ++runs[size_t(i)];
  });
  // A skipped index would leave 0 here, a repeated one 2 or more.
  for (auto& r : runs) EXPECT_EQ(r.load(), 1);
  EXPECT_FALSE(nestedLeftItsThread);
}

TEST(CIPoolTest, JobsFromTwoThreadsRunOneAfterTheOther) {
  std::atomic<int> active[2] = {0, 0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> done[2] = {0, 0};
  auto job = [&](int me) {
    ciimpl::parallelFor(16, [&, me](int) {
      ++active[me];
      // Each iteration raises its own count before reading the other job's, so when two overlap,
      // the one that raised its count later sees the other.
      if (active[1 - me].load() > 0) overlapped = true;
      // The sleep keeps an iteration active long enough for an overlap to show.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --active[me];
      ++done[me];
    });
  };
  std::thread a(job, 0), b(job, 1);
  a.join();
  b.join();
  EXPECT_EQ(done[0].load(), 16);
  EXPECT_EQ(done[1].load(), 16);
  EXPECT_FALSE(overlapped);
}

}  // namespace
