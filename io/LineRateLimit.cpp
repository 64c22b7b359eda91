#include "io/LineRateLimit.h"

#include "io/ConsolePrint.h"

#include <atomic>
#include <mutex>

namespace
{
// Every limit made, newest first; limits are never removed.
constinit std::atomic<LineRateLimit*> g_pLimits{nullptr};
} // namespace

LineRateLimit::LineRateLimit(const char* pszWhat,
                             std::chrono::steady_clock::duration period) noexcept
    : m_pszWhat(pszWhat), m_Period(period)
{
    m_pNext = g_pLimits.load(std::memory_order_relaxed);
    while (!g_pLimits.compare_exchange_weak(m_pNext, this, std::memory_order_release,
                                            std::memory_order_relaxed))
    {
    }
}

bool LineRateLimit::Admit() noexcept
{
    const auto now = std::chrono::steady_clock::now();
    std::uint64_t nCount = 0;
    bool bFirstHeld = false;
    {
        std::lock_guard lock(m_Lock);
        const bool bHold = m_bOpen && now - m_Start < m_Period;
        if (bHold)
            bFirstHeld = ++m_nSuppressed == 1;
        else
        {
            nCount = TakeCountLocked(now);
            m_Start = now;
            m_bOpen = true;
        }
        if (bHold && !bFirstHeld)
            return false;
    }
    if (bFirstHeld)
    {
        // The console's writer, which may sleep without a time limit, has to write the
        // count when the period is over. (Outside the lock: the writer takes it under its own.)
        WakeConsoleWriter();
        return false;
    }
    WriteCount(nCount);
    return true;
}

void LineRateLimit::Sweep() noexcept
{
    std::uint64_t nCount = 0;
    {
        std::lock_guard lock(m_Lock);
        nCount = TakeCountLocked(std::chrono::steady_clock::now());
    }
    WriteCount(nCount);
}

bool LineRateLimit::HoldsBack() noexcept
{
    std::lock_guard lock(m_Lock);
    return m_nSuppressed > 0;
}

std::uint64_t LineRateLimit::TakeCountLocked(std::chrono::steady_clock::time_point now) noexcept
{
    if (!m_bOpen || now - m_Start < m_Period)
        return 0;
    // The period is over: the next line gets through at once.
    m_bOpen = false;
    const std::uint64_t nCount = m_nSuppressed;
    m_nSuppressed = 0;
    return nCount;
}

void LineRateLimit::WriteCount(std::uint64_t nSuppressed) const noexcept
{
    if (nSuppressed == 0)
        return;
    try
    {
        ConsolePrint("%s: %llu more not written in the last %lld s\n", m_pszWhat,
                     static_cast<unsigned long long>(nSuppressed),
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::seconds>(m_Period).count()));
    }
    catch (...)
    {
        // Out of memory for the line: the count is lost like any other dropped line.
    }
}

void LineRateLimit::SweepAll() noexcept
{
    for (LineRateLimit* p = g_pLimits.load(std::memory_order_acquire); p != nullptr; p = p->m_pNext)
        p->Sweep();
}

bool LineRateLimit::AnyHoldsBack() noexcept
{
    for (LineRateLimit* p = g_pLimits.load(std::memory_order_acquire); p != nullptr; p = p->m_pNext)
        if (p->HoldsBack())
            return true;
    return false;
}
