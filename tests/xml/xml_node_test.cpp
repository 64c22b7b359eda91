/*
 * Checks how nodes keep attributes and children, what keeps a node alive, and how document handles
 * share a tree. Trees are built by hand with SetAttribute and AddChild and read back through the
 * links that callers walk. Raw node pointers appear throughout and stay valid while a handle or a
 * parent still holds the node. The pool counters are static, so the tests that expect zero also
 * need nodes made earlier in the process to be released by then.
 */
#include "xml/CVelXmlDocument.h"
#include "xml/CVelXmlNode.h"

#include <gtest/gtest.h>

#include "XmlTestSupport.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Follows m_pNext from the first attribute and gives "name=value" in list order, so one comparison
// checks order, values and the absence of stray records.
std::vector<std::string> AttrOrder(const CVelXmlNode& node)
{
    std::vector<std::string> order;
    for (const auto* pAttr = node->FirstAttribute(); pAttr; pAttr = pAttr->m_pNext)
        order.push_back(Str(pAttr->m_sName) + "=" + Str(pAttr->m_sValue));
    return order;
}

TEST(XmlNode, ResettingAnAttributeMovesItToTheEndKeepingOneRecord)
{
    CVelXmlNode node = Element("e");
    ASSERT_TRUE(node->SetAttribute(S("a"), S("1")));
    ASSERT_TRUE(node->SetAttribute(S("b"), S("2")));
    // Taken before the reset: the same address afterwards shows that the record was relinked, not
    // replaced, as a=1, b=2 became b=2, a=3.
    const auto* pFirstA = node->GetAttribute(S("a"));
    ASSERT_TRUE(node->SetAttribute(S("a"), S("3")));
    EXPECT_EQ(AttrOrder(node), (std::vector<std::string>{"b=2", "a=3"}));
    EXPECT_EQ(node->GetAttribute(S("a")), pFirstA);
    EXPECT_EQ(Str(node->GetAttributeValue(S("a"))), "3");
    EXPECT_EQ(node->GetAttribute(S("missing")), nullptr);
    // A missing attribute reads as an empty string; a caller that must tell missing from empty
    // needs GetAttribute, which gives null.
    EXPECT_TRUE(node->GetAttributeValue(S("missing")).IsEmpty());
}

TEST(XmlNode, RemoveAttributeJoinsItsNeighbours)
{
    CVelXmlNode node = Element("e");
    for (const char* psz : {"a", "b", "c"})
        ASSERT_TRUE(node->SetAttribute(S(psz), S(psz)));
    EXPECT_TRUE(node->RemoveAttribute(S("b")));
    EXPECT_FALSE(node->RemoveAttribute(S("b")));
    EXPECT_EQ(AttrOrder(node), (std::vector<std::string>{"a=a", "c=c"}));
    EXPECT_TRUE(node->RemoveAttribute(S("c")));
    EXPECT_TRUE(node->RemoveAttribute(S("a")));
    EXPECT_FALSE(node->HasAttributes());
    // Adding to a list that was emptied shows that no link to a removed record is left behind.
    ASSERT_TRUE(node->SetAttribute(S("d"), S("4")));
    EXPECT_EQ(AttrOrder(node), (std::vector<std::string>{"d=4"}));
}

// Kind 1 sets version and kind 2 sets encoding, with 1.0 and utf-8 standing in for an empty value.
// The neighbouring kinds 0 and 3 are refused and leave the node without attributes.
TEST(XmlNode, SetDeclarationAttributeByKind)
{
    struct Case
    {
        int nKind;
        const char* pszValue;
        bool bOk;
        const char* pszName;
        const char* pszStored;
    };
    const Case aCases[] = {
        {1, "", true, "version", "1.0"},    {1, "1.1", true, "version", "1.1"},
        {2, "", true, "encoding", "utf-8"}, {2, "windows-1251", true, "encoding", "windows-1251"},
        {0, "x", false, nullptr, nullptr},  {3, "x", false, nullptr, nullptr},
    };
    for (const Case& c : aCases)
    {
        SCOPED_TRACE(c.nKind);
        CVelXmlNode decl = CVelXmlNode::Create(CVelXmlNodeImpl::TypeDeclaration, S("xml"));
        EXPECT_EQ(decl->SetDeclarationAttribute(c.nKind, S(c.pszValue)), c.bOk);
        if (c.bOk)
            EXPECT_EQ(AttrOrder(decl),
                      (std::vector<std::string>{std::string(c.pszName) + "=" + c.pszStored}));
        else
            EXPECT_FALSE(decl->HasAttributes());
    }
}

