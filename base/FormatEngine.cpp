#include "base/FormatEngine.h"

#include "base/AddressText.h"
#include "base/CVelString.h"
#include "base/FormatInteger.h"
#include "base/StringConstants.h"
#include "base/sSprintfBuffers.h"

#include <algorithm>
#include <cstring>

namespace
{
constexpr std::int64_t g_nCountMax = 0x7FFFFFFF;

struct Spec
{
    bool bLeft = false;
    bool bPlus = false;
    bool bAlt = false;
    bool bZero = false;
    bool bComma = false;
    std::int64_t nWidth = 0; // negative: left-justified
    std::int32_t nPrecision = -1;
    int nLongs = 0;         // number of "l"
    bool bLongLong = false; // "L" or "z"
    char cLetter = 0;

    bool LeftJustified() const noexcept { return bLeft || nWidth < 0; }
    // Bits of d and i: "l" is a C long, as on the platform we run on.
    int IntegerBits() const noexcept
    {
        if (nLongs >= 2 || bLongLong)
            return 64;
        return nLongs == 1 ? static_cast<int>(sizeof(long) * 8) : 32;
    }
};

class ArgReader
{
public:
    explicit ArgReader(FormatArgList args) noexcept : m_args(args) {}

    const FormatArg& Next() noexcept
    {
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
    if (p < pEnd && *p == '0')
    {
        spec.bZero = true;
        ++p;
    }
    if (p < pEnd && *p == '*')
    {
        ++p;
        const std::int64_t n = args.NextInt();
        spec.bLeft = spec.bLeft || n < 0;
        spec.nWidth = n < 0 ? -n : n;
    }
    else
    {
        spec.nWidth = ReadNumber(p, pEnd);
    }
    if (spec.bLeft)
        spec.nWidth = -spec.nWidth;
    if (p < pEnd && *p == '.')
    {
        ++p;
        if (p < pEnd && *p == '*')
        {
            ++p;
            const std::int32_t n = args.NextInt();
            spec.nPrecision = n < 0 ? -1 : n;
        }
        else
        {
            spec.nPrecision = static_cast<std::int32_t>(ReadNumber(p, pEnd));
        }
    }
    for (; p < pEnd && IsLengthChar(*p); ++p)
    {
        if (*p == 'l')
            ++spec.nLongs;
        else if (*p == 'L' || *p == 'z')
            spec.bLongLong = true;
    }
    for (; p < pEnd && *p == ','; ++p)
        spec.bComma = true;
    if (p == pEnd)
        return false;
    spec.cLetter = *p++;
    return true;
}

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
            const void* pFound = std::memchr(p, '%', static_cast<std::size_t>(pEnd - p));
            const char* pPercent = pFound ? static_cast<const char*>(pFound) : pEnd;
            if (pPercent > p)
                m_sink.Literal({p, static_cast<std::size_t>(pPercent - p)});
            if (pPercent == pEnd)
                break;
            p = pPercent + 1;
            if (p < pEnd && *p == '%')
            {
                m_sink.Literal("%");
                ++p;
                continue;
            }
            Spec spec;
            const bool bComplete = ParseSpec(p, pEnd, spec, m_args);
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
    void Convert(const Spec& spec, std::string_view raw)
    {
        switch (spec.cLetter)
        {
        case 'd':
        case 'i':
            return SignedDecimal(spec);
        case 's':
            return Bytes(spec);
        case 'S':
            return String(spec);
        case 'I':
            return Ipv4(spec);
        case '%':
            return EmitPiece(FormatPiece{"%"});
        default:
            // A conversion this formatter does not have: the text stays as written.
            return EmitPiece(FormatPiece{raw});
        }
    }

    char* Block() const noexcept { return m_scratch.TextBlock(); }

    void EmitPiece(const FormatPiece& piece) { m_sink.Piece(piece); }
    void EmitBlock(std::size_t nLength) { EmitPiece(FormatPiece{{Block(), nLength}}); }

    // A text whose precision and width count bytes.
    void EmitBytes(std::string_view text, const Spec& spec, std::int64_t nWidth, char cPad = ' ')
    {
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
        const std::int64_t nTarget = spec.nWidth < 0 ? -spec.nWidth : spec.nWidth;
        const std::int64_t nPad = nTarget > nChars ? nTarget - nChars : 0;
        FormatPiece piece{{s.CStr() + nOffset, static_cast<std::size_t>(nBytes)}};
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
        if (spec.IntegerBits() == 32)
            n = static_cast<std::int32_t>(n);
        const std::uint64_t uMagnitude =
            n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
        EmitBlock(FormatDecimal(Block(), uMagnitude, n < 0, spec.bPlus, spec.bComma, spec.nWidth,
                                spec.bZero));
    }

    void Bytes(const Spec& spec)
    {
        const FormatArg& arg = m_args.Next();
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
        CVelString sWrapped;
        bool bShared = true;
        const CVelString* pString = StringArg(m_args.Next(), sWrapped, bShared);
        EmitChars(pString ? *pString : g_sNull, spec, bShared);
    }

    void Ipv4(const Spec& spec)
    {
        char acText[g_nAddressTextMax];
        const auto u = static_cast<std::uint32_t>(m_args.Next().AsInt64());
        EmitBytes({acText, Ipv4Text(acText, u)}, spec, spec.nWidth);
    }

    ArgReader m_args;
    const CVelSprintfLease& m_scratch;
    FormatSink& m_sink;
};
} // namespace

void RunFormat(const char* fmt, std::size_t nLength, FormatArgList args,
               const CVelSprintfLease& scratch, FormatSink& sink)
{
    Engine(args, scratch, sink).Run(fmt, nLength);
}
