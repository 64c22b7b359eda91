/*
 * Keeps the main socket thread running on a placeholder socket, with a busy count of its own that
 * holds off the normal end check. Run therefore makes its own stop check between turns, and Kick
 * cuts a wait short by firing the placeholder's timer.
 */
#include "net/CVelTcpFileMainThread.h"

#include <mutex>

#include "base/CVelFrameworkLock.h"
#include "net/CVelFdSockets.h"
#include "net/CVelWaitSk0.h"

CVelTcpFileMainThread::CVelTcpFileMainThread() : CVelSockThread(nullptr)
{
    new CVelWaitSk0(m_pSockets); // registered: the registry owns it from here
    m_nBaseline = m_nBusy.load() + 1;
    // Started last, since the new thread reads m_nBaseline.
    StartThread();
}

CVelTcpFileMainThread::~CVelTcpFileMainThread()
{
    m_StopEvent.Set();
    Kick();
    m_StopEvent.Set();
    Join(10000);
}

bool CVelTcpFileMainThread::Run()
{
    m_nBusy.fetch_add(1);
    m_pSockets->SetWaitLimit(0, 10000);
    Kick();
    try
    {
        while (Step())
        {
            {
                std::lock_guard lock(CVelFrameworkLock::Instance());
                const std::int32_t nBusy = m_nBusy.fetch_add(1) + 1;
                try
                {
                    // From a count of 0 the baseline is 1; Run's own count and this one make 2,
                    // which passes. One more holder makes 3 and postpones the stop check.
                    if (nBusy <= m_nBaseline + 1 && !HasChildren())
                        CheckExit();
                }
                catch (...)
                {
                    m_nBusy.fetch_sub(1);
                    throw;
                }
                m_nBusy.fetch_sub(1);
            }
            m_IdleEvent.Wait(1000);
        }
    }
    catch (...)
    {
    }
    // Gives up Run's own count, so that the last Step can reach its end check.
    m_nBusy.fetch_sub(1);
    return Step();
}

void CVelTcpFileMainThread::Kick()
{
    std::lock_guard lock(CVelFrameworkLock::Instance());
    if (CVelWaitSk0* pPlaceholder = CVelWaitSk0::Current())
        pPlaceholder->WakeTimer().Start(CVelSocketTimer::AtOnce, CVelSocketTimer::WakeIfEarlier);
}
