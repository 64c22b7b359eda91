#pragma once
#include "base/CVelString.h"
#include "base/Format.h"

#include <cstdint>

// Formats like Format and writes the whole text to standard output with one
// unbuffered write under the console lock, so lines of different threads never
// interleave and keep the order of the calls. Returns the bytes written (fewer
// than the text when the write failed, 0 when standard output cannot be had).
// When another thread holds the lock, the text is handed to it instead of
// waiting: that thread writes it before it lets the console go, and the call
// returns the text's length. A null format writes "(null format string)".
std::int64_t ConsolePrintList(const char* fmt, FormatArgList args);

template <class... Args> std::int64_t ConsolePrint(const char* fmt, const Args&... args)
{
    const FormatArg list[] = {FormatArg(args)..., FormatArg()};
    return ConsolePrintList(fmt, FormatArgList(list, sizeof...(Args)));
}
