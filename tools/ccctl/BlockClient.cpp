#include "tools/ccctl/BlockClient.h"

#include "relay/BlockHeader.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

volatile std::sig_atomic_t g_bStop = 0;

namespace
{
// The mask the waits sleep with: the one the program started with.
sigset_t g_waitMask;
bool g_bStopSignalsHeld = false;
} // namespace

void HoldStopSignalsForWaits()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    g_bStopSignalsHeld = sigprocmask(SIG_BLOCK, &stop, &g_waitMask) == 0;
}

int PollForStop(pollfd* fds, nfds_t count, int timeoutMs)
{
    if (!g_bStopSignalsHeld)
        return poll(fds, count, timeoutMs);
    const timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    return ppoll(fds, count, &timeout, &g_waitMask);
}

bool WriteAllTo(int fd, const void* data, std::size_t len)
{
    auto p = static_cast<const char*>(data);
    while (len > 0)
    {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadAllFrom(int fd, void* data, std::size_t len)
{
    auto p = static_cast<char*>(data);
    while (len > 0)
    {
        pollfd waiting{fd, POLLIN, 0};
        const int nReady = PollForStop(&waiting, 1, 200);
        if (g_bStop)
            return false;
        if (nReady == 0 || (nReady < 0 && errno == EINTR))
            continue;
        ssize_t n = read(fd, p, len);
        if (n < 0 && errno == EINTR)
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
        for (;;)
        {
            pollfd connecting{fd, POLLOUT, 0};
            const int nReady = PollForStop(&connecting, 1, 200);
            if (g_bStop)
            {
                error = kInterrupted;
                close(fd);
                return -1;
            }
            if (nReady > 0)
                break;
        }
        socklen_t length = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0)
            err = errno;
    }
    if (err != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    {
        error = "cannot connect to " + host + ":" + std::to_string(port) + ": " +
                std::strerror(err != 0 ? err : errno);
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool SplitHostPort(const std::string& text, std::uint16_t defaultPort, std::string& host,
                   std::uint16_t& port)
{
    auto colon = text.rfind(':');
    host = text.substr(0, colon);
    port = defaultPort;
    if (colon == std::string::npos)
        return !host.empty();
    const std::string digits = text.substr(colon + 1);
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
    m_Error = std::string("cannot send to the server: ") + std::strerror(errno);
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
    if (!ReadAllFrom(m_nFd, block.payload.data(), block.payload.size()))
    {
        m_Error =
            g_bStop ? kInterrupted : "the server closed the connection in the middle of a block";
        return std::nullopt;
    }
    return block;
}
