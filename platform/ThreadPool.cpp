#include "platform/ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <pthread.h>
#include <vector>

#include "platform/Futex.h"
#include "platform/HeapArenas.h"
#include "platform/RobustMutex.h"
#include "platform/WinsockErrors.h"

namespace platform
{
namespace
{
// Enough for the bursts of one experiment; idle threads leave after a while, so a
// burst long past costs nothing.
constexpr std::size_t kMaxParked = 16;
constexpr auto kParkLimit = std::chrono::seconds(10);
// A thread is renamed "parked" only after this long without a job: under load it
// is handed the next connection sooner, and both renames would be wasted calls.
constexpr auto kRenameAfter = std::chrono::milliseconds(50);
// A burst of at least this many threads running at once gives its memory back as it winds
// down, each time half of those still running at the last return have ended: a server that
// never goes idle would otherwise never return it (see ReleaseFreeHeap). Small enough for
// rounds of a few dozen pairs: on a machine of many cores each of their arenas keeps the
// freed memory of its own peak, and the arenas fill one by one over many minutes.
constexpr std::size_t kBurstThreads = 16;

// The name this thread last gave itself, as the system keeps it (15 characters).
thread_local std::string t_sName;

void NameThisThread(const std::string& name)
{
    std::string shown = name.substr(0, 15);
    if (shown == t_sName)
        return;
    pthread_setname_np(pthread_self(), shown.c_str());
    t_sName = std::move(shown);
}

struct Job
{
    std::string name;
    std::function<unsigned()> entry;
    std::shared_ptr<ThreadRun> run;
};

struct Worker
{
    Job job;
    // 1 once a job is handed over; the parked thread sleeps on it.
    std::uint32_t uHasJob = 0;

    std::atomic_ref<std::uint32_t> HasJob() { return std::atomic_ref<std::uint32_t>(uHasJob); }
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
        Worker* parked = nullptr;
        {
            std::lock_guard lock(m_Mutex);
            m_nPeak = std::max(m_nPeak, ++m_nRunning);
            if (!m_Parked.empty())
            {
                parked = m_Parked.back();
                m_Parked.pop_back();
                parked->job = std::move(job);
                parked->HasJob().store(1, std::memory_order_release);
            }
        }
        if (parked != nullptr)
        {
            // Woken after the lock is gone, so that it does not wake only to wait for the
            // lock. It may have seen the job on its own already, run it and ended: a wake
            // by address touches no memory, and a stray one is re-checked by its sleeper.
            WakeByAddressSingle(&parked->uHasJob);
            return 0;
        }
        auto* worker = new Worker;
        worker->job = std::move(job);
        worker->uHasJob = 1;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        const int rc = pthread_create(&thread, &attr, &Pool::Main, worker);
        pthread_attr_destroy(&attr);
        if (rc != 0)
        {
            delete worker;
            JobEnded();
        }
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
            if (pool.JobEnded())
                ReleaseFreeHeap();
        } while (pool.Park(worker));
        delete worker;
        return nullptr;
    }

    static void Execute(Job& job)
    {
        NameThisThread(job.name);
        WSASetLastError(0); // a new thread starts without a last error
        const unsigned code = job.entry();
        job.entry = nullptr; // the captures go before anyone hears of the end
        std::shared_ptr<ThreadRun> run = std::move(job.run);
        {
            std::lock_guard lock(run->lock);
            run->uExitCode = code;
            run->bEnded.store(true, std::memory_order_release);
        }
        run->endedSignal.notify_all();
    }

    // Counts a job as ended; true when a burst has wound down far enough since the heap was
    // last given back that it is worth doing again (outside the lock).
    bool JobEnded()
    {
        std::lock_guard lock(m_Mutex);
        --m_nRunning;
        if (m_nPeak < kBurstThreads || m_nRunning > m_nPeak / 2)
            return false;
        m_nPeak = m_nRunning;
        return true;
    }

    // Waits for the next job; false when the thread should end instead.
    bool Park(Worker* worker)
    {
        if (ThreadHoldsRobustMutex())
            return false;
        {
            std::lock_guard lock(m_Mutex);
            if (m_Parked.size() >= kMaxParked)
                return false;
            worker->HasJob().store(0, std::memory_order_relaxed);
            m_Parked.push_back(worker);
        }
        const auto parkedAt = std::chrono::steady_clock::now();
        auto until = parkedAt + kRenameAfter;
        bool bRenamed = false;
        while (worker->HasJob().load(std::memory_order_acquire) == 0)
        {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() > 0)
                WaitOnAddressFor(&worker->uHasJob, 0, static_cast<std::uint32_t>(left.count()));
            else if (bRenamed)
                break;
            else
            {
                NameThisThread(kParkedThreadName);
                bRenamed = true;
                until = parkedAt + kParkLimit;
            }
        }
        bool bLastIdle = false;
        {
            std::lock_guard lock(m_Mutex);
            // A job may have come while the wait gave up.
            if (worker->HasJob().load(std::memory_order_acquire) != 0)
                return true;
            m_Parked.erase(std::find(m_Parked.begin(), m_Parked.end(), worker));
            bLastIdle = m_Parked.empty();
        }
        // The last idle thread leaving marks the end of a burst: what its connections
        // freed goes back to the system, outside the lock.
        if (bLastIdle)
            ReleaseFreeHeap();
        return false;
    }

    std::mutex m_Mutex;
    std::vector<Worker*> m_Parked;
    // Jobs running now, and the most at once since the heap was last given back.
    std::size_t m_nRunning = 0;
    std::size_t m_nPeak = 0;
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
