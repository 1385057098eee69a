// The worker pool on caller-made threads: reuse, status, failures, cancel queries and teardown.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gandalf/gan_err.h>

#include "common/tworker_pool.h"
#include "testing/posix_callbacks.h"

namespace {

using vexatest::posixCounters;
using vexatest::PosixHost;

struct Counter {
    std::atomic<int> runs{0};
};

Gan_Bool countJob(void* p)
{
    ++static_cast<Counter*>(p)->runs;
    return GAN_TRUE;
}

Gan_Bool failingJob(void*)
{
    gan_err_register_fresh("failingJob", GAN_ERROR_INCOMPATIBLE, "test", 1, "");
    return GAN_FALSE;
}

Gan_Bool throwingJob(void*)
{
    throw std::runtime_error("job threw");
}

// Blocks until released, so that a test can hold workers busy.
struct Gate {
    std::atomic<bool> open{false};
    std::atomic<int> entered{0};
};

Gan_Bool gateJob(void* p)
{
    auto* g = static_cast<Gate*>(p);
    ++g->entered;
    while (!g->open.load()) {
    }
    return GAN_TRUE;
}

class WorkerPool : public ::testing::Test {
protected:
    void SetUp() override
    {
        vThreadedWorkerPoolFree();
        posixCounters().reset();
        gan_err_flush_trace();
    }
    void TearDown() override { vThreadedWorkerPoolFree(); }
};

TEST_F(WorkerPool, FirstStartFormsOneWorkerAndBatchesReuseThreads)
{
    PosixHost host;
    Counter c;
    ThreadedWorkerHandle h = pThreadedWorkerPoolStart(countJob, &c, host.callbacks());
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(gbThreadedWorkerPoolWaitUntilCompleted(h));
    ThreadedWorkerPoolState s = stThreadedWorkerPoolState();
    EXPECT_EQ(s.length, 10u);
    EXPECT_EQ(s.formedCount, 1u);
    EXPECT_EQ(s.busyCount, 0u);
    EXPECT_EQ(posixCounters().threadsCreated.load(), 1);
    EXPECT_EQ(posixCounters().semaphoresCreated.load(), 4);

    // Sequential batches run on the same worker: no new thread.
    for (int i = 0; i < 20; ++i) {
        ThreadedWorkerHandle again = pThreadedWorkerPoolStart(countJob, &c, host.callbacks());
        ASSERT_EQ(again, h);
        EXPECT_TRUE(gbThreadedWorkerPoolWaitUntilCompleted(again));
    }
    EXPECT_EQ(c.runs.load(), 21);
    EXPECT_EQ(posixCounters().threadsCreated.load(), 1);
}

TEST_F(WorkerPool, ConcurrentJobsGrowTheSlotsInBlocksOfTen)
{
    PosixHost host;
    Gate gate;
    std::vector<ThreadedWorkerHandle> handles;
    for (int i = 0; i < 11; ++i) {
        handles.push_back(pThreadedWorkerPoolStart(gateJob, &gate, host.callbacks()));
        ASSERT_NE(handles.back(), nullptr);
    }
    ThreadedWorkerPoolState s = stThreadedWorkerPoolState();
    EXPECT_EQ(s.length, 20u);
    EXPECT_EQ(s.formedCount, 11u);
    EXPECT_EQ(s.busyCount, 11u);
    gate.open = true;
    for (auto h : handles) EXPECT_TRUE(gbThreadedWorkerPoolWaitUntilCompleted(h));
    EXPECT_EQ(stThreadedWorkerPoolState().busyCount, 0u);

    // The next batch starts again at slot 0 and makes no thread.
    Counter c;
    const int threads = posixCounters().threadsCreated.load();
    ThreadedWorkerHandle first = pThreadedWorkerPoolStart(countJob, &c, host.callbacks());
    EXPECT_EQ(first, handles[0]);
    EXPECT_TRUE(gbThreadedWorkerPoolWaitUntilCompleted(first));
    EXPECT_EQ(posixCounters().threadsCreated.load(), threads);
}

TEST_F(WorkerPool, FailingJobGivesFalseWaitWithItsRecordsAndTheWorkerIsReused)
{
    PosixHost host;
    ThreadedWorkerHandle h = pThreadedWorkerPoolStart(failingJob, nullptr, host.callbacks());
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(gbThreadedWorkerPoolWaitUntilCompleted(h));
    EXPECT_EQ(uiThreadedWorkerGetStatus(h, GAN_FALSE), 101u);
    // The job's own record travelled from the worker's thread under the pool's record.
    ASSERT_EQ(gan_err_get_error_count(), 2);
    Gan_ErrorRecord top{}, job{};
    gan_err_get_error(0, &top);
    gan_err_get_error(1, &job);
    EXPECT_STREQ(top.file_name, "common/tworker_pool");
    EXPECT_EQ(top.number, 101);
    EXPECT_STREQ(job.func_name, "failingJob");

    Counter c;
    ThreadedWorkerHandle again = pThreadedWorkerPoolStart(countJob, &c, host.callbacks());
    EXPECT_EQ(again, h);
    EXPECT_TRUE(gbThreadedWorkerPoolWaitUntilCompleted(again));
    EXPECT_EQ(c.runs.load(), 1);
}

TEST_F(WorkerPool, ThrowingJobEndsItsThreadButNeitherHangsTheWaitNorTheNextStart)
{
    PosixHost host;
    ThreadedWorkerHandle h = pThreadedWorkerPoolStart(throwingJob, nullptr, host.callbacks());
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(gbThreadedWorkerPoolWaitUntilCompleted(h));

    Counter c;
    ThreadedWorkerHandle again = pThreadedWorkerPoolStart(countJob, &c, host.callbacks());
    ASSERT_EQ(again, h);
    EXPECT_TRUE(gbThreadedWorkerPoolWaitUntilCompleted(again));
    EXPECT_EQ(c.runs.load(), 1);
    // The dead thread was joined and replaced.
    EXPECT_EQ(posixCounters().threadsCreated.load(), 2);
    EXPECT_EQ(posixCounters().threadsDestroyed.load(), 1);
}

TEST_F(WorkerPool, FailedThreadCreationLeavesTheWorkerUsable)
{
    PosixHost host;
    posixCounters().threadCreationsBeforeFailure = 0;
    Counter c;
    EXPECT_EQ(pThreadedWorkerPoolStart(countJob, &c, host.callbacks()), nullptr);
    EXPECT_GE(gan_err_get_error_count(), 2);
    EXPECT_EQ(stThreadedWorkerPoolState().busyCount, 0u);

    posixCounters().threadCreationsBeforeFailure = -1;
    ThreadedWorkerHandle h = pThreadedWorkerPoolStart(countJob, &c, host.callbacks());
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(gbThreadedWorkerPoolWaitUntilCompleted(h));
    EXPECT_EQ(c.runs.load(), 1);
}

TEST_F(WorkerPool, FailedSemaphoreCreationReportsHostResourceAndLeaksNothing)
{
    PosixHost host;
    posixCounters().semaphoreCreationsBeforeFailure = 2;
    Counter c;
    EXPECT_EQ(pThreadedWorkerPoolStart(countJob, &c, host.callbacks()), nullptr);
    Gan_ErrorRecord bottom{};
    ASSERT_TRUE(gan_err_get_error(gan_err_get_error_count() - 1, &bottom));
    EXPECT_EQ(bottom.code, GAN_ERROR_HOST_RESOURCE);
    EXPECT_EQ(posixCounters().semaphoresCreated.load(), posixCounters().semaphoresDestroyed.load());
    EXPECT_EQ(stThreadedWorkerPoolState().formedCount, 0u);
}

TEST_F(WorkerPool, NullArgumentsAndUnknownHandlesFailCleanly)
{
    PosixHost host;
    EXPECT_EQ(pThreadedWorkerPoolStart(nullptr, nullptr, host.callbacks()), nullptr);
    Counter c;
    EXPECT_EQ(pThreadedWorkerPoolStart(countJob, &c, nullptr), nullptr);
    EXPECT_FALSE(gbThreadedWorkerPoolWaitUntilCompleted(nullptr));
    Gan_ErrorRecord top{};
    ASSERT_TRUE(gan_err_get_error(0, &top));
    EXPECT_EQ(top.number, -1);
    EXPECT_EQ(uiThreadedWorkerGetStatus(nullptr, GAN_TRUE), 0xFFFFFFFFu);
}

TEST_F(WorkerPool, TeardownDestroysEveryThreadAndSemaphoreAndThePoolGrowsAgain)
{
    {
        PosixHost host;
        Gate gate;
        gate.open = true;
        std::vector<ThreadedWorkerHandle> handles;
        for (int i = 0; i < 3; ++i) handles.push_back(pThreadedWorkerPoolStart(gateJob, &gate, host.callbacks()));
        for (auto h : handles) EXPECT_TRUE(gbThreadedWorkerPoolWaitUntilCompleted(h));
        vThreadedWorkerPoolFree();
        EXPECT_EQ(stThreadedWorkerPoolState().length, 0u);
        EXPECT_EQ(posixCounters().threadsDestroyed.load(), posixCounters().threadsCreated.load());
        EXPECT_EQ(posixCounters().semaphoresDestroyed.load(), posixCounters().semaphoresCreated.load());
        vThreadedWorkerPoolFree();  // emptying an empty pool does nothing

        Counter c;
        ThreadedWorkerHandle h = pThreadedWorkerPoolStart(countJob, &c, host.callbacks());
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(gbThreadedWorkerPoolWaitUntilCompleted(h));
        EXPECT_EQ(stThreadedWorkerPoolState().length, 10u);
    }
    EXPECT_EQ(posixCounters().threadsDestroyed.load(), posixCounters().threadsCreated.load());
}

TEST_F(WorkerPool, JobsStartedFromSeveralThreadsAllRun)
{
    PosixHost host;
    Counter c;
    std::vector<std::thread> starters;
    for (int t = 0; t < 4; ++t)
        starters.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                ThreadedWorkerHandle h = pThreadedWorkerPoolStart(countJob, &c, host.callbacks());
                ASSERT_NE(h, nullptr);
                EXPECT_TRUE(gbThreadedWorkerPoolWaitUntilCompleted(h));
            }
        });
    for (auto& s : starters) s.join();
    EXPECT_EQ(c.runs.load(), 100);
    EXPECT_LE(stThreadedWorkerPoolState().formedCount, 4u);
}

