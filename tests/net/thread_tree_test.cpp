#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "net/CVelSockThread.h"
#include "net/CVelSockTimerT.h"
#include "net/CVelUdpSocket.h"
#include "tests/net/EchoServer.h"
#include "tests/net/NetTestSupport.h"

namespace
{
// A socket that deletes itself when its timer fires, or throws what it is told to.
class CTimedSocket : public CVelUdpSocket
{
public:
    CTimedSocket(CVelFdSockets* pSockets, std::int64_t nLifeUs, std::function<void()> action = {})
        : CVelUdpSocket(pSockets), m_Action(std::move(action))
    {
        pSockets->Register(this);
        ChangeMask(CVelFdSocket::StopReading | CVelFdSocket::StopWriting);
        m_Timer.Attach(pSockets);
        m_Timer.Start(nLifeUs, 0);
    }
    void OnTimer(std::int32_t)
    {
        if (m_Action)
            m_Action();
        delete this;
    }

private:
    std::function<void()> m_Action;
    CVelSockTimerT<CTimedSocket> m_Timer{this, 0};
};

// A socket that makes its thread's loop fail on the first read.
class CFailingSocket : public CEchoConnection
{
public:
    using CEchoConnection::CEchoConnection;
    std::int32_t Notify_Read() override { throw "Memory allocation error"; }
};

TEST(ThreadTree, ChildWhoseLastSocketGoesIsJoinedByItsParent)
{
    auto* pParent = new CVelSockThread(nullptr);
    new CTimedSocket(pParent->Sockets(), 60000000); // keeps the parent alive
    CVelSockThread* pChild = pParent->CreateChild();
    ASSERT_NE(pChild, nullptr);
    new CTimedSocket(pChild->Sockets(), 20000);
    EXPECT_TRUE(pParent->HasChildren());
    ASSERT_TRUE(pChild->StartThread());
    ASSERT_TRUE(pParent->StartThread());
    EXPECT_TRUE(nettest::WaitFor([&] { return !pParent->HasChildren(); }));
    EXPECT_FALSE(pParent->Join(50)); // its own socket still keeps it
    pParent->Post(CVelSockThread::StopCommand, nullptr);
    EXPECT_TRUE(pParent->Join(10000));
    EXPECT_EQ(pParent->ExitCode(), CVelSockThread::ExitNormal);
    delete pParent;
}

TEST(ThreadTree, ParentWithChildrenOutlivesItsOwnSockets)
{
    auto* pParent = new CVelSockThread(nullptr);
    new CTimedSocket(pParent->Sockets(), 1000); // the parent's only socket goes at once
    CVelSockThread* pChild = pParent->CreateChild();
    new CTimedSocket(pChild->Sockets(), 300000);
    ASSERT_TRUE(pChild->StartThread());
    ASSERT_TRUE(pParent->StartThread());
    EXPECT_FALSE(pParent->Join(150));  // no socket left, but a child
    EXPECT_TRUE(pParent->Join(10000)); // ends once the child has ended
    EXPECT_FALSE(pParent->HasChildren());
    delete pParent;
}

TEST(ThreadTree, ParentFailingWithChildrenWaitsForThemBeforeItEnds)
{
    std::uint16_t uPort = 0;
    const int nListener = nettest::ListenBlocking(uPort);
    auto* pParent = new CVelSockThread(nullptr);
    auto* pFailing = new CFailingSocket(pParent->Sockets());
    pParent->Sockets()->Register(pFailing);
    pFailing->Connect(0x7F000001, uPort);
    CVelSockThread* pChild = pParent->CreateChild();
    new CTimedSocket(pChild->Sockets(), 400000);
    ASSERT_TRUE(pChild->StartThread());
    ASSERT_TRUE(pParent->StartThread());
    const int nPeer = ::accept(nListener, nullptr, nullptr);
    ASSERT_TRUE(nettest::SendAll(nPeer, "x", 1)); // makes the parent's loop fail
    EXPECT_FALSE(pParent->Join(150));             // the child still runs
    EXPECT_TRUE(pParent->Join(10000));
    EXPECT_EQ(pParent->ExitCode(), CVelSockThread::ExitText);
    EXPECT_FALSE(pParent->HasChildren());
    delete pParent;
    ::close(nPeer);
    ::close(nListener);
}

TEST(ThreadTree, StopEventEndsTheThreadWithExitCodeFour)
{
    auto* pThread = new CVelSockThread(nullptr);
    new CTimedSocket(pThread->Sockets(), 60000000);
    ASSERT_TRUE(pThread->StartThread());
    pThread->SignalStop();
    pThread->Wake(); // its next turn checks the stop event
    EXPECT_TRUE(pThread->Join(10000));
    EXPECT_EQ(pThread->ExitCode(), CVelSockThread::ExitStopped);
    delete pThread;
}

// An echo server on its own socket thread; clients are plain blocking sockets.
class Echo : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pThread = new nettest::CountingThread(nullptr);
        m_pServer = new CEchoServer(m_pThread->Sockets(), 0);
        m_uPort = m_pServer->Port();
    }
    // Tests add their own sockets before the thread runs.
    void Start() { ASSERT_TRUE(m_pThread->StartThread()); }
    void TearDown() override
    {
        m_pThread->Post(CVelSockThread::StopCommand, nullptr);
        EXPECT_TRUE(nettest::WaitFor([&] { return !m_pThread->HasChildren(); }));
        EXPECT_TRUE(m_pThread->Join(10000));
        delete m_pThread;
    }
    // One client's round trip of nBytes; true when all came back unchanged.
    bool RoundTrip(std::size_t nBytes, int nSeed)
    {
        const int fd = nettest::ConnectBlocking(m_uPort);
        if (fd < 0)
            return false;
        std::string sData(nBytes, '\0');
        for (std::size_t i = 0; i < nBytes; ++i)
            sData[i] = static_cast<char>(i * 31 + static_cast<std::size_t>(nSeed));
        std::thread writer([&] { nettest::SendAll(fd, sData.data(), sData.size()); });
        const std::string sBack = nettest::RecvExactly(fd, nBytes);
        writer.join();
        ::close(fd);
        return sBack == sData;
    }

    nettest::CountingThread* m_pThread = nullptr;
    CEchoServer* m_pServer = nullptr;
    std::uint16_t m_uPort = 0;
};

