/*
 * Exercises a chained hash table whose entries come from a pool that several maps can share. Keys
 * pass through HashKey and are reduced to a bucket index, a full table grows on the next add, and
 * entries go back to the pool on a remove, an emptying resize or the map's destruction. Iterators
 * are tied to one map's contents: removing their entry moves them on, while additions detach them.
 * The pool counts maps and live entries as references, which lets the tests find lost or leaked
 * entries by number.
 */
#include "base/CVelUnivHash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
using IntMap = CVelUnivHash<std::int32_t, std::int32_t>;
using StringMap = CVelUnivHash<CVelString, std::int32_t>;
using SharedStringMap = CVelUnivHash<CVelString, const void*, HashSharedPool>;
using PtrMap = CVelUnivHash<const int*, char>;

// A new iterator already stands on the first entry, so the loop reads before it calls Next(); on
// an empty map it starts detached and the result is empty.
std::vector<std::int32_t> WalkKeys(IntMap& map)
{
    std::vector<std::int32_t> keys;
    for (IntMap::Iterator it(map); it.IsAttached(); it.Next())
        keys.push_back(it.Key());
    return keys;
}
} // namespace

TEST(CVelUnivHashTest, HashKeyForms)
{
    EXPECT_EQ(HashKey(std::int32_t{-1}), 0xFFFFFFFFu);
    EXPECT_EQ(HashKey(std::int32_t{33}), 33u);
    const auto* p = reinterpret_cast<const int*>(std::uintptr_t{0x0000000100000002});
    // The low half 2 rotated left by 7 is 0x100, and XOR with the high half 1 gives 0x101.
    EXPECT_EQ(HashKey(p), 0x101u);
    const auto* q = reinterpret_cast<const int*>(std::uintptr_t{0x80000000DEADBEEF});
    EXPECT_EQ(HashKey(q), std::rotl(0xDEADBEEFu, 7) ^ 0x80000000u);
    // The length is XORed with the four bytes read as a little-endian word, so 'a' (0x61) is the
    // lowest byte.
    EXPECT_EQ(HashKey(CVelString("abcd")), 4u ^ 0x64636261u);
    EXPECT_EQ(HashKey(CVelString()), 0u);
}

TEST(CVelUnivHashTest, ConstructionSizesBucketsAndPool)
{
    struct Case
    {
        std::uint64_t nRequested, nCapacity, nBuckets, nPoolEntries;
        std::uint32_t uState;
    };
    // Buckets are the capacity plus a tenth, rounded down: 97 + 9 = 106. Pool entries round the
    // request up to one less than a power of two, so 64 needs 127. A request for 1 gets a pool
    // entry but no buckets, and its capacity reads 0.
    const Case cases[] = {
        {0, 0, 0, 0, IntMap::StateNoBuckets},
        {1, 0, 0, 1, IntMap::StateNoBuckets},
        {2, 2, 2, 3, 0},
        {15, 15, 16, 15, 0},
        {64, 64, 70, 127, 0},
        {97, 97, 106, 127, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.nRequested);
        // In the rows with buckets, just 0x100 is left of these flags: the top bit and the low two
        // bits must not leak into the state.
        IntMap map(c.nRequested, nullptr, 0x80000000u | 0x100 | 3);
        EXPECT_EQ(map.Capacity(), c.nCapacity);
        EXPECT_EQ(map.BucketCount(), c.nBuckets);
        ASSERT_NE(map.Pool(), nullptr);
        EXPECT_EQ(map.Pool()->Total(), c.nPoolEntries);
        EXPECT_EQ(map.State(), c.uState | 0x100); // caller's other bits survive
        // These calls must also work on the rows without buckets, where there is no chain to
        // search.
        EXPECT_EQ(map.Lookup(1), HashAbsent);
        EXPECT_EQ(map.Remove(1), HashAbsent);
        EXPECT_EQ(map.LookupPtr(1), nullptr);
        IntMap::Iterator it(map);
        EXPECT_FALSE(it.IsAttached());
    }
}

