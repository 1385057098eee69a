// One worker of the core's pool: a thread and four semaphores, all made through the caller's functions
// in the track call's QuillonCallbackStruct. The thread is made at the first job and then sleeps on the
// go semaphore between jobs.
#pragma once

#include <cstdint>

#include <gandalf/gan_err.h>

#include "common/QuillonCallbackStruct.h"

extern "C" {

// A job: one untyped argument, true on success.
typedef Gan_Bool (*ThreadedWorkerJob)(void* argument);

struct ThreadedWorker;

struct ThreadedWorkerStartRecord {
    ThreadedWorker* worker;
    ThreadedWorkerJob job;
    void* argument;
};

// Job status values.
enum : uint32_t {
    THREADED_WORKER_RUNNING = 0,
    THREADED_WORKER_SUCCEEDED = 100,
    THREADED_WORKER_FAILED = 101,          // the job returned false or threw
    THREADED_WORKER_STATUS_UNREADABLE = 102,
    THREADED_WORKER_NO_WORKER = 0xFFFFFFFFu
};

struct ThreadedWorker {
    VexaSemaphoreHandle goSemaphore;          // (0, 1): one release per job, and one at freeing
    VexaSemaphoreHandle idleSemaphore;        // (1, 1): held from a start until the job's turn ends
    VexaSemaphoreHandle statusLock;           // (1, 1): guards status
    VexaSemaphoreHandle completionSemaphore;  // (1, 100): released after every job
    int32_t threadIdentifier;                 // -1 while the worker has no thread
    uint32_t status;
    int32_t quit;
    int32_t threadEnded;                      // set by a thread that left its loop after a job threw
    QuillonCallbackStruct callbacks;          // copy: the caller's table lives for one track call only
    ThreadedWorkerStartRecord startRecord;
    // The error records of the last job, moved from the worker's thread to the waiting thread.
    Gan_ErrorTrace* jobTrace;
    // Hand-off without the semaphores while the thread polls for its next job or the waiter for the
    // end of one (both only briefly; accessed atomically): the thread's state (sleeping, polling,
    // job posted), the number of the job last started and of the job last finished.
    int32_t handOffState;
    uint32_t startedJob;
    uint32_t finishedJob;
    int32_t waiterState;  // whether the waiter of the current job polls for its end (and for which job),
                          // or was told of it
    // How long the last job ran, in nanoseconds; read by its waiter.
    int64_t jobNanoseconds;
    // The worker's place on the board (see below), 0 for none; set before its thread is made.
    uint32_t boardPlace;
    uint32_t boardSeen;  // the thread's own: the last board it joined
};

typedef ThreadedWorker* ThreadedWorkerHandle;

ThreadedWorker* pstctThreadedWorkerForm(ThreadedWorker* worker, const QuillonCallbackStruct* callbacks);
Gan_Bool gbThreadedWorkerStart(ThreadedWorker* worker, ThreadedWorkerJob job, void* argument,
                               const QuillonCallbackStruct* callbacks);
// With wait set, first waits on the completion semaphore. 0xFFFFFFFF for a null worker, 102 when a
// semaphore operation fails.
uint32_t uiThreadedWorkerGetStatus(ThreadedWorker* worker, Gan_Bool wait);
Gan_Bool gbThreadedWorkerFree(ThreadedWorker* worker);
// The thread routine handed to createThread; its argument is the worker's start record.
unsigned gbInit(void* startRecord);
// Runs the job on the calling thread as the worker's next turn, leaving its outcome and error
// records for the wait exactly as the worker's own thread would; the thread is not woken. False
// only when the turn could not be begun.
Gan_Bool gbThreadedWorkerRunHere(ThreadedWorker* worker, ThreadedWorkerJob job, void* argument,
                                 const QuillonCallbackStruct* callbacks);
// True when the worker has a thread that is polling for its next job, which a start then reaches
// without waking it (a hint: the thread may go to sleep at any moment).
Gan_Bool gbThreadedWorkerPolls(ThreadedWorker* worker);
// Wakes the worker's sleeping thread without a job, so that it polls for its next one for a poll
// time and then sleeps again; the caller does not wait for it. Only for a free worker (no turn
// begun and not waited for), and never at the same time as a start or the freeing of the worker.
// True when the thread was sleeping and has been posted; false otherwise (none, already polling).
Gan_Bool gbThreadedWorkerNudge(ThreadedWorker* worker, const QuillonCallbackStruct* callbacks);
// Polls for a short while for the end of the worker's last started job, so that a waiter for a
// short job need not sleep on the completion semaphore and be woken. True when the job's thread
// told this poll of the job's end, which then takes the place of the completion semaphore: the
// caller reads the status without waiting. False when the caller must wait on the semaphore
// (uiThreadedWorkerGetStatus with wait set) as usual, the job having ended or not.
Gan_Bool gbThreadedWorkerPollFinished(ThreadedWorker* worker);

// The board: one batch at a time offered to every polling thread at once through one atomic word,
// without a post or a lock per thread. A thread whose place is 1..places joins while the board is
// open, runs job(argument, place) once and polls on. The job must not throw. A joined thread is no
// free worker for a start (gbThreadedWorkerOnBoard) until it has run the job; a start posted to it
// meanwhile is taken after. False when another batch holds the board, or places is 0 or too many.
typedef void (*ThreadedWorkerBoardJob)(void* argument, unsigned place);
Gan_Bool gbThreadedWorkerBoardOpen(ThreadedWorkerBoardJob job, void* argument, unsigned places);
// Closes the open board and returns when every thread that joined has run its job: their number.
unsigned uiThreadedWorkerBoardClose(void);
// True while the worker's thread runs a board job.
Gan_Bool gbThreadedWorkerOnBoard(ThreadedWorker* worker);

}  // extern "C"
