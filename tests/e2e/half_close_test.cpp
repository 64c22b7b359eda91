// Half-close ("-halfclose", and "-norecord"): when one end of a relayed connection ends its
// sending, the relay passes the end on and keeps relaying the other direction until it ends
// too. Without the switches the record modes end the pair at the first end, as before.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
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

TEST(HalfClose, TheOtherDirectionFlowsToItsEndAndBothAreCounted)
{
    const HalfCloseCase cases[] = {
        {"records, ar, client ends", "-halfclose", true, true},
        {"records, ar, destination ends", "-halfclose", true, false},
        {"records, cr, client ends", "-halfclose", false, true},
        {"records, cr, destination ends", "-halfclose", false, false},
        {"plain, ar, client ends", "-norecord", true, true},
        {"plain, ar, destination ends", "-norecord", true, false},
        {"plain, cr, client ends", "-norecord", false, true},
        {"plain, cr, destination ends", "-norecord", false, false},
    };
    const std::string large = Pattern(kLarge);
    for (const auto& c : cases)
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
    RelayPairServer pair({});
    ASSERT_TRUE(pair.Ready()) << pair.server.Output();
    for (const bool acceptRedirect : {true, false})
    {
        SCOPED_TRACE(acceptRedirect ? "AcceptRedirect" : "ConnectRedirect");
        RelayedConnection connection = pair.Connect(acceptRedirect);
        ASSERT_TRUE(connection.Valid()) << pair.server.Output();
        ASSERT_TRUE(SendAll(connection.client.Get(), kRequest));
        ASSERT_EQ(shutdown(connection.client.Get(), SHUT_WR), 0);
        const auto request = ReadToEnd(connection.far.Get(), 10s);
        ASSERT_TRUE(request);
        EXPECT_EQ(*request, kRequest);
        // The relay has closed the client's side: nothing the destination sends arrives.
        const auto reply = ReadToEnd(connection.client.Get(), 10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->size(), 0u);
    }
    EXPECT_EQ(pair.server.Count("Half close"), 0u);
}

// A real program that half-closes: socat sends its standard input, shuts its sending down
// at the input's end and prints what comes back until that ends too.
TEST(HalfClose, SocatAsClientGetsTheWholeReplyAfterItsInputEnded)
{
    if (std::system("command -v socat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "socat is not installed (tools/test.sh installs it)";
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
        // -t: how long socat waits for the other direction once its input has ended.
        ProcessRunner socat("/bin/sh", {"-c", "printf '" + kRequest.substr(0, 10) +
                                                  "' | socat -t 60 - TCP:127.0.0.1:" +
                                                  std::to_string(pair.acceptPort) + " | wc -c"});
        Fd far = pair.destination.Accept();
        ASSERT_TRUE(far.Valid());
        const auto request = ReadToEnd(far.Get(), 10s);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->substr(c.record ? 12 : 0), kRequest.substr(0, 10));
        ASSERT_TRUE(SendAll(far.Get(), large));
        far.Close();
        const auto code = socat.WaitForExit(60s);
        ASSERT_TRUE(code) << socat.Output();
        EXPECT_EQ(*code, 0) << socat.Output();
        EXPECT_EQ(std::strtoull(socat.Output().c_str(), nullptr, 10), kLarge) << socat.Output();
    }
}
} // namespace
