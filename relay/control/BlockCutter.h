#pragma once
#include "relay/control/BlockHeader.h"

#include <cstdint>

// Walks the complete blocks at the front of a receive buffer, in order. A block
// is handed out only when all its bytes are there; an incomplete block that
// could never fit a buffer of the given capacity is reported as too big.
class BlockCutter
{
public:
    BlockCutter(const std::uint8_t* pBytes, std::int32_t nLength, std::int32_t nCapacity) noexcept;

    // The next complete block and its payload; false when there is none.
    bool Next(BlockHeader& header, const std::uint8_t*& pPayload) noexcept;
    // Bytes of the blocks handed out so far.
    std::int32_t Consumed() const noexcept { return m_nDone; }
    // After Next returned false: the bytes left start a block that cannot fit.
    bool TooBig() const noexcept { return m_bTooBig; }

private:
    const std::uint8_t* m_pBytes;
    std::int32_t m_nLength;
    std::int32_t m_nCapacity;
    std::int32_t m_nDone = 0;
    bool m_bTooBig = false;
};
