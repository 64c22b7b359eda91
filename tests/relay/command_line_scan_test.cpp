#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "io/ConsolePrint.h"
#include "relay/CommandLine.h"

namespace
{
struct ScanCase
{
    const char* name;
    std::vector<const char*> args; // after the program name
    const char* expectedSystem;    // null: none
    // What happened, in order: "W:<name>" or "W:-" for a write, "U" for a usage.
    std::vector<std::string> expectedEvents;
};

const ScanCase kScanCases[] = {
    {"NoArguments", {}, nullptr, {}},
    {"PortOnly", {"10"}, nullptr, {}},
    {"SystemThenWrite", {"12", "-system", "Foo", "-writeconfig"}, "Foo", {"W:Foo"}},
    {"WriteBeforeSystemHasNoName", {"-writeconfig", "-system", "Foo"}, "Foo", {"W:-"}},
    {"SystemLastIgnored", {"12", "-system"}, nullptr, {}},
    {"SystemNameIsAlsoExamined", {"12", "-system", "-h"}, "-h", {"U"}},
    {"SystemNameWriteconfigRuns", {"-system", "-writeconfig"}, "-writeconfig", {"W:-writeconfig"}},
    {"LaterSystemReplaces",
     {"-system", "A", "-writeconfig", "-system", "B", "-writeconfig"},
     "B",
     {"W:A", "W:B"}},
    {"WritesAndUsagesInArgumentOrder",
     {"-h", "-writeconfig", "?", "-system", "X", "-writeconfig", "-h"},
     "X",
     {"U", "W:-", "U", "W:X", "U"}},
    {"ComparisonsAreExact", {"-System", "Foo", "-WriteConfig", "-writeconfig "}, nullptr, {}},
};

class ScanArgumentsTest : public testing::TestWithParam<ScanCase>
{
};

TEST_P(ScanArgumentsTest, RunsActionsInOrderAndReturnsSystemName)
{
    const ScanCase& c = GetParam();
    std::vector<const char*> argv{"prog"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());

    // Writes leave a marker in the same output as the usage, so the order shows.
    testing::internal::CaptureStdout();
    const char* system = ScanArguments(static_cast<int>(argv.size()), argv.data(),
                                       [](const char* pszSystem)
                                       { ConsolePrint("W:%s\n", pszSystem ? pszSystem : "-"); });
    FlushConsole(std::chrono::seconds(10));
    const std::string out = testing::internal::GetCapturedStdout();

    std::string expected;
    for (const auto& e : c.expectedEvents)
        expected += e == "U" ? "prog -h\nprog port\nprog -system SystemName -writeconfig\n"
                               "prog port -system `uname -a`\n"
                             : e + "\n";
    EXPECT_EQ(out, expected);
    if (c.expectedSystem == nullptr)
        EXPECT_EQ(system, nullptr);
    else
        EXPECT_STREQ(system, c.expectedSystem);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanArgumentsTest, testing::ValuesIn(kScanCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScanArgumentsEdge, WithoutProgramNameOrActionDoesNotFail)
{
    EXPECT_EQ(ScanArguments(0, nullptr, nullptr), nullptr);
    const char* argv[] = {"prog", "-writeconfig", "-system", "S"};
    EXPECT_STREQ(ScanArguments(4, argv, nullptr), "S");
}

struct PortCase
{
    std::vector<const char*> args;
    std::int32_t port;
};

TEST(ReadPortTest, ReadsFirstArgumentLikeDecimalFormat)
{
    const PortCase cases[] = {
        {{}, 10007},
        {{"80"}, 80},
        {{"-5"}, -5},
        {{" \t42"}, 42},
        {{"+9"}, 9},
        {{"123xyz"}, 123},
        {{"-h", "55"}, 10007},
        {{"2147483647"}, 2147483647},
        {{"-2147483648"}, INT32_MIN},
        {{"2147483648"}, 10007},
        {{""}, 10007},
        {{"- 3"}, 10007},
    };
    for (const auto& c : cases)
    {
        std::vector<const char*> argv{"prog"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testing::internal::CaptureStdout();
        const std::int32_t port = ReadPort(static_cast<int>(argv.size()), argv.data());
        FlushConsole(std::chrono::seconds(10));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(port, c.port) << (c.args.empty() ? "(none)" : c.args[0]);
        EXPECT_EQ(out, "Using port " + std::to_string(c.port) + "\n");
    }
}
} // namespace
