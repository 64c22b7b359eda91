/*
 * Holds a closing stream socket open through a duplicate descriptor, so its undelivered bytes can
 * still be counted until the duplicate is let go.
 */
#include "platform/FollowedSocket.h"

#include <cstddef>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform
{
SOCKET FollowClosingSocket(SOCKET s)
{
    const int followed = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
    if (followed < 0)
        return INVALID_SOCKET;
    ::shutdown(followed, SHUT_WR);
    return followed;
}

void StopFollowing(SOCKET followed)
{
    // Input left unread would make the close a reset.
    constexpr std::size_t kDiscardAll = std::size_t{1} << 30;
    constexpr int kRounds = 16;
    // Ends early at end of stream, an error or an empty queue; the round limit stops a peer that
    // keeps sending from holding the caller here.
    for (int round = 0; round < kRounds; ++round)
        if (::recv(followed, nullptr, kDiscardAll, MSG_TRUNC | MSG_DONTWAIT) <= 0)
            break;
    ::close(followed);
}

int BytesHeldForPeer(SOCKET s)
{
    int held = 0;
    return ::ioctl(s, SIOCOUTQ, &held) == 0 ? held : -1;
}
} // namespace platform
