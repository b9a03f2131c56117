// SPDX-License-Identifier: Apache-2.0
// The plain-HTTP prober against scripted servers on loopback addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/process.h"
#include "http/prober.h"
#include "lumivane_acme.h"
#include "support/dropping_listener.h"
#include "support/plain_http_server.h"
#include "support/process.h"
#include "support/sigpipe.h"

using testsupport::PlainHttpServer;
using testsupport::PlainReply;
using testsupport::PlainRequest;

namespace {

// UTF-8 bytes of the em dash that the prober puts in its messages. The expectations compare whole
// strings byte for byte, so the dash is spelled with escapes and does not depend on how this
// source is encoded.
const std::string kDash = "\xE2\x80\x94";
// 1 MiB, 1048576 bytes: the most body the prober keeps. The cap test streams eight times this
// much, so the limit ends the read and not the end of the data.
const size_t kCap = size_t{1} << 20;

// What one call left behind; the body is copied and released.
struct Outcome {
    int rc;
    int status;
    // Kept apart from body because fetch() turns a null body into "". Without it, a failed call
    // and a successful call with an empty body would look alike.
    bool body_null;
    std::string body;
    std::string error;
};

// Runs the exported C entry point once and gathers what it reports. The error text is cleared
// first, so a message left by an earlier call cannot pass for one from this call. status starts at
// 0, so a test that expects 0 accepts both an output left alone and one set to 0.
Outcome fetch(const std::string &url, int max_redirects = 5, const char *host_header = nullptr) {
    int status = 0;
    char *body = nullptr;
    acme_set_error("%s", "");
    int rc = acme_http_plain_get_host(url.c_str(), host_header, &status, &body, max_redirects);
    // A std::string must not be built from a null pointer, hence the fallback to "". The copy ends
    // at the first zero byte, and it has to be made before the body is freed below.
    Outcome o{rc, status, body == nullptr, body ? body : "", acme_last_error()};
    // The caller owns the returned body. On failure it is null, and free() accepts that.
    free(body);
    return o;
}

// A fetch as the self-check makes it: a CA's redirect rules and limits.
struct CaOutcome {
    Outcome out;
    probe_connection conn;
};
// Goes through probe_url() directly, because the exported call has no parameters for the CA rules
// or the time limits. The error comes from the probe's own record, not from acme_last_error(). The
// two time limits are parameters so that a test can shorten them and need not wait out the real
// ones.
CaOutcome fetch_as_ca(const std::string &url, int reply_wait_ms = kCaReplyWaitMs, int slow_reply_ms = kSlowReplyMs) {
    probe_options opt;
    opt.max_redirects = kCaMaxRedirects;
    opt.ca_redirect_rules = true;
    opt.reply_wait_ms = reply_wait_ms;
    opt.slow_reply_ms = slow_reply_ms;
    probe_record record;
    // opt holds a bare pointer to this local, so record must stay alive until probe_url() has
    // returned and its error has been copied.
    opt.record = &record;
    CaOutcome o;
    int status = 0;
    char *body = nullptr;
    int rc = probe_url(url.c_str(), opt, &status, &body, &o.conn);
    o.out = Outcome{rc, status, body == nullptr, body ? body : "", record.error};
    free(body);
    return o;
}

// Reduces the server's recorded requests to their targets, so that a test can compare a whole
// redirect chain, its order and its length in one expectation.
std::vector<std::string> targets(const PlainHttpServer &srv) {
    std::vector<std::string> out;
    for (const PlainRequest &r : srv.requests()) out.push_back(r.target);
    return out;
}

// Builds the server's own URL from inside a handler. A handler is written before its server has
// started and has a port, so the port is taken from the request being answered.
std::string base(const PlainRequest &r) { return "http://127.0.0.1:" + std::to_string(r.port); }

// Gives each test its own temporary directory and run log, so searches in the log see lines of
// that test only. A typical test starts a scripted server, calls fetch() or fetch_as_ca(), then
// checks the outcome, the requests the server recorded and, where it matters, the log.
class PlainProber : public ::testing::Test {
protected:
    // Level 4 lets TRACE lines through; the test that follows the log hop by hop searches for
    // them.
    void SetUp() override { acme_log_open(dir_.file("run.log").c_str(), 4, 0); }
    // gtest calls this before it destroys the fixture, so the log is closed while dir_ still
    // exists.
    void TearDown() override { acme_log_close(); }
    // Reads the file while the log is still open, since tests call this before TearDown(). It
    // therefore relies on finished lines being readable at once.
    std::string log_text() { return testsupport::read_file(dir_.file("run.log")); }

