/*
 * Hands out fixed-size records from a free list threaded through the free records themselves, each
 * keeping the next pointer in its first bytes. Take adds a block when the list runs dry, and Give
 * pushes a record back on top. One lock covers the list and the counters.
 */
#include "errors/CVelErrorPool.h"

#include <mutex>
#include <new>

void* CVelErrorPool::Take()
{
    std::lock_guard guard(m_lock);
    if (m_pFree == nullptr && m_nBlocks < kMaxBlocks)
    {
        // Each block doubles the last: with two blocks present, the third holds 1 << 2 = 4
        // records.
        const std::size_t count = std::size_t{1} << m_nBlocks;
        // bad_alloc leaves the pool unchanged; the guard drops the lock.
        auto* pBlock = static_cast<unsigned char*>(
            ::operator new (count* m_uRecordSize, std::align_val_t{alignof(std::max_align_t)}));
        // Pushing from last to first leaves the lowest address on top.
        for (std::size_t i = count; i-- > 0;)
        {
            void* pRec = pBlock + i * m_uRecordSize;
            *static_cast<void**>(pRec) = m_pFree;
            m_pFree = pRec;
        }
        m_apBlocks[m_nBlocks++] = pBlock;
        m_nTotal += static_cast<std::int64_t>(count);
        m_nFree += static_cast<std::int64_t>(count);
    }
    if (m_pFree == nullptr)
        return nullptr;
    void* pRec = m_pFree;
    m_pFree = *static_cast<void**>(pRec);
    --m_nFree;
    ++m_nInUse;
    return pRec;
}

void CVelErrorPool::Give(void* pRecord) noexcept
{
    if (pRecord == nullptr)
        return;
    std::lock_guard guard(m_lock);
    *static_cast<void**>(pRecord) = m_pFree;
    m_pFree = pRecord;
    ++m_nFree;
    --m_nInUse;
}

std::int64_t CVelErrorPool::InUse() const noexcept
{
    std::lock_guard guard(m_lock);
    return m_nInUse;
}
