#pragma once
#include "base/CVelString.h"
#include "xml/CVelXmlNode.h"

// An XML document: its DOCTYPE name and a root node (type TypeRoot) whose
// children are the top-level nodes. Copies share the tree. Handing out the root
// and assigning a document go through one process-wide lock, so one thread may
// replace a document while another fetches its root.
class CVelXmlDocument
{
public:
    // A new, empty root.
    explicit CVelXmlDocument(const CVelString& sDocTypeName) noexcept;
    // Adopts a finished tree (used when a parse succeeds).
    CVelXmlDocument(const CVelString& sDocTypeName, CVelXmlNode root) noexcept;
    CVelXmlDocument(const CVelXmlDocument& other) noexcept;
    CVelXmlDocument& operator=(const CVelXmlDocument& other) noexcept;
    ~CVelXmlDocument();

    // other's DOCTYPE name with a new, empty root.
    static CVelXmlDocument ForParsing(const CVelXmlDocument& other) noexcept;

    CVelString DocTypeName() const noexcept;
    // The root container (to append top-level nodes); empty when out of memory.
    CVelXmlNode Root() const noexcept;
    // First top-level node, or an empty handle.
    CVelXmlNode FirstChild() const noexcept;
    // First top-level element (a leading declaration is skipped).
    CVelXmlNode RootElement() const noexcept;

private:
    CVelString m_sDocTypeName;
    CVelXmlNodeImpl* m_pRoot = nullptr; // a holder
};
