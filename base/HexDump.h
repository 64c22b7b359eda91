#pragma once
#include <cstddef>

class CVelGrowBuffer;

// Appends a hexadecimal dump of n bytes to out, one line per 16 bytes: the
// bytes as characters (control bytes and 0x7F as ".", missing ones as spaces),
// a space, then " XX" per byte and "\n". False when out could not grow.
bool AppendHexDump(CVelGrowBuffer& out, const unsigned char* pBytes, std::size_t nBytes);
