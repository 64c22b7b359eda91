#pragma once

namespace platform
{
// Lets the allocator keep one arena per processor (at least two) instead of its
// default of eight. Each arena keeps the freed memory of its own peak, and the
// threads that the thread pool keeps hold on to theirs, so with many arenas a
// long-running server's memory creeps up arena by arena. Call before threads start.
void CapHeapArenas() noexcept;
} // namespace platform
