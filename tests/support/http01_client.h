// SPDX-License-Identifier: Apache-2.0
// Raw TCP clients and a fixture for the challenge listener tests: every
// listener runs on a loopback address, on a port the system picks.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "http/net.h"
#include "http01/http01.h"
#include "lumivane_acme.h"
#include "support/process.h"

namespace http01test {

struct Exchange {
    std::string reply;    // every byte received
    bool closed = false;  // the listener closed the connection (not a client time-out)
    int local_port = 0;   // the client's port, as the listener logs it
};

inline net::Socket connect_to(const std::string &addr, int port, int io_timeout_ms = 3000) {
    std::string error;
    // Generous: a full accept queue drops SYNs, which the kernel resends after a second.
    net::Socket s = net::connect_tcp(addr.c_str(), std::to_string(port).c_str(), 10000, io_timeout_ms, &error);
    EXPECT_TRUE(s.valid()) << addr << ":" << port << ": " << error;
    return s;
}

inline int local_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

// Reads until the peer closes or nothing arrives for timeout_ms.
inline Exchange read_reply(int fd, int timeout_ms) {
    Exchange ex;
    ex.local_port = local_port(fd);
    net::set_io_timeouts(fd, timeout_ms);
    char buf[4096];
    for (int turns = 0; turns < 1000; ++turns) {
        ssize_t n = net::recv_some(fd, buf, sizeof buf);
        if (n == 0) ex.closed = true;
        if (n <= 0) break;
        ex.reply.append(buf, (size_t)n);
    }
    return ex;
}

// Sends request without closing the write side, so a listener that waits
// for more than it needs shows up as a client time-out.
inline Exchange exchange(const std::string &addr, int port, std::string_view request, int timeout_ms = 3000) {
    net::Socket s = connect_to(addr, port);
    if (!s.valid()) return {};
    EXPECT_TRUE(net::send_all(s.get(), request.data(), request.size()));
    return read_reply(s.get(), timeout_ms);
}

inline std::string get(std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: example.test\r\nUser-Agent: probe/1\r\n\r\n";
}

inline std::string reply_keyauth(const std::string &keyauth) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(keyauth.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + keyauth;
}

const std::string kReplyPing =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 23\r\nConnection: close\r\n"
    "Cache-Control: no-store\r\n\r\nlumivane-acme-http01 ok";
const std::string kReplyUnknown =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 13\r\nConnection: close\r\n\r\n"
    "unknown token";

inline std::string explanation(const std::string &target) {
    return "lumivane-acme-http01: reached this listener, but the path is not a challenge path.\nrequested: " +
           target +
           "\nexpected prefix: /.well-known/acme-challenge/\nIf your front-end rewrites the URL, keep the full "
           "original path.\n";
}

inline std::string reply_explanation(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

inline std::array<int, 3> counters() {
    std::array<int, 3> c{-1, -1, -1};
    acme_http01_counters(&c[0], &c[1], &c[2]);
    return c;
}

// A run log at TRACE level in a fresh directory, the default limits,
// and a listener that is stopped again after every test.
class Listener : public ::testing::Test {
protected:
    testsupport::TempDir dir_;
    std::string log_path_ = dir_.file("run.log");

    void SetUp() override {
        http01::g_receive_limit_ms.store(http01::kReceiveLimitMs);
        http01::g_connection_cap.store(http01::kMaxConnections);
        acme_log_open(log_path_.c_str(), 4, 0);
    }
    void TearDown() override {
        acme_http01_stop();
        acme_http01_clear_tokens();
        acme_log_close();
        http01::g_receive_limit_ms.store(http01::kReceiveLimitMs);
        http01::g_connection_cap.store(http01::kMaxConnections);
    }
    // Starts on port 0 and returns the port the system chose (0 on failure).
    int start(const char *addr = "127.0.0.1") {
        EXPECT_EQ(acme_http01_start(addr, 0), 0) << acme_last_error();
        int port = acme_http01_port();
        EXPECT_NE(port, 0);
        return port;
    }
    std::string log() const { return testsupport::read_file(log_path_); }
    bool logged(const std::string &line) const { return log().find(line) != std::string::npos; }
    // For lines the listener writes after the client has its answer (or none).
    bool wait_logged(const std::string &line, int timeout_ms = 3000) const {
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            if (logged(line)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return logged(line);
    }
};

}  // namespace http01test
