#pragma once
#include <string_view>

// Writes one whole message to standard output in a single write, so messages of
// different threads never interleave inside a line.
void PrintMessage(std::string_view text) noexcept;
