#pragma once

namespace platform
{
// Lets the allocator keep one arena per usable processor (at least two) instead of its
// default of eight. Each arena keeps the freed memory of its own peak, and the
// threads that the thread pool keeps hold on to theirs, so with many arenas a
// long-running server's memory creeps up arena by arena.
// It also lets an arena keep up to kHeapTrimThreshold bytes free at its top. Every
// relayed connection frees its buffers when it ends; with the default threshold the
// heap's top shrank and grew again for most connections, each time a system call,
// page faults and a flush of other cores' address caches. Call before threads start.
inline constexpr int kHeapTrimThreshold = 4 << 20;
void TuneHeap() noexcept;

// Gives the free memory of every arena back to the system, also the free pages between
// chunks still in use: after a burst of connections the freed buffers are scattered
// among the few objects that outlive them, and no arena's top can shrink past those.
// Takes each arena's lock for a moment; for the end of a burst, not for every connection.
void ReleaseFreeHeap() noexcept;
} // namespace platform