    testsupport::TempDir dir_;
};

// 299 is the prober's own status for "ended at HTTPS", not something a server sent. The body is
// then an empty string and not null, which marks the call as a success. A real server listens on
// the port, so zero connections shows that nothing was sent, not that nobody was there.
TEST_F(PlainProber, HttpsEndsTheProbeAsAcceptableWithoutTraffic) {
    PlainHttpServer srv([](const PlainRequest &) { return PlainReply::http(200, "", "no"); });
    ASSERT_TRUE(srv.start());
    std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/x";

    Outcome o = fetch(url);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.status, 299);
    EXPECT_FALSE(o.body_null);
    EXPECT_EQ(o.body, "");
    EXPECT_EQ(srv.connections(), 0);
    EXPECT_NE(log_text().find("WARN  preflight: target redirected to HTTPS (" + url + ") " + kDash +
                              " the CA follows this and ignores the certificate, so it is still acceptable"),
              std::string::npos);
}

// Refusals that must happen before any connection and leave the outputs alone.
TEST_F(PlainProber, RefusesBadInputBeforeAnyTraffic) {
    PlainHttpServer srv([](const PlainRequest &) { return PlainReply::http(200, "", "no"); });
    ASSERT_TRUE(srv.start());
    std::string hp = "127.0.0.1:" + std::to_string(srv.port());
    // One character over the limit of 255.
    std::string long_host(256, 'h');
    struct Case {
        std::string url;
        int max_redirects;
        const char *host_header;
        std::string error;
    } cases[] = {
        {"HTTP://" + hp + "/", 5, nullptr, "preflight: unsupported URL HTTP://" + hp + "/"},
        {"ftp://" + hp + "/", 5, nullptr, "preflight: unsupported URL ftp://" + hp + "/"},
        {"", 5, nullptr, "preflight: unsupported URL "},
        // The resolver would wrap 70000 to port 4464.
        {"http://127.0.0.1:70000/", 5, nullptr, "preflight: unsupported URL http://127.0.0.1:70000/"},
        {"http://" + hp + "/a\r\nX-Injected: 1", 5, nullptr,
         "preflight: unsupported URL http://" + hp + "/a\r\nX-Injected: 1"},
        {"http://" + hp + "/", -1, nullptr, "preflight: too many redirects"},
        {"http://" + hp + "/", 5, long_host.c_str(), "preflight: Host header too long (256 characters, at most 255)"},
        {"http://" + hp + "/", 5, "a.test\r\nX-Injected: 1", "preflight: Host header must not contain line breaks"},
    };
    // Calls the C function directly and not through fetch(): fetch() frees the body, and here body
    // points at a local variable, which must never reach free().
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url + " / " + c.error);
        // The two outputs start with recognisable values, 77 and the address of sentinel. Finding
        // both unchanged shows that a refusal returned before writing to either; a null or a 0
        // would not prove that.
        int status = 77;
        char sentinel = 's';
        char *body = &sentinel;
        acme_set_error("%s", "");
        EXPECT_EQ(acme_http_plain_get_host(c.url.c_str(), c.host_header, &status, &body, c.max_redirects), -1);
        EXPECT_EQ(acme_last_error(), c.error);
        EXPECT_EQ(status, 77);
        EXPECT_EQ(body, &sentinel);
    }
    // One server is shared by all the cases, so this single count covers every refusal above,
    // including those whose URL names its real port.
    EXPECT_EQ(srv.connections(), 0);
}

// Pins the request byte for byte. A URL without a path is asked for as "/", and the Host header
// carries no port even though the server listens on another port than 80.
TEST_F(PlainProber, SendsTheExactRequestAndKeepsPathAndQuery) {
    PlainHttpServer srv([](const PlainRequest &) { return PlainReply::http(200, "", "ok"); });
    ASSERT_TRUE(srv.start());
    std::string b = srv.url();

    EXPECT_EQ(fetch(b).status, 200);  // no path at all
    EXPECT_EQ(fetch(b + "/a:b?x=1&y=/z").status, 200);
    EXPECT_EQ(fetch(b + "/o", 5, "example.test").status, 200);

    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].raw,
              "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: lumivane-acme-http01-preflight\r\n"
              "Accept: */*\r\nConnection: close\r\n\r\n");
    // The colon comes after the first slash, so it belongs to the path and does not start a port.
    // The query is sent on unchanged, including its own slash.
    EXPECT_EQ(reqs[1].target, "/a:b?x=1&y=/z");
    EXPECT_EQ(reqs[1].host, "127.0.0.1");
    EXPECT_EQ(reqs[2].host, "example.test");
}

