// Half-close ("-halfclose", and "-norecord"): when one end of a relayed connection ends its
// sending, the relay passes the end on and keeps relaying the other direction until it ends
// too. Without the switches the record modes end the pair at the first end, as before.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "RelayTestKit.h"
#include "tools/flatjson/FlatJson.h"

namespace
{
using namespace relaytest;
using namespace std::chrono_literals;

// The reply that was cut to nothing when the client half-closed (the figure).
constexpr std::size_t kLarge = 4000000;
const std::string kRequest = "GET /large HTTP/1.0\r\n\r\n";

// Bytes that show a lost, doubled or reordered piece.
std::string Pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 65536) % 251);
    return bytes;
}

// Reads until the peer ends its sending; nothing on a reset or when the limit passes.
std::optional<std::string> ReadToEnd(int fd, Duration limit)
{
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<char> buffer(65536);
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            return std::nullopt;
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(left)) <= 0)
            continue;
        const ssize_t r = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (r == 0)
            return got;
        if (r < 0)
        {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return std::nullopt;
        }
        got.append(buffer.data(), static_cast<std::size_t>(r));
    }
}

// up and down of the close record of the trace's only pair, once it is written.
std::optional<std::pair<std::string, std::string>> TraceCloseCounts(const std::string& path)
{
    std::optional<std::pair<std::string, std::string>> counts;
    WaitUntil(
        [&]
        {
            std::ifstream file(path);
            for (std::string line; std::getline(file, line);)
            {
                const auto record = flatjson::Object::Parse(line);
                const flatjson::Value* event = record ? record->Find("event") : nullptr;
                if (event == nullptr || event->text != "close")
                    continue;
                const flatjson::Value* up = record->Find("up");
                const flatjson::Value* down = record->Find("down");
                if (up != nullptr && down != nullptr)
                    counts.emplace(up->text, down->text);
            }
            return counts.has_value();
        },
        10s);
    return counts;
}

struct HalfCloseCase
{
    const char* name;
    const char* halfCloseSwitch; // "-halfclose" (records kept) or "-norecord"
    bool acceptRedirect;
    bool clientEnds; // the client half-closes after its request, else the destination does
};

// Both half-close modes, both listeners, either end first.
const HalfCloseCase kHalfCloseCases[] = {
    {"records, ar, client ends", "-halfclose", true, true},
    {"records, ar, destination ends", "-halfclose", true, false},
    {"records, cr, client ends", "-halfclose", false, true},
    {"records, cr, destination ends", "-halfclose", false, false},
    {"plain, ar, client ends", "-norecord", true, true},
    {"plain, ar, destination ends", "-norecord", true, false},
    {"plain, cr, client ends", "-norecord", false, true},
    {"plain, cr, destination ends", "-norecord", false, false},
};

TEST(HalfClose, TheOtherDirectionFlowsToItsEndAndBothAreCounted)
{
    const std::string large = Pattern(kLarge);
    for (const auto& c : kHalfCloseCases)
    {
        SCOPED_TRACE(c.name);
        RelayPairServer pair({c.halfCloseSwitch, "-stats", "-trace", "trace.jsonl"});
        ASSERT_TRUE(pair.Ready()) << pair.server.Output();
        RelayedConnection connection = pair.Connect(c.acceptRedirect);
        ASSERT_TRUE(connection.Valid()) << pair.server.Output();
        Fd& ender = c.clientEnds ? connection.client : connection.far;
        Fd& other = c.clientEnds ? connection.far : connection.client;

        ASSERT_TRUE(SendAll(ender.Get(), kRequest));
        ASSERT_EQ(shutdown(ender.Get(), SHUT_WR), 0);
        // The end reaches the other end while its own direction is still open.
        const auto request = ReadToEnd(other.Get(), 10s);
        ASSERT_TRUE(request) << pair.server.Output();
        EXPECT_EQ(*request, kRequest);

        std::thread sender(
            [&]
            {
                SendAll(other.Get(), large);
                other.Close();
            });
        const auto reply = ReadToEnd(ender.Get(), 60s);
        sender.join();
        ASSERT_TRUE(reply) << pair.server.Output();
        EXPECT_EQ(reply->size(), large.size());
        EXPECT_TRUE(*reply == large) << "bytes differ";

        const std::string up = std::to_string(c.clientEnds ? kRequest.size() : kLarge);
        const std::string down = std::to_string(c.clientEnds ? kLarge : kRequest.size());
        ASSERT_TRUE(pair.server.WaitForLine("stats: ", 10s)) << pair.server.Output();
        EXPECT_EQ(pair.server.Count(" up=" + up + " down=" + down + " "), 1u)
            << pair.server.Output();
        const auto trace = TraceCloseCounts(pair.server.Dir() + "/trace.jsonl");
        ASSERT_TRUE(trace);
        EXPECT_EQ(trace->first, up);
        EXPECT_EQ(trace->second, down);
        // Nothing of the pair stays behind once its listeners are gone.
        pair.control.reset();
        EXPECT_TRUE(pair.server.BackToBaseline()) << pair.server.Usage();
    }
}

