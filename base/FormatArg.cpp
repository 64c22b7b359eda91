/*
 * Converts a tagged argument to an integer, a double or an address, reading just the union member
 * that its tag marks as set. AsInt64 falls back on AsAddress for the pointer kinds, and a kind
 * without a conversion gives 0 or null.
 */
#include "base/FormatArg.h"

#include <cmath>

std::int64_t FormatArg::AsInt64() const noexcept
{
    switch (m_eKind)
    {
    case Kind::Signed:
        return m_nValue;
    case Kind::Unsigned:
        // Values from 2^63 up turn negative with their bits unchanged, so a cast back to unsigned
        // restores them.
        return static_cast<std::int64_t>(m_uValue);
    case Kind::Double:
        // Out of range (NaN included) would be undefined behaviour.
        if (m_dValue > -9.2233720368547758e18 && m_dValue < 9.2233720368547758e18)
            return static_cast<std::int64_t>(m_dValue);
        return 0;
    case Kind::None:
        return 0;
    default:
        return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(AsAddress()));
    }
}

double FormatArg::AsDouble() const noexcept
{
    switch (m_eKind)
    {
    case Kind::Double:
        return m_dValue;
    case Kind::Signed:
        return static_cast<double>(m_nValue);
    case Kind::Unsigned:
        return static_cast<double>(m_uValue);
    default:
        return 0.0;
    }
}

const void* FormatArg::AsAddress() const noexcept
{
    switch (m_eKind)
    {
    case Kind::Chars:
    case Kind::Text:
        return m_pszChars;
    case Kind::Utf16:
        return m_pwszText;
    case Kind::String:
        return m_pString;
    case Kind::Pointer:
        return m_pPointer;
    case Kind::IntOut:
        return m_pnOut;
    default:
        return nullptr;
    }
}
