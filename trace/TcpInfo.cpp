/*
 * Reads the state of a TCP connection from the kernel and converts it to the trace's units.
 * ReadTcpInfo copies the kernel's record into a TcpInfo and returns the length of the reply, from
 * which TcpInfoFieldsMissing works out a bit mask by the offsets in kFields; ZeroTcpInfoFields
 * clears the fields of such a mask. For an algorithm's own state, the name from
 * ReadCongestionAlgorithm goes through CcFamilyOf to ReadCcInfo, whose values line up by index
 * with the names from CcFieldsOf. The tables are constant and nothing is kept between calls.
 */
#include "trace/TcpInfo.h"

#include "trace/KernelTcpInfo.h"

#include <cstring>
#include <limits>
#include <linux/inet_diag.h>

namespace
{
constexpr std::uint64_t kBitsPerByte = 8;
// What the kernel reports as the pacing rate of a socket that paces nothing.
constexpr std::uint64_t kUnlimitedPacing = std::numeric_limits<std::uint64_t>::max();
// The longest algorithm name the kernel keeps, with its terminating zero.
constexpr std::size_t kAlgorithmNameSize = 16;

// A field's trace name and where it lies in the kernel's record, in TcpInfoField order.
struct FieldPlace
{
    const char* pszName;
    // Offset plus size is the shortest reply that holds the whole field.
    std::size_t nOffset;
    std::size_t nSize;
};
// Indexed by TcpInfoField, so a new field needs its entry at the same position here as in the
// enum. An entry too few would still compile and leave a null name at the end.
constexpr std::array<FieldPlace, kTcpInfoFieldCount> kFields = {{
    {"bytes_sent", offsetof(KernelTcpInfo, nBytesSent), sizeof(KernelTcpInfo::nBytesSent)},
    {"bytes_acked", offsetof(KernelTcpInfo, nBytesAcked), sizeof(KernelTcpInfo::nBytesAcked)},
    {"bytes_received", offsetof(KernelTcpInfo, nBytesReceived),
     sizeof(KernelTcpInfo::nBytesReceived)},
    {"cwnd", offsetof(KernelTcpInfo, nSndCwnd), sizeof(KernelTcpInfo::nSndCwnd)},
    {"ssthresh", offsetof(KernelTcpInfo, nSndSsthresh), sizeof(KernelTcpInfo::nSndSsthresh)},
    {"mss", offsetof(KernelTcpInfo, nSndMss), sizeof(KernelTcpInfo::nSndMss)},
    {"srtt_us", offsetof(KernelTcpInfo, nRtt), sizeof(KernelTcpInfo::nRtt)},
    {"rttvar_us", offsetof(KernelTcpInfo, nRttVar), sizeof(KernelTcpInfo::nRttVar)},
    {"min_rtt_us", offsetof(KernelTcpInfo, nMinRtt), sizeof(KernelTcpInfo::nMinRtt)},
    {"pacing_rate_bps", offsetof(KernelTcpInfo, nPacingRate), sizeof(KernelTcpInfo::nPacingRate)},
    {"delivery_rate_bps", offsetof(KernelTcpInfo, nDeliveryRate),
     sizeof(KernelTcpInfo::nDeliveryRate)},
    {"retrans", offsetof(KernelTcpInfo, nTotalRetrans), sizeof(KernelTcpInfo::nTotalRetrans)},
    {"lost", offsetof(KernelTcpInfo, nLost), sizeof(KernelTcpInfo::nLost)},
    // Worked out from the unacknowledged, SACKed, lost and retransmitted counts, of which
    // the retransmitted come last.
    {"in_flight", offsetof(KernelTcpInfo, nRetrans), sizeof(KernelTcpInfo::nRetrans)},
    {"ca_state", offsetof(KernelTcpInfo, nCaState), sizeof(KernelTcpInfo::nCaState)},
    {"busy_us", offsetof(KernelTcpInfo, nBusyTime), sizeof(KernelTcpInfo::nBusyTime)},
    {"rwnd_limited_us", offsetof(KernelTcpInfo, nRwndLimited), sizeof(KernelTcpInfo::nRwndLimited)},
    {"sndbuf_limited_us", offsetof(KernelTcpInfo, nSndbufLimited),
     sizeof(KernelTcpInfo::nSndbufLimited)},
    {"notsent_bytes", offsetof(KernelTcpInfo, nNotSentBytes), sizeof(KernelTcpInfo::nNotSentBytes)},
    {"snd_wnd", offsetof(KernelTcpInfo, nSndWnd), sizeof(KernelTcpInfo::nSndWnd)},
    {"delivered", offsetof(KernelTcpInfo, nDelivered), sizeof(KernelTcpInfo::nDelivered)},
    // A flag at the record's start that came with the delivery rate.
    {"app_limited", offsetof(KernelTcpInfo, nDeliveryRate), sizeof(KernelTcpInfo::nDeliveryRate)},
}};

// The order is a contract with ReadCcInfo, which fills the values by position: moving a name here
// without moving its value there mislabels the trace. Only the two gains are written as ratios.
constexpr CcField kBbrFields[] = {{"bbr_bw_bps", false},
                                  {"bbr_min_rtt_us", false},
                                  {"bbr_pacing_gain", true},
                                  {"bbr_cwnd_gain", true}};
constexpr CcField kVegasFields[] = {{"vegas_enabled", false},
                                    {"vegas_rtt_count", false},
                                    {"vegas_rtt_us", false},
                                    {"vegas_min_rtt_us", false}};
// The longest of the lists; a longer one needs a larger kMaxCcFields, which sizes CcInfo::values.
constexpr CcField kDctcpFields[] = {{"dctcp_enabled", false},
                                    {"dctcp_ce_state", false},
                                    {"dctcp_alpha", false},
                                    {"dctcp_ab_ecn", false},
                                    {"dctcp_ab_tot", false}};

// Saturates instead of wrapping: 125000000 bytes/s gives 1000000000 bits/s, and a rate above an
// eighth of the 64-bit range gives the maximum.
std::uint64_t BytesToBits(std::uint64_t nBytesPerSecond) noexcept
{
    if (nBytesPerSecond > std::numeric_limits<std::uint64_t>::max() / kBitsPerByte)
        return std::numeric_limits<std::uint64_t>::max();
    return nBytesPerSecond * kBitsPerByte;
}
} // namespace

