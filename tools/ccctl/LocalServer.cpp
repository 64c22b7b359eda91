/*
 * Answers, from kernel data alone, whether a connected peer is this host, whether a TCP socket
 * listens at an address, and which congestion-control algorithms may be used. LocalPeerAddress
 * returns the address in network order, the form IsListening takes. IsListening hands the text of
 * the socket tables to TableHasListener, which parses it line by line. Nothing is cached: each
 * call reads its source again, so an answer holds for that moment.
 */
#include "tools/ccctl/LocalServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fstream>
#include <ifaddrs.h>
#include <iterator>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>

namespace ccctl
{
namespace
{
constexpr std::uint32_t kLoopbackNet = 127;
constexpr int kNetShift = 24;
// The state column of a listening socket in the kernel's tables.
constexpr std::string_view kListenState = "0A";
// Hex digits of an address in /proc/net/tcp (one 32-bit word) and /proc/net/tcp6 (four).
constexpr std::size_t kWordDigits = 8;
constexpr std::size_t kIpv6Words = 4;
constexpr int kHex = 16;

const char* const kAvailableFile = "/proc/sys/net/ipv4/tcp_available_congestion_control";
const char* const kAllowedFile = "/proc/sys/net/ipv4/tcp_allowed_congestion_control";

// Reads up to the end of the stream instead of asking for a size first, as files under /proc
// report a size of 0. An empty file gives an empty string, not nullopt.
std::optional<std::string> ReadFile(const char* path)
{
    std::ifstream file(path);
    if (!file)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Splits at any white space, so the newline that ends a kernel list does not stick to the last
// name.
std::vector<std::string> Words(const std::string& text)
{
    std::istringstream in(text);
    return {std::istream_iterator<std::string>(in), {}};
}

// The limit of eight digits keeps value within 32 bits. "1F90" gives 8080. After a bad digit value
// holds the part read so far, so it counts only when the result is true.
bool ParseHex(std::string_view digits, std::uint32_t& value)
{
    if (digits.empty() || digits.size() > kWordDigits)
        return false;
    value = 0;
    for (char c : digits)
    {
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                             : -1;
        if (d < 0)
            return false;
        value = value * kHex + static_cast<std::uint32_t>(d);
    }
    return true;
}

// Whether the local address column ("ADDR:PORT", each word as the kernel holds it in memory)
// names port at address or at a wildcard address.
bool Matches(std::string_view column, bool ipv6, std::uint32_t address, std::uint16_t port)
{
    const auto colon = column.find(':');
    std::uint32_t portValue = 0;
    if (colon == std::string_view::npos || !ParseHex(column.substr(colon + 1), portValue) ||
        portValue != port)
        return false;
    const std::string_view hex = column.substr(0, colon);
    const std::size_t words = ipv6 ? kIpv6Words : 1;
    // The exact length keeps the substr calls below in range: 8 digits for IPv4, 32 for IPv6.
    if (hex.size() != words * kWordDigits)
        return false;
    std::uint32_t word[kIpv6Words] = {};
    for (std::size_t i = 0; i < words; ++i)
        if (!ParseHex(hex.substr(i * kWordDigits, kWordDigits), word[i]))
            return false;
    if (!ipv6)
        return word[0] == 0 || word[0] == address;
    const bool wildcard =
        std::all_of(std::begin(word), std::end(word), [](std::uint32_t w) { return w == 0; });
    // An IPv4 address mapped into IPv6: ::ffff:a.b.c.d.
    const bool mapped =
        word[0] == 0 && word[1] == 0 && word[2] == htonl(0xffff) && word[3] == address;
    return wildcard || mapped;
}
} // namespace

// An IPv6 peer gives nothing, by its family. Loopback is settled before the interfaces are listed,
// because any 127.x.y.z is local even if no interface carries it.
std::optional<std::uint32_t> LocalPeerAddress(int fd)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET)
        return std::nullopt;
    const std::uint32_t address = peer.sin_addr.s_addr;
    if (ntohl(address) >> kNetShift == kLoopbackNet)
        return address;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::nullopt;
    bool local = false;
    // An interface may have no address at all, hence the null test before the family is read.
    for (const ifaddrs* i = list; i != nullptr && !local; i = i->ifa_next)
        local = i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET &&
                reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == address;
    freeifaddrs(list);
    return local ? std::optional<std::uint32_t>(address) : std::nullopt;
}

bool TableHasListener(std::string_view table, bool ipv6, std::uint32_t address, std::uint16_t port)
{
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line); // the column names
    while (std::getline(lines, line))
    {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (fields >> slot >> local >> remote >> state && state == kListenState &&
            Matches(local, ipv6, address, port))
            return true;
    }
    return false;
}

// Both tables are searched, since an IPv6 socket that also takes IPv4 connections is listed in
// tcp6 alone. A table that cannot be read counts as having no listener.
bool IsListening(std::uint32_t address, std::uint16_t port)
{
    for (const bool ipv6 : {false, true})
    {
        const auto table = ReadFile(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
        if (table && TableHasListener(*table, ipv6, address, port))
            return true;
    }
    return false;
}

// The default passes whatever the lists hold, as it names no kernel algorithm.
bool KernelAlgorithms::Offers(const std::string& name) const
{
    return name == kDefaultAlgorithm ||
           std::find(available.begin(), available.end(), name) != available.end();
}

bool KernelAlgorithms::Allows(const std::string& name) const
{
    return name == kDefaultAlgorithm ||
           std::find(allowed.begin(), allowed.end(), name) != allowed.end();
}

std::optional<KernelAlgorithms> ReadKernelAlgorithms()
{
    const auto available = ReadFile(kAvailableFile);
    const auto allowed = ReadFile(kAllowedFile);
    // One list without the other is not returned, so a caller never takes an unreadable file for
    // an empty list.
    if (!available || !allowed)
        return std::nullopt;
    return KernelAlgorithms{Words(*available), Words(*allowed)};
}
} // namespace ccctl
