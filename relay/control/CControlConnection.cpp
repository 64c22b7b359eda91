#include "relay/control/CControlConnection.h"

#include "access/AccessPolicy.h"
#include "base/Format.h"
#include "errors/XTOOSockErr.h"
#include "io/ConsolePrint.h"
#include "net/CVelFdSockets.h"
#include "net/CVelSockThread.h"
#include "platform/SystemText.h"
#include "platform/WinsockErrors.h"
#include "relay/control/BlockCutter.h"
#include "relay/control/BlockHeader.h"
#include "relay/control/CControlServer.h"
#include "relay/control/Catalogue.h"
#include "relay/control/Destination.h"
#include "relay/control/ParseCommandBlock.h"
#include "relay/control/PortRange.h"
#include "relay/forward/CCCtrlServer.h"
#include "relay/forward/CloseWithMessage.h"
#include "relay/forward/RelayLock.h"
#include "xml/CVelXmlNode.h"
#include "xml/XmlWriter.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace
{
// Attribute and element names of commands, made once.
struct CommandNames
{
    CVelString sPortRange = CVelString::FromLiteral("PortRange");
    CVelString sCIp = CVelString::FromLiteral("cIp");
    CVelString sCongestionControl = CVelString::FromLiteral("CongestionControl");
    CVelString sCcName = CVelString::FromLiteral("ccName");
    CVelString sAcceptServerPort = CVelString::FromLiteral("AcceptServerPort");
    CVelString sConnectServerPort = CVelString::FromLiteral("ConnectServerPort");
};

const CommandNames& Names()
{
    static const CommandNames s_names;
    return s_names;
}

// An attribute's value as zero-terminated text ("" when the node or the
// attribute is missing).
std::string AttrText(const CVelXmlNodeImpl* pNode, const CVelString& sName)
{
    if (pNode == nullptr)
        return {};
    return std::string(pNode->GetAttributeValue(sName).View());
}

// Why the kernel refused an algorithm, and what to do about it.
std::string AlgorithmRefusal(const CVelString& sName, std::int32_t nCode)
{
    const int err = platform::ErrnoFromWinsock(nCode);
    std::string text =
        "cannot set algorithm " + std::string(sName.View()) + ": " + platform::ErrnoText(err);
    if (err == ENOENT)
        text += " (the kernel has no such algorithm: load its module, e.g. modprobe tcp_" +
                std::string(sName.View()) + ")";
    else if (err == EPERM)
        text += " (this process may not use it: run with CAP_NET_ADMIN or add it to "
                "/proc/sys/net/ipv4/tcp_allowed_congestion_control)";
    return text;
}

// Ports another socket holds, or that this user may not bind, are stepped over.
bool IsPortUnavailable(std::int32_t nCode)
{
    return nCode == platform::WSAEADDRINUSE || nCode == platform::WSAEACCES ||
           nCode == platform::WSAEADDRNOTAVAIL;
}
} // namespace

CControlConnection::CControlConnection(CVelFdSockets* pSockets, CControlServer* pServer)
    : CVelTcpSocket(pSockets), m_CommandDoc(CVelString::FromLiteral("NoName")), m_pServer(pServer),
      m_sName(CVelString::FromLiteral("CControlConnection"))
{
    m_Timer.Attach(pSockets);
}

CControlConnection::~CControlConnection()
{
    {
        RelayLockGuard lock(RelayLock());
        if (m_pServer != nullptr && m_pServer->m_pConnection == this)
            m_pServer->m_pConnection = nullptr;
        for (ListenerMap* pMap : {&m_AcceptServers, &m_ConnectServers})
        {
            for (ListenerMap::Iterator it(*pMap); it.IsAttached(); it.Next())
                it.Value()->CloseFromOwner();
        }
    }
    m_Timer.Stop();
}

CVelString CControlConnection::GetName()
{
    return m_sName;
}

std::int32_t CControlConnection::Notify_Accepted(std::uint32_t, std::uint16_t)
{
    ConsolePrint("CControlConnection::Notify_Accepted()\n");
    return WantAll;
}

