#include "relay/control/ScanDecimal.h"

bool ScanDecimal(const char*& text, std::int32_t& value) noexcept
{
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (*p < '0' || *p > '9')
        return false;
    // Saturate like strtol, then keep the low 32 bits like the C library's %d.
    constexpr std::uint64_t kLimit = 0x8000000000000000ull;
    std::uint64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
    {
        if (magnitude < kLimit)
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p - '0');
        if (magnitude > kLimit)
            magnitude = kLimit;
    }
    if (!negative && magnitude == kLimit)
        --magnitude;
    const std::uint64_t bits = negative ? 0 - magnitude : magnitude;
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
    text = p;
    return true;
}
