/*
 * Checks the 128-bit multiply-divide against worked products, then the tick-based clock and the
 * wall-clock stamps against the standard library's clocks. Time bounds are in microseconds. The
 * tests that sleep accept some slack, since a thread may wake late. Two tests hold the clock to
 * the rule that a reading is not smaller than one already given: one feeds it tick values by hand,
 * the other reads it from four threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "base/CVelClock.h"
#include "base/CVelStampClock.h"
#include "base/MulDiv128.h"
#include "platform/Thread.h"
#include "platform/Time.h"

namespace
{
struct MulDivCase
{
    std::uint64_t a, b, c;
    std::uint64_t quotient, remainder, highQuotient;
};

TEST(MulDiv128, KeepsTheFullProduct)
{
    constexpr std::uint64_t kMax = ~0ULL;
    // The product may need 128 bits although the result fits: a year of ticks at 3000000000 per
    // second, times 1000000, is about 9.5 * 10^22, yet divided by the rate it is 31536000000000. A
    // row can also leave a remainder: 10 * 1000000 / 3 gives 3333333 and 1.
    const MulDivCase cases[] = {
        {1ULL << 63, 4, 2, 0, 0, 1}, // 2^64 does not fit: low part 0, high 1
        {10, 1000000, 3, 3333333, 1, 0},
        {0, 12345, 7, 0, 0, 0},
        {kMax, kMax, kMax, kMax, 0, 0},
        {kMax, 2, 3, 12297829382473034410ULL, 0, 0},
        {kMax, kMax, 1, 1, 0, kMax - 1}, // (2^64-1)^2 = (2^64-2) * 2^64 + 1
        {160000000, 1ULL << 60, 1ULL << 63, 20000000, 0, 0},
        {3000000000ULL * 86400 * 365, 1000000, 3000000000ULL, 31536000000000ULL, 0, 0},
        {7, 3, 5, 4, 1, 0},
    };
    for (const auto& c : cases)
    {
        // No case expects 99 as remainder or high part, so an output left unwritten fails the
        // check.
        std::uint64_t remainder = 99;
        std::uint64_t high = 99;
        EXPECT_EQ(MulDiv128(c.a, c.b, c.c, &remainder, &high), c.quotient)
            << c.a << " * " << c.b << " / " << c.c;
        EXPECT_EQ(remainder, c.remainder);
        EXPECT_EQ(high, c.highQuotient);
        EXPECT_EQ(MulDiv128(c.a, c.b, c.c), c.quotient);
    }
}

TEST(Clock, ProcessClockIsCalibratedOnce)
{
    CVelClock* clock = CVelClock::Process(true);
    ASSERT_NE(clock, nullptr);
    EXPECT_EQ(CVelClock::Process(false), clock);
    EXPECT_EQ(CVelClock::Process(true), clock);
    EXPECT_GT(clock->TicksPerSecond(), 0);
}

TEST(Clock, StartsFromTheRateOfTheGivenClock)
{
    CVelClock source;
    CVelClock copy;
    platform::Sleep(5);
    copy.StartFrom(source);
    EXPECT_EQ(copy.TicksPerSecond(), source.TicksPerSecond());
    EXPECT_GE(copy.StartTick(), source.StartTick());
    // copy started later by at least the sleep, so it has counted less time than source.
    EXPECT_LT(copy.Now(), source.Now());
}

TEST(Clock, AgreesWithTheMonotonicClockWithinTenPercent)
{
    CVelClock clock;
    const auto t0 = std::chrono::steady_clock::now();
    const std::int64_t v0 = clock.Now();
    platform::Sleep(150);
    const std::int64_t v1 = clock.Now();
    const auto t1 = std::chrono::steady_clock::now();
    // The t readings enclose the v readings, so real is slightly the longer span; ten percent of
    // 150000 leaves about 15000 microseconds for delays between them.
    const double real =
        static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
    const double measured = static_cast<double>(v1 - v0);
    EXPECT_GT(measured, real * 0.9);
    EXPECT_LT(measured, real * 1.1);
}

TEST(Clock, LaggingCounterGivesTheLastReadingAgain)
{
    CVelClock clock;
    // Five seconds of ticks make 5000000 microseconds; 4999999 is accepted because rounding down
    // can lose one.
    const std::int64_t ahead = clock.StartTick() + 5 * clock.TicksPerSecond();
    const std::int64_t first = clock.NowAt(ahead);
    EXPECT_GE(first, 4999999);
    EXPECT_LE(first, 5000000);
    EXPECT_EQ(clock.NowAt(ahead - clock.TicksPerSecond()), first);
    EXPECT_EQ(clock.NowAt(clock.StartTick()), first);
    EXPECT_EQ(clock.Now(), first); // the real counter is still behind
    EXPECT_GT(clock.NowAt(ahead + clock.TicksPerSecond()), first);
}

TEST(Clock, ConcurrentReadersNeverSeeAReadingGoBack)
{
    CVelClock clock;
    // The largest reading any thread has finished; a reading that starts after
    // seeing it must not be smaller.
    std::atomic<std::int64_t> published{0};
    std::atomic<bool> wentBack{false};
    auto reader = [&]
    {
        std::int64_t own = 0;
        for (int i = 0; i < 200000; ++i)
        {
            // Must be loaded before the clock is read: a value published after that could rightly
            // exceed now and would be taken for a step back.
            const std::int64_t seen = published.load(std::memory_order_acquire);
            const std::int64_t now = clock.Now();
            if (now < seen || now < own)
                wentBack = true;
            own = now;
            std::int64_t expected = seen;
            // A failed exchange reloads expected, so the loop ends once this reading is stored or
            // another thread has published one at least as large. That way published only grows.
            while (now > expected && !published.compare_exchange_weak(expected, now))
            {
            }
        }
        return 0u;
    };
    std::vector<platform::Thread> threads(4);
    for (auto& t : threads)
        ASSERT_EQ(t.Start("clock-reader", reader), 0);
    for (auto& t : threads)
        ASSERT_TRUE(t.Wait(120000));
    EXPECT_FALSE(wentBack.load());
}

TEST(StampClock, StartsAtTheWallClockAndAdvances)
{
    const std::int64_t wall = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    const std::int64_t first = CVelStampClock::Now();
    EXPECT_LT(std::abs(first - wall), 2000000);
    platform::Sleep(10);
    const std::int64_t second = CVelStampClock::Now();
    // A sleep of 10 milliseconds is 10000 microseconds; the bound leaves 1000 of them as slack.
    EXPECT_GE(second - first, 9000);
}
} // namespace
