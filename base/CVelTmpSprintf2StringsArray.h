#pragma once
#include "base/CVelPtr.h"
#include "base/CVelString.h"

#include <cstddef>
#include <cstdint>

// The formatted arguments of one positional formatting call, one record per
// specification of the type string. Arrays are pooled and reused.
class CVelTmpSprintf2StringsArray
{
public:
    // One formatted argument: its text and the padding around it.
    struct Rec
    {
        CVelString m_sText;
        std::int32_t m_nLeftPad = 0;
        std::int32_t m_nRightPad = 0;
        char m_cPad = ' ';
    };

    // Empties the array and makes room for at least nCount records (twice the
    // old capacity, or nCount if that is larger). Throws
    // g_pszMemoryAllocationError when the records cannot be allocated.
    void Reserve(std::size_t nCount);
    // The next record, empty; null when the reserved room is used up.
    Rec* Add() noexcept;
    // Releases the records' texts; the room stays.
    void Clear() noexcept;

    std::size_t Used() const noexcept { return m_nUsed; }
    std::size_t Capacity() const noexcept { return m_nCapacity; }
    const Rec& operator[](std::size_t i) const noexcept { return m_pRecs[i]; }

    CVelTmpSprintf2StringsArray* m_pNext = nullptr; // link while in the free list

private:
    CVelPtr_<Rec, 1> m_pRecs;
    std::size_t m_nCapacity = 0;
    std::size_t m_nUsed = 0;
};
