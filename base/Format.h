#pragma once
#include "base/CVelString.h"
#include "base/FormatArg.h"

#include <cstddef>

class CVelGrowBuffer;

// The formatting engine: printf-style specifications
//   % [-] [+| ] [#] [0][width|*] [.precision|*] [h|hh|l|ll|L|F|N|z] [_] [,] letter
// with the C conversions (d i u x X o c s p n e E f g G a A) and the system's own:
//   %D  64-bit decimal ("_" unsigned, "," thousands separators)
//   %W %w  16-bit hexadecimal (32 with "l", 64 with "ll"), upper / lower case
//   %zu %zx %zX  64-bit sizes
//   %S  a CVelString (or pointer to one)     %M  CVelString, int position, int count (Mid)
//   %ls %U  zero-terminated UTF-16 text      %lc  one UTF-16 unit
//   %I  IPv4 address from a host-order 32-bit value (0x7F000001 is 127.0.0.1)
//   %J  16 bytes of an IPv6 address          %:  6 bytes of a MAC address
//   %m  bytes, int length: hexadecimal dump  %t / %T  time in seconds (%T: then a layout)
// Integers are 32-bit unless "ll"/"L"/"z" asks for 64 ("l" is a C long). Floats are
// rounded to single precision unless the length is "l", "ll" or "L". Widths of
// S, M, U, ls, lc, t, T and m count UTF-8 characters; all others count bytes.
//
// Arguments are typed (FormatArg), so a mismatched or missing argument gives a
// harmless text and never reads memory it should not.

// Appends the formatting of fmt[0, nLength) to out: all of it, or nothing when
// the buffer cannot grow (out is then left as it was, its ok flag set again).
// A buffer whose ok flag is already clear is left alone; a null format appends
// "(null format string)". Exceptions (a scratch block that cannot be
// allocated) undo this call's output and pass on.
void FormatTo(CVelGrowBuffer& out, const char* fmt, std::size_t nLength, FormatArgList args);

template <class... Args>
void FormatTo(CVelGrowBuffer& out, const char* fmt, std::size_t nLength, const Args&... args)
{
    const FormatArg list[] = {FormatArg(args)..., FormatArg()};
    FormatTo(out, fmt, nLength, FormatArgList(list, sizeof...(Args)));
}

// printf-style formatting into a new string. A null format gives
// "(null format string)"; any failure gives the empty string.
CVelString FormatList(const char* fmt, FormatArgList args);
// The same with a format held in a string (which need not be zero-terminated).
CVelString FormatList(const CVelString& fmt, FormatArgList args);

template <class... Args> CVelString Format(const char* fmt, const Args&... args)
{
    const FormatArg list[] = {FormatArg(args)..., FormatArg()};
    return FormatList(fmt, FormatArgList(list, sizeof...(Args)));
}

template <class... Args> CVelString Format(const CVelString& fmt, const Args&... args)
{
    const FormatArg list[] = {FormatArg(args)..., FormatArg()};
    return FormatList(fmt, FormatArgList(list, sizeof...(Args)));
}

// Positional formatting: the type string (e.g. "%s%d%d%s") formats the
// arguments into records 1..N; the text places them with %1..%N (any order,
// any number of times). "%%" in the text is one "%"; a reference past the last
// record writes nothing. A null type string gives "(null format string)", a
// null text "(null text string)"; any failure gives the empty string.
CVelString FormatArgsList(const char* types, const char* text, FormatArgList args);

template <class... Args>
CVelString FormatArgs(const char* types, const char* text, const Args&... args)
{
    const FormatArg list[] = {FormatArg(args)..., FormatArg()};
    return FormatArgsList(types, text, FormatArgList(list, sizeof...(Args)));
}
