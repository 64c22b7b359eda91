#pragma once
#include "base/CVelSpinLock.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

// Process-wide store of fixed-size records of one type. It grows by blocks of
// 1, 2, 4, ... records and gives every block back as soon as no record is in
// use, so a long-running server does not keep the peak of one big document.
template <typename T, int MaxBlocks> class XmlRecordPool
{
public:
    struct Stats
    {
        std::uint64_t uInUse;
        std::uint64_t uFree;
        std::uint64_t uTotal;
        int nBlocks;
    };

    // Trivially destructible on purpose: a pool is a constinit global that must
    // outlive every other global holding records; it frees its blocks itself
    // when the last record comes back.
    constexpr XmlRecordPool() = default;
    XmlRecordPool(const XmlRecordPool&) = delete;
    XmlRecordPool& operator=(const XmlRecordPool&) = delete;

    // Raw storage for one T, or null when the pool cannot grow.
    void* Take() noexcept
    {
        std::lock_guard lock(m_Lock);
        if (m_pFree == nullptr && m_nBlocks < MaxBlocks)
            AddBlock();
        if (m_pFree == nullptr)
        {
            if (m_uInUse == 0)
                FreeBlocks();
            return nullptr;
        }
        FreeRec* p = m_pFree;
        m_pFree = p->pNext;
        ++m_uInUse;
        --m_uFreeCount;
        return p;
    }

    // Gives back storage from Take; the T living there is already destroyed.
    void Give(void* pRec) noexcept
    {
        std::lock_guard lock(m_Lock);
        auto* p = static_cast<FreeRec*>(pRec);
        p->pNext = m_pFree;
        m_pFree = p;
        ++m_uFreeCount;
        if (--m_uInUse == 0)
            FreeBlocks();
    }

    Stats GetStats() noexcept
    {
        std::lock_guard lock(m_Lock);
        return {m_uInUse, m_uFreeCount, m_uTotal, m_nBlocks};
    }

private:
    union FreeRec
    {
        FreeRec* pNext;
        alignas(T) unsigned char aStorage[sizeof(T)];
    };

    void AddBlock() noexcept
    {
        const std::size_t uCount = std::size_t{1} << m_nBlocks;
        auto* pBlock = static_cast<FreeRec*>(::operator new (
            uCount * sizeof(FreeRec), std::align_val_t{alignof(FreeRec)}, std::nothrow));
        if (pBlock == nullptr)
            return;
        for (std::size_t i = 0; i + 1 < uCount; ++i)
            pBlock[i].pNext = &pBlock[i + 1];
        pBlock[uCount - 1].pNext = m_pFree;
        m_pFree = pBlock;
        m_uTotal += uCount;
        m_uFreeCount += uCount;
        m_apBlocks[m_nBlocks++] = pBlock;
    }

    void FreeBlocks() noexcept
    {
        while (m_nBlocks > 0)
            ::operator delete (m_apBlocks[--m_nBlocks], std::align_val_t{alignof(FreeRec)});
        m_pFree = nullptr;
        m_uFreeCount = 0;
        m_uTotal = 0;
    }

    CVelSpinLock m_Lock;
    FreeRec* m_pFree = nullptr;
    std::uint64_t m_uInUse = 0;
    std::uint64_t m_uFreeCount = 0;
    std::uint64_t m_uTotal = 0;
    int m_nBlocks = 0;
    FreeRec* m_apBlocks[MaxBlocks] = {};
};
