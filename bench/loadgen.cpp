// ccloadgen: load generator and sink for comparing relays on loopback.
//
//   ccloadgen server PORT [--skip N] [--bind IP]
//                                             sink/echo server; --skip drops the first N bytes of
//                                             every connection (the relay's address record);
//                                             listens on 127.0.0.1 unless --bind names an address
//   ccloadgen throughput HOST:PORT BYTES [--conns N] [--seconds S]
//                                             one stream of 64 KiB writes (N streams at once, BYTES
//                                             each); prints bytes per second, of all streams;
//                                             --seconds: one stream that stops after S seconds
//                                             with a reset
//   ccloadgen rtt HOST:PORT COUNT             64-byte ping-pong; prints median and p99 in us
//   ccloadgen cps HOST:PORT CLIENTS SECONDS   open, one byte each way, close; prints conns/s
//   ccloadgen idle HOST:PORT COUNT            holds COUNT connections, prints "ready", waits for
//                                             end of standard input
//   ccloadgen relay PORT DEST_IP:DEST_PORT    the simplest relay, for reference: blocking, a
//                                             thread per direction, 64 KiB buffers
//   ccloadgen wake COUNT INTERVAL_US          how late a real-time thread wakes from an absolute
//                                             sleep, as cclink's forwarding threads sleep; prints
//                                             median, p99 and max in us (the machine's floor for
//                                             cclink's delay error)
// Client commands take --via DEST_IP:DEST_PORT to speak through a redirect listener that expects
// a 12-byte destination record first and answers with a 4-byte status, and --cc ALGO to run
// their own sockets with that congestion-control algorithm (the native arm of ccexp).
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what)
{
    std::fprintf(stderr, "ccloadgen: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

struct Endpoint
{
    in_addr_t ip = 0; // network order
    uint16_t port = 0;
};

Endpoint ParseEndpoint(const std::string& text)
{
    auto colon = text.rfind(':');
    if (colon == std::string::npos)
    {
        std::fprintf(stderr, "ccloadgen: expected HOST:PORT, got %s\n", text.c_str());
        std::exit(2);
    }
    Endpoint e;
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &e.ip) != 1)
    {
        std::fprintf(stderr, "ccloadgen: bad address %s\n", text.c_str());
        std::exit(2);
    }
    e.port = static_cast<uint16_t>(std::stoi(text.substr(colon + 1)));
    return e;
}

bool WriteAll(int fd, const void* data, size_t len)
{
    auto p = static_cast<const char*>(data);
    while (len > 0)
    {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, void* data, size_t len)
{
    auto p = static_cast<char*>(data);
    while (len > 0)
    {
        ssize_t n = recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void NoDelay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// --cc: the congestion-control algorithm of every client socket; empty for the system's default.
std::string g_congestion;

// Connects to target; with via, first names the destination and waits for the relay's status.
int Connect(const Endpoint& target, const std::optional<Endpoint>& via)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        Die("socket");
    if (!g_congestion.empty() && setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, g_congestion.data(),
                                            static_cast<socklen_t>(g_congestion.size())) != 0)
        Die("setsockopt TCP_CONGESTION");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = target.ip;
    sa.sin_port = htons(target.port);
    while (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    {
        if (errno != EINTR)
            Die("connect");
    }
    NoDelay(fd);
    if (via)
    {
        unsigned char header[12] = {};
        std::memcpy(header + 6, &via->ip, 4);
        uint16_t port = htons(via->port);
        std::memcpy(header + 10, &port, 2);
        uint32_t status = 1;
        if (!WriteAll(fd, header, sizeof header) || !ReadAll(fd, &status, 4) || status != 0)
        {
            std::fprintf(stderr, "ccloadgen: redirect refused (status %u)\n", ntohl(status));
            std::exit(2);
        }
    }
    return fd;
}

void RaiseDescriptorLimit()
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max)
    {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// Serves one connection: after the skipped record, the first byte says what the client wants.
void Serve(int fd, int skip)
{
    NoDelay(fd);
    std::vector<char> buf(1 << 16);
    if (skip > 0 && !ReadAll(fd, buf.data(), static_cast<size_t>(skip)))
    {
        close(fd);
        return;
    }
    char cmd = 0;
    if (!ReadAll(fd, &cmd, 1))
    {
        close(fd);
        return;
    }
    if (cmd == 'T') // sink: 8-byte length, then that many bytes; answer one byte
    {
        uint64_t left = 0;
        if (ReadAll(fd, &left, 8))
        {
            while (left > 0)
            {
                ssize_t n = recv(fd, buf.data(), std::min<uint64_t>(left, buf.size()), 0);
                if (n <= 0)
                    break;
                left -= static_cast<uint64_t>(n);
            }
            if (left == 0)
                WriteAll(fd, "K", 1);
        }
    }
    else if (cmd == 'P') // echo 64-byte messages
    {
        while (ReadAll(fd, buf.data(), 64) && WriteAll(fd, buf.data(), 64))
        {
        }
    }
    else if (cmd == 'C' || cmd == 'I') // one byte back, then wait for the client to go
    {
        if (WriteAll(fd, "K", 1))
            while (recv(fd, buf.data(), buf.size(), 0) > 0)
            {
            }
    }
    close(fd);
}

// Listens on ip:port and runs serve(fd) for every accepted connection on a thread of its own.
[[noreturn]] void ServeEach(in_addr_t ip, uint16_t port, std::function<void(int)> serve)
{
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = ip;
    sa.sin_port = htons(port);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 4096) != 0)
        Die("bind/listen");
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (;;)
    {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
        {
            if (errno == EMFILE || errno == ENFILE)
                usleep(10000);
            continue;
        }
        auto* job = new std::function<void()>([fd, &serve] { serve(fd); });
        pthread_t t;
        if (pthread_create(
                &t, &attr,
                [](void* p) -> void*
                {
                    std::unique_ptr<std::function<void()>> j(
                        static_cast<std::function<void()>*>(p));
                    (*j)();
                    return nullptr;
                },
                job) != 0)
        {
            close(fd);
            delete job;
        }
    }
}

