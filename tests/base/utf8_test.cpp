#include "base/Utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace
{
struct Utf8Case
{
    std::string_view text;
    std::size_t length; // of the sequence at its start; 0: none
};

TEST(Utf8, MeasuresTheSequenceAtTheStartAndRefusesIllFormedOnes)
{
    using namespace std::string_view_literals;
    const Utf8Case cases[] = {
        {"A rest"sv, 1},
        {"\0"sv, 1},
        {"\x7F"sv, 1},
        {"\xC2\x80"sv, 2},         // U+0080, the first two-byte one
        {"\xC3\xA9x"sv, 2},        // U+00E9 and more text
        {"\xDF\xBF"sv, 2},         // U+07FF
        {"\xE0\xA0\x80"sv, 3},     // U+0800
        {"\xE2\x82\xAC"sv, 3},     // U+20AC
        {"\xED\x9F\xBF"sv, 3},     // U+D7FF, just below the surrogates
        {"\xEE\x80\x80"sv, 3},     // U+E000, just above them
        {"\xF0\x90\x80\x80"sv, 4}, // U+10000
        {"\xF0\x9F\x98\x80"sv, 4}, // U+1F600
        {"\xF4\x8F\xBF\xBF"sv, 4}, // U+10FFFF, the last one
        {""sv, 0},
        {"\x80"sv, 0}, // a continuation byte alone
        {"\xBF"sv, 0},
        {"\xC0\x80"sv, 0},         // overlong U+0000
        {"\xC1\xBF"sv, 0},         // overlong U+007F
        {"\xC3"sv, 0},             // cut off
        {"\xC3x"sv, 0},            // no continuation byte
        {"\xE0\x9F\xBF"sv, 0},     // overlong U+07FF
        {"\xE2\x82"sv, 0},         // cut off
        {"\xE2\x82x"sv, 0},        // the third byte no continuation
        {"\xED\xA0\x80"sv, 0},     // U+D800, a surrogate
        {"\xED\xBF\xBF"sv, 0},     // U+DFFF
        {"\xF0\x8F\xBF\xBF"sv, 0}, // overlong U+FFFF
        {"\xF4\x90\x80\x80"sv, 0}, // U+110000
        {"\xF0\x9F\x98"sv, 0},     // cut off
        {"\xF0\x9F\x98x"sv, 0},    // the fourth byte no continuation
        {"\xF5\x80\x80\x80"sv, 0}, // no lead byte
        {"\xFF"sv, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utf8SequenceLength(c.text), c.length) << testing::PrintToString(c.text);
}
} // namespace
