/*
 * Checks what Parse accepts, what it reports on failure and what tree it leaves behind. Most texts
 * go through ParseOk or ParseExact, which hand the parser a block with nothing after the last
 * byte; a few tests call Parse directly to cover a given length or a CVelString. The later tests
 * feed trees to WriteXml and parse the output again, so they depend on reader and writer agreeing
 * on escapes and layout. An encoding named on the first line changes how references are decoded
 * and how columns are counted.
 */
#include "xml/CVelXmlDocument.h"
#include "xml/XmlParser.h"
#include "xml/XmlWriter.h"

#include <gtest/gtest.h>

#include "XmlTestSupport.h"

#include <cstring>
#include <memory>
#include <string>

namespace
{
struct ParseResult
{
    bool bOk;
    std::string sError;
    std::int32_t nLine;
    std::int32_t nColumn;
};

// Parses from a heap block of exactly the text's size, so that a read past
// the end is caught by the address sanitizer.
ParseResult ParseExact(CVelXmlDocument& doc, const std::string& sText)
{
    // An empty text still gives a non-null pointer here, to an array of no elements, so the
    // empty-document case reaches Parse with a valid pointer and size 0.
    auto pCopy = std::make_unique<char[]>(sText.size());
    std::memcpy(pCopy.get(), sText.data(), sText.size());
    CVelString sError;
    std::int32_t nLine = 0, nColumn = 0;
    const bool bOk = Parse(doc, pCopy.get(), sText.size(), &sError, &nLine, &nColumn);
    return {bOk, Str(sError), nLine, nColumn};
}

// The document starts with the name "Given", which shows up later wherever a text has no DOCTYPE
// of its own. A failed parse is reported with its message and position, and the document is
// returned all the same.
CVelXmlDocument ParseOk(const std::string& sText)
{
    CVelXmlDocument doc(S("Given"));
    const ParseResult r = ParseExact(doc, sText);
    EXPECT_TRUE(r.bOk) << sText << ": " << r.sError << " at " << r.nLine << ":" << r.nColumn;
    return doc;
}

std::string WriteText(const CVelXmlDocument& doc)
{
    CVelString sOut;
    EXPECT_TRUE(WriteXml(doc, sOut));
    return Str(sOut);
}

const std::string g_s1251 = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n";

// Positions count from 1, and "\r\n", "\r" and "\n" each end one line: in "<a>\r\n\r\n x" the x is
// at 3:2. An error at the end of the text is placed one past the last character, so the nine
// characters of <a b="x/> give column 10. Two cases point back instead: a text of blanks alone
// reports 1:1, and a '<' followed by blanks reports the place right after the '<'.
TEST(XmlParser, ReportsEachErrorWithItsLineAndColumn)
{
    struct Case
    {
        std::string sText;
        const char* pszMessage;
        std::int32_t nLine;
        std::int32_t nColumn;
    };
    const Case aCases[] = {
        {"<a>x</a>", "'<' is expected", 1, 4},
        {"<a/>\n  x", "'<' is expected", 2, 3},
        {"<a>\r\n\r\n x", "'<' is expected", 3, 2},
        {"<a>\rx", "'<' is expected", 2, 1},
        {"<", "missed element name after '<'", 1, 2},
        {"<a/>\n< \n ", "missed element name after '<'", 2, 2},
        {"</ a>", "element name is expected after '<'", 1, 3},
        {"<1/>", "element name is expected after '<'", 1, 2},
        {"<a></a b>", "expected '>' in closing element name", 1, 8},
        {"<a/></a>", "element is not opened", 1, 7},
        {"<\n/a>", "element is not opened", 2, 2},
        {"<a>\n</b>", "element name to be closed mismatch", 2, 3},
        {"<a,b/>", "unexpected character in element name", 1, 3},
        {"<a", "unexpected character in element name", 1, 3},
        {"<a?>", "unexpected character in element name", 1, 3},
        {"<!-- note -->", "\"DOCTYPE\" is expected", 1, 3},
        {"<!doctype x>", "\"DOCTYPE\" is expected", 1, 3},
        {"<!DOCTYPE >", "name of \"DOCTYPE\" is expected", 1, 11},
        {"<!DOCTYPE x y>", "'>' is expected", 1, 13},
        {"<a 1=\"x\"/>", "attribute name is expected", 1, 4},
        {"<a b =\"x\"/>", "'=' is expected", 1, 5},
        {"<a v=\"x\r\ny\" w/>", "'=' is expected", 2, 5},
        {"<a b= \"x\"/>", "'\"' or '\\'' is expected", 1, 6},
        {"<a b=\"x/>", "'\"' or '\\'' not found", 1, 10},
        {"<a b='x\ny", "'\"' or '\\'' not found", 2, 2},
        {"<a b=\"1\"c=\"2\"/>", "space or newline or '/' or '>' is expected", 1, 9},
        {"<a / x>", "'>' is expected", 1, 6},
        {"<a b=\"1\"", "'>' is expected", 1, 9},
        {"<a>\n<b>\n</b>", "not all elements are closed", 3, 5},
        {"", "document is empty: '<' is expected", 1, 1},
        {" \r\n\t ", "document is empty: '<' is expected", 1, 1},
        {"<?xml v=\"1\"/>", "'?' is expected", 1, 12},
        {"<?xml ? x>", "'>' is expected", 1, 9},
        {"<a ?>", "'?' is unexpected", 1, 4},
        // Columns count UTF-8 characters, or bytes in a windows-1251 document.
        {"<r>\n<a v='\xD0\x96\xD0\x96'x/>", "space or newline or '/' or '>' is expected", 2, 10},
        {g_s1251 + "<r>\n<a v='\xD0\x96\xD0\x96'x/>", "space or newline or '/' or '>' is expected",
         3, 12},
    };
    for (const Case& c : aCases)
    {
        SCOPED_TRACE(c.sText);
        CVelXmlDocument doc(S("Keep"));
        // Holding the old root keeps its address from being reused, so the comparison after the
        // failed parse cannot match a new node by chance. A failure must leave both the tree and
        // the name as they were.
        const CVelXmlNode before = doc.Root();
        const ParseResult r = ParseExact(doc, c.sText);
        EXPECT_FALSE(r.bOk);
        EXPECT_EQ(r.sError, c.pszMessage);
        EXPECT_EQ(r.nLine, c.nLine);
        EXPECT_EQ(r.nColumn, c.nColumn);
        EXPECT_EQ(doc.Root().Get(), before.Get());
        EXPECT_EQ(Str(doc.DocTypeName()), "Keep");
    }
}

// A text with no element at all is accepted; the declaration is then the first child and
// RootElement gives an empty handle.
TEST(XmlParser, BareDeclarationIsADocument)
{
    CVelXmlDocument doc = ParseOk("<?xml?>");
    CVelXmlNode first = doc.FirstChild();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Type(), CVelXmlNodeImpl::TypeDeclaration);
    EXPECT_EQ(Str(first->Name()), "xml");
    EXPECT_FALSE(first->HasAttributes());
    EXPECT_EQ(first->NextSibling(), nullptr);
    EXPECT_FALSE(doc.RootElement());
    EXPECT_EQ(Str(doc.DocTypeName()), "Given");
}

