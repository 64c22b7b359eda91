#pragma once
#include "base/CVelHashPool.h"
#include "base/CVelSpinLock.h"
#include "base/CVelString.h"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>

// Hashes of the key types a map may have.
inline std::uint32_t HashKey(const CVelString& s) noexcept
{
    return s.Hash();
}
inline std::uint32_t HashKey(std::int32_t n) noexcept
{
    return static_cast<std::uint32_t>(n);
}
template <class T> inline std::uint32_t HashKey(T* p) noexcept
{
    const auto u = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
    return std::rotl(static_cast<std::uint32_t>(u), 7) ^ static_cast<std::uint32_t>(u >> 32);
}

// Where a map's entries come from: a pool of its own, or one pool shared by every map
// of the same instance, taken under a spin lock (for maps used on many threads).
inline constexpr int HashOwnPool = -1;
inline constexpr int HashSharedPool = 1;

template <class K, class V, int PoolKind = HashOwnPool> class CVelUnivHashIterator;

// What a changing operation of a map answers.
enum HashResult : int
{
    HashDone = 0,
    HashAbsent = 1,   // the key is not there (Lookup, Remove)
    HashPresent = 1,  // the key is there already (Add)
    HashNoMemory = 2, // or the map is unusable
    HashCannotGrow = 3,
};

// A chained hash map with pooled entries. The capacity N is the number of
// entries taken before the map grows to 2N + 1; there are N + N/10 buckets.
// Operations answer a HashResult.
// A CVelString key holds a reference on its record; every other key and every
// value is copied bit for bit and never destroyed by the map. Not
// synchronised. With HashSharedPool the entry pools are shared between threads
// under one spin lock per instance: such maps share the pool of Donor().
template <class K, class V, int PoolKind = HashOwnPool> class CVelUnivHash
{
    static_assert(std::is_same_v<K, CVelString> || std::is_trivially_copyable_v<K>,
                  "keys are CVelString or plain values");
    static_assert(std::is_trivially_copyable_v<V>, "values are copied bit for bit");

public:
    using Iterator = CVelUnivHashIterator<K, V, PoolKind>;

    static constexpr std::uint32_t StateUnusable = 1;
    static constexpr std::uint32_t StateNoBuckets = 2;

    explicit CVelUnivHash(std::uint64_t nCapacity = 0, CVelUnivHash* pShareWith = nullptr,
                          std::uint32_t uFlags = 0) noexcept;
    CVelUnivHash(const CVelUnivHash&) = delete;
    CVelUnivHash& operator=(const CVelUnivHash&) = delete;
    virtual ~CVelUnivHash();

    virtual std::uint32_t HashKey(const K& key) const noexcept { return ::HashKey(key); }
    // Exchanges the contents; iterators follow their entries.
    virtual void Swap(CVelUnivHash& other) noexcept;
    // Rebuilds with a new capacity; without rehashing the map is emptied.
    virtual HashResult Resize(bool bRehash, std::uint64_t nCapacity) noexcept;

    HashResult Add(const K& key, const V& value) noexcept { return Insert<false>(key, value); }
    HashResult AddOrReplace(const K& key, const V& value) noexcept
    {
        return Insert<true>(key, value);
    }
    HashResult Lookup(const K& key, V* pValue = nullptr) const noexcept;
    V* LookupPtr(const K& key) noexcept;
    HashResult Remove(const K& key, V* pValue = nullptr) noexcept;

    std::uint64_t Count() const noexcept { return m_nCount; }
    std::uint64_t Capacity() const noexcept { return m_nCapacity; }
    std::uint64_t BucketCount() const noexcept { return m_nBuckets; }
    std::uint32_t State() const noexcept { return m_uState; }
    bool IsUsable() const noexcept { return (m_uState & StateUnusable) == 0; }
    const CVelHashPool* Pool() const noexcept { return m_pPool; }

    // The process-wide map, empty, whose pool the maps of this instance share.
    static CVelUnivHash& Donor()
    {
        static CVelUnivHash s_donor;
        return s_donor;
    }

private:
    friend class CVelUnivHashIterator<K, V, PoolKind>;

    struct Entry
    {
        Entry* pNext;
        K key;
        V value;
    };
    static_assert(alignof(Entry) <= alignof(std::max_align_t));

    static CVelSpinLock* PoolLock() noexcept
    {
        if constexpr (PoolKind == HashSharedPool)
            return &s_poolLock;
        else
            return nullptr;
    }
    std::uint64_t BucketOf(const K& key) const noexcept
    {
        return static_cast<std::uint64_t>(CVelUnivHash::HashKey(key)) % m_nBuckets;
    }
    // The link that points at the key's entry, or the null link ending its chain.
    Entry** FindLink(const K& key) const noexcept;
    template <bool Replace> HashResult Insert(const K& key, const V& value) noexcept;
    void DetachIterators() noexcept;
    void FreeEntry(Entry* pEntry) noexcept;

    CVelHashPool* m_pPool = nullptr;
    std::uint64_t m_nCapacity = 0;
    std::uint64_t m_nCount = 0;
    std::uint64_t m_nBuckets = 0;
    Entry** m_ppBuckets = nullptr;
    std::uint32_t m_uState = 0;
    Iterator* m_pIterators = nullptr;

    static constinit inline CVelSpinLock s_poolLock{};
};

