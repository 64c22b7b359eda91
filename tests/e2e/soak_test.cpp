// Rounds of relayed connections in both modes with random sizes, pauses, slow
// readers and random endings, against the real server. Bytes that must arrive
// arrive in order, every connection ends, and after each round the server is
// back to its descriptors and threads without growing its memory.
// CCSERVER_SOAK_SECONDS sets the length of the run (default 75).
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "RelayTestKit.h"

namespace
{
using namespace relaytest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bytes of one direction: the same seed gives the same stream on both ends.
class Stream
{
public:
    explicit Stream(std::uint64_t seed) : m_state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint8_t Next()
    {
        if (m_nLeft == 0)
        {
            m_state ^= m_state << 13;
            m_state ^= m_state >> 7;
            m_state ^= m_state << 17;
            m_word = m_state;
            m_nLeft = 8;
        }
        --m_nLeft;
        return static_cast<std::uint8_t>(m_word >> (8 * m_nLeft));
    }

private:
    std::uint64_t m_state;
    std::uint64_t m_word = 0;
    int m_nLeft = 0;
};

// Keeps reading the server's output so that it never blocks on a full pipe.
class OutputDrain
{
public:
    explicit OutputDrain(Server& server)
        : m_thread(
              [this, &server]
              {
                  while (!m_bStop)
                      server.Process().WaitForLine("\x01 never", 50ms);
              })
    {
    }
    ~OutputDrain()
    {
        m_bStop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

enum class Ending
{
    Clean,     // both streams complete, then one end closes
    HalfClose, // one end sends everything, shuts its side and reads to the end
    Reset,     // one end resets (SO_LINGER 0) at a random moment
    Refused,   // ConnectRedirect towards a port nobody listens on
    NoAnswer,  // ConnectRedirect towards a listener that never completes the handshake
    Dropped,   // the pair goes away under the connection (command or new control client)
};

// One end of a relayed connection as the test drives it.
struct End
{
    Fd fd;
    Stream out{0};
    Stream expect{0};
    std::size_t sendSize = 0;
    std::size_t sent = 0;
    std::size_t expectSize = 0;
    std::size_t received = 0;
    std::size_t chunk = 65536; // per send and per read
    Clock::time_point pauseUntil{};
    int pauseMs = 0; // pause after each chunk
    bool bWriteShut = false;
    bool bEnded = false; // end of stream or reset seen
    bool bReset = false;
    bool bCorrupt = false;
};

struct Connection
{
    End ends[2]; // client, destination
    Ending ending = Ending::Clean;
    int ender = 0;                // which end ends the connection
    std::size_t resetAfter = 0;   // bytes sent by the ender before its reset
    bool bStrict = true;          // must the ender's whole stream arrive?
    bool bHalfCloseEarly = false; // half-close while the other end may still send
    bool bClosedByUs[2] = {false, false};
    std::string label;
};

void SetNonBlocking(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void ResetClose(Fd& fd)
{
    const linger abort{1, 0};
    setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    fd.Close();
}

// Sends and reads what each end may at this moment; true while something is left.
bool Step(Connection& c, Clock::time_point now)
{
    bool bBusy = false;
    for (int i = 0; i < 2; ++i)
    {
        End& e = c.ends[i];
        if (!e.fd.Valid() || e.bEnded)
            continue;
        bBusy = true;
        if (now < e.pauseUntil)
            continue;
        const bool bEnder = i == c.ender;
        // Sending.
        std::size_t limit = e.sendSize;
        if (bEnder && c.ending == Ending::Reset)
            limit = std::min(limit, c.resetAfter);
        if (e.sent < limit)
        {
            std::uint8_t buf[65536];
            const std::size_t n = std::min({e.chunk, limit - e.sent, sizeof buf});
            Stream probe = e.out;
            for (std::size_t k = 0; k < n; ++k)
                buf[k] = probe.Next();
            const ssize_t r = send(e.fd.Get(), buf, n, MSG_NOSIGNAL);
            if (r > 0)
            {
                for (ssize_t k = 0; k < r; ++k)
                    e.out.Next();
                e.sent += static_cast<std::size_t>(r);
            }
        }
        // Reading.
        std::uint8_t buf[65536];
        const ssize_t r = recv(e.fd.Get(), buf, std::min(e.chunk, sizeof buf), 0);
        if (r > 0)
        {
            for (ssize_t k = 0; k < r; ++k)
                e.bCorrupt |= buf[k] != e.expect.Next();
            e.received += static_cast<std::size_t>(r);
            e.bCorrupt |= e.received > e.expectSize;
        }
        else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        {
            e.bEnded = true;
            e.bReset = r < 0;
        }
        if (e.pauseMs > 0 && r > 0)
            e.pauseUntil = now + std::chrono::milliseconds(e.pauseMs);

        // The ender's moves.
        if (!bEnder || e.bEnded)
            continue;
        if (c.ending == Ending::Reset && e.sent >= limit)
        {
            ResetClose(e.fd);
            c.bClosedByUs[i] = true;
        }
        else if (c.ending == Ending::Clean && e.sent == e.sendSize && e.received == e.expectSize)
        {
            e.fd.Close();
            c.bClosedByUs[i] = true;
        }
        else if (c.ending == Ending::HalfClose && e.sent == e.sendSize && !e.bWriteShut &&
                 (c.bHalfCloseEarly || e.received == e.expectSize))
        {
            shutdown(e.fd.Get(), SHUT_WR);
            e.bWriteShut = true;
        }
    }
    // The end that does not end the connection closes once it saw the end.
    End& other = c.ends[1 - c.ender];
    if (other.fd.Valid() && other.bEnded)
    {
        other.fd.Close();
        c.bClosedByUs[1 - c.ender] = true;
    }
    End& ender = c.ends[c.ender];
    if (ender.fd.Valid() && ender.bEnded)
    {
        ender.fd.Close();
        c.bClosedByUs[c.ender] = true;
    }
    return bBusy;
}

class Soak : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.Ready()) << m_server.Output();
        m_drain = std::make_unique<OutputDrain>(m_server);
        m_control = std::make_unique<ControlClient>(m_server.Port());
        ASSERT_TRUE(MakePair());
        // The relay thread starts right after the answer; let it settle.
        std::this_thread::sleep_for(300ms);
        m_nBaseFds = m_server.Fds() - m_server.EventFds();
        m_nBaseThreads = m_server.Threads();
    }

