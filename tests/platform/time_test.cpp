/*
 * Checks sleeping, the performance and time stamp counters and the file time against the standard
 * clocks. Sleeps are tested only for a lower bound, as a busy machine can always make them longer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "platform/Time.h"

namespace
{
TEST(PlatformTime, SleepWaitsAtLeastItsTime)
{
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t perf0 = platform::QueryPerformanceCounter();
    platform::Sleep(30);
    const std::int64_t perf1 = platform::QueryPerformanceCounter();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_EQ(platform::QueryPerformanceFrequency(), 1000000000);
    // At a frequency of 1000000000 one count is a nanosecond, so 30 ms is 30000000 counts.
    EXPECT_GE(perf1 - perf0, 30 * 1000000);
}

TEST(PlatformTime, TimeStampCounterNeverGoesBackOnOneThread)
{
    std::int64_t last = platform::ReadTimeStampCounter();
    for (int i = 0; i < 100000; ++i)
    {
        const std::int64_t now = platform::ReadTimeStampCounter();
        // Equal readings are allowed in the tight loop; only after a sleep must the counter have
        // moved on.
        ASSERT_GE(now, last);
        last = now;
    }
    platform::Sleep(2);
    EXPECT_GT(platform::ReadTimeStampCounter(), last);
}

TEST(PlatformTime, FileTimeCountsHundredNanosecondsSince1601)
{
    const std::uint64_t fileTime = platform::GetSystemTimeAsFileTime();
    const std::uint64_t unixSeconds = static_cast<std::uint64_t>(std::time(nullptr));
    // 11644473600 seconds lie between 1601-01-01 and 1970-01-01.
    const std::uint64_t expected = (unixSeconds + 11644473600ULL) * 10000000ULL;
    // The values are unsigned, so the smaller is subtracted from the larger to avoid wrapping.
    const std::uint64_t diff = fileTime > expected ? fileTime - expected : expected - fileTime;
    EXPECT_LT(diff, 20000000ULL); // within two seconds
}
} // namespace
