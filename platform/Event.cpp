#include "platform/Event.h"

#include <chrono>

namespace platform
{
void Event::Set()
{
    // Notified under the lock: a released waiter may destroy the event at once.
    std::lock_guard lock(m_Mutex);
    m_bSet = true;
    m_Changed.notify_all();
}

void Event::Reset()
{
    std::lock_guard lock(m_Mutex);
    m_bSet = false;
}

bool Event::IsSet() const
{
    std::lock_guard lock(m_Mutex);
    return m_bSet;
}

bool Event::Wait(std::uint32_t timeoutMs) const
{
    std::unique_lock lock(m_Mutex);
    if (timeoutMs == kInfinite)
    {
        m_Changed.wait(lock, [this] { return m_bSet; });
        return true;
    }
    return m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [this] { return m_bSet; });
}
} // namespace platform
