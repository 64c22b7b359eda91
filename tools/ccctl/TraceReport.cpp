/*
 * Turns a trace file of one JSON record per line into a table with a row per pair or, with --csv,
 * a row per sample. RunTrace chooses the form; LineSource cuts the file into lines,
 * TraceModel::Feed folds each into per-pair state, and Summarize with SetShares, or
 * SampleCsv::Row, makes text from it. A line must be fed before its row is made, because the run
 * number, algorithm and first open time come from the model. A stop request ends the reading,
 * after which the results gathered so far are still reported. Rows go to standard output, messages
 * to standard error.
 */
#include "tools/ccctl/TraceReport.h"

#include "tools/ccctl/BlockClient.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <numeric>
#include <sys/stat.h>
#include <unistd.h>

namespace ccctl
{
namespace
{
// As ccctl's other commands.
constexpr int kExitOk = 0;
// Also returned when the file cannot be opened or the output cannot be written.
constexpr int kExitUsage = 1;

constexpr double kBitsPerByte = 8;
constexpr double kBitsPerMbit = 1e6;
constexpr double kUsPerMs = 1e3;
constexpr double kPercent = 100;
constexpr double kSrttPercentile = 95;
// --follow looks for new lines this often: live enough, and four wake-ups a second.
constexpr int kFollowPollMs = 250;
constexpr std::size_t kReadChunk = 64 * 1024;
// A "line" longer than this is no trace record (a binary file?); it is skipped as bad.
constexpr std::size_t kMaxLineBytes = 1024 * 1024;

// 1,250,000 bytes in 2 s are 5 Mbit/s. Without a byte count or a positive time there is no rate,
// which also keeps the division away from zero.
std::optional<double> Mbps(const std::optional<double>& bytes, double seconds)
{
    if (!bytes || seconds <= 0)
        return std::nullopt;
    return *bytes * kBitsPerByte / seconds / kBitsPerMbit;
}

// A missing value shows as "-", so it cannot be mistaken for a measured 0. The format must take
// exactly one double.
std::string Cell(const std::optional<double>& value, const char* format)
{
    if (!value)
        return "-";
    char text[64];
    std::snprintf(text, sizeof text, format, *value);
    return text;
}

// A CSV cell: quoted when it holds a separator, a quote or a line break.
std::string CsvCell(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    // Quotes inside are doubled: a"b becomes "a""b".
    std::string quoted = "\"";
    for (char c : text)
    {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

// Numbers go out with the text they were read with, so no digits are lost. The items of an array
// share one cell, a and b as a;b, since a comma would call for quoting.
std::string CsvValue(const flatjson::Value& value)
{
    if (value.kind != flatjson::Value::Kind::StringArray)
        return CsvCell(value.text);
    std::string joined;
    for (const auto& item : value.items)
        joined += (joined.empty() ? "" : ";") + item;
    return CsvCell(joined);
}

// The newest value replaces the older one and is not added to it: the fields are running totals. A
// key the record lacks leaves the earlier value in place.
void UpdateSide(SideTrace& side, const flatjson::Object& record)
{
    auto keep = [&record](std::optional<double>& field, const char* key)
    {
        if (auto v = record.Number(key))
            field = v;
    };
    keep(side.bytesAcked, "bytes_acked");
    keep(side.retrans, "retrans");
    keep(side.busyUs, "busy_us");
    keep(side.sndbufLimitedUs, "sndbuf_limited_us");
}

// Pair numbers are counters; anything beyond this is no pair number.
constexpr double kMaxPairNumber = 1e15;

// Refuses negative numbers, fractions and NaN, for which the comparisons are false. Up to the
// limit a double holds whole numbers exactly, so two pair numbers cannot merge into one.
bool IsPairNumber(double v)
{
    return v >= 0 && v <= kMaxPairNumber && v == std::floor(v);
}
} // namespace

// Nearest rank: the result is a value that occurs, never an average of two. For p 95 and 10 values
// the rank is ceil(9.5) = 10, the largest. The clamp turns rank 0 (p 0) into 1, so that the index
// does not wrap. values is a copy, so sorting leaves the caller's order alone.
std::optional<double> Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return std::nullopt;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p / kPercent * values.size()));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

PairSummary Summarize(const PairTrace& pair, TraceSide sideChoice, std::optional<double> firstOpen)
{
    PairSummary s;
    // Pair 3 is "3" in the first run and "2:3" in the second, which keeps labels distinct after
    // pair numbers repeat.
    s.label = pair.run == 1 ? std::to_string(pair.pair)
                            : std::to_string(pair.run) + ":" + std::to_string(pair.pair);
    s.algo = pair.bOpened ? pair.algo : "?";
    s.mode = pair.bOpened ? pair.mode : "?";
    // A close record wins; without one, "no close" means that a later run began and "running" that
    // the trace has not ended the pair.
    s.state = pair.bClosed ? pair.reason : pair.bSuperseded ? "no close" : "running";
    // A pair without a close lasts until the later of its two sides' last samples. The rates below
    // are averages over this time.
    s.durationS = pair.bClosed ? pair.durationS : std::max(pair.dest.lastT, pair.client.lastT);
    s.destMbps = Mbps(pair.dest.bytesAcked, s.durationS);
    s.clientMbps = Mbps(pair.client.bytesAcked, s.durationS);
    s.destBytes = pair.dest.bytesAcked;
    if (firstOpen && pair.openTime)
        s.startS = *pair.openTime - *firstOpen;

    // The chosen side supplies the round-trip times, retransmissions and relay limit; the rates
    // and bytes above do not depend on the choice.
    const SideTrace& side = sideChoice == TraceSide::Dest ? pair.dest : pair.client;
    if (!side.srttUs.empty())
    {
        s.srttMeanMs = std::accumulate(side.srttUs.begin(), side.srttUs.end(), 0.0) /
                       static_cast<double>(side.srttUs.size()) / kUsPerMs;
        s.srttP95Ms = *Percentile(side.srttUs, kSrttPercentile) / kUsPerMs;
    }
    s.retrans = side.retrans;
    // The part of the busy time spent limited by the send buffer: 250,000 of 1,000,000 us give 25
    // %. A busy time of 0 leaves the value absent instead of dividing by it.
    if (side.busyUs && side.sndbufLimitedUs && *side.busyUs > 0)
        s.relayLimitedPercent = *side.sndbufLimitedUs / *side.busyUs * kPercent;
    return s;
}

// Needs the complete list, as each share is of the sum: 300 and 100 bytes give 75 and 25 %. A row
// without a byte count adds 0 and gets no share, and a total of 0 leaves all shares absent.
void SetShares(std::vector<PairSummary>& rows)
{
    double total = 0;
    for (const auto& r : rows)
        total += r.destBytes.value_or(0);
    for (auto& r : rows)
        r.sharePercent = total > 0 && r.destBytes ? std::optional(*r.destBytes / total * kPercent)
                                                  : std::nullopt;
}

namespace
{
// Heading and rows share this format, which keeps the columns in line. Each column is a string, so
// that "-" fits where a number is missing; a new column needs an argument in both functions below.
constexpr const char* kHeaderFormat =
    "%-6s %-10s %-7s %-15s %9s %11s %13s %8s %11s %8s %11s %9s %7s";
} // namespace

std::string SummaryHeader()
{
    char line[256];
    std::snprintf(line, sizeof line, kHeaderFormat, "pair", "algo", "mode", "state", "dur_s",
                  "dest_Mbit/s", "client_Mbit/s", "srtt_ms", "srtt_p95_ms", "retrans",
                  "relay_lim_%", "start_s", "share_%");
    return line;
}

std::string SummaryRow(const PairSummary& s)
{
    // The strings made by Cell live until the end of the snprintf statement, so their c_str()
    // pointers hold for the call. snprintf cuts a longer row off at the buffer's end.
    char line[512];
    std::snprintf(line, sizeof line, kHeaderFormat, s.label.c_str(), s.algo.c_str(), s.mode.c_str(),
                  s.state.c_str(), Cell(s.durationS, "%.3f").c_str(),
                  Cell(s.destMbps, "%.2f").c_str(), Cell(s.clientMbps, "%.2f").c_str(),
                  Cell(s.srttMeanMs, "%.3f").c_str(), Cell(s.srttP95Ms, "%.3f").c_str(),
                  Cell(s.retrans, "%.0f").c_str(), Cell(s.relayLimitedPercent, "%.1f").c_str(),
                  Cell(s.startS, "%.3f").c_str(), Cell(s.sharePercent, "%.1f").c_str());
    return line;
}

// Counts the bad line but keeps the number and reason of the first one alone. The caller has
// already raised m_nLines, so numbers start at 1. The result carries neither pair nor record.
TraceModel::Fed TraceModel::Bad(std::string reason)
{
    if (m_nBadLines++ == 0)
    {
        m_nFirstBadLine = m_nLines;
        m_FirstBadReason = std::move(reason);
    }
    return Fed{Kind::Bad, nullptr, std::nullopt, {}};
}

// Returns the pair of the current run, adding it when new. The index stores a position in m_Pairs:
// the size taken before the append is the place the new entry gets.
PairTrace& TraceModel::Find(long pair)
{
    auto [it, bInserted] = m_Index.try_emplace({m_nRun, pair}, m_Pairs.size());
    if (bInserted)
    {
        PairTrace& p = m_Pairs.emplace_back();
        p.run = m_nRun;
        p.pair = pair;
    }
    return m_Pairs[it->second];
}

// The text of such a line is not passed on, but it is counted, so that the numbers of later lines
// stay right.
TraceModel::Fed TraceModel::FeedOverlong()
{
    ++m_nLines;
    return Bad("longer than " + std::to_string(kMaxLineBytes / 1024) + " KiB");
}

// Checks come before changes: a line that is refused has not created or altered a pair. Blank
// lines are counted but are not bad. An event of an unknown name still needs a valid pair number
// and then comes back as Other.
TraceModel::Fed TraceModel::Feed(std::string_view line)
{
    ++m_nLines;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos)
        return Fed{};
    std::string error;
    auto record = flatjson::Object::Parse(line, &error);
    if (!record)
        return Bad(error);
    const std::string* event = record->String("event");
    const auto pairNumber = record->Number("pair");
    if (!event)
        return Bad("no event");
    if (!pairNumber || !IsPairNumber(*pairNumber))
        return Bad("no pair number");
    const long id = static_cast<long>(*pairNumber);

