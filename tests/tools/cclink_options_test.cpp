// Command-line parsing of cclink: units, bounds and the whole argument list.
#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cclink/Options.h"

namespace
{
using cclink::Options;

struct RateCase
{
    std::string text;
    std::optional<std::uint64_t> bps;
};

// The table of tests/tools/rate_cases.txt, which ccexp's test reads too: a quoted text, then
// its bits per second or "refused".
std::vector<RateCase> ReadRateCases()
{
    std::ifstream in(RATE_CASES_FILE);
    EXPECT_TRUE(in) << "cannot read " << RATE_CASES_FILE;
    std::vector<RateCase> cases;
    std::string line;
    while (std::getline(in, line))
    {
        if (line.empty() || line.front() == '#')
            continue;
        const auto close = line.find('"', 1);
        const auto value = line.find_first_not_of(" \t", close + 1);
        if (line.front() != '"' || close == std::string::npos || value == std::string::npos)
        {
            ADD_FAILURE() << "not a case: '" << line << "'";
            continue;
        }
        RateCase c{line.substr(1, close - 1), std::nullopt};
        const std::string_view rest(line.data() + value, line.size() - value);
        if (rest != "refused")
        {
            std::uint64_t bps = 0;
            const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), bps);
            EXPECT_TRUE(ec == std::errc() && end == rest.data() + rest.size())
                << "not a rate: '" << line << "'";
            c.bps = bps;
        }
        cases.push_back(c);
    }
    return cases;
}

TEST(CclinkOptions, RatesTakeTheUnitsAndWordsCcexpTakes)
{
    const auto cases = ReadRateCases();
    EXPECT_GT(cases.size(), 1u);
    for (const auto& c : cases)
        EXPECT_EQ(cclink::ParseRate(c.text), c.bps) << "'" << c.text << "'";
}

