#include "io/ConsolePrint.h"

#include "base/CVelSpinLock.h"
#include "base/CVelString.h"
#include "base/StringConstants.h"
#include "io/CVelFile.h"
#include "platform/Files.h"

#include <atomic>
#include <new>
#include <string>

namespace
{
// Serialises console output so that messages of different threads stay whole.
constinit CVelSpinLock s_consoleLock;
// Obtained on first use and kept for the rest of the run; guarded by the lock.
constinit platform::FileHandle s_hConsole = platform::kInvalidFile;

// A message whose thread found the console busy. The holder of the lock writes it before it
// leaves, so no thread sleeps on the console while another one is inside a write (under load
// that sleep and its wake-up were the console's main cost).
struct HandedMessage
{
    CVelString sText;
    HandedMessage* pOlder = nullptr;
};
// Newest first.
constinit std::atomic<HandedMessage*> s_handed{nullptr};

// Under the lock.
bool HaveConsole()
{
    if (s_hConsole == platform::kInvalidFile)
    {
        CVelFile stdOut(g_sStdout, CVelFile::ModeWrite);
        s_hConsole = stdOut.TakeHandle();
    }
    return s_hConsole != platform::kInvalidFile;
}

// Under the lock: writes every handed message, oldest first, with one write. Never throws, so
// the lock is always let go; messages it cannot write are dropped, as when there is no console.
void WriteHanded() noexcept
{
    HandedMessage* pNewest = s_handed.exchange(nullptr, std::memory_order_acquire);
    HandedMessage* pOldest = nullptr;
    while (pNewest != nullptr)
    {
        HandedMessage* pNext = pNewest->pOlder;
        pNewest->pOlder = pOldest;
        pOldest = pNewest;
        pNewest = pNext;
    }
    try
    {
        std::string batch;
        for (HandedMessage* p = pOldest; p != nullptr; p = p->pOlder)
            batch.append(p->sText.CStr(), static_cast<std::size_t>(p->sText.Length()));
        if (!batch.empty() && HaveConsole())
            platform::WriteFile(s_hConsole, batch.data(), batch.size());
    }
    catch (...)
    {
    }
    while (pOldest != nullptr)
    {
        HandedMessage* pNext = pOldest->pOlder;
        delete pOldest;
        pOldest = pNext;
    }
}

// Releases the lock, then writes what was handed over meanwhile, unless another thread holds the
// lock again (that one writes it then).
void ReleaseAndWriteHanded() noexcept
{
    for (;;)
    {
        // Release and this load, and a hand-over's push and TryAcquire, are all sequentially
        // consistent: either this load sees the message, or that thread sees the lock free.
        s_consoleLock.Release();
        if (s_handed.load(std::memory_order_seq_cst) == nullptr || !s_consoleLock.TryAcquire())
            return;
        WriteHanded();
    }
}

// Under the lock, which it lets go.
std::int64_t WriteOwn(const CVelString& sText)
{
    WriteHanded(); // older messages first
    std::int64_t nWritten = 0;
    try
    {
        if (HaveConsole())
            // One call that continues after short and interrupted writes; a failure (a closed
            // pipe, with SIGPIPE ignored) shows as a shorter count.
            nWritten = static_cast<std::int64_t>(platform::WriteFile(
                s_hConsole, sText.CStr(), static_cast<std::size_t>(sText.Length())));
    }
    catch (...)
    {
        ReleaseAndWriteHanded();
        throw;
    }
    ReleaseAndWriteHanded();
    return nWritten;
}
} // namespace

std::int64_t ConsolePrintList(const char* fmt, FormatArgList args)
{
    // Formatting happens outside the lock; FormatList turns a null format into
    // "(null format string)".
    const CVelString sText = FormatList(fmt, args);
    if (s_consoleLock.TryAcquire())
        return WriteOwn(sText);
    auto* pMessage = new (std::nothrow) HandedMessage{sText};
    if (pMessage == nullptr)
    {
        s_consoleLock.Acquire();
        return WriteOwn(sText);
    }
    pMessage->pOlder = s_handed.load(std::memory_order_relaxed);
    while (!s_handed.compare_exchange_weak(pMessage->pOlder, pMessage, std::memory_order_seq_cst,
                                           std::memory_order_relaxed))
    {
    }
    if (s_consoleLock.TryAcquire())
    {
        WriteHanded();
        ReleaseAndWriteHanded();
    }
    return sText.Length();
}
