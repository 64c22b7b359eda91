#pragma once
#include "platform/SocketEvents.h"
#include "platform/SocketTable.h"

#include <atomic>
#include <cstdint>

namespace platform
{
// A manual-reset event that can also be bound to one socket, on which it records network
// events by the socket library's rules. The recording state lives here and in the socket's
// record; the socket's thread alone touches it. Only the signalled flag and the eventfd of a
// plain event are shared with other threads.
class EventObject
{
public:
    EventObject() = default;
    EventObject(const EventObject&) = delete;
    EventObject& operator=(const EventObject&) = delete;
    ~EventObject();

    // Plain side (any thread).
    void Set();
    void Reset();
    bool IsSet() const { return m_signalled.load(std::memory_order_seq_cst); }
    // The eventfd that a poll watches for this event, made on first use; -1 if none can be had.
    int WaitFd();
    // Empties the eventfd after a wake-up that found the event reset.
    void DrainWaitFd();

    // Socket side (the socket's thread).
    bool IsSocketEvent() const { return m_socketEvent; }
    int Socket() const { return m_socket; }
    // New selection on socket s (0 unbinds); returns 0 or a socket-library code.
    int Select(int s, SocketRecord* record, std::int32_t networkEvents);
    // Forgets the socket (it is being closed or bound to another event).
    void Detach();
    // The poll events under which something may be recorded now; 0 keeps the socket out.
    short PollEvents() const;
    // Records what the poll result revents completes.
    void OnPoll(short revents);
    // The number of this thread's latest multi-event poll, and the next one.
    static std::uint32_t CurrentPollSeq();
    static std::uint32_t NextPollSeq();
    // Brings the record up to date with a poll of its own when it may lag the socket.
    void RefreshIfStale();
    // Marks the state as current with the poll numbered seq.
    void MarkPolled(std::uint32_t seq)
    {
        m_polledSeq = seq;
        m_stale = false;
    }
    // True when the poll numbered seq saw this socket and nothing changed since.
    bool IsCurrent(std::uint32_t seq) const { return !m_stale && m_polledSeq == seq; }
    // Hands out and clears the recorded events.
    void Enumerate(WSANETWORKEVENTS* out);

    // Calls that re-enable or complete events.
    void AfterReceive(long result, int err, int length);
    void AfterSend(long result, int err, int length);
    void AfterAccept();
    void ConnectStarted();
    void ConnectEnded(int code);
    void AfterListen() { m_stale = true; }

private:
    static constexpr std::uint8_t kSelectable =
        FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

    bool MayRecord(std::uint8_t bit) const { return (m_selected & m_enabled & bit) != 0; }
    void Record(std::uint8_t bit, int code);
    void RecordReadIfBytesWait();
    void PeerEnded(std::uint32_t more, int code);
    void ClearSelection();

    std::atomic<bool> m_signalled{false};
    std::atomic<int> m_waitFd{-1};
    SocketRecord* m_record = nullptr;
    int m_socket = -1;
    std::int32_t m_connectCode = 0;
    std::int32_t m_closeCode = 0;
    std::uint32_t m_polledSeq = 0;
    std::uint8_t m_selected = 0;
    std::uint8_t m_enabled = 0;
    std::uint8_t m_recorded = 0;
    bool m_stale = false;
    bool m_socketEvent = false;
};
} // namespace platform
