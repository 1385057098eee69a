// The flat table through which the processor core reaches the caller's progress, cancel, thread and
// semaphore functions. Built afresh on the stack of each processor track call and handed by address to
// every core function of that call; the worker pool copies it into each worker.
#pragma once

#include <gandalf/gan_base.h>

#include <vexacore/VexaCallbacks.h>

extern "C" {

typedef void (*QuillonProgressFunction)(void* reporter, unsigned percent);
typedef Gan_Bool (*QuillonCancelFunction)(void* reporter);
// Replaces the core's own two-dimensional correlation when set; the core casts it back to the
// correlation driver's signature.
typedef void (*QuillonCorrelateFunction)(void);
typedef Gan_Bool (*QuillonCreateThreadFunction)(void* threadPool, int* identifier, VexaThreadFunction function,
                                                void* argument);
typedef Gan_Bool (*QuillonDestroyThreadFunction)(void* threadPool, int identifier);
typedef Gan_Bool (*QuillonCreateSemaphoreFunction)(void* semaphorePool, VexaSemaphoreHandle* handle,
                                                   long initialCount, long maximumCount);
typedef Gan_Bool (*QuillonSemaphoreFunction)(void* semaphorePool, VexaSemaphoreHandle handle);
typedef unsigned (*QuillonNumThreadsFunction)(void* threadPool);

// Fifteen pointer-sized entries; each function takes its context entry as first argument.
struct QuillonCallbackStruct {
    void* reporter;                                   // Vexa::StatusReporter*, or null
    QuillonProgressFunction progress;                 // context: reporter
    QuillonCancelFunction isCancelled;                // context: reporter
    QuillonCorrelateFunction correlate;               // null on the library's own road
    void* reserved;
    QuillonCreateThreadFunction createThread;         // context: threadPool
    QuillonDestroyThreadFunction destroyThread;       // context: threadPool
    void* threadPool;                                 // Vexa::ThreadPool*
    QuillonCreateSemaphoreFunction createSemaphore;   // context: semaphorePool
    QuillonSemaphoreFunction lockSemaphore;
    QuillonSemaphoreFunction unlockSemaphore;
    QuillonSemaphoreFunction destroySemaphore;
    void* semaphorePool;                              // Vexa::SemaphorePool*
    QuillonNumThreadsFunction numThreads;             // context: numThreadsPool; at least 1 for a pool
    void* numThreadsPool;                             // Vexa::ThreadPool*
};

}  // extern "C"

static_assert(sizeof(QuillonCallbackStruct) == 15 * sizeof(void*), "fifteen pointer-sized entries");