// A job that takes a while and marks its end, so that a wait can be checked against it.
struct Slow {
    std::atomic<bool> ended{false};
};

Gan_Bool slowJob(void* p)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    static_cast<Slow*>(p)->ended = true;
    return GAN_TRUE;
}

// A piece of work too long to run on the calling thread: it counts its runs and the threads it ran on.
struct Piece {
    std::atomic<int> runs{0};
    std::atomic<int> onCaller{0};
    std::thread::id caller = std::this_thread::get_id();
    std::chrono::microseconds length{100};
};

Gan_Bool pieceJob(void* p)
{
    auto* piece = static_cast<Piece*>(p);
    const auto end = std::chrono::steady_clock::now() + piece->length;
    while (std::chrono::steady_clock::now() < end) {
    }
    ++piece->runs;
    if (std::this_thread::get_id() == piece->caller) ++piece->onCaller;
    return GAN_TRUE;
}

Gan_Bool failingPieceJob(void* p)
{
    pieceJob(p);
    return failingJob(nullptr);
}

// Workers that have just finished a job take the next one straight from the starter, those idle for
// longer sleep and are woken: batches in quick succession and after pauses longer than that must
// all run their own arguments, report their own outcome, reuse the same threads and free cleanly.
TEST_F(WorkerPool, BatchesRightAfterAWaitAndAfterAPauseRunReportAndReuseTheirWorkers)
{
    PosixHost host;
    constexpr int kJobs = 4;
    Piece counts[kJobs];
    for (int round = 0; round < 300; ++round) {
        // Longer than a worker polls for its next job.
        if (round % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const bool failing = round % 7 == 3;
        ThreadedWorkerHandle h[kJobs];
        for (int j = 0; j < kJobs; ++j) {
            h[j] = pThreadedWorkerPoolStart(failing && j == 1 ? failingPieceJob : pieceJob, &counts[j],
                                            host.callbacks());
            ASSERT_NE(h[j], nullptr);
        }
        for (int j = 0; j < kJobs; ++j) {
            EXPECT_EQ(gbThreadedWorkerPoolWaitUntilCompleted(h[j]), failing && j == 1 ? GAN_FALSE : GAN_TRUE)
                << "round " << round << " job " << j;
            // A wait that returns has seen its own job end, not a signal left by the worker's last one.
            EXPECT_EQ(counts[j].runs.load(), round + 1) << "round " << round << " job " << j;
        }
        gan_err_flush_trace();
    }
    for (const Piece& p : counts) {
        EXPECT_EQ(p.runs.load(), 300);
        EXPECT_EQ(p.onCaller.load(), 0);
    }
    EXPECT_EQ(posixCounters().threadsCreated.load(), kJobs);
    vThreadedWorkerPoolFree();
    EXPECT_EQ(posixCounters().threadsDestroyed.load(), kJobs);
}

// A job function whose runs are shorter than a hand-off runs on the calling thread once its
// duration is known, reporting its outcome and records through the wait as before; when its pieces
// grow long again it goes back to the workers after one run.
TEST_F(WorkerPool, ShortJobsRunOnTheCallingThreadAndLongOnesGoBackToTheWorkers)
{
    PosixHost host;
    Piece piece;
    piece.length = std::chrono::microseconds(0);
    ThreadedWorkerHandle first = pThreadedWorkerPoolStart(pieceJob, &piece, host.callbacks());
    ASSERT_TRUE(gbThreadedWorkerPoolWaitUntilCompleted(first));
    EXPECT_EQ(piece.onCaller.load(), 0);  // its duration was not known yet
    // A fresh thread's first runs can be slow; a few runs bring the known duration down.
    for (int i = 0; i < 50 && piece.onCaller.load() == 0; ++i) {
        ThreadedWorkerHandle h = pThreadedWorkerPoolStart(pieceJob, &piece, host.callbacks());
        ASSERT_TRUE(gbThreadedWorkerPoolWaitUntilCompleted(h));
    }
    ASSERT_EQ(piece.onCaller.load(), 1);
    // All but the odd run that a busy machine interrupted, which sends the next ones to a worker
    // (a few rounds of 30: on a loaded machine one round may meet several such interruptions).
    bool mostlyHere = false;
    for (int round = 0; round < 5 && !mostlyHere; ++round) {
        const int runs = piece.runs.load(), here = piece.onCaller.load();
        for (int i = 0; i < 10; ++i) {
            ThreadedWorkerHandle h[3];
            for (ThreadedWorkerHandle& x : h) x = pThreadedWorkerPoolStart(pieceJob, &piece, host.callbacks());
            for (ThreadedWorkerHandle x : h) EXPECT_TRUE(gbThreadedWorkerPoolWaitUntilCompleted(x));
        }
        EXPECT_EQ(piece.runs.load(), runs + 30);
        mostlyHere = piece.onCaller.load() - here >= 20;
    }
    EXPECT_TRUE(mostlyHere);

    // A short failing job: false, with its own record under the pool's, the caller's records kept.
    Piece quick;
    quick.length = std::chrono::microseconds(0);
    ThreadedWorkerHandle h = nullptr;
    // Until its duration is known as short (a few runs on a slow machine; more on a loaded one,
    // where each interrupted run counts as long for several after it).
    for (int i = 0; i < 400 && quick.onCaller.load() == 0; ++i) {
        gan_err_flush_trace();
        gan_err_register_fresh("caller", GAN_ERROR_INCOMPATIBLE, "test", 2, "");
        h = pThreadedWorkerPoolStart(failingPieceJob, &quick, host.callbacks());
        if (quick.onCaller.load() == 0) {
            EXPECT_FALSE(gbThreadedWorkerPoolWaitUntilCompleted(h));
        }
    }
    ASSERT_EQ(quick.onCaller.load(), 1);
    EXPECT_EQ(gan_err_get_error_count(), 1);  // the job's record waits for the wait
    EXPECT_FALSE(gbThreadedWorkerPoolWaitUntilCompleted(h));
    ASSERT_EQ(gan_err_get_error_count(), 2);
    Gan_ErrorRecord top{}, job{};
    gan_err_get_error(0, &top);
    gan_err_get_error(1, &job);
    EXPECT_STREQ(top.file_name, "common/tworker_pool");
    EXPECT_STREQ(job.func_name, "failingJob");
    gan_err_flush_trace();

    // Long pieces: the first still runs here, the rest of the batch goes to the workers.
    piece.length = std::chrono::microseconds(2000);
    const int before = piece.onCaller.load();
    ThreadedWorkerHandle batch[4];
    for (ThreadedWorkerHandle& x : batch) x = pThreadedWorkerPoolStart(pieceJob, &piece, host.callbacks());
    for (ThreadedWorkerHandle x : batch) EXPECT_TRUE(gbThreadedWorkerPoolWaitUntilCompleted(x));
    EXPECT_EQ(piece.onCaller.load(), before + 1);
}

// A wait ends with its own job, not with the end of the short job its worker ran just before.
TEST_F(WorkerPool, WaitAfterAShortJobOnTheSameWorkerWaitsForTheLongOne)
{
    PosixHost host;
    Counter c;
    for (int round = 0; round < 20; ++round) {
        ThreadedWorkerHandle a = pThreadedWorkerPoolStart(countJob, &c, host.callbacks());
        ASSERT_TRUE(gbThreadedWorkerPoolWaitUntilCompleted(a));
        Slow slow;
        ThreadedWorkerHandle b = pThreadedWorkerPoolStart(slowJob, &slow, host.callbacks());
        ASSERT_EQ(b, a);
        ASSERT_TRUE(gbThreadedWorkerPoolWaitUntilCompleted(b));
        EXPECT_TRUE(slow.ended.load()) << "round " << round;
    }
}

// A batch job of a given length in microseconds that counts its runs; the first job on the caller
// may also note whether any other job of its batch began while it ran (it waits up to a second).
struct Sized {
    std::atomic<int> runs{0};
    std::atomic<int> onCaller{0};
    std::atomic<int> sawOthersBegin{0};
    int micros = 0;
    bool fails = false;
    bool waitsForOthers = false;
};

std::thread::id g_batchCaller;
std::atomic<int> g_batchBegun{0};
std::atomic<int> g_callerJobs{0};  // jobs of the batch begun on its caller

Gan_Bool sizedJob(void* p)
{
    auto* s = static_cast<Sized*>(p);
    ++g_batchBegun;
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::microseconds(s->micros);
    while (Clock::now() < end) {
    }
    if (std::this_thread::get_id() == g_batchCaller) {
        ++s->onCaller;
        if (s->waitsForOthers && g_callerJobs++ == 0) {
            const auto limit = Clock::now() + std::chrono::seconds(1);
            while (g_batchBegun.load() < 2 && Clock::now() < limit) {
            }
            if (g_batchBegun.load() >= 2) ++s->sawOthersBegin;
        }
    }
    ++s->runs;
    return s->fails ? failingJob(nullptr) : GAN_TRUE;
}

struct Batch {
    std::vector<Sized> jobs;
    std::vector<void*> args;
    Batch(unsigned n, int micros) : jobs(n)
    {
        for (Sized& j : jobs) {
            j.micros = micros;
            args.push_back(&j);
        }
    }
    int run(QuillonCallbackStruct* cb, double work = 0)
    {
        g_batchCaller = std::this_thread::get_id();
        g_batchBegun = 0;
        g_callerJobs = 0;
        return iThreadedWorkerPoolRunBatch(sizedJob, args.data(), unsigned(args.size()), cb, work);
    }
    int onCaller() const
    {
        int n = 0;
        for (const Sized& j : jobs) n += j.onCaller.load();
        return n;
    }
    bool eachRanOnce() const
    {
        for (const Sized& j : jobs)
            if (j.runs.load() != 1) return false;
        return true;
    }
};

// Every job of a batch runs once with its own argument: tiny ones on the calling thread without
// making a thread, long ones on the workers and the caller; one thread runs all here.
TEST_F(WorkerPool, BatchesRunEveryJobOnceAndOnlyLongJobsOnWorkers)
{
    PosixHost host;
    for (unsigned n : {1u, 2u, 8u}) {
        Batch tiny(n, 0);
        EXPECT_EQ(tiny.run(host.callbacks()), THREADED_WORKER_BATCH_DONE);
        EXPECT_TRUE(tiny.eachRanOnce()) << n;
    }
    // Tiny jobs stay on the caller (a few tries: on a busy machine one may be held up long enough
    // to look long).
    bool stayed = false;
    for (int attempt = 0; attempt < 10 && !stayed; ++attempt) {
        const int threads = posixCounters().threadsCreated.load();
        Batch tiny(8, 0);
        ASSERT_EQ(tiny.run(host.callbacks()), THREADED_WORKER_BATCH_DONE);
        stayed = tiny.onCaller() == 8 && posixCounters().threadsCreated.load() == threads;
    }
    EXPECT_TRUE(stayed);

    // Long jobs: the caller runs its own and any that a late worker has not begun; more jobs than
    // the host's four threads take no more than three workers.
    for (unsigned n : {1u, 3u, 4u, 70u}) {
        Batch slow(n, 300);
        EXPECT_EQ(slow.run(host.callbacks()), THREADED_WORKER_BATCH_DONE);
        EXPECT_TRUE(slow.eachRanOnce()) << n;
    }
    EXPECT_GT(posixCounters().threadsCreated.load(), 0);
    EXPECT_LE(posixCounters().threadsCreated.load(), 3);
    EXPECT_EQ(stThreadedWorkerPoolState().busyCount, 0u);
    // Workers do take jobs: the caller's first job waits for another to begin. The pool starts
    // afresh (a busy machine may have taught it that hand-offs are slow), learns the jobs' length
    // and settles the turns left to late workers.
    vThreadedWorkerPoolFree();
    const int before = posixCounters().threadsCreated.load();
    Batch warm(4, 300);
    EXPECT_EQ(warm.run(host.callbacks()), THREADED_WORKER_BATCH_DONE);
    stThreadedWorkerPoolState();
    Batch gated(4, 300);
    for (Sized& j : gated.jobs) j.waitsForOthers = true;
    EXPECT_EQ(gated.run(host.callbacks()), THREADED_WORKER_BATCH_DONE);
    EXPECT_TRUE(gated.eachRanOnce());
    int saw = 0;
    for (const Sized& j : gated.jobs) saw += j.sawOthersBegin.load();
    EXPECT_TRUE(saw == 1 || gated.onCaller() == 0);
    EXPECT_LE(posixCounters().threadsCreated.load() - before, 3);

    posixCounters().threadCount = 1;
    Batch alone(5, 300);
    EXPECT_EQ(alone.run(host.callbacks()), THREADED_WORKER_BATCH_DONE);
    EXPECT_TRUE(alone.eachRanOnce());
    EXPECT_EQ(alone.onCaller(), 5);
}

// With a work estimate, a batch of much more work than the short ones before it goes to the
// workers at once (others begin while the caller runs its first job); without one, the caller's
// first job would show that the jobs are long, the others beginning only after it.
TEST_F(WorkerPool, AWorkEstimateSendsALargerBatchStraightToTheWorkers)
{
    PosixHost host;
    // A few tries afresh: on a loaded machine the small batches may measure hand-offs slower than
    // the large jobs, which then rightly stay on the caller.
    bool straight = false;
    for (int attempt = 0; attempt < 5 && !straight; ++attempt) {
        vThreadedWorkerPoolFree();
        for (int i = 0; i < 3; ++i) {
            Batch small(4, 2);
            ASSERT_EQ(small.run(host.callbacks(), 2), THREADED_WORKER_BATCH_DONE);
        }
        Batch large(4, 2000);
        for (Sized& j : large.jobs) j.waitsForOthers = true;
        ASSERT_EQ(large.run(host.callbacks(), 2000), THREADED_WORKER_BATCH_DONE);
        EXPECT_TRUE(large.eachRanOnce());
        int saw = 0;
        for (const Sized& j : large.jobs) saw += j.sawOthersBegin.load();
        // The workers may also take every job.
        straight = large.onCaller() < 4 && (saw == 1 || large.onCaller() == 0);
    }
    EXPECT_TRUE(straight);
}

// A failure on a worker or on the caller, or a start that cannot be made, gives its outcome; no job
// is left running or waited for twice, and the pool serves the next batch.
TEST_F(WorkerPool, BatchFailuresGiveTheirOutcomeAndLeaveThePoolUsable)
{
    PosixHost host;
    Batch failing(4, 300);
    failing.jobs[2].fails = true;
    EXPECT_EQ(failing.run(host.callbacks()), THREADED_WORKER_BATCH_JOB_FAILED);
    EXPECT_TRUE(failing.eachRanOnce());
    // The job's record, wherever it ran.
    bool found = false;
    for (int k = 0; k < gan_err_get_error_count(); ++k) {
        Gan_ErrorRecord r{};
        gan_err_get_error(k, &r);
        found = found || std::string(r.func_name) == "failingJob";
    }
    EXPECT_TRUE(found);
    gan_err_flush_trace();

    // Short jobs on the caller stop at the first failure (the pool forgets the long ones first; a
    // few tries: an interrupted first job looks long and sends the others to the workers).
    bool stopped = false;
    for (int attempt = 0; attempt < 10 && !stopped; ++attempt) {
        vThreadedWorkerPoolFree();
        Batch shortFailing(4, 0);
        shortFailing.jobs[1].fails = true;
        EXPECT_EQ(shortFailing.run(host.callbacks()), THREADED_WORKER_BATCH_JOB_FAILED);
        EXPECT_EQ(shortFailing.jobs[1].runs.load(), 1);
        stopped = shortFailing.onCaller() == 2 && shortFailing.jobs[3].runs.load() == 0;
        gan_err_flush_trace();
    }
    EXPECT_TRUE(stopped);

    vThreadedWorkerPoolFree();
    posixCounters().threadCreationsBeforeFailure = 1;
    Batch unstartable(4, 300);
    EXPECT_EQ(unstartable.run(host.callbacks()), THREADED_WORKER_BATCH_START_FAILED);
    EXPECT_EQ(stThreadedWorkerPoolState().busyCount, 0u);
    gan_err_flush_trace();

    posixCounters().threadCreationsBeforeFailure = -1;
    Batch again(4, 300);
    EXPECT_EQ(again.run(host.callbacks()), THREADED_WORKER_BATCH_DONE);
    EXPECT_TRUE(again.eachRanOnce());
    EXPECT_EQ(iThreadedWorkerPoolRunBatch(nullptr, again.args.data(), 4, host.callbacks(), 0),
              THREADED_WORKER_BATCH_START_FAILED);
    gan_err_flush_trace();
}

// Waits (up to a generous limit) until the pool's state satisfies the predicate.
template <typename Predicate>
bool eventually(Predicate predicate)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!predicate(stThreadedWorkerPoolState())) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

