#include "net/CVelFdSockets.h"

#include <algorithm>
#include <mutex>

#include "base/Format.h"
#include "errors/XTOOSockClose.h"
#include "errors/XTOOSockErr.h"
#include "net/CVelAppContext.h"
#include "net/CVelSockThread.h"
#include "net/CVelSocket.h"
#include "net/CVelTcpSocket.h"
#include "net/ResourceShortage.h"

namespace
{
using platform::FD_ACCEPT;
using platform::FD_CLOSE;
using platform::FD_CONNECT;
using platform::FD_READ;
using platform::FD_WRITE;

constexpr std::int32_t kLowBits = 0x1F;
// Microseconds: a timer due this soon is not waited for with a sleep.
constexpr std::int64_t kDueAtOnce = 2;
// Readiness bits that the collect step recomputes (with two reserved bits).
constexpr std::int32_t kCollectedBits = CVelFdSocket::ReadReady | CVelFdSocket::WriteReady | 0x60;
// Readiness (Readable, Writable, ErrorPending) shifted this far gives the mask's
// ReadReady, WriteReady and ErrorReady.
constexpr int kReadyShift = 16;
constexpr std::int32_t kAllReadiness =
    CVelSocket::Readable | CVelSocket::Writable | CVelSocket::ErrorPending;
static_assert(CVelSocket::Readable << kReadyShift == CVelFdSocket::ReadReady &&
              CVelSocket::ErrorPending << kReadyShift == CVelFdSocket::ErrorReady);

platform::WSAEVENT s_hNeverSignalled = platform::WSA_INVALID_EVENT;
platform::WSAEVENT s_hAlwaysSignalled = platform::WSA_INVALID_EVENT;
std::once_flag s_EventsOnce;

CVelSocket* AsSocket(CVelFdSocket* pSocket) noexcept
{
    // Only sockets are ever made (the base's constructor is protected).
    return static_cast<CVelSocket*>(pSocket);
}

CVelSocket* SocketOf(CVelSocketLink* pLink) noexcept
{
    return AsSocket(pLink->m_pOwner);
}

// The event set selected for a mask.
std::int32_t EventsFor(std::int32_t nMask, bool bBound, bool bStream) noexcept
{
    std::int32_t nEvents = 0;
    const bool bReadSide = (nMask & (CVelFdSocket::WantRead | CVelFdSocket::WantError)) != 0;
    const bool bReadyUnwanted =
        (nMask & CVelFdSocket::ReadReady) != 0 && (nMask & CVelFdSocket::WantRead) == 0;
    if (bReadSide && !bReadyUnwanted)
    {
        if (bBound)
            nEvents = (nMask & CVelFdSocket::WantRead) != 0 ? FD_ACCEPT : 0;
        else if (bStream)
            nEvents = FD_READ | FD_CLOSE;
        else
            nEvents = FD_READ;
    }
    if ((nMask & CVelFdSocket::WantWrite) != 0)
        nEvents |= FD_WRITE;
    if ((nMask & CVelFdSocket::Connecting) != 0)
        nEvents = (nEvents & ~(FD_READ | FD_WRITE | FD_CLOSE)) | FD_CONNECT;
    if ((nMask & CVelFdSocket::Disabled) != 0)
        nEvents = 0;
    return nEvents;
}

// Readiness that is wanted, on a socket that is not still connecting.
bool IsDue(std::int32_t nMask, std::int32_t nReadyAndWant) noexcept
{
    return (nMask & nReadyAndWant) == nReadyAndWant && (nMask & CVelFdSocket::Connecting) == 0;
}

// Bytes a stream socket has sent; 0 for any other.
std::int64_t StreamBytesSent(const CVelSocket* pSocket) noexcept
{
    return pSocket->IsStream() ? static_cast<const CVelTcpSocket*>(pSocket)->BytesSent() : 0;
}

// Tells a socket whose connect completed where it is connected; its change word.
std::int32_t NotifyConnected(CVelSocket* pSocket)
{
    auto* pTcp = dynamic_cast<CVelTcpSocket*>(pSocket);
    if (pTcp == nullptr)
        return CVelFdSocket::NoChange;
    const sockaddr_in& addr = pTcp->Address();
    const std::uint32_t uIp = ntohl(addr.sin_addr.s_addr);
    const CVelString sText = Format("%I", uIp);
    return pTcp->Notify_Connected(uIp, ntohs(addr.sin_port), sText.CStr());
}

// Runs one notification; socket errors and XTOOSockClose end only that call (an
// error that owns a socket deletes it on leaving the handler). Returns the code
// of a socket error that owns no socket, or 0.
template <class F> std::int32_t Guarded(F&& call)
{
    try
    {
        call();
    }
    catch (const XTOOSockErr& error)
    {
        if (error.GetSocket() == nullptr)
            return error.GetCode() != 0 ? error.GetCode() : -1;
    }
    catch (const XTOOSockClose&)
    {
    }
    return 0;
}
} // namespace

