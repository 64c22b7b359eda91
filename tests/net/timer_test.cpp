/*
 * Tests the timer heap alone, then timers attached to a registry, and finally a timer started from
 * another thread. A timer is attached, then started with a period, and repeats until it is
 * disarmed or stopped. Most tests sleep past the due time and call FireTimers on the test thread,
 * so they depend on a sleep being long enough but not on its exact length. WaitTime is the other
 * side of this: it tells how long the loop may sleep before the next timer is due.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "net/CVelAppContext.h"
#include "net/CVelFdSockets.h"
#include "net/CVelHeap.h"
#include "net/CVelSockThread.h"
#include "net/CVelSockTimerT.h"
#include "net/CVelSocketTimer.h"
#include "net/CVelUdpSocket.h"
#include "tests/net/NetTestSupport.h"

namespace
{
class FnTimer : public CVelSocketTimer
{
public:
    explicit FnTimer(std::function<void(FnTimer&)> fn = {}) : m_Fn(std::move(fn)) {}
    void OnTimer() override
    {
        // Counted before the handler runs, so a handler sees 1 during its first run.
        ++m_nFired;
        if (m_Fn)
            m_Fn(*this);
    }
    int m_nFired = 0;
    std::function<void(FnTimer&)> m_Fn;
};

TEST(TimerHeap, KeepsEarliestOnTopThroughInsertsUpdatesAndRemovals)
{
    // A fixed seed gives the same keys on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<std::unique_ptr<FnTimer>> timers;
    CVelHeap heap;
    for (int i = 0; i < 200; ++i)
    {
        timers.push_back(std::make_unique<FnTimer>());
        ASSERT_TRUE(heap.Insert(random() % 50, timers.back().get())); // many equal keys
    }
    // New keys may be smaller or larger than the old ones, so entries have to move both up and
    // down the heap.
    for (int i = 0; i < 200; i += 3)
        heap.Update(timers[i].get(), random() % 100);
    for (int i = 1; i < 200; i += 7)
        heap.Remove(timers[i].get()); // from the middle
    std::int64_t nLast = -1;
    int nCount = 0;
    while (!heap.IsEmpty())
    {
        const std::int64_t nKey = heap.TopKey();
        // Equal keys are common, so the order may only be checked as not falling.
        EXPECT_GE(nKey, nLast);
        nLast = nKey;
        heap.Remove(heap.Top());
        ++nCount;
    }
    // Indexes 1, 8, ... 197 were removed: (197 - 1) / 7 + 1 = 29.
    EXPECT_EQ(nCount, 200 - 29);
    EXPECT_EQ(heap.TopKey(), INT64_MAX);
}

// A registry stepped on the test thread.
class Timers : public ::testing::Test
{
protected:
    CVelSockThread m_Thread{nullptr};
    CVelFdSockets* m_pSockets = m_Thread.Sockets();

    void Fire(int nAfterUs)
    {
        std::this_thread::sleep_for(std::chrono::microseconds(nAfterUs));
        m_pSockets->FireTimers();
    }
};

TEST_F(Timers, FireInDueOrder)
{
    std::vector<int> order;
    FnTimer a([&](FnTimer& t) { order.push_back(3), t.Disarm(); });
    FnTimer b([&](FnTimer& t) { order.push_back(1), t.Disarm(); });
    FnTimer c([&](FnTimer& t) { order.push_back(2), t.Disarm(); });
    for (FnTimer* p : {&a, &b, &c})
        p->Attach(m_pSockets);
    // Attached as a, b, c but due after 30, 10 and 20 ms, so the expected 1, 2, 3 can only come
    // from the due times. Each handler disarms its timer, which would otherwise repeat.
    ASSERT_TRUE(a.Start(30000, 0));
    ASSERT_TRUE(b.Start(10000, 0));
    ASSERT_TRUE(c.Start(20000, 0));
    Fire(40000);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    Fire(40000); // disarmed: none again
    EXPECT_EQ(order.size(), 3u);
}

TEST_F(Timers, AllDueTimersFireInOneCall)
{
    FnTimer a, b;
    a.Attach(m_pSockets);
    b.Attach(m_pSockets);
    a.Start(1000, 0);
    b.Start(1000, 0);
    Fire(5000);
    EXPECT_EQ(a.m_nFired, 1);
    EXPECT_EQ(b.m_nFired, 1);
}

TEST_F(Timers, MissedPeriodsAreSkippedNotCaughtUp)
{
    FnTimer slow(
        [](FnTimer& t)
        {
            if (t.m_nFired == 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
    slow.Attach(m_pSockets);
    slow.Start(1000, 0);
    Fire(2000);
    EXPECT_EQ(slow.m_nFired, 1); // the slow run missed about 20 periods
    // Called without a sleep: the timer is already overdue from its own slow first run.
    m_pSockets->FireTimers();
    EXPECT_EQ(slow.m_nFired, 2); // once more, not once per missed period
}

TEST_F(Timers, StopInsideHandlerEndsTheTimer)
{
    FnTimer once([](FnTimer& t) { t.Stop(); });
    once.Attach(m_pSockets);
    once.Start(100, 0);
    for (int i = 0; i < 5; ++i)
        Fire(500);
    EXPECT_EQ(once.m_nFired, 1);
    // Stop also takes the timer out of its registry, beyond ending its schedule.
    EXPECT_EQ(once.Registry(), nullptr);
    EXPECT_FALSE(once.IsArmed());
}

TEST_F(Timers, HandlerDeletingAnotherDueTimerLeavesTheRestWorking)
{
    auto* pVictim = new FnTimer;
    FnTimer killer(
        [&](FnTimer&)
        {
            delete pVictim;
            // The killer keeps its period and may run again; deleting a null pointer is then
            // harmless.
            pVictim = nullptr;
        });
    FnTimer survivor;
    killer.Attach(m_pSockets);
    pVictim->Attach(m_pSockets);
    survivor.Attach(m_pSockets);
    // After 2 ms all three are overdue in one call, with the victim next after the killer, so it
    // is deleted while its own turn is pending.
    killer.Start(100, 0);
    pVictim->Start(300, 0);
    survivor.Start(500, 0);
    Fire(2000);
    EXPECT_EQ(pVictim, nullptr);
    EXPECT_EQ(survivor.m_nFired, 1);
}

TEST_F(Timers, StartWithoutPeriodFails)
{
    FnTimer t;
    t.Attach(m_pSockets);
    EXPECT_FALSE(t.Start(0, 0));
    EXPECT_FALSE(t.IsArmed());
    EXPECT_TRUE(t.Start(5, 0)); // a period sticks
    // A period of 0 means the previous one, so this works only because 5 was set before.
    EXPECT_TRUE(t.Start(0, 0));
    EXPECT_EQ(t.Period(), 5);
}

TEST_F(Timers, WaitTimeFollowsTheEarliestTimer)
{
    const std::int64_t nLimit = 20000000;
    EXPECT_EQ(m_pSockets->WaitTime(nLimit), nLimit); // no timers
    FnTimer t;
    t.Attach(m_pSockets);
    t.Start(50000, 0);
    const std::int64_t nWait = m_pSockets->WaitTime(nLimit);
    // The upper bound leaves room for rounding up to whole milliseconds; the lower one allows 10
    // ms to pass between Start and this call.
    EXPECT_LE(nWait, 50000 + 998);
    EXPECT_GE(nWait, 40000);
    t.Disarm();
    EXPECT_EQ(m_pSockets->WaitTime(nLimit), nLimit); // the stale record is dropped
}

TEST_F(Timers, ATimerDueWithinTwoMicrosecondsIsServedWithoutSleeping)
{
    // A sleep counts whole milliseconds; rounding such a timer up would hold it for one.
    FnTimer t;
    t.Attach(m_pSockets);
    t.Start(2, 0);
    EXPECT_EQ(m_pSockets->WaitTime(20000000), 0);
    // Starting an armed timer again replaces its due time, so the earlier 2 us no longer counts.
    t.Start(1000000, 0);
    EXPECT_GE(m_pSockets->WaitTime(20000000), 1000);
}

TEST_F(Timers, NothingIsScheduledWhileTheMarkerIsClear)
{
    // Static state that outlasts this test, so it is put back at the end. The checks in between
    // are EXPECT and not ASSERT, which would return before that.
    CVelAppContext* pContext = CVelAppContext::Running();
    CVelAppContext::SetRunning(nullptr);
    FnTimer t;
    t.Attach(m_pSockets);
    t.Start(100, 0);
    Fire(1000);
    EXPECT_EQ(t.m_nFired, 0);
    EXPECT_EQ(m_pSockets->WaitTime(1000000), 1000000);
    CVelAppContext::SetRunning(pContext);
}

// The owner of a timer that another thread starts.
class Sleeper : public CVelUdpSocket
{
public:
    explicit Sleeper(CVelFdSockets* pSockets) : CVelUdpSocket(pSockets)
    {
        pSockets->Register(this);
        ChangeMask(CVelFdSocket::StopReading |
                   CVelFdSocket::StopWriting); // no reading or writing: the thread just sleeps
        m_Timer.Attach(pSockets);
    }
    void OnTimer(std::int32_t)
    {
        // Disarmed before counting, so the total stays at 1 and the waiting test cannot miss that
        // value.
        m_Timer.Disarm();
        m_nFired.fetch_add(1);
    }
    CVelSockTimerT<Sleeper> m_Timer{this, 1};
    // Atomic because the socket thread counts while the test thread reads.
    std::atomic<int> m_nFired{0};
};

TEST(TimerWake, StartFromAnotherThreadWakesASleepingThread)
{
    auto* pThread = new CVelSockThread(nullptr);
    // Far above the 5 seconds allowed below, so a timely run proves that Start woke the thread and
    // not that its wait ran out.
    pThread->Sockets()->SetWaitLimit(60, 0);
    auto* pSleeper = new Sleeper(pThread->Sockets());
    ASSERT_TRUE(pThread->StartThread());
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let it block in its wait
    const auto start = std::chrono::steady_clock::now();
    pSleeper->m_Timer.Start(1000, 1);
    EXPECT_TRUE(nettest::WaitFor([&] { return pSleeper->m_nFired.load() == 1; }, 10000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The sleeper stays registered and would keep the thread running, so it has to be told to stop
    // before Join.
    pThread->Post(CVelSockThread::StopCommand, nullptr);
    EXPECT_TRUE(pThread->Join(10000));
    delete pThread;
}
} // namespace
