// ccctl trace on trace files written here: the summary table, the CSV of the samples, the live
// view of a growing file, and the errors and exit codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ProcessRunner.h"

namespace
{
using namespace std::chrono_literals;

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr std::size_t kStandardSampleFields = 26;
constexpr std::size_t kBbrFields = 4;

// lacks is pasted raw between the brackets, so a caller passes names with their JSON quotes on;
// the default leaves an empty array.
std::string Open(int pair, const std::string& algo, const std::string& mode,
                 const std::string& lacks = "")
{
    return R"({"event":"open","pair":)" + std::to_string(pair) +
           R"(,"time":1765934000.123456,"algo":")" + algo + R"(","mode":")" + mode +
           R"(","client":"127.0.0.1:51234","dest":"10.0.0.2:5001","listen_port":20001,)"
           R"("interval_ms":100,"kernel_lacks":[)" +
           lacks + "]}";
}

// A sample with every field; numbers are passed as text, as a writer may spell them.
std::string Sample(int pair, const std::string& side, const std::string& t,
                   const std::string& acked, const std::string& srttUs, const std::string& retrans,
                   const std::string& busyUs, const std::string& sndbufUs,
                   const std::string& algorithmFields = "")
{
    // acked fills both bytes_sent and bytes_acked. algorithmFields lands right after relay_queued,
    // so it has to bring its own leading comma, as kBbrFieldsText does.
    return R"({"event":"sample","pair":)" + std::to_string(pair) + R"(,"side":")" + side +
           R"(","time":1765934001.000001,"t":)" + t + R"(,"bytes_sent":)" + acked +
           R"(,"bytes_acked":)" + acked +
           R"(,"bytes_received":0,"cwnd":10,"ssthresh":2147483647,"mss":1448,"srtt_us":)" + srttUs +
           R"(,"rttvar_us":500,"min_rtt_us":900,"pacing_rate_bps":0,"delivery_rate_bps":8000000,)"
           R"("retrans":)" +
           retrans + R"(,"lost":0,"in_flight":3,"ca_state":0,"busy_us":)" + busyUs +
           R"(,"rwnd_limited_us":0,"sndbuf_limited_us":)" + sndbufUs + R"(,"relay_queued":0)" +
           algorithmFields + "}";
}

// The figures are fixed and equal those of pair 1's dest sample at t 1.000000, so that pair's row
// comes out the same whether they are taken from the sample or from the close. Only the pair and
// the reason vary.
std::string Close(int pair, const std::string& reason)
{
    // The dest side's last sample again, then the close's own fields.
    return R"({"event":"close","pair":)" + std::to_string(pair) +
           R"(,"time":1765934001.123456,"up":1250000,"down":1000,"duration_s":1.000000,)"
           R"("bytes_sent":1250000,"bytes_acked":1250000,"bytes_received":0,"cwnd":10,)"
           R"("ssthresh":2147483647,"mss":1448,"srtt_us":30000,"rttvar_us":500,"min_rtt_us":900,)"
           R"("pacing_rate_bps":0,"delivery_rate_bps":8000000,"retrans":2,"lost":0,"in_flight":3,)"
           R"("ca_state":0,"busy_us":1000000,"rwnd_limited_us":0,"sndbuf_limited_us":100000,)"
           R"("relay_queued":0,"reason":")" +
           reason + R"(","dropped":0})";
}

// Stands before kTrace because kTrace copies it while it is initialised, and objects of one file
// are initialised in the order they are written.
const std::string kBbrFieldsText =
    R"(,"bbr_bw_bps":0,"bbr_min_rtt_us":900,"bbr_pacing_gain":2.885,"bbr_cwnd_gain":2)";

// Pair 1 (cubic) ran 1 s and closed; pair 2 (bbr) runs. A blank line and a broken one.
const std::vector<std::string> kTrace = {
    Open(1, "cubic", "accept"),
    Sample(1, "dest", "0.500000", "625000", "10000", "0", "500000", "0"),
    Sample(1, "client", "0.500000", "500", "200", "0", "1000", "0"),
    Sample(1, "dest", "1.000000", "1250000", "30000", "2", "1000000", "100000"),
    Sample(1, "client", "1.000000", "1000", "400", "0", "2000", "0"),
    Close(1, "dest_closed"),
    "",
    Open(2, "bbr", "connect", R"("bbr_bw_bps")"),
    Sample(2, "dest", "0.250000", "2.5e5", "2000", "0", "250000", "0", kBbrFieldsText),
    R"({"event":"sample","pair":2,"side":"dest","t":0.3)",
};

