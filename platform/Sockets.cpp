/*
 * Wraps the system's socket calls so that a failure leaves a translated code in WSAGetLastError,
 * and tells the event bound to a socket how its calls went. socket and accept start a descriptor's
 * record in SocketTable; listen, connect and recv then keep its flags current, and closesocket
 * reads them to choose how to close. Where an event must be told before a failure is returned,
 * errno is copied first, because the event's work may overwrite it.
 */
#include "platform/Sockets.h"

#include "platform/EventObject.h"
#include "platform/LingeringClose.h"
#include "platform/SocketTable.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace platform
{
namespace
{
int Fail(int err)
{
    WSASetLastError(WinsockFromErrno(err));
    return SOCKET_ERROR;
}

int Result(int r)
{
    return r == 0 ? 0 : Fail(errno);
}

// A negative length becomes 0; converted directly, -1 would turn into 4294967295 and claim a huge
// buffer.
socklen_t Length(int length)
{
    return length < 0 ? 0 : static_cast<socklen_t>(length);
}

// Failures Linux reports at once where the socket library reports them through FD_CONNECT.
bool FailsLater(int err)
{
    switch (err)
    {
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ETIMEDOUT:
    case EADDRNOTAVAIL:
        return true;
    default:
        return false;
    }
}

// With an event bound, the event handles the outcome. Without one, the outcome waits in the
// record: code 0 marks the socket connected, another code marks it hung up with nothing to read,
// and kConnectUnreported says that nobody has been told yet.
void ConnectEnded(SocketRecord* record, int code)
{
    if (record == nullptr)
        return;
    if (EventObject* event = record->event.load(std::memory_order_relaxed))
    {
        event->ConnectEnded(code);
        return;
    }
    record->RemoveFlags(SocketRecord::kConnecting);
    record->AddFlags(code == 0 ? SocketRecord::kConnected
                               : SocketRecord::kHungUp | SocketRecord::kEndOfStream);
    record->connectCode.store(code, std::memory_order_relaxed);
    record->AddFlags(SocketRecord::kConnectUnreported);
}
} // namespace

int WSAStartup(std::uint16_t /*versionRequested*/, WSADATA* data)
{
    // A peer that went away or a closed standard output must fail a write, not end us.
    std::signal(SIGPIPE, SIG_IGN);
    // Raising the soft limit up to the hard one needs no privilege. If it is refused, the old
    // limit stays and startup still succeeds.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
    {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (data != nullptr)
    {
        // Major version in the low byte, minor in the high byte, whatever version was asked for.
        data->wVersion = 0x0202;
        data->wHighVersion = 0x0202;
    }
    return 0;
}

DescriptorLimits ReadDescriptorLimits()
{
    DescriptorLimits limits;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    {
        // RLIM_INFINITY is tested before the cast because it is no real count; -1 stands for it.
        limits.nSoft = limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
        limits.nHard = limit.rlim_max == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_max);
    }
    return limits;
}

int WSACleanup()
{
    return 0;
}

SOCKET socket(int af, int type, int protocol)
{
    // Both flags go into the call itself, so a fork and exec on another thread cannot inherit the
    // descriptor before it is marked.
    const SOCKET s = ::socket(af, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (s < 0)
    {
        Fail(errno);
        return INVALID_SOCKET;
    }
    // The caller may have put these flags into type too, and SOCK_STREAM | SOCK_NONBLOCK would not
    // compare equal to SOCK_STREAM.
    const int baseType = type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
    SocketTable::Renew(s, SocketRecord::kKnown |
                              (baseType == SOCK_STREAM ? SocketRecord::kStream : 0u));
    return s;
}

int bind(SOCKET s, const sockaddr* name, int nameLength)
{
    return Result(::bind(s, name, Length(nameLength)));
}

int listen(SOCKET s, int backlog)
{
    if (::listen(s, backlog) != 0)
        return Fail(errno);
    if (SocketRecord* record = SocketTable::Find(s, false))
    {
        // Set before the event is told, and read again by closesocket, which does not drain a
        // listening socket.
        record->AddFlags(SocketRecord::kListening);
        if (EventObject* event = record->event.load(std::memory_order_relaxed))
            event->AfterListen();
    }
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* address, int* addressLength)
{
    socklen_t length = addressLength != nullptr ? Length(*addressLength) : 0;
    const SOCKET accepted = ::accept4(s, address, addressLength != nullptr ? &length : nullptr,
                                      SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int err = errno;
    // Told after a failed accept as well as after a successful one.
    if (EventObject* event = SocketTable::EventOf(s))
        event->AfterAccept();
    if (accepted < 0)
    {
        Fail(err);
        return INVALID_SOCKET;
    }
    if (addressLength != nullptr)
        *addressLength = static_cast<int>(length);
    // Starting afresh keeps an old event of a reused number off the new socket. kStream and
    // kConnected are what let recv take a zero result as the end of the stream.
    SocketTable::Renew(accepted,
                       SocketRecord::kKnown | SocketRecord::kStream | SocketRecord::kConnected);
    return accepted;
}

int connect(SOCKET s, const sockaddr* name, int nameLength)
{
    SocketRecord* record = SocketTable::Find(s, false);
    if (::connect(s, name, Length(nameLength)) == 0)
    {
        ConnectEnded(record, 0);
        return 0;
    }
    const int err = errno;
    // An interrupted connect goes on in the background just like one in progress, so both are
    // reported as WSAEWOULDBLOCK.
    if (err == EINPROGRESS || err == EINTR)
    {
        if (record != nullptr)
        {
            record->AddFlags(SocketRecord::kConnecting);
            if (EventObject* event = record->event.load(std::memory_order_relaxed))
                event->ConnectStarted();
        }
        return Fail(EWOULDBLOCK);
    }
    // After ECONNREFUSED, for example, the caller sees only WSAEWOULDBLOCK, while the translated
    // refusal goes to the event or into connectCode. Errors outside this group are returned
    // directly and leave record and event untouched.
    if (FailsLater(err))
    {
        ConnectEnded(record, WinsockFromErrno(err));
        return Fail(EWOULDBLOCK);
    }
    return Fail(err);
}

int send(SOCKET s, const void* buffer, int length, int flags)
{
    const ssize_t sent = ::send(s, buffer, Length(length), flags | MSG_NOSIGNAL);
    const int err = errno;
    // The event gets the length asked for beside the result, so it can tell a short send, such as
    // 600 of 1000 bytes, from a full one.
    if (EventObject* event = SocketTable::EventOf(s))
        event->AfterSend(sent, err, length);
    if (sent < 0)
        return Fail(err);
    return static_cast<int>(sent);
}

int recv(SOCKET s, void* buffer, int length, int flags)
{
    // MSG_DONTWAIT keeps the call from waiting even after ioctlsocket has switched the socket to
    // blocking mode.
    const ssize_t got = ::recv(s, buffer, Length(length), flags | MSG_DONTWAIT);
    const int err = errno;
    SocketRecord* record = SocketTable::Find(s, false);
    // Zero means the end only on a connected stream that was asked for at least one byte: an empty
    // datagram or a request for 0 bytes also yields 0.
    if (got == 0 && length > 0 && record != nullptr &&
        (record->Flags() & (SocketRecord::kStream | SocketRecord::kConnected)) ==
            (SocketRecord::kStream | SocketRecord::kConnected))
        record->AddFlags(SocketRecord::kReadToEnd);
    if (EventObject* event =
            record != nullptr ? record->event.load(std::memory_order_relaxed) : nullptr)
        event->AfterReceive(got, err, length);
    if (got < 0)
        return Fail(err);
    return static_cast<int>(got);
}

int shutdown(SOCKET s, int how)
{
    return Result(::shutdown(s, how));
}

namespace
{
// True when nothing we sent waits for the peer's acknowledgement, so a reset can
// lose none of it (also true for sockets that never connected).
bool NothingSent(SOCKET s)
{
    // A failed ioctl counts as nothing sent, so closesocket then closes at once.
    int unacked = 0;
    return ::ioctl(s, SIOCOUTQ, &unacked) != 0 || unacked == 0;
}
} // namespace

int closesocket(SOCKET s)
{
    SocketRecord* record = SocketTable::Find(s, false);
    std::uint32_t flags = 0;
    if (record != nullptr)
    {
        // The flags are copied before they are cleared, as the choices below depend on them.
        // Detaching and clearing come before the close, because the system may give the number to
        // another thread's new socket as soon as it is free.
        flags = record->Flags();
        if (EventObject* event = record->event.load(std::memory_order_relaxed))
            event->Detach();
        record->flags.store(0, std::memory_order_relaxed);
    }
    // A socket without a record, or whose state was never learnt, is treated as a stream and
    // drained. Known datagram and listening sockets are not.
    const bool stream =
        (flags & SocketRecord::kKnown) == 0 ||
        (flags & (SocketRecord::kStream | SocketRecord::kListening)) == SocketRecord::kStream;
    // A stream whose end has been read holds no input, and its peer sends no more.
    if (stream && (flags & SocketRecord::kReadToEnd) == 0)
    {
        // Unread input makes Linux answer the close with RST, and the peer may then lose
        // what we sent last; discarding it first lets the close end with FIN.
        constexpr std::size_t kDiscardAll = std::size_t{1} << 30;
        ssize_t last = 0;
        // On TCP, MSG_TRUNC drops the bytes without copying them, so no buffer is needed. The
        // limit of 16 rounds keeps a peer that sends without pause from holding up the close. The
        // loop ends early with 0 at the peer's end, or with -1 when the queue is empty or the call
        // failed; errno must be tested before NothingSent, whose ioctl may change it.
        for (int round = 0; round < 16; ++round)
            if ((last = ::recv(s, nullptr, kDiscardAll, MSG_TRUNC | MSG_DONTWAIT)) <= 0)
                break;
        // A connected peer that has not ended may still send, and its next bytes
        // would reset the connection as well.
        if (last < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !NothingSent(s))
        {
            // The descriptor is handed over here and must not be closed below too: its number
            // could by then belong to another socket.
            CloseLingering(s);
            return 0;
        }
    }
    return Result(::close(s));
}

namespace
{
// getsockname and getpeername with the length as an int in and out.
int NameCall(int (*call)(int, sockaddr*, socklen_t*), SOCKET s, sockaddr* name, int* nameLength)
{
    socklen_t length = nameLength != nullptr ? Length(*nameLength) : 0;
    if (call(s, name, &length) != 0)
        return Fail(errno);
    // The system reports the full address size, which may exceed the room given if the address was
    // cut short.
    if (nameLength != nullptr)
        *nameLength = static_cast<int>(length);
    return 0;
}
} // namespace

int getsockname(SOCKET s, sockaddr* name, int* nameLength)
{
    return NameCall(::getsockname, s, name, nameLength);
}

int getpeername(SOCKET s, sockaddr* name, int* nameLength)
{
    return NameCall(::getpeername, s, name, nameLength);
}

int setsockopt(SOCKET s, int level, int name, const void* value, int valueLength)
{
    return Result(::setsockopt(s, level, name, value, Length(valueLength)));
}

int getsockopt(SOCKET s, int level, int name, void* value, int* valueLength)
{
    socklen_t length = valueLength != nullptr ? Length(*valueLength) : 0;
    if (::getsockopt(s, level, name, value, &length) != 0)
        return Fail(errno);
    if (valueLength != nullptr)
        *valueLength = static_cast<int>(length);
    return 0;
}

int ioctlsocket(SOCKET s, unsigned long command, unsigned long* argument)
{
    if (argument == nullptr)
        return Fail(EFAULT);
    if (command == static_cast<unsigned long>(FIONREAD))
    {
        // FIONREAD writes an int; writing straight into the wider unsigned long would leave its
        // other bytes stale.
        int waiting = 0;
        if (::ioctl(s, FIONREAD, &waiting) != 0)
            return Fail(errno);
        *argument = static_cast<unsigned long>(waiting);
        return 0;
    }
    if (command == static_cast<unsigned long>(FIONBIO))
    {
        // FIONBIO likewise reads an int, so any nonzero argument is reduced to 1.
        int on = *argument != 0 ? 1 : 0;
        return Result(::ioctl(s, FIONBIO, &on));
    }
    return Fail(EINVAL);
}
} // namespace platform
