#pragma once

namespace platform
{
// The signals that ask the process to end: SIGTERM, SIGINT and SIGHUP.

// Blocks them in the calling thread; threads started afterwards inherit the block,
// so that one thread can take them with WaitForTerminationSignal. False on failure.
bool BlockTerminationSignals() noexcept;

// Waits until one of them is pending for the process and takes it; returns its number.
// The signals must be blocked in every thread.
int WaitForTerminationSignal() noexcept;

// Ends the process as the signal ends it when nobody handles it.
[[noreturn]] void EndBySignal(int signal) noexcept;
} // namespace platform
