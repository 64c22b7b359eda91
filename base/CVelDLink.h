#pragma once

// An intrusive list link: both pointers are null while the link is in no list.
// An object finds its way back from a link by deriving from it, or by keeping a
// pointer to itself next to it.
class CVelDLink
{
public:
    CVelDLink() = default;
    CVelDLink(const CVelDLink&) = delete;
    CVelDLink& operator=(const CVelDLink&) = delete;
    ~CVelDLink() { Unlink(); }

    bool IsLinked() const noexcept { return m_pNext != nullptr; }
    // Leaves the list it is in; nothing happens when it is in none.
    void Unlink() noexcept
    {
        if (m_pNext == nullptr)
            return;
        m_pPrev->m_pNext = m_pNext;
        m_pNext->m_pPrev = m_pPrev;
        m_pNext = nullptr;
        m_pPrev = nullptr;
    }

    CVelDLink* m_pNext = nullptr;
    CVelDLink* m_pPrev = nullptr;
};

// Head of a list of T (a class derived from CVelDLink), members in the order
// appended. A list that owns its members deletes them when it is destroyed; one
// that does not just lets them go.
template <class T = CVelDLink> class CVelDList
{
public:
    explicit CVelDList(bool bOwnsMembers = false) : m_bOwnsMembers(bOwnsMembers)
    {
        m_Head.m_pNext = &m_Head;
        m_Head.m_pPrev = &m_Head;
    }
    CVelDList(const CVelDList&) = delete;
    CVelDList& operator=(const CVelDList&) = delete;
    ~CVelDList()
    {
        while (T* pMember = PopFront())
        {
            if (m_bOwnsMembers)
                delete pMember;
        }
        m_Head.m_pNext = nullptr;
        m_Head.m_pPrev = nullptr;
    }

    bool IsEmpty() const noexcept { return m_Head.m_pNext == &m_Head; }
    bool OwnsMembers() const noexcept { return m_bOwnsMembers; }

    // Appends a member that is in no list (it leaves its old list first).
    void Append(T* pMember) noexcept
    {
        CVelDLink* pLink = pMember;
        pLink->Unlink();
        pLink->m_pPrev = m_Head.m_pPrev;
        pLink->m_pNext = &m_Head;
        m_Head.m_pPrev->m_pNext = pLink;
        m_Head.m_pPrev = pLink;
    }

    // The first member, or null when the list is empty.
    T* First() const noexcept { return Member(m_Head.m_pNext); }
    // The member after pMember, or null at the end.
    T* Next(const T* pMember) const noexcept
    {
        return Member(static_cast<const CVelDLink*>(pMember)->m_pNext);
    }
    // Takes the first member out of the list, or null when empty.
    T* PopFront() noexcept
    {
        T* pFirst = First();
        if (pFirst != nullptr)
            static_cast<CVelDLink*>(pFirst)->Unlink();
        return pFirst;
    }

private:
    T* Member(CVelDLink* pLink) const noexcept
    {
        return pLink == &m_Head ? nullptr : static_cast<T*>(pLink);
    }

    CVelDLink m_Head; // sentinel: points to itself when the list is empty
    bool m_bOwnsMembers;
};
