/*
 * Runs the platform socket layer over real loopback connections and checks that it gives Winsock
 * results on Linux: return values, last errors, event selection and how a connection ends. Data
 * sent on one end takes time to reach the other, so the tests poll in bounded loops, pause briefly
 * or wait for an event with a limit. The two tests at the end move a position-dependent pattern,
 * one to check an orderly close, the other to keep a writer thread and a slow reader in step
 * through events alone.
 */
#include "platform/Sockets.h"

#include "platform/SocketEvents.h"
#include "tests/platform/LoopbackSockets.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using platform::FD_CLOSE;
using platform::FD_CONNECT;
using platform::FD_READ;
using platform::FD_WRITE;
using platform::SOCKET;

// The factor is odd, so 256 bytes in a row all differ, and the division shifts the pattern by one
// in each 64 KiB block: offset 0 gives 7, offset 65536 gives 8. A lost or repeated block therefore
// shows up as a mismatch.
char PatternAt(std::size_t offset)
{
    return static_cast<char>((offset * 131 + offset / 65536 + 7) & 0xFF);
}

TEST(Sockets, StartupPreparesALongRunningServer)
{
    platform::WSADATA data{};
    ASSERT_EQ(platform::WSAStartup(0x0202, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0202);
    struct sigaction current
    {
    };
    // A null new action only reads the current one. With SIGPIPE at its default, a send to a
    // closed peer would end the process.
    sigaction(SIGPIPE, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Each socket takes a descriptor, so startup must lift the soft limit up to the hard one.
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
    EXPECT_EQ(platform::WSACleanup(), 0);
}

TEST(Sockets, MadeAndAcceptedSocketsAreNonBlockingAndCloseOnExec)
{
    loopback::Pair pair = loopback::Connected();
    loopback::Socket datagram(platform::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    // Linux does not hand O_NONBLOCK from a listener to the sockets it accepts, so the accepted
    // end is checked as well as those made directly.
    for (const loopback::Socket* s : {&pair.listener, &pair.client, &pair.server, &datagram})
    {
        ASSERT_TRUE(s->Valid());
        EXPECT_NE(fcntl(s->Get(), F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(s->Get(), F_GETFD) & FD_CLOEXEC, 0);
    }
}

TEST(Sockets, APeekOnABlockingSocketDoesNotBlock)
{
    loopback::Pair pair = loopback::Connected();
    // Zero turns non-blocking mode off. Nothing has been sent, so a peek that followed the
    // socket's mode would hang here.
    unsigned long blocking = 0;
    ASSERT_EQ(platform::ioctlsocket(pair.server.Get(), FIONBIO, &blocking), 0);
    char byte = 0;
    EXPECT_EQ(platform::recv(pair.server.Get(), &byte, 1, MSG_PEEK), platform::SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), platform::WSAEWOULDBLOCK);
}

TEST(Sockets, BytesWaitingAreCountedAndPeekingLeavesThem)
{
    loopback::Pair pair = loopback::Connected();
    ASSERT_EQ(platform::send(pair.client.Get(), "abc", 3, 0), 3);
    unsigned long waiting = 0;
    // A finished send does not mean the bytes have arrived, so the count is polled for about a
    // second at most.
    for (int round = 0; round < 1000 && waiting < 3; ++round)
    {
        platform::ioctlsocket(pair.server.Get(), FIONREAD, &waiting);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(waiting, 3u);
    char buffer[8] = {};
    EXPECT_EQ(platform::recv(pair.server.Get(), buffer, sizeof buffer, MSG_PEEK), 3);
    EXPECT_EQ(platform::recv(pair.server.Get(), buffer, sizeof buffer, 0), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    // The client is still open, so an empty queue must give would-block; 0 would mean the end of
    // the stream.
    EXPECT_EQ(platform::recv(pair.server.Get(), buffer, sizeof buffer, 0), platform::SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), platform::WSAEWOULDBLOCK);
}

TEST(Sockets, ConnectingToAClosedPortNeverFailsAtOnce)
{
    loopback::Socket client(platform::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    const sockaddr_in to = loopback::Address(loopback::ClosedPort());
    // Loopback can refuse a connection before connect returns. Even then the caller must see
    // would-block and learn of the refusal later.
    EXPECT_EQ(platform::connect(client.Get(), loopback::AsSockaddr(to), sizeof to),
              platform::SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), platform::WSAEWOULDBLOCK);
}

TEST(Sockets, AFailedConnectIsReportedToASelectionMadeAfterIt)
{
    loopback::Socket client(platform::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    const sockaddr_in to = loopback::Address(loopback::ClosedPort());
    platform::connect(client.Get(), loopback::AsSockaddr(to), sizeof to);
    // The pause lets the refusal happen before the socket is selected, so the event must come from
    // state already there and not from a new change.
    std::this_thread::sleep_for(20ms);
    loopback::Event event;
    ASSERT_EQ(platform::WSAEventSelect(client.Get(), event.Get(), FD_CONNECT), 0);
    const platform::WSANETWORKEVENTS seen =
        loopback::WaitFor(client.Get(), event.Get(), FD_CONNECT);
    EXPECT_EQ(seen.lNetworkEvents, FD_CONNECT);
    EXPECT_EQ(seen.iErrorCode[platform::FD_CONNECT_BIT], platform::WSAECONNREFUSED);
}

TEST(Sockets, SendingToAResetPeerFailsWithoutASignal)
{
    // Startup leaves SIGPIPE ignored, which this test needs even when it runs alone in its
    // process.
    platform::WSAStartup(0x0202, nullptr);
    loopback::Pair pair = loopback::Connected();
    // Linger on with zero seconds makes close send RST instead of FIN.
    const linger abort{1, 0};
    platform::setsockopt(pair.server.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    pair.server.Close();
    std::this_thread::sleep_for(20ms);
    int result = 0;
    // A send may still succeed before the reset is noticed, so the loop goes on to the first
    // failure. Whether Linux reports ECONNRESET or EPIPE, the code must be WSAECONNRESET.
    for (int round = 0; round < 100 && result != platform::SOCKET_ERROR; ++round)
        result = platform::send(pair.client.Get(), "data", 4, 0);
    EXPECT_EQ(result, platform::SOCKET_ERROR);
    EXPECT_EQ(platform::WSAGetLastError(), platform::WSAECONNRESET);
}

// Unread input at close would make Linux answer with RST, and the peer could lose the data
// sent just before.
TEST(Sockets, CloseWithUnreadInputEndsWithFinAfterTheData)
{
    loopback::Pair pair = loopback::Connected();
    ASSERT_EQ(platform::send(pair.server.Get(), "unread", 6, 0), 6);
    unsigned long waiting = 0;
    for (int round = 0; round < 1000 && waiting == 0; ++round)
    {
        platform::ioctlsocket(pair.client.Get(), FIONREAD, &waiting);
        std::this_thread::sleep_for(1ms);
    }
    // Without input waiting at the client its close would be an ordinary one, and the test would
    // prove nothing.
    ASSERT_GT(waiting, 0u);
    std::vector<char> sent(200 * 1024);
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = PatternAt(i);
    std::size_t offset = 0;
    for (int round = 0; round < 5000 && offset < sent.size(); ++round)
    {
        const int n = platform::send(pair.client.Get(), sent.data() + offset,
                                     static_cast<int>(sent.size() - offset), 0);
        if (n <= 0)
            break; // what fits in the loopback buffers is enough
        offset += static_cast<std::size_t>(n);
    }
    // Only the bytes that send accepted are owed to the peer, which may be fewer than the 200 KiB
    // prepared.
    const std::size_t total = offset;
    pair.client.Close();

    std::vector<char> received;
    std::vector<char> buffer(64 * 1024);
    int last = 1;
    for (int round = 0; round < 5000; ++round)
    {
        // A result of 0 is the FIN, would-block means more may come, and another error, such as a
        // reset, ends the loop. If the rounds run out, last is still not 0 and the check below
        // fails.
        last = platform::recv(pair.server.Get(), buffer.data(), static_cast<int>(buffer.size()), 0);
        if (last > 0)
            received.insert(received.end(), buffer.begin(), buffer.begin() + last);
        else if (last == 0 || platform::WSAGetLastError() != platform::WSAEWOULDBLOCK)
            break;
        else
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(last, 0) << "error " << platform::WSAGetLastError();
    ASSERT_EQ(received.size(), total);
    EXPECT_TRUE(std::equal(received.begin(), received.end(), sent.begin()));
}

// The writer sends 64 KiB blocks and waits only for FD_WRITE after a short send; a reader
// taking small bites makes most sends short.
TEST(Sockets, SeveralMebibytesReachASlowReaderComplete)
{
    constexpr std::size_t kTotal = 8 * 1024 * 1024;
    constexpr int kBlock = 64 * 1024;
    loopback::Pair pair = loopback::Connected();
    ASSERT_TRUE(pair.server.Valid());

    // Set on the writer thread and checked on the main one after the join.
    std::atomic<bool> writerStalled{false};
    std::atomic<int> waitsForRoom{0};
    std::thread writer(
        [&]
        {
            loopback::Event event;
            const SOCKET s = pair.client.Get();
            platform::WSAEventSelect(s, event.Get(), FD_WRITE | FD_CLOSE);
            std::vector<char> block(kBlock);
            std::size_t offset = 0;
            while (offset < kTotal)
            {
                const int want = static_cast<int>(std::min<std::size_t>(kBlock, kTotal - offset));
                // The block is rebuilt from offset on each turn, so after a short send it starts
                // at the first unsent byte: if 20000 of 65536 bytes go out, the next block begins
                // 20000 further on.
                for (int i = 0; i < want; ++i)
                    block[static_cast<std::size_t>(i)] =
                        PatternAt(offset + static_cast<std::size_t>(i));
                const int n = platform::send(s, block.data(), want, 0);
                if (n > 0)
                    offset += static_cast<std::size_t>(n);
                // After a full send there may be no new FD_WRITE to wait for, so the writer just
                // tries again.
                if (n == want)
                    continue;
                // Would-block means that nothing was taken; the same offset is tried again once
                // there is room.
                if (n == platform::SOCKET_ERROR &&
                    platform::WSAGetLastError() != platform::WSAEWOULDBLOCK)
                    break;
                ++waitsForRoom;
                if ((loopback::WaitFor(s, event.Get(), FD_WRITE, 5000).lNetworkEvents & FD_WRITE) ==
                    0)
                {
                    writerStalled = true;
                    break;
                }
            }
            // Reached on failure too, so the reader sees the stream end and need not run into its
            // own limit.
            pair.client.Close();
        });

    loopback::Event event;
    const SOCKET s = pair.server.Get();
    platform::WSAEventSelect(s, event.Get(), FD_READ | FD_CLOSE);
    std::vector<char> bite(16 * 1024);
    std::size_t received = 0;
    // Mismatches are counted, not asserted: a return before the join would destroy a running
    // std::thread and end the process.
    std::size_t mismatches = 0;
    bool ended = false;
    bool readerStalled = false;
    bool peerClosed = false;
    while (!ended && !readerStalled)
    {
        // FD_CLOSE comes once: from then on the rest is read without waiting.
        if (!peerClosed)
        {
            const std::int32_t seen = loopback::WaitAndTake(s, event.Get(), 5000).lNetworkEvents;
            // No event within the limit counts as a stall, which keeps a lost wakeup from hanging
            // the test.
            readerStalled = seen == 0;
            peerClosed = (seen & FD_CLOSE) != 0;
        }
        // One read per wakeup takes at most 16 KiB and can leave bytes queued, so FD_READ has to
        // be signalled again for what remains.
        const int n = platform::recv(s, bite.data(), static_cast<int>(bite.size()), 0);
        if (n > 0)
        {
            for (int i = 0; i < n; ++i)
                if (bite[static_cast<std::size_t>(i)] !=
                    PatternAt(received + static_cast<std::size_t>(i)))
                    ++mismatches;
            received += static_cast<std::size_t>(n);
            // The pause keeps the reader behind the writer, so the buffers fill and sends run
            // short.
            std::this_thread::sleep_for(100us);
        }
        else if (n == 0)
            ended = true;
    }
    writer.join();
    EXPECT_FALSE(writerStalled);
    EXPECT_GT(waitsForRoom.load(), 0); // the short-send path was taken
    EXPECT_FALSE(readerStalled);
    EXPECT_TRUE(ended);
    EXPECT_EQ(received, kTotal);
    EXPECT_EQ(mismatches, 0u);
}
} // namespace
