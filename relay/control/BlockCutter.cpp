#include "relay/control/BlockCutter.h"

BlockCutter::BlockCutter(const std::uint8_t* pBytes, std::int32_t nLength,
                         std::int32_t nCapacity) noexcept
    : m_pBytes(pBytes), m_nLength(nLength < 0 ? 0 : nLength), m_nCapacity(nCapacity)
{
}

bool BlockCutter::Next(BlockHeader& header, const std::uint8_t*& pPayload) noexcept
{
    const std::int32_t nLeft = m_nLength - m_nDone;
    if (nLeft < BlockHeader::kSize)
        return false;
    header = BlockHeader::Decode(m_pBytes + m_nDone);
    // 64 bits: a size near 2^32 must not wrap into something small.
    const std::int64_t nTotal = header.Total();
    if (nLeft < nTotal)
    {
        // A block of exactly the capacity still fits once complete.
        m_bTooBig = nTotal > m_nCapacity;
        return false;
    }
    pPayload = m_pBytes + m_nDone + BlockHeader::kSize;
    m_nDone += static_cast<std::int32_t>(nTotal);
    return true;
}
