/*
 * Builds, shares and edits reference-counted byte strings. Content of up to 8 bytes sits inside
 * the record and longer content in a heap block; a record may also just point at outside memory or
 * into a parent's content. NewCopy makes owned records, NewSub makes substrings, and Reset swaps
 * the record a handle holds. An edit reuses the record only when this handle is its single holder
 * and it is no substring; otherwise a new record is built first and then swapped in. Any change of
 * content must also drop the cached hash.
 */
#include "base/CVelString.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

namespace
{
static_assert(std::endian::native == std::endian::little, "hash words are read little-endian");

// Room that Append reserves beyond the new length, so that a run of short appends does not move
// the content each time.
constexpr std::int64_t AppendSpare = 256;
constexpr std::int64_t Terminator = 8; // zero bytes after heap content

// Returned by CStr for the empty string.
constexpr char s_szEmpty[8] = {};

std::uint32_t LoadPartial(const unsigned char* p, std::size_t n) noexcept
{
    std::uint32_t w = 0;
    std::memcpy(&w, p, n);
    return w;
}

// The length seeds the hash. Up to 4 bytes take a single load: "abc" gives 3 ^ 0x00636261 =
// 0x00636262. Longer text is rotated in word by word, 4 bytes at a time below 16 bytes and 8 at a
// time from there on.
std::uint32_t ComputeHash(const unsigned char* p, std::uint32_t n) noexcept
{
    if (n <= 4)
        return n ^ LoadPartial(p, n);
    std::uint32_t h;
    std::size_t i = 0;
    if (n < 16)
    {
        h = n;
        for (; i + 4 <= n; i += 4)
            h = std::rotl(h, 7) ^ LoadPartial(p + i, 4);
    }
    else
    {
        std::uint64_t hh = n;
        for (; i + 8 <= n; i += 8)
        {
            std::uint64_t q;
            std::memcpy(&q, p + i, 8);
            hh = std::rotl(hh, 7) ^ q;
        }
        h = std::rotl(static_cast<std::uint32_t>(hh >> 32), 7) ^ static_cast<std::uint32_t>(hh);
        // The 8-byte loop leaves n % 8 bytes, so this bit of n tells whether a whole 4-byte word
        // remains. For n = 22 the loop takes 16 bytes, this step 4 and the tail below 2.
        if (n & 4)
        {
            h = std::rotl(h, 7) ^ LoadPartial(p + i, 4);
            i += 4;
        }
    }
    if (n % 4 != 0)
        h = std::rotl(h, 7) ^ LoadPartial(p + i, n % 4);
    return h;
}
} // namespace

CVelString::CVelString(const char* pszText)
    : m_pRec(pszText ? NewCopy(pszText, static_cast<std::int64_t>(std::strlen(pszText)), 0)
                     : nullptr)
{
}

CVelString::CVelString(const void* pBytes, std::int64_t nLength)
    : m_pRec(NewCopy(pBytes, nLength, 0))
{
}

CVelString::CVelString(const CVelString& other) noexcept : m_pRec(other.m_pRec)
{
    if (m_pRec)
        m_pRec->AddRef();
}

CVelString& CVelString::operator=(const CVelString& other) noexcept
{
    if (m_pRec != other.m_pRec)
    {
        if (other.m_pRec)
            other.m_pRec->AddRef();
        Reset(other.m_pRec);
    }
    return *this;
}

CVelString& CVelString::operator=(CVelString&& other) noexcept
{
    if (this != &other)
    {
        CVelStringRec* pRec = other.m_pRec;
        other.m_pRec = nullptr;
        Reset(pRec);
    }
    return *this;
}

CVelString::~CVelString()
{
    if (m_pRec)
        CVelStringRec::Release(m_pRec);
}

// Takes over a reference the caller has already counted and drops the one held so far. The old
// content may be freed here, so anything still needed from it must be copied before the call.
void CVelString::Reset(CVelStringRec* pRec) noexcept
{
    CVelStringRec* pOld = m_pRec;
    m_pRec = pRec;
    if (pOld)
        CVelStringRec::Release(pOld);
}

