#include <gtest/gtest.h>

#include <atomic>
#include <ctime>

#include "base/CVelSpinLock.h"
#include "platform/Event.h"
#include "platform/Thread.h"
#include "platform/Time.h"

namespace
{
TEST(SpinLock, TwoThreadsNeverHoldItTogether)
{
    CVelSpinLock lock;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    long counter = 0; // guarded by lock only
    constexpr int kRounds = 200000;
    auto hammer = [&]
    {
        for (int i = 0; i < kRounds; ++i)
        {
            lock.Acquire();
            if (inside.fetch_add(1, std::memory_order_relaxed) != 0)
                overlap = true;
            ++counter;
            inside.fetch_sub(1, std::memory_order_relaxed);
            lock.Release();
        }
        return 0u;
    };
    platform::Thread a;
    platform::Thread b;
    ASSERT_EQ(a.Start("hammer-a", hammer), 0);
    ASSERT_EQ(b.Start("hammer-b", hammer), 0);
    ASSERT_TRUE(a.Wait(120000));
    ASSERT_TRUE(b.Wait(120000));
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(counter, 2L * kRounds);
}

long ThreadCpuNs()
{
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    return cpu.tv_sec * 1000000000L + cpu.tv_nsec;
}

TEST(SpinLock, WaiterSleepsInsteadOfSpinning)
{
    CVelSpinLock lock;
    platform::Event started;
    std::atomic<long> waiterCpuNs{-1};
    lock.Acquire();
    platform::Thread waiter;
    ASSERT_EQ(waiter.Start("waiter",
                           [&]
                           {
                               // Only the wait counts: a sanitizer's thread start-up can
                               // take a lot of CPU time of its own.
                               const long before = ThreadCpuNs();
                               started.Set();
                               lock.Acquire();
                               waiterCpuNs = ThreadCpuNs() - before;
                               lock.Release();
                               return 0u;
                           }),
              0);
    ASSERT_TRUE(started.Wait(10000));
    platform::Sleep(300); // the waiter is blocked on the lock all this time
    lock.Release();
    ASSERT_TRUE(waiter.Wait(10000));
    // A spinning waiter would have burnt most of the 300 ms.
    EXPECT_LT(waiterCpuNs.load(), 100L * 1000000);
}
} // namespace
