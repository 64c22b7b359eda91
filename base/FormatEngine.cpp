/*
 * Walks a format string and turns each specification into one piece of output for a FormatSink.
 * Engine::Run passes literal runs on, ParseSpec fills a Spec, and Convert picks the method that
 * takes the arguments and builds the text. Arguments are used up strictly in order through one
 * ArgReader, with "*" widths and precisions read before the value. Many conversions write into the
 * single scratch text block, which the next specification reuses, so a sink must copy what it
 * wants to keep before it returns.
 */
#include "base/FormatEngine.h"

#include "base/AddressText.h"
#include "base/CVelGrowBuffer.h"
#include "base/CVelString.h"
#include "base/DateText.h"
#include "base/FormatInteger.h"
#include "base/HexDump.h"
#include "base/StringConstants.h"
#include "base/sSprintfBuffers.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{
// Parsed widths and precisions stop here, so that a precision always fits its 32-bit field.
constexpr std::int64_t g_nCountMax = 0x7FFFFFFF;
// Widths and precisions handed to the C library stay within its text block.
constexpr std::int64_t g_nLibraryFieldMax = 65535;

struct Spec
{
    bool bLeft = false;
    bool bPlus = false;
    bool bAlt = false;
    bool bZero = false;
    bool bUnsigned = false;
    bool bComma = false;
    std::int64_t nWidth = 0; // negative: left-justified
    // -1 means that no precision was given. That differs from 0, which both "%.0s" and "%.s" set
    // and which cuts the text to nothing.
    std::int32_t nPrecision = -1;
    int nLongs = 0;         // number of "l"
    bool bLongLong = false; // "L" or "z"
    char cLetter = 0;

    // The flag is tested besides the sign because a zero width has no sign: "%-.3S" is
    // left-justified although its width is 0.
    bool LeftJustified() const noexcept { return bLeft || nWidth < 0; }
    // Bits of d, i, u, x, X, o: "l" is a C long, as on the platform we run on.
    int IntegerBits() const noexcept
    {
        if (nLongs >= 2 || bLongLong)
            return 64;
        return nLongs == 1 ? static_cast<int>(sizeof(long) * 8) : 32;
    }
    // Bits of W and w.
    int WordBits() const noexcept
    {
        if (nLongs >= 2 || bLongLong)
            return 64;
        return nLongs == 1 ? 32 : 16;
    }
};

std::uint64_t Mask(std::uint64_t uValue, int nBits) noexcept
{
    // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart. With 32
    // bits, -1 becomes 0xFFFFFFFF.
    return nBits >= 64 ? uValue : uValue & ((std::uint64_t{1} << nBits) - 1);
}

// Hands out the arguments one after another. Past the end it keeps returning an empty argument,
// which reads as 0 or null, so a format with too many specifications still completes.
class ArgReader
{
public:
    explicit ArgReader(FormatArgList args) noexcept : m_args(args) {}

    const FormatArg& Next() noexcept
    {
        // Static, because Next returns a reference that has to outlive the call.
        static constexpr FormatArg none{};
        return m_nNext < m_args.size() ? m_args[m_nNext++] : none;
    }
    std::int32_t NextInt() noexcept { return static_cast<std::int32_t>(Next().AsInt64()); }

private:
    FormatArgList m_args;
    std::size_t m_nNext = 0;
};

bool IsDigit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

std::int64_t ReadNumber(const char*& p, const char* pEnd) noexcept
{
    // Moves p past all the digits even after the value has reached its cap: "99999999999" is read
    // whole and gives 2147483647. Without digits the result is 0 and p stays put.
    std::int64_t n = 0;
    for (; p < pEnd && IsDigit(*p); ++p)
        n = std::min(n * 10 + (*p - '0'), g_nCountMax);
    return n;
}

bool IsLengthChar(char c) noexcept
{
    return c == 'h' || c == 'l' || c == 'L' || c == 'F' || c == 'N' || c == 'z';
}

