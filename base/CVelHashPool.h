#pragma once
#include <cstddef>
#include <cstdint>

class CVelSpinLock;

// Entry storage shared by the hash maps attached to it. Entries of one size
// come from blocks of 2^k entries and go back to a free list linked through
// each entry's first pointer-sized word; single entries never go back to the
// heap. References count the attached maps plus the entries in use; the last
// release frees every block and the pool. With a lock, every operation runs
// under it, so maps on different threads may share the pool.
class CVelHashPool
{
public:
    static constexpr int MaxBlocks = 61;

    // A pool with one reference and no blocks; null when it cannot be made.
    static CVelHashPool* Create(std::size_t nEntrySize, CVelSpinLock* pLock) noexcept;
    CVelHashPool(const CVelHashPool&) = delete;
    CVelHashPool& operator=(const CVelHashPool&) = delete;

    void AddRef() noexcept;
    // Frees the pool when this was the last reference.
    void Release() noexcept;
    // Adds blocks until the pool holds at least nEntries; false when a block
    // could not be had.
    bool Fill(std::uint64_t nEntries) noexcept;
    // An entry's storage (one more reference), adding a block when none is
    // free; null when no block can be added.
    void* Take() noexcept;
    // Gives back the storage of an entry whose contents were destroyed.
    void Give(void* pEntry) noexcept;

    std::int64_t References() const noexcept { return m_nReferences; }
    std::uint64_t Total() const noexcept { return m_nTotal; }
    std::uint64_t FreeCount() const noexcept { return m_nFree; }
    std::int32_t Blocks() const noexcept { return m_nBlocks; }

private:
    CVelHashPool(std::size_t nEntrySize, CVelSpinLock* pLock) noexcept
        : m_nEntrySize(nEntrySize), m_pLock(pLock)
    {
    }
    ~CVelHashPool();
    bool AddBlockLocked() noexcept;
    void Lock() noexcept;
    void Unlock() noexcept;

    void* m_pFreeList = nullptr;
    std::int64_t m_nReferences = 1;
    std::uint64_t m_nTotal = 0;
    std::uint64_t m_nFree = 0;
    std::int32_t m_nBlocks = 0;
    void* m_apBlocks[MaxBlocks] = {};
    std::size_t m_nEntrySize;
    CVelSpinLock* m_pLock;
};