// An IPv6 address in brackets is connected to as it is written and sent as
// the Host in brackets, on every hop; a bracket holding anything but an IPv6
// address is no URL to fetch.
TEST_F(PlainProber, BracketedIpv6AddressIsTheHostAndTheHostHeader) {
    PlainHttpServer srv([](const PlainRequest &r) {
        // Redirects once to the same bracketed address, so the second hop parses its brackets from
        // a Location header and not from the caller's URL.
        if (r.target == "/first") return PlainReply::http(302, "Location: http://[::1]:" + std::to_string(r.port) +
                                                                   "/second\r\n", "");
        return PlainReply::http(200, "", "ok");
    }, "::1");
    // A machine without IPv6 loopback cannot run this test, which is no fault of the prober; hence
    // a skip and not a failure.
    if (!srv.start()) GTEST_SKIP() << "cannot listen on ::1 here";
    const std::string hp = "[::1]:" + std::to_string(srv.port());
    Outcome o = fetch("http://" + hp + "/first");
    ASSERT_EQ(o.rc, 0) << o.error;
    EXPECT_EQ(o.body, "ok");
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].host, "[::1]");
    EXPECT_EQ(reqs[1].target, "/second");
    EXPECT_EQ(reqs[1].host, "[::1]");
    // The log names the address without brackets: they belong to the URL and the Host header, not
    // to the address that is resolved.
    EXPECT_NE(log_text().find("preflight: ::1 resolves to ::1 (connecting :" + std::to_string(srv.port()) + ")"),
              std::string::npos);

    const std::string port = std::to_string(srv.port());
    // In order: a bracket never closed, the same with a port, a name in brackets, an IPv4 address
    // in brackets, text between the bracket and the path, and an address with a zone.
    const std::vector<std::string> unsupported = {"http://[::1/x",           "http://[::1:" + port + "/x",
                                                  "http://[localhost]:" + port + "/", "http://[127.0.0.1]/",
                                                  "http://[::1]x/",          "http://[fe80::1%25lo]/"};
    for (const std::string &url : unsupported) {
        SCOPED_TRACE(url);
        EXPECT_EQ(fetch(url).error, "preflight: unsupported URL " + url);
    }
    // Both connections come from the redirect chain above, so none of the unsupported URLs reached
    // the server.
    EXPECT_EQ(srv.connections(), 2);
}

// How a reply is read: status line, where the body starts, what is kept.
TEST_F(PlainProber, ReadsStatusAndBodyAsReceived) {
    // In the upper-case row, the chunks of 2 and 3 bytes give "token". Were the Content-Length of
    // 5 applied to the undecoded bytes, the body would be "2", a line break and "to". The
    // zero-byte row passes its length, 24, because a string built from the literal alone would
    // stop at the zero: 19 bytes of head, then "ab", the zero and "cd".
    struct Case {
        std::string name;
        PlainReply reply;
        int status;
        std::string body;
    } cases[] = {
        {"crlf", PlainReply::raw("HTTP/1.1 200 OK\r\nA: b\r\n\r\nhello\r\n\r\nmore"), 200, "hello\r\n\r\nmore"},
        {"bare lf", PlainReply::raw("HTTP/1.0 404 Not Found\nA: b\n\nmissing"), 404, "missing"},
        {"chunked decoded", PlainReply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
         200, "hello"},
        {"upper-case header names",
         PlainReply::raw("HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 5\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n2\r\nto\r\n3\r\nken\r\n0\r\n\r\n"),
         200, "token"},
        {"length ends the body", PlainReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\ntoken and more"), 200,
         "token"},
        {"zero byte ends body", PlainReply::raw(std::string("HTTP/1.1 200 OK\r\n\r\nab\0cd", 24)), 200, "ab"},
        {"server error is a response", PlainReply::http(503, "Retry-After: 1\r\n", "busy"), 503, "busy"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The handler refers to the current case, so the server is created inside the loop and
        // destroyed before the next case begins.
        PlainHttpServer srv([&](const PlainRequest &) { return c.reply; });
        ASSERT_TRUE(srv.start());
        Outcome o = fetch(srv.url() + "/t");
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.status, c.status);
        EXPECT_FALSE(o.body_null);
        EXPECT_EQ(o.body, c.body);
    }
}

// A server that ignores "Connection: close" cannot hold the probe: the
// declared length ends the reply.
TEST_F(PlainProber, ServerThatKeepsTheConnectionOpenStillAnswers) {
    PlainHttpServer srv([](const PlainRequest &) {
        // "token.key" is exactly the 9 bytes declared. Since the server does not close, a prober
        // that read until the end of the connection would wait here.
        return PlainReply::hold("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\ntoken.key");
    });
    ASSERT_TRUE(srv.start());
    Outcome o = fetch(srv.url() + "/.well-known/acme-challenge/token");
    EXPECT_EQ(o.rc, 0) << o.error;
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, "token.key");
}

