#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One value of a flat JSON object: a number, a string or an array of strings (the shapes a
// trace record has). Numbers keep the text they were written with, so that a copy of them
// (CSV) loses no digits.
struct JsonValue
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
std::string JsonQuoted(std::string_view text);

// A JSON object whose values are numbers, strings or arrays of strings, keys in the order
// they were written. Nested objects, true/false/null and mixed arrays are not accepted.
class FlatJsonObject
{
public:
    // Parses one object (surrounding white space allowed); nothing, with the reason in error,
    // when the text is not such an object.
    static std::optional<FlatJsonObject> Parse(std::string_view text, std::string* error = nullptr);

    const JsonValue* Find(std::string_view key) const;
    // The number under key, or nothing when it is absent or not a number.
    std::optional<double> Number(std::string_view key) const;
    // The string under key, or nothing when it is absent or not a string.
    const std::string* String(std::string_view key) const;
    const std::vector<std::pair<std::string, JsonValue>>& Fields() const { return m_Fields; }

private:
    std::vector<std::pair<std::string, JsonValue>> m_Fields;
};
