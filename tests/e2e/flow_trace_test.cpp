// The flow trace that "-trace FILE [-interval MS]" writes: one JSON object per line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "NetNamespaces.h"
#include "RelayTestKit.h"
#include "tools/flatjson/FlatJson.h"

namespace
{
using namespace relaytest;
using namespace std::chrono_literals;

// The keys of each record, in the agreed order; an algorithm with fields of its own
// adds them after relay_queued.
const std::vector<std::string> kValueKeys = {"bytes_sent",
                                             "bytes_acked",
                                             "bytes_received",
                                             "cwnd",
                                             "ssthresh",
                                             "mss",
                                             "srtt_us",
                                             "rttvar_us",
                                             "min_rtt_us",
                                             "pacing_rate_bps",
                                             "delivery_rate_bps",
                                             "retrans",
                                             "lost",
                                             "in_flight",
                                             "ca_state",
                                             "busy_us",
                                             "rwnd_limited_us",
                                             "sndbuf_limited_us",
                                             "notsent_bytes",
                                             "snd_wnd",
                                             "delivered",
                                             "app_limited",
                                             "relay_queued"};
const std::vector<std::string> kOpenKeys = {"event",       "pair",        "time", "algo",
                                            "mode",        "client",      "dest", "listen_port",
                                            "interval_ms", "kernel_lacks"};

std::vector<std::string> Keys(std::vector<std::string> head, const std::vector<std::string>& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}
const std::vector<std::string> kSampleKeys =
    Keys({"event", "pair", "side", "time", "t"}, kValueKeys);
const std::vector<std::string> kCloseKeys =
    Keys(Keys({"event", "pair", "time", "up", "down", "duration_s", "dest_delivered_s",
               "client_delivered_s"},
              kValueKeys),
         {"reason", "dropped"});

// These patterns are used with regex_match, which must cover the whole text: 0.010000 passes,
// while 0.01 and -1.000000 do not.
const std::regex kSeconds(R"(\d+\.\d{6})");
const std::regex kWhole(R"(\d+)");
const std::regex kRatio(R"(\d+\.\d+)");

std::string Text(const flatjson::Object& record, const std::string& key)
{
    const flatjson::Value* value = record.Find(key);
    return value != nullptr ? value->text : std::string();
}

std::uint64_t Number(const flatjson::Object& record, const std::string& key)
{
    return std::stoull(Text(record, key));
}

double Seconds(const flatjson::Object& record, const std::string& key)
{
    return std::stod(Text(record, key));
}

double UnixNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Checks one record against the format: keys in order, and the kind and form of
// every value. Returns the failures as text, empty when there are none.
std::string CheckRecord(const flatjson::Object& record)
{
    std::ostringstream faults;
    const std::string event = Text(record, "event");
    const std::vector<std::string>* expected = event == "open"     ? &kOpenKeys
                                               : event == "sample" ? &kSampleKeys
                                               : event == "close"  ? &kCloseKeys
                                                                   : nullptr;
    if (expected == nullptr)
        return "unknown event " + event;
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.Fields())
        keys.push_back(key);
    // Algorithm fields may follow relay_queued; the rest is fixed.
    const std::size_t fixedTail = event == "close" ? 2 : 0;
    const std::size_t extra = keys.size() - std::min(keys.size(), expected->size());
    std::vector<std::string> withoutAlgorithm = keys;
    if (event != "open" && extra > 0)
        withoutAlgorithm.erase(withoutAlgorithm.end() - static_cast<long>(fixedTail + extra),
                               withoutAlgorithm.end() - static_cast<long>(fixedTail));
    if (withoutAlgorithm != *expected)
        faults << "keys out of order or missing; ";
    for (const auto& [key, value] : record.Fields())
    {
        const bool isString = key == "event" || key == "side" || key == "algo" || key == "mode" ||
                              key == "client" || key == "dest" || key == "reason";
        const bool isTime = key == "time" || key == "t" || key == "duration_s";
        const bool isGain = key == "bbr_pacing_gain" || key == "bbr_cwnd_gain";
        const bool isDelivered = key == "dest_delivered_s" || key == "client_delivered_s";
        if (key == "kernel_lacks")
        {
            if (value.kind != flatjson::Value::Kind::StringArray)
                faults << key << " is not an array; ";
        }
        else if (isString != (value.kind == flatjson::Value::Kind::String))
            faults << key << " has the wrong kind; ";
        else if (isDelivered && value.text != "-1" && !std::regex_match(value.text, kSeconds))
            faults << key << "=" << value.text << " is neither seconds nor -1; ";
        else if (isTime && !std::regex_match(value.text, kSeconds))
            faults << key << "=" << value.text << " is not seconds with 6 decimals; ";
        else if (isGain && !std::regex_match(value.text, kRatio))
            faults << key << "=" << value.text << " is not a ratio; ";
        else if (!isString && !isTime && !isGain && !isDelivered &&
                 !std::regex_match(value.text, kWhole))
            faults << key << "=" << value.text << " is not a whole number; ";
    }
    return faults.str();
}

// The records of one pair, in file order.
struct PairRecords
{
    std::vector<flatjson::Object> records;
    const flatjson::Object& Open() const { return records.front(); }
    const flatjson::Object& Close() const { return records.back(); }
    std::vector<const flatjson::Object*> Samples(const std::string& side) const
    {
        std::vector<const flatjson::Object*> samples;
        for (const auto& record : records)
            if (Text(record, "event") == "sample" && Text(record, "side") == side)
                samples.push_back(&record);
        return samples;
    }
};

