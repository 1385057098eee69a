#include "common/threaded_worker.h"

#include <cstring>

namespace {

const char kFile[] = "common/threaded_worker";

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

// Records a finished turn's outcome, then releases its waiter and the next start.
void finishTurn(const QuillonCallbackStruct& cb, ThreadedWorker* w, uint32_t status, Gan_ErrorTrace* trace,
                bool threadEnds)
{
    lockSem(cb, w->statusLock);
    w->status = status;
    w->jobTrace = trace;
    if (threadEnds) w->threadEnded = 1;
    unlockSem(cb, w->statusLock);
    unlockSem(cb, w->completionSemaphore);
    unlockSem(cb, w->idleSemaphore);
}

// The worker's thread loop: one turn per job until the worker is freed. False when a job threw.
bool gbThreadedWorkerInternalRun(ThreadedWorker* w)
{
    // The starter rewrites the worker's table while this thread sleeps on the go semaphore, so the
    // thread works from its own copy, refreshed once it has been woken.
    QuillonCallbackStruct cb = w->callbacks;
    for (;;) {
        lockSem(cb, w->goSemaphore);
        cb = w->callbacks;
        if (w->quit) return true;
        try {
            const Gan_Bool r = w->startRecord.job(w->startRecord.argument);
            finishTurn(cb, w, r ? THREADED_WORKER_SUCCEEDED : THREADED_WORKER_FAILED, gan_err_trace_detach(), false);
        } catch (...) {
            // The thread ends here; it still completes the turn, so that a waiter, the next start
            // (which makes a new thread) and the freeing do not wait for ever.
            Gan_ErrorTrace* trace = gan_err_trace_detach();
            try {
                finishTurn(cb, w, THREADED_WORKER_FAILED, trace, true);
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

    lockSem(cb, worker->statusLock);
    worker->status = THREADED_WORKER_RUNNING;
    unlockSem(cb, worker->statusLock);
    worker->quit = 0;
    worker->startRecord.worker = worker;
    worker->startRecord.job = job;
    worker->startRecord.argument = argument;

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
    if (!unlockSem(cb, worker->goSemaphore)) {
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
    unlockSem(cb, worker->goSemaphore);  // the thread wakes, sees quit and ends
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
