#pragma once

namespace platform
{
// Lets the allocator keep one arena per processor (at least two) instead of its
// default of eight. Each arena keeps the freed memory of its own peak, and the
// threads that the thread pool keeps hold on to theirs, so with many arenas a
// long-running server's memory creeps up arena by arena.
// It also lets an arena keep up to kHeapTrimThreshold bytes free at its top: every
// connection frees its buffers when it ends, and handing that memory back to the
// system and asking for it again cost the system far more than the connection's own
// bytes did. Call before threads start.
inline constexpr int kHeapTrimThreshold = 4 << 20;
void CapHeapArenas() noexcept;
} // namespace platform
