// ccctl: command-line client of ccserver's control port and relay listeners.
#include "relay/BigEndian.h"
#include "relay/BlockHeader.h"
#include "relay/NewDocument.h"
#include "relay/ParseIPv4.h"
#include "relay/RedirectHeader.h"
#include "tools/ccctl/BlockClient.h"
#include "tools/ccctl/TraceReport.h"
#include "xml/XmlParser.h"
#include "xml/XmlWriter.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
// Exit codes that scripts can rely on.
enum Exit : int
{
    ExitOk = 0,
    ExitUsage = 1,       // bad arguments or address
    ExitUnreachable = 2, // the server or relay cannot be reached, or the connection broke
    ExitRefused = 3,     // the server refused the command or the redirect
};

constexpr std::uint16_t kDefaultControlPort = 10007;

const char* const kMainHelp =
    "usage: ccctl [--server HOST:PORT] COMMAND [ARGS...]\n"
    "\n"
    "Talks to ccserver's control port (default 127.0.0.1:10007).\n"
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

const char* const kCatalogueHelp =
    "usage: ccctl [--server HOST:PORT] catalogue [--xml]\n"
    "Prints each algorithm of the server's catalogue with its one-line description;\n"
    "--xml prints the catalogue text as the server sends it.\n";

const char* const kEchoHelp = "usage: ccctl [--server HOST:PORT] echo\n"
                              "Sends an echo block and prints the round-trip time.\n";

const char* const kOpenHelp =
    "usage: ccctl [--server HOST:PORT] open --dest IP[:PORT] [--range LO-HI] [--json] ALGO...\n"
    "Asks the server for a pair of relay listeners per algorithm: connections to the\n"
    "accept port are relayed to --dest (port 10007 unless given), preceded by a 12-byte\n"
    "address record; connections to the connect port name their destination themselves\n"
    "(see 'ccctl connect'). Prints algorithm and ports (--json: one JSON array), then\n"
    "holds the control connection until interrupted: the listeners live exactly as long\n"
    "as it does. The server serves one control client at a time, so another ccctl command\n"
    "against the same server closes these listeners.\n"
    "A refused command (the server closes the connection without an answer) usually means\n"
    "an algorithm that the server's kernel does not offer or may not use, or a port range\n"
    "(default 2000-4999) with too few free ports for the pairs asked for.\n";

const char* const kConnectHelp =
    "usage: ccctl connect RELAYHOST:PORT DEST:PORT [--wait SECONDS]\n"
    "Connects through a ConnectRedirect listener to DEST and copies standard input to the\n"
    "connection and the connection to standard output. A relayed connection carries no\n"
    "half-close: at the end of standard input the connection stays open until the peer\n"
    "closes it, or until --wait SECONDS have passed.\n";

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
    "srtt, retrans and relay_lim_% are of the dest side, or of the client side with\n"
    "--side client. Lines that are no trace record are counted and reported once on\n"
    "standard error.\n"
    "--csv     print the sample records as CSV instead: one header line, then one row per\n"
    "          sample with run, pair, algo and every field of the record (an empty cell\n"
    "          where a record lacks one), e.g. for pandas.read_csv\n"
    "--follow  keep reading as the file grows, like tail -f: a row when a pair closes (a CSV\n"
    "          row per sample), until SIGINT or SIGTERM; the pairs still running then get a\n"
    "          row each\n"
    "exit codes: 0 done, 1 bad arguments, a FILE that cannot be opened, or output that\n"
    "cannot be written\n";

void OnSignal(int)
{
    g_bStop = 1;
}

int Fail(int code, const std::string& message)
{
    std::fprintf(stderr, "ccctl: %s\n", message.c_str());
    return code;
}

bool WantsHelp(const std::vector<std::string>& args)
{
    for (const auto& a : args)
        if (a == "--help" || a == "-h")
            return true;
    return false;
}

struct Server
{
    std::string host = "127.0.0.1";
    std::uint16_t port = kDefaultControlPort;
};

int ConnectControl(const Server& server, BlockClient& client)
{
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
    std::fprintf(stderr, "ccctl: the server's answer does not parse (line %d, column %d): %s\n",
                 line, column, error.CStr());
    return false;
}

