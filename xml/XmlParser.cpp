/*
 * Parses a byte buffer into a tree of XML nodes and reports the first error with a line and column
 * counted from 1. Parse skips a byte order mark and starts Run, which chooses a code page and then
 * calls ReadTag for one tag after another. ReadTag hands over to ReadClosingTag, ReadDoctype or
 * ReadNode, which share the read position and the stack of open elements. A new node goes under
 * the innermost open element, or under the root when none is open. The caller's document is
 * replaced only after the whole input has been accepted.
 */
#include "xml/XmlParser.h"

#include "base/CVelPtr.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{
// The values index g_apszMessages, so both lists must keep the same order and length:
// ErrEqExpected is 12 and picks "'=' is expected".
enum ParseError : int
{
    ErrNone = 0,
    ErrLtExpected,
    ErrMissedName,
    ErrNameExpected,
    ErrCloseGtExpected,
    ErrNotOpened,
    ErrCloseMismatch,
    ErrBadNameChar,
    ErrDoctypeExpected,
    ErrDoctypeNameExpected,
    ErrDoctypeGtExpected,
    ErrAttrNameExpected,
    ErrEqExpected,
    ErrQuoteExpected,
    ErrQuoteNotFound,
    ErrValueEndExpected,
    ErrTagGtExpected,
    ErrNoMemory,
    ErrNotClosed,
    ErrEmpty,
    ErrQuestionExpected,
    ErrDeclGtExpected,
    ErrQuestionUnexpected,
};

constexpr const char* g_apszMessages[] = {
    "",
    "'<' is expected",
    "missed element name after '<'",
    "element name is expected after '<'",
    "expected '>' in closing element name",
    "element is not opened",
    "element name to be closed mismatch",
    "unexpected character in element name",
    "\"DOCTYPE\" is expected",
    "name of \"DOCTYPE\" is expected",
    "'>' is expected",
    "attribute name is expected",
    "'=' is expected",
    "'\"' or '\\'' is expected",
    "'\"' or '\\'' not found",
    "space or newline or '/' or '>' is expected",
    "'>' is expected",
    "there is not enough free memory",
    "not all elements are closed",
    "document is empty: '<' is expected",
    "'?' is expected",
    "'>' is expected",
    "'?' is unexpected",
};

constexpr int CodePageUtf8 = 65001;
constexpr int CodePage1251 = 1251;
constexpr std::size_t DecodeStackBytes = 16384;

bool IsLineBreak(unsigned char c)
{
    return c == '\r' || c == '\n';
}
bool IsBlank(unsigned char c)
{
    // A zero byte counts as blank. At returns 0 past the end, so the end of input also passes for
    // white space in IsValueEnd.
    return c == 0 || c == '\t' || c == ' ';
}
bool IsWhite(unsigned char c)
{
    return IsBlank(c) || IsLineBreak(c);
}
bool IsNameStart(unsigned char c)
{
    // Tests single bytes without regard to the code page. A digit or ':' may follow but not start
    // a name, so "a1" is a name and "1a" is not.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' || c == 0xA8 ||
           c == 0xB8 || c >= 0xC0;
}
bool IsNameByte(unsigned char c)
{
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == ':';
}
bool IsValueEnd(unsigned char c)
{
    // The '?' lets a declaration end right after a value, as in version="1.0"?>.
    return IsWhite(c) || c == '/' || c == '>' || c == '?';
}

std::size_t BomLength(const unsigned char* p, std::size_t n)
{
    // The length is tested before any byte is read, so a null pointer with length 0 is fine.
    if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF)
        return 3;
    if (n >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF)))
        return 2;
    return 0;
}

