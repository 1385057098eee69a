#include "common/threaded_worker.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

const char kFile[] = "common/threaded_worker";

// States of a worker's thread between jobs. A nudged thread was sleeping and has been posted the go
// semaphore without a job, so that it polls for one; a job started meanwhile takes the same post.
// A thread on the board runs a board job between two polls; a start posted meanwhile waits for it.
enum : int32_t {
    HAND_OFF_SLEEPING = 0,
    HAND_OFF_POLLING = 1,
    HAND_OFF_POSTED = 2,
    HAND_OFF_NUDGED = 3,
    HAND_OFF_BOARD = 4
};

// How long a thread polls for its next job before it sleeps on the go semaphore: longer than the
// calling thread's serial stretches between the passes of a track (up to about a millisecond at a
// level's set-up), so that the passes of one track find their workers polling, while an idle pool
// sleeps soon. A thread woken from the semaphore takes tens to hundreds of microseconds to run on a
// busy machine, which a pass of that length cannot repay.
constexpr std::chrono::microseconds kThreadPollTime{2000};
// How long a waiter polls for a job's end before it sleeps on the completion semaphore: the waiter
// has nothing else to do, and being woken costs it as much as a worker.
constexpr std::chrono::microseconds kWaiterPollTime{2000};

// States of a job's waiter: not polling, signalled, or polling for the end of a given job (the
// thread that finishes that job then signals it without the completion semaphore). The job's number
// is part of the polling state because a thread still finishing the previous turn, after the idle
// semaphore let the next start in, must not signal the next job's waiter.
enum : int32_t { WAITER_NONE = 0, WAITER_SIGNALLED = 2 };
int32_t waiterPolling(uint32_t job) { return static_cast<int32_t>(job | 0x80000000u); }

inline void pause()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// A poll that finds this much time gone between two of its looks has lost its processor to other
// threads: the machine has more work than processors, and polling on would take their time.
constexpr std::chrono::microseconds kPreemptedGap{50};

// Calls done() until it answers true, the poll time has passed or the thread was kept from running
// for a while; its last answer.
template <typename Done>
bool pollFor(std::chrono::microseconds time, Done done)
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point last = Clock::now();
    const Clock::time_point end = last + time;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            pause();
        }
        const Clock::time_point now = Clock::now();
        if (now >= end || now - last > kPreemptedGap) return done();
        // Threads that are ready to run, ours among them, go first on a busy machine.
        std::this_thread::yield();
        last = Clock::now();
    }
}

std::atomic_ref<int32_t> handOffState(ThreadedWorker* w) { return std::atomic_ref<int32_t>(w->handOffState); }
std::atomic_ref<int32_t> waiterState(ThreadedWorker* w) { return std::atomic_ref<int32_t>(w->waiterState); }

// The board's word: the threads joined (bits 0-15), the places offered (16-31), open (32) and the
// board's number (33-63), so that a join, which adds one, fails once the board closes or reopens.
// The job and its argument are written before the word opens the board and read after a join;
// the finished count, reset before the opening, is raised by each joined thread after its job.
constexpr uint64_t kBoardJoinedMask = 0xFFFF;
constexpr unsigned kBoardPlacesShift = 16;
constexpr uint64_t kBoardOpen = uint64_t(1) << 32;
constexpr unsigned kBoardNumberShift = 33;
// The word and the job, which the polling threads read, and the count, which the finishing ones
// write, lie on cache lines of their own.
alignas(64) std::atomic<uint64_t> g_boardWord{0};
std::atomic<ThreadedWorkerBoardJob> g_boardJob{nullptr};
std::atomic<void*> g_boardArgument{nullptr};
alignas(64) std::atomic<uint32_t> g_boardFinished{0};
std::atomic<bool> g_boardHeld{false};

// Whether the board word offers a place to the worker's thread.
bool boardOffers(uint64_t word, const ThreadedWorker* w)
{
    const unsigned places = unsigned(word >> kBoardPlacesShift) & 0xFFFF;
    return (word & kBoardOpen) && w->boardPlace >= 1 && w->boardPlace <= places &&
           uint32_t(word >> kBoardNumberShift) != w->boardSeen && (word & kBoardJoinedMask) < kBoardJoinedMask;
}