    Fed fed;
    if (*event == "open")
    {
        // Pair numbers count from 1 again when the server restarts on the same file.
        if (!m_OpenedInRun.insert(id).second)
        {
            // If pairs 1, 2 and 3 were opened and 1 opens again, those of the three without a
            // close are marked and handed to the caller as ended. This must happen before m_nRun
            // goes up, as the loop picks the pairs of the old run.
            for (auto& p : m_Pairs)
                if (p.run == m_nRun && !p.bClosed)
                {
                    p.bSuperseded = true;
                    fed.ended.push_back(&p);
                }
            ++m_nRun;
            // The new set starts with this pair, whose open record is the one being read; a
            // further open of it then starts yet another run.
            m_OpenedInRun = {id};
        }
        PairTrace& p = Find(id);
        p.bOpened = true;
        p.openTime = record->Number("time");
        // Set once and kept across runs: it is the zero point of start_s and clock_s for the whole
        // trace.
        if (p.openTime && !m_FirstOpenTime)
            m_FirstOpenTime = p.openTime;
        const std::string* algo = record->String("algo");
        const std::string* mode = record->String("mode");
        p.algo = algo ? *algo : "?";
        p.mode = mode ? *mode : "?";
        fed.kind = Kind::Open;
        fed.pair = &p;
    }
    else if (*event == "sample")
    {
        const std::string* sideName = record->String("side");
        if (!sideName || (*sideName != "dest" && *sideName != "client"))
            return Bad("a sample without side dest or client");
        // A sample may come before its pair's open record, or without one. Find then creates the
        // pair, and bOpened stays false, which the summary shows as "?".
        PairTrace& p = Find(id);
        SideTrace& side = *sideName == "dest" ? p.dest : p.client;
        ++side.samples;
        if (auto t = record->Number("t"))
            side.lastT = *t;
        if (auto srtt = record->Number("srtt_us"))
            side.srttUs.push_back(*srtt);
        UpdateSide(side, *record);
        fed.kind = Kind::Sample;
        fed.pair = &p;
    }
    else if (*event == "close")
    {
        PairTrace& p = Find(id);
        p.bClosed = true;
        const std::string* reason = record->String("reason");
        p.reason = reason ? *reason : "closed";
        const auto duration = record->Number("duration_s");
        // Without a duration in the record, the later of the two sides' last sample times stands
        // in.
        p.durationS = duration ? *duration : std::max(p.dest.lastT, p.client.lastT);
        // The close record repeats the dest side's last sample.
        UpdateSide(p.dest, *record);
        fed.kind = Kind::Close;
        fed.pair = &p;
        // Tells a following RunTable that the pair's row can go out now.
        fed.ended.push_back(&p);
    }
    else
        fed.kind = Kind::Other;
    // The record is moved last, because event and the other string pointers above point into it.
    // The CSV output takes the fields of a sample from here.
    fed.record = std::move(record);
    return fed;
}

