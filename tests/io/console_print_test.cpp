#include "io/ConsolePrint.h"
#include "io/LineRateLimit.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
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
                {
                    std::lock_guard lock(m_mutex);
                    m_captured.append(buf, static_cast<std::size_t>(n));
                }
            });
    }

    // True once the pipe holds as much as it can, so that a writer is blocked in its write.
    bool PipeFull() const
    {
        int nUnread = 0;
        return ::ioctl(m_nRead, FIONREAD, &nUnread) == 0 &&
               nUnread >= ::fcntl(m_nRead, F_GETPIPE_SZ);
    }

    std::string Snapshot()
    {
        std::lock_guard lock(m_mutex);
        return m_captured;
    }

    // Waits until text has been written, or the limit passes.
    bool WaitFor(const std::string& text, std::chrono::seconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (Snapshot().find(text) == std::string::npos)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Lets the console write what it holds, restores fd 1 and returns everything written
    // meanwhile.
    const std::string& Finish()
    {
        if (m_nSaved >= 0)
        {
            StartReading();
            FlushConsole(std::chrono::seconds(20));
            ::dup2(m_nSaved, 1);
            ::close(m_nSaved);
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
    std::mutex m_mutex;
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
    // Together well within what the console's queue holds, so that none is dropped.
    constexpr int kLines = 8;
    StdoutCapture capture;
    ASSERT_TRUE(capture.IsActive());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [t]
            {
                for (int i = 0; i < kLines; ++i)
                {
                    // Some longer than a pipe's atomic write, so only the one writer keeps
                    // them whole.
                    const std::string body(
                        static_cast<std::size_t>(100 + (i * 997 + t * 131) % 6000),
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

TEST(ConsolePrint, AStalledStdoutHoldsUpNobodyAndTheLinesItCouldNotTakeAreCounted)
{
    StdoutCapture capture(true);
    ASSERT_TRUE(capture.IsActive());
    // Nothing reads yet: the console's writer stays inside its write of this line, longer
    // than a pipe holds.
    const std::string big(static_cast<std::size_t>(kConsoleQueueLimit / 2), 'a');
    EXPECT_EQ(ConsolePrint("%s\n", big.c_str()), static_cast<std::int64_t>(big.size() + 1));
    for (int i = 0; i < 2000 && !capture.PipeFull(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(capture.PipeFull());

    // Twice what the queue holds, from several threads: every call returns, some lines
    // are queued and the rest dropped.
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 16;
    const std::string line(
        static_cast<std::size_t>(kConsoleQueueLimit / (kThreads * kLinesEach / 2)), 'b');
    std::vector<std::future<int>> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.push_back(std::async(std::launch::async,
                                     [&, t]
                                     {
                                         int nDropped = 0;
                                         for (int i = 0; i < kLinesEach; ++i)
                                             if (ConsolePrint("%d %d %s\n", t, i, line.c_str()) ==
                                                 0)
                                                 ++nDropped;
                                         return nDropped;
                                     }));
    // The limit only keeps a waiting thread from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool bAllReturned = true;
    for (auto& f : threads)
        bAllReturned &= f.wait_until(deadline) == std::future_status::ready;
    capture.StartReading();
    ASSERT_TRUE(bAllReturned) << "a thread waited for a standard output that took nothing";
    int nDropped = 0;
    for (auto& f : threads)
        nDropped += f.get();
    EXPECT_GT(nDropped, 0);
    EXPECT_LT(nDropped, kThreads * kLinesEach);

    ASSERT_TRUE(FlushConsole(std::chrono::seconds(20)));
    const std::string& out = capture.Finish();
    EXPECT_EQ(out.compare(0, big.size() + 1, big + "\n"), 0);
    std::size_t nLines = 0;
    for (std::size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1))
        ++nLines;
    EXPECT_EQ(nLines, static_cast<std::size_t>(kThreads * kLinesEach - nDropped));
    const std::string lost =
        "console: " + std::to_string(nDropped) + " lines lost while standard output took nothing\n";
    EXPECT_NE(out.find(lost), std::string::npos) << out.substr(out.size() - 200);
}

TEST(LineRateLimit, LetsOneLineAPeriodThroughAndWritesTheCountOfTheOthers)
{
    constexpr auto kPeriod = std::chrono::seconds(1);
    static LineRateLimit s_limit("test refusals", kPeriod);
    StdoutCapture capture;
    ASSERT_TRUE(capture.IsActive());
    int nAdmitted = 0;
    for (int i = 0; i < 1000; ++i)
        if (s_limit.Admit())
        {
            ++nAdmitted;
            ConsolePrint("refused %d\n", i);
        }
    EXPECT_EQ(nAdmitted, 1);
    // Nothing more comes: the console's writer writes the count once the period is over.
    const std::string count = "test refusals: 999 more not written in the last 1 s\n";
    EXPECT_TRUE(capture.WaitFor(count, std::chrono::seconds(10))) << capture.Snapshot();
    // A new period: the next line gets through at once.
    EXPECT_TRUE(s_limit.Admit());
    EXPECT_FALSE(s_limit.Admit());
    std::this_thread::sleep_for(kPeriod);
    // A line after the period writes the count of the one before first.
    EXPECT_TRUE(s_limit.Admit());
    ConsolePrint("refused again\n");
    ASSERT_TRUE(FlushConsole(std::chrono::seconds(10)));
    EXPECT_EQ(capture.Finish(), "refused 0\n" + count +
                                    "test refusals: 1 more not written in the last 1 s\n"
                                    "refused again\n");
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

    EXPECT_GT(ConsolePrint("%s\n", "nobody reads this"), 0);
    // The writer's write fails; the process goes on, and so does the console.
    EXPECT_TRUE(FlushConsole(std::chrono::seconds(10)));

    ::dup2(saved, 1);
    ::close(saved);
    ::sigaction(SIGPIPE, &old, nullptr);
    StdoutCapture capture;
    ASSERT_TRUE(capture.IsActive());
    ConsolePrint("still here\n");
    EXPECT_EQ(capture.Finish(), "still here\n");
}
} // namespace
