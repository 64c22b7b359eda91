/*
 * Pins down what flatjson accepts, what it makes of each value and how it refuses bad text. Most
 * tests wrap a small value in a one-key object, hand it to Object::Parse and look the key up
 * again, so they exercise the parser and the lookups together. Tables hold the cases and a loop
 * runs them; the failure message prints the input, because the loop itself does not say which row
 * failed. One test also feeds the output of Quoted back through Parse, which ties the writer to
 * the reader.
 */
#include "tools/flatjson/FlatJson.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using flatjson::Object;

namespace
{
// Fields() keeps the order in which keys were written, so the first and last positions are checked
// as well as lookup by key.
TEST(FlatJson, ReadsARecordWithEveryKindOfValueInOrder)
{
    // Two raw strings are joined into one record. The odd blanks around "none", "neg" and the
    // braces are deliberate: they show that white space between tokens is skipped.
    const auto o = Object::Parse(
        R"( {"event":"open","pair":1,"time":1765934000.123456,"kernel_lacks":["bbr_bw_bps","x"],)"
        R"( "none":[] , "neg" : -12, "one":["p"] } )");
    // An ASSERT rather than an EXPECT, since the lines below dereference o and index its fields.
    ASSERT_TRUE(o);
    ASSERT_EQ(o->Fields().size(), 7u);
    EXPECT_EQ(o->Fields()[0].first, "event");
    EXPECT_EQ(o->Fields()[6].first, "one");
    EXPECT_EQ(*o->String("event"), "open");
    // Comparing the optional itself makes a missing value an ordinary test failure; the lines that
    // dereference with * need the value to be there.
    EXPECT_EQ(o->Number("pair"), 1.0);
    // The text keeps every digit; the double is as near as a double gets.
    EXPECT_EQ(o->Find("time")->text, "1765934000.123456");
    EXPECT_DOUBLE_EQ(*o->Number("time"), 1765934000.123456);
    EXPECT_EQ(o->Find("kernel_lacks")->items, (std::vector<std::string>{"bbr_bw_bps", "x"}));
    // An empty array is a field that exists and has no items, unlike an absent key, for which Find
    // gives a null pointer.
    EXPECT_TRUE(o->Find("none")->items.empty());
    EXPECT_EQ(o->Find("one")->items, std::vector<std::string>{"p"});
    EXPECT_EQ(o->Number("neg"), -12.0);
    // Asked for the wrong kind or a missing key: nothing.
    EXPECT_FALSE(o->Number("event"));
    EXPECT_EQ(o->String("pair"), nullptr);
    EXPECT_EQ(o->Find("absent"), nullptr);
    EXPECT_TRUE(Object::Parse("{}"));
}

struct StringCase
{
    const char* json; // the value as written, quotes included
    // A std::string, not a char pointer, because one case reads as a single NUL byte, which a C
    // string would show as empty.
    std::string text; // what it reads as (UTF-8)
};

// Each case goes through a whole object, because the parser takes only objects at the top level.
// The surrogate pair works out as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as the four
// bytes F0 9F 98 80; encoding the two halves separately would give six bytes that are not valid
// UTF-8.
TEST(FlatJson, UnescapesStrings)
{
    const StringCase cases[] = {
        {R"("plain")", "plain"},
        {R"("a\"b\u00e9")", "a\"b\xC3\xA9"},
        {R"("q\"b\\s\/")", "q\"b\\s/"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"}, // a surrogate pair: one code point
        {R"("\u0000")", std::string(1, '\0')},
        {R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80"},
        // Well-formed raw UTF-8 passes through: two, three and four bytes, the last code point.
        {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
        {"\"\xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\"",
         "\xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases)
    {
        const auto o = Object::Parse(std::string(R"({"s":)") + c.json + "}");
        ASSERT_TRUE(o) << c.json;
        EXPECT_EQ(*o->String("s"), c.text) << c.json;
    }
}

// Quotes, backslashes and control characters have to leave Quoted in escaped form, since Parse
// refuses them raw inside a string. The NUL followed by 0x1F covers control characters that have
// no short escape, and the last text covers bytes beyond ASCII.
TEST(FlatJson, QuotedTextReadsBackAsItWas)
{
    const std::string texts[] = {
        "reno",       "a\"b", "back\\slash", "tab\tnew\nline", std::string(1, '\0') + "\x1f",
        "caf\xC3\xA9"};
    for (const auto& text : texts)
    {
        const std::string json = "{\"s\":" + flatjson::Quoted(text) + "}";
        const auto o = Object::Parse(json);
        ASSERT_TRUE(o) << json;
        EXPECT_EQ(*o->String("s"), text) << json;
    }
}

struct NumberCase
{
    const char* json;
    double value;
};

// Covers sign, fraction and exponent in either case, with and without a plus. The last value, 2^64
// - 1, has no exact double: the nearest one is 2^64, so its exact digits survive in the text
// alone.
TEST(FlatJson, ReadsNumbersInEveryJsonForm)
{
    const NumberCase cases[] = {
        {"0", 0},
        {"-0", 0},
        {"12", 12},
        {"42", 42},
        {"-7.25", -7.25},
        {"1e3", 1000},
        {"2.5E-2", 0.025},
        {"1E+2", 100},
        {"-1.5e1", -15},
        {"-0.5e+3", -500},
        {"2147483647", 2147483647.0},
        {"18446744073709551615", 18446744073709551615.0},
    };
    for (const auto& c : cases)
    {
        const auto o = Object::Parse(std::string(R"({"n":)") + c.json + "}");
        ASSERT_TRUE(o) << c.json;
        EXPECT_DOUBLE_EQ(*o->Number("n"), c.value) << c.json;
        // The text stays as written, so "2.5E-2" is not rewritten as 0.025. Code that copies
        // numbers onward can therefore use it without losing digits or changing the spelling.
        EXPECT_EQ(o->Find("n")->text, c.json);
    }
}

struct ObjectCase
{
    const char* text;
    const char* error; // what the refusal says (ccctl reports it); empty: accepted
};

// Columns count bytes from 1. Syntax errors point at the byte where something else was expected,
// which may be one past the end: {"a":1 has six bytes, so the missing brace is reported at column
// 7. Errors about something already read point just behind it: the second "a" in {"a":1,"a":2}
// ends at column 10 and is reported at 11. Bad UTF-8 points at the first byte of the bad sequence.
TEST(FlatJson, AcceptsOnlyStrictFlatObjectsAndSaysWhatAndWhere)
{
    // The UTF-8 rows cover different faults: a sequence cut short, a continuation byte with no
    // lead, an overlong form (C0 80), an encoded surrogate (ED A0 80), a code point above U+10FFFF
    // (F4 90 80 80) and a byte that UTF-8 does not use (FF).
    const ObjectCase cases[] = {
        {R"({"a":1,"b":"x","c":["y","z"],"d":-0.5e+3})", ""},
        {R"( { } )", ""},
        {"", "expected { at column 1"},
        {"   ", "expected { at column 4"},
        {"[1]", "expected { at column 1"},
        {R"({"a":1)", "expected , or } at column 7"},
        {R"({"a":1,})", "expected a string at column 8"},
        {R"({"a" 1})", "expected : at column 6"},
        {R"({a:1})", "expected a string at column 2"},
        {R"({'a':1})", "expected a string at column 2"},
        {R"({"a":1} x)", "text after the object at column 9"},
        {R"({"a":1}{"b":2})", "text after the object at column 8"},
        {R"({"a":{"b":1}})", "expected a number, a string or an array of strings at column 6"},
        {R"({"a":true})", "expected a number, a string or an array of strings at column 6"},
        {R"({"a":null})", "expected a number, a string or an array of strings at column 6"},
        {R"({"a":[1]})", "expected a string at column 7"},
        {R"({"a":[1,2]})", "expected a string at column 7"},
        {R"({"a":["x",]})", "expected a string at column 11"},
        {R"({"a":["x" "y"]})", "expected , or ] in an array at column 11"},
        {R"({"a":1,"a":2})", "duplicate key at column 11"},
        {R"({"a":01})", "bad number at column 8"},
        {R"({"a":1.})", "bad number at column 8"},
        {R"({"a":.5})", "expected a number, a string or an array of strings at column 6"},
        {R"({"a":+1})", "expected a number, a string or an array of strings at column 6"},
        {R"({"a":1e})", "bad number at column 8"},
        {R"({"a":-})", "bad number at column 7"},
        {R"({"a":1e999})", "number out of range at column 11"},
        {R"({"a":"unterminated})", "unterminated string at column 20"},
        {R"({"a":"\x"})", "unknown escape at column 9"},
        {R"({"a":"bad \x escape"})", "unknown escape at column 13"},
        {R"({"a":"\u12"})", "bad \\u escape at column 12"},
        {R"({"a":"\uzzzz"})", "bad \\u escape at column 10"},
        {R"({"a":"\udc00"})", "lone low surrogate at column 13"},
        {R"({"a":"\ud83d"})", "high surrogate without its low half at column 13"},
        {R"({"a":"\ud83d\u0041"})", "high surrogate without its low half at column 19"},
        {"{\"a\":\"raw\ttab\"}", "control character in a string at column 11"},
        {"{\"a\":\"\x01\"}", "control character in a string at column 8"},
        {"{\"a\":\"cut off\\", "unterminated string at column 15"},
        // Raw bytes that are no UTF-8, in a value and in a key.
        {"{\"a\":\"\xC3\"}", "not UTF-8 at column 7"},
        {"{\"a\":\"\xC3x\"}", "not UTF-8 at column 7"},
        {"{\"a\":\"\x80\"}", "not UTF-8 at column 7"},
        {"{\"a\":\"\xC0\x80\"}", "not UTF-8 at column 7"},
        {"{\"a\":\"\xED\xA0\x80\"}", "not UTF-8 at column 7"},
        {"{\"a\":\"ok \xF4\x90\x80\x80\"}", "not UTF-8 at column 10"},
        {"{\"a\":[\"\xFF\"]}", "not UTF-8 at column 8"},
        {"{\"\xC3\":1}", "not UTF-8 at column 3"},
    };
    for (const auto& c : cases)
    {
        // Declared inside the loop so that each case starts with an empty message; a message left
        // over from an earlier refusal would spoil the comparison for an accepted text.
        std::string error;
        const auto o = Object::Parse(c.text, &error);
        // An empty expected message stands for acceptance, so this line checks the result and the
        // next one checks that the message agrees with it.
        EXPECT_EQ(o.has_value(), *c.error == '\0') << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}
} // namespace
