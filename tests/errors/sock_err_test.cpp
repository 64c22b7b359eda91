/*
 * Checks how XTOOSockErr builds its text from a context, a place and an error code, and how copies
 * of one error share the socket object handed to it. The text tests compare whole strings. The
 * ownership tests give the error a heap object that reports its own destruction, then let the
 * copies die by scope, by Clear and on several threads. What the object reports to lies outside
 * it, so the result can still be read once the object is gone.
 */
#include "errors/XTOOSockErr.h"
#include "base/CVelEnum.h"
#include "errors/CVelSockErrNotify.h"
#include "platform/WinsockErrors.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace
{
struct SockErrCase
{
    const char* pszPlace;
    const char* pszContext;
    int nCode;
    const char* pszExpected;
};

// The text is the context and ": " if there is a context, then the place, a space, and what is
// known about the code. Code 0 adds nothing after the space, so a null place with "ctx" gives
// "ctx:" and two spaces, one from the separator and one after the empty place.
const SockErrCase kSockErrCases[] = {
    {"send()", nullptr, 10054, "send() WSAECONNRESET - Connection reset by peer"},
    {"send()", "ctx", 10054, "ctx: send() WSAECONNRESET - Connection reset by peer"},
    {"connect()", "peer 1", 10061, "peer 1: connect() WSAECONNREFUSED - Connection refused"},
    {"recv()", nullptr, 10035, "recv() WSAEWOULDBLOCK - Resource temporarily unavailable"},
    {"send()", nullptr, 0, "send() "},
    {nullptr, nullptr, 0, " "},
    {nullptr, "ctx", 0, "ctx:  "},
    // Codes that exist only in the socket library have no system description.
    {"WSAStartup failed", nullptr, 10091, "WSAStartup failed Winsock error 10091"},
    {"gethostbyname()", nullptr, 11001, "gethostbyname() Winsock error 11001"},
    {"x", nullptr, 99999, "x Winsock error 99999"},
    {"x", nullptr, -5, "x Winsock error -5"},
    // A passed-through errno has a description but no Winsock name.
    {"open()", nullptr, 2, "open() No such file or directory"},
};

TEST(XTOOSockErrText, ComposesContextPlaceNameAndDescription)
{
    for (const SockErrCase& c : kSockErrCases)
    {
        const XTOOSockErr err(c.pszPlace, nullptr, c.pszContext, c.nCode);
        // ASSERT ends the whole test at the first null text, so the rows after it are not tried.
        ASSERT_NE(err.GetText(), nullptr) << c.pszExpected;
        EXPECT_STREQ(err.GetText(), c.pszExpected);
        EXPECT_EQ(err.GetCode(), c.nCode) << c.pszExpected;
        EXPECT_EQ(err.GetSocket(), nullptr);
    }
}

TEST(XTOOSockErrText, MinusOneTakesTheThreadsLastSocketError)
{
    // The error below is built without a code, so 10060 can reach it only through this stored
    // value.
    platform::WSASetLastError(10060);
    const XTOOSockErr err("connect()");
    EXPECT_STREQ(err.GetText(), "connect() WSAETIMEDOUT - Connection timed out");
    EXPECT_EQ(err.GetCode(), 10060);
}

TEST(XTOOSockErrText, LongContextIsKeptWhole)
{
    // A text built in a fixed buffer of 2000 bytes or less would lose its end and fail the
    // comparison.
    const std::string context(2000, 'c');
    const XTOOSockErr err("send()", nullptr, context.c_str(), 10054);
    EXPECT_EQ(std::string(err.GetText()),
              context + ": send() WSAECONNRESET - Connection reset by peer");
}

// Stand-in for a socket: counts its deletions and error notifications.
class CountingSocket : public CVelEnum, public CVelSockErrNotify
{
public:
    // Keeps references, so both counters must outlive the object.
    CountingSocket(std::atomic<int>& nDeleted, std::atomic<int>& nNotified)
        : m_nDeleted(nDeleted), m_nNotified(nNotified)
    {
    }
    ~CountingSocket() override { ++m_nDeleted; }
    std::int32_t Notify_ErrorCreated() override
    {
        ++m_nNotified;
        return 0;
    }

private:
    // Atomic because copies of the error are destroyed on several threads at once in one of the
    // tests.
    std::atomic<int>& m_nDeleted;
    std::atomic<int>& m_nNotified;
};

// A root-only object: owned and deleted, but not notified.
class PlainSocket : public CVelEnum
{
public:
    explicit PlainSocket(bool& bDeleted) : m_bDeleted(bDeleted) {}
    ~PlainSocket() override { m_bDeleted = true; }

private:
    bool& m_bDeleted;
};

class OwnedSocket : public ::testing::Test
{
protected:
    std::atomic<int> m_nDeleted{0};
    std::atomic<int> m_nNotified{0};
};

TEST_F(OwnedSocket, IsDeletedWithTheLastCopyOnly)
{
    // The error takes ownership of this pointer, so the test must not delete it itself.
    auto* pSocket = new CountingSocket(m_nDeleted, m_nNotified);
    {
        // Declared outside the try block so that it outlives the exception object.
        XTOOSockErr outer("x", nullptr, nullptr, 0);
        try
        {
            throw XTOOSockErr("close", pSocket, "sock", 10054);
        }
        catch (const XTOOSockErr& caught)
        {
            EXPECT_EQ(m_nNotified, 1);
            EXPECT_EQ(caught.GetSocket(), pSocket);
            // From here outer shares the caught error. When the exception object dies at the end
            // of the handler, the socket must therefore stay alive.
            outer = caught;
        }
        EXPECT_EQ(m_nDeleted, 0) << "a copy still holds the error";
        EXPECT_STREQ(outer.GetText(), "sock: close WSAECONNRESET - Connection reset by peer");
    }
    EXPECT_EQ(m_nDeleted, 1);
    // Still 1 after the throw, the assignment and the destruction: only creating the error
    // notifies, copying it does not.
    EXPECT_EQ(m_nNotified, 1);
}

TEST_F(OwnedSocket, SurvivesClearOfASharedCopy)
{
    auto* pSocket = new CountingSocket(m_nDeleted, m_nNotified);
    {
        const XTOOSockErr first("close", pSocket, nullptr, 10054);
        {
            XTOOSockErr second(first);
            // Gives up the share of this copy only: second then reads as empty, while first keeps
            // its socket.
            second.Clear();
            EXPECT_EQ(second.GetSocket(), nullptr);
            EXPECT_EQ(second.GetCode(), 0);
        }
        EXPECT_EQ(m_nDeleted, 0);
        EXPECT_EQ(first.GetSocket(), pSocket);
    }
    EXPECT_EQ(m_nDeleted, 1);
}

TEST_F(OwnedSocket, IsDeletedOnceWhenCopiesDieOnManyThreads)
{
    auto* pSocket = new CountingSocket(m_nDeleted, m_nNotified);
    {
        const XTOOSockErr shared("close", pSocket, nullptr, 10054);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back(
                [&shared]
                {
                    // Starts with an error of its own, so the first assignment releases that one
                    // and each later one releases a share of the common error.
                    XTOOSockErr local("other", nullptr, nullptr, 0);
                    for (int i = 0; i < 2000; ++i)
                    {
                        XTOOSockErr copy(shared);
                        local = copy;
                    }
                });
        for (std::thread& th : threads)
            th.join();
        // After the joins shared is the only holder left. A release counted twice would show here
        // as an early deletion, and a lost one as a missing deletion below.
        EXPECT_EQ(m_nDeleted, 0);
    }
    EXPECT_EQ(m_nDeleted, 1);
}

TEST(XTOOSockErrSharing, CopiesTakenWhileAnotherThreadAssignsAreWhole)
{
    const XTOOSockErr reset("send()", nullptr, nullptr, 10054);
    const XTOOSockErr refused("connect()", nullptr, nullptr, 10061);
    XTOOSockErr target(reset);
    std::atomic<bool> bStop{false};
    std::thread writer(
        [&]
        {
            for (int i = 0; i < 5000; ++i)
                target = (i % 2 == 0) ? refused : reset;
            bStop = true;
        });
    int nBad = 0;
    while (!bStop)
    {
        const XTOOSockErr copy(target);
        // Code and text come from the private copy, which the writer cannot touch. A half-made
        // copy would show up as 10054 paired with the "connect()" text, for example.
        const int nCode = copy.GetCode();
        const char* pszText = copy.GetText();
        if (!((nCode == 10054 && std::strcmp(pszText, reset.GetText()) == 0) ||
              (nCode == 10061 && std::strcmp(pszText, refused.GetText()) == 0)))
            ++nBad;
    }
    writer.join();
    EXPECT_EQ(nBad, 0);
}

TEST(OwnedSocketWithoutNotify, IsStillDeleted)
{
    bool bDeleted = false;
    {
        const XTOOSockErr err("close", new PlainSocket(bDeleted), nullptr, 0);
    }
    EXPECT_TRUE(bDeleted);
}
} // namespace