CVelFdSockets::CVelFdSockets(CVelSockThread* pThread) : m_pThread(pThread)
{
    CreateProcessEvents();
    if (CVelAppContext* pContext = CVelAppContext::Running())
        m_Clock.StartFrom(pContext->Clock());
    if (s_hNeverSignalled == platform::WSA_INVALID_EVENT ||
        s_hAlwaysSignalled == platform::WSA_INVALID_EVENT)
        throw XTOOSockErr("Data alloc in CVelFdSockets::CVelFdSockets()", nullptr, nullptr, 0);
}

CVelFdSockets::~CVelFdSockets()
{
    m_bUsable = false;
    while (CVelSocketTimer* pTimer = m_TimerList.First())
        pTimer->Stop();
    {
        std::lock_guard lock(m_TimerLock);
        m_Heap.Clear();
        m_nScheduled.store(0, std::memory_order_relaxed);
    }
    // Sockets are deleted by the thread before; any left just lose their membership.
    while (CVelSocketLink* pLink = m_SocketList.PopFront())
    {
        pLink->m_pOwner->m_bRegistered = false;
        pLink->m_pOwner->m_PendingLink.Unlink();
    }
    while (m_PendingList.PopFront() != nullptr)
    {
    }
}

void CVelFdSockets::CreateProcessEvents()
{
    std::call_once(s_EventsOnce,
                   []
                   {
                       s_hNeverSignalled = platform::WSACreateEvent();
                       s_hAlwaysSignalled = platform::WSACreateEvent();
                       if (s_hAlwaysSignalled != platform::WSA_INVALID_EVENT)
                           platform::WSASetEvent(s_hAlwaysSignalled);
                   });
}

platform::WSAEVENT CVelFdSockets::NeverSignalled()
{
    CreateProcessEvents();
    return s_hNeverSignalled;
}

platform::WSAEVENT CVelFdSockets::AlwaysSignalled()
{
    CreateProcessEvents();
    return s_hAlwaysSignalled;
}

CVelSocket* CVelFdSockets::FirstSocket() const noexcept
{
    CVelSocketLink* pLink = m_SocketList.First();
    return pLink != nullptr ? SocketOf(pLink) : nullptr;
}

CVelSocket* CVelFdSockets::NextSocket(const CVelSocket* pSocket) const noexcept
{
    CVelSocketLink* pLink = m_SocketList.Next(&pSocket->m_SocketLink);
    return pLink != nullptr ? SocketOf(pLink) : nullptr;
}

void CVelFdSockets::Register(CVelSocket* pSocket)
{
    if (!m_bUsable)
        return;
    if (pSocket->m_bRegistered)
        Unregister(pSocket);
    if (m_nSockets >= MaxSockets)
    {
        // One wait covers only MaxSockets sockets; a socket beyond would never be served.
        const CVelString sName = pSocket->GetName();
        throw XTOOSockErr("Register(): too many sockets in one registry", nullptr,
                          sName.IsEmpty() ? nullptr : sName.CStr(), 0);
    }
    pSocket->m_bRegistered = true;
    ++m_nSockets;
    m_SocketList.Append(&pSocket->m_SocketLink);
    pSocket->m_nReady = 0;
    UpdateMask(pSocket, CVelFdSocket::NoChange, CVelFdSocket::WantAll, true);
}