TEST(HalfClose, WithoutTheSwitchesTheRecordModesEndThePairAtTheFirstEnd)
{
    const struct
    {
        const char* name;
        bool acceptRedirect;
        bool clientEnds;
    } cases[] = {
        {"ar, client ends", true, true},
        {"ar, destination ends", true, false},
        {"cr, client ends", false, true},
        {"cr, destination ends", false, false},
    };
    RelayPairServer pair({});
    ASSERT_TRUE(pair.Ready()) << pair.server.Output();
    const std::string late = "sent after the other side ended";
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        RelayedConnection connection = pair.Connect(c.acceptRedirect);
        ASSERT_TRUE(connection.Valid()) << pair.server.Output();
        Fd& ender = c.clientEnds ? connection.client : connection.far;
        Fd& other = c.clientEnds ? connection.far : connection.client;
        ASSERT_TRUE(SendAll(ender.Get(), kRequest));
        ASSERT_EQ(shutdown(ender.Get(), SHUT_WR), 0);
        // What the relay held reaches the other side, then the relay closes it.
        const auto request = ReadToEnd(other.Get(), 10s);
        ASSERT_TRUE(request);
        EXPECT_EQ(*request, kRequest);
        // The relay has closed the ender's side too: what the other side sends now is lost
        // (the send may fail: the relay is gone).
        SendAll(other.Get(), late);
        shutdown(other.Get(), SHUT_WR);
        const auto reply = ReadToEnd(ender.Get(), 10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, "");
    }
    EXPECT_EQ(pair.server.Count("Half close"), 0u);
}

// Both ends are Python programs (tests/e2e/half_close_peer.py): the client, or the destination,
// shuts its sending down, and the other side's stream must arrive whole.
TEST(HalfClose, PythonPeersGetTheWholeStreamThatFollowsTheEnd)
{
    constexpr const char* kPython = "/usr/bin/python3";
    if (access(kPython, X_OK) != 0)
        GTEST_SKIP() << kPython << " is not installed";
    const std::string size = std::to_string(kLarge);
    const std::string whole = "received " + size + " bytes, intact";
    const std::string request = "received " + std::to_string(kRequest.size()) + " bytes, intact";
    for (const auto& c : kHalfCloseCases)
    {
        SCOPED_TRACE(c.name);
        const std::string ends = c.clientEnds ? "client" : "destination";
        std::vector<std::string> serverArgs{HALF_CLOSE_PEER, "server", "--ends", ends,
                                            "--size",        size};
        // An AcceptRedirect destination gets the address record first, unless -norecord.
        if (c.acceptRedirect && std::string(c.halfCloseSwitch) == "-halfclose")
            serverArgs.push_back("--record");
        ProcessRunner destination(kPython, serverArgs, ".", ProcessRunner::Errors::Apart);
        ASSERT_TRUE(destination.WaitForLine("port ", 10s)) << destination.ErrorOutput();
        const int destinationPort =
            std::stoi(destination.Output().substr(destination.Output().find("port ") + 5));

        RelayPairServer pair({c.halfCloseSwitch, "-stats"}, "reno", destinationPort);
        ASSERT_TRUE(pair.Ready()) << pair.server.Output();
        std::vector<std::string> clientArgs{
            HALF_CLOSE_PEER, "client",
            "--ends",        ends,
            "--size",        size,
            "--port",        std::to_string(c.acceptRedirect ? pair.acceptPort : pair.connectPort)};
        // A ConnectRedirect client names the destination in its header first.
        if (!c.acceptRedirect)
            clientArgs.insert(clientArgs.end(), {"--redirect", std::to_string(destinationPort)});
        ProcessRunner client(kPython, clientArgs, ".", ProcessRunner::Errors::Apart);

        EXPECT_EQ(client.WaitForExit(60s), 0) << client.ErrorOutput() << pair.server.Output();
        EXPECT_EQ(destination.WaitForExit(60s), 0)
            << destination.ErrorOutput() << pair.server.Output();
        // The side that ended gets the whole stream that follows; the other side its request.
        ProcessRunner& ender = c.clientEnds ? client : destination;
        ProcessRunner& other = c.clientEnds ? destination : client;
        EXPECT_NE(ender.Output().find(whole + "\n"), std::string::npos) << ender.Output();
        EXPECT_NE(other.Output().find(request + "\n"), std::string::npos) << other.Output();

        const std::string up = std::to_string(c.clientEnds ? kRequest.size() : kLarge);
        const std::string down = std::to_string(c.clientEnds ? kLarge : kRequest.size());
        ASSERT_TRUE(pair.server.WaitForLine("stats: ", 10s)) << pair.server.Output();
        EXPECT_EQ(pair.server.Count(" up=" + up + " down=" + down + " "), 1u)
            << pair.server.Output();
    }
}

