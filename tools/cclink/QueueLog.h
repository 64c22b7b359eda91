#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LinkModel.h"

namespace cclink
{
// One look at a direction's queue, taken at a moment on CLOCK_MONOTONIC.
struct QueueSample
{
    Nanos at = 0;
    QueueLength queue;
};

// The moments samples are due: start, start + interval, ... A sample taken late is due again at
// the first of those moments after it, so a stall leaves a gap rather than a burst of samples.
class SampleClock
{
public:
    SampleClock(Nanos start, Nanos interval) : m_Next(start), m_Interval(interval) {}

    Nanos NextDue() const { return m_Next; }
    // Whether a sample is due at now; if so, moves on past now.
    bool Due(Nanos now);

private:
    Nanos m_Next;
    Nanos m_Interval;
};

// A fixed ring of samples from one producer thread to one consumer thread, without locks: the
// producer is a real-time forwarding thread and must never wait for the consumer.
class SampleRing
{
public:
    static constexpr std::size_t kCapacity = 4096; // 41 s of samples at 10 ms

    // False when the ring is full: the sample is lost.
    bool Push(const QueueSample& sample);
    // Appends every sample pushed so far to out, oldest first.
    void PopAll(std::vector<QueueSample>& out);

private:
    std::array<QueueSample, kCapacity> m_Slots{};
    std::atomic<std::uint64_t> m_Pushed{0}; // written by the producer only
    std::atomic<std::uint64_t> m_Popped{0}; // written by the consumer only
};

// The time base of the queue log: the monotonic start and the system clock at that moment.
struct LogClock
{
    Nanos start = 0;
    Nanos unixStart = 0; // CLOCK_REALTIME
};

// One JSON line of the queue log, with its newline.
std::string FormatQueueSample(const char* direction, const QueueSample& sample,
                              const LogClock& clock);

// A thread at ordinary priority that moves samples from the rings into the log file now and then,
// so that the forwarding threads never touch the file.
class QueueLogWriter
{
public:
    struct Source
    {
        const char* direction;
        SampleRing* ring;
    };

    // Takes file, and closes it in Stop.
    QueueLogWriter(std::FILE* file, std::vector<Source> sources, const LogClock& clock);
    QueueLogWriter(const QueueLogWriter&) = delete;
    QueueLogWriter& operator=(const QueueLogWriter&) = delete;
    ~QueueLogWriter();

    void Start();
    // Writes what the rings still hold, once their producers have ended, and closes the file.
    void Stop();
    // Whether a write failed; complete once Stop returned.
    bool Failed() const { return m_Failed; }

private:
    void Run();
    void Drain();

    std::FILE* m_File;
    std::vector<Source> m_Sources;
    LogClock m_Clock;
    std::vector<QueueSample> m_Taken;
    bool m_Failed = false;

    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    bool m_Stop = false;
    std::thread m_Thread;
};
} // namespace cclink
