/*
 * Waits on arrays of events, plain ones and one bound to a socket, and checks which index is
 * returned, what a time-out and a refusal give, and how a wait behaves while other threads set the
 * event. The events keep their state until reset, so a test can set them before it waits, and a
 * wait does not reset what it reports. Threads that use an event are joined before the test ends,
 * because the events are closed with it.
 */
#include "platform/SocketEvents.h"

#include "tests/platform/LoopbackSockets.h"

#include <array>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using platform::WSA_WAIT_EVENT_0;
using platform::WSA_WAIT_FAILED;
using platform::WSA_WAIT_TIMEOUT;
using platform::WSAEVENT;

// Plain events, closed at the end of the test.
template <std::size_t N> struct Events
{
    // owned closes the events, while handles only repeats their values in the flat array that the
    // wait call takes.
    std::array<loopback::Event, N> owned;
    std::array<WSAEVENT, N> handles{};
    Events()
    {
        for (std::size_t i = 0; i < N; ++i)
            handles[i] = owned[i].Get();
    }
    std::uint32_t Wait(std::uint32_t timeoutMs) const
    {
        return platform::WSAWaitForMultipleEvents(N, handles.data(), false, timeoutMs, false);
    }
};

TEST(SocketWait, ReturnsTheLowestIndexThatIsSet)
{
    Events<6> events;
    platform::WSASetEvent(events.handles[4]);
    platform::WSASetEvent(events.handles[2]);
    // Indices 2 and 4 are both set, and 2 wins although 4 was set first. Once 2 is reset, 4 is
    // reported.
    EXPECT_EQ(events.Wait(1000), WSA_WAIT_EVENT_0 + 2);
    EXPECT_EQ(events.Wait(0), WSA_WAIT_EVENT_0 + 2); // manual reset: stays set
    platform::WSAResetEvent(events.handles[2]);
    EXPECT_EQ(events.Wait(1000), WSA_WAIT_EVENT_0 + 4);
}

TEST(SocketWait, ASocketEventCountsByItsIndexAmongPlainOnes)
{
    loopback::Pair pair = loopback::Connected();
    loopback::Event socketEvent;
    ASSERT_EQ(platform::WSAEventSelect(pair.server.Get(), socketEvent.Get(), platform::FD_READ), 0);
    Events<3> plain;
    const std::array<WSAEVENT, 4> handles = {plain.handles[0], plain.handles[1], socketEvent.Get(),
                                             plain.handles[2]};
    platform::send(pair.client.Get(), "x", 1, 0);
    EXPECT_EQ(platform::WSAWaitForMultipleEvents(4, handles.data(), false, 2000, false),
              WSA_WAIT_EVENT_0 + 2);
    // The byte is unread and its event not reset, so index 2 is still set; the plain event at 1
    // must now win.
    platform::WSASetEvent(plain.handles[1]);
    EXPECT_EQ(platform::WSAWaitForMultipleEvents(4, handles.data(), false, 2000, false),
              WSA_WAIT_EVENT_0 + 1);
}

TEST(SocketWait, TimesOutWhenNothingIsSet)
{
    Events<3> events;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(events.Wait(50), WSA_WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
    EXPECT_EQ(events.Wait(0), WSA_WAIT_TIMEOUT);
}

TEST(SocketWait, RefusesWhatItCannotWaitFor)
{
    std::vector<loopback::Event> owned(65);
    std::vector<WSAEVENT> handles;
    for (const loopback::Event& e : owned)
        handles.push_back(e.Get());
    struct Case
    {
        std::uint32_t count;
        const WSAEVENT* events;
        bool waitAll;
    };
    const WSAEVENT missing[1] = {nullptr};
    // The refused inputs are no events, one more than the limit of 64, waiting for all, and a null
    // handle.
    const Case cases[] = {
        {0, handles.data(), false},
        {65, handles.data(), false},
        {2, handles.data(), true},
        {1, missing, false},
    };
    for (const Case& c : cases)
    {
        // Clearing the error first keeps the code of an earlier case from passing for this one's.
        platform::WSASetLastError(0);
        EXPECT_EQ(platform::WSAWaitForMultipleEvents(c.count, c.events, c.waitAll, 0, false),
                  WSA_WAIT_FAILED);
        EXPECT_EQ(platform::WSAGetLastError(), platform::WSAEINVAL);
    }
    EXPECT_EQ(platform::WSAWaitForMultipleEvents(64, handles.data(), false, 0, false),
              WSA_WAIT_TIMEOUT);
}

TEST(SocketWait, AnEventSetOnAnotherThreadEndsTheWait)
{
    Events<2> events;
    std::thread setter(
        [&]
        {
            std::this_thread::sleep_for(30ms);
            platform::WSASetEvent(events.handles[1]);
        });
    const std::uint32_t result = events.Wait(10000);
    setter.join();
    EXPECT_EQ(result, WSA_WAIT_EVENT_0 + 1);
}

TEST(SocketWait, AnEventSetAndResetElsewhereDoesNotEndTheWait)
{
    Events<1> events;
    EXPECT_EQ(events.Wait(1), WSA_WAIT_TIMEOUT); // the waiter now watches the event
    // The set and the reset are both over before the next wait starts, so no stale wake-up may be
    // left for it.
    platform::WSASetEvent(events.handles[0]);
    platform::WSAResetEvent(events.handles[0]);
    EXPECT_EQ(events.Wait(50), WSA_WAIT_TIMEOUT);
}

TEST(SocketWait, ManyThreadsSettingWhileTheOwnerWaitsAndResets)
{
    Events<1> events;
    std::atomic<bool> stop{false};
    std::vector<std::thread> setters;
    for (int i = 0; i < 3; ++i)
        setters.emplace_back(
            [&]
            {
                while (!stop.load())
                {
                    platform::WSASetEvent(events.handles[0]);
                    std::this_thread::yield();
                }
            });
    int woken = 0;
    // The setters keep setting the event after each reset. A lost wake-up would let a round run
    // into its 2000 ms time-out, and woken would end below 200.
    for (int round = 0; round < 200; ++round)
        if (events.Wait(2000) == WSA_WAIT_EVENT_0)
        {
            ++woken;
            platform::WSAResetEvent(events.handles[0]);
        }
    stop.store(true);
    for (std::thread& t : setters)
        t.join();
    EXPECT_EQ(woken, 200);
}
} // namespace
