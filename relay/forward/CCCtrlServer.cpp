#include "relay/forward/CCCtrlServer.h"

#include "access/AccessPolicy.h"
#include "base/Format.h"
#include "errors/XTOOSockErr.h"
#include "io/ConsolePrint.h"
#include "io/LineRateLimit.h"
#include "relay/forward/CCCtrlConn.h"
#include "relay/forward/CloseWithMessage.h"
#include "relay/forward/IsAlgorithmSupported.h"
#include "relay/forward/LiveListeners.h"
#include "relay/forward/PairLimit.h"
#include "relay/forward/RelayLock.h"

#include <memory>

CCCtrlServer::CCCtrlServer(CVelFdSockets* pSockets, std::int32_t nPort, bool bAcceptRedirect,
                           CVelString sCcName, std::uint32_t nDestIp, std::uint16_t nDestPort,
                           ListenerOwner* pOwner)
    : CVelUnivServer(pSockets, nPort & 0xFFFF, sCcName, RelayBacklog),
      m_nPort(static_cast<std::uint16_t>(nPort)), m_bAcceptRedirect(bAcceptRedirect),
      m_ccName(std::move(sCcName)), m_nDestIp(nDestIp), m_nDestPort(nDestPort), m_pOwner(pOwner)
{
    // Accepted sockets inherit the listening socket's algorithm.
    if (m_bAcceptRedirect && !IsAlgorithmSupported(m_ccName, Handle()))
    {
        const CVelString place = Format(
            "Error setting congestion control option in server socket for algorithm %S", m_ccName);
        const XTOOSockErr error(place.CStr(), nullptr, nullptr, -1);
        ConsolePrint("%s\n", error.GetText());
        throw SetupFailed;
    }
    m_Timer.Attach(pSockets);
    AddLiveListenerPort(m_nPort);
}

CCCtrlServer::~CCCtrlServer()
{
    RemoveLiveListenerPort(m_nPort);
    {
        RelayLockGuard lock(RelayLock());
        if (m_pOwner != nullptr)
        {
            m_pOwner->ListenerGone(*this);
            m_pOwner = nullptr;
        }
        for (ConnectionSet::Iterator it(m_Connections); it.IsAttached(); it.Next())
        {
            CCCtrlConn* pConn = it.Key();
            pConn->m_pServer = nullptr;
            pConn->m_CloseTimer.Start(CVelSocketTimer::AtOnce, CVelSocketTimer::WakeIfEarlier);
        }
    }
    m_Timer.Stop();
}

void CCCtrlServer::CloseFromOwner()
{
    m_pOwner = nullptr;
    m_Timer.Start(CVelSocketTimer::AtOnce, CVelSocketTimer::WakeIfEarlier);
}

CVelSocket* CCCtrlServer::CreateConnection(CVelFdSockets* pSockets)
{
    auto accepted = std::make_unique<CCCtrlConn>(pSockets, this);
    accepted->m_bHoldsPairPlace = TakePairPlace();
    if (!accepted->m_bHoldsPairPlace)
    {
        ReportPairLimitRefusal(m_bAcceptRedirect);
        // Closed at once; a ConnectRedirect client gets its failure reply first.
        if (m_bAcceptRedirect)
            return nullptr;
    }
    else if (m_bAcceptRedirect)
    {
        if (accepted->LeftBeforeConnecting())
        {
            ConsolePrint("Client left before the destination was connected\n");
            return nullptr;
        }
        accepted->m_nDestIp = m_nDestIp;
        accepted->m_nDestPort = m_nDestPort;
        try
        {
            accepted->m_pOtherSide = new CCCtrlConn(pSockets, accepted.get());
        }
        catch (...)
        {
            // Only this connection is refused; the listener goes on.
            return nullptr;
        }
    }
    RelayLockGuard lock(RelayLock());
    m_Connections.Add(accepted.get(), 1);
    return accepted.release();
}

bool CCCtrlServer::AdmitPeer(const sockaddr_in6& peer)
{
    // One refusal line in a period for all listeners: a flood of refused clients must not
    // flood the console.
    static LineRateLimit s_refusals("CCCtrlServer: relayed client refusals");
    return AdmitClient(peer, "CCCtrlServer: relayed client", s_refusals);
}

void CCCtrlServer::OnTimer(std::int32_t nId)
{
    if (nId == CloseTimerId)
        CloseWithMessage(this, "Close");
}
