/*
 * Carries queue samples from the forwarding threads to a file of JSON lines. SampleClock decides
 * when a sample is due, a SampleRing per direction hands samples across threads, and
 * QueueLogWriter's thread empties the rings, formats the samples and writes them. Stop must come
 * after the producers have ended, or samples pushed later are not written.
 */
#include "QueueLog.h"

#include <algorithm>
#include <chrono>

namespace cclink
{
namespace
{
constexpr Nanos kNanosPerSecond = 1'000'000'000;
constexpr Nanos kNanosPerMicro = 1000;
constexpr double kNanosPerMicroF = 1000.0;
// How often the writer empties the rings: far within their capacity, and few writes.
constexpr auto kDrainPeriod = std::chrono::milliseconds(100);

// Seconds with 6 decimals from nanoseconds, exact where a double would not be.
std::string Seconds(Nanos t)
{
    // The sign is kept apart because the whole part of -0.5 s is 0 and would lose it. Digits past
    // the sixth are cut, not rounded: 1234567890 ns gives "1.234567".
    const char* sign = t < 0 ? "-" : "";
    const Nanos a = t < 0 ? -t : t;
    char text[48];
    std::snprintf(text, sizeof text, "%s%lld.%06lld", sign,
                  static_cast<long long>(a / kNanosPerSecond),
                  static_cast<long long>(a % kNanosPerSecond / kNanosPerMicro));
    return text;
}
} // namespace

bool SampleClock::Due(Nanos now)
{
    if (now < m_Next)
        return false;
    // Stays on the grid: with next 100, interval 10 and now 125 it adds (25 / 10 + 1) * 10 = 30,
    // giving 130. The interval must not be zero.
    m_Next += ((now - m_Next) / m_Interval + 1) * m_Interval;
    return true;
}

bool SampleRing::Push(const QueueSample& sample)
{
    const std::uint64_t pushed = m_Pushed.load(std::memory_order_relaxed);
    // The counters only grow and are reduced to a slot by the modulo, so a difference of kCapacity
    // means full and 0 means empty.
    if (pushed - m_Popped.load(std::memory_order_acquire) == kCapacity)
        return false;
    m_Slots[pushed % kCapacity] = sample;
    // The release store comes after the slot is written, so a consumer that sees the new count
    // also sees the sample.
    m_Pushed.store(pushed + 1, std::memory_order_release);
    return true;
}

void SampleRing::PopAll(std::vector<QueueSample>& out)
{
    const std::uint64_t popped = m_Popped.load(std::memory_order_relaxed);
    const std::uint64_t pushed = m_Pushed.load(std::memory_order_acquire);
    for (std::uint64_t i = popped; i < pushed; ++i)
        out.push_back(m_Slots[i % kCapacity]);
    // Only now may the producer reuse these slots; storing earlier would let it overwrite samples
    // still being copied.
    m_Popped.store(pushed, std::memory_order_release);
}

std::string FormatQueueSample(const char* direction, const QueueSample& sample,
                              const LogClock& clock)
{
    const Nanos since = sample.at - clock.start;
    char text[256];
    std::snprintf(text, sizeof text,
                  "{\"t_s\":%s,\"time\":%s,\"dir\":\"%s\",\"packets\":%zu,\"bytes\":%llu,"
                  "\"wait_us\":%.1f}\n",
                  Seconds(since).c_str(), Seconds(clock.unixStart + since).c_str(), direction,
                  sample.queue.packets, static_cast<unsigned long long>(sample.queue.bytes),
                  static_cast<double>(sample.queue.wait) / kNanosPerMicroF);
    return text;
}

QueueLogWriter::QueueLogWriter(std::FILE* file, std::vector<Source> sources, const LogClock& clock)
    : m_File(file), m_Sources(std::move(sources)), m_Clock(clock)
{
}

QueueLogWriter::~QueueLogWriter()
{
    Stop();
}

void QueueLogWriter::Start()
{
    m_Thread = std::thread([this] { Run(); });
}

void QueueLogWriter::Stop()
{
    {
        // Set under the mutex, so the writer cannot miss the wake-up between testing m_Stop and
        // going to sleep.
        std::lock_guard lock(m_Mutex);
        m_Stop = true;
    }
    m_Wake.notify_all();
    if (m_Thread.joinable())
        m_Thread.join();
    // The thread has been joined, so this last Drain is the sole consumer. A null file makes a
    // second Stop, as from the destructor, do nothing here.
    if (m_File != nullptr)
    {
        Drain();
        m_Failed |= std::fclose(m_File) != 0;
        m_File = nullptr;
    }
}

void QueueLogWriter::Run()
{
    std::unique_lock lock(m_Mutex);
    while (!m_Wake.wait_for(lock, kDrainPeriod, [this] { return m_Stop; }))
    {
        // Released during file work so that Stop need not wait for the disk to set its flag.
        lock.unlock();
        Drain();
        lock.lock();
    }
}

void QueueLogWriter::Drain()
{
    // Both directions' samples in the order they were taken.
    std::vector<std::pair<Nanos, std::string>> lines;
    for (const Source& source : m_Sources)
    {
        m_Taken.clear();
        source.ring->PopAll(m_Taken);
        for (const QueueSample& s : m_Taken)
            lines.emplace_back(s.at, FormatQueueSample(source.direction, s, m_Clock));
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& line : lines)
        m_Failed |= std::fputs(line.second.c_str(), m_File) < 0;
    m_Failed |= std::fflush(m_File) != 0;
}
} // namespace cclink
