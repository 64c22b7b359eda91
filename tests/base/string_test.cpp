/*
 * Tests a string handle that points to a counted record, with null standing for the empty string.
 * A record keeps up to eight bytes inside itself, owns a heap block, refers to outside text, or
 * points into a parent record as a substring. Copies and substrings share, and a write first gives
 * the handle a private record unless it is the single holder of owned bytes. Many tests therefore
 * compare record pointers, parents and counts as well as text. Hashing and searching are checked
 * against simple byte-wise versions, using fixed random seeds so that a failure can be repeated.
 */
#include "base/CVelString.h"
#include "base/StringConstants.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{
// Goes through the view and its length, so zero bytes inside the text survive the comparison.
std::string Str(const CVelString& s)
{
    return std::string(s.View());
}

// Passes the length explicitly, which lets tests use zero bytes and arbitrary binary content.
CVelString Make(const std::string& s)
{
    return CVelString(s.data(), static_cast<std::int64_t>(s.size()));
}

// Straightforward reading of the hash rule, byte by byte, to check the word-wise code.
std::uint32_t Rotl32(std::uint32_t v, int r)
{
    // Each call here uses r = 7; an r of 0 would shift by the full 32 bits, which the language
    // leaves undefined.
    return (v << r) | (v >> (32 - r));
}
std::uint64_t Rotl64(std::uint64_t v, int r)
{
    return (v << r) | (v >> (64 - r));
}
// Puts the first byte lowest, whatever the machine's byte order: "abcd" gives 0x64636261. The cast
// to unsigned char stops bytes of 0x80 and above from being sign-extended over the higher bits.
std::uint64_t LittleEndian(const std::string& s, std::size_t at, std::size_t n)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}
// Starts from the length, then for each word rotates by 7 and xors the word in. For "abcde", 5
// rotated is 0x280, xor 0x64636261 gives 0x646360E1, rotated again that is 0x31B070B2, and xor 'e'
// (0x65) gives 0x31B070D7.
std::uint32_t ReferenceHash(const std::string& s)
{
    const std::size_t n = s.size();
    if (n == 0)
        return 0;
    // Short texts skip the rotation: "abcd" is simply 4 xor 0x64636261, that is 0x64636265.
    if (n <= 4)
        return static_cast<std::uint32_t>(n ^ LittleEndian(s, 0, n));
    std::size_t i = 0;
    std::uint32_t h = static_cast<std::uint32_t>(n);
    if (n < 16)
    {
        for (; i + 4 <= n; i += 4)
            h = Rotl32(h, 7) ^ static_cast<std::uint32_t>(LittleEndian(s, i, 4));
    }
    else
    {
        // From 16 bytes on the state is 64 bits wide and takes eight bytes at a time; it is folded
        // to 32 bits before the remaining bytes are added.
        std::uint64_t hh = n;
        for (; i + 8 <= n; i += 8)
            hh = Rotl64(hh, 7) ^ LittleEndian(s, i, 8);
        h = Rotl32(static_cast<std::uint32_t>(hh >> 32), 7) ^ static_cast<std::uint32_t>(hh);
        // Up to seven bytes remain after the eight-byte steps, and this bit of the length tells
        // whether they include a full word. For 23 bytes, 16 go in the loop, 4 here and 3 below.
        if (n & 4)
        {
            h = Rotl32(h, 7) ^ static_cast<std::uint32_t>(LittleEndian(s, i, 4));
            i += 4;
        }
    }
    // Here i stands at the last multiple of 4 within the length, so exactly the odd one to three
    // bytes are left.
    if (n % 4)
        h = Rotl32(h, 7) ^ static_cast<std::uint32_t>(LittleEndian(s, i, n % 4));
    return h;
}
} // namespace

TEST(CVelStringTest, EmptyFormsAreNullHandlesWithZeroTerminatedText)
{
    const CVelString fromNull(static_cast<const char*>(nullptr));
    const CVelString fromEmpty("");
    const CVelString fromZeroBytes("abc", 0);
    const CVelString fromNegative("abc", -5);
    // Widened before the addition so that one past the limit cannot wrap. The length alone must
    // cause the rejection, since the source has far fewer bytes than it claims.
    const CVelString tooLong("abc", std::int64_t{CVelStringRec::MaxLength} + 1);
    for (const CVelString* s : {&fromNull, &fromEmpty, &fromZeroBytes, &fromNegative, &tooLong})
    {
        EXPECT_TRUE(s->IsEmpty());
        EXPECT_EQ(s->Rec(), nullptr);
        EXPECT_EQ(s->Length(), 0);
        ASSERT_NE(s->CStr(), nullptr);
        EXPECT_STREQ(s->CStr(), "");
        EXPECT_EQ(s->Hash(), 0u);
    }
    EXPECT_EQ(fromNull, fromEmpty);
}

