// ccctl: command-line client of ccserver's control port and relay listeners.
#include "access/ParseIPv4.h"
#include "relay/control/BlockHeader.h"
#include "relay/control/NewDocument.h"
#include "relay/control/PortRange.h"
#include "relay/forward/BigEndian.h"
#include "relay/forward/ConnectReply.h"
#include "relay/forward/RedirectHeader.h"
#include "tools/ccctl/BlockClient.h"
#include "tools/ccctl/LocalServer.h"
#include "tools/ccctl/TraceReport.h"
#include "tools/flatjson/FlatJson.h"
#include "xml/XmlParser.h"
#include "xml/XmlWriter.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ccctl
{
namespace
{
// Exit codes that scripts can rely on.
enum Exit : int
{
    // Scripts compare these numbers, so a value must not be reused or shifted. Zero for success
    // also lets helpers such as ConnectControl be tested with "if (int rc = ...)", where every
    // other code counts as failure.
    ExitOk = 0,
    ExitUsage = 1,       // bad arguments or address
    ExitUnreachable = 2, // the server or relay cannot be reached, or the connection broke
    ExitRefused = 3,     // the server refused the command or the redirect
};

// Stands in for a port left out of --server and, when --dest is checked, for one left out there
// too. The help texts spell the same number out and must change with it.
constexpr std::uint16_t kDefaultControlPort = 10007;

// Long messages are broken into lines of this many columns.
constexpr std::size_t kLineWidth = 90;
// Where the text of a message starts: after "ccctl: ".
constexpr std::size_t kMessageIndent = 7;
// Where the text of a numbered cause starts: after "  1. ".
constexpr std::size_t kCauseIndent = 5;
// Bytes moved per read while relaying standard input and output.
constexpr std::size_t kCopyBufferSize = 65536;
// How long connect waits for the relay's reply before it says that it is still waiting.
constexpr int kStillWaitingMs = 3000;
// A server that stops may close a control connection a moment before its listening socket.
constexpr auto kListenerGoneGrace = std::chrono::milliseconds(500);
// With the grace of 500 ms this gives LostControlReason about ten further looks at the listening
// socket before it decides that the server is still there.
constexpr auto kListenerCheckStep = std::chrono::milliseconds(50);

// The command list here is plain text, separate from the table in Main. A command that is added or
// renamed has to be changed in both places.
const char* const kMainHelp =
    "usage: ccctl [--server HOST:PORT] COMMAND [ARGS...]\n"
    "\n"
    "Talks to ccserver's control port (default 127.0.0.1:10007).\n"
    "\n"
    "The server serves one control client at a time, and the newest wins: catalogue, echo\n"
    "and open each take the control port over, which ends a running 'ccctl open' against\n"
    "the same server and closes its listeners (an experiment in progress loses its relays).\n"
    "connect leaves the control port alone.\n"
    "\n"
    "commands:\n"
    "  catalogue [--xml]        list the algorithms the server offers\n"
    "  echo                     check that the server answers; print the round-trip time\n"
    "  open --dest IP[:PORT] [--range LO-HI] [--json] ALGO...\n"
    "                           open a pair of relay listeners per algorithm and hold them\n"
    "  connect RELAYHOST:PORT DEST:PORT [--wait SECONDS]\n"
    "                           relay standard input and output through a ConnectRedirect\n"
    "                           listener\n"
    "  trace FILE [--csv] [--follow] [--side dest|client]\n"
    "                           summarise a flow trace written by ccserver -trace\n"
    "\n"
    "Run 'ccctl COMMAND --help' for the details of a command.\n"
    "exit codes: 0 done, 1 bad arguments, 2 server or relay unreachable, 3 refused\n";

// Ends the help of every command that connects to the control port.
const char* const kTakeOverWarning =
    "Warning: the server serves one control client at a time, and the newest wins: this\n"
    "command takes the control port over, which ends a running 'ccctl open' against the\n"
    "same server and closes its listeners.\n";

// Like the other command helps, this goes to standard output for --help, where Main adds the
// take-over warning, and is appended to the error message on standard error when an argument is
// unknown.
const char* const kCatalogueHelp =
    "usage: ccctl [--server HOST:PORT] catalogue [--xml]\n"
    "Prints each algorithm of the server's catalogue with its one-line description;\n"
    "--xml prints the catalogue text as the server sends it. When the server runs on this\n"
    "host, the list marks the algorithms that this host's kernel offers and names those it\n"
    "offers beyond the catalogue: any algorithm the kernel offers can be opened.\n";

const char* const kEchoHelp = "usage: ccctl [--server HOST:PORT] echo\n"
                              "Sends an echo block and prints the round-trip time.\n";

const char* const kOpenHelp =
    "usage: ccctl [--server HOST:PORT] open --dest IP[:PORT] [--range LO-HI] [--json] ALGO...\n"
    "Asks the server for a pair of relay listeners per algorithm: connections to the\n"
    "accept port are relayed to --dest (port 10007 unless given), preceded by a 12-byte\n"
    "address record; connections to the connect port name their destination themselves\n"
    "(see 'ccctl connect'). Prints algorithm and ports (--json: one JSON array), then\n"
    "holds the control connection until interrupted: the listeners live exactly as long\n"
    "as it does, and a later catalogue, echo or open against the same server ends them.\n"
    "When the server closes it, ccctl says whether another control client took the\n"
    "server over or the server stopped (exit code 2).\n"
    "A refused command (the server closes the connection without an answer, exit code 3)\n"
    "means, the likeliest first: an algorithm that the server's kernel does not offer or\n"
    "may not use, or no free pair of ports in the range (default 2000-4999). The server's\n"
    "output has a line naming the cause.\n";

const char* const kConnectHelp =
    "usage: ccctl connect RELAYHOST:PORT DEST:PORT [--wait SECONDS]\n"
    "Connects through a ConnectRedirect listener to DEST and copies standard input to the\n"
    "connection and the connection to standard output. A relayed connection carries no\n"
    "half-close: at the end of standard input the connection stays open until the peer\n"
    "closes it, or until --wait SECONDS have passed. RELAYHOST:PORT must be the\n"
    "ConnectServerPort that 'ccctl open' prints, not the AcceptServerPort.\n";

// Main hands this text to RunTrace, which gets it as a parameter because the text lives in this
// file's unnamed namespace.
const char* const kTraceHelp =
    "usage: ccctl trace FILE [--csv] [--follow] [--side dest|client]\n"
    "Reads a flow trace (ccserver PORT -trace FILE) and prints one row per relayed pair:\n"
    "  pair           the pair's number (RUN:PAIR for the runs of a server restarted on the\n"
    "                 same file)\n"
    "  algo, mode     its algorithm, and accept or connect\n"
    "  state          the close reason, \"running\" without a close record yet, or \"no close\"\n"
    "                 when the server restarted before one was written\n"
    "  dur_s          seconds from open to close (running: to the last sample)\n"
    "  dest_Mbit/s    bytes acknowledged on the dest side (toward the destination) over dur_s\n"
    "  client_Mbit/s  the same of the client side (back to the client)\n"
    "  srtt_ms        mean smoothed round-trip time of the samples, milliseconds\n"
    "  srtt_p95_ms    its 95th percentile (nearest rank)\n"
    "  retrans        segments retransmitted in total\n"
    "  relay_lim_%    share of the socket's busy sending time that its send buffer held it\n"
    "                 back, i.e. the relay rather than the network or the receiver\n"
    "                 (sndbuf_limited_us / busy_us, percent)\n"
    "  start_s        its open, seconds after the trace's first open\n"
    "  share_%        its dest bytes acknowledged over those of all pairs (following: of the\n"
    "                 pairs so far)\n"
    "srtt, retrans and relay_lim_% are of the dest side, or of the client side with\n"
    "--side client. Lines that are no trace record are counted and reported once on\n"
    "standard error.\n"
    "--csv     print the sample records as CSV instead: one header line, then one row per\n"
    "          sample with run, pair, algo and every field of the record (an empty cell\n"
    "          where a record lacks one), e.g. for pandas.read_csv; then clock_s, the\n"
    "          sample's time in seconds since the trace's first open, and rate_Mbit/s, the\n"
    "          bytes acknowledged since the side's previous sample (or the open) over\n"
    "          that interval\n"
    "--follow  keep reading as the file grows, like tail -f: a row when a pair closes (a CSV\n"
    "          row per sample), until SIGINT or SIGTERM; the pairs still running then get a\n"
    "          row each\n"
    "exit codes: 0 done, 1 bad arguments, a FILE that cannot be opened, or output that\n"
    "cannot be written\n";

void OnSignal(int)
{
    // The handler does nothing but set the flag, as little else is permitted inside a signal
    // handler. The wait and copy loops test it and do the actual winding up, and error paths use
    // it to tell an interruption from a real failure.
    g_bStop = 1;
}

void Note(const std::string& message)
{
    // Messages go to standard error, so that standard output carries only results: the JSON of
    // open, the catalogue XML or the relayed bytes of connect. The prefix is seven characters
    // wide, which is what kMessageIndent counts; change the two together.
    std::fprintf(stderr, "ccctl: %s\n", message.c_str());
}

int Fail(int code, const std::string& message)
{
    // Handing the code back lets a caller report and leave in one statement, "return Fail(...)".
    Note(message);
    return code;
}

bool WantsHelp(const std::vector<std::string>& args)
{
    // Every argument is looked at, also one that stands where an option's value would be: "open
    // --dest --help" prints the help instead of taking "--help" as the destination.
    for (const auto& a : args)
        if (a == "--help" || a == "-h")
            return true;
    return false;
}

struct Server
{
    // These values hold when no --server is given. Main passes them to SplitHostPort by reference,
    // so a given address overwrites them.
    std::string host = "127.0.0.1";
    std::uint16_t port = kDefaultControlPort;
};

int ConnectControl(const Server& server, BlockClient& client)
{
    // The hint about ccserver is left out after SIGINT or SIGTERM, because then the user ended the
    // attempt and the server may well be running.
    if (!client.Connect(server.host, server.port))
        return Fail(ExitUnreachable,
                    g_bStop ? client.Error() : client.Error() + " (is ccserver running there?)");
    return ExitOk;
}

// Parses a block's XML payload; prints the parser's message on failure.
bool ParsePayload(const std::string& payload, CVelXmlDocument& doc)
{
    CVelString error;
    std::int32_t line = 0, column = 0;
    if (Parse(doc, payload.data(), payload.size(), &error, &line, &column))
        return true;
    // The position comes from the parser and refers to the payload as received. Callers turn the
    // false into ExitUnreachable, the same code as for a broken connection.
    std::fprintf(stderr, "ccctl: the server's answer does not parse (line %d, column %d): %s\n",
                 line, column, error.CStr());
    return false;
}

// Breaks a long message into lines of at most kLineWidth columns at its spaces; the first
// line starts after used columns, the others after indent spaces.
std::string Wrap(const std::string& text, std::size_t used, std::size_t indent)
{
    // Works word by word and keeps in column the width of the current line so far. Newlines
    // already in text are not recognised and would make that count wrong, so callers pass single
    // paragraphs and add their own line breaks around the result.
    std::string out;
    std::size_t column = used;
    std::size_t from = 0;
    while (from < text.size())
    {
        std::size_t end = text.find(' ', from);
        if (end == std::string::npos)
            end = text.size();
        const std::size_t length = end - from;
        // The first word gets no separator and no break, whatever its length, since the caller has
        // already printed what stands before it. Later words longer than a line are not split
        // either; they get a line of their own that runs over the width.
        if (!out.empty())
        {
            // The 1 is the space that would join the word to the line. At column 47 a word of 42
            // still fits, as 47 + 1 + 42 = 90; a word of 43 makes 91 and starts a new line.
            if (column + 1 + length > kLineWidth)
            {
                out += '\n';
                out.append(indent, ' ');
                column = indent;
            }
            else
            {
                out += ' ';
                ++column;
            }
        }
        out.append(text, from, length);
        column += length;
        // Steps over the space. After the last word end is text.size(), so from ends up one past
        // it and the loop stops.
        from = end + 1;
    }
    return out;
}

// Root has CAP_NET_ADMIN, which lifts tcp_allowed_congestion_control; a server on this host is
// taken to run as the same user as ccctl.
bool RunsPrivileged()
{
    // The effective user is what counts for privileges, so ccctl started through sudo is taken as
    // root.
    return geteuid() == 0;
}

// A catalogue entry: the algorithm's name and description.
using CatalogueEntry = std::pair<std::string, std::string>;

std::string Join(const std::vector<std::string>& names, const char* separator = " ")
{
    std::string text;
    // The separator is put in front of a name once text holds something, so there is none at the
    // end and an empty list gives an empty string.
    for (const auto& name : names)
        text += (text.empty() ? "" : separator) + name;
    return text;
}

// The catalogue, one algorithm a line; with the kernel's lists of the host the server runs
// on, each line is marked with what that kernel makes of the algorithm.
void PrintCatalogue(const std::vector<CatalogueEntry>& entries,
                    const std::optional<KernelAlgorithms>& kernel)
{
    // Without the kernel's lists nothing can be said about the algorithms, so the rows are printed
    // without the column for marks and without the legend.
    if (!kernel)
    {
        for (const auto& [name, description] : entries)
            std::printf("%-12s %s\n", name.c_str(), description.c_str());
        return;
    }
    const bool privileged = RunsPrivileged();
    // Gives a blank for an algorithm the kernel lacks, '+' for one that can be used and '!' for
    // one that is offered but needs a privilege. For root the second test succeeds before the
    // allowed list is consulted, so '!' does not occur.
    auto mark = [&](const std::string& name)
    {
        if (!kernel->Offers(name))
            return ' ';
        return privileged || kernel->Allows(name) ? '+' : '!';
    };
    for (const auto& [name, description] : entries)
        std::printf("%c %-12s %s\n", mark(name), name.c_str(), description.c_str());
    // Collects the kernel's algorithms that no catalogue entry names. They have no row of their
    // own to carry a mark, so one that needs the privilege gets " (!)" behind its name instead.
    std::vector<std::string> beyond;
    for (const auto& name : kernel->available)
        if (std::none_of(entries.begin(), entries.end(),
                         [&](const CatalogueEntry& e) { return e.first == name; }))
            beyond.push_back(mark(name) == '!' ? name + " (!)" : name);
    std::printf("\n+ offered by the kernel of this host, where the server runs\n"
                "  unmarked: not offered; load its module (modprobe tcp_NAME) to use it\n");
    // Root's rows cannot contain '!', so the legend explains it only to other users.
    if (!privileged)
        std::printf("! offered, but not in tcp_allowed_congestion_control: the server may use it\n"
                    "  only with CAP_NET_ADMIN\n");
    if (!beyond.empty())
        std::printf("The kernel also offers, outside the catalogue: %s\n", Join(beyond).c_str());
    std::printf("Any algorithm the kernel offers can be opened, listed in the catalogue or not.\n");
}

int RunCatalogue(const Server& server, const std::vector<std::string>& args)
{
    // The arguments are checked before any connection is made. Connecting takes the control port
    // over and would end a running "ccctl open", which a mistyped option should not do.
    bool xml = false;
    for (const auto& a : args)
    {
        if (a == "--xml")
            xml = true;
        else
            return Fail(ExitUsage, "catalogue: unknown argument " + a + "\n" + kCatalogueHelp);
    }
    BlockClient client;
    if (int rc = ConnectControl(server, client))
        return rc;
    // Decides whether the kernel's lists may be used further down: they describe the host ccctl
    // runs on and say something about the server only if it runs here too.
    const bool local = LocalPeerAddress(client.Fd()).has_value();
    if (!client.Send(BlockCatalogue, ""))
        return Fail(ExitUnreachable, client.Error());
    auto block = client.Receive();
    if (!block)
        return Fail(ExitUnreachable, client.Error());
    if (xml)
    {
        // Written by length rather than as a C string, so the payload comes out byte for byte,
        // with no newline added. This comes before the test for an empty payload, so --xml prints
        // nothing at all in that case.
        std::fwrite(block->payload.data(), 1, block->payload.size(), stdout);
        return ExitOk;
    }
    // No catalogue is a valid answer and not a failure, so the exit code is 0. It is handled here
    // because the payload is parsed as XML next.
    if (block->payload.empty())
    {
        std::printf("the server has no catalogue loaded\n");
        return ExitOk;
    }
    CVelXmlDocument doc("CongestionControlAndAvoidanceList");
    if (!ParsePayload(block->payload, doc))
        return ExitUnreachable;
    CVelXmlNode root = doc.RootElement();
    if (!root)
        return ExitOk;
    // The names and descriptions are copied into strings, so that printing and the comparison with
    // the kernel's lists do not depend on the XML nodes.
    std::vector<CatalogueEntry> entries;
    const CVelString element("CongestionControl");
    for (auto* c = root->FirstChildByName(element); c; c = c->NextSiblingByName())
        entries.emplace_back(c->GetAttributeValue("ccName").CStr(),
                             c->GetAttributeValue("ccDescription").CStr());
    PrintCatalogue(entries, local ? ReadKernelAlgorithms() : std::nullopt);
    return ExitOk;
}

int RunEcho(const Server& server, const std::vector<std::string>& args)
{
    // echo takes no arguments. As in RunCatalogue, this is settled before connecting, because the
    // connection alone already displaces another control client.
    if (!args.empty())
        return Fail(ExitUsage, "echo: unknown argument " + args[0] + "\n" + kEchoHelp);
    BlockClient client;
    if (int rc = ConnectControl(server, client))
        return rc;
    // The clock starts once the connection stands, so the time covers the echo block's way there
    // and back and not the TCP handshake. A steady clock keeps an adjustment of the system time
    // out of the result.
    auto t0 = std::chrono::steady_clock::now();
    if (!client.Send(BlockEcho, ""))
        return Fail(ExitUnreachable, client.Error());
    auto block = client.Receive();
    // Two failures share this exit: no block at all, where the client has the error text, and a
    // block of another number, which would make the measured time meaningless.
    if (!block || block->number != BlockEcho)
        return Fail(ExitUnreachable, block ? "unexpected answer" : client.Error());
    double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    std::printf("echo from %s:%u in %.0f us\n", server.host.c_str(), server.port, us);
    return ExitOk;
}

// "IP[:PORT]" with a dotted-decimal address, as the server reads it.
bool ValidDestination(const std::string& text)
{
    std::uint32_t address = 0;
    int used = ParseIPv4(text.c_str(), &address);
    if (used < 0 || address == 0)
        return false;
    if (static_cast<std::size_t>(used) == text.size())
        return true;
    // Needed only as outputs for SplitHostPort. The split parts are dropped, because RunOpen sends
    // the destination to the server as the text the user typed.
    std::string host;
    std::uint16_t port = 0;
    return SplitHostPort(text, kDefaultControlPort, host, port);
}

bool ValidRange(const std::string& text)
{
    unsigned lo = 0, hi = 0;
    char tail = 0;
    // The trailing %c must stay unmatched, so exactly two conversions mean that nothing follows
    // the range: "2000-4999" gives 2, "2000-4999x" gives 3 and "2000" gives 1. The width of 5
    // keeps the numbers small enough not to overflow; a sixth digit lands in tail and is refused.
    // An upper limit on hi is enough, since lo may not exceed it.
    return std::sscanf(text.c_str(), "%5u-%5u%c", &lo, &hi, &tail) == 2 && lo > 0 && hi <= 65535 &&
           lo <= hi;
}

// Why the server refused a relay command, the likeliest causes first. With the server on
// this host, the algorithms are checked against the kernel's lists.
std::string RefusalMessage(const std::vector<std::string>& algorithms, const std::string& range,
                           bool serverLocal)
{
    // The range as the server will have applied it: the user's own, or the defaults from
    // PortRange. It appears both in the port cause and in the sample line of the server's output.
    const std::string rangeText = !range.empty() ? range
                                                 : std::to_string(PortRange::kDefaultLo) + "-" +
                                                       std::to_string(PortRange::kDefaultHi);
    std::string algorithmCause =
        "an algorithm that the server's kernel does not offer (not in "
        "/proc/sys/net/ipv4/tcp_available_congestion_control: load its module, modprobe "
        "tcp_NAME) or may not use (not in tcp_allowed_congestion_control: the server needs "
        "CAP_NET_ADMIN for it)";
    const std::string portCause = "no free pair of ports in the range " + rangeText +
                                  (range.empty() ? " (the default; --range sets another)" : "") +
                                  ": each algorithm needs two ports that nothing else holds";
    // Stays false when the server is on another host or the kernel's lists cannot be read. The
    // algorithm cause then keeps its place as the likelier one.
    bool algorithmsFine = false;
    const auto kernel = serverLocal ? ReadKernelAlgorithms() : std::nullopt;
    if (kernel)
    {
        std::vector<std::string> notOffered, notAllowed;
        for (const auto& name : algorithms)
        {
            // The two lists keep apart what needs different remedies: an algorithm that is not
            // offered needs its module loaded, one that is offered but not allowed needs the
            // server to have the privilege.
            const bool offered = kernel->Offers(name);
            if (offered && (RunsPrivileged() || kernel->Allows(name)))
                continue;
            auto& list = offered ? notAllowed : notOffered;
            // A name given twice on the command line is listed once.
            if (std::find(list.begin(), list.end(), name) == list.end())
                list.push_back(name);
        }
        if (!notOffered.empty())
            algorithmCause += "; the kernel of this host, where the server runs, does not offer " +
                              Join(notOffered, ", ") + " (it offers " +
                              Join(kernel->available, ", ") + ")";
        if (!notAllowed.empty())
            algorithmCause += "; " + Join(notAllowed, ", ") +
                              " not in this host's tcp_allowed_congestion_control (" +
                              Join(kernel->allowed, ", ") + ")";
        // With every named algorithm usable on this host, the algorithm cause is demoted rather
        // than dropped, because the check assumes that the server runs as the same user as ccctl.
        if (notOffered.empty() && notAllowed.empty())
        {
            algorithmsFine = true;
            algorithmCause = "unlikely here: " + algorithmCause +
                             "; the kernel of this host, where the server runs, offers and "
                             "allows every algorithm named";
        }
    }
    // Only the order of the two causes depends on the check; both are always printed.
    const std::string& first = algorithmsFine ? portCause : algorithmCause;
    const std::string& second = algorithmsFine ? algorithmCause : portCause;
    // The message takes algorithms.front() for its sample line, so the list must not be empty;
    // RunOpen has refused that case before it connects. The causes are wrapped with their number's
    // width already used, so that later lines align under the first word.
    return "the server refused the command (it closed the connection without an answer).\n"
           "Causes, the likeliest first:\n"
           "  1. " +
           Wrap(first + ";", kCauseIndent, kCauseIndent) + "\n  2. " +
           Wrap(second + ".", kCauseIndent, kCauseIndent) +
           "\n"
           "The server's output has a line that names the exact cause, such as\n"
           "\"CControlConnection: no free pair of ports in " +
           rangeText + " for algorithm " + algorithms.front() +
           "\" or\n"
           "\"CControlConnection: cannot set algorithm NAME: No such file or directory\".";
}

// Why the server closed the control connection that held the listeners. Found out without
// connecting: a new control connection would itself take the server over.
std::string LostControlReason(const std::optional<std::uint32_t>& localAddress, std::uint16_t port)
{
    // Without a local address the listening socket cannot be looked up from here, so the message
    // names both possibilities instead of choosing one.
    if (!localAddress)
        return "the server closed the control connection: another control client took it "
               "over (it serves one at a time, the newest wins) or the server stopped; the "
               "listeners are gone";
    const auto deadline = std::chrono::steady_clock::now() + kListenerGoneGrace;
    bool listening = IsListening(*localAddress, port);
    // Waits only while the socket is still there. If it vanishes within the grace the server
    // stopped; if it outlasts the grace, the server is alive and dropped this connection for
    // another client. A single look could catch a stopping server between closing the two and
    // blame a client that does not exist.
    while (listening && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(kListenerCheckStep);
        listening = IsListening(*localAddress, port);
    }
    if (listening)
        return "another control client took over the server (it serves one at a time, the "
               "newest wins); the listeners are gone";
    return "the server stopped (nothing listens on its control port " + std::to_string(port) +
           " any more); the listeners are gone";
}

// A port number of the server's answer, or 0 when the text is none.
int PortNumber(const char* text)
{
    constexpr long kMaxPort = 65535;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // The whole text must be a number in range: end == text means there were no digits, and a
    // character left at end means something followed them. "2000" gives 2000, while an empty text,
    // "2000x", "0" and "70000" give 0, which RunOpen reads as "no listener".
    return end != text && *end == '\0' && value > 0 && value <= kMaxPort ? static_cast<int>(value)
                                                                         : 0;
}

int RunOpen(const Server& server, const std::vector<std::string>& args)
{
    std::string dest, range;
    bool json = false;
    std::vector<std::string> algorithms;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& a = args[i];
        // An option counts only if a value follows it. A "--dest" or "--range" at the very end
        // falls through to the branch for unknown arguments, and of several the last one wins.
        if ((a == "--dest" || a == "--range") && i + 1 < args.size())
            (a == "--dest" ? dest : range) = args[++i];
        else if (a == "--json")
            json = true;
        else if (!a.empty() && a[0] == '-')
            return Fail(ExitUsage, "open: unknown argument " + a + "\n" + kOpenHelp);
        else
            algorithms.push_back(a);
    }
    if (dest.empty() || algorithms.empty())
        return Fail(ExitUsage, std::string("open: --dest and at least one algorithm are needed\n") +
                                   kOpenHelp);
    // The destination and the range are checked here because the server answers a bad command
    // without saying why, and because connecting would already take the control port from another
    // client.
    if (!ValidDestination(dest))
        return Fail(ExitUsage, "open: bad destination " + dest +
                                   " (want IPv4 dotted decimal, "
                                   "not 0.0.0.0, and a port 1-65535)");
    if (!range.empty() && !ValidRange(range))
        return Fail(ExitUsage, "open: bad range " + range + " (want LO-HI within 1-65535)");

    // Builds the command: the destination and an optional range as attributes of the root, then
    // one CongestionControl element per name in the order typed. Without --range the attribute is
    // left out, so that the server's default applies. Repeated names are sent as they are and
    // sorted out from the answer.
    CVelXmlDocument doc = MakeNewDocument("ControlConnectionCommand");
    CVelXmlNode root = doc.RootElement();
    root->SetAttribute("cIp", dest.c_str());
    if (!range.empty())
        root->SetAttribute("PortRange", range.c_str());
    for (const auto& name : algorithms)
    {
        CVelXmlNode c = CVelXmlNode::Create(CVelXmlNodeImpl::TypeElement, "CongestionControl");
        c->SetAttribute("ccName", name.c_str());
        root.AddChild(c);
    }
    CVelString text;
    WriteXml(doc, text);

    BlockClient client;
    if (int rc = ConnectControl(server, client))
        return rc;
    // Learnt now: once the server has closed the connection its peer may be unknown.
    const std::optional<std::uint32_t> localAddress = LocalPeerAddress(client.Fd());
    if (!client.Send(BlockCommand,
                     std::string(text.CStr(), static_cast<std::size_t>(text.Length()))))
        return Fail(ExitUnreachable, client.Error());
    auto block = client.Receive();
    // A wait that was interrupted also yields no block. It has to be told apart first, or Ctrl-C
    // would be explained as a refusal by the server.
    if (!block && g_bStop)
        return Fail(ExitUnreachable, kInterrupted);
    // The server refuses by closing the connection without an answer, so a missing block at this
    // point is reported as a refusal with its likely causes, not as an unreachable server.
    if (!block)
        return Fail(ExitRefused, RefusalMessage(algorithms, range, localAddress.has_value()));
    CVelXmlDocument answer("ControlConnectionCommand");
    if (!ParsePayload(block->payload, answer))
        return ExitUnreachable;

    const CVelString element("CongestionControl");
    // Both forms of the output are built in one pass and only one is printed. The closing bracket
    // of the JSON array is added at printing, so an answer without any ports gives a valid "[]".
    std::string table, jsonText = "[";
    std::vector<std::string> opened, repeated, unexplained;
    CVelXmlNode answerRoot = answer.RootElement();
    for (auto* c = answerRoot ? answerRoot->FirstChildByName(element) : nullptr; c;
         c = c->NextSiblingByName())
    {
        const std::string name = c->GetAttributeValue("ccName").CStr();
        const int acceptPort = PortNumber(c->GetAttributeValue("AcceptServerPort").CStr());
        const int connectPort = PortNumber(c->GetAttributeValue("ConnectServerPort").CStr());
        // An entry needs both ports to count as opened. One without them goes to a list for a note
        // on standard error and stays out of the table and the JSON.
        if (acceptPort == 0 || connectPort == 0)
        {
            // Tells the harmless reason from the other. After "open reno reno" the answer's second
            // reno has no ports and the name occurs twice in the arguments, so it goes to
            // repeated; a name typed once goes to unexplained.
            const bool twice = std::count(algorithms.begin(), algorithms.end(), name) > 1;
            (twice ? repeated : unexplained).push_back(name);
            continue;
        }
        opened.push_back(name);
        char line[256];
        // The column widths of 12, 11 and 12 are those of the header printed below and have to
        // change together with it.
        std::snprintf(line, sizeof line, "%-12s %11d %12d\n", name.c_str(), acceptPort,
                      connectPort);
        table += line;
        // The text starts as "[", so a size above 1 means that an object is already there and a
        // comma is due.
        if (jsonText.size() > 1)
            jsonText += ",";
        jsonText += "{\"algorithm\":" + flatjson::Quoted(name) +
                    ",\"accept_port\":" + std::to_string(acceptPort) +
                    ",\"connect_port\":" + std::to_string(connectPort) + "}";
    }
    if (!repeated.empty())
        Note(Wrap(Join(repeated, ", ") +
                      " named more than once: the server opens one pair per name and "
                      "answers a repeat without ports",
                  kMessageIndent, kMessageIndent));
    if (!unexplained.empty())
        Note(Wrap("no listeners for " + Join(unexplained, ", ") +
                      ": the server answers without ports when it cannot read the "
                      "destination (cIp " +
                      dest + ")",
                  kMessageIndent, kMessageIndent));
    if (json)
        std::printf("%s]\n", jsonText.c_str());
    else
        std::printf("%-12s %11s %12s\n%s", "algorithm", "accept-port", "connect-port",
                    table.c_str());
    // The process now stays in the loop below for as long as the listeners are wanted. Into a pipe
    // or file, standard output is buffered in full, so without the flush a script waiting for the
    // ports would not see them.
    std::fflush(stdout);

    // Hold the listeners until interrupted or until the server lets go.
    for (;;)
    {
        // Being stopped by a signal is the normal end of open, hence ExitOk. The listeners go when
        // the process ends and its control connection closes.
        const WaitResult waited = WaitFor(client.Fd(), POLLIN);
        if (waited == WaitResult::Stopped)
            return ExitOk;
        if (waited == WaitResult::Failed)
            return Fail(ExitUnreachable, std::string("poll: ") + std::strerror(errno));
        // What the server may still send is read and thrown away. Reading matters for noticing the
        // end of the connection, and unread bytes would make the next wait return at once.
        char buf[256];
        const ssize_t r = read(client.Fd(), buf, sizeof buf);
        // A read of 0 is the server's close; an error other than the two temporary ones counts as
        // the same loss. LostControlReason may take up to about the grace time to find out which
        // story to tell.
        if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN))
            return Fail(ExitUnreachable, Wrap(LostControlReason(localAddress, server.port),
                                              kMessageIndent, kMessageIndent));
    }
}