TEST_F(Echo, ServesSeveralClientsAtOnce)
{
    Start();
    EXPECT_NE(m_uPort, 0);
    EXPECT_EQ(std::string(m_pServer->GetName().CStr()), "Echo on port 0");
    std::atomic<int> nGood{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&, i] { nGood += RoundTrip(300000, i) ? 1 : 0; });
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(nGood.load(), 8);
    // Each connection ran on a child thread that ended with its socket.
    EXPECT_TRUE(nettest::WaitFor([&] { return !m_pThread->HasChildren(); }));
}

TEST_F(Echo, ListenerSurvivesRunningOutOfDescriptors)
{
    Start();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> clients;
    for (int i = 0; i < 4; ++i)
        clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // No descriptor left for anyone: the server's accepts fail.
    int nHighest = 0;
    for (int fd = 0; fd < 65536; ++fd)
    {
        if (::fcntl(fd, F_GETFD) != -1)
            nHighest = fd;
    }
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(nHighest + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers; // take the free numbers below the limit too
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0))
        fillers.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_uPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : clients)
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    const std::int64_t nStepsBefore = m_pThread->Steps();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::int64_t nSteps = m_pThread->Steps() - nStepsBefore;
    for (int fd : fillers)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_LT(nSteps, 100) << "the listener spun while out of descriptors";
    for (int fd : clients)
        ::close(fd);
    // Still listening, and serving.
    EXPECT_TRUE(m_pServer->IsRegistered());
    EXPECT_TRUE(RoundTrip(1000, 1));
}

