#pragma once
#include <atomic>
#include <cstdint>

// Monotonic microseconds counted on the processor's time-stamp counter from the
// clock's start tick, at a rate measured once per process. Readings are
// lock-free and never go backwards, on any thread.
class CVelClock
{
public:
    // The calibrated process clock; calibrates on the first call with bCreate
    // true. Null while uncalibrated and bCreate is false.
    static CVelClock* Process(bool bCreate);

    // A clock with the process clock's rate, started now.
    CVelClock();
    CVelClock(const CVelClock&) = delete;
    CVelClock& operator=(const CVelClock&) = delete;

    // Takes the rate (and what goes with it) from rateSource and starts at the
    // current counter. Call before the clock is shared.
    void StartFrom(const CVelClock& rateSource) noexcept;

    // Microseconds since the start tick.
    std::int64_t Now() noexcept;
    // The reading for a counter value of tick; a tick behind the last one read
    // gives the last one's reading again.
    std::int64_t NowAt(std::int64_t tick) noexcept;

    std::int64_t TicksPerSecond() const noexcept { return m_nTicksPerSecond; }
    std::int64_t StartTick() const noexcept { return m_nStartTick; }
    std::int64_t LastValue() const noexcept { return m_nLastValue.load(std::memory_order_relaxed); }

private:
    struct ProcessTag
    {
    };
    explicit CVelClock(ProcessTag) noexcept {}
    void Calibrate() noexcept;

    std::int64_t m_nStartTick = 0;
    std::atomic<std::int64_t> m_nLastTick{0};
    std::atomic<std::int64_t> m_nLastValue{0};
    std::int64_t m_nTicksPerSecond = 0;
    // Carried along with the rate; 1 in the process clock.
    std::int64_t m_nRateAux1 = 1;
    std::int64_t m_nRateAux2 = 1;
};
