// Searching, replacing, UTF conversion and tokens of CVelString.
#include "base/CVelString.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace
{
using Byte = unsigned char;

// Only 'A' to 'Z' change: 'A' (65) becomes 97, while bytes from 0x80 up map to themselves.
// Case-insensitive search therefore folds ASCII letters only, whatever the locale.
constexpr std::array<Byte, 256> MakeFoldTable() noexcept
{
    std::array<Byte, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = static_cast<Byte>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return table;
}
constexpr std::array<Byte, 256> s_fold = MakeFoldTable();

struct Identity
{
    Byte operator()(Byte c) const noexcept { return c; }
};
struct Fold
{
    Byte operator()(Byte c) const noexcept { return s_fold[c]; }
};

// Sliding-window search: a window is compared only when its byte sum and its
// first and last bytes match the needle's.
template <class Map>
std::int32_t SearchWindow(const Byte* s, std::int64_t nLength, std::int64_t nStart, const Byte* q,
                          std::int64_t m, Map map) noexcept
{
    // The caller must ensure m >= 1 and nStart + m <= nLength, because the first window is summed
    // and compared before any end check. Both sums are taken over mapped bytes, so a folding map
    // gives equal sums for texts that differ only in case.
    std::uint64_t uNeedle = 0, uWindow = 0;
    for (std::int64_t i = 0; i < m; ++i)
    {
        uNeedle += map(q[i]);
        uWindow += map(s[nStart + i]);
    }
    const std::int64_t last = m - 1;
    const Byte qFirst = map(q[0]), qLast = map(q[last]);
    for (std::int64_t i = nStart;; ++i)
    {
        // Equal sums do not prove a match, since "abcd" and "acbd" add up alike and share both end
        // bytes. The sum and end tests only spare most windows the byte loop below.
        if (uWindow == uNeedle && map(s[i]) == qFirst && map(s[i + last]) == qLast)
        {
            std::int64_t k = 0;
            // The last byte has already been matched, so k stops at last. For a one-byte needle
            // last is 0 and the match is accepted at once.
            while (k < last && map(s[i + k]) == map(q[k]))
                ++k;
            if (k == last)
                return static_cast<std::int32_t>(i);
        }
        // s[i + m] is the byte about to enter the window, so it must exist before the slide. With
        // nLength 5 and m 2, the window at 3 is the last one tried.
        if (i + m >= nLength)
            return -1;
        uWindow += map(s[i + m]);
        uWindow -= map(s[i]);
    }
}

std::int64_t NeedleLength(const void* pNeedle, std::int32_t nLength) noexcept
{
    // -1 asks for the length of a NUL-terminated needle. Other negative values pass through, and
    // the callers reject them with their m <= 0 test.
    if (nLength != -1)
        return nLength;
    return pNeedle ? static_cast<std::int64_t>(std::strlen(static_cast<const char*>(pNeedle))) : 0;
}

// Length of the UTF-8 sequence at s[i]: 2 to 4 for a lead byte followed by
// its continuation bytes, else 1. A sequence cut off by the end of the text
// reports the rest of the text and sets bCut.
std::int64_t SequenceAt(const Byte* s, std::int64_t i, std::int64_t nLength, bool& bCut) noexcept
{
    bCut = false;
    const Byte b = s[i];
    std::int64_t k = 1;
    if ((b & 0xE0) == 0xC0)
        k = 2;
    else if ((b & 0xF0) == 0xE0)
        k = 3;
    else if ((b & 0xF8) == 0xF0)
        k = 4;
    // ASCII, stray continuation bytes and bytes from 0xF8 up all end here as single characters.
    if (k == 1)
        return 1;
    // Only the bytes present are checked. E2 82 at the end of the text gives nAvail 2 of 3, sets
    // bCut and returns 2, but E2 41 returns 1 with bCut false because 41 is no continuation byte.
    const std::int64_t nAvail = std::min(k, nLength - i);
    for (std::int64_t j = 1; j < nAvail; ++j)
    {
        if ((s[i + j] & 0xC0) != 0x80)
            return 1;
    }
    if (nAvail < k)
    {
        bCut = true;
        return nLength - i;
    }
    return k;
}
} // namespace

CVelString::Delimiters::Delimiters(const char* pszChars) noexcept
{
    // A null pointer adds nothing, and the terminating NUL never becomes a delimiter here.
    for (const char* p = pszChars; p && *p; ++p)
        Add(static_cast<Byte>(*p));
}