    void TearDown() override
    {
        m_control.reset();
        m_drain.reset();
    }

    // Asks the current control client for a "reno" pair on fresh ports.
    bool MakePair()
    {
        const int base = FindFreePortRange(2);
        if (!m_control->Send(1, Command(std::to_string(base) + "-" + std::to_string(base + 1),
                                        "127.0.0.1:" + std::to_string(m_destination.Port()),
                                        {"reno"})))
            return false;
        const auto answer = m_control->Read(20s);
        if (!answer || AnswerAttr(answer->payload, 0, "AcceptServerPort") != std::to_string(base))
            return false;
        m_nAcceptPort = base;
        m_nConnectPort = base + 1;
        return true;
    }

    // Opens one relayed connection; false when its set-up went wrong.
    bool Open(Connection& c, bool bAccept, std::mt19937& random)
    {
        End& client = c.ends[0];
        End& far = c.ends[1];
        client.fd =
            ConnectLoopback(bAccept ? m_nAcceptPort : m_nConnectPort, random() % 4 == 0 ? 4096 : 0);
        if (!client.fd.Valid())
            return false;
        if (bAccept)
        {
            far.fd = m_destination.Accept(20s);
            std::uint8_t raw[12];
            if (!far.fd.Valid() || !RecvExact(far.fd.Get(), raw, sizeof raw, 20s))
                return false;
            const Header h = DecodeHeader(raw);
            return h.peerIp == INADDR_LOOPBACK && h.peerPort == LocalPort(client.fd.Get()) &&
                   h.targetPort == m_nAcceptPort;
        }
        std::uint16_t target = static_cast<std::uint16_t>(m_destination.Port());
        if (c.ending == Ending::Refused)
            target = static_cast<std::uint16_t>(m_refused.Port());
        if (c.ending == Ending::NoAnswer)
            target = static_cast<std::uint16_t>(m_noAnswer->Port());
        const Bytes header = RedirectHeaderBytes(0, 0, INADDR_LOOPBACK, target);
        // The header in two pieces now and then.
        const std::size_t cut = random() % 2 == 0 ? 12 : 1 + random() % 11;
        if (!SendAll(client.fd.Get(), header.data(), cut) ||
            !SendAll(client.fd.Get(), header.data() + cut, 12 - cut))
            return false;
        if (c.ending == Ending::NoAnswer)
            return true;
        const auto reply = ReadConnectReply(client.fd.Get(), 20s);
        if (!reply)
            return false;
        if (c.ending == Ending::Refused)
            return reply->first != 0 && !reply->second.empty() && WaitClosed(client.fd.Get(), 20s);
        if (reply->first != 0)
            return false;
        far.fd = m_destination.Accept(20s);
        return far.fd.Valid();
    }