// Reads one specification after its "%"; width and precision arguments ("*")
// are taken from args. False when the format ends before the letter.
bool ParseSpec(const char*& p, const char* pEnd, Spec& spec, ArgReader& args) noexcept
{
    // The start is kept for the plus sign, which counts only as the first flag or right after a
    // leading "#": "%+d" and "%#+d" set it, while "%-+d" is parsed but shows no plus. Spaces are
    // skipped.
    const char* pFlags = p;
    for (; p < pEnd; ++p)
    {
        const char c = *p;
        if (c == '-')
            spec.bLeft = true;
        else if (c == '+')
            spec.bPlus = spec.bPlus || p == pFlags || (p == pFlags + 1 && *pFlags == '#');
        else if (c == '#')
            spec.bAlt = true;
        else if (c != ' ')
            break;
    }
    // One zero is taken as the padding flag before the width, so "%08d" means zero padding and
    // width 8. The flags end here: in "%0-8d" the "-" becomes the conversion letter, and the text
    // is output as written.
    if (p < pEnd && *p == '0')
    {
        spec.bZero = true;
        ++p;
    }
    if (p < pEnd && *p == '*')
    {
        ++p;
        // The 32-bit argument is held in 64 bits so that negating -2147483648 cannot overflow. A
        // negative width asks for left justification, as in C.
        const std::int64_t n = args.NextInt();
        spec.bLeft = spec.bLeft || n < 0;
        spec.nWidth = n < 0 ? -n : n;
    }
    else
    {
        spec.nWidth = ReadNumber(p, pEnd);
    }
    // The sign carries the justification to helpers that receive only the width: "%-8d" and "%*d"
    // with -8 both store -8.
    if (spec.bLeft)
        spec.nWidth = -spec.nWidth;
    if (p < pEnd && *p == '.')
    {
        ++p;
        if (p < pEnd && *p == '*')
        {
            ++p;
            // A negative precision argument counts as no precision, as in C.
            const std::int32_t n = args.NextInt();
            spec.nPrecision = n < 0 ? -1 : n;
        }
        else
        {
            spec.nPrecision = static_cast<std::int32_t>(ReadNumber(p, pEnd));
        }
    }
    // "h", "F" and "N" are accepted without effect: "%hd" still prints a 32-bit value.
    for (; p < pEnd && IsLengthChar(*p); ++p)
    {
        if (*p == 'l')
            ++spec.nLongs;
        else if (*p == 'L' || *p == 'z')
            spec.bLongLong = true;
    }
    for (; p < pEnd && (*p == '_' || *p == ','); ++p)
    {
        if (*p == '_')
            spec.bUnsigned = true;
        else
            spec.bComma = true;
    }
    // By now p has reached the end, so the caller can output the whole unfinished tail. Arguments
    // already read for "*" stay used up.
    if (p == pEnd)
        return false;
    spec.cLetter = *p++;
    return true;
}

// The nearest float, kept as a double; values beyond float's range round as
// IEEE does instead of the undefined conversion.
double RoundToSingle(double v) noexcept
{
    // Infinities and NaN skip this branch, since they convert to float without trouble.
    if (std::isfinite(v) && std::fabs(v) > FLT_MAX)
    {
        // This is the midpoint between FLT_MAX and 2^128. Values below it round down to FLT_MAX;
        // the midpoint itself and anything larger become infinity.
        constexpr double dHalfwayToInfinity = 0x1.ffffffp+127;
        return std::copysign(std::fabs(v) < dHalfwayToInfinity ? double{FLT_MAX} : HUGE_VAL, v);
    }
    // The rounding shows in the output: 0.1 under "%.10f" prints 0.1000000015, while "%.10lf"
    // keeps the double and prints 0.1000000000.
    return static_cast<float>(v);
}

// Serves one run: the argument position only moves forward, and the lease and the sink are
// borrowed, so both must outlive it.
class Engine
{
public:
    Engine(FormatArgList args, const CVelSprintfLease& scratch, FormatSink& sink) noexcept
        : m_args(args), m_scratch(scratch), m_sink(sink)
    {
    }

