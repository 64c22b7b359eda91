/*
 * Turns time-stamp counter ticks into microseconds. The first Process(true) calibrates one static
 * clock by timing a short sleep on both the performance counter and the time-stamp counter, and
 * other clocks copy its rate through StartFrom. Each reading goes through NowAt, which first
 * settles the tick against the latest one this clock has accepted and then scales its distance
 * from the start tick.
 */
#include "base/CVelClock.h"

#include <mutex>

#include "base/MulDiv128.h"
#include "platform/Time.h"

namespace
{
struct CounterPair
{
    std::int64_t perf;
    std::int64_t tick;
};

// Reads the performance counter and the time-stamp counter together. A
// preemption between the two reads would skew a one-millisecond measurement by
// its whole length, so of a few tries keep the one bracketed most tightly.
CounterPair ReadCounterPair() noexcept
{
    CounterPair best{};
    std::int64_t bestSpan = -1;
    for (int i = 0; i < 8; ++i)
    {
        const std::int64_t before = platform::ReadTimeStampCounter();
        const std::int64_t perf = platform::QueryPerformanceCounter();
        const std::int64_t after = platform::ReadTimeStampCounter();
        const std::int64_t span = after - before;
        // A negative span means the counter stepped back between the two reads, so that try is
        // dropped.
        if (span >= 0 && (bestSpan < 0 || span < bestSpan))
        {
            bestSpan = span;
            // The midpoint is off by at most about half the span from the tick at which perf was
            // read.
            best = {perf, before + span / 2};
        }
    }
    if (bestSpan < 0)
        best = {platform::QueryPerformanceCounter(), platform::ReadTimeStampCounter()};
    return best;
}

std::once_flag g_ProcessOnce;
std::atomic<bool> g_bProcessReady{false};
} // namespace

CVelClock* CVelClock::Process(bool bCreate)
{
    static CVelClock s_Clock{ProcessTag{}};
    if (bCreate)
    {
        // Concurrent first callers wait here until calibration is done. The release store and the
        // acquire load below let a caller that passes false see either null or a fully measured
        // rate.
        std::call_once(g_ProcessOnce,
                       []
                       {
                           s_Clock.Calibrate();
                           g_bProcessReady.store(true, std::memory_order_release);
                       });
    }
    return g_bProcessReady.load(std::memory_order_acquire) ? &s_Clock : nullptr;
}

CVelClock::CVelClock()
{
    // Process(true) returns only after the ready flag is set, so the pointer is not null here.
    StartFrom(*Process(true));
}

void CVelClock::Calibrate() noexcept
{
    const std::int64_t first = platform::ReadTimeStampCounter();
    m_nStartTick = first;
    m_nLastTick.store(first, std::memory_order_relaxed);
    m_nLastValue.store(0, std::memory_order_relaxed);
    m_nRateAux1 = 1;
    m_nRateAux2 = 1;

    const std::int64_t frequency = platform::QueryPerformanceFrequency();
    const CounterPair p0 = ReadCounterPair();
    platform::Sleep(1);
    const CounterPair p1 = ReadCounterPair();
    std::int64_t perfSpan = p1.perf - p0.perf;
    // Both spans are raised to at least 1, which keeps the divisor from being zero and a negative
    // value from turning huge in the unsigned casts.
    if (perfSpan <= 0)
        perfSpan = 1;
    const std::int64_t tickSpan = p1.tick > p0.tick ? p1.tick - p0.tick : 1;
    // With a frequency of 10,000,000, a span of 3,000,000 ticks over 10,000 counts gives
    // 3,000,000,000 ticks per second.
    m_nTicksPerSecond = static_cast<std::int64_t>(MulDiv128(static_cast<std::uint64_t>(tickSpan),
                                                            static_cast<std::uint64_t>(frequency),
                                                            static_cast<std::uint64_t>(perfSpan)));
    // NowAt divides by this rate, so it must not be zero.
    if (m_nTicksPerSecond <= 0)
        m_nTicksPerSecond = 1;

    // Starts again after the measurement, so the time spent calibrating is not part of the
    // readings.
    const std::int64_t start = platform::ReadTimeStampCounter();
    m_nStartTick = start;
    m_nLastTick.store(start, std::memory_order_relaxed);
    m_nLastValue.store(0, std::memory_order_relaxed);
}

void CVelClock::StartFrom(const CVelClock& rateSource) noexcept
{
    m_nTicksPerSecond = rateSource.m_nTicksPerSecond;
    m_nRateAux1 = rateSource.m_nRateAux1;
    m_nRateAux2 = rateSource.m_nRateAux2;
    const std::int64_t start = platform::ReadTimeStampCounter();
    m_nStartTick = start;
    // Start and last tick begin equal. NowAt raises any earlier tick to the last one, so its
    // distance from the start cannot be negative.
    m_nLastTick.store(start, std::memory_order_relaxed);
    m_nLastValue.store(0, std::memory_order_relaxed);
}

std::int64_t CVelClock::Now() noexcept
{
    return NowAt(platform::ReadTimeStampCounter());
}

std::int64_t CVelClock::NowAt(std::int64_t tick) noexcept
{
    std::int64_t last = m_nLastTick.load(std::memory_order_acquire);
    for (;;)
    {
        if (tick < last)
        {
            // Another processor's counter ran ahead; never report less than it did.
            tick = last;
            break;
        }
        // A failed exchange reloads last, so the next pass tests against the newer tick and cannot
        // move m_nLastTick backwards.
        if (m_nLastTick.compare_exchange_weak(last, tick, std::memory_order_acq_rel,
                                              std::memory_order_acquire))
            break;
    }
    // At 3,000,000,000 ticks per second, 6,000 ticks make 2 microseconds. A 64-bit product would
    // overflow after about 1.7 hours at that rate, hence the wider helper.
    const std::int64_t value = static_cast<std::int64_t>(
        MulDiv128(static_cast<std::uint64_t>(tick - m_nStartTick), 1000000,
                  static_cast<std::uint64_t>(m_nTicksPerSecond)));
    m_nLastValue.store(value, std::memory_order_relaxed);
    return value;
}
