/*
 * Turns a text holding one flat JSON object into an ordered list of key and value pairs, and
 * writes text back out as a JSON string. Object::Parse drives a Reader whose methods share one
 * position that moves forward over the text; they return false on failure, and the first failure's
 * message is what the caller gets. A field is added only after its key and value have both been
 * read, and later lookups scan that list. Quoted stands apart and uses no Reader.
 */
#include "tools/flatjson/FlatJson.h"

#include "base/Utf8.h"

#include <cstdio>

#include <charconv>
#include <cstdint>

namespace flatjson
{
namespace
{
// The surrogate ranges are half open: 0xD800 up to 0xDC00 is a high half, 0xDC00 up to 0xE000 a
// low half.
constexpr std::uint32_t kHighSurrogateFirst = 0xD800;
constexpr std::uint32_t kLowSurrogateFirst = 0xDC00;
constexpr std::uint32_t kSurrogateEnd = 0xE000;
constexpr std::uint32_t kSupplementaryBase = 0x10000;
constexpr int kSurrogateShift = 10;
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kAsciiEnd = 0x80;

bool IsSpace(char c)
{
    // These four are all the white space JSON has; std::isspace would also take \v and \f and
    // depends on the locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Expects a code point that is not a surrogate, which ReadEscapedCodePoint has ruled out. 0xE9
// takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9. Zero becomes a NUL byte inside
// the string.
void AppendUtf8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80)
        out += static_cast<char>(cp);
    else if (cp < 0x800)
    {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    else if (cp < kSupplementaryBase)
    {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A recursive-descent reader over one line; every method leaves the position after what it read.
class Reader
{
public:
    // The text is only viewed, so it must outlive the reader; what ends up in a Value is copied.
    explicit Reader(std::string_view text) : m_Text(text) {}

    const std::string& Error() const { return m_Error; }
    std::size_t Position() const { return m_Pos; }

    void SkipSpace()
    {
        while (m_Pos < m_Text.size() && IsSpace(m_Text[m_Pos]))
            ++m_Pos;
    }
    bool AtEnd() const { return m_Pos >= m_Text.size(); }
    // White space stays skipped even when c is not there, so callers can try one character after
    // another.
    bool Take(char c)
    {
        SkipSpace();
        if (m_Pos < m_Text.size() && m_Text[m_Pos] == c)
        {
            ++m_Pos;
            return true;
        }
        return false;
    }
    // The '\0' at the end of the text starts no kind of value, so ReadValue ends in its own error
    // without a separate check.
    char Peek()
    {
        SkipSpace();
        return AtEnd() ? '\0' : m_Text[m_Pos];
    }
    bool Fail(std::string message)
    {
        // The first message is kept, as it is the one nearest the cause. The column counts bytes,
        // from 1.
        if (m_Error.empty())
            m_Error = std::move(message) + " at column " + std::to_string(m_Pos + 1);
        return false;
    }

    bool ReadString(std::string& out)
    {
        if (!Take('"'))
            return Fail("expected a string");
        out.clear();
        while (m_Pos < m_Text.size())
        {
            const char c = m_Text[m_Pos];
            // The cast matters where char is signed: bytes from 0x80 up would be negative and fail
            // this test. A sequence is checked and copied whole.
            if (static_cast<unsigned char>(c) >= kAsciiEnd)
            {
                const std::size_t length = Utf8SequenceLength(m_Text.substr(m_Pos));
                if (length == 0)
                    return Fail("not UTF-8");
                out.append(m_Text.substr(m_Pos, length));
                m_Pos += length;
                continue;
            }
            ++m_Pos;
            if (c == '"')
                return true;
            if (static_cast<unsigned char>(c) < kFirstPrintable)
                return Fail("control character in a string");
            if (c != '\\')
            {
                out += c;
                continue;
            }
            // A backslash as the last byte leaves the loop, not the switch, and so ends as an
            // unterminated string.
            if (m_Pos >= m_Text.size())
                break;
            const char e = m_Text[m_Pos++];
            switch (e)
            {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
                if (!ReadEscapedCodePoint(out))
                    return false;
                break;
            default:
                return Fail("unknown escape");
            }
        }
        return Fail("unterminated string");
    }

    // Walks the JSON grammar by hand before converting, because std::from_chars alone would also
    // accept forms such as "01", "1." and ".5".
    bool ReadNumber(Value& value)
    {
        SkipSpace();
        const std::size_t start = m_Pos;
        auto digits = [this]
        {
            const std::size_t from = m_Pos;
            while (m_Pos < m_Text.size() && IsDigit(m_Text[m_Pos]))
                ++m_Pos;
            return m_Pos - from;
        };
        if (m_Pos < m_Text.size() && m_Text[m_Pos] == '-')
            ++m_Pos;
        const std::size_t intStart = m_Pos;
        const std::size_t intDigits = digits();
        // The sign is not counted, so "0" and "-0" pass while "01" and "-01" have two digits with
        // a leading zero and fail.
        if (intDigits == 0 || (intDigits > 1 && m_Text[intStart] == '0'))
            return Fail("bad number");
        if (m_Pos < m_Text.size() && m_Text[m_Pos] == '.')
        {
            ++m_Pos;
            if (digits() == 0)
                return Fail("bad number");
        }
        if (m_Pos < m_Text.size() && (m_Text[m_Pos] == 'e' || m_Text[m_Pos] == 'E'))
        {
            ++m_Pos;
            if (m_Pos < m_Text.size() && (m_Text[m_Pos] == '+' || m_Text[m_Pos] == '-'))
                ++m_Pos;
            if (digits() == 0)
                return Fail("bad number");
        }
        const char* first = m_Text.data() + start;
        const char* last = m_Text.data() + m_Pos;
        // "1e999" passes the grammar but fits no double, so it is refused here.
        const auto [end, ec] = std::from_chars(first, last, value.number);
        if (ec != std::errc() || end != last)
            return Fail("number out of range");
        value.kind = Value::Kind::Number;
        value.text.assign(first, last);
        return true;
    }

    bool ReadValue(Value& value)
    {
        const char c = Peek();
        if (c == '"')
        {
            value.kind = Value::Kind::String;
            return ReadString(value.text);
        }
        if (c == '[')
        {
            Take('[');
            value.kind = Value::Kind::StringArray;
            // The empty array is settled first, since the loop demands a string each time round;
            // that also refuses a comma before the closing bracket.
            if (Take(']'))
                return true;
            do
            {
                if (!ReadString(value.items.emplace_back()))
                    return false;
            } while (Take(','));
            return Take(']') || Fail("expected , or ] in an array");
        }
        if (c == '-' || IsDigit(c))
            return ReadNumber(value);
        return Fail("expected a number, a string or an array of strings");
    }

private:
    bool ReadHex4(std::uint32_t& unit)
    {
        unit = 0;
        // The position never passes the end here, so the unsigned subtraction cannot wrap.
        if (m_Text.size() - m_Pos < 4)
            return Fail("short \\u escape");
        for (int i = 0; i < 4; ++i)
        {
            const char h = m_Text[m_Pos++];
            unit <<= 4;
            if (IsDigit(h))
                unit |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f')
                unit |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                unit |= static_cast<std::uint32_t>(h - 'A' + 10);
            else
                return Fail("bad \\u escape");
        }
        return true;
    }

    // After "\u": one code point, or a surrogate pair written as two escapes.
    bool ReadEscapedCodePoint(std::string& out)
    {
        std::uint32_t unit = 0;
        if (!ReadHex4(unit))
            return false;
        if (unit >= kLowSurrogateFirst && unit < kSurrogateEnd)
            return Fail("lone low surrogate");
        if (unit >= kHighSurrogateFirst && unit < kLowSurrogateFirst)
        {
            std::uint32_t low = 0;
            // substr stops at the end of the text, so a cut-off escape compares unequal.
            if (m_Text.substr(m_Pos, 2) != "\\u")
                return Fail("high surrogate without its low half");
            m_Pos += 2;
            if (!ReadHex4(low))
                return false;
            if (low < kLowSurrogateFirst || low >= kSurrogateEnd)
                return Fail("high surrogate without its low half");
            unit = kSupplementaryBase + ((unit - kHighSurrogateFirst) << kSurrogateShift) +
                   (low - kLowSurrogateFirst);
        }
        AppendUtf8(out, unit);
        return true;
    }

    std::string_view m_Text;
    std::size_t m_Pos = 0;
    std::string m_Error;
};
} // namespace

std::optional<Object> Object::Parse(std::string_view text, std::string* error)
{
    Reader reader(text);
    Object object;
    // The lambda gives every failure one way out, so error is filled in a single place below.
    const bool bParsed = [&]
    {
        if (!reader.Take('{'))
            return reader.Fail("expected {");
        if (reader.Take('}'))
            return true;
        do
        {
            std::string key;
            if (!reader.ReadString(key))
                return false;
            if (object.Find(key))
                return reader.Fail("duplicate key");
            if (!reader.Take(':'))
                return reader.Fail("expected :");
            Value value;
            if (!reader.ReadValue(value))
                return false;
            object.m_Fields.emplace_back(std::move(key), std::move(value));
        } while (reader.Take(','));
        return reader.Take('}') || reader.Fail("expected , or }");
    }();
    reader.SkipSpace();
    if (bParsed && !reader.AtEnd())
        reader.Fail("text after the object");
    // Fail does not change bParsed, so the end is tested again to refuse trailing text. On success
    // error is left untouched.
    if (!bParsed || !reader.AtEnd())
    {
        if (error)
            *error = reader.Error();
        return std::nullopt;
    }
    return object;
}

// The pointer leads into m_Fields and is good only while this object lives and is not changed.
const Value* Object::Find(std::string_view key) const
{
    for (const auto& [name, value] : m_Fields)
        if (name == key)
            return &value;
    return nullptr;
}

std::optional<double> Object::Number(std::string_view key) const
{
    const Value* v = Find(key);
    if (!v || v->kind != Value::Kind::Number)
        return std::nullopt;
    return v->number;
}

const std::string* Object::String(std::string_view key) const
{
    const Value* v = Find(key);
    // The kind has to be checked because a number fills text too, with its digits as written.
    if (!v || v->kind != Value::Kind::String)
        return nullptr;
    return &v->text;
}

std::string Quoted(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text)
    {
        // Bytes from 0x80 up pass through unchanged and unchecked, so the result is UTF-8 only if
        // text was.
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += c;
        }
        else if (static_cast<unsigned char>(c) < kFirstPrintable)
        {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        }
        else
            out += c;
    }
    return out + "\"";
}
} // namespace flatjson
