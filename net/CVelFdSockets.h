#pragma once
#include <atomic>
#include <cstdint>

#include "base/CVelClock.h"
#include "base/CVelDLink.h"
#include "base/CVelEnum.h"
#include "base/CVelSpinLock.h"
#include "net/CVelFdSocket.h"
#include "net/CVelHeap.h"
#include "net/CVelSocketTimer.h"
#include "platform/SocketEvents.h"

class CVelSocket;
class CVelSockThread;

// The event registry of one socket thread: its sockets, their selected network
// events, its timers, and the wait that serves them all with one call. All
// operations but Wake and the timer calls run on the owning thread.
class CVelFdSockets : public CVelEnum
{
public:
    // One wait covers the thread's wake event and at most this many sockets.
    static constexpr std::int32_t MaxSockets = 63;

    // Throws "Memory allocation error" or XTOOSockErr when its storage cannot be had.
    explicit CVelFdSockets(CVelSockThread* pThread);
    ~CVelFdSockets() override;

    // Joins (again, at the end of the list) with interest in reading, writing and
    // errors. A registry that already serves MaxSockets others refuses the
    // socket with XTOOSockErr "Register(): too many sockets in one registry".
    void Register(CVelSocket* pSocket);
    void Unregister(CVelSocket* pSocket);
    // Applies nPending then nChange to the socket's mask and selects events.
    // False when the socket is not registered here.
    bool UpdateMask(CVelFdSocket* pSocket, std::int32_t nPending, std::int32_t nChange,
                    bool bForce);
    // Queues the socket for FlushMask before the next wait.
    void AddPending(CVelFdSocket* pSocket) noexcept;

    // One wait and dispatch pass: 1 a socket event came, 0 time-out or wake,
    // -1 the wait failed.
    std::int32_t WaitAndDispatch();
    // Monotonic microseconds since the registry was made.
    std::int64_t Now() noexcept { return m_Clock.Now(); }
    // The wait allowed by the timers, at most nLimit microseconds.
    std::int64_t WaitTime(std::int64_t nLimit);
    // Runs every timer that has come due.
    void FireTimers();
    // Makes the thread's current or next wait return; any thread.
    void Wake() noexcept;

    void SetWaitLimit(std::int32_t nSeconds, std::int32_t nMicroseconds) noexcept
    {
        m_nWaitSeconds = nSeconds;
        m_nWaitMicroseconds = nMicroseconds;
    }
    std::int64_t WaitLimit() const noexcept
    {
        return std::int64_t{m_nWaitSeconds} * 1000000 + m_nWaitMicroseconds;
    }

    std::int32_t SocketCount() const noexcept { return m_nSockets; }
    // The first registered socket, or null.
    CVelSocket* FirstSocket() const noexcept;
    // The socket registered after pSocket, or null.
    CVelSocket* NextSocket(const CVelSocket* pSocket) const noexcept;
    CVelSockThread* Thread() const noexcept { return m_pThread; }
    CVelSpinLock& TimerLock() noexcept { return m_TimerLock; }
    bool WakeNowPending() const noexcept { return m_bWakeNow; }

    // Offers an accepted connection's handle to the next TCP socket made on this
    // registry, which takes it over instead of opening a socket that the accepted
    // one would replace at once.
    void OfferHandle(platform::SOCKET hSocket) noexcept { m_hOffered = hSocket; }
    // Ends the offer: the handle when nobody took it, else INVALID_SOCKET.
    platform::SOCKET TakeOfferedHandle() noexcept
    {
        const platform::SOCKET hSocket = m_hOffered;
        m_hOffered = platform::INVALID_SOCKET;
        return hSocket;
    }

    // The process-wide never-signalled and always-signalled events.
    static platform::WSAEVENT NeverSignalled();
    static platform::WSAEVENT AlwaysSignalled();
    // Makes both events (once); the application context calls it at start-up.
    static void CreateProcessEvents();

private:
    friend class CVelSocketTimer;

    struct Snapshot
    {
        CVelSocket* pSocket;
        std::int32_t nMask;
    };

    // Copies the registered sockets and their masks for one pass; their number.
    std::int32_t TakeSnapshot() noexcept;
    // The wake event, then each snapshot socket's event (or a stand-in for it).
    void FillWaitEvents(platform::WSAEVENT hWake, std::int32_t nCount) noexcept;
    // Consumes one network event of the socket; whether it was there.
    static bool TakeEvent(CVelSocket* pSocket, std::int32_t nEvent) noexcept;
    void Collect(CVelSocket* pSocket);
    void Dispatch(std::int32_t nSlot, bool& bRepeat);
    void FlushAll(std::int32_t nCount, bool bRepeat);
    void FlushPending();
    // Drops disarmed timers from the top; the earliest armed due time or INT64_MAX.
    std::int64_t EarliestArmed() noexcept;
    void ForgetSnapshot(std::int32_t nCount) noexcept;

    std::int32_t m_nWaitSeconds = 20;
    std::int32_t m_nWaitMicroseconds = 0;
    std::int32_t m_nSockets = 0;
    bool m_bUsable = true;
    platform::SOCKET m_hOffered = platform::INVALID_SOCKET;
    CVelDList<CVelSocketLink> m_SocketList;
    CVelDList<CVelSocketLink> m_PendingList;
    CVelDList<CVelSocketTimer> m_TimerList;
    Snapshot m_aSnapshot[MaxSockets];
    platform::WSAEVENT m_ahWaitEvents[MaxSockets + 1];
    CVelSpinLock m_TimerLock;
    CVelSockThread* const m_pThread;
    CVelClock m_Clock;
    CVelHeap m_Heap;
    // Timers in the heap, readable without the lock so that a pass over a
    // registry without timers never takes it.
    std::atomic<std::int32_t> m_nScheduled{0};
    bool m_bWakeNow = false;
};
