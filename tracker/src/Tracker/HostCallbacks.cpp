// The adapters over the caller's thread and semaphore functions, and the core's callback table.
#include <algorithm>
#include <map>
#include <mutex>

#include "Tracker/ConcreteTracker.h"
#include "Tracker/HostCallbacks.h"

namespace Vexa {

namespace {

// ---- adapters over the caller's table ----

class ThreadPoolImpl final : public ThreadPool {
public:
    // Keeps the pointer and reads the table anew at each call, so the caller's functions are not
    // copied here.
    explicit ThreadPoolImpl(const VexaThreadingCallbacks* table) : m_table(table) {}
    bool executeThreaded(VexaThreadHandle* handle, VexaThreadFunction function, void* argument) override
    {
        return m_table->executeThreaded(handle, function, argument);
    }
    bool destroyThread(VexaThreadHandle handle) override { return m_table->destroyThread(handle); }
    unsigned numThreadsToUse() const override { return m_table->numThreadsToUse(); }

private:
    const VexaThreadingCallbacks* m_table;
};

// The semaphore counterpart of the thread adapter: results and handles pass through unchanged,
// with no bookkeeping of its own.
class SemaphorePoolImpl final : public SemaphorePool {
public:
    explicit SemaphorePoolImpl(const VexaThreadingCallbacks* table) : m_table(table) {}
    bool createSemaphore(VexaSemaphoreHandle* handle, long initialCount, long maximumCount) override
    {
        return m_table->createSemaphore(handle, initialCount, maximumCount);
    }
    bool lockSemaphore(VexaSemaphoreHandle handle) override { return m_table->lockSemaphore(handle); }
    bool unlockSemaphore(VexaSemaphoreHandle handle) override { return m_table->unlockSemaphore(handle); }
    bool destroySemaphore(VexaSemaphoreHandle handle) override { return m_table->destroySemaphore(handle); }

private:
    const VexaThreadingCallbacks* m_table;
};

// ---- forwarders of the core's table ----

void forwardProgress(void* reporter, unsigned percent)
{
    // The cast is valid because the table builder stores a StatusReporter pointer; storing a
    // derived type's pointer directly could give a wrong address. Without a reporter, progress is
    // dropped.
    if (reporter) static_cast<StatusReporter*>(reporter)->reportProgress(percent);
}

Gan_Bool forwardIsCancelled(void* reporter)
{
    // The conditional binds last, so a null reporter reads as not cancelled.
    return reporter && static_cast<StatusReporter*>(reporter)->isCancelled() ? GAN_TRUE : GAN_FALSE;
}

Gan_Bool forwardCreateSemaphore(void* pool, VexaSemaphoreHandle* handle, long initialCount, long maximumCount)
{
    // A null pool gives the same GAN_FALSE as a refused creation, so the core cannot tell the two
    // apart. The other semaphore forwarders follow the same rule.
    return pool && static_cast<SemaphorePool*>(pool)->createSemaphore(handle, initialCount, maximumCount)
               ? GAN_TRUE
               : GAN_FALSE;
}

Gan_Bool forwardLockSemaphore(void* pool, VexaSemaphoreHandle handle)
{
    return pool && static_cast<SemaphorePool*>(pool)->lockSemaphore(handle) ? GAN_TRUE : GAN_FALSE;
}

Gan_Bool forwardUnlockSemaphore(void* pool, VexaSemaphoreHandle handle)
{
    return pool && static_cast<SemaphorePool*>(pool)->unlockSemaphore(handle) ? GAN_TRUE : GAN_FALSE;
}

Gan_Bool forwardDestroySemaphore(void* pool, VexaSemaphoreHandle handle)
{
    return pool && static_cast<SemaphorePool*>(pool)->destroySemaphore(handle) ? GAN_TRUE : GAN_FALSE;
}

// The core splits work by this count and divides by it, so a caller's 0 counts as one thread.
unsigned forwardNumThreads(void* pool)
{
    // No pool gives 0, which differs from a live pool reporting 0: that one is raised to 1.
    if (!pool) return 0;
    return std::max(1u, static_cast<ThreadPool*>(pool)->numThreadsToUse());
}

// ---- thread identifiers ----

std::mutex g_identifierMutex;
// The core knows threads by int while the caller's table deals in handles, and this map
// translates. It is shared by all pools in the process and guarded by the mutex above.
std::map<int, VexaThreadHandle> g_threadHandles;
// Counts upward only: destroying a thread does not free its number, so a stale identifier does not
// name a newer thread.
int g_nextIdentifier = 0;

}  // namespace

Gan_Bool quillonCreateThread(void* threadPool, int* identifier, VexaThreadFunction function, void* argument)
{
    if (!threadPool || !identifier || !function) return GAN_FALSE;
    VexaThreadHandle handle = nullptr;
    // The thread starts before its identifier exists, so its function must not expect *identifier
    // to be set yet. On failure nothing is recorded and *identifier keeps its old value.
    if (!static_cast<ThreadPool*>(threadPool)->executeThreaded(&handle, function, argument)) return GAN_FALSE;
    // Locked only after the start, so a pool that runs the function inside this call can create
    // further threads without blocking on this mutex.
    std::lock_guard<std::mutex> lock(g_identifierMutex);
    const int id = g_nextIdentifier++;
    *identifier = id;
    g_threadHandles[id] = handle;
    return GAN_TRUE;
}

Gan_Bool quillonDestroyThread(void* threadPool, int identifier)
{
    if (!threadPool) return GAN_FALSE;
    std::lock_guard<std::mutex> lock(g_identifierMutex);
    auto it = g_threadHandles.find(identifier);
    // Unknown identifiers and ones already destroyed end here, so a second destroy of the same
    // thread returns GAN_FALSE.
    if (it == g_threadHandles.end()) return GAN_FALSE;
    if (!static_cast<ThreadPool*>(threadPool)->destroyThread(it->second)) return GAN_FALSE;
    // Erased only after the pool agreed, so a failed destroy keeps the handle and can be tried
    // again.
    g_threadHandles.erase(it);
    return GAN_TRUE;
}

QuillonCallbackStruct buildQuillonCallbackStruct(StatusReporter* reporter, ThreadPool* threadPool,
                                                 SemaphorePool* semaphorePool)
{
    // Value initialisation zeroes any field not assigned below.
    QuillonCallbackStruct cb{};
    cb.reporter = reporter;
    cb.progress = forwardProgress;
    cb.isCancelled = forwardIsCancelled;
    cb.correlate = nullptr;
    cb.reserved = nullptr;
    cb.createThread = quillonCreateThread;
    cb.destroyThread = quillonDestroyThread;
    cb.threadPool = threadPool;
    cb.createSemaphore = forwardCreateSemaphore;
    cb.lockSemaphore = forwardLockSemaphore;
    cb.unlockSemaphore = forwardUnlockSemaphore;
    cb.destroySemaphore = forwardDestroySemaphore;
    cb.semaphorePool = semaphorePool;
    cb.numThreads = forwardNumThreads;
    // The same pool goes in twice because the thread count callback receives its own context
    // pointer.
    cb.numThreadsPool = threadPool;
    return cb;
}

Pools makeCallbackPools(const VexaThreadingCallbacks* callbacks)
{
    // Both adapters share one table. The order matters: ConcreteTracker::init takes first as the
    // thread pool and second as the semaphore pool.
    return Pools(std::make_shared<ThreadPoolImpl>(callbacks), std::make_shared<SemaphorePoolImpl>(callbacks));
}

}  // namespace Vexa
