#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>

namespace cclink
{
// Nanoseconds on CLOCK_MONOTONIC.
using Nanos = std::int64_t;

struct LinkParams
{
    std::uint64_t rateBps = 0;
    Nanos delay = 0;
    double lossPercent = 0.0;
    std::uint32_t queueLimit = 0;
};

enum class Verdict
{
    Forward,
    DropLoss,
    DropQueue,
};

struct Decision
{
    Verdict verdict = Verdict::Forward;
    Nanos departure = 0; // when the last bit has left the bottleneck
    Nanos delivery = 0;  // departure plus the propagation delay
};

// One direction of the emulated link, as a pure schedule: given when each packet arrives and its
// size, it decides whether the packet is lost at random, dropped at the tail of a full queue, or
// when it leaves the bottleneck and when it reaches the far end. Arrival times must not go back.
class LinkModel
{
public:
    LinkModel(const LinkParams& params, std::uint64_t seed);

    Decision Offer(Nanos arrival, std::size_t bytes);
    // Packets waiting for or in serialisation at time now (after the last Offer).
    std::size_t Backlog(Nanos now) const;
    Nanos SerialisationTime(std::size_t bytes) const;

private:
    bool DrawLoss();

    LinkParams m_Params;
    std::mt19937_64 m_Random;
    Nanos m_LastDeparture = 0;
    std::deque<Nanos> m_Departures; // of the packets still in the queue, oldest first
};
} // namespace cclink
