#pragma once
#include <cstdint>

// Reads a dotted-decimal IPv4 address from the start of text: four groups of
// digits, each at most 255, the fourth followed by the end of the text or ':'.
// Stores the address (host order, first group most significant) and returns the
// number of characters consumed, or returns -1 for an invalid address.
int ParseIPv4(const char* text, std::uint32_t* address) noexcept;
