// A control client's byte stream, read in pieces into a receive buffer of the
// connection's size, cut into blocks, and each block handled as the control
// connection does up to the point where listeners would be opened: the parse
// and its message, the command rules read from the root, the port attributes
// and the answer written within the room of the send buffer.
#include "access/ParseIPv4.h"
#include "base/CVelString.h"
#include "relay/control/BlockCutter.h"
#include "relay/control/BlockHeader.h"
#include "relay/control/Destination.h"
#include "relay/control/ParseCommandBlock.h"
#include "relay/control/PortRange.h"
#include "xml/CVelXmlNode.h"
#include "xml/CVelXmlNodeImpl.h"
#include "xml/XmlParser.h"
#include "xml/XmlWriter.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace
{
// Feeds one fuzz input through a simulated control connection and aborts as soon as a checked rule
// breaks. The entry point hands over pieces, Receive appends them and cuts out complete blocks,
// OnBlock parses each one, and Command edits the parsed document in place so that it becomes the
// answer. Receive and send space are both limited to this one size. A refused block or a full send
// budget closes the connection, which is an ordinary result and not a finding.
constexpr std::int32_t kBuffer = BlockHeader::kMaxBlock;

// Aborting is what makes the fuzzer keep the input, so this is for broken rules; input that may be
// refused takes the false or -1 returns instead.
void Require(bool ok, const char* what)
{
    if (!ok)
    {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

std::string Attr(const CVelXmlNodeImpl* node, const char* name)
{
    if (node == nullptr)
        return {};
    return std::string(node->GetAttributeValue(CVelString(name)).View());
}

// One control connection without its socket: true while it stays open.
class Connection
{
public:
    explicit Connection(bool bSlowReader) : m_bSlowReader(bSlowReader) {}

    // Takes one read of at most n bytes; the bytes taken, or -1 once closed.
    std::int32_t Receive(const std::uint8_t* bytes, std::int32_t n)
    {
        // There is room on entry because the previous call ended with less than a full buffer.
        // With 10 bytes free and 128 offered, 10 are taken and the caller offers the rest again.
        const std::int32_t nFree = kBuffer - m_nRecvLen;
        Require(nFree > 0, "the receive buffer filled up without a complete block");
        n = std::min(n, nFree);
        std::memcpy(m_recv.data() + m_nRecvLen, bytes, static_cast<std::size_t>(n));
        m_nRecvLen += n;

        BlockCutter cutter(m_recv.data(), m_nRecvLen, kBuffer);
        BlockHeader header;
        const std::uint8_t* payload = nullptr;
        while (cutter.Next(header, payload))
        {
            Require(header.Total() <= kBuffer && payload >= m_recv.data() &&
                        payload + header.nBlockSize <= m_recv.data() + m_nRecvLen,
                    "a block handed out lies outside the buffer");
            if (!OnBlock(header.nBlockNum, CVelString(payload, header.nBlockSize)))
                return -1;
        }
        if (cutter.TooBig())
            return -1;
        // The blocks handed out point into m_recv, so the unfinished tail moves to the front only
        // after the loop. With 100 bytes held and 30 consumed, 70 move down by 30; the two areas
        // overlap, hence memmove.
        const std::int32_t nDone = cutter.Consumed();
        Require(nDone >= 0 && nDone <= m_nRecvLen, "consumed more than was there");
        m_nRecvLen -= nDone;
        std::memmove(m_recv.data(), m_recv.data() + nDone, static_cast<std::size_t>(m_nRecvLen));
        Require(m_nRecvLen < kBuffer, "a full buffer must hold a complete block");
        if (!m_bSlowReader)
            m_nSendLen = 0;
        return n;
    }

private:
    bool m_bSlowReader;
    std::vector<std::uint8_t> m_recv = std::vector<std::uint8_t>(kBuffer);
    std::int32_t m_nRecvLen = 0;
    // Bytes of replies not yet read by the client. A slow reader's total only grows, until Queue
    // refuses.
    std::int32_t m_nSendLen = 0;

    bool Queue(std::int32_t nLength)
    {
        // The sum is taken in 64 bits so that a large length cannot overflow; a reply that fills
        // the space exactly still fits.
        if (std::int64_t{BlockHeader::kSize} + nLength > kBuffer - m_nSendLen)
            return false;
        m_nSendLen += BlockHeader::kSize + nLength;
        return true;
    }

    bool OnBlock(std::uint32_t nNum, const CVelString& payload)
    {
        if (nNum == BlockCatalogue || nNum == BlockEcho)
            return Queue(0);
        std::string sMessage;
        std::optional<CVelXmlDocument> doc = ParseCommandBlock(nNum, payload, sMessage);
        if (!doc)
        {
            Require(sMessage.starts_with("Error in ControlConnectionCommand (BlockNum="),
                    "parse message lost its text");
            return false;
        }
        if (nNum != BlockCommand)
            return true;
        Command(*doc);
        // Negative when not even a header fits. That has to be tested before the cast, which would
        // turn it into a huge cap.
        const std::int64_t nRoom = std::int64_t{kBuffer} - BlockHeader::kSize - m_nSendLen;
        CVelString answer;
        if (nRoom < 0 || !WriteXml(*doc, answer, static_cast<std::uint64_t>(nRoom)))
            return false;
        Require(answer.Length() <= nRoom, "the answer passed its cap");
        CVelXmlDocument again(CVelString::FromLiteral("Again"));
        Require(Parse(again, answer), "the answer does not parse");
        return Queue(answer.Length());
    }

    // The command rules, with made-up ports where listeners would be opened.
    static void Command(CVelXmlDocument& doc)
    {
        const CVelXmlNode root = doc.RootElement();
        const std::string sRange = Attr(root.Get(), "PortRange");
        // Checked before the root test, so a document without a root must yield a valid range too.
        const PortRange range = PortRange::Parse(sRange.c_str());
        Require(range.lo > 0 && range.lo <= range.hi && range.hi <= 65535,
                "a port range outside 1..65535");
        if (!root)
            return;
        const CVelString sCc = CVelString::FromLiteral("CongestionControl");
        const CVelString sAccept = CVelString::FromLiteral("AcceptServerPort");
        const CVelString sConnect = CVelString::FromLiteral("ConnectServerPort");
        // Port attributes sent by the client go first; otherwise an entry that gets no ports below
        // would echo them in the answer.
        for (CVelXmlNodeImpl* c = root->FirstChildByName(sCc); c; c = c->NextSiblingByName())
        {
            c->RemoveAttribute(sAccept);
            c->RemoveAttribute(sConnect);
            Require(c->GetAttributeValue(sAccept).IsEmpty(), "a port attribute stayed");
        }
        const std::string sIp = Attr(root.Get(), "cIp");
        const Destination dest = Destination::Parse(sIp.c_str());
        std::uint32_t address = 0;
        const int nUsed = ParseIPv4(sIp.c_str(), &address);
        Require((nUsed < 0 ? 0u : address) == dest.nAddress, "destination and address disagree");
        Require(nUsed < 0 || sIp[static_cast<std::size_t>(nUsed)] == '\0' ||
                    sIp[static_cast<std::size_t>(nUsed)] == ':',
                "an address followed by junk was taken");
        std::int32_t nLo = range.lo;
        for (CVelXmlNodeImpl* c = root->FirstChildByName(sCc); c; c = c->NextSiblingByName())
        {
            // Each entry needs two ports. The range 5000-5004 serves two entries, 5000/5001 and
            // 5002/5003; a third would need 5005 and stays without attributes.
            if (dest.nAddress == 0 || nLo + 1 > range.hi)
                continue;
            c->SetAttribute(sAccept, CVelString::FromInt(nLo));
            c->SetAttribute(sConnect, CVelString::FromInt(nLo + 1));
            nLo += 2;
        }
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // First byte: the read size (1 to 128, or everything at once) and whether
    // the client reads its replies.
    const std::uint8_t mode = data[0];
    // A first byte of 0x85 means reads of 5 bytes and a client that leaves its replies unread;
    // 0x00 means reads of up to a whole buffer and replies read at once.
    const std::int32_t nPiece = (mode & 0x7F) == 0 ? kBuffer : (mode & 0x7F);
    Connection connection((mode & 0x80) != 0);
    std::size_t pos = 1;
    while (pos < size)
    {
        const auto n = static_cast<std::int32_t>(std::min<std::size_t>(nPiece, size - pos));
        const std::int32_t nTaken = connection.Receive(data + pos, n);
        if (nTaken < 0)
            break;
        // Advances by what was taken, which can be less than offered but is at least 1, so the
        // loop ends.
        pos += static_cast<std::size_t>(nTaken);
    }
    return 0;
}