// One text covers several lenient rules: blanks inside "/ >" and "< /List>", more than one
// top-level element, a "<?pi?>" inside an element kept as a declaration node, and a second DOCTYPE
// whose name replaces the first.
TEST(XmlParser, BuildsTreeWithDoctypeAndTopLevelOrder)
{
    CVelXmlDocument doc = ParseOk("<?xml version='1.0'?>\n<!DOCTYPE First>\n"
                                  "<List System=\"s\" a='1' System=\"t\">\n"
                                  "  <CongestionControl ccName=\"reno\"/>\n"
                                  "  <Other/>\n"
                                  "  <CongestionControl ccName=\"cubic\" / >\n"
                                  "  < /List>\n"
                                  "<Second><?pi x='y'?></Second>\n"
                                  "<!DOCTYPE Last>");
    EXPECT_EQ(Str(doc.DocTypeName()), "Last");
    CVelXmlNode list = doc.RootElement();
    ASSERT_TRUE(list);
    EXPECT_EQ(Str(list->Name()), "List");
    // A repeated attribute keeps its last value and moves to the end.
    const auto* pAttr = list->FirstAttribute();
    ASSERT_TRUE(pAttr && pAttr->m_pNext);
    EXPECT_EQ(Str(pAttr->m_sName), "a");
    EXPECT_EQ(Str(pAttr->m_pNext->m_sValue), "t");
    EXPECT_EQ(list->ChildCountByName(S("CongestionControl")), 2);
    // The walk by name has to step over the Other element that stands between the two matches.
    CVelXmlNodeImpl* pCc = list->FirstChildByName(S("CongestionControl"));
    ASSERT_TRUE(pCc);
    EXPECT_EQ(Str(pCc->GetAttributeValue(S("ccName"))), "reno");
    pCc = pCc->NextSiblingByName();
    ASSERT_TRUE(pCc);
    EXPECT_EQ(Str(pCc->GetAttributeValue(S("ccName"))), "cubic");
    EXPECT_EQ(pCc->NextSiblingByName(), nullptr);

    CVelXmlNodeImpl* pSecond = list->NextSibling();
    ASSERT_TRUE(pSecond);
    EXPECT_EQ(Str(pSecond->Name()), "Second");
    ASSERT_TRUE(pSecond->FirstChild());
    EXPECT_EQ(pSecond->FirstChild()->Type(), CVelXmlNodeImpl::TypeDeclaration);
}