// Whatever is wrong with the reply, the caller sees one result: -1, a null body and the same
// message naming the host. The cases go from no bytes at all to a status line that is fine but
// whose header section never ends.
TEST_F(PlainProber, UnreadableRepliesAreMalformed) {
    // Resets must not raise SIGPIPE: keep its default, fatal disposition.
    testsupport::SigpipeDisposition fatal(testsupport::Sigpipe::Default);
    // 99999999999 does not fit a 32-bit int, so that row checks that such a status is refused and
    // not cut down to some other number.
    struct Case {
        std::string name;
        PlainReply reply;
    } cases[] = {
        {"closed without data", PlainReply::close()},
        {"reset", PlainReply::reset()},
        {"not http", PlainReply::raw("FOO/1.1 200 OK\r\n\r\nx")},
        {"no status number", PlainReply::raw("HTTP/1.1 OK\r\n\r\nx")},
        {"status beyond int", PlainReply::raw("HTTP/1.1 99999999999 Big\r\n\r\nx")},
        {"version only", PlainReply::raw("HTTP/1.1")},
        // A reply whose head never ends is no HTTP answer (the CA's client fails too).
        {"no blank line", PlainReply::raw("HTTP/1.1 200 OK\r\nX: y")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlainHttpServer srv([&](const PlainRequest &) { return c.reply; });
        ASSERT_TRUE(srv.start());
        Outcome o = fetch(srv.url() + "/t");
        EXPECT_EQ(o.rc, -1);
        EXPECT_EQ(o.status, 0);
        EXPECT_TRUE(o.body_null);
        EXPECT_EQ(o.error, "preflight: malformed response from 127.0.0.1");
    }
    // Checked after all the cases, so it covers the resets too. The disposition belongs to the
    // whole process, and a prober that changed it would change it for the program calling it.
    fatal.expect_untouched();
}

// A connect that finds nothing listening and one that gets no answer at all
// call for different fixes, and the message says which it was.
TEST_F(PlainProber, RefusedAndUnansweredConnectsAreToldApart) {
    testsupport::DroppingListener dropping;
    struct Case {
        const char *name;
        int port;
        std::string why;
    };
    // Picked once and stored, because the same number goes into both the URL and the expected
    // message.
    const int closed = testsupport::free_port();
    std::vector<Case> cases = {
        {"refused", closed, std::string("refused ") + kDash + " nothing listens on port " + std::to_string(closed) + " there"},
    };
    // The dropped case is added only where the platform can provide such a listener. It takes
    // about 5 seconds, the connect limit its message names.
    if (dropping.ok())
        cases.push_back({"dropped", dropping.port(),
                         "no answer from 127.0.0.1:" + std::to_string(dropping.port()) + " within 5 s " + kDash +
                             " a firewall is dropping the connection, or the address is wrong"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = fetch("http://127.0.0.1:" + std::to_string(c.port) + "/x");
        // The host as written comes first, then in parentheses the address it resolved to; here
        // the two are equal.
        std::string expected =
            "preflight: cannot connect to 127.0.0.1 (127.0.0.1):" + std::to_string(c.port) + " " + kDash + " " + c.why;
        EXPECT_EQ(o.rc, -1);
        EXPECT_EQ(o.status, 0);
        EXPECT_TRUE(o.body_null);
        EXPECT_EQ(o.error, expected);
        EXPECT_NE(log_text().find("ERROR " + expected), std::string::npos);
    }
    // The skip stands at the end so that the refused case has been checked by then. It makes the
    // reduced run visible in the test report.
    if (!dropping.ok()) GTEST_SKIP() << "no dropping listener on this platform: only the refused case ran";
}

TEST_F(PlainProber, UnresolvableHostFails) {
    // The host between the slashes is empty. That is not refused as an unsupported URL; it gets as
    // far as the lookup and fails there, so the message ends in an empty name.
    Outcome o = fetch("http:///path");
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(o.body_null);
    EXPECT_EQ(o.error, "preflight: DNS lookup failed for ");
    // The search stops at "rc=" because the resolver's error numbers differ between platforms.
    EXPECT_NE(log_text().find("ERROR preflight: getaddrinfo() failed rc="), std::string::npos);
}

// A chain /hop/0 -> /hop/1 -> ... -> /hop/<last>, which answers 200.
PlainHttpServer::Handler chain_to(int last, int status = 302) {
    // Captures by value: the server keeps the handler long after chain_to() has returned, when its
    // parameters are gone.
    return [=](const PlainRequest &r) {
        // Skips the 5 characters of "/hop/", so "/hop/3" gives 3. With last = 1, "/hop/0" is
        // redirected to "/hop/1", which answers 200: a chain makes as many redirects as last says.
        int n = std::atoi(r.target.c_str() + 5);
        if (n >= last) return PlainReply::http(200, "", "end of chain");
        return PlainReply::http(status, "Location: " + base(r) + "/hop/" + std::to_string(n + 1) + "\r\n", "moved");
    };
}

TEST_F(PlainProber, FollowsEachRedirectStatus) {
    for (int status : {301, 302, 307, 308}) {
        SCOPED_TRACE(status);
        PlainHttpServer srv(chain_to(1, status));
        ASSERT_TRUE(srv.start());
        Outcome o = fetch(srv.url() + "/hop/0");
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.status, 200);
        EXPECT_EQ(o.body, "end of chain");
        // Comparing the whole list also shows that neither hop was asked for twice.
        EXPECT_EQ(targets(srv), (std::vector<std::string>{"/hop/0", "/hop/1"}));
    }
}

// A reply that is not followed is a result, not an error: rc is 0 and the caller gets its status
// and body. This holds for 303 too, although it has a Location, and for a 301 whose Location is
// only blanks, which counts as none. Following the targets on port 1 would show up as another
// status or a failed call.
TEST_F(PlainProber, OtherStatusesAndBareRedirectsEndTheCall) {
    struct Case {
        int status;
        std::string headers;
    } cases[] = {
        {303, "Location: http://127.0.0.1:1/elsewhere\r\n"},
        {300, "Location: http://127.0.0.1:1/elsewhere\r\n"},
        {304, "Location: http://127.0.0.1:1/elsewhere\r\n"},
        {302, ""},
        {301, "Location:   \r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        PlainHttpServer srv([&](const PlainRequest &) { return PlainReply::http(c.status, c.headers, "stay"); });
        ASSERT_TRUE(srv.start());
        Outcome o = fetch(srv.url() + "/x");
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.body, c.status == 304 ? "" : "stay");  // a 304 reply has no body
        EXPECT_EQ(srv.requests().size(), 1u);
    }
}

// The budget counts redirects, not requests. Five hops with a budget of 5 succeed after 6
// requests. Six hops with the same budget also make 6 requests, but the sixth reply is one more
// redirect, so the call fails and reports that reply's status, 302. With a budget of 0 a plain 200
// still succeeds.
TEST_F(PlainProber, RedirectBudget) {
    struct Case {
        int hops;
        int max_redirects;
        int rc;
        int status;
    } cases[] = {
        {5, 5, 0, 200},
        {6, 5, -1, 302},
        {1, 0, -1, 302},
        {0, 0, 0, 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.hops) + " hops, budget " + std::to_string(c.max_redirects));
        PlainHttpServer srv(chain_to(c.hops));
        ASSERT_TRUE(srv.start());
        Outcome o = fetch(srv.url() + "/hop/0", c.max_redirects);
        EXPECT_EQ(o.rc, c.rc);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.body_null, c.rc != 0);
        if (c.rc != 0) {
            EXPECT_EQ(o.error, "preflight: too many redirects");
        }
        // The hop over budget is never fetched.
        EXPECT_EQ(srv.requests().size(), static_cast<size_t>(std::min(c.hops, c.max_redirects) + 1));
    }
}

