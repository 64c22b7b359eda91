#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "trace/TraceWriter.h"

namespace
{
using namespace std::chrono_literals;

// A file of its own in a fresh directory, open for appending.
class TraceFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/ccserver-trace-writer-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        path = m_dir + "/trace.jsonl";
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    int Open() const { return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); }

    std::vector<std::string> Lines() const
    {
        std::ifstream file(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
        EXPECT_TRUE(text.empty() || text.back() == '\n') << "a line was cut:\n" << text;
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Waits until the writer has dealt with n records.
    static bool Settled(TraceWriter& writer, std::uint64_t n)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (writer.Written() + writer.Dropped() < n)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // A record of the given length, line end included.
    static std::string Record(std::uint64_t pair, std::size_t n, std::size_t length)
    {
        std::string record = "{\"pair\":" + std::to_string(pair) + ",\"n\":" + std::to_string(n);
        record.append(length - record.size() - 2, ' ');
        return record + "}\n";
    }

    std::string path;

private:
    std::string m_dir;
};

TEST_F(TraceFile, LinesOfConcurrentPairsStayWholeAndInOrder)
{
    constexpr int kPairs = 8;
    constexpr int kRecords = 2000;
    {
        TraceWriter writer(Open(), path, 1ms);
        std::vector<std::thread> pairs;
        for (int p = 1; p <= kPairs; ++p)
            pairs.emplace_back(
                [&, p]
                {
                    for (int n = 0; n < kRecords; ++n)
                        writer.Append(p, Record(p, n, 40 + n % 50));
                });
        for (auto& thread : pairs)
            thread.join();
        writer.Stop();
        EXPECT_EQ(writer.Written(), static_cast<std::uint64_t>(kPairs * kRecords));
        EXPECT_EQ(writer.Dropped(), 0u);
    }
    std::vector<int> next(kPairs + 1, 0);
    for (const std::string& line : Lines())
    {
        int pair = 0, n = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "{\"pair\":%d,\"n\":%d", &pair, &n), 2) << line;
        ASSERT_EQ(line.back(), '}') << line;
        EXPECT_EQ(n, next[pair]++) << "pair " << pair;
    }
    for (int p = 1; p <= kPairs; ++p)
        EXPECT_EQ(next[p], kRecords) << "pair " << p;
}

TEST_F(TraceFile, AFullBufferDropsRecordsAndTheCloseCountsThem)
{
    // A long interval, and the buffer never more than half full (when the writer would be
    // woken early): nothing is written before the stop.
    TraceWriter writer(Open(), path, 10s, 1000);
    EXPECT_TRUE(writer.Append(1, Record(1, 0, 100)));
    EXPECT_TRUE(writer.Append(2, Record(2, 0, 100)));
    // Several records in one call are kept or dropped together.
    EXPECT_FALSE(writer.Append(1, Record(1, 1, 450) + Record(1, 2, 450)));
    EXPECT_FALSE(writer.Append(2, Record(2, 1, 850)));
    EXPECT_TRUE(writer.AppendClose(1, "{\"pair\":1"));
    writer.Stop();
    EXPECT_EQ(writer.Written(), 3u);
    EXPECT_EQ(writer.Dropped(), 3u);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], R"({"pair":1,"dropped":2})");
    // Records that come after the end are dropped too.
    EXPECT_FALSE(writer.Append(2, Record(2, 2, 50)));
}

// Writes past a file size limit fail (EFBIG), the first of them after a part of its
// data went in: like a disk that fills up in the middle of a write.
class SizeLimit
{
public:
    explicit SizeLimit(rlim_t bytes)
    {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        m_bSet = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~SizeLimit() { Lift(); }
    bool Set() const { return m_bSet; }
    void Lift()
    {
        if (m_bSet)
            setrlimit(RLIMIT_FSIZE, &m_old);
        m_bSet = false;
    }

private:
    rlimit m_old{};
    bool m_bSet = false;
};

TEST_F(TraceFile, AFailedWriteKeepsTheFileToWholeLinesAndTheCloseCountsTheDrops)
{
    TraceWriter writer(Open(), path, 1ms);
    SizeLimit limit(1000);
    ASSERT_TRUE(limit.Set());
    // 15 records of 120 bytes in one batch: 8 fit whole, the 9th only in part.
    std::string records;
    for (std::size_t n = 0; n < 15; ++n)
        records += Record(1, n, 120);
    ASSERT_TRUE(writer.Append(1, records));
    ASSERT_TRUE(Settled(writer, 15));
    EXPECT_EQ(writer.Written(), 8u);
    EXPECT_EQ(writer.Dropped(), 7u);
    EXPECT_EQ(Lines().size(), 8u);

    // The disk has room again: the close record tells what the pair lost.
    limit.Lift();
    ASSERT_TRUE(writer.Append(2, Record(2, 0, 50)));
    ASSERT_TRUE(writer.AppendClose(1, "{\"pair\":1"));
    writer.Stop();
    EXPECT_EQ(writer.Written(), 10u);
    EXPECT_EQ(writer.Dropped(), 7u);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[9], R"({"pair":1,"dropped":7})");
}
} // namespace

namespace
{
TEST_F(TraceFile, AFileThatEndsInAPartLineGetsTheNextRecordOnALineOfItsOwn)
{
    const struct
    {
        const char* before;
        const char* after;
    } cases[] = {
        {"{\"pair\":1,\"cut\":", "{\"pair\":1,\"cut\":\n{\"pair\":2}\n"},
        {"{\"pair\":1}\n", "{\"pair\":1}\n{\"pair\":2}\n"},
        {"", "{\"pair\":2}\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.before);
        {
            std::ofstream(path, std::ios::binary | std::ios::trunc) << c.before;
        }
        {
            TraceWriter writer(Open(), path, 10ms);
            ASSERT_TRUE(writer.Append(2, "{\"pair\":2}\n"));
        }
        std::ifstream file(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
        EXPECT_EQ(text, c.after);
    }
}

TEST_F(TraceFile, StoppingGivesUpOnAFileThatTakesNothing)
{
    // A FIFO whose reader never reads: the writer's thread waits in its write once it is full.
    const std::string fifo = path + ".fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int nPipeSize = fcntl(reader, F_GETPIPE_SZ);
    auto* pWriter = new TraceWriter(open(fifo.c_str(), O_WRONLY | O_CLOEXEC), fifo, 1ms);
    const std::string record(static_cast<std::size_t>(nPipeSize), 'x');
    ASSERT_TRUE(pWriter->Append(1, record + "\n"));
    ASSERT_TRUE(pWriter->Append(1, record + "\n"));
    EXPECT_FALSE(pWriter->StopWithin(200ms));
    // Reading lets the thread end; then the writer can go.
    std::thread drain(
        [reader]
        {
            char buf[4096];
            while (read(reader, buf, sizeof buf) != 0)
                std::this_thread::sleep_for(1ms);
        });
    EXPECT_TRUE(pWriter->StopWithin(10s));
    delete pWriter;
    drain.join();
    close(reader);
}
} // namespace
