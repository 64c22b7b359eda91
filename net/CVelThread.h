#pragma once
#include <atomic>
#include <cstdint>

#include "base/CVelDLink.h"
#include "platform/Event.h"
#include "platform/Thread.h"

// An OS thread object with a stop event; the link is its place in the parent's
// list of children.
class CVelThread : public CVelDLink
{
public:
    static constexpr std::uint32_t Infinite = platform::Thread::kInfinite;

    CVelThread() = default;
    CVelThread(const CVelThread&) = delete;
    CVelThread& operator=(const CVelThread&) = delete;
    virtual ~CVelThread() = 0;

    virtual std::int32_t ThreadMain();
    // Asks the thread to end and waits up to nTimeoutMs for it; false when it
    // did not end in time or never ran.
    virtual bool Stop(std::uint32_t nTimeoutMs);
    // Throws eExitThread when the stop event is signalled.
    virtual void CheckExit();

    // Starts the OS thread on the thread entry; false when the OS refuses.
    bool StartThread();
    // Waits up to nTimeoutMs for the OS thread to end; true when it has (or none ran).
    bool Join(std::uint32_t nTimeoutMs = Infinite);
    // The exit code of the ended OS thread.
    std::int32_t ExitCode() const noexcept;
    bool HasOsThread() const noexcept { return m_Thread.IsStarted(); }
    std::uint32_t ThreadId() const noexcept { return m_uThreadId.load(std::memory_order_acquire); }
    void SignalStop() { m_StopEvent.Set(); }

    // The thread entry: ThreadMain's result, -1 when an exception escapes it.
    static std::int32_t ThreadEntry(CVelThread* pThread) noexcept;

protected:
    // The OS thread's name.
    virtual const char* ThreadName() const noexcept { return "CVelThread"; }
    platform::Thread m_Thread;
    std::atomic<std::uint32_t> m_uThreadId{0};
    platform::Event m_StopEvent;
};
