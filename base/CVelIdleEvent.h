#pragma once
#include <cstdint>

#include "platform/Event.h"

class CVelMutexRecord;

// An event that waiters consume: an auto-reset one releases one waiter per
// Set, a manual-reset one releases every waiter until Reset. The main socket
// thread paces its loop with a wait on one that nobody sets.
class CVelIdleEvent
{
public:
    static constexpr std::uint32_t kInfinite = platform::Event::kInfinite;

    explicit CVelIdleEvent(bool bManualReset);
    CVelIdleEvent(const CVelIdleEvent&) = delete;
    CVelIdleEvent& operator=(const CVelIdleEvent&) = delete;
    ~CVelIdleEvent();

    // True when signalled within timeoutMs milliseconds.
    bool Wait(std::uint32_t timeoutMs);
    // Adds one signal and wakes the waiters.
    void Set();
    // Withdraws the signals not yet consumed.
    void Reset();

private:
    CVelMutexRecord* m_pMutex;
    bool m_bManualReset;
    platform::Event m_Event;
    std::int32_t m_nWaiters = 0;
    std::int32_t m_nSignals = 0;
    std::int32_t m_nPendingResets = 0;
};
