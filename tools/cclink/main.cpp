// cclink: a user-space link emulator for congestion-control experiments on kernels without
// netem or tbf. It puts a TUN device "cclink0" into each of two existing network namespaces and
// forwards every IP packet between them as one bottleneck link per direction would: random loss,
// a tail-drop FIFO limited in packets, serialisation at the rate, then the one-way delay.
// Prints "cclink: ready" once both devices are up; ends on SIGTERM or SIGINT with a summary line
// (and JSON statistics with --stats; the queue over time with --queue-log). Exit codes: 0 ended by
// a signal, 2 bad arguments, 3 cannot set up.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sys/eventfd.h>

#include "Forwarder.h"
#include "Options.h"
#include "QueueLog.h"
#include "Stats.h"
#include "Tun.h"

namespace
{
constexpr int kExitBadArguments = 2;
constexpr int kExitSetup = 3;
// A TUN device starts at this MTU; reads must take whole packets even before ours is set.
constexpr std::size_t kTunDefaultMtu = 1500;
constexpr cclink::Nanos kNanosPerSecond = 1'000'000'000;

int SetupFailed(const std::string& reason)
{
    std::cerr << "cclink: " << reason << "\n";
    return kExitSetup;
}
} // namespace

int main(int argc, char** argv)
{
    using namespace cclink;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h"))
    {
        std::cout << Usage();
        return 0;
    }
    std::string error;
    const auto options = ParseOptions(args, error);
    if (!options)
    {
        std::cerr << "cclink: " << error << "\n" << Usage();
        return kExitBadArguments;
    }

    // Blocked in every thread from here on, and taken by sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const UniqueFd tunA = OpenTunInNamespace(options->nsA, error);
    if (!tunA.Valid())
        return SetupFailed(error);
    const UniqueFd tunB = OpenTunInNamespace(options->nsB, error);
    if (!tunB.Valid())
        return SetupFailed(error);
    if (!ConfigureTun(options->nsA, options->addrA, options->addrB, options->mtu, error) ||
        !ConfigureTun(options->nsB, options->addrB, options->addrA, options->mtu, error))
        return SetupFailed(error);
    const UniqueFd stop(eventfd(0, EFD_CLOEXEC));
    if (!stop.Valid())
        return SetupFailed("eventfd failed");

    const std::uint64_t seed = options->seed ? *options->seed : std::random_device{}();
    const LinkParams params{options->rateBps, options->delayNs, options->lossPercent,
                            options->queuePackets};
    const std::size_t buffer = std::max<std::size_t>(options->mtu, kTunDefaultMtu);
    SampleRing ringAToB; // outlive the forwarders that fill them
    SampleRing ringBToA;
    // Each direction draws its losses from its own stream.
    Forwarder aToB(tunA.Get(), tunB.Get(), stop.Get(), params, seed, buffer);
    Forwarder bToA(tunB.Get(), tunA.Get(), stop.Get(), params, seed + 1, buffer);

    // The queue log: its file opened before anything starts, so that a bad path fails the setup.
    std::unique_ptr<QueueLogWriter> queueLog;
    if (!options->queueLogPath.empty())
    {
        std::FILE* file = std::fopen(options->queueLogPath.c_str(), "we");
        if (file == nullptr)
            return SetupFailed("cannot write " + options->queueLogPath);
        timespec wall{};
        clock_gettime(CLOCK_REALTIME, &wall);
        const LogClock clock{MonotonicNow(),
                             static_cast<Nanos>(wall.tv_sec) * kNanosPerSecond + wall.tv_nsec};
        aToB.SampleQueue(ringAToB, clock.start, options->queueIntervalNs);
        bToA.SampleQueue(ringBToA, clock.start, options->queueIntervalNs);
        queueLog = std::make_unique<QueueLogWriter>(
            file, std::vector<QueueLogWriter::Source>{{"a_to_b", &ringAToB}, {"b_to_a", &ringBToA}},
            clock);
        queueLog->Start();
    }
    aToB.Start();
    bToA.Start();
    std::cout << "cclink: ready" << std::endl;

    int signal = 0;
    sigwait(&stopSignals, &signal);
    const std::uint64_t one = 1;
    if (write(stop.Get(), &one, sizeof one) != sizeof one)
        std::perror("cclink: eventfd");
    aToB.Stop();
    bToA.Stop();
    if (queueLog)
    {
        queueLog->Stop();
        if (queueLog->Failed())
            std::cerr << "cclink: cannot write " << options->queueLogPath << "\n";
    }

    std::cout << FormatSummary(aToB.Stats(), bToA.Stats()) << std::endl;
    if (!options->statsPath.empty())
    {
        std::ofstream out(options->statsPath);
        out << FormatStatsJson(params, seed, aToB.Stats(), bToA.Stats(),
                               queueLog ? std::optional<Nanos>(options->queueIntervalNs)
                                        : std::nullopt);
        if (!out)
            std::cerr << "cclink: cannot write " << options->statsPath << "\n";
    }
    return 0;
}
