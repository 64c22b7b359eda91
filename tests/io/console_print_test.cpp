/*
 * Checks what ConsolePrint returns and what reaches descriptor 1: from one caller, from six
 * threads at once, with a writer stuck in its write, and with no reader left. The first three
 * tests swap descriptor 1 for a pipe through StdoutCapture, whose thread gathers the bytes until
 * Finish puts the old descriptor back. Descriptor 1 belongs to the whole process, so these tests
 * must not run side by side in one process.
 */
#include "io/ConsolePrint.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// Points fd 1 at a pipe drained by a thread, and puts it back on destruction.
class StdoutCapture
{
public:
    // A held capture reads nothing until StartReading, so that a write fills the pipe and
    // blocks.
    explicit StdoutCapture(bool bHeld = false)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        // The old stdout gets a second number before dup2 replaces it. Once fds[1] is closed,
        // descriptor 1 is the pipe's only write end here, so replacing it in Finish gives the
        // reader its end of file. If pipe2 fails, m_nSaved stays -1 and IsActive is false.
        m_nSaved = ::dup(1);
        ::dup2(fds[1], 1);
        ::close(fds[1]);
        m_nRead = fds[0];
        if (!bHeld)
            StartReading();
    }
    ~StdoutCapture() { Finish(); }
    bool IsActive() const { return m_nSaved >= 0; }

    void StartReading()
    {
        if (m_reader.joinable())
            return;
        m_reader = std::thread(
            [this]
            {
                char buf[65536];
                ssize_t n;
                while ((n = ::read(m_nRead, buf, sizeof buf)) > 0)
                    m_captured.append(buf, static_cast<std::size_t>(n));
            });
    }

    // True once the pipe holds as much as it can, so that a writer is blocked in its write.
    bool PipeFull() const
    {
        int nUnread = 0;
        return ::ioctl(m_nRead, FIONREAD, &nUnread) == 0 &&
               nUnread >= ::fcntl(m_nRead, F_GETPIPE_SZ);
    }

    // Restores fd 1 and returns everything written meanwhile.
    const std::string& Finish()
    {
        // Descriptor 1 is restored before the join, since the reader ends only when the write end
        // is gone. A held capture gets its reader here at the latest. A second call, such as the
        // destructor's, finds m_nSaved at -1 and just returns the text.
        if (m_nSaved >= 0)
        {
            ::dup2(m_nSaved, 1);
            ::close(m_nSaved);
            m_nSaved = -1;
            StartReading();
            m_reader.join();
            ::close(m_nRead);
        }
        return m_captured;
    }

private:
    int m_nSaved = -1;
    int m_nRead = -1;
    std::thread m_reader;
    // Filled by the reader thread without a lock, so it may be read only after the join in Finish.
    std::string m_captured;
};

TEST(ConsolePrint, WritesTheFormattedText)
{
    StdoutCapture capture;
    ASSERT_TRUE(capture.IsActive());
    // "Port: 10007, ready" has 18 characters, and the line break makes 19.
    EXPECT_EQ(ConsolePrint("Port: %d, %s\n", 10007, "ready"), 19);
    EXPECT_EQ(ConsolePrint(nullptr), 20);
    EXPECT_EQ(ConsolePrint(""), 0);
    EXPECT_EQ(capture.Finish(), "Port: 10007, ready\n(null format string)");
}

TEST(ConsolePrint, LinesOfManyThreadsStayWholeAndInTheirOrder)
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
                    ConsolePrint("%d %d %d %s\n", t, i, static_cast<int>(body.size()),
                                 body.c_str());
                }
            });
    for (std::thread& th : threads)
        th.join();
    std::istringstream lines(capture.Finish());

    std::map<std::pair<int, int>, int> seen;
    std::vector<int> last(kThreads, -1);
    int nOutOfOrder = 0;
    std::string line;
    int nBad = 0;
    while (std::getline(lines, line))
    {
        std::istringstream in(line);
        int t = -1, i = -1, n = -1;
        std::string body;
        in >> t >> i >> n >> body;
        if (t < 0 || t >= kThreads || static_cast<int>(body.size()) != n ||
            body.find_first_not_of(static_cast<char>('a' + t)) != std::string::npos)
        {
            ++nBad;
            continue;
        }
        ++seen[{t, i}];
        if (i <= last[static_cast<std::size_t>(t)])
            ++nOutOfOrder;
        last[static_cast<std::size_t>(t)] = i;
    }
    EXPECT_EQ(nBad, 0);
    EXPECT_EQ(nOutOfOrder, 0) << "a thread's lines came out of the order of its calls";
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& [key, count] : seen)
        EXPECT_EQ(count, 1) << key.first << " " << key.second;
}

TEST(ConsolePrint, ThreadsHandTheirLinesToTheOneInsideAWriteInsteadOfWaiting)
{
    StdoutCapture capture(true);
    ASSERT_TRUE(capture.IsActive());
    // Must exceed the pipe's capacity, 64 KiB by default on Linux, or the write would finish and
    // block nobody.
    const std::string big(256 * 1024, 'a');
    std::thread writer([&] { ConsolePrint("%s\n", big.c_str()); });
    // Nothing reads yet: the writer stays inside its write, holding the console.
    for (int i = 0; i < 2000 && !capture.PipeFull(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(capture.PipeFull());
    std::vector<std::future<std::int64_t>> others;
    for (int i = 0; i < 5; ++i)
        others.push_back(std::async(std::launch::async, [i] { return ConsolePrint("b%d\n", i); }));
    // The limit only keeps a waiting thread from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool bAllReturned = true;
    for (auto& f : others)
        bAllReturned &= f.wait_until(deadline) == std::future_status::ready;
    // Reading has to start before the join, because the writer cannot leave its write while the
    // pipe is full.
    capture.StartReading();
    writer.join();
    EXPECT_TRUE(bAllReturned) << "a thread waited while another one was inside a write";
    for (auto& f : others)
        EXPECT_EQ(f.get(), 3);

    // The handed lines come out after the writer's own, none lost.
    const std::string& out = capture.Finish();
    ASSERT_GE(out.size(), big.size() + 1);
    EXPECT_EQ(out.compare(0, big.size() + 1, big + "\n"), 0);
    const std::string rest = out.substr(big.size() + 1);
    // Five lines of three bytes each; their order among themselves is left open.
    EXPECT_EQ(rest.size(), 15u) << rest;
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(rest.find("b" + std::to_string(i) + "\n"), std::string::npos) << rest;
}

TEST(ConsolePrint, ClosedStdoutFailsTheWriteWithoutKillingTheProcess)
{
    // What the socket start-up does for the whole process.
    struct sigaction ignore = {}, old = {};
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
    // With the read end closed the write fails with EPIPE, so 0 is expected although the text has
    // 18 bytes.
    EXPECT_EQ(written, 0);
}
} // namespace
