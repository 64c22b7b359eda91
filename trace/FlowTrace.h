#pragma once
#include "net/CVelSockTimerT.h"
#include "platform/Sockets.h"
#include "trace/TraceRecord.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class CVelFdSockets;

// Flow telemetry, off unless the command line has "-trace FILE". Each relayed pair
// then appends JSON Lines records to FILE (docs/TRACE.md): an open record when its
// outgoing connection is up, a sample of each socket every interval ("-interval MS"),
// and a close record when the outgoing connection ends.

inline constexpr std::int32_t kDefaultTraceIntervalMs = 100;
inline constexpr std::int32_t kMinTraceIntervalMs = 1;
inline constexpr std::int32_t kMaxTraceIntervalMs = 60000;

// What the command line asks of the trace.
struct TraceOptions
{
    bool bTrace = false;
    std::string path;
    std::int32_t nIntervalMs = kDefaultTraceIntervalMs;
    // The message for a command line that cannot be followed; empty when it can.
    std::string error;
};
// Takes one "-trace FILE" or "-interval MS" of the command line, in its order (the last of
// each counts); pszValue is null when the switch is the last argument. An "-interval" is
// checked even without "-trace".
void ReadTraceSwitch(TraceOptions& options, std::string_view name, const char* pszValue);

// Starts the trace: opens the file. Returns the message when the file cannot be opened
// (nothing is started then), else empty. The trace must be complete when the process is
// told to end: whoever takes the termination signals calls FinishFlowTrace.
std::string StartFlowTrace(const TraceOptions& options);
// Ends the trace once, from whichever thread comes first (the others wait for it):
// closes the pairs still open with the reason "server_exit", writes what is left and
// prints how many records were written and dropped. Does nothing without a trace.
void FinishFlowTrace();

// What the trace follows of one pair: defined in FlowTrace.cpp. It moves from the side
// that holds it to the other when that side ends first, and, once both sides have
// ended, to a thread of the trace that follows the sockets the kernel still sends on.
struct PairFlow;
// One sampled socket while its relay side lives: its handle and the bytes the relay holds for
// it.
struct SocketView;

class PairTrace;

// What the trace sees of a relayed socket while its side lives; the relay side implements it.
// Called on the pair's thread only.
class TracedSide
{
public:
    // What the relay counts on the outgoing socket: the client's bytes sent (without what the
    // relay itself sent ahead of them) and the bytes received.
    struct Relayed
    {
        std::uint64_t nUp = 0;
        std::uint64_t nDown = 0;
    };

    virtual platform::SOCKET TracedHandle() const noexcept = 0;
    // Bytes in the relay's buffer waiting to be sent on the socket.
    virtual std::uint64_t RelayQueued() const noexcept = 0;
    virtual Relayed RelayedBytes() const noexcept = 0;
    // The registry of the pair's thread, whose timer queue the trace's sampling timer joins.
    virtual CVelFdSockets* TimerQueue() const noexcept = 0;
    // The trace of the pair's other side while it lives, else null.
    virtual PairTrace* PeerTrace() const noexcept = 0;

protected:
    ~TracedSide() = default;
};

// What the connecting side knows when it connects; addresses and ports in host order.
struct PairConnected
{
    // The listener's name of the algorithm, shown when the socket does not tell its own.
    std::string algorithm;
    bool bAcceptRedirect = false;
    // 0.0.0.0:0 for a client already gone.
    std::uint32_t nClientIp = 0;
    std::uint16_t nClientPort = 0;
    std::uint32_t nDestIp = 0;
    std::uint16_t nDestPort = 0;
    std::uint16_t nListenPort = 0;
};

// Whether the trace runs, so that a side need not gather what it would hand over for nothing.
bool FlowTraceOn() noexcept;

// The trace of one relayed pair, kept by each side. The side that holds the pair's
// flow samples both sockets from a timer on the pair's thread: the connecting side
// from the open, the accepted side when the connecting side ends first. Inert while
// the trace is off.
class PairTrace
{
public:
    // How a side ends, as far as the side itself knows.
    enum class SideEnd
    {
        Error,
        PeerClosed,
        ListenerClosed
    };

    // side: which socket of the pair the owner is.
    PairTrace(const TracedSide& owner, TraceSide side) noexcept;
    PairTrace(const PairTrace&) = delete;
    PairTrace& operator=(const PairTrace&) = delete;
    ~PairTrace();

    // The owner, the connecting side, has connected: the pair opens.
    void Open(const PairConnected& pair);
    // The owner is about to close for this cause; without a note it counts as an error.
    void NoteEnd(SideEnd cause) noexcept { m_OwnEnd = cause; }
    // The owner is being deleted (its socket is still open). It tells the trace of its peer,
    // while there is one, which then follows the owner's socket when it holds the flow.
    void End(PairTrace* pPeer);
    void OnTimer(std::int32_t nId);

private:
    friend void FinishFlowTrace();

    // Takes the pair's flow over from the other side, which ends first.
    void Adopt(std::unique_ptr<PairFlow> pFlow);
    // A side of the pair ends: its last sample, then its socket is followed until the
    // kernel has delivered what it holds. pPeer: the trace of the ending side's peer.
    void SideEnds(const TracedSide& side, TraceSide which, SideEnd cause, PairTrace* pPeer);
    // Samples both sockets of the pair, through the sides still there.
    void SampleSides(bool bFinal);
    // Keeps the outgoing side's counts of the client's bytes sent and the bytes received.
    void CountRelayed(const TracedSide& dest) noexcept;
    // The relay's side of the socket, while it is there.
    const TracedSide* SideOf(TraceSide which) const noexcept;

    const TracedSide& m_Owner;
    // Which socket of the pair the owner is.
    const TraceSide m_Side;
    SideEnd m_OwnEnd = SideEnd::Error;
    std::unique_ptr<PairFlow> m_pFlow;
    CVelSockTimerT<PairTrace> m_Timer{this, 0};
    bool m_bTimerAttached = false;
};