TEST_F(Echo, ListenerDeletedWhileSettingUpABurstClosesTheRestOfIt)
{
    struct CSelfDeleting : CEchoServer
    {
        using CEchoServer::CEchoServer;
        CVelSocket* CreateConnection(CVelFdSockets*) override
        {
            delete this; // allowed on its own thread, even inside a notification
            return nullptr;
        }
    };
    auto* pListener = new CSelfDeleting(m_pThread->Sockets(), 0);
    const std::uint16_t uPort = pListener->Port();
    // All three wait in the accept queue when the loop first looks.
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i)
    {
        clients.push_back(nettest::ConnectBlocking(uPort));
        ASSERT_GE(clients.back(), 0);
        nettest::SetRecvTimeout(clients.back(), 10000);
    }
    Start();
    for (int fd : clients)
    {
        char c;
        EXPECT_LE(::recv(fd, &c, 1, 0), 0); // closed (end of stream or reset), not left hanging
        ::close(fd);
    }
    EXPECT_TRUE(RoundTrip(1000, 3)); // the thread and its other listener go on
}

TEST_F(Echo, RefusedConnectionLeavesTheServerListening)
{
    struct CRefusing : CEchoServer
    {
        using CEchoServer::CEchoServer;
        CVelSocket* CreateConnection(CVelFdSockets*) override { return nullptr; }
    };
    auto* pRefusing = new CRefusing(m_pThread->Sockets(), 0);
    Start(); // the registry owns the refusing server from here
    const int fd = nettest::ConnectBlocking(pRefusing->Port());
    ASSERT_GE(fd, 0);
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0); // closed at once
    ::close(fd);
    EXPECT_TRUE(RoundTrip(1000, 2));
}

// A connection object takes over the accepted descriptor as it is made. When the
// listener then drops that object (its set-up failed), the object has closed the
// descriptor: the listener must not close the number again, which by then may
// belong to somebody else.
TEST_F(Echo, ConnectionDroppedDuringSetUpClosesTheAcceptedDescriptorOnce)
{
    struct CDropping : CEchoServer
    {
        CDropping(CVelFdSockets* pSockets, bool bThrow) : CEchoServer(pSockets, 0), m_bThrow(bThrow)
        {
        }
        CVelSocket* CreateConnection(CVelFdSockets* pSockets) override
        {
            auto* pConnection = new CEchoConnection(pSockets);
            const int nNumber = static_cast<int>(pConnection->Handle());
            delete pConnection;
            // Somebody else gets the number at once.
            const int nOther = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (nOther >= 0 && ::dup2(nOther, nNumber) == nNumber)
                m_nBystander.store(nNumber);
            if (nOther != nNumber)
                ::close(nOther);
            if (m_bThrow)
                throw 1;
            return nullptr;
        }
        const bool m_bThrow;
        std::atomic<int> m_nBystander{-1};
    };
    struct Case
    {
        const char* name;
        CDropping* pListener;
    };
    const Case cases[] = {{"dropped", new CDropping(m_pThread->Sockets(), false)},
                          {"thrown", new CDropping(m_pThread->Sockets(), true)}};
    Start(); // the registry owns both listeners from here
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const int fd = nettest::ConnectBlocking(c.pListener->Port());
        ASSERT_GE(fd, 0);
        nettest::SetRecvTimeout(fd, 10000);
        char ch;
        EXPECT_LE(::recv(fd, &ch, 1, 0), 0); // closed, not left hanging
        ::close(fd);
        int nBystander = -1;
        ASSERT_TRUE(
            nettest::WaitFor([&] { return (nBystander = c.pListener->m_nBystander) >= 0; }));
        // The listener's thread has finished the set-up once it serves the next client.
        EXPECT_TRUE(RoundTrip(1000, 2));
        // Still the bystander's: closed and taken by a later socket would not do either.
        struct stat st
        {
        };
        const bool bStillTheBystanders = ::fstat(nBystander, &st) == 0 && S_ISCHR(st.st_mode);
        EXPECT_TRUE(bStillTheBystanders) << "the bystander's descriptor was closed";
        if (bStillTheBystanders)
            ::close(nBystander);
    }
}
} // namespace
