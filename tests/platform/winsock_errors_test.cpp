/*
 * Checks the translation between errno values and Winsock codes in both directions, and that the
 * last error is kept per thread. The two directions are not exact inverses, because several errno
 * values share one code, so each has its own table and a sweep then compares them.
 */
#include "platform/WinsockErrors.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <thread>

namespace
{
// Serves both directions: err is the input of the first table's test and the expected result of
// the second's.
struct MappingCase
{
    int err;
    int code;
};

TEST(WinsockErrors, ErrnoValuesMapToTheirSocketCodes)
{
    // A connect in progress is reported as would-block, as Winsock does for non-blocking sockets,
    // and EPIPE counts as a reset connection.
    const MappingCase cases[] = {
        {EWOULDBLOCK, platform::WSAEWOULDBLOCK},
        {EAGAIN, platform::WSAEWOULDBLOCK},
        {EINPROGRESS, platform::WSAEWOULDBLOCK},
        {EALREADY, platform::WSAEALREADY},
        {EISCONN, platform::WSAEISCONN},
        {ECONNREFUSED, platform::WSAECONNREFUSED},
        {ECONNRESET, platform::WSAECONNRESET},
        {EPIPE, platform::WSAECONNRESET},
        {ECONNABORTED, platform::WSAECONNABORTED},
        {ETIMEDOUT, platform::WSAETIMEDOUT},
        {ENETUNREACH, platform::WSAENETUNREACH},
        {EHOSTUNREACH, platform::WSAEHOSTUNREACH},
        {EADDRINUSE, platform::WSAEADDRINUSE},
        {EADDRNOTAVAIL, platform::WSAEADDRNOTAVAIL},
        {EACCES, platform::WSAEACCES},
        {EINVAL, platform::WSAEINVAL},
        {EMFILE, platform::WSAEMFILE},
        {ENOBUFS, platform::WSAENOBUFS},
        {ENOTCONN, platform::WSAENOTCONN},
        {ENOTSOCK, platform::WSAENOTSOCK},
        {EMSGSIZE, platform::WSAEMSGSIZE},
        {EINTR, platform::WSAEINTR},
        {EBADF, platform::WSAEBADF},
        // No counterpart: passed through.
        {ENOENT, ENOENT},
        {ENOMEM, ENOMEM},
        {0, 0},
    };
    for (const MappingCase& c : cases)
        EXPECT_EQ(platform::WinsockFromErrno(c.err), c.code) << "errno " << c.err;
}

TEST(WinsockErrors, SocketCodesStandForTheirErrnoOrNone)
{
    // Zero in err means that the code has no errno. WSAEINPROGRESS leads back to EINPROGRESS here,
    // although that errno itself is turned into WSAEWOULDBLOCK.
    const MappingCase cases[] = {
        {ECONNREFUSED, platform::WSAECONNREFUSED},
        {ECONNRESET, platform::WSAECONNRESET},
        {EWOULDBLOCK, platform::WSAEWOULDBLOCK},
        {EINPROGRESS, platform::WSAEINPROGRESS},
        {EADDRINUSE, platform::WSAEADDRINUSE},
        {ECANCELED, platform::WSAECANCELLED},
        {EREMOTE, platform::WSAEREMOTE},
        // An errno that was passed through stands for itself.
        {ENOENT, ENOENT},
        // Codes of the socket library alone.
        {0, platform::WSAEPROCLIM},
        {0, platform::WSASYSNOTREADY},
        {0, platform::WSAEDISCON},
        {0, platform::WSAEREFUSED},
        {0, platform::WSAHOST_NOT_FOUND},
        {0, platform::WSA_QOS_RESERVED_PETYPE},
        {0, 0},
        {0, -1},
        {0, 10003},
    };
    for (const MappingCase& c : cases)
        EXPECT_EQ(platform::ErrnoFromWinsock(c.code), c.err) << "code " << c.code;
}

TEST(WinsockErrors, EveryMappedErrnoComesBackFromItsCode)
{
    for (int err = 1; err < 256; ++err)
    {
        const int code = platform::WinsockFromErrno(err);
        // The folded values cannot come back: EPIPE becomes WSAECONNRESET, which returns as
        // ECONNRESET.
        if (code == err || err == EINPROGRESS || err == EPIPE)
            continue; // unmapped, or deliberately folded into another code
        // EAGAIN and EWOULDBLOCK are the same number on Linux; naming both keeps the check right
        // where they differ.
        EXPECT_EQ(platform::ErrnoFromWinsock(code), err == EAGAIN ? EWOULDBLOCK : err)
            << "errno " << err << " code " << code;
    }
}

TEST(WinsockErrors, LastErrorBelongsToEachThread)
{
    platform::WSASetLastError(platform::WSAECONNRESET);
    // Starts at -1 so that the 0 expected from a new thread cannot be mistaken for a value never
    // written.
    int seenElsewhere = -1;
    std::thread other(
        [&]
        {
            seenElsewhere = platform::WSAGetLastError();
            platform::WSASetLastError(platform::WSAEWOULDBLOCK);
        });
    other.join();
    EXPECT_EQ(seenElsewhere, 0);
    EXPECT_EQ(platform::WSAGetLastError(), platform::WSAECONNRESET);
}
} // namespace
