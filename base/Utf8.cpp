#include "base/Utf8.h"

namespace
{
constexpr unsigned char kAsciiEnd = 0x80;
constexpr unsigned char kContinuationLow = 0x80;
constexpr unsigned char kContinuationHigh = 0xBF;
} // namespace

std::size_t Utf8SequenceLength(std::string_view text) noexcept
{
    if (text.empty())
        return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < kAsciiEnd)
        return 1;
    std::size_t nLength = 0;
    // The second byte's range is narrower after some leads: that excludes overlong forms,
    // surrogates and code points above U+10FFFF.
    unsigned char nLow = kContinuationLow;
    unsigned char nHigh = kContinuationHigh;
    if (lead >= 0xC2 && lead <= 0xDF)
        nLength = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        nLength = 3;
        if (lead == 0xE0)
            nLow = 0xA0;
        else if (lead == 0xED)
            nHigh = 0x9F;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        nLength = 4;
        if (lead == 0xF0)
            nLow = 0x90;
        else if (lead == 0xF4)
            nHigh = 0x8F;
    }
    if (nLength == 0 || text.size() < nLength)
        return 0;
    if (byte(1) < nLow || byte(1) > nHigh)
        return 0;
    for (std::size_t i = 2; i < nLength; ++i)
        if (byte(i) < kContinuationLow || byte(i) > kContinuationHigh)
            return 0;
    return nLength;
}
