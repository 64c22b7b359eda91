/*
 * Checks the lookup from socket error codes to names, first on the shared built-in table and then
 * on a small table made for the test. Find gives a null pointer for a code that has no row.
 */
#include "errors/CVelWinsockNames.h"

#include <gtest/gtest.h>

namespace
{
TEST(CVelWinsockNames, NamesCodesAsTheSocketLibraryNumbersThem)
{
    const CVelWinsockNames& names = CVelWinsockNames::Instance();
    const struct
    {
        int nCode;
        const char* pszName;
    } cases[] = {
        {10004, "WSAEINTR"},
        {10035, "WSAEWOULDBLOCK"},
        {10054, "WSAECONNRESET"},
        {10061, "WSAECONNREFUSED"},
        {10093, "WSANOTINITIALISED"},
        {10112, "WSAEREFUSED"},
        {11001, "WSAHOST_NOT_FOUND"},
        {11004, "WSANO_DATA"},
        {11024, "WSA_QOS_EUNKOWNPSOBJ"},
        {11031, "WSA_QOS_RESERVED_PETYPE"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(names.Find(c.nCode), c.pszName) << c.nCode;
    // 11032 is one past the highest code tested above, and 10072 lies in a gap between listed
    // codes.
    for (int nCode : {0, 10000, 10072, 11032, -1})
        EXPECT_EQ(names.Find(nCode), nullptr) << nCode;
}

TEST(CVelWinsockNames, EveryRowOfTheListIsReachable)
{
    // A code typed twice by mistake would hide the later row's name.
    const CVelWinsockNames& names = CVelWinsockNames::Instance();
    for (const CVelWinsockNames::Row& row : CVelWinsockNames::WinsockRows())
        EXPECT_STREQ(names.Find(row.nCode), row.pszName) << row.nCode;
    // Pins the size of the list, so adding or removing a row means changing this number too.
    EXPECT_EQ(CVelWinsockNames::WinsockRows().size(), 89u);
}

TEST(CVelWinsockNames, FirstRowOfADuplicatedCodeWins)
{
    // The rows are also out of order, so a table that sorts them must keep equal codes in their
    // given order.
    const CVelWinsockNames::Row rows[] = {
        {11004, "WSANO_DATA"},
        {11003, "WSANO_RECOVERY"},
        {11004, "WSANO_ADDRESS"},
    };
    const CVelWinsockNames names(rows);
    EXPECT_STREQ(names.Find(11004), "WSANO_DATA");
    EXPECT_STREQ(names.Find(11003), "WSANO_RECOVERY");
}
} // namespace
