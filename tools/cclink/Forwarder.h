#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "LinkModel.h"
#include "QueueLog.h"
#include "Stats.h"

namespace cclink
{
// CLOCK_MONOTONIC now.
Nanos MonotonicNow();

// One direction of the link: a reader thread takes packets from the sending TUN device, stamps
// them and runs them through the LinkModel; a writer thread sleeps until each one is due and
// writes it to the receiving device.
class Forwarder
{
public:
    // inFd must be non-blocking; the reader ends once stopFd becomes readable.
    Forwarder(int inFd, int outFd, int stopFd, const LinkParams& params, std::uint64_t seed,
              std::size_t packetBuffer);
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;
    ~Forwarder();

    // Before Start: the reader also samples the model's queue into ring at start + k * interval.
    void SampleQueue(SampleRing& ring, Nanos start, Nanos interval);
    void Start();
    // Ends both threads (the reader through stopFd, which the caller makes readable) and waits.
    void Stop();
    // Complete once Stop returned.
    const DirectionStats& Stats() const { return m_Stats; }

private:
    struct Packet
    {
        Nanos delivery = 0;
        std::vector<std::uint8_t> data;
        std::size_t size = 0;
    };

    void ReadLoop();
    void ReadUntilStopped();
    void WriteLoop();
    // Sleeps until due; false when stopped first.
    bool SleepUntil(Nanos due) const;
    // Waits for a packet or a stop; with sampling on, no later than the next sample's time.
    int Poll(pollfd (&fds)[2]) const;
    void MaybeSample(Nanos now);

    const int m_InFd;
    const int m_OutFd;
    const int m_StopFd;
    const std::size_t m_PacketBuffer;
    LinkModel m_Model; // the reader's

    // The reader's, when sampling.
    SampleRing* m_Samples = nullptr;
    SampleClock m_SampleClock{0, 1};
    QueueStats m_QueueStats;

    std::mutex m_Mutex;
    std::condition_variable m_Queued;
    std::deque<Packet> m_InFlight;                  // due times never go back: a FIFO
    std::vector<std::vector<std::uint8_t>> m_Spare; // buffers the writer is done with
    std::atomic<bool> m_Stop{false};

    // Reader and writer fill different fields.
    DirectionStats m_Stats;
    std::thread m_Reader;
    std::thread m_Writer;
};
} // namespace cclink
