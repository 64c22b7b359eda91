/*
 * Copies strings one after another into a shared block and hands each out as a substring, starting
 * a new block when the current one is too full.
 */
#include "base/CVelStringArena.h"

#include <cstring>

CVelString CVelStringArena::Pack(const CVelString& s)
{
    const std::int64_t nLength = s.Length();
    if (nLength == 0)
        return {};
    const std::int64_t nNeed = nLength + m_nGap;
    std::int64_t nFree = m_sBlock.Length() - static_cast<std::int64_t>(m_nUsed);
    // With blocks of 64, three 20-byte strings use 63 bytes and a fourth starts a new block.
    if (nFree < nNeed && m_nBlockSize >= nNeed)
    {
        m_sBlock = CVelString::Allocate(m_nBlockSize);
        m_nUsed = 0;
        nFree = m_sBlock.Length();
    }
    if (nFree < nNeed)
        return CVelString(s.CStr(), nLength);
    // Bytes past m_nUsed belong to no piece yet, so the shared block is written in place.
    char* pDest = m_sBlock.m_pRec->m_pData + m_nUsed;
    std::memcpy(pDest, s.CStr(), static_cast<std::size_t>(nLength));
    std::memset(pDest + nLength, 0, static_cast<std::size_t>(m_nGap));
    CVelString piece(CVelString::NewSub(m_sBlock.m_pRec, m_nUsed, nLength));
    m_nUsed += static_cast<std::int32_t>(nNeed);
    return piece;
}
