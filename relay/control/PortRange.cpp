#include "relay/control/PortRange.h"

#include "relay/control/ScanDecimal.h"

PortRange PortRange::Parse(const char* text) noexcept
{
    if (text == nullptr)
        return {};
    // "%d-%d": the hyphen must follow the first number directly.
    const char* p = text;
    std::int32_t lo = 0;
    std::int32_t hi = 0;
    if (!ScanDecimal(p, lo) || *p != '-')
        return {};
    ++p;
    if (!ScanDecimal(p, hi))
        return {};
    if (lo <= 0 || hi > 65535 || lo > hi)
        return {};
    return PortRange{lo, hi};
}
