/*
 * Checks how CVelFile turns mode text and flag bits into an opened file, and what it then reads,
 * writes and reports. Files are prepared and inspected with the standard streams, so a mistake in
 * CVelFile cannot hide itself. Most of the work happens in a fresh temporary directory that the
 * fixture makes for each test and removes afterwards. The later tests cover the standard streams,
 * the two ways of reporting an error, and who closes a handle shared by several objects.
 */
#include "io/CVelFile.h"
#include "base/CVelString.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;

// Passes the length along, so zero bytes inside the text do not cut it short.
CVelString S(const std::string& s)
{
    return CVelString(s.data(), static_cast<std::int64_t>(s.size()));
}

std::string ToStd(const CVelString& s)
{
    return std::string(s.View());
}

// The last error's text; no error reads as "".
std::string TextOf(const XTOOError& e)
{
    return e.GetText() != nullptr ? e.GetText() : "";
}

class FileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place and so needs a writable buffer. m_dir
        // is set only after it succeeds; until then it is empty, and TearDown removes nothing.
        std::string pattern = (fs::temp_directory_path() / "ccfileXXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string PathOf(const std::string& name) const { return (m_dir / name).string(); }
    void WriteRaw(const std::string& path, const std::string& content) const
    {
        // The temporary stream is closed at the end of this statement, so the content is in the
        // file when the function returns.
        std::ofstream(path, std::ios::binary) << content;
    }
    // A missing file also reads as "", so a test that cares about the difference has to ask
    // fs::exists as well.
    std::string ReadRaw(const std::string& path) const
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    fs::path m_dir;
};