void CVelFdSockets::Unregister(CVelSocket* pSocket)
{
    if (!m_bUsable || !pSocket->m_bRegistered)
        return;
    pSocket->m_bRegistered = false;
    --m_nSockets;
    pSocket->m_SocketLink.Unlink();
    pSocket->m_PendingLink.Unlink();
    pSocket->m_nReady = 0;
    if (pSocket->m_nSnapshotSlot >= 0)
    {
        m_aSnapshot[pSocket->m_nSnapshotSlot].pSocket = nullptr;
        pSocket->m_nSnapshotSlot = -1;
    }
}

void CVelFdSockets::AddPending(CVelFdSocket* pSocket) noexcept
{
    m_PendingList.Append(&pSocket->m_PendingLink);
}

bool CVelFdSockets::UpdateMask(CVelFdSocket* pFdSocket, std::int32_t nPending, std::int32_t nChange,
                               bool bForce)
{
    if (!m_bUsable || !pFdSocket->m_bRegistered)
        return false;
    CVelSocket* pSocket = AsSocket(pFdSocket);
    pSocket->m_PendingLink.Unlink();
    const std::int32_t nOld = pSocket->m_nMask;
    const std::int32_t nNew =
        CVelFdSocket::ApplyChange(CVelFdSocket::ApplyChange(nOld, nPending), nChange);
    // Asked to write again while its stop request of the same pass was cancelled: the
    // selection stays, and a complete send records no new FD_WRITE, so the next wait must
    // not block while the socket is known to have room.
    if (((nPending | nChange) & CVelFdSocket::WantWrite) != 0 &&
        (nOld & nNew & CVelFdSocket::WantWrite) != 0 && (nOld & CVelFdSocket::Connecting) == 0 &&
        (pSocket->m_nReady & CVelSocket::Writable) != 0)
        m_bWakeNow = true;
    if (!bForce && nNew == nOld)
        return true;
    pSocket->m_nMask = nNew;
    const std::int32_t nEvents = EventsFor(nNew, pSocket->m_bBound, pSocket->m_bStream);
    if (pSocket->m_nSelectedMask == -1)
    {
        pSocket->m_nSelectedEvents = -1;
        m_bWakeNow = true;
    }
    if ((nNew & kLowBits) != (pSocket->m_nSelectedMask & kLowBits))
        m_bWakeNow = true;
    pSocket->m_nSelectedMask = nNew;
    if (nEvents == pSocket->m_nSelectedEvents)
        return true;
    pSocket->m_nSelectedEvents = nEvents;
    platform::WSAEventSelect(pSocket->m_hSocket, pSocket->m_hEvent, nEvents);
    // This runs on the registry's own thread (or before it starts), so making
    // the next wait return at once is all a wake would do.
    if ((nEvents & (FD_READ | FD_WRITE | FD_CLOSE)) != 0)
        m_bWakeNow = true;
    return true;
}

void CVelFdSockets::Wake() noexcept
{
    if (m_pThread == nullptr)
        return;
    // Setting the event is a sequentially consistent store: what the caller
    // wrote before is visible to the thread it wakes.
    const platform::WSAEVENT hWake = m_pThread->WakeEvent();
    if (hWake != platform::WSA_INVALID_EVENT)
        platform::WSASetEvent(hWake);
}

