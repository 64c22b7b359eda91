/*
 * Checks a recursive mutex that also counts references, where each hold adds one reference to the
 * creator's own. That keeps a held record alive after its creator releases it, and the last unlock
 * then deletes it. Unlocking without holding returns -1 and leaves both counts alone.
 * OnOtherThread runs a body to its end before returning, which supplies both the foreign caller
 * and the thread that ends while still holding the lock.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "base/CVelMutexRecord.h"
#include "platform/Thread.h"

namespace
{
// Runs body on a thread of its own and waits for it.
template <class F> void OnOtherThread(F body)
{
    platform::Thread thread;
    ASSERT_EQ(thread.Start("other",
                           [&body]
                           {
                               body();
                               return 0u;
                           }),
              0);
    ASSERT_TRUE(thread.Wait(10000));
}

TEST(MutexRecord, CountsHoldsAndReferences)
{
    CVelMutexRecord* record = CVelMutexRecord::Create();
    EXPECT_EQ(record->LockCount(), 0);
    EXPECT_EQ(record->RefCount(), 1);
    record->Lock();
    record->Lock();
    record->Lock();
    EXPECT_EQ(record->LockCount(), 3);
    EXPECT_EQ(record->RefCount(), 4);
    for (int left = 2; left >= 0; --left)
    {
        EXPECT_EQ(record->Unlock(), 0);
        EXPECT_EQ(record->LockCount(), left);
        EXPECT_EQ(record->RefCount(), left + 1);
    }
    // With no hold left the call is refused, and it must not use up the creator's reference.
    EXPECT_EQ(record->Unlock(), -1);
    EXPECT_EQ(record->RefCount(), 1);
    record->Release();
}

TEST(MutexRecord, ForeignUnlockIsRefusedAndChangesNothing)
{
    CVelMutexRecord* record = CVelMutexRecord::Create();
    record->Lock();
    std::int32_t foreign = 0;
    OnOtherThread([&] { foreign = record->Unlock(); });
    EXPECT_EQ(foreign, -1);
    EXPECT_EQ(record->LockCount(), 1);
    EXPECT_EQ(record->RefCount(), 2);
    EXPECT_EQ(record->Unlock(), 0);
    record->Release();
}

TEST(MutexRecord, AbandonedByAnEndedThreadIsTakenWithItsLockCountReset)
{
    CVelMutexRecord* record = CVelMutexRecord::Create();
    OnOtherThread(
        [&]
        {
            record->Lock();
            record->Lock(); // the thread ends holding it twice
        });
    // The new owner starts afresh: the dead thread's two holds and their two references are gone,
    // leaving 1 and 2 instead of 3 and 4.
    ASSERT_TRUE(record->Lock());
    EXPECT_EQ(record->LockCount(), 1);
    EXPECT_EQ(record->RefCount(), 2);
    EXPECT_EQ(record->Unlock(), 0);
    EXPECT_EQ(record->RefCount(), 1);
    // Usable by others again.
    OnOtherThread(
        [&]
        {
            std::lock_guard hold(*record);
            EXPECT_EQ(record->LockCount(), 1);
        });
    record->Release();
}

TEST(MutexRecord, ReleasedWhileHeldIsDeletedByItsLastUnlock)
{
    // Leak or double delete shows under the address sanitizer.
    CVelMutexRecord* record = CVelMutexRecord::Create();
    record->Lock();
    record->Lock();
    // Takes the references from 3 to 2, one for each hold, so the record lives on until the second
    // unlock below and must not be touched after it.
    record->Release();
    EXPECT_EQ(record->RefCount(), 2);
    EXPECT_EQ(record->Unlock(), 0);
    EXPECT_EQ(record->Unlock(), 0); // deletes it
}

TEST(MutexRecord, ApplicationLockIsOneStaticRecordThatUnlockingKeeps)
{
    CVelMutexRecord& lock = CVelMutexRecord::ApplicationLock();
    EXPECT_EQ(&lock, &CVelMutexRecord::ApplicationLock());
    for (int i = 0; i < 3; ++i)
    {
        lock.Lock();
        lock.Lock();
        EXPECT_EQ(lock.Unlock(), 0);
        EXPECT_EQ(lock.Unlock(), 0);
        // Back at 1 after each balanced round, so the count does not drift towards zero and a
        // deletion.
        EXPECT_EQ(lock.RefCount(), 1);
    }
}
} // namespace
