#pragma once
#include "access/AccessPolicy.h"
#include "relay/forward/PairLimit.h"
#include "trace/FlowTrace.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The control port when the command line gives none.
inline constexpr std::int32_t kDefaultPort = 10007;

// What the start does for "-writeconfig" and the help forms, in argument order.
struct StartStep
{
    enum class Kind
    {
        WriteConfig,
        Usage
    };
    Kind kind = Kind::Usage;
    // For a write: the system name given before it with "-system", or null.
    const char* pszSystem = nullptr;
};

// Everything the command line says, read in one scan: the port (the first argument), the
// "-system" names, "-writeconfig" and the help forms, and every switch after the port. Each
// part of the server gets its piece of it; none reads the arguments itself.
struct ServerOptions
{
    // For standard error, one line each: unknown switches (naming the closest known one), a
    // port number the listener does not take as it is, numbers after the port.
    std::vector<std::string> warnings;
    // What stops the start (exit code 2): a near miss of a switch that guards access
    // ("--allow", "-Allow", "-bind=...", "-alow"), whose silent ignoring would leave the relay
    // open, or a switch given where a switch's value belongs ("-trace -stats"). The scan ends
    // there, so a switch is never taken as a value.
    std::string error;

    const char* pszProgram = nullptr;
    // The first argument read like "%d", or kDefaultPort.
    std::int32_t nPort = kDefaultPort;
    // The last "-system" name, or null. The name is also read as an argument itself.
    const char* pszSystem = nullptr;
    std::vector<StartStep> steps;

    AccessOptions access;
    TraceOptions trace;
    PairLimitOptions pairLimit;
    bool bStats = false;
    bool bAddressRecord = true;
    // A plain forward ("-norecord") promises what TCP does: the other direction stays open.
    bool bHalfClose = false;
};
ServerOptions ReadCommandLine(int argc, const char* const* argv);

// What the program does for each "-writeconfig": takes the system name given
// before it with "-system", or null.
using WriteAction = std::function<void(const char* pszSystem)>;
// Runs the steps in order: the write action for each "-writeconfig", the usage for each
// help form.
void RunStartSteps(const ServerOptions& options, const WriteAction& write);

// Prints the banner and the platform line.
void PrintBanner();
// Prints the control port.
void PrintPort(std::int32_t nPort);
