#pragma once
#include "base/CVelStringRec.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The system's text type: a handle to a shared, reference-counted byte record.
// Null is the empty string (its only form). Content is UTF-8 by convention;
// UTF-16 text is carried as its little-endian bytes. Copies share the record;
// a record is changed in place only while one handle holds it. Handles are not
// synchronised, but handles sharing a record may live on different threads.
class CVelString
{
public:
    // A set of byte values that separate tokens.
    struct Delimiters
    {
        std::uint64_t auBits[4] = {0, 0, 0, 0};

        Delimiters() = default;
        // Every byte of the zero-terminated text is a delimiter.
        explicit Delimiters(const char* pszChars) noexcept;
        void Add(unsigned char c) noexcept { auBits[c >> 6] |= std::uint64_t{1} << (c & 63); }
        bool Has(unsigned char c) const noexcept { return (auBits[c >> 6] >> (c & 63)) & 1; }
    };

    CVelString() noexcept = default;
    // Copies zero-terminated text; null or "" gives the empty string.
    CVelString(const char* pszText);
    // Copies n bytes; null bytes with n > 0 give n zero bytes.
    CVelString(const void* pBytes, std::int64_t nLength);
    CVelString(const CVelString& other) noexcept;
    CVelString(CVelString&& other) noexcept : m_pRec(other.m_pRec) { other.m_pRec = nullptr; }
    CVelString& operator=(const CVelString& other) noexcept;
    CVelString& operator=(CVelString&& other) noexcept;
    ~CVelString();

    // Wraps static zero-terminated text without copying.
    template <std::size_t N> static CVelString FromLiteral(const char (&szText)[N])
    {
        return FromStaticText(szText, static_cast<std::int64_t>(N) - 1);
    }
    // As FromLiteral for static text whose length is found by strlen (nLength < 0)
    // or given.
    static CVelString FromStaticText(const char* pszText, std::int64_t nLength = -1);
    // Wraps a caller's buffer without copying; the caller keeps the bytes alive
    // and unchanged while this string or any copy or substring of it lives.
    static CVelString WrapBuffer(const void* pBytes, std::int64_t nLength);
    // n zero bytes to be filled through GetBuffer, with room for nSpare more.
    static CVelString Allocate(std::int64_t nLength, std::int64_t nSpare = 0);
    // Decimal text of the value.
    static CVelString FromInt(std::int32_t nValue);

    // Replaces the content with a copy of n bytes; n <= 0 gives empty.
    void Assign(const void* pBytes, std::int64_t nLength);
    void Assign(const char* pszText);
    // Replaces the content with static text, not copied.
    template <std::size_t N> void AssignLiteral(const char (&szText)[N])
    {
        AssignStaticText(szText, static_cast<std::int64_t>(N) - 1);
    }
    void AssignStaticText(const char* pszText, std::int64_t nLength);

    std::int32_t Length() const noexcept { return m_pRec ? m_pRec->m_nLength : 0; }
    bool IsEmpty() const noexcept { return m_pRec == nullptr; }
    // The content, never null. Zero-terminated unless the string is a
    // substring or a wrapped buffer.
    const char* CStr() const noexcept;
    std::string_view View() const noexcept { return {CStr(), static_cast<std::size_t>(Length())}; }
    // The record this handle holds (null for empty); for identity checks.
    const CVelStringRec* Rec() const noexcept { return m_pRec; }
    // Writable content, made private to this handle first if it is shared,
    // a substring or not owned by strings. Null for the empty string.
    char* GetBuffer();

    // 32-bit hash of the content, cached in the record; 0 for empty.
    std::uint32_t Hash() const noexcept;
    friend bool operator==(const CVelString& a, const CVelString& b) noexcept;

    void Append(const CVelString& other);
    void Append(const void* pBytes, std::int64_t nLength);

    // Substrings share the record (of the parent when this is a substring).
    CVelString Left(std::int32_t nCount) const;
    CVelString Mid(std::int32_t nPos, std::int32_t nCount = -1) const;
    // The same selections, copied unless they cover the whole string.
    CVelString LeftCopy(std::int32_t nCount) const;
    CVelString MidCopy(std::int32_t nPos, std::int32_t nCount = -1) const;

    bool StartsWith(const CVelString& prefix) const noexcept;
    // First occurrence of the needle at or after nStart; nLength -1 means strlen.
    std::int32_t Find(std::int32_t nStart, const void* pNeedle,
                      std::int32_t nLength = -1) const noexcept;
    std::int32_t Find(std::int32_t nStart, const CVelString& needle) const noexcept
    {
        return needle.IsEmpty() ? -1 : Find(nStart, needle.CStr(), needle.Length());
    }
    // As Find from position 0, ASCII letters compared without case.
    std::int32_t FindNoCase(const void* pNeedle, std::int32_t nLength = -1) const noexcept;
    std::int32_t FindLastBackslash() const noexcept;
    // Replaces every byte cFrom by cTo; returns how many were replaced.
    std::int32_t Replace(char cFrom, char cTo);

    // Number of UTF-8 characters.
    std::int32_t Utf8Length() const noexcept;
    // Bytes taken by the first n UTF-8 characters, at most the length.
    std::int32_t Utf8Bytes(std::int32_t nChars) const noexcept;
    // UTF-8 content to UTF-16LE bytes, one unit per character.
    CVelString Utf8ToUtf16() const;
    // UTF-16LE bytes to UTF-8; an odd byte length gives empty.
    CVelString Utf16ToUtf8() const;

    // Cuts the next token off the source: skips delimiters, copies the token,
    // skips the delimiters after it and leaves the rest in the source.
    static CVelString GetToken(CVelString& sSource, const Delimiters& delimiters);
    static CVelString GetToken(CVelString& sSource, const char* pszDelimiters);

    void Swap(CVelString& other) noexcept
    {
        CVelStringRec* p = m_pRec;
        m_pRec = other.m_pRec;
        other.m_pRec = p;
    }

    // The handle of a static constant record (see base/StringConstants.h); the
    // record's count already accounts for it.
    explicit constexpr CVelString(CVelStringRec& staticRecord) noexcept : m_pRec(&staticRecord) {}

private:
    friend class CVelStringArena;

    explicit constexpr CVelString(CVelStringRec* pRec) noexcept : m_pRec(pRec) {}
    // A new record holding a copy (or n zero bytes when pBytes is null).
    static CVelStringRec* NewCopy(const void* pBytes, std::int64_t nLength, std::int64_t nSpare);
    // A new substring record of the source at offset o with n bytes.
    static CVelStringRec* NewSub(CVelStringRec* pSource, std::int64_t nOffset,
                                 std::int64_t nLength);
    void Reset(CVelStringRec* pRec) noexcept;
    // Makes the record private, owned by strings and not a substring.
    void MakePrivate();
    // Shared selection of Mid: offset and count, or the whole record.
    bool SelectMid(std::int32_t nPos, std::int32_t nCount, std::int64_t& nOffset,
                   std::int64_t& nLength) const noexcept;

    CVelStringRec* m_pRec = nullptr;
};