CVelStringRec* CVelString::NewCopy(const void* pBytes, std::int64_t nLength, std::int64_t nSpare)
{
    // An empty or oversized request yields null, the empty string. No record of length 0 is made,
    // which matters because IsEmpty tests only the pointer.
    if (nLength <= 0 || nLength > CVelStringRec::MaxLength)
        return nullptr;
    if (nLength <= CVelStringRec::InlineMax)
    {
        CVelStringRec* pRec = CVelStringRec::Take();
        if (!pRec)
            return nullptr;
        // The array has 12 bytes and the text takes at most 8, so clearing it all leaves at least
        // 4 zero bytes as terminator.
        std::memset(pRec->m_abInline, 0, sizeof pRec->m_abInline);
        if (pBytes)
            std::memcpy(pRec->m_abInline, pBytes, static_cast<std::size_t>(nLength));
        pRec->m_pData = pRec->InlineData();
        pRec->m_nLength = static_cast<std::int32_t>(nLength);
        pRec->SetFlags(CVelStringRec::FlagNoFree);
        return pRec;
    }
    nSpare = std::clamp<std::int64_t>(nSpare, 0, CVelStringRec::MaxLength - nLength);
    const std::int64_t nCapacity = nLength + nSpare;
    // The block is made before the record and held by unique_ptr: if Take throws or gives null,
    // the block is freed and no record is left without content.
    std::unique_ptr<char[]> block(new char[static_cast<std::size_t>(nCapacity + Terminator)]);
    if (pBytes)
    {
        std::memcpy(block.get(), pBytes, static_cast<std::size_t>(nLength));
        std::memset(block.get() + nLength, 0, Terminator);
    }
    else
        std::memset(block.get(), 0, static_cast<std::size_t>(nLength + Terminator));
    CVelStringRec* pRec = CVelStringRec::Take();
    if (!pRec)
        return nullptr;
    pRec->m_pData = block.release();
    pRec->m_nLength = static_cast<std::int32_t>(nLength);
    pRec->m_nCapacity = static_cast<std::int32_t>(nCapacity);
    pRec->SetFlags(0);
    return pRec;
}

// Links to the outermost record, never to another substring, so releasing a substring releases at
// most one further record. The offset counts from pSource's own data: offset 3 in a substring that
// starts at byte 10 of its parent points at parent byte 13.
CVelStringRec* CVelString::NewSub(CVelStringRec* pSource, std::int64_t nOffset,
                                  std::int64_t nLength)
{
    if (nLength <= 0 || nOffset < 0 || nOffset + nLength > pSource->m_nLength)
        return nullptr;
    CVelStringRec* pParent =
        (pSource->Flags() & CVelStringRec::FlagSharesParent) ? pSource->m_pParent : pSource;
    CVelStringRec* pRec = CVelStringRec::Take();
    if (!pRec)
        return nullptr;
    pParent->AddRef();
    pRec->m_pParent = pParent;
    pRec->m_pData = pSource->m_pData + nOffset;
    pRec->m_nLength = static_cast<std::int32_t>(nLength);
    pRec->SetFlags(CVelStringRec::FlagNoFree | CVelStringRec::FlagSharesParent);
    return pRec;
}

CVelString CVelString::FromStaticText(const char* pszText, std::int64_t nLength)
{
    if (nLength < 0)
        nLength = pszText ? static_cast<std::int64_t>(std::strlen(pszText)) : 0;
    if (!pszText || nLength == 0 || nLength > CVelStringRec::MaxLength)
        return {};
    CVelStringRec* pRec = CVelStringRec::Take();
    if (!pRec)
        return {};
    pRec->m_pData = const_cast<char*>(pszText);
    pRec->m_nLength = static_cast<std::int32_t>(nLength);
    // FlagExternal makes MakePrivate copy before a write; FlagStatic beside it lets Append share
    // the text without a copy.
    pRec->SetFlags(CVelStringRec::FlagNoFree | CVelStringRec::FlagStatic |
                   CVelStringRec::FlagExternal);
    return CVelString(pRec);
}

CVelString CVelString::WrapBuffer(const void* pBytes, std::int64_t nLength)
{
    if (!pBytes || nLength <= 0 || nLength > CVelStringRec::MaxLength)
        return {};
    CVelStringRec* pRec = CVelStringRec::Take();
    if (!pRec)
        return {};
    pRec->m_pData = static_cast<char*>(const_cast<void*>(pBytes));
    pRec->m_nLength = static_cast<std::int32_t>(nLength);
    pRec->SetFlags(CVelStringRec::FlagNoFree | CVelStringRec::FlagExternal);
    return CVelString(pRec);
}

