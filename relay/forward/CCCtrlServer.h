#pragma once
#include "base/CVelString.h"
#include "base/CVelUnivHash.h"
#include "net/CVelSockTimerT.h"
#include "net/CVelUnivServer.h"

#include <cstdint>

class CCCtrlConn;
class CCCtrlServer;

// Who made a relay listener and lists it (the control connection).
class ListenerOwner
{
public:
    // The listener is being deleted and leaves the owner's lists. The caller holds the relay lock.
    virtual void ListenerGone(const CCCtrlServer& listener) = 0;

protected:
    ~ListenerOwner() = default;
};

// A relay listener for one congestion-control algorithm. In AcceptRedirect
// mode every accepted connection is relayed to the fixed destination; in
// ConnectRedirect mode the client names the destination first. Closing the
// listener closes the connections it made.
class CCCtrlServer : public CVelUnivServer
{
public:
    // The parallel flows of one experiment connect at once, and the OS drops
    // the connections beyond a full accept queue (each then waits a second
    // for its SYN to be repeated). The OS cuts this to its own limit
    // (net.core.somaxconn).
    static constexpr int RelayBacklog = 4096;

    using ConnectionSet = CVelUnivHash<CCCtrlConn*, std::int32_t>;

    // Thrown (an int) for an AcceptRedirect listener of an algorithm the platform cannot run;
    // the owner's number for a set-up that failed.
    static constexpr int SetupFailed = 1;

    // Binds and listens on the low 16 bits of nPort. Raises XTOOSockErr when the
    // port cannot be had, and SetupFailed for an AcceptRedirect listener of an algorithm
    // the platform cannot run.
    CCCtrlServer(CVelFdSockets* pSockets, std::int32_t nPort, bool bAcceptRedirect,
                 CVelString sCcName, std::uint32_t nDestIp, std::uint16_t nDestPort,
                 ListenerOwner* pOwner);
    ~CCCtrlServer() override;

    CVelSocket* CreateConnection(CVelFdSockets* pSockets) override;
    // A client outside "-allow" is closed before anything is connected for it.
    bool AdmitPeer(const sockaddr_in6& peer) override;
    // Its one timer closes it on its own thread (started by whoever lets it go).
    static constexpr std::int32_t CloseTimerId = 0;
    void OnTimer(std::int32_t nId);

    std::uint16_t Port() const noexcept { return m_nPort; }
    bool IsAcceptRedirect() const noexcept { return m_bAcceptRedirect; }
    const CVelString& CcName() const noexcept { return m_ccName; }
    std::uint32_t DestIp() const noexcept { return m_nDestIp; }
    std::uint16_t DestPort() const noexcept { return m_nDestPort; }

    // Lets the listener go from its owner and makes it close on its own thread.
    // The caller holds the relay lock.
    void CloseFromOwner();

private:
    friend class CCCtrlConn;

    ConnectionSet m_Connections{15};
    std::uint16_t m_nPort;
    bool m_bAcceptRedirect;
    CVelString m_ccName;
    std::uint32_t m_nDestIp;
    std::uint16_t m_nDestPort;
    ListenerOwner* m_pOwner;
    CVelSockTimerT<CCCtrlServer> m_Timer{this, CloseTimerId};
};