bool allAsleep()
{
    return eventually([](const ThreadedWorkerPoolState& s) { return s.pollingCount == 0; });
}

// The workers seen polling after waking the sleeping pool, one bit per slot, over a few tries until
// all the hoped ones have been seen (a thread that loses its processor for a while stops polling
// early, so they need not all be seen at once).
uint64_t slotsPollingAfterWake(QuillonCallbackStruct* cb, uint64_t hoped)
{
    uint64_t seen = 0;
    for (int attempt = 0; attempt < 20 && (seen != hoped || attempt < 3); ++attempt) {
        if (!allAsleep()) return ~uint64_t(0);
        vThreadedWorkerPoolWake(cb);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
        while (std::chrono::steady_clock::now() < end) seen |= stThreadedWorkerPoolState().pollingSlots;
    }
    return seen;
}

// A wake makes the sleeping threads of as many free workers as a batch would take poll (none with
// one thread), runs no job and makes no thread, and the woken pool, left idle, sleeps again.
TEST_F(WorkerPool, AWakeMakesTheWorkersABatchTakesPollForAWhileAndRunsNothing)
{
    PosixHost host;
    vThreadedWorkerPoolWake(host.callbacks());  // an empty pool: nothing to wake
    EXPECT_EQ(stThreadedWorkerPoolState().formedCount, 0u);

    // Six workers, formed by jobs held until all have begun; the wake takes the lowest slots, as a
    // batch does.
    Gate gate;
    ThreadedWorkerHandle h[6];
    for (ThreadedWorkerHandle& handle : h) ASSERT_NE(handle = pThreadedWorkerPoolStart(gateJob, &gate, host.callbacks()), nullptr);
    while (gate.entered.load() < 6) std::this_thread::yield();
    // A wake while all are busy changes nothing.
    vThreadedWorkerPoolWake(host.callbacks());
    gate.open = true;
    for (ThreadedWorkerHandle handle : h) EXPECT_TRUE(gbThreadedWorkerPoolWaitUntilCompleted(handle));
    ASSERT_EQ(posixCounters().threadsCreated.load(), 6);

    const struct {
        unsigned threads;
        unsigned polling;
    } cases[] = {{1, 0}, {4, 3}, {8, 6}, {2, 1}};
    for (const auto& c : cases) {
        posixCounters().threadCount = c.threads;
        const uint64_t lowest = (uint64_t(1) << c.polling) - 1;
        EXPECT_EQ(slotsPollingAfterWake(host.callbacks(), lowest), lowest) << c.threads << " threads";
        EXPECT_TRUE(allAsleep()) << c.threads << " threads";
    }
    EXPECT_EQ(gate.entered.load(), 6);
    EXPECT_EQ(posixCounters().threadsCreated.load(), 6);
    const ThreadedWorkerPoolState s = stThreadedWorkerPoolState();
    EXPECT_EQ(s.formedCount, 6u);
    EXPECT_EQ(s.busyCount, 0u);
}

