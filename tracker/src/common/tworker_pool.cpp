#include "common/tworker_pool.h"

#include <cstdlib>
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

// The running mean duration of one job function's recent runs.
struct JobCost {
    ThreadedWorkerJob job;
    double nanoseconds;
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

// Folds a run's duration into its function's mean; weighted towards the latest runs, so that the
// choice follows the sizes of the pieces a caller makes.
void recordCost(ThreadedWorkerJob job, int64_t nanoseconds)
{
    if (JobCost* c = costOf(job)) {
        c->nanoseconds = 0.5 * (c->nanoseconds + double(nanoseconds));
        return;
    }
    try {
        g_costs.push_back(JobCost{job, double(nanoseconds)});
    } catch (const std::bad_alloc&) {
        // Unknown costs only mean hand-offs.
    }
}

}  // namespace

extern "C" {

ThreadedWorkerHandle pThreadedWorkerPoolStart(ThreadedWorkerJob job, void* argument,
                                              const QuillonCallbackStruct* callbacks)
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
    const JobCost* cost = costOf(job);
    if (cost && cost->nanoseconds < kRunHereNanoseconds) {
        // The slot is taken for the turn; the job runs without the pool's lock, so that it may start
        // jobs of its own.
        g_busy[s] = 1;
        lock.unlock();
        gbThreadedWorkerRunHere(worker, job, argument, callbacks);
        lock.lock();
        recordCost(job, worker->jobNanoseconds);
        return worker;
    }
    if (!gbThreadedWorkerStart(worker, job, argument, callbacks)) {
        gan_err_register(kStartName, GAN_ERROR_FAILURE, kFile, __LINE__, "");
        return nullptr;
    }
    g_busy[s] = 1;
    return worker;
}

Gan_Bool gbThreadedWorkerPoolWaitUntilCompleted(ThreadedWorkerHandle handle)
{
    // A short job has usually ended by the time this poll gives up; the completion semaphore is then
    // taken without sleeping.
    gbThreadedWorkerPollFinished(handle);
    uint32_t status;
    do {
        status = uiThreadedWorkerGetStatus(handle, GAN_TRUE);
    } while (status < THREADED_WORKER_SUCCEEDED);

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
        recordCost(handle->startRecord.job, handle->jobNanoseconds);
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

void vThreadedWorkerPoolFree(void)
{
    std::lock_guard<std::mutex> lock(g_poolMutex);
    g_costs.clear();
    g_costs.shrink_to_fit();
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
