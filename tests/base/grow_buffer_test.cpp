/*
 * Tests three ways of holding memory: an array owner whose template argument selects what a failed
 * allocation does, a byte buffer that begins on caller storage and moves to the heap, and an arena
 * that packs small strings into shared blocks. The buffer tests follow one path, append or grow,
 * then commit, then turn the bytes into a string; once growth fails, appends and conversions are
 * refused until a rollback. The arena tests compare parent records and addresses to show which
 * pieces share a block.
 */
#include "base/CVelGrowBuffer.h"
#include "base/CVelPtr.h"
#include "base/CVelStringArena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace
{
std::string Str(const CVelString& s)
{
    return std::string(s.View());
}

// Too many 8-byte elements to address: about 2^62 of them on a 64-bit build need 2^65 bytes, so
// the byte count would wrap if it were multiplied unchecked.
constexpr std::size_t Huge = std::numeric_limits<std::size_t>::max() / 4;

struct Counted
{
    // Goes up and down with each object, so a wrong number of constructions or destructions shows
    // as a wrong total.
    static inline int s_nLive = 0;
    Counted() { ++s_nLive; }
    ~Counted() { --s_nLive; }
};
} // namespace

TEST(CVelPtrTest, AllocatesAndFollowsItsFailurePolicy)
{
    {
        CVelPtr_<Counted, 1> p(5);
        EXPECT_EQ(p.Count(), 5u);
        EXPECT_EQ(p.Requested(), 5u);
        EXPECT_EQ(Counted::s_nLive, 5);
        CVelPtr_<Counted, 1> q(std::move(p));
        EXPECT_EQ(p.Get(), nullptr);
        EXPECT_EQ(q.Count(), 5u);
        // Drops the five old elements and makes two new ones; a leak of the old array would leave
        // seven alive.
        q.Reset(2);
        EXPECT_EQ(Counted::s_nLive, 2);
    }
    EXPECT_EQ(Counted::s_nLive, 0);

    CVelPtr_<char, 0> none(0);
    EXPECT_EQ(none.Get(), nullptr);
    EXPECT_EQ(none.Count(), 0u);

    CVelPtr_<std::uint64_t, 0> quiet(Huge);
    EXPECT_EQ(quiet.Get(), nullptr);
    EXPECT_EQ(quiet.Count(), 0u);
    // The requested count is kept after a failure, so a caller can tell a failed request from a
    // request for zero elements.
    EXPECT_EQ(quiet.Requested(), Huge);
    CVelPtr_<std::uint64_t, -1> quietToo(Huge);
    EXPECT_EQ(quietToo.Get(), nullptr);

    // Caught by hand because the thrown value is a plain C string and its text is checked as well
    // as its type.
    try
    {
        CVelPtr_<std::uint64_t, 1> loud(Huge);
        FAIL() << "no exception";
    }
    catch (const char* psz)
    {
        EXPECT_STREQ(psz, "Memory allocation error");
    }
}

TEST(CVelGrowBufferTest, StartsOnUserStorageAndMovesToTheHeap)
{
    char storage[16];
    CVelGrowBuffer buffer(storage, sizeof storage, CVelGrowBuffer::ClearOkOnFailure);
    EXPECT_TRUE(buffer.Append("0123456789", 10));
    EXPECT_EQ(buffer.Data(), storage);
    EXPECT_TRUE(buffer.Append("abcdef", 6));
    EXPECT_EQ(buffer.Data(), storage); // exactly full
    EXPECT_TRUE(buffer.Append("!", 1));
    EXPECT_NE(buffer.Data(), storage);
    // 16 bytes written plus 1 new byte is 17, and doubled that is 34.
    EXPECT_EQ(buffer.Capacity(), 34u); // twice what is needed
    EXPECT_EQ(Str(buffer.ToString()), "0123456789abcdef!");
    // Small needs get at least 32 bytes.
    char tiny[2];
    CVelGrowBuffer small(tiny, sizeof tiny, CVelGrowBuffer::ThrowOnFailure);
    EXPECT_TRUE(small.Append("abc", 3));
    // Doubling the 3 needed bytes would give just 6, so the minimum decides.
    EXPECT_EQ(small.Capacity(), 32u);
    // Writing in place after Grow.
    ASSERT_TRUE(small.Grow(4));
    std::memcpy(small.End(), "defg", 4);
    // Grow makes room but leaves the written count alone; Commit adds the 4 bytes placed at End(),
    // giving 3 + 4 = 7.
    small.Commit(4);
    EXPECT_EQ(Str(small.ToString()), "abcdefg");
}

