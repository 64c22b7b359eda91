/*
 * Keeps timers in a binary min-heap, smallest key at index 0. Each timer stores its own key and
 * index, so Update and Remove reach it without a search, and the sift steps rewrite that index at
 * every move. Nothing here locks, so callers must serialise access.
 */
#include "net/CVelHeap.h"

#include "net/CVelSocketTimer.h"

std::int64_t CVelHeap::TopKey() const noexcept
{
    return m_Records.empty() ? INT64_MAX : m_Records[0]->m_nHeapKey;
}

bool CVelHeap::Insert(std::int64_t nKey, CVelSocketTimer* pTimer) noexcept
{
    // Growing first means a failed allocation leaves heap and timer untouched, and push_back below
    // cannot throw out of this noexcept method.
    if (m_Records.size() == m_Records.capacity())
    {
        try
        {
            m_Records.reserve(2 * m_Records.size() + 1);
        }
        catch (...)
        {
            return false;
        }
    }
    pTimer->m_nHeapKey = nKey;
    m_Records.push_back(pTimer);
    pTimer->m_nHeapIndex = Count() - 1;
    SiftUp(Count() - 1);
    return true;
}

void CVelHeap::Update(CVelSocketTimer* pTimer, std::int64_t nKey) noexcept
{
    const std::int64_t nOld = pTimer->m_nHeapKey;
    pTimer->m_nHeapKey = nKey;
    if (nKey > nOld)
        SiftDown(pTimer->m_nHeapIndex);
    else if (nKey < nOld)
        SiftUp(pTimer->m_nHeapIndex);
}

// The timer must be in the heap: its index is used unchecked.
void CVelHeap::Remove(CVelSocketTimer* pTimer) noexcept
{
    const std::int32_t i = pTimer->m_nHeapIndex;
    const std::int32_t nLast = Count() - 1;
    pTimer->m_nHeapIndex = -1;
    CVelSocketTimer* pMoved = m_Records[nLast];
    m_Records.pop_back();
    if (i == nLast)
        return;
    Place(i, pMoved);
    // The moved record may belong below or above its new place.
    SiftDown(i);
    // An unchanged index means it did not sink, so it may have to rise. With keys 1, 10, 2, 11,
    // 12, 3, removing 11 puts 3 at index 3, under 10, and SiftUp swaps them.
    if (pMoved->m_nHeapIndex == i)
        SiftUp(i);
}

void CVelHeap::Clear() noexcept
{
    for (CVelSocketTimer* pTimer : m_Records)
        pTimer->m_nHeapIndex = -1;
    m_Records.clear();
}

void CVelHeap::Place(std::int32_t i, CVelSocketTimer* pTimer) noexcept
{
    m_Records[i] = pTimer;
    pTimer->m_nHeapIndex = i;
}

void CVelHeap::SiftUp(std::int32_t i) noexcept
{
    CVelSocketTimer* pMoving = m_Records[i];
    while (i > 0)
    {
        const std::int32_t nParent = (i - 1) / 2;
        if (!(pMoving->m_nHeapKey < m_Records[nParent]->m_nHeapKey))
            break;
        Place(i, m_Records[nParent]);
        i = nParent;
    }
    Place(i, pMoving);
}

void CVelHeap::SiftDown(std::int32_t i) noexcept
{
    const std::int32_t n = Count();
    CVelSocketTimer* pMoving = m_Records[i];
    for (;;)
    {
        std::int32_t nChild = 2 * i + 1;
        if (nChild >= n)
            break;
        // Lifting the smaller child keeps it no greater than its sibling.
        if (nChild + 1 < n && m_Records[nChild + 1]->m_nHeapKey < m_Records[nChild]->m_nHeapKey)
            ++nChild;
        if (!(m_Records[nChild]->m_nHeapKey < pMoving->m_nHeapKey))
            break;
        Place(i, m_Records[nChild]);
        i = nChild;
    }
    Place(i, pMoving);
}
