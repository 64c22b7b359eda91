#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

class CVelString;
class CVelStringArena;

// The shared, reference-counted record behind a CVelString handle. Records
// have one size and come from a process-wide pool; static constants are
// records in static storage that never reach the pool.
class CVelStringRec
{
public:
    // Bits of the flags word.
    static constexpr std::uint16_t FlagNoFree = 0x0001;       // data is no heap block of ours
    static constexpr std::uint16_t FlagHashValid = 0x0002;    // hash field is current
    static constexpr std::uint16_t FlagSharesParent = 0x0008; // data lies in the parent's content
    static constexpr std::uint16_t FlagStatic = 0x0010;       // data lives as long as the program
    static constexpr std::uint16_t FlagExternal = 0x0080;     // data is not owned by strings
    static constexpr std::uint16_t FlagConstant = 0x0100;     // record in static storage

    static constexpr std::int32_t MaxLength = 0x7FFFFFF7;
    static constexpr std::int32_t InlineMax = 8;
    static constexpr std::int32_t InlineBytes = 12;

    // A static literal record for a constant: count 1, so balanced use never
    // releases it. nLength excludes the terminator that must follow the text.
    constexpr CVelStringRec(const char* pszText, std::int32_t nLength) noexcept
        : m_nCount(1), m_nLength(nLength), m_uHash(0), m_pData(const_cast<char*>(pszText)),
          m_uFlags(FlagNoFree | FlagStatic | FlagExternal | FlagConstant), m_pParent(nullptr)
    {
    }
    CVelStringRec(const CVelStringRec&) = delete;
    CVelStringRec& operator=(const CVelStringRec&) = delete;

    std::int32_t Count() const noexcept { return m_nCount.load(std::memory_order_relaxed); }
    std::int32_t Length() const noexcept { return m_nLength; }
    const char* Data() const noexcept { return m_pData; }
    std::uint16_t Flags() const noexcept { return m_uFlags.load(std::memory_order_acquire); }
    // The hash field; meaningful while FlagHashValid is set.
    std::uint32_t HashField() const noexcept { return m_uHash.load(std::memory_order_relaxed); }
    bool IsInline() const noexcept;
    bool IsHeap() const noexcept { return (Flags() & FlagNoFree) == 0; }
    // Bytes usable before a reallocation; meaningful for heap content only.
    std::int32_t Capacity() const noexcept { return IsHeap() ? m_nCapacity : 0; }
    // The record whose content a substring lies in; null for other kinds.
    const CVelStringRec* Parent() const noexcept
    {
        return (Flags() & FlagSharesParent) ? m_pParent : nullptr;
    }

    // Counters of the record pool, for diagnostics and tests.
    struct PoolStats
    {
        std::uint64_t nInUse;
        std::uint64_t nFree;
        std::uint64_t nTotal;
        std::int32_t nBlocks;
    };
    static PoolStats GetPoolStats() noexcept;

private:
    friend class CVelString;
    friend class CVelStringArena;

    CVelStringRec() noexcept : m_nCount(0), m_nLength(0), m_uHash(0), m_pData(nullptr), m_uFlags(0)
    {
    }

    // Takes a fresh record (count 0, empty) from the pool; null when the pool
    // can give no more. Throws std::bad_alloc when a pool block cannot be had.
    static CVelStringRec* Take();
    // Drops one reference; the last holder frees the content and the record.
    static void Release(CVelStringRec* pRec) noexcept;
    void AddRef() noexcept { m_nCount.fetch_add(1, std::memory_order_relaxed); }
    // True when the caller's handle is the only holder, so the content may change.
    bool IsUnique() const noexcept { return m_nCount.load(std::memory_order_acquire) == 0; }
    // Frees the content (heap block or parent reference) without touching the record.
    void ReleaseContent() noexcept;
    // Called only by the single holder, so the test and the clear do not race.
    void ClearHashValid() noexcept
    {
        if (m_uFlags.load(std::memory_order_relaxed) & FlagHashValid)
            m_uFlags.fetch_and(static_cast<std::uint16_t>(~FlagHashValid),
                               std::memory_order_relaxed);
    }
    void SetFlags(std::uint16_t uFlags) noexcept
    {
        m_uFlags.store(uFlags, std::memory_order_relaxed);
    }
    char* InlineData() noexcept { return reinterpret_cast<char*>(m_abInline); }

    std::atomic<std::int32_t> m_nCount;
    std::int32_t m_nLength;
    std::atomic<std::uint32_t> m_uHash;
    char* m_pData;
    std::atomic<std::uint16_t> m_uFlags;
    union
    {
        unsigned char m_abInline[InlineBytes];
        std::int32_t m_nCapacity;
        CVelStringRec* m_pParent;
    };
};