TEST(XmlNode, AddChildRefusesNullSelfAndAdoptedNodes)
{
    CVelXmlNode parent = Element("p");
    CVelXmlNode other = Element("o");
    CVelXmlNode child = Element("c");
    EXPECT_FALSE(parent->AddChild(nullptr));
    EXPECT_FALSE(parent->AddChild(parent.Get()));
    ASSERT_TRUE(parent->AddChild(child.Get()));
    // A node has at most one parent, so a second AddChild fails for another parent and for the
    // same one. The checks below see that neither refusal changed a child list or the name index.
    EXPECT_FALSE(other->AddChild(child.Get()));
    EXPECT_FALSE(parent->AddChild(child.Get()));
    EXPECT_EQ(child->Parent(), parent.Get());
    EXPECT_EQ(other->FirstChild(), nullptr);
    EXPECT_EQ(parent->FirstChild(), child.Get());
    EXPECT_EQ(child->NextSibling(), nullptr);
    EXPECT_EQ(parent->ChildCountByName(S("c")), 1);
    // The count reads 1 with two holders, so it counts those beyond the first.
    EXPECT_EQ(child->RefCount(), 1); // the handle and the parent
}

TEST(XmlNode, ChildrenOfOneNameAreWalkedThroughTheIndex)
{
    CVelXmlNode list = Element("List");
    // These pointers outlive the loop's handles because the list holds its children. They are
    // gathered in insertion order, which the index walk has to match.
    std::vector<CVelXmlNodeImpl*> algos;
    for (const char* psz :
         {"CongestionControl", "System", "CongestionControl", "CongestionControl"})
    {
        CVelXmlNode child = Element(psz);
        ASSERT_TRUE(list.AddChild(child));
        if (child->Name() == S("CongestionControl"))
            algos.push_back(child.Get());
    }
    const CVelString sName = S("CongestionControl");
    EXPECT_EQ(list->ChildCountByName(sName), 3);
    EXPECT_EQ(list->ChildCountByName(S("System")), 1);
    EXPECT_EQ(list->ChildCountByName(S("Other")), 0);
    EXPECT_EQ(list->FirstChildByName(S("Other")), nullptr);

    std::vector<CVelXmlNodeImpl*> walked;
    for (CVelXmlNodeImpl* p = list->FirstChildByName(sName); p; p = p->NextSiblingByName())
        walked.push_back(p);
    EXPECT_EQ(walked, algos);

    // Without a parent there is no index to look in, so both sibling calls must give null.
    CVelXmlNode lone = Element("CongestionControl");
    EXPECT_EQ(lone->NextSiblingByName(), nullptr);
    EXPECT_EQ(lone->NextSibling(), nullptr);
}

TEST(XmlNode, ReleasingTheLastHolderFreesTheTreeAndThePools)
{
    {
        CVelXmlNode root = Element("r");
        CVelXmlNode kept;
        for (int i = 0; i < 50; ++i)
        {
            CVelXmlNode child = Element(i % 2 ? "odd" : "even");
            ASSERT_TRUE(child->SetAttribute(S("n"), CVelString::FromInt(i)));
            ASSERT_TRUE(child.AddChild(Element("leaf")));
            ASSERT_TRUE(root.AddChild(child));
            if (i == 7)
                kept = child;
        }
        // One root, 50 children and 50 leaves make 101 nodes.
        EXPECT_GT(CVelXmlNodeImpl::NodePoolStats().uInUse, 100u);
        // Drops the root's one handle. Child 7 and its leaf stay because kept holds the child,
        // which gives the 2 nodes in use below.
        root = CVelXmlNode();
        // A subtree held elsewhere outlives its parent, detached from it.
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->Parent(), nullptr);
        EXPECT_EQ(kept->NextSibling(), nullptr);
        EXPECT_EQ(Str(kept->GetAttributeValue(S("n"))), "7");
        EXPECT_EQ(Str(kept->FirstChild()->Name()), "leaf");
        EXPECT_EQ(CVelXmlNodeImpl::NodePoolStats().uInUse, 2u);
    }
    // Read after the scope, once kept is gone too. Zero blocks means the pools gave their memory
    // back, not just that the records are free.
    const auto nodes = CVelXmlNodeImpl::NodePoolStats();
    const auto attrs = CVelXmlNodeImpl::AttrPoolStats();
    EXPECT_EQ(nodes.uInUse, 0u);
    EXPECT_EQ(nodes.nBlocks, 0);
    EXPECT_EQ(attrs.uInUse, 0u);
    EXPECT_EQ(attrs.nBlocks, 0);
}