// Jobs started right after a wake, while the woken threads have or have not yet run, and the
// freeing of a pool just woken, take the wake's post or their own: every job runs once with its
// own outcome, and no start fails or hangs.
TEST_F(WorkerPool, JobsAndTheFreeingRightAfterAWakeReachTheirWorkers)
{
    PosixHost host;
    Batch warm(4, 300);
    ASSERT_EQ(warm.run(host.callbacks()), THREADED_WORKER_BATCH_DONE);
    for (int round = 0; round < 40; ++round) {
        ASSERT_TRUE(allAsleep());
        vThreadedWorkerPoolWake(host.callbacks());
        if (round % 4 == 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (round % 2 == 0) {
            Batch b(8, 300);
            if (round % 8 == 6) b.jobs[5].fails = true;
            EXPECT_EQ(b.run(host.callbacks()),
                      round % 8 == 6 ? THREADED_WORKER_BATCH_JOB_FAILED : THREADED_WORKER_BATCH_DONE)
                << "round " << round;
            // After a failure on the caller the jobs not yet begun are not run.
            for (const Sized& j : b.jobs) EXPECT_LE(j.runs.load(), 1) << "round " << round;
            EXPECT_EQ(b.jobs[5].runs.load(), 1) << "round " << round;
            if (round % 8 != 6) {
                EXPECT_TRUE(b.eachRanOnce()) << "round " << round;
            }
            gan_err_flush_trace();
        } else {
            Sized jobs[3];
            ThreadedWorkerHandle h[3];
            for (int j = 0; j < 3; ++j) {
                jobs[j].micros = 300;
                ASSERT_NE(h[j] = pThreadedWorkerPoolStart(sizedJob, &jobs[j], host.callbacks()), nullptr);
            }
            for (int j = 0; j < 3; ++j) {
                EXPECT_TRUE(gbThreadedWorkerPoolWaitUntilCompleted(h[j]));
                EXPECT_EQ(jobs[j].runs.load(), 1) << "round " << round << " job " << j;
            }
        }
    }
    EXPECT_LE(posixCounters().threadsCreated.load(), 3);  // the host's further threads
    EXPECT_EQ(stThreadedWorkerPoolState().busyCount, 0u);
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(allAsleep());
        vThreadedWorkerPoolWake(host.callbacks());
        vThreadedWorkerPoolFree();
        EXPECT_EQ(posixCounters().threadsDestroyed.load(), posixCounters().threadsCreated.load());
        Batch again(4, 300);
        ASSERT_EQ(again.run(host.callbacks()), THREADED_WORKER_BATCH_DONE);
        EXPECT_TRUE(again.eachRanOnce());
    }
}

