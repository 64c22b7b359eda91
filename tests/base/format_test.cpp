/*
 * Pins the output of the printf-like formatter and of its positional form, conversion by
 * conversion. Tables pair a call with the exact bytes it must give, and one loop runs each table.
 * Further tests cover what a table cannot: null formats, growth that fails in the middle of a
 * call, output of 100000 bytes, reference counts, random input and several threads at once. The
 * fixture fixes the zone to UTC because %t prints local time.
 */
#include "base/CVelGrowBuffer.h"
#include "base/CVelString.h"
#include "base/Format.h"

#include <gtest/gtest.h>

#include "UtcTimeZone.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace
{
using namespace std::string_literals;

using FormatTest = UtcTimeZone;

// Copies by length and not up to a zero byte, so results with embedded zeros compare in full.
std::string Text(const CVelString& s)
{
    return std::string(s.View());
}

// With %M a position and a count follow the string. Position 2 and count 3 give "cde". Position -2
// and count 5 span -2 to 2, of which only 0 to 2 exist, so the result is "abc". Count -1 takes the
// rest, and position 6 is the end, which gives nothing.
const CVelString g_sAbcdef("abcdef");
// Tells characters from bytes: %3S counts one character and adds two spaces, while %3s counts two
// bytes and adds one.
const CVelString g_sEAcute("\xC3\xA9"); // one character, two bytes
// %J reads 16 bytes as eight groups, high byte first, and shortens a run of zero groups to "::".
// Here seven zero groups stand before the 1, hence "::1".
const unsigned char g_abIpv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// The groups are 2001, db8, 0, 0, 1, 0, 0, 1. Both zero runs are two groups long; on such a tie
// the first is shortened and the second is written out, giving "2001:db8::1:0:0:1".
const unsigned char g_abIpv6Sample[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                          0,    1,    0,    0,    0, 0, 0, 1};
const unsigned char g_abIpv6Zero[16] = {};
// The zero run reaches the end, so nothing may follow the "::" in "1::".
const unsigned char g_abIpv6Trailing[16] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// %: needs six bytes. A string argument carries its length, so one of three bytes gives "(null)"
// instead of being read past its end.
const unsigned char g_abMac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
// The zero byte in the middle must not end the dump: it shows as a dot in the text column and as
// 00 in the hexadecimal one. Three bytes leave 13 of the 16 text places to fill with spaces, so
// that the hexadecimal columns line up.
const unsigned char g_abDump[3] = {0x41, 0x00, 0x42};

struct FormatCase
{
    const char* pszName;
    // Holds the call instead of its result, so that formatting runs inside the loop, where the
    // trace names the case if it fails.
    std::function<CVelString()> make;
    // A std::string because some results contain zero bytes; those cases use the s suffix, since a
    // plain literal converted to a string would end at the first zero.
    std::string expected;
};

// Gives the null the type of a string pointer. Even for a null string %M must use up its position
// and count: in "%M%d" with 1, 2, 7 the %d has to print 7, not 1.
const CVelString* NullString()
{
    return nullptr;
}

// The arguments carry their types, so a wrong or missing one is no undefined behaviour as it would
// be with printf: %d without an argument prints 0, and %s given 42 prints "(null)". Precision
// differs between the string conversions: %.3S keeps the last three characters, "def", and "-"
// turns that into the first three, while %.3s keeps the first bytes. A specification that is
// unknown or cut off is copied to the output as it stands.
TEST_F(FormatTest, ConversionsGiveTheirTexts)
{
    // The magnitude of this value does not fit a signed 64-bit integer, so a conversion that
    // simply negated it would overflow. The lambdas refer to it by reference, which holds because
    // they run before this function returns.
    const std::int64_t nMin64 = std::numeric_limits<std::int64_t>::min();
    // Several number rules differ from printf. %d reads 32 bits, so 0x100000001 prints 1, and %W
    // reads 16, so 0x12345 prints 2345. A 0 flag without a width fills hexadecimal to the size of
    // the type: 255 gives 000000ff with %0x. "+" writes nothing for an integer 0. %05D pads 42
    // with zeros, but with a minus, a plus or a comma it pads with spaces, as in "  -42". %f goes
    // through single precision, so 0.1 shows as 0.1000000015 and 1e300 as inf. Widths are cut at
    // 65535.
    const FormatCase cases[] = {
        // Character-counted strings: the precision keeps the last characters.
        {"%.3S", [] { return Format("%.3S", g_sAbcdef); }, "def"},
        {"%-.3S", [] { return Format("%-.3S", &g_sAbcdef); }, "abc"},
        {"%8S", [] { return Format("%8S|", g_sAbcdef); }, "  abcdef|"},
        {"%-8S", [] { return Format("%-8S|", g_sAbcdef); }, "abcdef  |"},
        {"%3S counts characters", [] { return Format("%3S", g_sEAcute); }, "  \xC3\xA9"},
        {"%S null", [] { return Format("%S", NullString()); }, "(null)"},
        {"%S embedded zero", [] { return Format("[%S]", CVelString("a\0b", 3)); }, "[a\0b]"s},
        {"%S of char text", [] { return Format("%S", "plain"); }, "plain"},
        {"%M", [] { return Format("%M", g_sAbcdef, 2, 3); }, "cde"},
        {"%M negative position", [] { return Format("%M", g_sAbcdef, -2, 5); }, "abc"},
        {"%M rest", [] { return Format("%M", g_sAbcdef, 2, -1); }, "cdef"},
        {"%M past the end", [] { return Format("[%M]", g_sAbcdef, 6, 1); }, "[]"},
        {"%M null keeps its arguments", [] { return Format("%M%d", NullString(), 1, 2, 7); },
         "(null)7"},
        // Byte-counted strings.
        {"%5s", [] { return Format("%5s", "ab"); }, "   ab"},
        {"%-5s", [] { return Format("%-5s|", "ab"); }, "ab   |"},
        {"%.1s", [] { return Format("%.1s", "ab"); }, "a"},
        {"%3s counts bytes", [] { return Format("%3s", "\xC3\xA9"); }, " \xC3\xA9"},
        {"%s null", [] { return Format("%s", static_cast<const char*>(nullptr)); }, "(null)"},
        {"%.2s null", [] { return Format("%.2s", nullptr); }, "(n"},
        {"%*s", [] { return Format("%*s|", -4, "ab"); }, "ab  |"},
        {"%.*s", [] { return Format("%.*s", 3, "abcdef"); }, "abc"},
        {"%s string_view", [] { return Format("%s", std::string_view("abcdef", 2)); }, "ab"},
        {"%s std::string", [] { return Format("%s", "xyz"s); }, "xyz"},
        {"%s CVelString", [] { return Format("%s", g_sAbcdef); }, "abcdef"},
        {"%c", [] { return Format("%c%3c", 'A', 'B'); }, "A  B"},
        {"%c zero byte", [] { return Format("%c", 0); }, "\0"s},
        // UTF-16.
        {"%ls", [] { return Format("%ls", u"h\u00e9"); }, "h\xC3\xA9"},
        {"%U", [] { return Format("%U", u"\u20ac"); }, "\xE2\x82\xAC"},
        {"%U null", [] { return Format("%U", static_cast<const char16_t*>(nullptr)); }, "(null)"},
        {"%lc", [] { return Format("%lc", u'\u00e9'); }, "\xC3\xA9"},
        {"%3lc", [] { return Format("%3lc", u'\u00e9'); }, "  \xC3\xA9"},
        // Signed and unsigned decimals.
        {"%,d", [] { return Format("%,d", 12345); }, "12,345"},
        {"%,d negative", [] { return Format("%,d", -1234567); }, "-1,234,567"},
        {"%+d", [] { return Format("%+d", 5); }, "+5"},
        {"%-+d", [] { return Format("%-+d", 5); }, "5"},
        {"%#+d", [] { return Format("%#+d", 5); }, "+5"},
        {"% +d", [] { return Format("% +d", 5); }, "5"},
        {"%+d on 0", [] { return Format("%+d", 0); }, "0"},
        {"%+05d on 0", [] { return Format("%+05d", 0); }, "00000"},
        {"%+06d", [] { return Format("%+06d", 42); }, "+00042"},
        {"%06d negative", [] { return Format("%06d", -42); }, "-00042"},
        {"%-6d", [] { return Format("%-6d|", -42); }, "-42   |"},
        {"%.5d", [] { return Format("%.5d", 42); }, "42"},
        {"%*d", [] { return Format("%*d", 5, 42); }, "   42"},
        {"%d minimum", [] { return Format("%d", std::numeric_limits<int>::min()); }, "-2147483648"},
        {"%d reads 32 bits", [] { return Format("%d", std::int64_t{0x100000001}); }, "1"},
        {"%hd reads 32 bits", [] { return Format("%hd", 70000); }, "70000"},
        {"%lld minimum", [&] { return Format("%lld", nMin64); }, "-9223372036854775808"},
        {"%u", [] { return Format("%u", -1); }, "4294967295"},
        {"%+u", [] { return Format("%+u|%+u", 5u, 0u); }, "+5|0"},
        {"%llu", [] { return Format("%llu", ~0ull); }, "18446744073709551615"},
        {"%d width clamp", [] { return Format("%d", Format("%99999d", 1).Length()); }, "65535"},
        // Hexadecimal and octal.
        {"%0x", [] { return Format("%0x", 255); }, "000000ff"},
        {"%0llx", [] { return Format("%0llx", 255); }, "00000000000000ff"},
        {"%#x", [] { return Format("%#x", 255); }, "0xff"},
        {"%#X", [] { return Format("%#X", 0xabc); }, "0XABC"},
        {"%08x", [] { return Format("%08x", 255); }, "000000ff"},
        {"%#010x", [] { return Format("%#010x", 255); }, "0x000000ff"},
        {"%-6x", [] { return Format("%-6x|", 255); }, "ff    |"},
        {"%6x", [] { return Format("%6x", 255); }, "    ff"},
        {"%x negative", [] { return Format("%x", -1); }, "ffffffff"},
        {"%o", [] { return Format("%o|%#o|%#o", 8, 8, 0); }, "10|010|0"},
        {"%0W", [] { return Format("%0W", 0xAB); }, "00AB"},
        {"%0w", [] { return Format("%0w", 0xAB); }, "00ab"},
        {"%#W", [] { return Format("%#W", 0xAB); }, "0XAB"},
        {"%W truncates to 16 bits", [] { return Format("%W", 0x12345); }, "2345"},
        {"%0lW", [] { return Format("%0lW", 0xAB); }, "000000AB"},
        {"%0llw", [] { return Format("%0llw", 0xAB); }, "00000000000000ab"},
        {"%zu", [] { return Format("%zu", ~std::size_t{0}); }, "18446744073709551615"},
        {"%zx %zX", [] { return Format("%zx %zX", std::size_t{0xabc}, std::size_t{0xabc}); },
         "abc ABC"},
        {"%p", [] { return Format("%p", reinterpret_cast<const void*>(0xABC)); },
         "0000000000000ABC"},
        {"%#p", [] { return Format("%#p", reinterpret_cast<const void*>(0xabc)); },
         "0x0000000000000ABC"},
        {"%020p", [] { return Format("%020p", reinterpret_cast<const void*>(1)); },
         "    0000000000000001"},
        // 64-bit decimal with its own padding rule.
        {"%D on 0", [] { return Format("%D", 0); }, "0"},
        {"%05D", [] { return Format("%05D", 42); }, "00042"},
        {"%05D negative", [] { return Format("%05D", -42); }, "  -42"},
        {"%+05D", [] { return Format("%+05D", 42); }, "  +42"},
        {"%08,D", [] { return Format("%08,D", 1234); }, "   1,234"},
        {"%,D", [&] { return Format("%,D", nMin64); }, "-9,223,372,036,854,775,808"},
        {"%_D", [] { return Format("%_D", ~0ull); }, "18446744073709551615"},
        {"%-6D", [] { return Format("%-6D|", 42); }, "42    |"},
        // Addresses.
        {"%I", [] { return Format("%I", 0x7F000001u); }, "127.0.0.1"},
        {"%16I", [] { return Format("%16I", 0xC0A80001u); }, "     192.168.0.1"},
        {"%J loopback", [] { return Format("%J", g_abIpv6Loopback); }, "::1"},
        {"%J first longest run", [] { return Format("%J", g_abIpv6Sample); }, "2001:db8::1:0:0:1"},
        {"%J zero", [] { return Format("%J", g_abIpv6Zero); }, "::"},
        {"%J trailing run", [] { return Format("%J", g_abIpv6Trailing); }, "1::"},
        {"%J null", [] { return Format("%J", nullptr); }, "(null)"},
        {"%:", [] { return Format("%:", g_abMac); }, "00:1a:2b:3c:4d:5e"},
        {"%: short string", [] { return Format("%:", CVelString("abc")); }, "(null)"},
        // Hexadecimal dump.
        {"%m", [] { return Format("%m", g_abDump, 3); },
         "A.B" + std::string(13, ' ') + "  41 00 42\n"},
        {"%m two lines", [] { return Format("%m", "0123456789abcdefg", 17); },
         "0123456789abcdef  30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66\ng" +
             std::string(15, ' ') + "  67\n"},
        {"%m empty", [] { return Format("[%m]", g_abDump, 0); }, "[]"},
        {"%m null", [] { return Format("%m", nullptr, 3); }, "(null)"},
        {"%m string is bounded", [] { return Format("%m", CVelString("\x7f"), 99); },
         "." + std::string(15, ' ') + "  7F\n"},
        // Floating point.
        {"%.10f single", [] { return Format("%.10f", 0.1); }, "0.1000000015"},
        {"%.10lf double", [] { return Format("%.10lf", 0.1); }, "0.1000000000"},
        {"%8.3f", [] { return Format("%8.3f", 3.14159); }, "   3.142"},
        {"%-8.2f", [] { return Format("%-8.2f|", 3.14159); }, "3.14    |"},
        {"%+.1f", [] { return Format("%+.1f|% .1f", 2.0, 2.0); }, "+2.0|2.0"},
        {"%e", [] { return Format("%e", 1.5); }, "1.500000e+00"},
        {"%G", [] { return Format("%G", 1e-10); }, "1E-10"},
        {"%Lf", [] { return Format("%.2Lf", 2.5); }, "2.50"},
        {"%f beyond single range", [] { return Format("%f", 1e300); }, "inf"},
        {"%f of an int", [] { return Format("%.1f", 3); }, "3.0"},
        {"%f huge precision is cut", [] { return Format("%d", Format("%.99999f", 1.0).Length()); },
         "65535"},
        // Count of characters.
        {"%n counts characters",
         []
         {
             // Starts at -1 so that a %n that stored nothing would show. The text before %n is two
             // bytes but one character, so 1 is expected.
             int n = -1;
             Format("\xC3\xA9%n", &n);
             return Format("%d", n);
         },
         "1"},
        // Escapes, cut-off and unknown specifications.
        {"%%", [] { return Format("100%%"); }, "100%"},
        {"% at the end", [] { return Format("abc%"); }, "abc%"},
        {"cut-off specification", [] { return Format("abc%-5"); }, "abc%-5"},
        {"unknown letter", [] { return Format("%q|%5y", 1); }, "%q|%5y"},
        // Missing or mismatched arguments read as nothing.
        {"missing arguments", [] { return Format("%d|%s|%S|%I"); }, "0|(null)|(null)|0.0.0.0"},
        {"number for text", [] { return Format("%s", 42); }, "(null)"},
        {"format held in a substring", [] { return Format(CVelString("%d!%d").Left(2), 5, 6); },
         "5"},
        {"embedded zero in format",
         []
         {
             CVelGrowBuffer out(64, CVelGrowBuffer::ClearOkOnFailure);
             // The length is passed because the format has a zero as its second byte: "a", the
             // zero, "%" and "d" make 4. The expected literal is split before the 7, since "\07"
             // would be read as a single octal escape.
             FormatTo(out, "a\0%d", 4, 7);
             return out.ToString();
         },
         "a\0"
         "7"s},
    };
    for (const FormatCase& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(Text(c.make()), c.expected);
    }
}

TEST_F(FormatTest, NullFormatGivesItsConstant)
{
    EXPECT_EQ(Text(Format(nullptr)), "(null format string)");
    // The constant tells which argument was null: the list of types, here, or the text with the
    // references, on the next line.
    EXPECT_EQ(Text(FormatArgs(nullptr, "%1")), "(null format string)");
    EXPECT_EQ(Text(FormatArgs("%d", nullptr, 1)), "(null text string)");
}

TEST_F(FormatTest, FailedGrowthLeavesNoPartialOutput)
{
    // The padding needs more than the largest buffer may hold.
    EXPECT_TRUE(Format("0123456789%2147483647s", "x").IsEmpty());

    // The text put in first belongs to the caller. When a later call fails, the buffer must return
    // to the length it had when that call began, so "abc" goes and "keep" stays.
    char acStorage[16];
    CVelGrowBuffer out(acStorage, sizeof acStorage, CVelGrowBuffer::ClearOkOnFailure);
    ASSERT_TRUE(out.Append("keep", 4));
    FormatTo(out, "abc%2147483647s", 15, "x");
    // The failure is cleared as well, otherwise the next call would find a failed buffer and write
    // nothing.
    EXPECT_TRUE(out.IsOk());
    EXPECT_EQ(Text(out.ToString()), "keep");
    FormatTo(out, "%d!", 3, 42);
    EXPECT_EQ(Text(out.ToString()), "keep42!");
}

TEST_F(FormatTest, BufferThatFailedBeforeIsLeftAlone)
{
    CVelGrowBuffer out(nullptr, 0, CVelGrowBuffer::ClearOkOnFailure);
    // One byte over the limit makes the growth fail, which puts the buffer in the failed state
    // before any formatting. A call clears only a failure of its own: this earlier one must still
    // be visible to the caller afterwards, with nothing written.
    out.Grow(CVelGrowBuffer::MaxBytes + 1);
    ASSERT_FALSE(out.IsOk());
    FormatTo(out, "abc", 3);
    EXPECT_FALSE(out.IsOk());
    EXPECT_EQ(out.Written(), 0u);
}

TEST_F(FormatTest, OutputGrowsPastTheStackBlock)
{
    // Longer than the 65535 limit on widths as well, which must not cut text that has no width.
    // The ">5" after it shows that conversions go on at the right place once the output has moved
    // to a larger block.
    const std::string big(100000, 'z');
    const CVelString s = Format("<%s>%d", big.c_str(), 5);
    EXPECT_EQ(Text(s), "<" + big + ">5");
}

struct PositionalCase
{
    const char* pszName;
    std::function<CVelString()> make;
    std::string expected;
};

// FormatArgs works in two steps: each conversion in the first string turns its arguments into a
// record, and the second string places the records by number, starting at 1. Width, padding and
// precision therefore belong to the first string, and the order of the output to the second.
TEST_F(FormatTest, PositionalFormattingPlacesRecords)
{
    // A record may be used twice or not at all: "%2/%1/%2/%3" with 7 and "x" gives "x/7/x/", where
    // the missing third record writes nothing. %0 writes nothing either. In the list of types,
    // plain text and %% make no record, so "a%db%%c%s" has two. %m takes two arguments but makes
    // one record, so the %t after it is number 2. In the text, %% gives one percent sign, and a
    // percent sign before a letter or at the end stays.
    const PositionalCase cases[] = {
        {"reuse and out of range", [] { return FormatArgs("%d%s", "%2/%1/%2/%3", 7, "x"); },
         "x/7/x/"},
        {"message",
         []
         {
             return FormatArgs("%s%d%d%s",
                               "Error in xml config file \"%1\"\nLine: %2, Column: %3, Error: %4",
                               "cclist.xml", 12, 3, "bad tag");
         },
         "Error in xml config file \"cclist.xml\"\nLine: 12, Column: 3, Error: bad tag"},
        {"padding", [] { return FormatArgs("%5d%-4s%05D", "[%1][%2][%3]", 42, "ab", 42); },
         "[   42][ab  ][00042]"},
        {"character counted", [] { return FormatArgs("%.3S%5S", "%1|%2", g_sAbcdef, g_sEAcute); },
         "def|    \xC3\xA9"},
        {"percent escapes", [] { return FormatArgs("%s", "100%% %1%z%", "x"); }, "100% x%z%"},
        {"record zero writes nothing", [] { return FormatArgs("%s", "[%0][%1]", "x"); }, "[][x]"},
        {"text between types is ignored", [] { return FormatArgs("a%db%%c%s", "%2%1", 1, "s"); },
         "s1"},
        {"cut-off type", [] { return FormatArgs("%d%-", "%1%2", 1); }, "1%-"},
        {"multi-digit reference",
         [] {
             return FormatArgs("%d%d%d%d%d%d%d%d%d%d%d", "%11-%1", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                               11);
         },
         "11-1"},
        {"dump and time", [] { return FormatArgs("%m%t", "%2 %1", "A", 1, 0); },
         " 1.01.1970 00:00:00 A" + std::string(15, ' ') + "  41\n"},
    };
    for (const PositionalCase& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(Text(c.make()), c.expected);
    }
}

TEST_F(FormatTest, PositionalStringIsSharedNotCopied)
{
    const CVelString s("a string longer than eight bytes");
    // The baseline for the check at the end: a reference that the call took and did not give back
    // would leave the count higher. result is still alive at that point, so it must not hold one
    // either.
    const std::int32_t nBefore = s.Rec()->Count();
    const CVelString result = FormatArgs("%S", "%1", s);
    EXPECT_EQ(result.View(), s.View());
    // The records are released after the call.
    EXPECT_EQ(s.Rec()->Count(), nBefore);
}

TEST_F(FormatTest, ArbitraryStringsFormatWithinTheirBounds)
{
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 rng(12345);
    for (int i = 0; i < 2000; ++i)
    {
        // Lengths run from 0 to 69, which covers the empty string and dumps of up to five lines.
        // The bytes take any value, so zeros and invalid UTF-8 occur too.
        std::string bytes(rng() % 70, '\0');
        for (char& c : bytes)
            c = static_cast<char>(rng() % 256);
        const CVelString s(bytes.data(), static_cast<std::int64_t>(bytes.size()));
        // From -80 to 79, so positions and counts fall before the start, inside and past the end
        // of a string of at most 69 bytes.
        const int nPos = static_cast<int>(rng() % 160) - 80;
        const int nCount = static_cast<int>(rng() % 160) - 80;
        const int nPrecision = static_cast<int>(rng() % 90) - 10;

        EXPECT_EQ(Format("%S", s).View(), s.View());
        // Mid serves as the reference: %M must treat negative and too large values just as it
        // does.
        EXPECT_EQ(Format("%M", s, nPos, nCount).View(), s.Mid(nPos, nCount).View());
        const CVelString dump = Format("%m", s, static_cast<int>(bytes.size()));
        // Each started line of 16 bytes costs 17 characters for the text column and a space, plus
        // one for the line end; each byte adds a space and two digits. For 17 bytes that is 34 +
        // 51 + 2 = 87.
        EXPECT_EQ(dump.Length(), bytes.empty() ? 0
                                               : 17 * ((bytes.size() + 15) / 16) +
                                                     3 * bytes.size() + (bytes.size() + 15) / 16);
        const CVelString cut =
            Format("%.*S|%-.*M|%*m", nPrecision, s, nPrecision, s, nPos, nCount, nPos, s, nCount);
        // What the three conversions print is not predicted here; only the two bars between them
        // are certain to be there, hence at least 2.
        EXPECT_GE(cut.Length(), 2);
    }
}

TEST_F(FormatTest, ConcurrentCallsShareThePoolsSafely)
{
    constexpr int nThreads = 4;
    std::vector<std::thread> threads;
    // One slot per thread, so the threads count without a lock and never write to the same
    // element.
    std::vector<int> failures(nThreads, 0);
    for (int t = 0; t < nThreads; ++t)
    {
        // t is captured by value because the loop changes it while the threads run; failures can
        // be a reference because the threads are joined before it goes out of scope.
        threads.emplace_back(
            [t, &failures]
            {
                for (int i = 0; i < 500; ++i)
                {
                    // The text contains the thread's own number, as in "2:7", so output mixed up
                    // with that of another thread would not match.
                    const std::string expected = std::to_string(t) + ":" + std::to_string(i);
                    if (Format("%d:%d", t, i).View() != expected)
                        ++failures[t];
                    if (FormatArgs("%d%d", "%1:%2", t, i).View() != expected)
                        ++failures[t];
                }
            });
    }
    // The joins must come before the counts are read: they make the writes of the threads visible
    // here.
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < nThreads; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}
} // namespace
