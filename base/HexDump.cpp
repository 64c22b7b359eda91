/*
 * Builds each dump line in a stack array and appends it whole, so the output buffer is asked to
 * grow once per line and not once per character.
 */
#include "base/HexDump.h"

#include "base/CVelGrowBuffer.h"

#include <algorithm>

bool AppendHexDump(CVelGrowBuffer& out, const unsigned char* pBytes, std::size_t nBytes)
{
    constexpr char szHex[] = "0123456789ABCDEF";
    constexpr std::size_t nPerLine = 16;
    for (std::size_t nOffset = 0; nOffset < nBytes; nOffset += nPerLine)
    {
        const std::size_t n = std::min(nPerLine, nBytes - nOffset);
        const unsigned char* pLine = pBytes + nOffset;
        // Sixteen characters, a space, three characters per byte and the newline: 66 at most.
        char acLine[nPerLine + 1 + 3 * nPerLine + 1];
        char* p = acLine;
        // Runs to 16 even on a short last line, so that the hexadecimal columns stay aligned; 5
        // bytes get 11 spaces.
        for (std::size_t i = 0; i < nPerLine; ++i)
        {
            if (i >= n)
                *p++ = ' ';
            else if (pLine[i] < 0x20 || pLine[i] == 0x7F)
                *p++ = '.';
            else
                *p++ = static_cast<char>(pLine[i]);
        }
        *p++ = ' ';
        for (std::size_t i = 0; i < n; ++i)
        {
            *p++ = ' ';
            *p++ = szHex[pLine[i] >> 4];
            *p++ = szHex[pLine[i] & 0xF];
        }
        *p++ = '\n';
        if (!out.Append(acLine, static_cast<std::uint64_t>(p - acLine)))
            return false;
    }
    // Reached directly when nBytes is 0, so the result then reflects the buffer's earlier state.
    return out.IsOk();
}