// Reads the trace: every line must be a strict JSON object of the format. Returns
// the records by pair; faults go to the test.
std::map<std::uint64_t, PairRecords> ReadTrace(const std::string& path)
{
    std::map<std::uint64_t, PairRecords> pairs;
    std::ifstream file(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last line is not whole";
    std::istringstream lines(text);
    std::string line;
    for (std::size_t n = 1; std::getline(lines, line); ++n)
    {
        std::string error;
        const auto record = flatjson::Object::Parse(line, &error);
        if (!record)
        {
            ADD_FAILURE() << "line " << n << ": " << error << "\n" << line;
            continue;
        }
        const std::string faults = CheckRecord(*record);
        EXPECT_EQ(faults, "") << "line " << n << ": " << line;
        if (record->Find("pair") != nullptr)
            pairs[Number(*record, "pair")].records.push_back(*record);
    }
    return pairs;
}

// How many close records the trace holds so far.
std::size_t CountCloses(const std::string& path)
{
    // Searches the text without parsing it, so polling while the server writes raises no failure
    // over a line that is not finished. A file that does not exist yet counts as 0.
    std::ifstream file(path);
    std::size_t n = 0;
    for (std::string line; std::getline(file, line);)
        n += line.find("\"event\":\"close\"") != std::string::npos;
    return n;
}

// One open record first, one close record last, samples of both sides in between
// in strict time order.
void CheckLifecycle(std::uint64_t pair, const PairRecords& records)
{
    SCOPED_TRACE("pair " + std::to_string(pair));
    ASSERT_GE(records.records.size(), 4u);
    EXPECT_EQ(Text(records.Open(), "event"), "open");
    EXPECT_EQ(Text(records.Close(), "event"), "close");
    double last = -1;
    for (std::size_t i = 1; i + 1 < records.records.size(); ++i)
    {
        const flatjson::Object& sample = records.records[i];
        ASSERT_EQ(Text(sample, "event"), "sample");
        const double t = std::stod(Text(sample, "t"));
        EXPECT_GT(t, last) << "samples out of time order";
        last = t;
    }
    EXPECT_FALSE(records.Samples("dest").empty());
    EXPECT_FALSE(records.Samples("client").empty());
    EXPECT_GE(std::stod(Text(records.Close(), "duration_s")), last);
}

// The pair whose client came from the port.
const PairRecords* PairOfClient(const std::map<std::uint64_t, PairRecords>& pairs, int port)
{
    // The client's address and port identify the pair when several share one trace. The result
    // points into the map, which the caller must keep alive.
    for (const auto& [id, records] : pairs)
        if (Text(records.Open(), "client") == "127.0.0.1:" + std::to_string(port))
            return &records;
    return nullptr;
}

std::string TracePath(const Server& server)
{
    // The tests pass a relative file name, which ends up in the server's own directory.
    return server.Dir() + "/trace.jsonl";
}

TEST(FlowTrace, APairGivesOpenSamplesAndACloseThatCountsTheBytesRelayed)
{
    RelayPairServer pair({"-trace", "trace.jsonl", "-interval", "10", "-stats"});
    ASSERT_TRUE(pair.Ready()) << pair.server.Output();
    const struct
    {
        bool acceptRedirect;
        std::size_t up, down;
    } cases[] = {{true, 3000000, 20000}, {false, 7, 1500000}, {true, 0, 0}};
    const std::string path = TracePath(pair.server);
    std::size_t closes = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.acceptRedirect ? "AcceptRedirect" : "ConnectRedirect") + " up " +
                     std::to_string(c.up) + " down " + std::to_string(c.down));
        const int clientPort = pair.Relay(c.acceptRedirect, c.up, c.down);
        ASSERT_GT(clientPort, 0) << pair.server.Output();
        ++closes;
        ASSERT_TRUE(WaitUntil([&] { return CountCloses(path) == closes; }, 10s));
        const auto pairs = ReadTrace(path);
        const PairRecords* records = PairOfClient(pairs, clientPort);
        ASSERT_NE(records, nullptr);
        CheckLifecycle(Number(records->Open(), "pair"), *records);

        const flatjson::Object& open = records->Open();
        EXPECT_EQ(Text(open, "algo"), "reno");
        EXPECT_EQ(Text(open, "mode"), c.acceptRedirect ? "accept" : "connect");
        EXPECT_EQ(Text(open, "dest"), "127.0.0.1:" + std::to_string(pair.destination.Port()));
        EXPECT_EQ(
            Number(open, "listen_port"),
            static_cast<std::uint64_t>(c.acceptRedirect ? pair.acceptPort : pair.connectPort));
        EXPECT_EQ(Number(open, "interval_ms"), 10u);

        const flatjson::Object& close = records->Close();
        EXPECT_EQ(Number(close, "up"), c.up);
        EXPECT_EQ(Number(close, "down"), c.down);
        EXPECT_EQ(Text(close, "reason"), "client_closed");
        EXPECT_EQ(Number(close, "dropped"), 0u);
        // The close carries the dest side's last sample, and counts what -stats counts.
        const flatjson::Object& lastDest = *records->Samples("dest").back();
        for (const std::string& key : kValueKeys)
            EXPECT_EQ(Text(close, key), Text(lastDest, key)) << key;
        const std::size_t header = c.acceptRedirect ? 12 : 0;
        EXPECT_GE(Number(close, "bytes_sent"), c.up + header);
        const std::string counted =
            "up=" + std::to_string(c.up) + " down=" + std::to_string(c.down) + " ";
        EXPECT_TRUE(WaitUntil([&] { return pair.server.Count(counted) == 1; }, 10s))
            << pair.server.Output();
    }
}

