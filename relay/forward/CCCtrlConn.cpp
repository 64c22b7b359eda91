#include "relay/forward/CCCtrlConn.h"

#include "access/AccessPolicy.h"
#include "base/Format.h"
#include "errors/XTOOSockErr.h"
#include "io/ConsolePrint.h"
#include "io/LineRateLimit.h"
#include "net/CVelFdSockets.h"
#include "platform/WinsockErrors.h"
#include "relay/forward/CCCtrlServer.h"
#include "relay/forward/CloseWithMessage.h"
#include "relay/forward/ConnectReply.h"
#include "relay/forward/IsAlgorithmSupported.h"
#include "relay/forward/LiveListeners.h"
#include "relay/forward/PairLimit.h"
#include "relay/forward/RedirectHeader.h"
#include "relay/forward/RelayLock.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

namespace
{
// Thrown from the accepted side's set-up: only this connection is refused.
constexpr int kRefuseConnection = 1;

std::atomic<bool> g_bHalfClose{false};

// Prints the message of a refusal and hands the error back for throwing.
XTOOSockErr ReportRefusal(const char* pszPlace)
{
    XTOOSockErr error(pszPlace, nullptr, nullptr, -1);
    ConsolePrint("%s\n", error.GetText());
    return error;
}
} // namespace

void EnableHalfClose(bool bOn) noexcept
{
    g_bHalfClose.store(bOn, std::memory_order_relaxed);
}

bool HalfCloseEnabled() noexcept
{
    return g_bHalfClose.load(std::memory_order_relaxed);
}

CCCtrlConn::CCCtrlConn(CVelFdSockets* pSockets, CCCtrlServer* pServer)
    : CVelTcpSocket(pSockets), m_pServer(pServer), m_bAcceptRedirect(pServer->m_bAcceptRedirect),
      m_ccName(pServer->m_ccName), m_Trace(*this, TraceSide::Client)
{
    m_CloseTimer.Attach(pSockets);
    m_DrainTimer.Attach(pSockets);
    m_RefuseTimer.Attach(pSockets);
}

CCCtrlConn::CCCtrlConn(CVelFdSockets* pSockets, CCCtrlConn* a)
    : CVelTcpSocket(pSockets), m_pOtherSide(a), m_bAcceptRedirect(a->m_bAcceptRedirect),
      m_ccName(a->m_ccName), m_nDestIp(a->m_nDestIp), m_nDestPort(a->m_nDestPort),
      m_Trace(*this, TraceSide::Dest)
{
    m_CloseTimer.Attach(pSockets);
    m_DrainTimer.Attach(pSockets);
    m_RefuseTimer.Attach(pSockets);

    // Set before the connection starts, so that the handshake already runs with it.
    if (!IsAlgorithmSupported(m_ccName, Handle()))
        throw ReportRefusal("Error setting congestion control option in connecting socket");

    pSockets->Register(this);
    SetMask(WantAll, true);
    const bool bAllowed = Access().AllowsDestination(m_nDestIp);
    const bool bLoop = bAllowed && IsOwnListener(m_nDestIp, m_nDestPort);
    // Clients can ask for loops as fast as they connect: their lines come at most one
    // in a period.
    static LineRateLimit s_loopLines("CCCtrlConn: refused loops through the own listeners");
    m_bQuietRefusal = bLoop && !s_loopLines.Admit();
    if (!m_bQuietRefusal)
        ConsolePrint("%s: connecting to %I:%d\n", m_bAcceptRedirect ? "ar" : "cr", m_nDestIp,
                     static_cast<std::int32_t>(m_nDestPort));
    SetMask(StartConnecting, false);
    if (!bAllowed)
    {
        // Fails like a connect the system forbids, without a packet sent.
        m_nRefusal = platform::WSAEACCES;
        m_RefuseTimer.Start(CVelSocketTimer::AtOnce, CVelSocketTimer::WakeNever);
    }
    else if (bLoop)
    {
        // Fails like a refused connect, on this side's own thread, saying why.
        m_nRefusal = platform::WSAECONNREFUSED;
        m_bLoop = true;
        m_RefuseTimer.Start(CVelSocketTimer::AtOnce, CVelSocketTimer::WakeNever);
    }
    else
        Connect(m_nDestIp, m_nDestPort);

    RelayLockGuard lock(RelayLock());
    m_pServer = a->m_pServer;
    if (m_pServer != nullptr)
        m_pServer->m_Connections.Add(this, 1);
}

