// The plug-in's side of the tracker library's threading contract: POSIX threads and POSIX named
// semaphores behind the library's pool interfaces, and the table of seven callbacks handed to
// vexaInitTracker. The pool classes are stateless; every callback makes one on the stack.
//
// Semaphore names are "/" + the process identifier and a per-process counter mixed with the
// processor clock, so two creations never ask for the same name; the name is unlinked as soon as
// the semaphore is open, so nothing is left in the system's namespace when the process ends.
#pragma once

#include <vexacore/VexaCallbacks.h>

namespace Vexa {

class ThreadPoolImpl : public ThreadPool {
 public:
  bool executeThreaded(VexaThreadHandle* handle, VexaThreadFunction function, void* argument) override;
  bool destroyThread(VexaThreadHandle handle) override;
  unsigned numThreadsToUse() const override;
};

class SemaphorePoolImpl : public SemaphorePool {
 public:
  bool createSemaphore(VexaSemaphoreHandle* handle, long initialCount, long maximumCount) override;
  bool lockSemaphore(VexaSemaphoreHandle handle) override;
  bool unlockSemaphore(VexaSemaphoreHandle handle) override;
  // The handle is cleared only when the close succeeded; the caller's copy stays as it was.
  bool destroySemaphore(VexaSemaphoreHandle handle) override;
  // The form with the handle by address: cleared on success and on failures other than EINVAL.
  bool destroySemaphore(VexaSemaphoreHandle* handle);
};

}  // namespace Vexa

// The callback table, in the library's order.
const VexaThreadingCallbacks* trackerThreadingCallbacks();
