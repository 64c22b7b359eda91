/*
 * Gathers what each direction delivered and turns it into a summary line and a JSON text.
 * AddDelivery is called once per packet and updates the counters, the delay histogram and the
 * one-second windows from which AchievedBps later takes the rate. The Format functions only read
 * these figures. Deliveries must be added in order of time, because the windows only move forward.
 */
#include "Stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace cclink
{
namespace
{
constexpr Nanos kNanosPerMicro = 1000;
constexpr double kNanosPerSecond = 1e9;
constexpr Nanos kSecond = 1'000'000'000;
constexpr std::uint64_t kBitsPerByte = 8;
constexpr std::size_t kHistogramBins = 20'000; // 20 ms in 1 us bins
constexpr double kMedian = 0.50;
constexpr double kP99 = 0.99;

std::string Direction(const char* name, const DirectionStats& s)
{
    char text[512];
    std::snprintf(
        text, sizeof text,
        "  \"%s\": {\"packets_in\": %llu, \"packets\": %llu, \"bytes\": %llu, "
        "\"drops_queue\": %llu, \"drops_loss\": %llu, \"write_errors\": %llu,\n"
        "    \"delay_error_us\": {\"p50\": %llu, \"p99\": %llu, \"max\": %.1f}, "
        "\"achieved_bps\": %.0f",
        name, static_cast<unsigned long long>(s.packetsIn),
        static_cast<unsigned long long>(s.packets), static_cast<unsigned long long>(s.bytes),
        static_cast<unsigned long long>(s.dropsQueue), static_cast<unsigned long long>(s.dropsLoss),
        static_cast<unsigned long long>(s.writeErrors),
        static_cast<unsigned long long>(s.delayError.PercentileMicros(kMedian)),
        static_cast<unsigned long long>(s.delayError.PercentileMicros(kP99)),
        s.delayError.MaxMicros(), s.AchievedBps());
    std::string out = text;
    // The object is still open at this point, so the queue part can be added inside it; the last
    // line closes it. The text buffer is free for reuse because out holds a copy.
    if (s.queue)
    {
        const QueueStats& q = *s.queue;
        std::snprintf(text, sizeof text,
                      ",\n    \"queue\": {\"max_packets\": %zu, \"max_bytes\": %llu, "
                      "\"max_wait_us\": %.1f, \"samples\": %llu, \"samples_lost\": %llu}",
                      q.max.packets, static_cast<unsigned long long>(q.max.bytes),
                      static_cast<double>(q.max.wait) / kNanosPerMicro,
                      static_cast<unsigned long long>(q.samples),
                      static_cast<unsigned long long>(q.samplesLost));
        out += text;
    }
    return out + "}";
}
} // namespace

DelayHistogram::DelayHistogram() : m_Bins(kHistogramBins, 0) {}

void DelayHistogram::Add(Nanos error)
{
    // A packet that came early counts as an error of 0, which also keeps the cast to an unsigned
    // bin number valid.
    const Nanos clamped = std::max<Nanos>(error, 0);
    // 2700 ns goes into bin 2. An error of 25 ms goes into the last bin, while m_Max still keeps
    // its true size.
    const auto bin = std::min<std::size_t>(static_cast<std::size_t>(clamped / kNanosPerMicro),
                                           kHistogramBins - 1);
    ++m_Bins[bin];
    ++m_Count;
    m_Max = std::max(m_Max, clamped);
}

std::uint64_t DelayHistogram::PercentileMicros(double fraction) const
{
    if (m_Count == 0)
        return 0;
    // The rank is the how-manieth smallest sample to find. With errors of 1, 1, 4, 7 and 9 us the
    // median has rank ceil(2.5) = 3, and the count reaches 3 in bin 4, so the result is 4.
    const auto rank =
        static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(m_Count)));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < m_Bins.size(); ++i)
    {
        seen += m_Bins[i];
        // The minimum of 1 matters for a fraction of 0, where bin 0 would otherwise match even
        // when empty.
        if (seen >= std::max<std::uint64_t>(rank, 1))
            return i;
    }
    return m_Bins.size() - 1;
}

