#include "relay/control/CControlServer.h"

#include "access/AccessPolicy.h"
#include "io/ConsolePrint.h"
#include "io/LineRateLimit.h"
#include "net/CVelFdSockets.h"
#include "relay/control/CControlConnection.h"
#include "relay/forward/CloseWithMessage.h"
#include "relay/forward/LiveListeners.h"
#include "relay/forward/RelayLock.h"

#include <memory>

namespace
{
CControlServer* g_pControlServer = nullptr;
}

CControlServer::CControlServer(CVelFdSockets* pSockets, std::int32_t nPort)
    : CVelUnivServer(pSockets, nPort, "CControlServer"),
      m_sName(CVelString::FromLiteral("CControlServer")), m_nPort(ntohs(Address().sin_port))
{
    // A relay towards the control port would let a relayed client take the session over.
    AddLiveListenerPort(m_nPort);
    m_Timer.Attach(pSockets);
    pSockets->SetWaitLimit(100, 0);
}

CControlServer::~CControlServer()
{
    ConsolePrint("CControlServer::~CControlServer()\n");
    RemoveLiveListenerPort(m_nPort);
    {
        RelayLockGuard lock(RelayLock());
        LetConnectionGo();
        if (g_pControlServer == this)
            g_pControlServer = nullptr;
    }
    m_Timer.Stop();
}

void CControlServer::LetConnectionGo()
{
    if (m_pConnection == nullptr)
        return;
    // The client closes itself on its own thread.
    m_pConnection->m_pServer = nullptr;
    m_pConnection->m_Timer.Start(CVelSocketTimer::AtOnce, CVelSocketTimer::WakeIfEarlier);
    m_pConnection = nullptr;
}

CControlServer* CControlServer::Published()
{
    RelayLockGuard lock(RelayLock());
    return g_pControlServer;
}

void CControlServer::Publish()
{
    RelayLockGuard lock(RelayLock());
    g_pControlServer = this;
}

CVelString CControlServer::GetName()
{
    return m_sName;
}

CVelSocket* CControlServer::CreateConnection(CVelFdSockets* pSockets)
{
    {
        RelayLockGuard lock(RelayLock());
        LetConnectionGo();
    }
    auto* pConnection = new CControlConnection(pSockets, this);
    RelayLockGuard lock(RelayLock());
    m_pConnection = pConnection;
    return pConnection;
}

bool CControlServer::AdmitPeer(const sockaddr_in6& peer)
{
    // One refusal line in a period for all listeners: a flood of refused clients must not
    // flood the console.
    static LineRateLimit s_refusals("CControlServer: control client refusals");
    return AdmitClient(peer, "CControlServer: control client", s_refusals);
}

void CControlServer::OnTimer(std::int32_t nId)
{
    if (nId == CloseTimerId)
        CloseWithMessage(this, "Close");
}
