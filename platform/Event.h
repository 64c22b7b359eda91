#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform
{
// A manual-reset event: once set it releases every waiter until it is reset.
class Event
{
public:
    static constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

    explicit Event(bool bInitiallySet = false) : m_bSet(bInitiallySet) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // True when the event is (or becomes) set within timeoutMs milliseconds.
    bool Wait(std::uint32_t timeoutMs = kInfinite) const;

private:
    mutable std::mutex m_Mutex;
    mutable std::condition_variable m_Changed;
    bool m_bSet;
};
} // namespace platform
