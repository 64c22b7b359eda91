#include "relay/control/NewDocument.h"

#include "xml/CVelXmlNode.h"

CVelXmlDocument MakeNewDocument(const CVelString& sDocTypeName)
{
    CVelXmlDocument doc(sDocTypeName);
    const CVelXmlNode root = doc.Root();
    // Out of memory only leaves the document shorter; the parser replaces it anyway.
    if (CVelXmlNode decl =
            CVelXmlNode::Create(CVelXmlNodeImpl::TypeDeclaration, CVelString::FromLiteral("xml")))
    {
        decl->SetDeclarationAttribute(CVelXmlNodeImpl::DeclVersion, CVelString::FromLiteral("1.0"));
        decl->SetDeclarationAttribute(CVelXmlNodeImpl::DeclEncoding,
                                      CVelString::FromLiteral("windows-1251"));
        root.AddChild(decl);
    }
    if (CVelXmlNode list =
            CVelXmlNode::Create(CVelXmlNodeImpl::TypeElement, CVelString::FromLiteral("List")))
        root.AddChild(list);
    return doc;
}
