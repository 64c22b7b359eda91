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
        Chars,    // zero-terminated bytes
        Text,     // bytes with a length (std::string_view)
        String,   // a CVelString (null pointer allowed)
        Pointer,  // any other pointer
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
    constexpr FormatArg(const char* psz) noexcept : m_eKind(Kind::Chars), m_pszChars(psz) {}
    constexpr FormatArg(std::string_view sv) noexcept
        : m_eKind(Kind::Text), m_nLength(sv.size()), m_pszChars(sv.data())
    {
    }
    constexpr FormatArg(const CVelString& s) noexcept : m_eKind(Kind::String), m_pString(&s) {}
    constexpr FormatArg(const CVelString* ps) noexcept : m_eKind(Kind::String), m_pString(ps) {}
    constexpr FormatArg(const void* p) noexcept : m_eKind(Kind::Pointer), m_pPointer(p) {}
    constexpr FormatArg(std::nullptr_t) noexcept : m_eKind(Kind::Pointer) {}

    constexpr Kind GetKind() const noexcept { return m_eKind; }

    // The value as an integer: integers as given, pointers as their address,
    // anything else 0.
    std::int64_t AsInt64() const noexcept;
    // The address a pointer conversion works on; null for anything that is not
    // a pointer (an integer 0 included).
    const void* AsAddress() const noexcept;

    const char* Chars() const noexcept { return m_pszChars; }
    std::size_t TextLength() const noexcept { return m_nLength; }
    const CVelString* String() const noexcept { return m_pString; }

private:
    Kind m_eKind = Kind::None;
    std::size_t m_nLength = 0;
    union
    {
        std::int64_t m_nValue = 0;
        std::uint64_t m_uValue;
        const char* m_pszChars;
        const CVelString* m_pString;
        const void* m_pPointer;
    };
};

// The arguments of one formatting call, in order.
using FormatArgList = std::span<const FormatArg>;
