#include "relay/CommandLine.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "io/ConsolePrint.h"

namespace
{
// Read like "%d": leading blanks and a sign, then digits; the rest is ignored. Nothing
// when there is no number, or one too large for 32 bits.
std::optional<std::int32_t> ReadLikeDecimalFormat(const char* pszText)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(pszText, &end, 10);
    if (end == pszText || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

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

void PrintPort(std::int32_t nPort)
{
    ConsolePrint("Using port %d\n", nPort);
}

namespace
{
constexpr std::int32_t kLowestPort = 1;
constexpr std::int32_t kHighestPort = 65535;
// The listener binds the low 16 bits of the number.
constexpr std::int32_t kPortBits = 0xFFFF;
// A near miss is this many edits (letters left out, added, changed or swapped) away.
constexpr int kNearMissEdits = 2;
// Two edits count only for words this long; shorter ones would match nearly anything.
constexpr std::size_t kMinLengthForTwoEdits = 4;

struct KnownSwitch
{
    std::string_view name;
    bool bTakesValue;
    // Guards access: a near miss of it stops the start.
    bool bGuard;
};

// Every switch the server reads; one missing here is warned about as unknown.
constexpr KnownSwitch kKnownSwitches[] = {
    {"-system", true, false},     {"-writeconfig", false, false}, {"-norecord", false, false},
    {"-stats", false, false},     {"-trace", true, false},        {"-interval", true, false},
    {"-bind", true, true},        {"-allow", true, true},         {"-allowdest", true, true},
    {"-halfclose", false, false}, {"-maxpairs", true, false},
};

const KnownSwitch* FindSwitch(std::string_view arg)
{
    for (const KnownSwitch& s : kKnownSwitches)
        if (s.name == arg)
            return &s;
    return nullptr;
}

// Edits from a to b, a swap of neighbours counting as one (optimal string alignment).
std::size_t EditDistance(std::string_view a, std::string_view b)
{
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j)
        {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The word of a switch-like argument: without leading dashes or slashes, without "=value",
// in lower case ("--Allow=10.0.0.0/8" gives "allow").
std::string SwitchWord(std::string_view arg)
{
    arg.remove_prefix(std::min(arg.find_first_not_of("-/"), arg.size()));
    arg = arg.substr(0, arg.find('='));
    std::string word(arg);
    for (char& c : word)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word;
}

bool IsNearMiss(const std::string& word, std::string_view known)
{
    const std::size_t nEdits = EditDistance(word, known);
    return nEdits <= 1 || (nEdits <= kNearMissEdits && word.size() >= kMinLengthForTwoEdits);
}

// A plain decimal number: digits only.
bool IsPlainDecimal(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Looks like a switch: a dash, then something that is not a number; or a slash and a word
// ("/allow", but not a path such as "/tmp/trace.jsonl").
bool IsSwitchLike(std::string_view arg)
{
    if (arg.size() < 2)
        return false;
    if (arg[0] == '/')
        return arg.find('/', 1) == std::string_view::npos;
    return arg[0] == '-' && !ReadLikeDecimalFormat(std::string(arg).c_str());
}

std::string PortWarning(const char* pszArgument)
{
    const std::string_view text = pszArgument;
    const auto value = ReadLikeDecimalFormat(pszArgument);
    if (!value)
        return "port \"" + std::string(text) + "\" is not a number; the server listens on " +
               std::to_string(kDefaultPort);
    const std::int32_t nListens = *value & kPortBits;
    const std::string listens =
        nListens == 0 ? "a port the system picks" : std::to_string(nListens);
    if (*value < kLowestPort || *value > kHighestPort)
        return "port " + std::string(text) + " is outside " + std::to_string(kLowestPort) + ".." +
               std::to_string(kHighestPort) + "; the server listens on " + listens;
    if (!IsPlainDecimal(text))
        return "port \"" + std::string(text) +
               "\" is not a plain decimal number; the server "
               "reads " +
               std::to_string(*value) + " and listens on " + listens;
    return {};
}

// The known switch, or the help switch, with the fewest edits from word.
std::string ClosestSwitch(const std::string& word)
{
    constexpr std::string_view kHelp = "-h";
    std::string_view best = kHelp;
    std::size_t nBest = EditDistance(word, kHelp.substr(1));
    for (const KnownSwitch& s : kKnownSwitches)
        if (const std::size_t n = EditDistance(word, s.name.substr(1)); n < nBest)
        {
            nBest = n;
            best = s.name;
        }
    return std::string(best);
}

// Hands the value of a switch to the part that reads it.
void TakeValue(ServerOptions& options, std::string_view name, const char* pszValue)
{
    if (name == "-trace" || name == "-interval")
        ReadTraceSwitch(options.trace, name, pszValue);
    else if (name == "-maxpairs")
        ReadPairLimitSwitch(options.pairLimit, pszValue);
    else
        ReadAccessSwitch(options.access, name, pszValue);
}

// A switch without a value.
void TakeFlag(ServerOptions& options, std::string_view name)
{
    if (name == "-writeconfig")
        options.steps.push_back({StartStep::Kind::WriteConfig, options.pszSystem});
    else if (name == "-stats")
        options.bStats = true;
    else if (name == "-halfclose")
        options.bHalfClose = true;
    else if (name == "-norecord")
    {
        options.bAddressRecord = false;
        options.bHalfClose = true;
    }
}
} // namespace

ServerOptions ReadCommandLine(int argc, const char* const* argv)
{
    ServerOptions options;
    if (argc > 0)
        options.pszProgram = argv[0];
    // A number too large for the port's 32 bits counts as no number.
    if (argc > 1)
        options.nPort = ReadLikeDecimalFormat(argv[1]).value_or(kDefaultPort);
    int nFirst = 1;
    if (argc > 1 && !IsSwitchLike(argv[1]) && !IsHelpOption(argv[1]))
    {
        if (std::string warning = PortWarning(argv[1]); !warning.empty())
            options.warnings.push_back(std::move(warning));
        nFirst = 2;
    }
    // The name after "-system" is read as an argument itself, but not as a "-system".
    int nSystemName = 0;
    for (int i = nFirst; i < argc; ++i)
    {
        const std::string_view arg = argv[i];
        if (arg == "-system")
        {
            if (i != nSystemName && i + 1 < argc)
            {
                options.pszSystem = argv[i + 1];
                nSystemName = i + 1;
            }
            continue;
        }
        if (const KnownSwitch* pSwitch = FindSwitch(arg))
        {
            if (!pSwitch->bTakesValue)
            {
                TakeFlag(options, arg);
                continue;
            }
            if (i + 1 >= argc)
            {
                TakeValue(options, arg, nullptr);
                continue;
            }
            const std::string_view value = argv[++i];
            if ((value.starts_with('-') && IsSwitchLike(value)) || IsHelpOption(value))
            {
                options.error =
                    std::string(arg) + " needs a value, but " + std::string(value) + " is a switch";
                if (arg == "-trace")
                    options.error +=
                        " (a file of that name can be given as ./" + std::string(value) + ")";
                return options;
            }
            TakeValue(options, arg, argv[i]);
            continue;
        }
        if (IsHelpOption(arg))
        {
            options.steps.push_back({StartStep::Kind::Usage, nullptr});
            continue;
        }
        if (IsSwitchLike(arg))
        {
            const std::string word = SwitchWord(arg);
            for (const KnownSwitch& s : kKnownSwitches)
                if (s.bGuard && IsNearMiss(word, s.name.substr(1)))
                {
                    options.error = std::string(arg) + " is not a switch; did you mean " +
                                    std::string(s.name) +
                                    "? Ignoring it would leave the relay open, so the "
                                    "server does not start";
                    return options;
                }
            options.warnings.push_back("unknown switch " + std::string(arg) +
                                       " ignored; the closest known one is " + ClosestSwitch(word));
        }
        // Plain digits only: words of a system name ("6.1.0-18-amd64") are no port.
        else if (IsPlainDecimal(arg) && (i == 1 || std::string_view(argv[i - 1]) != "-system"))
            options.warnings.push_back(std::string(arg) +
                                       " ignored: the port is the first argument; the server "
                                       "listens on " +
                                       std::to_string(options.nPort & kPortBits));
    }
    return options;
}

void RunStartSteps(const ServerOptions& options, const WriteAction& write)
{
    for (const StartStep& step : options.steps)
    {
        if (step.kind == StartStep::Kind::Usage)
            PrintUsage(options.pszProgram);
        else if (write)
            write(step.pszSystem);
    }
}
