/*
 * Serves fixed-size entries from a last-in, first-out free list. Take and Fill call AddBlockLocked
 * with the lock already held to feed that list. Give lowers the reference count but does not
 * delete the pool, so a map must keep its own reference until its entries are back.
 */
#include "base/CVelHashPool.h"

#include "base/CVelSpinLock.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace
{
// Blocks stay below this many bytes, which also bounds the block table.
constexpr std::uint64_t BlockBytesLimit = std::uint64_t{1} << 60;

void* NextOf(void* pEntry) noexcept
{
    // Copying the bytes avoids treating raw entry storage as a pointer object.
    void* pNext;
    std::memcpy(&pNext, pEntry, sizeof pNext);
    return pNext;
}

void SetNext(void* pEntry, void* pNext) noexcept
{
    std::memcpy(pEntry, &pNext, sizeof pNext);
}
} // namespace

CVelHashPool* CVelHashPool::Create(std::size_t nEntrySize, CVelSpinLock* pLock) noexcept
{
    // A free entry must have room for the link to the next one.
    if (nEntrySize < sizeof(void*))
        nEntrySize = sizeof(void*);
    return new (std::nothrow) CVelHashPool(nEntrySize, pLock);
}

CVelHashPool::~CVelHashPool()
{
    for (int k = m_nBlocks - 1; k >= 0; --k)
        std::free(m_apBlocks[k]);
}

void CVelHashPool::Lock() noexcept
{
    if (m_pLock)
        m_pLock->Acquire();
}

void CVelHashPool::Unlock() noexcept
{
    if (m_pLock)
        m_pLock->Release();
}

void CVelHashPool::AddRef() noexcept
{
    Lock();
    ++m_nReferences;
    Unlock();
}

void CVelHashPool::Release() noexcept
{
    Lock();
    // Kept in a local because another thread may delete the pool once the lock is released.
    const bool bLast = --m_nReferences == 0;
    Unlock();
    // Nobody else refers to the pool any more, so it is freed outside the lock.
    if (bLast)
        delete this;
}

bool CVelHashPool::AddBlockLocked() noexcept
{
    if (m_nBlocks >= MaxBlocks)
        return false;
    const std::uint64_t nEntries = std::uint64_t{1} << m_nBlocks;
    // Dividing the limit avoids an overflowing product. With 16-byte entries the quotient is 2^56,
    // so the largest block allowed has 2^55 entries.
    if (nEntries >= BlockBytesLimit / m_nEntrySize)
        return false;
    auto* pBlock = static_cast<unsigned char*>(std::malloc(nEntries * m_nEntrySize));
    if (!pBlock)
        return false;
    for (std::uint64_t i = 0; i + 1 < nEntries; ++i)
        SetNext(pBlock + i * m_nEntrySize, pBlock + (i + 1) * m_nEntrySize);
    // Fill can add a block while entries are still free, so the new chain ends in the old list.
    SetNext(pBlock + (nEntries - 1) * m_nEntrySize, m_pFreeList);
    m_pFreeList = pBlock;
    m_apBlocks[m_nBlocks++] = pBlock;
    m_nTotal += nEntries;
    m_nFree += nEntries;
    return true;
}

bool CVelHashPool::Fill(std::uint64_t nEntries) noexcept
{
    Lock();
    bool bOk = true;
    // The total includes entries in use. On an empty pool, Fill(10) adds blocks of 1, 2, 4 and 8,
    // reaching 15.
    while (bOk && m_nTotal < nEntries)
        bOk = AddBlockLocked();
    Unlock();
    return bOk;
}

void* CVelHashPool::Take() noexcept
{
    Lock();
    if (!m_pFreeList)
        AddBlockLocked();
    void* pEntry = m_pFreeList;
    if (pEntry)
    {
        m_pFreeList = NextOf(pEntry);
        --m_nFree;
        ++m_nReferences;
    }
    Unlock();
    return pEntry;
}

void CVelHashPool::Give(void* pEntry) noexcept
{
    Lock();
    SetNext(pEntry, m_pFreeList);
    m_pFreeList = pEntry;
    ++m_nFree;
    --m_nReferences;
    Unlock();
}
