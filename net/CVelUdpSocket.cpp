/*
 * Passes the datagram type and UDP protocol to CVelSocket's constructor.
 */
#include "net/CVelUdpSocket.h"

CVelUdpSocket::CVelUdpSocket(CVelFdSockets* pSockets)
    : CVelSocket(pSockets, SOCK_DGRAM, IPPROTO_UDP)
{
}
