// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "http/http.h"
#include "lumivane_acme.h"
#include "support/https_response.h"
#include "support/idle_listener.h"
#include "support/process.h"
#include "support/sigpipe.h"
#include "support/tls_server.h"

using testsupport::http_response;
using testsupport::HttpRequest;
using testsupport::Response;
using testsupport::ScriptedTlsServer;

namespace {

// Changes the client's limits for one scope. The destructor puts the old ones back even when a
// failed ASSERT leaves the test early, so a short time-out cannot leak into later tests.
struct LimitsFor {
    https_limits before;
    // https_set_limits returns the limits that were in force, so one call both installs the new
    // ones and saves what the destructor needs.
    explicit LimitsFor(https_limits l) : before(https_set_limits(l)) {}
    ~LimitsFor() { https_set_limits(before); }
};

// The handler gives the same bytes to each request. It captures the text by value because it is
// called after this function has returned.
ScriptedTlsServer::Handler reply_with(std::string raw) {
    return [raw](const HttpRequest &) { return std::optional<std::string>(raw); };
}

// With a start position of 0, rfind can match only at the very beginning, so it does not search
// through the rest of s. An empty prefix matches any text.
bool starts_with(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

// ---- URL splitting -------------------------------------------------------

TEST(SplitHttpsUrl, HostPortAndPath) {
    struct Case {
        std::string rest, host, port, path;
        bool explicit_port;
    } cases[] = {
        {"ca.test:8080/dir", "ca.test", "8080", "/dir", true},
        {"ca.test", "ca.test", "443", "/", false},
        {"ca.test/", "ca.test", "443", "/", false},
        {"ca.test:14000", "ca.test", "14000", "/", true},
        {"ca.test/a:b?x=1", "ca.test", "443", "/a:b?x=1", false},  // colon after the slash belongs to the path
        {"ca.test:123456789/x", "ca.test", "1234567", "/x", true},
        {"ca.test:/x", "ca.test", "", "/x", true},
    };
    for (const auto &c : cases) {
        https_target t;
        ASSERT_TRUE(split_https_url(c.rest, &t)) << c.rest;
        EXPECT_EQ(t.host, c.host) << c.rest;
        EXPECT_EQ(t.port, c.port) << c.rest;
        EXPECT_EQ(t.path, c.path) << c.rest;
        EXPECT_EQ(t.explicit_port, c.explicit_port) << c.rest;
    }
}

// The two parts are limited in different ways. A host over 255 characters is refused, with or
// without a port behind it, while a long path is cut to 511 characters: the slash and 510 of the
// 600 letters.
TEST(SplitHttpsUrl, LimitsOnHostAndPath) {
    https_target t;
    EXPECT_TRUE(split_https_url(std::string(255, 'h') + "/x", &t));
    EXPECT_FALSE(split_https_url(std::string(256, 'h') + "/x", &t));
    EXPECT_FALSE(split_https_url(std::string(256, 'h') + ":443/x", &t));
    ASSERT_TRUE(split_https_url("h/" + std::string(600, 'p'), &t));
    EXPECT_EQ(t.path, "/" + std::string(510, 'p'));
}

// Both URLs yield port 443, so the port alone cannot tell whether it was written. The authority
// repeats what the URL said, and a default port is not added to it.
TEST(SplitHttpsUrl, AuthorityKeepsAWrittenPort) {
    https_target t;
    ASSERT_TRUE(split_https_url("ca.test:443/x", &t));
    EXPECT_EQ(t.authority(), "ca.test:443");
    ASSERT_TRUE(split_https_url("ca.test/x", &t));
    EXPECT_EQ(t.authority(), "ca.test");
}

// ---- Requests against the scripted server --------------------------------

TEST(HttpsRequest, SendsTheRequestAsWritten) {
    ScriptedTlsServer server(reply_with(http_response(200, "ok")));
    const std::string port = std::to_string(server.port());

    Response get;
    // The 1 before the reply record makes the client accept the test server's certificate. With 0
    // the handshake is refused, as VerificationRejectsAnUnknownIssuer shows.
    ASSERT_EQ(acme_https_request("GET", server.url("/dir").c_str(), nullptr, nullptr, 1, &get), 0)
        << acme_last_error();
    Response post;
    ASSERT_EQ(acme_https_request("POST", server.url("/new-acct").c_str(), nullptr, "{\"a\":1}", 1, &post), 0)
        << acme_last_error();
    Response typed;
    ASSERT_EQ(acme_https_request("POST", server.url("/x").c_str(), "text/plain", "hi", 1, &typed), 0)
        << acme_last_error();
    Response root;
    // There is no slash after the port, so the client has to supply the path itself; the server
    // must see "/" as the target.
    ASSERT_EQ(acme_https_request("GET", ("https://127.0.0.1:" + port).c_str(), nullptr, nullptr, 1, &root), 0)
        << acme_last_error();
    // A port text longer than 7 characters is cut before connecting.
    std::string padded = std::string(7 - port.size(), '0') + port;
    Response cut;
    // For port 54321 the URL holds 005432199, which is cut to 0054321. The leading zeros do not
    // change the number, so the connection still reaches the server, and the success proves that
    // the cut came before connecting.
    ASSERT_EQ(acme_https_request("GET", ("https://127.0.0.1:" + padded + "99/a:b?q=1").c_str(), nullptr, nullptr, 1,
                                 &cut),
              0)
        << acme_last_error();

    auto seen = server.requests();
    // Stops the test when a request is missing, since the checks below index seen up to 4.
    ASSERT_EQ(seen.size(), 5u);
    // The complete head is compared, not single headers. That fixes the order of the lines and
    // shows that a GET without a body sends neither Content-Type nor Content-Length.
    EXPECT_EQ(seen[0].head, "GET /dir HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                "\r\nUser-Agent: lumivane-acme/1.0\r\nAccept: */*\r\nConnection: close");
    EXPECT_EQ(seen[0].body, "");

    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].target, "/new-acct");
    // The caller passed a null content type, so this is the default for a request with a body. The
    // third request shows that a given type replaces it.
    EXPECT_EQ(seen[1].header("Content-Type"), "application/jose+json");
    EXPECT_EQ(seen[1].header("Content-Length"), "7");
    EXPECT_EQ(seen[1].body, "{\"a\":1}");

    EXPECT_EQ(seen[2].header("Content-Type"), "text/plain");
    EXPECT_EQ(seen[2].body, "hi");

    EXPECT_EQ(seen[3].target, "/");
    EXPECT_EQ(seen[3].header("Host"), "127.0.0.1:" + port);

    EXPECT_EQ(seen[4].target, "/a:b?q=1");
    // The Host header repeats the port as text after the cut, with its leading zeros, and not as a
    // number written anew.
    EXPECT_EQ(seen[4].header("Host"), "127.0.0.1:" + padded);
}

TEST(HttpsRequest, ReadsStatusHeadersAndBody) {
    const std::string problem = "{\"type\":\"urn:ietf:params:acme:error:malformed\",\"detail\":\"bad\"}";
    // Longer than the content_type array of the reply record, so that the copy has to be
    // shortened.
    const std::string long_type(300, 't');
    // The lambda holds problem and long_type by reference. They are declared before the server, so
    // they are destroyed after it and stay valid for as long as it can call the handler.
    ScriptedTlsServer server([&](const HttpRequest &req) -> std::optional<std::string> {
        if (req.target == "/problem")
            return http_response(400, problem, "Content-Type: application/problem+json\r\nReplay-Nonce: n1\r\n");
        if (req.target == "/headers")
            return http_response(201, "{}",
                                 "replay-nonce: abc\r\nLOCATION: https://ca/acct/1\r\nLocation: https://ca/other\r\n"
                                 "Content-Type: " +
                                     long_type + "\r\n");
        if (req.target == "/empty-location") return http_response(200, "", "Location:\r\n");
        return std::nullopt;
    });

    Response bad;
    // An HTTP error status is not a failed call. The return value tells whether a reply was
    // received, and the caller must look at status to learn what the server decided.
    ASSERT_EQ(acme_https_request("POST", server.url("/problem").c_str(), nullptr, "{}", 1, &bad), 0)
        << acme_last_error();
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.text(), problem);
    EXPECT_EQ(bad.body_len, problem.size());
    EXPECT_STREQ(bad.content_type, "application/problem+json");
    EXPECT_STREQ(bad.nonce, "n1");

    Response h;
    ASSERT_EQ(acme_https_request("POST", server.url("/headers").c_str(), nullptr, "{}", 1, &h), 0)
        << acme_last_error();
    EXPECT_EQ(h.status, 201);
    EXPECT_STREQ(h.nonce, "abc");
    // Of the two Location headers the first wins, and its name matches although it was sent in
    // capitals.
    EXPECT_STREQ(h.location, "https://ca/acct/1");
    // A value too long for its field is shortened and the call still succeeds. One byte of the
    // array is left for the terminating zero.
    EXPECT_EQ(std::string(h.content_type), long_type.substr(0, sizeof h.content_type - 1));

    Response e;
    std::strcpy(e.location, "left over");  // the record is cleared before use
    std::strcpy(e.nonce, "left over");
    ASSERT_EQ(acme_https_request("GET", server.url("/empty-location").c_str(), nullptr, nullptr, 1, &e), 0)
        << acme_last_error();
    // A header sent empty and a header not sent at all both come out as an empty string, so a
    // caller cannot tell them apart in this record.
    EXPECT_STREQ(e.location, "");
    EXPECT_STREQ(e.nonce, "");
}

TEST(HttpsRequest, HeadReplyHasAnEmptyBody) {
    ScriptedTlsServer server(reply_with("HTTP/1.1 200 OK\r\nReplay-Nonce: fresh\r\nContent-Length: 0\r\n\r\n"));
    Response r;
    ASSERT_EQ(acme_https_request("HEAD", server.url("/new-nonce").c_str(), nullptr, nullptr, 1, &r), 0)
        << acme_last_error();
    EXPECT_EQ(r.status, 200);
    // A successful reply without a body gives an empty string and not a null pointer. Null is what
    // the failure tests expect, so it can mark a call that brought no reply.
    ASSERT_NE(r.body, nullptr);
    EXPECT_EQ(r.body_len, 0u);
    EXPECT_STREQ(r.body, "");
    EXPECT_STREQ(r.nonce, "fresh");
    EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

TEST(HttpsRequest, DecodesChunkedReplies) {
    ScriptedTlsServer server([](const HttpRequest &req) -> std::optional<std::string> {
        std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        // The first chunk is plain and the second carries an extension, which must not end up in
        // the body or disturb the size.
        if (req.target == "/whole") return head + "4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\n\r\n";
        return "HTTP/1.1 200 OK\r\n\r\n4\r\nWiki\r\n0\r\n\r\n";  // not chunked: the body stays as sent
    });
    struct Case {
        const char *path, *body;
    } cases[] = {{"/whole", "Wikipedia"}, {"/plain", "4\r\nWiki\r\n0\r\n\r\n"}};
    for (const auto &c : cases) {
        Response r;
        ASSERT_EQ(acme_https_request("GET", server.url(c.path).c_str(), nullptr, nullptr, 1, &r), 0)
            << acme_last_error();
        EXPECT_EQ(r.text(), c.body) << c.path;
        EXPECT_EQ(r.body_len, std::strlen(c.body)) << c.path;
        // The body is followed by a zero byte that body_len does not count, so it can be used as a
        // C string.
        EXPECT_EQ(r.body[r.body_len], '\0') << c.path;
    }
}

// Many servers hang up without a close notification, some with a reset: what
// arrived before is the reply.
TEST(HttpsRequest, AbruptEndAfterTheReplyKeepsIt) {
    using End = ScriptedTlsServer::Options::End;
    for (End end : {End::Close, End::Reset}) {
        SCOPED_TRACE(end == End::Close ? "close" : "reset");
        ScriptedTlsServer::Options o;
        o.end = end;
        // This reply states its length, so the client can tell that it is complete without any
        // word from the TLS layer. The next group has a test for replies where that is not
        // possible.
        ScriptedTlsServer server(reply_with(http_response(201, "{\"status\":\"pending\"}", "Replay-Nonce: n2\r\n")), o);
        Response r;
        ASSERT_EQ(acme_https_request("POST", server.url("/order").c_str(), nullptr, "{}", 1, &r), 0)
            << acme_last_error();
        EXPECT_EQ(r.status, 201);
        EXPECT_STREQ(r.nonce, "n2");
        EXPECT_EQ(r.text(), "{\"status\":\"pending\"}");
    }
}

// ---- Failures ------------------------------------------------------------

// A reply cut short is never taken for the reply, wherever the cut falls: a
// certificate chain cut at 30 % is not a certificate chain. The message
// names the request and what arrived.
TEST(HttpsRequest, RepliesCutShortAreErrors) {
    std::string body;
    for (int i = 0; body.size() < 2000; ++i) body += "MIIB" + std::to_string(i) + "\n";
    body.resize(2000);
    std::string chunked;
    // Hex 1f4 is 500. Each of the four chunks takes 3 + 2 + 500 + 2 = 507 wire bytes, the numbers
    // used below to find the place of the cut.
    for (size_t at = 0; at < body.size(); at += 500) chunked += "1f4\r\n" + body.substr(at, 500) + "\r\n";
    ScriptedTlsServer server([&](const HttpRequest &req) -> std::optional<std::string> {
        // The last part of the path tells the handler how many body bytes to send, so one server
        // covers all cuts: "/chunked/600" keeps 600 bytes.
        const size_t keep = std::stoul(req.target.substr(req.target.rfind('/') + 1));
        if (req.target.starts_with("/length/"))
            return "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + body.substr(0, keep);
        // Cut inside the chunk that holds byte `keep`, at the same place.
        size_t wire = (keep / 500) * 507 + 5 + keep % 500;
        // For keep 600 the wire is 1 * 507 + 5 + 100 = 612 bytes: one whole chunk, the next size
        // line and 100 of its data. For 1000 it ends right behind a size line.
        return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked.substr(0, wire);
    });
    for (int percent : {10, 30, 50, 90, 99}) {
        const size_t keep = 2000 * (size_t)percent / 100;
        // With a Content-Length the message can name the total of 2000 bytes. A chunked body does
        // not announce its total, so there the message gives only what arrived.
        struct Case {
            std::string path, error;
        } cases[] = {
            {"/length/" + std::to_string(keep),
             " ended after " + std::to_string(keep) + " of 2000 body bytes"},
            {"/chunked/" + std::to_string(keep),
             " ended inside its chunked body after " + std::to_string(keep) + " body bytes"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.path);
            Response r;
            EXPECT_EQ(acme_https_request("POST", server.url(c.path).c_str(), nullptr, "{}", 1, &r), -1);
            EXPECT_EQ(acme_last_error(), "reply to POST " + server.url(c.path) + c.error);
            // The partial body is withheld from the caller and only its size appears in the
            // message, so it cannot be stored by mistake as the real one.
            EXPECT_EQ(r.body, nullptr);
        }
    }
}

// A reply without a length ends where the stream does; only the peer's close
// notification says that end is the reply's and not a cut.
TEST(HttpsRequest, ReplyToTheEndOfTheStreamNeedsTheCloseNotification) {
    using End = ScriptedTlsServer::Options::End;
    // Has neither a Content-Length nor chunked coding, so nothing in the reply itself says how
    // long it should be.
    const std::string raw = "HTTP/1.1 200 OK\r\n\r\n" + std::string(3000, 'c');
    for (End end : {End::CloseNotify, End::Close, End::Reset}) {
        SCOPED_TRACE(end == End::CloseNotify ? "close notify" : end == End::Close ? "close" : "reset");
        ScriptedTlsServer::Options o;
        o.end = end;
        ScriptedTlsServer server(reply_with(raw), o);
        Response r;
        int rc = acme_https_request("GET", server.url("/cert").c_str(), nullptr, nullptr, 1, &r);
        if (end == End::CloseNotify) {
            ASSERT_EQ(rc, 0) << acme_last_error();
            EXPECT_EQ(r.body_len, 3000u);
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(r.body, nullptr);
        const std::string prefix = "reply to GET " + server.url("/cert") + " ended without a TLS close_notify after ";
        EXPECT_TRUE(starts_with(acme_last_error(), prefix)) << acme_last_error();
        // The exact count is compared only for a plain close, where all 3000 bytes arrive first. A
        // reset may discard data still on its way to the reader, so the number is not fixed there.
        if (end == End::Close) {
            EXPECT_EQ(acme_last_error(), prefix + "3000 body bytes, so it may be cut");
        }
    }
}

TEST(HttpsRequest, RefusesBadUrlsBeforeTheNetwork) {
    // The scheme must be written in lower case. In the messages about blanks and control
    // characters the URL is shown only up to the first such character, so a line break does not
    // get into the message either.
    struct Case {
        std::string url, message;
    } cases[] = {
        {"http://127.0.0.1/x", "only https URLs supported: http://127.0.0.1/x"},
        {"HTTPS://127.0.0.1/x", "only https URLs supported: HTTPS://127.0.0.1/x"},
        {"", "only https URLs supported: "},
        {"https://" + std::string(256, 'a') + "/x", "host too long"},
        // A line break would end the request line and add headers.
        {"https://127.0.0.1/x\r\nX-Injected: yes",
         "refusing the request to https://127.0.0.1/x...: its URL holds a blank or a control character"},
        {"https://127.0.0.1/a b", "refusing the request to https://127.0.0.1/a...: its URL holds a blank or a control "
                                  "character"},
    };
    // Stands for a value left in the record by the caller. It is a static array and not heap
    // memory, so the call must overwrite the pointer without freeing it.
    static char not_a_body[] = "stale";
    for (const auto &c : cases) {
        acme_http_resp r{};
        r.body = not_a_body;
        r.status = 999;
        EXPECT_EQ(acme_https_request("GET", c.url.c_str(), nullptr, nullptr, 1, &r), -1);
        EXPECT_EQ(acme_last_error(), c.message);
        // The record is reset even though the request is refused before any connection, so a
        // caller who overlooks the return value does not read an old reply.
        EXPECT_EQ(r.body, nullptr);
        EXPECT_EQ(r.status, 0);
    }
}

TEST(HttpsRequest, ConnectFailuresNameHostAndPort) {
    // The test relies on nothing listening on this port when the client connects.
    const std::string port = std::to_string(testsupport::free_port());
    Response refused;
    EXPECT_EQ(acme_https_request("GET", ("https://127.0.0.1:" + port + "/").c_str(), nullptr, nullptr, 1, &refused),
              -1);
    // Only the start is compared, because the reason that follows comes from the system and
    // differs between platforms.
    EXPECT_TRUE(starts_with(acme_last_error(), "connect 127.0.0.1:" + port + " failed: ")) << acme_last_error();
    EXPECT_EQ(refused.body, nullptr);

    // 255 characters pass the length check and fail at name resolution.
    const std::string host(255, 'a');
    // A DNS label holds at most 63 characters, so a single label of 255 cannot be resolved
    // anywhere. The message still shows :443, the default port that the URL left out.
    Response unresolved;
    EXPECT_EQ(acme_https_request("GET", ("https://" + host + "/").c_str(), nullptr, nullptr, 1, &unresolved), -1);
    EXPECT_TRUE(starts_with(acme_last_error(), "connect " + host + ":443 failed: ")) << acme_last_error();
}

TEST(HttpsRequest, MalformedReplies) {
    // In turn: no bytes at all, text that is not HTTP, a version without its second number, and a
    // head that stops before its empty line. They share one message, which names the host without
    // its port.
    const char *replies[] = {"", "garbage without an empty line", "HTTP/1\r\n\r\n", "HTTP/1.1 200 OK\r\nX: y\r\n"};
    for (const char *raw : replies) {
        ScriptedTlsServer server(reply_with(raw));
        Response r;
        EXPECT_EQ(acme_https_request("GET", server.url("/").c_str(), nullptr, nullptr, 1, &r), -1) << raw;
        EXPECT_STREQ(acme_last_error(), "malformed HTTP response from 127.0.0.1") << raw;
        EXPECT_EQ(r.body, nullptr);
    }
}

TEST(HttpsRequest, VerificationRejectsAnUnknownIssuer) {
    ScriptedTlsServer server(reply_with(http_response(200, "ok")));
    Response secure;
    EXPECT_EQ(acme_https_request("GET", server.url("/").c_str(), nullptr, nullptr, 0, &secure), -1);
    EXPECT_TRUE(starts_with(acme_last_error(), "TLS handshake with 127.0.0.1 failed: ")) << acme_last_error();
    // Something must follow the prefix, so that the user learns why the handshake failed. The text
    // itself is not compared.
    EXPECT_GT(std::strlen(acme_last_error()), std::strlen("TLS handshake with 127.0.0.1 failed: "));
    EXPECT_EQ(secure.body, nullptr);
    // The certificate is judged before the request is sent, so the refused call must not have
    // handed the server any request.
    EXPECT_TRUE(server.requests().empty());

    Response insecure;
    // The same server now answers, which shows that the first call failed over the certificate and
    // not because the server was out of order.
    ASSERT_EQ(acme_https_request("GET", server.url("/").c_str(), nullptr, nullptr, 1, &insecure), 0)
        << acme_last_error();
    EXPECT_EQ(insecure.text(), "ok");
}

TEST(HttpsRequest, SilentPeersFailWithinTheTimeLimit) {
    // 300 ms keep the test short. The limit covers all three peers below, which go silent at
    // different stages: after the request, before the handshake and during the upload.
    LimitsFor limits({300, HTTPS_DEFAULT_LIMITS.max_response});

    // Accepts and reads the request, never answers.
    ScriptedTlsServer hanging([](const HttpRequest &) { return std::optional<std::string>(); });
    Response r;
    EXPECT_EQ(acme_https_request("GET", hanging.url("/dir").c_str(), nullptr, nullptr, 1, &r), -1);
    EXPECT_STREQ(acme_last_error(), "read from 127.0.0.1 timed out");
    EXPECT_EQ(r.body, nullptr);

    // Completes the TCP handshake (the kernel does) but never speaks TLS.
    int mute_port = 0;
    net::Socket listener = testsupport::idle_listener(&mute_port);
    ASSERT_TRUE(listener.valid());
    Response mute;
    std::string url = "https://127.0.0.1:" + std::to_string(mute_port) + "/";
    EXPECT_EQ(acme_https_request("GET", url.c_str(), nullptr, nullptr, 1, &mute), -1);
    // The listener has to stay open until the call returns; closed earlier, it would turn the
    // silent peer into a refused connection.
    listener.reset();
    EXPECT_TRUE(starts_with(acme_last_error(), "TLS handshake with 127.0.0.1 failed: ")) << acme_last_error();

    // Takes the head of a large request, then stops reading.
    ScriptedTlsServer::Options stall;
    stall.max_body = 1024;
    stall.stall_on_oversized = true;
    ScriptedTlsServer stalling(reply_with(http_response(200, "never sent")), stall);
    // 32 MiB are meant to be far more than the socket buffers take in. A small body could vanish
    // into them, and the client would then time out reading and not writing.
    const std::string big(size_t{32} << 20, 'x');
    Response w;
    EXPECT_EQ(acme_https_request("POST", stalling.url("/upload").c_str(), nullptr, big.c_str(), 1, &w), -1);
    EXPECT_STREQ(acme_last_error(), "write to 127.0.0.1 timed out");
    EXPECT_EQ(w.body, nullptr);
}

TEST(HttpsRequest, RepliesOverTheCapFail) {
    // The cap counts the complete reply, head included, and a reply of exactly that size is
    // accepted. A cap of a full MiB is written as "1 MiB" in the message, the other one in bytes.
    struct Case {
        size_t cap;
        size_t reply_size;
        const char *message;  // nullptr: accepted
    } cases[] = {
        {100000, 100000, nullptr},
        {100000, 100001, "response from 127.0.0.1 exceeds 100000 bytes"},
        {size_t{1} << 20, (size_t{1} << 20) + 1, "response from 127.0.0.1 exceeds 1 MiB"},
    };
    for (const auto &c : cases) {
        LimitsFor limits({HTTPS_DEFAULT_LIMITS.timeout_ms, c.cap});
        // A reply of exactly reply_size bytes whose Content-Length tells the truth.
        std::string raw;
        // The head's length depends on the digits in Content-Length, so the fitting body size is
        // searched from above. The first try is too long by the size of the head, and each step
        // takes one byte off the body until the total fits.
        for (size_t body = c.reply_size; body > 0; --body) {
            raw = http_response(200, std::string(body, 'b'));
            if (raw.size() <= c.reply_size) break;
        }
        // Makes sure the search met the size exactly. A step that also drops a digit of the length
        // shortens the reply by two and could jump over it.
        ASSERT_EQ(raw.size(), c.reply_size);
        // What follows the first empty line; the 4 are the bytes of the two line ends that find
        // stops in front of.
        const size_t body_size = raw.size() - raw.find("\r\n\r\n") - 4;
        ScriptedTlsServer server(reply_with(raw));
        Response r;
        int rc = acme_https_request("GET", server.url("/cert").c_str(), nullptr, nullptr, 1, &r);
        if (c.message) {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(acme_last_error(), c.message);
            EXPECT_EQ(r.body, nullptr);
        } else {
            ASSERT_EQ(rc, 0) << acme_last_error();
            EXPECT_EQ(r.body_len, body_size);
        }
    }
}

// ---- The host's signal handling ------------------------------------------

// With the default disposition a SIGPIPE would end the test process itself.
// (Windows has no SIGPIPE: there the case is that the send fails with the
// same error and the process goes on.)
TEST(HttpsRequest, PeerClosingWhileWeSendNeitherKillsNorTouchesSigpipe) {
    for (testsupport::Sigpipe which : testsupport::sigpipe_dispositions()) {
        SCOPED_TRACE(testsupport::sigpipe_name(which));
        testsupport::SigpipeDisposition set(which);
        // Without stall_on_oversized the server hangs up on a body over 1024 bytes, where the
        // stalling server of the time-out test keeps the connection open.
        ScriptedTlsServer::Options hang_up_early;
        hang_up_early.max_body = 1024;
        ScriptedTlsServer server(reply_with(http_response(200, "never sent")), hang_up_early);
        // Large enough that the client is still sending when the server closes, so the error has
        // to come out of a write.
        const std::string big(size_t{32} << 20, 'x');
        Response r;
        EXPECT_EQ(acme_https_request("POST", server.url("/upload").c_str(), nullptr, big.c_str(), 1, &r), -1);
        EXPECT_TRUE(starts_with(acme_last_error(), "TLS write failed (")) << acme_last_error();
        // Checked after the failed write and again after a normal request, since either path could
        // leave the process with another disposition than the one the host had chosen.
        set.expect_untouched();

        Response ok;
        ScriptedTlsServer normal(reply_with(http_response(200, "fine")));
        ASSERT_EQ(acme_https_request("GET", normal.url("/").c_str(), nullptr, nullptr, 1, &ok), 0)
            << acme_last_error();
        set.expect_untouched();
    }
}

}  // namespace

// The Retry-After of the last reply, for a host that keeps it between runs:
// seconds, an HTTP date, none, hostile values, and a failed request.
TEST(HttpsRequest, LastRetryAfterIsReadAndBounded) {
    // The handler reads this variable through its reference at each request, so the loop changes
    // the reply by assigning to it before the call. It has to be declared before the server.
    std::string header;
    ScriptedTlsServer server([&](const HttpRequest &) -> std::optional<std::string> {
        return http_response(200, "{}", header);
    });
    struct Case {
        std::string header;
        long expected;
    };
    // -1 stands for no usable value, which covers a missing header, a word and a negative number.
    // 0 means no wait, as for a date in the past. Larger waits are held to 30 days, 2592000
    // seconds, and that includes a number too big for any integer type and a date far ahead.
    const Case cases[] = {
        {"Retry-After: 120\r\n", 120},
        {"Retry-After:  21600 \r\n", 21600},
        {"", -1},
        {"Retry-After: 99999999999999999999999\r\n", 30L * 24 * 3600},
        {"Retry-After: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 0},
        {"Retry-After: Fri, 31 Dec 2100 23:59:59 GMT\r\n", 30L * 24 * 3600},
        {"Retry-After: soon\r\n", -1},
        {"Retry-After: -5\r\n", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        header = c.header;
        Response r;
        ASSERT_EQ(acme_https_request("GET", server.url("/renewal-info").c_str(), nullptr, nullptr, 1, &r), 0)
            << acme_last_error();
        EXPECT_EQ(acme_last_retry_after(), c.expected);
    }
    // Leaves a wait of 60 in place first, so that the -1 below can only come from the failed
    // request clearing it.
    header = "Retry-After: 60\r\n";
    Response r;
    ASSERT_EQ(acme_https_request("GET", server.url("/x").c_str(), nullptr, nullptr, 1, &r), 0);
    EXPECT_EQ(acme_last_retry_after(), 60);
    Response failed;
    // This URL is refused before any connection is made, so the old value has to be dropped at the
    // start of a call and not just when a reply arrives.
    EXPECT_NE(acme_https_request("GET", "http://127.0.0.1/x", nullptr, nullptr, 1, &failed), 0);
    EXPECT_EQ(acme_last_retry_after(), -1) << "a failed request leaves no wait behind";
}