TEST(CVelGrowBufferTest, HeapStartAndEmptyResults)
{
    CVelGrowBuffer buffer(1024, CVelGrowBuffer::ThrowOnFailure);
    EXPECT_EQ(buffer.Capacity(), 1024u);
    EXPECT_TRUE(buffer.ToString().IsEmpty());
    EXPECT_TRUE(buffer.WrapAsString().IsEmpty());
    for (int i = 0; i < 200; ++i)
        buffer.Append("0123456789", 10);
    EXPECT_EQ(buffer.Written(), 2000u);
    EXPECT_EQ(buffer.ToString().Length(), 2000);
}

TEST(CVelGrowBufferTest, OversizedGrowthClearsTheOkFlagInBothPolicies)
{
    for (auto ePolicy : {CVelGrowBuffer::ClearOkOnFailure, CVelGrowBuffer::ThrowOnFailure})
    {
        char storage[8];
        CVelGrowBuffer buffer(storage, sizeof storage, ePolicy);
        buffer.Append("abc", 3);
        // An oversized request answers false even under ThrowOnFailure, and both the 3 bytes
        // written and the storage stay as they were.
        EXPECT_FALSE(buffer.Grow(CVelGrowBuffer::MaxBytes));
        EXPECT_FALSE(buffer.IsOk());
        EXPECT_EQ(buffer.Written(), 3u);
        EXPECT_EQ(buffer.Data(), storage);
        EXPECT_FALSE(buffer.Append("d", 1)); // nothing more once not ok
        EXPECT_EQ(buffer.Written(), 3u);
        EXPECT_THROW(buffer.ToString(), const char*);
        EXPECT_THROW(buffer.WrapAsString(), const char*);
        // Cutting back to 2 bytes also restores the ok flag, which makes conversion possible
        // again.
        buffer.Rollback(2);
        EXPECT_TRUE(buffer.IsOk());
        EXPECT_EQ(Str(buffer.ToString()), "ab");
        // Added to the 2 bytes written, this size would wrap round to 1 and look small, so the
        // limit must be tested without that sum.
        EXPECT_FALSE(buffer.Grow(std::numeric_limits<std::uint64_t>::max()));
    }
}

TEST(CVelGrowBufferTest, WrapAsStringSeesTheBufferWithoutCopying)
{
    char storage[64];
    CVelGrowBuffer buffer(storage, sizeof storage, CVelGrowBuffer::ClearOkOnFailure);
    buffer.Append("wrapped", 7);
    const CVelString s = buffer.WrapAsString();
    EXPECT_EQ(s.CStr(), storage);
    EXPECT_EQ(Str(s), "wrapped");
    EXPECT_TRUE(s.Rec()->Flags() & CVelStringRec::FlagExternal);
}

TEST(CVelStringArenaTest, PacksPiecesIntoSharedBlocks)
{
    CVelStringArena arena(16);
    const CVelString ab = arena.Pack("ab");
    const CVelString cd = arena.Pack("cd");
    ASSERT_NE(ab.Rec()->Parent(), nullptr);
    EXPECT_EQ(ab.Rec()->Parent(), cd.Rec()->Parent());
    const char* pBlock = ab.Rec()->Parent()->Data();
    EXPECT_EQ(ab.CStr(), pBlock);
    // Two bytes of text and a closing zero put the second piece at offset 3.
    EXPECT_EQ(cd.CStr(), pBlock + 3);
    EXPECT_EQ(ab.CStr()[2], 0);
    EXPECT_EQ(cd.CStr()[2], 0);
    EXPECT_EQ(Str(ab), "ab");
    EXPECT_EQ(Str(cd), "cd");

    // Twenty bytes cannot fit a 16-byte block, so the arena stays where it was and the next piece
    // still lands at offset 6.
    const CVelString big = arena.Pack(CVelString("twenty bytes long!!!"));
    EXPECT_EQ(big.Rec()->Parent(), nullptr); // plain copy
    EXPECT_EQ(Str(big), "twenty bytes long!!!");

    // 6 bytes used; 10 left: a 9-byte piece (plus its zero) fits exactly.
    const CVelString nine = arena.Pack("123456789");
    EXPECT_EQ(nine.CStr(), pBlock + 6);
    // The next piece starts a new block; the old one lives on in its pieces.
    const CVelString next = arena.Pack("x");
    EXPECT_NE(next.Rec()->Parent(), ab.Rec()->Parent());
    EXPECT_EQ(Str(ab), "ab");
    EXPECT_TRUE(arena.Pack(CVelString()).IsEmpty());
}

TEST(CVelStringArenaTest, BlockOutlivesTheArena)
{
    CVelString piece;
    {
        CVelStringArena arena(64);
        piece = arena.Pack("survivor");
    }
    EXPECT_EQ(Str(piece), "survivor");
}