// The polling thread joins the open board and runs its job. False when a job was posted to it
// instead (or meanwhile): the thread then takes that.
bool runBoard(ThreadedWorker* w)
{
    std::atomic_ref<int32_t> state = handOffState(w);
    int32_t polling = HAND_OFF_POLLING;
    if (!state.compare_exchange_strong(polling, HAND_OFF_BOARD)) return false;
    uint64_t word = g_boardWord.load();
    bool joined = false;
    while (boardOffers(word, w))
        if (g_boardWord.compare_exchange_weak(word, word + 1)) {
            joined = true;
            break;
        }
    if (joined) {
        w->boardSeen = uint32_t(word >> kBoardNumberShift);
        try {
            g_boardJob.load()(g_boardArgument.load(), w->boardPlace);
        } catch (...) {
        }
        gan_err_trace_free(gan_err_trace_detach());  // the job reports its failures itself
        g_boardFinished.fetch_add(1);
        g_boardFinished.notify_all();
    }
    int32_t board = HAND_OFF_BOARD;
    return state.compare_exchange_strong(board, HAND_OFF_POLLING);
}

bool createSem(const QuillonCallbackStruct& cb, VexaSemaphoreHandle* h, long initial, long maximum)
{
    return cb.createSemaphore && cb.createSemaphore(cb.semaphorePool, h, initial, maximum) != GAN_FALSE;
}

bool lockSem(const QuillonCallbackStruct& cb, VexaSemaphoreHandle h)
{
    return cb.lockSemaphore && cb.lockSemaphore(cb.semaphorePool, h) != GAN_FALSE;
}

bool unlockSem(const QuillonCallbackStruct& cb, VexaSemaphoreHandle h)
{
    return cb.unlockSemaphore && cb.unlockSemaphore(cb.semaphorePool, h) != GAN_FALSE;
}

void destroySem(const QuillonCallbackStruct& cb, VexaSemaphoreHandle h)
{
    if (cb.destroySemaphore) cb.destroySemaphore(cb.semaphorePool, h);
}

// Records a finished turn's outcome, then releases the next start and the turn's waiter. The next
// start is free first: a starter that waited for this turn's end would otherwise also wait for this
// thread to be scheduled again after the waiter was woken. A thread that carries on polls for its
// next job from here on, so that a start right after the wait finds it polling. A polling waiter
// is told through its state alone; any other gets the completion semaphore.
void finishTurn(const QuillonCallbackStruct& cb, ThreadedWorker* w, uint32_t job, uint32_t status,
                Gan_ErrorTrace* trace, bool threadEnds, bool onThread = true)
{
    lockSem(cb, w->statusLock);
    w->status = status;
    w->jobTrace = trace;
    if (threadEnds) w->threadEnded = 1;
    unlockSem(cb, w->statusLock);
    if (onThread) handOffState(w).store(threadEnds ? HAND_OFF_SLEEPING : HAND_OFF_POLLING);
    unlockSem(cb, w->idleSemaphore);
    // From here on the next turn may have begun: only this job's own waiter is signalled, and a later
    // turn's number (one run on a caller's thread meanwhile) is not overwritten.
    int32_t polling = waiterPolling(job);
    if (!waiterState(w).compare_exchange_strong(polling, WAITER_SIGNALLED)) unlockSem(cb, w->completionSemaphore);
    std::atomic_ref<uint32_t> finished(w->finishedJob);
    uint32_t last = finished.load();
    while (int32_t(job - last) > 0 && !finished.compare_exchange_weak(last, job)) {
    }
}

// Makes the worker's next turn the given job: no waiter polls for it yet.
void prepareTurn(const QuillonCallbackStruct& cb, ThreadedWorker* w, ThreadedWorkerJob job, void* argument)
{
    lockSem(cb, w->statusLock);
    w->status = THREADED_WORKER_RUNNING;
    unlockSem(cb, w->statusLock);
    w->startRecord.worker = w;
    w->startRecord.job = job;
    w->startRecord.argument = argument;
    waiterState(w).store(WAITER_NONE);
}

// Waits for the next job (or the freeing): a thread that has just finished a job polls for a
// while, running the board's jobs offered meanwhile, then sleeps on the go semaphore; a new thread
// sleeps at once, its first job being posted there. A nudge ends the sleep without a job: the
// thread then polls again, for one poll time.
void awaitJob(const QuillonCallbackStruct& cb, ThreadedWorker* w, bool poll)
{
    std::atomic_ref<int32_t> state = handOffState(w);
    for (;;) {
        if (poll) {
            bool board = false;
            const bool found = pollFor(kThreadPollTime, [&] {
                if (state.load() == HAND_OFF_POSTED) return true;
                board = boardOffers(g_boardWord.load(), w);
                return board;
            });
            if (found && board) {
                if (runBoard(w)) continue;  // polls again, for a whole poll time
                return;
            }
            if (found) return;
            int32_t expected = HAND_OFF_POLLING;
            if (!state.compare_exchange_strong(expected, HAND_OFF_SLEEPING)) return;  // posted meanwhile
            // A board opened after the poll's last look found this thread still polling and did not
            // wake it: it is joined from here, unless a start or a nudge has come since.
            int32_t sleeping = HAND_OFF_SLEEPING;
            if (boardOffers(g_boardWord.load(), w) && state.compare_exchange_strong(sleeping, HAND_OFF_POLLING))
                continue;
        }
        lockSem(cb, w->goSemaphore);
        int32_t nudged = HAND_OFF_NUDGED;
        if (!state.compare_exchange_strong(nudged, HAND_OFF_POLLING)) return;  // a job, or the freeing
        poll = true;
    }
}

