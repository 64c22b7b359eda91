#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A strict reader of the flat JSON objects that make up JSON Lines files such as
// the relay's flow trace.
namespace relaytest
{
// A value of a flat object: a number (kept as its text), a string (unescaped), or an
// array of strings.
struct JsonValue
{
    enum class Kind
    {
        Number,
        String,
        Array
    };
    Kind kind = Kind::Number;
    std::string text;
    std::vector<std::string> items;
};
// The members in the order they appear.
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

// Reads text as exactly one JSON object (RFC 8259 grammar, UTF-8 text) whose values
// are numbers, strings or arrays of strings, with no key twice. Anything else, a
// nested object, true/false/null or trailing text included, gives nothing, with the
// reason and its offset in *pError.
std::optional<JsonObject> ParseFlatJsonObject(std::string_view text, std::string* pError = nullptr);

// The member named key; null when there is none.
const JsonValue* Member(const JsonObject& object, std::string_view key);
} // namespace relaytest
