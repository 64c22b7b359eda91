#include "net/CVelUnivServer.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/Format.h"
#include "errors/XTOOSockErr.h"
#include "net/CVelFdSockets.h"
#include "net/CVelSockThread.h"
#include "net/DeletionWatch.h"
#include "net/ResourceShortage.h"

namespace
{
std::atomic<std::uint32_t> g_uListenAddress{0};

// Failures that say the listening socket itself is broken.
bool IsListenerBroken(int nCode)
{
    return nCode == platform::WSAEBADF || nCode == platform::WSAENOTSOCK ||
           nCode == platform::WSAEINVAL || nCode == platform::WSAEOPNOTSUPP ||
           nCode == platform::WSAEFAULT;
}

// Whether pSocket is still one of the registry's sockets (it may have deleted
// itself); the pointer is only compared.
bool Holds(const CVelFdSockets* pSockets, const CVelSocket* pSocket)
{
    for (CVelSocket* p = pSockets->FirstSocket(); p != nullptr; p = pSockets->NextSocket(p))
    {
        if (p == pSocket)
            return true;
    }
    return false;
}
} // namespace

CVelUnivServer::CVelUnivServer(CVelFdSockets* pSockets, std::int32_t nPort, const char* pszName)
    : CVelTcpSocket(pSockets), m_sName(Format("%s on port %d", pszName, nPort))
{
    Listen(nPort);
}

CVelUnivServer::CVelUnivServer(CVelFdSockets* pSockets, std::int32_t nPort, const CVelString& sName,
                               int nBacklog)
    : CVelTcpSocket(pSockets), m_sName(Format("%S on port %d", sName, nPort))
{
    Listen(nPort, nBacklog);
}

CVelUnivServer::~CVelUnivServer() = default;

void CVelUnivServer::SetListenAddress(std::uint32_t uAddress) noexcept
{
    g_uListenAddress.store(uAddress, std::memory_order_relaxed);
}

bool CVelUnivServer::AdmitPeer(const sockaddr_in6&)
{
    return true;
}

void CVelUnivServer::Listen(std::int32_t nPort, int nBacklog)
{
    Bind(static_cast<std::uint16_t>(nPort & 0xFFFF),
         g_uListenAddress.load(std::memory_order_relaxed));
    if (platform::listen(m_hSocket, nBacklog) != 0)
        RaiseError("listen ()");
    m_PauseTimer.Attach(m_pSockets);
    m_pSockets->Register(this);
}

std::int32_t CVelUnivServer::Notify_Read()
{
    // Every waiting connection is taken before any is set up: the accept queue
    // is short, and setting up (a thread, an outgoing connect) is slow enough for
    // a burst of clients to overflow it, which costs each dropped client a
    // retransmitted SYN a second later.
    struct Waiting
    {
        platform::SOCKET hSocket;
        sockaddr_in6 peer;
    };
    std::array<Waiting, AcceptBurst> waiting;
    std::size_t nTaken = 0;
    int nError = 0;
    for (std::size_t nTries = 0; nTries < AcceptBurst; ++nTries)
    {
        Waiting& next = waiting[nTaken];
        next.peer = {};
        int nLength = sizeof(sockaddr_in);
        next.hSocket =
            platform::accept(m_hSocket, reinterpret_cast<sockaddr*>(&next.peer), &nLength);
        if (next.hSocket != platform::INVALID_SOCKET)
        {
            ++nTaken;
            continue;
        }
        nError = platform::WSAGetLastError();
        if (nError == platform::WSAEWOULDBLOCK || IsListenerBroken(nError) ||
            IsResourceShortage(nError))
            break;
        nError = 0; // a connection that failed before it was taken: only it is lost
    }
    if (m_bRegistered)
        m_nMask &= ~ReadReady;
    if (nTaken > 0)
        NoteShortageOver();
    for (std::size_t i = 0; i < nTaken; ++i)
    {
        DeletionWatch watch(m_pbDeleted);
        if (AdmitPeer(waiting[i].peer))
            Serve(waiting[i].hSocket, waiting[i].peer);
        else
            platform::closesocket(waiting[i].hSocket);
        if (watch.Deleted())
        {
            // A new connection's set-up took the listener with it: the rest
            // have nobody left to serve them.
            for (std::size_t j = i + 1; j < nTaken; ++j)
                platform::closesocket(waiting[j].hSocket);
            return 0;
        }
    }

    if (IsListenerBroken(nError))
    {
        platform::WSASetLastError(nError);
        RaiseError("accept()");
    }
    if (IsResourceShortage(nError))
    {
        NoteShortage("accept()", nError);
        // The connection stays queued and would be signalled again at once:
        // stop accepting for a moment instead of spinning.
        m_PauseTimer.Attach(m_pSockets);
        m_PauseTimer.Start(AcceptPause, CVelSocketTimer::WakeNever);
        return StopReading;
    }
    return 0;
}