// The order here is the order of the CSV columns. The header names these fields even if no sample
// has them; their cells then stay empty.
const std::vector<std::string>& StandardSampleFields()
{
    static const std::vector<std::string> fields = {"side",
                                                    "time",
                                                    "t",
                                                    "bytes_sent",
                                                    "bytes_acked",
                                                    "bytes_received",
                                                    "cwnd",
                                                    "ssthresh",
                                                    "mss",
                                                    "srtt_us",
                                                    "rttvar_us",
                                                    "min_rtt_us",
                                                    "pacing_rate_bps",
                                                    "delivery_rate_bps",
                                                    "retrans",
                                                    "lost",
                                                    "in_flight",
                                                    "ca_state",
                                                    "busy_us",
                                                    "rwnd_limited_us",
                                                    "sndbuf_limited_us",
                                                    "notsent_bytes",
                                                    "snd_wnd",
                                                    "delivered",
                                                    "app_limited",
                                                    "relay_queued"};
    return fields;
}

// Put into the header in advance only when following. Otherwise the scan in RunTrace finds those
// that the file really has.
const std::vector<std::string>& AlgorithmSampleFields()
{
    static const std::vector<std::string> fields = {
        "bbr_bw_bps",      "bbr_min_rtt_us", "bbr_pacing_gain",  "bbr_cwnd_gain", "vegas_enabled",
        "vegas_rtt_count", "vegas_rtt_us",   "vegas_min_rtt_us", "dctcp_enabled", "dctcp_ce_state",
        "dctcp_alpha",     "dctcp_ab_ecn",   "dctcp_ab_tot"};
    return fields;
}

