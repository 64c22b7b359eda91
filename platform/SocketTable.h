#pragma once
#include <atomic>
#include <cstdint>

namespace platform
{
class EventObject;

// What the layer knows about one socket descriptor: the event bound to it and the socket's
// own state, which outlives a change of event. Fields are atomic only because descriptor
// numbers are reused across threads; while a socket lives, its own thread alone writes them.
struct SocketRecord
{
    // Bits of flags.
    static constexpr std::uint32_t kKnown = 1u << 0;      // the state below has been learnt
    static constexpr std::uint32_t kStream = 1u << 1;     // stream socket (else datagram)
    static constexpr std::uint32_t kListening = 1u << 2;  // listening stream socket
    static constexpr std::uint32_t kConnected = 1u << 3;  // connected or accepted stream socket
    static constexpr std::uint32_t kConnecting = 1u << 4; // non-blocking connect going on
    static constexpr std::uint32_t kConnectUnreported = 1u << 5; // connect ended, not recorded
    static constexpr std::uint32_t kEndOfStream = 1u << 6;       // nothing more will arrive
    static constexpr std::uint32_t kHungUp = 1u << 7;     // connection over: never polled again
    static constexpr std::uint32_t kPeerClosed = 1u << 8; // peer closed or reset (closeCode)
    static constexpr std::uint32_t kReadToEnd = 1u << 9;  // a receive met the end: none unread

    std::atomic<EventObject*> event{nullptr};
    std::atomic<std::uint32_t> flags{0};
    std::atomic<std::int32_t> connectCode{0};
    std::atomic<std::int32_t> closeCode{0};

    std::uint32_t Flags() const { return flags.load(std::memory_order_relaxed); }
    void AddFlags(std::uint32_t bits) { flags.fetch_or(bits, std::memory_order_relaxed); }
    void RemoveFlags(std::uint32_t bits) { flags.fetch_and(~bits, std::memory_order_relaxed); }
};

// The record of every socket descriptor, in chunks made on first use and kept for the
// process's life.
class SocketTable
{
public:
    // The record of fd; made when create is true; null for descriptors out of range (or when
    // memory is short, or when create is false and there is none yet).
    static SocketRecord* Find(int fd, bool create);

    // Starts the record of a socket that has just been made: no event, the given flags.
    static void Renew(int fd, std::uint32_t flags);

    // The event bound to fd, or null.
    static EventObject* EventOf(int fd);
};
} // namespace platform
