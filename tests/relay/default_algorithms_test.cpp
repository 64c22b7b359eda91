/*
 * Walks the DefaultAlgorithms table up to its null name and compares names, order and the shape of
 * the reference texts with a list of expected rows.
 */
#include "relay/control/DefaultAlgorithms.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
struct RowShape
{
    const char* ccName;
    int longLines; // 0: empty
};

TEST(DefaultAlgorithms, FourteenRowsWithPlainAsciiReferenceTextsOfTheirLineCounts)
{
    const RowShape shapes[] = {
        {"default", 0}, {"reno", 0},  {"bic", 12},      {"cubic", 19}, {"highspeed", 5},
        {"htcp", 5},    {"hybla", 9}, {"illinois", 11}, {"lp", 31},    {"scalable", 6},
        {"vegas", 31},  {"veno", 9},  {"westwood", 21}, {"yeah", 5},
    };
    int i = 0;
    for (; DefaultAlgorithms[i].ccName != nullptr; ++i)
    {
        // Stops the test before shapes is indexed past its 14 rows if the table is longer.
        ASSERT_LT(i, 14);
        const AlgorithmRow& row = DefaultAlgorithms[i];
        EXPECT_STREQ(row.ccName, shapes[i].ccName);
        EXPECT_GT(std::strlen(row.ccDescription), 0u) << row.ccName;
        const std::string text = row.ccLongDescription;
        if (shapes[i].longLines == 0)
        {
            EXPECT_TRUE(text.empty()) << row.ccName;
            continue;
        }
        // Starts at 1 because the last line has no line end: "a\nb" counts as two lines, and a
        // trailing line end would add one.
        int lines = 1;
        for (char c : text)
        {
            lines += c == '\n';
            EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << row.ccName << int(c);
        }
        EXPECT_EQ(lines, shapes[i].longLines) << row.ccName;
        EXPECT_GE(text.size(), 100u) << row.ccName;
        EXPECT_LE(text.size(), 1600u) << row.ccName;
        EXPECT_EQ(text.find("http"), std::string::npos) << row.ccName;
    }
    // Catches a table that ends early, which the loop alone would let pass.
    EXPECT_EQ(i, 14);
}
} // namespace
