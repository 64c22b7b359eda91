/*
 * Starts a child process with both output streams on one non-blocking pipe and collects what it
 * prints, next to helpers that find loopback ports and read process figures from /proc. The
 * constructor forks and keeps the PID and the read end; WaitForLine and WaitForExit drain the pipe
 * through ReadSome into m_Output, and Reap turns the wait status into m_ExitCode. Nothing reads in
 * the background, so output moves on only during those waiting calls. Once Reap has stored an exit
 * code, Stop sends no more signals to that PID.
 */
#include "ProcessRunner.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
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
                             const std::string& workDir)
{
    int fds[2];
    // Close-on-exec removes the child's own copies of both ends at execv; the dup2 copies on
    // stdout and stderr lack the flag and stay open.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    // Everything the child needs is built before fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<std::string> argStore;
    argStore.push_back(path);
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of argStore, so it must not change from here on.
    for (auto& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0)
    {
        const int devNull = open("/dev/null", O_RDONLY);
        // A failed setup shows as exit code 126 and a failed execv as 127, while Started() is true
        // in both cases because the fork succeeded.
        if (devNull < 0 || dup2(devNull, STDIN_FILENO) < 0 || dup2(fds[1], STDOUT_FILENO) < 0 ||
            dup2(fds[1], STDERR_FILENO) < 0 || chdir(workDir.c_str()) != 0)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent must drop its write end, or read would never report the end of output.
    close(fds[1]);
    if (pid < 0)
    {
        close(fds[0]);
        return;
    }
    m_Pid = pid;
    m_nOutFd = fds[0];
    fcntl(m_nOutFd, F_SETFL, fcntl(m_nOutFd, F_GETFL) | O_NONBLOCK);
}

ProcessRunner::~ProcessRunner()
{
    Stop();
    if (m_nOutFd >= 0)
        close(m_nOutFd);
}

bool ProcessRunner::ReadSome(Duration limit)
{
    if (m_nOutFd < 0)
        return false;
    pollfd pfd{m_nOutFd, POLLIN, 0};
    // A timeout or an interrupted poll counts as "still open"; the callers check their own
    // deadline.
    if (poll(&pfd, 1, static_cast<int>(limit.count())) <= 0)
        return true;
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = read(m_nOutFd, buffer, sizeof buffer);
        if (n > 0)
        {
            m_Output.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return true;
        close(m_nOutFd); // end of output
        m_nOutFd = -1;
        return false;
    }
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
                   ProcessRunner::Duration limit)
{
    ProcessRunner runner(path, args);
    RunResult result;
    // When the limit passes, code stays empty and the runner's destructor ends the process on
    // return.
    result.code = runner.WaitForExit(limit);
    result.output = runner.Output();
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
