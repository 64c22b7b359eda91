#include "base/CVelSpinLock.h"

#include "platform/Futex.h"

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

void CVelSpinLock::Acquire() noexcept
{
    while (m_uWord.exchange(1, std::memory_order_acquire) != 0)
    {
        while (m_uWord.load(std::memory_order_relaxed) == 1)
            platform::WaitOnAddress(reinterpret_cast<volatile std::uint32_t*>(&m_uWord), 1);
    }
}

void CVelSpinLock::Release() noexcept
{
    m_uWord.store(0, std::memory_order_release);
    platform::WakeByAddressSingle(reinterpret_cast<volatile std::uint32_t*>(&m_uWord));
}