TEST(XmlParser, TextWithoutDoctypeKeepsTheDocumentsName)
{
    CVelXmlDocument doc = ParseOk("<a/>");
    EXPECT_EQ(Str(doc.DocTypeName()), "Given");
}

// References become UTF-8 in a UTF-8 document. In a windows-1251 one, 65 and 233 become the single
// byte of that number, while 1041 and the larger ones become '?'.
TEST(XmlParser, DecodesEntitiesAndReferencesByCodePage)
{
    struct Case
    {
        const char* pszRaw;
        std::string sUtf8;
        std::string s1251;
    };
    // Four hexadecimal or five decimal digits are decoded, but one digit more leaves the reference
    // as plain text. So do a missing ';', a capital X and names such as &apos; or &LT;. Decoding
    // is a single pass: "&&amp;amp;" gives "&", then "&" from &amp;, then "amp;", and the result
    // is not decoded again.
    const Case aCases[] = {
        {"&#65;&#x42;&amp;", "AB&", "AB&"},
        {"&lt;&quot;&gt;", "<\">", "<\">"},
        {"&apos;&LT;&nbsp;", "&apos;&LT;&nbsp;", "&apos;&LT;&nbsp;"},
        {"&#1041;", "\xD0\x91", "?"},
        {"&#233;", "\xC3\xA9", "\xE9"},
        {"&#x7FF;&#x800;", "\xDF\xBF\xE0\xA0\x80", "??"},
        {"&#70000;", "\xE1\x85\xB0", "?"}, // kept in 16 bits: 0x1170
        {"&#xFFFF;", "\xEF\xBF\xBF", "?"},
        {"&#x12345;&#123456;", "&#x12345;&#123456;", "&#x12345;&#123456;"},
        {"&#;&#x;&#65&#X41;&", "&#;&#x;&#65&#X41;&", "&#;&#x;&#65&#X41;&"},
        {"a&#10;b&#13;&#0;", std::string("a\nb\r\0", 5), std::string("a\nb\r\0", 5)},
        {"&&amp;amp;", "&&amp;", "&&amp;"},
    };
    for (const Case& c : aCases)
    {
        SCOPED_TRACE(c.pszRaw);
        const std::string sElement = std::string("<a v=\"") + c.pszRaw + "\"/>";
        EXPECT_EQ(Str(ParseOk(sElement).RootElement()->GetAttributeValue(S("v"))), c.sUtf8);
        EXPECT_EQ(Str(ParseOk(g_s1251 + sElement).RootElement()->GetAttributeValue(S("v"))),
                  c.s1251);
    }
}

