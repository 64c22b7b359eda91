#include "RelayTestKit.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace relaytest
{
namespace
{
using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// An interrupted poll goes on with the time that is left, so signals do not stretch the limit.
// True can also mean an error or hangup, which the caller's next recv reports.
bool PollFor(int fd, short events, Clock::time_point deadline)
{
    for (;;)
    {
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, RemainingMs(deadline));
        if (r > 0)
            return true;
        if (r == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

sockaddr_in Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// Most significant byte first: 258 is appended as 00 00 01 02.
void PutU32(Bytes& out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The inverse of PutU32; p must have four readable bytes. They are widened before the shift
// because a byte of 0x80 or more, shifted by 24 as an int, would reach the sign bit.
std::uint32_t GetU32(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

// The byte stream of a seed: xorshift64, eight bytes per step.
class Stream
{
public:
    // Seed 0 gives state 1; from state 0 xorshift would yield nothing but zeros.
    explicit Stream(std::uint64_t seed) : m_state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    // Unused bytes of m_word carry over to the next call, so the stream does not depend on how it
    // is cut up: filling 3 and then 5 bytes gives the same as filling 8.
    void Fill(std::uint8_t* out, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i)
        {
            if (m_left == 0)
            {
                m_state ^= m_state << 13;
                m_state ^= m_state >> 7;
                m_state ^= m_state << 17;
                m_word = m_state;
                m_left = 8;
            }
            out[i] = static_cast<std::uint8_t>(m_word);
            m_word >>= 8;
            --m_left;
        }
    }

private:
    std::uint64_t m_state;
    std::uint64_t m_word = 0;
    int m_left = 0;
};

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;

// FNV-1a with the running hash passed in: hashing chunks one after another, starting from
// kFnvBasis, equals hashing the whole.
std::uint64_t Fnv(std::uint64_t hash, const std::uint8_t* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        hash = (hash ^ p[i]) * 0x100000001b3ull;
    return hash;
}
} // namespace

Fd& Fd::operator=(Fd&& other) noexcept
{
    // Without this test, moving an Fd onto itself would close its descriptor.
    if (this != &other)
    {
        Close();
        m_fd = other.Release();
    }
    return *this;
}

void Fd::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Resetting to -1 keeps a second Close from closing an unrelated descriptor that has since
    // been given the same number.
    m_fd = -1;
}

Fd ConnectLoopback(int port, int rcvBuf)
{
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid())
        return fd;
    // The size has to be set before connect, since TCP settles its window scaling in the
    // handshake. A value of 0 keeps the system's default.
    if (rcvBuf > 0)
        setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
    const sockaddr_in address = Loopback(port);
    if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return Fd();
    return fd;
}

Fd ConnectFrom(const std::string& fromIp, const std::string& toIp, int port)
{
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The source port stays 0, so bind fixes only the address and the kernel picks the port.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to = Loopback(port);
    if (!fd.Valid() || inet_pton(AF_INET, fromIp.c_str(), &from.sin_addr) != 1 ||
        inet_pton(AF_INET, toIp.c_str(), &to.sin_addr) != 1 ||
        bind(fd.Get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        return Fd();
    return fd;
}

// Repeats until everything is handed over, as send may take only a part. MSG_NOSIGNAL turns a
// closed peer into a false result instead of a SIGPIPE that would end the test. On a non-blocking
// descriptor a full buffer also gives false.
bool SendAll(int fd, const void* data, std::size_t size)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0)
    {
        const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool SendAll(int fd, const std::string& text)
{
    return SendAll(fd, text.data(), text.size());
}

// The limit covers the whole size, not each recv. On false, the bytes that did arrive have already
// been taken from the socket and written to data.
bool RecvExact(int fd, void* data, std::size_t size, Duration limit)
{
    const auto deadline = Clock::now() + limit;
    auto* p = static_cast<std::uint8_t*>(data);
    while (size > 0)
    {
        if (!PollFor(fd, POLLIN, deadline))
            return false;
        // MSG_DONTWAIT keeps the deadline in force should poll report data that is no longer
        // there.
        const ssize_t n = recv(fd, p, size, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Data that still arrives is read and dropped, because the end of the stream shows only behind it.
// A reset counts as closed too.
bool WaitClosed(int fd, Duration limit)
{
    const auto deadline = Clock::now() + limit;
    char buffer[65536];
    for (;;)
    {
        if (!PollFor(fd, POLLIN, deadline))
            return false;
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
}

bool IsRefused(int port)
{
    return !ConnectLoopback(port).Valid();
}

// The predicate runs before the deadline is checked, so it is tried at least once even with a
// limit of 0, and once more after the last sleep.
bool WaitUntil(const std::function<bool()>& pred, Duration limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;)
    {
        if (pred())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int FindFreePortRange(int count)
{
    // Below the range the kernel hands out to outgoing connections: the connections of tests
    // running beside this one could otherwise take a port between this check and the
    // server's bind.
    int ephemeralLow = 32768;
    int ephemeralHigh = 60999;
    // If the file cannot be opened, the defaults above stay in place.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow >> ephemeralHigh;
    int low = std::max(1024, ephemeralLow - 12000);
    // With the default range and a count of 2, bases run from 20768 to 32766, so the last port
    // used is 32767, just below the range.
    int high = ephemeralLow - count;
    if (high - low < 1000) // no room below: above it then, or anywhere
    {
        low = ephemeralHigh + 1;
        // The highest base whose last port is still 65535: 65534 for a count of 2.
        high = 65535 - count + 1;
        if (high - low < 1000)
            low = 1024;
    }
    // A random start makes it unlikely that tests running side by side try the same ports.
    std::random_device device;
    std::mt19937 random(device());
    std::uniform_int_distribution<int> pick(low, high);
    for (int attempt = 0; attempt < 200; ++attempt)
    {
        const int base = pick(random);
        bool bFree = true;
        for (int port = base; bFree && port < base + count; ++port)
        {
            Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            // The address stays zero, meaning all interfaces, so a port in use on just one of them
            // is found taken as well.
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            bFree =
                bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        }
        if (bFree)
            return base;
    }
    return -1;
}

// The port is bound but never listened on: connections to it are refused, and holding the socket
// keeps others from taking it. The port's initializer uses m_fd, so m_fd must be declared first.
RefusingPort::RefusingPort()
    : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
      m_nPort(BindFreeLoopbackPort(m_fd.Get()))
{
}

// Number, payload length, payload: block 1 with "ab" becomes 00 00 00 01 00 00 00 02 61 62.
Bytes EncodeBlock(std::uint32_t num, const std::string& payload)
{
    Bytes out;
    PutU32(out, num);
    PutU32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

ControlClient::ControlClient(int port, int rcvBuf) : m_fd(ConnectLoopback(port, rcvBuf)) {}

bool ControlClient::Send(std::uint32_t num, const std::string& payload)
{
    return SendRaw(EncodeBlock(num, payload));
}

bool ControlClient::SendRaw(const Bytes& bytes)
{
    return SendAll(Get(), bytes.data(), bytes.size());
}

// The limit applies to the header and to the payload separately, so one call may take twice as
// long. After a failure midway the bytes read are gone, and the connection no longer stands at the
// start of a block.
std::optional<Block> ControlClient::Read(Duration limit)
{
    std::uint8_t header[8];
    if (!RecvExact(Get(), header, sizeof header, limit))
        return std::nullopt;
    Block block;
    block.num = GetU32(header);
    block.payload.resize(GetU32(header + 4));
    if (!block.payload.empty() &&
        !RecvExact(Get(), block.payload.data(), block.payload.size(), limit))
        return std::nullopt;
    return block;
}

std::string Command(const std::string& portRange, const std::string& cIp,
                    const std::vector<std::string>& algorithms)
{
    std::string text = "<?xml version=\"1.0\"?>\n<Command";
    // An empty portRange or cIp leaves its attribute out altogether instead of sending an empty
    // value.
    if (!portRange.empty())
        text += " PortRange=\"" + portRange + "\"";
    if (!cIp.empty())
        text += " cIp=\"" + cIp + "\"";
    text += ">\n";
    for (const auto& name : algorithms)
        text += " <CongestionControl ccName=\"" + name + "\" />\n";
    return text + "</Command>\n";
}

// n counts the CongestionControl elements from 0; too few elements or a missing attribute gives
// nothing.
std::optional<std::string> AnswerAttr(const std::string& answer, int n, const std::string& name)
{
    std::size_t at = 0;
    for (int i = 0; i <= n; ++i)
    {
        at = answer.find("<CongestionControl", i == 0 ? 0 : at + 1);
        if (at == std::string::npos)
            return std::nullopt;
    }
    const std::size_t end = answer.find('>', at);
    // Cutting the element out first keeps a missing attribute from being found in the next
    // element.
    const std::string element = answer.substr(at, end - at);
    // The leading space makes the name match whole: "ServerPort" is not found inside
    // "AcceptServerPort".
    const std::string key = " " + name + "=\"";
    const std::size_t pos = element.find(key);
    if (pos == std::string::npos)
        return std::nullopt;
    const std::size_t start = pos + key.size();
    return element.substr(start, element.find('"', start) - start);
}

Destination::Destination(int backlog) : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    // The port is recorded only after all three calls succeed, so a positive port means the socket
    // is listening.
    if (bind(m_fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(m_fd.Get(), backlog) == 0 &&
        getsockname(m_fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
        m_port = ntohs(address.sin_port);
}

Fd Destination::Accept(Duration limit)
{
    // The listening socket is blocking, so accept4 alone could wait past the limit.
    if (!PollFor(m_fd.Get(), POLLIN, Clock::now() + limit))
        return Fd();
    return Fd(accept4(m_fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
}

NoAnswerListener::NoAnswerListener()
{
    // A queue of length 0 holds one connection; the rest make sure it is full.
    const sockaddr_in address = Loopback(m_listener.Port());
    for (int i = 0; i < 3; ++i)
    {
        // Non-blocking, because connect would otherwise hang once the queue is full; its result
        // does not matter here.
        Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        // The sockets are kept, since closing them would give up the connections that fill the
        // queue.
        m_fillers.push_back(std::move(fd));
    }
}

// Twelve bytes without padding: address and port of the peer, then of the target. Arguments are in
// host order and go out high byte first, so port 8080 is sent as 1F 90.
Bytes RedirectHeaderBytes(std::uint32_t peerIp, std::uint16_t peerPort, std::uint32_t targetIp,
                          std::uint16_t targetPort)
{
    Bytes out;
    PutU32(out, peerIp);
    out.push_back(static_cast<std::uint8_t>(peerPort >> 8));
    out.push_back(static_cast<std::uint8_t>(peerPort));
    PutU32(out, targetIp);
    out.push_back(static_cast<std::uint8_t>(targetPort >> 8));
    out.push_back(static_cast<std::uint8_t>(targetPort));
    return out;
}

Header DecodeHeader(const std::uint8_t* p)
{
    // Header takes both addresses before both ports while the bytes interleave them, hence the
    // offsets 0, 6, 4 and 10. p must have 12 readable bytes.
    return Header{GetU32(p), GetU32(p + 6), static_cast<std::uint16_t>((p[4] << 8) | p[5]),
                  static_cast<std::uint16_t>((p[10] << 8) | p[11])};
}

std::optional<std::pair<std::uint32_t, std::string>> ReadConnectReply(int fd, Duration limit)
{
    std::uint8_t status[4];
    if (!RecvExact(fd, status, 4, limit))
        return std::nullopt;
    const std::uint32_t code = GetU32(status);
    // Code 0 comes without a length or text. Reading on would swallow the first relayed bytes.
    if (code == 0)
        return std::make_pair(code, std::string());
    std::uint8_t length[4];
    if (!RecvExact(fd, length, 4, limit))
        return std::nullopt;
    std::string text(GetU32(length), '\0');
    if (!text.empty() && !RecvExact(fd, text.data(), text.size(), limit))
        return std::nullopt;
    return std::make_pair(code, text);
}

// Gives 0 when getsockname fails, as the address starts out zeroed.
int LocalPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Yields the hash that PumpAll computes for the same seed and size, without any socket, so
// received data can be checked against it.
std::uint64_t StreamHash(std::uint64_t seed, std::size_t size)
{
    Stream stream(seed);
    std::uint64_t hash = kFnvBasis;
    std::uint8_t chunk[65536];
    while (size > 0)
    {
        const std::size_t n = std::min(size, sizeof chunk);
        stream.Fill(chunk, n);
        hash = Fnv(hash, chunk, n);
        size -= n;
    }
    return hash;
}

// Serves all ends from one thread, sending and receiving in turn, so a full buffer in one
// direction does not stop the other from draining. False means the limit passed, a socket failed
// or a peer closed early.
bool PumpAll(std::vector<PumpEnd>& ends, Duration limit)
{
    struct State
    {
        Stream stream;
        // The chunk being sent; offset is how much of it the socket has taken, sent the total over
        // all chunks.
        std::vector<std::uint8_t> pending;
        std::size_t offset = 0;
        std::size_t sent = 0;
    };
    std::vector<State> states;
    for (auto& end : ends)
    {
        states.push_back(State{Stream(end.sendSeed), {}, 0, 0});
        end.sentHash = kFnvBasis;
        end.receivedHash = kFnvBasis;
        end.received = 0;
        // The flag stays set after the return, so a later plain send on this descriptor can fail
        // with EAGAIN.
        fcntl(end.fd, F_SETFL, fcntl(end.fd, F_GETFL) | O_NONBLOCK);
    }
    const auto deadline = Clock::now() + limit;
    std::vector<std::uint8_t> buffer(65536);
    for (;;)
    {
        // Rebuilt each round with only the ends that have work left. A finished end must stay out,
        // since poll reports a hangup even when no events are asked for and would return at once
        // every time. index leads from a poll slot back to its end.
        std::vector<pollfd> polls;
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < ends.size(); ++i)
        {
            short events = 0;
            if (states[i].sent < ends[i].sendSize)
                events |= POLLOUT;
            if (ends[i].received < ends[i].expectSize)
                events |= POLLIN;
            if (events != 0)
            {
                polls.push_back(pollfd{ends[i].fd, events, 0});
                index.push_back(i);
            }
        }
        if (polls.empty())
            return true;
        const int r = poll(polls.data(), polls.size(), RemainingMs(deadline));
        if (r == 0)
            return false;
        if (r < 0 && errno != EINTR)
            return false;
        for (std::size_t k = 0; r > 0 && k < polls.size(); ++k)
        {
            PumpEnd& end = ends[index[k]];
            State& state = states[index[k]];
            // Errors and hangups go through recv too, which delivers remaining data first and then
            // shows the failure.
            if (polls[k].revents & (POLLIN | POLLERR | POLLHUP))
            {
                const ssize_t n =
                    recv(end.fd, buffer.data(),
                         std::min(buffer.size(), end.expectSize - end.received), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                {
                    // An end that has received everything asks for 0 bytes above and gets 0, so a
                    // result of 0 means an early close only while data is still due.
                    if (end.received < end.expectSize)
                        return false;
                }
                if (n > 0)
                {
                    end.receivedHash =
                        Fnv(end.receivedHash, buffer.data(), static_cast<std::size_t>(n));
                    end.received += static_cast<std::size_t>(n);
                }
            }
            if ((polls[k].revents & POLLOUT) && state.sent < end.sendSize)
            {
                // A new chunk is made only when the last one is fully taken, and hashed as it is
                // made, so each byte is hashed once however send splits it. 100000 bytes go as
                // 65536 and 34464.
                if (state.offset == state.pending.size())
                {
                    state.pending.resize(std::min<std::size_t>(65536, end.sendSize - state.sent));
                    state.stream.Fill(state.pending.data(), state.pending.size());
                    end.sentHash = Fnv(end.sentHash, state.pending.data(), state.pending.size());
                    state.offset = 0;
                }
                const ssize_t n =
                    send(end.fd, state.pending.data() + state.offset,
                         state.pending.size() - state.offset, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EINTR)
                    return false;
                if (n > 0)
                {
                    state.offset += static_cast<std::size_t>(n);
                    state.sent += static_cast<std::size_t>(n);
                }
            }
        }
    }
}

Server::Server(std::optional<std::string> catalogue, std::vector<std::string> extraArgs)
{
    char dir[] = "/tmp/ccserver-relay-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return;
    // Stays empty when mkdtemp fails, and the destructor then removes nothing. In that case there
    // is no runner either, so the methods that use it need a server that became ready.
    m_dir = dir;
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // server starts.
    if (catalogue)
        std::ofstream(m_dir + "/cclist.xml", std::ios::binary) << *catalogue;
    // Another process may take a port between the probe and the bind; try again then.
    for (int attempt = 0; attempt < 5 && !m_bReady; ++attempt)
    {
        m_port = FindFreeTcpPort();
        std::vector<std::string> args{std::to_string(m_port)};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        // Replacing the runner stops the process of the previous attempt.
        m_runner = std::make_unique<ProcessRunner>(CCSERVER_BIN, args, m_dir);
        m_bReady = m_runner->WaitForLine("CControlServer: Ready...", Duration(10000));
    }
    if (m_bReady)
    {
        // The control server's thread starts right after the line; let it settle.
        WaitUntil(
            [&]
            {
                // Settled means two equal, positive thread counts taken 100 ms apart; the baseline
                // below is read only after that.
                const int threads = Threads();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return threads == Threads() && threads > 0;
            },
            Duration(5000));
        m_baseFds = Fds();
        m_baseEvents = EventFds();
        m_baseThreads = Threads();
    }
}

Server::~Server()
{
    // The process is stopped first because the directory removed below is its working directory.
    if (m_runner)
        m_runner->Stop();
    std::error_code ec;
    if (!m_dir.empty())
        std::filesystem::remove_all(m_dir, ec);
}

bool Server::WaitForLine(const std::string& text, Duration limit)
{
    return m_runner->WaitForLine(text, limit);
}

std::size_t Server::Count(const std::string& text)
{
    // This line is not expected to appear; the call is made to collect output for up to 50 ms
    // before counting.
    m_runner->WaitForLine("\x01 no such line", Duration(50));
    const std::string& output = m_runner->Output();
    std::size_t n = 0;
    // The search moves on by one character, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (std::size_t at = output.find(text); at != std::string::npos;
         at = output.find(text, at + 1))
        ++n;
    return n;
}

int Server::Fds() const
{
    return CountOpenDescriptors(m_runner->Pid());
}

int Server::Threads() const
{
    return CountThreads(m_runner->Pid());
}

std::string Server::Usage() const
{
    std::string text = "fds " + std::to_string(Fds()) + " (ready: " + std::to_string(m_baseFds) +
                       "), threads " + std::to_string(Threads()) +
                       " (ready: " + std::to_string(m_baseThreads) + "); open:";
    std::error_code ec;
    const std::string dir = "/proc/" + std::to_string(m_runner->Pid()) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    {
        // Appended in two steps: g++ 12 at -O2 warns falsely (-Wrestrict) on " " + string.
        text += ' ';
        text += std::filesystem::read_symlink(entry.path(), ec).string();
    }
    return text;
}

int Server::EventFds() const
{
    int n = 0;
    std::error_code ec;
    const std::string dir = "/proc/" + std::to_string(m_runner->Pid()) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        n += std::filesystem::read_symlink(entry.path(), ec).string() == "anon_inode:[eventfd]";
    return n;
}

bool Server::BackToBaseline(Duration limit)
{
    // The two process-wide events get a descriptor the first time a wait needs
    // one, and ended threads leave up to 16 empty ones for the next to reuse;
    // every other descriptor must be back exactly.
    constexpr int kProcessEvents = 2;
    constexpr int kSpareEvents = 16;
    return WaitUntil(
        [&]
        {
            const int events = EventFds();
            return Threads() == m_baseThreads && Fds() - events == m_baseFds - m_baseEvents &&
                   events <= m_baseEvents + kProcessEvents + kSpareEvents;
        },
        limit);
}
RelayPairServer::RelayPairServer(std::vector<std::string> args, const std::string& algorithm,
                                 int destinationPort)
    : server(std::nullopt, args)
{
    addressRecord = std::find(args.begin(), args.end(), "-norecord") == args.end();
    const int base = FindFreePortRange(2);
    if (!server.Ready() || destination.Port() <= 0 || base <= 0)
        return;
    control = std::make_unique<ControlClient>(server.Port());
    if (!control->Send(
            1, Command(std::to_string(base) + "-" + std::to_string(base + 1),
                       "127.0.0.1:" + std::to_string(destinationPort > 0 ? destinationPort
                                                                         : destination.Port()),
                       {algorithm})))
        return;
    if (const auto answer = control->Read())
    {
        acceptPort = std::stoi(AnswerAttr(answer->payload, 0, "AcceptServerPort").value_or("0"));
        connectPort = std::stoi(AnswerAttr(answer->payload, 0, "ConnectServerPort").value_or("0"));
    }
}

// Both directions consume their own preamble here, so the streams returned start at the relayed
// data. The result is filled in only at the end; any step that fails returns it unfilled.
RelayedConnection RelayPairServer::Connect(bool acceptRedirect)
{
    RelayedConnection connection;
    Fd client = ConnectLoopback(acceptRedirect ? acceptPort : connectPort);
    if (!client.Valid())
        return connection;
    if (!acceptRedirect)
    {
        // The target has to be sent before Accept, as the relay learns from this header where to
        // connect.
        const Bytes header =
            RedirectHeaderBytes(0, 0, kLoopback, static_cast<std::uint16_t>(destination.Port()));
        if (!SendAll(client.Get(), header.data(), header.size()))
            return connection;
    }
    Fd far = destination.Accept();
    if (!far.Valid())
        return connection;
    if (acceptRedirect && addressRecord)
    {
        // The accepting side puts a 12-byte address record before the data unless -norecord was
        // given; left unread, it would count as payload.
        std::uint8_t header[12];
        if (!RecvExact(far.Get(), header, sizeof header, Duration(10000)))
            return connection;
    }
    else if (!acceptRedirect && !ReadConnectReply(client.Get(), Duration(10000)))
        return connection;
    connection.clientPort = LocalPort(client.Get());
    connection.client = std::move(client);
    connection.far = std::move(far);
    return connection;
}

// Sends up bytes from the client and down bytes from the far end at the same time, then closes the
// client and expects the far end to see the close. Gives the client's port on success and 0 on
// failure.
int RelayPairServer::Relay(bool acceptRedirect, std::size_t up, std::size_t down)
{
    RelayedConnection connection = Connect(acceptRedirect);
    if (!connection.Valid())
        return 0;
    // The sizes are mirrored: what one end sends, the other expects. Different seeds give the two
    // directions different bytes.
    std::vector<PumpEnd> ends{{connection.client.Get(), 1, up, down},
                              {connection.far.Get(), 2, down, up}};
    if (!PumpAll(ends, Duration(30000)) || ends[0].received != down || ends[1].received != up)
        return 0;
    connection.client.Close();
    return WaitClosed(connection.far.Get(), Duration(10000)) ? connection.clientPort : 0;
}
} // namespace relaytest