TEST(CVelStringTest, CopiesAreInlineUpToEightBytesThenHeapWithZeroTail)
{
    struct Case
    {
        std::int64_t nLength;
        bool bInline;
    };
    // Lengths 8 and 9 sit on the two sides of the inline limit.
    const Case cases[] = {{1, true}, {7, true}, {8, true}, {9, false}, {16, false}, {1000, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.nLength);
        const std::string text(static_cast<std::size_t>(c.nLength), 'x');
        const CVelString s = Make(text);
        ASSERT_NE(s.Rec(), nullptr);
        EXPECT_EQ(s.Rec()->IsInline(), c.bInline);
        EXPECT_EQ(s.Rec()->IsHeap(), !c.bInline);
        // Count() is the number of holders beyond the first, so a string with a single owner reads
        // 0.
        EXPECT_EQ(s.Rec()->Count(), 0);
        EXPECT_EQ(s.Length(), c.nLength);
        EXPECT_EQ(Str(s), text);
        if (!c.bInline)
        {
            EXPECT_EQ(s.Rec()->Capacity(), c.nLength);
        }
        // At least the bytes after the content read as zero in both kinds.
        for (int i = 0; i < (c.bInline ? 12 - c.nLength : 8); ++i)
            EXPECT_EQ(s.CStr()[c.nLength + i], 0) << i;
    }
}

TEST(CVelStringTest, NullBytesWithLengthGiveZeroBytes)
{
    // One length for each kind of storage: 3 fits inside the record and 20 needs a heap block.
    for (std::int64_t n : {3, 20})
    {
        const CVelString s(nullptr, n);
        ASSERT_EQ(s.Length(), n);
        for (std::int64_t i = 0; i < n; ++i)
            EXPECT_EQ(s.CStr()[i], 0);
    }
}

TEST(CVelStringTest, CopyMoveAndAssignShareAndReleaseRecords)
{
    CVelString a("shared content here");
    // A plain pointer adds no reference, so it can watch the count without changing it; it stays
    // valid because a lives to the end of the test.
    const CVelStringRec* pRec = a.Rec();
    {
        CVelString b = a;
        EXPECT_EQ(b.Rec(), pRec);
        EXPECT_EQ(pRec->Count(), 1);
        CVelString c;
        c = b;
        EXPECT_EQ(pRec->Count(), 2);
        CVelString& alias = c;
        c = alias; // self-assignment changes nothing
        EXPECT_EQ(pRec->Count(), 2);
        CVelString d = std::move(c);
        EXPECT_TRUE(c.IsEmpty());
        // A move hands over the reference instead of adding one: a, b and d now hold the record,
        // which is two beyond the first.
        EXPECT_EQ(pRec->Count(), 2);
        // The target must give up its own reference as it takes over b's, leaving a and d.
        // Forgetting that would keep the count at 2 and leak the record.
        d = std::move(b); // two handles on the same record become one
        EXPECT_EQ(pRec->Count(), 1);
    }
    EXPECT_EQ(pRec->Count(), 0);
    EXPECT_EQ(Str(a), "shared content here");
}

TEST(CVelStringTest, LiteralsAndWrappedBuffersAreNotCopied)
{
    static const char szText[] = "literal text";
    const CVelString lit = CVelString::FromLiteral(szText);
    EXPECT_EQ(lit.CStr(), szText);
    EXPECT_EQ(lit.Length(), 12);
    const std::uint16_t uLitFlags =
        CVelStringRec::FlagNoFree | CVelStringRec::FlagStatic | CVelStringRec::FlagExternal;
    // The hash-valid bit is masked out because it tells whether a hash is cached, not where the
    // text lives.
    EXPECT_EQ(lit.Rec()->Flags() & ~CVelStringRec::FlagHashValid, uLitFlags);

    // There is no closing zero, and an X follows the content, so the length has to come from the
    // argument.
    char buffer[] = {'a', 'b', 'c', 'X'};
    const CVelString wrapped = CVelString::WrapBuffer(buffer, 3);
    EXPECT_EQ(wrapped.CStr(), buffer);
    EXPECT_EQ(wrapped.Length(), 3);
    // Lacks the static flag: the bytes belong to the caller and may change or go away, unlike
    // those of a literal.
    EXPECT_EQ(wrapped.Rec()->Flags(), CVelStringRec::FlagNoFree | CVelStringRec::FlagExternal);
    EXPECT_TRUE(CVelString::WrapBuffer(nullptr, 5).IsEmpty());
    EXPECT_TRUE(CVelString::FromStaticText("").IsEmpty());
    EXPECT_EQ(CVelString::FromStaticText("abc").Length(), 3);
}