// The code page named by "encoding=" on the first line: UTF-8 unless a name
// without "utf" (or no name at all) follows it.
int ChooseCodePage(const unsigned char* p, std::size_t n)
{
    std::size_t nFirstLine = 0;
    while (nFirstLine < n && !IsLineBreak(p[nFirstLine]))
        ++nFirstLine;
    // A first line longer than a string can hold is cut rather than refused.
    nFirstLine = std::min<std::size_t>(nFirstLine, CVelStringRec::MaxLength);
    const CVelString sLine = CVelString::WrapBuffer(p, static_cast<std::int64_t>(nFirstLine));
    const std::int32_t nAt = sLine.FindNoCase("encoding=", 9);
    // A hit at position 0 is treated like no hit, because something must stand before the word.
    if (nAt <= 0)
        return CodePageUtf8;
    CVelString sRest = sLine.Mid(nAt + 9);
    const CVelString sName = CVelString::GetToken(sRest, " '\"");
    return sName.FindNoCase("utf", 3) >= 0 ? CodePageUtf8 : CodePage1251;
}

// Advances pOut past what it writes. The three-byte form is the longest, so uCode must stay below
// 0x10000, which ReadNumericReference sees to. In UTF-8, 0xE9 becomes C3 A9 and 0x20AC becomes E2
// 82 AC; in code page 1251 a value of 256 or more becomes '?'.
void PutCodeValue(char*& pOut, std::uint32_t uCode, int nCodePage)
{
    if (nCodePage == CodePage1251)
        *pOut++ = static_cast<char>(uCode < 256 ? uCode : '?');
    else if (uCode < 0x80)
        *pOut++ = static_cast<char>(uCode);
    else if (uCode < 0x800)
    {
        *pOut++ = static_cast<char>(0xC0 | (uCode >> 6));
        *pOut++ = static_cast<char>(0x80 | (uCode & 0x3F));
    }
    else
    {
        *pOut++ = static_cast<char>(0xE0 | (uCode >> 12));
        *pOut++ = static_cast<char>(0x80 | ((uCode >> 6) & 0x3F));
        *pOut++ = static_cast<char>(0x80 | (uCode & 0x3F));
    }
}

int HexDigit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A numeric reference "&#...;" at p (p[0] is '&', p[1] is '#'): its length and
// code value, or 0 when the bytes are not one.
std::size_t ReadNumericReference(const unsigned char* p, std::size_t n, std::uint32_t& uCode)
{
    uCode = 0;
    std::size_t i = 2;
    if (i < n && p[i] == 'x')
    {
        // Starting at index 3 and stopping before 7 allows four hex digits, so the value cannot
        // pass 0xFFFF. For "&#x41;" the loop stops at index 5 with 65, and the length returned is
        // 6.
        for (++i; i < n && i < 7 && HexDigit(p[i]) >= 0; ++i)
            uCode = uCode * 16 + static_cast<std::uint32_t>(HexDigit(p[i]));
        return i > 3 && i < n && p[i] == ';' ? i + 1 : 0;
    }
    for (; i < n && i < 7 && p[i] >= '0' && p[i] <= '9'; ++i)
        uCode = uCode * 10 + static_cast<std::uint32_t>(p[i] - '0');
    // Five decimal digits can reach 99999, so the mask keeps the low 16 bits: 65601 becomes 65. A
    // sixth digit stands where ';' must be, and the bytes are then refused as a reference.
    uCode &= 0xFFFF;
    return i > 2 && i < n && p[i] == ';' ? i + 1 : 0;
}

// Length of the named entity at p (p[0] is '&') and the byte it stands for.
std::size_t ReadEntity(const unsigned char* p, std::size_t n, char& cOut)
{
    struct Entity
    {
        const char* pszText;
        char c;
    };
    static constexpr Entity aEntities[] = {
        {"&lt;", '<'}, {"&quot;", '"'}, {"&amp;", '&'}, {"&gt;", '>'}};
    for (const Entity& e : aEntities)
    {
        const std::size_t nLen = std::strlen(e.pszText);
        // The length test keeps the comparison inside the input. "&apos;" is not in the table and
        // stays as written.
        if (nLen <= n && std::memcmp(p, e.pszText, nLen) == 0)
        {
            cOut = e.c;
            return nLen;
        }
    }
    return 0;
}