CVelString CVelString::Allocate(std::int64_t nLength, std::int64_t nSpare)
{
    return CVelString(NewCopy(nullptr, nLength, nSpare));
}

void CVelString::Assign(const char* pszText)
{
    Assign(pszText, pszText ? static_cast<std::int64_t>(std::strlen(pszText)) : 0);
}

// Overwrites in place what fits the heap block or the inline array; otherwise new content replaces
// the old within the same record. A shared record or a substring is replaced through NewCopy, so
// other holders keep their text. Null pBytes writes zero bytes.
void CVelString::Assign(const void* pBytes, std::int64_t nLength)
{
    if (nLength <= 0 || nLength > CVelStringRec::MaxLength)
    {
        Reset(nullptr);
        return;
    }
    CVelStringRec* pRec = m_pRec;
    if (!pRec || !pRec->IsUnique() || (pRec->Flags() & CVelStringRec::FlagSharesParent))
    {
        Reset(NewCopy(pBytes, nLength, 0));
        return;
    }
    const auto n = static_cast<std::size_t>(nLength);
    // The source may lie inside the old content: move, never copy blindly.
    if (pRec->IsHeap() && pRec->m_nCapacity >= nLength)
    {
        pRec->ClearHashValid();
        if (pBytes)
            std::memmove(pRec->m_pData, pBytes, n);
        else
            std::memset(pRec->m_pData, 0, n);
        pRec->m_nLength = static_cast<std::int32_t>(nLength);
        // Written after the move, since clearing first could wipe a source that lies in the old
        // content.
        std::memset(pRec->m_pData + n, 0, Terminator);
        return;
    }
    if (pRec->IsInline() && nLength <= CVelStringRec::InlineMax)
    {
        pRec->ClearHashValid();
        if (pBytes)
            std::memmove(pRec->m_abInline, pBytes, n);
        else
            std::memset(pRec->m_abInline, 0, n);
        std::memset(pRec->m_abInline + n, 0, sizeof pRec->m_abInline - n);
        pRec->m_nLength = static_cast<std::int32_t>(nLength);
        return;
    }
    // Prepare the new content before the old one goes.
    unsigned char abLocal[CVelStringRec::InlineMax] = {};
    // Allocation comes before any change to the record, so a throw leaves the string as it was.
    std::unique_ptr<char[]> block;
    if (nLength <= CVelStringRec::InlineMax)
    {
        if (pBytes)
            std::memcpy(abLocal, pBytes, n);
    }
    else
    {
        block.reset(new char[n + Terminator]);
        if (pBytes)
            std::memcpy(block.get(), pBytes, n);
        else
            std::memset(block.get(), 0, n);
        std::memset(block.get() + n, 0, Terminator);
    }
    pRec->ReleaseContent();
    pRec->m_nLength = static_cast<std::int32_t>(nLength);
    if (block)
    {
        pRec->m_pData = block.release();
        pRec->m_nCapacity = static_cast<std::int32_t>(nLength);
        pRec->SetFlags(0);
    }
    else
    {
        std::memset(pRec->m_abInline, 0, sizeof pRec->m_abInline);
        std::memcpy(pRec->m_abInline, abLocal, n);
        pRec->m_pData = pRec->InlineData();
        pRec->SetFlags(CVelStringRec::FlagNoFree);
    }
}

// Unlike in FromStaticText, a negative length means empty here, not strlen. A record held by this
// handle alone is reused, which saves a trip to the pool.
void CVelString::AssignStaticText(const char* pszText, std::int64_t nLength)
{
    if (!pszText || nLength <= 0 || nLength > CVelStringRec::MaxLength)
    {
        Reset(nullptr);
        return;
    }
    CVelStringRec* pRec = m_pRec;
    if (!pRec || !pRec->IsUnique() || (pRec->Flags() & CVelStringRec::FlagSharesParent))
    {
        *this = FromStaticText(pszText, nLength);
        return;
    }
    pRec->ReleaseContent();
    pRec->m_pData = const_cast<char*>(pszText);
    pRec->m_nLength = static_cast<std::int32_t>(nLength);
    pRec->SetFlags(CVelStringRec::FlagNoFree | CVelStringRec::FlagStatic |
                   CVelStringRec::FlagExternal);
}