TEST(CVelFileModes, TextOfFlags)
{
    // Letters come out in a fixed order, with the sharing part after a bar even when nothing
    // precedes it: 0x400 gives "|Sd". In 0xFFF the bit 0x80 is set too, but no letter stands for
    // it.
    const struct
    {
        std::int32_t nFlags;
        const char* pszText;
    } cases[] = {
        {0, ""},        {0x301, "R|SrSw"},          {0x041, "R+"},  {0x306, "WC|SrSw"},
        {0x400, "|Sd"}, {0xFFF, "R+WACDNI|SrSwSd"}, {0x02A, "WAN"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ToStd(CVelFile::ModeText(c.nFlags)), c.pszText) << std::hex << c.nFlags;
}

TEST(CVelFileModes, FlagsOfText)
{
    // Only known capital letters count, and T adds no bit: "WCT|SrSw" is 0x002 + 0x004 + 0x100 +
    // 0x200 = 0x306. A plus sign that starts "+convert_to_utf8" is not the 0x040 flag. The D of
    // "DirMode" does count, which is why that row has 0x010 in 0x416. An unknown pair such as "Sx"
    // is passed over.
    const struct
    {
        const char* pszMode;
        std::int32_t nFlags;
    } cases[] = {
        {"WCT|SrSw", 0x306},
        {"R+", 0x041},
        {"R", 0x001},
        {"A+convert_to_utf8", 0x020},
        {"W|notstdhandle", 0x002},
        {"WC|DirMode=0777,|Sd", 0x416},
        {"SxSr", 0x100},
        {"I", 0x800},
        {"", 0},
        {"rwcna", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CVelFile::ModeFlags(CVelString(c.pszMode)), c.nFlags) << c.pszMode;
}

struct OpenCase
{
    const char* pszName;
    const char* pszMode;
    std::int32_t nExtra;
    std::optional<std::string> before; // content of the file before, or missing
    const char* pszWrite;              // written after opening (null: nothing)
    bool bOpens;
    std::optional<std::string> after; // content afterwards, or still missing
};

// Each row gives the content before, the open and the content after, with nullopt for a file that
// does not exist. Rows that fail to open also state that nothing was created or changed: "WN" on
// "keep" leaves "keep". In the "R+" row writing starts at the front, so "XY" replaces "ab" and
// "cdef" stays.
const OpenCase kOpenCases[] = {
    {"truncating write", "WCT|SrSw", 0, "old content", "new", true, "new"},
    {"write needs existing file", "W", 0, std::nullopt, nullptr, false, std::nullopt},
    {"write creates", "WC", 0, std::nullopt, "x", true, "x"},
    {"read existing", "R", 0, "abc", nullptr, true, "abc"},
    {"read missing", "R", 0, std::nullopt, nullptr, false, std::nullopt},
    {"flags alone", "", 0x301, "abc", nullptr, true, "abc"},
    {"no access", "CSr", 0, "abc", nullptr, false, "abc"},
    {"append at end", "A", 0, "abc", "de", true, "abcde"},
    {"append creates", "AC", 0, std::nullopt, "z", true, "z"},
    {"append needs existing file", "A", 0, std::nullopt, nullptr, false, std::nullopt},
    {"read-write keeps content", "R+", 0, "abcdef", "XY", true, "XYcdef"},
    {"new on missing creates", "WN", 0, std::nullopt, "n", true, "n"},
    {"new on existing fails", "WN", 0, "keep", nullptr, false, "keep"},
    {"read-create keeps content", "RC", 0, "abc", nullptr, true, "abc"},
};

TEST_F(FileTest, OpenFollowsTheModeLetters)
{
    for (const OpenCase& c : kOpenCases)
    {
        const std::string path = PathOf("f.txt");
        // Every row uses the same path, so the file left by the previous row has to go first.
        fs::remove(path);
        if (c.before)
            WriteRaw(path, *c.before);
        CVelFile file;
        EXPECT_EQ(file.Open(S(path), c.nExtra, CVelString(c.pszMode)), c.bOpens) << c.pszName;
        EXPECT_EQ(file.IsOpen(), c.bOpens) << c.pszName;
        if (c.pszWrite != nullptr)
        {
            file.Write(CVelString(c.pszWrite));
            EXPECT_EQ(TextOf(file), "") << c.pszName;
        }
        file.Close();
        EXPECT_EQ(fs::exists(path), c.after.has_value()) << c.pszName;
        if (c.after)
        {
            EXPECT_EQ(ReadRaw(path), *c.after) << c.pszName;
        }
    }
}

TEST_F(FileTest, FailedOpenNamesPathModeAndReason)
{
    const std::string path = PathOf("missing.txt");
    CVelFile file;
    // The flags and the letters are given separately and the message shows both, flags first:
    // "|Sr" from ModeShareRead, then "R".
    EXPECT_FALSE(file.Open(S(path), CVelFile::ModeShareRead, CVelString("R")));
    EXPECT_EQ(std::string(file.GetText()), "CreateFile(\"" + path + "\"), mode \"|SrR\" " +
                                               "Error code=2 (No such file or directory)");
    EXPECT_EQ(file.GetCode(), ENOENT);

    // A later success clears the old error.
    WriteRaw(path, "x");
    EXPECT_TRUE(file.Open(S(path), 0, CVelString("R")));
    EXPECT_EQ(file.GetText(), nullptr);
}

TEST_F(FileTest, NewOnExistingFileSaysItExists)
{
    const std::string path = PathOf("exists.txt");
    WriteRaw(path, "keep");
    CVelFile file;
    EXPECT_FALSE(file.Open(S(path), 0, CVelString("WN")));
    EXPECT_EQ(std::string(file.GetText()), "Create new file(\"" + path +
                                               "\"), mode \"WN\": file exists " +
                                               "Error code=17 (File exists)");
}

TEST_F(FileTest, DirectoriesAreCreatedAlongThePath)
{
    const std::string path = PathOf("a/b/c.txt");
    CVelFile file;
    // D asks for the missing directories a and b to be made. The second half opens without D and
    // expects a failure that leaves no directory x behind.
    ASSERT_TRUE(file.Open(S(path), 0, CVelString("WCD")));
    file.Write(CVelString("deep"));
    file.Close();
    EXPECT_TRUE(fs::is_directory(m_dir / "a" / "b"));
    EXPECT_EQ(ReadRaw(path), "deep");

    CVelFile without;
    EXPECT_FALSE(without.Open(S(PathOf("x/y.txt")), 0, CVelString("WC")));
    EXPECT_FALSE(fs::exists(m_dir / "x"));
}

TEST_F(FileTest, NulIsTheNullDevice)
{
    // The name is matched in any letter case and as the last part of a path, so a file called
    // "nul" cannot be created this way.
    for (const char* pszName : {"nul", "NUL", "Nul"})
    {
        CVelFile file;
        ASSERT_TRUE(file.Open(S(PathOf(pszName)), 0, CVelString("WC"))) << pszName;
        file.Write(CVelString("discarded"));
        EXPECT_EQ(TextOf(file), "");
        EXPECT_FALSE(fs::exists(m_dir / pszName)) << pszName;
    }
    // Only the whole name counts.
    CVelFile other;
    ASSERT_TRUE(other.Open(S(PathOf("xnul")), 0, CVelString("WC")));
    EXPECT_TRUE(fs::exists(m_dir / "xnul"));
}

TEST_F(FileTest, ReadsMoreThanOneChunk)
{
    const std::string path = PathOf("big.bin");
    std::string content(2 * 65536 + 1000, '\0');
    // The division keeps the pattern from repeating every 256 bytes, so a repeated or swapped
    // chunk is noticed: byte 0 is 0, while byte 65536 is 261 % 256 = 5. The content also holds
    // zero bytes, which must not end a read.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + i / 251);
    WriteRaw(path, content);

    CVelFile all(S(path), CVelFile::ModeRead);
    EXPECT_EQ(ToStd(all.Read(1 << 20)), content);
    EXPECT_EQ(TextOf(all), "");

    CVelFile part(S(path), CVelFile::ModeRead);
    // 70000 ends inside the second 65536-byte stretch, so the next read must go on from there and
    // return the other 62072 bytes. At the end of the file a read gives an empty string.
    EXPECT_EQ(ToStd(part.Read(70000)), content.substr(0, 70000));
    EXPECT_EQ(ToStd(part.Read(1 << 20)), content.substr(70000));
    EXPECT_TRUE(part.Read(10).IsEmpty());
}

TEST_F(FileTest, ByteOrderMarkIsSkippedWhenConverting)
{
    // Only the mark is dropped; the bytes behind it come back unchanged, even after the two-byte
    // marks. "plain" and "ab" have no mark and must lose nothing, and "ab" is shorter than the
    // three-byte mark. With a bare "R" the mark is kept as content.
    const struct
    {
        std::string content;
        const char* pszMode;
        std::string expected;
    } cases[] = {
        {"\xEF\xBB\xBFhello", "R+convert_to_utf8", "hello"},
        {"\xFF\xFEhi", "R+convert_to_ansi", "hi"},
        {"\xFE\xFFhi", "R+convert_to_utf8", "hi"},
        {"plain", "R+convert_to_utf8", "plain"},
        {"\xEF\xBB\xBFhello", "R", "\xEF\xBB\xBFhello"},
        {"ab", "R+convert_to_utf8", "ab"},
    };
    for (const auto& c : cases)
    {
        const std::string path = PathOf("bom.txt");
        WriteRaw(path, c.content);
        CVelFile file;
        ASSERT_TRUE(file.Open(S(path), 0, CVelString(c.pszMode))) << c.pszMode;
        EXPECT_EQ(ToStd(file.Read(100)), c.expected) << c.pszMode;
    }
}

TEST(CVelFileStreams, StdoutIsTheStandardOutputAndStaysOpen)
{
    CVelFile file(CVelString("stdout"), CVelFile::ModeWrite);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_TRUE(file.IsStdStream());
    EXPECT_EQ(file.Handle(), 1);
    file.Close();
    // fcntl fails on a closed descriptor, so this shows that Close left the process's stdout open.
    EXPECT_NE(::fcntl(1, F_GETFD), -1);

    CVelFile in(CVelString("stdin"), CVelFile::ModeRead);
    EXPECT_EQ(in.Handle(), 0);
    CVelFile err(CVelString("stderr"), CVelFile::ModeWrite);
    EXPECT_EQ(err.Handle(), 2);
}

TEST_F(FileTest, NotStdHandleMakesStdoutAPlainName)
{
    // "stdout" is a bare name, so the file lands in the working directory. The results are kept in
    // variables and checked only after the old directory is back, as later tests share it.
    char szOld[4096];
    ASSERT_NE(::getcwd(szOld, sizeof szOld), nullptr);
    ASSERT_EQ(::chdir(m_dir.c_str()), 0);
    CVelFile file;
    const bool bOpened = file.Open(CVelString("stdout"), 0, CVelString("WC|notstdhandle"));
    const bool bStd = file.IsStdStream();
    file.Write(CVelString("to a file"));
    file.Close();
    ASSERT_EQ(::chdir(szOld), 0);
    EXPECT_TRUE(bOpened);
    EXPECT_FALSE(bStd);
    EXPECT_EQ(ReadRaw(PathOf("stdout")), "to a file");
}

TEST_F(FileTest, ClosedFileReportsBadImplementation)
{
    CVelFile file;
    file.Write(CVelString("x"));
    EXPECT_STREQ(file.GetText(), "Bad implementation ");
    EXPECT_TRUE(file.Read(10).IsEmpty());
    EXPECT_STREQ(file.GetText(), "Bad implementation ");

    // The same misuse is reported by an exception once the flag is set; before that it is only
    // recorded in the object.
    file.SetThrow(true);
    try
    {
        file.Write(CVelString("x"));
        ADD_FAILURE() << "no exception";
    }
    catch (const XTOOLastError& e)
    {
        EXPECT_STREQ(e.GetText(), "Bad implementation ");
    }
}

TEST_F(FileTest, ThrowFlagThrowsTheOpenError)
{
    CVelFile file;
    file.SetThrow(true);
    const std::string path = PathOf("none.txt");
    try
    {
        file.Open(S(path), 0, CVelString("R"));
        ADD_FAILURE() << "no exception";
    }
    catch (const XTOOLastError& e)
    {
        EXPECT_EQ(std::string(e.GetText()),
                  "CreateFile(\"" + path +
                      "\"), mode \"R\" Error code=2 (No such file or directory)");
        // EXPECT_EQ on two char pointers compares addresses, so the exception must hold the very
        // same text buffer, not an equal copy.
        EXPECT_EQ(e.GetText(), file.GetText()) << "the thrown error is the recorded one";
    }
}

TEST_F(FileTest, CopiesShareTheHandleUntilTheLastOneCloses)
{
    const std::string path = PathOf("shared.txt");
    CVelFile first(S(path), CVelFile::ModeWrite | CVelFile::ModeCreate);
    ASSERT_TRUE(first.IsOpen());
    const int fd = first.Handle();
    {
        CVelFile second(first);
        // While two objects share the handle neither may give it away, so TakeHandle refuses.
        // Closing first drops only its own share; the descriptor closes when second goes out of
        // scope.
        EXPECT_EQ(second.TakeHandle(), platform::kInvalidFile) << "not the only holder";
        first.Close();
        second.Write(CVelString("via copy"));
        EXPECT_EQ(TextOf(second), "");
        EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(ReadRaw(path), "via copy");
}

TEST_F(FileTest, TakeHandleFromTheOnlyHolderKeepsItOpen)
{
    CVelFile file(S(PathOf("t.txt")), CVelFile::ModeWrite | CVelFile::ModeCreate);
    // The caller owns the descriptor from here on and has to close it; the object no longer counts
    // as open.
    const int fd = file.TakeHandle();
    ASSERT_NE(fd, platform::kInvalidFile);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    ::close(fd);
}
} // namespace