const char* TcpInfoFieldName(TcpInfoField field) noexcept
{
    return kFields[static_cast<std::size_t>(field)].pszName;
}

// A 0 in info can be a real value or a field this kernel does not report. The returned length
// tells them apart, by way of TcpInfoFieldsMissing.
std::size_t ReadTcpInfo(platform::SOCKET hSocket, TcpInfo& info) noexcept
{
    info = TcpInfo{};
    KernelTcpInfo raw{};
    // In: the room in raw. Out: the bytes the kernel wrote, fewer than that on an older kernel.
    int nLength = sizeof(raw);
    if (platform::getsockopt(hSocket, IPPROTO_TCP, TCP_INFO, &raw, &nLength) != 0 || nLength <= 0)
        return 0;
    // What an older kernel leaves out is still 0 here.
    info[TcpInfoField::BytesSent] = raw.nBytesSent;
    info[TcpInfoField::BytesAcked] = raw.nBytesAcked;
    info[TcpInfoField::BytesReceived] = raw.nBytesReceived;
    info[TcpInfoField::Cwnd] = raw.nSndCwnd;
    info[TcpInfoField::Ssthresh] = raw.nSndSsthresh;
    info[TcpInfoField::Mss] = raw.nSndMss;
    info[TcpInfoField::SrttUs] = raw.nRtt;
    info[TcpInfoField::RttVarUs] = raw.nRttVar;
    info[TcpInfoField::MinRttUs] = raw.nMinRtt;
    // Tested before the conversion, because BytesToBits would saturate the "no limit" value to the
    // maximum rate instead of giving the 0 the trace uses for it.
    info[TcpInfoField::PacingRateBps] =
        raw.nPacingRate == kUnlimitedPacing ? 0 : BytesToBits(raw.nPacingRate);
    info[TcpInfoField::DeliveryRateBps] = BytesToBits(raw.nDeliveryRate);
    info[TcpInfoField::Retrans] = raw.nTotalRetrans;
    info[TcpInfoField::Lost] = raw.nLost;
    // Signed 64-bit from the first operand on, so that a sum below zero does not wrap. With 10
    // unacknowledged, 3 SACKed, 2 lost and 1 retransmitted, 6 segments are in flight.
    const std::int64_t nInFlight =
        std::int64_t{raw.nUnacked} - raw.nSacked - raw.nLost + raw.nRetrans;
    info[TcpInfoField::InFlight] = nInFlight > 0 ? static_cast<std::uint64_t>(nInFlight) : 0;
    info[TcpInfoField::CaState] = raw.nCaState;
    info[TcpInfoField::BusyUs] = raw.nBusyTime;
    info[TcpInfoField::RwndLimitedUs] = raw.nRwndLimited;
    info[TcpInfoField::SndbufLimitedUs] = raw.nSndbufLimited;
    info[TcpInfoField::NotsentBytes] = raw.nNotSentBytes;
    info[TcpInfoField::SndWnd] = raw.nSndWnd;
    info[TcpInfoField::Delivered] = raw.nDelivered;
    info[TcpInfoField::AppLimited] = (raw.abFlags[kAppLimitedFlagsByte] & kAppLimitedBit) != 0;
    info.nUnacked = raw.nUnacked;
    info.nState = raw.nState;
    return static_cast<std::size_t>(nLength);
}

