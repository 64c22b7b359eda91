#pragma once
#include "trace/TcpInfo.h"

#include <cstdint>
#include <string>
#include <string_view>

// The records of the flow trace: one JSON object per line, keys in a fixed order
// (docs/TRACE.md gives every field and its unit). Each function appends to out.

// What one record tells about one socket of a pair.
struct TraceValues
{
    TcpInfo tcp;
    CcInfo cc;
    // Bytes in the relay's buffer waiting to be sent on the socket.
    std::uint64_t nRelayQueued = 0;
};

enum class TraceSide
{
    Dest,  // the outgoing socket
    Client // the accepted socket
};

// Why a pair ended.
enum class PairEnd
{
    ClientClosed,
    DestClosed,
    ClientError,
    DestError,
    ListenerClosed,
    ServerExit
};
const char* PairEndName(PairEnd end) noexcept;

struct TraceOpen
{
    std::uint64_t nPair = 0;
    std::int64_t nTimeUs = 0; // Unix time
    std::string algorithm;
    bool bAcceptRedirect = false;
    std::uint32_t nClientIp = 0; // host order
    std::uint16_t nClientPort = 0;
    std::uint32_t nDestIp = 0;
    std::uint16_t nDestPort = 0;
    std::uint16_t nListenPort = 0;
    std::int32_t nIntervalMs = 0;
    // What the kernel does not report for the pair: TcpInfo fields, and whether the
    // algorithm's own fields are left out.
    std::uint32_t nMissingTcp = 0;
    bool bMissingCc = false;
};

// When each socket of a pair had delivered all the relay gave it, since the pair's
// open in microseconds; kNotDelivered when it never did (or was not followed so long).
inline constexpr std::int64_t kNotDelivered = -1;
struct DeliveredTimes
{
    std::int64_t nDestUs = kNotDelivered;
    std::int64_t nClientUs = kNotDelivered;
};

void AppendOpenRecord(std::string& out, const TraceOpen& open);
// nSinceOpenUs on the monotonic clock.
void AppendSampleRecord(std::string& out, std::uint64_t nPair, TraceSide side, std::int64_t nTimeUs,
                        std::int64_t nSinceOpenUs, const TraceValues& values, CcFamily family);
// The close record up to its reason; AppendCloseTail ends it once the records of the
// pair that could not be written are known.
void AppendCloseHead(std::string& out, std::uint64_t nPair, std::int64_t nTimeUs, std::uint64_t nUp,
                     std::uint64_t nDown, std::int64_t nDurationUs, const TraceValues& last,
                     CcFamily family, PairEnd end, DeliveredTimes delivered);
void AppendCloseTail(std::string& out, std::uint64_t nDropped);

// The JSON pieces the records are made of.
// A JSON string: quotes, backslashes and control characters escaped, and every byte
// that is not part of valid UTF-8 replaced by U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);
// Microseconds as seconds with 6 decimals; negative values keep their sign.
void AppendMicrosAsSeconds(std::string& out, std::int64_t nMicros);
// A value in 1/256 as its exact decimal ratio, at least one decimal ("2.0", "2.88671875").
void AppendGain(std::string& out, std::uint64_t nGain256);
