/*
 * Measures the cost of single foundation calls: clock reads, a wide multiply-divide and
 * uncontended or contended lock pairs. Objects under test are static or process-wide instances, so
 * construction stays outside the loops.
 */
#include <benchmark/benchmark.h>

#include "base/CVelClock.h"
#include "base/CVelFrameworkLock.h"
#include "base/CVelMutexRecord.h"
#include "base/CVelSpinLock.h"
#include "base/CVelStampClock.h"
#include "base/MulDiv128.h"

namespace
{
void ClockNow(benchmark::State& state)
{
    static CVelClock s_Clock; // shared by the threads of a multi-threaded run
    for (auto _ : state)
        benchmark::DoNotOptimize(s_Clock.Now());
}
BENCHMARK(ClockNow)->Threads(1)->Threads(2);

void StampClockNow(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(CVelStampClock::Now());
}
BENCHMARK(StampClockNow);

void MulDiv128Ticks(benchmark::State& state)
{
    std::uint64_t ticks = 123456789012345ULL;
    for (auto _ : state)
    {
        // The product is about 1.2e20, beyond the 64-bit limit of about 1.8e19, so the 128-bit
        // path is really needed.
        benchmark::DoNotOptimize(MulDiv128(ticks, 1000000, 2999999999ULL));
        ++ticks;
    }
}
BENCHMARK(MulDiv128Ticks);

void SpinLockPair(benchmark::State& state)
{
    // Static, so that both threads of the two-thread run compete for one lock.
    static CVelSpinLock s_Lock;
    for (auto _ : state)
    {
        s_Lock.Acquire();
        s_Lock.Release();
    }
}
BENCHMARK(SpinLockPair)->Threads(1)->Threads(2);

void FrameworkLockRecursive(benchmark::State& state)
{
    CVelFrameworkLock& lock = CVelFrameworkLock::Instance();
    for (auto _ : state)
    {
        lock.Lock();
        // Taken again by the thread that already holds it, so an iteration covers an outer and a
        // nested pair; each Lock needs its own Unlock.
        lock.Lock();
        lock.Unlock();
        lock.Unlock();
    }
}
BENCHMARK(FrameworkLockRecursive);

void MutexRecordPair(benchmark::State& state)
{
    // Runs on one thread, so the figure is for this benchmark's lock pair without competing
    // benchmark threads.
    CVelMutexRecord& lock = CVelMutexRecord::ApplicationLock();
    for (auto _ : state)
    {
        lock.Lock();
        lock.Unlock();
    }
}
BENCHMARK(MutexRecordPair);
} // namespace

BENCHMARK_MAIN();
