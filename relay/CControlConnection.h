#pragma once
#include "base/CVelString.h"
#include "base/CVelUnivHash.h"
#include "net/CVelSockTimerT.h"
#include "net/CVelTcpSocket.h"
#include "xml/CVelXmlDocument.h"

#include <cstdint>
#include <string>

class CControlServer;
class CCCtrlServer;
struct Destination;
struct PortRange;

// One control client: framed blocks in both directions, the relay commands they
// carry, and the relay listeners those commands made. Closing the connection
// closes its listeners, so a client's relays live exactly as long as it does.
class CControlConnection : public CVelTcpSocket
{
public:
    // Largest block (header and payload) held in either direction.
    static constexpr std::int32_t BufferSize = 131072;

    using PortSet = CVelUnivHash<std::int32_t, std::int32_t, 1, -1>;
    using ListenerMap = CVelUnivHash<CVelString, CCCtrlServer*, 1, -1>;

    CControlConnection(CVelFdSockets* pSockets, CControlServer* pServer);
    ~CControlConnection() override;

    std::int32_t Notify_Read() override;
    std::int32_t Notify_Write() override;
    std::int32_t Notify_Error() override;
    std::int32_t Notify_Accepted(std::uint32_t uIp, std::uint16_t uPort) override;
    CVelString GetName() override;

    // Queues one block; closes the connection when it does not fit.
    bool SendBlock(std::uint32_t nBlockNum, CVelString sPayload);
    // Acts on one received block.
    void OnBlock(std::uint32_t nBlockNum, const CVelString& sPayload);
    // Keeps the pair of the listener s (named k) when the current command still
    // wants it as it is, else drops it. The caller holds the relay lock.
    void Reconcile(const CVelString& k, CCCtrlServer* s);
    void OnTimer(std::int32_t nId);

private:
    friend class CControlServer;
    friend class CCCtrlServer;

    // Listener registries: ports in use (1 accept side, 2 connect side) and the
    // listeners by algorithm name. Changed only under the relay lock.
    PortSet m_PortSet{15};
    ListenerMap m_AcceptServers{15};
    ListenerMap m_ConnectServers{15};
    CVelXmlDocument m_CommandDoc;
    CControlServer* m_pServer;
    std::int32_t m_nRecvLen = 0;
    std::int32_t m_nSendLen = 0;
    CVelString m_sName;
    CVelSockTimerT<CControlConnection> m_Timer{this, 0};
    // Why the last relay command failed, in words; printed beside the failure code.
    std::string m_sFailureCause;
    unsigned char m_RecvBuf[BufferSize];
    unsigned char m_SendBuf[BufferSize];

    void ProcessCommand(CVelXmlDocument& doc);
    // Makes the listener pair of one algorithm on a new relay thread, taking the
    // ports of range from nLo on; throws an int (1 to 3) after releasing what it made.
    void MakePair(const CVelString& sName, const Destination& dest, const PortRange& range,
                  std::int32_t& nLo, std::int32_t& nAcceptPort, std::int32_t& nConnectPort);
    // Closes the connection after a failed command, without an answer.
    [[noreturn]] void FailCommand(int nCode);
};
