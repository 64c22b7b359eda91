#pragma once
#include <cstdint>

// True when nAddress (host order) is an address of this host: a socket can be bound to it.
bool IsLocalAddress(std::uint32_t nAddress);
