#pragma once
#include <atomic>
#include <cstdint>

#include "base/CVelDLink.h"
#include "base/CVelSpinLock.h"
#include "net/CVelThread.h"
#include "platform/SocketEvents.h"

class CVelFdSockets;

// A socket thread: one registry and its event loop, a command queue other
// threads post to, and the child threads it joins when they end. A thread ends
// when nothing keeps it busy and it has neither children nor sockets, or when it
// is told to stop; a child then reports its end to its parent, which deletes it.
class CVelSockThread : public CVelThread
{
public:
    static constexpr std::int32_t StopCommand = -1;
    static constexpr std::int32_t ChildEndedCommand = 1;

    // Exit codes of ThreadMain.
    static constexpr std::int32_t ExitNormal = 0;
    static constexpr std::int32_t ExitText = 1;
    static constexpr std::int32_t ExitError = 2;
    static constexpr std::int32_t ExitUnknown = 3;
    static constexpr std::int32_t ExitStopped = 4;

    // Thrown (an int) when a thread's registry cannot be made.
    static constexpr int NoRegistry = 0;

    // The OS thread is not started. Throws NoRegistry when no registry can be made.
    explicit CVelSockThread(CVelSockThread* pParent);
    ~CVelSockThread() override;

    std::int32_t ThreadMain() override;
    // A new thread with this one as parent, not started; null when none can be had.
    virtual CVelSockThread* CreateChild();
    // Deletes every socket of the registry and ends the loop.
    virtual void StopSockets();
    // Steps until Step answers false.
    virtual bool Run();
    // One turn: commands, the end check, one wait and dispatch, the timers.
    virtual bool Step();

    // Queues a command and wakes the thread; any thread.
    void Post(std::int32_t nCode, CVelSockThread* pThread);
    // Makes the current or next wait return; any thread.
    void Wake() noexcept;

    CVelFdSockets* Sockets() const noexcept { return m_pSockets; }
    CVelSockThread* Parent() const noexcept { return m_pParent; }
    platform::WSAEVENT WakeEvent() const noexcept { return m_hWakeEvent; }
    bool HasChildren() const;
    // While above 0 the loop neither ends nor checks for a stop.
    std::atomic<std::int32_t>& BusyCount() noexcept { return m_nBusy; }

protected:
    const char* ThreadName() const noexcept override { return "CVelSockThread"; }

    struct Command : CVelDLink
    {
        std::int32_t nCode = 0;
        CVelSockThread* pThread = nullptr;
    };

    // Runs and frees every queued command.
    void RunCommands();
    bool HasCommands();
    // After a failed loop: serves commands until every child has ended.
    void AwaitChildren() noexcept;

    CVelDList<Command> m_Queue;
    CVelDList<CVelSockThread> m_Children;
    // Counts of the two lists, readable without their locks, so that a turn of
    // the loop with nothing queued takes no lock.
    std::atomic<std::int32_t> m_nQueued{0};
    std::atomic<std::int32_t> m_nChildren{0};
    std::atomic<std::int32_t> m_nBusy{0};
    std::atomic<bool> m_bStop{false};
    CVelSpinLock m_QueueLock;
    platform::WSAEVENT m_hWakeEvent;
    CVelSockThread* m_pParent;
    CVelFdSockets* m_pSockets = nullptr;
};
