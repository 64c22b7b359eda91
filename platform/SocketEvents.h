#pragma once
#include "platform/Sockets.h"

#include <cstdint>

// Event objects and network-event selection with the socket library's recording rules.
// An event is manual-reset. A plain event may be set and reset from any thread and wakes a
// wait on another thread (it gets an eventfd the first time it is waited on). An event bound
// to a socket with WSAEventSelect is selected, waited on and enumerated by its socket's
// thread only, and costs no descriptor of its own.
namespace platform
{
class EventObject;
using WSAEVENT = EventObject*;
inline constexpr WSAEVENT WSA_INVALID_EVENT = nullptr;

// Network events.
inline constexpr std::int32_t FD_READ_BIT = 0;
inline constexpr std::int32_t FD_WRITE_BIT = 1;
inline constexpr std::int32_t FD_OOB_BIT = 2;
inline constexpr std::int32_t FD_ACCEPT_BIT = 3;
inline constexpr std::int32_t FD_CONNECT_BIT = 4;
inline constexpr std::int32_t FD_CLOSE_BIT = 5;
inline constexpr std::int32_t FD_MAX_EVENTS = 10;
inline constexpr std::int32_t FD_READ = 1 << FD_READ_BIT;
inline constexpr std::int32_t FD_WRITE = 1 << FD_WRITE_BIT;
inline constexpr std::int32_t FD_OOB = 1 << FD_OOB_BIT;
inline constexpr std::int32_t FD_ACCEPT = 1 << FD_ACCEPT_BIT;
inline constexpr std::int32_t FD_CONNECT = 1 << FD_CONNECT_BIT;
inline constexpr std::int32_t FD_CLOSE = 1 << FD_CLOSE_BIT;

// Recorded network events and the error code of each (indexed by the FD_..._BIT values).
struct WSANETWORKEVENTS
{
    std::int32_t lNetworkEvents;
    int iErrorCode[FD_MAX_EVENTS];
};

// Results and limits of WSAWaitForMultipleEvents.
inline constexpr std::uint32_t WSA_MAXIMUM_WAIT_EVENTS = 64;
inline constexpr std::uint32_t WSA_WAIT_EVENT_0 = 0;
inline constexpr std::uint32_t WSA_WAIT_TIMEOUT = 258;
inline constexpr std::uint32_t WSA_WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr std::uint32_t WSA_INFINITE = 0xFFFFFFFFu;

// Makes a manual-reset event, not set; WSA_INVALID_EVENT when memory is short.
WSAEVENT WSACreateEvent();

// Unbinds the event from its socket and destroys it.
bool WSACloseEvent(WSAEVENT event);

// Sets the event (any thread for a plain event).
bool WSASetEvent(WSAEVENT event);

// Resets the event (any thread for a plain event).
bool WSAResetEvent(WSAEVENT event);

// Binds event to socket s with a new selection of network events, replacing the earlier one,
// clearing what was recorded, and recording what already holds; 0 events unbinds.
int WSAEventSelect(SOCKET s, WSAEVENT event, std::int32_t networkEvents);

// Hands out the events recorded on socket s with their codes, clears them and resets event.
int WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, WSANETWORKEVENTS* networkEvents);

// Waits until one of count events (at most 64) is set; returns WSA_WAIT_EVENT_0 plus the
// lowest index that is set, WSA_WAIT_TIMEOUT, or WSA_WAIT_FAILED. waitAll must be false;
// alertable is ignored; timeoutMs may be WSA_INFINITE.
std::uint32_t WSAWaitForMultipleEvents(std::uint32_t count, const WSAEVENT* events, bool waitAll,
                                       std::uint32_t timeoutMs, bool alertable);
} // namespace platform
