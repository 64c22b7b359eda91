#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The one reader of flat JSON objects, the shape of every line of the flow trace, for ccctl
// and the tests; and the quoting ccctl writes JSON strings with.
namespace flatjson
{
// One value of a flat JSON object: a number, a string or an array of strings (the shapes a
// trace record has). Numbers keep the text they were written with, so that a copy of them
// (CSV) loses no digits.
struct Value
{
    enum class Kind
    {
        Number,
        String,
        StringArray,
    };
    Kind kind = Kind::Number;
    double number = 0;              // Number
    std::string text;               // Number: as written; String: unescaped (UTF-8)
    std::vector<std::string> items; // StringArray
};

// text as a JSON string, quotes included: quote, backslash and control characters escaped.
std::string Quoted(std::string_view text);

// A JSON object whose values are numbers, strings or arrays of strings, keys in the order
// they were written. Strictly RFC 8259 and UTF-8: nested objects, true/false/null, mixed
// arrays, a key twice, ill-formed UTF-8 and numbers beyond a double are not accepted.
class Object
{
public:
    // Parses one object (surrounding white space allowed); nothing, with the reason and its
    // column in error, when the text is not such an object.
    static std::optional<Object> Parse(std::string_view text, std::string* error = nullptr);

    const Value* Find(std::string_view key) const;
    // The number under key, or nothing when it is absent or not a number.
    std::optional<double> Number(std::string_view key) const;
    // The string under key, or nothing when it is absent or not a string.
    const std::string* String(std::string_view key) const;
    const std::vector<std::pair<std::string, Value>>& Fields() const { return m_Fields; }

private:
    std::vector<std::pair<std::string, Value>> m_Fields;
};
} // namespace flatjson
