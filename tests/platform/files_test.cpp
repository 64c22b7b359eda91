/*
 * Runs the file layer against real pipes, temporary files and a FIFO, and checks return values,
 * error codes and file contents. Failing calls report through GetLastError, which the tests read
 * straight after the call, before another one can replace the value. No test passes a handle or
 * path to another, so they can run in any order.
 */
#include "platform/Files.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
TEST(Files, NullDeviceNameIsTheWholeLastComponent)
{
    const struct
    {
        const char* pszPath;
        bool bNul;
    } cases[] = {
        {"nul", true},   {"NUL", true},      {"dir/nUl", true}, {"a\\nul", true}, {"c:nul", true},
        {"xnul", false}, {"nul.txt", false}, {"nu", false},     {"", false},
    };
    // The name starts after the last slash, backslash or colon and must equal nul in any letter
    // case: c:nul matches, while xnul and nul.txt hold extra characters and do not.
    for (const auto& c : cases)
        EXPECT_EQ(platform::IsNullDeviceName(c.pszPath, std::string(c.pszPath).size()), c.bNul)
            << c.pszPath;
}

TEST(Files, WriteDeliversEverythingThroughAPipe)
{
    // A non-blocking write end (as a parent may hand down) must not drop data.
    for (const bool bNonBlocking : {false, true})
    {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        if (bNonBlocking)
        {
            ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
        }
        // One MiB is more than a pipe holds by default, so the writer meets a full pipe and the
        // reader must run beside it. With O_NONBLOCK a bare write would stop there with a short
        // count or EAGAIN.
        const std::string data(1 << 20, 'q');
        std::string received;
        std::thread reader(
            [&]
            {
                char buf[4096];
                ssize_t n;
                while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
                    received.append(buf, static_cast<std::size_t>(n));
            });
        EXPECT_EQ(platform::WriteFile(fds[1], data.data(), data.size()), data.size());
        ::close(fds[1]);
        // The reader's loop ends only when read returns 0 or fails, which needs the write end
        // closed before this join.
        reader.join();
        ::close(fds[0]);
        EXPECT_EQ(received, data) << bNonBlocking;
    }
}

TEST(Files, WriteToAClosedPipeFailsWithItsError)
{
    // By default SIGPIPE would end the test process. Ignored, it lets the write fail with EPIPE
    // instead; the old action is put back at the end.
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    EXPECT_EQ(platform::WriteFile(fds[1], "abc", 3), 0u);
    EXPECT_EQ(platform::GetLastError(), EPIPE);
    ::close(fds[1]);
    ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(Files, StandardStreamsAreNeverClosed)
{
    for (platform::FileHandle h :
         {platform::kStdInput, platform::kStdOutput, platform::kStdError, platform::kInvalidFile})
        platform::CloseFile(h);
    EXPECT_NE(::fcntl(0, F_GETFD), -1);
    EXPECT_NE(::fcntl(1, F_GETFD), -1);
    EXPECT_NE(::fcntl(2, F_GETFD), -1);
}

TEST(Files, DispositionsAndTruncation)
{
    // mkdtemp replaces the six X characters in place, so pattern holds the real directory name
    // afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "ccplatXXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string path = pattern + "/f";

    EXPECT_EQ(platform::OpenFile(path.c_str(), true, false, platform::Disposition::OpenExisting),
              platform::kInvalidFile);
    EXPECT_EQ(platform::GetLastError(), ENOENT);

    platform::FileHandle h =
        platform::OpenFile(path.c_str(), false, true, platform::Disposition::CreateNew);
    ASSERT_NE(h, platform::kInvalidFile);
    EXPECT_EQ(platform::WriteFile(h, "abcdef", 6), 6u);
    std::int64_t pos = -1;
    EXPECT_TRUE(platform::SetFilePointer(h, 2, platform::SeekFrom::Begin, &pos));
    EXPECT_EQ(pos, 2);
    // The cut falls at the file pointer: with the pointer at 2, abcdef becomes ab, and a seek to
    // the end then gives 2.
    EXPECT_TRUE(platform::SetEndOfFile(h));
    EXPECT_TRUE(platform::SetFilePointer(h, 0, platform::SeekFrom::End, &pos));
    EXPECT_EQ(pos, 2);
    platform::CloseFile(h);

    EXPECT_EQ(platform::OpenFile(path.c_str(), false, true, platform::Disposition::CreateNew),
              platform::kInvalidFile);
    EXPECT_EQ(platform::GetLastError(), EEXIST);

    h = platform::OpenFile(path.c_str(), true, false, platform::Disposition::OpenAlways);
    char buf[8] = {};
    EXPECT_EQ(platform::ReadFile(h, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf), "ab");
    platform::CloseFile(h);

    EXPECT_FALSE(platform::CreateDirectory(pattern.c_str()));
    EXPECT_EQ(platform::GetLastError(), EEXIST);
    EXPECT_TRUE(platform::IsDirectory(pattern.c_str()));
    EXPECT_FALSE(platform::IsDirectory(path.c_str()));
    std::filesystem::remove_all(pattern);
}

TEST(Files, SeekAndEndOfFileOnAPipe)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_FALSE(platform::SetFilePointer(fds[1], 0, platform::SeekFrom::Current, nullptr));
    EXPECT_TRUE(platform::SetEndOfFile(fds[1])) << "nothing to cut on a pipe";
    ::close(fds[0]);
    ::close(fds[1]);
}
TEST(Files, AppendingWritesAtTheEndAndNeverWaitsForAFifosReader)
{
    char dir[] = "/tmp/cc-append-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/file";
    // The second round opens the file again, so the first line would be lost if opening for append
    // truncated it.
    for (const char* text : {"first\n", "second\n"})
    {
        const platform::FileHandle h = platform::OpenFileForAppend(path.c_str());
        ASSERT_NE(h, platform::kInvalidFile);
        // Even after a move to the start, a write lands at the end.
        EXPECT_TRUE(platform::SetFilePointer(h, 0, platform::SeekFrom::Begin, nullptr));
        EXPECT_EQ(platform::WriteFile(h, text, std::strlen(text)), std::strlen(text));
        platform::CloseFile(h);
    }
    std::ifstream file(path);
    const std::string content((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "first\nsecond\n");

    const std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing normally blocks until a reader comes. With no reader here the
    // call must fail with ENXIO at once, or the test would hang.
    EXPECT_EQ(platform::OpenFileForAppend(fifo.c_str()), platform::kInvalidFile);
    EXPECT_EQ(platform::GetLastError(), ENXIO);
    std::filesystem::remove_all(dir);
}
} // namespace
