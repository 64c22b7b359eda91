#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cclink
{
// How often --queue-log samples each direction's queue unless --queue-interval says otherwise.
inline constexpr std::int64_t kDefaultQueueIntervalNs = 10'000'000;

// What the command line asks for: two namespaces joined by one emulated link.
struct Options
{
    std::string nsA;
    std::string nsB;
    std::string addrA;
    std::string addrB;
    std::uint64_t rateBps = 0;
    std::int64_t delayNs = 0;
    double lossPercent = 0.0;
    std::uint32_t queuePackets = 1000;
    std::uint32_t mtu = 1500;
    std::string statsPath;
    std::optional<std::uint64_t> seed;
    std::string queueLogPath;
    std::int64_t queueIntervalNs = kDefaultQueueIntervalNs;
};

// A rate in bits per second, with tc's bit units and ccexp's ("20mbit", "20Mbit/s", "1.5gbit";
// a bare number is bit/s); nothing when malformed, in tc's byte units ("20mbps"), zero or out
// of range.
std::optional<std::uint64_t> ParseRate(std::string_view text);
// A duration with a unit ("20ms", "500us", "1.5s") in nanoseconds; nothing when malformed,
// negative, without a unit or out of range.
std::optional<std::int64_t> ParseDelay(std::string_view text);
// A loss percentage from 0 to 100 ("0.5", "10%").
std::optional<double> ParseLoss(std::string_view text);

// Parses the arguments after the program name; on failure returns nothing and says why in error.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error);

// The usage text printed with a bad argument.
std::string Usage();
} // namespace cclink