// Walks a map in bucket order. Survives removals through the map (it moves on
// to the following entry); Add, AddOrReplace, Resize and the map's
// destruction detach it. While attached it always stands on an entry.
template <class K, class V, int PoolKind> class CVelUnivHashIterator
{
public:
    using Map = CVelUnivHash<K, V, PoolKind>;

    explicit CVelUnivHashIterator(Map& map) noexcept;
    CVelUnivHashIterator(const CVelUnivHashIterator&) = delete;
    CVelUnivHashIterator& operator=(const CVelUnivHashIterator&) = delete;
    ~CVelUnivHashIterator() { Detach(); }

    bool IsAttached() const noexcept { return m_pMap != nullptr; }
    const K& Key() const noexcept { return m_pEntry->key; }
    V& Value() const noexcept { return m_pEntry->value; }
    // Moves to the following entry; false (and detached) past the last one.
    bool Next() noexcept;
    void Detach() noexcept;

private:
    friend class CVelUnivHash<K, V, PoolKind>;
    using Entry = typename Map::Entry;

    // Moves to the entry after the current one; false when there is none.
    bool Step() noexcept;

    CVelUnivHashIterator* m_pNext = nullptr;
    CVelUnivHashIterator** m_ppPrev = nullptr;
    Map* m_pMap = nullptr;
    Entry* m_pEntry = nullptr;
    std::uint64_t m_nBucket = 0;
    bool m_bAdvanced = false;
};

// ---- map ----

template <class K, class V, int PoolKind>
CVelUnivHash<K, V, PoolKind>::CVelUnivHash(std::uint64_t nCapacity, CVelUnivHash* pShareWith,
                                         std::uint32_t uFlags) noexcept
    : m_uState(uFlags & ~(0x80000000u | StateUnusable | StateNoBuckets))
{
    if (nCapacity < 2)
        m_uState |= StateNoBuckets;
    else
    {
        m_nCapacity = nCapacity;
        m_nBuckets = nCapacity + nCapacity / 10;
        m_ppBuckets = static_cast<Entry**>(std::calloc(m_nBuckets, sizeof(Entry*)));
        if (!m_ppBuckets)
        {
            m_nCapacity = m_nBuckets = 0;
            m_uState |= StateUnusable | StateNoBuckets;
        }
    }
    if (pShareWith)
    {
        m_pPool = pShareWith->m_pPool;
        if (m_pPool)
            m_pPool->AddRef();
        else
            m_uState |= StateUnusable;
        return;
    }
    m_pPool = CVelHashPool::Create(sizeof(Entry), PoolLock());
    if (!m_pPool || !m_pPool->Fill(nCapacity))
        m_uState |= StateUnusable;
}

