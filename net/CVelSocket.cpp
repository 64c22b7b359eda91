/*
 * Owns one socket handle, from its creation or adoption to its closing, and supplies default
 * answers to the registry's notifications. Failures leave through two throwing paths: RaiseError
 * leaves the socket with its owner, while RaiseSocketError hands it to the error object. Both take
 * the code from WSAGetLastError, so a caller must keep that value intact up to the call.
 */
#include "net/CVelSocket.h"

#include <cstring>

#include "errors/XTOOSockErr.h"
#include "net/CVelFdSockets.h"
#include "net/ResourceShortage.h"

namespace
{
// The context text of a socket's errors: its name, or none when it has none.
const char* Context(const CVelString& sName)
{
    return sName.IsEmpty() ? nullptr : sName.CStr();
}
} // namespace

CVelSocket::CVelSocket(CVelFdSockets* pSockets, std::int32_t nType, std::int32_t nProtocol)
    : CVelSocket(pSockets, platform::INVALID_SOCKET, nType, nProtocol)
{
}

CVelSocket::CVelSocket(CVelFdSockets* pSockets, platform::SOCKET hAdopted, std::int32_t nType,
                       std::int32_t nProtocol)
    : CVelFdSocket(pSockets), m_hSocket(hAdopted), m_bAdopted(hAdopted != platform::INVALID_SOCKET)
{
    if (m_bAdopted)
        return;
    m_hSocket = platform::socket(AF_INET, nType, nProtocol);
    if (m_hSocket == platform::INVALID_SOCKET)
    {
        const std::int32_t nCode = platform::WSAGetLastError();
        if (IsResourceShortage(nCode))
            NoteShortage("socket()", nCode);
        // NoteShortage may have changed the last error, and RaiseError reads it again, so the
        // saved code is put back.
        platform::WSASetLastError(nCode);
        RaiseError("socket()");
    }
}

CVelSocket::~CVelSocket()
{
    m_bStream = false;
    // Unregistering comes before closing: once closed, the handle value may be given to a new
    // socket while the registry still refers to it.
    if (m_pSockets != nullptr)
        m_pSockets->Unregister(this);
    if (m_hSocket != platform::INVALID_SOCKET)
        platform::closesocket(m_hSocket);
}

std::int32_t CVelSocket::Notify_Read()
{
    return StopReading;
}

std::int32_t CVelSocket::Notify_Write()
{
    return StopWriting;
}

std::int32_t CVelSocket::Notify_Error()
{
    // This default does not return; a class that wants to survive socket errors overrides it.
    RaiseSocketError("Some socket error occured");
}

void CVelSocket::FlushMask()
{
    SetMask(NoChange, false);
}

std::int32_t CVelSocket::Notify_Accepted(std::uint32_t, std::uint16_t)
{
    return NoChange;
}

std::int32_t CVelSocket::Notify_Connected(std::uint32_t, std::uint16_t, const char*)
{
    return WantAll;
}

std::int32_t CVelSocket::Notify_ErrorCreated()
{
    return 0;
}

std::int32_t CVelSocket::Notify_Raise(const char*)
{
    return 0;
}

CVelString CVelSocket::GetName()
{
    return CVelString();
}

bool CVelSocket::GetAddresses(std::uint32_t* pLocalIp, std::uint16_t* pLocalPort,
                              std::uint32_t* pPeerIp, std::uint16_t* pPeerPort)
{
    if (pLocalIp == nullptr && pLocalPort == nullptr && pPeerIp == nullptr && pPeerPort == nullptr)
        return false;
    // One end's address into the places given, raising pszPlace when the call fails.
    const auto fill =
        [this](auto call, const char* pszPlace, std::uint32_t* pIp, std::uint16_t* pPort)
    {
        // An end nobody asked for is skipped, so asking a listening socket for its local port does
        // not fail in getpeername for lack of a peer.
        if (pIp == nullptr && pPort == nullptr)
            return;
        sockaddr_in addr{};
        int nLength = sizeof(addr);
        if (call(m_hSocket, reinterpret_cast<sockaddr*>(&addr), &nLength) != 0)
            RaiseError(pszPlace);
        if (pIp != nullptr)
            *pIp = ntohl(addr.sin_addr.s_addr);
        if (pPort != nullptr)
            *pPort = ntohs(addr.sin_port);
    };
    fill(platform::getsockname, "getsockname()", pLocalIp, pLocalPort);
    fill(platform::getpeername, "getpeername()", pPeerIp, pPeerPort);
    return true;
}

void CVelSocket::RaiseError(const char* pszPlace)
{
    // Read first, because GetName is virtual and an override may make calls that change the last
    // error.
    const std::int32_t nCode = platform::WSAGetLastError();
    const CVelString sName = GetName();
    throw XTOOSockErr(pszPlace, nullptr, Context(sName), nCode);
}

void CVelSocket::RaiseSocketError(const char* pszPlace)
{
    const std::int32_t nCode = platform::WSAGetLastError();
    Notify_Raise(pszPlace);
    const CVelString sName = GetName();
    // Passing this gives the socket to the error, so callers must not touch it afterwards.
    // Constructors use RaiseError instead, since an unfinished object is destroyed by the language
    // itself.
    throw XTOOSockErr(pszPlace, this, Context(sName), nCode);
}
