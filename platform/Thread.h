#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/ThreadPool.h"

namespace platform
{
// The calling thread's kernel id (gettid), never 0.
std::uint32_t CurrentThreadId() noexcept;

// Handle of one run of an entry on its own OS thread, returning an exit code.
// The run may be waited for any number of times, from any number of threads,
// with or without a limit. Closing the handle (or destroying it) while the entry
// still runs lets it finish unobserved. OS threads come from a pool (see
// ThreadPool.h), so the thread id of an ended run may be seen again.
class Thread
{
public:
    using Entry = std::function<unsigned()>;
    static constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();

    // Runs entry on a thread named name (the OS keeps at most 15 bytes of it).
    // Returns 0, or the errno of the refusal; the handle stays empty then.
    int Start(std::string_view name, Entry entry);

    // True once the entry has returned and its captures are gone; false when the
    // limit passed first or nothing was started. kInfinite waits without limit.
    bool Wait(std::uint32_t timeoutMs = kInfinite);

    bool IsStarted() const noexcept { return m_pRun != nullptr; }
    bool HasEnded() const noexcept
    {
        return m_pRun != nullptr && m_pRun->bEnded.load(std::memory_order_acquire);
    }
    // The entry's result, valid once Wait returned true.
    unsigned ExitCode() const noexcept;

    // Forgets the run; a running entry goes on unobserved.
    void Close() noexcept;

private:
    std::shared_ptr<ThreadRun> m_pRun;
};
} // namespace platform
