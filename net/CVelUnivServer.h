#pragma once
#include <cstddef>
#include <cstdint>

#include "base/CVelString.h"
#include "net/CVelSockTimerT.h"
#include "net/CVelTcpSocket.h"

// A listening TCP socket that gives every accepted connection its own child
// socket thread, with a connection object made by the subclass.
class CVelSockThread;

class CVelUnivServer : public CVelTcpSocket
{
public:
    // Binds to the low 16 bits of nPort, listens and registers. The name is
    // "<name> on port <nPort>".
    CVelUnivServer(CVelFdSockets* pSockets, std::int32_t nPort, const char* pszName);
    // nBacklog: how many connections the OS may hold for accepting.
    CVelUnivServer(CVelFdSockets* pSockets, std::int32_t nPort, const CVelString& sName,
                   int nBacklog = DefaultBacklog);
    ~CVelUnivServer() override;

    // Accepts the waiting connections (up to AcceptBurst); a failure ends that
    // connection, never the listener.
    std::int32_t Notify_Read() override;
    std::int32_t Notify_Error() override;
    CVelString GetName() override;

    // The new connection's socket, made for pSockets (the child thread's
    // registry), or null to refuse the connection.
    virtual CVelSocket* CreateConnection(CVelFdSockets* pSockets) = 0;

    // Whether a connection from peer is served; one that is not is closed at once, before
    // anything is read from it or made for it.
    virtual bool AdmitPeer(const sockaddr_in6& peer);

    // Called by the pause timer; resumes accepting.
    static constexpr std::int32_t PauseTimerId = 0;
    void OnTimer(std::int32_t nId);

    // The local IPv4 address (host order) that every listener made from now on binds to;
    // 0, the default, is every address. Set at start-up, before any listener is made.
    static void SetListenAddress(std::uint32_t uAddress) noexcept;

    static constexpr int DefaultBacklog = 5;

    // How long accepting pauses when the process has run out of descriptors.
    static constexpr std::int64_t AcceptPause = 100000;
    // Connections taken in one notification; more wait for the next pass.
    static constexpr std::size_t AcceptBurst = 16;

private:
    void Listen(std::int32_t nPort, int nBacklog = DefaultBacklog);
    // Gives one accepted connection its connection object and thread; on any
    // failure the connection alone is closed.
    void Serve(platform::SOCKET hAccepted, const sockaddr_in6& peer);
    // Moves the accepted handle into the new connection and starts its thread.
    void Install(CVelSockThread* pChild, CVelSocket* pSocket, platform::SOCKET& hAccepted,
                 const sockaddr_in6& peer);

    CVelString m_sName;
    CVelSockTimerT<CVelUnivServer> m_PauseTimer{this, PauseTimerId};
};
