#pragma once
#include <cstdint>

// Every integer on the relay service's wire (control blocks, redirect headers,
// connect replies) is big-endian, whatever the host order.

inline void PutU32BE(std::uint8_t* out, std::uint32_t value) noexcept
{
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

inline void PutU16BE(std::uint8_t* out, std::uint16_t value) noexcept
{
    out[0] = static_cast<std::uint8_t>(value >> 8);
    out[1] = static_cast<std::uint8_t>(value);
}

inline std::uint32_t GetU32BE(const std::uint8_t* in) noexcept
{
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
           (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
}

inline std::uint16_t GetU16BE(const std::uint8_t* in) noexcept
{
    return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}
