/*
 * Gives the library under test real POSIX threads and unnamed semaphores through a table of free
 * functions. A handle is the address of a heap object made by the create function and deleted by
 * the matching destroy function, so it is dead after a successful destroy. Process-wide atomic
 * counters record successful creations and destructions and hold the failure budgets that the
 * create functions use up. PosixHost builds the core's callback struct on top of this table and
 * empties the worker pool when it ends.
 */
#include "posix_callbacks.h"

#include <pthread.h>
#include <semaphore.h>

#include <cerrno>
#include <new>

#include "common/tworker_pool.h"

namespace vexatest {
namespace {

// Lives on the heap because the new thread reads it after executeThreaded has returned.
struct PosixThread {
    pthread_t thread;
    VexaThreadFunction function;
    void* argument;
};

struct PosixSemaphore {
    sem_t semaphore;
};

void* threadMain(void* p)
{
    auto* t = static_cast<PosixThread*>(p);
    t->function(t->argument);
    return nullptr;
}

// Uses up one unit of a failure budget and tells whether the call may succeed. A budget of 2
// allows two calls and refuses the third; a negative budget is unlimited.
bool takeOne(std::atomic<int>& budget)
{
    int b = budget.load();
    while (b >= 0) {
        if (b == 0) return false;
        // On failure the exchange reloads b, so the loop judges the fresh value and two threads
        // cannot both take the last unit.
        if (budget.compare_exchange_weak(b, b - 1)) return true;
    }
    return true;
}

bool executeThreaded(VexaThreadHandle* handle, VexaThreadFunction function, void* argument)
{
    // The budget is tested last, so calls with bad arguments do not use it up.
    if (!handle || !function || !takeOne(posixCounters().threadCreationsBeforeFailure)) return false;
    auto* t = new (std::nothrow) PosixThread{pthread_t(), function, argument};
    if (!t) return false;
    if (pthread_create(&t->thread, nullptr, threadMain, t) != 0) {
        delete t;
        return false;
    }
    ++posixCounters().threadsCreated;
    *handle = reinterpret_cast<VexaThreadHandle>(t);
    return true;
}

bool destroyThread(VexaThreadHandle handle)
{
    auto* t = reinterpret_cast<PosixThread*>(handle);
    // The join comes before the delete because the thread may still be reading t. If it fails, the
    // object is kept and not counted.
    if (!t || pthread_join(t->thread, nullptr) != 0) return false;
    delete t;
    ++posixCounters().threadsDestroyed;
    return true;
}

unsigned numThreadsToUse()
{
    return posixCounters().threadCount.load();
}

bool createSemaphore(VexaSemaphoreHandle* handle, long initialCount, long maximumCount)
{
    if (!handle || initialCount < 0 || initialCount > maximumCount ||
        !takeOne(posixCounters().semaphoreCreationsBeforeFailure))
        return false;
    auto* s = new (std::nothrow) PosixSemaphore;
    if (!s) return false;
    if (sem_init(&s->semaphore, 0, static_cast<unsigned>(initialCount)) != 0) {
        delete s;
        return false;
    }
    ++posixCounters().semaphoresCreated;
    *handle = reinterpret_cast<VexaSemaphoreHandle>(s);
    return true;
}

bool lockSemaphore(VexaSemaphoreHandle handle)
{
    auto* s = reinterpret_cast<PosixSemaphore*>(handle);
    if (!s) return false;
    int r;
    do {
        r = sem_wait(&s->semaphore);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

bool unlockSemaphore(VexaSemaphoreHandle handle)
{
    auto* s = reinterpret_cast<PosixSemaphore*>(handle);
    return s && sem_post(&s->semaphore) == 0;
}

bool destroySemaphore(VexaSemaphoreHandle handle)
{
    auto* s = reinterpret_cast<PosixSemaphore*>(handle);
    if (!s) return false;
    // No thread may still be waiting here, since destroying a semaphore with waiters is undefined.
    sem_destroy(&s->semaphore);
    delete s;
    ++posixCounters().semaphoresDestroyed;
    return true;
}

const VexaThreadingCallbacks kTable = {executeThreaded, destroyThread,   numThreadsToUse, createSemaphore,
                                       lockSemaphore,   unlockSemaphore, destroySemaphore};

}  // namespace

void PosixCallbackCounters::reset()
{
    threadsCreated = 0;
    threadsDestroyed = 0;
    semaphoresCreated = 0;
    semaphoresDestroyed = 0;
    threadCount = 4;
    // A value of -1 switches failure injection off.
    threadCreationsBeforeFailure = -1;
    semaphoreCreationsBeforeFailure = -1;
}

PosixCallbackCounters& posixCounters()
{
    static PosixCallbackCounters counters;
    return counters;
}

const VexaThreadingCallbacks* posixCallbacks()
{
    return &kTable;
}

PosixHost::PosixHost(Vexa::StatusReporter* reporter)
    : m_pools(Vexa::makeCallbackPools(posixCallbacks())),
      m_callbacks(Vexa::buildQuillonCallbackStruct(reporter, m_pools.first.get(), m_pools.second.get()))
{
}

// The pool's workers hold this host's pools, so they are emptied with it.
PosixHost::~PosixHost()
{
    // Runs before the members are destroyed, so the pools still exist while the workers let go of
    // them.
    vThreadedWorkerPoolFree();
}

}  // namespace vexatest