// The word "encoding" is matched in either case. Values that start with "utf" give UTF-8, even
// utf-16, and so does a first line without an encoding; the other names give the single-byte mode.
TEST(XmlParser, ChoosesTheCodePageFromTheFirstLine)
{
    struct Case
    {
        std::string sText;
        bool bUtf8;
    };
    // Reference 1041 tells the modes apart: it reads as the bytes D0 91 in UTF-8 and as '?'
    // otherwise.
    const std::string sBody = "\n<e v='&#1041;'/>";
    const Case aCases[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + sBody, true},
        {"<?xml encoding='utf-16'?>" + sBody, true},
        {"<?xml ENCODING=\"Utf8\"?>" + sBody, true},
        {"<?xml encoding=\"ISO-8859-1\"?>" + sBody, false},
        {"<?xml encoding=\"windows-1251\"?>" + sBody, false},
        {"<?xml version=\"1.0\"?>" + sBody, true},
        // Nothing but separators after "encoding=" on the first line.
        {"<e v='&#1041;' x=\"encoding=' \"\n/>", false},
        // Only the first line counts.
        {"<?xml?>\n<?xml encoding='koi8'?><e v='&#1041;'/>", true},
    };
    for (const Case& c : aCases)
    {
        SCOPED_TRACE(c.sText);
        CVelXmlDocument doc = ParseOk(c.sText);
        CVelXmlNode e = doc.RootElement();
        ASSERT_TRUE(e);
        EXPECT_EQ(Str(e->GetAttributeValue(S("v"))), c.bUtf8 ? "\xD0\x91" : "?");
    }
}

// The mark is cut from the caller's own string, which equals the body afterwards. It does not
// choose the code page: even after the UTF-8 mark, the windows-1251 declaration decides and the
// reference reads as '?'.
TEST(XmlParser, RemovesAByteOrderMarkFromTheCallersText)
{
    struct Case
    {
        std::string sBom;
        std::string sExpected;
    };
    const Case aCases[] = {
        {"\xEF\xBB\xBF", "?"},
        {"\xFF\xFE", "?"},
        {"\xFE\xFF", "?"},
    };
    for (const Case& c : aCases)
    {
        SCOPED_TRACE(c.sBom.size());
        const std::string sBody = g_s1251 + "<a v=\"&#1041;\"/>";
        CVelString sText = S(c.sBom + sBody);
        CVelXmlDocument doc(S("D"));
        ASSERT_TRUE(Parse(doc, sText));
        EXPECT_EQ(Str(sText), sBody);
        EXPECT_EQ(Str(doc.RootElement()->GetAttributeValue(S("v"))), c.sExpected);
    }
}

TEST(XmlParser, ValuesKeepLineBreaksAndNulsCountAsBlanks)
{
    static const char szText[] = "<a v=\"x\r\ny\nz\" w='\"'>\0\t</a>";
    // The explicit size keeps the zero byte inside the text and drops just the terminator of the
    // literal.
    CVelXmlDocument doc = ParseOk(std::string(szText, sizeof szText - 1));
    CVelXmlNode a = doc.RootElement();
    EXPECT_EQ(Str(a->GetAttributeValue(S("v"))), "x\r\ny\nz");
    EXPECT_EQ(Str(a->GetAttributeValue(S("w"))), "\"");
}