TEST(CVelStringTest, StaticConstantsHoldTheirTexts)
{
    struct Case
    {
        const CVelString* ps;
        std::string text;
    };
    const Case cases[] = {
        {&g_sNull, "(null)"},
        {&g_sNullFormat, "(null format string)"},
        {&g_sNullText, "(null text string)"},
        {&g_sLocaltimeError, "localtime() error, error getting time"},
        {&g_sStdout, "stdout"},
        {&g_sNul, "nul"},
        {&g_sBomUtf8, "\xEF\xBB\xBF"},
        {&g_sBomUtf16LE, "\xFF\xFE"},
        {&g_sBomUtf16BE, "\xFE\xFF"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Str(*c.ps), c.text);
        EXPECT_EQ(c.ps->CStr()[c.ps->Length()], 0);
        // Copies, substrings and writes of a constant never touch its record.
        CVelString copy = *c.ps;
        // Taken before the replacement, so a substring also refers to the constant's record while
        // copy is being changed.
        CVelString part = copy.Left(1);
        copy.Replace(c.text[0], '#');
        EXPECT_EQ(Str(*c.ps), c.text);
        EXPECT_EQ(copy.CStr()[0], '#');
    }
    const auto stats = CVelStringRec::GetPoolStats();
    CVelString copy = g_sStdout;
    EXPECT_EQ(CVelStringRec::GetPoolStats().nInUse, stats.nInUse); // no pool record for a copy
}

TEST(CVelStringTest, HashFollowsTheWordRule)
{
    EXPECT_EQ(CVelString().Hash(), 0u);
    EXPECT_EQ(CVelString("abcd").Hash(), 4u ^ 0x64636261u);
    EXPECT_EQ(CVelString("a").Hash(), 1u ^ 0x61u);
    // "abcde": h = rotl(5, 7) ^ "abcd", then rotl(h, 7) ^ "e".
    EXPECT_EQ(CVelString("abcde").Hash(), 0x31B070D7u);
    std::mt19937 rng(7);
    // These lengths reach the short rule, the 32-bit loop and the 64-bit loop with each possible
    // remainder.
    for (std::size_t n = 1; n <= 70; ++n)
    {
        std::string text(n, '\0');
        for (char& ch : text)
            ch = static_cast<char>(rng());
        SCOPED_TRACE(n);
        const CVelString s = Make(text);
        EXPECT_EQ(s.Hash(), ReferenceHash(text));
        // The first call to Hash() sets this flag, so the next one can answer from the stored
        // value.
        EXPECT_TRUE(s.Rec()->Flags() & CVelStringRec::FlagHashValid);
        EXPECT_EQ(s.Hash(), ReferenceHash(text)); // from the cache
        // A substring hashes its own bytes, not what follows them.
        const CVelString sub = Make(text + "tail").Left(static_cast<std::int32_t>(n));
        EXPECT_EQ(sub.Hash(), ReferenceHash(text));
    }
}

TEST(CVelStringTest, ChangingContentInvalidatesTheCachedHash)
{
    CVelString s("hello world, long enough");
    const std::uint32_t h = s.Hash();
    // Hash() has just cached a value for the old text, so each change from here on must drop it or
    // the next call would return a stale result.
    s.Append("!", 1);
    EXPECT_EQ(s.Hash(), ReferenceHash("hello world, long enough!"));
    EXPECT_NE(s.Hash(), h);
    s.Assign("short");
    EXPECT_EQ(s.Hash(), ReferenceHash("short"));
    s.Replace('s', 'S');
    EXPECT_EQ(s.Hash(), ReferenceHash("Short"));
}

TEST(CVelStringTest, EqualityComparesBytesAndUsesCachedHashes)
{
    EXPECT_EQ(CVelString("abc"), CVelString("abc"));
    EXPECT_NE(CVelString("abc"), CVelString("abd"));
    EXPECT_NE(CVelString("abc"), CVelString("abcd"));
    EXPECT_NE(CVelString("abc"), CVelString());
    // Flipping bit 0 of the first word and bit 7 of the second cancels out in
    // the hash: equal length, equal cached hash, different bytes.
    const CVelString a("abcdefgh"), b("`bcd\xE5"
                                      "fgh");
    // 'a' 0x61 becomes 0x60 and 'e' 0x65 becomes 0xE5; bit 0 rotated by 7 lands on bit 7, where
    // the second change removes it again. Equal hashes therefore cannot prove equality, and the
    // bytes must still be compared.
    ASSERT_EQ(a.Hash(), b.Hash());
    EXPECT_NE(a, b);
    EXPECT_EQ(a, CVelString("abcdefgh"));
}

