/*
 * Parses a single JSON object whose values are strings, numbers or arrays of strings, and rejects
 * everything else, nested objects, true, false and null included. A cursor moves forward over the
 * text, and each reading step either consumes what it expects or records an error with its offset.
 * Members keep their order in the text, and numbers keep their spelling. The parse entry point
 * returns the object or the first error, and members are then found by a linear search.
 */
#include "FlatJson.h"

#include <algorithm>
#include <cstdint>

namespace relaytest
{
namespace
{
// Made for one parse: the position and the error are not reset, so a second text needs a new
// Reader.
class Reader
{
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    std::optional<JsonObject> Object()
    {
        JsonObject object;
        SkipBlanks();
        if (!Take('{'))
            return Fail("expected {");
        SkipBlanks();
        // The empty object is accepted here, before the loop. After a comma the loop insists on
        // another key, so a trailing comma is an error.
        if (Take('}'))
            return Finish(std::move(object));
        for (;;)
        {
            SkipBlanks();
            std::string key;
            if (!String(key))
                return std::nullopt;
            if (Member(object, key) != nullptr)
                return Fail("key " + key + " twice");
            SkipBlanks();
            if (!Take(':'))
                return Fail("expected :");
            SkipBlanks();
            JsonValue value;
            if (!Value(value))
                return std::nullopt;
            object.emplace_back(std::move(key), std::move(value));
            SkipBlanks();
            if (Take('}'))
                return Finish(std::move(object));
            if (!Take(','))
                return Fail("expected , or }");
        }
    }

    std::string m_error;

private:
    std::optional<JsonObject> Finish(JsonObject object)
    {
        SkipBlanks();
        if (m_pos != m_text.size())
            return Fail("text after the object");
        return object;
    }

    // Keeps the first error, because the innermost step fails first and knows the exact cause;
    // callers may call Fail again without hiding it. Functions returning bool use the comma form
    // "Fail(...), false".
    std::nullopt_t Fail(const std::string& what)
    {
        if (m_error.empty())
            m_error = what + " at offset " + std::to_string(m_pos);
        return std::nullopt;
    }

    bool AtEnd() const { return m_pos >= m_text.size(); }
    // The end reads as '\0', which matches no token, so callers need no bounds check. A real zero
    // byte looks the same, which is why String tests AtEnd first.
    char Peek() const { return AtEnd() ? '\0' : m_text[m_pos]; }
    bool Take(char c)
    {
        if (AtEnd() || m_text[m_pos] != c)
            return false;
        ++m_pos;
        return true;
    }
    void SkipBlanks()
    {
        while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r'))
            ++m_pos;
    }
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
    bool Digits()
    {
        const std::size_t start = m_pos;
        while (IsDigit(Peek()))
            ++m_pos;
        return m_pos > start;
    }

