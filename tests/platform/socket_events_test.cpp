/*
 * Drives real loopback connections and checks which network events are recorded on a watched
 * socket, with what error code, and when nothing may be recorded. Three tables of cases share one
 * shape: a setup function builds sockets in a World and selects events on one of them, and a test
 * body then checks the record. Reading a record also clears it and resets the event, so a setup
 * that waits for a first event consumes it. One body waits for events, one selects again and looks
 * at once, and one expects its waits to time out.
 */
#include "platform/SocketEvents.h"

#include "tests/platform/LoopbackSockets.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <ostream>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using platform::FD_ACCEPT;
using platform::FD_CLOSE;
using platform::FD_CONNECT;
using platform::FD_READ;
using platform::FD_WRITE;
using platform::SOCKET;
using platform::WSANETWORKEVENTS;

// Sockets and the event of one case; the socket under test is watched.
struct World
{
    loopback::Pair pair;
    loopback::Socket extra[2];
    loopback::Event event;
    SOCKET watched = platform::INVALID_SOCKET;

    // ASSERT_EQ leaves only this function, so a setup runs on after a failure here; the bodies
    // that run a setup catch it with HasFatalFailure. A second call replaces the earlier
    // selection.
    void Select(SOCKET s, std::int32_t events)
    {
        watched = s;
        ASSERT_EQ(platform::WSAEventSelect(s, event.Get(), events), 0);
    }
    WSANETWORKEVENTS TakeNow() const
    {
        WSANETWORKEVENTS recorded{};
        platform::WSAEnumNetworkEvents(watched, event.Get(), &recorded);
        return recorded;
    }
    // Nothing is recorded within a tenth of a second.
    void ExpectQuiet() const
    {
        EXPECT_EQ(loopback::WaitAndTake(watched, event.Get(), 100).lNetworkEvents, 0);
    }
};

int SendText(SOCKET s, const char* text)
{
    return platform::send(s, text, static_cast<int>(std::strlen(text)), 0);
}

