/*
 * Translates between errno values and socket-library codes, and keeps a last error for each
 * thread. One list of pairs is turned at compile time into two arrays, one indexed by errno and
 * one by code offset, so a translation is a range check and one lookup. Translation and last error
 * are independent: translating a value does not store it.
 */
#include "platform/WinsockErrors.h"

#include <array>
#include <cerrno>

namespace platform
{
namespace
{
struct CodePair
{
    int err;
    int code;
};

// One row per errno that has a socket-library counterpart; the first row of a code gives
// its errno back.
constexpr CodePair kPairs[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
    {ECANCELED, WSAECANCELLED},
    // A write to a connection the peer has ended: the Windows build reports a reset.
    {EPIPE, WSAECONNRESET},
};

// An errno in kPairs must stay below this; a larger one would index past the array and stop
// compilation.
constexpr int kErrnoSlots = 256;
// One slot for each code from WSABASEERR up to WSAEREFUSED: 10112 - 10000 + 1 = 113.
constexpr int kCodeSlots = WSAEREFUSED - WSABASEERR + 1;

// Slots start at 0, which means no counterpart. A slot already filled is left alone, so where
// EAGAIN equals EWOULDBLOCK the second row changes nothing.
constexpr auto kCodeOfErrno = []
{
    std::array<int, kErrnoSlots> table{};
    for (const CodePair& pair : kPairs)
        if (table[pair.err] == 0)
            table[pair.err] = pair.code;
    return table;
}();

// Row order matters here: ECONNRESET comes before EPIPE, so slot 54 gives ECONNRESET although both
// rows carry that code.
constexpr auto kErrnoOfCode = []
{
    std::array<int, kCodeSlots> table{};
    for (const CodePair& pair : kPairs)
        if (table[pair.code - WSABASEERR] == 0)
            table[pair.code - WSABASEERR] = pair.err;
    // A pending connect is reported as would-block, yet the code keeps its own text.
    table[WSAEINPROGRESS - WSABASEERR] = EINPROGRESS;
    return table;
}();

// The table keeps the direct pair; the would-block answer comes from the separate test in
// WinsockFromErrno.
static_assert(kCodeOfErrno[EINPROGRESS] == WSAEINPROGRESS);

thread_local int t_lastError = 0;
} // namespace

int WinsockFromErrno(int err)
{
    // Must precede the lookup, which would answer WSAEINPROGRESS.
    if (err == EINPROGRESS)
        return WSAEWOULDBLOCK;
    // The bounds come first because they guard the index; 0, negative and large values fall
    // through unchanged.
    if (err > 0 && err < kErrnoSlots && kCodeOfErrno[err] != 0)
        return kCodeOfErrno[err];
    return err;
}

int ErrnoFromWinsock(int code)
{
    if (code > 0 && code < WSABASEERR)
        return code;
    // For example 10054 reads slot 54, while 10067 reads a slot that no row filled and gives 0.
    if (code >= WSABASEERR && code - WSABASEERR < kCodeSlots)
        return kErrnoOfCode[code - WSABASEERR];
    return 0;
}

int WSAGetLastError()
{
    return t_lastError;
}

void WSASetLastError(int code)
{
    t_lastError = code;
}
} // namespace platform
