#include <gtest/gtest.h>

#include <atomic>

#include "base/CVelIdleEvent.h"
#include "platform/Thread.h"
#include "platform/Time.h"

namespace
{
TEST(IdleEvent, NeverSignalledWaitTimesOut)
{
    for (bool manual : {false, true})
    {
        CVelIdleEvent event(manual);
        EXPECT_FALSE(event.Wait(0));
        EXPECT_FALSE(event.Wait(30));
    }
}

TEST(IdleEvent, ManualResetReleasesEveryWaitUntilReset)
{
    CVelIdleEvent event(true);
    event.Set();
    EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.Wait(0));
    event.Reset();
    EXPECT_FALSE(event.Wait(20));
}

TEST(IdleEvent, AutoResetSignalReleasesAWaitingThreadOnce)
{
    CVelIdleEvent event(false);
    std::atomic<bool> released{false};
    platform::Thread waiter;
    ASSERT_EQ(waiter.Start("idle-waiter",
                           [&]
                           {
                               released = event.Wait(20000);
                               return 0u;
                           }),
              0);
    // A signal given before the waiter arrived is dropped by it; repeat until it is seen.
    while (!waiter.Wait(10))
        event.Set();
    EXPECT_TRUE(released.load());
    // Signals left over when the last waiter went are dropped, not kept for later.
    EXPECT_FALSE(event.Wait(20));
}
} // namespace
