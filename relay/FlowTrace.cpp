#include "relay/FlowTrace.h"

#include "io/ConsolePrint.h"
#include "platform/Files.h"
#include "relay/CCCtrlConn.h"
#include "relay/CCCtrlServer.h"
#include "relay/RelayLock.h"
#include "relay/TraceWriter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>

namespace
{
constexpr std::int64_t kMicrosPerMilli = 1000;
// Timer wake modes: a pair's own thread never needs waking; another thread always does.
constexpr std::int32_t kWakeNever = 0;
constexpr std::int32_t kWakeAlways = 2;
// The shortest timer period: fire at the thread's next turn.
constexpr std::int64_t kAtOnceUs = 1;
// At the end of the process, how long the pairs get to close on their own threads
// before their close records are made from what their last samples told.
constexpr std::chrono::seconds kExitWait{1};
// How long the writer gets to write the rest: a trace file that takes nothing must not keep
// the process from ending.
constexpr std::chrono::seconds kWriterStopWait{3};

// The process-wide part of the trace. Made once and kept until the process ends,
// so that threads still running then never find it gone.
struct TraceState
{
    TraceState(int hFile, const TraceOptions& options)
        : path(options.path), nIntervalMs(options.nIntervalMs),
          writer(hFile, options.path, std::chrono::milliseconds(options.nIntervalMs))
    {
    }

    const std::string path;
    const std::int32_t nIntervalMs;
    TraceWriter writer;
    std::atomic<bool> bExiting{false};

    // The pair lock: the listed pairs and what PairTrace keeps under it. Taken only
    // for short appends; the writer's lock is taken inside it.
    std::mutex mutex;
    std::condition_variable pairsGone;
    std::unordered_set<PairTrace*> listed;
    std::uint64_t nLastPair = 0;

    std::mutex finishing;
    bool bFinished = false;
};

std::atomic<TraceState*> g_pState{nullptr};

TraceState* State() noexcept
{
    return g_pState.load(std::memory_order_acquire);
}

std::int64_t MonotonicUs() noexcept
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t UnixUs() noexcept
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A whole number within the allowed range, digits only.
bool ReadInterval(const char* pszText, std::int32_t& nIntervalMs)
{
    const std::string_view text = pszText;
    // More digits than the largest value has cannot be in range (and cannot overflow).
    constexpr std::size_t kMaxDigits = 5;
    if (text.empty() || text.size() > kMaxDigits ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    std::int32_t nValue = 0;
    for (const char c : text)
        nValue = nValue * 10 + (c - '0');
    if (nValue < kMinTraceIntervalMs || nValue > kMaxTraceIntervalMs)
        return false;
    nIntervalMs = nValue;
    return true;
}

std::string IntervalRange()
{
    return "whole milliseconds from " + std::to_string(kMinTraceIntervalMs) + " to " +
           std::to_string(kMaxTraceIntervalMs);
}

// The end of the pair when a side ends for the cause, the client side or the dest side.
PairEnd PairEndOf(PairTrace::SideEnd cause, bool bClient) noexcept
{
    switch (cause)
    {
    case PairTrace::SideEnd::PeerClosed:
        return bClient ? PairEnd::ClientClosed : PairEnd::DestClosed;
    case PairTrace::SideEnd::ListenerClosed:
        return PairEnd::ListenerClosed;
    case PairTrace::SideEnd::Error:
        break;
    }
    return bClient ? PairEnd::ClientError : PairEnd::DestError;
}
} // namespace

TraceOptions ReadTraceOptions(int argc, const char* const* argv)
{
    TraceOptions options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string_view arg = argv[i];
        if (arg == "-trace")
        {
            if (i + 1 >= argc)
                options.error = "-trace needs the name of the file to write the trace to";
            else
            {
                options.bTrace = true;
                options.path = argv[++i];
            }
        }
        else if (arg == "-interval")
        {
            if (i + 1 >= argc)
                options.error = "-interval needs the sampling period: " + IntervalRange();
            else if (!ReadInterval(argv[++i], options.nIntervalMs))
                options.error = std::string("-interval ") + argv[i] +
                                " is not a sampling period: give " + IntervalRange();
        }
    }
    return options;
}

std::string StartFlowTrace(const TraceOptions& options)
{
    if (!options.bTrace || State() != nullptr)
        return {};
    const platform::FileHandle hFile = platform::OpenFileForAppend(options.path.c_str());
    if (hFile == platform::kInvalidFile)
        return "cannot open the trace file " + options.path + ": " +
               TraceErrorText(platform::GetLastError());
    g_pState.store(new TraceState(hFile, options), std::memory_order_release);
    return {};
}