TEST(XmlParser, ReadsOnlyTheGivenBytes)
{
    const char szText[] = "<a/><b";
    CVelXmlDocument doc(S("D"));
    // Length 4 covers "<a/>"; reading on into "<b" would fail with an unclosed element.
    ASSERT_TRUE(Parse(doc, szText, 4));
    EXPECT_EQ(Str(doc.RootElement()->Name()), "a");
    EXPECT_EQ(doc.RootElement()->NextSibling(), nullptr);
    // A substring is not zero-terminated: the parser stops at its length.
    CVelString sWhole = S("<e v='1'/>'/>");
    // Seven characters give "<e v='1", which ends just before the closing quote. A parser that
    // read one byte further would find that quote and not report it as missing.
    CVelString sPart = sWhole.Left(7);
    CVelString sError;
    EXPECT_FALSE(Parse(doc, sPart, &sError));
    EXPECT_EQ(Str(sError), "'\"' or '\\'' not found");
}

// The first write settles the layout, so the two written texts are compared with each other and
// not with the source. The inputs include high bytes in names and values, zero bytes, and a
// declaration between elements.
TEST(XmlParser, WrittenTextReadsBackToTheSameBytes)
{
    static const char szWithNul[] = "<a v='\xC0\xFF&#1041;\r\n'>\0</a>";
    const std::string aTexts[] = {
        "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<!DOCTYPE C>\n<List System='x'>"
        "<CongestionControl ccName='reno' ccDescription=\"a&#10;b &amp; &lt;c&gt;\"/></List>",
        "<a/><?xml version='1'?><b><c><d x='&#0;'/></c></b>",
        "<?pi?>\n<x y='\"'\n z=\"'\" / >",
        "<!DOCTYPE Only>",
        std::string(szWithNul, sizeof szWithNul - 1),
        "<e\xE0\xFF:1 k\xC0-_='v'/>",
    };
    for (const std::string& sText : aTexts)
    {
        SCOPED_TRACE(sText);
        const std::string sFirst = WriteText(ParseOk(sText));
        const std::string sSecond = WriteText(ParseOk(sFirst));
        EXPECT_EQ(sSecond, sFirst);
    }
}

TEST(XmlParser, HundredThousandDeepDocumentParsesWritesAndReleases)
{
    // With one space per level, the opening lines alone would take about 100000 * 100000 / 2 =
    // 5,000,000,000 bytes, and the closing lines as many again. The depth also rules out a stack
    // frame per level in parsing, writing and release.
    constexpr int Depth = 100000;
    std::string sText;
    for (int i = 0; i < Depth; ++i)
        sText += "<a>";
    for (int i = 0; i < Depth; ++i)
        sText += "</a>";
    {
        CVelXmlDocument doc = ParseOk(sText);
        // The indented text would be gigabytes: a capped write refuses it.
        CVelString sOut = S("untouched");
        EXPECT_FALSE(WriteXml(doc, sOut, 131072));
        EXPECT_EQ(Str(sOut), "untouched");
        // Without indentation it is linear and reads back the same.
        ASSERT_TRUE(WriteXml(doc, sOut, CVelString(), CVelString(), CVelString()));
        // The source had no declaration or DOCTYPE; the writer adds both, with the name from
        // ParseOk. The innermost element has no children and is written as "<a/>", so 99999
        // opening and closing tags surround it.
        std::string sExpected = "<?xml?><!DOCTYPE Given>";
        for (int i = 1; i < Depth; ++i)
            sExpected += "<a>";
        sExpected += "<a/>";
        for (int i = 1; i < Depth; ++i)
            sExpected += "</a>";
        EXPECT_EQ(Str(sOut), sExpected);
        CVelXmlDocument again = ParseOk(Str(sOut));
        CVelString sOutAgain;
        ASSERT_TRUE(WriteXml(again, sOutAgain, CVelString(), CVelString(), CVelString()));
        EXPECT_EQ(Str(sOutAgain), Str(sOut));
    }
    // Both documents must be gone before this check, hence the inner scope.
    EXPECT_EQ(CVelXmlNodeImpl::NodePoolStats().uInUse, 0u);
}
} // namespace
