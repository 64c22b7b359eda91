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
#include <thread>
#include <unistd.h>
#include <vector>

#include "relay/TraceWriter.h"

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
