// The tracker's lifetime lock: shared by the calls that use the tracker, exclusive for making it
// ready and releasing it. Writers come first: once an exclusive locker waits, new shared lockers
// wait behind it, so a release gets in after the calls in flight even while other threads keep
// calling. A thread that already holds the lock shared (a status callback calling back into the
// library during a track) takes it again without waiting, which cannot deadlock against a waiting
// writer. Meets the standard's SharedMutex requirements for std::shared_lock and std::unique_lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace Vexa {

class LifetimeLock {
public:
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();
    void lock();
    bool try_lock();
    void unlock();

    // Exclusive lockers waiting now.
    std::size_t waitingWriters();

private:
    std::mutex m_mutex;
    std::condition_variable m_readerGate, m_writerGate;
    std::size_t m_readers = 0, m_waitingWriters = 0;
    bool m_writer = false;
};

}  // namespace Vexa
