#pragma once
#include "base/CVelPtr.h"
#include "base/CVelSpinLock.h"

#include <cstddef>

class CVelTmpSprintf2StringsArray;

// Scratch pools of the formatter: blocks (and, for the positional engine,
// record arrays) are taken for one call and given back after it, so a call
// needs no heap allocation once the pool holds what it needs. Blocks are
// created on first use and freed at exit; a call after that works on fresh
// blocks that it frees itself.

inline constexpr std::size_t g_nSprintfTextBlock = 65536; // the text of one conversion
inline constexpr std::size_t g_nSprintfSpecBlock = 32768; // a specification for the C library

// A scratch block, linked to the next one while it is free.
struct sSprintfBlock
{
    explicit sSprintfBlock(std::size_t nBytes) : m_pBytes(nBytes) {}
    CVelPtr_<char, 1> m_pBytes;
    sSprintfBlock* m_pNext = nullptr;
};

// The printf-style engine's pool.
struct sSprintfBuffers
{
    CVelSpinLock m_lock;
    sSprintfBlock* m_pFree64 = nullptr;
    sSprintfBlock* m_pFree32 = nullptr;
    bool m_bClosed = false;
};

// The positional engine's pool.
struct sSprintf2Buffers : sSprintfBuffers
{
    CVelTmpSprintf2StringsArray* m_pFreeArrays = nullptr;
};

// What one formatting call holds of a pool; given back on destruction.
class CVelSprintfLease
{
public:
    // Blocks of the printf-style pool.
    static CVelSprintfLease ForFormat();
    // Blocks and a record array of the positional pool.
    static CVelSprintfLease ForFormatArgs();

    CVelSprintfLease(CVelSprintfLease&& other) noexcept;
    CVelSprintfLease(const CVelSprintfLease&) = delete;
    CVelSprintfLease& operator=(const CVelSprintfLease&) = delete;
    CVelSprintfLease& operator=(CVelSprintfLease&&) = delete;
    ~CVelSprintfLease();

    char* TextBlock() const noexcept { return m_p64->m_pBytes.Get(); }
    char* SpecBlock() const noexcept { return m_p32->m_pBytes.Get(); }
    // Only a lease of the positional pool holds an array.
    CVelTmpSprintf2StringsArray& Array() const noexcept { return *m_pArray; }

private:
    CVelSprintfLease(sSprintfBuffers& pool, CVelTmpSprintf2StringsArray** ppFreeArrays);
    // Pushes what is held back to the pool, or frees it once the pool is closed.
    void GiveBack() noexcept;

    sSprintfBuffers* m_pPool;
    CVelTmpSprintf2StringsArray** m_ppFreeArrays; // null for the printf-style pool
    sSprintfBlock* m_p64 = nullptr;
    sSprintfBlock* m_p32 = nullptr;
    CVelTmpSprintf2StringsArray* m_pArray = nullptr;
};
