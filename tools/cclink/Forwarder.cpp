#include "Forwarder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace cclink
{
namespace
{
constexpr Nanos kNanosPerSecond = 1'000'000'000;
// How often a sleeping writer looks whether it should stop.
constexpr Nanos kStopCheck = 100'000'000;
// Timer slack of the forwarding threads: the default (50 us) would add to every wake-up.
constexpr unsigned long kTimerSlackNs = 1;
// Real-time priority of the forwarding threads: on a busy machine an ordinary thread waits
// milliseconds for a core, which would all show as delay. Their work per wake-up is short.
constexpr int kRealtimePriority = 10;

timespec ToTimespec(Nanos t)
{
    return {static_cast<time_t>(t / kNanosPerSecond), static_cast<long>(t % kNanosPerSecond)};
}

void TuneThread()
{
    prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
    const sched_param param{kRealtimePriority};
    static std::atomic<bool> warned{false};
    const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (rc != 0 && !warned.exchange(true))
        std::fprintf(stderr,
                     "cclink: no real-time priority (%s): delays will stray further on a "
                     "busy machine\n",
                     std::strerror(rc));
}
} // namespace

Nanos MonotonicNow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

Forwarder::Forwarder(int inFd, int outFd, int stopFd, const LinkParams& params, std::uint64_t seed,
                     std::size_t packetBuffer)
    : m_InFd(inFd), m_OutFd(outFd), m_StopFd(stopFd), m_PacketBuffer(packetBuffer),
      m_Model(params, seed)
{
}

Forwarder::~Forwarder()
{
    Stop();
}

void Forwarder::SampleQueue(SampleRing& ring, Nanos start, Nanos interval)
{
    m_Samples = &ring;
    m_SampleClock = SampleClock(start, interval);
}

void Forwarder::Start()
{
    m_Reader = std::thread([this] { ReadLoop(); });
    m_Writer = std::thread([this] { WriteLoop(); });
}

void Forwarder::Stop()
{
    {
        std::lock_guard lock(m_Mutex);
        m_Stop = true;
    }
    m_Queued.notify_all();
    if (m_Reader.joinable())
        m_Reader.join();
    if (m_Writer.joinable())
        m_Writer.join();
}

int Forwarder::Poll(pollfd (&fds)[2]) const
{
    if (m_Samples == nullptr)
        return poll(fds, 2, -1);
    const timespec wait = ToTimespec(std::max<Nanos>(m_SampleClock.NextDue() - MonotonicNow(), 0));
    return ppoll(fds, 2, &wait, nullptr);
}

void Forwarder::MaybeSample(Nanos now)
{
    // Between packets the model's queue only drains, so a look at any moment after the last
    // arrival is exact.
    if (m_Samples == nullptr || !m_SampleClock.Due(now))
        return;
    if (m_Samples->Push({now, m_Model.QueueAt(now)}))
        ++m_QueueStats.samples;
    else
        ++m_QueueStats.samplesLost;
}

void Forwarder::ReadLoop()
{
    TuneThread();
    ReadUntilStopped();
    if (m_Samples != nullptr)
    {
        m_QueueStats.max = m_Model.MaxQueue();
        m_Stats.queue = m_QueueStats;
    }
}

void Forwarder::ReadUntilStopped()
{
    std::vector<std::uint8_t> buffer(m_PacketBuffer);
    pollfd fds[] = {{m_InFd, POLLIN, 0}, {m_StopFd, POLLIN, 0}};
    for (;;)
    {
        if (Poll(fds) < 0 && errno != EINTR)
        {
            std::perror("cclink: poll");
            return;
        }
        if (fds[1].revents != 0)
            return;
        if (m_Samples != nullptr)
            MaybeSample(MonotonicNow());
        // Everything the device holds, each packet stamped as it is taken.
        for (;;)
        {
            const ssize_t n = read(m_InFd, buffer.data(), buffer.size());
            if (n < 0)
            {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN)
                {
                    std::perror("cclink: read");
                    return;
                }
                break;
            }
            const Nanos now = MonotonicNow();
            MaybeSample(now); // of the queue just before this packet
            ++m_Stats.packetsIn;
            const Decision d = m_Model.Offer(now, static_cast<std::size_t>(n));
            if (d.verdict == Verdict::DropLoss)
            {
                ++m_Stats.dropsLoss;
                continue;
            }
            if (d.verdict == Verdict::DropQueue)
            {
                ++m_Stats.dropsQueue;
                continue;
            }
            bool wasEmpty = false;
            {
                std::lock_guard lock(m_Mutex);
                wasEmpty = m_InFlight.empty();
                m_InFlight.push_back({d.delivery, std::move(buffer), static_cast<std::size_t>(n)});
                if (m_Spare.empty())
                {
                    buffer.assign(m_PacketBuffer, 0);
                }
                else
                {
                    buffer = std::move(m_Spare.back());
                    m_Spare.pop_back();
                }
            }
            if (wasEmpty)
                m_Queued.notify_one();
        }
    }
}

bool Forwarder::SleepUntil(Nanos due) const
{
    for (;;)
    {
        const Nanos now = MonotonicNow();
        if (now >= due)
            return true;
        if (m_Stop)
            return false;
        // No spin before the due time: on two cores it starved the other forwarding threads
        // (docs/LINK-EMULATOR.md).
        const timespec ts = ToTimespec(std::min(due, now + kStopCheck));
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
}

void Forwarder::WriteLoop()
{
    TuneThread();
    std::vector<std::uint8_t> done; // the buffer of the last packet written, to hand back
    for (;;)
    {
        Packet packet;
        {
            std::unique_lock lock(m_Mutex);
            if (!done.empty())
                m_Spare.push_back(std::move(done));
            m_Queued.wait(lock, [this] { return !m_InFlight.empty() || m_Stop; });
            if (m_Stop)
                return;
            // Only this thread takes packets off, so the head stays while it sleeps.
            const Nanos due = m_InFlight.front().delivery;
            lock.unlock();
            if (!SleepUntil(due))
                return;
            lock.lock();
            packet = std::move(m_InFlight.front());
            m_InFlight.pop_front();
        }
        const Nanos now = MonotonicNow();
        if (write(m_OutFd, packet.data.data(), packet.size) < 0)
            ++m_Stats.writeErrors;
        else
            m_Stats.AddDelivery(packet.delivery, now, packet.size);
        done = std::move(packet.data);
    }
}
} // namespace cclink
