#include "relay/forward/RelayStatistics.h"

#include "base/AddressText.h"
#include "io/ConsolePrint.h"
#include "net/CVelTcpSocket.h"
#include "trace/TcpInfo.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace
{
std::atomic<bool> g_bEnabled{false};
} // namespace

void EnableRelayStatistics(bool bOn) noexcept
{
    g_bEnabled.store(bOn, std::memory_order_relaxed);
}

bool RelayStatisticsEnabled() noexcept
{
    return g_bEnabled.load(std::memory_order_relaxed);
}

TcpSample ReadTcpSample(platform::SOCKET hSocket) noexcept
{
    TcpInfo info;
    ReadTcpInfo(hSocket, info);
    TcpSample sample;
    sample.nSrttUs = static_cast<std::uint32_t>(info[TcpInfoField::SrttUs]);
    sample.nCwnd = static_cast<std::uint32_t>(info[TcpInfoField::Cwnd]);
    sample.nRetrans = static_cast<std::uint32_t>(info[TcpInfoField::Retrans]);
    sample.nDeliveryRateBps = info[TcpInfoField::DeliveryRateBps];
    return sample;
}

std::string FormatRelayStatistics(const RelayStatisticsLine& line)
{
    char numbers[256];
    std::snprintf(numbers, sizeof numbers,
                  " up=%lld down=%lld duration_ms=%lld srtt_us=%u cwnd=%u retrans=%u "
                  "delivery_rate_bps=%llu\n",
                  static_cast<long long>(line.nUp), static_cast<long long>(line.nDown),
                  static_cast<long long>(line.nDurationMs), line.tcp.nSrttUs, line.tcp.nCwnd,
                  line.tcp.nRetrans, static_cast<unsigned long long>(line.tcp.nDeliveryRateBps));
    // A name with blanks would break the key=value fields apart.
    std::string algorithm = line.algorithm.empty() ? "-" : line.algorithm;
    std::replace_if(
        algorithm.begin(), algorithm.end(),
        [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '='; }, '_');
    return "stats: algo=" + algorithm +
           " client=" + EndpointText(line.nClientIp, line.nClientPort) +
           " dest=" + EndpointText(line.nDestIp, line.nDestPort) + numbers;
}

RelayPairStatistics::RelayPairStatistics() noexcept
{
    if (RelayStatisticsEnabled())
        m_Start = std::chrono::steady_clock::now();
}

void RelayPairStatistics::Connected(const CVelSocket* pAccepted) noexcept
{
    if (!RelayStatisticsEnabled())
        return;
    m_bConnected = true;
    sockaddr_in peer{};
    int nLength = sizeof(peer);
    if (pAccepted != nullptr &&
        platform::getpeername(pAccepted->Handle(), reinterpret_cast<sockaddr*>(&peer), &nLength) ==
            0)
    {
        m_nClientIp = ntohl(peer.sin_addr.s_addr);
        m_nClientPort = ntohs(peer.sin_port);
    }
}

void RelayPairStatistics::End(const CVelTcpSocket& outgoing, const CVelString& sAlgorithm,
                              std::uint32_t nDestIp, std::uint16_t nDestPort,
                              std::int64_t nHeaderBytes) noexcept
{
    if (!m_bConnected || !RelayStatisticsEnabled())
        return;
    try
    {
        RelayStatisticsLine line;
        line.algorithm = std::string(sAlgorithm.View());
        line.nClientIp = m_nClientIp;
        line.nClientPort = m_nClientPort;
        line.nDestIp = nDestIp;
        line.nDestPort = nDestPort;
        line.nUp = std::max<std::int64_t>(0, outgoing.BytesSent() - nHeaderBytes);
        line.nDown = outgoing.BytesReceived();
        line.nDurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - m_Start)
                               .count();
        line.tcp = ReadTcpSample(outgoing.Handle());
        ConsolePrint("%s", FormatRelayStatistics(line).c_str());
    }
    catch (...)
    {
        // Statistics never take a closing connection down with them.
    }
}