TEST_F(PlainProber, RedirectToHttpsIsAcceptableWithinBudget) {
    PlainHttpServer srv([](const PlainRequest &) {
        return PlainReply::http(301, "Location: https://secure.test/y\r\n", "moved");
    });
    ASSERT_TRUE(srv.start());

    // Moving to HTTPS uses up one redirect like any other, so a budget of 1 is just enough.
    // secure.test is never contacted; the call ends with 299 as soon as the scheme is seen.
    Outcome within = fetch(srv.url() + "/x", 1);
    EXPECT_EQ(within.rc, 0);
    EXPECT_EQ(within.status, 299);
    EXPECT_FALSE(within.body_null);
    EXPECT_EQ(within.body, "");

    // The budget is checked before the new URL's scheme.
    Outcome over = fetch(srv.url() + "/x", 0);
    EXPECT_EQ(over.rc, -1);
    EXPECT_EQ(over.status, 301);
    EXPECT_TRUE(over.body_null);
    EXPECT_EQ(over.error, "preflight: too many redirects");
}

TEST_F(PlainProber, RedirectToUnsupportedTargetKeepsItsStatus) {
    // "next/page" has no leading slash and no scheme, and it is not resolved against the current
    // path. The call fails with the target as written in the message, but status still tells which
    // redirect led there.
    PlainHttpServer srv([](const PlainRequest &) { return PlainReply::http(307, "Location: next/page\r\n", "m"); });
    ASSERT_TRUE(srv.start());
    Outcome o = fetch(srv.url() + "/x");
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.status, 307);
    EXPECT_TRUE(o.body_null);
    EXPECT_EQ(o.error, "preflight: unsupported URL next/page");
}

// The redirect target comes from the header section only, by a name in any
// letter case; a "Location:" line in a body is just text.
TEST_F(PlainProber, LocationIsTakenFromTheHeadersOnly) {
    // "{base}" stands for the server's own URL, which is unknown until the server runs. The body
    // names the target that was reached, so "at /right" tells a correct hop from one to /wrong.
    struct Case {
        std::string name;
        std::string headers;
        std::string body;
        int status;
        std::string expect_body;
    } cases[] = {
        {"only in body", "", "see\nLocation: {base}/right\nthere", 302, "see\nLocation: {base}/right\nthere"},
        {"body capital does not beat header lower", "location: {base}/right\r\n", "x\nLocation: {base}/wrong\n", 200,
         "at /right"},
        {"blanks skipped", "Location:    {base}/right  \r\n", "", 200, "at /right"},
        {"lower case alone", "location: {base}/right\r\n", "", 200, "at /right"},
        {"upper case", "LOCATION: {base}/right\r\n", "", 200, "at /right"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the 6 characters of "{base}" until none are left. Each search starts again from
        // the front, which ends because the URL put in does not contain the placeholder itself.
        auto fill = [](std::string s, const std::string &b) {
            for (size_t at; (at = s.find("{base}")) != std::string::npos;) s.replace(at, 6, b);
            return s;
        };
        PlainHttpServer srv([&](const PlainRequest &r) {
            if (r.target != "/start") return PlainReply::http(200, "", "at " + r.target);
            return PlainReply::http(302, fill(c.headers, base(r)), fill(c.body, base(r)));
        });
        ASSERT_TRUE(srv.start());
        Outcome o = fetch(srv.url() + "/start");
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.status, c.status);
        // In the first case the 302 itself is the result, so its body comes back with the URL
        // filled in; the expected text is filled in the same way.
        EXPECT_EQ(o.body, fill(c.expect_body, srv.url()));
    }
}