// Copies standard input to the relayed connection and the connection to standard output.
// Input read but not yet sent waits in a buffer, so that a peer that is slow to read never
// keeps its answers from being copied out.
int Pump(int fd, double waitSeconds)
{
    using Clock = std::chrono::steady_clock;
    bool inputOpen = true;
    // The largest time point stands for "no deadline set". It stays there for good when
    // waitSeconds is negative, which means waiting until the peer closes.
    auto inputEnd = Clock::time_point::max();
    std::vector<char> fromPeer(kCopyBufferSize), toPeer(kCopyBufferSize);
    // The unsent part of toPeer is the pendingLen bytes from pendingFrom on. New input is read
    // only when pendingLen is 0, so it can be put at the start of the buffer without overwriting
    // anything.
    std::size_t pendingFrom = 0, pendingLen = 0;
    while (!g_bStop)
    {
        // The wait begins when the input has ended and its last byte has been handed to the
        // socket, not at the end of the input alone; a slow peer does not use up the time. The
        // deadline is set once and kept in later rounds. With --wait 0 it is reached at once and
        // the loop ends here.
        if (!inputOpen && pendingLen == 0)
        {
            if (inputEnd == Clock::time_point::max() && waitSeconds >= 0)
                inputEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(waitSeconds));
            if (Clock::now() >= inputEnd)
                return ExitOk;
        }
        // Past its end, standard input leaves the poll set: poll would report its hang-up
        // at once, again and again.
        const bool readInput = inputOpen && pendingLen == 0;
        // POLLOUT is asked for only while something is pending, since an idle socket is nearly
        // always writable and poll would return without pause. A descriptor of -1 makes poll skip
        // the entry and leave its revents at 0.
        pollfd p[2] = {{fd, static_cast<short>(POLLIN | (pendingLen > 0 ? POLLOUT : 0)), 0},
                       {readInput ? STDIN_FILENO : -1, POLLIN, 0}};
        int timeout = kStopCheckMs;
        // The conversion to milliseconds cuts off fractions, so 1 is added: with 0.4 ms left the
        // count is 0 and the timeout 1, where 0 would spin until the deadline. A deadline already
        // passed gives a negative number, which is raised to 0, and long waits are cut to
        // kStopCheckMs.
        if (inputEnd != Clock::time_point::max())
            timeout = static_cast<int>(std::clamp<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(inputEnd - Clock::now())
                        .count() +
                    1,
                0, kStopCheckMs));
        const int n = PollForStop(p, 2, timeout);
        if (g_bStop)
            break;
        if (n < 0 && errno != EINTR)
            return Fail(ExitUnreachable, std::string("poll: ") + std::strerror(errno));
        if (n <= 0)
            continue;
        // Hang-up and error are handled by receiving too: recv hands over what is still queued and
        // then reports the end or the error itself.
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR))
        {
            // MSG_DONTWAIT keeps a readiness that has gone stale from blocking the loop; EAGAIN
            // then simply leads to another round.
            const ssize_t r = recv(fd, fromPeer.data(), fromPeer.size(), MSG_DONTWAIT);
            // The peer's close ends the program successfully, even if input is still unsent, as
            // there is nobody left to take it.
            if (r == 0)
                return ExitOk;
            if (r < 0 && errno != EINTR && errno != EAGAIN)
                return Fail(ExitUnreachable, std::string("connection: ") + std::strerror(errno));
            // Standard output is written in full before the loop goes on, so a slow reader there
            // holds back the receiving. A write cut short by a stop signal is a normal end and not
            // an error.
            if (r > 0 && !WriteAllTo(STDOUT_FILENO, fromPeer.data(), static_cast<std::size_t>(r)))
                return g_bStop ? ExitOk : Fail(ExitUnreachable, "cannot write standard output");
        }
        if (pendingLen > 0 && (p[0].revents & POLLOUT))
        {
            const ssize_t w =
                send(fd, toPeer.data() + pendingFrom, pendingLen, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w < 0 && errno != EINTR && errno != EAGAIN)
                return Fail(ExitUnreachable, std::string("connection: ") + std::strerror(errno));
            // send may take only part of the data. With 65536 bytes pending and 10000 taken,
            // pendingFrom becomes 10000 and pendingLen 55536, and the next round goes on from
            // there.
            if (w > 0)
            {
                pendingFrom += static_cast<std::size_t>(w);
                pendingLen -= static_cast<std::size_t>(w);
            }
        }
        // Any event counts, not just POLLIN: a pipe whose writer has gone may report only POLLHUP,
        // and the read is what turns that into the end of the input.
        if (readInput && p[1].revents)
        {
            const ssize_t r = read(STDIN_FILENO, toPeer.data(), toPeer.size());
            if (r > 0)
            {
                pendingFrom = 0;
                pendingLen = static_cast<std::size_t>(r);
            }
            // EAGAIN: a descriptor someone else made non-blocking, not the end of the input.
            else if (r == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
                inputOpen = false;
        }
    }
    return ExitOk;
}

