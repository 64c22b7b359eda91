#include "platform/HeapArenas.h"

#include <algorithm>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

namespace platform
{
namespace
{
// The processors this process may run on: a server pinned to a few cores (taskset, a
// cgroup's cpuset) runs as many threads at once as on a machine of that size.
long UsableProcessors() noexcept
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return CPU_COUNT(&set);
    return sysconf(_SC_NPROCESSORS_ONLN);
}
} // namespace

void TuneHeap() noexcept
{
    mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(UsableProcessors(), 2L, 64L)));
    mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
}

void ReleaseFreeHeap() noexcept
{
    malloc_trim(0);
}
} // namespace platform