void FinishFlowTrace()
{
    TraceState* const pState = State();
    if (pState == nullptr)
        return;
    std::lock_guard finishing(pState->finishing);
    if (pState->bFinished)
        return;
    {
        std::unique_lock lock(pState->mutex);
        pState->bExiting.store(true);
        // Each pair closes on its own thread, where its sockets and counters are.
        for (PairTrace* pPair : pState->listed)
            pPair->m_Timer.Start(kAtOnceUs, kWakeAlways);
        pState->pairsGone.wait_for(lock, kExitWait, [&] { return pState->listed.empty(); });
        // A pair whose thread did not come in time closes with what it last told.
        const std::int64_t nTimeUs = UnixUs();
        const std::int64_t nNowUs = MonotonicUs();
        std::string head;
        for (PairTrace* pPair : pState->listed)
        {
            head.clear();
            AppendCloseHead(head, pPair->m_nPair, nTimeUs, pPair->m_nUp, pPair->m_nDown,
                            nNowUs - pPair->m_nOpenUs, pPair->m_LastDest, pPair->m_Family,
                            PairEnd::ServerExit);
            pState->writer.AppendClose(pPair->m_nPair, head);
            pPair->m_bListed = false;
        }
        pState->listed.clear();
    }
    if (!pState->writer.StopWithin(kWriterStopWait))
        ConsolePrint("trace: %s takes nothing; the records still held are not written\n",
                     pState->path.c_str());
    ConsolePrint("trace: %llu records written to %s, %llu dropped\n",
                 static_cast<unsigned long long>(pState->writer.Written()), pState->path.c_str(),
                 static_cast<unsigned long long>(pState->writer.Dropped()));
    pState->bFinished = true;
}

void PairTrace::Open()
{
    TraceState* const pState = State();
    if (pState == nullptr || m_bTracing || pState->bExiting.load())
        return;
    CCCtrlConn& dest = *m_pOwner;
    TraceOpen open;
    // The algorithm the socket runs: "default" shows as the system's own.
    open.algorithm = ReadCongestionAlgorithm(dest.Handle());
    if (open.algorithm.empty())
        open.algorithm = std::string(dest.m_ccName.View());
    m_Family = CcFamilyOf(open.algorithm);
    TcpInfo tcp;
    CcInfo cc;
    m_nMissingTcp = TcpInfoFieldsMissing(ReadTcpInfo(dest.Handle(), tcp));
    m_bMissingCc = !ReadCcInfo(dest.Handle(), m_Family, cc);
    open.bAcceptRedirect = dest.m_bAcceptRedirect;
    open.nDestIp = dest.m_nDestIp;
    open.nDestPort = dest.m_nDestPort;
    if (CCCtrlConn* pClient = dest.m_pOtherSide; pClient != nullptr)
    {
        try
        {
            // Accepted on the listener's port.
            pClient->GetAddresses(nullptr, &open.nListenPort, &open.nClientIp, &open.nClientPort);
        }
        catch (...)
        {
            // A client already gone shows as 0.0.0.0:0.
        }
    }
    if (open.nListenPort == 0)
    {
        RelayLockGuard lock(RelayLock());
        if (dest.m_pServer != nullptr)
            open.nListenPort = dest.m_pServer->Port();
    }
    open.nIntervalMs = pState->nIntervalMs;
    open.nMissingTcp = m_nMissingTcp;
    open.bMissingCc = m_bMissingCc;
    m_Timer.Attach(dest.Sockets());
    open.nTimeUs = UnixUs();
    m_nOpenUs = MonotonicUs();

    std::lock_guard lock(pState->mutex);
    if (pState->bExiting.load())
        return;
    open.nPair = ++pState->nLastPair;
    m_Scratch.clear();
    AppendOpenRecord(m_Scratch, open);
    // Without its open record the pair's other records would mean nothing.
    if (!pState->writer.Append(open.nPair, m_Scratch))
        return;
    m_nPair = open.nPair;
    m_bTracing = true;
    m_bListed = true;
    pState->listed.insert(this);
    m_Timer.Start(std::int64_t{pState->nIntervalMs} * kMicrosPerMilli, kWakeNever);
}

