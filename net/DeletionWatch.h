#pragma once

// Tells whether a socket was deleted during a call made through it: the socket's
// destructor sets the flag its slot points to. Watches nest; an inner one hands a
// deletion on to the outer one.
class DeletionWatch
{
public:
    explicit DeletionWatch(bool*& pbSlot) noexcept : m_pbSlot(pbSlot), m_pbOuter(pbSlot)
    {
        pbSlot = &m_bDeleted;
    }
    DeletionWatch(const DeletionWatch&) = delete;
    DeletionWatch& operator=(const DeletionWatch&) = delete;
    ~DeletionWatch()
    {
        if (!m_bDeleted)
            m_pbSlot = m_pbOuter;
        else if (m_pbOuter != nullptr)
            *m_pbOuter = true; // the slot went with the socket
    }
    bool Deleted() const noexcept { return m_bDeleted; }

private:
    bool*& m_pbSlot;
    bool* m_pbOuter;
    bool m_bDeleted = false;
};