std::int32_t CControlConnection::Notify_Read()
{
    const std::int32_t nFree = BufferSize - m_nRecvLen;
    if (nFree <= 0)
        return StopReading;
    const std::int32_t n = Recv(m_RecvBuf + m_nRecvLen, nFree);
    if (n < 0)
        CloseWithMessage(this, "Close");
    m_nRecvLen += n;

    // Blocks are handled in order; the rest moves to the front once at the end.
    BlockCutter cutter(m_RecvBuf, m_nRecvLen, BufferSize);
    BlockHeader header;
    const std::uint8_t* pPayload = nullptr;
    while (cutter.Next(header, pPayload))
        OnBlock(header.nBlockNum, CVelString(pPayload, header.nBlockSize));
    if (cutter.TooBig())
        CloseWithMessage(this, "CControlConnection: too big received block");
    const std::int32_t nDone = cutter.Consumed();
    if (nDone > 0)
    {
        m_nRecvLen -= nDone;
        if (m_nRecvLen > 0)
            std::memmove(m_RecvBuf, m_RecvBuf + nDone, static_cast<std::size_t>(m_nRecvLen));
    }
    return StartReading;
}

bool CControlConnection::SendBlock(std::uint32_t nBlockNum, CVelString sPayload)
{
    const std::int32_t nLength = sPayload.Length();
    if (std::int64_t{BlockHeader::kSize} + nLength > BufferSize - m_nSendLen)
        CloseWithMessage(this, "CControlConnection: too long block to send");
    BlockHeader{nBlockNum, static_cast<std::uint32_t>(nLength)}.Encode(m_SendBuf + m_nSendLen);
    if (nLength > 0)
        std::memcpy(m_SendBuf + m_nSendLen + BlockHeader::kSize, sPayload.CStr(),
                    static_cast<std::size_t>(nLength));
    m_nSendLen += BlockHeader::kSize + nLength;
    ChangeMask(StartWriting);
    return true;
}

std::int32_t CControlConnection::Notify_Write()
{
    const std::int32_t n = Send(m_SendBuf, m_nSendLen);
    if (n > 0)
    {
        m_nSendLen -= n;
        if (m_nSendLen > 0)
            std::memmove(m_SendBuf, m_SendBuf + n, static_cast<std::size_t>(m_nSendLen));
    }
    return m_nSendLen > 0 ? StartWriting : StopWriting;
}

std::int32_t CControlConnection::Notify_Error()
{
    XTOOSockErr error("CControlConnection::Notify_Error():", this, nullptr, -1);
    ConsolePrint("%s\n", error.GetText());
    throw error;
}

void CControlConnection::ListenerGone(const CCCtrlServer& listener)
{
    CCCtrlServer* pListed = nullptr;
    for (ListenerMap* pMap : {&m_AcceptServers, &m_ConnectServers})
    {
        // An entry that names a newer listener of the same name is left alone.
        if (pMap->Lookup(listener.CcName(), &pListed) == HashDone && pListed == &listener)
        {
            pMap->Remove(listener.CcName());
            m_PortSet.Remove(listener.Port());
        }
    }
}

void CControlConnection::OnTimer(std::int32_t nId)
{
    if (nId == CloseTimerId)
        CloseWithMessage(this, "OnTimer(0)");
}

void CControlConnection::OnBlock(std::uint32_t nBlockNum, const CVelString& sPayload)
{
    if (nBlockNum == BlockCatalogue)
    {
        SendBlock(BlockCatalogue, CatalogueText());
        return;
    }
    if (nBlockNum == BlockEcho)
    {
        SendBlock(BlockEcho, CVelString());
        return;
    }

    std::string sMessage;
    std::optional<CVelXmlDocument> doc = ParseCommandBlock(nBlockNum, sPayload, sMessage);
    if (!doc)
        CloseWithMessage(this, sMessage.c_str());
    if (nBlockNum != BlockCommand)
        return;

    ProcessCommand(*doc);
    // The writer stops as soon as the answer cannot fit the send buffer, so a
    // deeply nested command never builds a giant text.
    const std::int64_t nRoom = std::int64_t{BufferSize} - BlockHeader::kSize - m_nSendLen;
    CVelString answer;
    if (nRoom < 0 || !WriteXml(m_CommandDoc, answer, static_cast<std::uint64_t>(nRoom)))
        CloseWithMessage(this, "CControlConnection: too long block to send");
    SendBlock(BlockCommand, answer);
}