TEST(CVelUnivHashTest, AddLookupRemoveAndReplace)
{
    IntMap map(15);
    EXPECT_EQ(map.Add(7, 70), HashDone);
    // Add refuses a key that is present and keeps the old value, which is why the lookup below
    // still reads 70.
    EXPECT_EQ(map.Add(7, 71), HashPresent);
    std::int32_t v = 0;
    EXPECT_EQ(map.Lookup(7, &v), HashDone);
    EXPECT_EQ(v, 70);
    EXPECT_EQ(map.AddOrReplace(7, 72), HashDone);
    EXPECT_EQ(map.Lookup(7, &v), HashDone);
    EXPECT_EQ(v, 72);
    // AddOrReplace returns HashDone for both outcomes, so the count tells a replacement (still 1)
    // from an insertion (2).
    EXPECT_EQ(map.Count(), 1u);
    EXPECT_EQ(map.AddOrReplace(8, 80), HashDone);
    EXPECT_EQ(map.Count(), 2u);
    *map.LookupPtr(8) = 81;
    // LookupPtr points at the stored value itself, so the write through it shows up in a normal
    // lookup.
    EXPECT_EQ(map.Lookup(8, &v), HashDone);
    EXPECT_EQ(v, 81);
    EXPECT_EQ(map.Remove(8, &v), HashDone);
    EXPECT_EQ(v, 81);
    EXPECT_EQ(map.Remove(8), HashAbsent);
    EXPECT_EQ(map.Lookup(8), HashAbsent);
    EXPECT_EQ(map.Count(), 1u);
    EXPECT_EQ(map.Lookup(7), HashDone);
}

TEST(CVelUnivHashTest, GrowthFollowsTwiceNPlusOne)
{
    IntMap map(15);
    const std::uint64_t expectedCapacity[] = {15, 31, 63, 127, 255};
    std::size_t step = 0;
    for (std::int32_t k = 0; k < 200; ++k)
    {
        // Growth happens inside the Add that finds the table full, so the expected step moves on
        // before the call. At k = 15 the count equals the capacity 15, and this Add must leave 31.
        if (map.Count() == map.Capacity())
            ++step;
        ASSERT_EQ(map.Add(k * 7919, k), HashDone);
        ASSERT_EQ(map.Capacity(), expectedCapacity[step]) << k;
        ASSERT_EQ(map.BucketCount(), map.Capacity() + map.Capacity() / 10);
    }
    EXPECT_EQ(map.Capacity(), 255u);
    EXPECT_EQ(map.BucketCount(), 280u);
    // The entries have been through four rehashes by now; a lost or misplaced one would show up
    // here.
    for (std::int32_t k = 0; k < 200; ++k)
    {
        std::int32_t v = -1;
        ASSERT_EQ(map.Lookup(k * 7919, &v), HashDone) << k;
        EXPECT_EQ(v, k);
    }

    IntMap empty(0);
    EXPECT_EQ(empty.Add(1, 1), HashDone);
    // Twice 0 plus 1 would be 1, which the construction test shows has no buckets, so growth from
    // 0 goes to 3 instead.
    EXPECT_EQ(empty.Capacity(), 3u);
    EXPECT_EQ(empty.BucketCount(), 3u);
    EXPECT_EQ(empty.State() & IntMap::StateNoBuckets, 0u);
    // Keys 2 and 3 fill the three places; key 4 forces the step to 2 * 3 + 1 = 7.
    for (std::int32_t k = 2; k <= 4; ++k)
        EXPECT_EQ(empty.Add(k, k), HashDone);
    EXPECT_EQ(empty.Capacity(), 7u);
}

TEST(CVelUnivHashTest, SixteenthAddGrowsFifteenToThirtyOne)
{
    IntMap map(15);
    for (std::int32_t k = 0; k < 15; ++k)
        map.Add(k, k);
    EXPECT_EQ(map.Capacity(), 15u);
    EXPECT_EQ(map.BucketCount(), 16u);
    // One key beyond the capacity; 31 gives 31 + 3 = 34 buckets.
    map.Add(15, 15);
    EXPECT_EQ(map.Capacity(), 31u);
    EXPECT_EQ(map.BucketCount(), 34u);
    for (std::int32_t k = 0; k < 16; ++k)
        EXPECT_EQ(map.Lookup(k), HashDone) << k;
}

