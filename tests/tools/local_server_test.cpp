// Reading the kernel's socket tables for a listener on the control port: the column layout
// of /proc/net/tcp and /proc/net/tcp6, byte order and wildcard addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/ccctl/LocalServer.h"

using ccctl::IsListening;
using ccctl::TableHasListener;

namespace
{
// Taken from a real (little-endian) host: a wildcard listener on 10007, a loopback listener on 8080
// and a connection (state 01) on 9000.
const char* const kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n"
    "   0: 00000000:2717 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
    "0 21911 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
    "0 21912 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0100007F:2328 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        "
    "0 21913 1 0000000000000000 20 4 30 10 -1\n";

// A wildcard listener on 8081, one on ::ffff:127.0.0.1 port 8082 and one on ::1 port 8083.
const char* const kTcp6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:1F91 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 31001 1 0000000000000000 100 0 0 10 "
    "0\n"
    "   1: 0000000000000000FFFF00000100007F:1F92 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 31002 1 0000000000000000 100 0 0 10 "
    "0\n"
    "   2: 00000000000000000000000001000000:1F93 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 31003 1 0000000000000000 100 0 0 10 "
    "0\n";

TEST(LocalServer, TableHasListenerReadsAddressPortAndState)
{
    // inet_addr returns network byte order, the same form as sin_addr.s_addr, which the test below
    // passes on directly.
    const std::uint32_t loopback = inet_addr("127.0.0.1");
    const std::uint32_t other = inet_addr("10.1.2.3");
    // The address is in network byte order but the port is in host byte order; mixing the two up
    // would make the rows miss their listeners.
    struct Case
    {
        const char* what;
        bool ipv6;
        std::uint32_t address;
        std::uint16_t port;
        bool listening;
    };
    // Each refusal changes one thing against a row that would match: the address, the state, the
    // port or the address family. In the IPv6 table a mapped address appears as the words FFFF0000
    // 0100007F, again because each 32-bit word is printed in host order.
    const Case cases[] = {
        {"wildcard, any address", false, other, 10007, true},
        {"loopback listener, loopback address", false, loopback, 8080, true},
        {"loopback listener, another address", false, other, 8080, false},
        {"a connection on the port is no listener", false, loopback, 9000, false},
        {"nobody on the port", false, loopback, 10008, false},
        {"IPv6 wildcard takes IPv4 too", true, other, 8081, true},
        {"IPv4-mapped loopback", true, loopback, 8082, true},
        {"IPv4-mapped loopback, another address", true, other, 8082, false},
        {"IPv6 loopback takes no IPv4", true, loopback, 8083, false},
    };
    // The table and the ipv6 flag have to be chosen together, since the flag tells the function
    // how wide the address column is.
    for (const auto& c : cases)
        EXPECT_EQ(TableHasListener(c.ipv6 ? kTcp6 : kTcp, c.ipv6, c.address, c.port), c.listening)
            << c.what;
}

// Runs against the real socket tables of the machine, following one socket through bound,
// listening and closed.
TEST(LocalServer, AListenerOfThisProcessIsFoundAndGoneAfterClose)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Zero-initialised, so sin_port is 0 and bind lets the kernel pick a free port. A fixed port
    // could already be taken by another program.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The chosen port is known only after bind, so the address is read back here, and addr then
    // holds what the checks below ask for.
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    const std::uint16_t port = ntohs(addr.sin_port);
    EXPECT_FALSE(IsListening(addr.sin_addr.s_addr, port)) << "bound, not listening yet";
    // It is this call that moves the socket into the listening state; bind alone reserves the port
    // without accepting connections.
    ASSERT_EQ(listen(fd, 1), 0);
    EXPECT_TRUE(IsListening(addr.sin_addr.s_addr, port));
    // No connection was ever made, so closing the descriptor is enough to take the listener out of
    // the table.
    close(fd);
    EXPECT_FALSE(IsListening(addr.sin_addr.s_addr, port));
}
} // namespace