std::int32_t CVelFdSockets::WaitAndDispatch()
{
    const std::int32_t n = TakeSnapshot();
    platform::WSASetLastError(0);

    std::int64_t t = WaitTime(WaitLimit());
    if (m_bWakeNow)
    {
        m_bWakeNow = false;
        t = 0;
    }

    const platform::WSAEVENT hWake = m_pThread->WakeEvent();
    FillWaitEvents(hWake, n);

    const std::uint32_t uMs =
        static_cast<std::uint32_t>((t % 1000000) / 1000 + (t / 1000000) * 1000);
    std::uint32_t uIndex = platform::WSAWaitForMultipleEvents(static_cast<std::uint32_t>(n + 1),
                                                              m_ahWaitEvents, false, uMs, false);
    if (uIndex == platform::WSA_WAIT_TIMEOUT)
        uIndex = 0;
    if (uIndex >= static_cast<std::uint32_t>(n + 1))
    {
        // A thread's first sleep makes its wake descriptor: at the limit that fails too, and
        // the thread's connections end, so it is told like a failed accept().
        const std::int32_t nError = platform::WSAGetLastError();
        if (IsResourceShortage(nError))
            NoteShortage("eventfd()", nError);
        ForgetSnapshot(n);
        platform::WSASetLastError(nError);
        return -1;
    }
    if (uIndex == 0)
        platform::WSAResetEvent(hWake);

    for (std::int32_t j = 0; j < n; ++j)
    {
        CVelSocket* pSocket = m_aSnapshot[j].pSocket;
        if (pSocket != nullptr && m_bUsable && (pSocket->m_nMask & CVelFdSocket::Disabled) == 0)
            Collect(pSocket);
    }

    bool bRepeat = false;
    try
    {
        for (std::int32_t j = 0; j < n; ++j)
            Dispatch(j, bRepeat);
    }
    catch (...)
    {
        FlushAll(n, bRepeat);
        ForgetSnapshot(n);
        throw;
    }
    FlushAll(n, bRepeat);
    FlushPending();
    ForgetSnapshot(n);
    return uIndex >= 1 ? 1 : 0;
}

std::int32_t CVelFdSockets::TakeSnapshot() noexcept
{
    std::int32_t n = 0;
    for (CVelSocketLink* pLink = m_SocketList.First(); pLink != nullptr && n < MaxSockets;
         pLink = m_SocketList.Next(pLink))
    {
        CVelSocket* pSocket = SocketOf(pLink);
        m_aSnapshot[n] = {pSocket, pSocket->m_nMask};
        pSocket->m_nSnapshotSlot = n;
        ++n;
    }
    return n;
}

void CVelFdSockets::FillWaitEvents(platform::WSAEVENT hWake, std::int32_t nCount) noexcept
{
    m_ahWaitEvents[0] = hWake;
    for (std::int32_t j = 0; j < nCount; ++j)
    {
        const CVelSocket* pSocket = m_aSnapshot[j].pSocket;
        const std::int32_t nMask = m_aSnapshot[j].nMask;
        platform::WSAEVENT hEvent = pSocket->m_hEvent;
        if ((pSocket->m_nMask & CVelFdSocket::Disabled) != 0)
            hEvent = s_hNeverSignalled;
        else if (pSocket->m_bStream &&
                 ((nMask & (CVelFdSocket::WantRead | CVelFdSocket::ReadReady)) ==
                      (CVelFdSocket::WantRead | CVelFdSocket::ReadReady) ||
                  (nMask & (CVelFdSocket::WantWrite | CVelFdSocket::WriteReady)) ==
                      (CVelFdSocket::WantWrite | CVelFdSocket::WriteReady)))
            hEvent = s_hAlwaysSignalled; // readiness the socket will not signal again
        m_ahWaitEvents[j + 1] = hEvent;
    }
}

void CVelFdSockets::Collect(CVelSocket* pSocket)
{
    platform::WSANETWORKEVENTS events{};
    if (platform::WSAEnumNetworkEvents(pSocket->m_hSocket, pSocket->m_hEvent, &events) != 0)
        events.lNetworkEvents = 0;
    std::int32_t nEvents = events.lNetworkEvents;
    std::int32_t nError = 0;
    static constexpr std::int32_t kErrorOrder[] = {platform::FD_CONNECT_BIT, platform::FD_READ_BIT,
                                                   platform::FD_WRITE_BIT, platform::FD_CLOSE_BIT,
                                                   platform::FD_ACCEPT_BIT};
    for (const std::int32_t nBit : kErrorOrder)
    {
        const std::int32_t nCode = events.iErrorCode[nBit];
        if ((nEvents & (1 << nBit)) == 0 || nCode == 0)
            continue;
        nEvents &= ~(1 << nBit);
        if (nError == 0 && nCode != platform::WSAEWOULDBLOCK)
            nError = nCode;
    }
    if ((nEvents & FD_READ) != 0)
        pSocket->m_nReady |= CVelSocket::Readable;
    if ((nEvents & FD_WRITE) != 0)
        pSocket->m_nReady |= CVelSocket::Writable;
    pSocket->m_nNetworkEvents |= nEvents & ~(FD_READ | FD_WRITE);
    if (nError != 0)
    {
        pSocket->m_nLastError = nError;
        pSocket->m_nReady |= CVelSocket::ErrorPending;
        pSocket->m_nMask |= CVelFdSocket::ErrorReady;
    }
    const std::int32_t nMask = pSocket->m_nMask;
    pSocket->m_nMask =
        (nMask & ~kCollectedBits) | ((pSocket->m_nReady & nMask & kAllReadiness) << kReadyShift);
}

