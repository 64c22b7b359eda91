#include "LinkModel.h"

#include <algorithm>

namespace cclink
{
namespace
{
constexpr std::uint64_t kBitsPerByte = 8;
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
constexpr double kPercent = 100.0;
constexpr int kMantissaBits = 53;
constexpr int kDroppedBits = 64 - kMantissaBits;
} // namespace

LinkModel::LinkModel(const LinkParams& params, std::uint64_t seed)
    : m_Params(params), m_Random(seed)
{
}

Nanos LinkModel::SerialisationTime(std::size_t bytes) const
{
    // Rounded to the nearest nanosecond; a 64 KiB packet times 8e9 still fits in 64 bits.
    const std::uint64_t scaled = bytes * kBitsPerByte * kNanosPerSecond;
    return static_cast<Nanos>((scaled + m_Params.rateBps / 2) / m_Params.rateBps);
}

bool LinkModel::DrawLoss()
{
    // A uniform draw in [0, 1) from the top 53 bits, the same on every standard library.
    const double u = static_cast<double>(m_Random() >> kDroppedBits) / (1ULL << kMantissaBits);
    return u * kPercent < m_Params.lossPercent;
}

std::size_t LinkModel::Backlog(Nanos now) const
{
    return static_cast<std::size_t>(
        m_Departures.end() - std::upper_bound(m_Departures.begin(), m_Departures.end(), now));
}

Decision LinkModel::Offer(Nanos arrival, std::size_t bytes)
{
    // Every packet takes one draw, so a seed gives the same losses whatever the queue does.
    const bool lost = DrawLoss();
    while (!m_Departures.empty() && m_Departures.front() <= arrival)
        m_Departures.pop_front();
    if (lost)
        return {Verdict::DropLoss, 0, 0};
    if (m_Departures.size() >= m_Params.queueLimit)
        return {Verdict::DropQueue, 0, 0};
    m_LastDeparture = std::max(arrival, m_LastDeparture) + SerialisationTime(bytes);
    m_Departures.push_back(m_LastDeparture);
    return {Verdict::Forward, m_LastDeparture, m_LastDeparture + m_Params.delay};
}
} // namespace cclink
