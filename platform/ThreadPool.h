#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform
{
// What the OS thread running one entry tells the entry's handle.
struct ThreadRun
{
    std::mutex lock;
    std::condition_variable endedSignal;
    std::atomic<bool> bEnded{false};
    unsigned uExitCode = 0; // written before bEnded
};

// The name an OS thread takes once it has waited a moment (50 ms) for its next
// entry, so that tools (and tests) tell waiting threads from working ones.
inline constexpr const char* kParkedThreadName = "parked";

// Runs entry on an OS thread named name: one that waits in the pool when there
// is one, a new one otherwise. Starting and ending a thread costs the kernel far
// more than handing a waiting one its next entry, and a relay starts one per
// connection. When the entry returns, its captures are destroyed and run is
// told; the OS thread then waits in the pool for a while, unless it still holds
// a robust mutex (only its real end tells the next locker that the mutex was
// abandoned). The free heap goes back to the system when the last waiting
// thread leaves, and while busy each time a burst of entries has halved.
// Returns 0, or the errno of the OS refusing a new thread.
int RunPooled(std::string name, std::function<unsigned()> entry, std::shared_ptr<ThreadRun> run);
} // namespace platform
