#pragma once
#include <atomic>
#include <memory>

#include "base/CVelClock.h"
#include "platform/Sockets.h"

class CVelTcpFileMainThread;

// The application context: the socket library, the application clock and the
// main socket thread, alive for the whole run. The running marker publishes it
// while the program's main work runs; timers run only while it is set.
class CVelAppContext
{
public:
    // Starts the clock, the process events, the socket library (raising
    // "WSAStartup failed") and the main socket thread.
    CVelAppContext();
    CVelAppContext(const CVelAppContext&) = delete;
    CVelAppContext& operator=(const CVelAppContext&) = delete;
    // Stops and deletes the main socket thread, then ends the socket library.
    ~CVelAppContext();

    CVelClock& Clock() noexcept { return m_Clock; }
    CVelTcpFileMainThread* MainThread() const noexcept { return m_pMainThread; }

    // The running marker.
    static CVelAppContext* Running() noexcept { return s_pRunning.load(std::memory_order_acquire); }
    static void SetRunning(CVelAppContext* pContext) noexcept
    {
        s_pRunning.store(pContext, std::memory_order_release);
    }

private:
    static std::atomic<CVelAppContext*> s_pRunning;

    platform::WSADATA m_WsaData{};
    CVelClock m_Clock;
    CVelTcpFileMainThread* m_pMainThread = nullptr;
};
