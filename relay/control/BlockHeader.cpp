#include "relay/control/BlockHeader.h"

#include "relay/forward/BigEndian.h"

void BlockHeader::Encode(std::uint8_t* out) const noexcept
{
    PutU32BE(out, nBlockNum);
    PutU32BE(out + 4, nBlockSize);
}

BlockHeader BlockHeader::Decode(const std::uint8_t* in) noexcept
{
    return BlockHeader{GetU32BE(in), GetU32BE(in + 4)};
}
