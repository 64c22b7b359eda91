/*
 * Formats the trace's open, sample and close records as single lines of JSON. Each record function
 * appends to the caller's string without clearing it, starting with AppendStart and adding its
 * fields in a fixed order. Samples and closes share AppendValues, so a socket's values look the
 * same in both. An open or a sample is complete after one call, while a close needs
 * AppendCloseHead followed by AppendCloseTail. No state is kept here, and numbers are written
 * digit by digit, independent of the locale.
 */
#include "trace/TraceRecord.h"

#include "base/AddressText.h"
#include "base/Utf8.h"

#include <charconv>
#include <cstdlib>

namespace
{
constexpr std::int64_t kMicrosPerSecond = 1000000;
// Has to match kMicrosPerSecond: the remainder of a division by 10^6 has at most 6 digits.
constexpr int kMicroDigits = 6;
// 1/256 has 8 decimals: the fraction times 10^8 / 256 is a whole number.
constexpr std::uint64_t kGainDecimalScale = 100000000 / kBbrGainUnit;
constexpr int kGainDigits = 8;
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

void AppendUnsigned(std::string& out, std::uint64_t nValue)
{
    // The largest 64-bit value has 20 digits, so to_chars always has room and its error code needs
    // no check.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, nValue);
    out.append(digits, result.ptr);
}

// Appends nValue with exactly nDigits digits, leading zeros included.
void AppendPadded(std::string& out, std::uint64_t nValue, int nDigits)
{
    // Writes the zeros first, then overwrites them from the right: 42 with 6 digits gives 000042.
    // nValue must fit in nDigits, since its higher digits would be dropped.
    const std::size_t nStart = out.size();
    out.append(static_cast<std::size_t>(nDigits), '0');
    for (std::size_t i = out.size(); i > nStart && nValue > 0; nValue /= 10)
        out[--i] = static_cast<char>('0' + nValue % 10);
}

// ,"key":
void AppendKey(std::string& out, std::string_view key)
{
    // Begins with the comma, so a key can only follow an earlier field; AppendStart writes the one
    // that opens the object. The key is not escaped and must be plain text.
    out += ",\"";
    out += key;
    out += "\":";
}

void AppendField(std::string& out, std::string_view key, std::uint64_t nValue)
{
    AppendKey(out, key);
    AppendUnsigned(out, nValue);
}

void AppendTimeField(std::string& out, std::string_view key, std::int64_t nMicros)
{
    AppendKey(out, key);
    AppendMicrosAsSeconds(out, nMicros);
}

// Seconds since the open, or -1 for data never seen delivered.
void AppendDeliveredField(std::string& out, std::string_view key, std::int64_t nMicros)
{
    // Compared before formatting, so the marker is written as a bare -1 and not scaled to seconds
    // like a time.
    if (nMicros == kNotDelivered)
    {
        AppendKey(out, key);
        out += "-1";
    }
    else
        AppendTimeField(out, key, nMicros);
}

// {"event":"NAME","pair":N
void AppendStart(std::string& out, std::string_view event, std::uint64_t nPair)
{
    out += "{\"event\":\"";
    out += event;
    out += '"';
    AppendField(out, "pair", nPair);
}

// The values of one socket, from bytes_sent to the algorithm's fields.
void AppendValues(std::string& out, const TraceValues& values, CcFamily family)
{
    // The family must be the one values.cc was read for, because it alone decides which names the
    // numbers get. With None the record ends at relay_queued.
    for (std::size_t i = 0; i < kTcpInfoFieldCount; ++i)
        AppendField(out, TcpInfoFieldName(static_cast<TcpInfoField>(i)), values.tcp.values[i]);
    AppendField(out, "relay_queued", values.nRelayQueued);
    const auto fields = CcFieldsOf(family);
    for (std::size_t i = 0; i < fields.size(); ++i)
    {
        AppendKey(out, fields[i].pszName);
        if (fields[i].bGain)
            AppendGain(out, values.cc.values[i]);
        else
            AppendUnsigned(out, values.cc.values[i]);
    }
}
} // namespace

const char* PairEndName(PairEnd end) noexcept
{
    switch (end)
    {
    case PairEnd::ClientClosed:
        return "client_closed";
    case PairEnd::DestClosed:
        return "dest_closed";
    case PairEnd::ClientError:
        return "client_error";
    case PairEnd::DestError:
        return "dest_error";
    case PairEnd::ListenerClosed:
        return "listener_closed";
    case PairEnd::ServerExit:
        return "server_exit";
    }
    // Reached only by a value that is none of the enumerators.
    return "server_exit";
}

void AppendJsonString(std::string& out, std::string_view text)
{
    out += '"';
    for (std::size_t i = 0; i < text.size();)
    {
        // Unsigned, because a plain char may be negative for bytes from 0x80 up, which would
        // defeat the comparisons and the shift below.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80)
        {
            const std::size_t nLength = Utf8SequenceLength(text.substr(i));
            if (nLength == 0)
            {
                // Only one byte is replaced and skipped, so a valid character right after a bad
                // byte is still kept.
                out += kReplacementCharacter;
                ++i;
            }
            else
            {
                out.append(text.substr(i, nLength));
                i += nLength;
            }
            continue;
        }
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += static_cast<char>(c);
        }
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7F)
        {
            out += "\\u00";
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 0xF];
        }
        else
            out += static_cast<char>(c);
        ++i;
    }
    out += '"';
}