// A field counts as missing even when only part of it was filled. For a reply of 200 bytes,
// delivered (192 to 196) is there, while bytes_sent (200 to 208) and snd_wnd (228 to 232) are not,
// so bits 0 and 19 are set. A length of 0 sets the bit of every field.
std::uint32_t TcpInfoFieldsMissing(std::size_t nLength) noexcept
{
    std::uint32_t nMissing = 0;
    for (std::size_t i = 0; i < kFields.size(); ++i)
        if (kFields[i].nOffset + kFields[i].nSize > nLength)
            nMissing |= FieldBit(static_cast<TcpInfoField>(i));
    return nMissing;
}

// Touches the traced values only; nUnacked and nState have no bit and stay as they are.
void ZeroTcpInfoFields(TcpInfo& info, std::uint32_t nFields) noexcept
{
    for (std::size_t i = 0; i < kTcpInfoFieldCount; ++i)
        if ((nFields & FieldBit(static_cast<TcpInfoField>(i))) != 0)
            info.values[i] = 0;
}

// Matches the exact, lower-case name; any other name, the empty one of a failed read included,
// gives None.
CcFamily CcFamilyOf(std::string_view algorithm) noexcept
{
    if (algorithm == "bbr")
        return CcFamily::Bbr;
    if (algorithm == "vegas")
        return CcFamily::Vegas;
    if (algorithm == "dctcp")
        return CcFamily::Dctcp;
    return CcFamily::None;
}

// The span points at the constant tables above, so it stays valid for the whole run.
std::span<const CcField> CcFieldsOf(CcFamily family) noexcept
{
    switch (family)
    {
    case CcFamily::Bbr:
        return kBbrFields;
    case CcFamily::Vegas:
        return kVegasFields;
    case CcFamily::Dctcp:
        return kDctcpFields;
    case CcFamily::None:
        break;
    }
    return {};
}

// The family must be that of the algorithm the socket runs. The reply carries no tag, and the
// length check cannot tell Vegas from DCTCP, whose records are both 16 bytes long.
bool ReadCcInfo(platform::SOCKET hSocket, CcFamily family, CcInfo& info) noexcept
{
    info = CcInfo{};
    // No fields to read counts as success, without a call to the kernel.
    if (family == CcFamily::None)
        return true;
    tcp_cc_info raw{};
    int nLength = sizeof(raw);
    if (platform::getsockopt(hSocket, IPPROTO_TCP, TCP_CC_INFO, &raw, &nLength) != 0 || nLength < 0)
        return false;
    const auto nAnswered = static_cast<std::size_t>(nLength);
    // Assigned only after the length check, so a false return leaves info all zero. The braces set
    // the whole array: places past a family's last field become 0.
    auto& v = info.values;
    switch (family)
    {
    case CcFamily::Bbr:
        if (nAnswered < sizeof(raw.bbr))
            return false;
        // The kernel splits the bandwidth into two 32-bit halves. The high one is widened first,
        // since shifting a 32-bit value by 32 is undefined: high 1 and low 0 make 4294967296
        // bytes/s, traced as 34359738368 bits/s.
        v = {BytesToBits((std::uint64_t{raw.bbr.bbr_bw_hi} << 32) | raw.bbr.bbr_bw_lo),
             raw.bbr.bbr_min_rtt, raw.bbr.bbr_pacing_gain, raw.bbr.bbr_cwnd_gain};
        return true;
    case CcFamily::Vegas:
        if (nAnswered < sizeof(raw.vegas))
            return false;
        v = {raw.vegas.tcpv_enabled, raw.vegas.tcpv_rttcnt, raw.vegas.tcpv_rtt,
             raw.vegas.tcpv_minrtt};
        return true;
    case CcFamily::Dctcp:
        if (nAnswered < sizeof(raw.dctcp))
            return false;
        v = {raw.dctcp.dctcp_enabled, raw.dctcp.dctcp_ce_state, raw.dctcp.dctcp_alpha,
             raw.dctcp.dctcp_ab_ecn, raw.dctcp.dctcp_ab_tot};
        return true;
    case CcFamily::None:
        break;
    }
    return true;
}

std::string ReadCongestionAlgorithm(platform::SOCKET hSocket)
{
    char name[kAlgorithmNameSize] = {};
    int nLength = sizeof(name);
    if (platform::getsockopt(hSocket, IPPROTO_TCP, TCP_CONGESTION, name, &nLength) != 0 ||
        nLength <= 0)
        return {};
    // The reported length can include the zero padding after the name, so the string is cut at the
    // first zero: "cubic" becomes 5 characters. strnlen also bounds the search when no zero is
    // found.
    return std::string(name, strnlen(name, static_cast<std::size_t>(nLength)));
}
