#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "net/CVelFdSockets.h"
#include "tests/net/NetTestSupport.h"
#include "tests/net/ProbeSocket.h"

namespace
{
// A probe connected to a blocking peer, served by a started, counting thread.
class Flow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_nListener = nettest::ListenBlocking(m_uPort);
        ASSERT_GE(m_nListener, 0);
        m_pThread = new nettest::CountingThread(nullptr);
        m_pProbe = new CProbeSocket(m_pThread->Sockets(), &m_Log);
        m_pThread->Sockets()->Register(m_pProbe);
    }
    void Start()
    {
        m_pProbe->Connect(0x7F000001, m_uPort);
        ASSERT_TRUE(m_pThread->StartThread());
        m_nPeer = ::accept(m_nListener, nullptr, nullptr);
        ASSERT_GE(m_nPeer, 0);
        nettest::SetRecvTimeout(m_nPeer, 10000);
    }
    void TearDown() override
    {
        m_pThread->Post(CVelSockThread::StopCommand, nullptr);
        EXPECT_TRUE(m_pThread->Join(10000));
        delete m_pThread;
        if (m_nPeer >= 0)
            ::close(m_nPeer);
        ::close(m_nListener);
    }
    // Loop turns of the socket thread during nMs milliseconds of quiet.
    std::int64_t StepsDuring(int nMs)
    {
        const std::int64_t nBefore = m_pThread->Steps();
        std::this_thread::sleep_for(std::chrono::milliseconds(nMs));
        return m_pThread->Steps() - nBefore;
    }

    nettest::EventLog m_Log;
    nettest::CountingThread* m_pThread = nullptr;
    CProbeSocket* m_pProbe = nullptr;
    int m_nListener = -1;
    int m_nPeer = -1;
    std::uint16_t m_uPort = 0;
    std::atomic<int> m_nReads{0};
};

TEST_F(Flow, UnreadDataWithReadingOffDoesNotWakeTheThread)
{
    m_pProbe->m_OnRead = [&](CProbeSocket&)
    {
        ++m_nReads;
        return CVelFdSocket::StopReading; // not now
    };
    Start();
    ASSERT_TRUE(nettest::SendAll(m_nPeer, "waiting", 7));
    ASSERT_TRUE(nettest::WaitFor([&] { return m_nReads.load() == 1; }));
    EXPECT_LT(StepsDuring(300), 10);
    EXPECT_EQ(m_nReads.load(), 1);
}

TEST_F(Flow, DrainedSocketAtEndOfStreamDoesNotSpin)
{
    std::atomic<bool> bEnd{false};
    m_pProbe->m_OnRead = [&](CProbeSocket& self)
    {
        char abBuffer[256];
        if (self.Recv(abBuffer, sizeof(abBuffer)) < 0)
        {
            bEnd = true;
            return CVelFdSocket::StopReading; // keeps the socket, stops reading
        }
        return 0;
    };
    Start();
    ASSERT_TRUE(nettest::SendAll(m_nPeer, "last words", 10));
    ::shutdown(m_nPeer, SHUT_WR);
    ASSERT_TRUE(nettest::WaitFor([&] { return bEnd.load(); }));
    // Only the delayed-close timer (one tick per 2 ms) may wake the thread.
    EXPECT_LT(StepsDuring(300), 300 / 2 + 30);
}

TEST_F(Flow, ShortSendsToSlowReaderDeliverEverything)
{
    constexpr std::size_t kTotal = 8u << 20;
    constexpr std::size_t kChunk = 64u << 10;
    std::string sData(kTotal, '\0');
    for (std::size_t i = 0; i < kTotal; ++i)
        sData[i] = static_cast<char>((i * 131) ^ (i >> 12));
    std::size_t nOffset = 0; // touched by the socket thread only
    m_pProbe->m_OnWrite = [&](CProbeSocket& self)
    {
        while (nOffset < kTotal)
        {
            const std::size_t nLength = std::min(kChunk, kTotal - nOffset);
            const std::int32_t n =
                self.Send(sData.data() + nOffset, static_cast<std::int32_t>(nLength));
            nOffset += static_cast<std::size_t>(n);
            if (n < static_cast<std::int32_t>(nLength))
                return CVelFdSocket::WantWrite; // the rest when there is room
        }
        return CVelFdSocket::StopWriting;
    };
    Start();
    std::string sReceived;
    char abBuffer[16384];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sReceived.size() < kTotal && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::microseconds(200)); // a slow reader
        const ssize_t n = ::recv(m_nPeer, abBuffer, sizeof(abBuffer), 0);
        if (n <= 0)
            break;
        sReceived.append(abBuffer, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(sReceived.size(), kTotal);
    EXPECT_TRUE(sReceived == sData);
}
} // namespace

namespace
{
// Two probes in one registry; B's reads are handed to A to send, like the two
// sides of a relayed connection.
TEST(FlowBetweenSockets, DataHandedOverInThePassWhoseSendEmptiedTheBufferIsSent)
{
    std::uint16_t uPort = 0;
    const int nListener = nettest::ListenBlocking(uPort);
    ASSERT_GE(nListener, 0);
    nettest::EventLog log;
    auto* pThread = new nettest::CountingThread(nullptr);
    auto* pA = new CProbeSocket(pThread->Sockets(), &log);
    auto* pB = new CProbeSocket(pThread->Sockets(), &log);
    pThread->Sockets()->Register(pA); // dispatched before B in every pass
    pThread->Sockets()->Register(pB);

    std::string sForA; // touched by the socket thread only
    pA->m_OnWrite = [&](CProbeSocket& self)
    {
        const std::int32_t n = self.Send(sForA.data(), static_cast<std::int32_t>(sForA.size()));
        sForA.erase(0, static_cast<std::size_t>(n > 0 ? n : 0));
        return sForA.empty() ? 0x200 : CVelFdSocket::WantWrite;
    };
    // One byte per pass: in each pass A's send of the previous byte empties its
    // buffer (asking to stop writing) and B then hands it the next one.
    pB->m_OnRead = [&](CProbeSocket& self)
    {
        char c = 0;
        const std::int32_t n = self.Recv(&c, 1);
        if (n < 0)
            return CVelFdSocket::StopReading;
        if (n == 1)
        {
            sForA.push_back(c);
            pA->ChangeMask(CVelFdSocket::WantWrite);
        }
        return 0;
    };

    pA->Connect(0x7F000001, uPort);
    const int nPeerA = ::accept(nListener, nullptr, nullptr);
    pB->Connect(0x7F000001, uPort);
    const int nPeerB = ::accept(nListener, nullptr, nullptr);
    ASSERT_GE(nPeerA, 0);
    ASSERT_GE(nPeerB, 0);
    nettest::SetRecvTimeout(nPeerA, 10000);
    ASSERT_TRUE(pThread->StartThread());
    ASSERT_TRUE(nettest::WaitFor(
        [&]
        {
            int nConnected = 0;
            for (const auto& sEvent : log.Events())
                nConnected += sEvent.starts_with("connected:") ? 1 : 0;
            return nConnected == 2;
        }));

    ASSERT_TRUE(nettest::SendAll(nPeerB, "abcdef", 6));
    // Far sooner than the loop's wait limit (20 s) would let a stalled side go.
    EXPECT_EQ(nettest::RecvExactly(nPeerA, 6, 10000), "abcdef");

    pThread->Post(CVelSockThread::StopCommand, nullptr);
    EXPECT_TRUE(pThread->Join(10000));
    delete pThread;
    ::close(nPeerA);
    ::close(nPeerB);
    ::close(nListener);
}
} // namespace
