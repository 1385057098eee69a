/*
 * Runs threads and counting semaphores on POSIX and offers them to callers as a table of function
 * pointers. The pool methods do the work, and the table entries each build a temporary pool object
 * to reach one, which works because these methods keep nothing in the object: the handle alone
 * carries the thread or semaphore. A started thread is ended with one destroyThread call, which
 * waits for it, and a semaphore with destroySemaphore.
 */
#include "videoanalysis/TrackerSupport_PThread.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>

namespace {

struct ThreadStart {
  VexaThreadFunction function;
  void* argument;
};

void* springboard(void* p) {
  ThreadStart* start = static_cast<ThreadStart*>(p);
  start->function(start->argument);
  delete start;
  return nullptr;
}

std::atomic<unsigned long long> semaphoreSerial{0};

}  // namespace

namespace Vexa {

bool ThreadPoolImpl::executeThreaded(VexaThreadHandle* handle, VexaThreadFunction function, void* argument) {
  if (handle == nullptr || function == nullptr) return false;
  // On the heap because the new thread may read it after this call has returned. Once
  // pthread_create succeeds, springboard owns and deletes it; until then this method does.
  ThreadStart* start = new (std::nothrow) ThreadStart{function, argument};
  if (start == nullptr) return false;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, springboard, start) != 0) {
    delete start;
    return false;
  }
  static_assert(sizeof(pthread_t) <= sizeof(VexaThreadHandle), "a thread identifier fits the handle");
  *handle = reinterpret_cast<VexaThreadHandle>(thread);
  return true;
}

bool ThreadPoolImpl::destroyThread(VexaThreadHandle handle) {
  return pthread_join(reinterpret_cast<pthread_t>(handle), nullptr) == 0;
}

unsigned ThreadPoolImpl::numThreadsToUse() const {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? unsigned(n) : 1u;
}

bool SemaphorePoolImpl::createSemaphore(VexaSemaphoreHandle* handle, long initialCount, long maximumCount) {
  if (handle == nullptr || initialCount < 0 || maximumCount < 0) return false;
  // The clock alone repeats between threads and quick calls; the serial never does in one process.
  char name[48];
  // Process 0x1234 at clock 0xff with serial 3 gives "/1234ff.3". Even with the clock and serial
  // at 16 hex digits each, the name fits the buffer.
  std::snprintf(name, sizeof name, "/%llX%llx.%llx", static_cast<unsigned long long>(getpid()),
                static_cast<unsigned long long>(std::clock()), semaphoreSerial.fetch_add(1));
  // O_EXCL makes a name that already exists fail here instead of quietly sharing another
  // semaphore.
  sem_t* semaphore = sem_open(name, O_CREAT | O_EXCL, 0700, static_cast<unsigned>(initialCount));
  if (semaphore == SEM_FAILED) return false;
  sem_unlink(name);  // the open semaphore stays usable; its name must not outlive the process
  *handle = reinterpret_cast<VexaSemaphoreHandle>(semaphore);
  return true;
}

bool SemaphorePoolImpl::lockSemaphore(VexaSemaphoreHandle handle) {
  if (handle == nullptr) return false;
  // A signal handler can interrupt the wait without the count having been taken, so EINTR waits
  // again and other errors give up.
  while (sem_wait(reinterpret_cast<sem_t*>(handle)) != 0)
    if (errno != EINTR) return false;
  return true;
}

bool SemaphorePoolImpl::unlockSemaphore(VexaSemaphoreHandle handle) {
  return handle != nullptr && sem_post(reinterpret_cast<sem_t*>(handle)) == 0;
}

bool SemaphorePoolImpl::destroySemaphore(VexaSemaphoreHandle* handle) {
  if (handle == nullptr || *handle == nullptr) return false;
  if (sem_close(reinterpret_cast<sem_t*>(*handle)) == 0) {
    *handle = nullptr;
    return true;
  }
  // EINVAL means the handle was no open semaphore, so the caller's value is left as it was; after
  // other failures it is cleared to prevent a second close.
  if (errno != EINVAL) *handle = nullptr;
  return false;
}

// Clears only its own copy of the handle; the caller must drop theirs.
bool SemaphorePoolImpl::destroySemaphore(VexaSemaphoreHandle handle) { return destroySemaphore(&handle); }

}  // namespace Vexa

namespace {

bool execute(VexaThreadHandle* handle, VexaThreadFunction function, void* argument) {
  return Vexa::ThreadPoolImpl().executeThreaded(handle, function, argument);
}
bool join(VexaThreadHandle handle) { return Vexa::ThreadPoolImpl().destroyThread(handle); }
unsigned numThreads() { return Vexa::ThreadPoolImpl().numThreadsToUse(); }
bool createSemaphore(VexaSemaphoreHandle* handle, long initialCount, long maximumCount) {
  return Vexa::SemaphorePoolImpl().createSemaphore(handle, initialCount, maximumCount);
}
bool lockSemaphore(VexaSemaphoreHandle handle) { return Vexa::SemaphorePoolImpl().lockSemaphore(handle); }
bool unlockSemaphore(VexaSemaphoreHandle handle) { return Vexa::SemaphorePoolImpl().unlockSemaphore(handle); }
bool destroySemaphore(VexaSemaphoreHandle handle) { return Vexa::SemaphorePoolImpl().destroySemaphore(handle); }

const VexaThreadingCallbacks kCallbacks{execute,       join,           numThreads,      createSemaphore,
                                        lockSemaphore, unlockSemaphore, destroySemaphore};

}  // namespace

const VexaThreadingCallbacks* trackerThreadingCallbacks() { return &kCallbacks; }
