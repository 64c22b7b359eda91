#include "relay/ServerMain.h"

#include "access/AccessPolicy.h"
#include "errors/XTOOSockErr.h"
#include "io/ConsolePrint.h"
#include "net/CVelAppContext.h"
#include "net/CVelSockThread.h"
#include "net/CVelUnivServer.h"
#include "platform/Signals.h"
#include "relay/CommandLine.h"
#include "relay/control/CControlServer.h"
#include "relay/control/Catalogue.h"
#include "relay/forward/CCCtrlConn.h"
#include "relay/forward/PairLimit.h"
#include "relay/forward/RedirectHeader.h"
#include "relay/forward/RelayLock.h"
#include "relay/forward/RelayStatistics.h"
#include "trace/FlowTrace.h"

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
    // The pointer is only lent, so the context has to outlive the marker.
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
    // Declared first so that it is destroyed last, after the marker and the root thread.
    CVelAppContext context;
    RunningMarker marker(&context);
    std::unique_ptr<CVelSockThread> root(new CVelSockThread(nullptr));
    // The raw pointer is not deleted here, because the root's socket collection owns the server.
    auto* pServer = new CControlServer(root->Sockets(), nPort);
    ConsolePrint("CControlServer: Ready...\n");
    pServer->Publish();
    // If the thread does not start there is nothing to join, and control falls through to the
    // teardown.
    if (root->StartThread())
        root->Join(CVelThread::Infinite);
    // Withdrawn before the sockets are deleted, so their destructors no longer find a running
    // context. The marker's destructor clears it a second time, which changes nothing.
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
    // One scan of the command line, checked before anything else is printed; without these
    // switches nothing happens here.
    const ServerOptions options = ReadCommandLine(argc, argv);
    for (const std::string& warning : options.warnings)
        std::fprintf(stderr, "ccserver: %s\n", warning.c_str());
    if (!options.error.empty())
    {
        std::fprintf(stderr, "ccserver: %s\n", options.error.c_str());
        return kExitBadSwitch;
    }
    for (const std::string& warning : options.access.warnings)
        std::fprintf(stderr, "ccserver: %s\n", warning.c_str());
    // The first of the parts that cannot take its values is the one named.
    const std::string& sError = !options.access.error.empty()      ? options.access.error
                                : !options.pairLimit.error.empty() ? options.pairLimit.error
                                                                   : options.trace.error;
    if (!sError.empty())
    {
        std::fprintf(stderr, "ccserver: %s\n", sError.c_str());
        return kExitBadSwitch;
    }
    if (const std::string error = StartFlowTrace(options.trace); !error.empty())
    {
        std::fprintf(stderr, "ccserver: %s\n", error.c_str());
        return kExitNoTraceFile;
    }
    CVelUnivServer::SetListenAddress(options.access.policy.nBindAddress);
    SetAccessPolicy(options.access.policy);
    RunStartSteps(options, [](const char* pszName) { WriteDefaultCatalogue(pszName); });
    LoadCatalogue(options.pszSystem);
    PrintBanner();
    PrintCatalogue();
    PrintPort(options.nPort);
    EnableRelayStatistics(options.bStats);
    EnableAddressRecord(options.bAddressRecord);
    EnableHalfClose(options.bHalfClose);
    SetPairLimit(options.pairLimit.nLimit);
    // Made before any socket thread runs.
    RelayLock();
    try
    {
        Serve(options.nPort);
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
