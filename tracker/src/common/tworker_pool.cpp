#include "common/tworker_pool.h"

#include "common/core_common.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

const char kFile[] = "common/tworker_pool";
const char kStartName[] =
    "ThreadedWorkerHandle pThreadedWorkerPoolStart(Gan_Bool (*)(void *), void *, QuillonCallbackStruct *)";
const char kWaitName[] = "Gan_Bool gbThreadedWorkerPoolWaitUntilCompleted(ThreadedWorkerHandle)";
constexpr unsigned kBlock = 10;

// A job whose recent runs took less than this runs on the calling thread: handing it to a worker
// (waking a sleeping thread, and the waiter being woken in turn) would cost more than running it.
constexpr double kRunHereNanoseconds = 20000.0;
// How long after a batch's start its last handed-off job begins, before any batch has shown it:
// when a worker must be woken (tens of microseconds on a quiet machine), and when every worker
// the batch takes is polling. Measured batches then replace these: on a busy machine a woken or
// even a polling thread may wait milliseconds for a processor.
constexpr double kWakeNanoseconds = 50000.0;
constexpr double kPolledHandOffNanoseconds = 5000.0;
// A measured delay longer than the first guess counts for half as much after each such stretch
// without a new measure, so that batches it keeps on the calling thread are handed off again, and
// measured, once a machine gets quieter.
constexpr double kDelayHalfLifeNanoseconds = 100e6;

// The running means of one job function's recent runs: the duration, and the duration per unit of
// the work its callers estimate (negative while unknown).
struct JobCost {
    ThreadedWorkerJob job;
    double nanoseconds;
    double perWork;
};

// Guards the items below; never held while a job runs, never taken recursively.
std::mutex g_poolMutex;
std::vector<ThreadedWorker*> g_workers;  // slot L of each block of ten holds the block's own address
std::vector<int> g_busy;
unsigned g_formedCount = 0;
std::vector<JobCost> g_costs;

JobCost* costOf(ThreadedWorkerJob job)
{
    for (JobCost& c : g_costs)
        if (c.job == job) return &c;
    return nullptr;
}

// Folds a run's duration (and, for a work estimate above zero, its duration per unit of work) into
// its function's means; weighted towards the latest runs, so that the choice follows the sizes of
// the pieces a caller makes.
void recordCost(ThreadedWorkerJob job, double nanoseconds, double work = 0)
{
    const double perWork = work > 0 ? nanoseconds / work : -1;
    if (JobCost* c = costOf(job)) {
        c->nanoseconds = 0.5 * (c->nanoseconds + nanoseconds);
        if (perWork >= 0) c->perWork = c->perWork < 0 ? perWork : 0.5 * (c->perWork + perWork);
        return;
    }
    try {
        g_costs.push_back(JobCost{job, nanoseconds, perWork});
    } catch (const std::bad_alloc&) {
        // Unknown costs only mean hand-offs.
    }
}

// The expected duration of one of the function's jobs of the given work; negative while unknown.
double expectedCost(ThreadedWorkerJob job, double work)
{
    const JobCost* c = costOf(job);
    if (!c) return -1;
    return work > 0 && c->perWork >= 0 ? c->perWork * work : c->nanoseconds;
}

// The work estimate of each started job, for its wait to record its duration by; 0 for none.
std::vector<double> g_work;

// The running mean delay from a batch's start to the beginning of its last handed-off job, for
// batches that found their workers sleeping [0] and polling [1], and when it was last measured.
const double kFirstDelay[2] = {kWakeNanoseconds, kPolledHandOffNanoseconds};
double g_handOffDelay[2] = {kWakeNanoseconds, kPolledHandOffNanoseconds};
std::chrono::steady_clock::time_point g_delayMeasured[2];

