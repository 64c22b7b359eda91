/*
 * Checks that an event stays set until it is reset, that a wait on an unset event gives up after
 * its time-out, and that one Set releases two waiting threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/Event.h"
#include "platform/Thread.h"

namespace
{
using Clock = std::chrono::steady_clock;

TEST(PlatformEvent, WaitTimesOutWhileNotSet)
{
    platform::Event event;
    EXPECT_FALSE(event.Wait(0));
    const auto start = Clock::now();
    EXPECT_FALSE(event.Wait(60));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(60));
}

TEST(PlatformEvent, StaysSetUntilReset)
{
    platform::Event event(true);
    EXPECT_TRUE(event.IsSet());
    EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.Wait());
    event.Reset();
    EXPECT_FALSE(event.IsSet());
    EXPECT_FALSE(event.Wait(20));
    event.Set();
    EXPECT_TRUE(event.Wait(0));
}

TEST(PlatformEvent, SetReleasesEveryWaiter)
{
    platform::Event event;
    std::atomic<int> released{0};
    platform::Thread a;
    platform::Thread b;
    auto waiter = [&]
    {
        if (event.Wait(10000))
            ++released;
        return 0u;
    };
    ASSERT_EQ(a.Start("waiter-a", waiter), 0);
    ASSERT_EQ(b.Start("waiter-b", waiter), 0);
    // Either waiter may not have reached Wait yet. Because the event stays set, a late one passes
    // at once, so the test needs no start-up handshake.
    event.Set();
    ASSERT_TRUE(a.Wait(15000));
    ASSERT_TRUE(b.Wait(15000));
    EXPECT_EQ(released.load(), 2);
}
} // namespace
