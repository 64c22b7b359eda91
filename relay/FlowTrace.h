#pragma once
#include "net/CVelSockTimerT.h"
#include "relay/TraceRecord.h"

#include <cstdint>
#include <optional>
#include <string>

class CCCtrlConn;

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
// Reads "-trace FILE" and "-interval MS" from the arguments after the program name
// (the last of each counts). An "-interval" is checked even without "-trace".
TraceOptions ReadTraceOptions(int argc, const char* const* argv);

// Starts the trace: opens the file. Returns the message when the file cannot be opened
// (nothing is started then), else empty. The trace must be complete when the process is
// told to end: whoever takes the termination signals calls FinishFlowTrace.
std::string StartFlowTrace(const TraceOptions& options);
// Ends the trace once, from whichever thread comes first (the others wait for it):
// closes the pairs still open with the reason "server_exit", writes what is left and
// prints how many records were written and dropped. Does nothing without a trace.
void FinishFlowTrace();

// The trace of one relayed pair, kept by each side. The connecting side's samples
// both sockets from a timer on the pair's thread; the accepted side only tells it
// when it ends first. Inert while the trace is off.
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

    explicit PairTrace(CCCtrlConn* pOwner) noexcept : m_pOwner(pOwner) {}
    PairTrace(const PairTrace&) = delete;
    PairTrace& operator=(const PairTrace&) = delete;
    ~PairTrace() = default;

    // The owner, the connecting side, has connected: the pair opens.
    void Open();
    // The owner is about to close for this cause; without a note it counts as an error.
    void NoteEnd(SideEnd cause) noexcept { m_OwnEnd = cause; }
    // The owner is being deleted (its socket is still open).
    void End();
    void OnTimer(std::int32_t nId);

private:
    friend void FinishFlowTrace();

    // The other side, the accepted one, is being deleted first.
    void ClientEnding(CCCtrlConn& client, SideEnd cause);
    // Final samples of both sockets and the close record.
    void Close(PairEnd end);
    // Appends the sample record of one socket to m_Scratch, unless the socket has sent
    // nothing since its last one and bFinal is false. Fills values either way.
    bool Sample(CCCtrlConn& side, TraceSide which, bool bFinal, TraceValues& values);
    // Hands m_Scratch (and a close head) to the writer while the pair is listed.
    void Publish(const TraceValues* pDest, const std::string* pCloseHead);
    // The client's bytes the owner sent to the destination, and the bytes it received.
    std::uint64_t Up() const noexcept;
    std::uint64_t Down() const noexcept;

    CCCtrlConn* const m_pOwner;
    SideEnd m_OwnEnd = SideEnd::Error;
    // How the client side ended, when it did first.
    std::optional<PairEnd> m_ClientEnd;

    // Set by Open on the owner's thread before the pair is listed; fixed after that.
    std::uint64_t m_nPair = 0;
    std::int64_t m_nOpenUs = 0; // monotonic
    CcFamily m_Family = CcFamily::None;
    std::uint32_t m_nMissingTcp = 0;
    bool m_bMissingCc = false;

    // The owner's thread only.
    bool m_bTracing = false;
    std::int64_t m_nLastSinceOpenUs = -1;
    std::int64_t m_nDestSentAtSample = -1;
    std::int64_t m_nClientSentAtSample = -1;
    std::string m_Scratch;
    CVelSockTimerT<PairTrace> m_Timer{this, 0};

    // Guarded by the trace's pair lock: what closes the pair when the process ends
    // before its own thread can.
    bool m_bListed = false;
    TraceValues m_LastDest;
    std::uint64_t m_nUp = 0;
    std::uint64_t m_nDown = 0;
};
