#pragma once
#include <cstdint>
#include <functional>
#include <string_view>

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