    void Run(const char* fmt, std::size_t nLength)
    {
        const char* p = fmt;
        const char* pEnd = fmt + nLength;
        while (p < pEnd)
        {
            // The search is bounded by the length, so the format needs no terminator and may
            // contain zero bytes.
            const void* pFound = std::memchr(p, '%', static_cast<std::size_t>(pEnd - p));
            const char* pPercent = pFound ? static_cast<const char*>(pFound) : pEnd;
            if (pPercent > p)
                m_sink.Literal({p, static_cast<std::size_t>(pPercent - p)});
            if (pPercent == pEnd)
                break;
            p = pPercent + 1;
            // "%%" goes out as literal text. "%5%" takes the longer way through ParseSpec and is
            // sent as a piece, which matters to a sink that numbers pieces.
            if (p < pEnd && *p == '%')
            {
                m_sink.Literal("%");
                ++p;
                continue;
            }
            Spec spec;
            const bool bComplete = ParseSpec(p, pEnd, spec, m_args);
            // Built after ParseSpec has moved p, so that it spans the specification from its
            // percent sign to its last character.
            const std::string_view raw(pPercent, static_cast<std::size_t>(p - pPercent));
            if (!bComplete)
            {
                EmitPiece(FormatPiece{raw});
                break;
            }
            Convert(spec, raw);
        }
    }

private:
    // Each case sends exactly one piece, even when there is nothing to print, or reports a
    // failure. Sinks that number the pieces depend on this. An unknown letter takes no value
    // argument, so the next specification gets it.
    void Convert(const Spec& spec, std::string_view raw)
    {
        switch (spec.cLetter)
        {
        case 'd':
        case 'i':
            return SignedDecimal(spec);
        case 'u':
            return UnsignedDecimal(spec);
        case 'x':
        case 'X':
        case 'o':
            return HexOrOctal(spec);
        case 'W':
        case 'w':
            return Word(spec);
        case 'p':
            // AsInt64 is used instead of AsAddress so that an integer argument prints as an
            // address too.
            return EmitBlock(FormatPointer(Block(),
                                           static_cast<std::uint64_t>(m_args.Next().AsInt64()),
                                           spec.bAlt, spec.nWidth));
        case 'D':
            return BigDecimal(spec);
        case 'c':
            return spec.nLongs > 0 ? Utf16Char(spec) : Byte(spec);
        case 's':
            return spec.nLongs > 0 ? Utf16Text(spec) : Bytes(spec);
        case 'U':
            return Utf16Text(spec);
        case 'S':
            return String(spec);
        case 'M':
            return Substring(spec);
        case 'I':
            return Ipv4(spec);
        case 'J':
        case ':':
            return Address(spec);
        case 'm':
            return Dump(spec);
        case 't':
        case 'T':
            return Time(spec);
        case 'n':
            return Count();
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            return Floating(spec);
        case '%':
            return EmitPiece(FormatPiece{"%"});
        default:
            // Unknown to us and to the C library: the text stays as written.
            return EmitPiece(FormatPiece{raw});
        }
    }

    char* Block() const noexcept { return m_scratch.TextBlock(); }

    void EmitPiece(const FormatPiece& piece) { m_sink.Piece(piece); }
    // The formatter has already put its padding into the block, so the piece carries none.
    void EmitBlock(std::size_t nLength) { EmitPiece(FormatPiece{{Block(), nLength}}); }

    // A text whose precision and width count bytes.
    void EmitBytes(std::string_view text, const Spec& spec, std::int64_t nWidth, char cPad = ' ')
    {
        // The cut comes before the padding is worked out: "%5.2s" with "abc" gives three spaces
        // and "ab".
        if (spec.nPrecision >= 0 && text.size() > static_cast<std::size_t>(spec.nPrecision))
            text = text.substr(0, static_cast<std::size_t>(spec.nPrecision));
        const std::int64_t nTarget = nWidth < 0 ? -nWidth : nWidth;
        const std::int64_t nLength = static_cast<std::int64_t>(text.size());
        const std::int64_t nPad = nTarget > nLength ? nTarget - nLength : 0;
        FormatPiece piece{text};
        if (spec.LeftJustified())
            piece.nRightPad = nPad;
        else
        {
            piece.nLeftPad = nPad;
            piece.cPad = cPad;
        }
        EmitPiece(piece);
    }