const char* CVelString::CStr() const noexcept
{
    return m_pRec ? m_pRec->m_pData : s_szEmpty;
}

char* CVelString::GetBuffer()
{
    if (!m_pRec)
        return nullptr;
    MakePrivate();
    // The caller may now change the bytes, so the cached hash goes. A later Hash call caches it
    // again, and writes through the old pointer after that would leave a stale value.
    m_pRec->ClearHashValid();
    return m_pRec->m_pData;
}

void CVelString::MakePrivate()
{
    constexpr std::uint16_t NotOwned =
        CVelStringRec::FlagSharesParent | CVelStringRec::FlagStatic | CVelStringRec::FlagExternal;
    if (m_pRec && (!m_pRec->IsUnique() || (m_pRec->Flags() & NotOwned)))
        Reset(NewCopy(m_pRec->m_pData, m_pRec->m_nLength, 0));
}

std::uint32_t CVelString::Hash() const noexcept
{
    if (!m_pRec)
        return 0;
    if (m_pRec->Flags() & CVelStringRec::FlagHashValid)
        return m_pRec->m_uHash.load(std::memory_order_relaxed);
    const std::uint32_t h = ComputeHash(reinterpret_cast<const unsigned char*>(m_pRec->m_pData),
                                        static_cast<std::uint32_t>(m_pRec->m_nLength));
    // Threads sharing the record may both get here and store the same value. The hash goes in
    // before the flag is set with release order; Flags loads with acquire order, so a thread that
    // sees the flag also sees the hash.
    m_pRec->m_uHash.store(h, std::memory_order_relaxed);
    m_pRec->m_uFlags.fetch_or(CVelStringRec::FlagHashValid, std::memory_order_release);
    return h;
}

bool operator==(const CVelString& a, const CVelString& b) noexcept
{
    const CVelStringRec* pa = a.m_pRec;
    const CVelStringRec* pb = b.m_pRec;
    if (pa == pb)
        return true;
    if (!pa || !pb || pa->Length() != pb->Length())
        return false;
    // Unequal hashes settle it without reading the bytes; equal ones prove nothing, so memcmp
    // decides. Both hashes must already be cached, as none is computed just for this.
    if ((pa->Flags() & pb->Flags() & CVelStringRec::FlagHashValid) &&
        pa->HashField() != pb->HashField())
        return false;
    return std::memcmp(pa->Data(), pb->Data(), static_cast<std::size_t>(pa->Length())) == 0;
}

void CVelString::Append(const CVelString& other)
{
    CVelStringRec* pSource = other.m_pRec;
    if (!pSource)
        return;
    if (!m_pRec)
    {
        const CVelStringRec* pOwner =
            (pSource->Flags() & CVelStringRec::FlagSharesParent) ? pSource->m_pParent : pSource;
        // A substring's own flags do not say who owns the bytes, so the parent's are read. A
        // wrapped buffer gives 0x0080, static text 0x0090 and owned content 0; only the first is
        // copied.
        const std::uint16_t uKind =
            pOwner->Flags() & (CVelStringRec::FlagExternal | CVelStringRec::FlagStatic);
        // A wrapped buffer lives only as long as its owner says: copy it.
        if (uKind == CVelStringRec::FlagExternal)
            m_pRec = NewCopy(pSource->m_pData, pSource->m_nLength, 0);
        else
        {
            pSource->AddRef();
            m_pRec = pSource;
        }
        return;
    }
    Append(pSource->m_pData, pSource->m_nLength);
}