TEST(CVelStringTest, AssignReusesAUniqueRecordAndCopiesForSharedOnes)
{
    CVelString s = Make(std::string(40, 'a'));
    const CVelStringRec* pRec = s.Rec();
    const char* pData = s.CStr();
    s.Assign(std::string(30, 'b').c_str());
    EXPECT_EQ(s.Rec(), pRec);
    EXPECT_EQ(s.CStr(), pData); // fits the old capacity: written in place
    EXPECT_EQ(Str(s), std::string(30, 'b'));
    EXPECT_EQ(s.CStr()[30], 0);
    s.Assign("tiny");
    EXPECT_EQ(s.CStr(), pData); // short content stays in the roomy heap block
    EXPECT_EQ(Str(s), "tiny");
    EXPECT_EQ(s.CStr()[4], 0);
    s.Assign(std::string(50, 'c').c_str());
    EXPECT_EQ(s.Rec(), pRec); // same record, new block
    // Assign allocates just what it needs, 50 bytes, whereas Append adds spare room.
    EXPECT_EQ(s.Rec()->Capacity(), 50);

    CVelString inl("12345678");
    const CVelStringRec* pInline = inl.Rec();
    inl.Assign("abc");
    EXPECT_EQ(inl.Rec(), pInline);
    EXPECT_TRUE(inl.Rec()->IsInline());
    // The old tail "45678" is wiped as well, since an inline record promises zeros after its
    // content.
    EXPECT_EQ(std::string(inl.CStr(), 8), std::string("abc\0\0\0\0\0", 8));
    // Ten bytes exceed the inline limit, so the same record switches to a heap block and handles
    // to it stay valid.
    inl.Assign("0123456789");
    EXPECT_EQ(inl.Rec(), pInline);
    EXPECT_TRUE(inl.Rec()->IsHeap());
    EXPECT_EQ(inl.Rec()->Capacity(), 10);
    inl.Assign("xy");
    EXPECT_TRUE(inl.Rec()->IsHeap()); // fits the block, so it stays there
    EXPECT_EQ(Str(inl), "xy");

    // The record now has two holders, so assigning to one must give it a new record instead of
    // overwriting the text of s.
    CVelString other = s;
    other.Assign("new");
    EXPECT_NE(other.Rec(), pRec);
    EXPECT_EQ(Str(s), std::string(50, 'c'));
    other.Assign("x", 0);
    EXPECT_TRUE(other.IsEmpty());

    // The source may be the string's own bytes.
    CVelString self("0123456789abcdef");
    // Bytes 4 to 11 go to positions 0 to 7, so source and target overlap and the source must not
    // be released or overwritten before it is read.
    self.Assign(self.CStr() + 4, 8);
    EXPECT_EQ(Str(self), "456789ab");

    CVelString lit;
    lit.AssignLiteral("static");
    EXPECT_TRUE(lit.Rec()->Flags() & CVelStringRec::FlagStatic);
    EXPECT_EQ(Str(lit), "static");
    lit.AssignLiteral("");
    EXPECT_TRUE(lit.IsEmpty());
}

TEST(CVelStringTest, AppendGrowsWithSpareRoomAndSharesIntoEmptyHandles)
{
    CVelString s = Make(std::string(20, 'a'));
    ASSERT_EQ(s.Rec()->Capacity(), 20);
    s.Append("b", 1);
    // The length needed is 21, and 256 bytes of spare room are added on top, 277 in all.
    EXPECT_EQ(s.Rec()->Capacity(), 20 + 1 + 256);
    const char* pData = s.CStr();
    // These 256 single bytes take the length from 21 to exactly 277; the next append has to
    // reallocate.
    for (int i = 0; i < 256; ++i)
        s.Append("c", 1);
    EXPECT_EQ(s.CStr(), pData); // no reallocation within the spare room
    EXPECT_EQ(s.Length(), 277);
    EXPECT_EQ(s.CStr()[277], 0);
    s.Append("d", 1);
    EXPECT_NE(s.CStr(), pData);
    EXPECT_EQ(Str(s), std::string(20, 'a') + "b" + std::string(256, 'c') + "d");

    CVelString source("to be shared");
    CVelString empty;
    // An empty handle has nothing to keep, so it takes a reference to the source's record instead
    // of copying bytes.
    empty.Append(source);
    EXPECT_EQ(empty.Rec(), source.Rec());

    char buffer[] = "wrapped bytes";
    const CVelString wrapped = CVelString::WrapBuffer(buffer, 13);
    CVelString fromWrapped;
    // Sharing is not allowed here because the wrapped bytes belong to the caller, so the text is
    // copied.
    fromWrapped.Append(wrapped);
    EXPECT_NE(fromWrapped.Rec(), wrapped.Rec());
    CVelString fromWrappedPart;
    // The substring's parent is the wrapped record, so this must copy too. Changing buffer[2]
    // afterwards would show in both results if either still pointed there.
    fromWrappedPart.Append(wrapped.Mid(2, 5));
    buffer[2] = 'X';
    EXPECT_EQ(Str(fromWrapped), "wrapped bytes");
    EXPECT_EQ(Str(fromWrappedPart), "apped");

    CVelString inl("abc");
    const CVelStringRec* pInline = inl.Rec();
    // 3 + 5 fills the eight inline bytes exactly, and the ninth byte appended next needs the heap.
    inl.Append("defgh", 5);
    EXPECT_EQ(inl.Rec(), pInline);
    EXPECT_EQ(Str(inl), "abcdefgh");
    inl.Append("i", 1);
    EXPECT_EQ(Str(inl), "abcdefghi");

    // Appending to a shared record leaves the other holder alone.
    CVelString a("shared base text");
    CVelString b = a;
    b.Append(" more", 5);
    EXPECT_EQ(Str(a), "shared base text");
    EXPECT_EQ(Str(b), "shared base text more");

    CVelString twice("selfish string!");
    // The source is the very buffer being extended, so its 15 bytes must be copied before any old
    // block is freed, and its length taken before it changes.
    twice.Append(twice);
    EXPECT_EQ(Str(twice), "selfish string!selfish string!");
    twice.Append(twice.CStr(), 4);
    EXPECT_EQ(Str(twice), "selfish string!selfish string!self");
}

