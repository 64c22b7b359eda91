/*
 * Builds and tears down the counted nodes of an XML tree, with node and attribute records drawn
 * from two process-wide pools. A parent holds its children through a linked list that keeps their
 * order, while the name index beside it holds plain pointers for lookup. Attributes are arranged
 * the same way, so a change must keep list and index in step. When the last holder lets go,
 * Release passes the node to Destroy, which also frees the descendants nobody else holds.
 */
#include "xml/CVelXmlNodeImpl.h"

#include "xml/XmlRecordPool.h"

#include <new>

namespace
{
constinit XmlRecordPool<CVelXmlNodeImpl, 52> s_NodePool;
constinit XmlRecordPool<CVelXmlNodeImpl::Attr, 55> s_AttrPool;

// The pool deals in raw records, so the destructor runs by hand before the record goes back. The
// attribute must already be out of the list and the index, or the whole node must be going away.
void FreeAttr(CVelXmlNodeImpl::Attr* pAttr) noexcept
{
    pAttr->~Attr();
    s_AttrPool.Give(pAttr);
}
} // namespace

CVelXmlNodeImpl::CVelXmlNodeImpl(std::uint32_t uType, const CVelString& sName) noexcept
    : m_uType(uType), m_sName(sName), m_AttrIndex(0, &AttrIndex::Donor(), 0),
      m_ChildIndex(0, &ChildIndex::Donor(), 0)
{
}

CVelXmlNodeImpl::~CVelXmlNodeImpl()
{
    for (Attr* pAttr = m_pFirstAttr; pAttr != nullptr;)
    {
        Attr* pNext = pAttr->m_pNext;
        FreeAttr(pAttr);
        pAttr = pNext;
    }
}

CVelXmlNodeImpl* CVelXmlNodeImpl::Create(std::uint32_t uType, const CVelString& sName) noexcept
{
    void* pRec = s_NodePool.Take();
    return pRec ? new (pRec) CVelXmlNodeImpl(uType, sName) : nullptr;
}

void CVelXmlNodeImpl::Release() noexcept
{
    // The count is holders minus one, so the old value 0 marks the last holder: a new node has 0,
    // AddRef makes it 1, the first Release sees 1 and the second sees 0. The acquire-release order
    // lets the destroying thread see what other holders wrote.
    if (m_nRefs.fetch_sub(1, std::memory_order_acq_rel) == 0)
        Destroy(this);
}

// Iterative, so that a hostile, deeply nested tree cannot exhaust the stack.
// Nodes waiting for destruction are chained through their own sibling link,
// which is free once they are unlinked from their parent.
void CVelXmlNodeImpl::Destroy(CVelXmlNodeImpl* pNode) noexcept
{
    // A node at its last release has no parent, since a parent would still be a holder. Its
    // sibling link is therefore free to end the pending chain.
    pNode->m_pNext = nullptr;
    CVelXmlNodeImpl* pPending = pNode;
    while (pPending != nullptr)
    {
        CVelXmlNodeImpl* pDead = pPending;
        pPending = pDead->m_pNext;
        for (CVelXmlNodeImpl* pChild = pDead->m_pFirstChild; pChild != nullptr;)
        {
            CVelXmlNodeImpl* pNext = pChild->m_pNext;
            // The links are cleared before the count drops, because afterwards another thread may
            // release and destroy the child. A child still held elsewhere lives on as the detached
            // top of its own subtree.
            pChild->m_pNext = pChild->m_pPrev = nullptr;
            pChild->m_pParent = nullptr;
            if (pChild->m_nRefs.fetch_sub(1, std::memory_order_acq_rel) == 0)
            {
                pChild->m_pNext = pPending;
                pPending = pChild;
            }
            pChild = pNext;
        }
        pDead->m_pFirstChild = pDead->m_pLastChild = nullptr;
        pDead->~CVelXmlNodeImpl();
        s_NodePool.Give(pDead);
    }
}

bool CVelXmlNodeImpl::AddChild(CVelXmlNodeImpl* pChild) noexcept
{
    if (pChild == nullptr || pChild == this || pChild->m_pParent != nullptr)
        return false;
    // The index is updated first, so a failed Add leaves the child unlinked and without a new
    // holder. Adding a, b, a leaves the entry for a pointing at the first a with count 2.
    if (NPtr* pEntry = m_ChildIndex.LookupPtr(pChild->m_sName))
        ++pEntry->m_nCount;
    else if (m_ChildIndex.Add(pChild->m_sName, NPtr{pChild, 1}) != HashDone)
        return false;
    pChild->AddRef();
    pChild->m_pPrev = m_pLastChild;
    pChild->m_pNext = nullptr;
    if (m_pLastChild)
        m_pLastChild->m_pNext = pChild;
    else
        m_pFirstChild = pChild;
    m_pLastChild = pChild;
    pChild->m_pParent = this;
    return true;
}

