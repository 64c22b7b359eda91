/*
 * Checks how a socket's interest mask changes and how a registry keeps its members. A change word
 * carries set requests and, eight bits higher, the matching clear requests. ApplyChange is tested
 * alone first, then through a registered socket, where ChangeMask collects requests and FlushMask
 * applies them. The other tests cover deletion, time stamps and the limit on members. No thread is
 * started: the CVelSockThread objects just supply a registry, so results can be read straight
 * after a call.
 */
#include <gtest/gtest.h>

#include "errors/XTOOSockErr.h"
#include "net/CVelFdSockets.h"
#include "net/CVelSockThread.h"
#include "net/CVelTcpSocket.h"

namespace
{
struct MaskCase
{
    std::int32_t nMask;
    std::int32_t nChange;
    std::int32_t nExpected;
};

TEST(SocketMask, ChangeWordsSetAndClearWithClearWinning)
{
    // In the row {5, 0x402, 3}, 5 | 2 gives 7, then 0x400 shifted right by eight clears 4 and
    // leaves 3. The request bit 0x400 itself does not stay in the result.
    const MaskCase cases[] = {
        {0, 7, 7},               // read, write and errors wanted
        {7, 0x100, 6},           // stop reading
        {7, 0x200, 5},           // stop writing
        {0xF, 0x800, 7},         // connection completed
        {0x1F, 0x1F00, 0},       // everything cleared
        {0, 0x101, 0},           // set and clear in one call: clear wins
        {3, 0, 3},               // no change
        {0x10003, 0x1000000, 3}, // ReadReady cleared by its own request
        {5, 0x402, 3},           // clear errors, set writing
        {0, 0x40000, 0x40000},   // ErrorReady may be set
        {0x01000007, 0x100, 6},  // a bit outside 0xE0FFE0FF is dropped
    };
    for (const MaskCase& c : cases)
        EXPECT_EQ(CVelFdSocket::ApplyChange(c.nMask, c.nChange), c.nExpected)
            << std::hex << c.nMask << " with " << c.nChange;
}

class RegisteredSocket : public ::testing::Test
{
protected:
    CVelSockThread m_Thread{nullptr};
    // Must be declared after m_Thread, whose registry it is built on.
    CVelTcpSocket* m_pSocket = new CVelTcpSocket(m_Thread.Sockets());
    void SetUp() override { m_Thread.Sockets()->Register(m_pSocket); }
};

TEST_F(RegisteredSocket, RegistrationWantsReadWriteAndErrors)
{
    EXPECT_EQ(m_pSocket->Mask() & 0x1F, 7);
    EXPECT_TRUE(m_pSocket->IsRegistered());
    EXPECT_EQ(m_Thread.Sockets()->SocketCount(), 1);
    EXPECT_TRUE(m_Thread.Sockets()->WakeNowPending());
}

TEST_F(RegisteredSocket, LaterSetRequestCancelsEarlierPendingClear)
{
    // Inside one change word clear beats set, but between calls the later request wins: 0x100
    // followed by 1 leaves just 1 pending.
    m_pSocket->ChangeMask(0x100);
    m_pSocket->ChangeMask(1);
    EXPECT_EQ(m_pSocket->PendingChange(), 1);
    m_pSocket->FlushMask();
    EXPECT_EQ(m_pSocket->Mask() & CVelFdSocket::WantRead, CVelFdSocket::WantRead);
    EXPECT_EQ(m_pSocket->PendingChange(), 0);
}

TEST_F(RegisteredSocket, PendingChangeAppliesOnFlush)
{
    // 0x300 clears bits 1 and 2, so 7 becomes 4 at the flush.
    m_pSocket->ChangeMask(0x300);
    EXPECT_EQ(m_pSocket->Mask() & 0x1F, 7); // nothing applied yet
    m_pSocket->FlushMask();
    EXPECT_EQ(m_pSocket->Mask() & 0x1F, CVelFdSocket::WantError);
}

TEST_F(RegisteredSocket, DeletingUnregisters)
{
    delete m_pSocket;
    EXPECT_EQ(m_Thread.Sockets()->SocketCount(), 0);
    EXPECT_EQ(m_Thread.Sockets()->FirstSocket(), nullptr);
}

TEST_F(RegisteredSocket, StampStoresSlotsZeroToThreeOnly)
{
    const std::int64_t nBefore = m_pSocket->TimeStamp(2);
    EXPECT_EQ(nBefore, -1);
    const std::int64_t nStamp = m_pSocket->Stamp(2);
    EXPECT_GT(nStamp, 1600000000LL * 1000000); // microseconds since 1970
    EXPECT_EQ(m_pSocket->TimeStamp(2), nStamp);
    // -1 answers a slot outside 0 to 3, and is also what an unset slot reads as.
    EXPECT_EQ(m_pSocket->Stamp(4), -1);
    EXPECT_EQ(m_pSocket->Stamp(-1), -1);
    EXPECT_GE(m_pSocket->TimeStamp(0), m_pSocket->Created() - 1000000);
}

TEST(SocketRegistry, SixtyFourthSocketIsRefused)
{
    CVelSockThread thread(nullptr);
    CVelFdSockets* pSockets = thread.Sockets();
    for (int i = 0; i < CVelFdSockets::MaxSockets; ++i)
        pSockets->Register(new CVelTcpSocket(pSockets));
    EXPECT_EQ(pSockets->SocketCount(), 63);
    // On the stack, since a refused socket stays with its caller. Declared after the thread, so it
    // is destroyed while its registry still exists.
    CVelTcpSocket extra(pSockets);
    try
    {
        pSockets->Register(&extra);
        FAIL() << "a 64th socket was registered";
    }
    catch (const XTOOSockErr& error)
    {
        EXPECT_STREQ(error.GetText(), "Register(): too many sockets in one registry ");
        EXPECT_EQ(error.GetSocket(), nullptr);
    }
    EXPECT_FALSE(extra.IsRegistered());
    EXPECT_EQ(pSockets->SocketCount(), 63);
    // Re-registering a member is no new socket.
    CVelSocket* pFirst = pSockets->FirstSocket();
    pSockets->Register(pFirst);
    EXPECT_EQ(pSockets->SocketCount(), 63);
    EXPECT_NE(pSockets->FirstSocket(), pFirst); // moved to the end
}
} // namespace