// The delay as it counts now: its excess over the first guess fades while it goes unmeasured.
double handOffDelay(bool polling, std::chrono::steady_clock::time_point now)
{
    const double excess = g_handOffDelay[polling] - kFirstDelay[polling];
    if (excess <= 0) return g_handOffDelay[polling];
    const double age = double(std::chrono::duration_cast<std::chrono::nanoseconds>(now - g_delayMeasured[polling]).count());
    return kFirstDelay[polling] + excess * std::exp2(-std::max(0.0, age) / kDelayHalfLifeNanoseconds);
}

void recordDelay(bool polling, double delay, std::chrono::steady_clock::time_point now)
{
    g_handOffDelay[polling] = 0.5 * (handOffDelay(polling, now) + std::max(0.0, delay));
    g_delayMeasured[polling] = now;
}

// The steady clock's time in nanoseconds since its epoch.
int64_t steadyNanoseconds(std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now())
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

double nanosecondsSince(std::chrono::steady_clock::time_point t0)
{
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
}

// Whether the slot's worker may take a job: its last turn has been waited for and its thread is
// not running a board job (a job started there from that job would wait for ever). Call with the
// pool's lock held.
bool slotFree(unsigned s)
{
    return !g_busy[s] && !gbThreadedWorkerOnBoard(g_workers[s]);
}

// Whether the next count free workers have threads polling for their next job, so that handing
// them work costs no wake-up. Call with the pool's lock held.
bool nextFreeWorkersPoll(unsigned count)
{
    for (unsigned s = 0; s < g_formedCount && count; ++s) {
        if (!slotFree(s)) continue;
        if (!gbThreadedWorkerPolls(g_workers[s])) return false;
        --count;
    }
    return count == 0;
}

// Starts job(argument) on a free or new worker, or with mayRunHere runs it here when its recent
// runs were shorter than a hand-off.
ThreadedWorkerHandle startJob(ThreadedWorkerJob job, void* argument, const QuillonCallbackStruct* callbacks,
                              bool mayRunHere, double work)
{
    if (!job || !callbacks) {
        gan_err_register_fresh(kStartName, GAN_ERROR_ILLEGAL_ARGUMENT, kFile, __LINE__, "");
        return nullptr;
    }
    std::unique_lock<std::mutex> lock(g_poolMutex);
    const unsigned length = static_cast<unsigned>(g_workers.size());
    unsigned s = 0;
    while (s < g_formedCount && !slotFree(s)) ++s;

    if (s == g_formedCount) {
        if (s == length) {
            try {
                g_workers.resize(length + kBlock, nullptr);
                g_busy.resize(length + kBlock, 0);
            } catch (const std::bad_alloc&) {
                g_workers.resize(length);
                g_busy.resize(length);
                gan_err_register_with_number(kStartName, GAN_ERROR_MALLOC_FAILED, kFile, __LINE__, "",
                                             long(kBlock * sizeof(void*)), GAN_TRUE);
                return nullptr;
            }
        }
        // A block whose allocation failed earlier is tried again rather than failing for good.
        if (!g_workers[s] && s % kBlock == 0) {
            auto* block = static_cast<ThreadedWorker*>(std::calloc(kBlock, sizeof(ThreadedWorker)));
            if (!block) {
                gan_err_register_with_number(kStartName, GAN_ERROR_MALLOC_FAILED, kFile, __LINE__, "",
                                             long(kBlock * sizeof(ThreadedWorker)), GAN_TRUE);
                return nullptr;
            }
            for (unsigned i = 0; i < kBlock; ++i) g_workers[s + i] = block + i;
        }
        if (!pstctThreadedWorkerForm(g_workers[s], callbacks)) {
            gan_err_register(kStartName, GAN_ERROR_FAILURE, kFile, __LINE__, "");
            return nullptr;
        }
        g_workers[s]->boardPlace = s + 1;
        ++g_formedCount;
    }

    ThreadedWorker* worker = g_workers[s];
    try {
        if (g_work.size() < g_workers.size()) g_work.resize(g_workers.size(), 0.0);
        g_work[s] = work;
    } catch (const std::bad_alloc&) {
        work = 0;  // the duration is then recorded without it
    }
    const JobCost* cost = costOf(job);
    if (mayRunHere && cost && cost->nanoseconds < kRunHereNanoseconds) {
        // The slot is taken for the turn; the job runs without the pool's lock, so that it may start
        // jobs of its own.
        g_busy[s] = 1;
        lock.unlock();
        gbThreadedWorkerRunHere(worker, job, argument, callbacks);
        lock.lock();
        recordCost(job, double(worker->jobNanoseconds), work);
        return worker;
    }
    if (!gbThreadedWorkerStart(worker, job, argument, callbacks)) {
        gan_err_register(kStartName, GAN_ERROR_FAILURE, kFile, __LINE__, "");
        return nullptr;
    }
    g_busy[s] = 1;
    return worker;
}


