// The caller's thread and semaphore functions, and the pool and status interfaces the library builds
// over them. Free of image types, so the worker pool and its users can include it alone.
#pragma once

#include <memory>
#include <utility>

struct VexaThreadHandleTag;
struct VexaSemaphoreHandleTag;
typedef VexaThreadHandleTag* VexaThreadHandle;
typedef VexaSemaphoreHandleTag* VexaSemaphoreHandle;
typedef unsigned (*VexaThreadFunction)(void* argument);

// The caller's thread and semaphore functions. The library keeps the table by address from
// vexaInitTracker until vexaReleaseTracker returns, so it must stay valid for that long. The
// functions are called from the library's worker threads as well as from the calling thread.
struct VexaThreadingCallbacks {
    // Start a thread running function(argument), store its handle; true when started.
    bool (*executeThreaded)(VexaThreadHandle* handle, VexaThreadFunction function, void* argument);
    // Wait for the thread to end and release it.
    bool (*destroyThread)(VexaThreadHandle handle);
    // Number of worker threads the library may run at once.
    unsigned (*numThreadsToUse)();
    // Counting semaphore with the given initial and maximum count.
    bool (*createSemaphore)(VexaSemaphoreHandle* handle, long initialCount, long maximumCount);
    bool (*lockSemaphore)(VexaSemaphoreHandle handle);    // wait (decrement)
    bool (*unlockSemaphore)(VexaSemaphoreHandle handle);  // signal (increment)
    bool (*destroySemaphore)(VexaSemaphoreHandle handle);
};

namespace Vexa {

class ThreadPool {
public:
    virtual bool executeThreaded(VexaThreadHandle* handle, VexaThreadFunction function, void* argument) = 0;
    virtual bool destroyThread(VexaThreadHandle handle) = 0;
    virtual unsigned numThreadsToUse() const = 0;
    virtual ~ThreadPool() = default;
};

class SemaphorePool {
public:
    virtual bool createSemaphore(VexaSemaphoreHandle* handle, long initialCount, long maximumCount) = 0;
    virtual bool lockSemaphore(VexaSemaphoreHandle handle) = 0;
    virtual bool unlockSemaphore(VexaSemaphoreHandle handle) = 0;
    virtual bool destroySemaphore(VexaSemaphoreHandle handle) = 0;
    virtual ~SemaphorePool() = default;
};

class StatusReporter {
public:
    virtual void reportProgress(unsigned percent) = 0;
    virtual bool isCancelled() = 0;
    virtual ~StatusReporter() = default;
};

using ThreadPoolPtr = std::shared_ptr<ThreadPool>;
using SemaphorePoolPtr = std::shared_ptr<SemaphorePool>;
using Pools = std::pair<ThreadPoolPtr, SemaphorePoolPtr>;

}  // namespace Vexa