    // A string whose precision and width count UTF-8 characters. Without
    // left justification the precision keeps the last characters.
    void EmitChars(const CVelString& s, const Spec& spec, bool bShared)
    {
        // With "abcdef", "%.2S" skips the bytes of the first four characters and gives "ef", while
        // "%-.2S" keeps the first two and gives "ab". Offsets and sizes are in bytes, nChars is in
        // characters.
        std::int32_t nChars = s.Utf8Length();
        std::int32_t nOffset = 0;
        std::int32_t nBytes = s.Length();
        if (spec.nPrecision >= 0 && spec.nPrecision < nChars)
        {
            if (spec.LeftJustified())
                nBytes = s.Utf8Bytes(spec.nPrecision);
            else
            {
                nOffset = s.Utf8Bytes(nChars - spec.nPrecision);
                nBytes -= nOffset;
            }
            nChars = spec.nPrecision;
        }
        // Padding is based on characters, so one two-byte letter in a width of 3 gets two pad
        // characters.
        const std::int64_t nTarget = spec.nWidth < 0 ? -spec.nWidth : spec.nWidth;
        const std::int64_t nPad = nTarget > nChars ? nTarget - nChars : 0;
        FormatPiece piece{{s.CStr() + nOffset, static_cast<std::size_t>(nBytes)}};
        // Set only when a sink may keep the string itself; text that is merely wrapped must be
        // copied.
        piece.pShared = bShared ? &s : nullptr;
        if (spec.LeftJustified())
            piece.nRightPad = nPad;
        else
            piece.nLeftPad = nPad;
        EmitPiece(piece);
    }

    void SignedDecimal(const Spec& spec)
    {
        std::int64_t n = m_args.Next().AsInt64();
        // Only the low 32 bits count, read as signed: 4294967295 under "%d" prints -1.
        if (spec.IntegerBits() == 32)
            n = static_cast<std::int32_t>(n);
        // Negating in unsigned arithmetic also works for the lowest 64-bit value, whose magnitude
        // of 2^63 has no signed form.
        const std::uint64_t uMagnitude =
            n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
        EmitBlock(FormatDecimal(Block(), uMagnitude, n < 0, spec.bPlus, spec.bComma, spec.nWidth,
                                spec.bZero));
    }

    void UnsignedDecimal(const Spec& spec)
    {
        // The mask removes the sign extension of a negative argument: -1 under "%u" prints
        // 4294967295 and not a 20-digit number.
        const std::uint64_t u =
            Mask(static_cast<std::uint64_t>(m_args.Next().AsInt64()), spec.IntegerBits());
        EmitBlock(
            FormatDecimal(Block(), u, false, spec.bPlus, spec.bComma, spec.nWidth, spec.bZero));
    }

    void HexOrOctal(const Spec& spec)
    {
        const int nBits = spec.IntegerBits();
        const std::uint64_t u = Mask(static_cast<std::uint64_t>(m_args.Next().AsInt64()), nBits);
        if (spec.cLetter == 'o')
            return EmitBlock(FormatOctal(Block(), u, spec.bAlt, spec.nWidth, spec.bZero));
        const bool bUpper = spec.cLetter == 'X';
        HexDigits(spec, u, bUpper, nBits);
    }

    void Word(const Spec& spec)
    {
        const int nBits = spec.WordBits();
        // Without a length just 16 bits remain: 0x12345 under "%W" prints 2345.
        const std::uint64_t u = Mask(static_cast<std::uint64_t>(m_args.Next().AsInt64()), nBits);
        HexDigits(spec, u, spec.cLetter == 'W', nBits);
    }

    // "0" with no width pads the digits to the full width of the value type.
    void HexDigits(const Spec& spec, std::uint64_t u, bool bUpper, int nBits)
    {
        const char* pszPrefix = !spec.bAlt ? "" : bUpper ? "0X" : "0x";
        // For 0xAB, "%0X" gives 000000AB and "%0W" gives 00AB. Once a width is given the minimum
        // is one digit, and the zero flag is left to FormatHex.
        const int nMinDigits = spec.bZero && spec.nWidth == 0 ? nBits / 4 : 1;
        EmitBlock(FormatHex(Block(), u, bUpper, pszPrefix, nMinDigits, spec.nWidth, spec.bZero));
    }

