// cclink on real network namespaces: the delay and rate a ping and a TCP transfer see, random
// loss, its summary and statistics at the end, the queue log, and the setup errors it reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <optional>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "NetNamespaces.h"
#include "RelayTestKit.h"

namespace
{
using namespace std::chrono_literals;
using relaytest::Fd;
using namespace nettest;
using Clock = std::chrono::steady_clock;

constexpr int kExitBadArguments = 2;
constexpr int kExitSetup = 3;

// sent and received come from ping's closing line, rttsMs from the single replies, so a lost ping
// adds no entry there.
struct PingResult
{
    int sent = 0;
    int received = 0;
    std::vector<double> rttsMs;

    // Sorts a copy, so rttsMs keeps the order of arrival. For an even count this is the upper of
    // the two middle values: with 20 replies it is the 11th smallest. Without replies it is 0.0,
    // so callers check for an empty list first.
    double Median() const
    {
        std::vector<double> s = rttsMs;
        std::sort(s.begin(), s.end());
        return s.empty() ? 0.0 : s[s.size() / 2];
    }
};

// -n avoids name lookups and -W 1 limits the wait for a reply to one second. The interval is text
// because it goes into the command as written.
PingResult Ping(const std::string& ns, int count, const char* interval)
{
    const std::string out = Shell("ip netns exec " + ns + " ping -n -c " + std::to_string(count) +
                                      " -i " + interval + " -W 1 " + kAddrB + " 2>&1",
                                  120s);
    PingResult r;
    std::smatch m;
    // If ping could not run at all there is no such line, and both counts stay zero.
    if (std::regex_search(out, m, std::regex(R"((\d+) packets transmitted, (\d+) received)")))
    {
        r.sent = std::stoi(m[1]);
        r.received = std::stoi(m[2]);
    }
    // The equals sign keeps out the total time in ping's closing line, which is written without
    // one. The expression needs a name because the iterators refer to it and do not copy it.
    const std::regex time(R"(time=([0-9.]+) ms)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), time); it != std::sregex_iterator();
         ++it)
        r.rttsMs.push_back(std::stod((*it)[1]));
    return r;
}

// The port is given in host order and swapped here. Port 0 asks the kernel for a free one when the
// address is bound.
sockaddr_in Address(const char* ip, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Bulk TCP from namespace a to b; the receiver's rate in Mbit/s over window, from its first byte.
double TcpMbits(const Namespaces& ns, std::chrono::milliseconds window)
{
    Fd listener = TcpSocketIn(ns.b);
    sockaddr_in at = Address(kAddrB, 0);
    socklen_t len = sizeof at;
    // getsockname writes the port the kernel chose back into at, which the connect below then
    // uses.
    if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        listen(listener.Get(), 1) != 0 ||
        getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&at), &len) != 0)
        return -1;
    Fd client = TcpSocketIn(ns.a);
    // Ten seconds bound each blocking step: on Linux the send timeout covers connect as well, and
    // the receive timeout set below ends the loop if the data stops.
    const timeval limit{10, 0};
    setsockopt(client.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(client.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
        return -1;
    Fd server(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    setsockopt(server.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    std::atomic<bool> done{false};
    // The sender needs its own thread because send blocks once the socket buffers are full.
    // MSG_NOSIGNAL turns writing to a closed connection into an error return instead of a SIGPIPE
    // that would end the test program.
    std::thread sender(
        [&]
        {
            const std::vector<char> chunk(64 * 1024, 'x');
            while (!done && send(client.Get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0)
            {
            }
        });
    std::vector<char> buffer(64 * 1024);
    std::uint64_t bytes = 0;
    Clock::time_point first{};
    for (;;)
    {
        const ssize_t n = recv(server.Get(), buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        const auto now = Clock::now();
        // The window opens with the first data, so the handshake and the first crossing of the
        // link do not lower the rate. Data that arrives after the window ends the loop and is not
        // counted.
        if (bytes == 0)
            first = now;
        else if (now - first >= window)
            break;
        bytes += static_cast<std::uint64_t>(n);
    }
    // The order matters: the flag stops the next round, the shutdown wakes a send that is blocked
    // on a full buffer, and only then can join return soon. client has to stay open until the
    // join, as the thread still uses it.
    done = true;
    shutdown(client.Get(), SHUT_RDWR);
    server.Close();
    sender.join();
    // Bytes to megabits over the asked window: 9653333 bytes in 4 s give 19.3. A transfer that
    // broke off early is still divided by the full window, so it shows as a low rate.
    return static_cast<double>(bytes) * 8 / std::chrono::duration<double>(window).count() / 1e6;
}

// Lines of "key value", as the python3 helpers below print them.
std::map<std::string, double> KeyValues(const std::string& text)
{
    std::map<std::string, double> fields;
    std::istringstream lines(text);
    std::string key;
    double value = 0;
    while (lines >> key >> value)
        fields[key] = value;
    return fields;
}

// The --stats file flattened to "a_to_b.delay_error_us.p99" -> value, read by python3's json
// module (so the file must be valid JSON); empty when it is not.
std::map<std::string, double> StatsFields(const std::string& path)
{
    const std::string out = Shell("python3 -c 'import json,sys\n"
                                  "def walk(p, v):\n"
                                  "    if isinstance(v, dict):\n"
                                  "        for k, w in v.items(): walk(p + [k], w)\n"
                                  "    else: print(\".\".join(p), v)\n"
                                  "walk([], json.load(open(sys.argv[1])))' " +
                                  path + " 2>/dev/null");
    return KeyValues(out);
}

// The numbers of the summary line: a->b packets, dropped, queue, loss, then the same for b->a.
std::vector<std::uint64_t> SummaryNumbers(const std::string& output)
{
    std::smatch m;
    const std::regex line(
        R"(cclink: a->b (\d+) packets, (\d+) dropped \(queue (\d+), loss (\d+)\); )"
        R"(b->a (\d+) packets, (\d+) dropped \(queue (\d+), loss (\d+)\)\n)");
    // Eight numbers in the order of the line: 0 to 3 for a->b (packets, dropped, queue, loss) and
    // 4 to 7 for b->a. Without a match the list is empty, so callers check the size before they
    // index.
    std::vector<std::uint64_t> numbers;
    if (std::regex_search(output, m, line))
        for (std::size_t i = 1; i < m.size(); ++i)
            numbers.push_back(std::stoull(m[i]));
    return numbers;
}

std::string TempPath(const char* name)
{
    return testing::TempDir() + "cclink-" + std::to_string(getpid()) + "-" + name;
}

TEST(Cclink, RefusesBadArgumentsAndMissingNamespaces)
{
    // Needs neither root nor namespaces, as each case ends before a link is up, so it runs on
    // machines where the CclinkNet tests are skipped.
    const std::string missing = "cclt-missing-" + std::to_string(getpid());
    // The second case names two namespaces it never makes, yet expects the argument error: the
    // rate has to be refused before they are looked up. The trailing space in the third message
    // tells the first missing name from the second, which begins with the same text.
    const struct
    {
        std::vector<std::string> args;
        int code;
        std::string says;
    } cases[] = {
        {{}, kExitBadArguments, "--addr-a is required"},
        {{"--ns-a", "x", "--ns-b", "y", "--addr-a", "10.0.0.1", "--addr-b", "10.0.0.2", "--rate",
          "fast", "--delay", "1ms"},
         kExitBadArguments,
         "bad value 'fast' for --rate"},
        {{"--ns-a", missing, "--ns-b", missing + "-b", "--addr-a", "10.0.0.1", "--addr-b",
          "10.0.0.2", "--rate", "1mbit", "--delay", "1ms"},
         kExitSetup,
         "namespace " + missing + " "},
    };
    for (const auto& c : cases)
    {
        ProcessRunner link(CCLINK_BIN, c.args);
        EXPECT_EQ(link.WaitForExit(20s), c.code) << link.Output();
        EXPECT_NE(link.Output().find(c.says), std::string::npos) << link.Output();
        EXPECT_EQ(link.Output().find("cclink: ready"), std::string::npos);
    }
}

// Two namespaces for cclink, where the machine can make them.
class CclinkNet : public testing::Test
{
protected:
    void SetUp() override
    {
        // Both the skip and the failed assertion below return from SetUp, and the test body then
        // does not run, so a body can rely on ns holding a value.
        if (const std::string why = MissingForNamespaces(); !why.empty())
            GTEST_SKIP() << why;
        ns.emplace();
        ASSERT_TRUE(ns->Made()) << "ip netns add failed";
    }

    // Optional, so nothing is made before the machine has been checked. It outlives the Link in
    // the test body, so cclink is gone before its namespaces are removed.
    std::optional<Namespaces> ns;
    const std::string stats = TempPath("stats.json");
};

TEST_F(CclinkNet, PingAndTcpSeeTheDelayAndTheRate)
{
    Link link(*ns, {"--rate", "20mbit", "--delay", "10ms", "--queue", "100"}, stats);
    ASSERT_TRUE(link.Ready()) << link.Output();

    // Twice the one-way delay, plus the serialisation and a little of the machine's own time.
    const PingResult ping = Ping(ns->a, 20, "0.05");
    ASSERT_FALSE(ping.rttsMs.empty());
    EXPECT_GE(ping.Median(), 20.0);
    EXPECT_LE(ping.Median(), 22.0);
    EXPECT_EQ(ping.received, ping.sent);

    // 20 Mbit/s of IP packets carry at most 20 * 1448 / 1500 of TCP payload.
    const double mbits = TcpMbits(*ns, 4s);
    EXPECT_GT(mbits, 15.0);
    EXPECT_LT(mbits, 20.0);

    // A second emulator cannot take the devices of the first.
    ProcessRunner second(CCLINK_BIN, {"--ns-a", ns->a, "--ns-b", ns->b, "--addr-a", kAddrA,
                                      "--addr-b", kAddrB, "--rate", "1mbit", "--delay", "1ms"});
    EXPECT_EQ(second.WaitForExit(20s), kExitSetup) << second.Output();
    EXPECT_NE(second.Output().find("cannot create cclink0"), std::string::npos) << second.Output();

    ASSERT_EQ(link.Stop(), 0) << link.Output();
    const auto summary = SummaryNumbers(link.Output());
    ASSERT_EQ(summary.size(), 8u) << link.Output();
    const auto fields = StatsFields(stats);
    ASSERT_FALSE(fields.empty()) << "no valid JSON in " << stats;
    EXPECT_EQ(fields.at("a_to_b.packets"), summary[0]);
    EXPECT_EQ(fields.at("a_to_b.drops_queue"), summary[2]);
    EXPECT_EQ(fields.at("b_to_a.packets"), summary[4]);
    EXPECT_EQ(summary[3] + summary[7], 0u) << "nothing may be lost at random";
    EXPECT_EQ(summary[5], 0u) << "the acknowledgements never fill the queue";
    EXPECT_EQ(fields.at("asked.rate_bps"), 20e6);
    // The transfer kept the link busy for whole seconds: their rate is the asked one.
    EXPECT_NEAR(fields.at("a_to_b.achieved_bps"), 20e6, 1e6);
    EXPECT_GE(fields.at("a_to_b.delay_error_us.max"), fields.at("a_to_b.delay_error_us.p99"));
    // Without --queue-log the statistics are as they always were.
    EXPECT_FALSE(fields.contains("asked.queue_interval_us"));
    EXPECT_FALSE(fields.contains("a_to_b.queue.max_packets"));
    std::remove(stats.c_str());
}

// Figures of the --queue-log file per direction ("a_to_b.samples", "a_to_b.gap_p50_ms", ...), by
// python3's json module, so every line must be valid JSON; "bad" counts lines that are not
// samples or go back in time.
std::map<std::string, double> QueueLogFigures(const std::string& path)
{
    constexpr const char* kScript = R"PY(
import json, sys
rows, bad = {}, 0
for line in open(sys.argv[1]):
    r = json.loads(line)
    if set(r) != {"t_s", "time", "dir", "packets", "bytes", "wait_us"}:
        bad += 1
        continue
    rows.setdefault(r["dir"], []).append(r)
print("bad", bad)
for d, rs in rows.items():
    t = [r["t_s"] for r in rs]
    gaps = sorted(b - a for a, b in zip(t, t[1:]))
    print(d + ".samples", len(rs))
    print(d + ".back", sum(g <= 0 for g in gaps))
    print(d + ".span_ms", (t[-1] - t[0]) * 1e3)
    print(d + ".gap_p50_ms", gaps[len(gaps) // 2] * 1e3)
    print(d + ".gap_max_ms", gaps[-1] * 1e3)
    for k in ("packets", "bytes", "wait_us"):
        print(d + ".max_" + k, max(r[k] for r in rs))
    print(d + ".last_packets", rs[-1]["packets"])
    print(d + ".time_minus_t", rs[-1]["time"] - rs[-1]["t_s"])
)PY";
    const std::string out =
        Shell(std::string("python3 -c '") + kScript + "' " + path + " 2>/dev/null");
    return KeyValues(out);
}

TEST_F(CclinkNet, LogsItsQueueEveryTenMillisecondsAndTheQueueBuildsUnderABulkTransfer)
{
    constexpr double kLimit = 100;
    constexpr double kIntervalMs = 10;
    const std::string log = TempPath("queue.jsonl");
    const auto started = std::chrono::system_clock::now();
    Link link(*ns, {"--rate", "20mbit", "--delay", "10ms", "--queue", "100", "--queue-log", log},
              stats);
    ASSERT_TRUE(link.Ready()) << link.Output();
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(TcpMbits(*ns, 3s), 15.0);
    std::this_thread::sleep_for(500ms); // the queue drains
    ASSERT_EQ(link.Stop(), 0) << link.Output();

    const auto q = QueueLogFigures(log);
    ASSERT_TRUE(q.contains("a_to_b.samples") && q.contains("b_to_a.samples"))
        << "no valid queue log in " << log;
    EXPECT_EQ(q.at("bad"), 0);
    const double startedUnix = std::chrono::duration<double>(started.time_since_epoch()).count();
    for (const char* dir : {"a_to_b", "b_to_a"})
    {
        SCOPED_TRACE(dir);
        const std::string d = dir;
        EXPECT_EQ(q.at(d + ".back"), 0);
        // A sample every 10 ms over the whole run: about 4 s of them, and no long gap.
        EXPECT_NEAR(q.at(d + ".gap_p50_ms"), kIntervalMs, 0.5);
        EXPECT_LT(q.at(d + ".gap_max_ms"), 10 * kIntervalMs);
        EXPECT_GT(q.at(d + ".span_ms"), 3500);
        EXPECT_GE(q.at(d + ".samples"), 0.9 * q.at(d + ".span_ms") / kIntervalMs);
        // One per grid time at most; the first may be taken late.
        EXPECT_LE(q.at(d + ".samples"), q.at(d + ".span_ms") / kIntervalMs + 2);
        EXPECT_LE(q.at(d + ".max_packets"), kLimit);
        EXPECT_EQ(q.at(d + ".last_packets"), 0) << "the link was idle at the end";
        // time is the system clock: t_s = 0 fell between the start of cclink and its ready line.
        EXPECT_NEAR(q.at(d + ".time_minus_t"), startedUnix, 5.0);
    }
    // TCP fills the path (33 packets at this rate and RTT) and then the queue behind it.
    EXPECT_GE(q.at("a_to_b.max_packets"), 30);
    EXPECT_GT(q.at("a_to_b.max_bytes"), 30 * 1400);
    EXPECT_LE(q.at("a_to_b.max_bytes"), kLimit * 1500);
    // 600 us per full packet at 20 Mbit/s.
    EXPECT_NEAR(q.at("a_to_b.max_wait_us"), q.at("a_to_b.max_bytes") * 8 / 20, 600);
    EXPECT_LT(q.at("b_to_a.max_packets"), q.at("a_to_b.max_packets"));

    // The statistics hold the exact largest queue, which no sample exceeds, and the sample count.
    const auto fields = StatsFields(stats);
    ASSERT_FALSE(fields.empty()) << "no valid JSON in " << stats;
    EXPECT_EQ(fields.at("asked.queue_interval_us"), 10'000);
    for (const char* dir : {"a_to_b", "b_to_a"})
    {
        SCOPED_TRACE(dir);
        const std::string d = dir;
        EXPECT_EQ(fields.at(d + ".queue.samples"), q.at(d + ".samples"));
        EXPECT_EQ(fields.at(d + ".queue.samples_lost"), 0);
        EXPECT_GE(fields.at(d + ".queue.max_packets"), q.at(d + ".max_packets"));
        EXPECT_LE(fields.at(d + ".queue.max_packets"), kLimit);
        EXPECT_GE(fields.at(d + ".queue.max_bytes"), q.at(d + ".max_bytes"));
        EXPECT_GE(fields.at(d + ".queue.max_wait_us"), q.at(d + ".max_wait_us"));
    }
    std::remove(log.c_str());
    std::remove(stats.c_str());
}

TEST_F(CclinkNet, AQueueLogThatCannotBeWrittenFailsTheSetup)
{
    const std::string log = TempPath("no-such-dir") + "/queue.jsonl";
    Link link(*ns, {"--rate", "20mbit", "--delay", "10ms", "--queue-log", log}, stats);
    EXPECT_FALSE(link.Ready());
    EXPECT_EQ(link.Stop(), kExitSetup) << link.Output();
    EXPECT_NE(link.Output().find("cannot write " + log), std::string::npos) << link.Output();
}

TEST_F(CclinkNet, LosesTheAskedShareOfPacketsInEachDirection)
{
    Link link(*ns, {"--rate", "100mbit", "--delay", "1ms", "--loss", "10", "--seed", "7"}, stats);
    ASSERT_TRUE(link.Ready()) << link.Output();

    // 10 % each way loses 19 % of the round trips; the bounds are four standard deviations out.
    constexpr int kPings = 300;
    const PingResult ping = Ping(ns->a, kPings, "0.01");
    // Also makes sure that the division below is not by zero.
    ASSERT_EQ(ping.sent, kPings);
    const double lost = 1.0 - static_cast<double>(ping.received) / ping.sent;
    // A round trip survives with 0.9 * 0.9 = 0.81, so 0.19 are lost. For 300 pings the standard
    // deviation is sqrt(0.19 * 0.81 / 300), about 0.023, and four of them give 0.10 to 0.28.
    EXPECT_GE(lost, 0.10);
    EXPECT_LE(lost, 0.28);

    ASSERT_EQ(link.Stop(), 0) << link.Output();
    const auto summary = SummaryNumbers(link.Output());
    ASSERT_EQ(summary.size(), 8u) << link.Output();
    // The ping figures cannot tell which way a packet was lost, so each direction's own counter is
    // checked.
    EXPECT_GT(summary[3], 0u) << link.Output();
    EXPECT_GT(summary[7], 0u) << link.Output();
    EXPECT_EQ(summary[2] + summary[6], 0u) << "pings never fill the queue";
    const auto fields = StatsFields(stats);
    ASSERT_FALSE(fields.empty()) << "no valid JSON in " << stats;
    EXPECT_EQ(fields.at("asked.seed"), 7);
    EXPECT_EQ(fields.at("a_to_b.drops_loss"), summary[3]);
    std::remove(stats.c_str());
}
} // namespace