void CControlConnection::ProcessCommand(CVelXmlDocument& doc)
{
    m_CommandDoc = doc;
    const CVelXmlNode root = doc.RootElement();
    m_Terms.range = PortRange::Parse(AttrText(root.Get(), Names().sPortRange).c_str());
    m_Terms.sDestText = AttrText(root.Get(), Names().sCIp);
    m_Terms.dest = Destination::Parse(m_Terms.sDestText.c_str());
    const Destination& dest = m_Terms.dest;
    const CVelString& sCc = Names().sCongestionControl;
    if (root)
    {
        for (CVelXmlNodeImpl* c = root->FirstChildByName(sCc); c != nullptr;
             c = c->NextSiblingByName())
        {
            c->RemoveAttribute(Names().sAcceptServerPort);
            c->RemoveAttribute(Names().sConnectServerPort);
        }
    }

    {
        RelayLockGuard lock(RelayLock());
        for (ListenerMap* pMap : {&m_AcceptServers, &m_ConnectServers})
        {
            for (ListenerMap::Iterator it(*pMap); it.IsAttached(); it.Next())
            {
                // Reconcile may remove the entry the iterator stands on.
                const CVelString k = it.Key();
                Reconcile(k, it.Value());
            }
        }
    }

    if (!root)
        return;
    const bool bHasAlgorithms = root->FirstChildByName(sCc) != nullptr;
    if (dest.nAddress == 0 && bHasAlgorithms)
        ConsolePrint("CControlConnection: destination \"%s\" is not an IPv4 address "
                     "(IP or IP:PORT, not 0.0.0.0); no listeners made\n",
                     m_Terms.sDestText.c_str());
    if (dest.nAddress != 0 && !Access().AllowsDestination(dest.nAddress) && bHasAlgorithms)
    {
        m_sFailureCause = Format("destination %I is outside -allowdest", dest.nAddress).View();
        FailCommand(DestinationRefused);
    }
    std::int32_t nLo = m_Terms.range.lo;
    for (CVelXmlNodeImpl* c = root->FirstChildByName(sCc); c != nullptr; c = c->NextSiblingByName())
    {
        const CVelString name = c->GetAttributeValue(Names().sCcName);
        if (!c->GetAttributeValue(Names().sAcceptServerPort).IsEmpty() &&
            !c->GetAttributeValue(Names().sConnectServerPort).IsEmpty())
            continue;
        {
            RelayLockGuard lock(RelayLock());
            if (m_AcceptServers.Lookup(name) == HashDone ||
                m_ConnectServers.Lookup(name) == HashDone)
                continue;
        }
        if (dest.nAddress == 0)
            continue;
        std::int32_t nAcceptPort = 0;
        std::int32_t nConnectPort = 0;
        try
        {
            MakePair(name, nLo, nAcceptPort, nConnectPort);
        }
        catch (int nCode)
        {
            FailCommand(nCode);
        }
        c->SetAttribute(Names().sAcceptServerPort, CVelString::FromInt(nAcceptPort));
        c->SetAttribute(Names().sConnectServerPort, CVelString::FromInt(nConnectPort));
    }
}

void CControlConnection::MakePair(const CVelString& sName, std::int32_t& nLo,
                                  std::int32_t& nAcceptPort, std::int32_t& nConnectPort)
{
    CVelSockThread* pThread = nullptr;
    try
    {
        pThread = Sockets()->Thread()->CreateChild();
    }
    catch (...)
    {
        pThread = nullptr;
    }
    if (pThread == nullptr)
    {
        m_sFailureCause = Format("cannot make a thread for algorithm %S", sName).View();
        throw SetupFailed;
    }

    try
    {
        CCCtrlServer* pAccept = NextListener(pThread, sName, true, nLo);
        CCCtrlServer* pConnect = NextListener(pThread, sName, false, nLo);
        {
            RelayLockGuard lock(RelayLock());
            if (m_PortSet.Add(pAccept->Port(), AcceptSide) != HashDone ||
                m_PortSet.Add(pConnect->Port(), ConnectSide) != HashDone ||
                m_AcceptServers.Add(sName, pAccept) != HashDone ||
                m_ConnectServers.Add(sName, pConnect) != HashDone)
            {
                m_sFailureCause =
                    Format("cannot record the listeners of algorithm %S", sName).View();
                throw NoFreePorts;
            }
        }
        if (!pThread->StartThread())
        {
            m_sFailureCause = Format("cannot start the thread of algorithm %S", sName).View();
            throw ThreadNotStarted;
        }
        nAcceptPort = pAccept->Port();
        nConnectPort = pConnect->Port();
    }
    catch (...)
    {
        // The thread never ran: deleting it deletes the listeners made for it,
        // which take their registry entries and ports along.
        delete pThread;
        throw CurrentFailure();
    }
}

