#include "common/tworker_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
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

double nanosecondsSince(std::chrono::steady_clock::time_point t0)
{
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
}

// Whether the next count free workers have threads polling for their next job, so that handing
// them work costs no wake-up. Call with the pool's lock held.
bool nextFreeWorkersPoll(unsigned count)
{
    for (unsigned s = 0; s < g_formedCount && count; ++s) {
        if (g_busy[s]) continue;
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
    while (s < g_formedCount && g_busy[s]) ++s;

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

}  // namespace

extern "C" {

ThreadedWorkerHandle pThreadedWorkerPoolStart(ThreadedWorkerJob job, void* argument,
                                              const QuillonCallbackStruct* callbacks)
{
    return startJob(job, argument, callbacks, true, 0);
}

namespace {

// The wait, giving also when the job began (0 when unknown).
Gan_Bool waitJob(ThreadedWorkerHandle handle, int64_t* began);

}  // namespace

Gan_Bool gbThreadedWorkerPoolWaitUntilCompleted(ThreadedWorkerHandle handle)
{
    int64_t began = 0;
    return waitJob(handle, &began);
}

}  // extern "C"

namespace {

Gan_Bool waitJob(ThreadedWorkerHandle handle, int64_t* began)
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
        *began = handle->jobBegan;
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
    const bool oneThread = !callbacks || !callbacks->createThread ||
                           (callbacks->numThreads && callbacks->numThreads(callbacks->numThreadsPool) == 1);
    // The jobs the calling thread runs before handing the rest off: all of them for one job or one
    // thread; while they are expected to be shorter than a hand-off (or their length is unknown), as
    // many as stay so, each checked as it ends (the first longer one sends the rest to the workers);
    // otherwise none.
    // Handing off pays when the jobs the caller would run meanwhile take longer than the delay until
    // the last handed-off one begins.
    double bound = -1;
    bool polling = false;
    if (count <= 1 || oneThread) {
        bound = std::numeric_limits<double>::infinity();
    } else {
        std::lock_guard<std::mutex> lock(g_poolMutex);
        const double expected = expectedCost(job, workPerJob);
        const unsigned others = count - 1;
        polling = nextFreeWorkersPoll(others);
        const double handOff = handOffDelay(polling, Clock::now()) / others;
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

    // The calling thread runs the next job itself rather than waiting idle: one hand-off fewer.
    ThreadedWorkerHandle stack[64];
    const unsigned rest = count - next - 1;
    ThreadedWorkerHandle* handles =
        rest <= 64 ? stack : static_cast<ThreadedWorkerHandle*>(std::malloc(sizeof(ThreadedWorkerHandle) * rest));
    if (!handles) {
        gan_err_register_with_number(kStartName, GAN_ERROR_MALLOC_FAILED, kFile, __LINE__, "",
                                     long(sizeof(ThreadedWorkerHandle) * rest), GAN_TRUE);
        return THREADED_WORKER_BATCH_START_FAILED;
    }
    unsigned started = 0;
    int outcome = THREADED_WORKER_BATCH_DONE;
    {
        std::lock_guard<std::mutex> lock(g_poolMutex);
        polling = nextFreeWorkersPoll(rest);
    }
    const Clock::time_point batchStart = Clock::now();
    for (; started < rest; ++started) {
        handles[started] = startJob(job, arguments[next + 1 + started], callbacks, false, workPerJob);
        if (!handles[started]) {
            outcome = THREADED_WORKER_BATCH_START_FAILED;
            break;
        }
    }
    std::exception_ptr thrown;
    if (outcome == THREADED_WORKER_BATCH_DONE) {
        const Clock::time_point t0 = Clock::now();
        bool ok = false;
        try {
            ok = job(arguments[next]) != GAN_FALSE;
        } catch (...) {
            thrown = std::current_exception();  // passed on once the workers' jobs have ended
        }
        const double took = nanosecondsSince(t0);
        {
            std::lock_guard<std::mutex> lock(g_poolMutex);
            recordCost(job, took, workPerJob);
        }
        if (!ok) outcome = THREADED_WORKER_BATCH_JOB_FAILED;
    }
    // Every started job is waited for exactly once, whatever happened to the others: their
    // arguments may live no longer than this call.
    int64_t lastBegan = 0;
    for (unsigned i = 0; i < started; ++i) {
        int64_t began = 0;
        if (!waitJob(handles[i], &began) && outcome == THREADED_WORKER_BATCH_DONE)
            outcome = THREADED_WORKER_BATCH_JOB_FAILED;
        lastBegan = std::max(lastBegan, began);
    }
    if (started == rest && rest > 0 && lastBegan > 0) {
        const double delay = double(lastBegan) - double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                               batchStart.time_since_epoch())
                                                               .count());
        std::lock_guard<std::mutex> lock(g_poolMutex);
        recordDelay(polling, delay, Clock::now());
    }
    if (handles != stack) std::free(handles);
    if (thrown) std::rethrow_exception(thrown);
    return outcome;
}

void vThreadedWorkerPoolFree(void)
{
    std::lock_guard<std::mutex> lock(g_poolMutex);
    g_costs.clear();
    g_costs.shrink_to_fit();
    g_work.clear();
    g_work.shrink_to_fit();
    g_handOffDelay[0] = kFirstDelay[0];
    g_handOffDelay[1] = kFirstDelay[1];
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
    std::lock_guard<std::mutex> lock(g_poolMutex);
    ThreadedWorkerPoolState state{static_cast<unsigned>(g_workers.size()), g_formedCount, 0};
    for (unsigned s = 0; s < g_formedCount; ++s) state.busyCount += g_busy[s] ? 1 : 0;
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
