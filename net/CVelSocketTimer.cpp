/*
 * Schedules a periodic timer in its registry's heap and keeps its period, due time and armed flag
 * consistent across threads. An attached timer changes these under the registry's timer lock; a
 * detached one has no lock and just records the values. Being armed and being in the heap are
 * separate states.
 */
#include "net/CVelSocketTimer.h"

#include <mutex>

#include "net/CVelAppContext.h"
#include "net/CVelFdSockets.h"

CVelSocketTimer::~CVelSocketTimer()
{
    Stop();
}

void CVelSocketTimer::Attach(CVelFdSockets* pSockets)
{
    // Leaves any former registry first. This also disarms: after Start(5000, WakeNever) and then
    // Attach, the period is still 5000 but the timer needs another Start.
    Stop();
    m_pSockets.store(pSockets, std::memory_order_release);
    pSockets->m_TimerList.Append(this);
}

bool CVelSocketTimer::Start(std::int64_t nPeriod, std::int32_t nWakeMode)
{
    CVelFdSockets* pSockets = Registry();
    if (pSockets == nullptr)
    {
        if (nPeriod != 0)
            m_nPeriod = nPeriod;
        m_bArmed = m_nPeriod > 0;
        m_nDue = -1;
        return m_bArmed;
    }
    std::int64_t nEarliest;
    std::int64_t nDue;
    bool bArmed;
    {
        std::lock_guard lock(pSockets->m_TimerLock);
        if (nPeriod != 0)
            m_nPeriod = nPeriod;
        if (m_nPeriod <= 0)
        {
            m_bArmed = false;
            return false;
        }
        // Taken before this timer's own due time changes, so that it is not compared with itself.
        // With the earliest at 5000, now at 1000 and a period of 2000, the due time 3000 is
        // earlier and WakeIfEarlier wakes the thread.
        nEarliest = pSockets->EarliestArmed();
        nDue = pSockets->Now() + m_nPeriod;
        m_nDue = nDue;
        if (CVelAppContext::Running() != nullptr)
        {
            // A timer already in the heap is moved, not inserted again, since it has a single
            // record.
            if (m_nHeapIndex >= 0)
                pSockets->m_Heap.Update(this, nDue);
            else if (!pSockets->m_Heap.Insert(nDue, this))
            {
                m_bArmed = false;
                return false;
            }
            pSockets->m_nScheduled.store(pSockets->m_Heap.Count(), std::memory_order_relaxed);
            m_bArmed = true;
        }
        bArmed = m_bArmed;
    }
    if (nWakeMode >= WakeAlways || (nWakeMode == WakeIfEarlier && nDue < nEarliest))
        pSockets->Wake();
    return bArmed;
}

void CVelSocketTimer::Stop()
{
    Unlink();
    CVelFdSockets* pSockets = Registry();
    if (pSockets == nullptr)
    {
        m_bArmed = false;
        return;
    }
    std::lock_guard lock(pSockets->m_TimerLock);
    if (m_nHeapIndex >= 0)
    {
        pSockets->m_Heap.Remove(this);
        pSockets->m_nScheduled.store(pSockets->m_Heap.Count(), std::memory_order_relaxed);
    }
    // Cleared after the heap record is gone, because the record can be reached just through this
    // registry.
    m_pSockets.store(nullptr, std::memory_order_release);
    m_bArmed = false;
}

void CVelSocketTimer::Disarm()
{
    CVelFdSockets* pSockets = Registry();
    if (pSockets == nullptr)
    {
        m_bArmed = false;
        return;
    }
    std::lock_guard lock(pSockets->m_TimerLock);
    // The heap record stays, so a later Start updates it in place.
    m_bArmed = false;
}

std::int64_t CVelSocketTimer::Period()
{
    CVelFdSockets* pSockets = Registry();
    if (pSockets == nullptr)
        return m_nPeriod;
    std::lock_guard lock(pSockets->m_TimerLock);
    return m_nPeriod;
}

bool CVelSocketTimer::IsArmed()
{
    CVelFdSockets* pSockets = Registry();
    if (pSockets == nullptr)
        return m_bArmed;
    std::lock_guard lock(pSockets->m_TimerLock);
    return m_bArmed;
}