// The run log tells each hop: where the name led, what went out, what came
// back, and where the redirect points.
TEST_F(PlainProber, NarratesEveryHopInOrder) {
    PlainHttpServer srv(chain_to(1));
    ASSERT_TRUE(srv.start());
    const std::string port = std::to_string(srv.port());
    const std::string first = srv.url() + "/hop/0", second = srv.url() + "/hop/1";
    ASSERT_EQ(fetch(first).status, 200);

    // Rebuilds the reply chain_to() sends for "/hop/0", since the log line gives its size and
    // text. Status, header and body text here must stay equal to those in chain_to().
    const std::string moved = PlainReply::http(302, "Location: " + second + "\r\n", "moved").bytes;
    const std::string resolves = "INFO  preflight: 127.0.0.1 resolves to 127.0.0.1 (connecting :" + port + ")\n";
    const std::string expected[] = {
        resolves,
        // The log writes line breaks inside a message escaped.
        "TRACE preflight: request:\\nGET /hop/0 HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n"
        "User-Agent: lumivane-acme-http01-preflight\\r\\nAccept: */*\\r\\nConnection: close\\r\\n\\r\\n\n",
        "TRACE preflight: raw response (" + std::to_string(moved.size()) + " bytes):\\n" +
            std::regex_replace(moved, std::regex("\r\n"), "\\r\\n") + "\n",
        "INFO  preflight: GET " + first + " -> HTTP 302\n",
        "INFO  preflight: redirect -> " + second + "\n",
        resolves,
        "TRACE preflight: request:\\nGET /hop/1 HTTP/1.1\\r\\n",
        "INFO  preflight: GET " + second + " -> HTTP 200\n",
    };
    const std::string log = log_text();
    size_t at = 0;
    // Each search starts where the previous match ended, so a line in the wrong place counts as
    // not found. That is also why the line about resolving can be listed twice: the second one has
    // to come after the redirect.
    for (const std::string &line : expected) {
        size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\nlog:\n" << log;
        at = found + line.size();
    }
    // A normal redirect chain leaves nothing in the log that asks for attention.
    EXPECT_EQ(log.find("WARN "), std::string::npos);
    EXPECT_EQ(log.find("ERROR"), std::string::npos);
}

TEST_F(PlainProber, HostOverrideIsSentOnEveryHop) {
    // Two redirects, so three requests: "/hop/0", "/hop/1" and "/hop/2".
    PlainHttpServer srv(chain_to(2, 301));
    ASSERT_TRUE(srv.start());
    Outcome o = fetch(srv.url() + "/hop/0", 5, "site.example");
    EXPECT_EQ(o.status, 200);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const PlainRequest &r : reqs) EXPECT_EQ(r.host, "site.example");
    std::string log = log_text();
    size_t lines = 0;
    // Counts the matches. Moving on by one character after each is enough, since the next search
    // then starts past the beginning of the match just found.
    for (size_t at = 0; (at = log.find("preflight: connecting to 127.0.0.1 but sending Host: site.example", at)) !=
                        std::string::npos;
         ++at)
        ++lines;
    EXPECT_EQ(lines, 3u);
}

