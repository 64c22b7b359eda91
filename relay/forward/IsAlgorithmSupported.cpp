#include "relay/forward/IsAlgorithmSupported.h"

#include "platform/WinsockErrors.h"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string_view>

namespace
{
// The kernel keeps at most 15 bytes of a name and stops at a zero byte, so a longer
// name or one with a zero byte would silently select another algorithm.
constexpr std::size_t kMaxNameBytes = 15;
} // namespace

bool IsAlgorithmSupported(const CVelString& sName, platform::SOCKET hSocket)
{
    const std::string_view name = sName.View();
    if (name == "default")
        return true;
    if (name.empty() || name.size() > kMaxNameBytes || name.find('\0') != std::string_view::npos)
    {
        platform::WSASetLastError(platform::WSAEINVAL);
        return false;
    }
    return platform::setsockopt(hSocket, IPPROTO_TCP, TCP_CONGESTION, name.data(),
                                static_cast<int>(name.size())) == 0;
}
