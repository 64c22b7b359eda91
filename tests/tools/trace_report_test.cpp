/*
 * Checks how trace records, one JSON object per line, turn into a summary table and CSV rows.
 * Small builders produce open, sample and close lines; TraceModel takes them in order and groups
 * them into pairs and runs, and Summarize, SetShares and SampleCsv read the result. The figures
 * are picked so that rates, means and shares come out round and can be worked out by hand. Order
 * matters throughout: a repeated open begins a new run, and a SampleCsv object remembers earlier
 * samples in order to compute rates.
 */
#include "tools/ccctl/TraceReport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

using ccctl::AddSampleColumns;
using ccctl::PairSummary;
using ccctl::PairTrace;
using ccctl::Percentile;
using ccctl::SampleCsv;
using ccctl::SetShares;
using ccctl::Summarize;
using ccctl::SummaryHeader;
using ccctl::SummaryRow;
using ccctl::TraceModel;
using ccctl::TraceSide;

namespace
{
// Records as the server writes them, cut down to the fields the summary reads.
std::string Open(int pair, const std::string& algo)
{
    // The time is spelled out with exactly 17 characters because two tests find and replace that
    // text to move an open to a later moment. Change it here and those tests must follow.
    return R"({"event":"open","pair":)" + std::to_string(pair) +
           R"(,"time":1765934000.000000,"algo":")" + algo +
           R"(","mode":"accept","client":"127.0.0.1:5","dest":"10.0.0.2:5001","listen_port":20001,)"
           R"("interval_ms":100,"kernel_lacks":[]})";
}

// Only t follows the caller; the time field is the same in every record, so tests built on this
// helper must not depend on it. The stream prints doubles with six significant digits: 2400000
// becomes 2.4e+06, which is exact and valid JSON, but 1234567 would be rounded to 1.23457e+06.
std::string Sample(int pair, const char* side, double t, double acked, double srttUs,
                   double retrans = 0, double busyUs = 0, double sndbufUs = 0)
{
    std::ostringstream s;
    s << R"({"event":"sample","pair":)" << pair << R"(,"side":")" << side
      << R"(","time":1765934000.5,"t":)" << t << R"(,"bytes_sent":)" << acked
      << R"(,"bytes_acked":)" << acked << R"(,"srtt_us":)" << srttUs << R"(,"retrans":)" << retrans
      << R"(,"busy_us":)" << busyUs << R"(,"sndbuf_limited_us":)" << sndbufUs << "}";
    return s.str();
}

// A close record has no side: its byte, retransmission and busy figures count for the dest side.
// The reason is fixed, so pairs closed through this helper end in the state "client_closed".
std::string Close(int pair, double duration, double acked, double retrans, double busyUs,
                  double sndbufUs)
{
    std::ostringstream s;
    s << R"({"event":"close","pair":)" << pair
      << R"(,"time":1765934002.0,"up":1,"down":2,"duration_s":)" << duration << R"(,"bytes_acked":)"
      << acked << R"(,"retrans":)" << retrans << R"(,"busy_us":)" << busyUs
      << R"(,"sndbuf_limited_us":)" << sndbufUs << R"(,"reason":"client_closed","dropped":0})";
    return s.str();
}

// Drops what Feed returns for each line; tests that need the kind of a line or the pairs it ended
// call the model directly.
TraceModel Feed(const std::vector<std::string>& lines)
{
    TraceModel model;
    for (const auto& l : lines)
        model.Feed(l);
    return model;
}

