/*
 * Answers Windows-style timing calls with Linux clocks and scheduler calls. The calls share no
 * state; each one asks the kernel or the processor afresh.
 */
#include "platform/Time.h"

#include <cerrno>
#include <ctime>
#include <sched.h>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace platform
{
namespace
{
constexpr std::int64_t kNanosPerSecond = 1000000000;
// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kFileTimeOf1970 = 116444736000000000ULL;

// Joins both clock fields into one count: 3 s and 5 ns give 3000000005.
std::int64_t Nanoseconds(clockid_t clock) noexcept
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}
} // namespace

void Sleep(std::uint32_t ms) noexcept
{
    // 1500 ms splits into 1 s and 500000000 ns, which keeps the nanosecond field below the one
    // second nanosleep accepts.
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // A signal ends nanosleep early and leaves the unslept time in left, so the loop sleeps only
    // the rest.
    while (nanosleep(&left, &left) == -1 && errno == EINTR)
    {
    }
}

bool SwitchToThread() noexcept
{
    sched_yield();
    return false;
}

std::int64_t ReadTimeStampCounter() noexcept
{
#if defined(__x86_64__)
    return static_cast<std::int64_t>(__rdtsc());
#else
    return Nanoseconds(CLOCK_MONOTONIC_RAW);
#endif
}

std::int64_t QueryPerformanceCounter() noexcept
{
    return Nanoseconds(CLOCK_MONOTONIC);
}

std::int64_t QueryPerformanceFrequency() noexcept
{
    return kNanosPerSecond;
}

std::uint64_t GetSystemTimeAsFileTime() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Whole seconds count 10000000 units each; the division drops what is under 100 ns, so 250 ns
    // adds 2.
    return kFileTimeOf1970 + static_cast<std::uint64_t>(ts.tv_sec) * 10000000ULL +
           static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}
} // namespace platform
