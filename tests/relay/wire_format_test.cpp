#include "relay/control/BlockHeader.h"
#include "relay/forward/ConnectReply.h"
#include "relay/forward/RedirectHeader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;

TEST(BlockHeader, IsBigEndianBothWays)
{
    std::array<std::uint8_t, 8> out{};
    // Four different bytes show a swap in the first field. The second has its top bit set, which a
    // decoder going through signed values could spoil.
    BlockHeader{0x01020304, 0x80000010}.Encode(out.data());
    EXPECT_EQ(Bytes(out.begin(), out.end()), (Bytes{1, 2, 3, 4, 0x80, 0, 0, 0x10}));
    const BlockHeader back = BlockHeader::Decode(out.data());
    EXPECT_EQ(back.nBlockNum, 0x01020304u);
    EXPECT_EQ(back.nBlockSize, 0x80000010u);
    // The largest size cannot overflow the total.
    EXPECT_EQ((BlockHeader{0, 0xFFFFFFFF}.Total()), 0x100000007LL);
}

TEST(RedirectHeader, LaysOutAddressesAndPortsBigEndian)
{
    std::array<std::uint8_t, RedirectHeader::kSize> out{};
    RedirectHeader{0x7F000001, 0xABCD, 0x0A000002, 0x1234}.Encode(out.data());
    EXPECT_EQ(Bytes(out.begin(), out.end()),
              (Bytes{0x7F, 0, 0, 1, 0xAB, 0xCD, 0x0A, 0, 0, 2, 0x12, 0x34}));
    const RedirectHeader back = RedirectHeader::Decode(out.data());
    EXPECT_EQ(back.nPeerAddress, 0x7F000001u);
    EXPECT_EQ(back.nPeerPort, 0xABCD);
    EXPECT_EQ(back.nTargetAddress, 0x0A000002u);
    EXPECT_EQ(back.nTargetPort, 0x1234);
}

TEST(ConnectReply, SuccessIsFourZeroBytesAndFailureCarriesCodeAndText)
{
    std::array<std::uint8_t, 8 + ConnectReply::kMaxText> out{};
    // The fill makes sure the four zero bytes come from EncodeSuccess and not from the array.
    out.fill(0xFF);
    ASSERT_EQ(ConnectReply::EncodeSuccess(out.data()), 4);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0, 0, 0, 0}));

    const std::string text = "WSAECONNREFUSED - Connection refused";
    const int n = ConnectReply::EncodeFailure(out.data(), 10061, text);
    ASSERT_EQ(n, 8 + static_cast<int>(text.size()));
    // 10061 is 0x274D, hence the bytes 0x27 and 0x4D. The length that follows is 36, so n is 44.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8),
              (Bytes{0, 0, 0x27, 0x4D, 0, 0, 0, static_cast<std::uint8_t>(text.size())}));
    EXPECT_EQ(std::string(out.begin() + 8, out.begin() + n), text);

    // Long texts are cut at 512 bytes.
    const std::string longText(700, 'x');
    EXPECT_EQ(ConnectReply::EncodeFailure(out.data(), ConnectReply::kUnknownStatus, longText),
              8 + 512);
    // The length field holds the cut length, 512 or 0x0200, and not the 700 bytes passed in.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), (Bytes{0x12, 0x34, 0x56, 0x78, 0, 0, 2, 0}));
}
} // namespace
