/*
 * Interprets the command line in separate passes over argv, none of which changes it or rejects an
 * unknown argument. ScanArguments acts on options as it meets them, so their order matters, while
 * HasSwitch ignores order and ReadPort looks at the first argument alone.
 */
#include "relay/CommandLine.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "io/ConsolePrint.h"

namespace
{
bool IsHelpOption(std::string_view arg)
{
    return arg == "-?" || arg == "/?" || arg == "-h" || arg == "--h" || arg == "?";
}

void PrintUsage(const char* pszProgram)
{
    ConsolePrint("%s -h\n", pszProgram);
    ConsolePrint("%s port\n", pszProgram);
    ConsolePrint("%s -system SystemName -writeconfig\n", pszProgram);
    ConsolePrint("%s port -system `uname -a`\n", pszProgram);
}
} // namespace

const char* ScanArguments(int argc, const char* const* argv, const WriteAction& write)
{
    const char* pszSystem = nullptr;
    const char* pszProgram = argc > 0 ? argv[0] : nullptr;
    for (int i = 1; i < argc; ++i)
    {
        // As the last argument, "-system" has no name to take and falls through without effect. In
        // "-system -writeconfig" the second word becomes the name and then also triggers the
        // write, labelled "-writeconfig".
        if (std::strcmp(argv[i], "-system") == 0 && i + 1 < argc)
        {
            // The name is taken, then examined as an option itself.
            pszSystem = argv[++i];
        }
        const std::string_view arg = argv[i];
        if (arg == "-writeconfig")
        {
            // Calling an empty std::function would throw, so a caller may pass none.
            if (write)
                write(pszSystem);
        }
        else if (IsHelpOption(arg))
        {
            PrintUsage(pszProgram);
        }
    }
    return pszSystem;
}

bool HasSwitch(int argc, const char* const* argv, std::string_view name) noexcept
{
    for (int i = 1; i < argc; ++i)
        if (argv[i] == name)
            return true;
    return false;
}

void PrintBanner()
{
    ConsolePrint("Tellmar TCP congestion control sockets server v 1.1\n"
                 "Relays TCP connections through listeners that a control client opens.\n"
                 "Run with -h to list the command-line forms.\n"
                 "Relayed connections run with the congestion-control algorithm named "
                 "for their listener.\n"
                 "\n");
    ConsolePrint("Platform: LINUX64 \n\n");
}

std::int32_t ReadPort(int argc, const char* const* argv)
{
    std::int32_t port = kDefaultPort;
    if (argc > 1)
    {
        // Like "%d": leading blanks and a sign, then digits; the rest is ignored.
        const char* p = argv[1];
        char* end = nullptr;
        // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
        // discard a good number.
        errno = 0;
        // "8080x" gives 8080; "-system" has no digits, leaves end at p and keeps 10007.
        const long value = std::strtol(p, &end, 10);
        // A number too large for the port's 32 bits counts as no number.
        if (end != p && errno != ERANGE && value >= INT32_MIN && value <= INT32_MAX)
            port = static_cast<std::int32_t>(value);
    }
    ConsolePrint("Using port %d\n", port);
    return port;
}
