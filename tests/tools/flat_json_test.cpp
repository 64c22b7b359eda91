/*
 * Feeds JSON text to FlatJsonObject and checks what it keeps of a single object whose values are
 * strings, numbers or arrays of strings. Most tests walk a table and wrap each value as the only
 * field of an object, so a failure points at that value. Text written by JsonQuoted is read back
 * through the same parser, and the last test lists input that must be refused with a position in
 * the message.
 */
#include "tools/ccctl/FlatJson.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
TEST(FlatJson, ReadsARecordWithEveryKindOfValueInOrder)
{
    // The two literals join into one line. The blanks around the braces, before a comma and around
    // a colon are deliberate and must be skipped.
    const auto o = FlatJsonObject::Parse(
        R"( {"event":"open","pair":1,"time":1765934000.123456,"kernel_lacks":["bbr_bw_bps","x"],)"
        R"( "none":[] , "neg" : -12 } )");
    ASSERT_TRUE(o);
    ASSERT_EQ(o->Fields().size(), 6u);
    EXPECT_EQ(o->Fields()[0].first, "event");
    EXPECT_EQ(o->Fields()[5].first, "neg");
    EXPECT_EQ(*o->String("event"), "open");
    EXPECT_EQ(o->Number("pair"), 1.0);
    // The text keeps every digit; the double is as near as a double gets.
    EXPECT_EQ(o->Find("time")->text, "1765934000.123456");
    EXPECT_DOUBLE_EQ(*o->Number("time"), 1765934000.123456);
    EXPECT_EQ(o->Find("kernel_lacks")->items, (std::vector<std::string>{"bbr_bw_bps", "x"}));
    EXPECT_TRUE(o->Find("none")->items.empty());
    EXPECT_EQ(o->Number("neg"), -12.0);
    // Asked for the wrong kind or a missing key: nothing.
    EXPECT_FALSE(o->Number("event"));
    // String and Find return a null pointer when there is nothing to give, Number an empty
    // optional. Callers have to check before they dereference.
    EXPECT_EQ(o->String("pair"), nullptr);
    EXPECT_EQ(o->Find("absent"), nullptr);
    EXPECT_TRUE(FlatJsonObject::Parse("{}"));
}

struct StringCase
{
    const char* json; // the value as written, quotes included
    std::string text; // what it reads as (UTF-8)
};

TEST(FlatJson, UnescapesStrings)
{
    // The pair d83d de00 stands for 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four bytes in UTF-8.
    // The expected NUL is built with a count, since a plain literal would end at it and compare as
    // empty.
    const StringCase cases[] = {
        {R"("plain")", "plain"},
        {R"("q\"b\\s\/")", "q\"b\\s/"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"}, // a surrogate pair: one code point
        {R"("\u0000")", std::string(1, '\0')},
        {"\"caf\xC3\xA9\"", "caf\xC3\xA9"}, // raw UTF-8 passes through
    };
    for (const auto& c : cases)
    {
        const auto o = FlatJsonObject::Parse(std::string(R"({"s":)") + c.json + "}");
        ASSERT_TRUE(o) << c.json;
        EXPECT_EQ(*o->String("s"), c.text) << c.json;
    }
}

TEST(FlatJson, QuotedTextReadsBackAsItWas)
{
    // The fifth text is a NUL followed by 0x1F, control characters that JSON allows only in
    // escaped form.
    const std::string texts[] = {
        "reno",       "a\"b", "back\\slash", "tab\tnew\nline", std::string(1, '\0') + "\x1f",
        "caf\xC3\xA9"};
    for (const auto& text : texts)
    {
        const std::string json = "{\"s\":" + JsonQuoted(text) + "}";
        const auto o = FlatJsonObject::Parse(json);
        ASSERT_TRUE(o) << json;
        EXPECT_EQ(*o->String("s"), text) << json;
    }
}

struct NumberCase
{
    const char* json;
    double value;
};

TEST(FlatJson, ReadsNumbersInEveryJsonForm)
{
    // The last number is 2^64 - 1, more digits than a double can hold, so its value is rounded and
    // only the text stays exact.
    const NumberCase cases[] = {
        {"0", 0},
        {"-0", 0},
        {"42", 42},
        {"-7.25", -7.25},
        {"1e3", 1000},
        {"2.5E-2", 0.025},
        {"1E+2", 100},
        {"-1.5e1", -15},
        {"2147483647", 2147483647.0},
        {"18446744073709551615", 18446744073709551615.0},
    };
    for (const auto& c : cases)
    {
        const auto o = FlatJsonObject::Parse(std::string(R"({"n":)") + c.json + "}");
        ASSERT_TRUE(o) << c.json;
        EXPECT_DOUBLE_EQ(*o->Number("n"), c.value) << c.json;
        EXPECT_EQ(o->Find("n")->text, c.json);
    }
}

TEST(FlatJson, RefusesWhatIsNoFlatObjectAndSaysWhere)
{
    // Some of these are valid JSON but not flat: nested objects, true, null and arrays of numbers.
    // Others break the grammar, such as 01, 1. and a raw tab in a string. 1e999 is well formed but
    // too large for a double, a surrogate must come as a proper pair, and a repeated key is
    // refused instead of one value winning. The last one ends right after a backslash, where no
    // character is left to read.
    const char* const cases[] = {
        "",
        "   ",
        "[1]",
        R"({"a":1)",
        R"({"a":1,})",
        R"({"a" 1})",
        R"({a:1})",
        R"({"a":1} x)",
        R"({"a":1}{"b":2})",
        R"({"a":{"b":1}})",
        R"({"a":true})",
        R"({"a":null})",
        R"({"a":[1,2]})",
        R"({"a":["x",]})",
        R"({"a":1,"a":2})",
        R"({"a":01})",
        R"({"a":1.})",
        R"({"a":.5})",
        R"({"a":+1})",
        R"({"a":1e})",
        R"({"a":-})",
        R"({"a":1e999})",
        R"({"a":"unterminated})",
        R"({"a":"bad \x escape"})",
        R"({"a":"\u12"})",
        R"({"a":"\uzzzz"})",
        R"({"a":"\udc00"})",
        R"({"a":"\ud83d"})",
        R"({"a":"\ud83d\u0041"})",
        "{\"a\":\"raw\ttab\"}",
        "{\"a\":\"cut off\\",
    };
    for (const char* c : cases)
    {
        std::string error;
        EXPECT_FALSE(FlatJsonObject::Parse(c, &error)) << c;
        // Only the presence of a position is checked, not the column number.
        EXPECT_NE(error.find("at column"), std::string::npos) << c << ": " << error;
    }
}
} // namespace
