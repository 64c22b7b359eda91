#pragma once
#include <cstddef>
#include <cstdint>

// The start of the kernel's TCP_INFO record, as far as the relay reads it. The C
// library's copy of the record ends at the total retransmissions; the kernel only
// ever appends to it, and an older kernel fills a shorter prefix and says how long.
// This header names no OS type, so a test can hold it against the kernel's own.
struct KernelTcpInfo
{
    std::uint8_t nState;
    std::uint8_t nCaState;
    std::uint8_t abFlags[6];
    std::uint32_t nRto, nAto, nSndMss, nRcvMss;
    std::uint32_t nUnacked, nSacked, nLost, nRetrans, nFackets;
    std::uint32_t nLastDataSent, nLastAckSent, nLastDataRecv, nLastAckRecv;
    std::uint32_t nPmtu, nRcvSsthresh, nRtt, nRttVar, nSndSsthresh, nSndCwnd, nAdvMss, nReordering;
    std::uint32_t nRcvRtt, nRcvSpace, nTotalRetrans;
    std::uint64_t nPacingRate, nMaxPacingRate, nBytesAcked, nBytesReceived;
    std::uint32_t nSegsOut, nSegsIn, nNotSentBytes, nMinRtt, nDataSegsIn, nDataSegsOut;
    std::uint64_t nDeliveryRate;
    std::uint64_t nBusyTime, nRwndLimited, nSndbufLimited;
    std::uint32_t nDelivered, nDeliveredCe;
    std::uint64_t nBytesSent;
    std::uint64_t nBytesRetrans;
    std::uint32_t nDsackDups, nReordSeen, nRcvOooPack;
    std::uint32_t nSndWnd;
};
static_assert(offsetof(KernelTcpInfo, nDeliveryRate) == 160 &&
              offsetof(KernelTcpInfo, nBytesSent) == 200 &&
              offsetof(KernelTcpInfo, nSndWnd) == 228 && sizeof(KernelTcpInfo) == 232);
// The flags byte that holds tcpi_delivery_rate_app_limited, in its lowest bit.
inline constexpr std::size_t kAppLimitedFlagsByte = 5;
inline constexpr std::uint8_t kAppLimitedBit = 1;
