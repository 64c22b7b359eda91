#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A connected loopback TCP pair that has moved kSent bytes from client to server, for
// tests that read what the kernel reports about a connection.
class ConnectedPair : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        client = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        server = accept(listener, nullptr, nullptr);
        close(listener);
        ASSERT_GE(server, 0);
        Move(kSent);
    }
    void TearDown() override
    {
        close(client);
        close(server);
    }
    // Sends n bytes (at most kSent) from client to server and receives them.
    void Move(int n)
    {
        const char bytes[kSent] = {};
        char received[kSent];
        ASSERT_EQ(send(client, bytes, n, 0), n);
        ASSERT_EQ(recv(server, received, n, MSG_WAITALL), n);
    }

    static constexpr int kSent = 1000;
    int client = -1;
    int server = -1;
};