// Gives each test a temporary directory of its own with a trace path in it. The file does not
// exist until the first Append, so a test decides what ccctl finds at its start and what comes
// later.
class CcctlTrace : public ::testing::Test
{
protected:
    std::string dir;
    std::string path;

    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/ccserver-trace-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        path = dir + "/trace.jsonl";
    }
    void TearDown() override
    {
        // With an error code remove_all reports a failure here instead of throwing out of the
        // teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Adds the text as it stands, with no newline, so a test can leave a line half written. The
    // stream is a temporary that closes at the end of the statement, so a following ccctl can read
    // the bytes once this returns.
    void Append(const std::string& text) const
    {
        std::ofstream(path, std::ios::app | std::ios::binary) << text << std::flush;
    }
    // Ends each entry with a newline, so an empty entry becomes a blank line that still counts in
    // the line numbers ccctl reports.
    void AppendLines(const std::vector<std::string>& lines) const
    {
        std::string text;
        // The lines are joined first, so the file is opened and flushed once for the whole batch.
        for (const auto& l : lines)
            text += l + "\n";
        Append(text);
    }

    // For runs that end by themselves; the --follow tests hold a ProcessRunner instead, since they
    // write and send signals while ccctl runs.
    static RunResult Run(const std::vector<std::string>& args)
    {
        return RunToEnd(CCCTL_BIN, args, 20s);
    }
};

// A newline at the end of the text adds no empty last line, so "a\nb\n" gives two lines, while a
// blank line in the middle is kept and counted.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// Splits at each comma and knows no quoting, which is enough for the numbers and plain names in
// these rows.
std::vector<std::string> Cells(const std::string& line)
{
    std::vector<std::string> cells;
    std::istringstream in(line);
    for (std::string c; std::getline(in, c, ',');)
        cells.push_back(c);
    // getline yields nothing after a final comma: "a,b," would give two cells. The missing empty
    // one is added here, or a cubic row, whose bbr columns at the end are blank, would look
    // shorter than the header.
    if (!line.empty() && line.back() == ',')
        cells.emplace_back();
    return cells;
}

// The pattern has to cover a whole line, from the start of the text or a newline to the next
// newline. A row with an extra column, leading spaces or trailing spaces therefore does not match.
// The pattern is a regular expression, so dots in numbers need a backslash.
bool HasRow(const std::string& output, const std::string& pattern)
{
    return std::regex_search(output, std::regex("(^|\n)" + pattern + "\n"));
}

// Rows as the help describes them; the numbers are worked out from kTrace by hand.
const char* const kClosedRow =
    R"(1 +cubic +accept +dest_closed +1\.000 +10\.00 +0\.01 +20\.000 +30\.000 +2 +10\.0)";
// 250000 bytes in 0.25 s are 8.00 Mbit/s. The client column is a dash because pair 2 has no client
// sample, and with a single sample the mean and the 95th percentile of srtt are both 2.000 ms.
const char* const kRunningRow =
    R"(2 +bbr +connect +running +0\.250 +8\.00 +- +2\.000 +2\.000 +0 +0\.0)";

// A row's last columns: every pair opened at the same time (start_s 0), and its share of the
// dest side's bytes acknowledged by the pairs of the table, a pattern such as "83\.3".
std::string WithShare(const char* row, const char* share)
{
    return std::string(row) + R"( +0\.000 +)" + share;
}

