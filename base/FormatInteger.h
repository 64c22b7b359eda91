#pragma once
#include <cstddef>
#include <cstdint>

// Texts of the formatter's integer family. Each writes into out, which must
// hold g_nIntegerTextMax bytes, and returns the length. A positive width pads
// on the left (with "0" between sign or prefix and digits when bZero is set),
// a negative width pads with spaces on the right; widths are clamped to
// -65535..65535.

inline constexpr std::int64_t g_nIntegerWidthMax = 65535;
inline constexpr std::size_t g_nIntegerTextMax = 65536;

std::int64_t ClampIntegerWidth(std::int64_t nWidth) noexcept;

// Decimal of a magnitude with its sign: "-" when negative, "+" before values
// above zero when bPlus; "," between groups of three digits when bComma.
std::size_t FormatDecimal(char* out, std::uint64_t uMagnitude, bool bNegative, bool bPlus,
                          bool bComma, std::int64_t nWidth, bool bZero) noexcept;

// Hexadecimal with at least nMinDigits digits; pszPrefix ("0x", "0X" or "")
// goes before the zero padding.
std::size_t FormatHex(char* out, std::uint64_t uValue, bool bUpper, const char* pszPrefix,
                      int nMinDigits, std::int64_t nWidth, bool bZero) noexcept;

// Octal; bAlt puts a "0" before digits that do not start with one.
std::size_t FormatOctal(char* out, std::uint64_t uValue, bool bAlt, std::int64_t nWidth,
                        bool bZero) noexcept;

// Sixteen upper-case hexadecimal digits, "0x" before them when bAlt; padded
// with spaces only.
std::size_t FormatPointer(char* out, std::uint64_t uValue, bool bAlt, std::int64_t nWidth) noexcept;

// The unpadded text of a 64-bit decimal ("-", or "+" when asked, and ","
// separators); out must hold 32 bytes.
std::size_t FormatDecimalText(char* out, std::uint64_t uMagnitude, bool bNegative, bool bPlus,
                              bool bComma) noexcept;
