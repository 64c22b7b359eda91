#include "NetNamespaces.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace nettest
{
using relaytest::Fd;
using namespace std::chrono_literals;

std::string Shell(const std::string& command, relaytest::Duration limit)
{
    ProcessRunner sh("/bin/sh", {"-c", command});
    sh.WaitForExit(limit);
    return sh.Output();
}

bool Have(const std::string& program)
{
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

Namespaces::Namespaces()
{
    const std::string tag = std::to_string(getpid());
    a = "cclt-a-" + tag;
    b = "cclt-b-" + tag;
    m_Made = std::system(("ip netns add " + a + " && ip netns add " + b + " && ip -n " + a +
                          " link set lo up && ip -n " + b + " link set lo up")
                             .c_str()) == 0;
}

Namespaces::~Namespaces()
{
    for (const auto& ns : {a, b})
        Shell("for p in $(ip netns pids " + ns +
              " 2>/dev/null); do kill -9 $p; done; "
              "ip netns del " +
              ns + " 2>/dev/null");
}

std::string MissingForNamespaces()
{
    if (geteuid() != 0)
        return "needs root to make network namespaces";
    if (access("/dev/net/tun", R_OK | W_OK) != 0)
        return "no /dev/net/tun";
    for (const char* tool : {"ip", "ping", "python3"})
        if (!Have(tool))
            return std::string(tool) + " is not installed (tools/test.sh installs it)";
    return "";
}

namespace
{
std::vector<std::string> LinkArgs(const Namespaces& ns, const std::vector<std::string>& extra,
                                  const std::string& stats)
{
    std::vector<std::string> args{"--ns-a",   ns.a,   "--ns-b",   ns.b,
                                  "--addr-a", kAddrA, "--addr-b", kAddrB};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!stats.empty())
        args.insert(args.end(), {"--stats", stats});
    return args;
}
} // namespace

Link::Link(const Namespaces& ns, const std::vector<std::string>& extra, const std::string& stats)
    : m_Process(CCLINK_BIN, LinkArgs(ns, extra, stats))
{
}

bool Link::Ready()
{
    return m_Process.WaitForLine("cclink: ready", 20s);
}

std::optional<int> Link::Stop()
{
    kill(m_Process.Pid(), SIGTERM);
    return m_Process.WaitForExit(20s);
}

Fd TcpSocketIn(const std::string& ns)
{
    int fd = -1;
    std::thread(
        [&]
        {
            if (EnterNamespace(ns))
                fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        })
        .join();
    return Fd(fd);
}

bool EnterNamespace(const std::string& ns)
{
    const Fd nsFd(open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    return nsFd.Valid() && setns(nsFd.Get(), CLONE_NEWNET) == 0;
}
InNamespace::InNamespace(const std::string& ns)
    : m_Previous(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
{
    m_bEntered = m_Previous.Valid() && EnterNamespace(ns);
}

InNamespace::~InNamespace()
{
    if (m_bEntered)
        setns(m_Previous.Get(), CLONE_NEWNET);
}
} // namespace nettest