TEST(CVelUnivHashTest, WalkOrderIsBucketThenInsertion)
{
    struct Case
    {
        std::uint64_t nCapacity;
        std::vector<std::int32_t> adds;
        std::vector<std::int32_t> walk;
    };
    // A bucket is the key modulo the bucket count. In the last row, 0, 7 and 14 sit in buckets 0,
    // 1 and 2 of three; with seven buckets they share bucket 0. Moving them in walk order, each to
    // the front, gives 14, 7, 0, and 21 then goes before them.
    const Case cases[] = {
        // 16 buckets: 33, 1 and 17 share bucket 1 and keep their order after bucket 0.
        {15, {33, 1, 17, 16}, {16, 33, 1, 17}},
        // Capacity 0: adding 5 grows to 3 buckets and puts 5 in bucket 2; 2 joins after it.
        {0, {5, 2}, {5, 2}},
        {0, {5, 2, 3}, {3, 5, 2}},
        // The 4th key grows 3 -> 7 (7 buckets): a rehash reverses each bucket's
        // order and the key that made it grow stands first in its bucket.
        {0, {7, 14, 0, 21}, {21, 14, 7, 0}},
    };
    for (const Case& c : cases)
    {
        IntMap map(c.nCapacity);
        for (std::int32_t k : c.adds)
            ASSERT_EQ(map.Add(k, k), HashDone);
        EXPECT_EQ(WalkKeys(map), c.walk);
    }
}

TEST(CVelUnivHashTest, ResizeRehashesOrEmpties)
{
    IntMap map(15);
    for (std::int32_t k = 0; k < 10; ++k)
        map.Add(k, k * 2);
    // True keeps the entries and rehashes them into 100 + 10 buckets.
    EXPECT_EQ(map.Resize(true, 100), HashDone);
    EXPECT_EQ(map.Capacity(), 100u);
    EXPECT_EQ(map.BucketCount(), 110u);
    EXPECT_EQ(map.Count(), 10u);
    for (std::int32_t k = 0; k < 10; ++k)
    {
        std::int32_t v = -1;
        EXPECT_EQ(map.Lookup(k, &v), HashDone);
        EXPECT_EQ(v, k * 2);
    }
    // A table without buckets cannot take the entries: refused, nothing lost.
    EXPECT_EQ(map.Resize(true, 1), HashNoMemory);
    EXPECT_EQ(map.Count(), 10u);
    EXPECT_EQ(map.Lookup(9), HashDone);

    // One map and ten entries make 11 references. After the emptying resize just the map's own
    // reference is left.
    const std::int64_t nRefs = map.Pool()->References();
    EXPECT_EQ(map.Resize(false, 20), HashDone);
    EXPECT_EQ(map.Count(), 0u);
    EXPECT_EQ(map.Capacity(), 20u);
    EXPECT_EQ(map.Lookup(3), HashAbsent);
    EXPECT_EQ(map.Pool()->References(), nRefs - 10); // entries went back to the pool
    // An emptied map stays usable with its new size.
    EXPECT_EQ(map.Add(3, 3), HashDone);
}

// When the entry under an iterator is removed, the iterator moves to the successor at once and the
// following Next() stays there. Without that pause, a loop that removes and then calls Next()
// would skip an entry.
TEST(CVelUnivHashTest, IteratorMovesOnWhenItsEntryIsRemoved)
{
    IntMap map(15);
    for (std::int32_t k : {33, 1, 17, 2, 5})
        map.Add(k, k);
    // Walk: 33, 1, 17 (bucket 1), 2 (bucket 2), 5 (bucket 5).
    IntMap::Iterator it(map);
    ASSERT_EQ(it.Key(), 33);
    ASSERT_TRUE(it.Next());
    ASSERT_EQ(it.Key(), 1);
    EXPECT_EQ(map.Remove(1), HashDone);
    ASSERT_TRUE(it.IsAttached());
    EXPECT_TRUE(it.Next());
    EXPECT_EQ(it.Key(), 17); // the entry after the removed one, not the one after that
    // Removing the last entry of a chain moves on to the next bucket.
    EXPECT_EQ(map.Remove(17), HashDone);
    EXPECT_TRUE(it.Next());
    EXPECT_EQ(it.Key(), 2);
    // Removing an entry the iterator does not stand on leaves it alone.
    EXPECT_EQ(map.Remove(33), HashDone);
    EXPECT_EQ(it.Key(), 2);
    EXPECT_TRUE(it.Next());
    EXPECT_EQ(it.Key(), 5);
    // Removing the last entry of the walk detaches the iterator.
    EXPECT_EQ(map.Remove(5), HashDone);
    EXPECT_FALSE(it.IsAttached());
    // Next() on a detached iterator is allowed and reports the end again.
    EXPECT_FALSE(it.Next());
}