// An endless body stops at 1 MiB and the call still succeeds with it; an
// endless head is no answer at all.
TEST_F(PlainProber, BodyIsCappedAtOneMebibyte) {
    // Both servers send far more than the cap. The difference is whether the header section ended:
    // if it did, the first MiB of body is the answer; if not, there is no status or body to give.
    struct Case {
        std::string name;
        std::string head;
        bool answer;
    } cases[] = {
        {"after headers", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", true},
        {"no blank line", "HTTP/1.1 200 OK\r\nX: ", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlainHttpServer srv([&](const PlainRequest &) { return PlainReply::stream(c.head, 8 * kCap); });
        ASSERT_TRUE(srv.start());
        Outcome o = fetch(srv.url() + "/big");
        if (!c.answer) {
            EXPECT_EQ(o.rc, -1);
            EXPECT_EQ(o.error, "preflight: malformed response from 127.0.0.1");
            continue;
        }
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.status, 200);
        ASSERT_EQ(o.body.size(), kCap);
        std::string expected;
        // Rebuilds the start of the stream from the same pattern the server sends. The comparison
        // is for exact equality, so the pieces have to add up to kCap without a remainder.
        for (size_t i = 0; expected.size() < kCap; ++i) expected += testsupport::stream_pattern(i);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 1 MiB each.
        EXPECT_TRUE(o.body == expected) << "kept body differs from the first MiB sent";
    }
}

// Where a CA does not follow a redirect, the self-check fails the name
// naming the rule; where it does, the probe goes on.
TEST_F(PlainProber, RedirectsAreFollowedOnlyWhereACaFollowsThem) {
    // The rules apply to redirect targets, not to the first URL, which here is itself an IP
    // address on an arbitrary port. The first row breaks both rules, and the expected message
    // names the port, so that check comes first. The row with 127.1 shows that a shortened IPv4
    // address counts as an address and not as a name.
    struct Case {
        std::string location;  // {port}: the server's own port
        std::string error;     // "" when the probe goes on (here: to the HTTPS outcome)
    } cases[] = {
        {"http://127.0.0.1:{port}/next", "a CA follows redirects to ports 80 and 443 only, not to port {port}"},
        {"http://site.test:8080/next", "a CA follows redirects to ports 80 and 443 only, not to port 8080"},
        {"https://site.test:8443/next", "a CA follows redirects to ports 80 and 443 only, not to port 8443"},
        {"http://192.0.2.1/next", "a CA follows redirects to names only, not to the IP address 192.0.2.1"},
        {"https://[2001:db8::1]:443/next", "a CA follows redirects to names only, not to the IP address [2001:db8::1]"},
        {"http://127.1/next", "a CA follows redirects to names only, not to the IP address 127.1"},
        {"https://site.test/next", ""},
        {"https://site.test:443/next", ""},
    };
    for (const Case &c : cases) {
        PlainHttpServer srv([&](const PlainRequest &r) {
            std::string location = std::regex_replace(c.location, std::regex("\\{port\\}"), std::to_string(r.port));
            return PlainReply::http(302, "Location: " + location + "\r\n", "moved");
        });
        ASSERT_TRUE(srv.start());
        const std::string port = std::to_string(srv.port());
        const std::string location = std::regex_replace(c.location, std::regex("\\{port\\}"), port);
        SCOPED_TRACE(location);
        CaOutcome o = fetch_as_ca(srv.url() + "/start");
        // The first row points back at this same server, so a count of one shows that the target
        // was refused before it was contacted.
        EXPECT_EQ(srv.requests().size(), 1u);
        if (c.error.empty()) {
            EXPECT_EQ(o.out.rc, 0) << o.out.error;
            EXPECT_EQ(o.out.status, 299);
            continue;
        }
        EXPECT_EQ(o.out.rc, -1);
        EXPECT_EQ(o.out.status, 302);
        EXPECT_TRUE(o.out.body_null);
        EXPECT_EQ(o.out.error, "preflight: a redirect leads to " + location + ", which a CA does not follow: " +
                                   std::regex_replace(c.error, std::regex("\\{port\\}"), port));
        EXPECT_EQ(o.conn.failure, probe_failure::redirect_rule);
        // The exported prober keeps following any http URL.
        if (location.find("{port}") == std::string::npos && c.location.find("{port}") != std::string::npos) {
            EXPECT_EQ(fetch(srv.url() + "/start", 1).error, "preflight: too many redirects");
        }
    }
}

// A server that takes the connection and says nothing fails the name once a
// CA would give up; a slow answer passes with a warning.
TEST_F(PlainProber, ReplyWaitAndSlowAnswers) {
    // Takes the connection and sends nothing. The wait is cut to 300 ms below to keep the test
    // short.
    PlainHttpServer silent([](const PlainRequest &) { return PlainReply::hold(""); });
    ASSERT_TRUE(silent.start());
    CaOutcome none = fetch_as_ca(silent.url() + "/x", 300);
    EXPECT_EQ(none.out.rc, -1);
    // rfind() with position 0 tests for a prefix. The text after "within " gives the time and is
    // not compared.
    EXPECT_EQ(none.out.error.rfind("preflight: 127.0.0.1 took the connection but sent no answer within ", 0), 0u)
        << none.out.error;
    EXPECT_EQ(none.conn.failure, probe_failure::no_reply);

    PlainHttpServer slow([](const PlainRequest &) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return PlainReply::http(200, "Server: slowpoke/1\r\n", "token.key");
    });
    ASSERT_TRUE(slow.start());
    // The reply takes 400 ms: over the slow limit of 100 ms, well inside the full wait. The call
    // therefore succeeds, and conn records the delay and the Server header.
    CaOutcome late = fetch_as_ca(slow.url() + "/x", kCaReplyWaitMs, 100);
    EXPECT_EQ(late.out.rc, 0) << late.out.error;
    EXPECT_EQ(late.out.body, "token.key");
    EXPECT_GT(late.conn.slowest_reply_ms, 100);
    EXPECT_EQ(late.conn.server, "slowpoke/1");
    // Within the slow limit nothing is flagged.
    CaOutcome in_time = fetch_as_ca(slow.url() + "/x");
    EXPECT_EQ(in_time.out.rc, 0);
    // The same 400 ms stay under the default slow limit, and the field remains 0: it holds a time
    // only for replies over the limit, not for the slowest of all replies.
    EXPECT_EQ(in_time.conn.slowest_reply_ms, 0);
}

