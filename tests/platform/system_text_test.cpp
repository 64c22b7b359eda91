/*
 * Checks the text given for errno values and for socket codes through one table, whose flag picks
 * the function to call.
 */
#include "platform/SystemText.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace
{
TEST(SystemText, DescribesKnownCodesOnly)
{
    // Unknown codes give an empty string. Zero is "Success" as an errno but has no text as a
    // socket code, while a plain errno such as EIO is described by both functions.
    const struct
    {
        bool bWinsock;
        int nCode;
        const char* pszExpected;
    } cases[] = {
        {false, ENOENT, "No such file or directory"},
        {false, 0, "Success"},
        {false, 4242, ""},
        {false, -1, ""},
        {true, 10054, "Connection reset by peer"},
        {true, 10061, "Connection refused"},
        {true, 10035, "Resource temporarily unavailable"},
        {true, 10091, ""},
        {true, 11001, ""},
        {true, 0, ""},
        {true, EIO, "Input/output error"},
    };
    for (const auto& c : cases)
    {
        const std::string text =
            c.bWinsock ? platform::WinsockText(c.nCode) : platform::ErrnoText(c.nCode);
        EXPECT_EQ(text, c.pszExpected) << c.bWinsock << " " << c.nCode;
    }
}
} // namespace
