#include "trace/TraceWriter.h"

#include "io/ConsolePrint.h"
#include "platform/Files.h"
#include "platform/SystemText.h"
#include "trace/TraceRecord.h"

#include <utility>

std::string TraceErrorText(int nError)
{
    std::string text = platform::ErrnoText(nError);
    return text.empty() ? "error " + std::to_string(nError) : text;
}

namespace
{
// Whether the file ends in a line without its line end (the last run crashed in a write).
bool EndsInPartialLine(const std::string& sPath)
{
    const platform::FileHandle hFile =
        platform::OpenFile(sPath.c_str(), true, false, platform::Disposition::OpenExisting);
    if (hFile == platform::kInvalidFile)
        return false;
    // Devices and pipes have no end to look at: only a file with bytes in it can hold a
    // partial line.
    char cLast = '\n';
    std::int64_t nSize = 0;
    if (platform::SetFilePointer(hFile, 0, platform::SeekFrom::End, &nSize) && nSize > 0 &&
        platform::SetFilePointer(hFile, nSize - 1, platform::SeekFrom::Begin, nullptr))
        platform::ReadFile(hFile, &cLast, 1);
    platform::CloseFile(hFile);
    return cLast != '\n';
}
} // namespace

TraceWriter::TraceWriter(int hFile, std::string sPath, std::chrono::milliseconds interval,
                         std::size_t nLimit)
    : m_hFile(hFile), m_sPath(std::move(sPath)), m_Interval(interval), m_nLimit(nLimit),
      m_bOpenLine(EndsInPartialLine(m_sPath))
{
    m_Thread = std::thread(
        [this]
        {
            Run();
            std::lock_guard lock(m_Mutex);
            m_bEnded = true;
            m_Ended.notify_all();
        });
}

TraceWriter::~TraceWriter()
{
    Stop();
    platform::CloseFile(m_hFile);
}

bool TraceWriter::Append(std::uint64_t nPair, std::string_view records)
{
    std::lock_guard lock(m_Mutex);
    return AppendLocked(nPair, records, false);
}

bool TraceWriter::AppendClose(std::uint64_t nPair, std::string_view head)
{
    std::lock_guard lock(m_Mutex);
    return AppendLocked(nPair, head, true);
}

bool TraceWriter::AppendLocked(std::uint64_t nPair, std::string_view records, bool bClose)
{
    if (m_bStop || m_Pending.text.size() + records.size() > m_nLimit)
    {
        if (bClose)
        {
            ++m_nDropped;
            // No close record will come to report the pair's drops any more.
            m_PairDrops.erase(nPair);
        }
        else
            for (const char c : records)
                if (c == '\n')
                    CountDropLocked(nPair);
        return false;
    }
    if (bClose)
    {
        m_Pending.text.append(records);
        m_Pending.marks.push_back({m_Pending.text.size(), nPair, true});
    }
    else
        for (std::size_t nStart = 0; nStart < records.size();)
        {
            const std::size_t nLineEnd = records.find('\n', nStart);
            const std::size_t nEnd =
                nLineEnd == std::string_view::npos ? records.size() : nLineEnd + 1;
            m_Pending.text.append(records.substr(nStart, nEnd - nStart));
            m_Pending.marks.push_back({m_Pending.text.size(), nPair, false});
            nStart = nEnd;
        }
    // The writer needs waking only from its idle sleep, or when the buffer fills faster than
    // an interval empties it.
    if (m_bIdle)
    {
        m_bIdle = false;
        m_Wake.notify_one();
    }
    else if (!m_bHurry && m_Pending.text.size() > m_nLimit / 2)
    {
        m_bHurry = true;
        m_Wake.notify_one();
    }
    return true;
}

void TraceWriter::CountDropLocked(std::uint64_t nPair)
{
    ++m_nDropped;
    ++m_PairDrops[nPair];
}

void TraceWriter::Stop()
{
    {
        std::lock_guard lock(m_Mutex);
        m_bStop = true;
        m_Wake.notify_one();
    }
    if (m_Thread.joinable())
        m_Thread.join();
}

bool TraceWriter::StopWithin(std::chrono::milliseconds limit)
{
    {
        std::unique_lock lock(m_Mutex);
        m_bStop = true;
        m_Wake.notify_one();
        if (!m_Ended.wait_for(lock, limit, [&] { return m_bEnded; }))
            return false;
    }
    // The thread has ended, or is about to: the join takes no time.
    Stop();
    return true;
}

std::uint64_t TraceWriter::Written()
{
    std::lock_guard lock(m_Mutex);
    return m_nWritten;
}

std::uint64_t TraceWriter::Dropped()
{
    std::lock_guard lock(m_Mutex);
    return m_nDropped;
}

