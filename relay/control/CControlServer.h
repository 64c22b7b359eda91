#pragma once
#include "base/CVelString.h"
#include "net/CVelSockTimerT.h"
#include "net/CVelUnivServer.h"

#include <cstdint>

class CControlConnection;

// The listening socket on the control port. Every client gets a
// CControlConnection on a socket thread of its own; only the newest one is
// current, and a newer client makes the previous one close.
class CControlServer : public CVelUnivServer
{
public:
    // Binds and listens on nPort in pSockets' registry; raises XTOOSockErr when
    // the port cannot be had.
    CControlServer(CVelFdSockets* pSockets, std::int32_t nPort);
    ~CControlServer() override;

    CVelString GetName() override;
    CVelSocket* CreateConnection(CVelFdSockets* pSockets) override;
    // A client outside "-allow" is closed before it can displace the current one.
    bool AdmitPeer(const sockaddr_in6& peer) override;
    // Its one timer closes it on its own thread (started by whoever lets it go).
    static constexpr std::int32_t CloseTimerId = 0;
    void OnTimer(std::int32_t nId);

    // The running control server, or null; read and cleared under the relay lock.
    static CControlServer* Published();
    // Publishes this server (the entry point does it once the server is built).
    void Publish();

private:
    friend class CControlConnection;

    // Lets the current client go, which then closes itself; the caller holds the relay lock.
    void LetConnectionGo();

    CVelString m_sName;
    // The port it listens on, one of the server's own (LiveListeners).
    std::uint16_t m_nPort;
    CControlConnection* m_pConnection = nullptr;
    CVelSockTimerT<CControlServer> m_Timer{this, CloseTimerId};
};