TEST(CVelStringTest, MidAndLeftSelections)
{
    const CVelString s("abcdef");
    struct Case
    {
        std::int32_t nPos, nCount;
        const char* pszExpected;
        bool bSameRecord;
    };
    // A negative start cuts the front off the range: (-2, 5) covers -2 to 2, of which 0 to 2
    // exist, giving "abc". A count of -1 means up to the end, but not with a negative start. The
    // INT32_MAX and INT32_MIN rows would overflow if position and count were added in 32 bits. A
    // selection of the whole text returns the same record.
    const Case cases[] = {
        {-2, 5, "abc", false},     {2, -1, "cdef", false},   {0, 6, "abcdef", true},
        {6, 1, "", false},         {0, -1, "abcdef", true},  {0, 100, "abcdef", true},
        {-2, 2, "", false},        {-2, 10, "abcdef", true}, {1, 0, "", false},
        {5, 1, "f", false},        {3, 100, "def", false},   {2, INT32_MAX, "cdef", false},
        {INT32_MIN, 5, "", false}, {-1, -1, "", false},      {10, 2, "", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.nPos << "," << c.nCount);
        const CVelString m = s.Mid(c.nPos, c.nCount);
        EXPECT_EQ(Str(m), c.pszExpected);
        EXPECT_EQ(m.Rec() == s.Rec(), c.bSameRecord);
        if (!m.IsEmpty() && !c.bSameRecord)
        {
            EXPECT_EQ(m.Rec()->Parent(), s.Rec());
        }
        const CVelString mc = s.MidCopy(c.nPos, c.nCount);
        EXPECT_EQ(Str(mc), c.pszExpected);
        EXPECT_EQ(mc.Rec() == s.Rec(), c.bSameRecord);
        if (!mc.IsEmpty() && !c.bSameRecord)
        {
            // MidCopy picks the same range but owns its bytes, so a small piece does not keep a
            // large parent in memory.
            EXPECT_EQ(mc.Rec()->Parent(), nullptr);
        }
    }
    struct LeftCase
    {
        std::int32_t n;
        const char* pszExpected;
        bool bSameRecord;
    };
    // Unlike the count of Mid, a negative count here gives an empty string, not the whole text.
    const LeftCase lefts[] = {{-1, "", false},
                              {0, "", false},
                              {3, "abc", false},
                              {6, "abcdef", true},
                              {7, "abcdef", true}};
    for (const LeftCase& c : lefts)
    {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(Str(s.Left(c.n)), c.pszExpected);
        EXPECT_EQ(s.Left(c.n).Rec() == s.Rec(), c.bSameRecord);
        EXPECT_EQ(Str(s.LeftCopy(c.n)), c.pszExpected);
        EXPECT_EQ(s.LeftCopy(c.n).Rec() == s.Rec(), c.bSameRecord);
    }
    EXPECT_TRUE(CVelString().Mid(0, 1).IsEmpty());
}

TEST(CVelStringTest, SubstringsShareTheirParentWithoutChaining)
{
    const CVelString s("0123456789abcdefghij");
    const CVelString mid = s.Mid(5, 10);
    EXPECT_EQ(s.Rec()->Count(), 1);
    const CVelString left = mid.Left(3);
    // A substring of a substring attaches to the original record, with the offsets added: mid
    // starts at 5, so its Mid(2, 3) starts at 7 and reads "789". This keeps parents one level
    // deep, and mid itself gains no holder.
    EXPECT_EQ(left.Rec()->Parent(), s.Rec());
    EXPECT_EQ(Str(left), "567");
    const CVelString inner = mid.Mid(2, 3);
    EXPECT_EQ(inner.Rec()->Parent(), s.Rec());
    EXPECT_EQ(Str(inner), "789");
    EXPECT_EQ(s.Rec()->Count(), 3);
    EXPECT_EQ(mid.Rec()->Count(), 0);
}

TEST(CVelStringTest, SubstringKeepsItsParentAlive)
{
    CVelString part;
    {
        CVelString whole = Make(std::string(100, 'q') + "needle");
        part = whole.Mid(100, 6);
    }
    EXPECT_EQ(Str(part), "needle");
    // Writing through a substring makes it private first.
    char* p = part.GetBuffer();
    ASSERT_NE(p, nullptr);
    // The text now sits in a record of its own, so the write below cannot reach the former parent.
    EXPECT_EQ(part.Rec()->Parent(), nullptr);
    p[0] = 'N';
    EXPECT_EQ(Str(part), "Needle");
    EXPECT_EQ(part.CStr()[6], 0);
}

