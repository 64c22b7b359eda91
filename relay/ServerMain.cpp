#include "relay/ServerMain.h"

#include "errors/XTOOSockErr.h"
#include "io/ConsolePrint.h"
#include "net/CVelAppContext.h"
#include "net/CVelSockThread.h"
#include "net/CVelUnivServer.h"
#include "platform/Signals.h"
#include "access/AccessPolicy.h"
#include "relay/forward/CCCtrlConn.h"
#include "relay/control/CControlServer.h"
#include "relay/control/Catalogue.h"
#include "relay/CommandLine.h"
#include "trace/FlowTrace.h"
#include "relay/forward/PairLimit.h"
#include "relay/forward/RedirectHeader.h"
#include "relay/forward/RelayLock.h"
#include "relay/forward/RelayStatistics.h"

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Exit codes of a server that does not start.
constexpr int kExitNoTraceFile = 1;
constexpr int kExitBadSwitch = 2;

// Publishes the application context while the server runs; cleared however
// the run ends.
class RunningMarker
{
public:
    explicit RunningMarker(CVelAppContext* pContext) { CVelAppContext::SetRunning(pContext); }
    RunningMarker(const RunningMarker&) = delete;
    RunningMarker& operator=(const RunningMarker&) = delete;
    ~RunningMarker() { Clear(); }
    void Clear() { CVelAppContext::SetRunning(nullptr); }
};

// Ends the process for a termination signal (SIGTERM, SIGINT, SIGHUP) the way the signal
// ends it, after the trace and the console have written what they hold (each with a limit,
// so that a file or an output that takes nothing cannot keep the process alive).
void StartSignalWatch()
{
    std::thread(
        []
        {
            const int nSignal = platform::WaitForTerminationSignal();
            FinishFlowTrace();
            FlushConsole(kConsoleExitWait);
            platform::EndBySignal(nSignal);
        })
        .detach();
}

void Serve(std::int32_t nPort)
{
    CVelAppContext context;
    RunningMarker marker(&context);
    std::unique_ptr<CVelSockThread> root(new CVelSockThread(nullptr));
    auto* pServer = new CControlServer(root->Sockets(), nPort);
    ConsolePrint("CControlServer: Ready...\n");
    pServer->Publish();
    if (root->StartThread())
        root->Join(CVelThread::Infinite);
    marker.Clear();
    // Deletes the sockets still registered, the control server among them.
    root.reset();
}
} // namespace

int RunServer(int argc, char** argv)
{
    // Before any other thread starts, so that every thread inherits the block and the
    // signals reach only the thread that waits for them.
    platform::BlockTerminationSignals();
    StartSignalWatch();
    // Checked before anything else is printed; without these switches nothing happens here.
    const CommandLineCheck check = CheckCommandLine(argc, argv);
    for (const std::string& warning : check.warnings)
        std::fprintf(stderr, "ccserver: %s\n", warning.c_str());
    if (!check.error.empty())
    {
        std::fprintf(stderr, "ccserver: %s\n", check.error.c_str());
        return kExitBadSwitch;
    }
    std::string sError;
    std::vector<std::string> policyWarnings;
    auto policy = ParseAccessPolicy(argc, argv, sError, policyWarnings);
    for (const std::string& warning : policyWarnings)
        std::fprintf(stderr, "ccserver: %s\n", warning.c_str());
    const TraceOptions trace = ReadTraceOptions(argc, argv);
    const auto pairLimit = policy ? ReadPairLimit(argc, argv, sError) : std::nullopt;
    if (!policy || !pairLimit || !trace.error.empty())
    {
        std::fprintf(stderr, "ccserver: %s\n",
                     policy && pairLimit ? trace.error.c_str() : sError.c_str());
        return kExitBadSwitch;
    }
    if (const std::string error = StartFlowTrace(trace); !error.empty())
    {
        std::fprintf(stderr, "ccserver: %s\n", error.c_str());
        return kExitNoTraceFile;
    }
    CVelUnivServer::SetListenAddress(policy->nBindAddress);
    SetAccessPolicy(std::move(*policy));
    const char* pszSystem =
        ScanArguments(argc, argv, [](const char* pszName) { WriteDefaultCatalogue(pszName); });
    LoadCatalogue(pszSystem);
    PrintBanner();
    PrintCatalogue();
    const std::int32_t nPort = ReadPort(argc, argv);
    EnableRelayStatistics(WantsRelayStatistics(argc, argv));
    EnableAddressRecord(!HasSwitch(argc, argv, "-norecord"));
    EnableHalfClose(WantsHalfClose(argc, argv));
    SetPairLimit(*pairLimit);
    // Made before any socket thread runs.
    RelayLock();
    try
    {
        Serve(nPort);
    }
    catch (const XTOOSockErr& error)
    {
        ConsolePrint("catch(XTOOSockErr): %s\n", error.GetText());
    }
    catch (...)
    {
        ConsolePrint("catch(...)\n");
    }
    FinishFlowTrace();
    FlushConsole(kConsoleExitWait);
    return 0;
}
