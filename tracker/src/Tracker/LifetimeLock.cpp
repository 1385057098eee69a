/*
 * Implements the lock with one mutex over the counters and two condition variables, so that
 * readers and writers wait at separate gates.
 */
#include "Tracker/LifetimeLock.h"

namespace Vexa {
namespace {

// Shared holds of the calling thread (there is one lifetime lock per process).
thread_local std::size_t t_sharedHolds = 0;

}  // namespace

void LifetimeLock::lock_shared()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Only a thread's first hold waits; a nested one passes even while a writer is queued.
    if (t_sharedHolds == 0) m_readerGate.wait(lock, [this] { return !m_writer && m_waitingWriters == 0; });
    ++m_readers;
    ++t_sharedHolds;
}

bool LifetimeLock::try_lock_shared()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (t_sharedHolds == 0 && (m_writer || m_waitingWriters != 0)) return false;
    ++m_readers;
    ++t_sharedHolds;
    return true;
}

void LifetimeLock::unlock_shared()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The count is per thread, so a hold must be released by the thread that took it.
    --t_sharedHolds;
    if (--m_readers == 0) m_writerGate.notify_all();
}

void LifetimeLock::lock()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counted before waiting, which is what turns new readers away. The caller must hold no shared
    // lock, or m_readers could never reach 0.
    ++m_waitingWriters;
    m_writerGate.wait(lock, [this] { return !m_writer && m_readers == 0; });
    --m_waitingWriters;
    m_writer = true;
}

bool LifetimeLock::try_lock()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_writer || m_readers != 0) return false;
    m_writer = true;
    return true;
}

void LifetimeLock::unlock()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_writer = false;
    }
    // Both gates wake; readers go back to waiting if another writer is queued.
    m_writerGate.notify_all();
    m_readerGate.notify_all();
}

std::size_t LifetimeLock::waitingWriters()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waitingWriters;
}

}  // namespace Vexa