// Hands the prepared job (or the quit request) to the worker's thread: straight to a polling
// thread or one on the board, through the go semaphore to a sleeping one; a nudged thread has its
// post already.
bool wake(const QuillonCallbackStruct& cb, ThreadedWorker* w)
{
    std::atomic_ref<int32_t> state = handOffState(w);
    int32_t s = state.load();
    for (;;) {
        const bool sleeping = s == HAND_OFF_SLEEPING;
        // A failed exchange reloads the state (the poll may have ended, or a sleeping thread gone
        // back to the board).
        if (!state.compare_exchange_weak(s, HAND_OFF_POSTED)) continue;
        if (!sleeping || unlockSem(cb, w->goSemaphore)) return true;
        state.store(HAND_OFF_SLEEPING);  // not posted: the next start posts again
        return false;
    }
}

// The worker's thread loop: one turn per job until the worker is freed. False when a job threw.
bool gbThreadedWorkerInternalRun(ThreadedWorker* w)
{
    // The starter rewrites the worker's table while this thread sleeps on the go semaphore, so the
    // thread works from its own copy, refreshed once it has been woken.
    QuillonCallbackStruct cb = w->callbacks;
    for (bool poll = false;; poll = true) {
        awaitJob(cb, w, poll);
        cb = w->callbacks;
        if (w->quit) return true;
        const uint32_t job = std::atomic_ref<uint32_t>(w->startedJob).load();
        try {
            const auto t0 = std::chrono::steady_clock::now();
            const Gan_Bool r = w->startRecord.job(w->startRecord.argument);
            w->jobNanoseconds =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
            finishTurn(cb, w, job, r ? THREADED_WORKER_SUCCEEDED : THREADED_WORKER_FAILED, gan_err_trace_detach(),
                       false);
        } catch (...) {
            // The thread ends here; it still completes the turn, so that a waiter, the next start
            // (which makes a new thread) and the freeing do not wait for ever.
            Gan_ErrorTrace* trace = gan_err_trace_detach();
            try {
                finishTurn(cb, w, job, THREADED_WORKER_FAILED, trace, true);
            } catch (...) {
            }
            return false;
        }
    }
}

}  // namespace