    // The first character picks the kind, and whatever is neither a quote nor a bracket is tried
    // as a number. The value must be fresh, since strings are appended to its text.
    bool Value(JsonValue& value)
    {
        if (Peek() == '"')
        {
            value.kind = JsonValue::Kind::String;
            return String(value.text);
        }
        if (Take('['))
        {
            value.kind = JsonValue::Kind::Array;
            SkipBlanks();
            if (Take(']'))
                return true;
            for (;;)
            {
                SkipBlanks();
                std::string item;
                if (Peek() != '"')
                    return Fail("an array holds strings only"), false;
                if (!String(item))
                    return false;
                value.items.push_back(std::move(item));
                SkipBlanks();
                if (Take(']'))
                    return true;
                if (!Take(','))
                    return Fail("expected , or ]"), false;
            }
        }
        value.kind = JsonValue::Kind::Number;
        return Number(value.text);
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool Number(std::string& text)
    {
        const std::size_t start = m_pos;
        Take('-');
        // A leading 0 must stand alone: 0.5 passes, 01 fails.
        if (Take('0'))
        {
            if (IsDigit(Peek()))
                return Fail("leading zero"), false;
        }
        else if (!IsDigit(Peek()) || !Digits())
            return Fail("expected a value"), false;
        if (Take('.') && !Digits())
            return Fail("expected digits after ."), false;
        if (Take('e') || Take('E'))
        {
            // At most one sign is taken, so 1e+-5 fails for lack of digits.
            if (!Take('+'))
                Take('-');
            if (!Digits())
                return Fail("expected an exponent"), false;
        }
        // Copied as written, without conversion, so 1.50 and large numbers lose nothing.
        text.assign(m_text.substr(start, m_pos - start));
        return true;
    }

    static int HexValue(char c)
    {
        if (IsDigit(c))
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // Reads exactly four hex digits: 00e9 gives 14 * 16 + 9 = 233. The end of the text yields '\0'
    // and so fails like a wrong digit.
    bool Hex4(std::uint32_t& code)
    {
        code = 0;
        for (int i = 0; i < 4; ++i)
        {
            const int digit = HexValue(Peek());
            if (digit < 0)
                return Fail("bad \\u escape"), false;
            code = code * 16 + static_cast<std::uint32_t>(digit);
            ++m_pos;
        }
        return true;
    }

    // Expects a code point up to 0x10FFFF that is not a surrogate; Escape ensures both. For
    // example, 0xE9 becomes 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
    static void PutUtf8(std::string& out, std::uint32_t code)
    {
        if (code < 0x80)
            out += static_cast<char>(code);
        else if (code < 0x800)
        {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
        else if (code < 0x10000)
        {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
        else
        {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // Called with the backslash already consumed.
    bool Escape(std::string& out)
    {
        const char c = Peek();
        ++m_pos;
        switch (c)
        {
        case '"':
        case '\\':
        case '/':
            out += c;
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            break;
        default:
            // Steps back so that the offset names the bad character, and so that the position does
            // not pass the end when the text stops after a backslash.
            --m_pos;
            return Fail("bad escape"), false;
        }
        std::uint32_t code = 0;
        if (!Hex4(code))
            return false;
        if (code >= 0xDC00 && code <= 0xDFFF)
            return Fail("lone low surrogate"), false;
        if (code >= 0xD800 && code <= 0xDBFF)
        {
            std::uint32_t low = 0;
            if (!Take('\\') || !Take('u') || !Hex4(low) || low < 0xDC00 || low > 0xDFFF)
                return Fail("high surrogate without its low half"), false;
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        PutUtf8(out, code);
        return true;
    }

    // Length of the valid UTF-8 sequence at the current position, 0 if there is none.
    std::size_t Utf8Length() const
    {
        const auto byte = [&](std::size_t i)
        { return static_cast<unsigned char>(m_text[m_pos + i]); };
        // Needs at least one byte left, which String has checked.
        const unsigned char lead = byte(0);
        std::size_t length = 0;
        // Limits for the second byte, narrowed below for some leads. C0 and C1 are not accepted as
        // leads because they could only start overlong forms.
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF)
        {
            length = 3;
            // E0 needs A0 or more, to bar overlong forms; ED stops at 9F, to bar the surrogates
            // D800 to DFFF.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        }
        else if (lead >= 0xF0 && lead <= 0xF4)
        {
            length = 4;
            // F0 needs 90 or more, again against overlong forms; F4 stops at 8F, which caps the
            // code point at 0x10FFFF.
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        // The length test comes before byte(1), which could otherwise read past the end of the
        // text.
        if (length == 0 || m_pos + length > m_text.size() || byte(1) < low || byte(1) > high)
            return 0;
        for (std::size_t i = 2; i < length; ++i)
            if (byte(i) < 0x80 || byte(i) > 0xBF)
                return 0;
        return length;
    }

    // Appends to out without clearing it, so callers pass an empty string. On failure out may hold
    // the part read so far.
    bool String(std::string& out)
    {
        if (!Take('"'))
            return Fail("expected a string"), false;
        for (;;)
        {
            if (AtEnd())
                return Fail("unterminated string"), false;
            // Unsigned, because with a signed char the bytes from 0x80 up would be negative and
            // count as control characters.
            const auto c = static_cast<unsigned char>(Peek());
            if (c == '"')
            {
                ++m_pos;
                return true;
            }
            if (c < 0x20)
                return Fail("control character in a string"), false;
            if (c == '\\')
            {
                ++m_pos;
                if (!Escape(out))
                    return false;
                continue;
            }
            if (c < 0x80)
            {
                out += static_cast<char>(c);
                ++m_pos;
                continue;
            }
            const std::size_t length = Utf8Length();
            if (length == 0)
                return Fail("not UTF-8"), false;
            out.append(m_text.substr(m_pos, length));
            m_pos += length;
        }
    }

    // A view, not a copy: the caller's text must outlive the Reader.
    std::string_view m_text;
    std::size_t m_pos = 0;
};
} // namespace

// pError may be null and is written on failure alone; after a success it keeps its old content.
std::optional<JsonObject> ParseFlatJsonObject(std::string_view text, std::string* pError)
{
    Reader reader(text);
    auto object = reader.Object();
    if (!object && pError != nullptr)
        *pError = reader.m_error;
    return object;
}

// Returns null for a missing key. The pointer leads into the object, so it is good only while the
// object lives and its members are not moved.
const JsonValue* Member(const JsonObject& object, std::string_view key)
{
    const auto it = std::find_if(object.begin(), object.end(),
                                 [&](const auto& member) { return member.first == key; });
    return it == object.end() ? nullptr : &it->second;
}
} // namespace relaytest