CCCtrlServer* CControlConnection::NextListener(CVelSockThread* pThread, const CVelString& sName,
                                               bool bAcceptRedirect, std::int32_t& nLo)
{
    const PortRange& range = m_Terms.range;
    while (nLo <= range.hi)
    {
        const std::int32_t nPort = nLo++;
        {
            RelayLockGuard lock(RelayLock());
            if (m_PortSet.Lookup(nPort) == HashDone)
                continue;
        }
        try
        {
            return new CCCtrlServer(pThread->Sockets(), nPort, bAcceptRedirect, sName,
                                    m_Terms.dest.nAddress, m_Terms.dest.Port16(), this);
        }
        catch (const XTOOSockErr& error)
        {
            if (!IsPortUnavailable(error.GetCode()))
                throw;
        }
        catch (int)
        {
            m_sFailureCause = AlgorithmRefusal(sName, platform::WSAGetLastError());
            throw;
        }
    }
    m_sFailureCause =
        Format("no free pair of ports in %d-%d for algorithm %S", range.lo, range.hi, sName).View();
    throw NoFreePorts;
}

int CControlConnection::CurrentFailure()
{
    try
    {
        throw;
    }
    catch (int nCode)
    {
        return nCode;
    }
    catch (const XTOOError& error)
    {
        ConsolePrint("%s\n", error.GetText());
        m_sFailureCause.clear();
        return SetupFailed;
    }
    catch (...)
    {
        return SetupFailed;
    }
}

void CControlConnection::FailCommand(int nCode)
{
    // The fixed line below tells only the code; this one tells the operator what to mend.
    if (!m_sFailureCause.empty())
        ConsolePrint("CControlConnection: %s\n", m_sFailureCause.c_str());
    const CVelString reason = Format("CControlConnection: relay command failed (%d)", nCode);
    const std::string text(reason.View());
    CloseWithMessage(this, text.c_str());
}

void CControlConnection::Reconcile(const CVelString& k, CCCtrlServer* s)
{
    const CVelString name = s->CcName();
    CCCtrlServer* a = nullptr;
    CCCtrlServer* c = nullptr;
    m_AcceptServers.Lookup(name, &a);
    m_ConnectServers.Lookup(name, &c);
    if (a != nullptr && c != nullptr)
    {
        // Judged by the same terms that made the pair.
        if (const CVelXmlNode root = m_CommandDoc.RootElement())
        {
            const PortRange& range = m_Terms.range;
            const Destination& dest = m_Terms.dest;
            CVelXmlNodeImpl* child = root->FirstChildByName(Names().sCongestionControl);
            while (child != nullptr && !(child->GetAttributeValue(Names().sCcName) == k))
                child = child->NextSiblingByName();
            if (child != nullptr && dest.nAddress != 0 && range.Contains(a->Port()) &&
                range.Contains(c->Port()) && a->DestIp() == dest.nAddress &&
                a->DestPort() == dest.Port16())
            {
                child->SetAttribute(Names().sAcceptServerPort, CVelString::FromInt(a->Port()));
                child->SetAttribute(Names().sConnectServerPort, CVelString::FromInt(c->Port()));
                return;
            }
        }
    }
    m_AcceptServers.Remove(name);
    m_ConnectServers.Remove(name);
    for (CCCtrlServer* pListener : {a, c})
    {
        if (pListener != nullptr)
        {
            m_PortSet.Remove(pListener->Port());
            pListener->CloseFromOwner();
        }
    }
}
