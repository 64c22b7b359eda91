#include "relay/control/Destination.h"

#include "access/ParseIPv4.h"
#include "relay/control/ScanDecimal.h"

Destination Destination::Parse(const char* text) noexcept
{
    Destination result;
    std::uint32_t address = 0;
    const int consumed = ParseIPv4(text, &address);
    if (consumed < 0)
        return result;
    result.nAddress = address;
    if (text[consumed] == ':')
    {
        const char* p = text + consumed + 1;
        std::int32_t port = 0;
        if (ScanDecimal(p, port))
            result.nPort = port;
    }
    return result;
}
