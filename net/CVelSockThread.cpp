/*
 * Drives one socket thread: each turn of its loop runs queued commands, checks whether the thread
 * may end, waits on the registry and fires its timers. Other threads reach it through Post, which
 * queues a command and wakes the wait. A child links itself to its parent when constructed and
 * posts ChildEndedCommand as ThreadMain finishes; the parent's loop then joins and deletes it.
 * Parent links and the child list change under the framework lock, the command queue under
 * m_QueueLock, and where both are held the framework lock is taken first.
 */
#include "net/CVelSockThread.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "base/CVelFrameworkLock.h"
#include "errors/XTOOErrMsg.h"
#include "errors/XTOOSockErr.h"
#include "errors/eExitThread.h"
#include "io/ConsolePrint.h"
#include "net/CVelFdSockets.h"
#include "net/CVelSocket.h"
#include "platform/Time.h"

namespace
{
// Turns what ended a thread's loop into an error object and lets it go;
// reports only when even that fails.
template <class F> void Settle(F&& make) noexcept
{
    try
    {
        make();
    }
    catch (...)
    {
        // Saved before anything is printed, since the calls below may change errno.
        const int nErrno = errno;
        try
        {
            ConsolePrint("\nUnknown error. Errno = %d %s\n", nErrno, std::strerror(nErrno));
        }
        catch (...)
        {
        }
    }
}
} // namespace

CVelSockThread::CVelSockThread(CVelSockThread* pParent) : m_pParent(pParent)
{
    m_pSockets = new (std::nothrow) CVelFdSockets(this);
    if (m_pSockets == nullptr)
        throw NoRegistry;
    m_hWakeEvent = platform::WSACreateEvent();
    if (m_hWakeEvent == platform::WSA_INVALID_EVENT)
    {
        // The destructor does not run for a constructor that throws, so the registry has to be
        // deleted here.
        delete m_pSockets;
        throw NoRegistry;
    }
    if (pParent != nullptr)
    {
        std::lock_guard lock(CVelFrameworkLock::Instance());
        pParent->m_Children.Append(this);
        pParent->m_nChildren.fetch_add(1, std::memory_order_relaxed);
    }
}

CVelSockThread::~CVelSockThread()
{
    // An ended thread reads no more commands (a parent deletes every child that
    // way): waking it would only cost two system calls.
    if (!m_Thread.IsStarted() || !m_Thread.HasEnded())
        Post(StopCommand, this);
    m_StopEvent.Set();
    // Joining comes before the framework lock is taken: ThreadMain needs that lock for its last
    // report, so a join made under it would wait forever.
    Join();
    {
        // ThreadMain tests m_pParent and posts to it under this same lock, so an ending child
        // either reports before the link is cut or finds null.
        std::lock_guard lock(CVelFrameworkLock::Instance());
        if (m_pParent != nullptr)
        {
            if (IsLinked())
                m_pParent->m_nChildren.fetch_sub(1, std::memory_order_relaxed);
            Unlink();
            m_pParent = nullptr;
        }
        // Children left behind (only when the owner deletes a thread that
        // still has some) must not report to a deleted parent.
        while (CVelSockThread* pChild = m_Children.PopFront())
            pChild->m_pParent = nullptr;
        m_nChildren.store(0, std::memory_order_relaxed);
    }
    // Each deletion unregisters the socket, which is what moves this loop on, so the registry must
    // outlive it.
    while (CVelSocket* pSocket = m_pSockets->FirstSocket())
        delete pSocket;
    {
        std::lock_guard lock(CVelFrameworkLock::Instance());
        delete m_pSockets;
        m_pSockets = nullptr;
        platform::WSACloseEvent(m_hWakeEvent);
        m_hWakeEvent = platform::WSA_INVALID_EVENT;
    }
    // Commands still queued are freed without being run; the thread pointers in them are not
    // followed.
    std::lock_guard lock(m_QueueLock);
    while (Command* pCommand = m_Queue.PopFront())
        delete pCommand;
    m_nQueued.store(0, std::memory_order_relaxed);
}

std::int32_t CVelSockThread::ThreadMain()
{
    std::int32_t nCode = ExitNormal;
    try
    {
        // Run's result is ignored: a loop that returns gives ExitNormal whatever it answers, and
        // just an exception selects another code.
        Run();
    }
    catch (const char* pszText)
    {
        nCode = ExitText;
        Settle([&] { XTOOSockErr error(pszText); });
    }
    catch (const XTOOError&)
    {
        nCode = ExitError;
        Settle([] { XTOOErrMsg error("\n"); });
    }
    catch (const eExitThread&)
    {
        nCode = ExitStopped;
    }
    catch (...)
    {
        nCode = ExitUnknown;
        Settle([] { XTOOErrMsg error("\nUnknown error."); });
    }
    // Children would report to a deleted parent: wait for them first.
    if (HasChildren())
        AwaitChildren();
    // Held across the test and the Post, so that the parent cannot be torn down between them.
    std::lock_guard lock(CVelFrameworkLock::Instance());
    if (m_pParent != nullptr)
        m_pParent->Post(ChildEndedCommand, this);
    return nCode;
}