void CVelUnivServer::Serve(platform::SOCKET hAccepted, const sockaddr_in6& peer)
{
    CVelSockThread* pChild = nullptr;
    CVelSocket* pSocket = nullptr;
    bool bFailed = false;
    try
    {
        pChild = m_pSockets->Thread()->CreateChild();
        if (pChild != nullptr)
        {
            pChild->Sockets()->OfferHandle(hAccepted);
            pSocket = CreateConnection(pChild->Sockets());
        }
    }
    catch (...)
    {
        bFailed = true;
    }
    // A socket that took the handle but is not the connection has closed it, or
    // will: it is no longer ours to close.
    if (pChild != nullptr && pChild->Sockets()->TakeOfferedHandle() == platform::INVALID_SOCKET &&
        (bFailed || pSocket == nullptr || !pSocket->m_bAdopted))
        hAccepted = platform::INVALID_SOCKET;
    // Cleaned up only here, after a caught error (which may own one of the
    // child's sockets) has been destroyed.
    if (bFailed || pChild == nullptr || pSocket == nullptr)
    {
        if (hAccepted != platform::INVALID_SOCKET)
            platform::closesocket(hAccepted);
        delete pChild;
        return;
    }

    bFailed = false;
    try
    {
        Install(pChild, pSocket, hAccepted, peer);
        pChild = nullptr; // running: it belongs to its OS thread now
    }
    catch (...)
    {
        bFailed = true;
    }
    if (bFailed)
    {
        if (hAccepted != platform::INVALID_SOCKET)
            platform::closesocket(hAccepted);
        delete pChild;
    }
}

void CVelUnivServer::Install(CVelSockThread* pChild, CVelSocket* pSocket,
                             platform::SOCKET& hAccepted, const sockaddr_in6& peer)
{
    CVelFdSockets* pChildSockets = pChild->Sockets();
    pChildSockets->Unregister(pSocket);
    pSocket->SetMask(StopAll, false);
    if (pSocket->m_hSocket != platform::INVALID_SOCKET && pSocket->m_hSocket != hAccepted)
        platform::closesocket(pSocket->m_hSocket);
    pSocket->m_hSocket = hAccepted;
    hAccepted = platform::INVALID_SOCKET;
    pSocket->m_nSelectedMask = -1;
    pChildSockets->Register(pSocket);
    pSocket->Stamp(StampConnected);

    const auto& peer4 = reinterpret_cast<const sockaddr_in&>(peer);
    const std::int32_t nChange =
        pSocket->Notify_Accepted(ntohl(peer4.sin_addr.s_addr), ntohs(peer4.sin_port));
    if (Holds(pChildSockets, pSocket))
        pSocket->SetMask(nChange, false);

    if (!pChild->StartThread())
        throw XTOOSockErr("Can't create thread", nullptr, nullptr, -1);
}

std::int32_t CVelUnivServer::Notify_Error()
{
    RaiseSocketError("Some error in listened socket...\n");
}

CVelString CVelUnivServer::GetName()
{
    return m_sName;
}

void CVelUnivServer::OnTimer(std::int32_t nId)
{
    if (nId != PauseTimerId)
        return;
    m_PauseTimer.Disarm();
    ChangeMask(StartReading); // resume accepting
}
