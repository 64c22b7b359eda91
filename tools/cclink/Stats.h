#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "LinkModel.h"

namespace cclink
{
// Delay errors (how late a packet reached the far end, against its schedule) in 1 us bins; the
// largest is kept exactly, and errors past the last bin count in it.
class DelayHistogram
{
public:
    DelayHistogram();

    void Add(Nanos error);
    std::uint64_t Count() const { return m_Count; }
    // The smallest error in microseconds that at least fraction of the samples do not exceed.
    std::uint64_t PercentileMicros(double fraction) const;
    double MaxMicros() const;

private:
    std::vector<std::uint64_t> m_Bins;
    std::uint64_t m_Count = 0;
    Nanos m_Max = 0;
};

// The queue of one direction, when it was sampled.
struct QueueStats
{
    QueueLength max; // each field's largest on its own (LinkModel::MaxQueue)
    std::uint64_t samples = 0;
    std::uint64_t samplesLost = 0; // the log's ring was full
};

// What one direction did, gathered by its threads.
struct DirectionStats
{
    std::uint64_t packetsIn = 0; // read from the sending side
    std::uint64_t dropsLoss = 0;
    std::uint64_t dropsQueue = 0;
    std::uint64_t packets = 0; // written to the receiving side
    std::uint64_t bytes = 0;
    std::uint64_t writeErrors = 0;
    DelayHistogram delayError;
    std::optional<QueueStats> queue;

    void AddDelivery(Nanos asked, Nanos actual, std::size_t size);
    // Bits per second delivered in the busiest whole second (seconds counted from the first
    // delivery), or from the first delivery to the last when that spans less than a second; 0
    // with fewer than two packets.
    double AchievedBps() const;

private:
    Nanos m_FirstDelivery = 0;
    Nanos m_LastDelivery = 0;
    std::uint64_t m_BytesAfterFirst = 0;
    Nanos m_WindowStart = 0;
    std::uint64_t m_WindowBytes = 0;
    std::uint64_t m_BusiestWindowBytes = 0;
    bool m_WindowClosed = false;
};

// "cclink: a->b N packets, D dropped (queue Q, loss L); b->a ...", N being the packets delivered.
std::string FormatSummary(const DirectionStats& aToB, const DirectionStats& bToA);
// The --stats file: what was asked, then each direction's counters and delay errors; with
// queueInterval (the queue was sampled) also that interval and each direction's queue.
std::string FormatStatsJson(const LinkParams& asked, std::uint64_t seed, const DirectionStats& aToB,
                            const DirectionStats& bToA,
                            std::optional<Nanos> queueInterval = std::nullopt);
} // namespace cclink