void PairTrace::OnTimer(std::int32_t)
{
    if (!m_bTracing)
        return;
    if (State()->bExiting.load())
    {
        Close(PairEnd::ServerExit);
        return;
    }
    m_Scratch.clear();
    TraceValues dest;
    const bool bDest = Sample(*m_pOwner, TraceSide::Dest, false, dest);
    if (CCCtrlConn* pClient = m_pOwner->m_pOtherSide; pClient != nullptr)
    {
        TraceValues client;
        Sample(*pClient, TraceSide::Client, false, client);
    }
    if (!m_Scratch.empty())
        Publish(bDest ? &dest : nullptr, nullptr);
}

void PairTrace::End()
{
    if (State() == nullptr)
        return;
    if (m_bTracing)
    {
        Close(m_ClientEnd ? *m_ClientEnd : PairEndOf(m_OwnEnd, false));
        return;
    }
    // Only a connecting side ever traces; to an accepted side the note means nothing.
    if (CCCtrlConn* pOther = m_pOwner->m_pOtherSide; pOther != nullptr)
        pOther->m_Trace.ClientEnding(*m_pOwner, m_OwnEnd);
}

void PairTrace::ClientEnding(CCCtrlConn& client, SideEnd cause)
{
    if (!m_ClientEnd)
        m_ClientEnd = PairEndOf(cause, true);
    if (!m_bTracing)
        return;
    // The client's socket is gone after this: its last sample now.
    m_Scratch.clear();
    TraceValues values;
    Sample(client, TraceSide::Client, true, values);
    Publish(nullptr, nullptr);
}

void PairTrace::Close(PairEnd end)
{
    m_Scratch.clear();
    TraceValues dest;
    Sample(*m_pOwner, TraceSide::Dest, true, dest);
    if (CCCtrlConn* pClient = m_pOwner->m_pOtherSide; pClient != nullptr)
    {
        TraceValues client;
        Sample(*pClient, TraceSide::Client, true, client);
    }
    const std::int64_t nDurationUs = std::max(MonotonicUs() - m_nOpenUs, m_nLastSinceOpenUs);
    std::string head;
    AppendCloseHead(head, m_nPair, UnixUs(), Up(), Down(), nDurationUs, dest, m_Family, end);
    Publish(&dest, &head);
    m_bTracing = false;
    m_Timer.Stop();
}

bool PairTrace::Sample(CCCtrlConn& side, TraceSide which, bool bFinal, TraceValues& values)
{
    const std::int64_t nSent = side.BytesSent();
    std::int64_t& nSentAtSample =
        which == TraceSide::Dest ? m_nDestSentAtSample : m_nClientSentAtSample;
    if (!bFinal && nSentAtSample >= 0 && nSent == nSentAtSample)
        return false;
    ReadTcpInfo(side.Handle(), values.tcp);
    ZeroTcpInfoFields(values.tcp, m_nMissingTcp);
    if (m_bMissingCc || !ReadCcInfo(side.Handle(), m_Family, values.cc))
        values.cc = CcInfo{};
    values.nRelayQueued = static_cast<std::uint64_t>(std::max(side.wlen, 0));
    // Strictly later than the pair's previous record, even within one microsecond.
    const std::int64_t nSinceOpenUs = std::max(MonotonicUs() - m_nOpenUs, m_nLastSinceOpenUs + 1);
    m_nLastSinceOpenUs = nSinceOpenUs;
    AppendSampleRecord(m_Scratch, m_nPair, which, UnixUs(), nSinceOpenUs, values, m_Family);
    nSentAtSample = nSent;
    return true;
}

void PairTrace::Publish(const TraceValues* pDest, const std::string* pCloseHead)
{
    TraceState* const pState = State();
    const std::uint64_t nUp = Up();
    const std::uint64_t nDown = Down();
    std::lock_guard lock(pState->mutex);
    if (!m_bListed)
        return;
    if (!m_Scratch.empty())
        pState->writer.Append(m_nPair, m_Scratch);
    if (pDest != nullptr)
        m_LastDest = *pDest;
    m_nUp = nUp;
    m_nDown = nDown;
    if (pCloseHead != nullptr)
    {
        pState->writer.AppendClose(m_nPair, *pCloseHead);
        m_bListed = false;
        pState->listed.erase(this);
        pState->pairsGone.notify_all();
    }
}

std::uint64_t PairTrace::Up() const noexcept
{
    // As the relay's statistics count it: without the relay's own address record.
    return static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, m_pOwner->BytesSent() - m_pOwner->m_nRecordBytes));
}

std::uint64_t PairTrace::Down() const noexcept
{
    return static_cast<std::uint64_t>(m_pOwner->BytesReceived());
}
