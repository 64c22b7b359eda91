// The schedule of one link direction on synthetic arrival times: serialisation at the rate, the
// tail-drop queue, the delay and the seeded random loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "cclink/LinkModel.h"
#include "cclink/Stats.h"

namespace
{
using cclink::Decision;
using cclink::LinkModel;
using cclink::LinkParams;
using cclink::Nanos;
using cclink::Verdict;

constexpr std::uint64_t k100Mbit = 100'000'000;
constexpr std::uint64_t k20Mbit = 20'000'000;
constexpr Nanos kMs = 1'000'000;
constexpr Nanos kDelay = 10 * kMs;
constexpr std::size_t kFullPacket = 1500;
constexpr Nanos kStart = 5'000'000'000; // any point on the monotonic clock

// The delay is the same in every test, so an expected delivery is the departure plus kDelay. Loss
// is a percentage, not a ratio, and the seed goes to the LinkModel constructor instead.
LinkParams Link(std::uint64_t rate, std::uint32_t queue, double loss = 0.0)
{
    return {rate, kDelay, loss, queue};
}

TEST(LinkModel, SerialisationTakesSizeOverRateRounded)
{
    // The time is bytes * 8 * 1e9 / rate, rounded to the nearest nanosecond: 1500 bytes are 12,000
    // bits, which take 120,000 ns at 100 Mbit/s. One byte at 3 bit/s takes 2.666... s and rounds
    // up in its last digit, while one byte at 1 Tbit/s takes 0.008 ns and rounds to 0.
    const struct
    {
        std::uint64_t rate;
        std::size_t bytes;
        Nanos expected;
    } cases[] = {
        {k100Mbit, kFullPacket, 120'000},
        {k20Mbit, kFullPacket, 600'000},
        {k20Mbit, 40, 16'000},
        {3, 1, 2'666'666'667},
        {1, 65535, 524'280'000'000'000},
        {1'000'000'000'000, 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LinkModel(Link(c.rate, 1), 1).SerialisationTime(c.bytes), c.expected)
            << c.rate << " bit/s, " << c.bytes << " bytes";
}

TEST(LinkModel, ABurstLeavesAtTheRateAndArrivesAfterTheDelay)
{
    LinkModel link(Link(k20Mbit, 100), 1);
    const Nanos serialise = link.SerialisationTime(kFullPacket);
    for (int i = 1; i <= 10; ++i)
    {
        const Decision d = link.Offer(kStart, kFullPacket);
        ASSERT_EQ(d.verdict, Verdict::Forward);
        EXPECT_EQ(d.departure, kStart + i * serialise);
        EXPECT_EQ(d.delivery, d.departure + kDelay);
    }
    EXPECT_EQ(link.QueueAt(kStart).packets, 10u);
    EXPECT_EQ(link.QueueAt(kStart + 10 * serialise).packets, 0u);

    // Once the link has gone idle, a packet waits for nothing but its own serialisation.
    const Nanos later = kStart + kDelay * 5;
    EXPECT_EQ(link.Offer(later, kFullPacket).departure, later + serialise);
}

TEST(LinkModel, AnOverloadedLinkCarriesExactlyItsRate)
{
    // Offered at twice the rate for one second, with mixed sizes.
    LinkModel link(Link(k100Mbit, 1000), 1);
    const std::size_t sizes[] = {1500, 52, 1500, 1500, 576};
    // One packet every 60 us, half the time a full packet needs. The five sizes average 1025.6
    // bytes, so the mix offers about 137 Mbit/s to a 100 Mbit/s link, enough to overrun 1000 queue
    // places within the second.
    const Nanos gap = link.SerialisationTime(1500) / 2;
    std::uint64_t bytes = 0;
    Nanos lastDeparture = 0;
    std::uint64_t queueDrops = 0;
    for (Nanos t = kStart; t < kStart + 1000 * kMs; t += gap)
    {
        // t / gap grows by one with each step, so the sizes are taken in turn.
        const std::size_t size = sizes[(t / gap) % std::size(sizes)];
        const Decision d = link.Offer(t, size);
        if (d.verdict == Verdict::Forward)
        {
            bytes += size;
            lastDeparture = d.departure;
        }
        queueDrops += d.verdict == Verdict::DropQueue;
    }
    // The factor 8e9 turns bytes per nanosecond into bits per second. Time runs to the last
    // departure and not to the last offer, because packets still queued at the end of the second
    // leave after it and their bytes are counted.
    const double bps =
        static_cast<double>(bytes) * 8e9 / static_cast<double>(lastDeparture - kStart);
    EXPECT_NEAR(bps, static_cast<double>(k100Mbit), k100Mbit * 1e-4);
    EXPECT_GT(queueDrops, 0u);
}

TEST(LinkModel, AFullQueueDropsAtTheTailUntilAPacketHasLeft)
{
    constexpr std::uint32_t kLimit = 10;
    LinkModel link(Link(k20Mbit, kLimit), 1);
    const Nanos serialise = link.SerialisationTime(kFullPacket);
    std::vector<Verdict> verdicts;
    for (int i = 0; i < 25; ++i)
        verdicts.push_back(link.Offer(kStart, kFullPacket).verdict);
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(verdicts[i], i < static_cast<int>(kLimit) ? Verdict::Forward : Verdict::DropQueue)
            << i;
    EXPECT_EQ(link.QueueAt(kStart).packets, kLimit);

    // Still full just before the first packet has left; room for one just after.
    EXPECT_EQ(link.Offer(kStart + serialise - 1, kFullPacket).verdict, Verdict::DropQueue);
    const Decision d = link.Offer(kStart + serialise, kFullPacket);
    ASSERT_EQ(d.verdict, Verdict::Forward);
    EXPECT_EQ(d.departure, kStart + (kLimit + 1) * serialise);
    EXPECT_EQ(link.Offer(kStart + serialise, kFullPacket).verdict, Verdict::DropQueue);
}

// Verdicts of n back-to-back packets on an idle-enough link.
std::vector<Verdict> Verdicts(double loss, std::uint64_t seed, int n)
{
    // A packet needs 120 us and the next comes 1 ms later, so the queue is empty at each offer and
    // only the random loss can drop.
    LinkModel link(Link(k100Mbit, 1000, loss), seed);
    std::vector<Verdict> out;
    for (int i = 0; i < n; ++i)
        out.push_back(link.Offer(kStart + i * kMs, kFullPacket).verdict);
    return out;
}

TEST(LinkModel, RandomLossMatchesItsRatioAndItsSeed)
{
    constexpr int kPackets = 100'000;
    // Loss is in percent, the bounds are ratios: 0.5 % should lose about 500 of 100,000 packets,
    // and 400 to 600 are accepted. At 0 and 100 % the bounds leave no room, so a single wrong
    // verdict fails.
    const struct
    {
        double loss;
        double lo;
        double hi;
    } cases[] = {{0.0, 0.0, 0.0},
                 {0.5, 0.004, 0.006},
                 {10.0, 0.095, 0.105},
                 {50.0, 0.49, 0.51},
                 {100.0, 1.0, 1.0}};
    for (const auto& c : cases)
    {
        const auto verdicts = Verdicts(c.loss, 7, kPackets);
        const auto lost = std::count(verdicts.begin(), verdicts.end(), Verdict::DropLoss);
        const double ratio = static_cast<double>(lost) / kPackets;
        EXPECT_GE(ratio, c.lo) << c.loss << "%";
        EXPECT_LE(ratio, c.hi) << c.loss << "%";
        // Nothing else drops on a link that is never full.
        EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), Verdict::DropQueue), 0);
    }
    // The whole sequence of verdicts has to repeat for one seed and change with another, not just
    // the number of losses.
    EXPECT_EQ(Verdicts(10.0, 7, 1000), Verdicts(10.0, 7, 1000));
    EXPECT_NE(Verdicts(10.0, 7, 1000), Verdicts(10.0, 8, 1000));
}

TEST(LinkModel, LostPacketsTakeNoLinkTime)
{
    LinkModel lossy(Link(k20Mbit, 1000, 50.0), 3);
    const Nanos serialise = lossy.SerialisationTime(kFullPacket);
    // Moves on only for forwarded packets. If a lost packet used link time, the next departure
    // would be 600 us later than expected. The queue limit of 1000 is above the 200 offers, so a
    // packet that is not forwarded was lost at random.
    Nanos expected = kStart;
    for (int i = 0; i < 200; ++i)
    {
        const Decision d = lossy.Offer(kStart, kFullPacket);
        if (d.verdict != Verdict::Forward)
            continue;
        expected += serialise;
        EXPECT_EQ(d.departure, expected);
    }
    // Guards against a run in which every packet was lost and the loop compared nothing.
    EXPECT_GT(expected, kStart);
}

TEST(DelayHistogram, PercentilesAndMaxInMicroseconds)
{
    cclink::DelayHistogram h;
    EXPECT_EQ(h.PercentileMicros(0.99), 0u);
    // Delays of 1.4, 2.4 up to 100.4 us. The percentiles come back as whole microseconds, rounded
    // down, while the maximum keeps its fraction.
    for (Nanos us = 1; us <= 100; ++us)
        h.Add(us * 1000 + 400);
    EXPECT_EQ(h.PercentileMicros(0.5), 50u);
    EXPECT_EQ(h.PercentileMicros(0.99), 99u);
    EXPECT_EQ(h.PercentileMicros(1.0), 100u);
    EXPECT_DOUBLE_EQ(h.MaxMicros(), 100.4);

    // Early counts as on time; far too late lands in the last bin but keeps its maximum.
    h.Add(-5000);
    h.Add(3'000'000'000);
    EXPECT_EQ(h.Count(), 102u);
    // The delay of -5 us was counted as 0, which is now the lowest value.
    EXPECT_EQ(h.PercentileMicros(0.0), 0u);
    EXPECT_EQ(h.PercentileMicros(1.0), 19'999u);
    EXPECT_DOUBLE_EQ(h.MaxMicros(), 3'000'000.0);
}

TEST(DirectionStats, SummaryLineAndAchievedRate)
{
    cclink::DirectionStats ab;
    ab.dropsQueue = 3;
    ab.dropsLoss = 4;
    // 11 packets of 1250 bytes, one per millisecond: 10 Mbit/s after the first.
    for (Nanos i = 0; i <= 10; ++i)
        ab.AddDelivery(kStart + i * kMs, kStart + i * kMs + 20'000, 1250);
    cclink::DirectionStats ba;
    EXPECT_EQ(cclink::FormatSummary(ab, ba),
              "cclink: a->b 11 packets, 7 dropped (queue 3, loss 4); "
              "b->a 0 packets, 0 dropped (queue 0, loss 0)");
    // The first delivery only starts the clock: ten packets of 10,000 bits in 10 ms make 10
    // Mbit/s. Counting all eleven would give 11.
    EXPECT_DOUBLE_EQ(ab.AchievedBps(), 10'000'000.0);
    // Each delivery came 20 us after its scheduled time, the first argument of AddDelivery.
    EXPECT_EQ(ab.delayError.PercentileMicros(0.5), 20u);
    EXPECT_EQ(ba.AchievedBps(), 0.0);
}

TEST(DirectionStats, AchievedRateIsTheBusiestWholeSecond)
{
    // A quiet second at 1 Mbit/s, a busy one at 20 Mbit/s, a pause, and half a second at 30.
    cclink::DirectionStats s;
    // Bytes per millisecond times 8000 give bit/s, so 125 is 1 Mbit/s, 2500 is 20 and 3750 is 30.
    const struct
    {
        Nanos from;
        Nanos to;
        std::size_t bytesPerMs;
    } phases[] = {{0, 1000, 125}, {1000, 2000, 2500}, {3500, 4000, 3750}};
    for (const auto& p : phases)
        for (Nanos ms = p.from; ms < p.to; ++ms)
            s.AddDelivery(kStart + ms * kMs, kStart + ms * kMs, p.bytesPerMs);
    // The last phase is faster but lasts only half a second, so it carries 15 Mbit against the 20
    // Mbit of the busy second. An average over the whole run would be far lower because of the
    // quiet second and the pause.
    EXPECT_DOUBLE_EQ(s.AchievedBps(), 20'000'000.0);
}
} // namespace