// Appends in place when the record has one holder and the sum fits. Inline "abcde" plus 4 bytes
// makes 9, over the inline limit of 8, so the text moves to a heap block of capacity 9 + 256 =
// 265, where the next 256 bytes fit in place.
void CVelString::Append(const void* pBytes, std::int64_t nLength)
{
    if (nLength <= 0)
        return;
    if (!m_pRec)
    {
        m_pRec = NewCopy(pBytes, nLength, 0);
        return;
    }
    CVelStringRec* pRec = m_pRec;
    const std::int64_t nOld = pRec->m_nLength;
    const std::int64_t nNew = nOld + nLength;
    // Too long for a string: keep what is there rather than lose it all.
    if (nNew > CVelStringRec::MaxLength)
        return;
    const auto n = static_cast<std::size_t>(nLength);
    if (pRec->IsUnique() && !(pRec->Flags() & CVelStringRec::FlagSharesParent))
    {
        const bool bHeapFits = pRec->IsHeap() && pRec->m_nCapacity >= nNew;
        if (bHeapFits || (pRec->IsInline() && nNew <= CVelStringRec::InlineMax))
        {
            pRec->ClearHashValid();
            if (pBytes)
                std::memmove(pRec->m_pData + nOld, pBytes, n);
            else
                std::memset(pRec->m_pData + nOld, 0, n);
            pRec->m_nLength = static_cast<std::int32_t>(nNew);
            if (bHeapFits)
                std::memset(pRec->m_pData + nNew, 0, Terminator);
            return;
        }
    }
    CVelStringRec* pNew = NewCopy(nullptr, nNew, AppendSpare);
    if (!pNew)
        return;
    std::memcpy(pNew->m_pData, pRec->m_pData, static_cast<std::size_t>(nOld));
    if (pBytes)
        std::memcpy(pNew->m_pData + nOld, pBytes, n);
    // Comes last because pBytes may point into the old content, which this can free.
    Reset(pNew);
}

// A partial result points into this string's content and keeps all of it alive, however short it
// is; LeftCopy avoids that tie at the cost of a copy.
CVelString CVelString::Left(std::int32_t nCount) const
{
    if (!m_pRec || nCount <= 0)
        return {};
    if (nCount >= m_pRec->m_nLength)
        return *this;
    return CVelString(NewSub(m_pRec, 0, nCount));
}

CVelString CVelString::LeftCopy(std::int32_t nCount) const
{
    if (!m_pRec || nCount <= 0)
        return {};
    if (nCount >= m_pRec->m_nLength)
        return *this;
    return CVelString(m_pRec->m_pData, nCount);
}

// Clips the request to the content. With a length of 10, (8, 5) gives offset 8 and 2 bytes, (4,
// -1) gives the 6 bytes up to the end, and (-2, 5) loses the two places before the start and gives
// the first 3 bytes. False means nothing is selected, as for a count of 0 or a negative position
// with a negative count.
bool CVelString::SelectMid(std::int32_t nPos, std::int32_t nCount, std::int64_t& nOffset,
                           std::int64_t& nLength) const noexcept
{
    // 64-bit arithmetic: a count such as INT32_MAX means "to the end".
    const std::int64_t L = Length();
    const std::int64_t p = nPos;
    std::int64_t n = nCount;
    nOffset = 0;
    nLength = 0;
    if (L == 0)
        return false;
    if (p < 0)
    {
        if (-p >= n)
            return false;
        nLength = std::min(p + n, L);
        return true;
    }
    if (p >= L)
        return false;
    if (n < 0 || p + n > L)
        n = L - p;
    nOffset = p;
    nLength = n;
    return n > 0;
}

CVelString CVelString::Mid(std::int32_t nPos, std::int32_t nCount) const
{
    std::int64_t nOffset, nLength;
    if (!SelectMid(nPos, nCount, nOffset, nLength))
        return {};
    if (nLength == Length())
        return *this;
    return CVelString(NewSub(m_pRec, nOffset, nLength));
}

// Only a partial selection is copied and so zero-terminated; the whole string comes back with the
// same record, terminated or not.
CVelString CVelString::MidCopy(std::int32_t nPos, std::int32_t nCount) const
{
    std::int64_t nOffset, nLength;
    if (!SelectMid(nPos, nCount, nOffset, nLength))
        return {};
    if (nLength == Length())
        return *this;
    return CVelString(m_pRec->m_pData + nOffset, nLength);
}

bool CVelString::StartsWith(const CVelString& prefix) const noexcept
{
    const std::int32_t n = prefix.Length();
    if (n == 0)
        return true;
    return n <= Length() && std::memcmp(CStr(), prefix.CStr(), static_cast<std::size_t>(n)) == 0;
}
