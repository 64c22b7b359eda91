#include "platform/Signals.h"

#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace
{
// Each case runs in a process of its own, which the signal then ends.
TEST(SignalsDeathTest, OneThreadTakesTheSignalsAndTheProcessEndsAsTheSignalWould)
{
    for (const int signal : {SIGTERM, SIGINT})
    {
        EXPECT_EXIT(
            {
                platform::BlockTerminationSignals();
                std::atomic<int> taken{0};
                // Started after the block, like every thread of the server.
                std::thread waiter([&] { taken = platform::WaitForTerminationSignal(); });
                kill(getpid(), signal);
                waiter.join();
                if (taken != signal)
                    _exit(1);
                platform::EndBySignal(taken);
            },
            ::testing::KilledBySignal(signal), "");
    }
}
} // namespace
