/*
 * Exercises a lock that its owning thread may take repeatedly: it passes to another thread after
 * as many unlocks as locks, and an unlock from a thread that does not hold it returns -1 and
 * alters nothing. Contender supplies the competing thread, with one event reporting that it got
 * the lock and another telling it to let go. The 30 ms waits show that it is still blocked, while
 * the 10000 ms waits are upper limits for things that must happen.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "base/CVelFrameworkLock.h"
#include "platform/Event.h"
#include "platform/Thread.h"

namespace
{
// Starts a thread that takes the lock, holds it until told, and reports.
class Contender
{
public:
    explicit Contender(CVelFrameworkLock& lock) : m_Lock(lock)
    {
        EXPECT_EQ(m_Thread.Start("contender",
                                 [this]
                                 {
                                     m_Lock.Lock();
                                     m_Got.Set();
                                     m_Done.Wait();
                                     m_Lock.Unlock();
                                     return 0u;
                                 }),
                  0);
    }
    ~Contender()
    {
        // Without this signal the body would stay in m_Done.Wait(), holding the lock, until the
        // join below timed out.
        m_Done.Set();
        m_Thread.Wait(10000);
    }
    bool GotItWithin(std::uint32_t ms) { return m_Got.Wait(ms); }

private:
    CVelFrameworkLock& m_Lock;
    platform::Event m_Got;
    platform::Event m_Done;
    // Declared last, so it is destroyed before the events its body uses.
    platform::Thread m_Thread;
};

TEST(FrameworkLock, IsOnePerProcess)
{
    EXPECT_EQ(&CVelFrameworkLock::Instance(), &CVelFrameworkLock::Instance());
}

TEST(FrameworkLock, ThreeLocksNeedThreeUnlocksBeforeAnotherThreadGetsIt)
{
    CVelFrameworkLock lock;
    lock.Lock();
    lock.Lock();
    lock.Lock();
    Contender other(lock);
    EXPECT_FALSE(other.GotItWithin(30));
    EXPECT_EQ(lock.Unlock(), 0);
    EXPECT_FALSE(other.GotItWithin(30));
    EXPECT_EQ(lock.Unlock(), 0);
    EXPECT_FALSE(other.GotItWithin(30));
    EXPECT_TRUE(lock.IsHeldByCaller());
    EXPECT_EQ(lock.Unlock(), 0);
    EXPECT_TRUE(other.GotItWithin(10000));
    EXPECT_FALSE(lock.IsHeldByCaller());
}

TEST(FrameworkLock, UnlockByAThreadThatDoesNotHoldItChangesNothing)
{
    CVelFrameworkLock lock;
    lock.Lock();
    // Starts at the success value, so the -1 checked below must come from the call.
    std::int32_t foreignResult = 0;
    platform::Thread foreign;
    ASSERT_EQ(foreign.Start("foreign",
                            [&]
                            {
                                foreignResult = lock.Unlock();
                                return 0u;
                            }),
              0);
    ASSERT_TRUE(foreign.Wait(10000));
    EXPECT_EQ(foreignResult, -1);
    EXPECT_TRUE(lock.IsHeldByCaller());

    // Still held once: a contender waits until the holder's one unlock.
    Contender other(lock);
    EXPECT_FALSE(other.GotItWithin(30));
    EXPECT_EQ(lock.Unlock(), 0);
    EXPECT_TRUE(other.GotItWithin(10000));
    EXPECT_EQ(lock.Unlock(), -1); // no longer ours
}
} // namespace