template <class K, class V, int PoolKind> CVelUnivHash<K, V, PoolKind>::~CVelUnivHash()
{
    DetachIterators();
    for (std::uint64_t b = 0; m_nCount > 0 && b < m_nBuckets; ++b)
    {
        for (Entry* p = m_ppBuckets[b]; p;)
        {
            Entry* pNext = p->pNext;
            FreeEntry(p);
            p = pNext;
        }
    }
    std::free(m_ppBuckets);
    m_ppBuckets = nullptr;
    m_nCount = 0;
    if (m_pPool)
        m_pPool->Release();
    m_pPool = nullptr;
    m_uState |= StateUnusable;
}

template <class K, class V, int PoolKind>
void CVelUnivHash<K, V, PoolKind>::FreeEntry(Entry* pEntry) noexcept
{
    pEntry->~Entry();
    m_pPool->Give(pEntry);
}

template <class K, class V, int PoolKind>
void CVelUnivHash<K, V, PoolKind>::DetachIterators() noexcept
{
    while (m_pIterators)
        m_pIterators->Detach();
}

template <class K, class V, int PoolKind>
typename CVelUnivHash<K, V, PoolKind>::Entry**
CVelUnivHash<K, V, PoolKind>::FindLink(const K& key) const noexcept
{
    Entry** ppLink = &m_ppBuckets[BucketOf(key)];
    while (*ppLink && !((*ppLink)->key == key))
        ppLink = &(*ppLink)->pNext;
    return ppLink;
}

template <class K, class V, int PoolKind>
template <bool Replace>
HashResult CVelUnivHash<K, V, PoolKind>::Insert(const K& key, const V& value) noexcept
{
    DetachIterators();
    if (m_uState & StateUnusable)
        return HashNoMemory;
    Entry** ppPlace = nullptr;
    if (m_ppBuckets)
    {
        ppPlace = FindLink(key);
        if (*ppPlace)
        {
            if constexpr (!Replace)
                return HashPresent;
            (*ppPlace)->value = value;
            return HashDone;
        }
    }
    if (m_nCount >= m_nCapacity)
    {
        const std::uint64_t nGrown = m_nCapacity < 3 ? 3 : 2 * m_nCapacity + 1;
        if (nGrown < m_nCount)
            return HashCannotGrow;
        if (const HashResult eResult = Resize(true, nGrown); eResult != HashDone)
            return eResult;
        ppPlace = &m_ppBuckets[BucketOf(key)];
    }
    void* pStorage = m_pPool->Take();
    if (!pStorage)
        return HashNoMemory;
    Entry* pEntry = new (pStorage) Entry{*ppPlace, key, value};
    *ppPlace = pEntry;
    ++m_nCount;
    return HashDone;
}

template <class K, class V, int PoolKind>
HashResult CVelUnivHash<K, V, PoolKind>::Lookup(const K& key, V* pValue) const noexcept
{
    if (m_uState & (StateUnusable | StateNoBuckets))
        return HashAbsent;
    const Entry* pEntry = *FindLink(key);
    if (!pEntry)
        return HashAbsent;
    if (pValue)
        *pValue = pEntry->value;
    return HashDone;
}

template <class K, class V, int PoolKind>
V* CVelUnivHash<K, V, PoolKind>::LookupPtr(const K& key) noexcept
{
    if (m_uState & (StateUnusable | StateNoBuckets))
        return nullptr;
    Entry* pEntry = *FindLink(key);
    return pEntry ? &pEntry->value : nullptr;
}

template <class K, class V, int PoolKind>
HashResult CVelUnivHash<K, V, PoolKind>::Remove(const K& key, V* pValue) noexcept
{
    if (m_uState & (StateUnusable | StateNoBuckets))
        return HashAbsent;
    Entry** ppLink = FindLink(key);
    Entry* pEntry = *ppLink;
    if (!pEntry)
        return HashAbsent;
    for (Iterator* pIt = m_pIterators; pIt;)
    {
        Iterator* pNextIt = pIt->m_pNext;
        if (pIt->m_pEntry == pEntry)
        {
            if (pIt->Step())
                pIt->m_bAdvanced = true;
            else
                pIt->Detach();
        }
        pIt = pNextIt;
    }
    if (pValue)
        *pValue = pEntry->value;
    *ppLink = pEntry->pNext;
    --m_nCount;
    FreeEntry(pEntry);
    return HashDone;
}

