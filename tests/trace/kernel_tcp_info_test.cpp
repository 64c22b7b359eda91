// The relay's copy of the kernel's TCP_INFO record against the kernel's own header
// (this file includes no C library socket header, which would clash with it).
#include <gtest/gtest.h>

#include <cstddef>
#include <linux/tcp.h>

#include "trace/KernelTcpInfo.h"

namespace
{
// Offsets are compared, not widths: a field of the wrong size shows up here when it shifts a later
// one in the table. A new member of KernelTcpInfo needs a row of its own, since nothing here finds
// it otherwise.
TEST(KernelTcpInfo, LiesLikeTheKernelsRecord)
{
    const struct
    {
        // Goes into the failure message, where two bare offsets would not tell which field moved.
        const char* name;
        std::size_t ours, kernels;
    } cases[] = {
        {"ca_state", offsetof(KernelTcpInfo, nCaState), offsetof(tcp_info, tcpi_ca_state)},
        {"snd_mss", offsetof(KernelTcpInfo, nSndMss), offsetof(tcp_info, tcpi_snd_mss)},
        {"unacked", offsetof(KernelTcpInfo, nUnacked), offsetof(tcp_info, tcpi_unacked)},
        {"sacked", offsetof(KernelTcpInfo, nSacked), offsetof(tcp_info, tcpi_sacked)},
        {"lost", offsetof(KernelTcpInfo, nLost), offsetof(tcp_info, tcpi_lost)},
        {"retrans", offsetof(KernelTcpInfo, nRetrans), offsetof(tcp_info, tcpi_retrans)},
        {"rtt", offsetof(KernelTcpInfo, nRtt), offsetof(tcp_info, tcpi_rtt)},
        {"rttvar", offsetof(KernelTcpInfo, nRttVar), offsetof(tcp_info, tcpi_rttvar)},
        {"snd_ssthresh", offsetof(KernelTcpInfo, nSndSsthresh),
         offsetof(tcp_info, tcpi_snd_ssthresh)},
        {"snd_cwnd", offsetof(KernelTcpInfo, nSndCwnd), offsetof(tcp_info, tcpi_snd_cwnd)},
        {"total_retrans", offsetof(KernelTcpInfo, nTotalRetrans),
         offsetof(tcp_info, tcpi_total_retrans)},
        {"pacing_rate", offsetof(KernelTcpInfo, nPacingRate), offsetof(tcp_info, tcpi_pacing_rate)},
        {"bytes_acked", offsetof(KernelTcpInfo, nBytesAcked), offsetof(tcp_info, tcpi_bytes_acked)},
        {"bytes_received", offsetof(KernelTcpInfo, nBytesReceived),
         offsetof(tcp_info, tcpi_bytes_received)},
        {"min_rtt", offsetof(KernelTcpInfo, nMinRtt), offsetof(tcp_info, tcpi_min_rtt)},
        {"delivery_rate", offsetof(KernelTcpInfo, nDeliveryRate),
         offsetof(tcp_info, tcpi_delivery_rate)},
        {"busy_time", offsetof(KernelTcpInfo, nBusyTime), offsetof(tcp_info, tcpi_busy_time)},
        {"rwnd_limited", offsetof(KernelTcpInfo, nRwndLimited),
         offsetof(tcp_info, tcpi_rwnd_limited)},
        {"sndbuf_limited", offsetof(KernelTcpInfo, nSndbufLimited),
         offsetof(tcp_info, tcpi_sndbuf_limited)},
        {"bytes_sent", offsetof(KernelTcpInfo, nBytesSent), offsetof(tcp_info, tcpi_bytes_sent)},
        {"state", offsetof(KernelTcpInfo, nState), offsetof(tcp_info, tcpi_state)},
        {"notsent_bytes", offsetof(KernelTcpInfo, nNotSentBytes),
         offsetof(tcp_info, tcpi_notsent_bytes)},
        {"delivered", offsetof(KernelTcpInfo, nDelivered), offsetof(tcp_info, tcpi_delivered)},
        {"snd_wnd", offsetof(KernelTcpInfo, nSndWnd), offsetof(tcp_info, tcpi_snd_wnd)},
    };
    // EXPECT lets the loop run on after a mismatch, so one run shows whether a single field moved
    // or all those behind it as well.
    for (const auto& c : cases)
        EXPECT_EQ(c.ours, c.kernels) << c.name;
}

// The flag is a bit-field, which offsetof cannot take. The test sets it through the kernel's own
// type and then looks for the byte that changed.
TEST(KernelTcpInfo, FindsTheAppLimitedFlagWhereTheKernelPutsIt)
{
    // Starting from zeros leaves the flag as the one value set, so a non-zero byte can be put down
    // to it.
    tcp_info info{};
    info.tcpi_delivery_rate_app_limited = 1;
    // Reading an object's bytes through unsigned char is allowed by the aliasing rules.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&info);
    // kAppLimitedFlagsByte counts from the start of abFlags, not from the start of the record.
    const std::size_t flags = offsetof(KernelTcpInfo, abFlags) + kAppLimitedFlagsByte;
    // Goes through the whole kernel record. A flag in another byte then fails twice: at the
    // expected index, which holds 0, and at the index where it really is.
    for (std::size_t i = 0; i < sizeof(info); ++i)
        EXPECT_EQ(bytes[i], i == flags ? kAppLimitedBit : 0) << "byte " << i;
}
} // namespace