TEST(FlowTrace, AnAlgorithmWithStateOfItsOwnAddsItsFieldsToEveryRecordOfThePair)
{
    const std::map<std::string, std::vector<std::string>> families = {
        {"bbr", {"bbr_bw_bps", "bbr_min_rtt_us", "bbr_pacing_gain", "bbr_cwnd_gain"}},
        {"vegas", {"vegas_enabled", "vegas_rtt_count", "vegas_rtt_us", "vegas_min_rtt_us"}},
        {"dctcp",
         {"dctcp_enabled", "dctcp_ce_state", "dctcp_alpha", "dctcp_ab_ecn", "dctcp_ab_tot"}}};
    std::string skipped;
    int ran = 0;
    for (const auto& [algorithm, fields] : families)
    {
        SCOPED_TRACE(algorithm);
        RelayPairServer pair({"-trace", "trace.jsonl", "-interval", "2"}, algorithm);
        if (!pair.Ready())
        {
            // This kernel does not offer the algorithm (or not to this process).
            skipped += " " + algorithm;
            continue;
        }
        ++ran;
        const int clientPort = pair.Relay(true, 2000000, 2000000);
        ASSERT_GT(clientPort, 0) << pair.server.Output();
        const std::string path = TracePath(pair.server);
        ASSERT_TRUE(WaitUntil([&] { return CountCloses(path) == 1; }, 10s));
        const auto pairs = ReadTrace(path);
        const PairRecords* records = PairOfClient(pairs, clientPort);
        ASSERT_NE(records, nullptr);
        EXPECT_EQ(Text(records->Open(), "algo"), algorithm);
        const std::vector<std::string> lacks = records->Open().Find("kernel_lacks")->items;
        for (std::size_t i = 1; i < records->records.size(); ++i)
        {
            const flatjson::Object& record = records->records[i];
            std::vector<std::string> keys;
            for (const auto& member : record.Fields())
                keys.push_back(member.first);
            // Right after relay_queued, in the agreed order.
            const auto at = std::find(keys.begin(), keys.end(), "relay_queued");
            ASSERT_NE(at, keys.end());
            const std::vector<std::string> after(at + 1, keys.end());
            EXPECT_EQ(std::vector<std::string>(
                          after.begin(),
                          after.begin() + static_cast<long>(std::min(fields.size(), after.size()))),
                      fields);
            for (const std::string& lacking : lacks)
            {
                const flatjson::Value* value = record.Find(lacking);
                EXPECT_TRUE(value == nullptr || std::stod(value->text) == 0.0) << lacking;
            }
        }
    }
    if (ran == 0)
        GTEST_SKIP() << "the kernel offers none of" << skipped;
}

TEST(FlowTrace, TheCloseNamesTheSideThatEndedThePair)
{
    RelayPairServer pair({"-trace", "trace.jsonl", "-interval", "5"});
    ASSERT_TRUE(pair.Ready()) << pair.server.Output();
    enum class End
    {
        Client,
        Destination,
        ControlClient
    };
    const struct
    {
        End end;
        const char* reason;
    } cases[] = {{End::Client, "client_closed"},
                 {End::Destination, "dest_closed"},
                 // Last: it takes the listeners with it.
                 {End::ControlClient, "listener_closed"}};
    const std::string path = TracePath(pair.server);
    std::size_t closes = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.reason);
        RelayedConnection connection = pair.Connect(true);
        ASSERT_TRUE(connection.Valid()) << pair.server.Output();
        // The last two numbers are the bytes to send and the bytes to expect, so the two ends
        // mirror each other: 50000 go up and 60000 come down.
        std::vector<PumpEnd> ends{{connection.client.Get(), 1, 50000, 60000},
                                  {connection.far.Get(), 2, 60000, 50000}};
        // All the data has to arrive before either side closes, or the totals checked below would
        // depend on timing.
        ASSERT_TRUE(PumpAll(ends, 30s));
        switch (c.end)
        {
        case End::Client:
            connection.client.Close();
            // The test closes one end only and then waits at the other, so the relay has to pass
            // the close on.
            EXPECT_TRUE(WaitClosed(connection.far.Get(), 10s));
            break;
        case End::Destination:
            connection.far.Close();
            EXPECT_TRUE(WaitClosed(connection.client.Get(), 10s));
            break;
        case End::ControlClient:
            pair.control->Close();
            // Neither end was closed by the test here, so both must see the relay close them.
            EXPECT_TRUE(WaitClosed(connection.client.Get(), 10s));
            EXPECT_TRUE(WaitClosed(connection.far.Get(), 10s));
            break;
        }
        ++closes;
        ASSERT_TRUE(WaitUntil([&] { return CountCloses(path) == closes; }, 10s));
        const auto pairs = ReadTrace(path);
        const PairRecords* records = PairOfClient(pairs, connection.clientPort);
        ASSERT_NE(records, nullptr);
        CheckLifecycle(Number(records->Open(), "pair"), *records);
        EXPECT_EQ(Text(records->Close(), "reason"), c.reason);
        EXPECT_EQ(Number(records->Close(), "up"), 50000u);
        EXPECT_EQ(Number(records->Close(), "down"), 60000u);
    }
}

