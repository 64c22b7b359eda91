#pragma once
#include <atomic>
#include <cstdint>

// A lock of one 32-bit word (0 free, 1 taken, 2 taken with sleepers) whose
// waiters sleep on the word's address instead of spinning. Not recursive;
// sections under it stay short.
class CVelSpinLock
{
public:
    void Acquire() noexcept;
    // Takes the lock only when it is free at once; never sleeps.
    bool TryAcquire() noexcept;
    void Release() noexcept;

    // For std::lock_guard / std::unique_lock.
    void lock() noexcept { Acquire(); }
    void unlock() noexcept { Release(); }

private:
    std::atomic<std::uint32_t> m_uWord{0};
};