CCCtrlConn::~CCCtrlConn()
{
    if (m_bHoldsPairPlace)
        ReleasePairPlace();
    m_Stats.End(*this, m_ccName, m_nDestIp, m_nDestPort, m_nRecordBytes);
    {
        RelayLockGuard lock(RelayLock());
        if (m_pOtherSide != nullptr)
        {
            m_pOtherSide->m_pOtherSide = nullptr;
            m_pOtherSide->m_DrainTimer.Start(CVelSocketTimer::AtOnce, CVelSocketTimer::WakeNever);
        }
        if (m_pServer != nullptr)
        {
            m_pServer->m_Connections.Remove(this);
            m_pServer = nullptr;
        }
    }
    m_RefuseTimer.Stop();
    m_DrainTimer.Stop();
    m_CloseTimer.Stop();
    // This side knows which socket it is; the trace of its peer learns of its end from it.
    m_Trace.End(PeerTrace());
}

std::uint64_t CCCtrlConn::RelayQueued() const noexcept
{
    return static_cast<std::uint64_t>(std::max(m_nWriteLen, 0));
}

TracedSide::Relayed CCCtrlConn::RelayedBytes() const noexcept
{
    return {static_cast<std::uint64_t>(std::max<std::int64_t>(0, BytesSent() - m_nRecordBytes)),
            static_cast<std::uint64_t>(BytesReceived())};
}

PairTrace* CCCtrlConn::PeerTrace() const noexcept
{
    return m_pOtherSide != nullptr ? &m_pOtherSide->m_Trace : nullptr;
}

PairConnected CCCtrlConn::DescribeForTrace() const
{
    PairConnected pair;
    pair.algorithm = std::string(m_ccName.View());
    pair.bAcceptRedirect = m_bAcceptRedirect;
    pair.nDestIp = m_nDestIp;
    pair.nDestPort = m_nDestPort;
    if (m_pOtherSide != nullptr)
    {
        try
        {
            // Accepted on the listener's port.
            m_pOtherSide->GetAddresses(nullptr, &pair.nListenPort, &pair.nClientIp,
                                       &pair.nClientPort);
        }
        catch (...)
        {
            // A client already gone shows as 0.0.0.0:0.
        }
    }
    if (pair.nListenPort == 0)
    {
        RelayLockGuard lock(RelayLock());
        if (m_pServer != nullptr)
            pair.nListenPort = m_pServer->Port();
    }
    return pair;
}

CVelString CCCtrlConn::GetName()
{
    return m_sName;
}

std::int32_t CCCtrlConn::Notify_Accepted(std::uint32_t uIp, std::uint16_t uPort)
{
    if (!m_bAcceptRedirect && !m_bHoldsPairPlace)
    {
        // Beyond "-maxpairs"; the empty send buffer of a new connection takes the short
        // reply at once.
        const CVelString text = Format(
            "Refused: the limit of relayed pairs at once (-maxpairs %d) is reached", PairLimit());
        Send(m_WriteBuf,
             ConnectReply::EncodeFailure(m_WriteBuf, platform::WSAECONNREFUSED, text.View()));
        throw kRefuseConnection;
    }
    ConsolePrint("CCCtrlConn::Notify_Accepted()\n");
    m_bActive = true;
    if (!m_bAcceptRedirect)
    {
        // Both directions of the pair run the algorithm; when it cannot be set, the
        // connecting side refuses the connection once the header is complete.
        IsAlgorithmSupported(m_ccName, Handle());
        return WantAll;
    }
    if (m_pOtherSide == nullptr)
        throw kRefuseConnection;
    // Inherited from the listening socket; set again so that it is checked here.
    if (!IsAlgorithmSupported(m_ccName, Handle()))
    {
        ReportRefusal("Error setting congestion control option in accepted socket");
        throw kRefuseConnection;
    }
    if (!AddressRecordEnabled())
        return WantAll;
    // The peer is the address that accept reported; only the local one needs asking.
    RedirectHeader header;
    header.nPeerAddress = uIp;
    header.nPeerPort = uPort;
    GetAddresses(&header.nTargetAddress, &header.nTargetPort, nullptr, nullptr);
    m_pOtherSide->m_nHead = 0;
    header.Encode(m_pOtherSide->m_WriteBuf);
    m_pOtherSide->m_nWriteLen = RedirectHeader::kSize;
    m_pOtherSide->m_nRecordBytes = RedirectHeader::kSize;
    if (m_pOtherSide->m_bActive)
        m_pOtherSide->ChangeMask(StartWriting);
    return WantAll;
}

