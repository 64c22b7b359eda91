#pragma once
#include <atomic>
#include <cstdint>

#include "base/CVelSpinLock.h"

// The framework's recursive lock (one per process, for the thread tree): the
// holding thread may take it again, and a thread that does not hold it cannot
// release it.
class CVelFrameworkLock
{
public:
    // The one lock of the process.
    static CVelFrameworkLock& Instance() noexcept;

    CVelFrameworkLock() = default;
    CVelFrameworkLock(const CVelFrameworkLock&) = delete;
    CVelFrameworkLock& operator=(const CVelFrameworkLock&) = delete;

    void Lock() noexcept;
    // 0 when released one level; -1 (and nothing changes) when the caller is
    // not the holder.
    std::int32_t Unlock() noexcept;
    bool IsHeldByCaller() const noexcept;

    // For std::lock_guard / std::unique_lock.
    void lock() noexcept { Lock(); }
    void unlock() noexcept { Unlock(); }

private:
    std::atomic<std::uint32_t> m_uOwner{0};
    std::int32_t m_nRecursion = 0; // touched only by the holder
    CVelSpinLock m_Lock;
};
