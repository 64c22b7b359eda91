/*
 * Collects bytes in one contiguous block. Append relies on Grow, which either finds room or moves
 * the written bytes to a larger heap block, so pointers from Data or End go stale when that
 * happens. After a failure that clears the ok flag, Grow refuses further requests until Rollback
 * sets it again.
 */
#include "base/CVelGrowBuffer.h"

#include <cstring>

CVelGrowBuffer::CVelGrowBuffer(void* pStorage, std::uint64_t nCapacity, Policy ePolicy) noexcept
    : m_pData(static_cast<char*>(pStorage)), m_nCapacity(pStorage ? nCapacity : 0),
      m_ePolicy(ePolicy)
{
}

CVelGrowBuffer::CVelGrowBuffer(std::uint64_t nCapacity, Policy ePolicy)
    : m_pData(nullptr), m_heap(static_cast<std::size_t>(nCapacity)), m_nCapacity(m_heap.Count()),
      m_ePolicy(ePolicy)
{
    m_pData = m_heap.Get();
    // m_heap reports failure as null rather than by throwing, so the policy is applied here.
    if (nCapacity != 0 && !m_pData)
    {
        if (m_ePolicy == ThrowOnFailure)
            throw g_pszMemoryAllocationError;
        m_bOk = false;
    }
}

bool CVelGrowBuffer::Grow(std::uint64_t nBytes)
{
    if (!m_bOk)
        return false;
    const std::uint64_t nNeed = m_nWritten + nBytes;
    // A sum below m_nWritten means the 64-bit addition wrapped around.
    if (nNeed >= m_nWritten && m_nCapacity >= nNeed)
        return true;
    // Doubling keeps repeated appends cheap: 100 bytes written plus 50 asked for gives a block of
    // 300. Near the limit the size is cut to MaxBytes.
    std::uint64_t nNew = 2 * nNeed;
    if (nNew > MaxBytes && nNeed <= MaxBytes)
        nNew = MaxBytes;
    if (nNew < 32)
        nNew = 32;
    // Catches wrapped sums and sizes over the limit; this clears the flag under either policy.
    if (nNew < nNeed || nNew < m_nWritten || nNew < nBytes || nNew > MaxBytes)
    {
        m_bOk = false;
        return false;
    }
    CVelPtr_<char, 0> block(static_cast<std::size_t>(nNew));
    if (!block)
    {
        if (m_ePolicy == ThrowOnFailure)
            throw g_pszMemoryAllocationError;
        m_bOk = false;
        return false;
    }
    // Must come before the swap, as m_pData may point into the old heap block.
    if (m_nWritten)
        std::memcpy(block.Get(), m_pData, static_cast<std::size_t>(m_nWritten));
    m_heap.Swap(block); // the old heap block, if any, goes with `block`
    m_pData = m_heap.Get();
    m_nCapacity = nNew;
    return true;
}

bool CVelGrowBuffer::Append(const void* pBytes, std::uint64_t nBytes)
{
    if (nBytes == 0)
        return m_bOk;
    if (!Grow(nBytes))
        return false;
    std::memcpy(m_pData + m_nWritten, pBytes, static_cast<std::size_t>(nBytes));
    m_nWritten += nBytes;
    return true;
}

void CVelGrowBuffer::Rollback(std::uint64_t nWritten) noexcept
{
    if (nWritten < m_nWritten)
        m_nWritten = nWritten;
    m_bOk = true;
}

void CVelGrowBuffer::CheckForString() const
{
    if (!m_bOk || m_nWritten > MaxBytes)
        throw g_pszMemoryAllocationError;
}

CVelString CVelGrowBuffer::ToString() const
{
    CheckForString();
    return CVelString(m_pData, static_cast<std::int64_t>(m_nWritten));
}

CVelString CVelGrowBuffer::WrapAsString() const
{
    CheckForString();
    return CVelString::WrapBuffer(m_pData, static_cast<std::int64_t>(m_nWritten));
}
