#pragma once
#include "base/CVelString.h"
#include "base/CVelUnivHash.h"
#include "net/CVelSockTimerT.h"
#include "net/CVelTcpSocket.h"
#include "relay/control/BlockHeader.h"
#include "relay/control/Destination.h"
#include "relay/control/PortRange.h"
#include "relay/forward/CCCtrlServer.h"
#include "xml/CVelXmlDocument.h"

#include <cstdint>
#include <string>

class CControlServer;
class CVelSockThread;

// One control client: framed blocks in both directions, the relay commands they
// carry, and the relay listeners those commands made. Closing the connection
// closes its listeners, so a client's relays live exactly as long as it does.
class CControlConnection : public CVelTcpSocket, private ListenerOwner
{
public:
    // Largest block (header and payload) held in either direction.
    static constexpr std::int32_t BufferSize = BlockHeader::kMaxBlock;

    // Why a relay command failed: the number in "relay command failed (N)", thrown
    // as an int while the command runs.
    static constexpr int SetupFailed =
        CCCtrlServer::SetupFailed; // no thread, an algorithm refused, any other failure
    static constexpr int NoFreePorts =
        2; // the range has no free pair left, or it cannot be recorded
    static constexpr int ThreadNotStarted = 3;
    static constexpr int DestinationRefused = 4; // outside "-allowdest"

    // The values of m_PortSet: which side of a pair holds the port.
    static constexpr std::int32_t AcceptSide = 1;
    static constexpr std::int32_t ConnectSide = 2;

    using PortSet = CVelUnivHash<std::int32_t, std::int32_t>;
    using ListenerMap = CVelUnivHash<CVelString, CCCtrlServer*>;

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
    // Its one timer closes it on its own thread (started by whoever lets it go).
    static constexpr std::int32_t CloseTimerId = 0;
    void OnTimer(std::int32_t nId);

private:
    friend class CControlServer;

    void ListenerGone(const CCCtrlServer& listener) override;

    // Listener registries: ports in use (by side) and the listeners by algorithm
    // name. Changed only under the relay lock.
    PortSet m_PortSet{15};
    ListenerMap m_AcceptServers{15};
    ListenerMap m_ConnectServers{15};
    // What a relay command asks for, besides its algorithms.
    struct CommandTerms
    {
        PortRange range;
        Destination dest;
        std::string sDestText; // the cIp attribute as written
    };

    CVelXmlDocument m_CommandDoc;
    // The terms of m_CommandDoc, read once when it arrives.
    CommandTerms m_Terms;
    CControlServer* m_pServer;
    std::int32_t m_nRecvLen = 0;
    std::int32_t m_nSendLen = 0;
    CVelString m_sName;
    CVelSockTimerT<CControlConnection> m_Timer{this, CloseTimerId};
    // Why the last relay command failed, in words; printed beside the failure code.
    std::string m_sFailureCause;
    unsigned char m_RecvBuf[BufferSize];
    unsigned char m_SendBuf[BufferSize];

    void ProcessCommand(CVelXmlDocument& doc);
    // Makes the listener pair of one algorithm on a new relay thread, taking the
    // ports of the command's range from nLo on; throws a failure number (SetupFailed
    // to ThreadNotStarted) after releasing what it made.
    void MakePair(const CVelString& sName, std::int32_t& nLo, std::int32_t& nAcceptPort,
                  std::int32_t& nConnectPort);
    // The listener on the next free port of the command's range from nLo on; throws
    // NoFreePorts when the range is used up.
    CCCtrlServer* NextListener(CVelSockThread* pThread, const CVelString& sName,
                               bool bAcceptRedirect, std::int32_t& nLo);
    // The failure number of the exception being handled (an error's text is printed).
    int CurrentFailure();
    // Closes the connection after a failed command, without an answer.
    [[noreturn]] void FailCommand(int nCode);
};
