#pragma once
#include "base/CVelString.h"

#include <cstdint>

// Packs many short strings into shared blocks: each packed string is a
// substring of a block, so a block lives as long as any piece of it is held.
class CVelStringArena
{
public:
    explicit CVelStringArena(std::int32_t nBlockSize) noexcept : m_nBlockSize(nBlockSize) {}

    // A string with the same bytes, inside the current block when it fits
    // (followed by zero bytes), else a plain copy.
    CVelString Pack(const CVelString& s);

private:
    std::int32_t m_nBlockSize;
    std::int32_t m_nUsed = 0;
    std::int32_t m_nGap = 1;
    CVelString m_sBlock;
};
