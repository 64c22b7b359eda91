/*
 * Takes 100 records from a pool, checks that they are distinct and aligned, and follows the in-use
 * count as they go back.
 */
#include "errors/CVelErrorPool.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <vector>

namespace
{
TEST(CVelErrorPool, HandsOutDistinctAlignedRecordsAndReusesReturnedOnes)
{
    // constinit makes the build fail if the pool's constructor needs work at run time.
    static constinit CVelErrorPool pool{40};
    std::vector<void*> records;
    for (int i = 0; i < 100; ++i)
    {
        void* p = pool.Take();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
        std::memset(p, 0xAB, 40);
        records.push_back(p);
    }
    EXPECT_EQ(std::set<void*>(records.begin(), records.end()).size(), records.size());
    EXPECT_EQ(pool.InUse(), 100);

    void* pGiven = records.back();
    records.pop_back();
    pool.Give(pGiven);
    // The record returned last is the next one handed out.
    EXPECT_EQ(pool.Take(), pGiven);
    records.push_back(pGiven);

    for (void* p : records)
        pool.Give(p);
    EXPECT_EQ(pool.InUse(), 0);
}
} // namespace
