/*
 * Times the two formatting entry points on typical mixes: a console line, plain numbers, floating
 * point, a positional message and a byte dump. Each iteration builds and destroys one result
 * string, and DoNotOptimize keeps the compiler from dropping it.
 */
#include "base/CVelString.h"
#include "base/Format.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace
{
void BM_FormatConsoleLine(benchmark::State& state)
{
    // Built outside the loop, so that only the formatting is timed.
    const CVelString sName("CCCtrlConn 192.168.1.20:50123");
    std::int64_t nBytes = 123456789;
    for (auto _ : state)
    {
        CVelString s =
            Format("%S: relayed %,D bytes to %I:%d\n", sName, nBytes++, 0xC0A80114u, 8080);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_FormatConsoleLine);

void BM_FormatNumbers(benchmark::State& state)
{
    int n = 0;
    for (auto _ : state)
    {
        CVelString s = Format("%d %u %08x %zu %p", n, n, n, static_cast<std::size_t>(n),
                              static_cast<const void*>(&n));
        ++n;
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_FormatNumbers);

void BM_FormatFloat(benchmark::State& state)
{
    double d = 0.1;
    for (auto _ : state)
    {
        CVelString s = Format("%.3f %e", d, d);
        // Changes the value so that successive rounds convert different numbers.
        d += 0.5;
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_FormatFloat);

void BM_FormatArgsMessage(benchmark::State& state)
{
    const CVelString sFile("cclist.xml");
    int nLine = 1;
    for (auto _ : state)
    {
        // The first string gives the argument types in order and the second places them by number:
        // sFile is %1, nLine %2, 7 is %3 and the text %4.
        CVelString s = FormatArgs(
            "%S%d%d%s", "Error in xml config file \"%1\"\nLine: %2, Column: %3, Error: %4", sFile,
            nLine++, 7, "unexpected end of element");
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_FormatArgsMessage);

void BM_FormatHexDump(benchmark::State& state)
{
    // Holds every byte value once, so control, printable and high bytes are all covered.
    unsigned char abData[256];
    for (int i = 0; i < 256; ++i)
        abData[i] = static_cast<unsigned char>(i);
    for (auto _ : state)
    {
        CVelString s = Format("%m", abData, 256);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_FormatHexDump);
} // namespace

BENCHMARK_MAIN();