// Freeing the chain with a nested call per level would need 100000 stack frames, so the release
// has to work without recursion.
TEST(XmlNode, ReleasingAHundredThousandDeepChainDoesNotRecurse)
{
    constexpr int Depth = 100000;
    {
        CVelXmlNode root = Element("r");
        CVelXmlNodeImpl* pTip = root.Get();
        for (int i = 0; i < Depth; ++i)
        {
            CVelXmlNode child = Element("n");
            ASSERT_TRUE(pTip->AddChild(child.Get()));
            pTip = child.Get();
        }
    }
    EXPECT_EQ(CVelXmlNodeImpl::NodePoolStats().uInUse, 0u);
}

TEST(XmlDocument, RootElementSkipsALeadingDeclaration)
{
    CVelXmlDocument doc(S("D"));
    EXPECT_FALSE(doc.FirstChild());
    EXPECT_FALSE(doc.RootElement());
    CVelXmlNode decl = CVelXmlNode::Create(CVelXmlNodeImpl::TypeDeclaration, S("xml"));
    CVelXmlNode first = Element("first");
    ASSERT_TRUE(doc.Root().AddChild(decl));
    EXPECT_FALSE(doc.RootElement());
    ASSERT_TRUE(doc.Root().AddChild(first));
    ASSERT_TRUE(doc.Root().AddChild(Element("second")));
    EXPECT_EQ(doc.FirstChild().Get(), decl.Get());
    EXPECT_EQ(doc.RootElement().Get(), first.Get());
    EXPECT_EQ(Str(doc.DocTypeName()), "D");
    EXPECT_EQ(doc.Root()->Type(), CVelXmlNodeImpl::TypeRoot);
    EXPECT_TRUE(doc.Root()->Name().IsEmpty());
}

// Assignment makes both documents use one tree and takes over the DOCTYPE name. ForParsing takes
// just the name and starts a new, empty tree.
TEST(XmlDocument, AssignmentSharesAndForParsingStartsEmpty)
{
    CVelXmlDocument a(S("A"));
    ASSERT_TRUE(a.Root().AddChild(Element("x")));
    CVelXmlDocument b(S("B"));
    b = a;
    EXPECT_EQ(b.Root().Get(), a.Root().Get());
    EXPECT_EQ(Str(b.DocTypeName()), "A");

    CVelXmlDocument fresh = CVelXmlDocument::ForParsing(a);
    EXPECT_EQ(Str(fresh.DocTypeName()), "A");
    EXPECT_NE(fresh.Root().Get(), a.Root().Get());
    EXPECT_FALSE(fresh.FirstChild());
}

// One thread replaces a shared document while another walks it.
TEST(XmlDocument, ReplacingWhileAnotherThreadReadsIsSafe)
{
    CVelXmlDocument shared(S("NoName"));
    std::atomic<bool> bStop{false};
    std::thread reader(
        [&]
        {
            while (!bStop.load())
            {
                // This handle keeps the tree alive for the whole walk, even if shared is given
                // another one meanwhile; the raw pointers below depend on it.
                CVelXmlNode root = shared.RootElement();
                if (!root)
                    continue;
                for (CVelXmlNodeImpl* p = root->FirstChildByName(S("c")); p;
                     p = p->NextSiblingByName())
                    EXPECT_EQ(Str(p->GetAttributeValue(S("v"))), "1");
            }
        });
    for (int i = 0; i < 2000; ++i)
    {
        CVelXmlDocument next(S("Doc"));
        CVelXmlNode root = Element("List");
        for (int k = 0; k < 3; ++k)
        {
            CVelXmlNode c = Element("c");
            c->SetAttribute(S("v"), S("1"));
            root.AddChild(c);
        }
        next.Root().AddChild(root);
        // The tree is complete before it is published and is not changed afterwards, so the reader
        // meets either the empty start document or a full list with v=1 on each c.
        shared = next;
    }
    bStop = true;
    reader.join();
    EXPECT_EQ(Str(shared.DocTypeName()), "Doc");
}
} // namespace
