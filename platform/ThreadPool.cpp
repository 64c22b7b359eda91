#include "platform/ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "platform/WinsockErrors.h"

namespace platform
{
namespace
{
// Enough for the bursts of one experiment; idle threads leave after a while, so a
// burst long past costs nothing.
constexpr std::size_t kMaxParked = 16;
constexpr auto kParkLimit = std::chrono::seconds(10);

struct Job
{
    std::string name;
    std::function<unsigned()> entry;
    std::shared_ptr<ThreadRun> run;
};

struct Worker
{
    std::condition_variable wake;
    Job job;
    bool bHasJob = false;
};

class Pool
{
public:
    static Pool& Instance()
    {
        // Never destroyed: parked threads wait on it while the process exits.
        static Pool* pool = new Pool;
        return *pool;
    }

    int Run(Job job)
    {
        {
            std::lock_guard lock(m_Mutex);
            if (!m_Parked.empty())
            {
                // Told under the lock: once the lock is gone the worker may run
                // the job, end and be deleted.
                Worker* worker = m_Parked.back();
                m_Parked.pop_back();
                worker->job = std::move(job);
                worker->bHasJob = true;
                worker->wake.notify_one();
                return 0;
            }
        }
        auto* worker = new Worker;
        worker->job = std::move(job);
        worker->bHasJob = true;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        const int rc = pthread_create(&thread, &attr, &Pool::Main, worker);
        pthread_attr_destroy(&attr);
        if (rc != 0)
            delete worker;
        return rc;
    }

    // Held across fork, so that the child's copy is consistent; the child has
    // none of the parent's threads, so it forgets the parked ones.
    void BeforeFork() { m_Mutex.lock(); }
    void AfterForkInParent() { m_Mutex.unlock(); }
    void AfterForkInChild()
    {
        m_Parked.clear();
        m_Mutex.unlock();
    }

private:
    Pool() = default;

    static void* Main(void* arg)
    {
        Worker* worker = static_cast<Worker*>(arg);
        Pool& pool = Instance();
        do
        {
            Execute(worker->job);
        } while (pool.Park(worker));
        delete worker;
        return nullptr;
    }

    static void Execute(Job& job)
    {
        pthread_setname_np(pthread_self(), job.name.c_str());
        WSASetLastError(0); // a new thread starts without a last error
        const unsigned code = job.entry();
        job.entry = nullptr; // the captures go before anyone hears of the end
        pthread_setname_np(pthread_self(), kParkedThreadName);
        std::shared_ptr<ThreadRun> run = std::move(job.run);
        {
            std::lock_guard lock(run->lock);
            run->uExitCode = code;
            run->bEnded.store(true, std::memory_order_release);
        }
        run->endedSignal.notify_all();
    }

    // Waits for the next job; false when the thread should end instead.
    bool Park(Worker* worker)
    {
        if (HoldsRobustMutex())
            return false;
        std::unique_lock lock(m_Mutex);
        if (m_Parked.size() >= kMaxParked)
            return false;
        worker->bHasJob = false;
        m_Parked.push_back(worker);
        if (worker->wake.wait_for(lock, kParkLimit, [worker] { return worker->bHasJob; }))
            return true;
        m_Parked.erase(std::find(m_Parked.begin(), m_Parked.end(), worker));
        return false;
    }

    static bool HoldsRobustMutex() noexcept
    {
        robust_list_head* head = nullptr;
        size_t length = 0;
        if (syscall(SYS_get_robust_list, 0, &head, &length) != 0 || head == nullptr)
            return false;
        return head->list.next != &head->list || head->list_op_pending != nullptr;
    }

    std::mutex m_Mutex;
    std::vector<Worker*> m_Parked;
};

[[maybe_unused]] const int g_nAtFork = pthread_atfork([] { Pool::Instance().BeforeFork(); },
                                                      [] { Pool::Instance().AfterForkInParent(); },
                                                      [] { Pool::Instance().AfterForkInChild(); });
} // namespace

int RunPooled(std::string name, std::function<unsigned()> entry, std::shared_ptr<ThreadRun> run)
{
    return Pool::Instance().Run(Job{std::move(name), std::move(entry), std::move(run)});
}
} // namespace platform