    Server m_server;
    std::unique_ptr<OutputDrain> m_drain;
    Destination m_destination;
    std::optional<NoAnswerListener> m_noAnswer;
    RefusingPort m_refused;
    std::unique_ptr<ControlClient> m_control;
    int m_nAcceptPort = 0;
    int m_nConnectPort = 0;
    int m_nBaseFds = 0;
    int m_nBaseThreads = 0;
};

TEST_F(Soak, RandomTrafficAndEndingsLoseNoByteAndLeaveNothingBehind)
{
    const char* env = std::getenv("CCSERVER_SOAK_SECONDS");
    const int seconds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 75;
    const auto stopAt = Clock::now() + std::chrono::seconds(seconds);
    const unsigned seed = std::random_device()();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    std::vector<long> rss;
    int total = 0;
    int notDelivered = 0;
    for (int round = 0; round < 3 || Clock::now() < stopAt; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        // Every third round loses its pair in the middle: by a command that
        // moves it, or by a new control client that replaces the old one.
        const int disruption = round % 3;
        std::vector<std::unique_ptr<Connection>> conns;
        // A relay connecting to it waits for SYN retries until it is closed.
        m_noAnswer.emplace();
        const int count = 20 + static_cast<int>(random() % 21);
        for (int i = 0; i < count; ++i)
        {
            auto c = std::make_unique<Connection>();
            const bool bAccept = random() % 2 == 0;
            const unsigned pick = random() % 10;
            c->ending = pick < 3   ? Ending::Clean
                        : pick < 6 ? Ending::HalfClose
                        : pick < 8 ? Ending::Reset
                        : bAccept  ? Ending::Clean
                        : pick < 9 ? Ending::Refused
                                   : Ending::NoAnswer;
            c->ender = static_cast<int>(random() % 2);
            for (int side = 0; side < 2; ++side)
            {
                End& e = c->ends[side];
                const std::uint64_t s = random();
                e.out = Stream(s);
                e.sendSize = random() % 8 == 0 ? random() % (1 << 20) : random() % (128 << 10);
                // Slow ends read in small pieces or pause between large ones.
                e.chunk = random() % 3 == 0 ? 256 + random() % 4096 : 65536;
                e.pauseMs =
                    e.chunk == 65536 && random() % 3 == 0 ? static_cast<int>(random() % 20) : 0;
                c->ends[1 - side].expect = Stream(s);
            }
            c->ends[0].expectSize = c->ends[1].sendSize;
            c->ends[1].expectSize = c->ends[0].sendSize;
            c->resetAfter = random() % (c->ends[c->ender].sendSize + 1);
            c->label = std::string(bAccept ? "ar" : "cr") + " ending " +
                       std::to_string(static_cast<int>(c->ending)) + " by " +
                       std::to_string(c->ender);
            ASSERT_TRUE(Open(*c, bAccept, random)) << c->label << " " << m_server.Usage();
            if (c->ending == Ending::NoAnswer)
            {
                // Nothing may come back before the client gives up.
                std::uint8_t byte;
                EXPECT_FALSE(RecvExact(c->ends[0].fd.Get(), &byte, 1, 200ms)) << c->label;
                c->ends[0].fd.Close();
                continue;
            }
            if (c->ending == Ending::Refused)
                continue;
            for (End& e : c->ends)
                SetNonBlocking(e.fd.Get());
            conns.push_back(std::move(c));
        }
        total += count;
        // The relay's pending connects now fail at their next SYN retry.
        m_noAnswer.reset();

        const auto roundStart = Clock::now();
        const auto disruptAt = roundStart + std::chrono::milliseconds(50 + random() % 300);
        bool bDisrupted = disruption == 0;
        const auto limit = roundStart + 120s;
        for (bool bBusy = true; bBusy;)
        {
            const auto now = Clock::now();
            ASSERT_LT(now, limit) << "connections did not end; " << m_server.Usage();
            if (!bDisrupted && now >= disruptAt)
            {
                bDisrupted = true;
                for (auto& c : conns)
                    c->bStrict = false;
                if (disruption == 2)
                {
                    auto newer = std::make_unique<ControlClient>(m_server.Port());
                    ASSERT_TRUE(newer->Connected());
                    ASSERT_TRUE(m_control->WaitClosed(20s));
                    m_control = std::move(newer);
                }
                ASSERT_TRUE(MakePair());
            }
            bBusy = false;
            for (auto& c : conns)
                bBusy |= Step(*c, now);
            // Wake at once for arriving bytes; sends are retried every pass.
            std::vector<pollfd> waits;
            for (auto& c : conns)
                for (End& e : c->ends)
                    if (e.fd.Valid())
                        waits.push_back({e.fd.Get(), POLLIN, 0});
            poll(waits.data(), waits.size(), 1);
        }
        if (!bDisrupted)
        {
            // The disruption never came during the traffic: do it now.
            ASSERT_TRUE(MakePair());
        }

        for (auto& c : conns)
        {
            SCOPED_TRACE(c->label);
            for (const End& e : c->ends)
                EXPECT_FALSE(e.bCorrupt) << "bytes out of order or too many";
            const End& ender = c->ends[c->ender];
            const End& other = c->ends[1 - c->ender];
            const bool bFull = other.received == ender.sent && ender.sent == ender.sendSize;
            if (!c->bStrict || c->ending == Ending::Reset)
                continue;
            if (c->ending == Ending::Clean)
            {
                EXPECT_EQ(other.received, ender.sendSize);
                EXPECT_EQ(ender.received, other.sendSize);
            }
            else if (!bFull)
            {
                // A half-closed end's whole stream must reach the other end,
                // even while that end is still sending.
                ++notDelivered;
                ADD_FAILURE() << "half close lost bytes: got " << other.received << " of "
                              << ender.sendSize << (other.bReset ? " (reset)" : "");
            }
        }
        conns.clear();
        // Back to what the control client and its one pair hold.
        ASSERT_TRUE(WaitUntil(
            [&]
            {
                return m_server.Threads() == m_nBaseThreads &&
                       m_server.Fds() - m_server.EventFds() == m_nBaseFds;
            },
            60s))
            << m_server.Usage() << "; with the pair: fds " << m_nBaseFds
            << " without event descriptors, threads " << m_nBaseThreads;
        rss.push_back(VmRssKb(m_server.Process().Pid()));
    }
    // Memory settles (the allocator's per-thread arenas fill during the first half of the
    // run) and does not keep growing: a leak would grow the second half as much as the first.
    ASSERT_GE(rss.size(), 3u);
    std::printf("soak: %d connections in %zu rounds, VmRSS %ld -> %ld kB, %d not delivered\n",
                total, rss.size(), rss.front(), rss.back(), notDelivered);
    const char* pszRss = std::getenv("CCSERVER_SOAK_RSS");
    if (pszRss != nullptr && std::string(pszRss) == "0")
        return; // an instrumented build: its allocator keeps freed memory on purpose
    const long settled = *std::max_element(rss.begin(), rss.begin() + (rss.size() + 1) / 2);
    const long last = rss.back();
    EXPECT_LT(last, settled + std::max(4096L, settled / 8))
        << "VmRSS grew from " << settled << " kB to " << last << " kB over " << rss.size()
        << " rounds";
}

// When one end half-closes while the other still sends, the relay closes the side
// towards the other end while bytes keep arriving there; a plain close would be
// answered with a reset that throws away what was still on its way to that end.
TEST_F(Soak, HalfCloseWhileThePeerStillSendsDeliversEverything)
{
    std::mt19937 random(7);
    Connection c;
    c.ending = Ending::HalfClose;
    c.ender = 1;
    c.bHalfCloseEarly = true;
    for (int side = 0; side < 2; ++side)
    {
        c.ends[side].out = Stream(100 + side);
        c.ends[1 - side].expect = Stream(100 + side);
    }
    c.ends[0].sendSize = 8 << 20; // the client keeps sending
    c.ends[1].sendSize = 512 << 10;
    c.ends[0].expectSize = c.ends[1].sendSize;
    c.ends[1].expectSize = c.ends[0].sendSize;
    c.ends[0].chunk = 512; // and reads slowly
    ASSERT_TRUE(Open(c, true, random));
    for (End& e : c.ends)
        SetNonBlocking(e.fd.Get());
    const auto limit = Clock::now() + 60s;
    while (Step(c, Clock::now()))
    {
        ASSERT_LT(Clock::now(), limit);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(c.ends[0].received, c.ends[1].sendSize) << (c.ends[0].bReset ? "reset" : "");
    EXPECT_FALSE(c.ends[0].bCorrupt);
}
} // namespace