// Jobs that each wait (up to a generous limit) until all of their batch have begun, so that the
// batch ends promptly only when every one runs on a thread of its own.
struct Together {
    std::atomic<int>* begun = nullptr;
    int of = 0;
    QuillonCallbackStruct* startsOneOn = nullptr;  // given: also starts a pool job and waits for it
    std::atomic<int> runs{0};
    std::thread::id ranOn;
};

Gan_Bool togetherJob(void* p)
{
    auto* t = static_cast<Together*>(p);
    ++*t->begun;
    // At least as long as a hand-off, so that the pool hands such jobs off at once.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < start + std::chrono::microseconds(300)) {
    }
    const auto limit = start + std::chrono::seconds(2);
    while (t->begun->load() < t->of && std::chrono::steady_clock::now() < limit) {
    }
    t->ranOn = std::this_thread::get_id();
    ++t->runs;
    if (t->startsOneOn) {
        Piece piece;  // long enough to be handed to a worker
        ThreadedWorkerHandle h = pThreadedWorkerPoolStart(pieceJob, &piece, t->startsOneOn);
        if (!h || !gbThreadedWorkerPoolWaitUntilCompleted(h) || piece.runs.load() != 1) return GAN_FALSE;
    }
    return GAN_TRUE;
}

// Runs n together-jobs as one batch (with alone, jobs that wait for none); the number of threads
// that ran them (0 when a job did not run exactly once or the batch failed).
int threadsOfTogetherBatch(QuillonCallbackStruct* cb, int n, bool startsOne = false, bool alone = false)
{
    std::atomic<int> begun{0};
    std::vector<Together> jobs(n);
    std::vector<void*> args;
    for (Together& t : jobs) {
        t.begun = &begun;
        t.of = alone ? 1 : n;
        t.startsOneOn = startsOne ? cb : nullptr;
        args.push_back(&t);
    }
    if (iThreadedWorkerPoolRunBatch(togetherJob, args.data(), unsigned(n), cb, 0) != THREADED_WORKER_BATCH_DONE)
        return 0;
    std::vector<std::thread::id> ids;
    for (const Together& t : jobs) {
        if (t.runs.load() != 1) return 0;
        if (std::find(ids.begin(), ids.end(), t.ranOn) == ids.end()) ids.push_back(t.ranOn);
    }
    return int(ids.size());
}