// The rank is p percent of the count, rounded up, in sorted order. For 3 values and p95 that is
// 2.85, so rank 3; for 20 values and p1 it is 0.2, so rank 1. For 20 values and p95 it is exactly
// 19, where a tiny rounding error upward would pick 20 instead. Values arrive unsorted, and an
// empty list has no percentile.
TEST(TracePercentile, TakesTheNearestRank)
{
    struct Case
    {
        std::vector<double> values;
        double p;
        double expected;
    };
    std::vector<double> oneToTwenty;
    for (int i = 20; i >= 1; --i)
        oneToTwenty.push_back(i);
    const Case cases[] = {
        {{5}, 95, 5},          {{3, 1, 2}, 95, 3},     {{1, 2, 3, 4}, 50, 2},
        {oneToTwenty, 95, 19}, {oneToTwenty, 100, 20}, {oneToTwenty, 1, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Percentile(c.values, c.p), c.expected) << c.values.size() << " values, p" << c.p;
    EXPECT_FALSE(Percentile({}, 95));
}

// Dest rate: 2500000 bytes * 8 / 2 s = 10 Mbit/s. Mean RTT: (10000 + 20000 + 30000) / 3 us = 20
// ms, and p95 of three values is the largest. Relay share: 450000 us limited by the send buffer
// out of 1800000 us busy = 25 %. The close record says 4 retransmissions and the last sample 3,
// which shows which of them wins.
TEST(TraceSummary, AClosedPairGetsThroughputRttRetransmissionsAndRelayShare)
{
    // 2 s; the dest side acknowledged 2.5 MB (10 Mbit/s), the client side 250 kB.
    const auto model = Feed({
        Open(1, "cubic"),
        Sample(1, "dest", 0.1, 100000, 10000),
        Sample(1, "client", 0.1, 1000, 500),
        Sample(1, "dest", 0.2, 200000, 20000, 1),
        Sample(1, "dest", 2.0, 2400000, 30000, 3),
        Sample(1, "client", 2.0, 250000, 700),
        Close(1, 2.0, 2500000, 4, 1800000, 450000),
    });
    ASSERT_EQ(model.Pairs().size(), 1u);
    const auto s = Summarize(model.Pairs()[0], TraceSide::Dest);
    EXPECT_EQ(s.label, "1");
    EXPECT_EQ(s.algo, "cubic");
    EXPECT_EQ(s.mode, "accept");
    EXPECT_EQ(s.state, "client_closed");
    EXPECT_DOUBLE_EQ(s.durationS, 2.0);
    // The dest side's figures come from the close record, which repeats its last sample.
    EXPECT_DOUBLE_EQ(*s.destMbps, 10.0);
    EXPECT_DOUBLE_EQ(*s.clientMbps, 1.0);
    EXPECT_DOUBLE_EQ(*s.srttMeanMs, 20.0);
    EXPECT_DOUBLE_EQ(*s.srttP95Ms, 30.0);
    EXPECT_EQ(s.retrans, 4.0);
    EXPECT_DOUBLE_EQ(*s.relayLimitedPercent, 25.0);

    // The same pair seen from the other side: RTT, retransmissions and relay share switch to the
    // client's samples. The mean is (500 + 700) / 2 us = 0.6 ms.
    const auto c = Summarize(model.Pairs()[0], TraceSide::Client);
    EXPECT_DOUBLE_EQ(*c.srttMeanMs, 0.6);
    EXPECT_DOUBLE_EQ(*c.srttP95Ms, 0.7);
    EXPECT_EQ(c.retrans, 0.0);
    EXPECT_FALSE(c.relayLimitedPercent) << "no busy time: no share";
    EXPECT_DOUBLE_EQ(*c.destMbps, 10.0) << "both throughputs whichever side is chosen";
}

// Without a close record the last sample supplies both the duration and the byte count: 1250000
// bytes * 8 / 1.0 s = 10 Mbit/s.
TEST(TraceSummary, APairWithoutCloseIsRunningUpToItsLastSample)
{
    const auto model = Feed({
        Open(1, "bbr"),
        Sample(1, "dest", 0.5, 625000, 1000),
        Sample(1, "dest", 1.0, 1250000, 3000),
    });
    const auto s = Summarize(model.Pairs()[0], TraceSide::Dest);
    EXPECT_EQ(s.state, "running");
    EXPECT_DOUBLE_EQ(s.durationS, 1.0);
    EXPECT_DOUBLE_EQ(*s.destMbps, 10.0);
    EXPECT_FALSE(s.clientMbps) << "no client sample yet";
    EXPECT_DOUBLE_EQ(*s.srttMeanMs, 2.0);
    const std::string row = SummaryRow(s);
    EXPECT_NE(row.find("running"), std::string::npos) << row;
}

// A trace may begin or stop in the middle of a pair, so any of the three record types can be the
// first one seen for it. Pairs are listed in order of first appearance: 7, 8, 9.
TEST(TraceSummary, AnOpenOnlyPairAndRecordsWithoutOpenStillGetRows)
{
    const auto model = Feed({
        Sample(7, "dest", 0.1, 1000, 100),
        Open(8, "reno"),
        Close(9, 0.5, 0, 0, 0, 0),
    });
    ASSERT_EQ(model.Pairs().size(), 3u);
    const auto noOpen = Summarize(model.Pairs()[0], TraceSide::Dest);
    EXPECT_EQ(noOpen.algo, "?");
    EXPECT_EQ(noOpen.state, "running");
    const auto onlyOpen = Summarize(model.Pairs()[1], TraceSide::Dest);
    EXPECT_EQ(onlyOpen.state, "running");
    EXPECT_DOUBLE_EQ(onlyOpen.durationS, 0.0);
    EXPECT_FALSE(onlyOpen.destMbps) << "no time has passed: no rate";
    EXPECT_FALSE(onlyOpen.srttMeanMs);
    const auto onlyClose = Summarize(model.Pairs()[2], TraceSide::Dest);
    EXPECT_EQ(onlyClose.state, "client_closed");
    // Zero bytes in 0.5 s is a measured rate of 0, unlike the open-only pair above, which has no
    // rate because no time has passed.
    EXPECT_EQ(onlyClose.destMbps, 0.0);
}

// Pair numbers start over when the server restarts, so the number alone does not identify a pair;
// the run does the rest. The label shows it: "2:1" is pair 1 of run 2.
TEST(TraceSummary, ARestartOnTheSameFileStartsANewRun)
{
    TraceModel model;
    for (const auto& l : {Open(1, "reno"), Open(2, "cubic"), Close(2, 1, 1, 0, 1, 0),
                          Sample(1, "dest", 0.1, 1000, 100)})
        model.Feed(l);
    // Pair 1 opens again: the old server is gone, and with it pair 1 of the first run.
    const auto fed = model.Feed(Open(1, "bbr"));
    EXPECT_EQ(fed.kind, TraceModel::Kind::Open);
    // Only pair 1 is reported as ended here. Pair 2 belonged to the same run but already had its
    // close record.
    ASSERT_EQ(fed.ended.size(), 1u);
    EXPECT_EQ(fed.ended[0]->algo, "reno");
    model.Feed(Sample(1, "dest", 0.2, 5000, 100));

    ASSERT_EQ(model.Pairs().size(), 3u);
    // "no close" differs from "running": a later run has begun, so this pair can get no more
    // records.
    EXPECT_EQ(Summarize(model.Pairs()[0], TraceSide::Dest).state, "no close");
    EXPECT_EQ(Summarize(model.Pairs()[1], TraceSide::Dest).state, "client_closed");
    const auto again = Summarize(model.Pairs()[2], TraceSide::Dest);
    EXPECT_EQ(again.label, "2:1");
    EXPECT_EQ(again.algo, "bbr");
    EXPECT_DOUBLE_EQ(again.durationS, 0.2) << "the new run's samples go to the new pair";
    // The sample fed after the restart must not be added to the old pair, which keeps the single
    // one it had.
    EXPECT_EQ(model.Pairs()[0].dest.samples, 1u);
}

// A pair has to be a whole, non-negative number and not a string, an event must be named and a
// side must be one the model knows. An unknown event name is no error, so files with additional
// record types still load.
TEST(TraceModel, CountsBadLinesAndIgnoresBlankLinesAndUnknownEvents)
{
    struct Case
    {
        std::string line;
        TraceModel::Kind kind;
    };
    const Case cases[] = {
        {"", TraceModel::Kind::Blank},
        {"  \r", TraceModel::Kind::Blank},
        {R"({"event":"open","pair":1,"algo":"reno"})", TraceModel::Kind::Open},
        {R"({"event":"sample","pair":1,"side":"dest","t":0.1})", TraceModel::Kind::Sample},
        {R"({"event":"marker","pair":1,"note":"from a newer writer"})", TraceModel::Kind::Other},
        {R"({"event":"sample","pair":1,"side":"dest","t":0.2,"cwnd":1)", TraceModel::Kind::Bad},
        {"garbage", TraceModel::Kind::Bad},
        {R"({"pair":1})", TraceModel::Kind::Bad},
        {R"({"event":"sample","side":"dest"})", TraceModel::Kind::Bad},
        {R"({"event":"sample","pair":-1,"side":"dest"})", TraceModel::Kind::Bad},
        {R"({"event":"sample","pair":1.5,"side":"dest"})", TraceModel::Kind::Bad},
        {R"({"event":"sample","pair":"1","side":"dest"})", TraceModel::Kind::Bad},
        {R"({"event":"sample","pair":1,"side":"up"})", TraceModel::Kind::Bad},
        {R"({"event":"close","pair":1,"duration_s":0.3,"reason":"dest_closed"})",
         TraceModel::Kind::Close},
    };
    TraceModel model;
    for (const auto& c : cases)
        EXPECT_EQ(model.Feed(c.line).kind, c.kind) << c.line;
    // Blank and bad lines count too, so the number of the first bad line matches its place in the
    // input, counted from 1: the sixth case is the record that lacks its closing brace.
    EXPECT_EQ(model.Lines(), std::size(cases));
    EXPECT_EQ(model.BadLines(), 8u);
    EXPECT_EQ(model.FirstBadLine(), 6u);
    EXPECT_NE(model.FirstBadReason().find("expected , or }"), std::string::npos)
        << model.FirstBadReason();
    // Reports a line without passing its text. It counts as bad like the others.
    EXPECT_EQ(model.FeedOverlong().kind, TraceModel::Kind::Bad);
    EXPECT_EQ(model.BadLines(), 9u);
    // The bad lines changed nothing of the pair.
    ASSERT_EQ(model.Pairs().size(), 1u);
    EXPECT_EQ(model.Pairs()[0].dest.samples, 1u);
    EXPECT_EQ(Summarize(model.Pairs()[0], TraceSide::Dest).state, "dest_closed");
}

// Where each blank-separated word of a line starts and ends.
std::vector<std::pair<std::size_t, std::size_t>> Spans(const std::string& line)
{
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (std::size_t at = line.find_first_not_of(' '); at != std::string::npos;)
    {
        // For the last word find returns npos, which min cuts down to the line length. The search
        // that follows then starts at the end, finds nothing and ends the loop.
        const std::size_t end = std::min(line.find(' ', at), line.size());
        spans.emplace_back(at, end);
        at = line.find_first_not_of(' ', end);
    }
    return spans;
}

// A missing value has to print as a placeholder rather than blanks; otherwise the row would have
// fewer words than the header and the cells could not be paired up.
TEST(TraceSummary, RowsLineUpWithTheHeaderWhateverIsMissing)
{
    // The values are long on purpose: a cell wider than its column would push the later ones to
    // the right, and the alignment checks would then fail.
    PairSummary full;
    full.label = "2:13";
    full.algo = "westwood";
    full.mode = "connect";
    full.state = "listener_closed";
    full.durationS = 12345.678;
    full.destMbps = 98765.43;
    full.clientMbps = 0.01;
    full.startS = 86400.5;
    full.sharePercent = 100;
    full.srttMeanMs = 1234.5;
    full.srttP95Ms = 2345.6;
    full.retrans = 1234567;
    full.relayLimitedPercent = 100;
    PairSummary empty = full;
    empty.destMbps = empty.clientMbps = empty.srttMeanMs = empty.srttP95Ms = empty.retrans =
        empty.relayLimitedPercent = empty.startS = empty.sharePercent = std::nullopt;
    constexpr std::size_t kTextColumns = 4; // left-aligned; the numbers are right-aligned

    const auto header = Spans(SummaryHeader());
    for (const auto& s : {full, empty})
    {
        const std::string row = SummaryRow(s);
        const auto cells = Spans(row);
        // Must stop the test on a mismatch, as the loop below indexes cells by header position.
        ASSERT_EQ(cells.size(), header.size()) << SummaryHeader() << "\n" << row;
        for (std::size_t i = 0; i < header.size(); ++i)
        {
            // A left-aligned column shares its start with the heading and a right-aligned one its
            // end, so a different edge of the span is compared.
            if (i < kTextColumns)
                EXPECT_EQ(cells[i].first, header[i].first) << i << "\n"
                                                           << SummaryHeader() << "\n"
                                                           << row;
            else
                EXPECT_EQ(cells[i].second, header[i].second) << i << "\n"
                                                             << SummaryHeader() << "\n"
                                                             << row;
        }
    }
    const std::string emptyRow = SummaryRow(empty);
    const auto emptyCells = Spans(emptyRow);
    // Index 5 lies past the four text columns, in a cell whose value was cleared above.
    EXPECT_EQ(emptyRow.substr(emptyCells[5].first, 1), "-");
}

// The columns are collected first, from the samples, and the rows are written afterwards against
// that fixed list. A field the list lacks cannot be placed in a row, so its name is kept in
// Unlisted instead.
TEST(TraceCsv, WritesEveryFieldUnderItsColumnAndNamesLateOnes)
{
    TraceModel model;
    model.Feed(Open(3, "bbr"));
    const auto cubicSample = flatjson::Object::Parse(
        R"({"event":"sample","pair":3,"side":"dest","time":1765934000.100000,"t":0.100000,"cwnd":10})");
    const auto bbrSample = flatjson::Object::Parse(
        R"({"event":"sample","pair":3,"side":"dest","time":1765934000.200000,"t":0.2,"cwnd":1e1,)"
        R"("bbr_bw_bps":12,"note":"a, \"quoted\" one"})");
    ASSERT_TRUE(cubicSample && bbrSample);

    std::vector<std::string> columns;
    // New names are appended in the order met, and feeding the first sample again adds nothing.
    // event and pair are left out; the pair number has a fixed column of its own.
    AddSampleColumns(columns, *cubicSample);
    AddSampleColumns(columns, *bbrSample);
    AddSampleColumns(columns, *cubicSample);
    EXPECT_EQ(columns,
              (std::vector<std::string>{"side", "time", "t", "cwnd", "bbr_bw_bps", "note"}));

    SampleCsv csv({"side", "time", "t", "cwnd", "bbr_bw_bps"});
    EXPECT_EQ(csv.Header(), "run,pair,algo,side,time,t,cwnd,bbr_bw_bps,clock_s,rate_Mbit/s");
    const PairTrace& pair = model.Pairs()[0];
    // Numbers are copied as text, so 0.100000 keeps its zeros and 1e1 stays 1e1 in the next row.
    // The three empty cells at the end are bbr_bw_bps, which this sample lacks, then the clock, as
    // no start time is passed, and the rate, as there is no byte count.
    EXPECT_EQ(csv.Row(pair, *cubicSample), "1,3,bbr,dest,1765934000.100000,0.100000,10,,,");
    EXPECT_TRUE(csv.Unlisted().empty());
    EXPECT_EQ(csv.Row(pair, *bbrSample), "1,3,bbr,dest,1765934000.200000,0.2,1e1,12,,");
    EXPECT_EQ(csv.Unlisted(), (std::vector<std::string>{"note"}));

    // A value holding a comma or a quote is wrapped in quotes and its inner quotes are doubled, as
    // CSV readers expect.
    SampleCsv withNote({"note"});
    EXPECT_EQ(withNote.Row(pair, *bbrSample), R"(1,3,bbr,"a, ""quoted"" one",,)");
}