std::int32_t CCCtrlConn::Notify_Connected(std::uint32_t, std::uint16_t, const char*)
{
    m_bActive = true;
    ConsolePrint("CCCtrlConn::Notify_Connected()\n");
    m_Stats.Connected(m_pOtherSide);
    if (FlowTraceOn())
        m_Trace.Open(DescribeForTrace());
    if (!m_bAcceptRedirect && m_pOtherSide != nullptr)
    {
        m_pOtherSide->m_nHead = 0;
        m_pOtherSide->m_nWriteLen = ConnectReply::EncodeSuccess(m_pOtherSide->m_WriteBuf);
        m_pOtherSide->SendNowOrWantWrite();
    }
    return WantAll;
}

std::int32_t CCCtrlConn::Notify_Read()
{
    if (WaitsForDestination())
    {
        // The client's bytes stay unread until the destination answers; only a client
        // that leaves is looked for, so that nobody's connect holds the pair's thread
        // until the system gives it up. With half-close its end may only be a half-close,
        // read once the destination is connected.
        char cPeek;
        const std::int32_t r = platform::recv(Handle(), &cPeek, 1, MSG_PEEK);
        if (r == 0 && !HalfCloseEnabled())
            CloseWithMessage(this, "Client left before the destination answered");
        return r >= 0 ? StopReading : StartReading;
    }
    if (m_bPeerEnded)
        return StopReading;
    const bool bHeader = InHeaderMode();
    std::int32_t room = 0;
    if (bHeader)
        room = RedirectHeader::kSize - m_nHeaderLen;
    else if (m_pOtherSide != nullptr)
        room = BufferSize - m_pOtherSide->m_nWriteLen;
    if (room <= 0)
        return StopReading;

    // Bytes go straight to where they are wanted; no copy through a read buffer.
    unsigned char* target = m_Header + m_nHeaderLen;
    if (!bHeader)
    {
        CCCtrlConn* pOther = m_pOtherSide;
        const std::int32_t tail = BufferSize - pOther->m_nHead - pOther->m_nWriteLen;
        // Unsent bytes move to the front only when the room behind them has become small.
        if (tail <= 0 || tail < room / 2)
        {
            std::memmove(pOther->m_WriteBuf, pOther->m_WriteBuf + pOther->m_nHead,
                         static_cast<std::size_t>(pOther->m_nWriteLen));
            pOther->m_nHead = 0;
        }
        else
            room = tail;
        target = pOther->m_WriteBuf + pOther->m_nHead + pOther->m_nWriteLen;
    }
    const std::int32_t n = Recv(target, room);
    if (n < 0)
    {
        if (!bHeader && HalfCloseEnabled())
            return OnPeerEnded();
        CloseAtPeerEnd();
    }

    if (bHeader)
    {
        m_nHeaderLen += n;
        if (m_nHeaderLen < RedirectHeader::kSize)
            return StartReading;
        const RedirectHeader header = RedirectHeader::Decode(m_Header);
        m_nDestIp = header.nTargetAddress;
        m_nDestPort = header.nTargetPort;
        if (m_nDestIp == 0 && m_nDestPort == 0)
            CloseWithMessage(this, "Bad connect to param in ConnectTo redirect (0.0.0.0:0)");
        if (LeftBeforeConnecting())
            CloseWithMessage(this, "Client left before the destination answered");
        try
        {
            m_pOtherSide = new CCCtrlConn(Sockets(), this);
        }
        catch (...)
        {
            CloseWithMessage(this, "new CCCtrlConn - throws error in ConnectTo redirect");
        }
        // Reading goes on only to see the client leave (above).
        return StartReading;
    }

    CCCtrlConn* pOther = m_pOtherSide;
    pOther->m_nWriteLen += n;
    pOther->SendNowOrWantWrite();
    return pOther->m_nWriteLen >= BufferSize ? StopReading : StartReading;
}

std::int32_t CCCtrlConn::OnPeerEnded()
{
    m_bPeerEnded = true;
    ConsolePrint("Half close: end of stream passed on\n");
    m_pOtherSide->m_bShutdownDue = true;
    m_pOtherSide->ShutdownWhenSent();
    if (BothEnded() && m_nWriteLen == 0)
        CloseAtPeerEnd();
    return StopReading;
}

void CCCtrlConn::ShutdownWhenSent()
{
    if (!m_bShutdownDue || m_nWriteLen > 0 || !m_bActive)
        return;
    m_bShutdownDue = false;
    platform::shutdown(Handle(), platform::SD_SEND);
}

