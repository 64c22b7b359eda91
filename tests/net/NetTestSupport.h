#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/CVelAppContext.h"
#include "net/CVelFdSockets.h"
#include "net/CVelSockThread.h"

// Blocking loopback client sockets and helpers for the socket framework tests.
namespace nettest
{
// Makes a blocking TCP socket connected to 127.0.0.1:port; -1 on failure.
int ConnectBlocking(std::uint16_t uPort);
// A blocking listening socket on a free loopback port; returns the fd, port in uPort.
int ListenBlocking(std::uint16_t& uPort);
// A port nobody listens on (bound once, then closed).
std::uint16_t FreePort();
// Sends all bytes; false on error.
bool SendAll(int fd, const void* pBytes, std::size_t nLength);
// Reads exactly nLength bytes (or until end/error); returns what was read.
std::string RecvExactly(int fd, std::size_t nLength, int nTimeoutMs = 10000);
// Sets a receive time-out so no test read can hang.
void SetRecvTimeout(int fd, int nTimeoutMs);
// Closes with an RST instead of a FIN.
void CloseWithReset(int fd);

// Polls pred every millisecond until it holds or the time runs out.
bool WaitFor(const std::function<bool()>& pred, int nTimeoutMs = 10000);

// A thread-safe log of notification names.
class EventLog
{
public:
    void Add(std::string sEvent)
    {
        std::lock_guard lock(m_Mutex);
        m_Events.push_back(std::move(sEvent));
    }
    std::vector<std::string> Events() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Events;
    }
    bool Has(const std::string& sEvent) const
    {
        std::lock_guard lock(m_Mutex);
        for (const auto& s : m_Events)
        {
            if (s == sEvent)
                return true;
        }
        return false;
    }

private:
    mutable std::mutex m_Mutex;
    std::vector<std::string> m_Events;
};

// A socket thread that counts the turns of its loop.
class CountingThread : public CVelSockThread
{
public:
    explicit CountingThread(CVelSockThread* pParent = nullptr) : CVelSockThread(pParent) {}
    bool Step() override
    {
        m_nSteps.fetch_add(1, std::memory_order_relaxed);
        return CVelSockThread::Step();
    }
    std::int64_t Steps() const { return m_nSteps.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> m_nSteps{0};
};

// Steps a thread object on the calling thread until pred holds (or time runs out).
bool StepUntil(CVelSockThread& thread, const std::function<bool()>& pred, int nTimeoutMs = 10000);
} // namespace nettest