// Relative redirects and the default port need port 80; each test process
// takes its own loopback address so parallel runs do not collide.
class PlainProberPort80 : public PlainProber {
protected:
    void SetUp() override {
        // This override replaces the base version, so the base has to be called for the log to be
        // opened.
        PlainProber::SetUp();
        int pid = static_cast<int>(platform::process_id());
        addr_ = "127.77." + std::to_string((pid / 254) % 256) + "." + std::to_string(1 + pid % 254);
        eighty_ = std::make_unique<PlainHttpServer>(
            [](const PlainRequest &r) { return PlainReply::http(200, "", "eighty " + r.target); }, addr_, 80);
        // Port 80 often needs privileges, and some systems do not accept every 127.x address.
        // Skipping here keeps the test body from running; TearDown() still runs and closes the
        // log.
        if (!eighty_->start()) GTEST_SKIP() << "cannot bind " << addr_ << ":80 here";
    }

    std::string addr_;
    // Held by pointer because the address is worked out in SetUp(), after the members have been
    // constructed.
    std::unique_ptr<PlainHttpServer> eighty_;
};

TEST_F(PlainProberPort80, RelativeRedirectGoesToPortEightyWithTheSameHostOverride) {
    // Listens on the same address as eighty_ but on another port. The Location has no host and no
    // port, so the answer "eighty /next?q" proves that the prober kept the host and went to port
    // 80, not back to the port it came from.
    PlainHttpServer other([](const PlainRequest &) { return PlainReply::http(302, "Location: /next?q\r\n", ""); },
                          addr_);
    ASSERT_TRUE(other.start());
    Outcome o = fetch(other.url() + "/x", 5, "site.example");
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, "eighty /next?q");
    auto first = other.requests();
    auto second = eighty_->requests();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].host, "site.example");
    EXPECT_EQ(second[0].host, "site.example");
}

// Relative redirects keep the name and port 80, so a CA follows ten of them;
// the eleventh fails, and a loop is called one.
TEST_F(PlainProberPort80, ACaFollowsTenRedirects) {
    // Frees port 80 on this address, which the chain server below has to bind itself.
    eighty_->stop();
    PlainHttpServer chain(
        [](const PlainRequest &r) {
            // Handled first, because the parsing below expects a target of the form
            // "/hop/<n>/<last>".
            if (r.target == "/loop") return PlainReply::http(301, "Location: /loop\r\n", "");
            int n = std::atoi(r.target.c_str() + 5);
            // Looks for the slash after n, starting at position 5, and reads last behind it. For
            // "/hop/3/10", n is 3 and last is 10. The redirect passes on the "/10" part unchanged,
            // so one server can serve chains of different lengths.
            if (n >= std::atoi(r.target.c_str() + r.target.find('/', 5) + 1))
                return PlainReply::http(200, "", "end of chain");
            return PlainReply::http(302, "Location: /hop/" + std::to_string(n + 1) + r.target.substr(r.target.find('/', 5)) + "\r\n", "");
        },
        addr_, 80);
    if (!chain.start()) GTEST_SKIP() << "cannot bind " << addr_ << ":80 again";
    const std::string dash = kDash;
    // "/hop/0/10" needs ten redirects and succeeds; "/hop/0/11" needs an eleventh and fails. The
    // start URL is an IP address, yet the rule against addresses does not apply, because relative
    // redirects stay on the host already in use.
    struct Case {
        std::string path;
        int rc;
        std::string error;
    } cases[] = {
        {"/hop/0/10", 0, ""},
        {"/hop/0/11", -1, "preflight: too many redirects " + dash + " a CA follows at most 10"},
        {"/loop", -1, "preflight: too many redirects " + dash + " the redirects go round in a loop (back to http://" +
                          addr_ + "/loop); a CA follows at most 10"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        CaOutcome o = fetch_as_ca("http://" + addr_ + c.path);
        EXPECT_EQ(o.out.rc, c.rc);
        EXPECT_EQ(o.out.error, c.error);
        // The flag separates a true loop from a chain that is merely too long, although both fail
        // for too many redirects.
        EXPECT_EQ(o.conn.redirect_loop, c.path == "/loop");
        if (c.rc == 0) {
            EXPECT_EQ(o.out.body, "end of chain");
        }
    }
}

TEST_F(PlainProberPort80, NoPortMeansEightyAndColonInPathStaysInPath) {
    Outcome o = fetch("http://" + addr_ + "/a:b");
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.body, "eighty /a:b");
    ASSERT_EQ(eighty_->requests().size(), 1u);
    // The Host header is the bare address, with no port added.
    EXPECT_EQ(eighty_->requests()[0].host, addr_);
}

}  // namespace
