/*
 * Reports socket conditions through poll in the manner of WSAEventSelect. Select binds an event to
 * a socket's SocketRecord, PollEvents says what to wait for, OnPoll turns the answer into recorded
 * bits, and Enumerate hands those out and clears them. Recording a bit disables it until a
 * matching call such as AfterReceive enables it again, so a condition that persists is not
 * reported over and over. What must outlast one selection, such as the close code or an unreported
 * connect result, is kept in the record. The class also works as a plain event, with a flag and an
 * eventfd made on demand.
 */
#include "platform/EventObject.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform
{
namespace
{
constexpr std::uint8_t kRead = FD_READ;
constexpr std::uint8_t kWrite = FD_WRITE;
constexpr std::uint8_t kAccept = FD_ACCEPT;
constexpr std::uint8_t kConnect = FD_CONNECT;
constexpr std::uint8_t kClose = FD_CLOSE;

thread_local std::uint32_t t_pollSeq = 1;

// Empty eventfds of events that are gone. A socket thread's wake event makes one per run,
// and a relay runs a thread per connection: reusing them saves two system calls each.
// Lock-free, so that it needs no care across fork.
class SpareWaitFds
{
public:
    static int Take() noexcept
    {
        for (std::atomic<int>& slot : s_slots)
        {
            if (slot.load(std::memory_order_relaxed) < 0)
                continue;
            // Another thread may have emptied the slot since the load, so the exchange decides who
            // owns the descriptor; a loser gets -1 and tries the next slot.
            const int fd = slot.exchange(-1, std::memory_order_acquire);
            if (fd >= 0)
                return fd;
        }
        return -1;
    }

    static void Give(int fd) noexcept
    {
        for (std::atomic<int>& slot : s_slots)
        {
            int expected = -1;
            // Only an empty slot is filled, so no stored descriptor is overwritten and lost. When
            // all 16 are taken, the descriptor is closed instead.
            if (slot.compare_exchange_strong(expected, fd, std::memory_order_release))
                return;
        }
        ::close(fd);
    }

private:
    static constexpr std::size_t kSlots = 16;
    static inline std::atomic<int> s_slots[kSlots] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                      -1, -1, -1, -1, -1, -1, -1, -1};
};

// Errors after which a connected stream carries nothing more.
bool EndsConnection(int err)
{
    switch (err)
    {
    case ECONNRESET:
    case ECONNABORTED:
    case ETIMEDOUT:
    case ENETRESET:
    case ENETUNREACH:
    case EHOSTUNREACH:
        return true;
    default:
        return false;
    }
}

// The socket's pending error as a socket-library code (reading it clears it).
int TakePendingError(int s)
{
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &length) != 0)
        err = errno;
    return WinsockFromErrno(err);
}

// Learns type and state of a socket this layer did not make; false if it is no socket.
bool Learn(int s, SocketRecord& record)
{
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
        return false;
    std::uint32_t flags = SocketRecord::kKnown;
    if (type == SOCK_STREAM)
    {
        flags |= SocketRecord::kStream;
        int listening = 0;
        length = sizeof listening;
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        // A stream that is neither listening nor connected gets kStream alone, and PollEvents then
        // asks nothing for it.
        if (::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening)
            flags |= SocketRecord::kListening;
        else if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0)
            flags |= SocketRecord::kConnected;
    }
    record.AddFlags(flags);
    return true;
}
} // namespace

std::uint32_t EventObject::CurrentPollSeq()
{
    return t_pollSeq;
}

std::uint32_t EventObject::NextPollSeq()
{
    if (++t_pollSeq == 0)
        t_pollSeq = 1; // 0 means never polled
    return t_pollSeq;
}

EventObject::~EventObject()
{
    Detach();
    const int fd = m_waitFd.load(std::memory_order_relaxed);
    if (fd < 0)
        return;
    // Only a set event leaves a count behind (a Set racing a Reset may leave one too,
    // which costs the next owner no more than one spurious wake-up).
    if (m_signalled.load(std::memory_order_relaxed))
        DrainWaitFd();
    SpareWaitFds::Give(fd);
}

