/*
 * Turns the command line into a checked Options, or into one line saying what is wrong with it.
 * ParseOptions first gathers the arguments into a map of name and value, then looks each name up
 * in a table whose setters call the small parsers above it. It then checks that the required
 * options are there, and last the rules that tie two options together. The parsers report a bad
 * value by returning nothing, and ParseOptions stops at the first failure, so error holds a single
 * reason.
 */
#include "Options.h"

#include <arpa/inet.h>
#include <array>
#include <charconv>
#include <cmath>
#include <map>

namespace cclink
{
namespace
{
constexpr double kMaxRateBps = 1e12; // one tbit: far beyond what a user-space link carries
constexpr double kMaxDelayNs = 10e9; // ten seconds one way
constexpr double kMaxLossPercent = 100.0;
constexpr std::uint64_t kMinQueue = 1;
constexpr std::uint64_t kMaxQueue = 1'000'000;
constexpr std::uint64_t kMinMtu = 68;    // the least an IPv4 link may carry
constexpr std::uint64_t kMaxMtu = 65535; // the most a TUN device takes
constexpr std::int64_t kMinQueueIntervalNs = 1'000'000;
constexpr std::int64_t kMaxQueueIntervalNs = 10'000'000'000;

struct Unit
{
    // Must be in lower case: ParseScaled lowers the user's unit before comparing, so a name with a
    // capital would never match.
    std::string_view name;
    double scale;
};

// Rates as ccexp reads them too (tools/ccexpkit/units.py; one table of cases checks both,
// tests/tools/rate_cases.txt): bits per second with decimal and binary prefixes, each also as a
// unit per second ("Mbit/s").
constexpr std::array kRateUnits{
    Unit{"", 1},
    Unit{"bit", 1},
    Unit{"kbit", 1e3},
    Unit{"mbit", 1e6},
    Unit{"gbit", 1e9},
    Unit{"tbit", 1e12},
    Unit{"kibit", 1024.0},
    Unit{"mibit", 1048576.0},
    Unit{"gibit", 1073741824.0},
    Unit{"bit/s", 1},
    Unit{"kbit/s", 1e3},
    Unit{"mbit/s", 1e6},
    Unit{"gbit/s", 1e9},
    Unit{"tbit/s", 1e12},
    Unit{"kibit/s", 1024.0},
    Unit{"mibit/s", 1048576.0},
    Unit{"gibit/s", 1073741824.0},
};

// tc's byte units, refused: its "20mbps" is 20 megabytes per second (160 Mbit/s), where most
// who write it mean 20 Mbit/s. Each with the bit unit of the same prefix.
struct ByteUnit
{
    std::string_view name;
    std::string_view bits;
};
constexpr std::array kByteRateUnits{
    ByteUnit{"bps", "bit"},
    ByteUnit{"kbps", "kbit"},
    ByteUnit{"mbps", "mbit"},
    ByteUnit{"gbps", "gbit"},
};

// What may stand around a rate and between its number and its unit.
constexpr std::string_view kBlanks = " \t";

// Unlike the rate table this one has no entry with an empty name, so a bare "20" is no valid delay
// while a bare "20" is a valid rate.
constexpr std::array kTimeUnits{
    Unit{"s", 1e9},    Unit{"sec", 1e9}, Unit{"ms", 1e6},
    Unit{"msec", 1e6}, Unit{"us", 1e3},  Unit{"usec", 1e3},
};

// Changes ASCII letters only and does not depend on the locale; other bytes pass through as they
// are.
std::string Lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A finite non-negative decimal number followed by a unit from units, times the unit's scale.
template <std::size_t N>
std::optional<double> ParseScaled(std::string_view text, const std::array<Unit, N>& units)
{
    double value = 0;
    // The fixed format takes no exponent: "1e3bit" reads as the number 1 with the unit "e3bit",
    // which no table holds. It does read "inf" and "nan", hence the isfinite test below.
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (ec != std::errc() || end == text.data() || !std::isfinite(value) || value < 0)
        return std::nullopt;
    // All that follows the number has to be the unit, so a trailing blank or other text makes the
    // lookup fail. For "1.5gbit" the value is 1.5 and the unit "gbit", giving 1.5e9.
    const std::string unit = Lower(std::string_view(end, text.data() + text.size()));
    for (const Unit& u : units)
        if (unit == u.name)
            return value * u.scale;
    return std::nullopt;
}

// Takes plain decimal digits with lo and hi both allowed. A sign, a blank or a number too large
// for 64 bits gives nothing, not a wrapped or clipped value.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text, std::uint64_t lo,
                                           std::uint64_t hi)
{
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The test on end refuses text after the digits, such as "100x", which from_chars alone would
    // read as 100.
    if (ec != std::errc() || end != text.data() + text.size() || value < lo || value > hi)
        return std::nullopt;
    return value;
}

std::string_view TrimBlanks(std::string_view text)
{
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    // A non-blank character is known to exist here, so find_last_not_of cannot return npos.
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// For a rate in one of tc's byte units, what to write instead; empty for any other text.
std::string ByteRateHint(std::string_view text)
{
    text = TrimBlanks(text);
    const auto unitAt = text.find_first_not_of("0123456789.");
    // At 0 there is no number before the unit, and at npos no unit after it; neither can be a rate
    // in byte units.
    if (unitAt == 0 || unitAt == std::string_view::npos)
        return {};
    // For "20 mbps" unitAt is 2 and the unit "mbps", so the hint begins "write 20mbit".
    const std::string unit = Lower(TrimBlanks(text.substr(unitAt)));
    for (const ByteUnit& u : kByteRateUnits)
        if (unit == u.name)
            return "write " + std::string(text.substr(0, unitAt)) + std::string(u.bits) +
                   " (tc's bps means bytes per second)";
    return {};
}

bool IsIpv4(const std::string& text)
{
    in_addr addr{};
    // inet_pton gives 1 only for a full dotted address; host names and short forms such as "10.1"
    // are refused.
    return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

// A name that "ip netns add" could have made: a plain file name.
bool IsNamespaceName(const std::string& text)
{
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}
} // namespace

std::optional<std::uint64_t> ParseRate(std::string_view text)
{
    text = TrimBlanks(text);
    // The number and its unit, without the blanks between them.
    const auto unitAt = text.find_first_not_of("0123456789.");
    // For a bare number unitAt is npos and substr takes the whole text. "20 Mbit/s" becomes
    // "20Mbit/s", since ParseScaled allows no blank before the unit.
    std::string joined(text.substr(0, unitAt));
    if (unitAt != std::string_view::npos)
        joined += TrimBlanks(text.substr(unitAt));
    const auto bps = ParseScaled(joined, kRateUnits);
    // Checked before rounding, so that llround only gets values that fit its result.
    if (!bps || *bps > kMaxRateBps)
        return std::nullopt;
    const auto rounded = static_cast<std::uint64_t>(std::llround(*bps));
    // Zero is tested after rounding, so that a small fraction is caught too: "0.4" rounds to 0 and
    // is refused, "0.5" rounds to 1 and passes.
    if (rounded == 0)
        return std::nullopt;
    return rounded;
}

// Blanks are not trimmed here as they are for rates: "20 ms" is refused because its unit reads as
// " ms". Zero is a valid delay.
std::optional<std::int64_t> ParseDelay(std::string_view text)
{
    const auto ns = ParseScaled(text, kTimeUnits);
    if (!ns || *ns > kMaxDelayNs)
        return std::nullopt;
    return std::llround(*ns);
}

std::optional<double> ParseLoss(std::string_view text)
{
    // Takes off one percent sign at most; with "10%%" the second stays and fails the test on end
    // below.
    if (!text.empty() && text.back() == '%')
        text.remove_suffix(1);
    double value = 0;
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
        value < 0 || value > kMaxLossPercent)
        return std::nullopt;
    return value;
}

std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error)
{
    Options o;
    // Gathered in full before any value is looked at, so a stray argument, a missing value or a
    // repeated name is reported ahead of a bad value.
    std::map<std::string, std::string> given;
    // Options come in pairs: a name, then its value.
    for (std::size_t i = 0; i < args.size(); i += 2)
    {
        // The value is whatever comes next, even if it starts with "--": in "--ns-a --ns-b" the
        // second word is the value of the first.
        const std::string& name = args[i];
        if (name.rfind("--", 0) != 0)
        {
            error = "unexpected argument '" + name + "'";
            return std::nullopt;
        }
        if (i + 1 == args.size())
        {
            error = name + " needs a value";
            return std::nullopt;
        }
        // emplace leaves an existing entry alone and returns false, which is how a repeated name
        // is noticed.
        if (!given.emplace(name, args[i + 1]).second)
        {
            error = name + " is given twice";
            return std::nullopt;
        }
    }

    // Each option: where it goes, and false with a reason when its value is bad.
    using Setter = bool (*)(Options&, const std::string&);
    // The bool says whether the option is required. A setter may store a bad value before it
    // returns false; that does no harm, because ParseOptions then returns nothing and o is
    // dropped. An optional name that is not given keeps its default from Options.
    const std::map<std::string, std::pair<bool, Setter>> known{
        {"--ns-a",
         {true, [](Options& o, const std::string& v) { return IsNamespaceName(o.nsA = v); }}},
        {"--ns-b",
         {true, [](Options& o, const std::string& v) { return IsNamespaceName(o.nsB = v); }}},
        {"--addr-a", {true, [](Options& o, const std::string& v) { return IsIpv4(o.addrA = v); }}},
        {"--addr-b", {true, [](Options& o, const std::string& v) { return IsIpv4(o.addrB = v); }}},
        {"--rate",
         {true,
          [](Options& o, const std::string& v)
          {
              const auto r = ParseRate(v);
              o.rateBps = r.value_or(0);
              return r.has_value();
          }}},
        {"--delay",
         {true,
          [](Options& o, const std::string& v)
          {
              const auto d = ParseDelay(v);
              o.delayNs = d.value_or(0);
              return d.has_value();
          }}},
        {"--loss",
         {false,
          [](Options& o, const std::string& v)
          {
              const auto l = ParseLoss(v);
              o.lossPercent = l.value_or(0);
              return l.has_value();
          }}},
        {"--queue",
         {false,
          [](Options& o, const std::string& v)
          {
              const auto q = ParseUnsigned(v, kMinQueue, kMaxQueue);
              // The upper limit is far below 2^32, so the cast loses nothing.
              o.queuePackets = static_cast<std::uint32_t>(q.value_or(0));
              return q.has_value();
          }}},
        {"--mtu",
         {false,
          [](Options& o, const std::string& v)
          {
              const auto m = ParseUnsigned(v, kMinMtu, kMaxMtu);
              o.mtu = static_cast<std::uint32_t>(m.value_or(0));
              return m.has_value();
          }}},
        {"--stats",
         {false, [](Options& o, const std::string& v) { return !(o.statsPath = v).empty(); }}},
        {"--seed",
         {false,
          [](Options& o, const std::string& v)
          {
              // The full 64-bit range is open, 0 included; an unset seed means that none was
              // given, which main tells apart from 0.
              o.seed = ParseUnsigned(v, 0, UINT64_MAX);
              return o.seed.has_value();
          }}},
        {"--queue-log",
         {false, [](Options& o, const std::string& v) { return !(o.queueLogPath = v).empty(); }}},
        {"--queue-interval",
         {false,
          [](Options& o, const std::string& v)
          {
              // ParseDelay alone would let 0 through, so the interval gets its own, narrower
              // range.
              const auto d = ParseDelay(v);
              o.queueIntervalNs = d.value_or(0);
              return d && *d >= kMinQueueIntervalNs && *d <= kMaxQueueIntervalNs;
          }}},
    };
    // The map runs in the order of the names, not of the command line: with both --rate and
    // --delay bad, --delay is the one reported.
    for (const auto& [name, value] : given)
    {
        const auto it = known.find(name);
        if (it == known.end())
        {
            error = "unknown option " + name;
            return std::nullopt;
        }
        if (!it->second.second(o, value))
        {
            error = "bad value '" + value + "' for " + name;
            // Only --rate has a hint; ByteRateHint returns an empty string for other bad rates,
            // and the message then ends without one.
            if (const auto hint = name == "--rate" ? ByteRateHint(value) : std::string();
                !hint.empty())
                error += ": " + hint;
            return std::nullopt;
        }
    }
    // Runs after the values are checked, so an unknown or bad option is reported before a missing
    // one. With no arguments at all the first name in order, --addr-a, is named.
    for (const auto& [name, rule] : known)
    {
        if (rule.first && !given.contains(name))
        {
            error = name + " is required";
            return std::nullopt;
        }
    }
    // Both names are set by now, since the loop above has made sure of the required options.
    if (o.nsA == o.nsB)
    {
        error = "--ns-a and --ns-b must differ";
        return std::nullopt;
    }
    if (o.addrA == o.addrB)
    {
        error = "--addr-a and --addr-b must differ";
        return std::nullopt;
    }
    // Looks in given because queueIntervalNs has a default and cannot show whether the user set
    // it. An empty path does mean no --queue-log, as that setter refuses an empty value.
    if (given.contains("--queue-interval") && o.queueLogPath.empty())
    {
        error = "--queue-interval needs --queue-log";
        return std::nullopt;
    }
    return o;
}

// Defaults and ranges are spelled out here as text; change them together with the limits at the
// top and the defaults in Options.
std::string Usage()
{
    return "usage: cclink --ns-a NS_A --ns-b NS_B --addr-a IPV4 --addr-b IPV4 --rate RATE\n"
           "              --delay DELAY [--loss PERCENT] [--queue PACKETS] [--mtu BYTES]\n"
           "              [--stats FILE] [--seed N]\n"
           "              [--queue-log FILE [--queue-interval DURATION]]\n"
           "  RATE: bit/s with a tc unit (kbit, mbit, gbit, kbps...); DELAY: one way, with a\n"
           "  unit (s, ms, us); --loss 0..100 (default 0); --queue 1.. (default 1000);\n"
           "  --mtu 68..65535 (default 1500); --queue-log: the queue of each direction, sampled\n"
           "  every 10ms (--queue-interval 1ms..10s), as JSON lines\n";
}
} // namespace cclink