// Writes the decoded bytes to pStart and returns their count. Never more than
// n: every form is longer than what it gives.
std::size_t DecodeInto(char* const pStart, const unsigned char* p, std::size_t n, int nCodePage)
{
    char* pOut = pStart;
    // One pass over the input, and output is not looked at again: "&amp;lt;" gives "&lt;", not
    // "<". An '&' that starts no known form is copied as it is.
    for (std::size_t i = 0; i < n;)
    {
        if (p[i] != '&')
        {
            *pOut++ = static_cast<char>(p[i++]);
            continue;
        }
        char c = 0;
        std::uint32_t uCode = 0;
        if (std::size_t nLen = ReadEntity(p + i, n - i, c))
        {
            *pOut++ = c;
            i += nLen;
        }
        else if (i + 1 < n && p[i + 1] == '#' &&
                 (nLen = ReadNumericReference(p + i, n - i, uCode)) != 0)
        {
            PutCodeValue(pOut, uCode, nCodePage);
            i += nLen;
        }
        else
            *pOut++ = static_cast<char>(p[i++]);
    }
    return static_cast<std::size_t>(pOut - pStart);
}

// The bytes between the quotes with entities and numeric references replaced.
CVelString DecodeValue(const unsigned char* p, std::size_t n, int nCodePage)
{
    // A value without '&' needs no decoding and skips the buffer.
    if (std::memchr(p, '&', n) == nullptr)
        return CVelString(p, static_cast<std::int64_t>(n));
    if (n > DecodeStackBytes)
    {
        // DecodeInto writes at most n bytes, so a buffer as large as the input is enough.
        CVelPtr_<char, 1> heap(n);
        const std::size_t nOut = DecodeInto(heap.Get(), p, n, nCodePage);
        return CVelString(heap.Get(), static_cast<std::int64_t>(nOut));
    }
    char abStack[DecodeStackBytes];
    const std::size_t nOut = DecodeInto(abStack, p, n, nCodePage);
    return CVelString(abStack, static_cast<std::int64_t>(nOut));
}

// Holds the state of a single parse. After Run returns true, the root and DOCTYPE name are the
// result; after false, the error fields are. Run starts from the initial member values, so each
// parse needs a new object.
class XmlParser
{
public:
    XmlParser(const unsigned char* pText, std::size_t nText) : m_p(pText), m_n(nText) {}

    // The new document's root and DOCTYPE name on success.
    bool Run(const CVelString& sDocTypeName);

    CVelString m_sDocTypeName;
    CVelXmlNode m_Root;
    int m_nError = ErrNone;
    std::int32_t m_nLine = 0;
    std::int32_t m_nColumn = 0;

private:
    // A line number and the offset where that line starts, both counted from 0. It is saved before
    // white space is skipped, so an error can still point at an earlier line.
    struct Place
    {
        std::size_t nLine;
        std::size_t nLineStart;
    };

    // Gives 0 past the end, so a test for an expected character fails there without a separate
    // bounds check.
    unsigned char At(std::size_t i) const { return i < m_n ? m_p[i] : 0; }
    Place Here() const { return {m_nCurLine, m_nLineStart}; }
    // Passes one line break at m_nPos (CR LF counts as one).
    void PassBreak()
    {
        // With CR LF at offset 5, the position and the line start both become 7 and the line
        // number rises by one.
        const bool bCrLf = m_p[m_nPos] == '\r' && At(m_nPos + 1) == '\n';
        m_nPos += bCrLf ? 2 : 1;
        ++m_nCurLine;
        m_nLineStart = m_nPos;
    }
    void SkipWhite()
    {
        while (m_nPos < m_n && IsWhite(m_p[m_nPos]))
        {
            if (IsLineBreak(m_p[m_nPos]))
                PassBreak();
            else
                ++m_nPos;
        }
    }
    std::size_t ReadName()
    {
        const std::size_t nStart = m_nPos;
        while (m_nPos < m_n && IsNameByte(m_p[m_nPos]))
            ++m_nPos;
        return nStart;
    }
    CVelString Text(std::size_t nStart, std::size_t nEnd) const
    {
        return CVelString(m_p + nStart, static_cast<std::int64_t>(nEnd - nStart));
    }
    bool Fail(int nError, std::size_t nAt, Place place);
    bool Fail(int nError, std::size_t nAt) { return Fail(nError, nAt, Here()); }
    std::int32_t Column(std::size_t nAt, Place place) const;
    bool Push(CVelXmlNodeImpl* pNode);
    CVelXmlNodeImpl* Parent() const { return m_nDepth ? m_Stack[m_nDepth - 1] : m_Root.Get(); }

