#pragma once
#include "base/CVelPtr.h"
#include "base/CVelString.h"

#include <cstdint>

// A growable output buffer that starts on storage supplied by its user and
// moves to the heap when it must grow. With the throwing policy a failed
// allocation throws g_pszMemoryAllocationError; with the other one it clears
// the ok flag, after which nothing more is written.
class CVelGrowBuffer
{
public:
    enum Policy : int
    {
        ClearOkOnFailure = 0,
        ThrowOnFailure = 1,
    };
    static constexpr std::uint64_t MaxBytes = 0x7FFFFFF7;

    // On the user's storage (never freed here).
    CVelGrowBuffer(void* pStorage, std::uint64_t nCapacity, Policy ePolicy) noexcept;
    // On a heap block of nCapacity bytes.
    CVelGrowBuffer(std::uint64_t nCapacity, Policy ePolicy);
    CVelGrowBuffer(const CVelGrowBuffer&) = delete;
    CVelGrowBuffer& operator=(const CVelGrowBuffer&) = delete;
    ~CVelGrowBuffer() = default;

    // Makes room for n more bytes after the written ones; false (and nothing
    // changed) when the ok flag is or becomes clear.
    bool Grow(std::uint64_t nBytes);
    // Grows and copies the bytes after the written ones.
    bool Append(const void* pBytes, std::uint64_t nBytes);
    bool Append(const CVelString& s) { return Append(s.CStr(), s.Length()); }
    // For writing in place after Grow: the first free byte, then count them.
    char* End() noexcept { return m_pData + m_nWritten; }
    void Commit(std::uint64_t nBytes) noexcept { m_nWritten += nBytes; }

    bool IsOk() const noexcept { return m_bOk; }
    char* Data() noexcept { return m_pData; }
    const char* Data() const noexcept { return m_pData; }
    std::uint64_t Written() const noexcept { return m_nWritten; }
    std::uint64_t Capacity() const noexcept { return m_nCapacity; }
    // Undoes writes back to nWritten (at most the current count) and sets the
    // ok flag again: a writer can drop a partial result.
    void Rollback(std::uint64_t nWritten) noexcept;

    // A copy of the written bytes; throws g_pszMemoryAllocationError when the
    // buffer is not ok or holds more than MaxBytes.
    CVelString ToString() const;
    // A wrapped-buffer string over the written bytes, valid while the buffer
    // lives and is not written; same checks as ToString.
    CVelString WrapAsString() const;

private:
    void CheckForString() const;

    char* m_pData;
    CVelPtr_<char, 0> m_heap; // owns the storage once the buffer has grown
    std::uint64_t m_nWritten = 0;
    std::uint64_t m_nCapacity;
    bool m_bOk = true;
    Policy m_ePolicy;
};
