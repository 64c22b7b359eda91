#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

class CVelString;

// One argument of a formatting call, tagged with what it holds. The formatter
// reads every value through the tag, so a specification that does not match
// its argument gives a harmless text instead of reading the wrong bytes.
class FormatArg
{
public:
    enum class Kind : std::uint8_t
    {
        None,     // no argument: numbers read 0, pointers read null
        Signed,   // any signed integer (widened to 64 bits)
        Unsigned, // any unsigned integer, bool and character types
        Double,   // float, double, long double
        Chars,    // zero-terminated bytes
        Text,     // bytes with a length (std::string_view)
        Utf16,    // zero-terminated UTF-16 text
        String,   // a CVelString (null pointer allowed)
        Pointer,  // any other pointer
        IntOut,   // int* that %n may store to
    };

    constexpr FormatArg() noexcept = default;
    template <std::integral T> constexpr FormatArg(T v) noexcept
    {
        if constexpr (std::is_signed_v<T>)
        {
            m_eKind = Kind::Signed;
            m_nValue = static_cast<std::int64_t>(v);
        }
        else
        {
            m_eKind = Kind::Unsigned;
            m_uValue = static_cast<std::uint64_t>(v);
        }
    }
    template <class E>
    requires std::is_enum_v<E>
    constexpr FormatArg(E v) noexcept : FormatArg(static_cast<std::underlying_type_t<E>>(v)) {}
    constexpr FormatArg(double v) noexcept : m_eKind(Kind::Double), m_dValue(v) {}
    constexpr FormatArg(long double v) noexcept
        : m_eKind(Kind::Double), m_dValue(static_cast<double>(v))
    {
    }
    constexpr FormatArg(const char* psz) noexcept : m_eKind(Kind::Chars), m_pszChars(psz) {}
    constexpr FormatArg(std::string_view sv) noexcept
        : m_eKind(Kind::Text), m_nLength(sv.size()), m_pszChars(sv.data())
    {
    }
    constexpr FormatArg(const char16_t* pwsz) noexcept : m_eKind(Kind::Utf16), m_pwszText(pwsz) {}
    constexpr FormatArg(const CVelString& s) noexcept : m_eKind(Kind::String), m_pString(&s) {}
    constexpr FormatArg(const CVelString* ps) noexcept : m_eKind(Kind::String), m_pString(ps) {}
    constexpr FormatArg(int* pn) noexcept : m_eKind(Kind::IntOut), m_pnOut(pn) {}
    constexpr FormatArg(const void* p) noexcept : m_eKind(Kind::Pointer), m_pPointer(p) {}
    constexpr FormatArg(std::nullptr_t) noexcept : m_eKind(Kind::Pointer) {}

    constexpr Kind GetKind() const noexcept { return m_eKind; }

    // The value as an integer: integers as given, pointers as their address,
    // doubles truncated (0 when out of range), anything else 0.
    std::int64_t AsInt64() const noexcept;
    // The value as a double: doubles and integers; anything else 0.
    double AsDouble() const noexcept;
    // The address a pointer conversion works on; null for anything that is not
    // a pointer (an integer 0 included).
    const void* AsAddress() const noexcept;

    const char* Chars() const noexcept { return m_pszChars; }
    std::size_t TextLength() const noexcept { return m_nLength; }
    const char16_t* Utf16() const noexcept { return m_pwszText; }
    const CVelString* String() const noexcept { return m_pString; }
    int* IntOut() const noexcept { return m_pnOut; }

private:
    Kind m_eKind = Kind::None;
    std::size_t m_nLength = 0;
    union
    {
        std::int64_t m_nValue = 0;
        std::uint64_t m_uValue;
        double m_dValue;
        const char* m_pszChars;
        const char16_t* m_pwszText;
        const CVelString* m_pString;
        const void* m_pPointer;
        int* m_pnOut;
    };
};

// The arguments of one formatting call, in order.
using FormatArgList = std::span<const FormatArg>;
