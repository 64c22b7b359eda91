#include "platform/Thread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <unistd.h>

namespace platform
{
namespace
{
// Linux keeps 15 bytes of a thread name; never cut a UTF-8 sequence in two.
std::string ShortName(std::string_view name)
{
    constexpr std::size_t kMax = 15;
    if (name.size() <= kMax)
        return std::string(name);
    std::size_t n = kMax;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
        --n;
    return std::string(name.substr(0, n));
}

struct StartPackage
{
    std::string name;
    Thread::Entry entry;
};

void* Trampoline(void* arg)
{
    std::unique_ptr<StartPackage> package(static_cast<StartPackage*>(arg));
    pthread_setname_np(pthread_self(), package->name.c_str());
    const unsigned code = package->entry();
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(code));
}
} // namespace

std::uint32_t CurrentThreadId() noexcept
{
    thread_local const std::uint32_t id = static_cast<std::uint32_t>(gettid());
    return id;
}

Thread::~Thread()
{
    Close();
}

int Thread::Start(std::string_view name, Entry entry)
{
    if (m_bStarted)
        return EBUSY;
    auto package = std::make_unique<StartPackage>(StartPackage{ShortName(name), std::move(entry)});
    const int rc = pthread_create(&m_hThread, nullptr, Trampoline, package.get());
    if (rc != 0)
        return rc;
    package.release(); // the thread owns it now
    m_bStarted = true;
    m_bEnded.store(false, std::memory_order_relaxed);
    m_uExitCode = 0;
    return 0;
}

bool Thread::Join(std::uint32_t timeoutMs, void** pResult)
{
    if (timeoutMs == kInfinite)
        return pthread_join(m_hThread, pResult) == 0;
    // The join's limit is on the wall clock; waiting in short slices keeps a
    // change of the system time from stretching or cutting the limit.
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(timeoutMs);
    for (;;)
    {
        const auto left = deadline - steady_clock::now();
        const auto slice = std::min<steady_clock::duration>(
            std::max<steady_clock::duration>(left, steady_clock::duration::zero()),
            milliseconds(100));
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const long long ns =
            static_cast<long long>(now.tv_nsec) + duration_cast<nanoseconds>(slice).count();
        const timespec until{now.tv_sec + static_cast<time_t>(ns / 1000000000),
                             static_cast<long>(ns % 1000000000)};
        const int rc = pthread_timedjoin_np(m_hThread, pResult, &until);
        if (rc == 0)
            return true;
        if (rc != ETIMEDOUT || steady_clock::now() >= deadline)
            return false;
    }
}

bool Thread::Wait(std::uint32_t timeoutMs)
{
    if (!m_bStarted)
        return false;
    if (HasEnded())
        return true;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock lock(m_JoinLock);
    // Another waiter is joining: wait for its outcome, then try in turn.
    auto joinerGone = [this] { return !m_bJoining || HasEnded(); };
    if (timeoutMs == kInfinite)
        m_JoinDone.wait(lock, joinerGone);
    else if (!m_JoinDone.wait_until(lock, deadline, joinerGone))
        return false;
    if (HasEnded())
        return true;

    std::uint32_t joinMs = kInfinite;
    if (timeoutMs != kInfinite)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        joinMs = left.count() > 0 ? static_cast<std::uint32_t>(left.count()) : 0;
    }
    m_bJoining = true;
    lock.unlock();
    void* result = nullptr;
    const bool joined = Join(joinMs, &result);
    lock.lock();
    m_bJoining = false;
    if (joined)
    {
        m_uExitCode = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(result));
        m_bEnded.store(true, std::memory_order_release);
    }
    m_JoinDone.notify_all();
    return joined;
}

unsigned Thread::ExitCode() const noexcept
{
    return HasEnded() ? m_uExitCode : 0;
}

void Thread::Close() noexcept
{
    if (!m_bStarted)
        return;
    if (!HasEnded())
        pthread_detach(m_hThread);
    m_bStarted = false;
    m_bEnded.store(false, std::memory_order_relaxed);
    m_uExitCode = 0;
}
} // namespace platform
