/*
 * Adds recursion to a spin lock by storing the holder's thread id, so nested calls only count.
 */
#include "base/CVelFrameworkLock.h"

#include "platform/Thread.h"

CVelFrameworkLock& CVelFrameworkLock::Instance() noexcept
{
    static CVelFrameworkLock s_Lock;
    return s_Lock;
}

void CVelFrameworkLock::Lock() noexcept
{
    const std::uint32_t self = platform::CurrentThreadId();
    // Only this thread stores its own id, so a relaxed read cannot match by mistake.
    if (m_uOwner.load(std::memory_order_relaxed) == self)
    {
        ++m_nRecursion;
        return;
    }
    m_Lock.Acquire();
    m_uOwner.store(self, std::memory_order_relaxed);
    m_nRecursion = 0;
}

std::int32_t CVelFrameworkLock::Unlock() noexcept
{
    if (!IsHeldByCaller())
        return -1;
    if (m_nRecursion-- == 0)
    {
        // Cleared before the release, or it could erase the id the next holder has just stored.
        m_uOwner.store(0, std::memory_order_relaxed);
        m_Lock.Release();
    }
    return 0;
}

bool CVelFrameworkLock::IsHeldByCaller() const noexcept
{
    return m_uOwner.load(std::memory_order_relaxed) == platform::CurrentThreadId();
}
