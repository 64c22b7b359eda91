/*
 * Gives the socket tests plain blocking peers on the loopback address and two ways to wait for a
 * condition. Linking it in also registers an environment that sets up the application context
 * before the first test and takes it down after the last. WaitFor suits sockets served by a
 * running thread, while StepUntil serves them itself on the calling thread.
 */
#include "tests/net/NetTestSupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace
{
// Every test runs with the application context up and the running marker set,
// as the program does.
class FrameworkEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        m_pContext = new CVelAppContext();
        CVelAppContext::SetRunning(m_pContext);
    }
    void TearDown() override
    {
        CVelAppContext::SetRunning(nullptr);
        delete m_pContext;
    }

private:
    CVelAppContext* m_pContext = nullptr;
};

// Initialised before main, so the environment is known when the tests start. GoogleTest owns the
// object and deletes it.
[[maybe_unused]] ::testing::Environment* const s_pEnvironment =
    ::testing::AddGlobalTestEnvironment(new FrameworkEnvironment);

sockaddr_in Loopback(std::uint16_t uPort)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}
} // namespace

namespace nettest
{
int ConnectBlocking(std::uint16_t uPort)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const sockaddr_in addr = Loopback(uPort);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    {
        ::close(fd);
        return -1;
    }
    SetRecvTimeout(fd, 10000);
    return fd;
}

int ListenBlocking(std::uint16_t& uPort)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system pick a free port, which getsockname then reads back.
    sockaddr_in addr = Loopback(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, 16) != 0)
        return -1;
    socklen_t nLength = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLength);
    uPort = ntohs(addr.sin_port);
    return fd;
}

// The port is no longer held on return; it is merely one that was free a moment ago.
std::uint16_t FreePort()
{
    std::uint16_t uPort = 0;
    const int fd = ListenBlocking(uPort);
    ::close(fd);
    return uPort;
}

bool SendAll(int fd, const void* pBytes, std::size_t nLength)
{
    const char* p = static_cast<const char*>(pBytes);
    while (nLength > 0)
    {
        // send may take only part of the bytes, so the loop goes on behind them. MSG_NOSIGNAL
        // turns a vanished peer into a false result instead of a SIGPIPE.
        const ssize_t n = ::send(fd, p, nLength, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        nLength -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string RecvExactly(int fd, std::size_t nLength, int nTimeoutMs)
{
    std::string sData;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    char buffer[65536];
    while (sData.size() < nLength && std::chrono::steady_clock::now() < deadline)
    {
        pollfd pfd{fd, POLLIN, 0};
        // Waits in slices of 100 ms so that the deadline is looked at even when nothing arrives.
        if (::poll(&pfd, 1, 100) <= 0)
            continue;
        // Asks for no more than is missing, so later bytes stay in the socket for the next call.
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), nLength - sData.size()), 0);
        if (n <= 0)
            break;
        sData.append(buffer, static_cast<std::size_t>(n));
    }
    return sData;
}

void SetRecvTimeout(int fd, int nTimeoutMs)
{
    // Splits the time into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. Zero would
    // mean no limit.
    timeval tv{nTimeoutMs / 1000, (nTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

void CloseWithReset(int fd)
{
    // Lingering switched on with a time of zero makes close drop unsent data and reset the
    // connection.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    ::close(fd);
}

bool WaitFor(const std::function<bool()>& pred, int nTimeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    // The condition is tested before the clock, so it gets one chance even with a time-out of 0.
    while (!pred())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool StepUntil(CVelSockThread& thread, const std::function<bool()>& pred, int nTimeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    // Short waits, so that the condition is checked often.
    thread.Sockets()->SetWaitLimit(0, 20000);
    while (!pred())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Drives the registry directly instead of calling Step, so a CountingThread does not count
        // these turns. The shortened wait limit stays in force after the return.
        thread.Sockets()->WaitAndDispatch();
        thread.Sockets()->FireTimers();
    }
    return true;
}
} // namespace nettest
