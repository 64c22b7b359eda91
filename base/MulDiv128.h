#pragma once
#include <cstdint>

// Low 64 bits of (a * b) / c, with the product kept to 128 bits. When given,
// *pRemainder receives (a * b) mod c and *pHighQuotient the quotient's high
// 64 bits (non-zero when the quotient does not fit). c must not be 0.
std::uint64_t MulDiv128(std::uint64_t a, std::uint64_t b, std::uint64_t c,
                        std::uint64_t* pRemainder = nullptr,
                        std::uint64_t* pHighQuotient = nullptr) noexcept;
