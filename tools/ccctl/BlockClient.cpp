/*
 * Connects to a server over TCP and exchanges blocks with it, each a fixed-size header with a
 * number and a payload size, followed by the payload. Reads, writes and the connect wait through
 * WaitFor, which sleeps in PollForStop, so that SIGINT or SIGTERM ends them early. The stop
 * request is kept in g_bStop, which the waits check and the error texts use to tell an
 * interruption from a failure. HoldStopSignalsForWaits has to run before the waits for the signals
 * to be held back between them.
 */
#include "tools/ccctl/BlockClient.h"

#include "relay/control/BlockHeader.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ccctl
{
// Has a type that a signal handler may write. Nothing here resets it, so after a stop each further
// wait ends at once.
volatile std::sig_atomic_t g_bStop = 0;

namespace
{
// The mask the waits sleep with: the one the program started with.
sigset_t g_waitMask;
// While this is false g_waitMask has not been filled in, and PollForStop uses plain poll.
bool g_bStopSignalsHeld = false;

using Clock = std::chrono::steady_clock;

sigset_t StopSignals()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    return stop;
}

// ppoll that returns with ready descriptors puts the old mask back before a signal that
// came meanwhile can be delivered, so the signal stays pending: take it here.
void TakePendingStop()
{
    sigset_t pending;
    if (sigpending(&pending) != 0 ||
        (sigismember(&pending, SIGINT) != 1 && sigismember(&pending, SIGTERM) != 1))
        return;
    // Takes both signals until none is left, without waiting, so that a second one does not stay
    // pending.
    const sigset_t stop = StopSignals();
    const timespec now{0, 0};
    while (sigtimedwait(&stop, nullptr, &now) > 0)
    {
    }
    // A signal taken by sigtimedwait runs no handler, so the flag is set here.
    g_bStop = 1;
}

// Gives the time left, at least 0 and at most kStopCheckMs, so a long wait is cut into slices.
int MillisUntil(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, kStopCheckMs)) : 0;
}
} // namespace

// From here on a stop signal stays pending while the program works and takes effect at its next
// wait.
void HoldStopSignalsForWaits()
{
    const sigset_t stop = StopSignals();
    g_bStopSignalsHeld = sigprocmask(SIG_BLOCK, &stop, &g_waitMask) == 0;
}

// Returns what poll would, except that a stop gives -1 with EINTR even if descriptors are ready.
int PollForStop(pollfd* fds, nfds_t count, int timeoutMs)
{
    int nReady = 0;
    if (!g_bStop && !g_bStopSignalsHeld)
        nReady = poll(fds, count, timeoutMs);
    else if (!g_bStop)
    {
        // For example, 2500 ms become 2 s and 500000000 ns. A negative timeout passes a null
        // pointer below and waits without limit.
        const timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
        // Swapping the mask and going to sleep are one step, so a signal that arrives just before
        // the sleep still ends it.
        nReady = ppoll(fds, count, timeoutMs < 0 ? nullptr : &timeout, &g_waitMask);
        // The calls that look for pending signals can overwrite the errno of ppoll, which WaitFor
        // reads.
        const int savedErrno = errno;
        TakePendingStop();
        errno = savedErrno;
    }
    if (!g_bStop)
        return nReady;
    errno = EINTR;
    return -1;
}

// A negative timeout waits until the descriptor is ready, the wait fails or a stop comes. Ready
// can also mean an error or a hang-up, which the next read or write then reports.
WaitResult WaitFor(int fd, short events, int timeoutMs)
{
    const auto deadline = timeoutMs < 0 ? Clock::time_point::max()
                                        : Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        pollfd waiting{fd, events, 0};
        // Even a wait without a deadline wakes every kStopCheckMs: with plain poll, a signal
        // handled just before the call would otherwise go unnoticed.
        const int nReady =
            PollForStop(&waiting, 1, timeoutMs < 0 ? kStopCheckMs : MillisUntil(deadline));
        // Checked first, so a stop wins over a descriptor that is ready.
        if (g_bStop)
            return WaitResult::Stopped;
        if (nReady > 0)
            return WaitResult::Ready;
        if (nReady < 0 && errno != EINTR)
            return WaitResult::Failed;
        if (Clock::now() >= deadline)
            return WaitResult::TimedOut;
    }
}

