#include "io/ConsolePrint.h"

#include "base/CVelSpinLock.h"
#include "base/CVelString.h"
#include "base/StringConstants.h"
#include "io/CVelFile.h"
#include "platform/Files.h"

#include <mutex>

namespace
{
// Serialises console output so that messages of different threads stay whole.
constinit CVelSpinLock s_consoleLock;
// Obtained on first use and kept for the rest of the run; guarded by the lock.
constinit platform::FileHandle s_hConsole = platform::kInvalidFile;
} // namespace

std::int64_t ConsolePrintList(const char* fmt, FormatArgList args)
{
    // Formatting happens outside the lock; FormatList turns a null format into
    // "(null format string)".
    const CVelString sText = FormatList(fmt, args);
    std::lock_guard guard(s_consoleLock);
    if (s_hConsole == platform::kInvalidFile)
    {
        CVelFile stdOut(g_sStdout, CVelFile::ModeWrite);
        s_hConsole = stdOut.TakeHandle();
        if (s_hConsole == platform::kInvalidFile)
            return 0;
    }
    // One call that continues after short and interrupted writes; a failure
    // (a closed pipe, with SIGPIPE ignored) shows as a shorter count.
    return static_cast<std::int64_t>(
        platform::WriteFile(s_hConsole, sText.CStr(), static_cast<std::size_t>(sText.Length())));
}
