/*
 * Drives one outgoing TCP connection over loopback and checks which notifications the socket gets,
 * in what order, and when it is deleted. The socket thread is never started: the test steps its
 * registry itself, so handlers run on the test thread and need no locking. The probe writes each
 * notification to an event log, and tests step until an expected entry appears. The log is also
 * the way to learn about a probe that has been deleted, because m_pProbe then dangles.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>

#include "errors/XTOOSockErr.h"
#include "net/CVelFdSockets.h"
#include "net/CVelSockThread.h"
#include "tests/net/NetTestSupport.h"
#include "tests/net/ProbeSocket.h"

namespace
{
using nettest::EventLog;

// A probe in a registry stepped on the test thread, connecting to a blocking
// loopback listener.
class Outgoing : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_nListener = nettest::ListenBlocking(m_uPort);
        ASSERT_GE(m_nListener, 0);
        m_pProbe = new CProbeSocket(m_Thread.Sockets(), &m_Log);
        m_Thread.Sockets()->Register(m_pProbe);
    }
    void TearDown() override
    {
        // A test that closes the peer itself sets m_nPeer to -1, or the same descriptor number
        // would be closed twice.
        if (m_nPeer >= 0)
            ::close(m_nPeer);
        ::close(m_nListener);
    }
    bool StepUntilLogged(const std::string& sEvent)
    {
        return nettest::StepUntil(m_Thread, [&] { return m_Log.Has(sEvent); });
    }
    // A missing event gets the index events.size(), so it sorts after everything logged. An order
    // check therefore means something only if the later event is known to be there, which is why
    // tests wait for "write" or "end" before comparing.
    std::ptrdiff_t IndexOf(const std::string& sEvent) const
    {
        const auto events = m_Log.Events();
        return std::find(events.begin(), events.end(), sEvent) - events.begin();
    }
    void ConnectAndAccept()
    {
        const std::int32_t r = m_pProbe->Connect(0x7F000001, m_uPort);
        // Both 0 and 2 are accepted; 2 is also what a connect returns whose refusal is still to
        // come. Either way the Connecting bit stays set until a step delivers the outcome.
        EXPECT_TRUE(r == 0 || r == 2);
        EXPECT_NE(m_pProbe->Mask() & CVelFdSocket::Connecting, 0);
        ASSERT_TRUE(StepUntilLogged("connected:127.0.0.1"));
        // accept blocks, so it is called only after the probe has reported its connection.
        m_nPeer = ::accept(m_nListener, nullptr, nullptr);
        ASSERT_GE(m_nPeer, 0);
    }

    EventLog m_Log; // outlives the thread, which deletes the probe
    CVelSockThread m_Thread{nullptr};
    CProbeSocket* m_pProbe = nullptr;
    int m_nListener = -1;
    int m_nPeer = -1;
    std::uint16_t m_uPort = 0;
};

TEST_F(Outgoing, ConnectedComesBeforeWriteAndReadAndEndComesLast)
{
    ConnectAndAccept();
    EXPECT_EQ(IndexOf("connected:127.0.0.1"), 0); // nothing was dispatched while connecting
    EXPECT_GT(m_pProbe->TimeStamp(1), 0);
    // Waiting for "write" before sending anything fixes the order of the log. The peer then shuts
    // down just its sending side, so "end" can follow the five bytes without a reset.
    ASSERT_TRUE(StepUntilLogged("write"));
    ASSERT_TRUE(nettest::SendAll(m_nPeer, "hello", 5));
    ::shutdown(m_nPeer, SHUT_WR);
    ASSERT_TRUE(StepUntilLogged("end"));
    EXPECT_LT(IndexOf("connected:127.0.0.1"), IndexOf("write"));
    EXPECT_LT(IndexOf("read:hello"), IndexOf("end"));
    EXPECT_EQ(m_pProbe->BytesReceived(), 5);
}

TEST_F(Outgoing, ResetByPeerIsAnErrorAndDeletesTheSocket)
{
    ConnectAndAccept();
    nettest::CloseWithReset(m_nPeer);
    m_nPeer = -1;
    // "deleted" is the last thing to wait for; the error must be in the log by then. From here on
    // only the log and the registry may be asked, not m_pProbe.
    ASSERT_TRUE(StepUntilLogged("deleted"));
    EXPECT_TRUE(m_Log.Has("error:" + std::to_string(platform::WSAECONNRESET)));
    EXPECT_FALSE(m_Log.Has("end"));
    EXPECT_EQ(m_Thread.Sockets()->SocketCount(), 0);
}

TEST_F(Outgoing, RefusedConnectGivesErrorAndNoConnected)
{
    const std::int32_t r = m_pProbe->Connect(0x7F000001, nettest::FreePort());
    EXPECT_EQ(r, 2);
    ASSERT_TRUE(StepUntilLogged("deleted"));
    const auto events = m_Log.Events();
    // Exactly two entries, the error and "deleted", prove that no "connected" was logged on the
    // way.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "error:" + std::to_string(platform::WSAECONNREFUSED));
}

TEST_F(Outgoing, SendOnFullBufferTakesNothingAndClearsWritability)
{
    ConnectAndAccept();
    ASSERT_TRUE(StepUntilLogged("write"));
    EXPECT_EQ(m_pProbe->Send("x", 0), 0);
    EXPECT_EQ(m_pProbe->Send("x", -3), 0);
    std::string sChunk(1 << 20, 'z');
    std::int64_t nTaken = 0;
    // The peer never reads, so the buffers fill up and Send finally takes 0. A call may take part
    // of a chunk, so the amounts are summed. 64 rounds of 1 MiB cap the loop at 64 MiB.
    for (int i = 0; i < 64; ++i)
    {
        const std::int32_t n =
            m_pProbe->Send(sChunk.data(), static_cast<std::int32_t>(sChunk.size()));
        nTaken += n;
        if (n == 0)
            break;
    }
    EXPECT_EQ(m_pProbe->Send(sChunk.data(), 100), 0); // would block: no error
    EXPECT_EQ(m_pProbe->Ready() & CVelSocket::Writable, 0);
    EXPECT_EQ(m_pProbe->BytesSent(), nTaken);
}

TEST_F(Outgoing, RecvReportsNothingWaitingAndEndOfStream)
{
    ConnectAndAccept();
    char abBuffer[16];
    // 0 means nothing is waiting, or no room was offered; the end of the stream is told apart as
    // -1.
    EXPECT_EQ(m_pProbe->Recv(abBuffer, sizeof(abBuffer)), 0);
    EXPECT_EQ(m_pProbe->Recv(abBuffer, 0), 0);
    ::close(m_nPeer);
    m_nPeer = -1;
    ASSERT_TRUE(nettest::WaitFor([&] { return m_pProbe->Recv(abBuffer, sizeof(abBuffer)) == -1; }));
}

TEST_F(Outgoing, DeletingItselfInReadStopsEverythingForIt)
{
    int nReads = 0;
    // The counter belongs to the test, so it stays valid after the probe is gone. WantAll is
    // returned for a socket that no longer exists, and the extra steps below show that nothing
    // more is delivered for it.
    m_pProbe->m_OnRead = [&](CProbeSocket& self)
    {
        ++nReads;
        delete &self;
        return CVelFdSocket::WantAll;
    };
    ConnectAndAccept();
    ASSERT_TRUE(nettest::SendAll(m_nPeer, "x", 1));
    ASSERT_TRUE(StepUntilLogged("deleted"));
    for (int i = 0; i < 3; ++i)
        m_Thread.Sockets()->WaitAndDispatch();
    EXPECT_EQ(nReads, 1);
}

TEST_F(Outgoing, ConnectedThrowingPlainSocketErrorBecomesErrorNotification)
{
    // The return type is spelled out because the body has no return statement to deduce it from:
    // RaiseError leaves by throwing.
    m_pProbe->m_OnConnected = [](CProbeSocket& self) -> std::int32_t
    { self.RaiseError("refused by owner"); };
    ASSERT_EQ(m_pProbe->Connect(0x7F000001, m_uPort) >= 0, true);
    ASSERT_TRUE(StepUntilLogged("deleted"));
    const auto events = m_Log.Events();
    ASSERT_EQ(events.size(), 3u);
    // The three entries are connected, error and deleted. Only the prefix of the second is
    // compared, so its error number is left open.
    EXPECT_EQ(events[1].rfind("error:", 0), 0u);
}

TEST_F(Outgoing, ConnectRefusedByTheCallRaisesWithAddressText)
{
    ConnectAndAccept();
    try
    {
        // Already connected: the system may confirm the connection once,
        // then refuses the call.
        for (int i = 0; i < 3; ++i)
            m_pProbe->Connect(0x7F000001, m_uPort);
        FAIL() << "connecting a connected socket was accepted";
    }
    catch (const XTOOSockErr& error)
    {
        const std::string sExpected = "connect (127.0.0.1, " + std::to_string(m_uPort) + ")";
        EXPECT_NE(std::string(error.GetText()).find(sExpected), std::string::npos)
            << error.GetText();
        EXPECT_EQ(error.GetSocket(), nullptr);
    }
}

// The peer closes while unread data waits; the delayed close still hands out
// every byte and then the end of the stream.
TEST_F(Outgoing, DataSentBeforePeerClosedArrivesCompleteThenEnd)
{
    std::string sReceived;
    bool bEnd = false;
    m_pProbe->m_OnRead = [&](CProbeSocket& self)
    {
        // With 1000 bytes per call, the 200000 bytes need at least 200 reads, so the end must not
        // overtake data still waiting.
        char abBuffer[1000];
        const std::int32_t n = self.Recv(abBuffer, sizeof(abBuffer));
        if (n < 0)
        {
            bEnd = true;
            return CVelFdSocket::StopReading;
        }
        sReceived.append(abBuffer, static_cast<std::size_t>(n));
        // 0 changes nothing in the mask, so reading stays wanted until the end has been seen.
        return 0;
    };
    ConnectAndAccept();
    std::string sData(200000, '\0');
    // The values repeat every 256 bytes, which does not divide 1000, so swapped buffers would show
    // up in the comparison.
    for (std::size_t i = 0; i < sData.size(); ++i)
        sData[i] = static_cast<char>(i * 7);
    // Nothing reads until the first step below, so all the data has to fit into the socket
    // buffers; a much larger amount could block here.
    ASSERT_TRUE(nettest::SendAll(m_nPeer, sData.data(), sData.size()));
    ::close(m_nPeer);
    m_nPeer = -1;
    ASSERT_TRUE(nettest::StepUntil(m_Thread, [&] { return bEnd; }));
    EXPECT_EQ(sReceived.size(), sData.size());
    EXPECT_TRUE(sReceived == sData);
}

// A socket disabled after its peer closed is still looked at by the delayed close, but
// every 2 ms after the first look, not at the 2 us pace of that look (such a timer is
// served without a sleep, so the thread would never rest).
TEST_F(Outgoing, DelayedCloseOfADisabledSocketSlowsToItsLaterPace)
{
    ConnectAndAccept();
    // Keeps asking to write until the delayed close has started, then disables itself.
    m_pProbe->m_OnWrite = [&](CProbeSocket& self)
    {
        // An armed close timer is the sign that the delayed close has begun. Until then
        // StartWriting keeps this handler being called.
        if (!self.CloseTimer().IsArmed())
            return CVelFdSocket::StartWriting;
        m_Log.Add("disabled");
        return CVelFdSocket::Disabled;
    };
    ::close(m_nPeer);
    m_nPeer = -1;
    ASSERT_TRUE(StepUntilLogged("disabled"));
    EXPECT_NE(m_pProbe->Mask() & CVelFdSocket::Disabled, 0);
    // The 2000 inside the lambda is the period in microseconds, that is 2 ms; the last argument is
    // StepUntil's own limit.
    EXPECT_TRUE(nettest::StepUntil(
        m_Thread, [&] { return m_pProbe->CloseTimer().Period() == 2000; }, 2000));
    EXPECT_TRUE(m_pProbe->CloseTimer().IsArmed());
}
} // namespace