    bool ReadTag();
    bool ReadClosingTag(std::size_t nNameStart, std::size_t nNameEnd, Place namePlace);
    bool ReadDoctype(std::size_t nNameStart, std::size_t nNameEnd, Place namePlace);
    bool ReadNode(bool bDeclaration, std::size_t nNameStart, std::size_t nNameEnd);
    bool ReadAttributes(CVelXmlNodeImpl* pNode);

    const unsigned char* m_p;
    std::size_t m_n;
    std::size_t m_nPos = 0;
    std::size_t m_nCurLine = 0;
    std::size_t m_nLineStart = 0;
    int m_nCodePage = CodePageUtf8;
    // Cleared as soon as one tag name has been read.
    bool m_bEmpty = true;
    // Open elements; the root holds them all, so plain pointers suffice.
    CVelPtr_<CVelXmlNodeImpl*, -1> m_Stack;
    std::size_t m_nDepth = 0;
};

// Expects nAt at or after the start of the line in place; an earlier offset would wrap the
// unsigned difference. For a line starting at byte 5, an error at byte 7 is column 3 if the two
// bytes between are ASCII. In UTF-8 text characters are counted, not bytes.
std::int32_t XmlParser::Column(std::size_t nAt, Place place) const
{
    const std::size_t nBytes = nAt - place.nLineStart;
    std::size_t nColumn = nBytes;
    if (m_nCodePage == CodePageUtf8 && nBytes <= CVelStringRec::MaxLength)
    {
        try
        {
            nColumn = static_cast<std::size_t>(
                CVelString::WrapBuffer(m_p + place.nLineStart, static_cast<std::int64_t>(nBytes))
                    .Utf8Length());
        }
        catch (const std::bad_alloc&)
        {
            // Without a string record the byte column is the best answer.
        }
    }
    return static_cast<std::int32_t>(std::min<std::size_t>(nColumn + 1, INT32_MAX));
}

// Returns false in all cases, so a caller can record the error and leave in one statement. Line
// and column are stored counting from 1.
bool XmlParser::Fail(int nError, std::size_t nAt, Place place)
{
    m_nError = nError;
    m_nLine = static_cast<std::int32_t>(std::min<std::size_t>(place.nLine + 1, INT32_MAX));
    m_nColumn = Column(std::min(nAt, m_n), place);
    return false;
}

bool XmlParser::Push(CVelXmlNodeImpl* pNode)
{
    if (m_nDepth == m_Stack.Count())
    {
        // The capacity goes 0, 1, 2, 4, 8; the m_nDepth + 1 part matters for the first step, where
        // doubling 0 would give nothing. If the new block cannot be had, the stack stays as it
        // was.
        const std::size_t nNew = std::max(m_nDepth + 1, 2 * m_Stack.Count());
        CVelPtr_<CVelXmlNodeImpl*, -1> grown(nNew);
        if (!grown)
            return false;
        std::copy_n(m_Stack.Get(), m_nDepth, grown.Get());
        m_Stack.Swap(grown);
    }
    m_Stack[m_nDepth++] = pNode;
    return true;
}

