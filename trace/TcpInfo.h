#pragma once
#include "platform/Sockets.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The fields the relay reads from TCP_INFO, named as the trace names them.
enum class TcpInfoField : unsigned
{
    BytesSent,     // bytes since the connection started
    BytesAcked,    // bytes
    BytesReceived, // bytes
    Cwnd,          // segments
    Ssthresh,      // segments; 2147483647 until the first loss
    Mss,           // bytes
    SrttUs,
    RttVarUs,
    MinRttUs,
    PacingRateBps, // bits per second; 0 = no pacing limit
    DeliveryRateBps,
    Retrans,  // segments retransmitted in total
    Lost,     // segments now considered lost
    InFlight, // segments
    CaState,  // 0 Open, 1 Disorder, 2 CWR, 3 Recovery, 4 Loss
    BusyUs,
    RwndLimitedUs,
    SndbufLimitedUs,
    NotsentBytes, // bytes in the kernel's queue, not yet sent
    SndWnd,       // bytes: the peer's advertised window
    Delivered,    // segments delivered
    AppLimited,   // 1 when the latest delivery-rate sample was limited by the sender
    Count
};
inline constexpr std::size_t kTcpInfoFieldCount = static_cast<std::size_t>(TcpInfoField::Count);
constexpr std::uint32_t FieldBit(TcpInfoField field) noexcept
{
    return 1u << static_cast<unsigned>(field);
}
// The trace's name of a field, e.g. "srtt_us".
const char* TcpInfoFieldName(TcpInfoField field) noexcept;

// What the kernel reports about one TCP connection, in the units above.
struct TcpInfo
{
    std::array<std::uint64_t, kTcpInfoFieldCount> values{};
    // Not in the trace's records, but what decides whether one is due.
    std::uint32_t nUnacked = 0; // segments sent and not yet acknowledged
    std::uint8_t nState = 0;    // the connection's state (TCP_ESTABLISHED ...)

    std::uint64_t operator[](TcpInfoField field) const noexcept
    {
        return values[static_cast<std::size_t>(field)];
    }
    std::uint64_t& operator[](TcpInfoField field) noexcept
    {
        return values[static_cast<std::size_t>(field)];
    }
};

// Reads TCP_INFO into info; returns how many bytes of its record the kernel filled,
// 0 when the socket cannot be read (info is then all zero).
std::size_t ReadTcpInfo(platform::SOCKET hSocket, TcpInfo& info) noexcept;
// The fields that a TCP_INFO reply of nLength bytes leaves out.
std::uint32_t TcpInfoFieldsMissing(std::size_t nLength) noexcept;
// Sets the fields of the mask to 0.
void ZeroTcpInfoFields(TcpInfo& info, std::uint32_t nFields) noexcept;

// Algorithms whose kernel module reports state of its own (TCP_CC_INFO).
enum class CcFamily
{
    None,
    Bbr,
    Vegas,
    Dctcp
};
CcFamily CcFamilyOf(std::string_view algorithm) noexcept;

// One field of an algorithm's own state.
struct CcField
{
    const char* pszName;
    // A gain in 1/256, reported as a ratio (e.g. 2.885).
    bool bGain;
};
// The fields of a family, in the order the trace gives them; none for None.
std::span<const CcField> CcFieldsOf(CcFamily family) noexcept;
inline constexpr std::size_t kMaxCcFields = 5;
// The scale of the BBR gains: a gain of 1.0 reads as 256.
inline constexpr std::uint32_t kBbrGainUnit = 256;

// An algorithm's own state: the values of CcFieldsOf(family), in that order.
struct CcInfo
{
    std::array<std::uint64_t, kMaxCcFields> values{};
};

// Reads TCP_CC_INFO for an algorithm of the family; false (info all zero) when
// the kernel does not answer with the family's whole record.
bool ReadCcInfo(platform::SOCKET hSocket, CcFamily family, CcInfo& info) noexcept;

// The algorithm the socket runs (TCP_CONGESTION); empty when it cannot be read.
std::string ReadCongestionAlgorithm(platform::SOCKET hSocket);
