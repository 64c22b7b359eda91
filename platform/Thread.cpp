/*
 * Starts entries on pooled threads and waits for their end through a ThreadRun that handle and
 * pool share. Because both own it, Close can drop the handle's part while the entry still runs.
 */
#include "platform/Thread.h"

#include <chrono>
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
    // Steps back while the first byte cut off continues a character: with a two-byte character at
    // indexes 14 and 15, 14 bytes remain.
    std::size_t n = kMax;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
        --n;
    return std::string(name.substr(0, n));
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
    if (m_pRun != nullptr)
        return EBUSY;
    auto run = std::make_shared<ThreadRun>();
    const int rc = RunPooled(ShortName(name), std::move(entry), run);
    // Kept only on success, so Start can be tried again after a refusal.
    if (rc == 0)
        m_pRun = std::move(run);
    return rc;
}

bool Thread::Wait(std::uint32_t timeoutMs)
{
    if (m_pRun == nullptr)
        return false;
    if (HasEnded())
        return true;
    std::unique_lock lock(m_pRun->lock);
    // Checked under the lock, so an end just before the wait is not missed.
    auto ended = [this] { return m_pRun->bEnded.load(std::memory_order_acquire); };
    if (timeoutMs == kInfinite)
    {
        m_pRun->endedSignal.wait(lock, ended);
        return true;
    }
    // A steady deadline: changing the system time neither stretches nor cuts it.
    return m_pRun->endedSignal.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended);
}

unsigned Thread::ExitCode() const noexcept
{
    return HasEnded() ? m_pRun->uExitCode : 0;
}

void Thread::Close() noexcept
{
    m_pRun.reset();
}
} // namespace platform
