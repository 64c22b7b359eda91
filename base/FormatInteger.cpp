/*
 * Turns 64-bit values into decimal, octal or hexadecimal text in the caller's buffer. Each
 * formatter lets Digits build the digit run backwards in a local array, then passes that run and a
 * sign or prefix to Pad, which writes the final text with its padding. No terminator is written,
 * so the returned length is what marks the end. Only constant tables are shared, so calls with
 * different buffers do not affect each other.
 */
#include "base/FormatInteger.h"

#include <algorithm>
#include <cstring>

namespace
{
constexpr char g_szLower[] = "0123456789abcdef";
constexpr char g_szUpper[] = "0123456789ABCDEF";

// Room for the longest run: 22 octal digits, or 20 decimal ones with 6 separators.
constexpr std::size_t g_nDigitsMax = 32;

// Writes the digits backwards, ending at pEnd; returns the first one.
char* Digits(char* pEnd, std::uint64_t uValue, unsigned uBase, const char* pszDigits, bool bComma,
             int nMinDigits) noexcept
{
    // Division yields the lowest digit first, hence the backward writing. With bComma, 1234567
    // gives 7, 6, 5, then a comma before the fourth digit, and ends as "1,234,567".
    char* p = pEnd;
    int nDigits = 0;
    // The body runs before the test, so that zero still yields one digit.
    do
    {
        if (bComma && nDigits > 0 && nDigits % 3 == 0)
            *--p = ',';
        *--p = pszDigits[uValue % uBase];
        uValue /= uBase;
        ++nDigits;
    } while (uValue != 0);
    // Fills up with zeros that get no commas: 0x1F with nMinDigits 4 becomes "001F" in upper case.
    // Callers must keep nMinDigits within the array.
    for (; nDigits < nMinDigits; ++nDigits)
        *--p = '0';
    return p;
}

// prefix + digits, padded to the width by the rules shared by the family.
std::size_t Pad(char* out, const char* pszPrefix, std::size_t nPrefix, const char* pDigits,
                std::size_t nDigits, std::int64_t nWidth, bool bZero) noexcept
{
    // Clamping comes first: it makes the negation below free of overflow and keeps the padded text
    // within g_nIntegerTextMax.
    nWidth = ClampIntegerWidth(nWidth);
    const std::size_t nText = nPrefix + nDigits;
    const std::size_t nTarget = static_cast<std::size_t>(nWidth < 0 ? -nWidth : nWidth);
    const std::size_t nPad = nTarget > nText ? nTarget - nText : 0;
    char* p = out;
    // Spaces go before the sign and zeros after it: "-42" at width 6 becomes "   -42", or "-00042"
    // with bZero.
    if (nWidth > 0 && !bZero)
        p = std::fill_n(p, nPad, ' ');
    p = std::copy_n(pszPrefix, nPrefix, p);
    if (nWidth > 0 && bZero)
        p = std::fill_n(p, nPad, '0');
    p = std::copy_n(pDigits, nDigits, p);
    // Left-aligned text ignores bZero, since zeros after the digits would change the number.
    if (nWidth < 0)
        p = std::fill_n(p, nPad, ' ');
    return static_cast<std::size_t>(p - out);
}
} // namespace

std::int64_t ClampIntegerWidth(std::int64_t nWidth) noexcept
{
    return std::clamp(nWidth, -g_nIntegerWidthMax, g_nIntegerWidthMax);
}

std::size_t FormatDecimal(char* out, std::uint64_t uMagnitude, bool bNegative, bool bPlus,
                          bool bComma, std::int64_t nWidth, bool bZero) noexcept
{
    char acDigits[g_nDigitsMax];
    char* pEnd = acDigits + sizeof acDigits;
    const char* pFirst = Digits(pEnd, uMagnitude, 10, g_szLower, bComma, 1);
    const char* pszSign = "";
    // Zero gets no sign, whatever bNegative and bPlus say.
    if (uMagnitude != 0 && bNegative)
        pszSign = "-";
    else if (uMagnitude != 0 && bPlus)
        pszSign = "+";
    return Pad(out, pszSign, std::strlen(pszSign), pFirst, static_cast<std::size_t>(pEnd - pFirst),
               nWidth, bZero);
}

std::size_t FormatHex(char* out, std::uint64_t uValue, bool bUpper, const char* pszPrefix,
                      int nMinDigits, std::int64_t nWidth, bool bZero) noexcept
{
    char acDigits[g_nDigitsMax];
    char* pEnd = acDigits + sizeof acDigits;
    // The cap of 16 covers every digit of a 64-bit value and keeps the run inside acDigits.
    const char* pFirst =
        Digits(pEnd, uValue, 16, bUpper ? g_szUpper : g_szLower, false, std::min(nMinDigits, 16));
    return Pad(out, pszPrefix, std::strlen(pszPrefix), pFirst,
               static_cast<std::size_t>(pEnd - pFirst), nWidth, bZero);
}

std::size_t FormatOctal(char* out, std::uint64_t uValue, bool bAlt, std::int64_t nWidth,
                        bool bZero) noexcept
{
    char acDigits[g_nDigitsMax];
    char* pEnd = acDigits + sizeof acDigits;
    const char* pFirst = Digits(pEnd, uValue, 8, g_szLower, false, 1);
    // A zero value already starts with the "0" that the alternate form asks for.
    const char* pszPrefix = bAlt && uValue != 0 ? "0" : "";
    return Pad(out, pszPrefix, std::strlen(pszPrefix), pFirst,
               static_cast<std::size_t>(pEnd - pFirst), nWidth, bZero);
}

std::size_t FormatPointer(char* out, std::uint64_t uValue, bool bAlt, std::int64_t nWidth) noexcept
{
    // The digits are upper case but the prefix stays "0x", and the text is 16 or 18 characters
    // before padding.
    return FormatHex(out, uValue, true, bAlt ? "0x" : "", 16, nWidth, false);
}

std::size_t FormatDecimalText(char* out, std::uint64_t uMagnitude, bool bNegative, bool bPlus,
                              bool bComma) noexcept
{
    // Width 0 means no padding, so the longest text is a sign, 20 digits and 6 commas, 27 bytes.
    return FormatDecimal(out, uMagnitude, bNegative, bPlus, bComma, 0, false);
}
