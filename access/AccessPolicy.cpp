#include "access/AccessPolicy.h"

#include "access/LocalAddress.h"
#include "access/ParseIPv4.h"
#include "base/AddressText.h"
#include "io/ConsolePrint.h"
#include "io/LineRateLimit.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <charconv>
#include <cstring>

namespace
{
constexpr int kAddressBits = 32;

AccessPolicy& Policy() noexcept
{
    static AccessPolicy s_policy;
    return s_policy;
}

bool Matches(const std::vector<Cidr>& list, std::uint32_t nAddress) noexcept
{
    if (list.empty())
        return true;
    for (const Cidr& c : list)
        if (c.Contains(nAddress))
            return true;
    return false;
}

std::string NetworkText(const Cidr& cidr)
{
    int nPrefix = 0;
    for (std::uint32_t nMask = cidr.nMask; nMask != 0; nMask <<= 1)
        ++nPrefix;
    char text[g_nAddressTextMax];
    return std::string(text, Ipv4Text(text, cidr.nNetwork)) + "/" + std::to_string(nPrefix);
}

// Multicast, the limited broadcast, or the broadcast address of a local network: a
// listener cannot serve on it.
const char* BroadcastKind(std::uint32_t nAddress)
{
    constexpr std::uint32_t kMulticastMask = 0xF0000000;
    constexpr std::uint32_t kMulticastNet = 0xE0000000;
    constexpr std::uint32_t kLimitedBroadcast = 0xFFFFFFFF;
    constexpr std::uint32_t kHostMask = 0xFFFFFFFF;
    // /31 and /32 networks have no broadcast address.
    constexpr std::uint32_t kPointToPointHosts = 1;
    if ((nAddress & kMulticastMask) == kMulticastNet)
        return "a multicast address";
    if (nAddress == kLimitedBroadcast)
        return "the broadcast address";
    ifaddrs* pList = nullptr;
    if (getifaddrs(&pList) != 0)
        return nullptr;
    const char* pszKind = nullptr;
    for (const ifaddrs* p = pList; p != nullptr && pszKind == nullptr; p = p->ifa_next)
    {
        if (p->ifa_addr == nullptr || p->ifa_netmask == nullptr ||
            p->ifa_addr->sa_family != AF_INET)
            continue;
        sockaddr_in local;
        sockaddr_in mask;
        std::memcpy(&local, p->ifa_addr, sizeof local);
        std::memcpy(&mask, p->ifa_netmask, sizeof mask);
        const std::uint32_t nHosts = ~ntohl(mask.sin_addr.s_addr) & kHostMask;
        if (nHosts > kPointToPointHosts && (ntohl(local.sin_addr.s_addr) | nHosts) == nAddress)
            pszKind = "the broadcast address of a local network";
    }
    freeifaddrs(pList);
    return pszKind;
}

// A whole dotted-decimal address, nothing after it.
std::optional<std::uint32_t> WholeAddress(std::string_view text)
{
    const std::string copy(text);
    std::uint32_t nAddress = 0;
    if (ParseIPv4(copy.c_str(), &nAddress) != static_cast<int>(copy.size()) || copy.empty())
        return std::nullopt;
    return nAddress;
}

// Networks given with host bits set ("127.0.0.1/8") go to warnings, as what they are taken for.
std::optional<std::vector<Cidr>> ParseCidrList(std::string_view name, std::string_view text,
                                               std::vector<std::string>& warnings)
{
    std::vector<Cidr> list;
    for (;;)
    {
        const auto comma = text.find(',');
        bool bHostBits = false;
        const auto cidr = Cidr::Parse(text.substr(0, comma), &bHostBits);
        if (!cidr)
            return std::nullopt;
        if (bHostBits)
            warnings.push_back(std::string(name) + " " + std::string(text.substr(0, comma)) +
                               ": host bits set; taken as " + NetworkText(*cidr));
        list.push_back(*cidr);
        if (comma == std::string_view::npos)
            return list;
        text.remove_prefix(comma + 1);
    }
}
} // namespace

std::optional<Cidr> Cidr::Parse(std::string_view text, bool* pHostBits) noexcept
{
    const auto slash = text.find('/');
    int nPrefix = kAddressBits;
    if (slash != std::string_view::npos)
    {
        const std::string_view digits = text.substr(slash + 1);
        const char* end = digits.data() + digits.size();
        const auto [ptr, ec] = std::from_chars(digits.data(), end, nPrefix);
        // Digits only: from_chars would take "-0" as well.
        if (digits.empty() || digits[0] < '0' || digits[0] > '9' || ec != std::errc() ||
            ptr != end || nPrefix < 0 || nPrefix > kAddressBits)
            return std::nullopt;
    }
    const auto address = WholeAddress(text.substr(0, slash));
    if (!address)
        return std::nullopt;
    Cidr cidr;
    cidr.nMask = nPrefix == 0 ? 0 : ~std::uint32_t{0} << (kAddressBits - nPrefix);
    cidr.nNetwork = *address & cidr.nMask;
    if (pHostBits != nullptr)
        *pHostBits = cidr.nNetwork != *address;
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

void ReadAccessSwitch(AccessOptions& options, std::string_view name, const char* pszValue)
{
    if (!options.error.empty() || (name != "-bind" && name != "-allow" && name != "-allowdest"))
        return;
    if (pszValue == nullptr)
    {
        options.error = std::string(name) + " needs a value";
        return;
    }
    const std::string_view value = pszValue;
    if (name == "-bind")
    {
        const auto address = WholeAddress(value);
        if (const char* pszKind = address ? BroadcastKind(*address) : nullptr)
        {
            options.error =
                "-bind " + std::string(value) + ": " + pszKind + ", not an address of this host";
            return;
        }
        if (!address || !IsLocalAddress(*address))
        {
            options.error = "-bind " + std::string(value) +
                            (address ? ": not an address of this host"
                                     : ": not an IPv4 address in dotted decimal (e.g. 127.0.0.1)");
            return;
        }
        options.policy.nBindAddress = *address;
        return;
    }
    auto list = ParseCidrList(name, value, options.warnings);
    if (!list)
    {
        options.error =
            std::string(name) + " " + std::string(value) +
            ": want IPv4 networks A.B.C.D/N (N 0 to 32) or addresses, separated by commas";
        return;
    }
    auto& target =
        name == "-allow" ? options.policy.allowedClients : options.policy.allowedDestinations;
    target.insert(target.end(), list->begin(), list->end());
}

bool AdmitClient(const sockaddr_in6& peer, const char* pszWho, LineRateLimit& lines)
{
    if (Access().allowedClients.empty())
        return true;
    // Listeners are IPv4, so the record should hold a sockaddr_in; anything else is
    // refused without reading it as one.
    if (peer.sin6_family != AF_INET)
    {
        if (lines.Admit())
            ConsolePrint("%s of address family %d refused: not IPv4\n", pszWho,
                         static_cast<std::int32_t>(peer.sin6_family));
        return false;
    }
    sockaddr_in peer4;
    std::memcpy(&peer4, &peer, sizeof peer4);
    const std::uint32_t nAddress = ntohl(peer4.sin_addr.s_addr);
    if (Access().AllowsClient(nAddress))
        return true;
    if (lines.Admit())
        ConsolePrint("%s %I:%d refused: outside -allow\n", pszWho, nAddress,
                     static_cast<std::int32_t>(ntohs(peer4.sin_port)));
    return false;
}

void SetAccessPolicy(AccessPolicy policy)
{
    Policy() = std::move(policy);
}

const AccessPolicy& Access() noexcept
{
    return Policy();
}
