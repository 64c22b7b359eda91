#include "access/ParseIPv4.h"

#include <cstdio>

int ParseIPv4(const char* text, std::uint32_t* address) noexcept
{
    if (text == nullptr)
        return -1;
    std::uint32_t result = 0;
    int pos = 0;
    for (int group = 0; group < 4; ++group)
    {
        if (group > 0)
        {
            if (text[pos] != '.')
                return -1;
            ++pos;
        }
        if (text[pos] < '0' || text[pos] > '9')
            return -1;
        std::uint32_t value = 0;
        // Leading zeros are fine; the value may never pass 255.
        while (text[pos] >= '0' && text[pos] <= '9')
        {
            value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
            if (value > 255)
                return -1;
            ++pos;
        }
        result = (result << 8) | value;
    }
    if (text[pos] != '\0' && text[pos] != ':')
        return -1;
    if (address != nullptr)
        *address = result;
    return pos;
}

std::string EndpointText(std::uint32_t address, std::uint16_t port)
{
    char text[sizeof "255.255.255.255:65535"];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", address >> 24, (address >> 16) & 0xFF,
                  (address >> 8) & 0xFF, address & 0xFF, static_cast<unsigned>(port));
    return text;
}