CVelString CVelString::FromInt(std::int32_t nValue)
{
    // The longest result, "-2147483648", has 11 characters. Digits are written from the end
    // backwards, and the length is passed on, so no terminator is needed.
    char szText[12];
    char* p = szText + sizeof szText;
    // The magnitude as unsigned, so the most negative value prints too.
    std::uint32_t u =
        nValue < 0 ? 0u - static_cast<std::uint32_t>(nValue) : static_cast<std::uint32_t>(nValue);
    // The body runs before the test so that 0 yields "0" and not an empty text.
    do
    {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (nValue < 0)
        *--p = '-';
    return CVelString(p, szText + sizeof szText - p);
}

std::int32_t CVelString::Find(std::int32_t nStart, const void* pNeedle,
                              std::int32_t nLength) const noexcept
{
    const std::int64_t m = NeedleLength(pNeedle, nLength);
    // m is 64 bits wide, so nStart + m cannot overflow. An empty needle counts as not found, and
    // these tests establish what SearchWindow requires.
    if (nStart < 0 || m <= 0 || !pNeedle || nStart + m > Length())
        return -1;
    return SearchWindow(reinterpret_cast<const Byte*>(CStr()), Length(), nStart,
                        static_cast<const Byte*>(pNeedle), m, Identity{});
}

std::int32_t CVelString::FindNoCase(const void* pNeedle, std::int32_t nLength) const noexcept
{
    const std::int64_t m = NeedleLength(pNeedle, nLength);
    if (m <= 0 || !pNeedle || m > Length())
        return -1;
    return SearchWindow(reinterpret_cast<const Byte*>(CStr()), Length(), 0,
                        static_cast<const Byte*>(pNeedle), m, Fold{});
}

std::int32_t CVelString::FindLastBackslash() const noexcept
{
    const char* s = CStr();
    for (std::int32_t i = Length() - 1; i >= 0; --i)
    {
        if (s[i] == '\\')
            return i;
    }
    return -1;
}

std::int32_t CVelString::Replace(char cFrom, char cTo)
{
    const std::int32_t nLength = Length();
    const void* pFirst = std::memchr(CStr(), cFrom, static_cast<std::size_t>(nLength));
    if (!pFirst)
        return 0;
    // The position is kept as an offset, so the loop can index the buffer from GetBuffer without
    // relying on it being the memory CStr() pointed to. A text without cFrom has already returned
    // and never asks for that buffer.
    const std::int64_t nFirst = static_cast<const char*>(pFirst) - CStr();
    char* s = GetBuffer();
    std::int32_t nReplaced = 0;
    for (std::int64_t i = nFirst; i < nLength; ++i)
    {
        if (s[i] == cFrom)
        {
            s[i] = cTo;
            ++nReplaced;
        }
    }
    return nReplaced;
}

std::int32_t CVelString::Utf8Length() const noexcept
{
    const auto* s = reinterpret_cast<const Byte*>(CStr());
    const std::int64_t nLength = Length();
    std::int32_t nChars = 0;
    bool bCut;
    // A sequence cut off by the end counts as one character here, although Utf8ToUtf16 gives one
    // unit for each of its bytes.
    for (std::int64_t i = 0; i < nLength; i += SequenceAt(s, i, nLength, bCut))
        ++nChars;
    return nChars;
}

std::int32_t CVelString::Utf8Bytes(std::int32_t nChars) const noexcept
{
    const auto* s = reinterpret_cast<const Byte*>(CStr());
    const std::int64_t nLength = Length();
    std::int64_t i = 0;
    bool bCut;
    // The result never splits a sequence and stops at the end of the text. For the bytes 61 C3 A9,
    // nChars 1 gives 1, and 2 or more gives 3; zero or a negative count gives 0.
    for (std::int32_t c = 0; c < nChars && i < nLength; ++c)
        i += SequenceAt(s, i, nLength, bCut);
    return static_cast<std::int32_t>(i);
}

CVelString CVelString::Utf8ToUtf16() const
{
    constexpr std::int64_t LocalUnits = 4096;
    const auto* s = reinterpret_cast<const Byte*>(CStr());
    const std::int64_t nLength = Length();
    if (nLength == 0)
        return {};
    Byte abLocal[2 * LocalUnits];
    std::unique_ptr<Byte[]> heap;
    Byte* pOut = abLocal;
    // Each step consumes at least one byte and writes one two-byte unit, so nLength units always
    // suffice.
    if (nLength + 1 > LocalUnits)
    {
        heap.reset(new Byte[2 * static_cast<std::size_t>(nLength + 1)]);
        pOut = heap.get();
    }
    std::int64_t nUnits = 0;
    bool bCut;
    for (std::int64_t i = 0; i < nLength;)
    {
        std::int64_t k = SequenceAt(s, i, nLength, bCut);
        std::uint32_t u = s[i];
        // A byte outside a valid sequence keeps its own value as the unit. The masks drop the lead
        // byte's marker bits: C3 A9 becomes 0xC0 | 0x29 = 0xE9, and E2 82 AC becomes 0x20AC. A
        // four-byte sequence does not fit one unit and is replaced by a single '_'.
        if (bCut)
            k = 1; // an incomplete sequence: its bytes stand for themselves
        else if (k == 2)
            u = ((u << 6) & 0x7FF) | (s[i + 1] & 0x3F);
        else if (k == 3)
            u = ((u << 12) | ((s[i + 1] << 6) & 0xFFF) | (s[i + 2] & 0x3F)) & 0xFFFF;
        else if (k == 4)
            u = '_';
        // Units are stored low byte first on any host, the order Utf16ToUtf8 reads. The resulting
        // string's length counts bytes, not units.
        pOut[2 * nUnits] = static_cast<Byte>(u);
        pOut[2 * nUnits + 1] = static_cast<Byte>(u >> 8);
        ++nUnits;
        i += k;
    }
    return CVelString(pOut, 2 * nUnits);
}

CVelString CVelString::Utf16ToUtf8() const
{
    constexpr std::int64_t LocalBytes = 8192;
    const std::int64_t nLength = Length();
    // An odd byte count cannot be whole units, so it gives an empty text just as empty input does.
    if (nLength == 0 || nLength % 2 != 0)
        return {};
    const auto* s = reinterpret_cast<const Byte*>(CStr());
    const std::int64_t nUnits = nLength / 2;
    Byte abLocal[LocalBytes];
    std::unique_ptr<Byte[]> heap;
    Byte* pOut = abLocal;
    // A unit becomes at most three bytes, which bounds the output at 3 * nUnits.
    if (3 * nUnits + 1 > LocalBytes)
    {
        heap.reset(new Byte[static_cast<std::size_t>(3 * nUnits + 1)]);
        pOut = heap.get();
    }
    std::int64_t n = 0;
    for (std::int64_t i = 0; i < nUnits; ++i)
    {
        const std::uint32_t u = s[2 * i] | (static_cast<std::uint32_t>(s[2 * i + 1]) << 8);
        if (u < 0x80)
            pOut[n++] = static_cast<Byte>(u);
        else if (u < 0x800)
        {
            pOut[n++] = static_cast<Byte>(0xC0 | u >> 6);
            pOut[n++] = static_cast<Byte>(0x80 | (u & 0x3F));
        }
        else
        {
            // The unit's 16 bits are split 4, 6 and 6: 0x20AC gives E2 82 AC.
            pOut[n++] = static_cast<Byte>(0xE0 | u >> 12);
            pOut[n++] = static_cast<Byte>(0x80 | ((u >> 6) & 0x3F));
            pOut[n++] = static_cast<Byte>(0x80 | (u & 0x3F));
        }
    }
    return CVelString(pOut, n);
}

CVelString CVelString::GetToken(CVelString& sSource, const Delimiters& delimiters)
{
    const auto* s = reinterpret_cast<const Byte*>(sSource.CStr());
    const std::int64_t nLength = sSource.Length();
    std::int64_t i = 0;
    // Leading delimiters are skipped, so adjacent ones never produce an empty token. An empty
    // result means the source held no token.
    while (i < nLength && delimiters.Has(s[i]))
        ++i;
    std::int64_t j = i;
    while (j < nLength && !delimiters.Has(s[j]))
        ++j;
    // s points into sSource's text, so the token must be built before sSource is assigned below.
    CVelString token(s + i, j - i);
    std::int64_t k = j;
    // Delimiters after the token are dropped too, so ",,a,,b" returns "a" and leaves "b", while
    // "a,," leaves an empty source. A caller can thus loop until the source is empty.
    while (k < nLength && delimiters.Has(s[k]))
        ++k;
    sSource = k < nLength ? CVelString(s + k, nLength - k) : CVelString();
    return token;
}

CVelString CVelString::GetToken(CVelString& sSource, const char* pszDelimiters)
{
    // The delimiter set is rebuilt on each call; a loop over many tokens can build one Delimiters
    // and use the other overload.
    return GetToken(sSource, Delimiters(pszDelimiters));
}
