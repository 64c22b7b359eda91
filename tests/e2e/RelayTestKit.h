#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ProcessRunner.h"

// Test kit for end-to-end tests of the relay server: sockets with time limits,
// a client of the control block protocol, destination servers, data pumps and a
// running server in a directory of its own.
namespace relaytest
{
using Duration = std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

// 127.0.0.1 in host order.
inline constexpr std::uint32_t kLoopback = 0x7F000001;

// An owned descriptor.
class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Close(); }
    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    int Release() { return std::exchange(m_fd, -1); }
    void Close();

private:
    int m_fd = -1;
};

// Connects to 127.0.0.1:port; an invalid Fd when refused. rcvBuf > 0 sets SO_RCVBUF first.
Fd ConnectLoopback(int port, int rcvBuf = 0);
// Connects from the local address fromIp to toIp:port (both dotted decimal, loopback
// addresses such as 127.0.0.2 need no set-up); an invalid Fd when refused.
Fd ConnectFrom(const std::string& fromIp, const std::string& toIp, int port);
bool SendAll(int fd, const void* data, std::size_t size);
bool SendAll(int fd, const std::string& text);
// Reads exactly size bytes within the limit.
bool RecvExact(int fd, void* data, std::size_t size, Duration limit);
// True once the peer has closed (end of stream or reset) within the limit;
// data still arriving is read and dropped.
bool WaitClosed(int fd, Duration limit);
// True when a connection to the port is refused (nobody listens).
bool IsRefused(int port);
// Polls pred every 20 ms until it holds or the limit passes.
bool WaitUntil(const std::function<bool()>& pred, Duration limit);

// A base port with count consecutive ports that nobody holds at the moment.
int FindFreePortRange(int count);

struct Block
{
    std::uint32_t num = 0;
    std::string payload;
};

Bytes EncodeBlock(std::uint32_t num, const std::string& payload);

// A control client speaking the block protocol.
class ControlClient
{
public:
    explicit ControlClient(int port, int rcvBuf = 0);
    bool Connected() const { return m_fd.Valid(); }
    int Get() const { return m_fd.Get(); }
    bool Send(std::uint32_t num, const std::string& payload);
    bool SendRaw(const Bytes& bytes);
    std::optional<Block> Read(Duration limit = Duration(10000));
    bool WaitClosed(Duration limit = Duration(10000))
    {
        return relaytest::WaitClosed(Get(), limit);
    }
    void Close() { m_fd.Close(); }

private:
    Fd m_fd;
};

// A relay command document.
std::string Command(const std::string& portRange, const std::string& cIp,
                    const std::vector<std::string>& algorithms);
// Value of attribute name of the n-th (from 0) CongestionControl element of an
// answer; nothing when absent.
std::optional<std::string> AnswerAttr(const std::string& answer, int n, const std::string& name);

// A destination server on a free loopback port.
class Destination
{
public:
    explicit Destination(int backlog = 256);
    int Port() const { return m_port; }
    Fd Accept(Duration limit = Duration(10000));
    void Close() { m_fd.Close(); }

private:
    Fd m_fd;
    int m_port = -1;
};

// A loopback listener whose accept queue is full, so that it drops new SYNs: a connect
// to it gets no answer (SYN retries) until the listener is closed.
class NoAnswerListener
{
public:
    NoAnswerListener();
    int Port() const { return m_listener.Port(); }

private:
    Destination m_listener{0};
    std::vector<Fd> m_fillers;
};

// A loopback port that refuses connections for as long as this object lives: a socket is bound
// to it but never listens, so no other test can take the port meanwhile.
class RefusingPort
{
public:
    RefusingPort();
    int Port() const { return m_nPort; }

private:
    Fd m_fd;
    int m_nPort = -1;
};

// RedirectHeader bytes (host-order values).
Bytes RedirectHeaderBytes(std::uint32_t peerIp, std::uint16_t peerPort, std::uint32_t targetIp,
                          std::uint16_t targetPort);
