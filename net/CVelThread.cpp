/*
 * Runs ThreadMain on an OS thread and ends it cooperatively: Stop only sets an event, and the
 * thread reacts when its own code calls CheckExit, whose exception unwinds to the catch in
 * ThreadEntry.
 */
#include "net/CVelThread.h"

#include "errors/eExitThread.h"

CVelThread::~CVelThread()
{
    // A subclass's members are already destroyed here, so a ThreadMain that uses them has to have
    // ended earlier.
    m_StopEvent.Set();
    Join(10000);
    m_Thread.Close();
}

std::int32_t CVelThread::ThreadMain()
{
    return 0;
}

bool CVelThread::Stop(std::uint32_t nTimeoutMs)
{
    m_StopEvent.Set();
    if (!m_Thread.IsStarted())
        return false;
    return Join(nTimeoutMs);
}

void CVelThread::CheckExit()
{
    if (m_StopEvent.IsSet())
        throw eExitThread();
}

bool CVelThread::StartThread()
{
    return m_Thread.Start(ThreadName(),
                          [this] { return static_cast<unsigned>(ThreadEntry(this)); }) == 0;
}

bool CVelThread::Join(std::uint32_t nTimeoutMs)
{
    if (!m_Thread.IsStarted())
        return true;
    return m_Thread.Wait(nTimeoutMs);
}

std::int32_t CVelThread::ExitCode() const noexcept
{
    return static_cast<std::int32_t>(m_Thread.ExitCode());
}

std::int32_t CVelThread::ThreadEntry(CVelThread* pThread) noexcept
{
    // Stored by the new thread itself, so ThreadId() can still be 0 just after StartThread
    // returns.
    pThread->m_uThreadId.store(platform::CurrentThreadId(), std::memory_order_release);
    std::int32_t nCode = -1;
    try
    {
        nCode = pThread->ThreadMain();
    }
    catch (...)
    {
    }
    return nCode;
}