void AppendMicrosAsSeconds(std::string& out, std::int64_t nMicros)
{
    // The sign is written on its own because the whole seconds can be 0: -1 gives -0.000001, and
    // -1500000 gives -1.500000.
    if (nMicros < 0)
        out += '-';
    // Negated as unsigned, so that the smallest value has a magnitude too.
    const std::uint64_t nMagnitude =
        nMicros < 0 ? 0 - static_cast<std::uint64_t>(nMicros) : static_cast<std::uint64_t>(nMicros);
    AppendUnsigned(out, nMagnitude / kMicrosPerSecond);
    out += '.';
    AppendPadded(out, nMagnitude % kMicrosPerSecond, kMicroDigits);
}

// Exact, without floating point. For 739 the whole part is 2 and the rest 227, times 390625 is
// 88671875, so 2.88671875 is written; 320 gives 1.25 and 256 gives 1.0.
void AppendGain(std::string& out, std::uint64_t nGain256)
{
    AppendUnsigned(out, nGain256 / kBbrGainUnit);
    out += '.';
    const std::size_t nStart = out.size();
    // The padding keeps the leading zeros of a small fraction: a rest of 1 is 390625, written as
    // 00390625.
    AppendPadded(out, (nGain256 % kBbrGainUnit) * kGainDecimalScale, kGainDigits);
    // Trailing zeros go, but one decimal stays.
    std::size_t nEnd = out.size();
    while (nEnd > nStart + 1 && out[nEnd - 1] == '0')
        --nEnd;
    out.resize(nEnd);
}

void AppendOpenRecord(std::string& out, const TraceOpen& open)
{
    AppendStart(out, "open", open.nPair);
    AppendTimeField(out, "time", open.nTimeUs);
    AppendKey(out, "algo");
    AppendJsonString(out, open.algorithm);
    AppendKey(out, "mode");
    out += open.bAcceptRedirect ? "\"accept\"" : "\"connect\"";
    AppendKey(out, "client");
    AppendJsonString(out, EndpointText(open.nClientIp, open.nClientPort));
    AppendKey(out, "dest");
    AppendJsonString(out, EndpointText(open.nDestIp, open.nDestPort));
    AppendField(out, "listen_port", open.nListenPort);
    // The interval must not be negative: the cast would turn it into a huge number.
    AppendField(out, "interval_ms", static_cast<std::uint64_t>(open.nIntervalMs));
    AppendKey(out, "kernel_lacks");
    out += '[';
    // Shared by both loops below, so the comma is also right where the algorithm's names follow
    // the TCP ones, or stand alone. A mask for bytes_sent and snd_wnd gives
    // ["bytes_sent","snd_wnd"], and nothing missing gives [].
    bool bFirst = true;
    const auto lacks = [&](std::string_view name)
    {
        if (!bFirst)
            out += ',';
        bFirst = false;
        AppendJsonString(out, name);
    };
    for (std::size_t i = 0; i < kTcpInfoFieldCount; ++i)
        if ((open.nMissingTcp & FieldBit(static_cast<TcpInfoField>(i))) != 0)
            lacks(TcpInfoFieldName(static_cast<TcpInfoField>(i)));
    // The algorithm's state is missing as a whole or not at all, so all its names are listed. An
    // algorithm without a family adds none.
    if (open.bMissingCc)
        for (const CcField& field : CcFieldsOf(CcFamilyOf(open.algorithm)))
            lacks(field.pszName);
    out += "]}\n";
}

void AppendSampleRecord(std::string& out, std::uint64_t nPair, TraceSide side, std::int64_t nTimeUs,
                        std::int64_t nSinceOpenUs, const TraceValues& values, CcFamily family)
{
    AppendStart(out, "sample", nPair);
    AppendKey(out, "side");
    out += side == TraceSide::Dest ? "\"dest\"" : "\"client\"";
    AppendTimeField(out, "time", nTimeUs);
    AppendTimeField(out, "t", nSinceOpenUs);
    AppendValues(out, values, family);
    out += "}\n";
}

// Leaves the object open after the reason, without brace or line end. Nothing but AppendCloseTail
// may be appended next, or the line is not valid JSON.
void AppendCloseHead(std::string& out, std::uint64_t nPair, std::int64_t nTimeUs, std::uint64_t nUp,
                     std::uint64_t nDown, std::int64_t nDurationUs, const TraceValues& last,
                     CcFamily family, PairEnd end, DeliveredTimes delivered)
{
    AppendStart(out, "close", nPair);
    AppendTimeField(out, "time", nTimeUs);
    AppendField(out, "up", nUp);
    AppendField(out, "down", nDown);
    AppendTimeField(out, "duration_s", nDurationUs);
    AppendDeliveredField(out, "dest_delivered_s", delivered.nDestUs);
    AppendDeliveredField(out, "client_delivered_s", delivered.nClientUs);
    AppendValues(out, last, family);
    AppendKey(out, "reason");
    out += '"';
    out += PairEndName(end);
    out += '"';
}

// Takes the dropped count apart from the rest, so it can be settled after the head has been built.
void AppendCloseTail(std::string& out, std::uint64_t nDropped)
{
    AppendField(out, "dropped", nDropped);
    out += "}\n";
}