// Whether text can be the message of a ConnectReply: printable text, lines and tabs.
bool IsMessageText(const std::string& text)
{
    constexpr unsigned char kFirstPrintable = 0x20, kDelete = 0x7f;
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) {
                           // The parameter is an unsigned char so that bytes from 0x80 up compare
                           // as large values and pass, as in UTF-8 text. With a signed char they
                           // would be negative and fail the first test. An empty text passes as
                           // well.
                           return (c >= kFirstPrintable && c != kDelete) || c == '\t' ||
                                  c == '\n' || c == '\r';
                       });
}

int RunConnect(const std::vector<std::string>& args)
{
    std::vector<std::string> positional;
    // A negative value tells Pump to wait without limit. Negative numbers given by the user are
    // refused below, so it can only mean that --wait was not used.
    double waitSeconds = -1;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        if (args[i] == "--wait" && i + 1 < args.size())
        {
            char* end = nullptr;
            waitSeconds = std::strtod(args[++i].c_str(), &end);
            // Anything left behind the number is refused: for "5s" end points at the "s".
            if (*end || waitSeconds < 0)
                return Fail(ExitUsage, "connect: bad --wait " + args[i]);
        }
        else if (!args[i].empty() && args[i][0] == '-')
            return Fail(ExitUsage, "connect: unknown argument " + args[i] + "\n" + kConnectHelp);
        else
            positional.push_back(args[i]);
    }
    if (positional.size() != 2)
        return Fail(ExitUsage, std::string("connect: RELAYHOST:PORT and DEST:PORT are needed\n") +
                                   kConnectHelp);
    std::string relayHost, destHost;
    std::uint16_t relayPort = 0, destPort = 0;
    std::uint32_t destAddress = 0;
    // Passing 0 as the default port makes a missing port show up as 0, so the one test refuses
    // both "host" and an explicit port 0. There is no sensible default, because the relay's ports
    // are chosen anew with each open.
    if (!SplitHostPort(positional[0], 0, relayHost, relayPort) || relayPort == 0)
        return Fail(ExitUsage, "connect: bad relay address " + positional[0]);
    // The address must take up the whole host part, which rules out host names: the redirect
    // header carries the destination as a number, and ccctl does not resolve it. The relay's own
    // host is not held to this.
    if (!SplitHostPort(positional[1], 0, destHost, destPort) || destPort == 0 ||
        ParseIPv4(destHost.c_str(), &destAddress) != static_cast<int>(destHost.size()))
        return Fail(ExitUsage, "connect: bad destination " + positional[1] +
                                   " (want IPv4 dotted decimal and a port)");

    std::string error;
    int fd = ConnectTcp(relayHost, relayPort, error);
    if (fd < 0)
        return Fail(ExitUnreachable, error);
    RedirectHeader header;
    header.nTargetAddress = destAddress;
    header.nTargetPort = destPort;
    std::uint8_t bytes[RedirectHeader::kSize];
    header.Encode(bytes);
    bool sent = WriteAllTo(fd, bytes, sizeof bytes);
    // A connect can take until the kernel gives up, so the wait has no limit; but a long
    // silence may also mean the wrong kind of port, and that is worth saying.
    WaitResult waited = sent ? WaitFor(fd, POLLIN, kStillWaitingMs) : WaitResult::Failed;
    if (waited == WaitResult::TimedOut)
    {
        const std::string note =
            "no reply from " + positional[0] + " after " + std::to_string(kStillWaitingMs / 1000) +
            " s; still waiting. Either " + positional[1] +
            " does not answer yet (a connect can take until the kernel gives up), or " +
            positional[0] +
            " is not a ConnectRedirect listener: an AcceptRedirect port passes this request on "
            "to its fixed destination and answers only with what that sends back (use the "
            "ConnectServerPort that 'ccctl open' prints).";
        Note(Wrap(note, kMessageIndent, kMessageIndent));
        // The second wait has no time limit, so the note is printed at most once and the user
        // decides whether to interrupt.
        waited = WaitFor(fd, POLLIN);
    }
    std::uint8_t status[4];
    // A header that could not be sent arrives here as Failed, together with a connection closed
    // before all four status bytes came. The stop flag is tested first, because an interrupted
    // wait ends up here too.
    if (waited != WaitResult::Ready || !ReadAllFrom(fd, status, sizeof status))
    {
        close(fd);
        if (g_bStop)
            return Fail(ExitUnreachable, kInterrupted);
        return Fail(ExitRefused, "the relay closed the connection without a reply (an algorithm "
                                 "it cannot set, or not a ConnectRedirect listener?)");
    }
    // A status of 0 means connected, and what follows in the stream belongs to the destination.
    // Any other status is followed by a four-byte length and a text of that length.
    std::uint32_t code = GetU32BE(status);
    if (code != 0)
    {
        std::uint8_t len[4];
        const bool haveLength = ReadAllFrom(fd, len, sizeof len);
        const std::uint32_t length = haveLength ? GetU32BE(len) : 0;
        std::string text;
        // The length is checked before the string is resized. From a port that is no
        // ConnectRedirect listener these four bytes can be anything; ASCII text such as "HTTP"
        // read as a number would ask for more than a gigabyte.
        if (length <= static_cast<std::uint32_t>(ConnectReply::kMaxText))
        {
            text.resize(length);
            // A text that breaks off is dropped whole, so the message shows the code alone and not
            // a fragment filled up with zero bytes.
            if (!ReadAllFrom(fd, text.data(), text.size()))
                text.clear();
        }
        close(fd);
        if (g_bStop)
            return Fail(ExitUnreachable, kInterrupted);
        // An oversized length or unprintable text shows that the bytes were not a relay's reply
        // but relayed data, so the message explains the likely mix-up of ports instead of printing
        // them.
        if (length > static_cast<std::uint32_t>(ConnectReply::kMaxText) || !IsMessageText(text))
            return Fail(ExitRefused,
                        Wrap("the answer from " + positional[0] +
                                 " is not a relay's reply (status " + std::to_string(code) +
                                 ", text length " + std::to_string(length) + "): " + positional[0] +
                                 " is probably the AcceptRedirect port of a pair, which passed "
                                 "this request on to its fixed destination and relayed what "
                                 "came back; use the ConnectServerPort that 'ccctl open' prints.",
                             kMessageIndent, kMessageIndent));
        return Fail(ExitRefused, "the relay could not connect to " + positional[1] + ": code " +
                                     std::to_string(code) + ": " + text);
    }
    // Just the status has been taken from the stream so far, so Pump copies the destination's
    // output from its first byte.
    int rc = Pump(fd, waitSeconds);
    close(fd);
    return rc;
}
// The program; main() only steps into the namespace.
int Main(int argc, char** argv)
{
    // Writing to a pipe whose reader has gone then fails with an error that the code can report,
    // instead of ending the process without a message.
    std::signal(SIGPIPE, SIG_IGN);
    // The empty braces zero the structure, so no flags are set. Without SA_RESTART a blocking call
    // that a signal interrupts can return with EINTR, and the loops get to see the flag.
    struct sigaction sa
    {
    };
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    HoldStopSignalsForWaits();

    std::vector<std::string> args(argv + 1, argv + argc);
    Server server;
    // --server is recognised only in front of the command. Behind it, it reaches the command as an
    // ordinary argument, so "ccctl echo --server HOST" is refused as an unknown argument.
    if (args.size() >= 2 && args[0] == "--server")
    {
        if (!SplitHostPort(args[1], kDefaultControlPort, server.host, server.port))
            return Fail(ExitUsage, "bad --server " + args[1] + " (want HOST:PORT)");
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help")
    {
        // Help that was asked for is a result and goes to standard output with exit code 0; a call
        // without arguments is a mistake and gets the same text on standard error with ExitUsage.
        std::fputs(kMainHelp, args.empty() ? stderr : stdout);
        return args.empty() ? ExitUsage : ExitOk;
    }
    const std::string command = args[0];
    args.erase(args.begin());
    struct Entry
    {
        const char* name;
        const char* help;
        bool takesControl; // connects to the control port
    };
    // A new command needs a row here and also a branch in the loop below. A row without a branch
    // would end up in RunConnect, which takes whatever the tests before it leave over.
    static const Entry entries[] = {{"catalogue", kCatalogueHelp, true},
                                    {"echo", kEchoHelp, true},
                                    {"open", kOpenHelp, true},
                                    {"connect", kConnectHelp, false},
                                    {"trace", kTraceHelp, false}};
    for (const auto& e : entries)
    {
        if (command != e.name)
            continue;
        // Help is answered before the command runs, so it needs no server and disturbs no other
        // control client.
        if (WantsHelp(args))
        {
            std::fputs(e.help, stdout);
            if (e.takesControl)
                std::fputs(kTakeOverWarning, stdout);
            return ExitOk;
        }
        if (command == "catalogue")
            return RunCatalogue(server, args);
        if (command == "echo")
            return RunEcho(server, args);
        if (command == "open")
            return RunOpen(server, args);
        if (command == "trace")
            return RunTrace(args, kTraceHelp);
        return RunConnect(args);
    }
    return Fail(ExitUsage, "unknown command " + command + "\n" + kMainHelp);
}
} // namespace
} // namespace ccctl

int main(int argc, char** argv)
{
    return ccctl::Main(argc, argv);
}