void ResetOnClose(SOCKET s)
{
    // Linger switched on with a time of zero makes the close abort the connection with a reset
    // instead of an orderly end.
    const linger abort{1, 0};
    platform::setsockopt(s, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

// Sends 64 KiB blocks until the socket takes less than a block.
void FillSendPath(SOCKET s)
{
    static const std::vector<char> block(64 * 1024, 'x');
    // An error also ends the loop. The bound is 10000 times 64 KiB, or 625 MiB, so sends that
    // never fell short could not keep the test here forever. The socket must not block in send, or
    // the full path would hang the call.
    for (int round = 0; round < 10000; ++round)
        if (platform::send(s, block.data(), static_cast<int>(block.size()), 0) !=
            static_cast<int>(block.size()))
            return;
}

// Reads until nothing more comes for a while.
void Drain(SOCKET s)
{
    std::vector<char> buffer(256 * 1024);
    // Twenty empty tries in a row, about 1 ms apart, end the loop; data starts the count again,
    // because more may be on its way. recv has to return at once when nothing waits.
    for (int quiet = 0; quiet < 20;)
    {
        if (platform::recv(s, buffer.data(), static_cast<int>(buffer.size()), 0) > 0)
            quiet = 0;
        else
        {
            ++quiet;
            std::this_thread::sleep_for(1ms);
        }
    }
}

// One change and what it must record. Bits outside expected are ignored, and only the code at
// index codeBit is compared; code 0 means success.
struct RecordingCase
{
    const char* name;
    void (*setup)(World&);
    std::int32_t expected;
    int codeBit;
    int code;
};

void PrintTo(const RecordingCase& c, std::ostream* out)
{
    *out << c.name;
}

const RecordingCase kRecordingCases[] = {
    {"AcceptWhenAConnectionWaits",
     [](World& w)
     {
         w.pair.listener = loopback::Listen();
         w.Select(w.pair.listener.Get(), FD_ACCEPT);
         w.extra[0] = loopback::StartConnect(loopback::PortOf(w.pair.listener.Get()));
     },
     FD_ACCEPT, platform::FD_ACCEPT_BIT, 0},
    {"AcceptAgainOnlyAfterAnAccept",
     [](World& w)
     {
         // Both connections are started before the selection, yet FD_ACCEPT is recorded once and
         // then stays quiet. Accepting one leaves the other waiting, and this is what records the
         // FD_ACCEPT that the test body waits for.
         w.pair.listener = loopback::Listen();
         const std::uint16_t port = loopback::PortOf(w.pair.listener.Get());
         w.extra[0] = loopback::StartConnect(port);
         w.extra[1] = loopback::StartConnect(port);
         w.Select(w.pair.listener.Get(), FD_ACCEPT);
         ASSERT_EQ(loopback::WaitFor(w.watched, w.event.Get(), FD_ACCEPT).lNetworkEvents,
                   FD_ACCEPT);
         w.ExpectQuiet();
         loopback::Socket first(platform::accept(w.pair.listener.Get(), nullptr, nullptr));
         EXPECT_TRUE(first.Valid());
     },
     FD_ACCEPT, platform::FD_ACCEPT_BIT, 0},
    {"ConnectSucceeds",
     [](World& w)
     {
         w.pair.listener = loopback::Listen();
         w.pair.client = loopback::Socket(platform::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
         w.Select(w.pair.client.Get(), FD_CONNECT | FD_WRITE);
         const sockaddr_in to = loopback::Address(loopback::PortOf(w.pair.listener.Get()));
         platform::connect(w.pair.client.Get(), loopback::AsSockaddr(to), sizeof to);
     },
     FD_CONNECT | FD_WRITE, platform::FD_CONNECT_BIT, 0},
    {"ConnectRefused",
     [](World& w)
     {
         w.pair.client = loopback::Socket(platform::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
         w.Select(w.pair.client.Get(), FD_CONNECT | FD_WRITE);
         const sockaddr_in to = loopback::Address(loopback::ClosedPort());
         platform::connect(w.pair.client.Get(), loopback::AsSockaddr(to), sizeof to);
     },
     FD_CONNECT, platform::FD_CONNECT_BIT, platform::WSAECONNREFUSED},
    {"WriteOnceConnected",
     [](World& w)
     {
         w.pair.listener = loopback::Listen();
         w.pair.client = loopback::Socket(platform::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
         // FD_CONNECT is not selected here: FD_WRITE has to come from the connection by itself.
         w.Select(w.pair.client.Get(), FD_READ | FD_WRITE | FD_CLOSE);
         const sockaddr_in to = loopback::Address(loopback::PortOf(w.pair.listener.Get()));
         platform::connect(w.pair.client.Get(), loopback::AsSockaddr(to), sizeof to);
     },
     FD_WRITE, platform::FD_WRITE_BIT, 0},
    {"ReadWhenDataArrives",
     [](World& w)
     {
         w.pair = loopback::Connected();
         w.Select(w.pair.server.Get(), FD_READ | FD_CLOSE);
         SendText(w.pair.client.Get(), "hello");
     },
     FD_READ, platform::FD_READ_BIT, 0},
    {"ReadAgainAfterAPartialReceive",
     [](World& w)
     {
         w.pair = loopback::Connected();
         w.Select(w.pair.server.Get(), FD_READ | FD_CLOSE);
         SendText(w.pair.client.Get(), "twenty bytes of data");
         // The first FD_READ is taken here. Receiving 4 of the 20 bytes leaves 16 unread, and that
         // receive call makes FD_READ due again for the test body.
         ASSERT_EQ(loopback::WaitFor(w.watched, w.event.Get(), FD_READ).lNetworkEvents, FD_READ);
         w.ExpectQuiet(); // not again before a receive call
         char part[4];
         EXPECT_EQ(platform::recv(w.watched, part, sizeof part, 0), 4);
     },
     FD_READ, platform::FD_READ_BIT, 0},
    {"WriteAgainOnceAShortSendFindsRoom",
     [](World& w)
     {
         w.pair = loopback::Connected();
         w.Select(w.pair.client.Get(), FD_WRITE);
         // A fresh connection has room at once, so this first FD_WRITE must be taken before
         // filling; a later one then proves that draining made room.
         ASSERT_EQ(loopback::WaitFor(w.watched, w.event.Get(), FD_WRITE).lNetworkEvents, FD_WRITE);
         FillSendPath(w.watched);
         w.ExpectQuiet(); // full: no room yet
         Drain(w.pair.server.Get());
     },
     FD_WRITE, platform::FD_WRITE_BIT, 0},
    {"CloseWhenThePeerClosesOrderly",
     [](World& w)
     {
         w.pair = loopback::Connected();
         w.Select(w.pair.server.Get(), FD_READ | FD_CLOSE);
         w.pair.client.Close();
     },
     FD_CLOSE, platform::FD_CLOSE_BIT, 0},
    {"CloseWithUnreadDataRecordsBoth",
     [](World& w)
     {
         w.pair = loopback::Connected();
         w.Select(w.pair.server.Get(), FD_READ | FD_CLOSE);
         SendText(w.pair.client.Get(), "last words");
         w.pair.client.Close();
     },
     FD_READ | FD_CLOSE, platform::FD_CLOSE_BIT, 0},
    {"CloseWhenThePeerResets",
     [](World& w)
     {
         w.pair = loopback::Connected();
         w.Select(w.pair.server.Get(), FD_READ | FD_CLOSE);
         ResetOnClose(w.pair.client.Get());
         w.pair.client.Close();
     },
     FD_CLOSE, platform::FD_CLOSE_BIT, platform::WSAECONNRESET},
};

class Recording : public testing::TestWithParam<RecordingCase>
{
};

TEST_P(Recording, RecordsTheEventWithItsCode)
{
    const RecordingCase& c = GetParam();
    World w;
    c.setup(w);
    // A failed ASSERT in a setup returns from the setup alone, so the body has to stop here
    // itself.
    if (HasFatalFailure())
        return;
    const WSANETWORKEVENTS seen = loopback::WaitFor(w.watched, w.event.Get(), c.expected);
    EXPECT_EQ(seen.lNetworkEvents & c.expected, c.expected);
    EXPECT_EQ(seen.iErrorCode[c.codeBit], c.code);
}

INSTANTIATE_TEST_SUITE_P(SocketEvents, Recording, testing::ValuesIn(kRecordingCases),
                         [](const testing::TestParamInfo<RecordingCase>& info)
                         { return std::string(info.param.name); });

// The setup makes a first selection; selected is what the body then selects again, and expected
// must match the record exactly, with no extra bits.
struct SelectionCase
{
    const char* name;
    void (*setup)(World&);
    std::int32_t selected;
    std::int32_t expected;
};

void PrintTo(const SelectionCase& c, std::ostream* out)
{
    *out << c.name;
}

const SelectionCase kSelectionCases[] = {
    {"DataWaitingAndRoomToSend",
     [](World& w)
     {
         w.pair = loopback::Connected();
         w.Select(w.pair.server.Get(), FD_READ);
         SendText(w.pair.client.Get(), "ready");
         // This takes the record but not the data. The unread bytes must make the next selection
         // record FD_READ again, and the free send buffer adds FD_WRITE.
         ASSERT_EQ(loopback::WaitFor(w.watched, w.event.Get(), FD_READ).lNetworkEvents, FD_READ);
     },
     FD_READ | FD_WRITE | FD_CLOSE, FD_READ | FD_WRITE},
    {"ConnectionWaiting",
     [](World& w)
     {
         w.pair.listener = loopback::Listen();
         w.extra[0] = loopback::StartConnect(loopback::PortOf(w.pair.listener.Get()));
         w.Select(w.pair.listener.Get(), FD_ACCEPT);
         ASSERT_EQ(loopback::WaitFor(w.watched, w.event.Get(), FD_ACCEPT).lNetworkEvents,
                   FD_ACCEPT);
     },
     FD_ACCEPT, FD_ACCEPT},
    {"PeerClosedAtEverySelection",
     [](World& w)
     {
         w.pair = loopback::Connected();
         w.Select(w.pair.server.Get(), FD_CLOSE);
         w.pair.client.Close();
         // End of stream counts as FD_CLOSE alone: FD_READ is selected next too but must stay out,
         // as no data waits.
         ASSERT_EQ(loopback::WaitFor(w.watched, w.event.Get(), FD_CLOSE).lNetworkEvents, FD_CLOSE);
     },
     FD_READ | FD_CLOSE, FD_CLOSE},
    {"NothingOnAStreamThatNeverConnected",
     [](World& w)
     {
         w.pair.client = loopback::Socket(platform::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
         // Linux poll reports a stream that never connected as hung up and writable; neither may
         // turn into a recorded event.
         w.Select(w.pair.client.Get(), FD_READ | FD_WRITE | FD_CLOSE);
     },
     FD_READ | FD_WRITE | FD_CLOSE | FD_CONNECT, 0},
};

class Selection : public testing::TestWithParam<SelectionCase>
{
};

TEST_P(Selection, RecordsAtOnceWhatAlreadyHolds)
{
    const SelectionCase& c = GetParam();
    World w;
    c.setup(w);
    if (HasFatalFailure())
        return;
    // No wait follows this call, so whatever already holds has to be recorded by the selection
    // itself.
    w.Select(w.watched, c.selected);
    EXPECT_EQ(w.TakeNow().lNetworkEvents, c.expected);
}

INSTANTIATE_TEST_SUITE_P(SocketEvents, Selection, testing::ValuesIn(kSelectionCases),
                         [](const testing::TestParamInfo<SelectionCase>& info)
                         { return std::string(info.param.name); });

// Sockets with nothing new to report must leave their thread asleep: a wait that returns
// before its time-out here would return again and again in a server.
struct QuietCase
{
    const char* name;
    // The setup has to take every event that is due, or the first wait would return for it.
    void (*setup)(World&);
};

void PrintTo(const QuietCase& c, std::ostream* out)
{
    *out << c.name;
}

const QuietCase kQuietCases[] = {
    {"UnreadDataOwnerStoppedReading",
     [](World& w)
     {
         w.pair = loopback::Connected();
         w.Select(w.pair.server.Get(), FD_READ | FD_WRITE | FD_CLOSE);
         SendText(w.pair.client.Get(), "never read");
         // Both events are taken but the data stays unread, so a wait that looked only at
         // readiness would wake each time.
         loopback::WaitFor(w.watched, w.event.Get(), FD_READ | FD_WRITE);
     }},
    {"DrainedAtEndOfStream",
     [](World& w)
     {
         w.pair = loopback::Connected();
         w.Select(w.pair.server.Get(), FD_READ | FD_WRITE | FD_CLOSE);
         SendText(w.pair.client.Get(), "all of it");
         w.pair.client.Close();
         loopback::WaitFor(w.watched, w.event.Get(), FD_READ | FD_WRITE | FD_CLOSE);
         char buffer[64];
         int got = 0;
         // recv gives 0 at the end of the stream, more for data and a negative value while nothing
         // has come; up to 100 tries cover a late close.
         for (int round = 0;
              round < 100 && (got = platform::recv(w.watched, buffer, sizeof buffer, 0)) != 0;
              ++round)
             std::this_thread::sleep_for(1ms);
         ASSERT_EQ(got, 0);
         w.TakeNow();
     }},
    {"ResetAfterItWasReported",
     [](World& w)
     {
         w.pair = loopback::Connected();
         w.Select(w.pair.server.Get(), FD_READ | FD_WRITE | FD_CLOSE);
         ResetOnClose(w.pair.client.Get());
         w.pair.client.Close();
         loopback::WaitFor(w.watched, w.event.Get(), FD_WRITE | FD_CLOSE);
     }},
    {"StreamThatNeverConnected",
     [](World& w)
     {
         w.pair.client = loopback::Socket(platform::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
         w.Select(w.pair.client.Get(), FD_READ | FD_WRITE | FD_CLOSE);
     }},
};

// Counts this thread's processor time alone, so sleeping and other threads do not add to it.
std::chrono::nanoseconds ThreadCpuTime()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

class Quiet : public testing::TestWithParam<QuietCase>
{
};

TEST_P(Quiet, OnlyTimeOutsEndTheWaits)
{
    World w;
    GetParam().setup(w);
    if (HasFatalFailure())
        return;
    const platform::WSAEVENT event = w.event.Get();
    int passes = 0;
    int woken = 0;
    const auto cpuStart = ThreadCpuTime();
    // At 20 ms a wait, 300 ms give about 15 passes, under the limit of 20. The cap of 1000 bounds
    // the loop if waits return at once.
    const auto end = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < end && passes < 1000)
    {
        ++passes;
        if (platform::WSAWaitForMultipleEvents(1, &event, false, 20, false) !=
            platform::WSA_WAIT_TIMEOUT)
        {
            ++woken;
            w.TakeNow();
        }
    }
    EXPECT_EQ(woken, 0);
    EXPECT_LE(passes, 20); // each pass slept its 20 ms
    // A wait that polls again and again inside one call would burn the processor instead.
    EXPECT_LT(ThreadCpuTime() - cpuStart, 50ms);
}

INSTANTIATE_TEST_SUITE_P(SocketEvents, Quiet, testing::ValuesIn(kQuietCases),
                         [](const testing::TestParamInfo<QuietCase>& info)
                         { return std::string(info.param.name); });

TEST(SocketEvents, EnumerationClearsTheRecordAndResetsTheEvent)
{
    World w;
    w.pair = loopback::Connected();
    w.Select(w.pair.server.Get(), FD_READ | FD_CLOSE);
    SendText(w.pair.client.Get(), "x");
    ASSERT_EQ(loopback::WaitFor(w.watched, w.event.Get(), FD_READ).lNetworkEvents, FD_READ);
    const platform::WSAEVENT event = w.event.Get();
    // The byte is still unread, but WaitFor has enumerated the events, so the event must be unset
    // and the record empty until a receive call.
    EXPECT_EQ(platform::WSAWaitForMultipleEvents(1, &event, false, 0, false),
              platform::WSA_WAIT_TIMEOUT);
    EXPECT_EQ(w.TakeNow().lNetworkEvents, 0);
}

TEST(SocketEvents, SelectingNothingUnbindsTheEvent)
{
    World w;
    w.pair = loopback::Connected();
    w.Select(w.pair.server.Get(), FD_READ);
    // An event mask of 0 cancels the selection, so the data sent next must not set the event.
    ASSERT_EQ(platform::WSAEventSelect(w.watched, w.event.Get(), 0), 0);
    SendText(w.pair.client.Get(), "unwatched");
    w.ExpectQuiet();
}
} // namespace