// Copies one direction until its end, then passes the end on.
void Pump(int from, int to)
{
    std::unique_ptr<char[]> buf(new char[1 << 16]); // untouched until data comes
    ssize_t n;
    while ((n = recv(from, buf.get(), 1 << 16, 0)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0 && !WriteAll(to, buf.get(), static_cast<size_t>(n)))
            break;
    shutdown(to, SHUT_WR);
}

void Relay(int client, const Endpoint& dest)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = dest.ip;
    sa.sin_port = htons(dest.port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
    {
        NoDelay(client);
        NoDelay(fd);
        try
        {
            std::thread back(Pump, fd, client);
            Pump(client, fd);
            back.join();
        }
        catch (const std::system_error&) // no thread to be had: drop the connection
        {
        }
    }
    if (fd >= 0)
        close(fd);
    close(client);
}

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Sends until the time is up, then resets the connection: what this sender still buffers is
// dropped, so that a relay in front does not pass megabytes of backlog on after the time.
int SendFor(int fd, uint64_t bytes, double seconds)
{
    std::vector<char> chunk(65536, 'x');
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
    uint64_t sent = 0;
    while (sent < bytes && Clock::now() < end)
    {
        pollfd p{fd, POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0)
            continue;
        ssize_t n = send(fd, chunk.data(),
                         static_cast<size_t>(std::min<uint64_t>(bytes - sent, chunk.size())),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            Die("send");
        if (n > 0)
            sent += static_cast<uint64_t>(n);
    }
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
    std::printf("bytes_written %llu\n", static_cast<unsigned long long>(sent));
    return 0;
}

// Sends bytes on one connection and waits for the sink's receipt.
void SendStream(const Endpoint& to, const std::optional<Endpoint>& via, uint64_t bytes)
{
    int fd = Connect(to, via);
    std::vector<char> chunk(65536, 'x');
    char head[9] = {'T'};
    std::memcpy(head + 1, &bytes, 8);
    if (!WriteAll(fd, head, 9))
        Die("send");
    for (uint64_t left = bytes; left > 0;)
    {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        if (!WriteAll(fd, chunk.data(), n))
            Die("send");
        left -= n;
    }
    char ack = 0;
    if (!ReadAll(fd, &ack, 1))
        Die("ack");
    close(fd);
}

int RunThroughput(const Endpoint& to, const std::optional<Endpoint>& via, uint64_t bytes,
                  int conns, std::optional<double> seconds)
{
    if (seconds)
    {
        int fd = Connect(to, via);
        char head[9] = {'T'};
        std::memcpy(head + 1, &bytes, 8);
        if (!WriteAll(fd, head, 9))
            Die("send");
        return SendFor(fd, bytes, *seconds);
    }
    auto start = Clock::now();
    if (conns <= 1)
        SendStream(to, via, bytes);
    else
    {
        std::vector<std::thread> streams;
        for (int i = 0; i < conns; ++i)
            streams.emplace_back([&] { SendStream(to, via, bytes); });
        for (auto& t : streams)
            t.join();
    }
    double s = Seconds(Clock::now() - start);
    std::printf("bytes_per_second %.0f\n",
                static_cast<double>(bytes) * std::max(conns, 1) / s);
    return 0;
}

int RunRtt(const Endpoint& to, const std::optional<Endpoint>& via, int count)
{
    int fd = Connect(to, via);
    if (!WriteAll(fd, "P", 1))
        Die("send");
    char msg[64] = {};
    std::vector<double> us;
    us.reserve(static_cast<size_t>(count));
    for (int i = -count / 10 - 10; i < count; ++i) // the first rounds warm up
    {
        auto t0 = Clock::now();
        if (!WriteAll(fd, msg, 64) || !ReadAll(fd, msg, 64))
            Die("ping");
        if (i >= 0)
            us.push_back(Seconds(Clock::now() - t0) * 1e6);
    }
    close(fd);
    std::sort(us.begin(), us.end());
    std::printf("rtt_median_us %.2f\nrtt_p99_us %.2f\n", us[us.size() / 2],
                us[std::min(us.size() - 1, us.size() * 99 / 100)]);
    return 0;
}

int RunCps(const Endpoint& to, const std::optional<Endpoint>& via, int clients, double seconds)
{
    std::atomic<long> done{0};
    auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back(
            [&]
            {
                while (Clock::now() < until)
                {
                    int fd = Connect(to, via);
                    char k = 0;
                    if (!WriteAll(fd, "C", 1) || !ReadAll(fd, &k, 1))
                        Die("cps exchange");
                    close(fd);
                    done.fetch_add(1, std::memory_order_relaxed);
                }
            });
    auto start = Clock::now();
    for (auto& t : threads)
        t.join();
    std::printf("connections_per_second %.1f\n",
                static_cast<double>(done.load()) / Seconds(Clock::now() - start));
    return 0;
}

int RunIdle(const Endpoint& to, const std::optional<Endpoint>& via, int count)
{
    std::vector<int> fds;
    for (int i = 0; i < count; ++i)
    {
        int fd = Connect(to, via);
        char k = 0;
        if (!WriteAll(fd, "I", 1) || !ReadAll(fd, &k, 1))
            Die("idle exchange");
        fds.push_back(fd);
    }
    std::printf("ready %d\n", count);
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0)
    {
    }
    for (int fd : fds)
        close(fd);
    return 0;
}

// As cclink's forwarding threads: SCHED_FIFO at their priority, 1 ns timer slack.
constexpr int kLinkRealtimePriority = 10;
constexpr unsigned long kLinkTimerSlackNs = 1;
constexpr long long kNanosPerSecond = 1'000'000'000;
constexpr double kNanosPerMicro = 1000.0;

long long MonotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * kNanosPerSecond + ts.tv_nsec;
}

