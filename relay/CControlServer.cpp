#include "relay/CControlServer.h"

#include "io/ConsolePrint.h"
#include "net/CVelFdSockets.h"
#include "relay/AccessPolicy.h"
#include "relay/CControlConnection.h"
#include "relay/CloseWithMessage.h"
#include "relay/RelayLock.h"

#include <memory>

namespace
{
CControlServer* g_pControlServer = nullptr;
}

CControlServer::CControlServer(CVelFdSockets* pSockets, std::int32_t nPort)
    : CVelUnivServer(pSockets, nPort, "CControlServer"),
      m_sName(CVelString::FromLiteral("CControlServer")), m_ppPublished(&g_pControlServer)
{
    m_Timer.Attach(pSockets);
    pSockets->SetWaitLimit(100, 0);
}

CControlServer::~CControlServer()
{
    ConsolePrint("CControlServer::~CControlServer()\n");
    {
        RelayLockGuard lock(RelayLock());
        if (m_pConnection != nullptr)
        {
            m_pConnection->m_pServer = nullptr;
            m_pConnection->m_Timer.Start(1, 1);
            m_pConnection = nullptr;
        }
        if (m_ppPublished != nullptr && *m_ppPublished == this)
            *m_ppPublished = nullptr;
    }
    m_Timer.Stop();
}

CControlServer* CControlServer::Published()
{
    RelayLockGuard lock(RelayLock());
    return g_pControlServer;
}

void CControlServer::Publish()
{
    RelayLockGuard lock(RelayLock());
    *m_ppPublished = this;
}

CVelString CControlServer::GetName()
{
    return m_sName;
}

CVelSocket* CControlServer::CreateConnection(CVelFdSockets* pSockets)
{
    {
        RelayLockGuard lock(RelayLock());
        if (m_pConnection != nullptr)
        {
            // The older client closes itself on its own thread.
            m_pConnection->m_pServer = nullptr;
            m_pConnection->m_Timer.Start(1, 1);
            m_pConnection = nullptr;
        }
    }
    auto* pConnection = new CControlConnection(pSockets, this);
    RelayLockGuard lock(RelayLock());
    m_pConnection = pConnection;
    return pConnection;
}

bool CControlServer::AdmitPeer(const sockaddr_in6& peer)
{
    return AdmitClient(peer, "CControlServer: control client");
}

void CControlServer::OnTimer(std::int32_t nId)
{
    if (nId == 0)
        CloseWithMessage(this, "Close");
}
