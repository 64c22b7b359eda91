/*
 * Four threads copy, cut and drop handles to the same two strings while each keeps its own list,
 * and after the join the record count and pool statistics must be back at their starting values.
 */
#include "base/CVelString.h"
#include "base/StringConstants.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// Handles sharing records are copied, hashed, cut and released on many
// threads at once; run under ThreadSanitizer to check the counts and the pool.
TEST(CVelStringThreadTest, SharedRecordsSurviveConcurrentCopiesAndReleases)
{
    const CVelString shared("a record shared by every thread in this test");
    const CVelString small("tiny");
    // Taken after both strings exist, so whatever they hold in the pool is part of the baseline.
    const auto before = CVelStringRec::GetPoolStats();
    constexpr int Threads = 4;
    constexpr int Rounds = 5000;
    std::atomic<int> nBad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                std::vector<CVelString> held;
                for (int i = 0; i < Rounds; ++i)
                {
                    CVelString copy = shared;
                    CVelString part = copy.Mid(2, 6);
                    CVelString constant = g_sStdout;
                    if (part.View() != "record" || copy.Hash() != shared.Hash() ||
                        !(copy == shared))
                        ++nBad;
                    // Numbers are distinct across threads: thread 2 at round 7 builds 10007.
                    CVelString own = CVelString::FromInt(t * Rounds + i);
                    own.Append(small);
                    held.push_back(i % 3 == 0 ? part : own);
                    // The 51st handle drops the 25 oldest and leaves 26, so releases keep running
                    // alongside copies.
                    if (held.size() > 50)
                        held.erase(held.begin(), held.begin() + 25);
                }
            });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(nBad.load(), 0);
    // The count is 0, not 1, when a single handle is left.
    EXPECT_EQ(shared.Rec()->Count(), 0);
    EXPECT_EQ(CVelStringRec::GetPoolStats().nInUse, before.nInUse);
}
