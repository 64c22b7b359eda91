#include "net/ResourceShortage.h"

#include "io/ConsolePrint.h"
#include "io/LineRateLimit.h"
#include "platform/Sockets.h"
#include "platform/SystemText.h"
#include "platform/WinsockErrors.h"

#include <atomic>
#include <cerrno>
#include <chrono>

namespace
{
// An episode ends at the first success after this long without a failure: at the edge of
// the limit, successes and failures alternate, and that is still one episode.
constexpr std::chrono::seconds kQuietPeriod{1};

// Failed calls of the current episode; 0 when there is none.
std::atomic<std::int64_t> g_nFailures{0};
// When the last one failed, steady-clock ticks.
std::atomic<std::int64_t> g_nLastFailure{0};

// Whether the current episode's lines are written: outsiders can start one episode after
// another (a flood of connections at the limit), so at most one a period is.
std::atomic<bool> g_bEpisodeShown{false};

LineRateLimit& EpisodeLines()
{
    static LineRateLimit s_lines("Descriptor shortage episodes");
    return s_lines;
}

std::int64_t Now() noexcept
{
    return std::chrono::steady_clock::now().time_since_epoch().count();
}
} // namespace

bool IsResourceShortage(std::int32_t nCode) noexcept
{
    return nCode == platform::WSAEMFILE || nCode == platform::WSAENOBUFS ||
           nCode == platform::WinsockFromErrno(ENFILE) ||
           nCode == platform::WinsockFromErrno(ENOMEM);
}

void NoteShortage(const char* pszPlace, std::int32_t nCode)
{
    g_nLastFailure.store(Now(), std::memory_order_relaxed);
    if (g_nFailures.fetch_add(1, std::memory_order_relaxed) != 0)
        return;
    const bool bShown = EpisodeLines().Admit();
    g_bEpisodeShown.store(bShown, std::memory_order_relaxed);
    if (!bShown)
        return;
    const int err = platform::ErrnoFromWinsock(nCode);
    const std::string reason = platform::ErrnoText(err);
    if (err == EMFILE)
    {
        const platform::DescriptorLimits limits = platform::ReadDescriptorLimits();
        ConsolePrint("Out of descriptors at %s: %s (all %d in use, hard limit %d). "
                     "Connections wait in the listen queue until some close; a relayed pair "
                     "takes 3. Raise the limit before the start (ulimit -n, prlimit --nofile, "
                     "LimitNOFILE= of a service unit); the server raises its own soft limit "
                     "to the hard limit.\n",
                     pszPlace, reason.c_str(), static_cast<std::int32_t>(limits.nSoft),
                     static_cast<std::int32_t>(limits.nHard));
    }
    else if (err == ENFILE)
        ConsolePrint("The system is out of descriptors at %s: %s. Connections wait in the "
                     "listen queue until some close; raise fs.file-max (sysctl).\n",
                     pszPlace, reason.c_str());
    else
        ConsolePrint("The system is out of memory for sockets at %s: %s. Connections wait in "
                     "the listen queue until some close.\n",
                     pszPlace, reason.c_str());
}

void NoteShortageOver()
{
    if (g_nFailures.load(std::memory_order_relaxed) == 0 ||
        std::chrono::steady_clock::duration(
            Now() - g_nLastFailure.load(std::memory_order_relaxed)) < kQuietPeriod)
        return;
    const std::int64_t nFailures = g_nFailures.exchange(0, std::memory_order_relaxed);
    if (nFailures > 0 && g_bEpisodeShown.load(std::memory_order_relaxed))
        ConsolePrint("Descriptors available again, after %d failed attempts.\n",
                     static_cast<std::int32_t>(nFailures));
}
