/*
 * Sizes the allocator's arenas by the processors online and trims free heap on request.
 */
#include "platform/HeapArenas.h"

#include <algorithm>
#include <malloc.h>
#include <unistd.h>

namespace platform
{
void TuneHeap() noexcept
{
    const long nProcessors = sysconf(_SC_NPROCESSORS_ONLN);
    // A failed sysconf gives -1, which the clamp raises to 2.
    mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(nProcessors, 2L, 64L)));
    mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
}

void ReleaseFreeHeap() noexcept
{
    malloc_trim(0);
}
} // namespace platform