TEST(CclinkOptions, RatesAreAboveZeroAndAtMostOneTbit)
{
    const struct
    {
        const char* text;
        std::optional<std::uint64_t> bps;
    } cases[] = {
        {"100", 100},
        {"100bit", 100},
        {"1tbit", 1'000'000'000'000},
        {"1kibit", 1024},
        {"0.5", 1},
        {"0", std::nullopt},
        {"0mbit", std::nullopt},
        {"0.4", std::nullopt},
        {"2tbit", std::nullopt},
        {"1000.1gbit", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cclink::ParseRate(c.text), c.bps) << "'" << c.text << "'";
}

TEST(CclinkOptions, DelaysNeedAUnit)
{
    // A bare 20 is refused because its unit would be a guess. Unlike a rate, a delay may be zero,
    // though 0 needs its unit too. 10s still passes and 11s does not.
    const struct
    {
        const char* text;
        std::optional<std::int64_t> ns;
    } cases[] = {
        {"20ms", 20'000'000},    {"500us", 500'000},
        {"1.5s", 1'500'000'000}, {"0ms", 0},
        {"2sec", 2'000'000'000}, {"10msec", 10'000'000},
        {"3usec", 3'000},        {"0.25ms", 250'000},
        {"10s", 10'000'000'000}, {"20", std::nullopt},
        {"", std::nullopt},      {"ms", std::nullopt},
        {"-1ms", std::nullopt},  {"11s", std::nullopt},
        {"20mss", std::nullopt}, {"20 ms", std::nullopt},
        {"5min", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cclink::ParseDelay(c.text), c.ns) << "'" << c.text << "'";
}

TEST(CclinkOptions, LossIsAPercentageFromZeroToHundred)
{
    // One percent sign may follow the number, but not two. "nan" has a row of its own because each
    // ordered comparison with NaN is false, so a check for below 0 or above 100 alone would let it
    // through.
    const struct
    {
        const char* text;
        std::optional<double> percent;
    } cases[] = {
        {"0", 0.0},
        {"0.5", 0.5},
        {"10%", 10.0},
        {"100", 100.0},
        {"-0.1", std::nullopt},
        {"100.1", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"%", std::nullopt},
        {"5%%", std::nullopt},
        {"nan", std::nullopt},
        {"1mbit", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cclink::ParseLoss(c.text), c.percent) << "'" << c.text << "'";
}

// A valid line that gives each option once, strictly as name and value in turn. With() steps
// through it in twos and depends on that order.
std::vector<std::string> FullLine()
{
    return {"--ns-a",   "cc-a",      "--ns-b",  "cc-b",   "--addr-a", "10.77.0.1",
            "--addr-b", "10.77.0.2", "--rate",  "20mbit", "--delay",  "20ms",
            "--loss",   "0.5",       "--queue", "100",    "--mtu",    "9000",
            "--stats",  "s.json",    "--seed",  "42"};
}

TEST(CclinkOptions, AFullLineSetsEveryField)
{
    std::string error;
    // On failure the result is empty and the reason is in error, which the assertion prints.
    const auto o = cclink::ParseOptions(FullLine(), error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->nsA, "cc-a");
    EXPECT_EQ(o->nsB, "cc-b");
    EXPECT_EQ(o->addrA, "10.77.0.1");
    EXPECT_EQ(o->addrB, "10.77.0.2");
    EXPECT_EQ(o->rateBps, 20'000'000u);
    EXPECT_EQ(o->delayNs, 20'000'000);
    EXPECT_EQ(o->lossPercent, 0.5);
    EXPECT_EQ(o->queuePackets, 100u);
    EXPECT_EQ(o->mtu, 9000u);
    EXPECT_EQ(o->statsPath, "s.json");
    EXPECT_EQ(o->seed, 42u);
}

// Gives just the six options without a default; leaving out one of them is refused in the test of
// bad lines.
TEST(CclinkOptions, OptionalFieldsHaveDefaults)
{
    std::string error;
    const auto o =
        cclink::ParseOptions({"--ns-a", "a", "--ns-b", "b", "--addr-a", "10.0.0.1", "--addr-b",
                              "10.0.0.2", "--rate", "1mbit", "--delay", "1ms"},
                             error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->lossPercent, 0.0);
    EXPECT_EQ(o->queuePackets, 1000u);
    EXPECT_EQ(o->mtu, 1500u);
    EXPECT_TRUE(o->statsPath.empty());
    // The seed stays empty instead of taking a default number, so the caller can tell that none
    // was given.
    EXPECT_FALSE(o->seed);
}

// The full line with one option's value replaced, or the option removed (value nullptr).
std::vector<std::string> With(const std::string& name, const char* value)
{
    auto line = FullLine();
    // Steps over pairs, so only names are compared and a value that looks like an option name is
    // not matched.
    for (std::size_t i = 0; i < line.size(); i += 2)
    {
        if (line[i] != name)
            continue;
        // A null value removes the name together with its value, whereas "" keeps the option and
        // gives it an empty value. The two lead to different errors: "--ns-b is required" and "bad
        // value '' for --ns-b".
        if (value)
            line[i + 1] = value;
        else
            line.erase(line.begin() + static_cast<long>(i),
                       line.begin() + static_cast<long>(i) + 2);
        return line;
    }
    // The name is not in the full line, so it is added at the end. Without a value it is the last
    // word, which is how the "--verbose needs a value" case is made.
    line.push_back(name);
    if (value)
        line.push_back(value);
    return line;
}

TEST(CclinkOptions, BadLinesAreRefusedWithTheReason)
{
    const struct
    {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {With("--ns-a", nullptr), "--ns-a is required"},
        {With("--ns-b", nullptr), "--ns-b is required"},
        {With("--addr-a", nullptr), "--addr-a is required"},
        {With("--addr-b", nullptr), "--addr-b is required"},
        {With("--rate", nullptr), "--rate is required"},
        {With("--delay", nullptr), "--delay is required"},
        {With("--colour", "red"), "unknown option --colour"},
        {With("--verbose", nullptr), "--verbose needs a value"},
        {With("--rate", "fast"), "bad value 'fast' for --rate"},
        {With("--rate", "20mbps"),
         "bad value '20mbps' for --rate: write 20mbit (tc's bps means bytes per second)"},
        {With("--rate", "1.5 Gbps"),
         "bad value '1.5 Gbps' for --rate: write 1.5gbit (tc's bps means bytes per second)"},
        {With("--delay", "20"), "bad value '20' for --delay"},
        {With("--loss", "101"), "bad value '101' for --loss"},
        {With("--queue", "0"), "bad value '0' for --queue"},
        {With("--queue", "1000001"), "bad value '1000001' for --queue"},
        {With("--queue", "10x"), "bad value '10x' for --queue"},
        {With("--mtu", "67"), "bad value '67' for --mtu"},
        {With("--mtu", "65536"), "bad value '65536' for --mtu"},
        {With("--addr-a", "10.77.0.256"), "bad value '10.77.0.256' for --addr-a"},
        {With("--addr-b", "host"), "bad value 'host' for --addr-b"},
        {With("--ns-a", "../etc"), "bad value '../etc' for --ns-a"},
        {With("--ns-b", ""), "bad value '' for --ns-b"},
        {With("--stats", ""), "bad value '' for --stats"},
        {With("--seed", "-1"), "bad value '-1' for --seed"},
        {With("--ns-b", "cc-a"), "--ns-a and --ns-b must differ"},
        {With("--addr-b", "10.77.0.1"), "--addr-a and --addr-b must differ"},
        {[]
         {
             auto l = FullLine();
             l.insert(l.end(), {"--rate", "1mbit"});
             return l;
         }(),
         "--rate is given twice"},
        {[]
         {
             auto l = FullLine();
             l.insert(l.begin(), "extra");
             return l;
         }(),
         "unexpected argument 'extra'"},
    };
    for (const auto& c : cases)
    {
        std::string error;
        EXPECT_FALSE(cclink::ParseOptions(c.args, error)) << c.reason;
        EXPECT_EQ(error, c.reason);
    }
}
} // namespace
