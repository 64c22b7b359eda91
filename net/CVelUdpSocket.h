#pragma once
#include "net/CVelSocket.h"

// A non-blocking IPv4 datagram socket.
class CVelUdpSocket : public CVelSocket
{
public:
    // Makes the socket; does not register it.
    explicit CVelUdpSocket(CVelFdSockets* pSockets);
};
