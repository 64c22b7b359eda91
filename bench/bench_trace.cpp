// What one sample of the flow trace costs the relaying thread: reading the kernel's record,
// formatting the line, and handing it to the writer.
#include "trace/TcpInfo.h"
#include "trace/TraceRecord.h"
#include "trace/TraceWriter.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// A connected loopback socket (the listener and the peer are kept open with it).
struct Loopback
{
    // One thread can set up both ends, because the kernel completes the connection into the
    // listener's queue before accept is called. Hence listen has to precede connect. The port is
    // left at zero and read back with getsockname.
    Loopback()
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        client = socket(AF_INET, SOCK_STREAM, 0);
        connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        server = accept(listener, nullptr, nullptr);
    }
    ~Loopback()
    {
        close(client);
        close(server);
        close(listener);
    }
    int listener = -1, client = -1, server = -1;
};

// No data is sent on the connection, so the reads are of an idle socket.
void BM_ReadTcpInfo(benchmark::State& state)
{
    Loopback loopback;
    TcpInfo info;
    for (auto _ : state)
        benchmark::DoNotOptimize(ReadTcpInfo(loopback.client, info));
}
BENCHMARK(BM_ReadTcpInfo);

void BM_FormatSample(benchmark::State& state)
{
    TraceValues values;
    // Gives every field a different value of seven or more digits (1000003, 2000006 and so on), so
    // that the formatter has real numbers to write.
    for (std::size_t i = 0; i < kTcpInfoFieldCount; ++i)
        values.tcp.values[i] = 1000003 * (i + 1);
    values.nRelayQueued = 65536;
    std::string out;
    std::int64_t t = 1765934000123456;
    for (auto _ : state)
    {
        // Empties the text but in practice keeps its memory, so later iterations don't pay for
        // allocation.
        out.clear();
        // The second time is the distance from a fixed start: 123456 in the first iteration, then
        // one more each time.
        AppendSampleRecord(out, 17, TraceSide::Dest, t, t - 1765934000000000, values,
                           CcFamily::None);
        ++t;
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FormatSample);

void BM_WriterAppend(benchmark::State& state)
{
    // The null device discards what is written, so no disk takes part in the cost.
    const int file = open("/dev/null", O_WRONLY | O_CLOEXEC);
    TraceWriter writer(file, "/dev/null", std::chrono::milliseconds(1));
    const std::string record(700, 'x');
    // With its newline the line is 701 bytes. It is built once, outside the loop.
    const std::string line = record + "\n";
    for (auto _ : state)
        benchmark::DoNotOptimize(writer.Append(1, line));
}
BENCHMARK(BM_WriterAppend);
} // namespace

BENCHMARK_MAIN();