TEST(CVelUnivHashTest, RemovingEveryVisitedEntryVisitsEachOnce)
{
    // The start sizes lead to different final tables: 0, 3 and 15 grow to 255, while 64 goes
    // through 129 to 259, so the chains are laid out differently.
    for (std::uint64_t nCapacity : {0u, 3u, 15u, 64u})
    {
        IntMap map(nCapacity);
        for (std::int32_t k = 0; k < 150; ++k)
            map.Add(k * 13, k);
        // A multiset keeps repeats, so its size counts visits, while the set built from it below
        // counts distinct keys.
        std::multiset<std::int32_t> seen;
        IntMap::Iterator it(map);
        for (; it.IsAttached(); it.Next())
        {
            seen.insert(it.Key());
            ASSERT_EQ(map.Remove(it.Key()), HashDone);
        }
        EXPECT_EQ(seen.size(), 150u);
        EXPECT_EQ(std::set<std::int32_t>(seen.begin(), seen.end()).size(), 150u);
        EXPECT_EQ(map.Count(), 0u);
    }
}

TEST(CVelUnivHashTest, ChangesOtherThanRemoveDetachIterators)
{
    IntMap map(15);
    for (std::int32_t k = 0; k < 5; ++k)
        map.Add(k, k);
    {
        IntMap::Iterator a(map), b(map);
        // The sixth entry fits in capacity 15, so the iterators are detached by the insertion
        // itself and not by a rehash.
        map.Add(100, 0);
        EXPECT_FALSE(a.IsAttached());
        EXPECT_FALSE(b.IsAttached());
    }
    {
        IntMap::Iterator it(map);
        // Key 1 is already there; replacing its value is enough to detach.
        map.AddOrReplace(1, 5);
        EXPECT_FALSE(it.IsAttached());
    }
    {
        IntMap::Iterator it(map);
        map.Resize(true, 50);
        EXPECT_FALSE(it.IsAttached());
    }
    // Allocated by hand so that the map dies before the iterator. The iterator's own destructor
    // then runs without a map to unregister from.
    auto* pMap = new IntMap(15);
    pMap->Add(1, 1);
    IntMap::Iterator survivor(*pMap);
    ASSERT_TRUE(survivor.IsAttached());
    delete pMap;
    EXPECT_FALSE(survivor.IsAttached());
}

TEST(CVelUnivHashTest, SwapMovesContentsAndIterators)
{
    IntMap a(15), b(0);
    a.Add(1, 10);
    a.Add(2, 20);
    b.Add(9, 90);
    IntMap::Iterator onA(a);
    ASSERT_TRUE(onA.IsAttached());
    // Read before the swap, to show later that the iterator still stands on the same entry.
    const std::int32_t firstKey = onA.Key();
    a.Swap(b);
    EXPECT_EQ(a.Count(), 1u);
    EXPECT_EQ(b.Count(), 2u);
    // Capacity travels with the contents: b started at 0 and grew to 3 for key 9.
    EXPECT_EQ(a.Capacity(), 3u);
    EXPECT_EQ(b.Lookup(2), HashDone);
    EXPECT_EQ(a.Lookup(9), HashDone);
    ASSERT_TRUE(onA.IsAttached());
    EXPECT_EQ(onA.Key(), firstKey);
    // The iterator now belongs to b: a change of b ends it, a change of a does not.
    a.Add(50, 0);
    EXPECT_TRUE(onA.IsAttached());
    b.Add(51, 0);
    EXPECT_FALSE(onA.IsAttached());
}

TEST(CVelUnivHashTest, StringKeysHoldReferencesAndCompareByBytes)
{
    StringMap map(15);
    CVelString key("a key long enough for the heap");
    // A raw pointer adds no reference. The count leaves out the first holder: 0 with key alone, 1
    // once the map has a copy. The pointer stays valid because key outlives these checks.
    const CVelStringRec* pRec = key.Rec();
    EXPECT_EQ(map.Add(key, 1), HashDone);
    EXPECT_EQ(pRec->Count(), 1);
    EXPECT_EQ(map.Lookup(CVelString("a key long enough for the heap")), HashDone);
    // Equal length and equal cached hash, different bytes: different keys.
    const CVelString a("abcdefgh"), b("`bcd\xE5"
                                      "fgh");
    // The first four bytes differ in bit 0 and the last four in bit 7, differences that cancel
    // when the first word is rotated left by 7 and XORed with the second. The literal is split
    // after \xE5 because f is a hex digit and would be read as part of the escape.
    ASSERT_EQ(a.Hash(), b.Hash());
    EXPECT_EQ(map.Add(a, 2), HashDone);
    EXPECT_EQ(map.Add(b, 3), HashDone);
    std::int32_t v = 0;
    EXPECT_EQ(map.Lookup(b, &v), HashDone);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(map.Add(CVelString(), 4), HashDone);
    EXPECT_EQ(map.Add(CVelString(""), 5), HashPresent); // the empty string is one key
    EXPECT_EQ(map.Remove(key), HashDone);
    EXPECT_EQ(pRec->Count(), 0);
    map.Add(key, 6);
    map.Resize(false, 3);
    EXPECT_EQ(pRec->Count(), 0); // emptied maps release their keys
    map.Add(key, 7);
    {
        StringMap other(0);
        other.Add(key, 8);
        // Both maps hold the record besides key; leaving the block drops the reference of other.
        EXPECT_EQ(pRec->Count(), 2);
    }
    EXPECT_EQ(pRec->Count(), 1);
}

