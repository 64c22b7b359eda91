#pragma once
#include "platform/Sockets.h"

namespace platform
{
// A watcher's own handle on a stream socket that is about to be closed, so that it
// can go on reading the socket's state while the kernel delivers what the socket
// still holds. The socket's sending side is shut down first: the close that follows
// then only lets go of the other handle, and the FIN must not wait for this one.
// INVALID_SOCKET when it cannot be had.
SOCKET FollowClosingSocket(SOCKET s);
// Lets go of a handle from FollowClosingSocket.
void StopFollowing(SOCKET followed);
// Bytes the socket still holds for its peer, unsent or unacknowledged (SIOCOUTQ);
// -1 when it cannot tell.
int BytesHeldForPeer(SOCKET s);
} // namespace platform
