#include "relay/forward/LiveListeners.h"

#include "base/CVelUnivHash.h"
#include "platform/Sockets.h"
#include "relay/forward/RelayLock.h"

namespace
{
using PortCounts = CVelUnivHash<std::int32_t, std::int32_t>;

PortCounts& Ports()
{
    static PortCounts s_ports(15);
    return s_ports;
}
} // namespace

bool IsLocalAddress(std::uint32_t nAddress)
{
    const platform::SOCKET s = platform::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == platform::INVALID_SOCKET)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(nAddress);
    address.sin_port = 0;
    const bool bLocal =
        platform::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ||
        platform::WSAGetLastError() != platform::WSAEADDRNOTAVAIL;
    platform::closesocket(s);
    return bLocal;
}

void AddLiveListenerPort(std::uint16_t nPort)
{
    RelayLockGuard lock(RelayLock());
    if (std::int32_t* pCount = Ports().LookupPtr(nPort))
        ++*pCount;
    else
        Ports().Add(nPort, 1);
}

void RemoveLiveListenerPort(std::uint16_t nPort)
{
    RelayLockGuard lock(RelayLock());
    std::int32_t* pCount = Ports().LookupPtr(nPort);
    if (pCount != nullptr && --*pCount <= 0)
        Ports().Remove(nPort);
}

bool IsOwnListener(std::uint32_t nAddress, std::uint16_t nPort)
{
    {
        RelayLockGuard lock(RelayLock());
        if (Ports().Lookup(nPort) != HashDone)
            return false;
    }
    return IsLocalAddress(nAddress);
}
