// Costs of the socket event path that every relayed byte takes: a wait, the enumeration of
// what it recorded, and the receive or send that re-enables the event.
#include "platform/SocketEvents.h"
#include "platform/Sockets.h"

#include <benchmark/benchmark.h>
#include <thread>
#include <utility>
#include <vector>

namespace
{
using platform::SOCKET;

// A TCP connection over loopback with both ends held in one thread, and one event for each end.
// Building it is slow compared with what is measured, so the benchmarks create it before their
// timed loops.
struct Pair
{
    SOCKET listener = platform::INVALID_SOCKET;
    SOCKET client = platform::INVALID_SOCKET;
    SOCKET server = platform::INVALID_SOCKET;
    platform::WSAEVENT clientEvent = platform::WSACreateEvent();
    platform::WSAEVENT serverEvent = platform::WSACreateEvent();

    Pair()
    {
        listener = platform::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // The port stays zero, so the system picks a free one. That is why getsockname has to read
        // the address back before the client can connect to it.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        platform::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        platform::listen(listener, 4);
        int length = sizeof address;
        platform::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        client = platform::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        platform::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        // Tries accept until it yields a socket, at most 2000 times, giving up the processor
        // between tries.
        for (int round = 0; round < 2000 && server == platform::INVALID_SOCKET; ++round)
        {
            server = platform::accept(listener, nullptr, nullptr);
            std::this_thread::yield();
        }
        // Events are attached only once both ends exist, and each socket gets its own, so a wait
        // on one end is not woken by traffic at the other.
        platform::WSAEventSelect(client, clientEvent,
                                 platform::FD_READ | platform::FD_WRITE | platform::FD_CLOSE);
        platform::WSAEventSelect(server, serverEvent,
                                 platform::FD_READ | platform::FD_WRITE | platform::FD_CLOSE);
    }
    ~Pair()
    {
        // Sockets are closed before the events, so an event outlives the socket it is attached to.
        platform::closesocket(client);
        platform::closesocket(server);
        platform::closesocket(listener);
        platform::WSACloseEvent(clientEvent);
        platform::WSACloseEvent(serverEvent);
    }
};

// Waits until s has readable data recorded, then reads up to size bytes.
int WaitAndReceive(SOCKET s, platform::WSAEVENT event, char* buffer, int size)
{
    // The event also stands for FD_WRITE and FD_CLOSE, so a wake need not mean data. A round that
    // recorded no FD_READ goes back to waiting.
    for (;;)
    {
        // A wait that times out after 1000 ms or fails gives -1. Otherwise the caller gets the
        // result of recv, which may be fewer bytes than size.
        if (platform::WSAWaitForMultipleEvents(1, &event, false, 1000, false) !=
            platform::WSA_WAIT_EVENT_0)
            return -1;
        platform::WSANETWORKEVENTS recorded{};
        platform::WSAEnumNetworkEvents(s, event, &recorded);
        if ((recorded.lNetworkEvents & platform::FD_READ) != 0)
            return platform::recv(s, buffer, size, 0);
    }
}

// One iteration is a full round trip: two sends and two waits with their receives. The ends take
// strict turns, so at most one byte is under way.
void BM_RoundTripThroughEvents(benchmark::State& state)
{
    Pair pair;
    char byte = 'x';
    for (auto _ : state)
    {
        platform::send(pair.client, &byte, 1, 0);
        WaitAndReceive(pair.server, pair.serverEvent, &byte, 1);
        platform::send(pair.server, &byte, 1, 0);
        WaitAndReceive(pair.client, pair.clientEvent, &byte, 1);
    }
}
BENCHMARK(BM_RoundTripThroughEvents);

void BM_StreamBlocksThroughEvents(benchmark::State& state)
{
    Pair pair;
    const int block = static_cast<int>(state.range(0));
    std::vector<char> out(static_cast<std::size_t>(block), 'x');
    std::vector<char> in(static_cast<std::size_t>(block));
    std::int64_t bytes = 0;
    for (auto _ : state)
    {
        const int sent = platform::send(pair.client, out.data(), block, 0);
        // The send may take less than a whole block, and only what it took is awaited: if 40000 of
        // 65536 bytes are accepted, left starts at 40000. A failed send leaves nothing to wait
        // for.
        int left = sent > 0 ? sent : 0;
        while (left > 0)
        {
            // A block can arrive in several pieces, so receiving repeats until all sent bytes are
            // in. Emptying the connection each time keeps a backlog from building up across
            // iterations.
            const int got = WaitAndReceive(pair.server, pair.serverEvent, in.data(), block);
            if (got <= 0)
                break;
            left -= got;
        }
        // Throughput counts the bytes that send accepted, not the block size asked for.
        bytes += sent > 0 ? sent : 0;
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_StreamBlocksThroughEvents)->Arg(16 * 1024)->Arg(64 * 1024);

// The check the registry makes on each socket after a wait: answered without a system call.
void BM_ZeroTimeoutCheckAfterAWait(benchmark::State& state)
{
    Pair pair;
    platform::WSAEVENT events[2] = {pair.clientEvent, pair.serverEvent};
    platform::WSANETWORKEVENTS drained{};
    // Takes away whatever was recorded while the pair was set up, so the checks below don't start
    // from those records.
    platform::WSAEnumNetworkEvents(pair.client, pair.clientEvent, &drained);
    platform::WSAEnumNetworkEvents(pair.server, pair.serverEvent, &drained);
    // The benchmark is about a check that follows a wait, so one wait over both events comes
    // first. The timed loop then asks about the server's event alone.
    platform::WSAWaitForMultipleEvents(2, events, false, 0, false);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            platform::WSAWaitForMultipleEvents(1, &events[1], false, 0, false));
}
BENCHMARK(BM_ZeroTimeoutCheckAfterAWait);
} // namespace

BENCHMARK_MAIN();
