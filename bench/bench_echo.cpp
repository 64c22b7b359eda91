// Echo throughput and round-trip time: the socket framework's listening server
// against a plain blocking echo server with one thread per connection.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "net/CVelAppContext.h"
#include "net/CVelSockThread.h"
#include "tests/net/EchoServer.h"

namespace
{
// Returns a blocking socket connected to the port on the loopback interface, or -1 when connecting
// fails.
int Connect(std::uint16_t uPort)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
        return -1;
    // Turns off Nagle's algorithm, so a small ping leaves at once and does not wait for earlier
    // data to be acknowledged.
    const int nOn = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));
    return fd;
}

// TCP keeps no message boundaries, so one recv may bring only part of the n bytes. False means an
// error or that the peer closed before all had arrived.
bool ReadFully(int fd, char* p, std::size_t n)
{
    while (n > 0)
    {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool WriteFully(int fd, const char* p, std::size_t n)
{
    while (n > 0)
    {
        // MSG_NOSIGNAL turns a broken connection into an error return; otherwise SIGPIPE would by
        // default end the whole process.
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// The framework's echo server on a root socket thread.
class FrameworkEcho
{
public:
    FrameworkEcho()
    {
        CVelAppContext::SetRunning(&m_Context);
        m_pThread = new CVelSockThread(nullptr);
        // The server is set up and its port read before the thread starts, so Port() is valid once
        // the constructor returns.
        auto* pServer = new CEchoServer(m_pThread->Sockets(), 0);
        m_uPort = pServer->Port();
        m_pThread->StartThread();
    }
    ~FrameworkEcho()
    {
        // The thread is asked to stop and joined before it is deleted. m_Context is a member, so
        // it outlives all of these steps.
        m_pThread->Post(CVelSockThread::StopCommand, nullptr);
        m_pThread->Join();
        delete m_pThread;
        CVelAppContext::SetRunning(nullptr);
    }
    std::uint16_t Port() const { return m_uPort; }

private:
    CVelAppContext m_Context;
    CVelSockThread* m_pThread = nullptr;
    std::uint16_t m_uPort = 0;
};

// A blocking echo server: one thread per connection.
class BlockingEcho
{
public:
    BlockingEcho()
    {
        m_nListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, which makes the kernel choose a free one; getsockname below reads
        // back which.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_nListener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
        ::listen(m_nListener, 16);
        socklen_t nLength = sizeof(addr);
        ::getsockname(m_nListener, reinterpret_cast<sockaddr*>(&addr), &nLength);
        m_uPort = ntohs(addr.sin_port);
        // Started last, because Accept uses the listener and m_Workers from the new thread.
        m_Acceptor = std::thread([this] { Accept(); });
    }
    // The shutdown wakes the blocked accept4 with an error, which ends Accept. Once the acceptor
    // is joined nobody adds to m_Workers, so the loop can walk it without a lock. A worker ends
    // when its connection does, so clients must close their sockets before this destructor runs.
    ~BlockingEcho()
    {
        ::shutdown(m_nListener, SHUT_RDWR);
        m_Acceptor.join();
        ::close(m_nListener);
        for (auto& worker : m_Workers)
            worker.join();
    }
    std::uint16_t Port() const { return m_uPort; }

private:
    void Accept()
    {
        for (;;)
        {
            const int fd = ::accept4(m_nListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            // Only the acceptor thread touches the vector until the destructor has joined it. The
            // socket is captured by value, as each worker owns and closes its own.
            m_Workers.emplace_back(
                [fd]
                {
                    std::vector<char> buffer(65536);
                    for (;;)
                    {
                        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                        // Zero bytes mean that the client has closed its side.
                        if (n <= 0 || !WriteFully(fd, buffer.data(), static_cast<std::size_t>(n)))
                            break;
                    }
                    ::close(fd);
                });
        }
    }

    int m_nListener = -1;
    std::uint16_t m_uPort = 0;
    std::thread m_Acceptor;
    std::vector<std::thread> m_Workers;
};

// One stream: a writer thread sends 64 KiB writes while this thread reads the echo.
template <class Server> void Throughput(benchmark::State& state)
{
    // Server and connection are made outside the timed loop, so their setup is not measured.
    Server server;
    const int fd = Connect(server.Port());
    std::vector<char> out(65536, 'x');
    std::vector<char> in(65536);
    std::int64_t nBytes = 0;
    for (auto _ : state)
    {
        constexpr int kWrites = 64;
        // Writing and reading must overlap. One iteration sends 64 * 64 KiB = 4 MiB; if one thread
        // wrote all of it before reading, the socket buffers could fill in both directions and
        // both ends would block.
        std::thread writer(
            [&]
            {
                for (int i = 0; i < kWrites; ++i)
                    WriteFully(fd, out.data(), out.size());
            });
        bool bOk = true;
        for (int i = 0; i < kWrites && bOk; ++i)
            bOk = ReadFully(fd, in.data(), in.size());
        if (!bOk)
            state.SkipWithError("echo broke");
        writer.join();
        // Counts each byte once, although it travels to the server and back.
        nBytes += static_cast<std::int64_t>(out.size()) * kWrites;
    }
    state.SetBytesProcessed(nBytes);
    ::close(fd);
}

// 64-byte ping-pong: one request in flight.
template <class Server> void RoundTrip(benchmark::State& state)
{
    Server server;
    const int fd = Connect(server.Port());
    char abPing[64] = {};
    char abPong[64];
    for (auto _ : state)
    {
        // The next ping is sent only after the whole pong is in, so one iteration is one round
        // trip.
        if (!WriteFully(fd, abPing, sizeof(abPing)) || !ReadFully(fd, abPong, sizeof(abPong)))
        {
            state.SkipWithError("echo broke");
            // SkipWithError marks the run as failed but does not leave the loop body.
            break;
        }
    }
    ::close(fd);
}

// Much of the work runs on other threads while this one waits, so wall-clock time is measured
// instead of this thread's CPU time.
BENCHMARK(Throughput<FrameworkEcho>)->Name("Throughput/UnivServer")->UseRealTime();
BENCHMARK(Throughput<BlockingEcho>)->Name("Throughput/Blocking")->UseRealTime();
BENCHMARK(RoundTrip<FrameworkEcho>)->Name("RoundTrip64/UnivServer")->UseRealTime();
BENCHMARK(RoundTrip<BlockingEcho>)->Name("RoundTrip64/Blocking")->UseRealTime();
} // namespace

BENCHMARK_MAIN();
