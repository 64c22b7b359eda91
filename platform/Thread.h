#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <string_view>

namespace platform
{
// The calling thread's kernel id (gettid), never 0.
std::uint32_t CurrentThreadId() noexcept;

// Handle of one OS thread that runs an entry returning an exit code. The thread
// may be waited for any number of times, with or without a limit: it is joined
// once and later waits answer at once. Closing the handle (or destroying it)
// while the thread still runs detaches it.
class Thread
{
public:
    using Entry = std::function<unsigned()>;
    static constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();

    // Starts the thread named name (the OS keeps at most 15 bytes of it).
    // Returns 0, or the errno of the refusal; the handle stays empty then.
    int Start(std::string_view name, Entry entry);

    // True once the thread has ended (it is then joined); false when the limit
    // passed first or no thread was started. kInfinite waits without limit.
    bool Wait(std::uint32_t timeoutMs = kInfinite);

    bool IsStarted() const noexcept { return m_bStarted; }
    bool HasEnded() const noexcept { return m_bEnded.load(std::memory_order_acquire); }
    // The entry's result, valid once Wait returned true.
    unsigned ExitCode() const noexcept;

    // Forgets the thread, detaching it when it has not been joined.
    void Close() noexcept;

private:
    // Joins pthread within its limit (forever when infinite); true once joined.
    bool Join(std::uint32_t timeoutMs, void** pResult);

    pthread_t m_hThread{};
    bool m_bStarted = false;
    // One waiter joins at a time; the others wait for it within their limits.
    std::mutex m_JoinLock;
    std::condition_variable m_JoinDone;
    bool m_bJoining = false;
    std::atomic<bool> m_bEnded{false};
    unsigned m_uExitCode = 0; // written before m_bEnded
};
} // namespace platform