struct Header
{
    std::uint32_t peerIp, targetIp;
    std::uint16_t peerPort, targetPort;
};
Header DecodeHeader(const std::uint8_t* bytes);
// Reads a ConnectReply: status and text.
std::optional<std::pair<std::uint32_t, std::string>> ReadConnectReply(int fd, Duration limit);
// The local port of a socket.
int LocalPort(int fd);

// One end of a relayed connection for PumpAll: sends sendSize bytes of the
// stream seeded sendSeed while receiving expectSize bytes.
struct PumpEnd
{
    int fd;
    std::uint64_t sendSeed;
    std::size_t sendSize;
    std::size_t expectSize;
    // Results: FNV-1a of everything sent and received.
    std::uint64_t sentHash = 0;
    std::uint64_t receivedHash = 0;
    std::size_t received = 0;
};
// Moves all streams at once in one poll loop; false when the limit passed or a
// socket failed first.
bool PumpAll(std::vector<PumpEnd>& ends, Duration limit);
// FNV-1a of the first size bytes of the stream seeded seed.
std::uint64_t StreamHash(std::uint64_t seed, std::size_t size);

// The relay server running in a temporary directory on a free port.
class Server
{
public:
    // catalogue: the content of cclist.xml; nothing writes no file.
    explicit Server(std::optional<std::string> catalogue = std::nullopt,
                    std::vector<std::string> extraArgs = {});
    ~Server();
    bool Ready() const { return m_bReady; }
    int Port() const { return m_port; }
    ProcessRunner& Process() { return *m_runner; }
    const std::string& Dir() const { return m_dir; }
    // Reads output until a line containing text arrives.
    bool WaitForLine(const std::string& text, Duration limit = Duration(10000));
    // Occurrences of text in the output read so far (reading what is there first).
    std::size_t Count(const std::string& text);
    // Open descriptors and threads of the process.
    int Fds() const;
    int Threads() const;
    // Descriptors of event objects among Fds.
    int EventFds() const;
    // Waits until descriptors and threads are back to what they were when the
    // server became ready.
    bool BackToBaseline(Duration limit = Duration(15000));
    std::string Output() const { return m_runner->Output(); }
    // Descriptors and threads, now and when the server became ready.
    std::string Usage() const;

private:
    std::string m_dir;
    int m_port = -1;
    std::unique_ptr<ProcessRunner> m_runner;
    bool m_bReady = false;
    int m_baseFds = -1;
    int m_baseThreads = -1;
    int m_baseEvents = -1;
};

// A client connected through a relay listener and the destination's end of the
// relayed connection, past the relay's address record or reply.
struct RelayedConnection
{
    Fd client;
    Fd far;
    int clientPort = 0;
    bool Valid() const { return client.Valid() && far.Valid(); }
};

// A server (started with args) holding one listener pair for an algorithm, both
// leading to a destination of its own, or to destinationPort on loopback when it is given
// (Connect and Relay then do not serve: they accept on the own destination).
class RelayPairServer
{
public:
    explicit RelayPairServer(std::vector<std::string> args, const std::string& algorithm = "reno",
                             int destinationPort = 0);
    bool Ready() const { return acceptPort > 0 && connectPort > 0; }

    // Connects a client through the AcceptRedirect or the ConnectRedirect listener.
    RelayedConnection Connect(bool acceptRedirect);
    // Moves up bytes from a client to the destination and down bytes back, then the
    // client closes; returns the client's port, 0 on failure. Returns once the
    // destination has seen the close, so the pair has ended.
    int Relay(bool acceptRedirect, std::size_t up, std::size_t down);

    Server server;
    Destination destination;
    std::unique_ptr<ControlClient> control;
    int acceptPort = 0;
    int connectPort = 0;
    // Whether an AcceptRedirect pair sends the address record first (no "-norecord").
    bool addressRecord = true;
};
} // namespace relaytest