template <class K, class V, int PoolKind>
HashResult CVelUnivHash<K, V, PoolKind>::Resize(bool bRehash, std::uint64_t nCapacity) noexcept
{
    CVelUnivHash temp(nCapacity, this, m_uState);
    if (bRehash)
    {
        // Entries need buckets to go to: a table without any cannot take them.
        if (!temp.IsUsable() || (m_nCount > 0 && !temp.m_ppBuckets))
            return HashNoMemory;
        for (std::uint64_t b = 0; b < m_nBuckets; ++b)
        {
            for (Entry* p = m_ppBuckets[b]; p;)
            {
                Entry* pNext = p->pNext;
                Entry*& pHead = temp.m_ppBuckets[temp.BucketOf(p->key)];
                p->pNext = pHead;
                pHead = p;
                ++temp.m_nCount;
                p = pNext;
            }
            m_ppBuckets[b] = nullptr;
        }
        m_nCount = 0;
    }
    Swap(temp);
    return HashDone;
}

template <class K, class V, int PoolKind>
void CVelUnivHash<K, V, PoolKind>::Swap(CVelUnivHash& other) noexcept
{
    std::swap(m_pPool, other.m_pPool);
    std::swap(m_nCapacity, other.m_nCapacity);
    std::swap(m_nCount, other.m_nCount);
    std::swap(m_nBuckets, other.m_nBuckets);
    std::swap(m_ppBuckets, other.m_ppBuckets);
    std::swap(m_uState, other.m_uState);
    std::swap(m_pIterators, other.m_pIterators);
    for (CVelUnivHash* pMap : {this, &other})
    {
        if (pMap->m_pIterators)
            pMap->m_pIterators->m_ppPrev = &pMap->m_pIterators;
        for (Iterator* pIt = pMap->m_pIterators; pIt; pIt = pIt->m_pNext)
            pIt->m_pMap = pMap;
    }
}

// ---- iterator ----

template <class K, class V, int PoolKind>
CVelUnivHashIterator<K, V, PoolKind>::CVelUnivHashIterator(Map& map) noexcept
{
    if (!map.m_ppBuckets || map.m_nCount == 0 || !map.IsUsable())
        return;
    std::uint64_t b = 0;
    while (!map.m_ppBuckets[b])
        ++b;
    m_nBucket = b;
    m_pEntry = map.m_ppBuckets[b];
    m_pMap = &map;
    m_pNext = map.m_pIterators;
    if (m_pNext)
        m_pNext->m_ppPrev = &m_pNext;
    m_ppPrev = &map.m_pIterators;
    map.m_pIterators = this;
}

template <class K, class V, int PoolKind> bool CVelUnivHashIterator<K, V, PoolKind>::Step() noexcept
{
    if (m_pEntry->pNext)
    {
        m_pEntry = m_pEntry->pNext;
        return true;
    }
    for (std::uint64_t b = m_nBucket + 1; b < m_pMap->m_nBuckets; ++b)
    {
        if (m_pMap->m_ppBuckets[b])
        {
            m_nBucket = b;
            m_pEntry = m_pMap->m_ppBuckets[b];
            return true;
        }
    }
    return false;
}

template <class K, class V, int PoolKind> bool CVelUnivHashIterator<K, V, PoolKind>::Next() noexcept
{
    if (!m_pMap)
        return false;
    if (m_bAdvanced)
    {
        m_bAdvanced = false;
        return true;
    }
    if (Step())
        return true;
    Detach();
    return false;
}

template <class K, class V, int PoolKind>
void CVelUnivHashIterator<K, V, PoolKind>::Detach() noexcept
{
    if (!m_pMap)
        return;
    *m_ppPrev = m_pNext;
    if (m_pNext)
        m_pNext->m_ppPrev = m_ppPrev;
    m_pNext = nullptr;
    m_ppPrev = nullptr;
    m_pMap = nullptr;
    m_pEntry = nullptr;
    m_bAdvanced = false;
}