// The clock is the record's time minus the first open: pair 2's sample at 1765934002.0 gives 2 s,
// though its own t is 0.5. Its rate is 250000 bytes * 8 / 0.5 s = 4 Mbit/s.
TEST(TraceCsv, TellsTheCommonClockAndTheRateOverEachInterval)
{
    // Pair 2 opens 1.5 s after pair 1; each side's first rate counts from its open.
    TraceModel model = Feed({Open(1, "cubic")});
    auto second = Open(2, "bbr");
    second.replace(second.find("1765934000.000000"), 17, "1765934001.500000");
    model.Feed(second);
    // One object serves all rows because it holds the previous sample of each pair and side.
    SampleCsv csv({"t", "bytes_acked"});
    struct Case
    {
        std::size_t pair;
        const char* record;
        const char* row;
    };
    // The order of the rows matters. The third is measured against the first, (500000 - 125000) *
    // 8 / 0.25 s = 12 Mbit/s, although a row of pair 2 lies between them.
    const Case cases[] = {
        {0,
         R"({"event":"sample","pair":1,"side":"dest","time":1765934000.5,"t":0.5,"bytes_acked":125000})",
         "1,1,cubic,0.5,125000,0.500000,2.000"},
        {1,
         R"({"event":"sample","pair":2,"side":"dest","time":1765934002.0,"t":0.5,"bytes_acked":250000})",
         "1,2,bbr,0.5,250000,2.000000,4.000"},
        // 375000 bytes more in 0.25 s: 12 Mbit/s over that interval.
        {0,
         R"({"event":"sample","pair":1,"side":"dest","time":1765934000.75,"t":0.75,"bytes_acked":500000})",
         "1,1,cubic,0.75,500000,0.750000,12.000"},
        // The other side of the same pair has its own previous sample.
        {0,
         R"({"event":"sample","pair":1,"side":"client","time":1765934001.0,"t":1.0,"bytes_acked":1000})",
         "1,1,cubic,1.0,1000,1.000000,0.008"},
    };
    for (const auto& c : cases)
    {
        const auto record = flatjson::Object::Parse(c.record);
        ASSERT_TRUE(record);
        EXPECT_EQ(csv.Row(model.Pairs()[c.pair], *record, model.FirstOpenTime()), c.row);
    }
}