// New names go to the end in the order they are met, so columns already listed keep their places.
// "event" is the same for all samples, and "pair" has a fixed column of its own.
void AddSampleColumns(std::vector<std::string>& columns, const flatjson::Object& sample)
{
    for (const auto& [key, value] : sample.Fields())
        if (key != "event" && key != "pair" &&
            std::find(columns.begin(), columns.end(), key) == columns.end())
            columns.push_back(key);
}

// Three fixed columns stand before the fields and two after them; Row must write its cells in the
// same order.
std::string SampleCsv::Header() const
{
    std::string line = "run,pair,algo";
    for (const auto& c : m_Columns)
    {
        line += ',';
        line += CsvCell(c);
    }
    return line + ",clock_s,rate_Mbit/s";
}

// Call it in file order, once per sample: the rate compares a sample with the one before it of the
// same run, pair and side, which m_Previous remembers.
std::string SampleCsv::Row(const PairTrace& pair, const flatjson::Object& sample,
                           std::optional<double> firstOpen)
{
    std::string line = std::to_string(pair.run) + "," + std::to_string(pair.pair) + "," +
                       CsvCell(pair.bOpened ? pair.algo : "");
    for (const auto& c : m_Columns)
    {
        // The comma goes out before the lookup, so a field the sample lacks leaves an empty cell
        // and later cells do not shift.
        line += ',';
        if (const flatjson::Value* v = sample.Find(c))
            line += CsvValue(*v);
    }
    // The header is already fixed, so a field it does not name cannot get a cell. Its name is kept
    // once for the message at the end of RunCsv.
    for (const auto& [key, value] : sample.Fields())
        if (key != "event" && key != "pair" &&
            std::find(m_Columns.begin(), m_Columns.end(), key) == m_Columns.end() &&
            std::find(m_Unlisted.begin(), m_Unlisted.end(), key) == m_Unlisted.end())
            m_Unlisted.push_back(key);

    const auto time = sample.Number("time");
    // Seconds since the first open of the trace: a time of 105.25 with the first open at 100 gives
    // 5.250000.
    line += ',' + (firstOpen && time ? Cell(*time - *firstOpen, "%.6f") : std::string());
    const auto t = sample.Number("t");
    const auto acked = sample.Number("bytes_acked");
    const std::string* side = sample.String("side");
    line += ',';
    if (t && acked && side)
    {
        // The first sample of a side counts from the open: t 0, nothing acknowledged.
        auto& previous = m_Previous[{pair.run, pair.pair, *side}];
        // From 1,000,000 bytes at t 1 to 3,000,000 at t 2 the rate is 16.000 Mbit/s. If t did not
        // advance, the cell stays empty.
        if (*t > previous.first)
            line += Cell(Mbps(*acked - previous.second, *t - previous.first), "%.3f");
        // Stored even when no rate was written, so the next rate starts from this sample.
        previous = {*t, *acked};
    }
    return line;
}

