#pragma once
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class LineRateLimit;

// An IPv4 network: address and prefix length, host order.
struct Cidr
{
    std::uint32_t nNetwork = 0;
    std::uint32_t nMask = 0;

    bool Contains(std::uint32_t nAddress) const noexcept { return (nAddress & nMask) == nNetwork; }
    // "A.B.C.D/N", or "A.B.C.D" for one host; host bits beyond the prefix are cleared,
    // and *pHostBits tells whether there were any.
    static std::optional<Cidr> Parse(std::string_view text, bool* pHostBits = nullptr) noexcept;
};

// Who may use the relay, from "-bind", "-allow" and "-allowdest" after the port. Without
// them everybody may, as before: every address listens, every client and destination is
// served.
struct AccessPolicy
{
    // The one address the control port and the relay listeners listen on; 0 for all.
    std::uint32_t nBindAddress = 0;
    // Clients (control and relayed) that are served; empty for all.
    std::vector<Cidr> allowedClients;
    // Destinations that may be connected to; empty for all.
    std::vector<Cidr> allowedDestinations;

    bool AllowsClient(std::uint32_t nAddress) const noexcept;
    bool AllowsDestination(std::uint32_t nAddress) const noexcept;
};

// What the command line's access switches give.
struct AccessOptions
{
    AccessPolicy policy;
    // The message for the first value that cannot be taken (the rest is not read then): it
    // names the switch, the value and what is wanted. Empty when all could.
    std::string error;
    // Values taken otherwise than written, one line each.
    std::vector<std::string> warnings;
};
// Takes one "-bind", "-allow" or "-allowdest" of the command line, in its order; pszValue is
// null when the switch is the last argument. "-bind" takes no broadcast or multicast
// address; networks with host bits set are taken without them, with a warning.
void ReadAccessSwitch(AccessOptions& options, std::string_view name, const char* pszValue);

// Whether a client connection from peer is served; one outside "-allow", or not IPv4, is
// not, and "PSZWHO ADDRESS:PORT refused: outside -allow" is printed for it, as far as
// lines lets it (outsiders can send many).
bool AdmitClient(const sockaddr_in6& peer, const char* pszWho, LineRateLimit& lines);

// The policy of this run. Set once at start-up, before any socket thread runs.
void SetAccessPolicy(AccessPolicy policy);
const AccessPolicy& Access() noexcept;
