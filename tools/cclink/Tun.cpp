/*
 * Creates the TUN devices and configures them. OpenTunInNamespace has a short-lived thread enter
 * the namespace and create the device, and hands back its descriptor; ConfigureTun needs that
 * device to exist and runs the ip tool on it. The device lasts only while the descriptor is open,
 * so the caller must keep the UniqueFd as long as the link runs.
 */
#include "Tun.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace cclink
{
namespace
{
constexpr const char* kNetnsDir = "/var/run/netns/";
constexpr const char* kTunPath = "/dev/net/tun";
constexpr const char* kPrefix = "/30";

// Call it before anything else can change errno.
std::string Reason(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Runs ip with args and waits for it; its messages go to our standard error.
bool RunIp(const std::vector<std::string>& args, std::string& error)
{
    std::vector<std::string> store{"ip"};
    store.insert(store.end(), args.begin(), args.end());
    // argv points into the strings of store, so store must not change from here until the spawn.
    std::vector<char*> argv;
    for (auto& a : store)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The forwarding threads keep SIGINT and SIGTERM blocked for sigwait; ip must not inherit it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // Without this flag the mask set above is ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // Returns the error number instead of setting errno, hence strerror(rc) below and not Reason.
    const int rc = posix_spawnp(&pid, "ip", nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    std::string command;
    for (const auto& a : store)
        command += (command.empty() ? "" : " ") + a;
    if (rc != 0)
    {
        error = "cannot run '" + command + "': " + std::strerror(rc);
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        error = "'" + command + "' failed";
        return false;
    }
    return true;
}
} // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other)
    {
        // The old descriptor is closed first; the check above keeps a self-move from closing the
        // one it holds.
        if (m_Fd >= 0)
            close(m_Fd);
        m_Fd = other.Release();
    }
    return *this;
}

UniqueFd::~UniqueFd()
{
    if (m_Fd >= 0)
        close(m_Fd);
}

int UniqueFd::Release()
{
    const int fd = m_Fd;
    m_Fd = -1;
    return fd;
}

UniqueFd OpenTunInNamespace(const std::string& ns, std::string& error)
{
    // Written by the thread and read after join, so it needs no lock. It stays invalid on each
    // early return.
    UniqueFd tun;
    // A TUN device belongs to the namespace of the thread that opened /dev/net/tun. setns moves
    // only the calling thread, so a thread of its own goes there and ends there.
    std::thread opener(
        [&]
        {
            const UniqueFd nsFd(open((kNetnsDir + ns).c_str(), O_RDONLY | O_CLOEXEC));
            if (!nsFd.Valid())
            {
                error = Reason("namespace " + ns + " (" + kNetnsDir + ns + ")");
                return;
            }
            if (setns(nsFd.Get(), CLONE_NEWNET) != 0)
            {
                error = Reason("cannot enter namespace " + ns);
                return;
            }
            // Forwarder needs O_NONBLOCK on the descriptor it reads from.
            UniqueFd fd(open(kTunPath, O_RDWR | O_CLOEXEC | O_NONBLOCK));
            if (!fd.Valid())
            {
                error = Reason(kTunPath);
                return;
            }
            ifreq ifr{};
            ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
            // ifr is zeroed, so copying at most IFNAMSIZ - 1 characters leaves a terminating zero.
            std::strncpy(ifr.ifr_name, kTunName, IFNAMSIZ - 1);
            if (ioctl(fd.Get(), TUNSETIFF, &ifr) != 0)
            {
                error = Reason(std::string("cannot create ") + kTunName + " in " + ns);
                return;
            }
            tun = std::move(fd);
        });
    opener.join();
    return tun;
}

bool ConfigureTun(const std::string& ns, const std::string& addr, const std::string& peer,
                  std::uint32_t mtu, std::string& error)
{
    // The address goes on first; if that fails, && skips the step that brings the device up.
    return RunIp({"-n", ns, "addr", "add", addr, "peer", peer + kPrefix, "dev", kTunName}, error) &&
           RunIp({"-n", ns, "link", "set", "dev", kTunName, "mtu", std::to_string(mtu), "up"},
                 error);
}
} // namespace cclink