// A missing neighbour means the attribute sits at that end of the list, so the node's first or
// last pointer is changed instead. The index is left alone.
void CVelXmlNodeImpl::UnlinkAttr(Attr* pAttr) noexcept
{
    (pAttr->m_pPrev ? pAttr->m_pPrev->m_pNext : m_pFirstAttr) = pAttr->m_pNext;
    (pAttr->m_pNext ? pAttr->m_pNext->m_pPrev : m_pLastAttr) = pAttr->m_pPrev;
    pAttr->m_pNext = pAttr->m_pPrev = nullptr;
}

void CVelXmlNodeImpl::AppendAttr(Attr* pAttr) noexcept
{
    pAttr->m_pPrev = m_pLastAttr;
    pAttr->m_pNext = nullptr;
    (m_pLastAttr ? m_pLastAttr->m_pNext : m_pFirstAttr) = pAttr;
    m_pLastAttr = pAttr;
}

bool CVelXmlNodeImpl::SetAttribute(const CVelString& sName, const CVelString& sValue) noexcept
{
    Attr* pAttr = nullptr;
    if (m_AttrIndex.Lookup(sName, &pAttr) == HashDone)
    {
        // The record is reused, so the index entry stays valid. Unlinking it here lets AppendAttr
        // move it to the end.
        pAttr->m_sValue = sValue;
        UnlinkAttr(pAttr);
    }
    else
    {
        void* pRec = s_AttrPool.Take();
        if (pRec == nullptr)
            return false;
        pAttr = new (pRec) Attr{nullptr, nullptr, sName, sValue};
        if (m_AttrIndex.Add(pAttr->m_sName, pAttr) != HashDone)
        {
            FreeAttr(pAttr);
            return false;
        }
    }
    AppendAttr(pAttr);
    return true;
}

bool CVelXmlNodeImpl::SetDeclarationAttribute(int nKind, const CVelString& sValue) noexcept
{
    try
    {
        if (nKind == DeclVersion)
            return SetAttribute(CVelString::FromLiteral("version"),
                                sValue.Length() ? sValue : CVelString::FromLiteral("1.0"));
        if (nKind == DeclEncoding)
            return SetAttribute(CVelString::FromLiteral("encoding"),
                                sValue.Length() ? sValue : CVelString::FromLiteral("utf-8"));
    }
    catch (const std::bad_alloc&)
    {
    }
    return false;
}

const CVelXmlNodeImpl::Attr* CVelXmlNodeImpl::GetAttribute(const CVelString& sName) const noexcept
{
    Attr* pAttr = nullptr;
    return m_AttrIndex.Lookup(sName, &pAttr) == HashDone ? pAttr : nullptr;
}

CVelString CVelXmlNodeImpl::GetAttributeValue(const CVelString& sName) const noexcept
{
    const Attr* pAttr = GetAttribute(sName);
    return pAttr ? pAttr->m_sValue : CVelString();
}

bool CVelXmlNodeImpl::RemoveAttribute(const CVelString& sName) noexcept
{
    Attr* pAttr = nullptr;
    // The index hands back the record as it drops the entry, so nothing can look it up once it is
    // freed.
    if (m_AttrIndex.Remove(sName, &pAttr) != HashDone)
        return false;
    UnlinkAttr(pAttr);
    FreeAttr(pAttr);
    return true;
}

CVelXmlNodeImpl* CVelXmlNodeImpl::FirstChildByName(const CVelString& sName) const noexcept
{
    NPtr entry;
    // The result carries no reference of its own; wrap it in a handle if it must outlive the
    // parent's hold.
    return m_ChildIndex.Lookup(sName, &entry) == HashDone ? entry.m_pFirst : nullptr;
}

std::int32_t CVelXmlNodeImpl::ChildCountByName(const CVelString& sName) const noexcept
{
    NPtr entry;
    return m_ChildIndex.Lookup(sName, &entry) == HashDone ? entry.m_nCount : 0;
}

CVelXmlNodeImpl* CVelXmlNodeImpl::NextSiblingByName() const noexcept
{
    // Walks the sibling list, so the cost grows with the number of siblings passed.
    if (m_pParent == nullptr)
        return nullptr;
    for (CVelXmlNodeImpl* p = m_pNext; p != nullptr; p = p->m_pNext)
        if (p->m_sName == m_sName)
            return p;
    return nullptr;
}

CVelXmlNodeImpl::PoolStats CVelXmlNodeImpl::NodePoolStats() noexcept
{
    auto s = s_NodePool.GetStats();
    return {s.uInUse, s.uTotal, s.nBlocks};
}

CVelXmlNodeImpl::PoolStats CVelXmlNodeImpl::AttrPoolStats() noexcept
{
    auto s = s_AttrPool.GetStats();
    return {s.uInUse, s.uTotal, s.nBlocks};
}