TEST(CVelStringTest, StartsWith)
{
    const CVelString s("prefix-body");
    EXPECT_TRUE(s.StartsWith(CVelString()));
    EXPECT_TRUE(s.StartsWith("prefix"));
    EXPECT_TRUE(s.StartsWith(s));
    EXPECT_FALSE(s.StartsWith("prefiX"));
    EXPECT_FALSE(s.StartsWith("prefix-body+"));
    EXPECT_TRUE(CVelString().StartsWith(CVelString()));
    EXPECT_FALSE(CVelString().StartsWith("a"));
}

TEST(CVelStringTest, FindCases)
{
    const CVelString s("abcabcXabcY");
    struct Case
    {
        std::int32_t nStart;
        const char* pszNeedle;
        std::int32_t nLength;
        std::int32_t nExpected;
    };
    // A length of -1 means the needle runs to its closing zero, while a given length cuts it:
    // "abcd" with 2 searches for "ab". Empty and null needles and negative starts are not found.
    // The last "cYZ" row begins to match at 9 but would run past the end.
    const Case cases[] = {
        {0, "abc", -1, 0},    {1, "abc", -1, 3},  {4, "abc", -1, 7}, {8, "abc", -1, -1},
        {0, "cX", -1, 5},     {0, "Y", -1, 10},   {10, "Y", -1, 10}, {0, "abcY", -1, 7},
        {-1, "abc", -1, -1},  {0, "", -1, -1},    {0, "abc", 0, -1}, {0, "abcd", 2, 0},
        {0, "bca", -1, 1},    {0, "cba", -1, -1}, {9, "cY", -1, 9},  {9, "cYZ", -1, -1},
        {0, nullptr, -1, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.nStart << " " << (c.pszNeedle ? c.pszNeedle : "-"));
        EXPECT_EQ(s.Find(c.nStart, c.pszNeedle, c.nLength), c.nExpected);
    }
    EXPECT_EQ(CVelString().Find(0, "a"), -1);
    EXPECT_EQ(s.Find(2, CVelString("cX")), 5);
}

TEST(CVelStringTest, FindAgreesWithANaiveSearch)
{
    // A small alphabet makes equal checksums with different bytes common.
    std::mt19937 rng(1234);
    const char alphabet[] = {'a', 'b', 'c', 'd', '\x80', '\xFF'};
    auto randomText = [&](std::size_t n)
    {
        std::string t(n, 'a');
        for (char& ch : t)
            ch = alphabet[rng() % sizeof alphabet];
        return t;
    };
    for (int round = 0; round < 3000; ++round)
    {
        const std::string hay = randomText(rng() % 40);
        // At least one byte long, because Find answers -1 for an empty needle where
        // std::string::find would report a match.
        const std::string needle = randomText(1 + rng() % 5);
        // Runs from 0 to the size inclusive, so some searches begin right at the end of the text.
        const std::size_t start = hay.empty() ? 0 : rng() % (hay.size() + 1);
        const std::size_t expected = hay.find(needle, start);
        const CVelString s = Make(hay);
        ASSERT_EQ(s.Find(static_cast<std::int32_t>(start), needle.data(),
                         static_cast<std::int32_t>(needle.size())),
                  expected == std::string::npos ? -1 : static_cast<std::int32_t>(expected))
            << hay << " / " << needle << " @" << start;
    }
}

TEST(CVelStringTest, FindNoCaseFoldsAsciiLettersOnly)
{
    struct Case
    {
        const char* pszHay;
        const char* pszNeedle;
        std::int32_t nExpected;
    };
    // Setting bit 0x20 on every byte would turn '[' (0x5B) into '{' (0x7B) and 0xC4 into 0xE4,
    // giving false matches; the bit may change for letters alone. Capitals are tried on both
    // sides, so text and needle are both folded.
    const Case cases[] = {
        {"UTF-8", "utf", 0},       {"encoding Utf-16", "utf", 9},
        {"iso-8859-1", "utf", -1}, {"ABC", "abc", 0},
        {"abc", "ABC", 0},         {"x\xC4y", "\xE4", -1}, // non-ASCII bytes are not folded
        {"[\\]", "{|}", -1}, // neither are the punctuation bytes next to the letters
        {"aB@", "b@", 1},          {"ut", "utf", -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pszHay);
        EXPECT_EQ(CVelString(c.pszHay).FindNoCase(c.pszNeedle), c.nExpected);
    }
    EXPECT_EQ(CVelString("UTF").FindNoCase("utf", 3), 0);
}

