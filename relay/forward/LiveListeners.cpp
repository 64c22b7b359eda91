#include "relay/forward/LiveListeners.h"

#include "access/LocalAddress.h"
#include "base/CVelUnivHash.h"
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
