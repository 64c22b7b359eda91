/*
 * Checks how BlockCutter splits a byte buffer into blocks, each made of an 8-byte header and its
 * payload. One test gives it a single block of varying announced size and fill level, the other a
 * run of blocks that ends in a cut-off header. The result of Next is read together with TooBig and
 * Consumed, because a false Next alone does not tell a block that needs more bytes from one that
 * exceeds the capacity.
 */
#include "relay/control/BlockCutter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace
{
// The header announces size while present bytes follow it, so the two may differ, as for a block
// that is still arriving.
std::vector<std::uint8_t> Block(std::uint32_t num, std::uint32_t size, std::size_t present)
{
    std::vector<std::uint8_t> bytes(8);
    BlockHeader{num, size}.Encode(bytes.data());
    bytes.resize(8 + present, 0x5A);
    return bytes;
}

struct CutCase
{
    const char* name;
    std::uint32_t size;  // BlockSize in the header
    std::size_t present; // payload bytes in the buffer
    bool bHandedOut;
    bool bTooBig;
};

TEST(BlockCutter, HandsOutOnlyCompleteBlocksAndFlagsThoseThatCanNeverFit)
{
    // The capacity counts the header too: a payload of kCap - 8 just fits and kCap - 7 is too big.
    // As a constant expression, kCap - 8 may also initialise the unsigned size in braces without a
    // narrowing error.
    constexpr std::int32_t kCap = BlockHeader::kMaxBlock;
    const CutCase cases[] = {
        {"empty payload", 0, 0, true, false},
        {"complete", 10, 10, true, false},
        {"incomplete, fits later", 10, 3, false, false},
        {"exactly the capacity, incomplete", kCap - 8, 5, false, false},
        {"exactly the capacity, complete", kCap - 8, kCap - 8, true, false},
        {"one byte over the capacity", kCap - 7, 5, false, true},
        {"top bit set", 0x80000000u, 0, false, true},
        {"size that would wrap 32 bits", 0xFFFFFFFFu, 0, false, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto bytes = Block(9, c.size, c.present);
        BlockCutter cutter(bytes.data(), static_cast<std::int32_t>(bytes.size()), kCap);
        BlockHeader header;
        const std::uint8_t* payload = nullptr;
        EXPECT_EQ(cutter.Next(header, payload), c.bHandedOut);
        EXPECT_EQ(cutter.TooBig(), c.bTooBig);
        if (c.bHandedOut)
        {
            EXPECT_EQ(header.nBlockNum, 9u);
            EXPECT_EQ(header.nBlockSize, c.size);
            // The payload pointer points into the caller's buffer, just behind the header.
            EXPECT_EQ(payload, bytes.data() + 8);
            EXPECT_EQ(cutter.Consumed(), static_cast<std::int32_t>(bytes.size()));
        }
        else
            EXPECT_EQ(cutter.Consumed(), 0);
    }
}

TEST(BlockCutter, SeveralBlocksInOrderThenAPartialHeaderIsKept)
{
    auto bytes = Block(0, 0, 0);
    const auto second = Block(7, 3, 3);
    bytes.insert(bytes.end(), second.begin(), second.end());
    bytes.insert(bytes.end(), {0, 0, 0, 1, 0}); // five bytes of a third header
    BlockCutter cutter(bytes.data(), static_cast<std::int32_t>(bytes.size()), 131072);
    BlockHeader header;
    const std::uint8_t* payload = nullptr;
    ASSERT_TRUE(cutter.Next(header, payload));
    EXPECT_EQ(header.nBlockNum, 0u);
    ASSERT_TRUE(cutter.Next(header, payload));
    EXPECT_EQ(header.nBlockNum, 7u);
    EXPECT_EQ(header.nBlockSize, 3u);
    EXPECT_FALSE(cutter.Next(header, payload));
    EXPECT_FALSE(cutter.TooBig());
    // 8 + 0 bytes for the first block and 8 + 3 for the second; the five bytes of the third header
    // stay unconsumed.
    EXPECT_EQ(cutter.Consumed(), 8 + 11);
}
} // namespace