// Once its workers have threads, a batch reaches them whether all poll, some poll and the others
// sleep, or all sleep: each job of a batch that needs every thread at once gets one, and no thread
// is made.
TEST_F(WorkerPool, BatchesOnFormedWorkersReachPollingAndSleepingThreadsAlike)
{
    PosixHost host;
    // The first job of a function unknown to the pool runs on the caller; the other four of the
    // batch form the host's three workers (the turns left to late ones settled).
    ASSERT_GT(threadsOfTogetherBatch(host.callbacks(), 5, false, true), 0);
    stThreadedWorkerPoolState();
    const int made = posixCounters().threadsCreated.load();
    ASSERT_EQ(made, 3);
    for (unsigned awake : {0u, 1u, 2u, 3u}) {
        ASSERT_TRUE(allAsleep());
        if (awake) {
            // The wake of a pool of fewer threads makes only the lowest slots poll.
            posixCounters().threadCount = awake + 1;
            vThreadedWorkerPoolWake(host.callbacks());
            posixCounters().threadCount = 4;
        }
        EXPECT_EQ(threadsOfTogetherBatch(host.callbacks(), 4), 4) << awake << " polling";
        // A batch right after, all polling.
        EXPECT_EQ(threadsOfTogetherBatch(host.callbacks(), 4), 4) << awake << " polling, again";
    }
    EXPECT_EQ(posixCounters().threadsCreated.load(), made);
    EXPECT_EQ(stThreadedWorkerPoolState().busyCount, 0u);
}