    void BigDecimal(const Spec& spec)
    {
        const std::int64_t n = m_args.Next().AsInt64();
        // "_" reads the same bits as unsigned, so -1 prints as 18446744073709551615.
        const bool bNegative = !spec.bUnsigned && n < 0;
        const std::uint64_t uMagnitude =
            bNegative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
        // The longest text is 27 characters: 20 digits, 6 separators and a sign.
        char acText[32];
        const std::size_t nLength =
            FormatDecimalText(acText, uMagnitude, bNegative, spec.bPlus, spec.bComma);
        const std::string_view text(acText, nLength);
        // "0" padding only where it cannot land before a sign or inside groups.
        const bool bZeroPad = spec.bZero && text.find_first_of("+-,") == std::string_view::npos;
        // "%08D" with 42 gives 00000042, but with -42 it gives five spaces and then -42.
        EmitBytes(text, spec, ClampIntegerWidth(spec.nWidth), bZeroPad ? '0' : ' ');
    }

    void Byte(const Spec& spec)
    {
        const char c = static_cast<char>(m_args.Next().AsInt64());
        EmitBytes({&c, 1}, spec, spec.nWidth);
    }

    void Utf16Char(const Spec& spec)
    {
        const auto u = static_cast<std::uint16_t>(m_args.Next().AsInt64());
        // The low byte goes first whatever the byte order of the machine, matching the order in
        // which Utf16Text passes on units from a little-endian string.
        const unsigned char abUnit[2] = {static_cast<unsigned char>(u & 0xFF),
                                         static_cast<unsigned char>(u >> 8)};
        const CVelString s = CVelString::WrapBuffer(abUnit, 2).Utf16ToUtf8();
        EmitChars(s, spec, true);
    }

    void Bytes(const Spec& spec)
    {
        const FormatArg& arg = m_args.Next();
        // This text stands for a null pointer and for an argument that is not text, so a number
        // under "%s" is never followed as an address.
        std::string_view text = g_sNull.View();
        switch (arg.GetKind())
        {
        case FormatArg::Kind::Chars:
        case FormatArg::Kind::Pointer:
            if (const auto* psz = static_cast<const char*>(arg.AsAddress()))
            {
                // With a precision nothing past it is read.
                const std::size_t n = spec.nPrecision >= 0
                                          ? strnlen(psz, static_cast<std::size_t>(spec.nPrecision))
                                          : std::strlen(psz);
                text = {psz, n};
            }
            break;
        case FormatArg::Kind::Text:
            // An empty view may have a null data pointer. It prints as nothing, unlike a null char
            // pointer, which prints g_sNull.
            text = {arg.Chars() ? arg.Chars() : "", arg.TextLength()};
            break;
        case FormatArg::Kind::String:
            if (arg.String())
                text = arg.String()->View();
            break;
        default:
            break;
        }
        EmitBytes(text, spec, spec.nWidth);
    }

    void Utf16Text(const Spec& spec)
    {
        const FormatArg& arg = m_args.Next();
        // Numbers and plain char text keep this default, since neither holds UTF-16 units.
        CVelString s = g_sNull;
        if (arg.GetKind() == FormatArg::Kind::String)
        {
            if (arg.String())
                s = arg.String()->Utf16ToUtf8();
        }
        else if (arg.GetKind() == FormatArg::Kind::Utf16 ||
                 arg.GetKind() == FormatArg::Kind::Pointer)
        {
            if (const auto* pUnits = static_cast<const unsigned char*>(arg.AsAddress()))
            {
                // Units are read bytewise: the pointer need not be aligned.
                std::int64_t nUnits = 0;
                // Both bytes of a unit must be zero to end the text: in little-endian order "A" is
                // 41 00, and its zero byte alone must not stop the scan.
                while (pUnits[2 * nUnits] != 0 || pUnits[2 * nUnits + 1] != 0)
                    ++nUnits;
                s = CVelString::WrapBuffer(pUnits, 2 * nUnits).Utf16ToUtf8();
            }
        }
        EmitChars(s, spec, true);
    }

