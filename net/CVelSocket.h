#pragma once
#include <cstdint>

#include "base/CVelString.h"
#include "errors/CVelSockErrNotify.h"
#include "net/CVelFdSocket.h"
#include "platform/Sockets.h"

// A socket handle with readiness, last error and the notifications the
// registry calls on the socket's thread. Each notification answers with a mask
// change word. A socket is closed by deleting it, which any notification may do,
// to itself too.
class CVelSocket : public CVelFdSocket, public CVelSockErrNotify
{
public:
    // Readiness values.
    static constexpr std::int32_t Readable = 1;
    static constexpr std::int32_t Writable = 2;
    static constexpr std::int32_t ErrorPending = 4;

    // Makes an IPv4 socket (AF_INET) of the type and protocol; raises
    // "socket()" when the system refuses.
    CVelSocket(CVelFdSockets* pSockets, std::int32_t nType, std::int32_t nProtocol);
    // Takes over hAdopted instead when it is a handle (and says so in m_bAdopted).
    CVelSocket(CVelFdSockets* pSockets, platform::SOCKET hAdopted, std::int32_t nType,
               std::int32_t nProtocol);
    ~CVelSocket() override;

    virtual std::int32_t Notify_Read();
    virtual std::int32_t Notify_Write();
    // The error code is in WSAGetLastError.
    virtual std::int32_t Notify_Error();
    virtual void FlushMask();
    // Addresses and ports in host order.
    virtual std::int32_t Notify_Accepted(std::uint32_t uIp, std::uint16_t uPort);
    virtual std::int32_t Notify_Connected(std::uint32_t uIp, std::uint16_t uPort,
                                          const char* pszAddress);
    std::int32_t Notify_ErrorCreated() override;
    virtual std::int32_t Notify_Raise(const char* pszText);
    virtual CVelString GetName();

    // Fills the places given, in host order; false when none is given.
    bool GetAddresses(std::uint32_t* pLocalIp, std::uint16_t* pLocalPort, std::uint32_t* pPeerIp,
                      std::uint16_t* pPeerPort);

    // Throws XTOOSockErr with the socket's name as context and no socket.
    [[noreturn]] void RaiseError(const char* pszPlace);
    // Throws XTOOSockErr that owns this socket: it is deleted with the error.
    [[noreturn]] void RaiseSocketError(const char* pszPlace);

    platform::SOCKET Handle() const noexcept { return m_hSocket; }
    std::int32_t Ready() const noexcept { return m_nReady; }
    std::int32_t LastError() const noexcept { return m_nLastError; }

protected:
    friend class CVelFdSockets;
    friend class CVelUnivServer;

    platform::SOCKET m_hSocket = platform::INVALID_SOCKET;
    std::int32_t m_nReady = 0;
    std::int32_t m_nLastError = 0;
    std::int32_t m_nNetworkEvents = 0;
    // The handle is an accepted connection that a listener offered (CVelFdSockets::OfferHandle).
    bool m_bAdopted = false;
    CVelSocketLink m_SocketLink{this};

private:
    // What the registry leaves to the socket class after it consumed FD_CLOSE,
    // and after it dispatched Notify_Read; nothing here.
    virtual void OnPeerClosed() {}
    virtual void OnReadDispatched() {}
};
