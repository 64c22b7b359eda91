#include "base/AddressText.h"

#include <charconv>

namespace
{
constexpr char g_szHex[] = "0123456789abcdef";

// Takes values below 1000. The tens digit is tested on the whole value, so 105 keeps its inner
// zero.
char* Decimal(char* p, unsigned uValue) noexcept
{
    if (uValue >= 100)
        *p++ = static_cast<char>('0' + uValue / 100);
    if (uValue >= 10)
        *p++ = static_cast<char>('0' + uValue / 10 % 10);
    *p++ = static_cast<char>('0' + uValue % 10);
    return p;
}

char* HexGroup(char* p, unsigned uGroup) noexcept
{
    bool bStarted = false;
    for (int nShift = 12; nShift >= 0; nShift -= 4)
    {
        const unsigned uDigit = (uGroup >> nShift) & 0xF;
        // The last digit is written even when zero: 0x0000 gives "0" and 0x0a0b gives "a0b".
        if (uDigit != 0 || bStarted || nShift == 0)
        {
            *p++ = g_szHex[uDigit];
            bStarted = true;
        }
    }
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

std::string EndpointText(std::uint32_t uAddress, std::uint16_t uPort)
{
    char text[sizeof "255.255.255.255:65535"];
    char* p = text + Ipv4Text(text, uAddress);
    *p++ = ':';
    p = std::to_chars(p, text + sizeof text, uPort).ptr;
    return std::string(text, p);
}

std::size_t Ipv6Text(char* out, const unsigned char* pBytes) noexcept
{
    unsigned auGroups[8];
    for (int i = 0; i < 8; ++i)
        auGroups[i] = static_cast<unsigned>(pBytes[2 * i] << 8 | pBytes[2 * i + 1]);

    int nBestStart = -1;
    int nBestLength = 1; // a single zero group is written as "0"
    for (int i = 0; i < 8;)
    {
        if (auGroups[i] != 0)
        {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && auGroups[j] == 0)
            ++j;
        if (j - i > nBestLength)
        {
            nBestStart = i;
            nBestLength = j - i;
        }
        i = j;
    }

    char* p = out;
    for (int i = 0; i < 8; ++i)
    {
        if (i == nBestStart)
        {
            *p++ = ':';
            *p++ = ':';
            // The loop's ++i supplies the missing step. For 2001:db8::1 the run starts at 2 with
            // length 5, so i becomes 6 here and group 7 comes next.
            i += nBestLength - 1;
            continue;
        }
        // The group after the run needs no colon, since "::" already ends in one. Without a run
        // the sum is -1 + 1 = 0, which excludes nothing more.
        if (i != 0 && i != nBestStart + nBestLength)
            *p++ = ':';
        p = HexGroup(p, auGroups[i]);
    }
    return static_cast<std::size_t>(p - out);
}

std::size_t MacText(char* out, const unsigned char* pBytes) noexcept
{
    char* p = out;
    for (int i = 0; i < 6; ++i)
    {
        if (i != 0)
            *p++ = ':';
        *p++ = g_szHex[pBytes[i] >> 4];
        *p++ = g_szHex[pBytes[i] & 0xF];
    }
    return static_cast<std::size_t>(p - out);
}
