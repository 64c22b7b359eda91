/*
 * Checks what ConsolePrint writes to standard output and the count it returns, including for a
 * null format, many threads at once and a pipe nobody reads. The tests redirect file descriptor 1
 * itself to a pipe and must restore it before they look at the result.
 */
#include "io/ConsolePrint.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// Points fd 1 at a pipe drained by a thread, and puts it back on destruction.
class StdoutCapture
{
public:
    // If no pipe can be made, m_nSaved stays -1, IsActive is false and Finish has nothing to undo.
    StdoutCapture()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        m_nSaved = ::dup(1);
        ::dup2(fds[1], 1);
        ::close(fds[1]);
        m_nRead = fds[0];
        // Drains the pipe while the test is still writing; otherwise a full pipe would block the
        // writer for good.
        m_reader = std::thread(
            [this]
            {
                char buf[65536];
                ssize_t n;
                while ((n = ::read(m_nRead, buf, sizeof buf)) > 0)
                    m_captured.append(buf, static_cast<std::size_t>(n));
            });
    }
    ~StdoutCapture() { Finish(); }
    bool IsActive() const { return m_nSaved >= 0; }

    // Restores fd 1 and returns everything written meanwhile.
    const std::string& Finish()
    {
        // Putting fd 1 back closes the write end held there, so the reader sees the end of the
        // data and stops. Only after the join may m_captured be read.
        if (m_nSaved >= 0)
        {
            ::dup2(m_nSaved, 1);
            ::close(m_nSaved);
            // Makes a second call harmless, as when the destructor follows an explicit Finish.
            m_nSaved = -1;
            m_reader.join();
            ::close(m_nRead);
        }
        return m_captured;
    }

private:
    int m_nSaved = -1;
    int m_nRead = -1;
    std::thread m_reader;
    std::string m_captured;
};

TEST(ConsolePrint, WritesTheFormattedText)
{
    StdoutCapture capture;
    ASSERT_TRUE(capture.IsActive());
    EXPECT_EQ(ConsolePrint("Port: %d, %s\n", 10007, "ready"), 19);
    EXPECT_EQ(ConsolePrint(nullptr), 20);
    EXPECT_EQ(ConsolePrint(""), 0);
    EXPECT_EQ(capture.Finish(), "Port: 10007, ready\n(null format string)");
}

TEST(ConsolePrint, LinesOfManyThreadsStayWhole)
{
    constexpr int kThreads = 6;
    constexpr int kLines = 150;
    StdoutCapture capture;
    ASSERT_TRUE(capture.IsActive());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [t]
            {
                for (int i = 0; i < kLines; ++i)
                {
                    // Longer than a pipe's atomic write, so only the lock keeps it whole.
                    const std::string body(
                        static_cast<std::size_t>(100 + (i * 997 + t * 131) % 9000),
                        static_cast<char>('a' + t));
                    // The body has 100 to 9099 characters: thread 1 in round 5 writes 100 + 5116 =
                    // 5216 times 'b'.
                    ConsolePrint("%d %d %d %s\n", t, i, static_cast<int>(body.size()),
                                 body.c_str());
                }
            });
    for (std::thread& th : threads)
        th.join();
    std::istringstream lines(capture.Finish());

    std::map<std::pair<int, int>, int> seen;
    std::string line;
    int nBad = 0;
    while (std::getline(lines, line))
    {
        std::istringstream in(line);
        int t = -1, i = -1, n = -1;
        std::string body;
        in >> t >> i >> n >> body;
        // A line is whole if its body has the stated length and holds only its thread's letter.
        // Text mixed in from another thread breaks one or the other.
        if (t < 0 || t >= kThreads || static_cast<int>(body.size()) != n ||
            body.find_first_not_of(static_cast<char>('a' + t)) != std::string::npos)
        {
            ++nBad;
            continue;
        }
        ++seen[{t, i}];
    }
    EXPECT_EQ(nBad, 0);
    // 6 threads with 150 lines each must leave 900 different pairs, so a lost line shows here and
    // a doubled one below.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& [key, count] : seen)
        EXPECT_EQ(count, 1) << key.first << " " << key.second;
}

TEST(ConsolePrint, ClosedStdoutFailsTheWriteWithoutKillingTheProcess)
{
    // What the socket start-up does for the whole process.
    struct sigaction ignore = {}, old = {};
    // By default SIGPIPE would end the process when it writes to a pipe without a reader. Ignored,
    // it leaves the write to fail with an error.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const int saved = ::dup(1);
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    ::close(fds[1]);

    const std::int64_t written = ConsolePrint("%s\n", "nobody reads this");

    ::dup2(saved, 1);
    ::close(saved);
    ::sigaction(SIGPIPE, &old, nullptr);
    // Checked only after fd 1 is restored, since a failure message printed earlier would go into
    // the dead pipe.
    EXPECT_EQ(written, 0);
}
} // namespace
