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

QueueLength LinkModel::QueueAt(Nanos now) const
{
    const auto first = std::upper_bound(m_Queue.begin(), m_Queue.end(), now,
                                        [](Nanos t, const Queued& q) { return t < q.departure; });
    if (first == m_Queue.end())
        return {};
    return {static_cast<std::size_t>(m_Queue.end() - first), m_ForwardedBytes - first->bytesBefore,
            m_LastDeparture - now};
}

Decision LinkModel::Offer(Nanos arrival, std::size_t bytes)
{
    // Every packet takes one draw, so a seed gives the same losses whatever the queue does.
    const bool lost = DrawLoss();
    while (!m_Queue.empty() && m_Queue.front().departure <= arrival)
        m_Queue.pop_front();
    if (lost)
        return {Verdict::DropLoss, 0, 0};
    if (m_Queue.size() >= m_Params.queueLimit)
        return {Verdict::DropQueue, 0, 0};
    m_LastDeparture = std::max(arrival, m_LastDeparture) + SerialisationTime(bytes);
    m_Queue.push_back({m_LastDeparture, m_ForwardedBytes});
    m_ForwardedBytes += bytes;
    m_Max.packets = std::max(m_Max.packets, m_Queue.size());
    m_Max.bytes = std::max(m_Max.bytes, m_ForwardedBytes - m_Queue.front().bytesBefore);
    m_Max.wait = std::max(m_Max.wait, m_LastDeparture - arrival);
    return {Verdict::Forward, m_LastDeparture, m_LastDeparture + m_Params.delay};
}
} // namespace cclink
