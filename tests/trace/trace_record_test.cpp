/*
 * Pins the exact text of the trace's JSON lines, from single strings, times and gains up to whole
 * open, sample and close records. The value tests go through one helper that calls an append
 * function on a string already in use. The record tests share one set of numbered values and the
 * text expected for it, so a field that is renamed, moved or swapped with another changes the
 * comparison. Records are compared with their line end, as each must be one complete line.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "trace/TraceRecord.h"

namespace
{
// Runs an append function on a string that already holds a character and returns what came after
// it. A function that assigned to the string instead would lose the first character of its text
// here and fail the comparison.
template <class Append, class Value> std::string Appended(Append append, Value value)
{
    std::string out = "x";
    append(out, value);
    return out.substr(1);
}

TEST(TraceRecordJson, EscapesWhatAJsonStringCannotHoldAsIs)
{
    // Some literals are split in two because a hex escape takes in every hex digit that follows:
    // "\xFF" directly before a b would be read as one longer escape.
    const struct
    {
        // A std::string with an explicit length can hold the NUL byte of one case, where a C
        // string would end.
        std::string text;
        std::string json;
    } cases[] = {
        {"cubic", R"("cubic")"},
        {"", R"("")"},
        {"a\"b\\c/", R"("a\"b\\c/")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
        // Valid UTF-8 stays as it is, from two bytes to four.
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        // Bytes that are no UTF-8 become U+FFFD, one for each byte.
        {"a\xFF"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"\xC3", "\"\xEF\xBF\xBD\""},                                                 // cut short
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                                 // overlong
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},                 // a surrogate
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}, // > U+10FFFF
    };
    for (const auto& c : cases)
        EXPECT_EQ(Appended(AppendJsonString, c.text), c.json) << c.json;
}

// The sign cannot come from the whole seconds: -1 has 0 of them and must still give -0.000001. The
// smallest int64 has no positive counterpart in its type, so simply negating it would overflow.
TEST(TraceRecordJson, WritesTimesAsSecondsWithSixDecimals)
{
    const struct
    {
        std::int64_t micros;
        const char* text;
    } cases[] = {
        {0, "0.000000"},
        {1, "0.000001"},
        {999999, "0.999999"},
        {1000000, "1.000000"},
        {1765934000123456, "1765934000.123456"},
        {-1, "-0.000001"},
        {-2500000, "-2.500000"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854.775808"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Appended(AppendMicrosAsSeconds, c.micros), c.text) << c.micros;
}

TEST(TraceRecordJson, WritesGainsAsExactRatios)
{
    const struct
    {
        std::uint64_t gain256;
        const char* text;
    } cases[] = {
        {0, "0.0"},    {256, "1.0"},        {512, "2.0"},      {320, "1.25"},
        {192, "0.75"}, {739, "2.88671875"}, {1, "0.00390625"}, {255, "0.99609375"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Appended(AppendGain, c.gain256), c.text) << c.gain256;
}

// Gives field i the value 10 + i, so two swapped fields cannot pass for each other. kValues holds
// the matching text, and the two must change together.
TraceValues NumberedValues()
{
    TraceValues values;
    for (std::size_t i = 0; i < kTcpInfoFieldCount; ++i)
        values.tcp.values[i] = 10 + i;
    // Replaces the 20 this field got from the loop. The largest uint64 shows a value that passes
    // through a signed type or a double.
    values.tcp[TcpInfoField::DeliveryRateBps] = std::numeric_limits<std::uint64_t>::max();
    // In the order bandwidth, smallest RTT, pacing gain, window gain; the last entry appears in no
    // expected record.
    values.cc.values = {80000000, 9, 739, 512, 0};
    values.nRelayQueued = 65536;
    return values;
}

// Starts at 10 for the first TcpInfoField and follows the order of the enum. It has no brace or
// comma at its end, because a sample may close there while BBR fields or a close reason may
// follow.
const std::string kValues =
    R"("bytes_sent":10,"bytes_acked":11,"bytes_received":12,"cwnd":13,)"
    R"("ssthresh":14,"mss":15,"srtt_us":16,"rttvar_us":17,)"
    R"("min_rtt_us":18,"pacing_rate_bps":19,)"
    R"("delivery_rate_bps":18446744073709551615,"retrans":21,"lost":22,)"
    R"("in_flight":23,"ca_state":24,"busy_us":25,"rwnd_limited_us":26,)"
    R"("sndbuf_limited_us":27,"notsent_bytes":28,"snd_wnd":29,"delivered":30,)"
    R"("app_limited":31,"relay_queued":65536)";

// The same values are written for both families: the BBR fields appear because the family asks for
// them, not because the values are there.
TEST(TraceRecord, ASampleHasEveryFieldInTheAgreedOrder)
{
    std::string out;
    AppendSampleRecord(out, 3, TraceSide::Client, 1765934000123456, 100123, NumberedValues(),
                       CcFamily::None);
    EXPECT_EQ(out, R"({"event":"sample","pair":3,"side":"client","time":1765934000.123456,)"
                   R"("t":0.100123,)" +
                       kValues + "}\n");

    // The append functions add to what is there, so the string must be emptied before the next
    // record.
    out.clear();
    AppendSampleRecord(out, 3, TraceSide::Dest, 0, 0, NumberedValues(), CcFamily::Bbr);
    EXPECT_EQ(out, R"({"event":"sample","pair":3,"side":"dest","time":0.000000,"t":0.000000,)" +
                       kValues +
                       R"(,"bbr_bw_bps":80000000,"bbr_min_rtt_us":9,"bbr_pacing_gain":2.88671875,)"
                       R"("bbr_cwnd_gain":2.0})"
                       "\n");
}

// One TraceOpen is changed step by step, so each later record keeps the settings made before it.
TEST(TraceRecord, AnOpenRecordNamesWhatTheKernelLacks)
{
    TraceOpen open;
    open.nPair = 1;
    open.nTimeUs = 1765934000123456;
    open.algorithm = "bbr";
    open.bAcceptRedirect = true;
    // Addresses are in host byte order: 0x7F000001 gives 127.0.0.1.
    open.nClientIp = 0x7F000001;
    open.nClientPort = 51234;
    open.nDestIp = 0x0A000002;
    open.nDestPort = 5001;
    open.nListenPort = 20001;
    open.nIntervalMs = 100;
    std::string out;
    AppendOpenRecord(out, open);
    // Stops before the list, the one part in which the first two records differ.
    const std::string head =
        R"({"event":"open","pair":1,"time":1765934000.123456,"algo":"bbr","mode":"accept",)"
        R"("client":"127.0.0.1:51234","dest":"10.0.0.2:5001","listen_port":20001,)"
        R"("interval_ms":100,"kernel_lacks":)";
    EXPECT_EQ(out, head + "[]}\n");

    // The TCP names come from the mask, and the congestion control flag adds the four BBR names
    // after them.
    open.nMissingTcp = FieldBit(TcpInfoField::BytesSent) | FieldBit(TcpInfoField::BusyUs);
    open.bMissingCc = true;
    out.clear();
    AppendOpenRecord(out, open);
    EXPECT_EQ(out, head + R"(["bytes_sent","busy_us","bbr_bw_bps","bbr_min_rtt_us",)"
                          R"("bbr_pacing_gain","bbr_cwnd_gain"]})"
                          "\n");

    // bMissingCc is still true here, yet the list must be empty: this algorithm is not BBR and has
    // no such fields to lack.
    open.algorithm = "x\"y";
    open.bAcceptRedirect = false;
    open.nMissingTcp = 0;
    out.clear();
    AppendOpenRecord(out, open);
    EXPECT_NE(out.find(R"("algo":"x\"y","mode":"connect")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("kernel_lacks":[]})"), std::string::npos) << out;
}

// The record is built in two steps, so that the count of drops can be added after the rest is
// finished.
TEST(TraceRecord, ACloseRecordEndsWithItsReasonAndDrops)
{
    const struct
    {
        PairEnd end;
        const char* reason;
        // The destination's time comes first. A default value means not delivered on either side
        // and is written as a plain -1, which differs from a real time of 0.000000.
        DeliveredTimes delivered;
        const char* deliveredText;
    } cases[] = {
        {PairEnd::ClientClosed,
         "client_closed",
         {2051000, 0},
         R"("dest_delivered_s":2.051000,"client_delivered_s":0.000000,)"},
        {PairEnd::DestClosed,
         "dest_closed",
         {kNotDelivered, 1},
         R"("dest_delivered_s":-1,"client_delivered_s":0.000001,)"},
        {PairEnd::ClientError,
         "client_error",
         {},
         R"("dest_delivered_s":-1,"client_delivered_s":-1,)"},
        {PairEnd::DestError, "dest_error", {}, R"("dest_delivered_s":-1,"client_delivered_s":-1,)"},
        {PairEnd::ListenerClosed,
         "listener_closed",
         {},
         R"("dest_delivered_s":-1,"client_delivered_s":-1,)"},
        {PairEnd::ServerExit,
         "server_exit",
         {},
         R"("dest_delivered_s":-1,"client_delivered_s":-1,)"},
    };
    for (const auto& c : cases)
    {
        std::string out;
        // The byte count of 5000000000 does not fit in 32 bits, so a narrower type on the way
        // would show.
        AppendCloseHead(out, 2, 1765934002174690, 5000000000, 7, 2051234, NumberedValues(),
                        CcFamily::None, c.end, c.delivered);
        AppendCloseTail(out, 4);
        EXPECT_EQ(out, R"({"event":"close","pair":2,"time":1765934002.174690,"up":5000000000,)"
                       R"("down":7,"duration_s":2.051234,)" +
                           std::string(c.deliveredText) + kValues + R"(,"reason":")" + c.reason +
                           R"(","dropped":4})" + "\n");
    }
}
} // namespace
