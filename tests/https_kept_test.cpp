// SPDX-License-Identifier: Apache-2.0
// The engine's requests to the CA over one kept connection: reused while the
// server keeps it, replaced when the server has closed it, and a POST that
// may have reached the server is never sent twice.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "http/http.h"
#include "lumivane_acme.h"
#include "support/https_response.h"
#include "support/tls_server.h"

using testsupport::http_response;
using testsupport::HttpRequest;
using testsupport::Response;
using testsupport::ScriptedTlsServer;

namespace {

// Every test starts and ends without a kept connection.
class KeptConnection : public ::testing::Test {
protected:
    void SetUp() override { https_close_kept(); }
    void TearDown() override { https_close_kept(); }

    static int post(const ScriptedTlsServer &srv, const std::string &path, Response *r) {
        return https_request_kept("POST", srv.url(path).c_str(), nullptr, "{}", 1, r, nullptr);
    }
    static int get(const ScriptedTlsServer &srv, const std::string &path, Response *r) {
        return https_request_kept("GET", srv.url(path).c_str(), nullptr, nullptr, 1, r, nullptr);
    }
};

// A reply naming the target; to HEAD, the head alone, as a server sends it.
std::optional<std::string> ok(const HttpRequest &r) {
    std::string reply = http_response(200, "at " + r.target);
    if (r.method == "HEAD") reply.resize(reply.find("\r\n\r\n") + 4);
    return reply;
}

TEST_F(KeptConnection, RequestsShareOneConnectionWithoutAskingToClose) {
    ScriptedTlsServer srv(ok);
    for (const char *path : {"/a", "/b", "/c"}) {
        Response r;
        ASSERT_EQ(get(srv, path, &r), 0) << acme_last_error();
        EXPECT_EQ(r.text(), std::string("at ") + path);
    }
    Response head;
    ASSERT_EQ(https_request_kept("HEAD", srv.url("/nonce").c_str(), nullptr, nullptr, 1, &head, nullptr), 0);
    Response post_reply;
    ASSERT_EQ(post(srv, "/d", &post_reply), 0) << acme_last_error();
    EXPECT_EQ(post_reply.text(), "at /d");

    EXPECT_EQ(srv.connections(), 1);
    for (const HttpRequest &r : srv.requests()) {
        SCOPED_TRACE(r.target);
        EXPECT_EQ(r.header("Connection"), "");
        EXPECT_EQ(r.connection, 1);
    }
    EXPECT_EQ(srv.requests().back().body, "{}");
}

// The exported function keeps its one connection per call, and leaves the
// kept one alone.
TEST_F(KeptConnection, ExportedRequestStillClosesEachConnection) {
    ScriptedTlsServer::Options options;
    options.idle_close_ms = 60000;  // only a new client makes the server let the kept one go
    ScriptedTlsServer srv(ok, options);
    Response first, exported, again;
    ASSERT_EQ(get(srv, "/kept", &first), 0) << acme_last_error();
    ASSERT_EQ(acme_https_request("GET", srv.url("/exported").c_str(), nullptr, nullptr, 1, &exported), 0)
        << acme_last_error();
    ASSERT_EQ(get(srv, "/kept-again", &again), 0) << acme_last_error();
    auto seen = srv.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].header("Connection"), "close");
    // The exported call's connection made the single-connection server drop
    // the idle kept one; the engine noticed and connected again.
    EXPECT_EQ(seen[2].connection, 3);
    EXPECT_EQ(again.text(), "at /kept-again");
}

// Replies after which the connection must not carry another request.
TEST_F(KeptConnection, RepliesThatEndTheConnection) {
    struct Case {
        const char *name;
        std::string reply;
    } cases[] = {
        {"Connection: close", http_response(200, "x", "Connection: close\r\n")},
        {"close among other options", http_response(200, "x", "connection: Upgrade, CLOSE\r\n")},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx"},
        {"Keep-Alive timeout of one second", http_response(200, "x", "Keep-Alive: timeout=1\r\n")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        https_close_kept();
        ScriptedTlsServer::Options options;
        options.idle_close_ms = 60000;
        std::string raw = c.reply;
        ScriptedTlsServer srv([raw](const HttpRequest &) { return std::optional<std::string>(raw); }, options);
        for (int i = 0; i < 2; ++i) {
            Response r;
            ASSERT_EQ(post(srv, "/x", &r), 0) << acme_last_error();
            EXPECT_EQ(r.text(), "x");
        }
        EXPECT_EQ(srv.connections(), 2);
    }
}

// A reply that runs to the end of the stream cannot leave its connection
// reusable; the next request goes out on a new one.
TEST_F(KeptConnection, ReplyWithoutLengthIsReadToTheClose) {
    ScriptedTlsServer srv([](const HttpRequest &) { return std::optional<std::string>("HTTP/1.1 200 OK\r\n\r\nall of it"); });
    for (int i = 0; i < 2; ++i) {
        Response r;
        ASSERT_EQ(post(srv, "/x", &r), 0) << acme_last_error();
        EXPECT_EQ(r.text(), "all of it");
    }
    EXPECT_EQ(srv.connections(), 2);
}

// The server's Keep-Alive timeout shortens the idle time, and is read as a
// number of seconds bounded before any arithmetic.
TEST(KeepAliveHeader, TimeoutIsBoundedBeforeUse) {
    struct Case {
        const char *value;
        int idle_ms, want;
    } cases[] = {
        {"", 1500, 1500},
        {"timeout=5", 1500, 1500},
        {"timeout=2", 1500, 1000},
        {"timeout=5", 5000, 4000},
        {"max=100, timeout=2", 1500, 1000},
        {"Timeout = 2", 1500, 1000},
        {"timeout=1", 1500, 0},
        {"timeout=0", 1500, 0},
        {"timeout=9223372036854775807", 1500, 1500},
        {"timeout=9223372036854775807", 5000, 5000},
        {"timeout=18446744073709551616000", 1500, 1500},
        {"timeout=-5", 1500, 1500},
        {"timeout=2x", 1500, 1500},
        {"timeout=", 1500, 1500},
        {"xtimeout=1", 1500, 1500},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.value) + " with " + std::to_string(c.idle_ms) + " ms");
        EXPECT_EQ(keep_alive_idle_ms(c.value, c.idle_ms), c.want);
    }
}