// A job of a batch that starts a pool job of its own and waits for it is not given its own
// thread's worker, which is busy with the batch: no wait for ever.
TEST_F(WorkerPool, AJobStartedFromABatchJobGoesToAnotherWorker)
{
    PosixHost host;
    ASSERT_GT(threadsOfTogetherBatch(host.callbacks(), 5, false, true), 0);
    stThreadedWorkerPoolState();
    for (int round = 0; round < 5; ++round) EXPECT_EQ(threadsOfTogetherBatch(host.callbacks(), 4, true), 4);
    EXPECT_EQ(stThreadedWorkerPoolState().busyCount, 0u);
}

// Many batches in a row, of varying size, some failing on the caller or a worker, some after a
// pause long enough for the workers to sleep: each reports its own outcome and records, runs every
// job at most once (all of them unless one failed), and the idle pool sleeps afterwards.
TEST_F(WorkerPool, ManyBatchesInARowRunEachJobOnceAndTheIdlePoolSleeps)
{
    PosixHost host;
    Batch warm(4, 300);
    ASSERT_EQ(warm.run(host.callbacks()), THREADED_WORKER_BATCH_DONE);
    for (int round = 0; round < 400; ++round) {
        if (round % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const unsigned n = 2 + round % 7;
        const int failing = round % 5 == 2 ? int(unsigned(round / 5) % n) : -1;
        Batch b(n, 40);
        if (failing >= 0) b.jobs[unsigned(failing)].fails = true;
        ASSERT_EQ(b.run(host.callbacks()), failing >= 0 ? THREADED_WORKER_BATCH_JOB_FAILED : THREADED_WORKER_BATCH_DONE)
            << "round " << round;
        for (const Sized& j : b.jobs) ASSERT_LE(j.runs.load(), 1) << "round " << round;
        if (failing < 0) {
            ASSERT_TRUE(b.eachRanOnce()) << "round " << round;
        } else {
            ASSERT_EQ(b.jobs[unsigned(failing)].runs.load(), 1) << "round " << round;
            bool found = false;
            for (int k = 0; k < gan_err_get_error_count(); ++k) {
                Gan_ErrorRecord r{};
                gan_err_get_error(k, &r);
                found = found || std::string(r.func_name) == "failingJob";
            }
            ASSERT_TRUE(found) << "round " << round;
        }
        gan_err_flush_trace();
    }
    EXPECT_LE(posixCounters().threadsCreated.load(), 3);
    EXPECT_EQ(stThreadedWorkerPoolState().busyCount, 0u);
    EXPECT_TRUE(allAsleep());
}

struct CancelAfter : Vexa::StatusReporter {
    std::atomic<int> polls{0};
    void reportProgress(unsigned) override {}
    bool isCancelled() override { return ++polls > 1; }
};

TEST(CancelQuery, FollowsTheReporterAndIsFalseWithoutOne)
{
    EXPECT_FALSE(bCancelRequested(nullptr));
    QuillonCallbackStruct none{};
    EXPECT_FALSE(bCancelRequested(&none));
    CancelAfter reporter;
    PosixHost host(&reporter);
    EXPECT_FALSE(bCancelRequested(host.callbacks()));
    EXPECT_TRUE(bCancelRequested(host.callbacks()));
    PosixHost silent;
    EXPECT_FALSE(bCancelRequested(silent.callbacks()));
}

TEST(FreeAndNull, ReleasesAndClears)
{
    int* block = static_cast<int*>(std::malloc(16));
    vFreeAndNullT(&block);
    EXPECT_EQ(block, nullptr);
    vFreeAndNullT(&block);  // a null pointer is fine
    vFreeAndNull(nullptr);
}

}  // namespace

