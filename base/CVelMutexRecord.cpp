#include "base/CVelMutexRecord.h"

#include "platform/Thread.h"

CVelMutexRecord* CVelMutexRecord::Create()
{
    return new CVelMutexRecord();
}

CVelMutexRecord& CVelMutexRecord::ApplicationLock()
{
    // Never destroyed: threads still running while the process exits may use it.
    static CVelMutexRecord* const s_pRecord = Create();
    return *s_pRecord;
}

bool CVelMutexRecord::Lock() noexcept
{
    const auto result = m_Mutex.Lock();
    if (result == platform::RobustMutex::LockResult::Failed)
        return false;
    if (result == platform::RobustMutex::LockResult::Abandoned)
    {
        // The dead owner's holds die with it.
        m_nRefCount -= m_nLockCount;
        m_nLockCount = 0;
    }
    m_uOwner.store(platform::CurrentThreadId(), std::memory_order_relaxed);
    ++m_nLockCount;
    ++m_nRefCount;
    return true;
}

std::int32_t CVelMutexRecord::Unlock() noexcept
{
    if (m_uOwner.load(std::memory_order_relaxed) != platform::CurrentThreadId() ||
        m_nLockCount <= 0)
        return -1;
    const std::int32_t refsBefore = m_nRefCount;
    --m_nLockCount;
    --m_nRefCount;
    if (m_nLockCount == 0)
        m_uOwner.store(0, std::memory_order_relaxed);
    if (!m_Mutex.Unlock())
    {
        m_uOwner.store(platform::CurrentThreadId(), std::memory_order_relaxed);
        ++m_nLockCount;
        ++m_nRefCount;
        return -1;
    }
    if (refsBefore == 1)
        delete this;
    return 0;
}

void CVelMutexRecord::Release() noexcept
{
    // Under the mutex, so the count cannot change under a concurrent unlock.
    if (!Lock())
        return;
    --m_nRefCount;
    Unlock();
}