int RunCatalogue(const Server& server, const std::vector<std::string>& args)
{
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
    if (!client.Send(BlockCatalogue, ""))
        return Fail(ExitUnreachable, client.Error());
    auto block = client.Receive();
    if (!block)
        return Fail(ExitUnreachable, client.Error());
    if (xml)
    {
        std::fwrite(block->payload.data(), 1, block->payload.size(), stdout);
        return ExitOk;
    }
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
    const CVelString element("CongestionControl");
    for (auto* c = root->FirstChildByName(element); c; c = c->NextSiblingByName())
        std::printf("%-12s %s\n", c->GetAttributeValue("ccName").CStr(),
                    c->GetAttributeValue("ccDescription").CStr());
    return ExitOk;
}

int RunEcho(const Server& server, const std::vector<std::string>& args)
{
    if (!args.empty())
        return Fail(ExitUsage, "echo: unknown argument " + args[0] + "\n" + kEchoHelp);
    BlockClient client;
    if (int rc = ConnectControl(server, client))
        return rc;
    auto t0 = std::chrono::steady_clock::now();
    if (!client.Send(BlockEcho, ""))
        return Fail(ExitUnreachable, client.Error());
    auto block = client.Receive();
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
    std::string host;
    std::uint16_t port = 0;
    return SplitHostPort(text, kDefaultControlPort, host, port);
}

bool ValidRange(const std::string& text)
{
    unsigned lo = 0, hi = 0;
    char tail = 0;
    return std::sscanf(text.c_str(), "%5u-%5u%c", &lo, &hi, &tail) == 2 && lo > 0 && hi <= 65535 &&
           lo <= hi;
}

int RunOpen(const Server& server, const std::vector<std::string>& args)
{
    std::string dest, range;
    bool json = false;
    std::vector<std::string> algorithms;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string& a = args[i];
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
    if (!ValidDestination(dest))
        return Fail(ExitUsage, "open: bad destination " + dest +
                                   " (want IPv4 dotted decimal, "
                                   "not 0.0.0.0, and a port 1-65535)");
    if (!range.empty() && !ValidRange(range))
        return Fail(ExitUsage, "open: bad range " + range + " (want LO-HI within 1-65535)");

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
    if (!client.Send(BlockCommand,
                     std::string(text.CStr(), static_cast<std::size_t>(text.Length()))))
        return Fail(ExitUnreachable, client.Error());
    auto block = client.Receive();
    if (!block && g_bStop)
        return Fail(ExitUnreachable, kInterrupted);
    if (!block)
        return Fail(ExitRefused,
                    "the server refused the command (it closed the connection without an "
                    "answer): an algorithm its kernel does not offer or may not use, or a port "
                    "range with too few free ports? The server's output says which.");
    CVelXmlDocument answer("ControlConnectionCommand");
    if (!ParsePayload(block->payload, answer))
        return ExitUnreachable;

    const CVelString element("CongestionControl");
    std::string table, jsonText = "[";
    bool missing = false;
    CVelXmlNode answerRoot = answer.RootElement();
    for (auto* c = answerRoot ? answerRoot->FirstChildByName(element) : nullptr; c;
         c = c->NextSiblingByName())
    {
        CVelString name = c->GetAttributeValue("ccName");
        CVelString acceptPort = c->GetAttributeValue("AcceptServerPort");
        CVelString connectPort = c->GetAttributeValue("ConnectServerPort");
        if (acceptPort.IsEmpty() || connectPort.IsEmpty())
        {
            missing = true;
            continue;
        }
        char line[256];
        std::snprintf(line, sizeof line, "%-12s %11s %12s\n", name.CStr(), acceptPort.CStr(),
                      connectPort.CStr());
        table += line;
        if (jsonText.size() > 1)
            jsonText += ",";
        jsonText += std::string("{\"algorithm\":\"") + name.CStr() +
                    "\",\"accept_port\":" + acceptPort.CStr() +
                    ",\"connect_port\":" + connectPort.CStr() + "}";
    }
    if (missing)
        std::fprintf(stderr, "ccctl: some algorithms got no listeners (a name given twice?)\n");
    if (json)
        std::printf("%s]\n", jsonText.c_str());
    else
        std::printf("%-12s %11s %12s\n%s", "algorithm", "accept-port", "connect-port",
                    table.c_str());
    std::fflush(stdout);

    // Hold the listeners until interrupted or until the server lets go.
    while (!g_bStop)
    {
        pollfd p{client.Fd(), POLLIN, 0};
        int n = PollForStop(&p, 1, 200);
        if (n > 0)
        {
            char buf[256];
            ssize_t r = read(client.Fd(), buf, sizeof buf);
            if (r == 0 || (r < 0 && errno != EINTR))
                return Fail(ExitUnreachable, "the server closed the control connection (a newer "
                                             "control client?); the listeners are gone");
        }
    }
    return ExitOk;
}

