// The process-wide pool of workers on which the processor core runs its parallel jobs.
//
// Protocol: ask the table's numThreads entry (with numThreadsPool) how many pieces to make, start one
// job per piece with pThreadedWorkerPoolStart, then wait for every started job exactly once with
// gbThreadedWorkerPoolWaitUntilCompleted (the wait frees the worker for reuse). A job's argument must
// stay valid until its wait returns; jobs may run in any order, at the same time or one after the
// other, so a job never waits for another. A job function whose recent runs were shorter than a
// hand-off runs on the calling thread within its start (emptying the pool forgets the durations).
#pragma once

#include "common/threaded_worker.h"

extern "C" {

// Runs job(argument) on a free or new worker; null when no job was started (trace record pushed).
ThreadedWorkerHandle pThreadedWorkerPoolStart(ThreadedWorkerJob job, void* argument,
                                              const QuillonCallbackStruct* callbacks);
// Blocks until the job has ended and frees its worker; true when the job returned true.
Gan_Bool gbThreadedWorkerPoolWaitUntilCompleted(ThreadedWorkerHandle handle);
// Outcomes of a batch.
enum : int {
    THREADED_WORKER_BATCH_DONE = 0,          // every job ran and returned true
    THREADED_WORKER_BATCH_START_FAILED = 1,  // a job could not be started (trace record pushed)
    THREADED_WORKER_BATCH_JOB_FAILED = 2     // a job returned false or threw on a worker
};
// Runs job(arguments[i]) for every i < count and returns when all have ended. The calling thread
// runs one job itself and hands the others to workers (once they have threads, to all of them at
// once through the board, the sleeping ones being woken for it), unless there is one job, no table, or one
// thread, or the function's recent jobs were shorter than handing them off would cost the caller
// (a wake-up when a worker sleeps; much less when all poll): it then runs the jobs itself while
// they stay that short. workPerJob, when above zero, is the caller's estimate of each job's work
// (rows, observations: any unit, the same for every call of the function), by which the duration
// of the next jobs is foreseen; jobs must then be of about equal work. Every job started is waited
// for; after a failure on the calling thread the jobs not yet begun are not run.
int iThreadedWorkerPoolRunBatch(ThreadedWorkerJob job, void* const* arguments, unsigned count,
                                const QuillonCallbackStruct* callbacks, double workPerJob);
// Before a stretch of batches after an idle spell (a track's start): wakes the sleeping threads of
// the free workers that the table's next batches take, so that they poll for their jobs by the time
// the first batch comes, and sleep again a poll time after when none does. Returns at once; runs
// no job and changes no outcome. Nothing with one thread or no table.
void vThreadedWorkerPoolWake(const QuillonCallbackStruct* callbacks);
// Stops every worker, destroys its thread and semaphores and releases all worker memory.
void vThreadedWorkerPoolFree(void);

// True when the table is given and its isCancelled entry answers non-zero.
Gan_Bool bCancelRequested(const QuillonCallbackStruct* callbacks);
// Frees the heap block (malloc) *pointer addresses and nulls the pointer.
void vFreeAndNull(void** pointer);

// Observation of the pool for tests and diagnostics: slot count, formed workers, busy slots, and
// the workers whose threads poll for their next job, with one bit per slot for the first 64 (a
// snapshot: a poll may end at any moment).
struct ThreadedWorkerPoolState {
    unsigned length;
    unsigned formedCount;
    unsigned busyCount;
    unsigned pollingCount;
    uint64_t pollingSlots;
};
ThreadedWorkerPoolState stThreadedWorkerPoolState(void);

}  // extern "C"

// Typed convenience over vFreeAndNull.
template <typename T>
inline void vFreeAndNullT(T** pointer)
{
    vFreeAndNull(reinterpret_cast<void**>(pointer));
}
