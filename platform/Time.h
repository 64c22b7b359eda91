#pragma once
#include <cstdint>

namespace platform
{
// Suspends the calling thread for ms milliseconds (0 just gives up the slice).
void Sleep(std::uint32_t ms) noexcept;

// Gives the processor to another ready thread. Linux does not tell whether one
// ran, so this always answers false and callers that back off also sleep.
bool SwitchToThread() noexcept;

// The processor's time-stamp counter (monotonic raw nanoseconds off x86-64).
std::int64_t ReadTimeStampCounter() noexcept;

// A monotonic counter in nanoseconds and its frequency (10^9).
std::int64_t QueryPerformanceCounter() noexcept;
std::int64_t QueryPerformanceFrequency() noexcept;

// Wall-clock time in 100-nanosecond units since 1601-01-01 UTC.
std::uint64_t GetSystemTimeAsFileTime() noexcept;
} // namespace platform