// A batch handed to runners: its jobs, one claim flag and one slot for failure records per job,
// and what its runs measured.
struct Batch {
    ThreadedWorkerJob job = nullptr;
    void* const* arguments = nullptr;
    unsigned count = 0;
    std::atomic<uint8_t>* claimed = nullptr;
    Gan_ErrorTrace** traces = nullptr;
    std::atomic<int> failed{0};
    std::atomic<int64_t> nanoseconds{0};
    std::atomic<int> ran{0};
    int64_t start = 0;                 // steady clock, nanoseconds since its epoch
    std::atomic<int64_t> lastBegan{0};  // when the last runner to begin began
};

enum : int { RUNNER_WAITING = 0, RUNNER_BEGUN = 1, RUNNER_ABANDONED = 2 };

// One runner's turn on a worker: the pool keeps it, so that an abandoned runner that begins after
// its batch has returned touches only this.
struct Runner {
    std::atomic<int> state{RUNNER_WAITING};
    Batch* batch = nullptr;
    unsigned first = 0;
    ThreadedWorkerHandle handle = nullptr;
};

// Guarded by the pool's lock: the runner records free, the abandoned ones whose turns have not
// been waited for yet, and every record made. At the end of the process the records of turns
// still pending are left whole, since a worker may yet end one.
std::vector<Runner*> g_freeRunners;
std::vector<Runner*> g_abandoned;
struct RunnerStore {
    std::vector<std::unique_ptr<Runner>> records;
    ~RunnerStore();
};
RunnerStore g_runnerStore;

