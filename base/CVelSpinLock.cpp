#include "base/CVelSpinLock.h"

#include "platform/Futex.h"

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

// The word is 0 when free, 1 when taken, 2 when taken and a thread may sleep
// on it. Only a release that finds 2 pays for a wake-up system call, so an
// uncontended lock never leaves user space.
void CVelSpinLock::Acquire() noexcept
{
    std::uint32_t uSeen = 0;
    if (m_uWord.compare_exchange_strong(uSeen, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed))
        return;
    if (uSeen != 2)
        uSeen = m_uWord.exchange(2, std::memory_order_acquire);
    while (uSeen != 0)
    {
        platform::WaitOnAddress(reinterpret_cast<volatile std::uint32_t*>(&m_uWord), 2);
        uSeen = m_uWord.exchange(2, std::memory_order_acquire);
    }
}

// TryAcquire and Release are sequentially consistent (on x86 the same instructions), so that a
// caller can pair them with its own such operations on another word: a thread that publishes
// work and then fails TryAcquire can count on the holder seeing the work after its Release.
bool CVelSpinLock::TryAcquire() noexcept
{
    std::uint32_t uSeen = 0;
    return m_uWord.compare_exchange_strong(uSeen, 1, std::memory_order_seq_cst,
                                           std::memory_order_seq_cst);
}

void CVelSpinLock::Release() noexcept
{
    if (m_uWord.exchange(0, std::memory_order_seq_cst) == 2)
        platform::WakeByAddressSingle(reinterpret_cast<volatile std::uint32_t*>(&m_uWord));
}
