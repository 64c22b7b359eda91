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

// What waits for or is in serialisation at one moment: IP packets and their bytes, the packet on
// the wire counted whole.
struct QueueLength
{
    std::size_t packets = 0;
    std::uint64_t bytes = 0;
    Nanos wait = 0; // until the last of them has left: what a packet arriving now waits first

    bool operator==(const QueueLength&) const = default;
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
    // The queue at time now, which must not be before the last Offer's arrival.
    QueueLength QueueAt(Nanos now) const;
    // The longest queue so far in packets and, separately, in bytes (wait: the longest wait). The
    // queue only grows when a packet joins it, so this is exact.
    QueueLength MaxQueue() const { return m_Max; }
    Nanos SerialisationTime(std::size_t bytes) const;

private:
    bool DrawLoss();

    struct Queued
    {
        Nanos departure;
        std::uint64_t bytesBefore; // forwarded before this packet: the queue's bytes by difference
    };

    LinkParams m_Params;
    std::mt19937_64 m_Random;
    Nanos m_LastDeparture = 0;
    std::uint64_t m_ForwardedBytes = 0;
    std::deque<Queued> m_Queue; // the packets still in the queue, oldest first
    QueueLength m_Max;
};
} // namespace cclink
