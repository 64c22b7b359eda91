#pragma once
#include <cstddef>
#include <cstdint>

// Texts of the formatter's integers. Each writes into out, which must
// hold g_nIntegerTextMax bytes, and returns the length. A positive width pads
// on the left (with "0" between sign or prefix and digits when bZero is set),
// a negative width pads with spaces on the right; widths are clamped to
// -65535..65535.

inline constexpr std::int64_t g_nIntegerWidthMax = 65535;
inline constexpr std::size_t g_nIntegerTextMax = 65536;

// Decimal of a magnitude with its sign: "-" when negative, "+" before values
// above zero when bPlus; "," between groups of three digits when bComma.
std::size_t FormatDecimal(char* out, std::uint64_t uMagnitude, bool bNegative, bool bPlus,
                          bool bComma, std::int64_t nWidth, bool bZero) noexcept;
