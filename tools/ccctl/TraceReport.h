#pragma once
#include "tools/flatjson/FlatJson.h"

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

// ccctl's own reading of a trace; the server has classes of the same names (trace/FlowTrace.h,
// trace/TraceRecord.h), and ccctl links both: the namespace keeps them apart.
namespace ccctl
{
// The two sockets of a relayed pair: "dest" sends the client's bytes toward the destination,
// "client" sends the destination's bytes back to the client.
enum class TraceSide
{
    Dest,
    Client,
};

// What the sample records of one socket of a pair said.
struct SideTrace
{
    std::size_t samples = 0;
    std::vector<double> srttUs; // of every sample that had one
    double lastT = 0;           // seconds since the pair's open
    std::optional<double> bytesAcked, retrans, busyUs, sndbufLimitedUs; // latest values
};

// One pair of a trace, from its open, sample and close records.
struct PairTrace
{
    int run = 1; // a server restarted on the same file starts a new run, its pairs from 1 again
    long pair = 0;
    bool bOpened = false;
    std::string algo, mode;         // empty without an open record
    std::optional<double> openTime; // Unix seconds of the open record
    bool bClosed = false;
    std::string reason;
    double durationS = 0; // of the close record
    // The server restarted (a new run began) before this pair's close record was written.
    bool bSuperseded = false;
    SideTrace dest, client;
};

// The row of the summary table of one pair.
struct PairSummary
{
    std::string label; // the pair number, "RUN:PAIR" after a restart
    std::string algo, mode;
    std::string state; // the close reason, "running", or "no close" (superseded)
    double durationS = 0;
    std::optional<double> destMbps, clientMbps; // bytes_acked over the pair's duration
    // Of the chosen side.
    std::optional<double> srttMeanMs, srttP95Ms, retrans, relayLimitedPercent;
    std::optional<double> destBytes;    // acknowledged on the dest side
    std::optional<double> startS;       // the open, seconds after the trace's first open
    std::optional<double> sharePercent; // destBytes over all pairs' of the table
};

// The nearest-rank percentile (0 < p <= 100) of values; nothing when there are none.
std::optional<double> Percentile(std::vector<double> values, double p);

// firstOpen: the Unix time of the trace's first open, the zero of startS.
PairSummary Summarize(const PairTrace& pair, TraceSide side,
                      std::optional<double> firstOpen = std::nullopt);
// Sets each row's share of the bytes that all of them got acknowledged on the dest side.
void SetShares(std::vector<PairSummary>& rows);
std::string SummaryHeader();
std::string SummaryRow(const PairSummary& summary);

// Reads a trace line by line and keeps what the summary needs of each pair.
class TraceModel
{
public:
    enum class Kind
    {
        Blank,
        Open,
        Sample,
        Close,
        Other, // a record of an event this reader does not know (a newer writer)
        Bad,   // not a trace record
    };
    struct Fed
    {
        Kind kind = Kind::Blank;
        const PairTrace* pair = nullptr;        // Open, Sample, Close
        std::optional<flatjson::Object> record; // every kind but Blank and Bad
        std::vector<const PairTrace*> ended;    // pairs that this line ended
    };

    // Takes the next line (without its newline).
    Fed Feed(std::string_view line);
    // Counts a line too long to be a record as a bad one.
    Fed FeedOverlong();

    // Pairs in the order they first appeared.
    const std::deque<PairTrace>& Pairs() const { return m_Pairs; }
    std::size_t Lines() const { return m_nLines; }
    // The Unix time of the first open record: the zero of the common clock.
    std::optional<double> FirstOpenTime() const { return m_FirstOpenTime; }
    std::size_t BadLines() const { return m_nBadLines; }
    std::size_t FirstBadLine() const { return m_nFirstBadLine; }
    const std::string& FirstBadReason() const { return m_FirstBadReason; }

private:
    Fed Bad(std::string reason);
    PairTrace& Find(long pair);

    std::deque<PairTrace> m_Pairs;
    std::map<std::pair<int, long>, std::size_t> m_Index;
    int m_nRun = 1;
    std::set<long> m_OpenedInRun;
    std::optional<double> m_FirstOpenTime;
    std::size_t m_nLines = 0;
    std::size_t m_nBadLines = 0;
    std::size_t m_nFirstBadLine = 0;
    std::string m_FirstBadReason;
};

// Writes sample records as CSV rows: run, pair, algo (from the pair's open record), then the
// sample's fields under the header's names (a field a record lacks is an empty cell), then
// clock_s, the sample's time in seconds since the trace's first open, and rate_Mbit/s, the
// growth of bytes_acked since the side's previous sample (or the open) over that interval.
class SampleCsv
{
public:
    // columns: the sample fields after run, pair and algo.
    explicit SampleCsv(std::vector<std::string> columns) : m_Columns(std::move(columns)) {}

    std::string Header() const;
    // firstOpen: the Unix time of the trace's first open (TraceModel::FirstOpenTime).
    std::string Row(const PairTrace& pair, const flatjson::Object& sample,
                    std::optional<double> firstOpen = std::nullopt);
    // Fields that some record had but the header has not (first seen first).
    const std::vector<std::string>& Unlisted() const { return m_Unlisted; }

private:
    std::vector<std::string> m_Columns;
    std::vector<std::string> m_Unlisted;
    // (run, pair, side) -> (t, bytes_acked) of its previous sample.
    std::map<std::tuple<int, long, std::string>, std::pair<double, double>> m_Previous;
};

// The sample fields every writer of the format writes, and the algorithm-specific ones.
const std::vector<std::string>& StandardSampleFields();
const std::vector<std::string>& AlgorithmSampleFields();
// Appends to columns the keys of sample that it lacks (except event and pair), in order.
void AddSampleColumns(std::vector<std::string>& columns, const flatjson::Object& sample);

// ccctl trace: arguments after the command name; help is the command's usage text.
int RunTrace(const std::vector<std::string>& args, const char* help);
} // namespace ccctl
