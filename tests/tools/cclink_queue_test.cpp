// cclink's queue over time: the model's queue length sampled on a fixed grid, the lock-free ring
// that carries samples out of a forwarding thread, the log's lines and writer, the queue in the
// statistics, and the options that ask for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cclink/LinkModel.h"
#include "cclink/Options.h"
#include "cclink/QueueLog.h"
#include "cclink/Stats.h"

namespace
{
using cclink::LinkModel;
using cclink::LinkParams;
using cclink::Nanos;
using cclink::QueueLength;
using cclink::QueueSample;
using cclink::SampleClock;
using cclink::SampleRing;

constexpr std::uint64_t k20Mbit = 20'000'000;
constexpr Nanos kUs = 1000;
constexpr Nanos kMs = 1'000'000;
constexpr Nanos kInterval = 10 * kMs;
constexpr std::size_t kFullPacket = 1500;
constexpr Nanos kSerialise = 600 * kUs; // 1500 bytes at 20 Mbit/s
constexpr Nanos kStart = 7'000'000'000;

struct Arrival
{
    Nanos at;
    std::size_t bytes;
};

struct Series
{
    std::vector<QueueSample> samples;
    std::size_t dropped = 0;
};

// What the reader does with sampling on: before each packet it samples the queue if a sample is
// due, and while no packet comes it wakes at each due time to sample.
Series SampleSeries(LinkModel& link, const std::vector<Arrival>& arrivals, Nanos end)
{
    SampleClock clock(kStart, kInterval);
    Series out;
    std::vector<QueueSample>& series = out.samples;
    auto sampleUntil = [&](Nanos t)
    {
        while (clock.NextDue() <= t)
        {
            const Nanos due = clock.NextDue();
            ASSERT_TRUE(clock.Due(due));
            series.push_back({due, link.QueueAt(due)});
        }
    };
    for (const Arrival& a : arrivals)
    {
        sampleUntil(a.at);
        out.dropped += link.Offer(a.at, a.bytes).verdict == cclink::Verdict::DropQueue;
    }
    sampleUntil(end);
    return out;
}

TEST(CclinkQueue, TheSampledQueueRisesWithABurstAndDrainsToNothing)
{
    const struct
    {
        const char* name;
        std::uint32_t limit;
        int burst;        // packets at once, just before a sample is due
        int overload;     // then packets at twice the rate for as many packets
        std::size_t peak; // the largest sample and the model's largest queue
        int dropped;      // packets the tail drop refused; -1: some
    } cases[] = {
        {"a burst the buffer holds", 100, 40, 0, 40, 0},
        {"a burst past the buffer", 100, 150, 0, 100, 50},
        {"a burst and then twice the rate", 30, 20, 200, 30, -1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LinkModel link({k20Mbit, 10 * kMs, 0.0, c.limit}, 1);
        std::vector<Arrival> arrivals(c.burst, {kStart + kInterval - kUs, kFullPacket});
        for (int i = 0; i < c.overload; ++i)
            arrivals.push_back({kStart + kInterval + i * kSerialise / 2, kFullPacket});
        const Nanos end = kStart + 2 * kInterval +
                          static_cast<Nanos>(c.burst + c.overload) * kSerialise + 5 * kInterval;
        const auto [series, dropped] = SampleSeries(link, arrivals, end);
        if (c.dropped < 0)
        {
            EXPECT_GT(dropped, 0u);
        }
        else
        {
            EXPECT_EQ(dropped, static_cast<std::size_t>(c.dropped));
        }

        // One sample at each grid time, from the start to the end.
        ASSERT_EQ(series.size(), static_cast<std::size_t>((end - kStart) / kInterval + 1));
        for (std::size_t i = 0; i < series.size(); ++i)
            EXPECT_EQ(series[i].at, kStart + static_cast<Nanos>(i) * kInterval);

        EXPECT_EQ(series[0].queue, QueueLength{});
        // The first sample after the burst sees all of it that the buffer took.
        const std::size_t taken = std::min<std::size_t>(c.burst, c.limit);
        EXPECT_EQ(series[1].queue.packets, taken);
        EXPECT_EQ(series[1].queue.bytes, taken * kFullPacket);
        EXPECT_EQ(series[1].queue.wait, static_cast<Nanos>(taken) * kSerialise - kUs);

        std::size_t peak = 0;
        for (const QueueSample& s : series)
        {
            EXPECT_LE(s.queue.packets, c.limit) << s.at - kStart;
            // Whole packets, one of them perhaps on the wire: the wait is at most all of them.
            EXPECT_EQ(s.queue.bytes, s.queue.packets * kFullPacket) << s.at - kStart;
            const auto packets = static_cast<Nanos>(s.queue.packets);
            EXPECT_LE(s.queue.wait, packets * kSerialise);
            if (packets > 0)
            {
                EXPECT_GT(s.queue.wait, (packets - 1) * kSerialise);
            }
            peak = std::max(peak, s.queue.packets);
        }
        EXPECT_EQ(peak, c.peak);
        EXPECT_EQ(series.back().queue, QueueLength{});
        // Once the arrivals end, every sample is smaller than the one before until none is left.
        const Nanos lastArrival = arrivals.back().at;
        for (std::size_t i = 1; i < series.size(); ++i)
        {
            if (series[i - 1].at > lastArrival && series[i - 1].queue.packets > 0)
            {
                EXPECT_LT(series[i].queue.packets, series[i - 1].queue.packets) << i;
            }
        }

        // The model's own largest queue is exact, between samples too.
        EXPECT_EQ(link.MaxQueue().packets, c.peak);
        EXPECT_EQ(link.MaxQueue().bytes, c.peak * kFullPacket);
        EXPECT_LE(link.MaxQueue().wait, static_cast<Nanos>(c.limit) * kSerialise);
    }
}

TEST(CclinkQueue, TheQueueCountsWholePacketsOfMixedSizes)
{
    LinkModel link({k20Mbit, 10 * kMs, 0.0, 1000}, 1);
    const std::size_t sizes[] = {1500, 52, 576, 1500};
    std::uint64_t total = 0;
    for (const std::size_t size : sizes)
    {
        link.Offer(kStart, size);
        total += size;
    }
    const Nanos first = link.SerialisationTime(1500);
    const Nanos all = first + link.SerialisationTime(52) + link.SerialisationTime(576) + first;
    const struct
    {
        Nanos at;
        QueueLength expected;
    } cases[] = {
        {kStart, {4, total, all}},
        {kStart + first - 1, {4, total, all - first + 1}},
        {kStart + first, {3, total - 1500, all - first}},
        {kStart + all - 1, {1, 1500, 1}},
        {kStart + all, {}},
        {kStart + all + kMs, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(link.QueueAt(c.at), c.expected) << c.at - kStart;
    EXPECT_EQ(link.MaxQueue(), (QueueLength{4, total, all}));
}

TEST(CclinkQueue, SamplesAreDueOnAGridAndALateOneSkipsWhatItMissed)
{
    SampleClock clock(kStart, kInterval);
    const struct
    {
        Nanos now;
        bool due;
        Nanos next;
    } steps[] = {
        {kStart - 1, false, kStart},
        {kStart, true, kStart + kInterval},
        {kStart + 1, false, kStart + kInterval},
        {kStart + kInterval + 3 * kUs, true, kStart + 2 * kInterval},
        {kStart + 5 * kInterval + 1, true, kStart + 6 * kInterval}, // a stall: a gap, no burst
        {kStart + 6 * kInterval - 1, false, kStart + 6 * kInterval},
    };
    for (const auto& s : steps)
    {
        EXPECT_EQ(clock.Due(s.now), s.due) << s.now - kStart;
        EXPECT_EQ(clock.NextDue(), s.next) << s.now - kStart;
    }
}

QueueSample Numbered(std::uint64_t i)
{
    return {static_cast<Nanos>(i), {static_cast<std::size_t>(i), i * 3, 0}};
}

TEST(CclinkQueue, TheRingKeepsOrderAndRefusesWhenFull)
{
    SampleRing ring;
    std::vector<QueueSample> out;
    ring.PopAll(out);
    EXPECT_TRUE(out.empty());

    // Around the ring more than once, with a full ring refusing in between.
    std::uint64_t next = 0;
    std::uint64_t expected = 0;
    for (int round = 0; round < 3; ++round)
    {
        for (std::size_t i = 0; i < SampleRing::kCapacity; ++i)
            ASSERT_TRUE(ring.Push(Numbered(next++)));
        EXPECT_FALSE(ring.Push(Numbered(999'999)));
        out.clear();
        ring.PopAll(out);
        ASSERT_EQ(out.size(), SampleRing::kCapacity);
        for (const QueueSample& s : out)
            EXPECT_EQ(s.at, static_cast<Nanos>(expected++));
        ASSERT_TRUE(ring.Push(Numbered(next++)));
        out.clear();
        ring.PopAll(out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].at, static_cast<Nanos>(expected++));
    }

    // A producer and a consumer on two threads: every sample arrives once, in order, whole.
    constexpr std::uint64_t kSamples = 200'000;
    SampleRing shared;
    std::thread producer(
        [&]
        {
            for (std::uint64_t i = 0; i < kSamples; ++i)
                while (!shared.Push(Numbered(i)))
                    std::this_thread::yield();
        });
    std::vector<QueueSample> got;
    while (got.size() < kSamples)
        shared.PopAll(got);
    producer.join();
    ASSERT_EQ(got.size(), kSamples);
    for (std::uint64_t i = 0; i < kSamples; ++i)
    {
        ASSERT_EQ(got[i].at, static_cast<Nanos>(i));
        ASSERT_EQ(got[i].queue.bytes, i * 3);
    }
}

TEST(CclinkQueue, LogLinesAreJsonWithExactTimes)
{
    const cclink::LogClock clock{kStart, 1'767'000'000'123'456'789};
    const struct
    {
        QueueSample sample;
        const char* direction;
        const char* line;
    } cases[] = {
        {{kStart + 1'234'567'890, {12, 18'000, 7'199'960}},
         "a_to_b",
         "{\"t_s\":1.234567,\"time\":1767000001.358024,\"dir\":\"a_to_b\",\"packets\":12,"
         "\"bytes\":18000,\"wait_us\":7200.0}\n"},
        {{kStart, {}},
         "b_to_a",
         "{\"t_s\":0.000000,\"time\":1767000000.123456,\"dir\":\"b_to_a\",\"packets\":0,"
         "\"bytes\":0,\"wait_us\":0.0}\n"},
        {{kStart + 3'600'000'000'000, {1'000'000, 1'500'000'000, 600'000'000'000}},
         "a_to_b",
         "{\"t_s\":3600.000000,\"time\":1767003600.123456,\"dir\":\"a_to_b\",\"packets\":1000000,"
         "\"bytes\":1500000000,\"wait_us\":600000000.0}\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cclink::FormatQueueSample(c.direction, c.sample, clock), c.line);
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(CclinkQueue, TheWriterPutsBothDirectionsInTimeOrderAndWritesTheRestAtStop)
{
    const std::string path = testing::TempDir() + "cclink-queue-" + std::to_string(getpid());
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    SampleRing ab;
    SampleRing ba;
    const cclink::LogClock clock{kStart, 0};
    cclink::QueueLogWriter writer(file, {{"a_to_b", &ab}, {"b_to_a", &ba}}, clock);
    writer.Start();
    for (int i = 0; i < 3; ++i)
    {
        ab.Push({kStart + i * kInterval + 5 * kUs, {static_cast<std::size_t>(i), 0, 0}});
        ba.Push({kStart + i * kInterval + 2 * kUs, {static_cast<std::size_t>(10 + i), 0, 0}});
    }
    writer.Stop();
    EXPECT_FALSE(writer.Failed());

    std::string expected;
    for (int i = 0; i < 3; ++i)
    {
        expected += cclink::FormatQueueSample(
            "b_to_a", {kStart + i * kInterval + 2 * kUs, {static_cast<std::size_t>(10 + i), 0, 0}},
            clock);
        expected += cclink::FormatQueueSample(
            "a_to_b", {kStart + i * kInterval + 5 * kUs, {static_cast<std::size_t>(i), 0, 0}},
            clock);
    }
    EXPECT_EQ(ReadAll(path), expected);
    std::remove(path.c_str());
}

TEST(CclinkQueue, TheStatsHoldTheQueueOnlyWhenItWasSampled)
{
    const LinkParams asked{20'000'000, 10 * kMs, 0.5, 100};
    cclink::DirectionStats ab;
    ab.packetsIn = 5;
    ab.packets = 4;
    ab.bytes = 6000;
    ab.dropsQueue = 1;
    const cclink::DirectionStats ba;
    const std::string plain =
        "{\n"
        "  \"asked\": {\"rate_bps\": 20000000, \"delay_us\": 10000.000, \"loss_percent\": 0.5, "
        "\"queue\": 100, \"seed\": 7},\n"
        "  \"a_to_b\": {\"packets_in\": 5, \"packets\": 4, \"bytes\": 6000, \"drops_queue\": 1, "
        "\"drops_loss\": 0, \"write_errors\": 0,\n"
        "    \"delay_error_us\": {\"p50\": 0, \"p99\": 0, \"max\": 0.0}, \"achieved_bps\": 0},\n"
        "  \"b_to_a\": {\"packets_in\": 0, \"packets\": 0, \"bytes\": 0, \"drops_queue\": 0, "
        "\"drops_loss\": 0, \"write_errors\": 0,\n"
        "    \"delay_error_us\": {\"p50\": 0, \"p99\": 0, \"max\": 0.0}, \"achieved_bps\": 0}\n"
        "}\n";
    EXPECT_EQ(cclink::FormatStatsJson(asked, 7, ab, ba), plain);

    ab.queue = cclink::QueueStats{{100, 150'000, 59'999'500}, 312, 2};
    cclink::DirectionStats sampledBa = ba;
    sampledBa.queue = cclink::QueueStats{};
    const std::string sampled =
        "{\n"
        "  \"asked\": {\"rate_bps\": 20000000, \"delay_us\": 10000.000, \"loss_percent\": 0.5, "
        "\"queue\": 100, \"seed\": 7, \"queue_interval_us\": 10000.000},\n"
        "  \"a_to_b\": {\"packets_in\": 5, \"packets\": 4, \"bytes\": 6000, \"drops_queue\": 1, "
        "\"drops_loss\": 0, \"write_errors\": 0,\n"
        "    \"delay_error_us\": {\"p50\": 0, \"p99\": 0, \"max\": 0.0}, \"achieved_bps\": 0,\n"
        "    \"queue\": {\"max_packets\": 100, \"max_bytes\": 150000, \"max_wait_us\": 59999.5, "
        "\"samples\": 312, \"samples_lost\": 2}},\n"
        "  \"b_to_a\": {\"packets_in\": 0, \"packets\": 0, \"bytes\": 0, \"drops_queue\": 0, "
        "\"drops_loss\": 0, \"write_errors\": 0,\n"
        "    \"delay_error_us\": {\"p50\": 0, \"p99\": 0, \"max\": 0.0}, \"achieved_bps\": 0,\n"
        "    \"queue\": {\"max_packets\": 0, \"max_bytes\": 0, \"max_wait_us\": 0.0, "
        "\"samples\": 0, \"samples_lost\": 0}}\n"
        "}\n";
    EXPECT_EQ(cclink::FormatStatsJson(asked, 7, ab, sampledBa, kInterval), sampled);
}

TEST(CclinkQueue, OptionsAskForTheLogAndItsInterval)
{
    const std::vector<std::string> base{"--ns-a",   "a",        "--ns-b",   "b",
                                        "--addr-a", "10.0.0.1", "--addr-b", "10.0.0.2",
                                        "--rate",   "1mbit",    "--delay",  "1ms"};
    const struct
    {
        std::vector<std::string> extra;
        std::string path; // what a good line gives
        std::int64_t interval;
        std::string error; // empty when the line is good
    } cases[] = {
        {{}, "", cclink::kDefaultQueueIntervalNs, ""},
        {{"--queue-log", "q.jsonl"}, "q.jsonl", 10 * kMs, ""},
        {{"--queue-log", "q.jsonl", "--queue-interval", "1ms"}, "q.jsonl", kMs, ""},
        {{"--queue-log", "q.jsonl", "--queue-interval", "2.5ms"}, "q.jsonl", 2500 * kUs, ""},
        {{"--queue-log", "q.jsonl", "--queue-interval", "10s"}, "q.jsonl", 10'000 * kMs, ""},
        {{"--queue-log", ""}, "", 0, "bad value '' for --queue-log"},
        {{"--queue-log", "q", "--queue-interval", "999us"},
         "",
         0,
         "bad value '999us' for --queue-interval"},
        {{"--queue-log", "q", "--queue-interval", "0ms"},
         "",
         0,
         "bad value '0ms' for --queue-interval"},
        {{"--queue-log", "q", "--queue-interval", "11s"},
         "",
         0,
         "bad value '11s' for --queue-interval"},
        {{"--queue-log", "q", "--queue-interval", "10"},
         "",
         0,
         "bad value '10' for --queue-interval"},
        {{"--queue-interval", "10ms"}, "", 0, "--queue-interval needs --queue-log"},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> args = base;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        std::string error;
        const auto o = cclink::ParseOptions(args, error);
        SCOPED_TRACE(c.extra.empty() ? "(none)" : c.extra.back());
        if (c.error.empty())
        {
            ASSERT_TRUE(o.has_value()) << error;
            EXPECT_EQ(o->queueLogPath, c.path);
            EXPECT_EQ(o->queueIntervalNs, c.interval);
        }
        else
        {
            EXPECT_FALSE(o.has_value());
            EXPECT_EQ(error, c.error);
        }
    }
}
} // namespace
