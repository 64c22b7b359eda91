/*
 * Defines the shared constant strings in three layers: character arrays, records that describe
 * them, and the public handles built on those records. All three are set up at compile time, so
 * static constructors elsewhere can use the handles whatever the order of initialisation.
 */
#include "base/StringConstants.h"

namespace
{
// Takes the array by reference to learn its size and drops the terminator: "nul" is an array of 4
// and has length 3.
template <std::size_t N> constexpr std::int32_t LengthOf(const char (&)[N]) noexcept
{
    return static_cast<std::int32_t>(N - 1);
}

constexpr char s_szNull[] = "(null)";
constexpr char s_szNullFormat[] = "(null format string)";
constexpr char s_szNullText[] = "(null text string)";
constexpr char s_szLocaltimeError[] = "localtime() error, error getting time";
constexpr char s_szStdout[] = "stdout";
constexpr char s_szNul[] = "nul";
constexpr char s_szBomUtf8[] = "\xEF\xBB\xBF";
constexpr char s_szBomUtf16LE[] = "\xFF\xFE";
constexpr char s_szBomUtf16BE[] = "\xFE\xFF";

// With constinit, an initialiser that needed run-time code would fail to compile.
constinit CVelStringRec s_recNull(s_szNull, LengthOf(s_szNull));
constinit CVelStringRec s_recNullFormat(s_szNullFormat, LengthOf(s_szNullFormat));
constinit CVelStringRec s_recNullText(s_szNullText, LengthOf(s_szNullText));
constinit CVelStringRec s_recLocaltimeError(s_szLocaltimeError, LengthOf(s_szLocaltimeError));
constinit CVelStringRec s_recStdout(s_szStdout, LengthOf(s_szStdout));
constinit CVelStringRec s_recNul(s_szNul, LengthOf(s_szNul));
constinit CVelStringRec s_recBomUtf8(s_szBomUtf8, LengthOf(s_szBomUtf8));
constinit CVelStringRec s_recBomUtf16LE(s_szBomUtf16LE, LengthOf(s_szBomUtf16LE));
constinit CVelStringRec s_recBomUtf16BE(s_szBomUtf16BE, LengthOf(s_szBomUtf16BE));
} // namespace

// Namespace-scope constants are normally local to their file; the extern declarations in the
// header give these external linkage.
constinit const CVelString g_sNull{s_recNull};
constinit const CVelString g_sNullFormat{s_recNullFormat};
constinit const CVelString g_sNullText{s_recNullText};
constinit const CVelString g_sLocaltimeError{s_recLocaltimeError};
constinit const CVelString g_sStdout{s_recStdout};
constinit const CVelString g_sNul{s_recNul};
constinit const CVelString g_sBomUtf8{s_recBomUtf8};
constinit const CVelString g_sBomUtf16LE{s_recBomUtf16LE};
constinit const CVelString g_sBomUtf16BE{s_recBomUtf16BE};