TEST(CVelStringTest, FindLastBackslashAndReplace)
{
    EXPECT_EQ(CVelString("a\\b\\c").FindLastBackslash(), 3);
    EXPECT_EQ(CVelString("abc").FindLastBackslash(), -1);
    EXPECT_EQ(CVelString("\\").FindLastBackslash(), 0);
    EXPECT_EQ(CVelString().FindLastBackslash(), -1);

    CVelString a("dir/sub/file.txt");
    CVelString b = a;
    const CVelStringRec* pShared = a.Rec();
    // Replace returns the number of bytes changed. As a still holds the record, b gets its own
    // before the first write.
    EXPECT_EQ(b.Replace('/', '\\'), 2);
    EXPECT_EQ(Str(b), "dir\\sub\\file.txt");
    EXPECT_EQ(Str(a), "dir/sub/file.txt");
    EXPECT_EQ(a.Rec(), pShared);
    EXPECT_NE(b.Rec(), pShared);

    const CVelStringRec* pOwn = b.Rec();
    // With nothing to replace, no new record is made.
    EXPECT_EQ(b.Replace('#', '!'), 0);
    EXPECT_EQ(b.Rec(), pOwn);
    EXPECT_EQ(b.Replace('\\', '/'), 2);
    EXPECT_EQ(b.Rec(), pOwn); // a single holder changes in place

    // A wrapped buffer is never written through.
    const char text[] = "a.b.c";
    CVelString w = CVelString::WrapBuffer(text, 5);
    EXPECT_EQ(w.Replace('.', '-'), 2);
    EXPECT_EQ(Str(w), "a-b-c");
    EXPECT_STREQ(text, "a.b.c");
}

TEST(CVelStringTest, Utf8LengthAndBytes)
{
    struct Case
    {
        std::string text;
        std::int32_t nChars;
    };
    // A lead byte together with the continuation bytes that follow counts as one character even if
    // the end cuts it short, while a byte that fits no sequence counts alone.
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"a\xC3\xA9z", 3},        // e acute
        {"\xE2\x82\xAC", 1},      // euro sign
        {"\xF0\x9F\x98\x80!", 2}, // emoji then !
        {"\xC3", 1},              // lead byte cut off by the end
        {"ab\xE2\x82", 3},        // three-byte lead cut off after one continuation
        {"\xC3"
         "A",
         2},             // lead without continuation is one byte
        {"\x80\x80", 2}, // stray continuation bytes
        {"\xF8\x80", 2}, // not a lead byte
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.text));
        const CVelString s = Make(c.text);
        EXPECT_EQ(s.Utf8Length(), c.nChars);
        EXPECT_EQ(s.Utf8Bytes(c.nChars), s.Length());
        // Asking for more characters than there are stops at the end of the text.
        EXPECT_EQ(s.Utf8Bytes(c.nChars + 5), s.Length());
        EXPECT_EQ(s.Utf8Bytes(0), 0);
    }
    const CVelString mixed("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z");
    // The characters take 1, 2, 3, 4 and 1 bytes, and these are the running sums: the first three,
    // for example, need 1 + 2 + 3 = 6.
    const std::int32_t expected[] = {0, 1, 3, 6, 10, 11};
    for (std::int32_t n = 0; n < 6; ++n)
        EXPECT_EQ(mixed.Utf8Bytes(n), expected[n]) << n;
}

TEST(CVelStringTest, Utf8ToUtf16Units)
{
    struct Case
    {
        std::string text;
        std::vector<std::uint16_t> units;
    };
    // A complete sequence gives one unit: C3 A9 is 3 * 64 + 41 = 0xE9. Four-byte characters become
    // a single '_' instead of a surrogate pair. The bytes of a broken sequence come out one by
    // one, so E2 82 gives two units although Utf8Length counts it as one character.
    const Case cases[] = {
        {"", {}},
        {"Az", {'A', 'z'}},
        {"\xC3\xA9", {0xE9}},
        {"\xE2\x82\xAC", {0x20AC}},
        {"\xF0\x9F\x98\x80", {'_'}},
        {"x\xC3", {'x', 0xC3}}, // cut-off sequence: its bytes stand alone
        {"\xE2\x82", {0xE2, 0x82}},
        {"\xC3"
         "A",
         {0xC3, 'A'}},
        {"\x80", {0x80}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.text));
        const CVelString u = Make(c.text).Utf8ToUtf16();
        ASSERT_EQ(static_cast<std::size_t>(u.Length()), 2 * c.units.size());
        for (std::size_t i = 0; i < c.units.size(); ++i)
        {
            const auto* b = reinterpret_cast<const unsigned char*>(u.CStr());
            // Puts the unit together from its low byte first, so the check does not depend on the
            // machine's byte order or on alignment.
            EXPECT_EQ(b[2 * i] | (b[2 * i + 1] << 8), c.units[i]) << i;
        }
    }
}

TEST(CVelStringTest, Utf16ToUtf8AndRoundTripsBeyondLocalStorage)
{
    EXPECT_TRUE(CVelString("abc", 3).Utf16ToUtf8().IsEmpty()); // odd length
    // Needs the explicit length because the units contain zero bytes: they are 0x0041, 0x00E9,
    // 0x20AC and 0xFFFF, low byte first.
    const std::string units("A\0\xE9\0\xAC\x20\xFF\xFF", 8);
    EXPECT_EQ(Str(Make(units).Utf16ToUtf8()), "A\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF");

    // Texts on both sides of the local-storage limits convert the same way.
    for (std::size_t nRepeat : {1u, 1000u, 1365u, 1366u, 3000u})
    {
        std::string text;
        for (std::size_t i = 0; i < nRepeat; ++i)
            text += "a\xC3\xA9\xE2\x82\xAC";
        SCOPED_TRACE(nRepeat);
        const CVelString utf16 = Make(text).Utf8ToUtf16();
        // Each repeat is 1 + 2 + 3 bytes of UTF-8 and three 2-byte units, so both forms take 6
        // bytes. 1365 repeats make 8190 bytes or 4095 units, and 1366 make 8196 bytes or 4098
        // units.
        EXPECT_EQ(utf16.Length(), static_cast<std::int32_t>(6 * nRepeat));
        EXPECT_EQ(Str(utf16.Utf16ToUtf8()), text);
    }
}