void CVelFdSockets::Dispatch(std::int32_t nSlot, bool& bRepeat)
{
    Snapshot& snap = m_aSnapshot[nSlot];
    // A notification may delete its own or another socket; a deleted one has
    // cleared its slot.
    const auto present = [&] { return snap.pSocket != nullptr && m_bUsable; };
    const auto live = [&]
    { return present() && (snap.pSocket->m_nMask & CVelFdSocket::Disabled) == 0; };
    // Calls one notification and hands the change word it returns to ChangeMask,
    // unless the call deleted the socket. Answers what Guarded answers.
    const auto notify = [&](auto&& call, std::int32_t& nChange)
    {
        return Guarded(
            [&]
            {
                nChange = call();
                if (present())
                    snap.pSocket->ChangeMask(nChange);
            });
    };
    const auto notifyError = [&](std::int32_t nCode)
    {
        std::int32_t nChange = CVelFdSocket::NoChange;
        notify(
            [&]
            {
                platform::WSASetLastError(nCode);
                return snap.pSocket->Notify_Error();
            },
            nChange);
    };
    // A socket error without socket from a connection or accept handler becomes
    // an error notification of the socket.
    const auto reportError = [&](std::int32_t nCode)
    {
        if (nCode != 0 && present())
            notifyError(nCode == -1 ? 0 : nCode);
    };

    if (!live())
        return;
    CVelSocket* pSocket = snap.pSocket;
    std::int32_t nChange = CVelFdSocket::NoChange;
    if ((pSocket->m_nMask & CVelFdSocket::ErrorReady) != 0 &&
        pSocket->m_nLastError != platform::WSAEWOULDBLOCK)
        notifyError(pSocket->m_nLastError);

    if (!live())
        return;
    if (TakeEvent(pSocket, FD_CONNECT))
        reportError(Guarded(
            [&]
            {
                pSocket->SetMask(CVelFdSocket::StopConnecting, false);
                pSocket->Stamp(CVelFdSocket::StampConnected);
                const std::int32_t nConnected = NotifyConnected(pSocket);
                if (present())
                    pSocket->SetMask(nConnected, false);
            }));

    if (!live())
        return;
    if (TakeEvent(pSocket, FD_ACCEPT))
        reportError(notify([&] { return pSocket->Notify_Read(); }, nChange));

    if (!live())
        return;
    if (IsDue(pSocket->m_nMask, CVelFdSocket::ReadReady | CVelFdSocket::WantRead))
    {
        notify([&] { return pSocket->Notify_Read(); }, nChange);
        if (present())
            pSocket->OnReadDispatched();
    }

    if (!live())
        return;
    if (TakeEvent(pSocket, FD_CLOSE))
        pSocket->OnPeerClosed();

    if (!live())
        return;
    if (IsDue(pSocket->m_nMask, CVelFdSocket::WriteReady | CVelFdSocket::WantWrite))
    {
        const std::int64_t nSentBefore = StreamBytesSent(pSocket);
        nChange = CVelFdSocket::NoChange;
        notify([&] { return pSocket->Notify_Write(); }, nChange);
        // A writer making progress goes on without waiting for FD_WRITE.
        if (present() && (nChange & CVelFdSocket::StartWriting) != 0 && pSocket->m_bStream &&
            StreamBytesSent(pSocket) != nSentBefore)
            bRepeat = true;
    }
}

bool CVelFdSockets::TakeEvent(CVelSocket* pSocket, std::int32_t nEvent) noexcept
{
    if ((pSocket->m_nNetworkEvents & nEvent) == 0)
        return false;
    pSocket->m_nNetworkEvents &= ~nEvent;
    return true;
}

