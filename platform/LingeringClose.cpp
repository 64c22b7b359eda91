/*
 * Hands sockets to one shared background thread that keeps them open until they are finished.
 * CloseLingering shuts the sending side and passes the descriptor to Add, which registers it with
 * epoll, records a deadline and starts the thread if none runs. Run then drains arriving data and
 * closes what is done. One mutex guards the table of deadlines, the epoll descriptor and the
 * running flag.
 */
#include "platform/LingeringClose.h"

#include <chrono>
#include <linux/sockios.h>
#include <mutex>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace platform
{
namespace
{
using Clock = std::chrono::steady_clock;

// A peer that neither reads nor closes does not hold a descriptor for ever.
constexpr auto kLimit = std::chrono::seconds(60);
// None of the watched epoll events reports an acknowledgement, so Run wakes at this interval to
// ask for it.
constexpr int kTickMs = 20;

class Reaper
{
public:
    static Reaper& Instance()
    {
        // Never destroyed: sockets may be closed while the process exits.
        static Reaper* reaper = new Reaper;
        return *reaper;
    }

    void Add(int fd)
    {
        std::lock_guard lock(m_Mutex);
        if (m_nEpoll < 0)
            m_nEpoll = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        // Without epoll nobody would watch the socket, so it is closed at once.
        if (m_nEpoll < 0 || epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, fd, &ev) != 0)
        {
            ::close(fd);
            return;
        }
        m_Deadlines[fd] = Clock::now() + kLimit;
        if (!m_bRunning)
        {
            m_bRunning = true;
            // The new thread first takes the mutex, so it waits until Add has let go of it.
            std::thread([this] { Run(); }).detach();
        }
    }

private:
    Reaper() = default;

    // True once the peer has ended (or the socket failed); reads away what arrived.
    static bool DrainEnded(int fd)
    {
        constexpr std::size_t kDiscardAll = std::size_t{1} << 30;
        // The rounds are bounded because Run holds the mutex here; epoll is level-triggered and
        // reports leftover data again.
        for (int round = 0; round < 16; ++round)
        {
            // For TCP on Linux, MSG_TRUNC discards the bytes without copying them, so no buffer is
            // needed.
            const ssize_t n = ::recv(fd, nullptr, kDiscardAll, MSG_TRUNC | MSG_DONTWAIT);
            if (n == 0)
                return true;
            if (n < 0)
                return errno != EAGAIN && errno != EINTR;
        }
        return false;
    }

    static bool AllAcknowledged(int fd)
    {
        int unacked = 0;
        return ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked == 0;
    }

    void CloseLocked(int fd)
    {
        epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, fd, nullptr);
        m_Deadlines.erase(fd);
        ::close(fd);
    }

    // Runs while sockets linger; the thread and its descriptor go with the last one,
    // so an idle process holds neither.
    void Run()
    {
        epoll_event events[64];
        for (;;)
        {
            int epollFd;
            {
                std::lock_guard lock(m_Mutex);
                epollFd = m_nEpoll;
            }
            // Waits without the mutex, so Add can register more sockets meanwhile.
            const int n = epoll_wait(epollFd, events, 64, kTickMs);
            std::lock_guard lock(m_Mutex);
            for (int i = 0; i < n; ++i)
            {
                const int fd = events[i].data.fd;
                if (m_Deadlines.count(fd) != 0 && DrainEnded(fd))
                    CloseLocked(fd);
            }
            const auto now = Clock::now();
            for (auto it = m_Deadlines.begin(); it != m_Deadlines.end();)
            {
                const int fd = it->first;
                const bool bDone = now >= it->second || AllAcknowledged(fd);
                // Steps on first, because CloseLocked erases this entry and so invalidates its
                // iterator, but no other.
                ++it;
                if (bDone)
                    CloseLocked(fd);
            }
            // The check and the reset share one hold of the mutex, so a later Add finds either a
            // running thread or none and starts its own.
            if (m_Deadlines.empty())
            {
                ::close(m_nEpoll);
                m_nEpoll = -1;
                m_bRunning = false;
                return;
            }
        }
    }

    std::mutex m_Mutex;
    int m_nEpoll = -1;
    std::unordered_map<int, Clock::time_point> m_Deadlines;
    bool m_bRunning = false;
};
} // namespace

void CloseLingering(int fd)
{
    ::shutdown(fd, SHUT_WR);
    Reaper::Instance().Add(fd);
}
} // namespace platform
