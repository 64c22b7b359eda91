#include "base/FormatArg.h"

std::int64_t FormatArg::AsInt64() const noexcept
{
    switch (m_eKind)
    {
    case Kind::Signed:
        return m_nValue;
    case Kind::Unsigned:
        return static_cast<std::int64_t>(m_uValue);
    case Kind::None:
        return 0;
    default:
        return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(AsAddress()));
    }
}

const void* FormatArg::AsAddress() const noexcept
{
    switch (m_eKind)
    {
    case Kind::Chars:
    case Kind::Text:
        return m_pszChars;
    case Kind::String:
        return m_pString;
    case Kind::Pointer:
        return m_pPointer;
    default:
        return nullptr;
    }
}
