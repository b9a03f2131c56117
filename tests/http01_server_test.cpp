// SPDX-License-Identifier: Apache-2.0
// The challenge listener's life: start and stop, the token table, clients
// that misbehave, and a table refilled while requests are served.
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/http01_client.h"
#include "support/idle_listener.h"

using namespace http01test;

namespace {

const std::string kPrefix = "/.well-known/acme-challenge/";

int occurrences(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST_F(Listener, BindFailureNamesAddressAndSystemText) {
    int first = start();
    exchange("127.0.0.1", first, get(kPrefix + "ping"));
    acme_http01_stop();

    int taken = 0;
    net::Socket blocker = testsupport::idle_listener(&taken);
    ASSERT_TRUE(blocker.valid());
    struct Case {
        const char *addr;
        std::string error;
    };
    const std::string where = ":" + std::to_string(taken) + " failed (";
    const std::vector<Case> cases = {
        {"127.0.0.1", "http01: bind 127.0.0.1" + where + platform::error_text(EADDRINUSE) + ")"},
        {"not-an-ip", "http01: bind not-an-ip" + where + "not an IPv4 or IPv6 address)"},
        {"127.0.0.1.5", "http01: bind 127.0.0.1.5" + where + "not an IPv4 or IPv6 address)"},
        {"1::2::3", "http01: bind [1::2::3]" + where + "not an IPv4 or IPv6 address)"},
        // Both families on a port an IPv4 socket holds: the IPv4 half is taken.
        {"::", "http01: bind [::]" + where + platform::error_text(EADDRINUSE) + ")"},
        {"[::]", "http01: bind [::]" + where + platform::error_text(EADDRINUSE) + ")"},
        {"2001:db8::1", "http01: bind [2001:db8::1]" + where + platform::error_text(EADDRNOTAVAIL) + ")"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr);
        EXPECT_EQ(acme_http01_start(c.addr, taken), -1);
        EXPECT_EQ(std::string(acme_last_error()), c.error);
        EXPECT_TRUE(logged("ERROR " + c.error + "\n"));
        EXPECT_EQ(acme_http01_running(), 0);
        EXPECT_EQ(acme_http01_port(), taken);
        EXPECT_EQ(counters(), (std::array<int, 3>{0, 0, 0}));
    }
    int port = start();
    EXPECT_EQ(exchange("127.0.0.1", port, get(kPrefix + "ping")).reply, kReplyPing);
}

TEST_F(Listener, SecondStartKeepsTheRunningListener) {
    int port = start();
    ASSERT_EQ(acme_http01_add_token("kept", "kept.key"), 0);
    exchange("127.0.0.1", port, get(kPrefix + "kept"));
    acme_set_error("untouched");
    EXPECT_EQ(acme_http01_start("127.0.0.1", port + 1), 0);
    EXPECT_STREQ(acme_last_error(), "untouched");
    EXPECT_TRUE(logged("DEBUG http01: already running on port " + std::to_string(port) + "\n"));
    EXPECT_EQ(acme_http01_port(), port);
    EXPECT_EQ(counters(), (std::array<int, 3>{1, 1, 0}));
    EXPECT_EQ(exchange("127.0.0.1", port, get(kPrefix + "kept")).reply, reply_keyauth("kept.key"));
}

TEST_F(Listener, StopWhenStoppedDoesNothing) {
    std::string before = log();
    EXPECT_EQ(acme_http01_stop(), 0);
    EXPECT_EQ(log(), before);
}

TEST_F(Listener, TokensAddedBeforeStartAreLost) {
    ASSERT_EQ(acme_http01_add_token("early", "early.key"), 0);
    int port = start();
    EXPECT_EQ(exchange("127.0.0.1", port, get(kPrefix + "early")).reply, kReplyUnknown);
    EXPECT_TRUE(logged("(have 0 registered)\n"));
}

TEST_F(Listener, TableHoldsThirtyTwoTokens) {
    int port = start();
    auto fill = [](const std::string &tag) {
        for (int i = 0; i < 32; ++i) {
            std::string t = tag + std::to_string(i);
            ASSERT_EQ(acme_http01_add_token(t.c_str(), (t + ".key").c_str()), 0) << i;
        }
    };
    fill("a");
    acme_set_error("%s", "");
    EXPECT_EQ(acme_http01_add_token("a32", "a32.key"), -1);
    EXPECT_STREQ(acme_last_error(), "too many http-01 tokens");
    EXPECT_EQ(exchange("127.0.0.1", port, get(kPrefix + "a31")).reply, reply_keyauth("a31.key"));
    EXPECT_EQ(exchange("127.0.0.1", port, get(kPrefix + "a32")).reply, kReplyUnknown);

    acme_http01_clear_tokens();
    EXPECT_EQ(exchange("127.0.0.1", port, get(kPrefix + "a0")).reply, kReplyUnknown);
    fill("b");
    EXPECT_EQ(exchange("127.0.0.1", port, get(kPrefix + "b31")).reply, reply_keyauth("b31.key"));
    EXPECT_TRUE(logged("DEBUG http01: registered token b31 -> keyauth b31.key\n"));
}

TEST_F(Listener, DuplicateTokenServesTheFirstEntry) {
    int port = start();
    ASSERT_EQ(acme_http01_add_token("dup", "dup.first"), 0);
    ASSERT_EQ(acme_http01_add_token("dup", "dup.second"), 0);
    EXPECT_EQ(exchange("127.0.0.1", port, get(kPrefix + "dup")).reply, reply_keyauth("dup.first"));
}

TEST_F(Listener, LongTokenAndKeyauthAreCut) {
    int port = start();
    std::string token(200, 't'), keyauth(600, 'k');
    ASSERT_EQ(acme_http01_add_token(token.c_str(), keyauth.c_str()), 0);
    EXPECT_EQ(exchange("127.0.0.1", port, get(kPrefix + token)).reply, kReplyUnknown);
    EXPECT_EQ(exchange("127.0.0.1", port, get(kPrefix + token.substr(0, 191))).reply,
              reply_keyauth(keyauth.substr(0, 511)));
    // The DEBUG line shows the arguments as given, the table the cut copies.
    EXPECT_TRUE(logged("registered token " + token + " -> keyauth " + keyauth + "\n"));
    EXPECT_TRUE(logged("registered[0]=" + token.substr(0, 191) + "\n"));
}

TEST_F(Listener, NullTokenIsRefused) {
    start();
    acme_set_error("%s", "");
    EXPECT_EQ(acme_http01_add_token(nullptr, "k"), -1);
    EXPECT_EQ(acme_http01_add_token("t", nullptr), -1);
    EXPECT_STRNE(acme_last_error(), "");
}

// Stop must reach the loop whatever address it is bound to; 127.0.0.2 is
// not reached by a connection to 127.0.0.1 (Linux routes all of 127/8 to lo).
class StopOn : public Listener, public ::testing::WithParamInterface<const char *> {};

TEST_P(StopOn, ReturnsAndLogsTheCountsInOrder) {
    const std::string bound = GetParam();
    const std::string reach = bound == "0.0.0.0" ? "127.0.0.1" : bound;
    int port = start(bound.c_str());
    EXPECT_TRUE(logged("INFO  http01: listening on " + bound + ":" + std::to_string(port) + "\n"));
    EXPECT_EQ(exchange(reach, port, get(kPrefix + "ping")).reply, kReplyPing);
    exchange(reach, port, get("/"));

    auto stopped = std::async(std::launch::async, acme_http01_stop);
    if (stopped.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        net::Socket release = connect_to(reach, port);  // let the blocked loop go before failing
        stopped.wait();
        FAIL() << "stop did not return while the listener waited for a connection";
    }
    EXPECT_EQ(stopped.get(), 0);
    EXPECT_EQ(acme_http01_running(), 0);
    EXPECT_EQ(counters(), (std::array<int, 3>{2, 1, 1}));
    std::string text = log();
    size_t up = text.find("INFO  http01: listener thread up on " + bound + ":" + std::to_string(port) + "\n");
    size_t exiting = text.find("INFO  http01: listener thread exiting (hits=2 served=1 misses=1)\n");
    size_t stop_line = text.find("INFO  http01: stopped (hits=2 served=1 misses=1)\n");
    ASSERT_NE(up, std::string::npos);
    ASSERT_NE(exiting, std::string::npos);
    ASSERT_NE(stop_line, std::string::npos);
    EXPECT_LT(up, exiting);
    EXPECT_LT(exiting, stop_line);

    std::string error;
    EXPECT_FALSE(net::connect_tcp(reach.c_str(), std::to_string(port).c_str(), 2000, 2000, &error).valid());
    // Counters stay readable after stop and start again from zero.
    start(bound.c_str());
    EXPECT_EQ(counters(), (std::array<int, 3>{0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Addresses, StopOn, ::testing::Values("0.0.0.0", "127.0.0.1", "127.0.0.2"));

// Which families reach a listener bound to each address: "::" takes both,
// a specific address only its own, and 0.0.0.0 stays IPv4 only.
TEST_F(Listener, AddressDecidesWhichFamiliesReachIt) {
    {
        net::Socket probe(platform::open_socket(AF_INET6, SOCK_STREAM, 0));
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        if (!probe.valid() || platform::bind_listener(probe.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            GTEST_SKIP() << "no IPv6 loopback here";
    }
    struct Case {
        const char *bind;
        std::string shown;  // in the "listening on" line
        bool over_ipv4, over_ipv6;
    };
    const std::vector<Case> cases = {
        {"::", "[::]", true, true},
        {"[::]", "[::]", true, true},
        {"::1", "[::1]", false, true},
        {"0.0.0.0", "0.0.0.0", true, false},
        {"127.0.0.1", "127.0.0.1", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bind);
        int port = start(c.bind);
        const std::string suffix = std::string(c.over_ipv4 && c.over_ipv6 ? " (IPv6 and IPv4)" : "") + "\n";
        EXPECT_TRUE(logged("INFO  http01: listening on " + c.shown + ":" + std::to_string(port) + suffix));
        EXPECT_TRUE(wait_logged("INFO  http01: listener thread up on " + c.shown + ":" + std::to_string(port) + "\n"));
        for (const std::string reach : {"127.0.0.1", "::1"}) {
            const bool expected = reach == "::1" ? c.over_ipv6 : c.over_ipv4;
            std::string error;
            net::Socket s = net::connect_tcp(reach.c_str(), std::to_string(port).c_str(), 5000, 3000, &error);
            ASSERT_EQ(s.valid(), expected) << reach << ": " << error;
            if (!expected) continue;
            const int client_port = local_port(s.get());
            const std::string request = get(kPrefix + "ping");
            ASSERT_TRUE(net::send_all(s.get(), request.data(), request.size()));
            EXPECT_EQ(read_reply(s.get(), 3000).reply, kReplyPing);
            // An IPv4 client of the dual-stack socket is logged as IPv4, not as ::ffff:127.0.0.1.
            const std::string peer =
                (reach == "::1" ? "[::1]" : "127.0.0.1") + std::string(":") + std::to_string(client_port);
            EXPECT_TRUE(logged("INFO  http01: HIT from " + peer + "  GET " + kPrefix + "ping")) << peer;
        }
        EXPECT_EQ(acme_http01_stop(), 0);
    }
}

TEST_F(Listener, StartStopRepeatedly) {
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        int port = start();
        if (i % 2) {
            EXPECT_EQ(exchange("127.0.0.1", port, get(kPrefix + "ping")).reply, kReplyPing);
        }
        EXPECT_EQ(acme_http01_stop(), 0);
        EXPECT_EQ(acme_http01_running(), 0);
    }
}

TEST_F(Listener, SilentClientIsReleasedAndTheNextOneServed) {
    http01::g_receive_limit_ms.store(300);
    int port = start();
    net::Socket silent = connect_to("127.0.0.1", port);
    ASSERT_TRUE(silent.valid());
    int silent_port = local_port(silent.get());
    // Behind the silent one; it is answered once the listener lets it go.
    Exchange next = exchange("127.0.0.1", port, get(kPrefix + "ping"), 10000);
    EXPECT_EQ(next.reply, kReplyPing);
    Exchange abandoned = read_reply(silent.get(), 10000);
    EXPECT_TRUE(abandoned.closed);
    EXPECT_EQ(abandoned.reply, "");
    EXPECT_TRUE(logged("DEBUG http01: 127.0.0.1:" + std::to_string(silent_port) + " empty request\n"));
    EXPECT_EQ(counters(), (std::array<int, 3>{1, 1, 0}));
}

// Clients that misbehave together, each kind several times over, must not
// delay a good fetch; afterwards each kind ends as it should.
TEST_F(Listener, MisbehavingClientsDoNotDelayAGoodFetch) {
    http01::g_receive_limit_ms.store(3000);
    int port = start();
    ASSERT_EQ(acme_http01_add_token("good", "good.key"), 0);
    const std::string partial_ping = "GET " + kPrefix + "ping HTTP/1.1\r\nHost: x\r\n";
    enum class End { open, ping_reply };  // just after the good fetch
    struct Case {
        const char *what;
        std::string sent;  // before the good fetch
        bool half_close;
        bool dribble;      // then one more byte every second
        End end;
    };
    const std::vector<Case> cases = {
        {"idle", "", false, false, End::open},
        {"dribbling one byte a second", "G", false, true, End::open},
        {"unfinished head, then half-closed", partial_ping, true, false, End::ping_reply},
        {"oversized head without an empty line", partial_ping + "X-Pad: " + std::string(5000, 'p'), false, false,
         End::ping_reply},
    };
    constexpr int kEach = 12;
    std::vector<std::vector<net::Socket>> clients(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        for (int k = 0; k < kEach; ++k) {
            net::Socket s = connect_to("127.0.0.1", port);
            ASSERT_TRUE(s.valid());
            const std::string &sent = cases[i].sent;
            ASSERT_TRUE(sent.empty() || net::send_all(s.get(), sent.data(), sent.size()));
            if (cases[i].half_close) platform::shutdown_write(s.get());
            clients[i].push_back(std::move(s));
        }
    }
    std::atomic<bool> done{false};
    std::thread dribble([&] {
        for (int second = 0; second < 10 && !done.load(); ++second) {
            for (size_t i = 0; i < cases.size(); ++i) {
                if (!cases[i].dribble) continue;
                for (net::Socket &s : clients[i]) net::send_some(s.get(), "E", 1);
            }
            for (int t = 0; t < 10 && !done.load(); ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    // The bound is generous; a listener that waited for the others would need their full time limit.
    Exchange good = exchange("127.0.0.1", port, get(kPrefix + "good"), 1000);
    EXPECT_EQ(good.reply, reply_keyauth("good.key"));
    EXPECT_TRUE(good.closed);

    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        for (net::Socket &s : clients[i]) {
            if (cases[i].end == End::ping_reply) {
                Exchange ex = read_reply(s.get(), 2000);
                EXPECT_EQ(ex.reply, kReplyPing);
                EXPECT_TRUE(ex.closed);
            } else {
                Exchange ex = read_reply(s.get(), 50);
                EXPECT_EQ(ex.reply, "");
                EXPECT_FALSE(ex.closed) << "let go before its time limit";
            }
        }
    }
    // Past the time limit the silent ones are let go and the dribblers are
    // answered with what they managed to send: no challenge path.
    for (net::Socket &s : clients[0]) {
        Exchange ex = read_reply(s.get(), 5000);
        EXPECT_EQ(ex.reply, "");
        EXPECT_TRUE(ex.closed);
    }
    for (net::Socket &s : clients[1]) {
        Exchange ex = read_reply(s.get(), 5000);
        EXPECT_EQ(ex.reply.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", 0), 0u) << ex.reply;
        EXPECT_TRUE(ex.closed);
    }
    done.store(true);
    dribble.join();
    EXPECT_EQ(counters(), (std::array<int, 3>{1 + 3 * kEach, 1 + 2 * kEach, kEach}));
}

// When every slot is taken, a newcomer makes the connection that has
// waited longest let go; the others keep theirs.
TEST_F(Listener, FullListenerLetsTheOldestWaitingConnectionGo) {
    http01::g_connection_cap.store(4);
    int port = start();
    std::vector<net::Socket> idle;
    auto connect_idle = [&] {
        idle.push_back(connect_to("127.0.0.1", port));
        return local_port(idle.back().get());
    };
    auto dropped_line = [](int client_port) {
        return "DEBUG http01: 127.0.0.1:" + std::to_string(client_port) + " empty request\n";
    };
    std::vector<int> ports;
    for (int k = 0; k < 4; ++k) ports.push_back(connect_idle());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(exchange("127.0.0.1", port, get(kPrefix + "ping"), 1000).reply, kReplyPing);
        Exchange dropped = read_reply(idle[round].get(), 1000);
        EXPECT_TRUE(dropped.closed);
        EXPECT_EQ(dropped.reply, "");
        EXPECT_TRUE(logged(dropped_line(ports[round])));
        // Fill the slot the good fetch left, so the next one finds the listener full again.
        ports.push_back(connect_idle());
    }
    for (size_t k = 2; k < idle.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_FALSE(read_reply(idle[k].get(), 50).closed);
        EXPECT_FALSE(logged(dropped_line(ports[k])));
    }
    EXPECT_EQ(counters(), (std::array<int, 3>{2, 2, 0}));
}

// With the process out of descriptors the listener cannot accept; it lets
// the oldest waiting connection go instead of spinning on the full queue.
TEST_F(Listener, OutOfDescriptorsLetsTheOldestWaitingConnectionGo) {
#ifdef _WIN32
    GTEST_SKIP() << "Winsock has no per-process limit on sockets that a test could lower";
#else
    int port = start();
    // Every client socket exists before the limit is lowered; connecting takes no new descriptor.
    std::vector<net::Socket> idle;
    for (int k = 0; k < 6; ++k) idle.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    net::Socket good(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(good.valid());
    net::set_io_timeouts(good.get(), 2000);
    for (net::Socket &s : idle) net::set_io_timeouts(s.get(), 2000);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = (rlim_t)good.get() + 1 + 3;  // room for three accepted connections
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto connect_now = [&](int fd) {
        return net::connect_within(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa, 2000);
    };
    std::vector<int> ports;
    for (net::Socket &s : idle) {
        EXPECT_EQ(connect_now(s.get()), 0);
        ports.push_back(local_port(s.get()));
    }
    EXPECT_EQ(connect_now(good.get()), 0);
    const std::string request = get(kPrefix + "ping");
    EXPECT_TRUE(net::send_all(good.get(), request.data(), request.size()));
    Exchange ex = read_reply(good.get(), 2000);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(ex.reply, kReplyPing);
    // The first ones were let go to make room, and without a reply.
    EXPECT_TRUE(wait_logged("DEBUG http01: 127.0.0.1:" + std::to_string(ports[0]) + " empty request\n"));
    Exchange first = read_reply(idle[0].get(), 1000);
    EXPECT_TRUE(first.closed);
    EXPECT_EQ(first.reply, "");
    EXPECT_EQ(counters(), (std::array<int, 3>{1, 1, 0}));
#endif
}

TEST_F(Listener, ResetStormLeavesProcessAndListenerAlive) {
    int port = start();
    ASSERT_EQ(acme_http01_add_token("t", "t.key"), 0);
    // Each client sends an unfinished head and resets; the listener then
    // answers a peer that is gone, which must not raise SIGPIPE.
    const std::string partial = "GET " + kPrefix + "t HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 60; ++i) {
        net::Socket s = connect_to("127.0.0.1", port);
        ASSERT_TRUE(s.valid());
        if (i % 3 != 0) net::send_all(s.get(), partial.data(), partial.size());
        linger hard{1, 0};
        setsockopt(s.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&hard), sizeof hard);
    }
    EXPECT_EQ(exchange("127.0.0.1", port, get(kPrefix + "t"), 10000).reply, reply_keyauth("t.key"));
    // A reply that could not go out in full is not counted as served.
    std::array<int, 3> c = counters();
    EXPECT_EQ(c[2], 0);
    EXPECT_EQ(c[0], c[1] + occurrences(log(), " reply not sent in full ("));
}

// Meant for the ThreadSanitizer build: requests are served while the host
// thread empties and refills the table.
TEST_F(Listener, ServesWhileTheHostRefillsTheTable) {
    int port = start();
    const int kTokens = 6, kRequests = 150;
    auto token = [](int i) { return "race" + std::to_string(i); };
    auto fill = [&] {
        acme_http01_clear_tokens();
        for (int i = 0; i < kTokens; ++i) acme_http01_add_token(token(i).c_str(), (token(i) + ".key").c_str());
    };
    fill();
    std::atomic<bool> client_done{false};
    std::vector<std::string> wrong;
    std::thread client([&] {
        for (int i = 0; i < kRequests; ++i) {
            std::string t = token(i % kTokens);
            Exchange ex = exchange("127.0.0.1", port, get(kPrefix + t));
            // Either the pair as registered or a miss while the table is empty.
            if (ex.reply != reply_keyauth(t + ".key") && ex.reply != kReplyUnknown) wrong.push_back(ex.reply);
        }
        client_done.store(true);
    });
    for (int round = 0; round < 100000 && !client_done.load(); ++round) fill();
    client.join();
    fill();
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " bad replies, first: " << wrong.front();
    std::array<int, 3> c = counters();
    EXPECT_EQ(c[0], kRequests);
    EXPECT_EQ(c[1] + c[2], kRequests);
    EXPECT_EQ(exchange("127.0.0.1", port, get(kPrefix + token(0))).reply, reply_keyauth(token(0) + ".key"));
}

}  // namespace
