#include "base/AddressText.h"

namespace
{
char* Decimal(char* p, unsigned uValue) noexcept
{
    if (uValue >= 100)
        *p++ = static_cast<char>('0' + uValue / 100);
    if (uValue >= 10)
        *p++ = static_cast<char>('0' + uValue / 10 % 10);
    *p++ = static_cast<char>('0' + uValue % 10);
    return p;
}
} // namespace

std::size_t Ipv4Text(char* out, std::uint32_t uAddress) noexcept
{
    char* p = out;
    for (int nShift = 24; nShift >= 0; nShift -= 8)
    {
        p = Decimal(p, (uAddress >> nShift) & 0xFF);
        if (nShift != 0)
            *p++ = '.';
    }
    return static_cast<std::size_t>(p - out);
}
