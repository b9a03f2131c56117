// SPDX-License-Identifier: Apache-2.0
// How a run spends its time against Pebble: one TLS connection carries the
// whole of a one-name run across the waits between polls, and a firewall
// that drops port 80 is named as such by the self-check, for every name.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

// A TCP forwarder in front of a local port that counts the connections it
// is asked for: each one is a TLS handshake of the client's.
class CountingForwarder {
public:
    explicit CountingForwarder(int upstream_port) : upstream_port_(upstream_port) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = loopback(0);
        socklen_t len = sizeof sa;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
            return;
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~CountingForwarder() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        for (std::thread &t : pipes_) t.join();
        if (listener_ >= 0) close(listener_);
    }
    int port() const { return port_; }
    int connections() const { return connections_.load(); }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons((uint16_t)port);
        return sa;
    }
    void accept_loop() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ++connections_;
            pipes_.emplace_back([this, client] { relay(client); });
        }
    }
    // Copies both ways until either side closes, the forwarder stops, or
    // nothing moves for 30 s.
    void relay(int client) {
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = loopback(upstream_port_);
        if (server >= 0 && connect(server, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
            char buf[16384];
            for (int idle = 0; !stopping_ && idle < 300;) {
                pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                int n = poll(p, 2, 100);
                if (n < 0) break;
                if (n == 0) {
                    ++idle;
                    continue;
                }
                idle = 0;
                bool done = false;
                for (int i = 0; i < 2 && !done; ++i) {
                    if (!p[i].revents) continue;
                    ssize_t got = recv(p[i].fd, buf, sizeof buf, 0);
                    done = got <= 0 || send(p[1 - i].fd, buf, (size_t)got, MSG_NOSIGNAL) != got;
                }
                if (done) break;
            }
        }
        if (server >= 0) close(server);
        close(client);
    }

    int upstream_port_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::vector<std::thread> pipes_;  // joined at the end; a run makes a handful
};

class Pace : public E2eTest {
protected:
    Nginx nginx;
};

TEST_F(Pace, OneNameRunMakesOneTlsHandshake) {
    RealPollClock real;  // the engine's own waits between polls, not shortened
    const std::string dir = ca().directory_url();  // https://127.0.0.1:PORT/dir
    const size_t colon = dir.rfind(':'), slash = dir.find('/', colon);
    CountingForwarder forwarder(std::atoi(dir.substr(colon + 1, slash - colon - 1).c_str()));
    ASSERT_NE(forwarder.port(), 0);
    ASSERT_TRUE(nginx.start(nginx_proxy_server("127.0.0.1:80", 8080))) << nginx.output();

    std::string c = config();
    c.replace(c.find(dir), dir.size(), "https://127.0.0.1:" + std::to_string(forwarder.port()) + "/dir");
    ASSERT_EQ(acme_init(c.c_str()), 0) << acme_last_error();
    ASSERT_EQ(acme_order(domains_json({kE2eNames[0]}).c_str()), 0) << acme_last_error();
    ASSERT_EQ(acme_validate(), 0) << acme_last_error();
    ASSERT_EQ(acme_finalize(), 0) << acme_last_error();
    EXPECT_EQ(forwarder.connections(), 1);
}

// nftables in the test's own network namespace drops every packet to port
// 80: each name's self-check gives up after the connect limit and says that
// a firewall drops the connection, the names in the order's order, and the
// CA is not asked to validate.
TEST_F(Pace, DroppedPortIsNamedForEveryName) {
    if (system("command -v nft >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is missing (scripts/setup installs nftables)";
    ASSERT_TRUE(nginx.start(nginx_proxy_server("127.0.0.1:80", 8080) + nginx_proxy_server("127.0.0.2:80", 8080),
                            {"127.0.0.1:80", "127.0.0.2:80"}))
        << nginx.output();
    std::vector<std::string> names = kE2eNames;
    names.push_back(kFrontName);
    ASSERT_NO_FATAL_FAILURE(init_and_order(names));
    ASSERT_EQ(system("nft add table inet lumivane_drop && "
                     "nft add chain inet lumivane_drop out '{ type filter hook output priority 0; }' && "
                     "nft add rule inet lumivane_drop out tcp dport 80 drop"),
              0);
    const int rc = acme_validate();
    EXPECT_EQ(system("nft delete table inet lumivane_drop"), 0);

    EXPECT_EQ(rc, -1);
    size_t from = 0;
    for (int i = 0; i < g.authz_count; ++i) {  // the order's own order
        const std::string n = g.authz[i].domain;
        SCOPED_TRACE(n);
        const std::string address = n == kFrontName ? "127.0.0.2" : "127.0.0.1";
        const std::string line = "preflight FAILED for " + n + ": preflight: cannot connect to " + n + " (" + address +
                                 "):80 \xE2\x80\x94 no answer from " + address +
                                 ":80 within 5 s \xE2\x80\x94 a firewall is dropping the connection, or the address "
                                 "is wrong";
        std::vector<LogLine> lines = log.lines();
        size_t at = from;
        while (at < lines.size() && !(lines[at].tag == "ERROR" && lines[at].message == line)) ++at;
        ASSERT_LT(at, lines.size()) << "missing or out of order: " << line << "\n" << read_file(log.path());
        from = at + 1;
    }
    EXPECT_TRUE(logged("ERROR", "preflight: 4 domain(s) unreachable"));
    EXPECT_FALSE(logged("INFO", "validate: responding to challenge"));
}

}  // namespace
}  // namespace e2e