bool XmlParser::Run(const CVelString& sDocTypeName)
{
    m_nCodePage = ChooseCodePage(m_p, m_n);
    // The caller's name remains in place when the text has no DOCTYPE.
    m_sDocTypeName = sDocTypeName;
    m_Root = CVelXmlNode::Create(CVelXmlNodeImpl::TypeRoot, CVelString());
    if (!m_Root)
        return Fail(ErrNoMemory, 0);
    while (m_nPos < m_n)
    {
        // Up to the next '<', or to the end, only white space is accepted. Character data is
        // refused: "<a>text</a>" fails at the 't' with ErrLtExpected.
        const void* pLt = std::memchr(m_p + m_nPos, '<', m_n - m_nPos);
        const std::size_t nLt =
            pLt ? static_cast<std::size_t>(static_cast<const unsigned char*>(pLt) - m_p) : m_n;
        while (m_nPos < nLt)
        {
            if (IsLineBreak(m_p[m_nPos]))
                PassBreak();
            else if (IsBlank(m_p[m_nPos]))
                ++m_nPos;
            else
                return Fail(ErrLtExpected, m_nPos);
        }
        if (m_nPos >= m_n)
            break;
        if (!ReadTag())
            return false;
    }
    // The place is given explicitly because skipped line breaks may have moved m_nLineStart beyond
    // offset 0.
    if (m_bEmpty)
        return Fail(ErrEmpty, 0, Place{0, 0});
    // Each element pushed and not yet popped by its closing tag counts in m_nDepth.
    if (m_nDepth != 0)
        return Fail(ErrNotClosed, m_n);
    return true;
}

// One tag, from its '<' at m_nPos to behind its '>'.
bool XmlParser::ReadTag()
{
    const Place ltPlace = Here();
    const std::size_t nAfterLt = ++m_nPos;
    // White space may stand between '<' and the marker or name, so "< a>" is read. None may follow
    // the marker: "</ a>" fails with ErrNameExpected.
    SkipWhite();
    // The error is placed just behind the '<', on its own line, even if line breaks were skipped
    // since.
    if (m_nPos >= m_n)
        return Fail(ErrMissedName, nAfterLt, ltPlace);
    const unsigned char cMarker = m_p[m_nPos];
    if (cMarker == '/' || cMarker == '?' || cMarker == '!')
        ++m_nPos;
    if (!IsNameStart(At(m_nPos)))
        return Fail(ErrNameExpected, m_nPos);
    const Place namePlace = Here();
    const std::size_t nNameStart = ReadName();
    const std::size_t nNameEnd = m_nPos;
    m_bEmpty = false;
    SkipWhite();
    if (cMarker == '/')
        return ReadClosingTag(nNameStart, nNameEnd, namePlace);
    // No white space followed the name, so the next byte must be one that can end it. "<a.b>"
    // fails here at the '.', and "<a?>" fails because '?' fits a declaration only.
    if (m_nPos == nNameEnd)
    {
        const unsigned char c = At(m_nPos);
        if (c != '/' && c != '>' && !(c == '?' && cMarker == '?'))
            return Fail(ErrBadNameChar, m_nPos);
    }
    // A comment such as "<!-- x -->" also comes this way, since '-' can start a name; it is
    // refused with ErrDoctypeExpected.
    if (cMarker == '!')
        return ReadDoctype(nNameStart, nNameEnd, namePlace);
    return ReadNode(cMarker == '?', nNameStart, nNameEnd);
}

bool XmlParser::ReadClosingTag(std::size_t nNameStart, std::size_t nNameEnd, Place namePlace)
{
    if (At(m_nPos) != '>')
        return Fail(ErrCloseGtExpected, m_nPos);
    // The stack must be tested before it is popped below.
    if (m_nDepth == 0)
        return Fail(ErrNotOpened, nNameStart, namePlace);
    // The reference stays good after the pop, because the tree still holds the node. Names are
    // compared byte by byte, so "<a></A>" is a mismatch, and lengths are compared first to keep
    // memcmp within both names.
    const CVelString& sOpen = m_Stack[--m_nDepth]->Name();
    if (static_cast<std::size_t>(sOpen.Length()) != nNameEnd - nNameStart ||
        std::memcmp(sOpen.CStr(), m_p + nNameStart, nNameEnd - nNameStart) != 0)
        return Fail(ErrCloseMismatch, nNameStart, namePlace);
    ++m_nPos;
    return true;
}

