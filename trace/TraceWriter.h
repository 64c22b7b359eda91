#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

// Appends whole records (lines) of many pairs to one file without making the
// relaying threads wait for the disk. Records go into a bounded buffer under a
// short lock; a thread of the writer's own takes the buffer and writes it, at least
// once per interval. A record that finds the buffer full, or whose write fails
// (disk full, I/O error), is dropped and counted, for its pair and in total; the
// first failure of an episode prints one message, and so does the first success
// after it.
//
// The close record of a pair is handed over without its count of dropped records:
// the writer ends it when it gets to it, so the count includes every earlier record
// of the pair whose write failed.
class TraceWriter
{
public:
    // What the buffer holds at most by default: several intervals of a busy server.
    static constexpr std::size_t kDefaultLimit = 8 << 20;

    // Takes over hFile (open for appending); sPath names it in messages.
    TraceWriter(int hFile, std::string sPath, std::chrono::milliseconds interval,
                std::size_t nLimit = kDefaultLimit);
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;
    // Stop, then closes the file.
    ~TraceWriter();

    // Appends records of the pair, each ending with a line end; false when they were
    // dropped (all of them: they are kept or dropped together).
    bool Append(std::uint64_t nPair, std::string_view records);
    // Appends the close record of the pair without its tail (see TraceRecord.h).
    bool AppendClose(std::uint64_t nPair, std::string_view head);
    // Writes what is left and ends the thread; later records are dropped.
    void Stop();
    // The same, but waits at most limit for the thread: a file that takes nothing (a pipe
    // nobody reads) can hold it in a write for ever. False when the thread had not ended
    // then; it is left to end on its own, so the writer must outlive it (or the process end).
    bool StopWithin(std::chrono::milliseconds limit);

    std::uint64_t Written();
    std::uint64_t Dropped();

private:
    struct Mark
    {
        std::size_t nEnd; // where the record ends in the buffer
        std::uint64_t nPair;
        bool bClose;
    };
    struct Batch
    {
        std::string text;
        std::vector<Mark> marks;
    };

    bool AppendLocked(std::uint64_t nPair, std::string_view records, bool bClose);
    void Run();
    void WriteBatch(const Batch& batch);
    // Writes the records of marks [first, last), which lie in text from nBegin.
    void WriteRecords(std::string_view text, const Mark* pFirst, const Mark* pLast,
                      std::size_t nBegin);
    // Counts a record that will never be written (the lock is held).
    void CountDropLocked(std::uint64_t nPair);

    const int m_hFile;
    const std::string m_sPath;
    const std::chrono::milliseconds m_Interval;
    const std::size_t m_nLimit;

    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    Batch m_Pending;
    // Records of open pairs that were dropped, for their close records.
    std::unordered_map<std::uint64_t, std::uint64_t> m_PairDrops;
    std::uint64_t m_nWritten = 0;
    std::uint64_t m_nDropped = 0;
    bool m_bHurry = false;
    bool m_bStop = false;
    // The writer sleeps until a record comes (nothing came for an interval).
    bool m_bIdle = false;
    // The thread has written its last batch.
    bool m_bEnded = false;
    std::condition_variable m_Ended;

    // Only the writer's thread touches these.
    bool m_bFailing = false;
    std::uint64_t m_nEpisodeDrops = 0;
    // A failed write, or a crash of an earlier run, left part of a line in the file.
    bool m_bOpenLine = false;

    std::thread m_Thread;
};

// The system's description of a file error (an errno value).
std::string TraceErrorText(int nError);