    // The argument as a string, or null: a CVelString is shared, other text
    // is wrapped in sWrapped (which must not outlive the call).
    static const CVelString* StringArg(const FormatArg& arg, CVelString& sWrapped, bool& bShared)
    {
        bShared = true;
        switch (arg.GetKind())
        {
        case FormatArg::Kind::String:
            return arg.String();
        case FormatArg::Kind::Chars:
        case FormatArg::Kind::Pointer:
            if (const auto* psz = static_cast<const char*>(arg.AsAddress()))
            {
                sWrapped = CVelString::WrapBuffer(psz, static_cast<std::int64_t>(std::strlen(psz)));
                bShared = false;
                return &sWrapped;
            }
            return nullptr;
        case FormatArg::Kind::Text:
            sWrapped =
                CVelString::WrapBuffer(arg.Chars(), static_cast<std::int64_t>(arg.TextLength()));
            bShared = false;
            return &sWrapped;
        default:
            return nullptr;
        }
    }

    void String(const Spec& spec)
    {
        // Declared here because StringArg may return a pointer to it, which has to stay valid
        // until EmitChars is done.
        CVelString sWrapped;
        bool bShared = true;
        const CVelString* pString = StringArg(m_args.Next(), sWrapped, bShared);
        EmitChars(pString ? *pString : g_sNull, spec, bShared);
    }

    void Substring(const Spec& spec)
    {
        CVelString sWrapped;
        bool bShared = true;
        const CVelString* pString = StringArg(m_args.Next(), sWrapped, bShared);
        // Position and count are read in separate statements to fix their order, and before the
        // null test so that later specifications still get their own arguments.
        const std::int32_t nPos = m_args.NextInt();
        const std::int32_t nCount = m_args.NextInt();
        if (!pString)
            return EmitChars(g_sNull, spec, true);
        // A part of wrapped text may still refer to the caller's bytes, so it keeps the bShared
        // value of its source.
        const CVelString sPart = pString->Mid(nPos, nCount);
        EmitChars(sPart, spec, bShared);
    }

    void Ipv4(const Spec& spec)
    {
        char acText[g_nAddressTextMax];
        const auto u = static_cast<std::uint32_t>(m_args.Next().AsInt64());
        EmitBytes({acText, Ipv4Text(acText, u)}, spec, spec.nWidth);
    }

    // At least nNeeded readable bytes of the argument, or null. Raw pointers
    // are trusted; strings must be long enough.
    static const unsigned char* BytesArg(const FormatArg& arg, std::size_t nNeeded) noexcept
    {
        switch (arg.GetKind())
        {
        case FormatArg::Kind::String:
            if (arg.String() && static_cast<std::size_t>(arg.String()->Length()) >= nNeeded)
                return reinterpret_cast<const unsigned char*>(arg.String()->CStr());
            return nullptr;
        case FormatArg::Kind::Text:
            return arg.TextLength() >= nNeeded ? reinterpret_cast<const unsigned char*>(arg.Chars())
                                               : nullptr;
        // A number is never turned into an address here.
        case FormatArg::Kind::None:
        case FormatArg::Kind::Signed:
        case FormatArg::Kind::Unsigned:
        case FormatArg::Kind::Double:
            return nullptr;
        default:
            return static_cast<const unsigned char*>(arg.AsAddress());
        }
    }

    void Address(const Spec& spec)
    {
        const bool bIpv6 = spec.cLetter == 'J';
        const unsigned char* pBytes = BytesArg(m_args.Next(), bIpv6 ? 16 : 6);
        if (!pBytes)
            return EmitBytes(g_sNull.View(), spec, spec.nWidth);
        char acText[g_nAddressTextMax];
        const std::size_t n = bIpv6 ? Ipv6Text(acText, pBytes) : MacText(acText, pBytes);
        EmitBytes({acText, n}, spec, spec.nWidth);
    }

