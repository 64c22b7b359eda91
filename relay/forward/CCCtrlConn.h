#pragma once
#include "base/CVelString.h"
#include "net/CVelSockTimerT.h"
#include "net/CVelTcpSocket.h"
#include "relay/forward/RedirectHeader.h"
#include "relay/forward/RelayStatistics.h"
#include "trace/FlowTrace.h"

#include <cstdint>

class CCCtrlServer;

// One side of a relayed connection. The accepted side faces the client, the
// connecting side the destination; both live on one socket thread and move
// bytes into each other's write buffer, with flow control through its size.
// When one side ends, the other sends what it holds and then closes. With half-close
// (HalfCloseEnabled) a side whose peer ends its sending passes the end on instead, and the
// pair closes once both directions have ended.
class CCCtrlConn : public CVelTcpSocket, private TracedSide
{
public:
    // Timer ids: closing on the listener's request, draining after the other side went,
    // refusing a destination on this side's own thread.
    static constexpr std::int32_t CloseTimerId = 0;
    static constexpr std::int32_t DrainTimerId = 1;
    static constexpr std::int32_t RefuseTimerId = 2;
    // A draining side whose peer does not read looks again this often (microseconds).
    static constexpr std::int64_t DrainRecheck = 1000000;

    static constexpr std::int32_t BufferSize = 65536;

    // The accepted side, made by the listener for a new client.
    CCCtrlConn(CVelFdSockets* pSockets, CCCtrlServer* pServer);
    // The connecting side of the accepted side a: checks the algorithm and starts
    // connecting to a's destination. Throws when that cannot be done.
    CCCtrlConn(CVelFdSockets* pSockets, CCCtrlConn* a);
    ~CCCtrlConn() override;

    std::int32_t Notify_Read() override;
    std::int32_t Notify_Write() override;
    std::int32_t Notify_Error() override;
    std::int32_t Notify_Accepted(std::uint32_t uIp, std::uint16_t uPort) override;
    std::int32_t Notify_Connected(std::uint32_t uIp, std::uint16_t uPort,
                                  const char* pszAddress) override;
    CVelString GetName() override;
    void OnTimer(std::int32_t nId);

private:
    friend class CCCtrlServer;

    // What the trace sees of this side.
    platform::SOCKET TracedHandle() const noexcept override { return Handle(); }
    std::uint64_t RelayQueued() const noexcept override;
    Relayed RelayedBytes() const noexcept override;
    CVelFdSockets* TimerQueue() const noexcept override { return Sockets(); }
    PairTrace* PeerTrace() const noexcept override;
    // What the connecting side hands the trace when it connects.
    PairConnected DescribeForTrace() const;

    bool InHeaderMode() const noexcept
    {
        return !m_bAcceptRedirect && m_pOtherSide == nullptr && m_nDestIp == 0 && m_nDestPort == 0;
    }
    // The accepted side of a ConnectRedirect pair whose outgoing connection is not up yet.
    bool WaitsForDestination() const noexcept
    {
        return !m_bAcceptRedirect && m_nHeaderLen == RedirectHeader::kSize &&
               m_pOtherSide != nullptr && !m_pOtherSide->m_bActive;
    }
    // With "-maxpairs" and without half-close: whether the client has already ended (end
    // of stream or reset, nothing left to read), so that no destination is connected for it.
    // Each hop of a storm between two servers pointed at each other starts so.
    bool LeftBeforeConnecting() const noexcept;
    // True when this side can be asked to send before its next wait: active, connected,
    // and no send has found its socket full since it last reported room.
    bool CanSendNow() const noexcept;
    // Sends what the write buffer holds, as far as the socket takes it.
    void SendBuffered();
    // Half-close: this side's peer has ended its sending. The other side passes the end on
    // once it has sent what it holds; this side closes when both directions have ended and
    // it has nothing left to send.
    std::int32_t OnPeerEnded();
    // Half-close: shuts this side's sending down when the end is due and nothing waits.
    void ShutdownWhenSent();
    bool BothEnded() const noexcept;
    [[noreturn]] void CloseAtPeerEnd();
    // For an active side whose buffer has bytes: sends them in this pass when the socket
    // has room, and asks to write for whatever is left. A send error raised here belongs
    // to this side, as it would in its own Notify_Write.
    void SendNowOrWantWrite();

    CCCtrlConn* m_pOtherSide = nullptr;
    bool m_bActive = false;
    CCCtrlServer* m_pServer = nullptr;
    bool m_bAcceptRedirect = false;
    CVelString m_ccName;
    std::uint32_t m_nDestIp = 0;
    std::uint16_t m_nDestPort = 0;
    std::int32_t m_nHeaderLen = 0;
    // What the relay itself sent on this socket ahead of the client's bytes.
    std::int32_t m_nRecordBytes = 0;
    // Bytes in m_WriteBuf waiting to be sent, from m_nHead on.
    std::int32_t m_nWriteLen = 0;
    // Offset of the first unsent byte in m_WriteBuf; 0 whenever m_nWriteLen is 0.
    std::int32_t m_nHead = 0;
    // Half-close: this side's peer has ended its sending (its end of stream was read).
    bool m_bPeerEnded = false;
    // Half-close: the other side's peer has ended; this side shuts its sending down once
    // its buffer is empty.
    bool m_bShutdownDue = false;
    // A destination that leads back into this relay: the connection is refused
    // with this code, as a failed connect would be.
    std::int32_t m_nRefusal = 0;
    // The refused destination is one of the server's own ports.
    bool m_bLoop = false;
    // The accepted side holds one of the "-maxpairs" places; one that does not is refused.
    bool m_bHoldsPairPlace = false;
    // A refused loop whose lines the rate limit holds back: the refusal is not printed.
    bool m_bQuietRefusal = false;
    CVelString m_sName;
    CVelSockTimerT<CCCtrlConn> m_CloseTimer{this, CloseTimerId};
    CVelSockTimerT<CCCtrlConn> m_DrainTimer{this, DrainTimerId};
    CVelSockTimerT<CCCtrlConn> m_RefuseTimer{this, RefuseTimerId};
    RelayPairStatistics m_Stats;
    PairTrace m_Trace;
    unsigned char m_Header[12];
    unsigned char m_WriteBuf[BufferSize];
};

// Whether a relayed pair keeps the other direction open when one side ends its sending
// (TCP half-close): with "-halfclose" or "-norecord" after the port. Set once at start-up,
// before any socket thread runs.
void EnableHalfClose(bool bOn) noexcept;
bool HalfCloseEnabled() noexcept;