namespace
{
struct TraceOptions
{
    std::string path;
    bool bCsv = false;
    bool bFollow = false;
    TraceSide side = TraceSide::Dest;
};

// Reads a file line by line; in follow mode waits at its end for more.
class LineSource
{
public:
    ~LineSource()
    {
        if (m_nFd >= 0)
            close(m_nFd);
    }
    // Opening a directory for reading succeeds, so it is told apart here and not by a failing read
    // later. The descriptor stays with the object on that path too, and the destructor closes it.
    bool Open(const std::string& path, std::string& error)
    {
        m_nFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_nFd < 0)
        {
            error = std::strerror(errno);
            return false;
        }
        struct stat st
        {
        };
        if (fstat(m_nFd, &st) == 0 && S_ISDIR(st.st_mode))
        {
            error = "a directory";
            return false;
        }
        return true;
    }

    // Calls onLine for every complete line (nothing for one too long to be a record) until the end
    // of the file (or a stop request); with bFollow, keeps waiting for more until a stop request.
    // The last line of a file that does not end in a newline counts when not following (a writer
    // may be in the middle of it).
    template <typename OnLine> bool ForEachLine(bool bFollow, OnLine onLine)
    {
        std::vector<char> chunk(kReadChunk);
        while (!g_bStop)
        {
            const ssize_t n = read(m_nFd, chunk.data(), chunk.size());
            // Goes back through the loop condition, so a stop request that broke the read is
            // noticed at once.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
            {
                m_Error = std::strerror(errno);
                return false;
            }
            // Lets a pending stop request in (the stop signals are held outside waits).
            PollForStop(nullptr, 0, 0);
            if (n > 0)
            {
                // Counts the bytes taken from the file, for CheckTruncated to compare with its
                // size.
                m_nOffset += static_cast<std::size_t>(n);
                Split(chunk.data(), static_cast<std::size_t>(n), onLine);
                continue;
            }
            if (!bFollow)
            {
                // When skipping, the overlong line was reported as soon as it passed the limit, so
                // its tail must not count as another line.
                if (!m_Pending.empty() && !m_bSkipping)
                    onLine(std::optional<std::string_view>(m_Pending));
                return true;
            }
            CheckTruncated();
            // Sleeps until the next look at the file; a stop signal cuts the sleep short, and the
            // loop condition then ends the reading.
            PollForStop(nullptr, 0, kFollowPollMs);
        }
        // A stop is not an error: m_Error stays empty and the caller goes on to its report.
        return true;
    }
    const std::string& Error() const { return m_Error; }

private:
    // A line may be spread over several chunks; m_Pending carries the unfinished part. The chunks
    // "ab\ncd" and "e\n" give the lines "ab" and "cde".
    template <typename OnLine> void Split(const char* data, std::size_t size, OnLine& onLine)
    {
        while (size > 0)
        {
            const auto* newline = static_cast<const char*>(std::memchr(data, '\n', size));
            const std::size_t take = newline ? static_cast<std::size_t>(newline - data) : size;
            if (!m_bSkipping)
                m_Pending.append(data, take);
            // Tested before the newline, so a line without an end cannot grow without bound:
            // m_Pending holds at most the limit plus one chunk. While skipping, nothing is
            // appended, and this test stays false.
            if (m_Pending.size() > kMaxLineBytes)
            {
                // Too long for a record: one bad line, the rest of it skipped.
                onLine(std::optional<std::string_view>());
                m_Pending.clear();
                m_bSkipping = true;
            }
            if (!newline)
                return;
            // The view points into m_Pending, which is cleared next, so onLine must not keep it.
            if (!m_bSkipping)
                onLine(std::optional<std::string_view>(m_Pending));
            m_Pending.clear();
            m_bSkipping = false;
            data += take + 1;
            size -= take + 1;
        }
    }

