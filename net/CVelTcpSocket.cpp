#include "net/CVelTcpSocket.h"

#include <cstring>

#include "base/Format.h"
#include "net/CVelFdSockets.h"
#include "net/DeletionWatch.h"

CVelTcpSocket::CVelTcpSocket(CVelFdSockets* pSockets)
    : CVelSocket(pSockets,
                 pSockets != nullptr ? pSockets->TakeOfferedHandle() : platform::INVALID_SOCKET,
                 SOCK_STREAM, IPPROTO_TCP)
{
    m_bStream = true;
    // An accepted connection inherits keep-alive from its listener, which is one of these.
    if (m_bAdopted)
        return;
    const int nOn = 1;
    // If this throws, the finished base class is still destroyed, and that closes the handle.
    if (platform::setsockopt(m_hSocket, SOL_SOCKET, SO_KEEPALIVE, &nOn, sizeof(nOn)) != 0)
        RaiseError("setsockopt ()");
}

CVelTcpSocket::~CVelTcpSocket()
{
    // Tells a caller further up the stack that the object is gone before it touches it again.
    if (m_pbDeleted != nullptr)
        *m_pbDeleted = true;
    m_CloseTimer.Stop();
    m_bStream = false;
}

std::int32_t CVelTcpSocket::Send(const void* pBytes, std::int32_t nLength)
{
    if (nLength <= 0)
        return 0;
    std::int32_t r = platform::send(m_hSocket, pBytes, nLength, 0);
    if (r < 0)
    {
        if (platform::WSAGetLastError() != platform::WSAEWOULDBLOCK)
            RaiseSocketError("send()");
        m_nReady &= ~Writable;
        r = 0;
    }
    else
    {
        // A short count means the system took no more for now: of 1000 bytes with 400 taken,
        // Writable is cleared, 400 is returned and the caller keeps the other 600.
        if (r < nLength)
            m_nReady &= ~Writable;
        Stamp(StampSent);
        m_nBytesSent += r;
        if (r == 0)
            return 0;
    }
    if ((m_nReady & (Readable | ErrorPending)) == 0)
        m_nMask &= ~WriteReady;
    return r;
}

std::int32_t CVelTcpSocket::Recv(void* pBuffer, std::int32_t nSize)
{
    if (nSize <= 0)
        return 0;
    const std::int32_t r = platform::recv(m_hSocket, pBuffer, nSize, 0);
    // Another FD_READ comes while data remains.
    m_nReady &= ~Readable;
    if (r < 0)
    {
        if (platform::WSAGetLastError() == platform::WSAEWOULDBLOCK)
            return 0;
        RaiseSocketError("recv()");
    }
    // The system's 0 means the end of the stream; it becomes -1 because 0 already says that
    // nothing waits.
    if (r == 0)
        return -1;
    Stamp(StampReceived);
    m_nBytesReceived += r;
    m_nMask &= ~ReadReady;
    return r;
}

std::int32_t CVelTcpSocket::Connect(std::uint32_t uIp, std::uint16_t uPort)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uPort);
    addr.sin_addr.s_addr = htonl(uIp);
    m_Address = addr;
    // Set before the call, so the mask is in place however soon the connection completes.
    SetMask(Connecting, false);
    if (platform::connect(m_hSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0)
        return ConnectedAtOnce;
    const int nError = platform::WSAGetLastError();
    if (nError == platform::WSAEWOULDBLOCK || nError == platform::WSAEALREADY)
        return ConnectInProgress;
    const CVelString sPlace = Format("connect (%I, %d)", uIp, static_cast<std::int32_t>(uPort));
    // Building the text may have changed the last error, which RaiseError reads.
    platform::WSASetLastError(nError);
    RaiseError(sPlace.CStr());
}

void CVelTcpSocket::Bind(std::uint16_t uPort, std::uint32_t uAddress)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uPort);
    addr.sin_addr.s_addr = htonl(uAddress);
    m_Address = addr;
    const int nOn = 1;
    platform::setsockopt(m_hSocket, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
    if (platform::bind(m_hSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
        RaiseError("bind ()");
    int nLength = sizeof(m_Address);
    // Replaces the requested address with the actual one, so after a bind to port 0 Address()
    // holds the port the system chose.
    if (platform::getsockname(m_hSocket, reinterpret_cast<sockaddr*>(&m_Address), &nLength) != 0)
        RaiseError("getsockname()");
    m_bBound = true;
}

void CVelTcpSocket::CCloseTimer::OnTimer()
{
    CVelTcpSocket* pOwner = m_pOwner;
    if (pOwner == nullptr)
    {
        Stop();
        return;
    }
    // The first look comes at once; later ones every 2 ms, a disabled owner's too: a
    // timer due within microseconds is served without a sleep, so ticking at 2 us
    // would keep the thread busy.
    if (Period() == FirstLook)
        Start(PollPeriod, WakeNever);
    if (pOwner->IsRegistered() && (pOwner->m_nMask & Disabled) != 0)
        return;
    char cPeek;
    const std::int32_t r = platform::recv(pOwner->m_hSocket, &cPeek, 1, MSG_PEEK);
    const int nError = r < 0 ? platform::WSAGetLastError() : 0;
    if (r >= 0)
    {
        if (!pOwner->IsRegistered() || (pOwner->m_nMask & WantRead) == 0)
        {
            if (r == 0 && Period() != EndedPollPeriod)
                Start(EndedPollPeriod, WakeNever);
            return;
        }
        DeletionWatch watch(pOwner->m_pbDeleted);
        const std::int32_t nChange = pOwner->Notify_Read();
        if (!watch.Deleted())
            pOwner->ChangeMask(nChange);
    }
    else if (nError != platform::WSAEWOULDBLOCK)
    {
        Disarm();
        DeletionWatch watch(pOwner->m_pbDeleted);
        platform::WSASetLastError(nError);
        const std::int32_t nChange = pOwner->Notify_Error();
        if (!watch.Deleted())
            pOwner->ChangeMask(nChange);
    }
}

void CVelTcpSocket::OnPeerClosed()
{
    m_CloseTimer.m_pOwner = this;
    m_CloseTimer.Attach(m_pSockets);
    m_CloseTimer.Start(CCloseTimer::FirstLook, CVelSocketTimer::WakeNever);
}

void CVelTcpSocket::OnReadDispatched()
{
    // Shortens just a longer period: 10000 goes back to 2000, while a first look still pending at
    // 2 is left alone and not delayed.
    if (m_CloseTimer.Registry() != nullptr && m_CloseTimer.IsArmed() &&
        m_CloseTimer.Period() > CCloseTimer::PollPeriod)
        m_CloseTimer.Start(CCloseTimer::PollPeriod, CVelSocketTimer::WakeNever);
}
