#pragma once
#include <cstddef>
#include <string_view>

// Length of the well-formed UTF-8 sequence at the start of text (1 to 4), or 0 when text does
// not start with one: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t Utf8SequenceLength(std::string_view text) noexcept;
