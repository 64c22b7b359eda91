#pragma once
#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace platform
{
// A recursive mutex that survives the death of its owner: the next locker is
// told that the owner abandoned it, and the mutex is usable again.
class RobustMutex
{
public:
    enum class LockResult
    {
        Acquired,
        Abandoned, // acquired, but its previous owner ended while holding it
        Failed,
    };

    RobustMutex();
    RobustMutex(const RobustMutex&) = delete;
    RobustMutex& operator=(const RobustMutex&) = delete;
    ~RobustMutex();

    LockResult Lock() noexcept;
    // False when the caller does not hold the mutex.
    bool Unlock() noexcept;

private:
    pthread_mutex_t m_Mutex;
    // The holder's thread id and depth, so an unlock by anyone else is refused
    // without reaching the mutex.
    std::atomic<std::uint32_t> m_uOwner{0};
    std::uint32_t m_uDepth = 0; // touched only by the holder
};

// True while the calling thread holds a RobustMutex (counted per lock, so that a
// recursive hold counts as often as it was taken).
bool ThreadHoldsRobustMutex() noexcept;
} // namespace platform
