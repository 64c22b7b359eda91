// Formats arbitrary strings from the input with the string, substring and dump
// conversions, under fixed and input-chosen specifications.
#include "base/CVelString.h"
#include "base/Format.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace
{
// Reads the input front to back; missing bytes read as 0.
class Reader
{
public:
    Reader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    std::uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    std::int32_t Int()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | Byte();
        return static_cast<std::int32_t>(v);
    }
    // Up to a 0xFF byte or the end.
    std::string_view Piece()
    {
        const std::size_t start = m_pos;
        while (m_pos < m_size && m_data[m_pos] != 0xFF)
            ++m_pos;
        const std::string_view piece(reinterpret_cast<const char*>(m_data) + start, m_pos - start);
        if (m_pos < m_size)
            ++m_pos;
        return piece;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

void Check(bool ok, const char* what, std::string_view got, std::string_view want)
{
    if (ok)
        return;
    std::fprintf(stderr, "%s\n--- got\n%.*s\n--- want\n%.*s\n", what, static_cast<int>(got.size()),
                 got.data(), static_cast<int>(want.size()), want.data());
    std::abort();
}

// The program formats with constant specifications whose arguments match;
// these are the kinds it uses, grouped by the arguments they take.
constexpr std::array kStringFormats = {"%S",     "[%10S]", "[%-10S]", "[%.3S]", "%5.2S|%S",
                                       "%.0S%S", "%0S",    "%S%%%S",  "%s %S",  "%I %S"};
constexpr std::array kMidFormats = {"%M", "[%8M]", "[%-4.2M]", "%.0M", "[%-30.10M]"};
constexpr std::array kDumpFormats = {"%m", "[%40m]", "[%.5m]", "[%-7m]", "%.0m"};

// A width or precision taken from the input stays small: the program never
// asks for huge ones, and a huge one only measures the allocator.
std::int32_t Small(std::int32_t v)
{
    return v % 300;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Reader in(data, size);
    const std::uint8_t choice = in.Byte();
    const std::int32_t nPos = in.Int();
    const std::int32_t nCount = in.Int();
    const std::string_view a = in.Piece();
    const std::string_view b = in.Piece();
    const std::string_view userFormat = in.Piece();
    const CVelString sA(a.data(), static_cast<std::int64_t>(a.size()));
    const CVelString sB(b.data(), static_cast<std::int64_t>(b.size()));
    // Zero bytes after the end: a raw pointer may be read as zero-terminated
    // UTF-16 (%ls) or as a 16-byte address (%J), and must stay inside.
    const std::string zB = std::string(b) + std::string(16, '\0');
    const std::int32_t nLen = static_cast<std::int32_t>(b.size());

    // Exact results where they are known.
    Check(Format("%S", sA).View() == a, "%S must copy its string", Format("%S", sA).View(), a);
    const CVelString mid = sA.Mid(nPos, nCount);
    Check(Format("%M", sA, nPos, nCount).View() == mid.View(), "%M must equal Mid",
          Format("%M", sA, nPos, nCount).View(), mid.View());
    const CVelString joined = FormatArgs("%S%S", "%2%1%2", sA, sB);
    const std::string want = std::string(b) + std::string(a) + std::string(b);
    Check(joined.View() == want, "positional records", joined.View(), want);

    // Fixed specifications with the arguments they expect.
    const std::int32_t w = Small(nPos);
    const std::int32_t p = Small(nCount);
    const CVelString* psB = &sB;
    (void)Format(kStringFormats[choice % kStringFormats.size()], sA, psB);
    (void)Format(kMidFormats[choice % kMidFormats.size()], sA, nPos, nCount);
    (void)Format(kDumpFormats[choice % kDumpFormats.size()], static_cast<const void*>(zB.data()),
                 nLen);
    (void)Format("%*S|%-*.*M|%*m", w, sA, w, p, sB, nPos, nCount, p,
                 static_cast<const void*>(zB.data()), nLen);

    // A specification from the input, widths and precisions bounded, with
    // arguments that mismatch it in every way; the typed arguments must keep it
    // harmless. Whatever a dump may take as its pointer is followed by a length
    // that is safe for it.
    std::string spec(userFormat);
    for (std::size_t i = 0, digits = 0; i < spec.size(); ++i)
    {
        digits = (spec[i] >= '0' && spec[i] <= '9') ? digits + 1 : 0;
        // A "*" could take a pointer's address as its width.
        if (digits > 3 || spec[i] == '*')
            spec[i] = 'x';
    }
    int stored[4] = {}; // %n stores here; %J may read it as 16 bytes
    (void)Format(spec.c_str(), sA, 0, w, p, static_cast<const void*>(zB.data()), nLen, zB.c_str(),
                 nLen, stored, 0, sB, 0, 1.5, std::string_view(a), 0);
    (void)FormatArgs(spec.c_str(), "%1|%2|%3|%4|%9", sA, 0, w, static_cast<const void*>(zB.data()),
                     nLen, sB, 0);
    return 0;
}
