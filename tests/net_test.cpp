// SPDX-License-Identifier: Apache-2.0
// The socket helper: the client sockets it makes never wait on Nagle's
// algorithm, whether made through connect_tcp (HTTPS client) or by hand
// from a resolved address (prober); an empty host name resolves to nothing.
#include <gtest/gtest.h>

#include <string>

#include "http/net.h"

namespace {

int no_delay(int fd) {
    int on = -1;
    socklen_t len = sizeof on;
    EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char *>(&on), &len), 0);
    return on;
}

TEST(Net, ClientSocketsSendWithoutDelay) {
    net::Socket server(platform::open_socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(server.get(), 4), 0);
    socklen_t len = sizeof sa;
    getsockname(server.get(), reinterpret_cast<sockaddr *>(&sa), &len);
    const std::string port = std::to_string(ntohs(sa.sin_port));

    std::string error;
    net::Socket a = net::connect_tcp("127.0.0.1", port.c_str(), 2000, 2000, &error);
    ASSERT_TRUE(a.valid()) << error;
    EXPECT_NE(no_delay(a.get()), 0);

    net::AddrList list;
    ASSERT_EQ(net::resolve("127.0.0.1", port.c_str(), AF_INET, &list), 0);
    net::Socket b = net::stream_socket(list.get());
    ASSERT_TRUE(b.valid());
    EXPECT_NE(no_delay(b.get()), 0);
    EXPECT_EQ(net::connect_within(b.get(), list->ai_addr, list->ai_addrlen, 2000), 0);
    EXPECT_NE(no_delay(b.get()), 0);
}

// Windows' resolver would answer "" with the machine's own addresses, so
// "http:///x" would reach a local server.
TEST(Net, EmptyHostNameResolvesToNothing) {
    for (int family : {AF_UNSPEC, AF_INET}) {
        SCOPED_TRACE(family);
        net::AddrList list;
        EXPECT_NE(net::resolve("", "80", family, &list), 0);
        EXPECT_EQ(list.get(), nullptr);
        std::string error;
        EXPECT_FALSE(net::connect_tcp("", "80", 2000, 2000, &error).valid());
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