    // A file cut shorter than what was read (a new trace over the old one) is read again.
    void CheckTruncated()
    {
        struct stat st
        {
        };
        // Only a size below what was read counts as a cut. If fstat fails, the reading goes on
        // where it was.
        if (fstat(m_nFd, &st) != 0 || static_cast<std::size_t>(st.st_size) >= m_nOffset)
            return;
        std::fprintf(stderr, "ccctl: trace: the file was truncated; reading it from its start\n");
        lseek(m_nFd, 0, SEEK_SET);
        // The offset, the unfinished line and the skipping state belong to the old content; a kept
        // half line would be glued to the first new one. The model is not reset: a pair number
        // opened again starts a new run in Feed.
        m_nOffset = 0;
        m_Pending.clear();
        m_bSkipping = false;
    }

    int m_nFd = -1;
    std::size_t m_nOffset = 0;
    std::string m_Pending;
    bool m_bSkipping = false;
    std::string m_Error;
};

int Usage(const std::string& message, const char* help)
{
    std::fprintf(stderr, "ccctl: trace: %s\n%s", message.c_str(), help);
    return kExitUsage;
}

int CannotOpen(const std::string& path, const std::string& error)
{
    std::fprintf(stderr, "ccctl: trace: cannot open %s: %s\n", path.c_str(), error.c_str());
    return kExitUsage;
}

// Options and the path may come in any order, and the last --side wins. A --side with nothing
// after it ends up as an unknown argument, while a lone "-" is taken as a path.
bool ParseOptions(const std::vector<std::string>& args, TraceOptions& options, std::string& error)
{
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& a = args[i];
        if (a == "--csv")
            options.bCsv = true;
        else if (a == "--follow" || a == "-f")
            options.bFollow = true;
        else if (a == "--side" && i + 1 < args.size())
        {
            const std::string& side = args[++i];
            if (side != "dest" && side != "client")
            {
                error = "bad --side " + side + " (want dest or client)";
                return false;
            }
            options.side = side == "dest" ? TraceSide::Dest : TraceSide::Client;
        }
        else if (a.size() > 1 && a[0] == '-')
        {
            error = "unknown argument " + a;
            return false;
        }
        else if (options.path.empty())
            options.path = a;
        else
        {
            error = "one trace file only";
            return false;
        }
    }
    if (options.path.empty())
    {
        error = "a trace file is needed";
        return false;
    }
    return true;
}