TEST(CVelStringTest, GetTokenCutsTokensOffTheSource)
{
    struct Case
    {
        const char* pszSource;
        const char* pszDelimiters;
        const char* pszToken;
        const char* pszRest;
    };
    // Delimiters before the token are skipped and the whole run after it is removed too, so "key =
    // value" leaves "value" and a loop can call again at once. A source of nothing but delimiters
    // gives an empty token and ends up empty, which is how such a loop stops.
    const Case cases[] = {
        {"  ab  cd", " ", "ab", "cd"},
        {"ab", " ", "ab", ""},
        {"   ", " ", "", ""},
        {"", " ", "", ""},
        {"a,b;c", ",;", "a", "b;c"},
        {",;,x", ",;", "x", ""},
        {"key = value", " =", "key", "value"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pszSource);
        CVelString source(c.pszSource);
        const CVelString token = CVelString::GetToken(source, c.pszDelimiters);
        EXPECT_EQ(Str(token), c.pszToken);
        EXPECT_EQ(Str(source), c.pszRest);
        EXPECT_EQ(source.IsEmpty(), *c.pszRest == 0);
    }
    // A zero byte cannot be listed in a C string of delimiters, so the set is filled by hand.
    CVelString::Delimiters set;
    set.Add('\0');
    // The temporary std::string dies at the end of this statement, which is fine because the
    // constructor copies the seven bytes.
    CVelString source(std::string("one\0two", 7).c_str(), 7);
    EXPECT_EQ(Str(CVelString::GetToken(source, set)), "one");
    EXPECT_EQ(Str(source), "two");
}

TEST(CVelStringTest, FromIntPrintsDecimal)
{
    struct Case
    {
        std::int32_t n;
        const char* psz;
    };
    // INT32_MIN has no positive counterpart in 32 bits, so simply negating it before printing
    // would overflow.
    const Case cases[] = {{0, "0"},
                          {7, "7"},
                          {-7, "-7"},
                          {1234567890, "1234567890"},
                          {INT32_MAX, "2147483647"},
                          {INT32_MIN, "-2147483648"}};
    for (const Case& c : cases)
        EXPECT_EQ(Str(CVelString::FromInt(c.n)), c.psz);
}

TEST(CVelStringTest, AllocateGivesZeroedWritableContent)
{
    CVelString s = CVelString::Allocate(20, 10);
    ASSERT_EQ(s.Length(), 20);
    // The second argument is spare room on top of the length: 20 + 10.
    EXPECT_EQ(s.Rec()->Capacity(), 30);
    char* p = s.GetBuffer();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(p[i], 0);
    std::memcpy(p, "abc", 3);
    EXPECT_EQ(s.View().substr(0, 3), "abc");
    EXPECT_TRUE(CVelString::Allocate(0).IsEmpty());
}

TEST(CVelStringTest, PoolGivesAllBlocksBackWhenTheLastRecordGoes)
{
    const auto before = CVelStringRec::GetPoolStats();
    {
        std::vector<CVelString> strings;
        for (int i = 0; i < 100; ++i)
            strings.emplace_back(CVelString::FromInt(i));
        const auto during = CVelStringRec::GetPoolStats();
        // Each number has a record of its own, and growth of the vector moves handles about
        // without adding records.
        EXPECT_EQ(during.nInUse, before.nInUse + 100);
        EXPECT_EQ(during.nInUse + during.nFree, during.nTotal);
        // Each block holds twice as many records as the one before, 1 + 2 + 4 and so on, so n
        // blocks hold 2^n - 1. Starting from an empty pool, 100 strings need 7 blocks with 127
        // records.
        EXPECT_EQ(during.nTotal, (std::uint64_t{1} << during.nBlocks) - 1);
    }
    const auto after = CVelStringRec::GetPoolStats();
    EXPECT_EQ(after.nInUse, before.nInUse);
    // Records held elsewhere in the process would keep blocks alive, so the exact figures are
    // checked just when there were none at the start.
    if (before.nInUse == 0)
    {
        // Nothing else holds a record: the pool is back to nothing.
        EXPECT_EQ(after.nBlocks, 0);
        EXPECT_EQ(after.nTotal, 0u);
        const CVelString one("x");
        const auto fresh = CVelStringRec::GetPoolStats();
        // Once emptied, the pool starts over with a block for a single record instead of
        // continuing to double.
        EXPECT_EQ(fresh.nBlocks, 1);
        EXPECT_EQ(fresh.nTotal, 1u);
    }
}
