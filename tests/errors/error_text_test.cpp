/*
 * Pins the exact text and code that the error classes report for plain strings, errno values,
 * socket errors and framed system errors. The errno and socket cases set the thread's error state
 * just before constructing the object, because the constructor picks it up from there. The later
 * tests cover handles that share one text: copying, clearing one of them, and putting a prefix in
 * front.
 */
#include "base/CVelString.h"
#include "base/Format.h"
#include "errors/XTOOErrMsg.h"
#include "errors/XTOOErrMsgImp.h"
#include "errors/XTOOErrno.h"
#include "errors/XTOOLastError.h"
#include "errors/XTOOWsaErr.h"
#include "platform/WinsockErrors.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>

namespace
{
TEST(XTOOErrMsgText, KeepsItsTextOrNull)
{
    EXPECT_STREQ(XTOOErrMsg("Memory allocation error").GetText(), "Memory allocation error");
    // A null text stays null, while a default XTOOError gives an empty string, so callers have to
    // expect both.
    const XTOOErrMsg none(nullptr);
    EXPECT_EQ(none.GetText(), nullptr);
    EXPECT_STREQ(Format("%s", none.GetText()).CStr(), "(null)");
    EXPECT_STREQ(XTOOError().GetText(), "");
}

TEST(XTOOErrnoText, UsesTheLibraryMessageOfErrno)
{
    // Code 0 gives an empty text, and a code without a library message, negative ones included,
    // falls back to its number.
    const struct
    {
        int nErrno;
        const char* pszExpected;
    } cases[] = {
        {ENOENT, "No such file or directory"},
        {EPIPE, "Broken pipe"},
        {0, ""},
        {4242, "errno = 4242"},
        {-3, "errno = -3"},
    };
    for (const auto& c : cases)
    {
        // Set directly before the construction, since a library call in between could change
        // errno.
        errno = c.nErrno;
        const XTOOErrno err;
        EXPECT_STREQ(err.GetText(), c.pszExpected);
        EXPECT_EQ(err.GetCode(), c.nErrno);
    }
}

TEST(XTOOWsaErrText, UsesTheThreadsLastSocketError)
{
    // Known codes give their symbolic name and a description; 10093 has no entry here and shows
    // only its number.
    const struct
    {
        int nCode;
        const char* pszExpected;
    } cases[] = {
        {10054, "WSAECONNRESET - Connection reset by peer"},
        {10048, "WSAEADDRINUSE - Address already in use"},
        {10093, "Winsock error 10093"},
        {0, ""},
    };
    for (const auto& c : cases)
    {
        platform::WSASetLastError(c.nCode);
        const XTOOWsaErr err;
        EXPECT_STREQ(err.GetText(), c.pszExpected);
        EXPECT_EQ(err.GetCode(), c.nCode);
    }
}

TEST(XTOOLastErrorText, FramesTheCodeAndItsDescription)
{
    // Codes are described as errno values, so 5 reads "Input/output error". A null context also
    // drops the blank after it, and code 0 leaves just the context with its trailing blank.
    const struct
    {
        const char* pszContext;
        int nCode;
        const char* pszExpected;
    } cases[] = {
        {"CreateFile", 5, "CreateFile Error code=5 (Input/output error)"},
        {nullptr, 2, "Error code=2 (No such file or directory)"},
        {"ReadFile()", 4242, "ReadFile() Error code=4242 (Unknown error)"},
        {"Bad implementation", 0, "Bad implementation "},
    };
    for (const auto& c : cases)
    {
        const XTOOLastError err(c.pszContext, c.nCode);
        EXPECT_STREQ(err.GetText(), c.pszExpected);
        EXPECT_EQ(err.GetCode(), c.nCode);
    }
}

TEST(XTOOLastErrorText, WithoutContextCodeZeroIsEmpty)
{
    const XTOOLastError err(nullptr, 0);
    // Either null or an empty string is accepted here.
    EXPECT_TRUE(err.GetText() == nullptr || *err.GetText() == '\0');
}

TEST(XTOOLastErrorText, MinusOneTakesErrno)
{
    errno = EACCES;
    // With the code left out, the constructor takes errno, and EACCES is 13.
    const XTOOLastError err("open");
    EXPECT_STREQ(err.GetText(), "open Error code=13 (Permission denied)");
}

TEST(XTOOErrorClear, OnASharedErrorLeavesTheOtherHandleAlone)
{
    const XTOOLastError first("CreateFile", 2);
    XTOOLastError second(first);
    // Clearing must detach this handle first; emptying the shared text in place would wipe the
    // first error too.
    second.Clear();
    EXPECT_EQ(second.GetText(), nullptr);
    EXPECT_EQ(second.GetCode(), 0);
    EXPECT_STREQ(first.GetText(), "CreateFile Error code=2 (No such file or directory)");
    EXPECT_EQ(first.GetCode(), 2);
}

TEST(XTOOErrorClear, OnASoleHolderEmptiesInPlace)
{
    XTOOErrMsg msg("text");
    msg.Clear();
    EXPECT_EQ(msg.GetText(), nullptr);

    errno = ENOENT;
    XTOOErrno err;
    err.Clear();
    EXPECT_EQ(err.GetCode(), 0);
    // A cleared error has a null text, unlike one constructed while errno is 0, whose text is
    // empty.
    EXPECT_EQ(err.GetText(), nullptr);

    XTOOError none;
    none.Clear();
    EXPECT_STREQ(none.GetText(), "");
}

TEST(XTOOErrorCopy, SharesTheTextInsteadOfCopyingIt)
{
    const XTOOErrMsg first("shared text");
    const XTOOErrMsg second(first);
    XTOOError third;
    third = second;
    // EXPECT_EQ on two char pointers compares addresses, so this proves sharing and not just equal
    // characters.
    EXPECT_EQ(first.GetText(), second.GetText());
    EXPECT_EQ(first.GetText(), third.GetText());
    const XTOOError& alias = third;
    third = alias; // self-assignment keeps the text
    EXPECT_STREQ(third.GetText(), "shared text");
}

TEST(XTOOErrMsgImpInsert, PrefixesWithOrWithoutABlank)
{
    XTOOErrMsgImp imp;
    imp.SetText("body");
    imp.InsertInMsg("head", true);
    EXPECT_STREQ(imp.GetText(), "head body");
    imp.InsertInMsg("x: ", false);
    EXPECT_STREQ(imp.GetText(), "x: head body");
    // Null text and null prefix both count as empty, which leaves only the blank that the flag
    // asks for.
    imp.SetText(nullptr);
    imp.InsertInMsg(nullptr, true);
    EXPECT_STREQ(imp.GetText(), " ");
}
} // namespace