bool XmlParser::ReadDoctype(std::size_t nNameStart, std::size_t nNameEnd, Place namePlace)
{
    static constexpr char szDoctype[] = "DOCTYPE";
    const std::size_t nLen = sizeof szDoctype - 1;
    // The keyword must be in capitals.
    if (nNameEnd - nNameStart != nLen || std::memcmp(m_p + nNameStart, szDoctype, nLen) != 0)
        return Fail(ErrDoctypeExpected, nNameStart, namePlace);
    if (!IsNameStart(At(m_nPos)))
        return Fail(ErrDoctypeNameExpected, m_nPos);
    const std::size_t nStart = ReadName();
    const std::size_t nStop = m_nPos;
    SkipWhite();
    // The name must be the last thing in the tag, so one that goes on with SYSTEM or PUBLIC fails
    // here. If several DOCTYPE tags are accepted, the last name counts.
    if (At(m_nPos) != '>')
        return Fail(ErrDoctypeGtExpected, m_nPos);
    m_sDocTypeName = Text(nStart, nStop);
    ++m_nPos;
    return true;
}

bool XmlParser::ReadNode(bool bDeclaration, std::size_t nNameStart, std::size_t nNameEnd)
{
    // Until AddChild succeeds the handle is the sole holder, so each early return below also frees
    // the node and its attributes.
    CVelXmlNode node = CVelXmlNode::Create(bDeclaration ? CVelXmlNodeImpl::TypeDeclaration
                                                        : CVelXmlNodeImpl::TypeElement,
                                           Text(nNameStart, nNameEnd));
    if (!node)
        return Fail(ErrNoMemory, m_nPos);
    if (!ReadAttributes(node.Get()))
        return false;
    // A declaration has no closing tag and so never becomes an open element.
    bool bEmptyElement = bDeclaration;
    if (bDeclaration)
    {
        if (At(m_nPos) != '?')
            return Fail(ErrQuestionExpected, m_nPos);
        ++m_nPos;
        SkipWhite();
        if (At(m_nPos) != '>')
            return Fail(ErrDeclGtExpected, m_nPos);
    }
    else
    {
        if (At(m_nPos) == '?')
            return Fail(ErrQuestionUnexpected, m_nPos);
        if (At(m_nPos) == '/')
        {
            bEmptyElement = true;
            ++m_nPos;
            SkipWhite();
        }
        // At the end of input At gives 0, so an unfinished tag such as "<a b='1'" is reported
        // here.
        if (At(m_nPos) != '>')
            return Fail(ErrTagGtExpected, m_nPos);
    }
    ++m_nPos;
    // A node just created is neither null nor already placed, so a refusal can come only from the
    // name index. This must precede Push: the stack keeps a plain pointer, and the tree has to
    // hold the node once the handle is gone.
    if (!Parent()->AddChild(node.Get()))
        return Fail(ErrNoMemory, m_nPos);
    if (!bEmptyElement && !Push(node.Get()))
        return Fail(ErrNoMemory, m_nPos);
    return true;
}