// Only the change from clear to set writes to the eventfd, so two Sets in a row cost one system
// call.
void EventObject::Set()
{
    // Paired with WaitFd: either the setter sees the eventfd or the waiter sees the flag.
    if (m_signalled.exchange(true, std::memory_order_seq_cst))
        return;
    const int fd = m_waitFd.load(std::memory_order_seq_cst);
    if (fd >= 0)
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
    }
}

void EventObject::Reset()
{
    if (!m_signalled.load(std::memory_order_seq_cst))
        return;
    // Drain before clearing, so a Set racing with this never leaves the flag up with the
    // eventfd empty (a waiter would sleep through it).
    DrainWaitFd();
    m_signalled.store(false, std::memory_order_seq_cst);
}

// Returns -1 when no eventfd can be had. An eventfd made here shows nothing of an earlier Set, so
// a waiter has to test the flag after this call and before it blocks.
int EventObject::WaitFd()
{
    int fd = m_waitFd.load(std::memory_order_acquire);
    if (fd >= 0)
        return fd;
    int made = SpareWaitFds::Take();
    if (made < 0)
        made = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (made < 0)
        return -1;
    // If another thread installed its descriptor first, the failed exchange puts that one in fd.
    // Ours goes back to the spares and both callers wait on the same one.
    if (!m_waitFd.compare_exchange_strong(fd, made, std::memory_order_seq_cst))
    {
        SpareWaitFds::Give(made);
        return fd;
    }
    return made;
}

void EventObject::DrainWaitFd()
{
    const int fd = m_waitFd.load(std::memory_order_acquire);
    if (fd < 0)
        return;
    std::uint64_t count = 0;
    // One read takes the whole count, and as the eventfd is non-blocking, an empty one fails at
    // once instead of hanging.
    [[maybe_unused]] const ssize_t got = ::read(fd, &count, sizeof count);
}

int EventObject::Select(int s, SocketRecord* record, std::int32_t networkEvents)
{
    // An event serves one socket at a time, so moving to another record first releases the old
    // one.
    if (m_record != record)
        Detach();
    m_socketEvent = true;
    if (networkEvents == 0)
    {
        // Cancels whatever event is bound to s.
        if (EventObject* bound = record->event.load(std::memory_order_relaxed))
            bound->Detach();
        return 0;
    }
    if ((record->Flags() & SocketRecord::kKnown) == 0 && !Learn(s, *record))
        return WinsockFromErrno(errno == EBADF ? ENOTSOCK : errno);

    // The record points to this event before the previous one detaches. Detach clears the pointer
    // only while it still names the detaching event, so the new binding survives.
    EventObject* previous = record->event.exchange(this, std::memory_order_relaxed);
    if (previous != nullptr && previous != this)
        previous->Detach();
    m_record = record;
    m_socket = s;
    // Selecting again starts afresh, even on the same socket: results not yet enumerated are
    // dropped and every selectable bit is enabled.
    ClearSelection();
    m_selected = static_cast<std::uint8_t>(networkEvents & kSelectable);
    m_enabled = kSelectable;
    m_stale = true;

    // What already holds and needs no poll; the rest is recorded by the next poll.
    const std::uint32_t flags = record->Flags();
    // The connect ended while no event could record it. Removing the flag makes sure that this
    // late report is given once.
    if ((flags & SocketRecord::kConnectUnreported) != 0 && MayRecord(kConnect))
    {
        record->RemoveFlags(SocketRecord::kConnectUnreported);
        Record(kConnect, record->connectCode.load(std::memory_order_relaxed));
    }
    // Unlike the connect flag, kPeerClosed stays set, so each later Select that asks for kClose
    // learns of it again, with the same code.
    if ((flags & SocketRecord::kPeerClosed) != 0 && MayRecord(kClose))
        Record(kClose, record->closeCode.load(std::memory_order_relaxed));
    if ((flags & SocketRecord::kEndOfStream) != 0)
        RecordReadIfBytesWait();
    // After a hang-up PollEvents asks for nothing, so no later poll could report the socket as
    // writable.
    if ((flags & (SocketRecord::kHungUp | SocketRecord::kConnected)) ==
            (SocketRecord::kHungUp | SocketRecord::kConnected) &&
        MayRecord(kWrite))
        Record(kWrite, 0);
    return 0;
}

