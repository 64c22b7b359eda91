#include "base/FormatInteger.h"

#include <algorithm>
#include <cstring>

namespace
{
constexpr char g_szDigits[] = "0123456789";

// Room for the longest run: 20 decimal digits with 6 separators.
constexpr std::size_t g_nDigitsMax = 32;

// Writes the decimal digits backwards, ending at pEnd; returns the first one.
char* Digits(char* pEnd, std::uint64_t uValue, bool bComma) noexcept
{
    char* p = pEnd;
    int nDigits = 0;
    do
    {
        if (bComma && nDigits > 0 && nDigits % 3 == 0)
            *--p = ',';
        *--p = g_szDigits[uValue % 10];
        uValue /= 10;
        ++nDigits;
    } while (uValue != 0);
    return p;
}

std::int64_t ClampIntegerWidth(std::int64_t nWidth) noexcept
{
    return std::clamp(nWidth, -g_nIntegerWidthMax, g_nIntegerWidthMax);
}

// prefix + digits, padded to the width by the rules shared by the family.
std::size_t Pad(char* out, const char* pszPrefix, std::size_t nPrefix, const char* pDigits,
                std::size_t nDigits, std::int64_t nWidth, bool bZero) noexcept
{
    nWidth = ClampIntegerWidth(nWidth);
    const std::size_t nText = nPrefix + nDigits;
    const std::size_t nTarget = static_cast<std::size_t>(nWidth < 0 ? -nWidth : nWidth);
    const std::size_t nPad = nTarget > nText ? nTarget - nText : 0;
    char* p = out;
    if (nWidth > 0 && !bZero)
        p = std::fill_n(p, nPad, ' ');
    p = std::copy_n(pszPrefix, nPrefix, p);
    if (nWidth > 0 && bZero)
        p = std::fill_n(p, nPad, '0');
    p = std::copy_n(pDigits, nDigits, p);
    if (nWidth < 0)
        p = std::fill_n(p, nPad, ' ');
    return static_cast<std::size_t>(p - out);
}
} // namespace

std::size_t FormatDecimal(char* out, std::uint64_t uMagnitude, bool bNegative, bool bPlus,
                          bool bComma, std::int64_t nWidth, bool bZero) noexcept
{
    char acDigits[g_nDigitsMax];
    char* pEnd = acDigits + sizeof acDigits;
    const char* pFirst = Digits(pEnd, uMagnitude, bComma);
    const char* pszSign = "";
    if (uMagnitude != 0 && bNegative)
        pszSign = "-";
    else if (uMagnitude != 0 && bPlus)
        pszSign = "+";
    return Pad(out, pszSign, std::strlen(pszSign), pFirst, static_cast<std::size_t>(pEnd - pFirst),
               nWidth, bZero);
}
