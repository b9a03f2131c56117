// The challenge listener's life: start and stop, the token table, clients
// that misbehave, and a table refilled while requests are served.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/http01_client.h"

using namespace http01test;

namespace {

const std::string kPrefix = "/.well-known/acme-challenge/";

// A socket that listens on 127.0.0.1, holding a port for the bind tests.
net::Socket listening_blocker(int *port) {
    net::Socket s(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(s.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(s.get(), 1), 0);
    *port = local_port(s.get());
    return s;
}

TEST_F(Listener, BindFailureNamesAddressAndSystemText) {
    int first = start();
    exchange("127.0.0.1", first, get(kPrefix + "ping"));
    acme_http01_stop();

    int taken = 0;
    net::Socket blocker = listening_blocker(&taken);
    ASSERT_TRUE(blocker.valid());
    struct Case {
        const char *addr;
        std::string error;
    };
    const std::string where = ":" + std::to_string(taken) + " failed (";
    const std::vector<Case> cases = {
        {"127.0.0.1", "http01: bind 127.0.0.1" + where + strerror(EADDRINUSE) + ")"},
        {"not-an-ip", "http01: bind not-an-ip" + where + "not a dotted IPv4 address)"},
        {"127.0.0.1.5", "http01: bind 127.0.0.1.5" + where + "not a dotted IPv4 address)"},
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

TEST_F(Listener, DribblingClientCannotHoldTheListener) {
    http01::g_receive_limit_ms.store(300);
    int port = start();
    net::Socket dribbler = connect_to("127.0.0.1", port);
    ASSERT_TRUE(dribbler.valid());
    std::atomic<bool> done{false};
    // One byte every 50 ms for up to 20 s: longer than the next client waits.
    std::thread feed([&] {
        for (int i = 0; i < 400 && !done.load(); ++i) {
            if (net::send_some(dribbler.get(), "G", 1) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    Exchange next = exchange("127.0.0.1", port, get(kPrefix + "ping"), 10000);
    done.store(true);
    feed.join();
    EXPECT_EQ(next.reply, kReplyPing);
    // What the dribbler managed to send counts as a request (a miss: no challenge path).
    std::array<int, 3> c = counters();
    EXPECT_EQ(c[0], 2);
    EXPECT_EQ(c[1], 1);
    EXPECT_EQ(c[2], 1);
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
        setsockopt(s.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    EXPECT_EQ(exchange("127.0.0.1", port, get(kPrefix + "t"), 10000).reply, reply_keyauth("t.key"));
    std::array<int, 3> c = counters();
    EXPECT_EQ(c[0], c[1] + c[2]);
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
