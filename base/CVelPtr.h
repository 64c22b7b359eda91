#pragma once
#include <cstddef>
#include <new>
#include <utility>

// Text thrown (as const char*) by the throwing allocation policy.
inline constexpr const char* g_pszMemoryAllocationError = "Memory allocation error";

// An owning array pointer. P = 1 makes a failed allocation throw
// g_pszMemoryAllocationError; any other P leaves the pointer null. After a
// failure Count() is 0 while Requested() keeps the count asked for (1 for 0).
template <class T, int P> class CVelPtr_
{
public:
    CVelPtr_() noexcept = default;
    explicit CVelPtr_(std::size_t nCount) : m_nRequested(nCount) { Allocate(nCount); }
    CVelPtr_(const CVelPtr_&) = delete;
    CVelPtr_& operator=(const CVelPtr_&) = delete;
    CVelPtr_(CVelPtr_&& other) noexcept { Swap(other); }
    CVelPtr_& operator=(CVelPtr_&& other) noexcept
    {
        CVelPtr_ tmp(std::move(other));
        Swap(tmp);
        return *this;
    }
    virtual ~CVelPtr_() { delete[] m_pData; }

    // Frees the array and allocates nCount new elements (none for 0).
    void Reset(std::size_t nCount)
    {
        CVelPtr_ fresh(nCount);
        Swap(fresh);
    }
    void Swap(CVelPtr_& other) noexcept
    {
        std::swap(m_pData, other.m_pData);
        std::swap(m_nCount, other.m_nCount);
        std::swap(m_nRequested, other.m_nRequested);
    }

    T* Get() const noexcept { return m_pData; }
    T& operator[](std::size_t i) const noexcept { return m_pData[i]; }
    explicit operator bool() const noexcept { return m_pData != nullptr; }
    std::size_t Count() const noexcept { return m_nCount; }
    std::size_t Requested() const noexcept { return m_nRequested; }

private:
    void Allocate(std::size_t nCount)
    {
        if (nCount == 0)
            return;
        try
        {
            m_pData = new (std::nothrow) T[nCount];
        }
        catch (const std::bad_alloc&)
        {
            m_pData = nullptr; // an impossible size for new[]
        }
        if (m_pData)
        {
            m_nCount = nCount;
            return;
        }
        if constexpr (P == 1)
            throw g_pszMemoryAllocationError;
    }

    T* m_pData = nullptr;
    std::size_t m_nCount = 0;
    std::size_t m_nRequested = 0;
};
