#pragma once
#include "base/CVelString.h"
#include "platform/Sockets.h"

#include <chrono>
#include <cstdint>
#include <string>

class CVelSocket;
class CVelTcpSocket;

// Per-connection statistics, off unless the command line has "-stats". When the
// outgoing connection of a relayed pair closes, one line is printed:
//
//   stats: algo=NAME client=IP:PORT dest=IP:PORT up=N down=N duration_ms=N srtt_us=N
//          cwnd=N retrans=N delivery_rate_bps=N
//
// (one line). up counts the client's bytes that reached the destination, down the
// destination's bytes that the relay received; neither counts the relay's own
// address record. The last four come from the outgoing socket's TCP_INFO.

// Whether the lines are printed. Set once at start-up, before any socket thread runs.
void EnableRelayStatistics(bool bOn) noexcept;
bool RelayStatisticsEnabled() noexcept;

// What the kernel reports about one TCP connection.
struct TcpSample
{
    std::uint32_t nSrttUs = 0;
    std::uint32_t nCwnd = 0; // segments
    std::uint32_t nRetrans = 0;
    std::uint64_t nDeliveryRateBps = 0; // bits per second
};
// TCP_INFO of a socket; all zero when it cannot be read.
TcpSample ReadTcpSample(platform::SOCKET hSocket) noexcept;

// Everything one line tells; addresses and ports in host order.
struct RelayStatisticsLine
{
    std::string algorithm;
    std::uint32_t nClientIp = 0;
    std::uint16_t nClientPort = 0;
    std::uint32_t nDestIp = 0;
    std::uint16_t nDestPort = 0;
    std::int64_t nUp = 0;
    std::int64_t nDown = 0;
    std::int64_t nDurationMs = 0;
    TcpSample tcp;
};
// The line, with its line end.
std::string FormatRelayStatistics(const RelayStatisticsLine& line);

// Kept by each side of a pair; only the outgoing side that connected prints.
// Inert while the statistics are off.
class RelayPairStatistics
{
public:
    RelayPairStatistics() noexcept;
    // The outgoing connection is up; the client is the peer of the accepted side,
    // which may already be gone (null).
    void Connected(const CVelSocket* pAccepted) noexcept;
    // The outgoing socket is about to close: prints its line when it had connected.
    // nHeaderBytes is what the relay itself sent in front of the client's bytes.
    void End(const CVelTcpSocket& outgoing, const CVelString& sAlgorithm, std::uint32_t nDestIp,
             std::uint16_t nDestPort, std::int64_t nHeaderBytes) noexcept;

private:
    bool m_bConnected = false;
    std::uint32_t m_nClientIp = 0;
    std::uint16_t m_nClientPort = 0;
    std::chrono::steady_clock::time_point m_Start;
};