// Standard output, which stops taking lines once a write failed (a closed pipe, a full disk).
class Output
{
public:
    // The first error is kept, with errno read right after the failing call. Output is buffered,
    // so a failure may show only in a later call or in Flush.
    void Line(const std::string& line)
    {
        if (m_nError == 0 &&
            (std::fputs(line.c_str(), stdout) < 0 || std::fputc('\n', stdout) == EOF))
            m_nError = errno;
    }
    void Flush()
    {
        if (m_nError == 0 && std::fflush(stdout) != 0)
            m_nError = errno;
    }
    bool Broken() const { return m_nError != 0; }
    int Error() const { return m_nError; }

private:
    int m_nError = 0;
};

// The end of a run: the report of bad lines, and of a broken output.
int Finish(const TraceModel& model, const TraceOptions& options, const LineSource& source,
           Output& out)
{
    // The rows first, so that the report follows them where both go to one file.
    out.Flush();
    // The flush above also matters for the exit code: it brings out write errors still hidden in
    // the buffer. Bad lines are reported but do not change the code.
    if (model.BadLines() == 1)
        std::fprintf(stderr,
                     "ccctl: trace: 1 line of %s does not parse as a trace record (line %zu: %s)\n",
                     options.path.c_str(), model.FirstBadLine(), model.FirstBadReason().c_str());
    else if (model.BadLines() > 1)
        std::fprintf(stderr,
                     "ccctl: trace: %zu lines of %s do not parse as trace records (first: line "
                     "%zu: %s)\n",
                     model.BadLines(), options.path.c_str(), model.FirstBadLine(),
                     model.FirstBadReason().c_str());
    if (!source.Error().empty())
        std::fprintf(stderr, "ccctl: trace: reading %s: %s\n", options.path.c_str(),
                     source.Error().c_str());
    // A reader that went away early (| head) is no failure.
    if (!out.Broken() || out.Error() == EPIPE)
        return kExitOk;
    std::fprintf(stderr, "ccctl: trace: cannot write the output: %s\n", std::strerror(out.Error()));
    return kExitUsage;
}

// Where a pair is in the model's list.
std::size_t Index(const TraceModel& model, const PairTrace* pair)
{
    // Compares addresses, so pair must point into the model's own list, as the pointers in
    // fed.ended do. The position is also that of the pair's row in a list of summaries built in
    // model order.
    const auto& pairs = model.Pairs();
    for (std::size_t i = 0; i < pairs.size(); ++i)
        if (&pairs[i] == pair)
            return i;
    return 0;
}

int RunTable(const TraceOptions& options, LineSource& source)
{
    TraceModel model;
    Output out;
    out.Line(SummaryHeader());
    out.Flush();
    source.ForEachLine(options.bFollow,
                       [&](std::optional<std::string_view> line)
                       {
                           // No text means that the line was too long to be passed on.
                           const auto fed = line ? model.Feed(*line) : model.FeedOverlong();
                           if (!options.bFollow || fed.ended.empty())
                               return;
                           // Following, a share is of the pairs seen so far.
                           std::vector<PairSummary> all;
                           // Every pair is summarized again for each ended one, since a share
                           // needs the bytes of all of them, running pairs included.
                           for (const auto& p : model.Pairs())
                               all.push_back(Summarize(p, options.side, model.FirstOpenTime()));
                           SetShares(all);
                           for (const PairTrace* p : fed.ended)
                               out.Line(SummaryRow(all[Index(model, p)]));
                           out.Flush();
                       });
    // Following, the rows of ended pairs are out; the pairs still running come last.
    std::vector<PairSummary> rows;
    for (const auto& p : model.Pairs())
        rows.push_back(Summarize(p, options.side, model.FirstOpenTime()));
    SetShares(rows);
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        const PairTrace& p = model.Pairs()[i];
        // When following, closed and superseded pairs got their rows as they ended, and printing
        // them here would repeat them. When not following, no row has been printed yet.
        if (!options.bFollow || (!p.bClosed && !p.bSuperseded))
            out.Line(SummaryRow(rows[i]));
    }
    return Finish(model, options, source, out);
}

