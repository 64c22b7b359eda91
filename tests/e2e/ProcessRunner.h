#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Runs a program for an end-to-end test: its standard output and error come
// back through one pipe (or two, when asked), and the process is always ended by
// its PID (SIGTERM, then SIGKILL) when the runner goes away.
class ProcessRunner
{
public:
    using Duration = std::chrono::milliseconds;
    // Whether standard error comes with standard output or is kept apart.
    enum class Errors
    {
        Merged,
        Apart
    };

    // Starts path with args (not counting the program name) in workDir.
    ProcessRunner(const std::string& path, const std::vector<std::string>& args,
                  const std::string& workDir = ".", Errors errors = Errors::Merged);
    ProcessRunner(const ProcessRunner&) = delete;
    ProcessRunner& operator=(const ProcessRunner&) = delete;
    ~ProcessRunner();

    bool Started() const { return m_Pid > 0; }
    pid_t Pid() const { return m_Pid; }

    // Everything read so far (standard output alone with Errors::Apart).
    const std::string& Output() const { return m_Output; }
    // Standard error read so far, with Errors::Apart.
    const std::string& ErrorOutput() const { return m_Error; }
    // Reads what arrives until a complete line of Output containing text is there, or
    // the limit passes; true when found.
    bool WaitForLine(std::string_view text, Duration limit);
    // Waits for the process to end, collecting its output; the exit code, or
    // minus the signal that ended it; nothing when the limit passed first.
    std::optional<int> WaitForExit(Duration limit);
    // Ends the process (SIGTERM, SIGKILL after a grace period) and reaps it.
    void Stop();

private:
    // Reads what is there, waiting up to limit for something; false at the end of every
    // stream.
    bool ReadSome(Duration limit);
    bool Reap(bool bBlock);

    pid_t m_Pid = -1;
    int m_nOutFd = -1;
    int m_nErrFd = -1;
    std::string m_Output;
    std::string m_Error;
    std::optional<int> m_ExitCode;
};

// What a program printed (standard output and error together, or apart when asked) and
// its exit code: nothing when it did not end within the limit (it is then ended).
struct RunResult
{
    std::optional<int> code;
    std::string output;
    // Standard error, with Errors::Apart.
    std::string errors;
};
RunResult RunToEnd(const std::string& path, const std::vector<std::string>& args,
                   ProcessRunner::Duration limit,
                   ProcessRunner::Errors errors = ProcessRunner::Errors::Merged);

// Binds fd to a port on loopback that nobody uses and returns it, or -1.
int BindFreeLoopbackPort(int fd);
// A TCP port on the loopback interface that nobody listened on a moment ago.
int FindFreeTcpPort();
// Open descriptors, and threads other than those parked in the thread pool
// (they wait for work, not on anything of ours); -1 when the process is gone.
int CountOpenDescriptors(pid_t pid);
int CountThreads(pid_t pid);
// Threads, the parked ones too.
int CountAllThreads(pid_t pid);
// Resident memory of the process in kB; -1 when it is gone.
long VmRssKb(pid_t pid);
// The TCP ports the process listens on (in its own network namespace), in ascending order.
std::vector<int> ListeningPorts(pid_t pid);
// Whether any process in this network namespace listens on the TCP port.
bool SomeoneListensOn(int port);
