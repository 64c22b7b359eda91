/*
 * Lends scratch memory to formatting calls from two pools, each guarded by its own lock. A lease
 * pops what is free, allocates what is missing, and pushes everything back when it is destroyed.
 * At exit the releaser closes both pools and frees their lists; leases that end later delete what
 * they hold.
 */
#include "base/sSprintfBuffers.h"

#include "base/CVelTmpSprintf2StringsArray.h"

#include <mutex>

namespace
{
// Plain data with constant initialisation, so that the pools are usable from
// any static constructor or destructor; the releaser below empties them at exit.
constinit sSprintfBuffers g_sprintfBuffers{};
constinit sSprintf2Buffers g_sprintf2Buffers{};

// The caller must hold the pool's lock. An empty list gives null, and the link is cleared so that
// a popped node no longer refers to the list.
template <class T> T* Pop(T*& pHead) noexcept
{
    T* p = pHead;
    if (p)
    {
        pHead = p->m_pNext;
        p->m_pNext = nullptr;
    }
    return p;
}

template <class T> void Push(T*& pHead, T* p) noexcept
{
    // A lease may hold only some of its parts, so null is accepted and ignored.
    if (!p)
        return;
    p->m_pNext = pHead;
    pHead = p;
}

template <class T> void FreeList(T*& pHead) noexcept
{
    while (T* p = Pop(pHead))
        delete p;
}

struct PoolReleaser
{
    ~PoolReleaser()
    {
        Close(g_sprintfBuffers, nullptr);
        Close(g_sprintf2Buffers, &g_sprintf2Buffers.m_pFreeArrays);
    }
    static void Close(sSprintfBuffers& pool, CVelTmpSprintf2StringsArray** ppArrays) noexcept
    {
        std::lock_guard lock(pool.m_lock);
        // Set under the same lock as the freeing, so a lease returned afterwards cannot push onto
        // a list that nobody will empty again.
        pool.m_bClosed = true;
        FreeList(pool.m_pFree64);
        FreeList(pool.m_pFree32);
        if (ppArrays)
            FreeList(*ppArrays);
    }
} g_poolReleaser;
} // namespace

CVelSprintfLease CVelSprintfLease::ForFormat()
{
    return CVelSprintfLease(g_sprintfBuffers, nullptr);
}

CVelSprintfLease CVelSprintfLease::ForFormatArgs()
{
    return CVelSprintfLease(g_sprintf2Buffers, &g_sprintf2Buffers.m_pFreeArrays);
}

CVelSprintfLease::CVelSprintfLease(sSprintfBuffers& pool,
                                   CVelTmpSprintf2StringsArray** ppFreeArrays)
    : m_pPool(&pool), m_ppFreeArrays(ppFreeArrays)
{
    {
        // The lock covers only the pops. Allocation happens after it, so other threads do not spin
        // while the heap works.
        std::lock_guard lock(pool.m_lock);
        m_p64 = Pop(pool.m_pFree64);
        m_p32 = Pop(pool.m_pFree32);
        if (ppFreeArrays)
            m_pArray = Pop(*ppFreeArrays);
    }
    try
    {
        if (!m_p64)
            m_p64 = new sSprintfBlock(g_nSprintfTextBlock);
        if (!m_p32)
            m_p32 = new sSprintfBlock(g_nSprintfSpecBlock);
        if (ppFreeArrays && !m_pArray)
            m_pArray = new CVelTmpSprintf2StringsArray;
    }
    catch (...)
    {
        // A constructor that throws gets no destructor call, so the parts already obtained are
        // handed back here.
        GiveBack();
        throw;
    }
}

CVelSprintfLease::CVelSprintfLease(CVelSprintfLease&& other) noexcept
    : m_pPool(other.m_pPool), m_ppFreeArrays(other.m_ppFreeArrays), m_p64(other.m_p64),
      m_p32(other.m_p32), m_pArray(other.m_pArray)
{
    // Leaves the source with nothing, so its destructor returns early and the parts are not given
    // back twice.
    other.m_p64 = nullptr;
    other.m_p32 = nullptr;
    other.m_pArray = nullptr;
}

CVelSprintfLease::~CVelSprintfLease()
{
    GiveBack();
}

void CVelSprintfLease::GiveBack() noexcept
{
    if (!m_p64 && !m_p32 && !m_pArray)
        return;
    // Done before locking, to keep the spin lock's hold time short.
    if (m_pArray)
        m_pArray->Clear();
    {
        std::lock_guard lock(m_pPool->m_lock);
        if (!m_pPool->m_bClosed)
        {
            Push(m_pPool->m_pFree64, m_p64);
            Push(m_pPool->m_pFree32, m_p32);
            if (m_ppFreeArrays)
                Push(*m_ppFreeArrays, m_pArray);
            m_p64 = m_p32 = nullptr;
            m_pArray = nullptr;
            return;
        }
    }
    // The pool is closed, so the parts are freed here, outside the lock; deleting null does
    // nothing.
    delete m_p64;
    delete m_p32;
    delete m_pArray;
    m_p64 = m_p32 = nullptr;
    m_pArray = nullptr;
}
