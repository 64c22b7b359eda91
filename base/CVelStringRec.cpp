/*
 * Manages the life of string records: Take hands out slots from a locked free list, Release gives
 * them back. The count holds the references beyond the first, so a fresh record at 0 already has
 * one holder. Take adds a block when the list runs dry, each twice the size of the last, so three
 * blocks hold 1 + 2 + 4 = 7 records. When the last record in use returns, the blocks are freed and
 * growth starts again at one record.
 */
#include "base/CVelStringRec.h"

#include "base/CVelSpinLock.h"

#include <cstring>
#include <mutex>
#include <new>

namespace
{
constexpr int MaxPoolBlocks = 55;

// The process-wide pool of string records. Block k holds 2^k records; all
// blocks go back to the heap whenever no record is in use.
struct RecordPool
{
    CVelSpinLock lock;
    void* pHead = nullptr;
    std::uint64_t nInUse = 0;
    std::uint64_t nFree = 0;
    std::uint64_t nTotal = 0;
    std::int32_t nBlocks = 0;
    void* apBlocks[MaxPoolBlocks] = {};

    // The caller holds the lock, and no record may be in use, since the slots vanish with their
    // blocks.
    void FreeAllBlocks() noexcept
    {
        for (int k = nBlocks - 1; k >= 0; --k)
            ::operator delete(apBlocks[k]);
        pHead = nullptr;
        nFree = nTotal = 0;
        nBlocks = 0;
    }
};

// Initialised at compile time, so strings built by other static initialisers find the pool ready.
constinit RecordPool s_pool;

// A free slot holds no live record; its first bytes store the link to the next free slot.
void* NextOf(void* pSlot) noexcept
{
    void* pNext;
    std::memcpy(&pNext, pSlot, sizeof pNext);
    return pNext;
}

void SetNext(void* pSlot, void* pNext) noexcept
{
    std::memcpy(pSlot, &pNext, sizeof pNext);
}

void ReturnToPool(void* pSlot) noexcept
{
    std::lock_guard guard(s_pool.lock);
    SetNext(pSlot, s_pool.pHead);
    s_pool.pHead = pSlot;
    ++s_pool.nFree;
    if (--s_pool.nInUse == 0)
        s_pool.FreeAllBlocks();
}
} // namespace

bool CVelStringRec::IsInline() const noexcept
{
    return (Flags() & (FlagNoFree | FlagSharesParent | FlagExternal)) == FlagNoFree &&
           m_pData == reinterpret_cast<const char*>(m_abInline);
}

CVelStringRec* CVelStringRec::Take()
{
    void* pSlot = nullptr;
    {
        std::lock_guard guard(s_pool.lock);
        if (!s_pool.pHead && s_pool.nBlocks < MaxPoolBlocks)
        {
            const std::uint64_t nRecords = std::uint64_t{1} << s_pool.nBlocks;
            // Throws std::bad_alloc; the guard releases the lock on the way out.
            auto* pBlock =
                static_cast<unsigned char*>(::operator new(nRecords * sizeof(CVelStringRec)));
            for (std::uint64_t i = 0; i + 1 < nRecords; ++i)
                SetNext(pBlock + i * sizeof(CVelStringRec),
                        pBlock + (i + 1) * sizeof(CVelStringRec));
            SetNext(pBlock + (nRecords - 1) * sizeof(CVelStringRec), s_pool.pHead);
            s_pool.pHead = pBlock;
            s_pool.apBlocks[s_pool.nBlocks++] = pBlock;
            s_pool.nTotal += nRecords;
            s_pool.nFree += nRecords;
        }
        if (s_pool.pHead)
        {
            pSlot = s_pool.pHead;
            s_pool.pHead = NextOf(pSlot);
            ++s_pool.nInUse;
            --s_pool.nFree;
        }
        else if (s_pool.nInUse == 0)
            s_pool.FreeAllBlocks();
    }
    return pSlot ? new (pSlot) CVelStringRec() : nullptr;
}

void CVelStringRec::Release(CVelStringRec* pRec) noexcept
{
    // The old value 0 means this was the last holder. Acquire-release order makes what other
    // holders did to the record visible before it is freed.
    if (pRec->m_nCount.fetch_sub(1, std::memory_order_acq_rel) != 0)
        return;
    // Constants live in static storage: even an unbalanced release at exit
    // must not hand them to the pool.
    if (pRec->Flags() & FlagConstant)
        return;
    // Content goes first, while flags and pointers are still readable; ReturnToPool then
    // overwrites the slot with its link. A parent's release takes the pool lock itself, so that
    // lock must not be held here.
    pRec->ReleaseContent();
    pRec->~CVelStringRec();
    ReturnToPool(pRec);
}

void CVelStringRec::ReleaseContent() noexcept
{
    const std::uint16_t uFlags = Flags();
    if ((uFlags & FlagNoFree) == 0)
        delete[] m_pData;
    else if (uFlags & FlagSharesParent)
        Release(m_pParent);
    m_pData = nullptr;
}

CVelStringRec::PoolStats CVelStringRec::GetPoolStats() noexcept
{
    std::lock_guard guard(s_pool.lock);
    return {s_pool.nInUse, s_pool.nFree, s_pool.nTotal, s_pool.nBlocks};
}
