/*
 * Checks the thread handle: starting, waiting, exit codes, closing, names and ids, and the reuse
 * of OS threads by later starts. Most entries block on an event that the test sets, so whether a
 * thread is still running at a given check does not depend on timing. Results go back through
 * captured variables, which the test reads only after a successful wait. The later tests tell OS
 * threads apart by kernel id to see that a finished one is parked, renamed and given the next run
 * with no state left over.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <pthread.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/Event.h"
#include "platform/Thread.h"
#include "platform/WinsockErrors.h"

namespace
{
TEST(PlatformThread, WaitedManyTimesGivesTheSameExitCode)
{
    platform::Thread thread;
    ASSERT_EQ(thread.Start("worker", [] { return 42u; }), 0);
    EXPECT_TRUE(thread.Wait());
    EXPECT_TRUE(thread.HasEnded());
    // A wait does not use up the result: after the end, untimed, zero and timed waits all succeed
    // at once.
    EXPECT_TRUE(thread.Wait());
    EXPECT_TRUE(thread.Wait(0));
    EXPECT_TRUE(thread.Wait(100));
    EXPECT_EQ(thread.ExitCode(), 42u);
}

TEST(PlatformThread, TimedWaitGivesUpWhileItRunsThenSeesItEnd)
{
    platform::Event go;
    platform::Thread thread;
    ASSERT_EQ(thread.Start("sleeper",
                           [&go]
                           {
                               go.Wait();
                               return 7u;
                           }),
              0);
    // The thread cannot pass go yet, so both a poll and a timed wait must give up and leave the
    // handle fit for later waits.
    EXPECT_FALSE(thread.Wait(0));
    EXPECT_FALSE(thread.Wait(50));
    EXPECT_FALSE(thread.HasEnded());
    go.Set();
    EXPECT_TRUE(thread.Wait(10000));
    EXPECT_EQ(thread.ExitCode(), 7u);
    EXPECT_TRUE(thread.Wait());
}

TEST(PlatformThread, WaitersOnSeveralThreadsAllSeeTheEnd)
{
    platform::Event go;
    platform::Thread target;
    ASSERT_EQ(target.Start("target",
                           [&go]
                           {
                               go.Wait();
                               return 3u;
                           }),
              0);
    // Each waiter adds the exit code 3, so a total of 6 shows that both saw the end and read the
    // right code.
    std::atomic<int> seen{0};
    platform::Thread timedWaiter;
    platform::Thread plainWaiter;
    ASSERT_EQ(timedWaiter.Start("timed",
                                [&]
                                {
                                    // Short timed waits run out again and again while the other
                                    // waiter sits in an untimed one, so both kinds are pending on
                                    // one handle together.
                                    while (!target.Wait(5))
                                    {
                                    }
                                    seen += static_cast<int>(target.ExitCode());
                                    return 0u;
                                }),
              0);
    ASSERT_EQ(plainWaiter.Start("plain",
                                [&]
                                {
                                    target.Wait();
                                    seen += static_cast<int>(target.ExitCode());
                                    return 0u;
                                }),
              0);
    go.Set();
    ASSERT_TRUE(timedWaiter.Wait(10000));
    ASSERT_TRUE(plainWaiter.Wait(10000));
    EXPECT_EQ(seen.load(), 6);
}

TEST(PlatformThread, ClosingTheHandleOfARunningThreadLetsItFinish)
{
    // Shared with the detached threads, which may outlive this test's frame.
    struct Shared
    {
        platform::Event go;
        platform::Event bothDone;
        std::atomic<int> finished{0};
    };
    auto shared = std::make_shared<Shared>();
    auto entry = [shared]
    {
        shared->go.Wait();
        // The atomic increment gives 2 to just one of the two threads, so bothDone is set once,
        // after both have passed go.
        if (++shared->finished == 2)
            shared->bothDone.Set();
        return 0u;
    };
    {
        platform::Thread thread;
        ASSERT_EQ(thread.Start("closed", entry), 0);
        thread.Close();
        EXPECT_FALSE(thread.IsStarted());
        // After Close the handle no longer knows its thread, so a wait reports false although that
        // thread is still running.
        EXPECT_FALSE(thread.Wait(0));
        // The handle can start another thread after closing.
        ASSERT_EQ(thread.Start("second", [] { return 5u; }), 0);
        EXPECT_TRUE(thread.Wait(10000));
        EXPECT_EQ(thread.ExitCode(), 5u);
    }
    {
        platform::Thread dropped; // destroyed while its thread still runs
        ASSERT_EQ(dropped.Start("dropped", entry), 0);
    }
    // Both entries are blocked until here, which proves that closing and destroying the handles
    // happened while their threads ran.
    shared->go.Set();
    EXPECT_TRUE(shared->bothDone.Wait(10000));
}

TEST(PlatformThread, NotStartedHandleIsNeverWaitedFor)
{
    platform::Thread thread;
    EXPECT_FALSE(thread.IsStarted());
    EXPECT_FALSE(thread.Wait(0));
    // With no thread to end, an untimed wait must return false at once instead of hanging.
    EXPECT_FALSE(thread.Wait());
}

TEST(PlatformThread, StartingAStartedHandleIsRefused)
{
    platform::Event go;
    platform::Thread thread;
    ASSERT_EQ(thread.Start("once",
                           [&go]
                           {
                               go.Wait();
                               return 1u;
                           }),
              0);
    // The refused start must leave the first run untouched: the exit code read below is 1, not 2.
    EXPECT_NE(thread.Start("twice", [] { return 2u; }), 0);
    go.Set();
    EXPECT_TRUE(thread.Wait(10000));
    EXPECT_EQ(thread.ExitCode(), 1u);
}

TEST(PlatformThread, NameIsKeptUpToFifteenBytes)
{
    struct Case
    {
        const char* given;
        const char* kept;
    };
    // Linux keeps 15 bytes of a name plus the terminator. In the last case 14 letters are followed
    // by a two-byte character, so a cut at 15 would split it and the name stops at 14.
    const Case cases[] = {
        {"short", "short"},
        {"exactly15bytes!", "exactly15bytes!"},
        {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmno"},
        {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"}, // no half UTF-8 sequence
    };
    for (const auto& c : cases)
    {
        std::string seen;
        platform::Thread thread;
        ASSERT_EQ(thread.Start(c.given,
                               [&seen]
                               {
                                   char name[32] = {};
                                   pthread_getname_np(pthread_self(), name, sizeof name);
                                   seen = name;
                                   return 0u;
                               }),
                  0);
        ASSERT_TRUE(thread.Wait(10000));
        EXPECT_EQ(seen, c.kept);
    }
}

TEST(PlatformThread, CurrentThreadIdIsTheKernelIdOfEachThread)
{
    const std::uint32_t mine = platform::CurrentThreadId();
    // The id must be the kernel's own, since that is the number found under /proc.
    EXPECT_EQ(mine, static_cast<std::uint32_t>(gettid()));
    EXPECT_EQ(platform::CurrentThreadId(), mine);
    std::uint32_t other = 0;
    std::uint32_t otherKernel = 0;
    platform::Thread thread;
    ASSERT_EQ(thread.Start("id",
                           [&]
                           {
                               other = platform::CurrentThreadId();
                               otherKernel = static_cast<std::uint32_t>(gettid());
                               return 0u;
                           }),
              0);
    ASSERT_TRUE(thread.Wait(10000));
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
    EXPECT_EQ(other, otherKernel);
}
} // namespace

namespace
{
// What one run saw of the OS thread it ran on.
struct Seen
{
    std::uint32_t id = 0;
    // The start value -1 differs from the 0 expected of a fresh run, so an entry that never ran is
    // noticed.
    int lastError = -1;
    std::string name;
};

// Runs one thread to its end and returns what it saw. The last error is read before the new one is
// set, so it shows what the OS thread brought along, while leaveLastError is what it carries into
// its next run.
Seen RunAndLook(const char* name, int leaveLastError)
{
    Seen seen;
    platform::Thread thread;
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns one.
    EXPECT_EQ(thread.Start(name,
                           [&seen, leaveLastError]
                           {
                               seen.id = platform::CurrentThreadId();
                               seen.lastError = platform::WSAGetLastError();
                               char text[32] = {};
                               pthread_getname_np(pthread_self(), text, sizeof text);
                               seen.name = text;
                               platform::WSASetLastError(leaveLastError);
                               return 0u;
                           }),
              0);
    EXPECT_TRUE(thread.Wait(10000));
    return seen;
}

TEST(PlatformThread, AnEndedRunsOsThreadServesALaterStartAfresh)
{
    // Every run leaves a last error behind; each later run, on a new or a reused
    // OS thread, starts without one and under its own name.
    std::set<std::uint32_t> ids;
    bool bReused = false;
    for (int attempt = 0; attempt < 50 && !bReused; ++attempt)
    {
        const std::string name = "run" + std::to_string(attempt);
        const Seen seen = RunAndLook(name.c_str(), 10054);
        // insert reports false for an id already in the set, which means that an earlier OS thread
        // served this run too.
        bReused = !ids.insert(seen.id).second;
        EXPECT_EQ(seen.lastError, 0) << name;
        EXPECT_EQ(seen.name, name);
    }
    EXPECT_TRUE(bReused) << "no OS thread served a second start";
}

// Reads the name from outside the thread, so it also works on one that is idle. The result is
// empty if the thread is gone.
std::string ShownName(std::uint32_t id)
{
    std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST(PlatformThread, AWaitingOsThreadShowsAsParkedAndTakesTheNextRunsName)
{
    // The next run may carry the name the thread had before it was parked: it must
    // still show that name, not "parked".
    const Seen first = RunAndLook("same-name", 0);
    bool bParked = false;
    // Parking may come after the wait has returned, so the name is polled, for about ten seconds
    // at most.
    for (int i = 0; i < 1000 && !bParked; ++i)
    {
        bParked = ShownName(first.id) == platform::kParkedThreadName;
        if (!bParked)
            usleep(10000);
    }
    ASSERT_TRUE(bParked) << ShownName(first.id);
    bool bReused = false;
    // Another idle OS thread may take a start first, so several attempts are allowed, and the name
    // must be right in each.
    for (int attempt = 0; attempt < 50 && !bReused; ++attempt)
    {
        const Seen again = RunAndLook("same-name", 0);
        bReused = again.id == first.id;
        EXPECT_EQ(again.name, "same-name");
    }
    EXPECT_TRUE(bReused) << "the parked OS thread served no later start";
}

TEST(PlatformThread, EntryCapturesAreGoneWhenTheWaitReturns)
{
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> watch = token;
    platform::Thread thread;
    // The move leaves the entry as the only owner of the token, so it expires only when the entry
    // itself is destroyed. That must happen before Wait returns, so callers can rely on captured
    // resources being released by then.
    ASSERT_EQ(thread.Start("captures", [held = std::move(token)] { return 0u; }), 0);
    ASSERT_TRUE(thread.Wait(10000));
    EXPECT_TRUE(watch.expired());
}

TEST(PlatformThread, MoreRunsAtOnceThanThePoolKeepsAllFinish)
{
    constexpr int kRuns = 150;
    platform::Event go;
    std::atomic<int> finished{0};
    std::vector<std::unique_ptr<platform::Thread>> threads;
    for (int round = 0; round < 2; ++round)
    {
        threads.clear();
        for (int i = 0; i < kRuns; ++i)
        {
            // Holding the handles by pointer keeps each at a fixed address while the vector grows.
            threads.push_back(std::make_unique<platform::Thread>());
            ASSERT_EQ(threads.back()->Start("many",
                                            [&]
                                            {
                                                go.Wait();
                                                ++finished;
                                                return 9u;
                                            }),
                      0);
        }
        // No run can finish before this, so all 150 are in progress together. One Set has to
        // release every one of them.
        go.Set();
        for (auto& thread : threads)
        {
            ASSERT_TRUE(thread->Wait(10000));
            EXPECT_EQ(thread->ExitCode(), 9u);
        }
        // Reset comes after all waits, when no run still needs the event; without it the second
        // round would not be held back.
        go.Reset();
    }
    EXPECT_EQ(finished.load(), 2 * kRuns);
}
} // namespace
