#include "trace/FlowTrace.h"

#include "io/ConsolePrint.h"
#include "platform/Files.h"
#include "platform/FollowedSocket.h"
#include "trace/TraceWriter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace
{
constexpr std::int64_t kMicrosPerMilli = 1000;
constexpr std::int64_t kMicrosPerSecond = 1000000;
// A live side that the kernel has nothing to do for still gets a sample this often,
// so that a chart shows it idle rather than missing.
constexpr std::int64_t kIdleSampleUs = kMicrosPerSecond;
// An ended socket is followed at most as long as the lingering close waits for a
// peer that neither reads nor closes.
constexpr std::int64_t kFollowLimitUs = 60 * kMicrosPerSecond;
// tcpi_state of a connection that is over (reset, or closed on both sides).
constexpr std::uint8_t kTcpClosed = 7;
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
    std::unordered_set<PairFlow*> listed;
    std::uint64_t nLastPair = 0;

    // The follower: the flows whose relay sides have both ended, followed on a thread
    // of their own that runs while there are any.
    std::mutex following;
    std::condition_variable followerWake;
    std::vector<std::unique_ptr<PairFlow>> followed;
    bool bFollowerRunning = false;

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

// One socket of a traced pair.
struct TracedSocket
{
    // Once the relay's side has ended: the trace's own handle, while it follows the
    // socket; INVALID_SOCKET before and after.
    platform::SOCKET hFollowed = platform::INVALID_SOCKET;
    bool bEnded = false;
    // Nothing more to follow: delivered, over, or followed for as long as allowed.
    bool bDone = false;
    // Since the pair's open, microseconds.
    std::int64_t nEndedUs = 0;
    std::int64_t nDeliveredUs = kNotDelivered;
    std::int64_t nLastSampleUs = -1;
    TcpInfo last;
};

struct SocketView
{
    platform::SOCKET hSocket = platform::INVALID_SOCKET;
    std::uint64_t nRelayQueued = 0;
};

struct PairFlow
{
    PairFlow() = default;
    PairFlow(const PairFlow&) = delete;
    PairFlow& operator=(const PairFlow&) = delete;
    ~PairFlow()
    {
        for (TracedSocket& socket : sockets)
            if (socket.hFollowed != platform::INVALID_SOCKET)
                platform::StopFollowing(socket.hFollowed);
    }

    TracedSocket& Socket(TraceSide which) noexcept
    {
        return sockets[static_cast<std::size_t>(which)];
    }
    bool AllDone() const noexcept
    {
        return std::all_of(sockets.begin(), sockets.end(),
                           [](const TracedSocket& s) { return s.bDone; });
    }

    // Fixed once the pair is listed.
    std::uint64_t nPair = 0;
    std::int64_t nOpenUs = 0; // monotonic
    CcFamily family = CcFamily::None;
    std::uint32_t nMissingTcp = 0;
    bool bMissingCc = false;

    // The holder's thread only.
    std::int64_t nLastSinceOpenUs = -1;
    std::string scratch;
    std::array<TracedSocket, 2> sockets;
    std::optional<PairEnd> end;
    // The connecting side's counts, kept from its end on.
    std::uint64_t nUp = 0;
    std::uint64_t nDown = 0;

    // Guarded by the trace's pair lock: what closes the pair when the process ends
    // before its holder can.
    PairTrace* pHolder = nullptr; // nullptr: the follower
    bool bListed = false;
    TraceValues lastDest;
    std::uint64_t nListedUp = 0;
    std::uint64_t nListedDown = 0;
    std::optional<PairEnd> listedEnd;
};

namespace
{
std::int64_t SinceOpen(const PairFlow& flow) noexcept
{
    return MonotonicUs() - flow.nOpenUs;
}

// Whether the kernel has anything to tell about the socket since its last sample:
// data it holds, anything of its state that moved, or an idle second.
bool KernelHasNews(const TracedSocket& socket, const TcpInfo& now, std::int64_t nNowUs) noexcept
{
    if (socket.nLastSampleUs < 0 || now.nUnacked > 0 || now[TcpInfoField::NotsentBytes] > 0 ||
        nNowUs - socket.nLastSampleUs >= kIdleSampleUs)
        return true;
    constexpr TcpInfoField kWatched[] = {TcpInfoField::BytesAcked,    TcpInfoField::BytesSent,
                                         TcpInfoField::BytesReceived, TcpInfoField::Retrans,
                                         TcpInfoField::CaState,       TcpInfoField::Cwnd,
                                         TcpInfoField::SrttUs};
    return std::any_of(std::begin(kWatched), std::end(kWatched),
                       [&](TcpInfoField field) { return now[field] != socket.last[field]; });
}

// Appends a sample of one socket to flow.scratch when the kernel has news of it, or
// when bFinal. Fills values either way; returns whether a sample was made.
bool SampleSocket(PairFlow& flow, TraceSide which, SocketView view, bool bFinal,
                  TraceValues& values)
{
    TracedSocket& socket = flow.Socket(which);
    ReadTcpInfo(view.hSocket, values.tcp);
    ZeroTcpInfoFields(values.tcp, flow.nMissingTcp);
    values.nRelayQueued = view.nRelayQueued;
    const std::int64_t nNowUs = SinceOpen(flow);
    if (!bFinal && !KernelHasNews(socket, values.tcp, nNowUs))
        return false;
    if (flow.bMissingCc || !ReadCcInfo(view.hSocket, flow.family, values.cc))
        values.cc = CcInfo{};
    // Strictly later than the pair's previous record, even within one microsecond.
    const std::int64_t nSinceOpenUs = std::max(nNowUs, flow.nLastSinceOpenUs + 1);
    flow.nLastSinceOpenUs = nSinceOpenUs;
    AppendSampleRecord(flow.scratch, flow.nPair, which, UnixUs(), nSinceOpenUs, values,
                       flow.family);
    socket.last = values.tcp;
    socket.nLastSampleUs = nSinceOpenUs;
    return true;
}

// Samples a socket whose relay side has ended, and lets it go once the kernel has
// delivered all it held, the connection is over or the limit has passed.
bool SampleFollowed(PairFlow& flow, TraceSide which, bool bFinal, TraceValues& values)
{
    TracedSocket& socket = flow.Socket(which);
    const int nHeld = platform::BytesHeldForPeer(socket.hFollowed);
    const std::int64_t nNowUs = SinceOpen(flow);
    if (nHeld == 0)
        socket.nDeliveredUs = nNowUs;
    const bool bDone = bFinal || nHeld <= 0 || socket.last.nState == kTcpClosed ||
                       nNowUs - socket.nEndedUs >= kFollowLimitUs;
    const bool bSampled = SampleSocket(flow, which, {socket.hFollowed, 0}, bDone, values);
    if (bDone)
    {
        platform::StopFollowing(socket.hFollowed);
        socket.hFollowed = platform::INVALID_SOCKET;
        socket.bDone = true;
    }
    return bSampled;
}

// The side's relay socket has ended: from now on the trace follows it on a handle of
// its own, while the kernel still holds data for the peer.
void StartFollowing(PairFlow& flow, TraceSide which, platform::SOCKET hSocket, bool bExiting)
{
    TracedSocket& socket = flow.Socket(which);
    socket.bEnded = true;
    socket.nEndedUs = SinceOpen(flow);
    const int nHeld = platform::BytesHeldForPeer(hSocket);
    if (nHeld == 0)
        socket.nDeliveredUs = socket.nEndedUs;
    if (nHeld > 0 && !bExiting && socket.last.nState != kTcpClosed)
        socket.hFollowed = platform::FollowClosingSocket(hSocket);
    socket.bDone = socket.hFollowed == platform::INVALID_SOCKET;
}

// Samples the pair's sockets: the live ones through their views, the ended ones
// through the trace's own handles. Returns the dest side's values when it was sampled.
std::optional<TraceValues> SampleFlow(PairFlow& flow, const std::optional<SocketView> (&live)[2],
                                      bool bFinal)
{
    std::optional<TraceValues> dest;
    for (const TraceSide which : {TraceSide::Dest, TraceSide::Client})
    {
        const auto i = static_cast<std::size_t>(which);
        const TracedSocket& socket = flow.sockets[i];
        TraceValues values;
        bool bSampled = false;
        if (live[i])
            bSampled = SampleSocket(flow, which, *live[i], bFinal, values);
        else if (socket.bEnded && !socket.bDone)
            bSampled = SampleFollowed(flow, which, bFinal, values);
        if (bSampled && which == TraceSide::Dest)
            dest = values;
    }
    return dest;
}

// Hands flow.scratch (and a close head) to the writer while the pair is listed.
void Publish(TraceState& state, PairFlow& flow, const std::optional<TraceValues>& dest,
             const std::string* pCloseHead)
{
    std::lock_guard lock(state.mutex);
    if (!flow.bListed)
        return;
    if (!flow.scratch.empty())
        state.writer.Append(flow.nPair, flow.scratch);
    flow.scratch.clear();
    if (dest)
        flow.lastDest = *dest;
    flow.nListedUp = flow.nUp;
    flow.nListedDown = flow.nDown;
    flow.listedEnd = flow.end;
    if (pCloseHead != nullptr)
    {
        state.writer.AppendClose(flow.nPair, *pCloseHead);
        flow.bListed = false;
        state.listed.erase(&flow);
        state.pairsGone.notify_all();
    }
}

// The close record, after the last samples in flow.scratch.
void CloseFlow(TraceState& state, PairFlow& flow, PairEnd end,
               const std::optional<TraceValues>& dest)
{
    std::string head;
    const std::int64_t nDurationUs = std::max(SinceOpen(flow), flow.nLastSinceOpenUs);
    TraceValues last;
    {
        std::lock_guard lock(state.mutex);
        last = dest ? *dest : flow.lastDest;
    }
    AppendCloseHead(
        head, flow.nPair, UnixUs(), flow.nUp, flow.nDown, nDurationUs, last, flow.family, end,
        {flow.Socket(TraceSide::Dest).nDeliveredUs, flow.Socket(TraceSide::Client).nDeliveredUs});
    Publish(state, flow, dest, &head);
}

// The follower's thread: samples the ended sockets every interval, and writes the
// close record of a pair once none is left to follow.
void RunFollower(TraceState& state)
{
    const auto interval = std::chrono::milliseconds(state.nIntervalMs);
    std::unique_lock lock(state.following);
    for (;;)
    {
        state.followerWake.wait_for(lock, interval, [&] { return state.bExiting.load(); });
        std::vector<std::unique_ptr<PairFlow>> flows;
        flows.swap(state.followed);
        lock.unlock();
        const bool bExiting = state.bExiting.load();
        const std::optional<SocketView> none[2];
        for (auto& pFlow : flows)
        {
            const std::optional<TraceValues> dest = SampleFlow(*pFlow, none, bExiting);
            if (pFlow->AllDone())
            {
                CloseFlow(state, *pFlow, pFlow->end.value_or(PairEnd::ServerExit), dest);
                pFlow.reset();
            }
            else
                Publish(state, *pFlow, dest, nullptr);
        }
        lock.lock();
        for (auto& pFlow : flows)
            if (pFlow)
                state.followed.push_back(std::move(pFlow));
        if (state.followed.empty())
        {
            state.bFollowerRunning = false;
            return;
        }
    }
}

// Hands a flow whose relay sides have both ended to the follower.
void Follow(TraceState& state, std::unique_ptr<PairFlow> pFlow)
{
    {
        std::lock_guard lock(state.mutex);
        pFlow->pHolder = nullptr;
    }
    std::lock_guard lock(state.following);
    state.followed.push_back(std::move(pFlow));
    if (!state.bFollowerRunning)
    {
        state.bFollowerRunning = true;
        std::thread([&state] { RunFollower(state); }).detach();
    }
}
} // namespace

void ReadTraceSwitch(TraceOptions& options, std::string_view name, const char* pszValue)
{
    if (name == "-trace")
    {
        if (pszValue == nullptr)
            options.error = "-trace needs the name of the file to write the trace to";
        else
        {
            options.bTrace = true;
            options.path = pszValue;
        }
    }
    else if (name == "-interval")
    {
        if (pszValue == nullptr)
            options.error = "-interval needs the sampling period: " + IntervalRange();
        else if (!ReadInterval(pszValue, options.nIntervalMs))
            options.error = std::string("-interval ") + pszValue +
                            " is not a sampling period: give " + IntervalRange();
    }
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
        // Each pair closes on the thread that holds it, where its sockets and counters are.
        for (PairFlow* pFlow : pState->listed)
            if (pFlow->pHolder != nullptr)
                pFlow->pHolder->m_Timer.Start(kAtOnceUs, kWakeAlways);
        {
            std::lock_guard following(pState->following);
            pState->followerWake.notify_all();
        }
        pState->pairsGone.wait_for(lock, kExitWait, [&] { return pState->listed.empty(); });
        // A pair whose thread did not come in time closes with what it last told.
        const std::int64_t nTimeUs = UnixUs();
        const std::int64_t nNowUs = MonotonicUs();
        std::string head;
        for (PairFlow* pFlow : pState->listed)
        {
            head.clear();
            AppendCloseHead(head, pFlow->nPair, nTimeUs, pFlow->nListedUp, pFlow->nListedDown,
                            nNowUs - pFlow->nOpenUs, pFlow->lastDest, pFlow->family,
                            pFlow->listedEnd.value_or(PairEnd::ServerExit),
                            {kNotDelivered, kNotDelivered});
            pState->writer.AppendClose(pFlow->nPair, head);
            pFlow->bListed = false;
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

bool FlowTraceOn() noexcept
{
    return State() != nullptr;
}

PairTrace::PairTrace(const TracedSide& owner, TraceSide side) noexcept
    : m_Owner(owner), m_Side(side)
{
}

PairTrace::~PairTrace() = default;

namespace
{
SocketView ViewOf(const TracedSide& side) noexcept
{
    return {side.TracedHandle(), side.RelayQueued()};
}
} // namespace

void PairTrace::Open(const PairConnected& pair)
{
    TraceState* const pState = State();
    if (pState == nullptr || m_pFlow || pState->bExiting.load())
        return;
    const platform::SOCKET hSocket = m_Owner.TracedHandle();
    auto pFlow = std::make_unique<PairFlow>();
    TraceOpen open;
    // The algorithm the socket runs: "default" shows as the system's own.
    open.algorithm = ReadCongestionAlgorithm(hSocket);
    if (open.algorithm.empty())
        open.algorithm = pair.algorithm;
    pFlow->family = CcFamilyOf(open.algorithm);
    TcpInfo tcp;
    CcInfo cc;
    pFlow->nMissingTcp = TcpInfoFieldsMissing(ReadTcpInfo(hSocket, tcp));
    pFlow->bMissingCc = !ReadCcInfo(hSocket, pFlow->family, cc);
    open.bAcceptRedirect = pair.bAcceptRedirect;
    open.nDestIp = pair.nDestIp;
    open.nDestPort = pair.nDestPort;
    open.nClientIp = pair.nClientIp;
    open.nClientPort = pair.nClientPort;
    open.nListenPort = pair.nListenPort;
    open.nIntervalMs = pState->nIntervalMs;
    open.nMissingTcp = pFlow->nMissingTcp;
    open.bMissingCc = pFlow->bMissingCc;
    m_Timer.Attach(m_Owner.TimerQueue());
    m_bTimerAttached = true;
    open.nTimeUs = UnixUs();
    pFlow->nOpenUs = MonotonicUs();

    std::lock_guard lock(pState->mutex);
    if (pState->bExiting.load())
        return;
    open.nPair = ++pState->nLastPair;
    AppendOpenRecord(pFlow->scratch, open);
    // Without its open record the pair's other records would mean nothing.
    const bool bWritten = pState->writer.Append(open.nPair, pFlow->scratch);
    pFlow->scratch.clear();
    if (!bWritten)
        return;
    pFlow->nPair = open.nPair;
    pFlow->bListed = true;
    pFlow->pHolder = this;
    pState->listed.insert(pFlow.get());
    m_pFlow = std::move(pFlow);
    m_Timer.Start(std::int64_t{pState->nIntervalMs} * kMicrosPerMilli, kWakeNever);
}

void PairTrace::CountRelayed(const TracedSide& dest) noexcept
{
    // As the relay's statistics count it: without the relay's own address record.
    const TracedSide::Relayed relayed = dest.RelayedBytes();
    m_pFlow->nUp = relayed.nUp;
    m_pFlow->nDown = relayed.nDown;
}

const TracedSide* PairTrace::SideOf(TraceSide which) const noexcept
{
    if (which == m_Side)
        return &m_Owner;
    const PairTrace* pPeer = m_Owner.PeerTrace();
    return pPeer != nullptr ? &pPeer->m_Owner : nullptr;
}

void PairTrace::SampleSides(bool bFinal)
{
    PairFlow& flow = *m_pFlow;
    std::optional<SocketView> live[2];
    for (const TraceSide which : {TraceSide::Dest, TraceSide::Client})
        if (const TracedSide* pSide = SideOf(which); pSide != nullptr && !flow.Socket(which).bEnded)
            live[static_cast<std::size_t>(which)] = ViewOf(*pSide);
    if (const TracedSide* pDest = SideOf(TraceSide::Dest); pDest != nullptr)
        CountRelayed(*pDest);
    const std::optional<TraceValues> dest = SampleFlow(flow, live, bFinal);
    if (bFinal)
        CloseFlow(*State(), flow, PairEnd::ServerExit, dest);
    else
        Publish(*State(), flow, dest, nullptr);
}

void PairTrace::OnTimer(std::int32_t)
{
    if (!m_pFlow)
        return;
    const bool bExiting = State()->bExiting.load();
    SampleSides(bExiting);
    if (bExiting)
    {
        m_Timer.Stop();
        m_pFlow.reset();
    }
}

void PairTrace::End(PairTrace* pPeer)
{
    if (State() == nullptr)
        return;
    if (m_pFlow)
    {
        SideEnds(m_Owner, m_Side, m_OwnEnd, pPeer);
        return;
    }
    // The side that holds the flow follows this one's socket from now on.
    if (pPeer != nullptr && pPeer->m_pFlow)
        pPeer->SideEnds(m_Owner, m_Side, m_OwnEnd, nullptr);
}

void PairTrace::SideEnds(const TracedSide& side, TraceSide which, SideEnd cause, PairTrace* pPeer)
{
    TraceState& state = *State();
    PairFlow& flow = *m_pFlow;
    if (!flow.end)
        flow.end = PairEndOf(cause, which == TraceSide::Client);
    // Its last sample as a live side, with the counts as they stand.
    if (which == TraceSide::Dest)
        CountRelayed(side);
    const bool bExiting = state.bExiting.load();
    TraceValues values;
    std::optional<TraceValues> dest;
    if (SampleSocket(flow, which, ViewOf(side), true, values) && which == TraceSide::Dest)
        dest = values;
    StartFollowing(flow, which, side.TracedHandle(), bExiting);
    if (&side != &m_Owner)
    {
        Publish(state, flow, dest, nullptr);
        return;
    }
    // The owner goes: the flow goes on with the other side, or without any.
    m_Timer.Stop();
    const TraceSide other = which == TraceSide::Dest ? TraceSide::Client : TraceSide::Dest;
    if (pPeer != nullptr && !flow.Socket(other).bEnded)
    {
        Publish(state, flow, dest, nullptr);
        pPeer->Adopt(std::move(m_pFlow));
        return;
    }
    if (flow.AllDone() || bExiting)
    {
        // At the end of the process nothing more is followed.
        const std::optional<SocketView> none[2];
        if (const std::optional<TraceValues> last = SampleFlow(flow, none, true))
            dest = last;
        CloseFlow(state, flow, *flow.end, dest);
        m_pFlow.reset();
        return;
    }
    Publish(state, flow, dest, nullptr);
    Follow(state, std::move(m_pFlow));
}

void PairTrace::Adopt(std::unique_ptr<PairFlow> pFlow)
{
    TraceState& state = *State();
    if (!m_bTimerAttached)
    {
        m_Timer.Attach(m_Owner.TimerQueue());
        m_bTimerAttached = true;
    }
    m_pFlow = std::move(pFlow);
    std::lock_guard lock(state.mutex);
    m_pFlow->pHolder = this;
    m_Timer.Start(state.bExiting.load() ? kAtOnceUs
                                        : std::int64_t{state.nIntervalMs} * kMicrosPerMilli,
                  kWakeNever);
}
