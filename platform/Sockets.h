#pragma once
#include "platform/WinsockErrors.h"

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

// Socket calls with the socket library's conventions: a failed call returns SOCKET_ERROR
// (INVALID_SOCKET for calls that make sockets) and leaves its code in WSAGetLastError.
// Address families, levels, options and FIONREAD/FIONBIO are the system's own constants.
namespace platform
{
using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

inline constexpr int SD_RECEIVE = SHUT_RD;
inline constexpr int SD_SEND = SHUT_WR;
inline constexpr int SD_BOTH = SHUT_RDWR;

// What WSAStartup reports about the library.
struct WSADATA
{
    std::uint16_t wVersion;
    std::uint16_t wHighVersion;
};

// Prepares the process for a long-running server (SIGPIPE ignored, descriptor limit raised
// to the hard limit) and fills data with version 2.2; returns 0.
int WSAStartup(std::uint16_t versionRequested, WSADATA* data);

// The process's soft and hard limits of open descriptors; -1 for none or unreadable.
struct DescriptorLimits
{
    long nSoft = -1;
    long nHard = -1;
};
DescriptorLimits ReadDescriptorLimits();

// Counterpart of WSAStartup; has nothing to undo, returns 0.
int WSACleanup();

// Makes a non-blocking, close-on-exec socket.
SOCKET socket(int af, int type, int protocol);

// Binds a socket to a local address.
int bind(SOCKET s, const sockaddr* name, int nameLength);

// Starts listening for connections.
int listen(SOCKET s, int backlog);

// Takes one waiting connection as a non-blocking, close-on-exec socket; re-enables FD_ACCEPT.
SOCKET accept(SOCKET s, sockaddr* address, int* addressLength);

// Starts a connection. Returns 0 when it is made at once (FD_CONNECT recorded with 0), else
// SOCKET_ERROR with WSAEWOULDBLOCK while it goes on or when it failed at once (FD_CONNECT
// recorded with the failure code), or with another code for a call that was plainly wrong.
int connect(SOCKET s, const sockaddr* name, int nameLength);

// Sends without raising SIGPIPE; re-enables FD_WRITE when it takes fewer bytes than asked.
int send(SOCKET s, const void* buffer, int length, int flags);

// Receives without blocking (MSG_PEEK allowed); re-enables FD_READ.
int recv(SOCKET s, void* buffer, int length, int flags);

// Shuts one or both directions down (SD_RECEIVE, SD_SEND, SD_BOTH).
int shutdown(SOCKET s, int how);

// Closes a socket after discarding unread input, so the peer gets FIN and not RST.
int closesocket(SOCKET s);

// The local address of a socket.
int getsockname(SOCKET s, sockaddr* name, int* nameLength);

// The peer address of a connected socket.
int getpeername(SOCKET s, sockaddr* name, int* nameLength);

// Sets a socket option.
int setsockopt(SOCKET s, int level, int name, const void* value, int valueLength);

// Reads a socket option.
int getsockopt(SOCKET s, int level, int name, void* value, int* valueLength);

// FIONREAD (bytes waiting) or FIONBIO (non-blocking mode) on a socket.
int ioctlsocket(SOCKET s, unsigned long command, unsigned long* argument);
} // namespace platform