TEST_F(CcctlTrace, TablePrintsARowPerPairAndReportsBadLinesOnce)
{
    AppendLines(kTrace);
    const auto r = Run({"trace", path});
    EXPECT_EQ(r.code, kExitOk) << r.output;
    EXPECT_TRUE(HasRow(r.output, "pair +algo +mode +state +dur_s +dest_Mbit/s +client_Mbit/s "
                                 "+srtt_ms +srtt_p95_ms +retrans +relay_lim_% +start_s +share_%"))
        << r.output;
    // 1250000 and 250000 bytes acknowledged: five sixths and one sixth.
    EXPECT_TRUE(HasRow(r.output, WithShare(kClosedRow, R"(83\.3)"))) << r.output;
    EXPECT_TRUE(HasRow(r.output, WithShare(kRunningRow, R"(16\.7)"))) << r.output;
    EXPECT_NE(r.output.find("1 line of " + path + " does not parse as a trace record (line 10:"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(Lines(r.output).size(), 4u) << r.output;

    // The client side's figures on request: its srtt samples were 0.2 and 0.4 ms.
    const auto client = Run({"trace", "--side", "client", path});
    EXPECT_EQ(client.code, kExitOk) << client.output;
    EXPECT_TRUE(HasRow(client.output, R"(1 +cubic +accept +dest_closed +1\.000 +10\.00 +0\.01 )"
                                      R"(+0\.300 +0\.400 +0 +0\.0 +0\.000 +83\.3)"))
        << client.output;
}

TEST_F(CcctlTrace, CsvHasOneHeaderAndARowPerSampleWithEveryField)
{
    AppendLines(kTrace);
    const auto r = Run({"trace", "--csv", path});
    EXPECT_EQ(r.code, kExitOk) << r.output;
    auto lines = Lines(r.output);
    // Standard error's report comes last.
    ASSERT_EQ(lines.size(), 7u) << r.output;
    EXPECT_NE(lines.back().find("does not parse"), std::string::npos) << r.output;
    lines.pop_back();

    const auto header = Cells(lines[0]);
    ASSERT_EQ(header.size(), 3 + kStandardSampleFields + kBbrFields + 2) << lines[0];
    EXPECT_EQ(lines[0].rfind("run,pair,algo,side,time,t,bytes_sent,bytes_acked,", 0), 0u);
    EXPECT_NE(lines[0].find(",bbr_cwnd_gain,clock_s,rate_Mbit/s"), std::string::npos);
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_EQ(Cells(lines[i]).size(), header.size()) << lines[i];

    // Values as written (the exponent too), each under its own name.
    const auto first = Cells(lines[1]);
    const auto bbr = Cells(lines[5]);
    auto cell = [&header](const std::vector<std::string>& row, const std::string& name)
    {
        const auto at = std::find(header.begin(), header.end(), name);
        return at == header.end() ? std::string("<no column>") : row[at - header.begin()];
    };
    EXPECT_EQ(cell(first, "run"), "1");
    EXPECT_EQ(cell(first, "pair"), "1");
    EXPECT_EQ(cell(first, "algo"), "cubic");
    EXPECT_EQ(cell(first, "side"), "dest");
    EXPECT_EQ(cell(first, "time"), "1765934001.000001");
    EXPECT_EQ(cell(first, "srtt_us"), "10000");
    EXPECT_EQ(cell(first, "bbr_pacing_gain"), "");
    EXPECT_EQ(cell(bbr, "algo"), "bbr");
    EXPECT_EQ(cell(bbr, "bytes_acked"), "2.5e5");
    EXPECT_EQ(cell(bbr, "bbr_pacing_gain"), "2.885");
    // The common clock from the first open (1765934000.123456), and the rate since the open:
    // 625000 bytes in 0.5 s, 250000 in 0.25 s.
    EXPECT_EQ(cell(first, "clock_s"), "0.876545");
    EXPECT_EQ(cell(first, "rate_Mbit/s"), "10.000");
    EXPECT_EQ(cell(bbr, "rate_Mbit/s"), "8.000");
    EXPECT_EQ(cell(Cells(lines[2]), "side"), "client");
}

TEST_F(CcctlTrace, FollowPrintsARowWhenAPairClosesAndTheRunningOnesAtTheEnd)
{
    AppendLines({kTrace[0], kTrace[1]});
    ProcessRunner follow(CCCTL_BIN, {"trace", "--follow", path});
    ASSERT_TRUE(follow.WaitForLine("relay_lim_%", 10s)) << follow.Output();

    AppendLines({kTrace[2], kTrace[3], kTrace[4]});
    // Half a close record: a writer in the middle of a line. Nothing may come of it.
    const std::string close = Close(1, "dest_closed");
    Append(close.substr(0, close.size() / 2));
    EXPECT_FALSE(follow.WaitForLine("dest_closed", 1s)) << follow.Output();
    Append(close.substr(close.size() / 2) + "\n");
    ASSERT_TRUE(follow.WaitForLine("dest_closed", 10s)) << follow.Output();
    // Following, a share is of the pairs so far: pair 1 alone.
    EXPECT_TRUE(HasRow(follow.Output(), WithShare(kClosedRow, R"(100\.0)"))) << follow.Output();

    // A new pair that runs, and one that closes: its row shows that all before it was read.
    AppendLines(
        {kTrace[7], kTrace[8], "not json", Open(3, "reno", "accept"), Close(3, "client_error")});
    ASSERT_TRUE(follow.WaitForLine("client_error", 10s)) << follow.Output();
    EXPECT_EQ(follow.Output().find("running"), std::string::npos)
        << "a running pair's row is due only at the end\n"
        << follow.Output();
    ASSERT_EQ(kill(follow.Pid(), SIGTERM), 0);
    const auto code = follow.WaitForExit(10s);
    ASSERT_TRUE(code.has_value()) << "ccctl trace --follow did not end on SIGTERM";
    EXPECT_EQ(*code, kExitOk) << follow.Output();
    // Pair 3's close counts 1250000 bytes too: 250000 of 2750000.
    EXPECT_TRUE(HasRow(follow.Output(), WithShare(kRunningRow, R"(9\.1)"))) << follow.Output();
    EXPECT_NE(follow.Output().find("1 line of"), std::string::npos) << follow.Output();
}

TEST_F(CcctlTrace, FollowCsvPrintsEachSampleAsItComesAndEndsOnSigint)
{
    AppendLines({kTrace[0], kTrace[1]});
    ProcessRunner follow(CCCTL_BIN, {"trace", "--csv", "--follow", path});
    // These are the run, pair, algo and side columns of pair 1's first sample; that pair never
    // closes here, so the row cannot be waiting for a close.
    ASSERT_TRUE(follow.WaitForLine("1,1,cubic,dest,", 10s)) << follow.Output();
    // The header names every algorithm's fields: a bbr pair may come later.
    EXPECT_NE(follow.Output().find(",bbr_cwnd_gain,vegas_enabled,"), std::string::npos)
        << follow.Output();
    AppendLines({kTrace[7], kTrace[8]});
    ASSERT_TRUE(follow.WaitForLine("1,2,bbr,dest,", 10s)) << follow.Output();
    // The table test ends its run with SIGTERM and this one with SIGINT; both have to give exit
    // code zero.
    ASSERT_EQ(kill(follow.Pid(), SIGINT), 0);
    const auto code = follow.WaitForExit(10s);
    ASSERT_TRUE(code.has_value()) << "ccctl trace --follow did not end on SIGINT";
    EXPECT_EQ(*code, kExitOk) << follow.Output();
}

TEST_F(CcctlTrace, BadArgumentsAndUnreadableFilesEndWithExitCodeOne)
{
    AppendLines(kTrace);
    struct Case
    {
        std::vector<std::string> args;
        const char* message;
    };
    // The last three cases pass a readable file, so only the argument can be what is refused. On
    // Linux a directory can be opened for reading and fails at the read, yet it has to give the
    // same message as an absent file.
    const Case cases[] = {
        {{"trace"}, "a trace file is needed"},
        {{"trace", dir + "/absent.jsonl"}, "cannot open"},
        {{"trace", dir}, "cannot open"},
        {{"trace", path, "--bogus"}, "unknown argument --bogus"},
        {{"trace", path, path}, "one trace file only"},
        {{"trace", path, "--side", "up"}, "bad --side up"},
    };
    for (const auto& c : cases)
    {
        const auto r = Run(c.args);
        EXPECT_EQ(r.code, kExitUsage) << c.args.back() << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
    const auto help = Run({"trace", "--help"});
    EXPECT_EQ(help.code, kExitOk);
    EXPECT_NE(help.output.find("usage: ccctl trace FILE"), std::string::npos) << help.output;
    const auto top = Run({"--help"});
    EXPECT_NE(top.output.find("trace FILE"), std::string::npos) << top.output;
}
} // namespace
