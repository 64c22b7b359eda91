/*
 * Checks how ReadCommandLine turns an argument vector into ServerOptions and how RunStartSteps
 * then carries out the write and usage steps recorded there. Parsing reports problems as text in
 * the options, either in the general error or in the error of the trace, access or pair limit
 * part, and the tables pin down which one is filled. Tests of printed text capture stdout around
 * the printing calls and flush the console before they read the capture.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "io/ConsolePrint.h"
#include "relay/CommandLine.h"
#include "trace/FlowTrace.h"

namespace
{
// One command line with the system name it must leave behind and the actions it must trigger.
struct ScanCase
{
    const char* name;
    std::vector<const char*> args; // after the program name
    const char* expectedSystem;    // null: none
    // What happened, in order: "W:<name>" or "W:-" for a write, "U" for a usage.
    std::vector<std::string> expectedEvents;
};

// The word after -system becomes the name and is then examined as an argument too. So "-system
// -writeconfig" first sets the name "-writeconfig" and then writes under it. A write uses the name
// known at its place in the line, which is why a -writeconfig ahead of -system has none. A -system
// at the very end has no word to take and changes nothing.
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

// Holds no state; it lets each table row run and be reported as a test of its own.
class StartStepsTest : public testing::TestWithParam<ScanCase>
{
};

TEST_P(StartStepsTest, RunsActionsInOrderAndReturnsSystemName)
{
    const ScanCase& c = GetParam();
    std::vector<const char*> argv{"prog"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());

    const ServerOptions options = ReadCommandLine(static_cast<int>(argv.size()), argv.data());
    // Words that match no switch, such as "-System" or "Foo", are passed over without an error.
    EXPECT_EQ(options.error, "");

    // Writes leave a marker in the same output as the usage, so the order shows.
    testing::internal::CaptureStdout();
    // The action gets a null name when no -system came before the write. It is shown as "-", since
    // null must not reach %s.
    RunStartSteps(options, [](const char* pszSystem)
                  { ConsolePrint("W:%s\n", pszSystem ? pszSystem : "-"); });
    // Has to come before the capture ends, or text that has not yet reached stdout would be
    // missing from out.
    FlushConsole(std::chrono::seconds(10));
    const std::string out = testing::internal::GetCapturedStdout();
    const char* system = options.pszSystem;

    std::string expected;
    // Builds the whole expected output: "U" stands for the full four-line usage, and other events
    // for their own text plus a line end. For example, {"U", "W:X"} becomes the usage followed by
    // "W:X\n".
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

// The row names become parts of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, StartStepsTest, testing::ValuesIn(kScanCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartStepsEdge, WithoutProgramNameOrActionDoesNotFail)
{
    // With a count of 0 the null argument vector must not be read, not even for a program name.
    const ServerOptions none = ReadCommandLine(0, nullptr);
    EXPECT_EQ(none.pszSystem, nullptr);
    EXPECT_TRUE(none.steps.empty());
    RunStartSteps(none, nullptr);
    const char* argv[] = {"prog", "-writeconfig", "-system", "S"};
    const ServerOptions options = ReadCommandLine(4, argv);
    EXPECT_STREQ(options.pszSystem, "S");
    // Unlike the first call, this one has a recorded write step, so the null action must be
    // skipped and not called.
    RunStartSteps(options, nullptr);
}

// An argument list and the port that must come out of it.
struct PortCase
{
    std::vector<const char*> args;
    std::int32_t port;
};

TEST(PortTest, ReadsFirstArgumentLikeDecimalFormat)
{
    // Only the first argument can give the port, so "-h" followed by "55" keeps the default 10007.
    // Leading blanks, a sign and trailing text are accepted, but a blank between sign and digits
    // is not. Negative values pass unchanged, as there is no check for a valid port here. A number
    // one above the 32-bit maximum falls back to the default and does not wrap.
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
        const std::int32_t port = ReadCommandLine(static_cast<int>(argv.size()), argv.data()).nPort;
        PrintPort(port);
        FlushConsole(std::chrono::seconds(10));
        const std::string out = testing::internal::GetCapturedStdout();
        // The argument list may be empty, so args[0] may be used as a label only after that check.
        EXPECT_EQ(port, c.port) << (c.args.empty() ? "(none)" : c.args[0]);
        EXPECT_EQ(out, "Using port " + std::to_string(c.port) + "\n");
    }
}

TEST(CommandLineSwitches, FlagsAreAskedForByAnyArgumentAfterTheProgramName)
{
    // Here argv includes the program name, unlike the tables with args, so that a switch in first
    // place can be shown to have no effect. The address record is on unless -norecord is given,
    // and -norecord turns half-close on as well, while -halfclose leaves the record on.
    const struct
    {
        std::vector<const char*> argv;
        bool bStats;
        bool bAddressRecord;
        bool bHalfClose;
    } cases[] = {
        {{"ccserver"}, false, true, false},
        {{"ccserver", "10007"}, false, true, false},
        {{"ccserver", "10007", "-stats"}, true, true, false},
        {{"ccserver", "10007", "-system", "Foo", "-stats"}, true, true, false},
        {{"-stats"}, false, true, false}, // the program name is not an argument
        {{"ccserver", "10007", "-Stats", "--stats", "-stats=1"}, false, true, false},
        {{"ccserver", "-stats"}, true, true, false},
        {{"ccserver", "10007", "-halfclose"}, false, true, true},
        // A plain forward keeps the other direction open, as TCP does.
        {{"ccserver", "10007", "-norecord"}, false, false, true},
        // The name after -system is read as an argument itself.
        {{"ccserver", "10007", "-system", "-norecord"}, false, false, true},
    };
    for (const auto& c : cases)
    {
        const ServerOptions options =
            ReadCommandLine(static_cast<int>(c.argv.size()), c.argv.data());
        // The rows have no names, so a failure is labelled with the argument count and the last
        // argument.
        const std::string label =
            std::to_string(c.argv.size()) + " arguments, last " + c.argv.back();
        EXPECT_EQ(options.error, "") << label;
        EXPECT_EQ(options.bStats, c.bStats) << label;
        EXPECT_EQ(options.bAddressRecord, c.bAddressRecord) << label;
        EXPECT_EQ(options.bHalfClose, c.bHalfClose) << label;
    }
}

// Two kinds of missing value are told apart. A known switch in the value's place, as in "-allow
// -h", fills the general error, while a value missing at the end of the line fills the error of
// the part concerned. "-5" is no known switch and therefore counts as a value, even as a trace
// file name.
TEST(CommandLineSwitches, ValuesGoToTheirPartsAndASwitchIsNeverAValue)
{
    const struct
    {
        const char* name;
        std::vector<const char*> args; // after the program name
        // When this is set, the rows expect the parts to keep their defaults and their own errors
        // to stay empty.
        std::string error;
        bool bTrace;
        std::string tracePath;
        std::string traceError;
        // A rejected interval leaves the default in place, and the value is checked even when no
        // trace is asked for.
        std::int32_t nIntervalMs;
        // Entries of the client and destination lists together. AllowListsAddUp expects 4: two
        // from the first -allow, one from -allowdest and one from the second -allow.
        std::size_t nAllowed;
        std::string accessError;
        // 0 when no valid -maxpairs was given. The last valid value wins, and a bad one does not
        // undo it: "5", "x", "0" leaves 5.
        std::int32_t nPairLimit;
        // Names the first bad value only; the later "0" does not replace the message about 'x'.
        std::string pairError;
        // A name that is itself a switch also acts as one: "-system -trace t.jsonl" gives the name
        // "-trace" and traces to t.jsonl. The exception is "-system -system X", where the second
        // word is only a name and X is not taken as a system.
        const char* system;
    } cases[] = {
        {"TraceBeforeAnAccessSwitch",
         {"10007", "-trace", "-allow", "10.0.0.0/8"},
         "-trace needs a value, but -allow is a switch (a file of that name can be given as "
         "./-allow)",
         false,
         "",
         "",
         kDefaultTraceIntervalMs,
         0,
         "",
         0,
         "",
         nullptr},
        {"AllowBeforeTheHelp",
         {"-allow", "-h"},
         "-allow needs a value, but -h is a switch",
         false,
         "",
         "",
         kDefaultTraceIntervalMs,
         0,
         "",
         0,
         "",
         nullptr},
        {"LastTraceAndIntervalCount",
         {"10007", "-trace", "a.jsonl", "-interval", "50", "-trace", "b.jsonl"},
         "",
         true,
         "b.jsonl",
         "",
         50,
         0,
         "",
         0,
         "",
         nullptr},
        {"TraceWithoutItsFile",
         {"10007", "-interval", "20", "-trace"},
         "",
         false,
         "",
         "-trace needs the name of the file to write the trace to",
         20,
         0,
         "",
         0,
         "",
         nullptr},
        {"IntervalCheckedWithoutTrace",
         {"-interval", "0"},
         "",
         false,
         "",
         "-interval 0 is not a sampling period: give whole milliseconds from 1 to 60000",
         kDefaultTraceIntervalMs,
         0,
         "",
         0,
         "",
         nullptr},
        {"NegativeNumberIsAValue",
         {"-trace", "-5"},
         "",
         true,
         "-5",
         "",
         kDefaultTraceIntervalMs,
         0,
         "",
         0,
         "",
         nullptr},
        {"AllowListsAddUp",
         {"-allow", "10.0.0.0/8,192.0.2.1", "-allowdest", "127.0.0.1", "-allow", "0.0.0.0/0"},
         "",
         false,
         "",
         "",
         kDefaultTraceIntervalMs,
         4,
         "",
         0,
         "",
         nullptr},
        {"FirstBadAccessValueIsNamed",
         {"-allow", "10.0.0.0/33", "-allow", "x"},
         "",
         false,
         "",
         "",
         kDefaultTraceIntervalMs,
         0,
         "-allow 10.0.0.0/33: want IPv4 networks A.B.C.D/N (N 0 to 32) or addresses, separated "
         "by commas",
         0,
         "",
         nullptr},
        {"AccessSwitchWithoutValue",
         {"10007", "-bind"},
         "",
         false,
         "",
         "",
         kDefaultTraceIntervalMs,
         0,
         "-bind needs a value",
         0,
         "",
         nullptr},
        {"LastPairLimitCounts",
         {"-maxpairs", "5", "-maxpairs", "7"},
         "",
         false,
         "",
         "",
         kDefaultTraceIntervalMs,
         0,
         "",
         7,
         "",
         nullptr},
        {"FirstBadPairLimitIsNamed",
         {"-maxpairs", "5", "-maxpairs", "x", "-maxpairs", "0"},
         "",
         false,
         "",
         "",
         kDefaultTraceIntervalMs,
         0,
         "",
         5,
         "-maxpairs wants a number of pairs from 1 to 1000000, not 'x'",
         nullptr},
        {"PairLimitWithoutValue",
         {"-maxpairs"},
         "",
         false,
         "",
         "",
         kDefaultTraceIntervalMs,
         0,
         "",
         0,
         "-maxpairs wants a number of pairs from 1 to 1000000, not ''",
         nullptr},
        {"SystemNameReadAsASwitchToo",
         {"-system", "-trace", "t.jsonl"},
         "",
         true,
         "t.jsonl",
         "",
         kDefaultTraceIntervalMs,
         0,
         "",
         0,
         "",
         "-trace"},
        {"SystemNameOfASystemIsNoSystem",
         {"-system", "-system", "X"},
         "",
         false,
         "",
         "",
         kDefaultTraceIntervalMs,
         0,
         "",
         0,
         "",
         "-system"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<const char*> argv{"prog"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ServerOptions options = ReadCommandLine(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(options.error, c.error);
        EXPECT_EQ(options.trace.bTrace, c.bTrace);
        EXPECT_EQ(options.trace.path, c.tracePath);
        EXPECT_EQ(options.trace.error, c.traceError);
        EXPECT_EQ(options.trace.nIntervalMs, c.nIntervalMs);
        // The sum does not show which list an entry went to, only that none was lost or added.
        EXPECT_EQ(options.access.policy.allowedClients.size() +
                      options.access.policy.allowedDestinations.size(),
                  c.nAllowed);
        EXPECT_EQ(options.access.error, c.accessError);
        EXPECT_EQ(options.pairLimit.nLimit, c.nPairLimit);
        EXPECT_EQ(options.pairLimit.error, c.pairError);
        if (c.system == nullptr)
            EXPECT_EQ(options.pszSystem, nullptr);
        else
            EXPECT_STREQ(options.pszSystem, c.system);
    }
}
} // namespace
