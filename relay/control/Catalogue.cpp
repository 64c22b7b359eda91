#include "relay/control/Catalogue.h"

#include "base/Format.h"
#include "errors/XTOOLastError.h"
#include "io/CVelFile.h"
#include "io/ConsolePrint.h"
#include "relay/control/DefaultAlgorithms.h"
#include "relay/control/NewDocument.h"
#include "xml/CVelXmlNode.h"
#include "xml/XmlParser.h"
#include "xml/XmlWriter.h"

namespace
{
constexpr char kDocType[] = "CongestionControlAndAvoidanceList";
constexpr char kDefaultSystem[] = "linux kernel version 2.6.31";
// Read and write, sharing read and write.
constexpr int kReadShared = 0x301;

CVelXmlDocument& MutableDocument()
{
    static CVelXmlDocument s_doc(CVelString::FromLiteral("NoName"));
    return s_doc;
}

CVelString& MutableText()
{
    static CVelString s_text;
    return s_text;
}

CVelString Attr(const char* pszName)
{
    return CVelString::FromStaticText(pszName);
}
} // namespace

const CVelXmlDocument& CatalogueDocument()
{
    return MutableDocument();
}

const CVelString& CatalogueText()
{
    return MutableText();
}

bool WriteDefaultCatalogue(const char* pszSystem)
{
    try
    {
        const CVelXmlDocument doc = MakeNewDocument(CVelString::FromLiteral(kDocType));
        const CVelXmlNode root(doc.RootElement().Get());
        if (root)
        {
            root->SetAttribute(Attr("System"), CVelString(pszSystem ? pszSystem : kDefaultSystem));
            for (const AlgorithmRow* row = DefaultAlgorithms; row->ccName != nullptr; ++row)
            {
                CVelXmlNode cc =
                    CVelXmlNode::Create(CVelXmlNodeImpl::TypeElement, Attr("CongestionControl"));
                if (!cc)
                    continue;
                cc->SetAttribute(Attr("ccName"), CVelString::FromStaticText(row->ccName));
                cc->SetAttribute(Attr("ccDescription"),
                                 CVelString::FromStaticText(row->ccDescription));
                cc->SetAttribute(Attr("ccLongDescription"),
                                 CVelString::FromStaticText(row->ccLongDescription));
                root.AddChild(cc);
            }
        }
        CVelString text;
        WriteXml(doc, text);

        CVelFile file;
        file.SetThrow(true);
        file.Open(CVelString(kCatalogueFileName), 0, CVelString::FromLiteral("WCT|SrSw"));
        file.Write(text);
        return true;
    }
    catch (const XTOOLastError& error)
    {
        ConsolePrint("Error saving %s: %s\n", kCatalogueFileName, error.GetText());
        return false;
    }
}

bool LoadCatalogue(const char* pszSystem)
{
    CVelString content;
    try
    {
        CVelFile file;
        file.SetThrow(true);
        file.Open(CVelString(kCatalogueFileName), kReadShared, CVelString());
        content = file.Read(kCatalogueMaxBytes);
    }
    catch (const XTOOLastError& error)
    {
        ConsolePrint("Error reading %s: %s\n", kCatalogueFileName, error.GetText());
        return false;
    }

    CVelXmlDocument doc = MakeNewDocument(CVelString::FromLiteral(kDocType));
    CVelString sError;
    std::int32_t nLine = 0;
    std::int32_t nColumn = 0;
    if (!Parse(doc, content, &sError, &nLine, &nColumn))
    {
        const CVelString message = FormatArgs(
            "%s%d%d%s", "Error in xml config file \"%1\"\nLine: %2, Column: %3, Error: %4",
            kCatalogueFileName, nLine, nColumn, sError.CStr());
        ConsolePrint("%S\n", message);
        return false;
    }

    if (pszSystem != nullptr)
    {
        if (const CVelXmlNode root = doc.RootElement())
            root->SetAttribute(Attr("System"), CVelString(pszSystem));
    }
    CVelString text;
    WriteXml(doc, text);
    MutableDocument() = doc;
    MutableText() = text;
    return true;
}

void PrintCatalogue()
{
    const CVelXmlNode root = CatalogueDocument().RootElement();
    const CVelString name = Attr("CongestionControl");
    const std::int32_t count = root ? root->ChildCountByName(name) : 0;
    ConsolePrint("Using the next %d Congestion Control and Avoidance types\nfrom \"%s\" config "
                 "file: \n\n",
                 count, kCatalogueFileName);
    if (root)
    {
        for (const CVelXmlNodeImpl* cc = root->FirstChildByName(name); cc != nullptr;
             cc = cc->NextSiblingByName())
            ConsolePrint("%S\n", cc->GetAttributeValue(Attr("ccName")));
    }
    ConsolePrint("\n");
}
