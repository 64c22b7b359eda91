#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What the program does for each "-writeconfig": takes the system name given
// before it with "-system", or null.
using WriteAction = std::function<void(const char* pszSystem)>;

// The control port when the command line gives none.
inline constexpr std::int32_t kDefaultPort = 10007;

// Walks the arguments once: takes "-system" names, runs the write action for
// each "-writeconfig" and prints the usage for each help form, in argument
// order. Returns the last system name given, or null.
const char* ScanArguments(int argc, const char* const* argv, const WriteAction& write);

// Whether any argument after the program name is exactly name.
bool HasSwitch(int argc, const char* const* argv, std::string_view name) noexcept;

// Prints the banner and the platform line.
void PrintBanner();

// The control port from the first argument (a decimal number, or 10007), after
// printing it.
std::int32_t ReadPort(int argc, const char* const* argv);

// What a look over the whole command line finds before the start.
struct CommandLineCheck
{
    // For standard error, one line each: unknown switches (naming the closest known one),
    // a port number the listener does not take as it is, numbers after the port.
    std::vector<std::string> warnings;
    // What stops the start (exit code 2): a near miss of a switch that guards access
    // ("--allow", "-Allow", "-bind=...", "-alow"), whose silent ignoring would leave the
    // relay open, or a switch given where a switch's value belongs ("-trace -stats").
    std::string error;
};
CommandLineCheck CheckCommandLine(int argc, const char* const* argv);
