/*
 * Builds a recursive lock on a robust pthread mutex and keeps an owner, a depth and a per-thread
 * hold count beside it. Lock updates them once it has the mutex; Unlock checks owner and depth
 * before it touches the mutex.
 */
#include "platform/RobustMutex.h"

#include "platform/Thread.h"

#include <cerrno>
#include <cstdlib>

namespace platform
{
namespace
{
thread_local std::uint32_t t_uHolds = 0;
} // namespace

bool ThreadHoldsRobustMutex() noexcept
{
    return t_uHolds != 0;
}

RobustMutex::RobustMutex()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    // Only fails for lack of memory, which a lock cannot report usefully.
    if (pthread_mutex_init(&m_Mutex, &attr) != 0)
        std::abort();
    pthread_mutexattr_destroy(&attr);
}

RobustMutex::~RobustMutex()
{
    pthread_mutex_destroy(&m_Mutex);
}

RobustMutex::LockResult RobustMutex::Lock() noexcept
{
    const int rc = pthread_mutex_lock(&m_Mutex);
    if (rc != 0 && rc != EOWNERDEAD)
        return LockResult::Failed;
    const std::uint32_t self = CurrentThreadId();
    // Without pthread_mutex_consistent, the next full unlock would leave the mutex permanently
    // unusable.
    if (rc == EOWNERDEAD)
    {
        // The owner's holds ended with it; this lock is the only one now.
        pthread_mutex_consistent(&m_Mutex);
        m_uDepth = 0;
    }
    m_uOwner.store(self, std::memory_order_relaxed);
    ++m_uDepth;
    ++t_uHolds;
    return rc == EOWNERDEAD ? LockResult::Abandoned : LockResult::Acquired;
}

bool RobustMutex::Unlock() noexcept
{
    // The depth is read only after the owner matches, since it belongs to the holder.
    if (m_uOwner.load(std::memory_order_relaxed) != CurrentThreadId() || m_uDepth == 0)
        return false;
    // Cleared before the real unlock, because afterwards another thread may already have stored
    // its own id.
    if (--m_uDepth == 0)
        m_uOwner.store(0, std::memory_order_relaxed);
    if (pthread_mutex_unlock(&m_Mutex) != 0)
    {
        // The unlock failed, so the bookkeeping is put back: a depth of 0 becomes 1 and the owner
        // returns.
        if (m_uDepth++ == 0)
            m_uOwner.store(CurrentThreadId(), std::memory_order_relaxed);
        return false;
    }
    --t_uHolds;
    return true;
}
} // namespace platform
