// SPDX-License-Identifier: Apache-2.0
// A loopback port that never answers a connection attempt, the way a
// firewall that drops packets behaves: its one-place accept queue is filled
// once and never emptied, so the kernel drops every later SYN. (Windows
// refuses instead of dropping; tests check ok() and skip there.)
#pragma once
#include <vector>

#include "http/net.h"

namespace testsupport {

class DroppingListener {
public:
    DroppingListener() {
#ifndef _WIN32
        listener_ = net::Socket(platform::open_socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (!listener_.valid() || bind(listener_.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            listen(listener_.get(), 0) != 0 || getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&sa), &len) != 0)
            return;
        port_ = ntohs(sa.sin_port);
        // Two connection attempts fill the queue (it holds one more than the
        // backlog); they stay pending without being accepted.
        for (int i = 0; i < 2; ++i) {
            net::Socket s(platform::open_socket(AF_INET, SOCK_STREAM, 0));
            if (!s.valid() || platform::set_nonblocking(s.get(), true) != 0) return;
            platform::connect_socket(s.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa);
            fill_.push_back(std::move(s));
        }
        ok_ = true;
#endif
    }
    bool ok() const { return ok_; }
    int port() const { return port_; }

private:
    net::Socket listener_;
    std::vector<net::Socket> fill_;
    int port_ = 0;
    bool ok_ = false;
};

}  // namespace testsupport
