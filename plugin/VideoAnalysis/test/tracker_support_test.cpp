// The thread and semaphore callbacks the tracker library runs its worker pool on.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "videoanalysis/TrackerSupport_PThread.h"

namespace {

// Exercises the table from trackerThreadingCallbacks() against real threads, semaphores and
// signals. The tests reach it through cb(), take handles from its create and execute calls, and
// give them back through the matching destroy calls once no thread uses them. leftoverSemaphores()
// looks past the callbacks into /dev/shm, so a name left behind in the system shows even when each
// call reported success.
const VexaThreadingCallbacks& cb() { return *trackerThreadingCallbacks(); }

// Entries in the system's semaphore namespace that this process could have left.
int leftoverSemaphores() {
  int n = 0;
  // glibc on Linux shows a named semaphore in /dev/shm as "sem." plus its name. The prefix adds
  // the process id in upper-case hex, so process 4660 counts entries starting with sem.1234.
  const std::string prefix = "sem." + [] {
    char b[32];
    std::snprintf(b, sizeof b, "%llX", static_cast<unsigned long long>(getpid()));
    return std::string(b);
  }();
  if (DIR* d = opendir("/dev/shm")) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).rfind(prefix, 0) == 0) ++n;
    closedir(d);
  }
  return n;
}

}  // namespace

TEST(TrackerCallbacks, ThreadsRunAndJoin) {
  std::atomic<int> sum{0};
  struct Arg {
    std::atomic<int>* sum;
    int value;
  };
  std::vector<Arg> args;
  // Filled completely before any thread starts: the threads get pointers into args, which a later
  // reallocation would leave dangling.
  for (int k = 1; k <= 8; ++k) args.push_back({&sum, k});
  std::vector<VexaThreadHandle> handles(args.size());
  for (std::size_t k = 0; k < args.size(); ++k)
    ASSERT_TRUE(cb().executeThreaded(&handles[k], [](void* p) -> unsigned {
      auto* a = static_cast<Arg*>(p);
      *a->sum += a->value;
      return 0;
    }, &args[k]));
  for (VexaThreadHandle h : handles) EXPECT_TRUE(cb().destroyThread(h));
  // 1 + 2 + … + 8 = 36. The total is complete here only if destroyThread waited for each thread to
  // finish.
  EXPECT_EQ(sum.load(), 36);
  VexaThreadHandle h = nullptr;
  EXPECT_FALSE(cb().executeThreaded(nullptr, [](void*) -> unsigned { return 0; }, nullptr));
  EXPECT_FALSE(cb().executeThreaded(&h, nullptr, nullptr));
  EXPECT_EQ(cb().numThreadsToUse(), unsigned(sysconf(_SC_NPROCESSORS_ONLN)));
}

TEST(TrackerCallbacks, SemaphoresCountAndRefuseBadArguments) {
  VexaSemaphoreHandle s = nullptr;
  struct Case {
    long initial, maximum;
  } refused[] = {{-1, 1}, {0, -1}, {-5, -5}};
  for (const Case& c : refused) EXPECT_FALSE(cb().createSemaphore(&s, c.initial, c.maximum));
  // A refused creation must also leave the caller's handle untouched.
  EXPECT_EQ(s, nullptr);
  EXPECT_FALSE(cb().createSemaphore(nullptr, 0, 1));
  EXPECT_FALSE(cb().lockSemaphore(nullptr));
  EXPECT_FALSE(cb().unlockSemaphore(nullptr));
  EXPECT_FALSE(cb().destroySemaphore(nullptr));

  ASSERT_TRUE(cb().createSemaphore(&s, 2, 2));
  EXPECT_TRUE(cb().lockSemaphore(s));
  EXPECT_TRUE(cb().lockSemaphore(s));
  // sem_trywait fails at once where lockSemaphore would block the test. The cast relies on the
  // handle pointing at a sem_t.
  EXPECT_NE(sem_trywait(reinterpret_cast<sem_t*>(s)), 0);  // count 0 now
  EXPECT_TRUE(cb().unlockSemaphore(s));
  EXPECT_TRUE(cb().lockSemaphore(s));
  Vexa::SemaphorePoolImpl pool;
  // The pool takes the handle's address and clears it, whereas the callback takes the handle by
  // value.
  EXPECT_TRUE(pool.destroySemaphore(&s));
  EXPECT_EQ(s, nullptr);
}

// Many semaphores made at once from several threads all get names of their own, and none is left
// in the system's namespace, open or closed.
TEST(TrackerCallbacks, SemaphoreNamesNeverCollideNorLinger) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Sized before the threads start; each one appends only to its own list, so no lock is needed.
  std::vector<std::vector<VexaSemaphoreHandle>> made(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 200; ++k) {
        VexaSemaphoreHandle s = nullptr;
        if (cb().createSemaphore(&s, 0, 1))
          made[std::size_t(t)].push_back(s);
        else
          ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // All 800 semaphores are still open here, so their names must already be unlinked.
  EXPECT_EQ(leftoverSemaphores(), 0);
  for (auto& list : made)
    for (VexaSemaphoreHandle s : list) EXPECT_TRUE(cb().destroySemaphore(s));
  EXPECT_EQ(leftoverSemaphores(), 0);
}

// A wait interrupted by a signal goes on waiting until the semaphore is signalled.
TEST(TrackerCallbacks, InterruptedWaitKeepsWaiting) {
  struct sigaction action {};
  // An empty handler is enough to interrupt the wait; SIGUSR1's default action would end the
  // process.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: sem_wait returns EINTR
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  VexaSemaphoreHandle s = nullptr;
  ASSERT_TRUE(cb().createSemaphore(&s, 0, 1));
  std::atomic<bool> returned{false}, result{false};
  pthread_t waiter{};
  std::thread t([&] {
    waiter = pthread_self();
    result = cb().lockSemaphore(s);
    returned = true;
  });
  for (int k = 0; k < 5; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (waiter) pthread_kill(waiter, SIGUSR1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  // Must come before the join, which would otherwise wait forever on the blocked thread.
  EXPECT_TRUE(cb().unlockSemaphore(s));
  t.join();
  EXPECT_TRUE(result.load());
  EXPECT_TRUE(cb().destroySemaphore(s));
  sigaction(SIGUSR1, &old, nullptr);
}
