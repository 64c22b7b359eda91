#include "ProcessRunner.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/ThreadPool.h"

namespace
{
using Clock = std::chrono::steady_clock;

// Clamped to 0 because poll takes a negative timeout as no limit at all.
int MillisLeft(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Entries of dir that count; -1 when dir is gone.
template <class Counts> int CountEntries(const std::string& dir, Counts counts)
{
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec)
        return -1;
    int n = 0;
    // An increment that fails leaves the end iterator, so a directory that vanishes midway ends
    // the loop with the count so far.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec))
        n += counts(it->path()) ? 1 : 0;
    return n;
}
} // namespace

ProcessRunner::ProcessRunner(const std::string& path, const std::vector<std::string>& args,
                             const std::string& workDir, Errors errors)
{
    int fds[2];
    int errFds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    if (errors == Errors::Apart && pipe2(errFds, O_CLOEXEC) != 0)
    {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    const int errWrite = errors == Errors::Apart ? errFds[1] : fds[1];
    // Everything the child needs is built before fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<std::string> argStore;
    argStore.push_back(path);
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0)
    {
        const int devNull = open("/dev/null", O_RDONLY);
        if (devNull < 0 || dup2(devNull, STDIN_FILENO) < 0 || dup2(fds[1], STDOUT_FILENO) < 0 ||
            dup2(errWrite, STDERR_FILENO) < 0 || chdir(workDir.c_str()) != 0)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    if (errFds[1] >= 0)
        close(errFds[1]);
    if (pid < 0)
    {
        close(fds[0]);
        if (errFds[0] >= 0)
            close(errFds[0]);
        return;
    }
    m_Pid = pid;
    m_nOutFd = fds[0];
    m_nErrFd = errFds[0];
    for (const int fd : {m_nOutFd, m_nErrFd})
        if (fd >= 0)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

ProcessRunner::~ProcessRunner()
{
    Stop();
    for (const int fd : {m_nOutFd, m_nErrFd})
        if (fd >= 0)
            close(fd);
}

bool ProcessRunner::ReadSome(Duration limit)
{
    pollfd pfds[2] = {{m_nOutFd, POLLIN, 0}, {m_nErrFd, POLLIN, 0}};
    if (m_nOutFd < 0 && m_nErrFd < 0)
        return false;
    // A negative descriptor is left out by poll.
    if (poll(pfds, 2, static_cast<int>(limit.count())) <= 0)
        return true;
    int* const fds[2] = {&m_nOutFd, &m_nErrFd};
    std::string* const texts[2] = {&m_Output, &m_Error};
    for (int i = 0; i < 2; ++i)
    {
        if (*fds[i] < 0 || pfds[i].revents == 0)
            continue;
        char buffer[4096];
        for (;;)
        {
            const ssize_t n = read(*fds[i], buffer, sizeof buffer);
            if (n > 0)
            {
                texts[i]->append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                break;
            close(*fds[i]); // end of this stream
            *fds[i] = -1;
            break;
        }
    }
    return m_nOutFd >= 0 || m_nErrFd >= 0;
}

bool ProcessRunner::WaitForLine(std::string_view text, Duration limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;)
    {
        // Each round scans all output again, so a line read by an earlier call matches at once. A
        // last line without its newline is not tested yet.
        std::size_t from = 0;
        for (std::size_t end; (end = m_Output.find('\n', from)) != std::string::npos;
             from = end + 1)
        {
            if (std::string_view(m_Output).substr(from, end - from).find(text) !=
                std::string_view::npos)
                return true;
        }
        if (Clock::now() >= deadline || !ReadSome(Duration(MillisLeft(deadline))))
            return false;
    }
}

bool ProcessRunner::Reap(bool bBlock)
{
    if (m_ExitCode || m_Pid <= 0)
        return true;
    int status = 0;
    pid_t r;
    do
        r = waitpid(m_Pid, &status, bBlock ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    // With WNOHANG, 0 means the process still runs.
    if (r != m_Pid)
        return false;
    // An exit with 3 gives 3, an end by SIGKILL gives -9.
    m_ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return true;
}

std::optional<int> ProcessRunner::WaitForExit(Duration limit)
{
    // Draining comes first, since a child blocked on a full pipe would never exit. Both loops
    // share one deadline, and a process that outlives it is left running.
    const auto deadline = Clock::now() + limit;
    // The output closes when the process (and any child holding the pipe) ends.
    while (ReadSome(Duration(MillisLeft(deadline))) && Clock::now() < deadline)
    {
    }
    while (!Reap(false) && Clock::now() < deadline)
        usleep(5000);
    return m_ExitCode;
}

void ProcessRunner::Stop()
{
    if (m_Pid <= 0 || Reap(false))
        return;
    kill(m_Pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (!Reap(false) && Clock::now() < deadline)
        usleep(5000);
    if (!m_ExitCode)
    {
        // SIGKILL cannot be caught or ignored, so the blocking Reap can follow.
        kill(m_Pid, SIGKILL);
        Reap(true);
    }
}

RunResult RunToEnd(const std::string& path, const std::vector<std::string>& args,
                   ProcessRunner::Duration limit, ProcessRunner::Errors errors)
{
    ProcessRunner runner(path, args, ".", errors);
    RunResult result;
    result.code = runner.WaitForExit(limit);
    result.output = runner.Output();
    result.errors = runner.ErrorOutput();
    return result;
}

int BindFreeLoopbackPort(int fd)
{
    // The port is left at 0, which lets the kernel choose; getsockname then reads the choice back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return -1;
    return ntohs(addr.sin_port);
}

int FindFreeTcpPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int port = BindFreeLoopbackPort(fd);
    if (fd >= 0)
        close(fd);
    return port;
}

int CountOpenDescriptors(pid_t pid)
{
    return CountEntries("/proc/" + std::to_string(pid) + "/fd",
                        [](const std::filesystem::path&) { return true; });
}

int CountThreads(pid_t pid)
{
    return CountEntries("/proc/" + std::to_string(pid) + "/task",
                        [](const std::filesystem::path& task)
                        {
                            std::ifstream comm(task / "comm");
                            std::string name;
                            std::getline(comm, name);
                            return name != platform::kParkedThreadName;
                        });
}

int CountAllThreads(pid_t pid)
{
    return CountEntries("/proc/" + std::to_string(pid) + "/task",
                        [](const std::filesystem::path&) { return true; });
}

long VmRssKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
    {
        // Searching backwards from position 0 tests only the start of the line. From "VmRSS: 5120
        // kB", atol skips the blanks and stops at the unit, giving 5120.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

namespace
{
// The listening ports in the TCP tables under proc whose socket inode passes the filter.
template <class Filter> std::vector<int> ListeningPortsIn(const std::string& proc, Filter filter)
{
    constexpr const char* kListenState = "0A";
    std::vector<int> ports;
    for (const char* table : {"/net/tcp", "/net/tcp6"})
    {
        std::ifstream file(proc + table);
        std::string line;
        std::getline(file, line); // the column heads
        while (std::getline(file, line))
        {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const auto colon = local.rfind(':');
            if (state == kListenState && colon != std::string::npos && filter(inode))
                ports.push_back(std::stoi(local.substr(colon + 1), nullptr, 16));
        }
    }
    std::sort(ports.begin(), ports.end());
    return ports;
}
} // namespace

std::vector<int> ListeningPorts(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    // The process's sockets by inode: the tables list every socket of the namespace.
    std::vector<std::string> inodes;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
    {
        const std::string target = std::filesystem::read_symlink(it->path(), ec).string();
        if (!ec && target.rfind("socket:[", 0) == 0)
            inodes.push_back(target.substr(8, target.size() - 9));
    }
    return ListeningPortsIn(
        proc, [&](const std::string& inode)
        { return std::find(inodes.begin(), inodes.end(), inode) != inodes.end(); });
}

bool SomeoneListensOn(int port)
{
    const std::vector<int> ports =
        ListeningPortsIn("/proc/self", [](const std::string&) { return true; });
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}
