/*
 * Hands out records from a reusable block: Reserve sets the room, Add gives out records in order
 * within it, and Clear blanks those used.
 */
#include "base/CVelTmpSprintf2StringsArray.h"

#include <algorithm>

void CVelTmpSprintf2StringsArray::Reserve(std::size_t nCount)
{
    Clear();
    if (nCount <= m_nCapacity)
        return;
    const std::size_t nNew = std::max(2 * m_nCapacity, nCount);
    m_pRecs.Reset(nNew);
    m_nCapacity = nNew;
}

CVelTmpSprintf2StringsArray::Rec* CVelTmpSprintf2StringsArray::Add() noexcept
{
    if (m_nUsed >= m_nCapacity)
        return nullptr;
    return &m_pRecs[m_nUsed++];
}

void CVelTmpSprintf2StringsArray::Clear() noexcept
{
    // Add does not reset what it returns, so its records are empty only because this loop blanks
    // them.
    for (std::size_t i = 0; i < m_nUsed; ++i)
        m_pRecs[i] = Rec{};
    m_nUsed = 0;
}