// Stops in front of '/', '>' or '?' without passing it, or at the end of input, and leaves
// ReadNode to judge what it finds there.
bool XmlParser::ReadAttributes(CVelXmlNodeImpl* pNode)
{
    for (;;)
    {
        SkipWhite();
        if (m_nPos >= m_n)
            return true;
        const unsigned char c = m_p[m_nPos];
        if (c == '/' || c == '>' || c == '?')
            return true;
        if (!IsNameStart(c))
            return Fail(ErrAttrNameExpected, m_nPos);
        const std::size_t nNameStart = ReadName();
        const std::size_t nNameEnd = m_nPos;
        // No white space is allowed on either side of '='.
        if (At(m_nPos) != '=')
            return Fail(ErrEqExpected, m_nPos);
        ++m_nPos;
        const unsigned char cQuote = At(m_nPos);
        if (cQuote != '"' && cQuote != '\'')
            return Fail(ErrQuoteExpected, m_nPos);
        const std::size_t nValueStart = ++m_nPos;
        // The value runs to the same kind of quote that opened it, so the other kind, '<', '>' and
        // line breaks may stand inside. Breaks go through PassBreak to keep later error positions
        // right.
        while (m_nPos < m_n && m_p[m_nPos] != cQuote)
        {
            if (IsLineBreak(m_p[m_nPos]))
                PassBreak();
            else
                ++m_nPos;
        }
        if (m_nPos >= m_n)
            return Fail(ErrQuoteNotFound, m_n);
        const std::size_t nValueEnd = m_nPos++;
        // Two attributes need white space between them: a="1"b="2" fails at the b.
        if (!IsValueEnd(At(m_nPos)))
            return Fail(ErrValueEndExpected, m_nPos);
        const CVelString sValue =
            DecodeValue(m_p + nValueStart, nValueEnd - nValueStart, m_nCodePage);
        // A repeated name is no error; the later value wins and moves to the end, so a="1" b="2"
        // a="3" leaves b=2, a=3.
        if (!pNode->SetAttribute(Text(nNameStart, nNameEnd), sValue))
            return Fail(ErrNoMemory, m_nPos);
    }
}
} // namespace

// On success the document is replaced and the error outputs are left untouched. On failure the
// document keeps its old name and tree, and each output whose pointer is not null is filled.
bool Parse(CVelXmlDocument& doc, const void* pBytes, std::size_t nBytes, CVelString* psError,
           std::int32_t* pnLine, std::int32_t* pnColumn)
{
    auto* p = static_cast<const unsigned char*>(pBytes);
    // A null buffer is read as empty input and ends in ErrEmpty.
    if (p == nullptr)
        nBytes = 0;
    const std::size_t nBom = BomLength(p, nBytes);
    // Positions are counted from behind the mark, so the first visible character is column 1.
    p += nBom;
    nBytes -= nBom;

    XmlParser parser(p, nBytes);
    bool bOk = false;
    try
    {
        bOk = parser.Run(doc.DocTypeName());
    }
    catch (...)
    {
        // Out of memory for a string, a record or a decode buffer.
        parser.m_nError = ErrNoMemory;
        // The exception carries no position, so the start of the text is reported.
        parser.m_nLine = 1;
        parser.m_nColumn = 1;
    }
    if (bOk)
    {
        doc = CVelXmlDocument(parser.m_sDocTypeName, std::move(parser.m_Root));
        return true;
    }
    if (psError)
    {
        try
        {
            *psError = CVelString::FromStaticText(g_apszMessages[parser.m_nError]);
        }
        catch (...)
        {
            // If even the message cannot be made, the caller gets an empty text instead of an
            // exception.
            psError->Assign(nullptr, 0);
        }
    }
    if (pnLine)
        *pnLine = parser.m_nLine;
    if (pnColumn)
        *pnColumn = parser.m_nColumn;
    return false;
}

bool Parse(CVelXmlDocument& doc, CVelString& sText, CVelString* psError, std::int32_t* pnLine,
           std::int32_t* pnColumn)
{
    const std::size_t nBom =
        BomLength(reinterpret_cast<const unsigned char*>(sText.CStr()), sText.Length());
    // The mark is removed from the caller's own string, which stays changed even if the parse then
    // fails.
    if (nBom)
        sText = sText.Mid(static_cast<std::int32_t>(nBom));
    return Parse(doc, sText.CStr(), static_cast<std::size_t>(sText.Length()), psError, pnLine,
                 pnColumn);
}