// A CA's timeout too large for any clock keeps the connection for the usual
// idle time.
TEST_F(KeptConnection, HugeKeepAliveTimeoutKeepsTheConnection) {
    ScriptedTlsServer::Options options;
    options.idle_close_ms = 60000;
    ScriptedTlsServer srv(
        [](const HttpRequest &) {
            return std::optional<std::string>(http_response(200, "x", "Keep-Alive: timeout=9223372036854775807\r\n"));
        },
        options);
    for (int i = 0; i < 2; ++i) {
        Response r;
        ASSERT_EQ(post(srv, "/x", &r), 0) << acme_last_error();
    }
    EXPECT_EQ(srv.connections(), 1);
}

// A reply to a POST that is cut short fails; the CA may have acted on it, so
// it is not sent again, and its connection is not used again.
TEST_F(KeptConnection, CutReplyToAPostIsNeitherRepeatedNorKept) {
    ScriptedTlsServer::Options options;
    options.idle_close_ms = 1;  // the server ends the cut reply's connection at once
    ScriptedTlsServer srv(
        [](const HttpRequest &r) -> std::optional<std::string> {
            if (r.target == "/cert") return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n-----BEGIN";
            return ok(r);
        },
        options);
    Response cut;
    EXPECT_EQ(post(srv, "/cert", &cut), -1);
    EXPECT_EQ(acme_last_error(), "reply to POST " + srv.url("/cert") + " ended after 10 of 100 body bytes");
    EXPECT_EQ(cut.body, nullptr);
    Response next;
    ASSERT_EQ(post(srv, "/next", &next), 0) << acme_last_error();
    ASSERT_EQ(srv.requests().size(), 2u);
    EXPECT_EQ(srv.requests()[1].connection, 2);
}

// The server closes an idle kept connection; the next request sees that
// before writing and goes out on a new connection, once.
TEST_F(KeptConnection, ServerClosedTheIdleConnection) {
    for (const char *method : {"POST", "GET"}) {
        SCOPED_TRACE(method);
        https_close_kept();
        ScriptedTlsServer::Options options;
        options.idle_close_ms = 1;
        ScriptedTlsServer srv(ok, options);
        Response first;
        ASSERT_EQ(https_request_kept(method, srv.url("/1").c_str(), nullptr, nullptr, 1, &first, nullptr), 0);
        // Well past the server's idle time, which ends within one of its 50 ms slices.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Response second;
        ASSERT_EQ(https_request_kept(method, srv.url("/2").c_str(), nullptr, nullptr, 1, &second, nullptr), 0)
            << acme_last_error();
        EXPECT_EQ(second.text(), "at /2");
        EXPECT_EQ(srv.connections(), 2);
        ASSERT_EQ(srv.requests().size(), 2u);  // nothing was sent twice
        EXPECT_EQ(srv.requests()[1].connection, 2);
    }
}

// The kept connection breaks while the request is out: a POST may have been
// acted on, so its failure is reported and it is not sent again; a GET is
// repeated on a new connection.
TEST_F(KeptConnection, ResetAfterTheRequestArrived) {
    struct Case {
        const char *method;
        bool repeated;
    } cases[] = {{"POST", false}, {"GET", true}, {"HEAD", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        https_close_kept();
        ScriptedTlsServer::Options options;
        options.idle_close_ms = 60000;
        options.reset_instead = [](const HttpRequest &r) { return r.target == "/second" && r.connection == 1; };
        ScriptedTlsServer srv(ok, options);
        Response first;
        ASSERT_EQ(https_request_kept(c.method, srv.url("/first").c_str(), nullptr, nullptr, 1, &first, nullptr), 0);
        Response second;
        int rc = https_request_kept(c.method, srv.url("/second").c_str(), nullptr, c.method[0] == 'P' ? "{}" : nullptr,
                                    1, &second, nullptr);
        auto seen = srv.requests();
        if (c.repeated) {
            ASSERT_EQ(rc, 0) << acme_last_error();
            EXPECT_EQ(second.status, 200);
            ASSERT_EQ(seen.size(), 3u);
            EXPECT_EQ(seen[2].connection, 2);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(second.body, nullptr);
            EXPECT_STREQ(acme_last_error(), ("malformed HTTP response from 127.0.0.1")) << acme_last_error();
            ASSERT_EQ(seen.size(), 2u);  // the POST reached the server once
            EXPECT_EQ(srv.connections(), 1);
        }
    }
}

}  // namespace