void TraceWriter::Run()
{
    Batch batch;
    std::unique_lock lock(m_Mutex);
    for (;;)
    {
        // One wake per interval while records come, and none for appending them.
        m_Wake.wait_for(lock, m_Interval, [&] { return m_bStop || m_bHurry; });
        if (m_Pending.marks.empty() && !m_bStop && !m_bHurry)
        {
            // Nothing came in a whole interval: sleep until something does.
            m_bIdle = true;
            m_Wake.wait(lock, [&] { return m_bStop || m_bHurry || !m_Pending.marks.empty(); });
            m_bIdle = false;
            continue;
        }
        m_bHurry = false;
        std::swap(batch, m_Pending);
        const bool bLast = m_bStop;
        lock.unlock();
        WriteBatch(batch);
        batch.text.clear();
        batch.marks.clear();
        lock.lock();
        // Nothing is appended after the stop, so this batch held the last records.
        if (bLast)
            return;
    }
}

void TraceWriter::WriteBatch(const Batch& batch)
{
    const Mark* pFirst = batch.marks.data();
    const Mark* const pEnd = pFirst + batch.marks.size();
    std::size_t nBegin = 0;
    for (const Mark* pMark = pFirst; pMark != pEnd; ++pMark)
    {
        if (!pMark->bClose)
            continue;
        WriteRecords(batch.text, pFirst, pMark, nBegin);
        const std::size_t nHeadBegin = pMark == batch.marks.data() ? 0 : pMark[-1].nEnd;
        // Every earlier record of the pair has had its try by now.
        std::uint64_t nDrops = 0;
        {
            std::lock_guard lock(m_Mutex);
            if (const auto it = m_PairDrops.find(pMark->nPair); it != m_PairDrops.end())
            {
                nDrops = it->second;
                m_PairDrops.erase(it);
            }
        }
        std::string line(batch.text, nHeadBegin, pMark->nEnd - nHeadBegin);
        AppendCloseTail(line, nDrops);
        const Mark closeMark{line.size(), pMark->nPair, true};
        WriteRecords(line, &closeMark, &closeMark + 1, 0);
        pFirst = pMark + 1;
        nBegin = pMark->nEnd;
    }
    WriteRecords(batch.text, pFirst, pEnd, nBegin);
}

void TraceWriter::WriteRecords(std::string_view text, const Mark* pFirst, const Mark* pLast,
                               std::size_t nBegin)
{
    if (pFirst == pLast)
        return;
    // A line that a failed write cut off is ended, so that it spoils only itself.
    if (m_bOpenLine && platform::WriteFile(m_hFile, "\n", 1) == 1)
        m_bOpenLine = false;
    const std::size_t nSize = pLast[-1].nEnd - nBegin;
    const std::size_t nDone =
        m_bOpenLine ? 0 : platform::WriteFile(m_hFile, text.data() + nBegin, nSize);
    const int nError = nDone == nSize ? 0 : platform::GetLastError();
    // Records written whole stay; a part of one is cut back off where the file allows.
    const Mark* pCut = pFirst;
    while (pCut != pLast && pCut->nEnd - nBegin <= nDone)
        ++pCut;
    const std::size_t nWhole = pCut == pFirst ? 0 : pCut[-1].nEnd - nBegin;
    if (nDone > nWhole)
    {
        const auto nExcess = static_cast<std::int64_t>(nDone - nWhole);
        if (!platform::SetFilePointer(m_hFile, -nExcess, platform::SeekFrom::Current, nullptr) ||
            !platform::SetEndOfFile(m_hFile))
            m_bOpenLine = true;
    }
    {
        std::lock_guard lock(m_Mutex);
        m_nWritten += static_cast<std::uint64_t>(pCut - pFirst);
        for (const Mark* pMark = pCut; pMark != pLast; ++pMark)
        {
            ++m_nDropped;
            if (!pMark->bClose)
                ++m_PairDrops[pMark->nPair];
        }
    }
    // The messages go out without the lock: standard output may be slow to take them.
    if (pCut == pLast)
    {
        if (m_bFailing)
            ConsolePrint("trace: writing %s again, after dropping %llu records\n", m_sPath.c_str(),
                         static_cast<unsigned long long>(m_nEpisodeDrops));
        m_bFailing = false;
        return;
    }
    if (!m_bFailing)
    {
        ConsolePrint("trace: cannot write %s: %s; dropping records until it can\n", m_sPath.c_str(),
                     TraceErrorText(nError).c_str());
        m_bFailing = true;
        m_nEpisodeDrops = 0;
    }
    m_nEpisodeDrops += static_cast<std::uint64_t>(pLast - pCut);
}
