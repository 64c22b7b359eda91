/*
 * Echoes bytes over TCP for the socket tests, with one fixed buffer per connection. Notify_Read
 * appends to the buffer and asks for writing; Notify_Write sends from its front and asks for
 * reading again once there is room. The server's part is to create such a connection object on
 * request.
 */
#pragma once
#include <cstring>

#include "net/CVelTcpSocket.h"
#include "net/CVelUnivServer.h"

// An echo connection: sends back what it receives, holding at most 64 KiB, and
// closes once the peer has ended and everything has been sent back.
class CEchoConnection : public CVelTcpSocket
{
public:
    using CVelTcpSocket::CVelTcpSocket;

    std::int32_t Notify_Read() override
    {
        if (m_nLength == static_cast<std::int32_t>(sizeof(m_abBuffer)))
            return CVelFdSocket::StopReading; // full: reading resumes once some is sent
        const std::int32_t n =
            Recv(m_abBuffer + m_nLength, static_cast<std::int32_t>(sizeof(m_abBuffer)) - m_nLength);
        if (n < 0)
        {
            // Bytes still waiting must go out first, so the end is only noted here and
            // Notify_Write finishes the connection.
            m_bEnded = true;
            if (m_nLength == 0)
                RaiseSocketError("peer ended");
            return CVelFdSocket::StopReading;
        }
        m_nLength += n;
        return m_nLength > 0 ? WantWrite : 0;
    }

    std::int32_t Notify_Write() override
    {
        if (m_nLength == 0)
            return CVelFdSocket::StopWriting;
        const std::int32_t n = Send(m_abBuffer, m_nLength);
        m_nLength -= n;
        if (m_nLength > 0)
        {
            // The unsent rest moves to the front: with 1000 bytes held and 300 sent, 700 move
            // down. The ranges may overlap, hence memmove.
            std::memmove(m_abBuffer, m_abBuffer + n, static_cast<std::size_t>(m_nLength));
            return WantWrite | (m_bEnded ? 0 : WantRead);
        }
        if (m_bEnded)
            RaiseSocketError("echoed all");
        return 0x200 | WantRead;
    }

private:
    char m_abBuffer[65536];
    // Bytes waiting to be sent, from the start of the buffer; between 0 and 65536.
    std::int32_t m_nLength = 0;
    bool m_bEnded = false;
};

class CEchoServer : public CVelUnivServer
{
public:
    CEchoServer(CVelFdSockets* pSockets, std::int32_t nPort)
        : CVelUnivServer(pSockets, nPort, "Echo")
    {
    }
    CVelSocket* CreateConnection(CVelFdSockets* pSockets) override
    {
        return new CEchoConnection(pSockets);
    }
    std::uint16_t Port() const { return ntohs(Address().sin_port); }
};