// columns must be complete before the call, as the header goes out before the first line is read.
int RunCsv(const TraceOptions& options, LineSource& source, std::vector<std::string> columns)
{
    TraceModel model;
    SampleCsv csv(std::move(columns));
    Output out;
    out.Line(csv.Header());
    out.Flush();
    source.ForEachLine(options.bFollow,
                       [&](std::optional<std::string_view> line)
                       {
                           const auto fed = line ? model.Feed(*line) : model.FeedOverlong();
                           // Other records are fed all the same: open records supply the run, the
                           // algorithm and the first open time that later rows use. A Sample
                           // result has both pair and record set, so the dereferences below hold.
                           if (fed.kind != TraceModel::Kind::Sample)
                               return;
                           out.Line(csv.Row(*fed.pair, *fed.record, model.FirstOpenTime()));
                           // A reader of a followed trace sees each row at once; otherwise the
                           // buffer is left to fill, which saves writes.
                           if (options.bFollow)
                               out.Flush();
                       });
    // Puts the rows out ahead of the message below where both streams go to one place.
    out.Flush();
    if (!csv.Unlisted().empty())
    {
        std::string names;
        for (const auto& n : csv.Unlisted())
            names += (names.empty() ? "" : ", ") + n;
        std::fprintf(stderr,
                     "ccctl: trace: fields that came after the CSV header was written "
                     "are left out: %s\n",
                     names.c_str());
    }
    return Finish(model, options, source, out);
}
} // namespace

// The table needs one pass over the file. CSV needs two: one to collect the column names, then one
// to write the rows under them.
int RunTrace(const std::vector<std::string>& args, const char* help)
{
    TraceOptions options;
    std::string error;
    if (!ParseOptions(args, options, error))
        return Usage(error, help);

    // Opened before anything is printed, so a wrong path gives an error message and no header.
    LineSource source;
    if (!source.Open(options.path, error))
        return CannotOpen(options.path, error);
    if (!options.bCsv)
        return RunTable(options, source);

    // The CSV header names every sample field the file has so far; a file that is followed may
    // get pairs of any algorithm later, so it names every algorithm's fields too.
    std::vector<std::string> columns = StandardSampleFields();
    if (options.bFollow)
        columns.insert(columns.end(), AlgorithmSampleFields().begin(),
                       AlgorithmSampleFields().end());
    {
        // A source of its own, so that source is still at the start of the file when RunCsv reads
        // it.
        LineSource scan;
        if (!scan.Open(options.path, error))
            return CannotOpen(options.path, error);
        // Never follows, even with --follow: it must end at the file's present end for the header
        // to be written.
        scan.ForEachLine(false,
                         [&](std::optional<std::string_view> line)
                         {
                             // A cheap text search spares most other records the parsing. It can
                             // also hit a record with "sample" in another field, so the event is
                             // checked again below. Lines that do not parse are passed over here;
                             // Feed reports them in the second pass.
                             if (!line || line->find("\"sample\"") == std::string_view::npos)
                                 return;
                             auto record = flatjson::Object::Parse(*line);
                             const std::string* event = record ? record->String("event") : nullptr;
                             if (event && *event == "sample")
                                 AddSampleColumns(columns, *record);
                         });
    }
    return RunCsv(options, source, std::move(columns));
}
} // namespace ccctl
