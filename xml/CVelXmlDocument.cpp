/*
 * Keeps a DOCTYPE name and one counted pointer to a node tree that copies share. Copying,
 * assigning and fetching the name or root take one lock, so that reading the pointer and raising
 * its count form a single step. FirstChild and RootElement get a handle from Root and walk the
 * tree after the lock is given up, relying on that handle to keep the root alive.
 */
#include "xml/CVelXmlDocument.h"

#include "base/CVelSpinLock.h"

#include <mutex>
#include <utility>

namespace
{
constinit CVelSpinLock s_DocumentLock;
} // namespace

CVelXmlDocument::CVelXmlDocument(const CVelString& sDocTypeName) noexcept
    : m_sDocTypeName(sDocTypeName),
      m_pRoot(CVelXmlNodeImpl::Create(CVelXmlNodeImpl::TypeRoot, CVelString()))
{
}

CVelXmlDocument::CVelXmlDocument(const CVelString& sDocTypeName, CVelXmlNode root) noexcept
    : m_sDocTypeName(sDocTypeName), m_pRoot(root.Get())
{
    // The handle parameter gives back its own reference on return, so the document needs one of
    // its own.
    if (m_pRoot)
        m_pRoot->AddRef();
}

CVelXmlDocument::CVelXmlDocument(const CVelXmlDocument& other) noexcept
{
    std::lock_guard lock(s_DocumentLock);
    m_sDocTypeName = other.m_sDocTypeName;
    m_pRoot = other.m_pRoot;
    if (m_pRoot)
        m_pRoot->AddRef();
}

CVelXmlDocument& CVelXmlDocument::operator=(const CVelXmlDocument& other) noexcept
{
    CVelString sOldName;
    CVelXmlNodeImpl* pOldRoot = nullptr;
    {
        std::lock_guard lock(s_DocumentLock);
        // Without this test the name would be moved out and then copied from its emptied self.
        if (this == &other)
            return *this;
        sOldName = std::move(m_sDocTypeName);
        pOldRoot = m_pRoot;
        m_sDocTypeName = other.m_sDocTypeName;
        m_pRoot = other.m_pRoot;
        // Taken before the old tree is released, so two documents sharing one tree cannot drop it
        // here.
        if (m_pRoot)
            m_pRoot->AddRef();
    }
    // The old tree may be large: release it outside the lock.
    if (pOldRoot)
        pOldRoot->Release();
    return *this;
}

CVelXmlDocument::~CVelXmlDocument()
{
    if (m_pRoot)
        m_pRoot->Release();
}

CVelXmlDocument CVelXmlDocument::ForParsing(const CVelXmlDocument& other) noexcept
{
    return CVelXmlDocument(other.DocTypeName());
}

CVelString CVelXmlDocument::DocTypeName() const noexcept
{
    std::lock_guard lock(s_DocumentLock);
    return m_sDocTypeName;
}

CVelXmlNode CVelXmlDocument::Root() const noexcept
{
    std::lock_guard lock(s_DocumentLock);
    return CVelXmlNode(m_pRoot);
}

CVelXmlNode CVelXmlDocument::FirstChild() const noexcept
{
    CVelXmlNode root = Root();
    return CVelXmlNode(root ? root->FirstChild() : nullptr);
}

CVelXmlNode CVelXmlDocument::RootElement() const noexcept
{
    CVelXmlNode root = Root();
    for (CVelXmlNodeImpl* p = root ? root->FirstChild() : nullptr; p; p = p->NextSibling())
        if (p->Type() == CVelXmlNodeImpl::TypeElement)
            return CVelXmlNode(p);
    return CVelXmlNode();
}
