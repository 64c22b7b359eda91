#include "access/ParseIPv4.h"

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