extern "C" {

ThreadedWorker* pstctThreadedWorkerForm(ThreadedWorker* worker, const QuillonCallbackStruct* callbacks)
{
    if (!worker) return nullptr;
    std::memset(static_cast<void*>(worker), 0, sizeof *worker);
    worker->threadIdentifier = -1;
    if (!callbacks) {
        gan_err_register_fresh("pstctThreadedWorkerForm", GAN_ERROR_ILLEGAL_ARGUMENT, kFile, __LINE__, "");
        return nullptr;
    }
    const QuillonCallbackStruct& cb = *callbacks;
    VexaSemaphoreHandle* handles[4] = {&worker->goSemaphore, &worker->idleSemaphore, &worker->statusLock,
                                       &worker->completionSemaphore};
    const long counts[4][2] = {{0, 1}, {1, 1}, {1, 1}, {1, 100}};
    for (int i = 0; i < 4; ++i) {
        if (!createSem(cb, handles[i], counts[i][0], counts[i][1])) {
            for (int j = 0; j < i; ++j) destroySem(cb, *handles[j]);
            gan_err_register_fresh("pstctThreadedWorkerForm", GAN_ERROR_HOST_RESOURCE, kFile, __LINE__, "");
            return nullptr;
        }
    }
    worker->callbacks = cb;
    worker->threadIdentifier = -1;
    return worker;
}

Gan_Bool gbThreadedWorkerStart(ThreadedWorker* worker, ThreadedWorkerJob job, void* argument,
                               const QuillonCallbackStruct* callbacks)
{
    if (!worker) return GAN_FALSE;
    lockSem(worker->callbacks, worker->idleSemaphore);  // the previous turn of the thread has ended
    if (callbacks) worker->callbacks = *callbacks;
    const QuillonCallbackStruct& cb = worker->callbacks;

    // A thread that ended after a throwing job is joined and replaced.
    if (worker->threadEnded) {
        if (cb.destroyThread && worker->threadIdentifier >= 0) cb.destroyThread(cb.threadPool, worker->threadIdentifier);
        worker->threadIdentifier = -1;
        worker->threadEnded = 0;
    }
    // A new thread takes its first job from the go semaphore.
    if (worker->threadIdentifier == -1) handOffState(worker).store(HAND_OFF_SLEEPING);

    prepareTurn(cb, worker, job, argument);
    worker->quit = 0;
    std::atomic_ref<uint32_t>(worker->startedJob).fetch_add(1);

    // Every failure below gives the idle semaphore back, or the next start and the freeing would
    // wait for ever.
    if (worker->threadIdentifier == -1) {
        int identifier = -1;
        if (!cb.createThread ||
            !cb.createThread(cb.threadPool, &identifier, gbInit, &worker->startRecord)) {
            unlockSem(cb, worker->idleSemaphore);
            gan_err_register_fresh("gbThreadedWorkerStart", GAN_ERROR_FAILURE, kFile, __LINE__, "");
            return GAN_FALSE;
        }
        worker->threadIdentifier = identifier;
    }
    if (worker->threadIdentifier < 0) {
        unlockSem(cb, worker->idleSemaphore);
        gan_err_register_fresh("gbThreadedWorkerStart", GAN_ERROR_HOST_RESOURCE, kFile, __LINE__, "");
        return GAN_FALSE;
    }
    if (!wake(cb, worker)) {
        unlockSem(cb, worker->idleSemaphore);
        gan_err_register_fresh("gbThreadedWorkerStart", GAN_ERROR_FAILURE, kFile, __LINE__, "");
        return GAN_FALSE;
    }
    return GAN_TRUE;
}

uint32_t uiThreadedWorkerGetStatus(ThreadedWorker* worker, Gan_Bool wait)
{
    if (!worker) return THREADED_WORKER_NO_WORKER;
    const QuillonCallbackStruct& cb = worker->callbacks;
    if (wait && !lockSem(cb, worker->completionSemaphore)) {
        gan_err_register_fresh("uiThreadedWorkerGetStatus", GAN_ERROR_FAILURE, kFile, __LINE__, "");
        return THREADED_WORKER_STATUS_UNREADABLE;
    }
    if (!lockSem(cb, worker->statusLock)) {
        gan_err_register_fresh("uiThreadedWorkerGetStatus", GAN_ERROR_FAILURE, kFile, __LINE__, "");
        return THREADED_WORKER_STATUS_UNREADABLE;
    }
    const uint32_t s = worker->status;
    if (!unlockSem(cb, worker->statusLock)) {
        gan_err_register_fresh("uiThreadedWorkerGetStatus", GAN_ERROR_FAILURE, kFile, __LINE__, "");
        return THREADED_WORKER_STATUS_UNREADABLE;
    }
    return s;
}

Gan_Bool gbThreadedWorkerFree(ThreadedWorker* worker)
{
    if (!worker) return GAN_FALSE;
    const QuillonCallbackStruct& cb = worker->callbacks;
    worker->quit = 1;
    lockSem(cb, worker->idleSemaphore);  // a job in progress ends first
    wake(cb, worker);                     // the thread wakes, sees quit and ends
    if (worker->threadIdentifier >= 0 && cb.destroyThread) cb.destroyThread(cb.threadPool, worker->threadIdentifier);
    worker->threadIdentifier = -1;
    destroySem(cb, worker->goSemaphore);
    destroySem(cb, worker->idleSemaphore);
    destroySem(cb, worker->statusLock);
    destroySem(cb, worker->completionSemaphore);
    if (worker->jobTrace) {
        gan_err_trace_free(worker->jobTrace);
        worker->jobTrace = nullptr;
    }
    return GAN_TRUE;
}

Gan_Bool gbThreadedWorkerRunHere(ThreadedWorker* worker, ThreadedWorkerJob job, void* argument,
                                 const QuillonCallbackStruct* callbacks)
{
    if (!worker || !job) return GAN_FALSE;
    lockSem(worker->callbacks, worker->idleSemaphore);  // the thread's last turn has ended
    if (callbacks) worker->callbacks = *callbacks;
    const QuillonCallbackStruct& cb = worker->callbacks;
    prepareTurn(cb, worker, job, argument);
    const uint32_t number = std::atomic_ref<uint32_t>(worker->startedJob).fetch_add(1) + 1;
    // The job's records travel to the wait as a worker's would; the caller's own stay where they are.
    Gan_ErrorTrace* callerTrace = gan_err_trace_detach();
    uint32_t status = THREADED_WORKER_FAILED;
    const auto t0 = std::chrono::steady_clock::now();
    try {
        status = job(argument) ? THREADED_WORKER_SUCCEEDED : THREADED_WORKER_FAILED;
    } catch (...) {
    }
    worker->jobNanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    Gan_ErrorTrace* jobTrace = gan_err_trace_detach();
    gan_err_trace_attach(callerTrace);
    finishTurn(cb, worker, number, status, jobTrace, false, false);
    return GAN_TRUE;
}

Gan_Bool gbThreadedWorkerPolls(ThreadedWorker* worker)
{
    return worker && worker->threadIdentifier >= 0 && !worker->threadEnded &&
                   handOffState(worker).load() == HAND_OFF_POLLING
               ? GAN_TRUE
               : GAN_FALSE;
}

Gan_Bool gbThreadedWorkerNudge(ThreadedWorker* worker, const QuillonCallbackStruct* callbacks)
{
    if (!worker || !callbacks || worker->threadIdentifier < 0 || worker->threadEnded) return GAN_FALSE;
    int32_t sleeping = HAND_OFF_SLEEPING;
    if (!handOffState(worker).compare_exchange_strong(sleeping, HAND_OFF_NUDGED)) return GAN_FALSE;
    if (unlockSem(*callbacks, worker->goSemaphore)) return GAN_TRUE;
    // Not posted: the thread sleeps on, and the next start posts it as usual.
    int32_t nudged = HAND_OFF_NUDGED;
    handOffState(worker).compare_exchange_strong(nudged, HAND_OFF_SLEEPING);
    return GAN_FALSE;
}

Gan_Bool gbThreadedWorkerPollFinished(ThreadedWorker* worker)
{
    if (!worker) return GAN_FALSE;
    const uint32_t job = std::atomic_ref<uint32_t>(worker->startedJob).load();
    const std::atomic_ref<uint32_t> finished(worker->finishedJob);
    std::atomic_ref<int32_t> state = waiterState(worker);
    state.store(waiterPolling(job));
    pollFor(kWaiterPollTime, [&] { return state.load() == WAITER_SIGNALLED || finished.load() == job; });
    // Unless the thread signalled this wait, it gives (or has given) the completion semaphore.
    int32_t polling = waiterPolling(job);
    if (state.compare_exchange_strong(polling, WAITER_NONE)) return GAN_FALSE;
    state.store(WAITER_NONE);
    return GAN_TRUE;
}

Gan_Bool gbThreadedWorkerBoardOpen(ThreadedWorkerBoardJob job, void* argument, unsigned places)
{
    if (!job || places == 0 || places > 0xFFFF) return GAN_FALSE;
    bool held = false;
    if (!g_boardHeld.compare_exchange_strong(held, true)) return GAN_FALSE;
    g_boardJob.store(job);
    g_boardArgument.store(argument);
    g_boardFinished.store(0);
    const uint64_t number = (g_boardWord.load() >> kBoardNumberShift) + 1;
    g_boardWord.store((number << kBoardNumberShift) | kBoardOpen | (uint64_t(places) << kBoardPlacesShift));
    return GAN_TRUE;
}

unsigned uiThreadedWorkerBoardClose(void)
{
    const uint32_t joined = uint32_t(g_boardWord.fetch_and(~kBoardOpen) & kBoardJoinedMask);
    // The joined threads are running their jobs: poll for their ends, then sleep on the count.
    pollFor(kWaiterPollTime, [&] { return g_boardFinished.load() == joined; });
    for (uint32_t n; (n = g_boardFinished.load()) != joined;) g_boardFinished.wait(n);
    g_boardHeld.store(false);
    return joined;
}

Gan_Bool gbThreadedWorkerOnBoard(ThreadedWorker* worker)
{
    return worker && handOffState(worker).load() == HAND_OFF_BOARD ? GAN_TRUE : GAN_FALSE;
}

unsigned gbInit(void* startRecord)
{
    auto* record = static_cast<ThreadedWorkerStartRecord*>(startRecord);
    if (!record || !record->worker) return 0xFFFFFFFFu;
    if (gbThreadedWorkerInternalRun(record->worker)) return 0;
    gan_err_register("gbInit", GAN_ERROR_FAILURE, kFile, __LINE__, "");
    gan_err_flush_trace();  // nobody reads a dying thread's trace
    return 0xFFFFFFFFu;
}

}  // extern "C"
