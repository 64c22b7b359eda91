#pragma once
#include <csignal>
#include <cstdint>
#include <optional>
#include <poll.h>
#include <string>

namespace ccctl
{
// A blocking client of the control protocol: framed blocks of a 4-byte number and a 4-byte
// length (both big-endian) followed by the payload.
class BlockClient
{
public:
    BlockClient() = default;
    BlockClient(const BlockClient&) = delete;
    BlockClient& operator=(const BlockClient&) = delete;
    ~BlockClient();

    // Connects to host:port (IPv4 text or a name); on failure returns false and sets Error().
    bool Connect(const std::string& host, std::uint16_t port);
    bool Send(std::uint32_t number, const std::string& payload);
    struct Block
    {
        std::uint32_t number = 0;
        std::string payload;
    };
    // The next block, or nothing when the server closed the connection (or an error occurred).
    std::optional<Block> Receive();
    int Fd() const { return m_nFd; }
    const std::string& Error() const { return m_Error; }

private:
    int m_nFd = -1;
    std::string m_Error;
};

// Splits "HOST:PORT" (or "HOST" with a default port); false when the port is not 1..65535.
bool SplitHostPort(const std::string& text, std::uint16_t defaultPort, std::string& host,
                   std::uint16_t& port);

// Set by the signal handler (or by PollForStop): the waits below then give up.
extern volatile std::sig_atomic_t g_bStop;
// Blocks SIGINT and SIGTERM except inside PollForStop, which lets them in as it sleeps:
// a stop request can then neither fall between a check of g_bStop and the wait nor be
// held back by a runtime that delivers handlers late (thread sanitizer).
void HoldStopSignalsForWaits();
// poll, with the stop signals let in while it waits. A stop signal that arrives while
// descriptors are ready is taken too, so g_bStop is set whenever a stop was asked; it then
// returns -1 with errno EINTR. A negative timeout waits without limit.
int PollForStop(pollfd* fds, nfds_t count, int timeoutMs);
// Longest sleep of one wait: it wakes this often even if a stop signal went astray.
inline constexpr int kStopCheckMs = 200;
// The error text of a wait given up because of g_bStop.
inline constexpr const char* kInterrupted = "interrupted before an answer came";

enum class WaitResult
{
    Ready,    // readable or writable as asked, or an error or hang-up to read
    TimedOut, // the time limit passed first
    Stopped,  // a stop was asked (g_bStop)
    Failed,   // poll itself failed (errno says why)
};
// Waits until fd is ready for events, for at most timeoutMs (negative: no limit).
WaitResult WaitFor(int fd, short events, int timeoutMs = -1);

// Writes all bytes to a descriptor without ever blocking outside a wait that a stop ends;
// false on failure or a stop request.
bool WriteAllTo(int fd, const void* data, std::size_t len);
// Reads exactly len bytes; false on end of stream, failure or a stop request.
bool ReadAllFrom(int fd, void* data, std::size_t len);
// Opens a TCP connection (a blocking socket; a stop request ends the connect); -1 with a
// message in error on failure.
int ConnectTcp(const std::string& host, std::uint16_t port, std::string& error);
} // namespace ccctl