    void Dump(const Spec& spec)
    {
        const FormatArg& arg = m_args.Next();
        // A negative count becomes 0 before the cast, which would otherwise make it enormous.
        // Strings and views limit the count to their own length; for a raw pointer the caller's
        // count is all there is.
        std::size_t nBytes = static_cast<std::size_t>(std::max(m_args.NextInt(), 0));
        if (arg.GetKind() == FormatArg::Kind::String && arg.String())
            nBytes = std::min(nBytes, static_cast<std::size_t>(arg.String()->Length()));
        else if (arg.GetKind() == FormatArg::Kind::Text)
            nBytes = std::min(nBytes, arg.TextLength());
        // No minimum is asked for, as the count has already been fitted to the argument.
        const unsigned char* pBytes = BytesArg(arg, 0);
        if (!pBytes)
            return EmitChars(g_sNull, spec, true);
        CVelGrowBuffer dump(Block(), g_nSprintfTextBlock - 1, CVelGrowBuffer::ClearOkOnFailure);
        // A dump that cannot be completed fails the whole formatting call instead of being cut
        // short.
        if (!AppendHexDump(dump, pBytes, nBytes))
            return m_sink.Fail();
        // The string refers to the storage of dump, so it is passed as not shared and dump must
        // live until the piece is sent.
        const CVelString s = dump.WrapAsString();
        EmitChars(s, spec, false);
    }

    void Time(const Spec& spec)
    {
        const std::int64_t t = m_args.Next().AsInt64();
        // Only "%T" uses up a second argument; "%t" uses layout 0.
        const int nLayout = spec.cLetter == 'T' ? m_args.NextInt() : 0;
        const CVelString s = DateText(t, nLayout);
        EmitChars(s, spec, true);
    }

    void Count()
    {
        const FormatArg& arg = m_args.Next();
        // Nothing is stored unless the argument is a non-null int pointer, but the argument is
        // used up either way.
        if (arg.GetKind() == FormatArg::Kind::IntOut && arg.IntOut())
            *arg.IntOut() = m_sink.CharsSoFar();
        // The empty piece gives "%n" a record number of its own in positional formatting.
        EmitPiece(FormatPiece{});
    }

    void Floating(const Spec& spec)
    {
        double v = m_args.Next().AsDouble();
        const bool bHex = spec.cLetter == 'a' || spec.cLetter == 'A';
        // Hexadecimal conversions skip the rounding and show the exact double.
        if (!bHex && spec.nLongs == 0 && !spec.bLongLong)
            v = RoundToSingle(v);
        // The specification is rebuilt from what was parsed, so that nothing
        // the C library would read differently ("L", "F", "N", ...) reaches it.
        char* const pSpec = m_scratch.SpecBlock();
        // The longest rebuilt specification is 18 bytes: the percent sign, four flags, five width
        // digits, a point, five precision digits, the letter and the terminator. The block must
        // hold at least that, because the single-character writes do not check for its end.
        char* p = pSpec;
        char* const pSpecEnd = pSpec + g_nSprintfSpecBlock;
        *p++ = '%';
        if (spec.LeftJustified())
            *p++ = '-';
        if (spec.bPlus)
            *p++ = '+';
        if (spec.bAlt)
            *p++ = '#';
        if (spec.bZero)
            *p++ = '0';
        // The minus flag has already been written, so only the size of the width is needed.
        const std::int64_t nWidth = std::min(std::abs(spec.nWidth), g_nLibraryFieldMax);
        if (nWidth > 0)
            p = std::to_chars(p, pSpecEnd, nWidth).ptr;
        if (spec.nPrecision >= 0)
        {
            *p++ = '.';
            p = std::to_chars(p, pSpecEnd,
                              std::min<std::int64_t>(spec.nPrecision, g_nLibraryFieldMax))
                    .ptr;
        }
        *p++ = spec.cLetter;
        *p = '\0';
        // Longer output than the block is cut.
        const int n = std::snprintf(Block(), g_nSprintfTextBlock, pSpec, v);
        // snprintf returns the length the full text would have had, or a negative number on error.
        // The clamp turns these into the bytes really in the block, or an empty piece.
        EmitBlock(
            static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(g_nSprintfTextBlock - 1))));
    }

    ArgReader m_args;
    const CVelSprintfLease& m_scratch;
    FormatSink& m_sink;
};
} // namespace

void RunFormat(const char* fmt, std::size_t nLength, FormatArgList args,
               const CVelSprintfLease& scratch, FormatSink& sink)
{
    // The engine is a temporary that calls the sink directly, so all output has been delivered on
    // return, and an exception from the sink passes through to the caller.
    Engine(args, scratch, sink).Run(fmt, nLength);
}
