#pragma once
#include <cstddef>
#include <cstdint>

// The text of an IPv4 address; written into out, the length returned.

inline constexpr std::size_t g_nAddressTextMax = 16; // "255.255.255.255" and its end

// Dotted decimal of a host-order value: 0x7F000001 is "127.0.0.1".
std::size_t Ipv4Text(char* out, std::uint32_t uAddress) noexcept;