void EventObject::Detach()
{
    if (m_record != nullptr)
    {
        EventObject* expected = this;
        m_record->event.compare_exchange_strong(expected, nullptr, std::memory_order_relaxed);
    }
    m_record = nullptr;
    m_socket = -1;
    ClearSelection();
}

void EventObject::ClearSelection()
{
    m_selected = 0;
    m_enabled = 0;
    m_recorded = 0;
    m_connectCode = 0;
    m_closeCode = 0;
    m_polledSeq = 0;
    m_stale = false;
    m_signalled.store(false, std::memory_order_release);
}

short EventObject::PollEvents() const
{
    if (m_record == nullptr || m_selected == 0)
        return 0;
    const std::uint32_t flags = m_record->Flags();
    if ((flags & SocketRecord::kHungUp) != 0)
        return 0;
    // Both the end of a connect and writability show as POLLOUT, so either interest is enough to
    // poll for it.
    if ((flags & SocketRecord::kConnecting) != 0)
        return MayRecord(kConnect) || MayRecord(kWrite) ? POLLOUT : 0;
    if ((flags & SocketRecord::kListening) != 0)
        return MayRecord(kAccept) ? POLLIN : 0;
    const bool stream = (flags & SocketRecord::kStream) != 0;
    // A stream that never connected reports POLLOUT|POLLHUP, which complete nothing.
    if (stream && (flags & SocketRecord::kConnected) == 0)
        return 0;
    short events = 0;
    // At its end a stream stays readable for ever: POLLIN would only spin.
    if (MayRecord(kRead) && (flags & SocketRecord::kEndOfStream) == 0)
        events |= POLLIN;
    // The peer's close is watched apart from reading. While a recorded kRead waits for its
    // receive, POLLIN is not asked for, but the close can still be noticed. Once it is known,
    // asking again would make every poll return at once.
    if (stream && MayRecord(kClose) && (flags & SocketRecord::kPeerClosed) == 0)
        events |= POLLRDHUP;
    if (MayRecord(kWrite))
        events |= POLLOUT;
    return events;
}

