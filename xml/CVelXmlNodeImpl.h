#pragma once
#include "base/CVelString.h"
#include "base/CVelUnivHash.h"

#include <atomic>
#include <cstdint>

// One node of an XML tree: a declaration, an element or the root container of a
// document. Reference counted (count = holders - 1) and pooled process-wide, so
// a tree may be built on one thread and released on another. Attributes and
// children keep their order and are indexed by name.
class CVelXmlNodeImpl
{
public:
    static constexpr std::uint32_t TypeRoot = 0;
    static constexpr std::uint32_t TypeDeclaration = 1;
    static constexpr std::uint32_t TypeElement = 3;

    // Declaration attribute kinds of SetDeclarationAttribute.
    static constexpr int DeclVersion = 1;
    static constexpr int DeclEncoding = 2;

    struct Attr
    {
        Attr* m_pNext = nullptr;
        Attr* m_pPrev = nullptr;
        CVelString m_sName;
        CVelString m_sValue;
    };

    struct NPtr
    {
        CVelXmlNodeImpl* m_pFirst = nullptr; // not a holder
        std::int32_t m_nCount = 0;
    };

    using AttrIndex = CVelUnivHash<CVelString, Attr*, HashSharedPool>;
    using ChildIndex = CVelUnivHash<CVelString, NPtr, HashSharedPool>;

    struct PoolStats
    {
        std::uint64_t uInUse;
        std::uint64_t uTotal;
        int nBlocks;
    };

    // A new node with one holder (the caller), or null when no record can be had.
    static CVelXmlNodeImpl* Create(std::uint32_t uType, const CVelString& sName) noexcept;

    CVelXmlNodeImpl(const CVelXmlNodeImpl&) = delete;
    CVelXmlNodeImpl& operator=(const CVelXmlNodeImpl&) = delete;

    void AddRef() noexcept { m_nRefs.fetch_add(1, std::memory_order_relaxed); }
    // Destroys the node (and every subtree nobody else holds) on the last release.
    void Release() noexcept;

    // Appends pChild, which gains this node as a holder. False for null, for
    // the node itself and for a node that already has a parent.
    bool AddChild(CVelXmlNodeImpl* pChild) noexcept;

    // Sets or replaces; the attribute becomes the last one. False when out of
    // memory (the node is then unchanged).
    bool SetAttribute(const CVelString& sName, const CVelString& sValue) noexcept;
    // DeclVersion sets "version" (empty: "1.0"), DeclEncoding sets "encoding"
    // (empty: "utf-8"); any other kind is refused.
    bool SetDeclarationAttribute(int nKind, const CVelString& sValue) noexcept;
    const Attr* GetAttribute(const CVelString& sName) const noexcept;
    // The value, or the empty string when the attribute is absent.
    CVelString GetAttributeValue(const CVelString& sName) const noexcept;
    bool RemoveAttribute(const CVelString& sName) noexcept;
    const Attr* FirstAttribute() const noexcept { return m_pFirstAttr; }
    bool HasAttributes() const noexcept { return m_pFirstAttr != nullptr; }

    CVelXmlNodeImpl* FirstChild() const noexcept { return m_pFirstChild; }
    CVelXmlNodeImpl* NextSibling() const noexcept { return m_pParent ? m_pNext : nullptr; }
    CVelXmlNodeImpl* FirstChildByName(const CVelString& sName) const noexcept;
    CVelXmlNodeImpl* NextSiblingByName() const noexcept;
    // How many children were added under this name.
    std::int32_t ChildCountByName(const CVelString& sName) const noexcept;

    const CVelString& Name() const noexcept { return m_sName; }
    std::uint32_t Type() const noexcept { return m_uType; }
    CVelXmlNodeImpl* Parent() const noexcept { return m_pParent; }
    std::int32_t RefCount() const noexcept { return m_nRefs.load(std::memory_order_relaxed); }

    // Node and attribute records currently taken from their pools.
    static PoolStats NodePoolStats() noexcept;
    static PoolStats AttrPoolStats() noexcept;

private:
    CVelXmlNodeImpl(std::uint32_t uType, const CVelString& sName) noexcept;
    ~CVelXmlNodeImpl();

    static void Destroy(CVelXmlNodeImpl* pNode) noexcept;
    void UnlinkAttr(Attr* pAttr) noexcept;
    void AppendAttr(Attr* pAttr) noexcept;

    CVelXmlNodeImpl* m_pNext = nullptr;
    CVelXmlNodeImpl* m_pPrev = nullptr;
    std::atomic<std::int32_t> m_nRefs{0};
    CVelXmlNodeImpl* m_pParent = nullptr;
    std::uint32_t m_uType;
    CVelString m_sName;
    CVelXmlNodeImpl* m_pFirstChild = nullptr;
    CVelXmlNodeImpl* m_pLastChild = nullptr;
    Attr* m_pFirstAttr = nullptr;
    Attr* m_pLastAttr = nullptr;
    AttrIndex m_AttrIndex;
    ChildIndex m_ChildIndex;
};