// Real programs that half-close as clients: each sends its standard input, shuts its sending
// down at the input's end and prints what comes back until that ends too.
struct ClientProgram
{
    const char* name;
    // A shell test that holds where the program is there.
    const char* present;
    // The shell command that sends its input to 127.0.0.1 at the port that follows.
    const char* command;
};

class HalfCloseClientProgram : public testing::TestWithParam<ClientProgram>
{
};

TEST_P(HalfCloseClientProgram, GetsTheWholeReplyAfterItsInputEnded)
{
    const ClientProgram& program = GetParam();
    if (std::system(program.present) != 0)
        GTEST_SKIP() << program.name << " is not installed (tools/test.sh installs it)";
    const struct
    {
        const char* halfCloseSwitch;
        bool record;
    } cases[] = {{"-norecord", false}, {"-halfclose", true}};
    const std::string large = Pattern(kLarge);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.halfCloseSwitch);
        RelayPairServer pair({c.halfCloseSwitch});
        ASSERT_TRUE(pair.Ready()) << pair.server.Output();
        ProcessRunner client("/bin/sh",
                             {"-c", "printf '" + kRequest.substr(0, 10) + "' | " + program.command +
                                        std::to_string(pair.acceptPort) + " | wc -c"});
        Fd far = pair.destination.Accept();
        ASSERT_TRUE(far.Valid());
        const auto request = ReadToEnd(far.Get(), 10s);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->substr(c.record ? 12 : 0), kRequest.substr(0, 10));
        ASSERT_TRUE(SendAll(far.Get(), large));
        far.Close();
        const auto code = client.WaitForExit(60s);
        ASSERT_TRUE(code) << client.Output();
        EXPECT_EQ(*code, 0) << client.Output();
        EXPECT_EQ(std::strtoull(client.Output().c_str(), nullptr, 10), kLarge) << client.Output();
    }
}

const ClientProgram kClientPrograms[] = {
    // -t: how long socat waits for the other direction once its input has ended.
    {"Socat", "command -v socat >/dev/null 2>&1", "socat -t 60 - TCP:127.0.0.1:"},
    // -N: shut the sending down at the input's end (netcat-openbsd; other netcats lack it).
    {"NetcatN", "nc -h 2>&1 | grep -q -- '-N' && command -v nc >/dev/null", "nc -N 127.0.0.1 "},
};

INSTANTIATE_TEST_SUITE_P(Programs, HalfCloseClientProgram, testing::ValuesIn(kClientPrograms),
                         [](const auto& info) { return std::string(info.param.name); });

// socat as the destination: it sends its reply and shuts its sending down while the client is
// still uploading; the upload must reach it whole.
TEST(HalfClose, SocatAsDestinationGetsTheWholeUploadAfterItsReplyEnded)
{
    if (std::system("command -v socat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "socat is not installed (tools/test.sh installs it)";
    const struct
    {
        const char* halfCloseSwitch;
        bool record;
    } cases[] = {{"-norecord", false}, {"-halfclose", true}};
    const std::string upload = Pattern(kLarge);
    char dir[] = "/tmp/ccserver-halfclose-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string expected = std::string(dir) + "/upload";
    {
        std::ofstream file(expected, std::ios::binary);
        file << upload;
    }
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.halfCloseSwitch);
        const int port = FindFreeTcpPort();
        // -t: how long socat goes on reading once its own input has ended.
        ProcessRunner destination(
            "/bin/sh", {"-c", "printf '" + kRequest.substr(0, 10) + "' | socat -t 60 TCP-LISTEN:" +
                                  std::to_string(port) + ",bind=127.0.0.1,reuseaddr - | tail -c +" +
                                  std::to_string(c.record ? 13 : 1) + " | cmp - " + expected +
                                  " && echo intact"});
        ASSERT_TRUE(WaitUntil([&] { return SomeoneListensOn(port); }, 10s)) << destination.Output();
        RelayPairServer pair({c.halfCloseSwitch}, "reno", port);
        ASSERT_TRUE(pair.Ready()) << pair.server.Output();
        Fd client = ConnectLoopback(pair.acceptPort);
        ASSERT_TRUE(client.Valid());
        // Half the upload, then the reply to its end, then the rest.
        ASSERT_TRUE(SendAll(client.Get(), upload.data(), upload.size() / 2));
        const auto reply = ReadToEnd(client.Get(), 10s);
        ASSERT_TRUE(reply) << pair.server.Output();
        EXPECT_EQ(*reply, kRequest.substr(0, 10));
        ASSERT_TRUE(SendAll(client.Get(), upload.data() + upload.size() / 2,
                            upload.size() - upload.size() / 2))
            << pair.server.Output();
        ASSERT_EQ(shutdown(client.Get(), SHUT_WR), 0);
        const auto code = destination.WaitForExit(60s);
        ASSERT_TRUE(code) << destination.Output();
        EXPECT_EQ(*code, 0) << destination.Output();
        EXPECT_EQ(destination.Output(), "intact\n");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
} // namespace