TEST(CVelUnivHashTest, PointerKeys)
{
    // The pointed-to values are all zero, so 20 separate entries prove that keys compare by
    // address and not by content.
    int values[20] = {};
    PtrMap map(64);
    for (int& x : values)
        ASSERT_EQ(map.Add(&x, 'y'), HashDone);
    EXPECT_EQ(map.Count(), 20u);
    char c = 0;
    EXPECT_EQ(map.Lookup(&values[7], &c), HashDone);
    EXPECT_EQ(c, 'y');
    int other = 0;
    EXPECT_EQ(map.Lookup(&other), HashAbsent);
}

TEST(CVelUnivHashTest, PoolIsSharedAndFreedWithItsLastMap)
{
    auto* pFirst = new IntMap(15);
    const CVelHashPool* pPool = pFirst->Pool();
    EXPECT_EQ(pPool->References(), 1);
    // Four blocks for 15 entries fits sizes of 1, 2, 4 and 8.
    EXPECT_EQ(pPool->Blocks(), 4);
    // The second argument names a map whose pool is to be shared, so no new pool is made for this
    // one.
    IntMap second(0, pFirst);
    EXPECT_EQ(second.Pool(), pPool);
    EXPECT_EQ(pPool->References(), 2);
    for (std::int32_t k = 0; k < 10; ++k)
        pFirst->Add(k, k);
    second.Add(1, 1);
    // Two maps plus 10 + 1 entries make 13 references.
    EXPECT_EQ(pPool->References(), 2 + 11);
    EXPECT_EQ(pPool->FreeCount(), 15u - 11u);
    // Takes away one map and its ten entries, 13 - 11 = 2. The pool, and with it pPool, lives on
    // through second.
    delete pFirst;
    EXPECT_EQ(pPool->References(), 2);
    EXPECT_EQ(pPool->FreeCount(), 15u - 1u);
    // The last map's destruction frees the pool; ASan reports a leak otherwise.
}

TEST(CVelUnivHashTest, DonorMapsSharePoolsAcrossThreads)
{
    SharedStringMap& donor = SharedStringMap::Donor();
    EXPECT_EQ(donor.Count(), 0u);
    // Other maps may already share this pool, so the check at the end compares with this value
    // instead of a fixed number.
    const std::int64_t nBefore = donor.Pool()->References();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [t]
            {
                for (int round = 0; round < 200; ++round)
                {
                    // Starting from capacity 0, twenty keys grow each map several times while the
                    // other threads take entries from the same pool.
                    SharedStringMap map(0, &SharedStringMap::Donor());
                    for (int k = 0; k < 20; ++k)
                    {
                        const CVelString key = CVelString::FromInt(t * 1000 + k);
                        // A failed ASSERT returns from the lambda alone; the other threads and the
                        // checks after the join still run.
                        ASSERT_EQ(map.Add(key, nullptr), HashDone);
                    }
                    // Half the entries go back through Remove and the other ten through the map's
                    // destructor, so both paths run concurrently.
                    for (int k = 0; k < 20; k += 2)
                        ASSERT_EQ(map.Remove(CVelString::FromInt(t * 1000 + k)), HashDone);
                    ASSERT_EQ(map.Count(), 10u);
                }
            });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(donor.Pool()->References(), nBefore);
    // Valid because the donor itself holds no entries; one entry leaked by a thread would make the
    // free count smaller than the total.
    EXPECT_EQ(donor.Pool()->FreeCount(), donor.Pool()->Total());
}