namespace {

TEST(ThreadIdentifiers, ConsecutiveAndOnlyForStartedThreads)
{
    vexatest::posixCounters().reset();
    Vexa::Pools pools = Vexa::makeCallbackPools(vexatest::posixCallbacks());
    QuillonCallbackStruct cb = Vexa::buildQuillonCallbackStruct(nullptr, pools.first.get(), pools.second.get());
    auto body = [](void*) -> unsigned { return 0; };
    int a = -1, b = -1, c = -1;
    ASSERT_TRUE(cb.createThread(cb.threadPool, &a, body, nullptr));
    vexatest::posixCounters().threadCreationsBeforeFailure = 0;
    EXPECT_FALSE(cb.createThread(cb.threadPool, &c, body, nullptr));
    EXPECT_EQ(c, -1);
    vexatest::posixCounters().threadCreationsBeforeFailure = -1;
    ASSERT_TRUE(cb.createThread(cb.threadPool, &b, body, nullptr));
    EXPECT_EQ(b, a + 1);  // the failed start consumed no identifier
    EXPECT_FALSE(cb.createThread(nullptr, &c, body, nullptr));
    EXPECT_FALSE(cb.createThread(cb.threadPool, nullptr, body, nullptr));

    const int destroyed = vexatest::posixCounters().threadsDestroyed.load();
    EXPECT_FALSE(cb.destroyThread(cb.threadPool, b + 1000));  // never issued: no caller call
    EXPECT_EQ(vexatest::posixCounters().threadsDestroyed.load(), destroyed);
    EXPECT_TRUE(cb.destroyThread(cb.threadPool, a));
    EXPECT_FALSE(cb.destroyThread(cb.threadPool, a));  // already gone
    EXPECT_TRUE(cb.destroyThread(cb.threadPool, b));
    EXPECT_FALSE(cb.destroyThread(nullptr, b));

    // Forwarders with no pool answer false or zero; a caller's thread count of 0 reaches the core as 1.
    QuillonCallbackStruct empty = Vexa::buildQuillonCallbackStruct(nullptr, nullptr, nullptr);
    VexaSemaphoreHandle h = nullptr;
    EXPECT_FALSE(empty.createSemaphore(empty.semaphorePool, &h, 0, 1));
    EXPECT_EQ(empty.numThreads(empty.numThreadsPool), 0u);
    EXPECT_FALSE(empty.isCancelled(empty.reporter));
    empty.progress(empty.reporter, 5);
    vexatest::posixCounters().threadCount = 0;
    EXPECT_EQ(cb.numThreads(cb.numThreadsPool), 1u);
    vexatest::posixCounters().reset();
}

}  // namespace