// Copies standard input to the relayed connection and the connection to standard output.
int Pump(int fd, double waitSeconds)
{
    bool inputOpen = true;
    auto inputEnd = std::chrono::steady_clock::time_point::max();
    std::vector<char> buf(65536);
    while (!g_bStop)
    {
        pollfd p[2] = {{fd, POLLIN, 0}, {0, static_cast<short>(inputOpen ? POLLIN : 0), 0}};
        int timeout = 200;
        int n = PollForStop(p, 2, timeout);
        if (n < 0 && errno != EINTR)
            return Fail(ExitUnreachable, std::string("poll: ") + std::strerror(errno));
        if (p[0].revents)
        {
            ssize_t r = recv(fd, buf.data(), buf.size(), 0);
            if (r == 0)
                return ExitOk;
            if (r < 0 && errno != EINTR)
                return Fail(ExitUnreachable, std::string("connection: ") + std::strerror(errno));
            if (r > 0 && !WriteAllTo(1, buf.data(), static_cast<std::size_t>(r)))
                return Fail(ExitUnreachable, "cannot write standard output");
        }
        if (inputOpen && p[1].revents)
        {
            ssize_t r = read(0, buf.data(), buf.size());
            if (r <= 0 && !(r < 0 && errno == EINTR))
            {
                inputOpen = false;
                if (waitSeconds >= 0)
                    inputEnd = std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(waitSeconds));
            }
            else if (r > 0 && !WriteAllTo(fd, buf.data(), static_cast<std::size_t>(r)))
                return Fail(ExitUnreachable, std::string("connection: ") + std::strerror(errno));
        }
        if (!inputOpen && std::chrono::steady_clock::now() >= inputEnd)
            return ExitOk;
    }
    return ExitOk;
}

int RunConnect(const std::vector<std::string>& args)
{
    std::vector<std::string> positional;
    double waitSeconds = -1;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        if (args[i] == "--wait" && i + 1 < args.size())
        {
            char* end = nullptr;
            waitSeconds = std::strtod(args[++i].c_str(), &end);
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
    if (!SplitHostPort(positional[0], 0, relayHost, relayPort) || relayPort == 0)
        return Fail(ExitUsage, "connect: bad relay address " + positional[0]);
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
    std::uint8_t status[4];
    if (!WriteAllTo(fd, bytes, sizeof bytes) || !ReadAllFrom(fd, status, sizeof status))
    {
        close(fd);
        if (g_bStop)
            return Fail(ExitUnreachable, kInterrupted);
        return Fail(ExitRefused, "the relay closed the connection without a reply (an algorithm "
                                 "it cannot set, or not a ConnectRedirect listener?)");
    }
    std::uint32_t code = GetU32BE(status);
    if (code != 0)
    {
        std::uint8_t len[4];
        std::string text;
        if (ReadAllFrom(fd, len, sizeof len))
        {
            text.resize(std::min<std::uint32_t>(GetU32BE(len), 512));
            if (!ReadAllFrom(fd, text.data(), text.size()))
                text.clear();
        }
        close(fd);
        return Fail(ExitRefused, "the relay could not connect to " + positional[1] + ": code " +
                                     std::to_string(code) + ": " + text);
    }
    int rc = Pump(fd, waitSeconds);
    close(fd);
    return rc;
}
} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa
    {
    };
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    HoldStopSignalsForWaits();

    std::vector<std::string> args(argv + 1, argv + argc);
    Server server;
    if (args.size() >= 2 && args[0] == "--server")
    {
        if (!SplitHostPort(args[1], kDefaultControlPort, server.host, server.port))
            return Fail(ExitUsage, "bad --server " + args[1] + " (want HOST:PORT)");
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help")
    {
        std::fputs(kMainHelp, args.empty() ? stderr : stdout);
        return args.empty() ? ExitUsage : ExitOk;
    }
    const std::string command = args[0];
    args.erase(args.begin());
    struct Entry
    {
        const char* name;
        const char* help;
    };
    static const Entry entries[] = {{"catalogue", kCatalogueHelp},
                                    {"echo", kEchoHelp},
                                    {"open", kOpenHelp},
                                    {"connect", kConnectHelp},
                                    {"trace", kTraceHelp}};
    for (const auto& e : entries)
    {
        if (command != e.name)
            continue;
        if (WantsHelp(args))
        {
            std::fputs(e.help, stdout);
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
