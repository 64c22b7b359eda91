/*
 * Compares the writer's output byte for byte with expected texts, so a change in spacing, line
 * breaks or escapes fails here. Documents are built by hand and written with the default layout,
 * with a given indentation or under a byte limit. Two tests parse the output again to show that
 * escaped values survive, and the last one calls WriteNode and EscapeValue on a buffer without a
 * document around them.
 */
#include "xml/CVelXmlDocument.h"
#include "xml/XmlParser.h"
#include "xml/XmlWriter.h"

#include <gtest/gtest.h>

#include "XmlTestSupport.h"

#include <string>

namespace
{
std::string Write(const CVelXmlDocument& doc)
{
    CVelString sText;
    EXPECT_TRUE(WriteXml(doc, sText));
    return Str(sText);
}

// Gives a new tree on each call, with a declaration, one list and two children. The layout test
// and the byte limit test both compare it with g_pszCatalogueText, so the two have to change
// together.
CVelXmlDocument Catalogue()
{
    CVelXmlDocument doc(S("CongestionControlAndAvoidanceList"));
    CVelXmlNode decl = CVelXmlNode::Create(CVelXmlNodeImpl::TypeDeclaration, S("xml"));
    decl->SetDeclarationAttribute(1, S("1.0"));
    decl->SetDeclarationAttribute(2, S("windows-1251"));
    doc.Root().AddChild(decl);
    CVelXmlNode list = Element("List");
    list->SetAttribute(S("System"), S("linux kernel version 2.6.31"));
    for (const char* pszName : {"reno", "cubic"})
    {
        CVelXmlNode cc = Element("CongestionControl");
        cc->SetAttribute(S("ccName"), S(pszName));
        list.AddChild(cc);
    }
    doc.Root().AddChild(list);
    return doc;
}

const char* const g_pszCatalogueText = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n"
                                       "<!DOCTYPE CongestionControlAndAvoidanceList>\n"
                                       "<List System=\"linux kernel version 2.6.31\" >\n"
                                       " <CongestionControl ccName=\"reno\" />\n"
                                       " <CongestionControl ccName=\"cubic\" />\n"
                                       "</List>\n";

TEST(XmlWriter, WritesTheCatalogueLayoutByteForByte)
{
    EXPECT_EQ(Write(Catalogue()), g_pszCatalogueText);
}

// A space stands before the end of a tag that has attributes and is left out of one that has none.
// An element without children closes itself. No case has a declaration node, so the writer puts in
// a bare "<?xml?>".
TEST(XmlWriter, ClosesTagsByAttributesAndChildren)
{
    struct Case
    {
        const char* pszName;
        bool bAttr;
        bool bChild;
        const char* pszExpected;
    };
    const Case aCases[] = {
        {"bare", false, false, "<bare/>\n"},
        {"attr", true, false, "<attr k=\"v\" />\n"},
        {"kids", false, true, "<kids>\n <c/>\n</kids>\n"},
        {"both", true, true, "<both k=\"v\" >\n <c/>\n</both>\n"},
    };
    for (const Case& c : aCases)
    {
        SCOPED_TRACE(c.pszName);
        CVelXmlDocument doc(S("D"));
        CVelXmlNode e = Element(c.pszName);
        if (c.bAttr)
            e->SetAttribute(S("k"), S("v"));
        if (c.bChild)
            e.AddChild(Element("c"));
        doc.Root().AddChild(e);
        EXPECT_EQ(Write(doc), std::string("<?xml?>\n<!DOCTYPE D>\n") + c.pszExpected);
    }
}

TEST(XmlWriter, IndentsOneStepPerLevelAndClosesOnOwnLines)
{
    CVelXmlDocument doc(S("D"));
    CVelXmlNode a = Element("a");
    CVelXmlNode b = Element("b");
    b.AddChild(Element("c"));
    a.AddChild(b);
    a.AddChild(Element("d"));
    doc.Root().AddChild(a);
    doc.Root().AddChild(Element("e"));
    EXPECT_EQ(Write(doc), "<?xml?>\n<!DOCTYPE D>\n"
                          "<a>\n <b>\n  <c/>\n </b>\n <d/>\n</a>\n<e/>\n");

    // The three strings are a prefix for element lines, the step added per level and the line
    // break. For c at level two that gives ">", two tabs and the tag; the declaration and DOCTYPE
    // lines get no prefix.
    CVelString sText;
    ASSERT_TRUE(WriteXml(doc, sText, S(">"), S("\t"), S("\r\n")));
    EXPECT_EQ(Str(sText),
              "<?xml?>\r\n<!DOCTYPE D>\r\n"
              "><a>\r\n>\t<b>\r\n>\t\t<c/>\r\n>\t</b>\r\n>\t<d/>\r\n></a>\r\n><e/>\r\n");
}

TEST(XmlWriter, EscapesSixBytesAndReadsThemBack)
{
    // The length is given because the value holds a zero byte. CR, LF, the double quote, '&', '<'
    // and zero are escaped, while '>', the apostrophe and the bytes 80 and FF pass through
    // unchanged.
    const std::string sValue("a\r\nb\"c&d<e>f'g\0h\x80\xff", 18);
    CVelXmlDocument doc(S("D"));
    CVelXmlNode e = Element("e");
    e->SetAttribute(S("v"), S(sValue));
    doc.Root().AddChild(e);
    const std::string sText = Write(doc);
    EXPECT_EQ(sText, "<?xml?>\n<!DOCTYPE D>\n"
                     "<e v=\"a&#13;&#10;b&quot;c&amp;d&lt;e>f'g&#0;h\x80\xff\" />\n");

    CVelXmlDocument back(S("X"));
    CVelString sIn = S(sText);
    ASSERT_TRUE(Parse(back, sIn));
    EXPECT_EQ(Str(back.RootElement()->GetAttributeValue(S("v"))), sValue);
}

// A declaration value with a quote would otherwise make the answer unreadable.
TEST(XmlWriter, EscapesDeclarationValuesSoTheOutputParses)
{
    CVelXmlDocument doc(S("D"));
    CVelXmlNode decl = CVelXmlNode::Create(CVelXmlNodeImpl::TypeDeclaration, S("xml"));
    // SetAttribute takes a free name and value, unlike SetDeclarationAttribute with its two kinds.
    decl->SetAttribute(S("v"), S("a\"b\nc"));
    doc.Root().AddChild(decl);
    const std::string sText = Write(doc);
    EXPECT_EQ(sText, "<?xml v=\"a&quot;b&#10;c\"?>\n<!DOCTYPE D>\n");
    CVelXmlDocument back(S("X"));
    CVelString sIn = S(sText);
    ASSERT_TRUE(Parse(back, sIn));
    EXPECT_EQ(Str(back.FirstChild()->GetAttributeValue(S("v"))), "a\"b\nc");
}

TEST(XmlWriter, EmptyDocumentStillGetsDeclarationAndDoctype)
{
    EXPECT_EQ(Write(CVelXmlDocument(S("NoName"))), "<?xml?>\n<!DOCTYPE NoName>\n");
}

TEST(XmlWriter, StopsAtTheByteLimitLeavingTheResultAlone)
{
    const std::string sFull = g_pszCatalogueText;
    struct Case
    {
        std::uint64_t nLimit;
        bool bOk;
    };
    // The limit is inclusive: the full size succeeds and one byte less fails. Zero means no room,
    // not no limit. On failure the caller's string keeps its old text.
    const Case aCases[] = {
        {0, false}, {10, false}, {sFull.size() - 1, false}, {sFull.size(), true}, {1 << 20, true}};
    for (const Case& c : aCases)
    {
        SCOPED_TRACE(c.nLimit);
        CVelString sText = S("previous");
        EXPECT_EQ(WriteXml(Catalogue(), sText, c.nLimit), c.bOk);
        EXPECT_EQ(Str(sText), c.bOk ? sFull : "previous");
    }
}

TEST(XmlWriter, WriteNodeAndEscapeValueAppendToACallersBuffer)
{
    // The expected result is 27 bytes long, so the buffer has to grow past these 16. WriteNode
    // leaves out the line break after the outermost closing tag, so the escaped text follows
    // "</e>" directly.
    char abStorage[16];
    CVelGrowBuffer buffer(abStorage, sizeof abStorage, CVelGrowBuffer::ClearOkOnFailure);
    CVelXmlNode e = Element("e");
    e.AddChild(Element("f"));
    ASSERT_TRUE(WriteNode(e.Get(), buffer, S("."), S("-"), S("|")));
    ASSERT_TRUE(EscapeValue(buffer, S("<&>")));
    EXPECT_EQ(Str(buffer.ToString()), ".<e>|.-<f/>|.</e>&lt;&amp;>");
    // The limit counts all bytes in the buffer, not just those added by the call, so with the
    // limit at Written() even one more byte is refused.
    EXPECT_FALSE(EscapeValue(buffer, S("x"), buffer.Written()));
}
} // namespace
