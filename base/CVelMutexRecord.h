#pragma once
#include <atomic>
#include <cstdint>

#include "platform/RobustMutex.h"

// A recursive mutex shared by reference: one reference is the creator's, one
// more per current hold. When its owning thread ends while holding it, the next
// locker takes it over and the dead thread's holds are forgotten.
class CVelMutexRecord
{
public:
    // A new record holding only the creator's reference.
    static CVelMutexRecord* Create();
    // The application layer's process-wide static record, made on first use.
    // Static records keep their own reference, so unlocking never destroys them.
    static CVelMutexRecord& ApplicationLock();

    CVelMutexRecord(const CVelMutexRecord&) = delete;
    CVelMutexRecord& operator=(const CVelMutexRecord&) = delete;

    // False (and nothing changes) when the mutex could not be taken at all.
    bool Lock() noexcept;
    // 0 when released one level; -1 (and nothing changes) when the caller does
    // not hold it. The last unlock of a released record deletes it.
    std::int32_t Unlock() noexcept;
    // Drops the creator's reference: deletes the record now when nobody holds
    // it, else at its last unlock. The record must not be locked again after.
    void Release() noexcept;

    std::int32_t LockCount() const noexcept { return m_nLockCount; }
    std::int32_t RefCount() const noexcept { return m_nRefCount; }

    // For std::lock_guard / std::unique_lock.
    void lock() noexcept { Lock(); }
    void unlock() noexcept { Unlock(); }

private:
    CVelMutexRecord() = default;
    ~CVelMutexRecord() = default;

    platform::RobustMutex m_Mutex;
    // The holder's thread id, so a foreign unlock is refused before it touches
    // the counts; 0 when free.
    std::atomic<std::uint32_t> m_uOwner{0};
    std::int32_t m_nLockCount = 0; // holds of the owning thread
    std::int32_t m_nRefCount = 1;  // own reference + holds
};
