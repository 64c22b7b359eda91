#include "io/ConsolePrint.h"

#include "io/LineRateLimit.h"
#include "platform/Files.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <thread>

namespace
{
// A text on its way to standard output.
struct Message
{
    CVelString sText;
    Message* pOlder = nullptr;
};

// Lives until the process ends (never deleted), so that the writer thread and late
// callers never find it gone while exit() runs.
struct Console
{
    // Texts not yet taken by the writer, newest first. Callers push without a lock.
    std::atomic<Message*> newest{nullptr};
    // Bytes of the texts queued or being written.
    std::atomic<std::int64_t> nQueuedBytes{0};
    // Texts dropped since the writer last reported them.
    std::atomic<std::uint64_t> nLost{0};
    // The writer sleeps (or is about to) on wake; a caller then has to wake it.
    std::atomic<bool> bWriterAsleep{false};

    std::mutex mutex;
    std::condition_variable wake;
    // Told whenever the writer has nothing left, for FlushConsole.
    std::condition_variable drained;
};

// How often the sleeping writer looks at the rate limits that hold back lines.
constexpr std::chrono::seconds kLimitSweep{1};

std::atomic<Console*> g_pConsole{nullptr};
std::once_flag g_consoleOnce;

void AtExitFlush()
{
    FlushConsole(kConsoleExitWait);
}

// Continues after short and interrupted writes; a failure (a closed pipe, with SIGPIPE
// ignored) drops the rest, as with no console. Returns the bytes written.
std::size_t Write(const char* pText, std::size_t nSize) noexcept
{
    return nSize == 0 ? 0 : platform::WriteFile(platform::kStdOutput, pText, nSize);
}

void RunWriter(Console& c)
{
    std::string batch;
    for (;;)
    {
        LineRateLimit::SweepAll();
        Message* pNewest = c.newest.exchange(nullptr, std::memory_order_seq_cst);
        const std::uint64_t nLost = c.nLost.exchange(0, std::memory_order_seq_cst);
        if (pNewest == nullptr && nLost == 0)
        {
            std::unique_lock lock(c.mutex);
            c.drained.notify_all();
            c.bWriterAsleep.store(true, std::memory_order_seq_cst);
            // A caller that pushed before the flag was set is seen here; one that pushes
            // later sees the flag and wakes the writer under the mutex.
            if (c.newest.load(std::memory_order_seq_cst) == nullptr &&
                c.nLost.load(std::memory_order_seq_cst) == 0)
            {
                if (LineRateLimit::AnyHoldsBack())
                    c.wake.wait_for(lock, kLimitSweep);
                else
                    c.wake.wait(lock);
            }
            c.bWriterAsleep.store(false, std::memory_order_relaxed);
            continue;
        }
        // Oldest first.
        Message* pOldest = nullptr;
        while (pNewest != nullptr)
        {
            Message* pNext = pNewest->pOlder;
            pNewest->pOlder = pOldest;
            pOldest = pNewest;
            pNewest = pNext;
        }
        std::int64_t nBytes = 0;
        batch.clear();
        try
        {
            for (Message* p = pOldest; p != nullptr; p = p->pOlder)
            {
                batch.append(p->sText.CStr(), static_cast<std::size_t>(p->sText.Length()));
                nBytes += p->sText.Length();
            }
            if (nLost > 0)
                batch += "console: " + std::to_string(nLost) +
                         " lines lost while standard output took nothing\n";
        }
        catch (...)
        {
            // Out of memory: this batch is lost; the next ones may fare better.
        }
        while (pOldest != nullptr)
        {
            Message* pNext = pOldest->pOlder;
            delete pOldest;
            pOldest = pNext;
        }
        Write(batch.data(), batch.size());
        c.nQueuedBytes.fetch_sub(nBytes, std::memory_order_seq_cst);
    }
}

void StartConsole()
{
    auto* pConsole = new (std::nothrow) Console;
    if (pConsole == nullptr)
        return;
    // The writer takes no signal: it is started with all of them blocked, so that the
    // thread that waits for the termination signals gets them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try
    {
        std::thread([pConsole] { RunWriter(*pConsole); }).detach();
        g_pConsole = pConsole;
        std::atexit(AtExitFlush);
    }
    catch (...)
    {
        // No thread: texts are written by their callers.
        delete pConsole;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Console* TheConsole()
{
    std::call_once(g_consoleOnce, StartConsole);
    return g_pConsole.load();
}

void WakeWriter(Console& c) noexcept
{
    if (c.bWriterAsleep.load(std::memory_order_seq_cst))
    {
        std::lock_guard lock(c.mutex);
        c.wake.notify_one();
    }
}

// Without a writer thread: one write per text, serialised.
std::int64_t WriteDirect(const CVelString& sText)
{
    static std::mutex s_mutex;
    std::lock_guard lock(s_mutex);
    return static_cast<std::int64_t>(Write(sText.CStr(), static_cast<std::size_t>(sText.Length())));
}
} // namespace

std::int64_t ConsolePrintList(const char* fmt, FormatArgList args)
{
    // FormatList turns a null format into "(null format string)".
    const CVelString sText = FormatList(fmt, args);
    Console* const pConsole = TheConsole();
    if (pConsole == nullptr)
        return WriteDirect(sText);
    Console& c = *pConsole;
    const std::int64_t nLength = sText.Length();
    Message* pMessage = nullptr;
    if (c.nQueuedBytes.fetch_add(nLength, std::memory_order_seq_cst) + nLength <=
        kConsoleQueueLimit)
        pMessage = new (std::nothrow) Message{sText};
    if (pMessage == nullptr)
    {
        c.nQueuedBytes.fetch_sub(nLength, std::memory_order_seq_cst);
        c.nLost.fetch_add(1, std::memory_order_seq_cst);
    }
    else
    {
        pMessage->pOlder = c.newest.load(std::memory_order_relaxed);
        while (!c.newest.compare_exchange_weak(
            pMessage->pOlder, pMessage, std::memory_order_seq_cst, std::memory_order_relaxed))
        {
        }
    }
    WakeWriter(c);
    return pMessage == nullptr ? 0 : nLength;
}

void WakeConsoleWriter() noexcept
{
    if (Console* const pConsole = TheConsole())
        WakeWriter(*pConsole);
}

bool FlushConsole(std::chrono::milliseconds limit)
{
    Console* const pConsole = g_pConsole.load();
    if (pConsole == nullptr)
        return true;
    Console& c = *pConsole;
    std::unique_lock lock(c.mutex);
    return c.drained.wait_for(lock, limit,
                              [&] {
                                  return c.nQueuedBytes.load() == 0 && c.nLost.load() == 0 &&
                                         c.bWriterAsleep.load();
                              });
}
