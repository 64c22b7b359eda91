#include "base/CVelString.h"
#include "base/Format.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace
{
void BM_FormatConsoleLine(benchmark::State& state)
{
    const CVelString sName("CCCtrlConn 192.168.1.20:50123");
    std::int64_t nBytes = 123456789;
    for (auto _ : state)
    {
        CVelString s =
            Format("%S: relayed %,lld bytes to %I:%d\n", sName, nBytes++, 0xC0A80114u, 8080);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_FormatConsoleLine);

void BM_FormatNumbers(benchmark::State& state)
{
    int n = 0;
    for (auto _ : state)
    {
        CVelString s = Format("%d %05d %-8d %+d", n, n, n, n);
        ++n;
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_FormatNumbers);

void BM_FormatArgsMessage(benchmark::State& state)
{
    const CVelString sFile("cclist.xml");
    int nLine = 1;
    for (auto _ : state)
    {
        CVelString s = FormatArgs(
            "%S%d%d%s", "Error in xml config file \"%1\"\nLine: %2, Column: %3, Error: %4", sFile,
            nLine++, 7, "unexpected end of element");
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_FormatArgsMessage);

} // namespace

BENCHMARK_MAIN();
