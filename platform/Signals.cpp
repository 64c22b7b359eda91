#include "platform/Signals.h"

#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

namespace platform
{
namespace
{
sigset_t TerminationSignals() noexcept
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // A closed terminal or a service manager's reload ends the server as well.
    sigaddset(&set, SIGHUP);
    return set;
}

// What a shell reports for a process that a signal ended.
constexpr int kSignalExitBase = 128;
} // namespace

bool BlockTerminationSignals() noexcept
{
    const sigset_t set = TerminationSignals();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

int WaitForTerminationSignal() noexcept
{
    const sigset_t set = TerminationSignals();
    int signal = 0;
    // sigwait fails only for a set that holds no valid signal.
    while (sigwait(&set, &signal) != 0)
    {
    }
    return signal;
}

void EndBySignal(int signal) noexcept
{
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    // Sent to this very thread, which then lets it through: the process ends with it.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    _exit(kSignalExitBase + signal);
}
} // namespace platform
