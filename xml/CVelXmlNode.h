#pragma once
#include "xml/CVelXmlNodeImpl.h"

#include <cstdint>
#include <utility>

// A counted handle to an XML node: copying adds a holder, destruction releases
// one. The node's operations are reached through ->.
class CVelXmlNode
{
public:
    CVelXmlNode() noexcept = default;
    // Takes an additional reference on pNode (null allowed).
    explicit CVelXmlNode(CVelXmlNodeImpl* pNode) noexcept : m_pNode(pNode)
    {
        if (m_pNode)
            m_pNode->AddRef();
    }
    CVelXmlNode(const CVelXmlNode& other) noexcept : CVelXmlNode(other.m_pNode) {}
    CVelXmlNode(CVelXmlNode&& other) noexcept : m_pNode(std::exchange(other.m_pNode, nullptr)) {}
    CVelXmlNode& operator=(const CVelXmlNode& other) noexcept
    {
        CVelXmlNode(other).Swap(*this);
        return *this;
    }
    CVelXmlNode& operator=(CVelXmlNode&& other) noexcept
    {
        CVelXmlNode(std::move(other)).Swap(*this);
        return *this;
    }
    ~CVelXmlNode()
    {
        if (m_pNode)
            m_pNode->Release();
    }

    // A new node held only by the handle; an empty handle when out of memory.
    static CVelXmlNode Create(std::uint32_t uType, const CVelString& sName) noexcept
    {
        return Adopt(CVelXmlNodeImpl::Create(uType, sName));
    }
    // Takes over the caller's reference on pNode.
    static CVelXmlNode Adopt(CVelXmlNodeImpl* pNode) noexcept
    {
        CVelXmlNode node;
        node.m_pNode = pNode;
        return node;
    }

    CVelXmlNodeImpl* Get() const noexcept { return m_pNode; }
    CVelXmlNodeImpl* operator->() const noexcept { return m_pNode; }
    explicit operator bool() const noexcept { return m_pNode != nullptr; }
    bool AddChild(const CVelXmlNode& child) const noexcept
    {
        return m_pNode && m_pNode->AddChild(child.m_pNode);
    }
    void Swap(CVelXmlNode& other) noexcept { std::swap(m_pNode, other.m_pNode); }

private:
    CVelXmlNodeImpl* m_pNode = nullptr;
};
