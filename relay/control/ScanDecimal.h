#pragma once
#include <cstdint>

// Reads a decimal integer the way "%d" of scanf does: leading blanks and a sign
// are accepted, at least one digit is required, and reading stops at the first
// other byte. On success advances text past the number and returns true; a
// value beyond 32 bits keeps its low 32 bits (as the C library stores it).
bool ScanDecimal(const char*& text, std::int32_t& value) noexcept;
