#include <gtest/gtest.h>

#include <fstream>
#include <netinet/tcp.h>
#include <string>
#include <unistd.h>

#include "ConnectedPair.h"
#include "trace/KernelTcpInfo.h"
#include "trace/TcpInfo.h"

namespace
{
std::uint32_t Fields(std::initializer_list<TcpInfoField> fields)
{
    std::uint32_t mask = 0;
    for (const TcpInfoField field : fields)
        mask |= FieldBit(field);
    return mask;
}

TEST(TcpInfoFieldsMissing, NamesWhatAShorterRecordLeavesOut)
{
    using F = TcpInfoField;
    const std::uint32_t all = (1u << kTcpInfoFieldCount) - 1;
    const struct
    {
        std::size_t length;
        std::uint32_t missing;
    } cases[] = {
        {0, all},
        {sizeof(KernelTcpInfo), 0},
        {sizeof(KernelTcpInfo) + 64, 0}, // a newer kernel's longer record
        {sizeof(KernelTcpInfo) - 1, Fields({F::SndWnd})},
        // Up to the bytes sent (kernel 4.19): no peer's window.
        {208, Fields({F::SndWnd})},
        // Up to the delivery rate (kernel 4.9): no busy times, no bytes sent.
        {168, Fields({F::BusyUs, F::RwndLimitedUs, F::SndbufLimitedUs, F::BytesSent, F::Delivered,
                      F::SndWnd})},
        // The record up to the total retransmissions (kernel 2.6).
        {104, Fields({F::BytesSent, F::BytesAcked, F::BytesReceived, F::MinRttUs, F::PacingRateBps,
                      F::DeliveryRateBps, F::BusyUs, F::RwndLimitedUs, F::SndbufLimitedUs,
                      F::NotsentBytes, F::SndWnd, F::Delivered, F::AppLimited})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TcpInfoFieldsMissing(c.length), c.missing) << c.length << " bytes";
}

TEST(TcpInfoFieldsMissing, ZeroesOnlyTheFieldsNamed)
{
    TcpInfo info;
    info.values.fill(7);
    ZeroTcpInfoFields(info, FieldBit(TcpInfoField::Cwnd) | FieldBit(TcpInfoField::BusyUs));
    for (std::size_t i = 0; i < kTcpInfoFieldCount; ++i)
    {
        const auto field = static_cast<TcpInfoField>(i);
        const bool zeroed = field == TcpInfoField::Cwnd || field == TcpInfoField::BusyUs;
        EXPECT_EQ(info[field], zeroed ? 0u : 7u) << TcpInfoFieldName(field);
    }
}

class Connection : public ConnectedPair
{
protected:
    // Whether this process may run the algorithm (the kernel offers it to everyone).
    static bool Allowed(const std::string& algorithm)
    {
        std::ifstream file("/proc/sys/net/ipv4/tcp_allowed_congestion_control");
        for (std::string name; file >> name;)
            if (name == algorithm)
                return true;
        return false;
    }
};

TEST_F(Connection, ReadsTheKernelsCountersInTheRelaysUnits)
{
    TcpInfo info;
    const std::size_t length = ReadTcpInfo(client, info);
    ASSERT_GT(length, 0u);
    const std::uint32_t missing = TcpInfoFieldsMissing(length);
    if ((missing & FieldBit(TcpInfoField::BytesSent)) == 0)
    {
        EXPECT_EQ(info[TcpInfoField::BytesSent], static_cast<std::uint64_t>(kSent));
    }
    if ((missing & FieldBit(TcpInfoField::BytesAcked)) == 0)
    {
        EXPECT_GE(info[TcpInfoField::BytesAcked], static_cast<std::uint64_t>(kSent));
    }
    EXPECT_GT(info[TcpInfoField::Cwnd], 0u);
    EXPECT_GT(info[TcpInfoField::Mss], 0u);
    EXPECT_GT(info[TcpInfoField::SrttUs], 0u);
    EXPECT_EQ(info[TcpInfoField::InFlight], 0u) << "everything was received";
    EXPECT_EQ(info.nUnacked, 0u);
    EXPECT_EQ(info[TcpInfoField::NotsentBytes], 0u);
    EXPECT_EQ(info.nState, TCP_ESTABLISHED);
    if ((missing & FieldBit(TcpInfoField::SndWnd)) == 0)
    {
        EXPECT_GT(info[TcpInfoField::SndWnd], 0u) << "the peer reads: its window is open";
    }
    if ((missing & FieldBit(TcpInfoField::Delivered)) == 0)
    {
        EXPECT_GT(info[TcpInfoField::Delivered], 1u) << "the SYN and at least one data segment";
    }
    // A sender that only sent what it had, and then waited, was limited by itself.
    EXPECT_EQ(info[TcpInfoField::AppLimited], 1u);
    EXPECT_EQ(info[TcpInfoField::CaState], 0u);

    TcpInfo none;
    none.values.fill(1);
    EXPECT_EQ(ReadTcpInfo(-1, none), 0u);
    EXPECT_EQ(none[TcpInfoField::Cwnd], 0u);
}

TEST_F(Connection, ReadsTheAlgorithmAndItsOwnStateOnlyWhenItHasSome)
{
    EXPECT_FALSE(ReadCongestionAlgorithm(client).empty());
    CcInfo info;
    // Every algorithm answers nothing but its own record.
    ASSERT_EQ(setsockopt(client, IPPROTO_TCP, TCP_CONGESTION, "reno", 4), 0);
    EXPECT_EQ(ReadCongestionAlgorithm(client), "reno");
    EXPECT_TRUE(ReadCcInfo(client, CcFamily::None, info));
    EXPECT_FALSE(ReadCcInfo(client, CcFamily::Vegas, info));
    EXPECT_FALSE(ReadCcInfo(client, CcFamily::Bbr, info));
    if (!Allowed("bbr"))
        GTEST_SKIP() << "bbr is not offered to this process";
    ASSERT_EQ(setsockopt(client, IPPROTO_TCP, TCP_CONGESTION, "bbr", 3), 0);
    EXPECT_EQ(CcFamilyOf(ReadCongestionAlgorithm(client)), CcFamily::Bbr);
    // BBR sets its gains when the first acknowledgement after the switch comes in.
    Move(kSent);
    for (int i = 0; i < 200 && ReadCcInfo(client, CcFamily::Bbr, info) && info.values[3] == 0; ++i)
        usleep(10000);
    ASSERT_TRUE(ReadCcInfo(client, CcFamily::Bbr, info));
    // Gains in 1/256: BBR paces at some gain and keeps a window of at least one BDP.
    EXPECT_GT(info.values[2], 0u);
    EXPECT_GE(info.values[3], kBbrGainUnit);
}
} // namespace
