#pragma once
#include "base/CVelSpinLock.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

// Record pool of one record size: a free list fed by blocks of 1, 2, 4, ...
// records. Blocks are kept for the whole run, so errors made while the process
// shuts down still find their pool. Constant-initialised; usable at any time.
class CVelErrorPool
{
public:
    static constexpr int kMaxBlocks = 55;

    explicit constexpr CVelErrorPool(std::size_t recordSize) noexcept
        : m_uRecordSize(Rounded(recordSize))
    {
    }
    CVelErrorPool(const CVelErrorPool&) = delete;
    CVelErrorPool& operator=(const CVelErrorPool&) = delete;

    // A record of at least the pool's size; null when the pool has all its blocks.
    // Throws std::bad_alloc when a new block cannot be allocated.
    void* Take();
    void Give(void* pRecord) noexcept;

    std::int64_t InUse() const noexcept;

private:
    static constexpr std::size_t Rounded(std::size_t n) noexcept
    {
        const std::size_t a = alignof(std::max_align_t);
        return n < sizeof(void*) ? a : (n + a - 1) / a * a;
    }

    mutable CVelSpinLock m_lock;
    std::size_t m_uRecordSize;
    void* m_pFree = nullptr;
    std::int64_t m_nInUse = 0;
    std::int64_t m_nFree = 0;
    std::int64_t m_nTotal = 0;
    int m_nBlocks = 0;
    void* m_apBlocks[kMaxBlocks] = {};
};

// Constructs a T in a record of pool; null when the pool has no record left.
// T's class operator delete must give the record back to the same pool.
template <class T, class... Args> T* PoolNew(CVelErrorPool& pool, Args&&... args)
{
    void* pRec = pool.Take();
    if (pRec == nullptr)
        return nullptr;
    try
    {
        return ::new (pRec) T(std::forward<Args>(args)...);
    }
    catch (...)
    {
        pool.Give(pRec);
        throw;
    }
}

// A never-destroyed instance of T holding one extra reference, so balanced
// releases never bring it to its end; usable even while statics are destroyed.
template <class T> T& ImmortalInstance()
{
    alignas(T) static unsigned char s_storage[sizeof(T)];
    static T* const s_pInstance = []
    {
        T* p = ::new (static_cast<void*>(s_storage)) T();
        p->AddRef();
        return p;
    }();
    return *s_pInstance;
}