Runner* takeRunner()
{
    std::lock_guard<std::mutex> lock(g_poolMutex);
    try {
        if (g_freeRunners.empty()) {
            g_freeRunners.reserve(g_runnerStore.records.size() + 1);
            g_runnerStore.records.push_back(std::make_unique<Runner>());
            g_freeRunners.push_back(g_runnerStore.records.back().get());
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    Runner* r = g_freeRunners.back();
    g_freeRunners.pop_back();
    return r;
}

void giveRunner(Runner* r)
{
    std::lock_guard<std::mutex> lock(g_poolMutex);
    r->handle = nullptr;
    r->batch = nullptr;
    g_freeRunners.push_back(r);  // within the reserved room
}

// Runs the batch's unclaimed jobs, beginning at the given place and going round. A job that fails
// on another thread than the batch's caller leaves its records in the job's slot.
void claimJobs(Batch& b, unsigned first)
{
    using Clock = std::chrono::steady_clock;
    const bool onCaller = first == 0;
    for (unsigned k = 0; k < b.count; ++k) {
        const unsigned i = (first + k) % b.count;
        if (b.claimed[i].exchange(1)) continue;
        const Clock::time_point t0 = Clock::now();
        bool ok = false;
        if (onCaller) {
            ok = b.job(b.arguments[i]) != GAN_FALSE;  // its exceptions go to the batch's caller
        } else {
            try {
                ok = b.job(b.arguments[i]) != GAN_FALSE;
            } catch (...) {
            }
        }
        b.nanoseconds.fetch_add(int64_t(nanosecondsSince(t0)));
        b.ran.fetch_add(1);
        if (!ok) {
            if (!onCaller) b.traces[i] = gan_err_trace_detach();
            b.failed.store(1);
        }
    }
}

// A runner's share of the batch, from its place on: the last one to begin sets when it began.
void beginJobs(Batch& b, unsigned first)
{
    const int64_t now = steadyNanoseconds();
    int64_t last = b.lastBegan.load();
    while (last < now && !b.lastBegan.compare_exchange_weak(last, now)) {
    }
    claimJobs(b, first);
}

Gan_Bool runBatchJobs(void* p)
{
    auto* r = static_cast<Runner*>(p);
    int waiting = RUNNER_WAITING;
    if (!r->state.compare_exchange_strong(waiting, RUNNER_BEGUN)) return GAN_TRUE;  // abandoned
    beginJobs(*r->batch, r->first);
    return GAN_TRUE;
}

void boardJobs(void* batch, unsigned place)
{
    beginJobs(*static_cast<Batch*>(batch), place);
}

Gan_Bool waitJob(ThreadedWorkerHandle handle);

// Waits for the turns of abandoned runners: with block, for all; otherwise for those ended.
void settleAbandoned(bool block)
{
    std::vector<Runner*> ended;
    {
        std::lock_guard<std::mutex> lock(g_poolMutex);
        if (g_abandoned.empty()) return;
        for (std::size_t k = 0; k < g_abandoned.size();) {
            ThreadedWorker* w = g_abandoned[k]->handle;
            const bool over = std::atomic_ref<uint32_t>(w->finishedJob).load() ==
                              std::atomic_ref<uint32_t>(w->startedJob).load();
            if (block || over) {
                try {
                    ended.push_back(g_abandoned[k]);
                } catch (const std::bad_alloc&) {
                    break;
                }
                g_abandoned[k] = g_abandoned.back();
                g_abandoned.pop_back();
            } else {
                ++k;
            }
        }
    }
    for (Runner* r : ended) {
        waitJob(r->handle);
        giveRunner(r);
    }
}

RunnerStore::~RunnerStore()
{
    settleAbandoned(false);
    std::lock_guard<std::mutex> lock(g_poolMutex);
    for (Runner* r : g_abandoned)
        for (std::unique_ptr<Runner>& p : records)
            if (p.get() == r) static_cast<void>(p.release());
}
}  // namespace

extern "C" {

ThreadedWorkerHandle pThreadedWorkerPoolStart(ThreadedWorkerJob job, void* argument,
                                              const QuillonCallbackStruct* callbacks)
{
    return startJob(job, argument, callbacks, true, 0);
}

Gan_Bool gbThreadedWorkerPoolWaitUntilCompleted(ThreadedWorkerHandle handle)
{
    return waitJob(handle);
}

}  // extern "C"

namespace {

Gan_Bool waitJob(ThreadedWorkerHandle handle)
{
    // A short job has usually ended by the time this poll gives up, and its thread has then told the
    // poll without the completion semaphore, or given it so that it is taken without sleeping.
    uint32_t status;
    if (gbThreadedWorkerPollFinished(handle)) {
        status = uiThreadedWorkerGetStatus(handle, GAN_FALSE);
    } else {
        do {
            status = uiThreadedWorkerGetStatus(handle, GAN_TRUE);
        } while (status < THREADED_WORKER_SUCCEEDED);
    }

    Gan_ErrorTrace* jobTrace = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_poolMutex);
        unsigned s = 0;
        while (s < g_formedCount && g_workers[s] != handle) ++s;
        if (!handle || s == g_formedCount) {
            gan_err_register_with_number(kWaitName, GAN_ERROR_FAILURE, kFile, __LINE__, "",
                                         long(int32_t(status)), GAN_TRUE);
            return GAN_FALSE;
        }
        jobTrace = handle->jobTrace;
        handle->jobTrace = nullptr;
        g_busy[s] = 0;
        double work = 0;
        if (s < g_work.size()) std::swap(work, g_work[s]);
        recordCost(handle->startRecord.job, double(handle->jobNanoseconds), work);
    }
    if (status > THREADED_WORKER_SUCCEEDED) {
        // The job's own records come first, this one on top of them.
        if (status == THREADED_WORKER_FAILED) gan_err_flush_trace();
        gan_err_trace_attach(jobTrace);
        gan_err_register_with_number(kWaitName, GAN_ERROR_FAILURE, kFile, __LINE__, "", long(status), GAN_FALSE);
        return GAN_FALSE;
    }
    gan_err_trace_free(jobTrace);
    return GAN_TRUE;
}

}  // namespace

