#pragma once
#include "platform/SocketEvents.h"
#include "platform/Sockets.h"

#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

// Owned loopback sockets and events for the socket tests.
namespace loopback
{
// A socket closed with closesocket when it goes.
class Socket
{
public:
    Socket() = default;
    explicit Socket(platform::SOCKET s) : m_s(s) {}
    Socket(Socket&& other) noexcept : m_s(std::exchange(other.m_s, platform::INVALID_SOCKET)) {}
    Socket& operator=(Socket&& other) noexcept
    {
        Close();
        m_s = std::exchange(other.m_s, platform::INVALID_SOCKET);
        return *this;
    }
    ~Socket() { Close(); }

    platform::SOCKET Get() const { return m_s; }
    bool Valid() const { return m_s != platform::INVALID_SOCKET; }
    void Close()
    {
        if (m_s != platform::INVALID_SOCKET)
            platform::closesocket(std::exchange(m_s, platform::INVALID_SOCKET));
    }

private:
    platform::SOCKET m_s = platform::INVALID_SOCKET;
};

// An event closed with WSACloseEvent when it goes.
class Event
{
public:
    Event() : m_e(platform::WSACreateEvent()) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() { platform::WSACloseEvent(m_e); }

    platform::WSAEVENT Get() const { return m_e; }

private:
    platform::WSAEVENT m_e;
};

inline sockaddr_in Address(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

inline const sockaddr* AsSockaddr(const sockaddr_in& address)
{
    return reinterpret_cast<const sockaddr*>(&address);
}

inline std::uint16_t PortOf(platform::SOCKET s)
{
    sockaddr_in address{};
    int length = sizeof address;
    platform::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A listening socket on a port the system chose.
inline Socket Listen()
{
    Socket listener(platform::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    const sockaddr_in address = Address(0);
    platform::bind(listener.Get(), AsSockaddr(address), sizeof address);
    platform::listen(listener.Get(), 16);
    return listener;
}

// Starts a connection to port; the socket comes back connecting or connected.
inline Socket StartConnect(std::uint16_t port)
{
    Socket client(platform::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    const sockaddr_in address = Address(port);
    platform::connect(client.Get(), AsSockaddr(address), sizeof address);
    return client;
}

// Accepts one connection, trying for up to two seconds.
inline Socket AcceptOne(const Socket& listener)
{
    for (int round = 0; round < 2000; ++round)
    {
        const platform::SOCKET s = platform::accept(listener.Get(), nullptr, nullptr);
        if (s != platform::INVALID_SOCKET)
            return Socket(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Socket();
}

// A port on which nothing listens (bound once, then released).
inline std::uint16_t ClosedPort()
{
    Socket probe(platform::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    const sockaddr_in address = Address(0);
    platform::bind(probe.Get(), AsSockaddr(address), sizeof address);
    return PortOf(probe.Get());
}

// Both ends of one loopback connection; the client has finished connecting.
struct Pair
{
    Socket listener;
    Socket client;
    Socket server;
};

inline Pair Connected()
{
    Pair pair;
    pair.listener = Listen();
    pair.client = StartConnect(PortOf(pair.listener.Get()));
    pair.server = AcceptOne(pair.listener);
    return pair;
}

// Waits up to timeoutMs for event and hands out what it recorded on s (nothing on time-out).
inline platform::WSANETWORKEVENTS WaitAndTake(platform::SOCKET s, platform::WSAEVENT event,
                                              std::uint32_t timeoutMs = 2000)
{
    platform::WSANETWORKEVENTS recorded{};
    if (platform::WSAWaitForMultipleEvents(1, &event, false, timeoutMs, false) ==
        platform::WSA_WAIT_EVENT_0)
        platform::WSAEnumNetworkEvents(s, event, &recorded);
    return recorded;
}

// Waits up to timeoutMs until the events bits are all recorded on s; returns what was seen.
inline platform::WSANETWORKEVENTS WaitFor(platform::SOCKET s, platform::WSAEVENT event,
                                          std::int32_t bits, std::uint32_t timeoutMs = 2000)
{
    platform::WSANETWORKEVENTS seen{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while ((seen.lNetworkEvents & bits) != bits && std::chrono::steady_clock::now() < deadline)
    {
        const platform::WSANETWORKEVENTS got = WaitAndTake(s, event, 50);
        seen.lNetworkEvents |= got.lNetworkEvents;
        for (int i = 0; i < platform::FD_MAX_EVENTS; ++i)
            if ((got.lNetworkEvents & (1 << i)) != 0)
                seen.iErrorCode[i] = got.iErrorCode[i];
    }
    return seen;
}
} // namespace loopback
