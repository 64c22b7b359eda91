/*
 * Runs small shell scripts, whose output and way of ending are known beforehand, to check how
 * child processes are started, watched, stopped and reaped, and that a port reported as free can
 * be bound.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ProcessRunner.h"

namespace
{
using namespace std::chrono_literals;

TEST(ProcessRunner, CollectsOutputAndExitCodeInTheGivenDirectory)
{
    ProcessRunner runner("/bin/sh", {"-c", "pwd; echo oops >&2; exit 3"}, "/tmp");
    ASSERT_TRUE(runner.Started());
    EXPECT_EQ(runner.WaitForExit(10s), 3);
    EXPECT_EQ(runner.Output(), "/tmp\noops\n");
}

TEST(ProcessRunner, WaitsForALineThenEndsTheProcessByItsPid)
{
    struct Case
    {
        const char* script;
        // Signal expected to end the script. WaitForExit reports it negated, so SIGTERM gives -15.
        int endedBy;
    };
    // exec turns the shell itself into sleep, so the pid stays the same and no child is left over.
    // An ignored signal stays ignored across exec, and "ready" is printed after the trap is set,
    // so Stop cannot come too early.
    const Case cases[] = {
        {"echo ready; exec sleep 30", SIGTERM},
        {"trap '' TERM; echo ready; exec sleep 30", SIGKILL}, // SIGTERM is ignored
    };
    for (const auto& c : cases)
    {
        ProcessRunner runner("/bin/sh", {"-c", c.script});
        ASSERT_TRUE(runner.Started());
        ASSERT_TRUE(runner.WaitForLine("ready", 10s)) << runner.Output();
        EXPECT_FALSE(runner.WaitForLine("never", 50ms));
        EXPECT_EQ(CountThreads(runner.Pid()), 1);
        EXPECT_GE(CountOpenDescriptors(runner.Pid()), 3);
        runner.Stop();
        EXPECT_EQ(runner.WaitForExit(1s), -c.endedBy);
        EXPECT_EQ(CountThreads(runner.Pid()), -1); // reaped
    }
}

TEST(ProcessRunner, MissingProgramEndsWithCode127)
{
    ProcessRunner runner("/nonexistent/program", {});
    // A missing program still counts as started; the failure shows only in the exit code, 127 as
    // in a shell.
    ASSERT_TRUE(runner.Started());
    EXPECT_EQ(runner.WaitForExit(10s), 127);
}

TEST(ProcessRunner, FreeTcpPortCanBeBound)
{
    const int port = FindFreeTcpPort();
    ASSERT_GT(port, 0);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // Bound without SO_REUSEADDR, so a port still in use would fail here.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
}
} // namespace