bool WriteAllTo(int fd, const void* data, std::size_t len)
{
    auto p = static_cast<const char*>(data);
    // Assumes a socket until send reports ENOTSOCK; from then on the loop uses write.
    bool socket = true;
    while (len > 0)
    {
        // A blocking write to a full pipe would outlast a stop request; after POLLOUT a
        // pipe takes PIPE_BUF bytes at once.
        if (!socket && WaitFor(fd, POLLOUT) != WaitResult::Ready)
            return false;
        // MSG_DONTWAIT keeps a full socket from blocking beyond the reach of a stop, and
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
        ssize_t n = socket ? send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT)
                           : write(fd, p, std::min<std::size_t>(len, PIPE_BUF));
        if (n < 0 && errno == ENOTSOCK && socket)
        {
            socket = false;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            if (WaitFor(fd, POLLOUT) != WaitResult::Ready)
                return false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // Fewer bytes than asked may have gone out, so the loop goes on with the rest.
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// False can mean end of input, an error or a stop, and part of the data may already have been
// taken from the stream. A length of 0 succeeds without waiting.
bool ReadAllFrom(int fd, void* data, std::size_t len)
{
    auto p = static_cast<char*>(data);
    while (len > 0)
    {
        if (WaitFor(fd, POLLIN) != WaitResult::Ready)
            return false;
        ssize_t n = read(fd, p, len);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

int ConnectTcp(const std::string& host, std::uint16_t port, std::string& error)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0 || list == nullptr)
    {
        error = "cannot resolve " + host + ": " + gai_strerror(rc);
        return -1;
    }
    sockaddr_in sa = *reinterpret_cast<sockaddr_in*>(list->ai_addr);
    freeaddrinfo(list);
    sa.sin_port = htons(port);
    // Connects without blocking, so that a stop request ends a connect that gets no answer
    // (a peer whose SYNs are dropped keeps a blocking connect for minutes).
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
    {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int err = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
    if (err == EINPROGRESS)
    {
        const WaitResult waited = WaitFor(fd, POLLOUT);
        if (waited == WaitResult::Stopped)
        {
            error = kInterrupted;
            close(fd);
            return -1;
        }
        // POLLOUT says that the connect is over, not that it worked. SO_ERROR replaces the
        // EINPROGRESS in err with 0 or the real cause.
        socklen_t length = sizeof err;
        if (waited == WaitResult::Failed ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0)
            err = errno;
    }
    // The socket was non-blocking just for the connect and goes back to blocking here.
    if (err != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    {
        error = "cannot connect to " + host + ":" + std::to_string(port) + ": " +
                std::strerror(err != 0 ? err : errno);
        close(fd);
        return -1;
    }
    int one = 1;
    // Send writes header and payload separately; without this the payload could be held back until
    // the header is acknowledged. The connection works without the option, so the result is not
    // checked.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// "box:5001" gives box and 5001, "box" gives the default port, and "box:" or ":5001" fails. The
// outputs may have been changed even when it returns false.
bool SplitHostPort(const std::string& text, std::uint16_t defaultPort, std::string& host,
                   std::uint16_t& port)
{
    auto colon = text.rfind(':');
    host = text.substr(0, colon);
    port = defaultPort;
    if (colon == std::string::npos)
        return !host.empty();
    const std::string digits = text.substr(colon + 1);
    // Five digits at most keep stoul from throwing for a number out of range, and the digit check
    // refuses signs and spaces that it would accept.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long value = std::stoul(digits);
    if (value == 0 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return !host.empty();
}

BlockClient::~BlockClient()
{
    if (m_nFd >= 0)
        close(m_nFd);
}

bool BlockClient::Connect(const std::string& host, std::uint16_t port)
{
    m_nFd = ConnectTcp(host, port, m_Error);
    return m_nFd >= 0;
}

bool BlockClient::Send(std::uint32_t number, const std::string& payload)
{
    std::uint8_t head[BlockHeader::kSize];
    BlockHeader{number, static_cast<std::uint32_t>(payload.size())}.Encode(head);
    if (WriteAllTo(m_nFd, head, sizeof head) && WriteAllTo(m_nFd, payload.data(), payload.size()))
        return true;
    // After a stop errno describes the wait rather than the connection, so the flag decides the
    // text.
    m_Error = g_bStop ? std::string(kInterrupted)
                      : std::string("cannot send to the server: ") + std::strerror(errno);
    return false;
}

std::optional<BlockClient::Block> BlockClient::Receive()
{
    std::uint8_t head[BlockHeader::kSize];
    if (!ReadAllFrom(m_nFd, head, sizeof head))
    {
        m_Error = g_bStop ? kInterrupted : "the server closed the connection";
        return std::nullopt;
    }
    const BlockHeader header = BlockHeader::Decode(head);
    Block block;
    block.number = header.nBlockNum;
    block.payload.resize(header.nBlockSize);
    // A block without a payload passes here at once, as there is nothing to read.
    if (!ReadAllFrom(m_nFd, block.payload.data(), block.payload.size()))
    {
        m_Error =
            g_bStop ? kInterrupted : "the server closed the connection in the middle of a block";
        return std::nullopt;
    }
    return block;
}
} // namespace ccctl