extern "C" {

int iThreadedWorkerPoolRunBatch(ThreadedWorkerJob job, void* const* arguments, unsigned count,
                                const QuillonCallbackStruct* callbacks, double workPerJob)
{
    if (!job || (count && !arguments)) {
        gan_err_register_fresh(kStartName, GAN_ERROR_ILLEGAL_ARGUMENT, kFile, __LINE__, "");
        return THREADED_WORKER_BATCH_START_FAILED;
    }
    using Clock = std::chrono::steady_clock;
    const unsigned threads = vexa::threadCount(callbacks);
    const bool oneThread = !callbacks || !callbacks->createThread || threads == 1;
    settleAbandoned(false);
    // The jobs the calling thread runs before handing the rest off: all of them for one job or one
    // thread; while they are expected to be shorter than a hand-off (or their length is unknown), as
    // many as stay so, each checked as it ends (the first longer one sends the rest to the workers);
    // otherwise none. Handing off pays when the jobs the caller would run meanwhile take longer than
    // the delay until the last handed-off one begins.
    double bound = -1;
    if (count <= 1 || oneThread) {
        bound = std::numeric_limits<double>::infinity();
    } else {
        std::lock_guard<std::mutex> lock(g_poolMutex);
        const double expected = expectedCost(job, workPerJob);
        const unsigned others = count - 1;
        const double handOff = handOffDelay(nextFreeWorkersPoll(others), Clock::now()) / others;
        // Jobs of unknown length are tried here too: the first one shows whether they are short.
        if (expected < handOff) bound = handOff;
    }
    unsigned next = 0;
    while (next < count && bound >= 0) {
        const Clock::time_point t0 = Clock::now();
        const bool ok = job(arguments[next++]) != GAN_FALSE;
        const double took = nanosecondsSince(t0);
        if (count > 1 && !oneThread) {
            std::lock_guard<std::mutex> lock(g_poolMutex);
            recordCost(job, took, workPerJob);
        }
        if (!ok) return THREADED_WORKER_BATCH_JOB_FAILED;
        if (took >= bound) break;
    }
    if (next == count) return THREADED_WORKER_BATCH_DONE;

    // The rest go to at most one runner per further host thread. Each runner, and the calling
    // thread, first claims the job of its own place, then any left: a runner that begins late
    // finds its job done by others, and one that has not begun when all are claimed is left to end
    // its turn unseen.
    const unsigned left = count - next;
    unsigned runners = std::min(left - 1, threads > 1 ? threads - 1 : left - 1);
    Batch batch;
    batch.job = job;
    batch.arguments = arguments + next;
    batch.count = left;
    // Small batches keep their records on the stack.
    constexpr unsigned kInline = 64;
    std::atomic<uint8_t> claimedHere[kInline];
    Gan_ErrorTrace* tracesHere[kInline];
    Runner* startedHere[kInline];
    std::unique_ptr<std::atomic<uint8_t>[]> claimedHeap;
    std::unique_ptr<Gan_ErrorTrace*[]> tracesHeap;
    std::unique_ptr<Runner*[]> startedHeap;
    if (left > kInline) {
        claimedHeap.reset(new (std::nothrow) std::atomic<uint8_t>[left]);
        tracesHeap.reset(new (std::nothrow) Gan_ErrorTrace*[left]);
        startedHeap.reset(new (std::nothrow) Runner*[left]);
        if (!claimedHeap || !tracesHeap || !startedHeap) {
            gan_err_register_with_number(kStartName, GAN_ERROR_MALLOC_FAILED, kFile, __LINE__, "",
                                         long(left * (2 * sizeof(void*) + 1)), GAN_TRUE);
            return THREADED_WORKER_BATCH_START_FAILED;
        }
    }
    batch.claimed = claimedHeap ? claimedHeap.get() : claimedHere;
    batch.traces = tracesHeap ? tracesHeap.get() : tracesHere;
    Runner** started = startedHeap ? startedHeap.get() : startedHere;
    for (unsigned k = 0; k < left; ++k) {
        batch.claimed[k].store(0, std::memory_order_relaxed);
        batch.traces[k] = nullptr;
    }

    bool polling;
    bool newThreads = false;
    bool onBoard = false;
    {
        // No more workers than the host's further threads: while abandoned runners still hold some,
        // fewer runners (the caller claims the rest).
        std::lock_guard<std::mutex> lock(g_poolMutex);
        unsigned idle = 0;
        for (unsigned k = 0; k < g_formedCount; ++k) idle += slotFree(k) ? 1 : 0;
        if (threads > 1) {
            const unsigned fresh = g_formedCount < threads - 1 ? threads - 1 - g_formedCount : 0;
            runners = std::min(runners, idle + fresh);
        }
        polling = nextFreeWorkersPoll(runners);
        // A new thread's start is no hand-off delay.
        newThreads = runners > idle;
        for (unsigned k = 0, n = 0; k < g_formedCount && n < runners; ++k)
            if (slotFree(k)) {
                ++n;
                if (g_workers[k]->threadIdentifier < 0 || g_workers[k]->threadEnded) newThreads = true;
            }
        // Once the runners' workers have threads, the batch goes on the board: its places are the
        // lowest slots (the k-th runs job k, as a runner would), every polling thread among them
        // joins at once, and the sleeping free ones are woken to join; the caller claims whatever
        // is left.
        onBoard = !newThreads && runners <= g_formedCount;
        for (unsigned k = 0; onBoard && k < runners; ++k)
            onBoard = g_workers[k]->threadIdentifier >= 0 && !g_workers[k]->threadEnded;
        batch.start = steadyNanoseconds();
        onBoard = onBoard && gbThreadedWorkerBoardOpen(boardJobs, &batch, runners);
        for (unsigned k = 0; onBoard && k < runners; ++k)
            if (!g_busy[k]) gbThreadedWorkerNudge(g_workers[k], callbacks);
    }

    unsigned startedCount = 0;
    int outcome = THREADED_WORKER_BATCH_DONE;
    for (; !onBoard && startedCount < runners; ++startedCount) {
        Runner* r = takeRunner();
        if (r) {
            r->batch = &batch;
            r->first = startedCount + 1;
            r->state.store(RUNNER_WAITING);
            r->handle = startJob(runBatchJobs, r, callbacks, false, 0);
        }
        if (!r || !r->handle) {
            if (r) giveRunner(r);
            outcome = THREADED_WORKER_BATCH_START_FAILED;
            break;
        }
        started[startedCount] = r;
    }
    // A start that failed leaves the jobs to whoever runs: the caller claims them too.
    std::exception_ptr thrown;
    try {
        claimJobs(batch, 0);
    } catch (...) {
        thrown = std::current_exception();  // passed on once the runners have ended
    }
    // Every runner that began is waited for; one that has not is abandoned, its turn settled later.
    // On the board, the threads that joined are waited for and the others are left out.
    bool abandoned = false;
    if (onBoard) abandoned = uiThreadedWorkerBoardClose() < runners;
    for (unsigned k = 0; k < startedCount; ++k) {
        Runner* r = started[k];
        int waiting = RUNNER_WAITING;
        if (r->state.compare_exchange_strong(waiting, RUNNER_ABANDONED)) {
            abandoned = true;
            std::lock_guard<std::mutex> lock(g_poolMutex);
            try {
                g_abandoned.push_back(r);
                continue;
            } catch (const std::bad_alloc&) {
                // Waited for now instead.
            }
        }
        waitJob(r->handle);
        giveRunner(r);
    }
    if (startedCount > 0 || onBoard) {
        const int64_t last = abandoned ? steadyNanoseconds() : batch.lastBegan.load();
        std::lock_guard<std::mutex> lock(g_poolMutex);
        if (last > 0 && !newThreads) recordDelay(polling, double(last - batch.start), Clock::now());
        if (batch.ran.load() > 0)
            recordCost(job, double(batch.nanoseconds.load()) / batch.ran.load(), workPerJob);
    }
    // The records of jobs that failed on other threads, in job order, under one of the pool's.
    bool failedElsewhere = false;
    for (unsigned k = 0; k < left; ++k)
        if (batch.traces[k]) {
            if (!failedElsewhere) gan_err_flush_trace();
            failedElsewhere = true;
            gan_err_trace_attach(batch.traces[k]);
        }
    if (failedElsewhere)
        gan_err_register_with_number(kWaitName, GAN_ERROR_FAILURE, kFile, __LINE__, "", long(THREADED_WORKER_FAILED),
                                     GAN_FALSE);
    if (thrown) std::rethrow_exception(thrown);
    if (outcome == THREADED_WORKER_BATCH_DONE && batch.failed.load()) outcome = THREADED_WORKER_BATCH_JOB_FAILED;
    return outcome;
}

void vThreadedWorkerPoolWake(const QuillonCallbackStruct* callbacks)
{
    const unsigned threads = vexa::threadCount(callbacks);
    if (!callbacks || !callbacks->createThread || threads <= 1) return;
    std::lock_guard<std::mutex> lock(g_poolMutex);
    // The free workers a batch takes first: the lowest slots.
    for (unsigned s = 0, n = 0; s < g_formedCount && n < threads - 1; ++s) {
        if (g_busy[s]) continue;
        ++n;
        gbThreadedWorkerNudge(g_workers[s], callbacks);
    }
}

void vThreadedWorkerPoolFree(void)
{
    settleAbandoned(true);
    std::lock_guard<std::mutex> lock(g_poolMutex);
    g_costs.clear();
    g_costs.shrink_to_fit();
    g_work.clear();
    g_work.shrink_to_fit();
    g_handOffDelay[0] = kFirstDelay[0];
    g_handOffDelay[1] = kFirstDelay[1];
    g_freeRunners.clear();
    g_freeRunners.shrink_to_fit();
    g_runnerStore.records.clear();
    g_runnerStore.records.shrink_to_fit();
    if (g_workers.empty()) return;
    for (unsigned s = 0; s < g_formedCount; ++s) gbThreadedWorkerFree(g_workers[s]);
    for (std::size_t s = 0; s < g_workers.size(); s += kBlock) std::free(g_workers[s]);
    g_workers.clear();
    g_workers.shrink_to_fit();
    g_busy.clear();
    g_busy.shrink_to_fit();
    g_formedCount = 0;
}

ThreadedWorkerPoolState stThreadedWorkerPoolState(void)
{
    settleAbandoned(true);  // their turns end promptly; the state shows the callers' jobs
    std::lock_guard<std::mutex> lock(g_poolMutex);
    ThreadedWorkerPoolState state{static_cast<unsigned>(g_workers.size()), g_formedCount, 0, 0, 0};
    for (unsigned s = 0; s < g_formedCount; ++s) {
        state.busyCount += g_busy[s] ? 1 : 0;
        if (!gbThreadedWorkerPolls(g_workers[s])) continue;
        ++state.pollingCount;
        if (s < 64) state.pollingSlots |= uint64_t(1) << s;
    }
    return state;
}

Gan_Bool bCancelRequested(const QuillonCallbackStruct* callbacks)
{
    return callbacks && callbacks->isCancelled && callbacks->isCancelled(callbacks->reporter) ? GAN_TRUE
                                                                                              : GAN_FALSE;
}

void vFreeAndNull(void** pointer)
{
    if (!pointer) return;
    std::free(*pointer);
    *pointer = nullptr;
}

}  // extern "C"