void CVelFdSockets::FlushAll(std::int32_t nCount, bool bRepeat)
{
    for (std::int32_t j = 0; j < nCount; ++j)
    {
        if (m_aSnapshot[j].pSocket != nullptr && m_bUsable)
            m_aSnapshot[j].pSocket->FlushMask();
    }
    // A writer making progress goes on without waiting for FD_WRITE.
    if (bRepeat)
        m_bWakeNow = true;
}

void CVelFdSockets::FlushPending()
{
    while (CVelSocketLink* pLink = m_PendingList.PopFront())
        SocketOf(pLink)->FlushMask();
}

void CVelFdSockets::ForgetSnapshot(std::int32_t nCount) noexcept
{
    for (std::int32_t j = 0; j < nCount; ++j)
    {
        if (m_aSnapshot[j].pSocket != nullptr)
            m_aSnapshot[j].pSocket->m_nSnapshotSlot = -1;
    }
}

std::int64_t CVelFdSockets::EarliestArmed() noexcept
{
    while (CVelSocketTimer* pTop = m_Heap.Top())
    {
        if (pTop->m_bArmed)
            break;
        m_Heap.Remove(pTop);
    }
    m_nScheduled.store(m_Heap.Count(), std::memory_order_relaxed);
    return m_Heap.TopKey();
}

std::int64_t CVelFdSockets::WaitTime(std::int64_t nLimit)
{
    if (CVelAppContext::Running() == nullptr || m_nScheduled.load(std::memory_order_relaxed) == 0)
        return nLimit;
    const std::int64_t nNow = Now();
    std::int64_t nWait = std::max<std::int64_t>(nLimit - 998, 0);
    {
        std::lock_guard lock(m_TimerLock);
        EarliestArmed();
        const CVelSocketTimer* pTop = m_Heap.Top();
        if (pTop == nullptr)
            return nLimit;
        if (pTop->m_bArmed)
        {
            const std::int64_t nDue = std::min<std::int64_t>(pTop->m_nDue - nNow, 0x3FFFFFFF);
            // Rounding up to a whole millisecond would hold such a timer (the first look
            // of a delayed close is due 2 us after the peer's close) for a millisecond
            // and a sleep; the next pass serves it without sleeping instead.
            if (nDue <= kDueAtOnce)
                return 0;
            if (nWait > nDue)
                nWait = std::max<std::int64_t>(nDue, 0);
        }
    }
    // The wait counts whole milliseconds: round up to the next one.
    return std::min(nWait + 998, nLimit);
}

void CVelFdSockets::FireTimers()
{
    if (CVelAppContext::Running() == nullptr || m_nScheduled.load(std::memory_order_relaxed) == 0)
        return;
    const std::int64_t nNow = Now();
    const std::int64_t nLimit = nNow + 1;
    bool bFired = false;
    std::unique_lock lock(m_TimerLock);
    while (!m_Heap.IsEmpty() && m_Heap.TopKey() <= nLimit)
    {
        CVelSocketTimer* pTimer = m_Heap.Top();
        m_Heap.Remove(pTimer);
        m_nScheduled.store(m_Heap.Count(), std::memory_order_relaxed);
        if (!pTimer->m_bArmed)
            continue;
        if (pTimer->m_nDue > nLimit)
        {
            // Moved to a later time since it was keyed: keep it for then.
            if (!m_Heap.Insert(pTimer->m_nDue, pTimer))
                pTimer->m_bArmed = false;
            m_nScheduled.store(m_Heap.Count(), std::memory_order_relaxed);
            continue;
        }
        bFired = true;
        pTimer->m_nDue += pTimer->m_nPeriod;
        if (pTimer->m_nDue <= nLimit)
            pTimer->m_nDue = nNow + 2; // skip missed periods rather than catch up
        if (pTimer->Registry() == this && CVelAppContext::Running() != nullptr)
        {
            if (!m_Heap.Insert(pTimer->m_nDue, pTimer))
                pTimer->m_bArmed = false;
            m_nScheduled.store(m_Heap.Count(), std::memory_order_relaxed);
        }
        lock.unlock();
        try
        {
            pTimer->OnTimer(); // may delete the timer
        }
        catch (...)
        {
            // A socket error that owns a socket deletes it here, as it goes.
        }
        lock.lock();
    }
    lock.unlock();
    if (bFired)
        FlushPending();
}
