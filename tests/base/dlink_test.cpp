/*
 * Tests the intrusive list, whose links live inside the members, so appending allocates nothing
 * and a member can be in one list at a time. Items sit on the stack or the heap, and a shared
 * counter records their destruction. Most checks compare the values met on a walk from the first
 * member with the expected order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/CVelDLink.h"

namespace
{
struct Item : CVelDLink
{
    explicit Item(int v, int* pDeleted = nullptr) : value(v), deleted(pDeleted) {}
    // Counting here lets a test see deletions made by a list after the item itself is gone.
    ~Item()
    {
        if (deleted != nullptr)
            ++*deleted;
    }
    int value;
    int* deleted;
};

std::vector<int> Values(const CVelDList<Item>& list)
{
    std::vector<int> out;
    for (Item* p = list.First(); p != nullptr; p = list.Next(p))
        out.push_back(p->value);
    return out;
}

TEST(DLink, MembersStayInAppendOrderAndLeaveCleanly)
{
    Item a(1), b(2), c(3);
    CVelDList<Item> list;
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.First(), nullptr);
    EXPECT_FALSE(a.IsLinked());
    list.Append(&a);
    list.Append(&b);
    list.Append(&c);
    EXPECT_EQ(Values(list), (std::vector<int>{1, 2, 3}));

    b.Unlink();
    EXPECT_FALSE(b.IsLinked());
    EXPECT_EQ(b.m_pNext, nullptr);
    EXPECT_EQ(b.m_pPrev, nullptr);
    b.Unlink(); // unlinking twice does nothing
    EXPECT_EQ(Values(list), (std::vector<int>{1, 3}));

    // A member that was taken out comes back at the end, not at its old place, hence 1, 3, 2.
    list.Append(&b);
    EXPECT_EQ(Values(list), (std::vector<int>{1, 3, 2}));
    EXPECT_EQ(list.PopFront(), &a);
    EXPECT_FALSE(a.IsLinked());
    EXPECT_EQ(Values(list), (std::vector<int>{3, 2}));
}

TEST(DLink, AppendingMovesAMemberFromItsOldList)
{
    Item a(1), b(2);
    CVelDList<Item> first;
    CVelDList<Item> second;
    first.Append(&a);
    first.Append(&b);
    // There is no Unlink before this: Append itself has to take a out of first, or both lists
    // would use the same links.
    second.Append(&a);
    EXPECT_EQ(Values(first), (std::vector<int>{2}));
    EXPECT_EQ(Values(second), (std::vector<int>{1}));
}

TEST(DLink, DestroyedMemberLeavesItsList)
{
    CVelDList<Item> list;
    // Declared after the list, so a is destroyed first and leaves a list that still exists.
    Item a(1);
    {
        Item b(2);
        list.Append(&a);
        list.Append(&b);
    }
    EXPECT_EQ(Values(list), (std::vector<int>{1}));
}

TEST(DLink, ListDeletesMembersOnlyWhenItOwnsThem)
{
    int deleted = 0;
    // Lives on the stack, so a list that deleted it would corrupt memory; it may only be borrowed.
    Item kept(7, &deleted);
    {
        CVelDList<Item> borrowing;
        borrowing.Append(&kept);
    }
    EXPECT_EQ(deleted, 0);
    EXPECT_FALSE(kept.IsLinked()); // let go, not left pointing at a dead head
    {
        CVelDList<Item> owning(true);
        EXPECT_TRUE(owning.OwnsMembers());
        // An owning list ends its members with delete, so they must come from new.
        owning.Append(new Item(1, &deleted));
        owning.Append(new Item(2, &deleted));
    }
    // Exactly 2: kept shares the counter but is still alive here.
    EXPECT_EQ(deleted, 2);
}
} // namespace