// Both samples are at t 1.0, so 3000000 and 1000000 bytes stand for 24 and 8 Mbit/s, and the
// shares are 75 and 25 % of the total.
TEST(TraceSummary, TellsEachPairsStartAndShareOfTheTotal)
{
    auto late = Open(2, "bbr");
    late.replace(late.find("1765934000.000000"), 17, "1765934004.250000");
    const TraceModel model = Feed({Open(1, "cubic"), late, Sample(1, "dest", 1.0, 3000000, 40000),
                                   Sample(2, "dest", 1.0, 1000000, 40000), Open(3, "reno")});
    std::vector<PairSummary> rows;
    for (const auto& p : model.Pairs())
        rows.push_back(Summarize(p, TraceSide::Dest, model.FirstOpenTime()));
    // Runs after all rows are summarized, since a share needs the total over every pair. The pair
    // without samples gets no share instead of 0 %.
    SetShares(rows);
    EXPECT_DOUBLE_EQ(*rows[0].startS, 0);
    EXPECT_DOUBLE_EQ(*rows[1].startS, 4.25);
    EXPECT_DOUBLE_EQ(*rows[0].sharePercent, 75);
    EXPECT_DOUBLE_EQ(*rows[1].sharePercent, 25);
    EXPECT_FALSE(rows[2].sharePercent); // no sample: nothing acknowledged to share
    EXPECT_FALSE(Summarize(model.Pairs()[0], TraceSide::Dest).startS); // no clock given
}

} // namespace