TEST(FlowTrace, ConcurrentPairsNeverMixTheirLines)
{
    constexpr int kPairs = 20;
    constexpr std::size_t kUp = 400000;
    constexpr std::size_t kDown = 300000;
    // One millisecond is the shortest interval the server accepts, which gives the records of the
    // pairs the most chances to meet.
    RelayPairServer pair({"-trace", "trace.jsonl", "-interval", "1"});
    ASSERT_TRUE(pair.Ready()) << pair.server.Output();
    std::vector<RelayedConnection> connections;
    std::vector<PumpEnd> ends;
    for (int i = 0; i < kPairs; ++i)
    {
        // Even numbers use accept redirection and odd ones connect redirection, so both kinds
        // write to the same trace.
        connections.push_back(pair.Connect(i % 2 == 0));
        ASSERT_TRUE(connections.back().Valid()) << pair.server.Output();
    }
    // A second loop, so that all 20 pairs are open before any data flows and they really run at
    // the same time.
    for (auto& connection : connections)
    {
        ends.push_back({connection.client.Get(), 1, kUp, kDown});
        ends.push_back({connection.far.Get(), 2, kDown, kUp});
    }
    ASSERT_TRUE(PumpAll(ends, 60s));
    for (auto& connection : connections)
        connection.client.Close();
    const std::string path = TracePath(pair.server);
    ASSERT_TRUE(WaitUntil([&] { return CountCloses(path) == kPairs; }, 20s))
        << CountCloses(path) << " closes";

    // Lines run into each other would fail to parse in here. The totals checked below then show
    // that no record was filed under the wrong pair.
    const auto pairs = ReadTrace(path);
    ASSERT_EQ(pairs.size(), static_cast<std::size_t>(kPairs));
    std::uint64_t expectedId = 1;
    for (const auto& [id, records] : pairs)
    {
        // The map yields its keys in rising order, so with 20 entries the ids must be exactly 1 to
        // 20, without gaps.
        EXPECT_EQ(id, expectedId++) << "pairs are numbered 1, 2, 3 ... in order of open";
        CheckLifecycle(id, records);
        EXPECT_EQ(Number(records.Close(), "up"), kUp);
        EXPECT_EQ(Number(records.Close(), "down"), kDown);
    }
}

TEST(FlowTrace, AFileThatCannotBeWrittenLeavesTheRelayWorkingAndCountsTheDrops)
{
    // /dev/full can be opened, but writes to it fail with "No space left on device". The failure
    // therefore comes while the server is relaying and not at its start.
    RelayPairServer pair({"-trace", "/dev/full", "-interval", "5"});
    ASSERT_TRUE(pair.Ready()) << pair.server.Output();
    ASSERT_GT(pair.Relay(true, 2000000, 1000), 0) << pair.server.Output();
    ASSERT_GT(pair.Relay(false, 1000, 2000000), 0) << pair.server.Output();
    ProcessRunner& process = pair.server.Process();
    ASSERT_EQ(kill(process.Pid(), SIGTERM), 0);
    // A negative result means that the process died of that signal: the server writes its summary
    // and still ends by the signal itself.
    EXPECT_EQ(process.WaitForExit(10s), -SIGTERM);
    // Taken after the exit, because the summary line is printed only when the server ends.
    const std::string output = process.Output();
    // One message for the whole episode, not one per record.
    EXPECT_EQ(pair.server.Count("trace: cannot write /dev/full: No space left on device"), 1u)
        << output;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        output, match, std::regex(R"(trace: 0 records written to /dev/full, (\d+) dropped\n)")))
        << output;
    // At least the open, two final samples and the close of each pair.
    EXPECT_GE(std::stoull(match[1]), 8u);
}