// Applies one poll result in a fixed order: a pending connect is settled first, then listeners,
// datagram sockets and connected streams each go their own way, because the same poll bits mean
// different things for them.
void EventObject::OnPoll(short revents)
{
    if (m_record == nullptr || revents == 0)
        return;
    SocketRecord& record = *m_record;
    std::uint32_t flags = record.Flags();
    if ((revents & POLLNVAL) != 0)
    {
        // The descriptor is not open; the two flags keep PollEvents from asking about it again.
        record.AddFlags(SocketRecord::kHungUp | SocketRecord::kEndOfStream);
        return;
    }
    const bool failed = (revents & (POLLERR | POLLHUP)) != 0;
    if ((flags & SocketRecord::kConnecting) != 0)
    {
        if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0)
            return;
        // A pending error always shows as POLLERR, so writable without it is a
        // connection made; only a failure needs asking for its code.
        int code = failed ? TakePendingError(m_socket) : 0;
        // A hang-up with no pending error and no writability is still a failed connect. For
        // example, POLLHUP alone with SO_ERROR 0 gives WSAECONNREFUSED.
        if (code == 0 && (revents & POLLOUT) == 0)
            code = WSAECONNREFUSED;
        ConnectEnded(code);
        if (code != 0)
            return;
        // ConnectEnded has just changed the flags. With kConnected now set, the same POLLOUT goes
        // on to record kWrite too, so one poll can report both the connect and writability.
        flags = record.Flags();
    }
    if ((flags & SocketRecord::kListening) != 0)
    {
        if ((revents & POLLIN) != 0 && MayRecord(kAccept))
            Record(kAccept, 0);
        else if (failed)
            record.AddFlags(SocketRecord::kHungUp); // a shut listener accepts nothing more
        return;
    }
    if ((flags & SocketRecord::kStream) == 0)
    {
        // A datagram error is reported by the next receive (or send).
        if ((revents & (POLLIN | POLLERR)) != 0 && MayRecord(kRead))
            Record(kRead, 0);
        else if ((revents & POLLERR) != 0 && MayRecord(kWrite))
            Record(kWrite, 0);
        if ((revents & POLLOUT) != 0 && MayRecord(kWrite))
            Record(kWrite, 0);
        return;
    }
    if ((flags & SocketRecord::kConnected) == 0)
        return;

    // What counts is the state before this poll: bytes that arrive together with the end of the
    // stream must still be reported as readable.
    const bool endedBefore = (flags & SocketRecord::kEndOfStream) != 0;
    if (failed)
    {
        int code = 0;
        if ((revents & POLLERR) != 0)
        {
            // POLLERR without a pending code, for instance because it was read earlier, is
            // reported as a reset. POLLHUP without POLLERR keeps code 0, an orderly close.
            code = TakePendingError(m_socket);
            if (code == 0)
                code = WSAECONNRESET;
        }
        PeerEnded(SocketRecord::kHungUp, code);
    }
    else if ((revents & POLLRDHUP) != 0)
    {
        // The peer has only finished sending. Without kHungUp the socket is still polled for
        // POLLOUT, so this side can go on sending.
        PeerEnded(0, 0);
    }
    if (!endedBefore && (revents & POLLIN) != 0 && MayRecord(kRead))
    {
        // POLLIN alone means bytes; with the end of the stream only FIONREAD can tell.
        if ((revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
            RecordReadIfBytesWait();
        else
            Record(kRead, 0);
    }
    if ((revents & POLLOUT) != 0 && MayRecord(kWrite))
        Record(kWrite, 0);
}

// Polls once with a zero timeout, so it never waits. It catches conditions that hold since a call
// re-enabled a bit, without needing a wait in between.
void EventObject::RefreshIfStale()
{
    if (!m_stale)
        return;
    const short events = PollEvents();
    if (events != 0)
    {
        pollfd entry{m_socket, events, 0};
        if (::poll(&entry, 1, 0) > 0)
            OnPoll(entry.revents);
    }
    MarkPolled(t_pollSeq);
}

void EventObject::Enumerate(WSANETWORKEVENTS* out)
{
    RefreshIfStale();
    *out = WSANETWORKEVENTS{};
    out->lNetworkEvents = m_recorded;
    if ((m_recorded & kConnect) != 0)
        out->iErrorCode[FD_CONNECT_BIT] = m_connectCode;
    if ((m_recorded & kClose) != 0)
        out->iErrorCode[FD_CLOSE_BIT] = m_closeCode;
    // Clearing the results does not enable their bits again: a kRead handed out here stays silent
    // until AfterReceive.
    m_recorded = 0;
    m_connectCode = 0;
    m_closeCode = 0;
    m_signalled.store(false, std::memory_order_release);
}

void EventObject::AfterReceive(long result, int err, int length)
{
    if (m_record == nullptr)
        return;
    // Enabled after a failed receive as well. If 100 bytes wait and 40 are taken, the next poll
    // finds the other 60 and records kRead again.
    m_enabled |= kRead;
    m_stale = true;
    const std::uint32_t flags = m_record->Flags();
    if ((flags & (SocketRecord::kStream | SocketRecord::kConnected)) !=
        (SocketRecord::kStream | SocketRecord::kConnected))
        return;
    // Zero bytes mean the end of the stream only if some were asked for; a receive of length 0
    // also returns 0. Past the end, POLLIN is no longer polled, so bytes still left are looked for
    // directly.
    if (result == 0 && length > 0)
        PeerEnded(0, 0);
    else if (result < 0 && EndsConnection(err))
        PeerEnded(SocketRecord::kHungUp, WinsockFromErrno(err));
    else if (result > 0 && (flags & SocketRecord::kEndOfStream) != 0)
        RecordReadIfBytesWait();
}

void EventObject::AfterSend(long result, int err, int length)
{
    if (m_record == nullptr)
        return;
    // Writability is of interest again only after a send fell short. Sending 1000 bytes with 600
    // accepted enables kWrite, and so does a failure with -1; a complete send leaves it as it was.
    if (result < length)
    {
        m_enabled |= kWrite;
        m_stale = true;
    }
    const std::uint32_t flags = m_record->Flags();
    if (result < 0 && EndsConnection(err) && (flags & SocketRecord::kConnected) != 0 &&
        (flags & SocketRecord::kStream) != 0)
        PeerEnded(SocketRecord::kHungUp, WinsockFromErrno(err));
}

void EventObject::AfterAccept()
{
    if (m_record == nullptr)
        return;
    // One accept takes one connection, so this lets the next poll report another that is still
    // queued.
    m_enabled |= kAccept;
    m_stale = true;
}

void EventObject::ConnectStarted()
{
    // An earlier connect result has disabled the bit, and a new attempt needs a report of its own.
    m_enabled |= kConnect;
    m_stale = true;
}

void EventObject::ConnectEnded(int code)
{
    if (m_record == nullptr)
        return;
    SocketRecord& record = *m_record;
    record.RemoveFlags(SocketRecord::kConnecting);
    record.AddFlags(code == 0 ? SocketRecord::kConnected
                              : SocketRecord::kHungUp | SocketRecord::kEndOfStream);
    if (MayRecord(kConnect))
    {
        Record(kConnect, code);
    }
    else
    {
        // Nobody can take the result now, so it waits in the record until a Select asks for
        // kConnect.
        record.connectCode.store(code, std::memory_order_relaxed);
        record.AddFlags(SocketRecord::kConnectUnreported);
    }
    m_stale = true;
}

void EventObject::Record(std::uint8_t bit, int code)
{
    m_recorded |= bit;
    // Disabling the bit makes the report one-shot: a socket that stays readable does not signal
    // again before the caller has acted on it.
    m_enabled &= static_cast<std::uint8_t>(~bit);
    if (bit == kConnect)
        m_connectCode = code;
    else if (bit == kClose)
        m_closeCode = code;
    m_signalled.store(true, std::memory_order_release);
}

void EventObject::RecordReadIfBytesWait()
{
    if (!MayRecord(kRead))
        return;
    int waiting = 0;
    // With no bytes left nothing is recorded, as the end of the stream is told by kClose.
    if (::ioctl(m_socket, FIONREAD, &waiting) == 0 && waiting > 0)
        Record(kRead, 0);
}

// Needs a bound record, which the callers check. The first close code wins: after an orderly end
// with code 0, a later reset adds kHungUp but the stored code stays 0.
void EventObject::PeerEnded(std::uint32_t more, int code)
{
    SocketRecord& record = *m_record;
    if ((record.Flags() & SocketRecord::kPeerClosed) == 0)
        record.closeCode.store(code, std::memory_order_relaxed);
    record.AddFlags(SocketRecord::kPeerClosed | SocketRecord::kEndOfStream | more);
    if (MayRecord(kClose))
        Record(kClose, record.closeCode.load(std::memory_order_relaxed));
}
} // namespace platform
