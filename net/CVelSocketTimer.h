#pragma once
#include <atomic>
#include <cstdint>

#include "base/CVelDLink.h"

class CVelFdSockets;

// A periodic timer run on the socket thread of the registry it is attached to.
// Attach and Stop belong to the owner's thread; Start, Stop, Disarm and Period
// may be called from any thread. The schedule fields are guarded by the
// registry's timer lock.
class CVelSocketTimer : public CVelDLink
{
public:
    CVelSocketTimer() = default;
    explicit CVelSocketTimer(std::int64_t nPeriod) : m_nPeriod(nPeriod) {}
    CVelSocketTimer(const CVelSocketTimer&) = delete;
    CVelSocketTimer& operator=(const CVelSocketTimer&) = delete;
    virtual ~CVelSocketTimer();

    // Runs on the registry's thread with no lock held.
    virtual void OnTimer() = 0;

    // Stops the timer, then joins pSockets' timer list, disarmed.
    void Attach(CVelFdSockets* pSockets);
    // Wake modes of Start: whether the registry's thread is woken to see the new
    // due time. Its own thread uses WakeNever, since it computes its next wait
    // after the current pass anyway; another thread uses WakeIfEarlier.
    static constexpr std::int32_t WakeNever = 0;
    static constexpr std::int32_t WakeIfEarlier = 1; // only when due before every armed timer
    static constexpr std::int32_t WakeAlways = 2;
    // The shortest period, microseconds: fire at the thread's next pass.
    static constexpr std::int64_t AtOnce = 1;

    // Arms the timer to fire nPeriod microseconds from now and then every
    // nPeriod (0 keeps the stored period), waking the thread as nWakeMode says
    // (modes above WakeAlways count as WakeAlways). Returns whether the timer is armed.
    bool Start(std::int64_t nPeriod, std::int32_t nWakeMode);
    // Leaves the registry: unscheduled, detached, disarmed.
    void Stop();
    // Keeps the timer attached but lets it fire no more until started again.
    void Disarm();

    std::int64_t Period();
    bool IsArmed();
    CVelFdSockets* Registry() const noexcept { return m_pSockets.load(std::memory_order_acquire); }

private:
    friend class CVelFdSockets;
    friend class CVelHeap;

    std::int64_t m_nPeriod = 0;
    std::atomic<CVelFdSockets*> m_pSockets{nullptr};
    std::int64_t m_nDue = 0;
    // The heap record: position in the registry's heap (-1 = not scheduled)
    // and the key it is ordered by.
    std::int32_t m_nHeapIndex = -1;
    std::int64_t m_nHeapKey = 0;
    bool m_bArmed = false;
};