TEST(FlowTrace, BadSwitchesStopTheServerBeforeItPrintsAnything)
{
    // The limits are tested on both sides: 1 and 60000 start the server, 0 and 60001 do not. The
    // interval is checked even without -trace. Bad usage gives exit code 2, while a well-formed
    // switch with a file that cannot be opened gives 1.
    const struct
    {
        std::vector<std::string> args;
        int exitCode; // 0: the server starts
        const char* message;
    } cases[] = {
        {{"-trace", "trace.jsonl", "-interval", "0"}, 2, "from 1 to 60000"},
        {{"-trace", "trace.jsonl", "-interval", "1"}, 0, ""},
        {{"-trace", "trace.jsonl", "-interval", "60000"}, 0, ""},
        {{"-trace", "trace.jsonl", "-interval", "60001"}, 2, "from 1 to 60000"},
        {{"-trace", "trace.jsonl", "-interval", "abc"}, 2, "from 1 to 60000"},
        {{"-trace", "trace.jsonl", "-interval"}, 2, "from 1 to 60000"},
        {{"-interval", "abc"}, 2, "from 1 to 60000"},
        {{"-trace"}, 2, "-trace needs"},
        {{"-trace", "no-such-directory/trace.jsonl"}, 1, "no-such-directory/trace.jsonl"},
    };
    for (const auto& c : cases)
    {
        std::string name;
        for (const auto& arg : c.args)
            name += arg + " ";
        SCOPED_TRACE(name);
        char dir[] = "/tmp/ccserver-trace-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        // The port comes before the switches. It is a free one, so that a port in use cannot be
        // what stops the server.
        std::vector<std::string> args{std::to_string(FindFreeTcpPort())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessRunner runner(CCSERVER_BIN, args, dir);
        if (c.exitCode == 0)
        {
            EXPECT_TRUE(runner.WaitForLine("CControlServer: Ready...", 10s)) << runner.Output();
            runner.Stop();
        }
        else
        {
            EXPECT_EQ(runner.WaitForExit(10s), c.exitCode);
            const std::string output = runner.Output();
            // The message is all there is: one line.
            EXPECT_NE(output.find(c.message), std::string::npos) << output;
            // The first newline must also be the last character. With no output at all both sides
            // would be npos and equal, so it is the check above that catches a silent exit.
            EXPECT_EQ(output.find('\n'), output.size() - 1) << output;
        }
        // Only EXPECT checks stand between mkdtemp and this line, so a failed case still gets its
        // directory removed.
        std::filesystem::remove_all(dir);
    }
}

TEST(FlowTrace, TheServerEndsOnASignalWithEveryPairClosedInTheTrace)
{
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
    {
        SCOPED_TRACE(strsignal(signal));
        // No periodic sample comes in this test's time: all samples are the final ones.
        RelayPairServer pair({"-trace", "trace.jsonl", "-interval", "60000"});
        ASSERT_TRUE(pair.Ready()) << pair.server.Output();
        RelayedConnection connection = pair.Connect(false);
        ASSERT_TRUE(connection.Valid()) << pair.server.Output();
        std::vector<PumpEnd> ends{{connection.client.Get(), 1, 70000, 9000},
                                  {connection.far.Get(), 2, 9000, 70000}};
        ASSERT_TRUE(PumpAll(ends, 30s));

        ProcessRunner& process = pair.server.Process();
        ASSERT_EQ(kill(process.Pid(), signal), 0);
        EXPECT_EQ(process.WaitForExit(10s), -signal);
        EXPECT_NE(process.Output().find("trace: 4 records written to trace.jsonl, 0 dropped"),
                  std::string::npos)
            << process.Output();
        const auto pairs = ReadTrace(TracePath(pair.server));
        ASSERT_EQ(pairs.size(), 1u);
        const PairRecords& records = pairs.begin()->second;
        CheckLifecycle(1, records);
        EXPECT_EQ(Text(records.Close(), "reason"), "server_exit");
        EXPECT_EQ(Number(records.Close(), "up"), 70000u);
        EXPECT_EQ(Number(records.Close(), "down"), 9000u);
    }
}

// A destination that takes its bytes slowly: a small receive buffer, read a chunk at a
// time with a pause after each. Calls check() after every pause.
struct SlowReader
{
    static constexpr int kReceiveBuffer = 16384;

    explicit SlowReader(int fd) : fd(fd)
    {
        const int size = kReceiveBuffer;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    // Reads until total bytes came or the stream ended; false on an error.
    bool Read(std::size_t total, std::size_t chunk, std::chrono::milliseconds pause,
              const std::function<void()>& check = {})
    {
        std::vector<char> buffer(chunk);
        while (received < total)
        {
            const ssize_t n = recv(fd, buffer.data(), std::min(chunk, total - received), 0);
            if (n <= 0)
                return false;
            received += static_cast<std::size_t>(n);
            std::this_thread::sleep_for(pause);
            if (check)
                check();
        }
        return true;
    }
    // What the destination's kernel holds for it, unread.
    std::size_t Unread() const
    {
        int n = 0;
        return ioctl(fd, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
    }

    int fd;
    std::size_t received = 0;
};

// Sends size bytes on its own thread, then closes its end.
class ClosingSender
{
public:
    ClosingSender(Fd& fd, std::size_t size)
        : m_Thread(
              [&fd, size]
              {
                  const std::string bytes(size, 'x');
                  SendAll(fd.Get(), bytes);
                  fd.Close();
              })
    {
    }
    ~ClosingSender() { m_Thread.join(); }

private:
    std::thread m_Thread;
};

// Sends size bytes from one end and closes it while the reader takes them slowly; then waits
// for the reader's end to close and for the pair's close record, which must not have come
// before the reader had everything (read, or received and not yet read).
void SendToASlowReaderAndAwaitTheClose(const std::string& path, Fd& from, SlowReader& reader,
                                       std::size_t size, std::size_t chunk,
                                       std::chrono::milliseconds pause)
{
    std::optional<std::size_t> hadAtClose;
    const auto check = [&]
    {
        if (!hadAtClose && CountCloses(path) > 0)
            hadAtClose = reader.received + reader.Unread();
    };
    {
        ClosingSender sender(from, size);
        ASSERT_TRUE(reader.Read(size, chunk, pause, check));
    }
    ASSERT_TRUE(WaitClosed(reader.fd, 10s));
    ASSERT_TRUE(WaitUntil([&] { return CountCloses(path) == 1; }, 10s));
    // No close while reading means it came after the reader had read everything.
    if (hadAtClose)
    {
        EXPECT_EQ(*hadAtClose, size) << "the close came before the reader had everything";
    }
}

// The sides sampled at one tick of a pair's timer.
struct Tick
{
    bool dest = false;
    bool client = false;
};

// The samples of a pair from t = from to t = to, grouped by the tick that made them: a tick
// samples both sides one right after the other, and ticks are an interval apart (or come at
// once after a late one, which the group of the late one takes in).
std::vector<Tick> Ticks(const PairRecords& records, double intervalS, double from, double to)
{
    std::vector<std::pair<double, bool>> samples; // t, whether of the dest side
    for (const std::string side : {"dest", "client"})
        for (const flatjson::Object* sample : records.Samples(side))
            if (const double t = Seconds(*sample, "t"); t >= from && t <= to)
                samples.emplace_back(t, side == "dest");
    std::sort(samples.begin(), samples.end());
    std::vector<Tick> ticks;
    double tickStart = 0;
    for (const auto& [t, ofDest] : samples)
    {
        if (ticks.empty() || t - tickStart > intervalS / 2)
        {
            ticks.emplace_back();
            tickStart = t;
        }
        (ofDest ? ticks.back().dest : ticks.back().client) = true;
    }
    return ticks;
}

TEST(FlowTrace, TheOutgoingSideIsSampledEveryIntervalWhileTheDestinationReadsSlowly)
{
    constexpr int kIntervalMs = 10;
    constexpr std::size_t kUp = 240000;
    // 4 kB every 50 ms: about three seconds for the whole.
    constexpr std::size_t kChunk = 4096;
    constexpr auto kPause = std::chrono::milliseconds(50);
    // Sent to the client at once and left unread until the destination has everything: the
    // client's socket holds unsent bytes meanwhile, so the kernel has news of it at every
    // tick of the pair's timer, and its samples count the ticks the pair had. That leaves out
    // the ticks a busy machine made late or skipped, which no sampling could have.
    constexpr std::size_t kDown = 1000000;
    RelayPairServer pair({"-trace", "trace.jsonl", "-interval", std::to_string(kIntervalMs)});
    ASSERT_TRUE(pair.Ready()) << pair.server.Output();
    RelayedConnection connection = pair.Connect(false);
    ASSERT_TRUE(connection.Valid()) << pair.server.Output();
    SlowReader reader(connection.far.Get());
    {
        std::thread down([&] { SendAll(connection.far.Get(), std::string(kDown, 'y')); });
        std::thread up([&] { SendAll(connection.client.Get(), std::string(kUp, 'x')); });
        const bool bRead = reader.Read(kUp, kChunk, kPause);
        std::string got(kDown, '\0');
        const bool bGotDown = RecvExact(connection.client.Get(), got.data(), kDown, 10s);
        up.join();
        down.join();
        ASSERT_TRUE(bRead);
        ASSERT_TRUE(bGotDown);
    }
    connection.client.Close();
    const std::string path = TracePath(pair.server);
    ASSERT_TRUE(WaitUntil([&] { return CountCloses(path) == 1; }, 10s));
    const auto pairs = ReadTrace(path);
    ASSERT_EQ(pairs.size(), 1u);
    const PairRecords& records = pairs.begin()->second;
    CheckLifecycle(1, records);
    EXPECT_EQ(Number(records.Close(), "up"), kUp);
    EXPECT_EQ(Number(records.Close(), "down"), kDown);
    // The kernel had the destination's bytes all along: from the first dest sample to the
    // last, one at nearly every tick of the timer, not one per read of the destination
    // (every 50 ms) when the relay could write again; and never a long gap. The median
    // leaves room for a timer that comes late now and then on a busy machine.
    const auto samples = records.Samples("dest");
    ASSERT_GE(samples.size(), 2u);
    std::vector<double> gaps;
    // The last sample with the client's bytes not all acknowledged (the SYN counts one).
    double lastHeld = Seconds(*samples.front(), "t");
    for (std::size_t i = 1; i < samples.size(); ++i)
    {
        gaps.push_back(Seconds(*samples[i], "t") - Seconds(*samples[i - 1], "t"));
        if (Number(*samples[i], "bytes_acked") <= kUp)
            lastHeld = Seconds(*samples[i], "t");
    }
    const double first = Seconds(*samples.front(), "t");
    const double span = Seconds(*samples.back(), "t") - first;
    ASSERT_GT(span, 2.0) << "the transfer took less time than it should";
    std::sort(gaps.begin(), gaps.end());
    EXPECT_LT(gaps[gaps.size() / 2], 2.5 * kIntervalMs / 1000) << samples.size() << " samples";
    EXPECT_LT(gaps.back(), 0.5) << "a gap of " << gaps.back() << " s";
    // Coverage: while the destination had bytes to take, a dest sample at 90 % of the ticks
    // at least; the median and the longest gap alone would let every other tick go unsampled.
    ASSERT_GT(lastHeld - first, 2.0);
    const std::vector<Tick> ticks = Ticks(records, kIntervalMs / 1000.0, first, lastHeld);
    const auto count = [&](bool Tick::*side)
    {
        return static_cast<std::size_t>(std::count_if(
            ticks.begin(), ticks.end(), [&](const Tick& tick) { return tick.*side; }));
    };
    // The client's side witnesses the ticks, or the count would say nothing.
    EXPECT_GE(count(&Tick::client) * 10, ticks.size() * 9)
        << count(&Tick::client) << " of " << ticks.size() << " ticks";
    EXPECT_GE(count(&Tick::dest) * 10, ticks.size() * 9)
        << count(&Tick::dest) << " of " << ticks.size() << " ticks";
}

TEST(FlowTrace, TheCloseComesWhenTheSlowReaderHasEverythingTheClientSent)
{
    // The client sends it all and closes at once; the relay then hands the last of it to
    // the kernel, which delivers it long after the relay's sides have ended.
    constexpr std::size_t kUp = 3000000;
    constexpr std::size_t kChunk = 32768;
    constexpr auto kPause = std::chrono::milliseconds(10);
    RelayPairServer pair({"-trace", "trace.jsonl", "-interval", "10"});
    ASSERT_TRUE(pair.Ready()) << pair.server.Output();
    // Through the ConnectRedirect listener the destination gets nothing but the client's bytes.
    RelayedConnection connection = pair.Connect(false);
    ASSERT_TRUE(connection.Valid()) << pair.server.Output();
    SlowReader reader(connection.far.Get());
    const std::string path = TracePath(pair.server);
    ASSERT_NO_FATAL_FAILURE(
        SendToASlowReaderAndAwaitTheClose(path, connection.client, reader, kUp, kChunk, kPause));

    const auto pairs = ReadTrace(path);
    ASSERT_EQ(pairs.size(), 1u);
    const PairRecords& records = pairs.begin()->second;
    CheckLifecycle(1, records);
    const flatjson::Object& close = records.Close();
    EXPECT_EQ(Text(close, "reason"), "client_closed");
    EXPECT_EQ(Number(close, "up"), kUp);
    // The kernel counts the SYN and the FIN as one byte each.
    EXPECT_EQ(Number(close, "bytes_acked"), kUp + 2);
    EXPECT_EQ(Number(close, "notsent_bytes"), 0u);
    const double delivered = std::stod(Text(close, "dest_delivered_s"));
    EXPECT_GT(delivered, 0.0);
    EXPECT_LE(delivered, std::stod(Text(close, "duration_s")));
    EXPECT_NE(Text(close, "client_delivered_s"), "-1");
    // Sampled on after the client's side had ended, while the kernel still held bytes.
    const double clientEnd = std::stod(Text(*records.Samples("client").back(), "t"));
    std::size_t followed = 0;
    for (const flatjson::Object* sample : records.Samples("dest"))
        followed +=
            std::stod(Text(*sample, "t")) > clientEnd && Number(*sample, "bytes_acked") < kUp;
    EXPECT_GE(followed, 3u);
}

TEST(FlowTrace, TheClientSideIsFollowedUntilItHasEverythingWhenTheDestinationWentFirst)
{
    // The destination sends it all and closes at once; the relay's client side then hands the
    // last of it to the kernel and ends, long before the slow client has read it.
    constexpr std::size_t kDown = 3000000;
    constexpr std::size_t kChunk = 32768;
    constexpr auto kPause = std::chrono::milliseconds(10);
    const struct
    {
        const char* name;
        std::vector<std::string> switches;
        // With half-close the client ends its own direction first; the pair ends once both
        // have, and the destination's side goes first all the same.
        bool clientHalfCloses;
    } cases[] = {{"records: the destination's end closes the pair", {}, false},
                 {"half-close: the client has ended its direction first", {"-halfclose"}, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"-trace", "trace.jsonl", "-interval", "10"};
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        RelayPairServer pair(args);
        ASSERT_TRUE(pair.Ready()) << pair.server.Output();
        // Through the AcceptRedirect listener the client gets nothing but the destination's
        // bytes (the address record goes the other way).
        RelayedConnection connection = pair.Connect(true);
        ASSERT_TRUE(connection.Valid()) << pair.server.Output();
        SlowReader reader(connection.client.Get());
        if (c.clientHalfCloses)
        {
            ASSERT_EQ(shutdown(connection.client.Get(), SHUT_WR), 0);
            ASSERT_TRUE(WaitClosed(connection.far.Get(), 10s));
        }
        const std::string path = TracePath(pair.server);
        ASSERT_NO_FATAL_FAILURE(
            SendToASlowReaderAndAwaitTheClose(path, connection.far, reader, kDown, kChunk, kPause));

        const auto pairs = ReadTrace(path);
        ASSERT_EQ(pairs.size(), 1u);
        const PairRecords& records = pairs.begin()->second;
        CheckLifecycle(1, records);
        const flatjson::Object& close = records.Close();
        EXPECT_EQ(Text(close, "reason"), "dest_closed");
        EXPECT_EQ(Number(close, "up"), 0u);
        EXPECT_EQ(Number(close, "down"), kDown);
        // The client side's last sample: everything acknowledged, the FIN counting one byte
        // (the SYN of an accepted socket counts none).
        const flatjson::Object& lastClient = *records.Samples("client").back();
        EXPECT_EQ(Number(lastClient, "bytes_acked"), kDown + 1);
        EXPECT_EQ(Number(lastClient, "notsent_bytes"), 0u);
        // The destination's side ended with nothing held, long before the client had it all.
        const double destEnd = Seconds(*records.Samples("dest").back(), "t");
        ASSERT_NE(Text(close, "dest_delivered_s"), "-1");
        ASSERT_NE(Text(close, "client_delivered_s"), "-1");
        const double clientDelivered = Seconds(close, "client_delivered_s");
        EXPECT_GT(clientDelivered, Seconds(close, "dest_delivered_s"));
        EXPECT_GT(clientDelivered, destEnd);
        EXPECT_LE(clientDelivered, Seconds(close, "duration_s"));
        // Sampled on after the destination's side had ended, while the kernel still held bytes.
        std::size_t followed = 0;
        for (const flatjson::Object* sample : records.Samples("client"))
            followed += Seconds(*sample, "t") > destEnd && Number(*sample, "bytes_acked") < kDown;
        EXPECT_GE(followed, 3u);
    }
}

TEST(FlowTrace, AnIdleLiveSideGetsASampleAtLeastOnceASecondWithItsCountersUnchanged)
{
    constexpr std::size_t kUp = 20000;
    constexpr std::size_t kDown = 30000;
    constexpr auto kIdle = 3s;
    // Room for a late timer, yet well short of the idle time that a side never sampled while
    // idle would show as a gap.
    constexpr double kLongestGapS = 1.5;
    // Settling after the transfer: the last acknowledgements, which may be delayed.
    constexpr double kSettleS = 0.3;
    RelayPairServer pair({"-trace", "trace.jsonl", "-interval", "10"});
    ASSERT_TRUE(pair.Ready()) << pair.server.Output();
    RelayedConnection connection = pair.Connect(true);
    ASSERT_TRUE(connection.Valid()) << pair.server.Output();
    std::vector<PumpEnd> ends{{connection.client.Get(), 1, kUp, kDown},
                              {connection.far.Get(), 2, kDown, kUp}};
    ASSERT_TRUE(PumpAll(ends, 30s));
    // Both ends stay open and send nothing.
    const double idleFrom = UnixNow() + kSettleS;
    std::this_thread::sleep_for(kIdle);
    const double idleTo = UnixNow();
    connection.client.Close();
    ASSERT_TRUE(WaitClosed(connection.far.Get(), 10s));
    const std::string path = TracePath(pair.server);
    ASSERT_TRUE(WaitUntil([&] { return CountCloses(path) == 1; }, 10s));

    const auto pairs = ReadTrace(path);
    ASSERT_EQ(pairs.size(), 1u);
    const PairRecords& records = pairs.begin()->second;
    CheckLifecycle(1, records);
    const struct
    {
        const char* side;
        // What the side's socket had sent (on the outgoing one the 12-byte address record
        // first) and received; acknowledged: all it sent, and the SYN of the outgoing one.
        std::size_t sent, acked, received;
    } sides[] = {{"dest", kUp + 12, kUp + 12 + 1, kDown}, {"client", kDown, kDown, kUp}};
    for (const auto& side : sides)
    {
        SCOPED_TRACE(side.side);
        const auto samples = records.Samples(side.side);
        double longest = 0;
        std::vector<const flatjson::Object*> idle;
        for (std::size_t i = 0; i < samples.size(); ++i)
        {
            if (i > 0)
                longest =
                    std::max(longest, Seconds(*samples[i], "t") - Seconds(*samples[i - 1], "t"));
            const double time = Seconds(*samples[i], "time");
            if (time >= idleFrom && time <= idleTo)
                idle.push_back(samples[i]);
        }
        EXPECT_LT(longest, kLongestGapS);
        // About one a second, not one every interval: nothing moved.
        EXPECT_GE(idle.size(), 2u);
        EXPECT_LE(idle.size(), 5u);
        for (const flatjson::Object* sample : idle)
        {
            EXPECT_EQ(Number(*sample, "bytes_acked"), side.acked) << Text(*sample, "t");
            EXPECT_EQ(Number(*sample, "bytes_sent"), side.sent) << Text(*sample, "t");
            EXPECT_EQ(Number(*sample, "bytes_received"), side.received) << Text(*sample, "t");
            EXPECT_EQ(Number(*sample, "in_flight"), 0u) << Text(*sample, "t");
            EXPECT_EQ(Text(*sample, "retrans"), Text(*idle.front(), "retrans"));
            EXPECT_EQ(Text(*sample, "cwnd"), Text(*idle.front(), "cwnd"));
        }
    }
}

TEST(FlowTrace, OnALossyPathTheSamplesShowRecoveryAndRetransmissionsGrowOverTheFlow)
{
    if (const std::string why = nettest::MissingForNamespaces(); !why.empty())
        GTEST_SKIP() << why;
    constexpr std::size_t kUp = 6000000;
    nettest::Namespaces ns;
    ASSERT_TRUE(ns.Made()) << "ip netns add failed";
    // 20 Mbit/s, 20 ms round trip, 2 % of the packets lost: reno keeps losing and recovering.
    nettest::Link link(ns, {"--rate", "20mbit", "--delay", "10ms", "--loss", "2", "--seed", "3"},
                       "");
    ASSERT_TRUE(link.Ready()) << link.Output();
    // The destination across the link in b; the relay, its clients and its control in a.
    Fd listener = nettest::TcpSocketIn(ns.b);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, nettest::kAddrB, &at.sin_addr);
    socklen_t length = sizeof at;
    ASSERT_TRUE(bind(listener.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                listen(listener.Get(), 1) == 0 &&
                getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&at), &length) == 0);
    nettest::InNamespace inA(ns.a);
    ASSERT_TRUE(inA.Entered());
    RelayPairServer pair({"-trace", "trace.jsonl", "-interval", "10"});
    ASSERT_TRUE(pair.Ready()) << pair.server.Output();
    Fd client = ConnectLoopback(pair.connectPort);
    ASSERT_TRUE(client.Valid());
    const Bytes header = RedirectHeaderBytes(0, 0, ntohl(at.sin_addr.s_addr), ntohs(at.sin_port));
    ASSERT_TRUE(SendAll(client.Get(), header.data(), header.size()));
    ASSERT_TRUE(ReadConnectReply(client.Get(), 10s));
    Fd far(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(far.Valid());
    std::vector<PumpEnd> ends{{client.Get(), 1, kUp, 0}, {far.Get(), 2, 0, kUp}};
    ASSERT_TRUE(PumpAll(ends, 60s));
    client.Close();
    const std::string path = TracePath(pair.server);
    ASSERT_TRUE(WaitUntil([&] { return CountCloses(path) == 1; }, 20s));

    const auto pairs = ReadTrace(path);
    ASSERT_EQ(pairs.size(), 1u);
    const PairRecords& records = pairs.begin()->second;
    CheckLifecycle(1, records);
    const auto samples = records.Samples("dest");
    std::size_t recovering = 0;
    std::size_t retransRises = 0;
    for (std::size_t i = 0; i < samples.size(); ++i)
    {
        const std::uint64_t state = Number(*samples[i], "ca_state");
        recovering += state == 3 || state == 4;
        retransRises +=
            i > 0 && Number(*samples[i], "retrans") > Number(*samples[i - 1], "retrans");
    }
    EXPECT_GE(recovering, 3u) << "samples in Recovery or Loss";
    // Seen as it happens: the count grows from sample to sample, not at the close alone.
    EXPECT_GE(retransRises, 5u);
    EXPECT_GT(Number(records.Close(), "retrans"), 0u);
}

TEST(FlowTrace, ATraceFileThatTakesNothingDoesNotKeepTheServerFromEnding)
{
    // A FIFO whose reader never reads: once its pipe is full, a write to it waits for ever.
    char dir[] = "/tmp/ccserver-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/trace.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Fd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.Valid());
    // The smallest pipe (one page) fills with the records of a few pairs.
    constexpr int kPipeSize = 4096;
    ASSERT_EQ(fcntl(reader.Get(), F_SETPIPE_SZ, kPipeSize), kPipeSize);
    {
        RelayPairServer pair({"-trace", fifo, "-interval", "1"});
        ASSERT_TRUE(pair.Ready()) << pair.server.Output();
        // An open record alone is longer than a hundred bytes: these pairs' records are
        // several times what the pipe holds.
        constexpr int kPairs = 40;
        for (int i = 0; i < kPairs; ++i)
            ASSERT_GT(pair.Relay(i % 2 == 0, 20000, 20000), 0) << pair.server.Output();
        ASSERT_TRUE(WaitUntil(
            [&]
            {
                int nUnread = 0;
                return ioctl(reader.Get(), FIONREAD, &nUnread) == 0 && nUnread > 0;
            },
            10s));

        ProcessRunner& process = pair.server.Process();
        ASSERT_EQ(kill(process.Pid(), SIGTERM), 0);
        EXPECT_EQ(process.WaitForExit(20s), -SIGTERM) << process.Output();
        EXPECT_NE(process.Output().find("trace: " + fifo + " takes nothing"), std::string::npos)
            << process.Output();
    }
    reader.Close();
    std::filesystem::remove_all(dir);
}
} // namespace