int RunWake(int count, long intervalUs)
{
    prctl(PR_SET_TIMERSLACK, kLinkTimerSlackNs, 0, 0, 0);
    const sched_param param{kLinkRealtimePriority};
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    std::vector<double> lateUs;
    for (int i = 0; i < count; ++i)
    {
        const long long due = MonotonicNs() + intervalUs * static_cast<long long>(kNanosPerMicro);
        const timespec at{static_cast<time_t>(due / kNanosPerSecond),
                          static_cast<long>(due % kNanosPerSecond)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        lateUs.push_back(static_cast<double>(MonotonicNs() - due) / kNanosPerMicro);
    }
    std::sort(lateUs.begin(), lateUs.end());
    std::printf("wake_median_us %.1f\nwake_p99_us %.1f\nwake_max_us %.1f\n",
                lateUs[lateUs.size() / 2], lateUs[lateUs.size() * 99 / 100], lateUs.back());
    return 0;
}

int Usage()
{
    std::fprintf(stderr, "usage: ccloadgen server PORT [--skip N] [--bind IP]\n"
                         "       ccloadgen relay PORT DEST_IP:DEST_PORT\n"
                         "       ccloadgen wake COUNT INTERVAL_US\n"
                         "       ccloadgen throughput|rtt|cps|idle HOST:PORT ARGS... [--via "
                         "IP:PORT] [--cc ALGO] [--conns N] [--seconds S]\n");
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<Endpoint> via;
    int skip = 0;
    std::optional<double> seconds;
    int conns = 1;
    in_addr_t bindIp = htonl(INADDR_LOOPBACK);
    for (size_t i = 0; i + 1 < args.size();)
    {
        if (args[i] == "--via")
            via = ParseEndpoint(args[i + 1]);
        else if (args[i] == "--skip")
            skip = std::stoi(args[i + 1]);
        else if (args[i] == "--seconds")
            seconds = std::stod(args[i + 1]);
        else if (args[i] == "--conns")
            conns = std::stoi(args[i + 1]);
        else if (args[i] == "--cc")
            g_congestion = args[i + 1];
        else if (args[i] == "--bind")
            bindIp = ParseEndpoint(args[i + 1] + ":0").ip;
        else
        {
            ++i;
            continue;
        }
        args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    }
    if (args.size() < 2)
        return Usage();
    const std::string& cmd = args[0];
    if (cmd == "server")
        ServeEach(bindIp, static_cast<uint16_t>(std::stoi(args[1])),
                  [skip](int fd) { Serve(fd, skip); });
    if (args.size() < 3)
        return Usage();
    if (cmd == "relay")
        ServeEach(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(std::stoi(args[1])),
                  [dest = ParseEndpoint(args[2])](int fd) { Relay(fd, dest); });
    if (cmd == "wake")
        return std::stoi(args[1]) > 0 ? RunWake(std::stoi(args[1]), std::stol(args[2])) : Usage();
    Endpoint to = ParseEndpoint(args[1]);
    if (cmd == "throughput")
        return RunThroughput(to, via, std::stoull(args[2]), conns, seconds);
    if (cmd == "rtt")
        return RunRtt(to, via, std::stoi(args[2]));
    if (cmd == "cps" && args.size() >= 4)
        return RunCps(to, via, std::stoi(args[2]), std::stod(args[3]));
    if (cmd == "idle")
        return RunIdle(to, via, std::stoi(args[2]));
    return Usage();
}
