#include "access/LocalAddress.h"

#include "platform/Sockets.h"
#include "platform/WinsockErrors.h"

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
