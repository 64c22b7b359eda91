/*
 * Locks a mutex from two threads to check that it counts its owner's holds, refuses an unlock by
 * another thread, and tells the next locker once when its owner ended without unlocking.
 */
#include <gtest/gtest.h>

#include "platform/RobustMutex.h"
#include "platform/Thread.h"

namespace
{
using Result = platform::RobustMutex::LockResult;

TEST(PlatformRobustMutex, IsRecursiveAndRefusesAForeignUnlock)
{
    platform::RobustMutex mutex;
    ASSERT_EQ(mutex.Lock(), Result::Acquired);
    ASSERT_EQ(mutex.Lock(), Result::Acquired);

    bool foreignUnlock = true;
    platform::Thread other;
    ASSERT_EQ(other.Start("foreign",
                          [&]
                          {
                              foreignUnlock = mutex.Unlock();
                              return 0u;
                          }),
              0);
    // The thread has to end before foreignUnlock is read here, or the read would race with its
    // write.
    ASSERT_TRUE(other.Wait(10000));
    EXPECT_FALSE(foreignUnlock);

    EXPECT_TRUE(mutex.Unlock());
    EXPECT_TRUE(mutex.Unlock());
    // Two locks need two unlocks; this third finds no hold left and must fail.
    EXPECT_FALSE(mutex.Unlock());
}

TEST(PlatformRobustMutex, OwnerThatEndedLeavesItAbandonedOnce)
{
    platform::RobustMutex mutex;
    platform::Thread owner;
    ASSERT_EQ(owner.Start("owner",
                          [&]
                          {
                              mutex.Lock();
                              mutex.Lock();
                              return 0u; // ends while holding it twice
                          }),
              0);
    ASSERT_TRUE(owner.Wait(10000));

    // Abandoned also grants the lock, with one hold, so a single Unlock frees it.
    EXPECT_EQ(mutex.Lock(), Result::Abandoned);
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_FALSE(mutex.Unlock()); // the dead owner's holds are gone
    EXPECT_EQ(mutex.Lock(), Result::Acquired);
    EXPECT_TRUE(mutex.Unlock());
}
} // namespace
