/*
 * Counts signals under a mutex on top of a platform event. The event only wakes threads; for
 * auto-reset, the count decides who may leave. Wait blocks without holding the mutex, so Set can
 * get in, and checks the count again under it.
 */
#include "base/CVelIdleEvent.h"

#include <chrono>
#include <mutex>

#include "base/CVelMutexRecord.h"

CVelIdleEvent::CVelIdleEvent(bool bManualReset)
    : m_pMutex(CVelMutexRecord::Create()), m_bManualReset(bManualReset)
{
}

CVelIdleEvent::~CVelIdleEvent()
{
    m_pMutex->Release();
}

bool CVelIdleEvent::Wait(std::uint32_t timeoutMs)
{
    {
        std::lock_guard lock(*m_pMutex);
        // The first auto-reset waiter starts afresh, so a Set made while nobody was waiting is
        // dropped.
        if (++m_nWaiters == 1 && !m_bManualReset)
        {
            m_nSignals = 0;
            m_nPendingResets = 0;
            m_Event.Reset();
        }
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::uint32_t waitMs = timeoutMs;
    for (;;)
    {
        if (!m_Event.Wait(waitMs))
        {
            std::lock_guard lock(*m_pMutex);
            --m_nWaiters;
            return false;
        }

        std::lock_guard lock(*m_pMutex);
        if (m_nSignals <= 0 && !m_bManualReset)
        {
            // Another waiter took the signal; wait again for what is left of the limit.
            m_Event.Reset();
            if (timeoutMs != kInfinite)
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                // A limit already passed becomes 0, since a negative count would turn into a huge
                // unsigned wait.
                waitMs = left.count() > 0 ? static_cast<std::uint32_t>(left.count()) : 0;
            }
            continue;
        }
        // Manual-reset waiters can get here with no signals left, and the count must not go below
        // zero.
        if (m_nSignals > 0)
            --m_nSignals;
        --m_nWaiters;
        if (m_nPendingResets > 0 && --m_nPendingResets == 0)
            m_Event.Reset();
        // While others wait the event stays set, so they wake and test the count themselves.
        if (m_nWaiters == 0 && !m_bManualReset)
            m_Event.Reset();
        return true;
    }
}

void CVelIdleEvent::Set()
{
    std::lock_guard lock(*m_pMutex);
    ++m_nSignals;
    m_Event.Set();
}

void CVelIdleEvent::Reset()
{
    std::lock_guard lock(*m_pMutex);
    m_nSignals = 0;
    m_nPendingResets = 0;
    m_Event.Reset();
}
