// A host's thread and semaphore callbacks over POSIX threads and unnamed semaphores, for the tests of
// the tracker library. Counters let a test see how many threads and semaphores the library made and
// destroyed; failures can be injected to exercise the library's error paths.
#pragma once

#include <atomic>

#include <vexacore/VexaCallbacks.h>

#include "Tracker/HostCallbacks.h"

namespace vexatest {

struct PosixCallbackCounters {
    std::atomic<int> threadsCreated{0};
    std::atomic<int> threadsDestroyed{0};
    std::atomic<int> semaphoresCreated{0};
    std::atomic<int> semaphoresDestroyed{0};
    // Number of worker threads reported by numThreadsToUse.
    std::atomic<unsigned> threadCount{4};
    // When >= 0: that many further calls succeed, then every call fails.
    std::atomic<int> threadCreationsBeforeFailure{-1};
    std::atomic<int> semaphoreCreationsBeforeFailure{-1};

    void reset();
};

// The process-wide counters behind posixCallbacks().
PosixCallbackCounters& posixCounters();

// A complete table of the seven callbacks; valid for the life of the process.
const VexaThreadingCallbacks* posixCallbacks();

// The core's callback table over the POSIX callbacks, for tests that run pool jobs directly.
// The pools live as long as the object; destroying it empties the process-wide worker pool.
class PosixHost {
public:
    explicit PosixHost(Vexa::StatusReporter* reporter = nullptr);
    ~PosixHost();
    PosixHost(const PosixHost&) = delete;
    PosixHost& operator=(const PosixHost&) = delete;

    QuillonCallbackStruct* callbacks() { return &m_callbacks; }

private:
    Vexa::Pools m_pools;
    QuillonCallbackStruct m_callbacks;
};

}  // namespace vexatest
