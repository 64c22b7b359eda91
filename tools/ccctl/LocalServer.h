#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ccctl
{
// What ccctl can find out about a server on this host without talking to it: a second
// control connection would itself take the server over.

// The IPv4 address (network order) of fd's peer when it is an address of this host (loopback
// or an interface's), else nothing.
std::optional<std::uint32_t> LocalPeerAddress(int fd);

// True when a TCP socket listens on port at address (network order) or at a wildcard address,
// according to the kernel's socket tables (/proc/net/tcp and /proc/net/tcp6).
bool IsListening(std::uint32_t address, std::uint16_t port);
// The same for one table's text; ipv6 selects the layout of /proc/net/tcp6.
bool TableHasListener(std::string_view table, bool ipv6, std::uint32_t address, std::uint16_t port);

// The congestion-control algorithms of this host's kernel.
struct KernelAlgorithms
{
    std::vector<std::string> available; // tcp_available_congestion_control
    std::vector<std::string> allowed;   // tcp_allowed_congestion_control: usable without
                                        // CAP_NET_ADMIN

    bool Offers(const std::string& name) const;
    bool Allows(const std::string& name) const;
};
// Nothing when the kernel's lists cannot be read.
std::optional<KernelAlgorithms> ReadKernelAlgorithms();

// "default" is not a kernel algorithm: it leaves a socket with the kernel's default.
inline constexpr const char* kDefaultAlgorithm = "default";
} // namespace ccctl
