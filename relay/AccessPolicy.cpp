/*
 * Turns the command-line switches into a policy, holds that policy for the process and checks
 * addresses against it. ParseAccessPolicy builds a separate object and SetAccessPolicy installs
 * it, so a failed parse leaves the current policy alone. Checks then read it through Access, with
 * addresses in host order. Nothing here locks, so installing must be finished before other threads
 * start checking.
 */
#include "relay/AccessPolicy.h"

#include "io/ConsolePrint.h"
#include "relay/LiveListeners.h"
#include "relay/ParseIPv4.h"

#include <arpa/inet.h>

#include <charconv>

namespace
{
constexpr int kAddressBits = 32;

// Built on first use with default values, so checks made before SetAccessPolicy admit everybody.
AccessPolicy& Policy() noexcept
{
    static AccessPolicy s_policy;
    return s_policy;
}

// An empty list means no restriction, not that nobody matches; otherwise one matching network is
// enough.
bool Matches(const std::vector<Cidr>& list, std::uint32_t nAddress) noexcept
{
    if (list.empty())
        return true;
    for (const Cidr& c : list)
        if (c.Contains(nAddress))
            return true;
    return false;
}

// A whole dotted-decimal address, nothing after it.
std::optional<std::uint32_t> WholeAddress(std::string_view text)
{
    const std::string copy(text);
    std::uint32_t nAddress = 0;
    // The parser's result is compared with the full length, so text left over after the address is
    // refused. The empty string needs its own test, since its length is 0.
    if (ParseIPv4(copy.c_str(), &nAddress) != static_cast<int>(copy.size()) || copy.empty())
        return std::nullopt;
    return nAddress;
}

std::optional<std::vector<Cidr>> ParseCidrList(std::string_view text)
{
    std::vector<Cidr> list;
    for (;;)
    {
        const auto comma = text.find(',');
        const auto cidr = Cidr::Parse(text.substr(0, comma));
        if (!cidr)
            return std::nullopt;
        list.push_back(*cidr);
        if (comma == std::string_view::npos)
            return list;
        text.remove_prefix(comma + 1);
    }
}
} // namespace

std::optional<Cidr> Cidr::Parse(std::string_view text) noexcept
{
    const auto slash = text.find('/');
    // Without a slash the prefix stays 32, which matches a single host.
    int nPrefix = kAddressBits;
    if (slash != std::string_view::npos)
    {
        const std::string_view digits = text.substr(slash + 1);
        const char* end = digits.data() + digits.size();
        const auto [ptr, ec] = std::from_chars(digits.data(), end, nPrefix);
        // Refuses "/", "/24x" and "/33": the digits must be present, be used up entirely and lie
        // within 0 to 32.
        if (digits.empty() || ec != std::errc() || ptr != end || nPrefix < 0 ||
            nPrefix > kAddressBits)
            return std::nullopt;
    }
    const auto address = WholeAddress(text.substr(0, slash));
    if (!address)
        return std::nullopt;
    Cidr cidr;
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask directly. Prefix 24
    // shifts by 8 and gives 0xFFFFFF00.
    cidr.nMask = nPrefix == 0 ? 0 : ~std::uint32_t{0} << (kAddressBits - nPrefix);
    cidr.nNetwork = *address & cidr.nMask;
    return cidr;
}

bool AccessPolicy::AllowsClient(std::uint32_t nAddress) const noexcept
{
    return Matches(allowedClients, nAddress);
}

bool AccessPolicy::AllowsDestination(std::uint32_t nAddress) const noexcept
{
    return Matches(allowedDestinations, nAddress);
}

std::optional<AccessPolicy> ParseAccessPolicy(int argc, const char* const* argv,
                                              std::string& sError)
{
    AccessPolicy policy;
    for (int i = 1; i < argc; ++i)
    {
        const std::string_view name = argv[i];
        // Other arguments, such as the port, are passed over without an error.
        if (name != "-bind" && name != "-allow" && name != "-allowdest")
            continue;
        if (i + 1 >= argc)
        {
            sError = std::string(name) + " needs a value";
            return std::nullopt;
        }
        // Advancing i here consumes the value, so it is not examined as a switch in the next
        // round.
        const std::string_view value = argv[++i];
        if (name == "-bind")
        {
            const auto address = WholeAddress(value);
            if (!address || !IsLocalAddress(*address))
            {
                sError = "-bind " + std::string(value) +
                         (address ? ": not an address of this host"
                                  : ": not an IPv4 address in dotted decimal (e.g. 127.0.0.1)");
                return std::nullopt;
            }
            // A repeated -bind replaces the earlier address, whereas repeated lists add up.
            policy.nBindAddress = *address;
            continue;
        }
        auto list = ParseCidrList(value);
        if (!list)
        {
            sError = std::string(name) + " " + std::string(value) +
                     ": want IPv4 networks A.B.C.D/N (N 0 to 32) or addresses, separated by commas";
            return std::nullopt;
        }
        auto& target = name == "-allow" ? policy.allowedClients : policy.allowedDestinations;
        // Appending lets "-allow A -allow B" work like "-allow A,B".
        target.insert(target.end(), list->begin(), list->end());
    }
    return policy;
}

bool AdmitClient(const sockaddr_in6& peer, const char* pszWho)
{
    // Without a client list the peer record is not looked at.
    if (Access().allowedClients.empty())
        return true;
    // Listeners are IPv4: the peer is a sockaddr_in in the larger record.
    const auto& peer4 = reinterpret_cast<const sockaddr_in&>(peer);
    // Converted to host order, which the stored networks use.
    const std::uint32_t nAddress = ntohl(peer4.sin_addr.s_addr);
    // With a list in force, a peer of another family is refused whatever its address bytes are.
    if (peer4.sin_family == AF_INET && Access().AllowsClient(nAddress))
        return true;
    ConsolePrint("%s %I:%d refused: outside -allow\n", pszWho, nAddress,
                 static_cast<std::int32_t>(ntohs(peer4.sin_port)));
    return false;
}

void SetAccessPolicy(AccessPolicy policy)
{
    Policy() = std::move(policy);
}

// Hands out a reference to the one stored policy, so a later SetAccessPolicy changes what holders
// of it see.
const AccessPolicy& Access() noexcept
{
    return Policy();
}
