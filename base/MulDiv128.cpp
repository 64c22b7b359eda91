/*
 * Multiplies in 128 bits before dividing, so no bits of the product are lost. For 2^63 * 4 / 2 the
 * quotient is 2^64: 0 is returned and the high part is 1.
 */
#include "base/MulDiv128.h"

std::uint64_t MulDiv128(std::uint64_t a, std::uint64_t b, std::uint64_t c,
                        std::uint64_t* pRemainder, std::uint64_t* pHighQuotient) noexcept
{
    using u128 = unsigned __int128;
    const u128 product = static_cast<u128>(a) * b;
    const u128 quotient = product / c;
    if (pRemainder != nullptr)
        *pRemainder = static_cast<std::uint64_t>(product % c);
    if (pHighQuotient != nullptr)
        *pHighQuotient = static_cast<std::uint64_t>(quotient >> 64);
    return static_cast<std::uint64_t>(quotient);
}