double DelayHistogram::MaxMicros() const
{
    return static_cast<double>(m_Max) / kNanosPerMicro;
}

void DirectionStats::AddDelivery(Nanos asked, Nanos actual, std::size_t size)
{
    // The first packet only starts the clock. Its size is left out of m_BytesAfterFirst, because
    // the span from first to last delivery covers just the packets after it.
    if (packets == 0)
    {
        m_FirstDelivery = m_WindowStart = actual;
    }
    else
    {
        m_BytesAfterFirst += size;
        if (actual - m_WindowStart >= kSecond)
        {
            // The old window is recorded before it is cleared, and the current packet is added
            // below, so it counts in the new window.
            m_BusiestWindowBytes = std::max(m_BusiestWindowBytes, m_WindowBytes);
            m_WindowClosed = true;
            // Moves by whole seconds to keep the windows aligned to the first delivery: with a
            // start of 0 and a delivery at 3.4 s, the new window starts at 3 s.
            m_WindowStart += (actual - m_WindowStart) / kSecond * kSecond;
            m_WindowBytes = 0;
        }
    }
    m_WindowBytes += size;
    m_LastDelivery = actual;
    ++packets;
    bytes += size;
    delayError.Add(actual - asked);
}

double DirectionStats::AchievedBps() const
{
    // A window lasts one second, so its bits are already bits per second: 125000 bytes give
    // 1000000. The window still open is left out, as it may not be a full second.
    if (m_WindowClosed)
        return static_cast<double>(m_BusiestWindowBytes * kBitsPerByte);
    const Nanos span = m_LastDelivery - m_FirstDelivery;
    // Guards the division below, for instance when all packets have the same delivery time.
    if (packets < 2 || span <= 0)
        return 0.0;
    // Two packets of 1250 bytes delivered 1 ms apart give 1250 * 8 * 1e9 / 1e6, which is 10
    // Mbit/s.
    return static_cast<double>(m_BytesAfterFirst * kBitsPerByte) * kNanosPerSecond /
           static_cast<double>(span);
}

std::string FormatSummary(const DirectionStats& aToB, const DirectionStats& bToA)
{
    auto one = [](const char* name, const DirectionStats& s)
    {
        return std::string(name) + " " + std::to_string(s.packets) + " packets, " +
               std::to_string(s.dropsQueue + s.dropsLoss) + " dropped (queue " +
               std::to_string(s.dropsQueue) + ", loss " + std::to_string(s.dropsLoss) + ")";
    };
    return "cclink: " + one("a->b", aToB) + "; " + one("b->a", bToA);
}

std::string FormatStatsJson(const LinkParams& asked, std::uint64_t seed, const DirectionStats& aToB,
                            const DirectionStats& bToA, std::optional<Nanos> queueInterval)
{
    char head[256];
    std::snprintf(head, sizeof head,
                  "{\n  \"asked\": {\"rate_bps\": %llu, \"delay_us\": %.3f, \"loss_percent\": %g, "
                  "\"queue\": %u, \"seed\": %llu",
                  static_cast<unsigned long long>(asked.rateBps),
                  static_cast<double>(asked.delay) / kNanosPerMicro, asked.lossPercent,
                  asked.queueLimit, static_cast<unsigned long long>(seed));
    std::string out = head;
    // "asked" is not closed yet, so the interval becomes one of its fields; the brace follows in
    // the return below.
    if (queueInterval)
    {
        std::snprintf(head, sizeof head, ", \"queue_interval_us\": %.3f",
                      static_cast<double>(*queueInterval) / kNanosPerMicro);
        out += head;
    }
    return out + "},\n" + Direction("a_to_b", aToB) + ",\n" + Direction("b_to_a", bToA) + "\n}\n";
}
} // namespace cclink