CVelSockThread* CVelSockThread::CreateChild()
{
    // The constructor already links and counts the child, so this thread's loop does not end
    // normally until the child is deleted, even if it is never started.
    return new (std::nothrow) CVelSockThread(this);
}

void CVelSockThread::StopSockets()
{
    m_bStop.store(true, std::memory_order_relaxed);
    while (CVelSocket* pSocket = m_pSockets->FirstSocket())
        delete pSocket;
}

bool CVelSockThread::Run()
{
    while (Step())
    {
    }
    return true;
}

bool CVelSockThread::Step()
{
    RunCommands();
    // Commands run before this check so that a child's end counts in the same turn: with one child
    // left and no sockets, RunCommands takes m_nChildren from 1 to 0 and Step answers false at
    // once.
    if (m_nBusy.load(std::memory_order_acquire) <= 0 && !HasChildren())
    {
        if (m_bStop.load(std::memory_order_relaxed) || m_pSockets->SocketCount() == 0)
            return false;
        CheckExit();
    }
    if (m_pSockets->WaitAndDispatch() >= 0)
    {
        m_pSockets->FireTimers();
        return true;
    }
    // A negative wait is no error while commands are queued or children still run; the next turn
    // deals with them.
    if (HasCommands())
        return true;
    if (!HasChildren())
        throw XTOOSockErr("Select()", nullptr, nullptr, -1);
    // When no other thread was ready to take over, a short sleep keeps this loop from spinning
    // until a child reports.
    if (!platform::SwitchToThread())
        platform::Sleep(1);
    return true;
}

void CVelSockThread::Post(std::int32_t nCode, CVelSockThread* pThread)
{
    auto* pCommand = new (std::nothrow) Command;
    if (pCommand == nullptr)
        return;
    pCommand->nCode = nCode;
    pCommand->pThread = pThread;
    {
        std::lock_guard lock(m_QueueLock);
        m_Queue.Append(pCommand);
        // Raised under the lock, after the append; the release pairs with the acquire in
        // HasCommands, which reads the count without the lock.
        m_nQueued.fetch_add(1, std::memory_order_release);
    }
    Wake();
}

void CVelSockThread::Wake() noexcept
{
    if (m_pSockets != nullptr)
        m_pSockets->Wake();
}

bool CVelSockThread::HasChildren() const
{
    return m_nChildren.load(std::memory_order_acquire) > 0;
}

bool CVelSockThread::HasCommands()
{
    return m_nQueued.load(std::memory_order_acquire) > 0;
}

void CVelSockThread::RunCommands()
{
    while (HasCommands())
    {
        Command* pCommand;
        {
            std::lock_guard lock(m_QueueLock);
            pCommand = m_Queue.PopFront();
            if (pCommand == nullptr)
                return;
            m_nQueued.fetch_sub(1, std::memory_order_relaxed);
        }
        // Copied out and freed first, so the command does not leak if handling it throws. The
        // queue lock is released by now: deleting a child takes the framework lock, while an
        // ending child holds that lock and wants this queue's, so keeping it could deadlock.
        const std::int32_t nCode = pCommand->nCode;
        CVelSockThread* pThread = pCommand->pThread;
        delete pCommand;
        if (nCode == StopCommand)
            StopSockets();
        else if (nCode == ChildEndedCommand && pThread != nullptr)
        {
            pThread->SignalStop();
            // The child posted its command from inside ThreadMain and may still be returning from
            // it, hence the join before the delete.
            pThread->Join();
            delete pThread;
        }
    }
}

void CVelSockThread::AwaitChildren() noexcept
{
    try
    {
        // This empties the thread's own registry; the children get no command from here and are
        // waited for until they end by themselves.
        StopSockets();
    }
    catch (...)
    {
    }
    while (HasChildren())
    {
        try
        {
            RunCommands();
            // RunCommands may just have deleted the last child, and then no one would be left to
            // end the wait below.
            if (!HasChildren())
                break;
            if (m_pSockets->WaitAndDispatch() < 0)
                platform::Sleep(1);
        }
        catch (...)
        {
            platform::Sleep(1);
        }
    }
}