bool CCCtrlConn::BothEnded() const noexcept
{
    return m_bPeerEnded && m_pOtherSide != nullptr && m_pOtherSide->m_bPeerEnded;
}

void CCCtrlConn::CloseAtPeerEnd()
{
    m_Trace.NoteEnd(PairTrace::SideEnd::PeerClosed);
    CloseWithMessage(this, "Close");
}

bool CCCtrlConn::LeftBeforeConnecting() const noexcept
{
    if (PairLimit() == 0 || HalfCloseEnabled())
        return false;
    char cPeek;
    const std::int32_t r = platform::recv(Handle(), &cPeek, 1, MSG_PEEK);
    return r == 0 || (r < 0 && platform::WSAGetLastError() != platform::WSAEWOULDBLOCK);
}

void CCCtrlConn::SendNowOrWantWrite()
{
    if (m_nWriteLen <= 0 || !m_bActive)
        return;
    // Handing the bytes on in this pass saves a wait and two selections per relayed
    // chunk; what the socket cannot take waits for Notify_Write.
    if (CanSendNow())
        SendBuffered();
    if (m_nWriteLen > 0)
        ChangeMask(StartWriting);
}

bool CCCtrlConn::CanSendNow() const noexcept
{
    return IsRegistered() && (m_nMask & (Connecting | Disabled)) == 0 && (m_nReady & Writable) != 0;
}

void CCCtrlConn::SendBuffered()
{
    const std::int32_t n = Send(m_WriteBuf + m_nHead, m_nWriteLen);
    if (n <= 0)
        return;
    m_nWriteLen -= n;
    m_nHead = m_nWriteLen > 0 ? m_nHead + n : 0;
}

std::int32_t CCCtrlConn::Notify_Write()
{
    SendBuffered();
    if (InHeaderMode())
        return m_nWriteLen > 0 ? StartWriting : StopWriting;
    if (m_pOtherSide != nullptr && m_nWriteLen < BufferSize && m_pOtherSide->m_bActive)
        m_pOtherSide->ChangeMask(StartReading);
    if (m_nWriteLen == 0 && m_pOtherSide == nullptr)
        CloseWithMessage(this, "Close by all data are sent");
    if (m_nWriteLen == 0)
    {
        ShutdownWhenSent();
        if (BothEnded())
            CloseAtPeerEnd();
    }
    return m_nWriteLen > 0 ? StartWriting : StopWriting;
}

std::int32_t CCCtrlConn::Notify_Error()
{
    XTOOSockErr error("CCCtrlConn::Notify_Error():", this, nullptr, -1);
    const CVelString loop =
        m_bLoop ? Format("Refused: %I:%d is one of this server's own ports, a relay there "
                         "would loop back into the server",
                         m_nDestIp, static_cast<std::int32_t>(m_nDestPort))
                : CVelString();
    const char* pszText = m_bLoop ? loop.CStr() : error.GetText();
    if (!m_bQuietRefusal)
    {
        ConsolePrint("CCCtrlConn::Notify_Error()\n");
        ConsolePrint("%s\n", pszText);
    }
    if (!m_bAcceptRedirect && !m_bActive && m_pOtherSide != nullptr)
    {
        std::uint32_t code = static_cast<std::uint32_t>(error.GetCode());
        std::string_view text = pszText != nullptr ? pszText : "";
        if (code == 0)
        {
            code = ConnectReply::kUnknownStatus;
            text = "unknown error in connect progress";
        }
        m_pOtherSide->m_nHead = 0;
        m_pOtherSide->m_nWriteLen =
            ConnectReply::EncodeFailure(m_pOtherSide->m_WriteBuf, code, text);
        if (m_pOtherSide->m_bActive)
            m_pOtherSide->ChangeMask(StartWriting);
    }
    throw error;
}

void CCCtrlConn::OnTimer(std::int32_t nId)
{
    switch (nId)
    {
    case CloseTimerId:
        m_Trace.NoteEnd(PairTrace::SideEnd::ListenerClosed);
        CloseWithMessage(this, "OnTimer(0)");
    case DrainTimerId:
        if (m_nWriteLen < 1)
            // The message keeps the field's old name: logs are read by it.
            CloseWithMessage(this, "OnTimer(1) && wlen == 0");
        // Still sending: look again in a second.
        m_DrainTimer.Start(DrainRecheck, CVelSocketTimer::WakeNever);
        break;
    case RefuseTimerId:
        if (m_nRefusal != 0)
        {
            m_RefuseTimer.Stop();
            platform::WSASetLastError(m_nRefusal);
            Notify_Error();
        }
        break;
    default:
        break;
    }
}
