/*
 * Provides the Winsock event calls on top of poll. Selecting ties an event to a socket through the
 * socket's record; a wait turns its events into poll entries, feeds the results back into the
 * event objects and answers from their flags; enumerating then hands out what was recorded.
 * Failures leave their code with WSASetLastError. A wait resets no event, so one that stays set
 * ends the next wait at once.
 */
#include "platform/SocketEvents.h"

#include "platform/EventObject.h"
#include "platform/SocketTable.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <new>
#include <poll.h>

namespace platform
{
namespace
{
using Clock = std::chrono::steady_clock;

std::uint32_t Fail(int code)
{
    WSASetLastError(code);
    return WSA_WAIT_FAILED;
}

int LowestSet(std::uint32_t count, const WSAEVENT* events)
{
    for (std::uint32_t i = 0; i < count; ++i)
        if (events[i]->IsSet())
            return static_cast<int>(i);
    return -1;
}

// With no time to wait, the flags answer alone when every socket was seen by this thread's
// latest poll and nothing changed since; plain events are current by their flag.
bool AllCurrent(std::uint32_t count, const WSAEVENT* events)
{
    const std::uint32_t seq = EventObject::CurrentPollSeq();
    for (std::uint32_t i = 0; i < count; ++i)
        if (events[i]->IsSocketEvent() && !events[i]->IsCurrent(seq))
            return false;
    return true;
}
} // namespace

WSAEVENT WSACreateEvent()
{
    WSAEVENT event = new (std::nothrow) EventObject;
    if (event == nullptr)
        WSASetLastError(WSAENOBUFS);
    return event;
}

bool WSACloseEvent(WSAEVENT event)
{
    if (event == nullptr)
    {
        WSASetLastError(WSAEINVAL);
        return false;
    }
    delete event;
    return true;
}

bool WSASetEvent(WSAEVENT event)
{
    if (event == nullptr)
    {
        WSASetLastError(WSAEINVAL);
        return false;
    }
    event->Set();
    return true;
}

bool WSAResetEvent(WSAEVENT event)
{
    if (event == nullptr)
    {
        WSASetLastError(WSAEINVAL);
        return false;
    }
    event->Reset();
    return true;
}

int WSAEventSelect(SOCKET s, WSAEVENT event, std::int32_t networkEvents)
{
    if (event == nullptr)
    {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    SocketRecord* record = SocketTable::Find(s, true);
    if (record == nullptr)
    {
        // A negative s cannot be a socket; for any other value the missing record is reported as a
        // shortage.
        WSASetLastError(s < 0 ? WSAENOTSOCK : WSAENOBUFS);
        return SOCKET_ERROR;
    }
    const int code = event->Select(s, record, networkEvents);
    if (code != 0)
    {
        WSASetLastError(code);
        return SOCKET_ERROR;
    }
    return 0;
}

int WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, WSANETWORKEVENTS* networkEvents)
{
    if (networkEvents == nullptr)
    {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    EventObject* bound = SocketTable::EventOf(s);
    if (bound != nullptr)
        bound->Enumerate(networkEvents);
    else
        *networkEvents = WSANETWORKEVENTS{};
    // Enumerate has already dealt with the bound event; a different one passed by the caller is
    // reset here, even when nothing is bound to s.
    if (event != nullptr && event != bound)
        event->Reset();
    return 0;
}

std::uint32_t WSAWaitForMultipleEvents(std::uint32_t count, const WSAEVENT* events, bool waitAll,
                                       std::uint32_t timeoutMs, bool /*alertable*/)
{
    if (count == 0 || count > WSA_MAXIMUM_WAIT_EVENTS || events == nullptr || waitAll)
        return Fail(WSAEINVAL);
    for (std::uint32_t i = 0; i < count; ++i)
        if (events[i] == nullptr)
            return Fail(WSAEINVAL);

    if (timeoutMs == 0 && AllCurrent(count, events))
    {
        const int lowest = LowestSet(count, events);
        return lowest >= 0 ? WSA_WAIT_EVENT_0 + static_cast<std::uint32_t>(lowest)
                           : WSA_WAIT_TIMEOUT;
    }

    const bool infinite = timeoutMs == WSA_INFINITE;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::array<pollfd, WSA_MAXIMUM_WAIT_EVENTS> entries;
    // Leads from a poll entry back to its event, since events without an entry are skipped: if
    // events[0] needs none, entries[0] belongs to events[1] and owners[0] is 1.
    std::array<std::uint8_t, WSA_MAXIMUM_WAIT_EVENTS> owners;
    for (;;)
    {
        nfds_t used = 0;
        // Each pass takes a new number, so sockets marked in an earlier pass no longer count as
        // current.
        const std::uint32_t seq = EventObject::NextPollSeq();
        for (std::uint32_t i = 0; i < count; ++i)
        {
            EventObject* event = events[i];
            short wanted = 0;
            int fd = -1;
            if (event->IsSocketEvent())
            {
                wanted = event->PollEvents();
                fd = event->Socket();
                event->MarkPolled(seq); // brought up to date by this poll
            }
            else if (timeoutMs != 0)
            {
                // A plain event set elsewhere must end a sleeping poll: it watches an eventfd.
                fd = event->WaitFd();
                if (fd < 0)
                    return Fail(WinsockFromErrno(errno));
                wanted = POLLIN;
                for (nfds_t k = 0; k < used && wanted != 0; ++k)
                    if (events[owners[k]] == event)
                        wanted = 0; // one entry per event is enough
            }
            // A socket with nothing to record stays out of the poll but was marked current above,
            // so it does not force a poll on a later call with a zero timeout.
            if (wanted == 0)
                continue;
            entries[used] = pollfd{fd, wanted, 0};
            owners[used] = static_cast<std::uint8_t>(i);
            ++used;
        }

        // Looked at after the eventfds exist, so a Set from now on also wakes the poll.
        int waitMs = 0;
        // An event that is already set shortens the poll to zero wait instead of skipping it, so
        // the sockets are still brought up to date and a lower index may win.
        if (LowestSet(count, events) < 0 && timeoutMs != 0)
        {
            if (infinite)
            {
                waitMs = -1;
            }
            else
            {
                // Rounded up: 0.4 ms left becomes 1, where rounding down to 0 would spin through
                // polls until the deadline.
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                // A timeout above INT_MAX ms is waited in pieces: poll returns after INT_MAX and
                // the next pass works out what is left.
                waitMs = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
            }
        }
        const int ready = ::poll(entries.data(), used, waitMs);
        if (ready < 0)
        {
            // A signal only restarts the pass; the fixed deadline keeps interruptions from
            // lengthening a timed wait.
            if (errno == EINTR)
                continue;
            return Fail(WinsockFromErrno(errno));
        }
        for (nfds_t k = 0; k < used && ready > 0; ++k)
        {
            if (entries[k].revents == 0)
                continue;
            EventObject* event = events[owners[k]];
            if (event->IsSocketEvent())
                event->OnPoll(entries[k].revents);
            else if (!event->IsSet())
                event->DrainWaitFd(); // woken by a Set that a Reset has taken back
        }
        // A ready entry need not leave a flag set, so the flags decide the result; with none set
        // and time left, the loop polls again.
        const int lowest = LowestSet(count, events);
        if (lowest >= 0)
            return WSA_WAIT_EVENT_0 + static_cast<std::uint32_t>(lowest);
        if (timeoutMs == 0 || (!infinite && Clock::now() >= deadline))
            return WSA_WAIT_TIMEOUT;
    }
}
} // namespace platform
