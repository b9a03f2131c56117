// SPDX-License-Identifier: Apache-2.0
// acme_validate against a scripted CA: the gate, publication, the preflight
// through real local servers, triggering, polling and the withdrawal at
// every exit. Preflight cases that need port 80 live in the e2e suite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/platform/files.h"
#include "core/core.h"
#include "core/self_check.h"
#include "support/dropping_listener.h"
#include "support/fake_ca.h"
#include "support/jws_check.h"
#include "support/log_capture.h"
#include "support/plain_http_server.h"
#include "support/poll_clock.h"
#include "support/process.h"

using namespace testsupport;

namespace {

// The waits before the first n polls of one authorization: 0.5 s after its
// challenge is answered, then 1 s, 2 s and every 3 s.
std::vector<poll_ms> curve_waits(size_t n) {
    // With n = 0 the list is empty, which fits a validation that fails before its first poll. With
    // n = 4 it holds 500, 1000, 2000 and 3000 ms, so the polls fall 0.5, 1.5, 3.5 and 6.5 s after
    // the challenge.
    std::vector<poll_ms> out;
    for (size_t i = 0; i < n; ++i) out.push_back(poll_ms{i == 0 ? 500 : i == 1 ? 1000 : i == 2 ? 2000 : 3000});
    return out;
}

// One scripted answer, turned into raw HTTP text by answer(). The handlers keep copies, so a Reply
// may be a temporary.
struct Reply {
    int status;  // 0: hang up without answering
    std::string body;
};

// Fixture for the tests below. A test first scripts the CA, then runs acme_init and acme_order,
// may redirect an entry's fetch_url to a local server, and only then calls acme_validate. Members
// are destroyed in reverse order of declaration, so the log capture is set up before the CA and
// outlives it.
class Validate : public ::testing::Test {
protected:
    // The default script leads to success: the challenge is accepted as "processing" and the first
    // poll says "valid". A test replaces only the answers it cares about. The port is picked first
    // because config() and listener_url() both build on it.
    void SetUp() override {
        listen_port = free_port();
        challenge_reply({200, ca.http01_challenge("token0", "processing")});
        poll_replies({{200, "{\"status\":\"valid\"}"}});
    }
    // Runs after a failed ASSERT too, so a listener left up by one test does not keep running into
    // the next. The fixture's members still exist at this point.
    void TearDown() override {
        acme_http01_stop();
    }

    // Splices settings into the JSON object the fake CA supplies: pop_back drops its closing brace
    // and the return line puts one back. A non-empty extra must therefore begin with a comma, as
    // in ",\"skip_preflight\":true".
    std::string config(const std::string &extra) const {
        std::string c = ca.config(tmp.path() + "/store");
        c.pop_back();
        return c + ",\"listen_addr\":\"127.0.0.1\",\"listen_port\":" + std::to_string(listen_port) + extra + "}";
    }
    // A failed ASSERT returns from this helper only, not from the test that called it. Callers
    // wrap it in ASSERT_NO_FATAL_FAILURE so that they stop as well and do not go on to read an
    // order that was never made.
    void init_and_order(const std::string &extra = "") {
        ASSERT_EQ(acme_init(config(extra).c_str()), 0) << acme_last_error();
        ASSERT_EQ(acme_order("{\"domains\":[\"example.com\"]}"), 0) << acme_last_error();
    }

    // What the CA answers to the challenge response.
    void challenge_reply(const Reply &r) {
        // The reply is captured by value because the handler is called long after this function
        // has returned.
        ca.on("POST /chall/token0", [this, r](const HttpRequest &) { return answer(r); });
    }
    // The authorization as the order reads it, then the poll answers in
    // turn (the last one repeats).
    void poll_replies(std::vector<Reply> polls, std::string first = "") {
        // The default first answer is a pending authorization that offers the token0 challenge.
        // NothingToDoWhenEveryAuthorizationIsValid passes its own to start from a settled one.
        if (first.empty()) first = ca.authz_json("example.com", "pending", ca.http01_challenge("token0"));
        // The count lives behind a shared pointer so that copies of the handler advance the same
        // number. It starts at zero with each call of poll_replies, so a test that orders again
        // has to script the replies again first, or the new order's fetch would be answered as a
        // poll.
        auto calls = std::make_shared<std::atomic<int>>(0);
        ca.on("POST /authz/0", [this, calls, polls, first](const HttpRequest &) {
            int n = (*calls)++;
            if (n == 0) return http_response(200, first, ca.nonce_header());
            // Call 0 was the order's fetch, so poll n takes entry n - 1, held at the last one:
            // with two replies, calls 1, 2 and 3 take entries 0, 1 and 1. The list must not be
            // empty, since size() - 1 would then wrap round to a huge index.
            return answer(polls[std::min<size_t>((size_t)n - 1, polls.size() - 1)]);
        });
    }

    // Status 0 becomes an empty response, which stands for hanging up. Any other reply carries a
    // nonce header, errors included, because an ACME client needs a nonce for its next signed
    // request.
    std::string answer(const Reply &r) {
        return r.status == 0 ? std::string() : http_response(r.status, r.body, ca.nonce_header());
    }

    // Finds the first message that begins with the prefix, whatever its tag. The result is a
    // position in the whole capture, so two of them can be compared to show which line was logged
    // earlier.
    size_t index_of(const std::string &prefix) const {
        std::vector<std::string> m = log.messages();
        for (size_t i = 0; i < m.size(); ++i)
            if (m[i].rfind(prefix, 0) == 0) return i;
        return std::string::npos;
    }
    // The tag must match exactly but the needle may stand anywhere in the message. A line logged
    // at another level does not count, so these checks pin the level as well as the text.
    bool logged(const std::string &tag, const std::string &needle) const {
        for (const LogLine &l : log.lines())
            if (l.tag == tag && l.message.find(needle) != std::string::npos) return true;
        return false;
    }
    // The address at which the tool's own listener serves a token. Tests store it in fetch_url so
    // that the preflight needs neither DNS nor port 80.
    std::string listener_url(const std::string &token) const {
        return "http://127.0.0.1:" + std::to_string(listen_port) + "/.well-known/acme-challenge/" + token;
    }

    // Collects lines for the whole test, across several acme_init calls. Tests that loop over
    // cases note the current size and look only at what comes after it.
    LogCapture log;
    TempDir tmp;
    FakeCa ca;
    int listen_port = 0;
    // Stands in for real time while polling: waits are recorded and move the scripted time, so a
    // test can cover the full 90 s limit without lasting that long.
    ScriptedPollClock clock;
};

TEST_F(Validate, RefusedUnlessAnOrderIsActive) {
    // Two states without an order are tried, before acme_init and after it, and both must give the
    // same refusal.
    EXPECT_EQ(acme_validate(), -1);
    EXPECT_STREQ(acme_last_error(), "no active order");
    ASSERT_EQ(acme_init(config("").c_str()), 0) << acme_last_error();
    EXPECT_EQ(acme_validate(), -1);
    EXPECT_STREQ(acme_last_error(), "no active order");
    EXPECT_FALSE(acme_http01_running());
    // No publish line means the gate closes before anything is put online.
    EXPECT_EQ(index_of("publish:"), std::string::npos);
}

// The preflight fetches through the library's own listener, the CA is told
// and polled, and the listener is down before success is announced.
TEST_F(Validate, SucceedsAndWithdrawsBeforeReportingSuccess) {
    ASSERT_NO_FATAL_FAILURE(init_and_order());
    // Must come after the order, which creates the entry, and before acme_validate, which starts
    // the listener this address points to.
    set_field(g.authz[0].fetch_url, listener_url("token0"));

    ASSERT_EQ(acme_validate(), 0) << acme_last_error();
    EXPECT_STREQ(g.state, "validated");
    EXPECT_STREQ(g.authz[0].status, "valid");
    EXPECT_FALSE(acme_http01_running());
    EXPECT_TRUE(logged("INFO", "preflight OK for example.com (200, body matches)"));
    EXPECT_TRUE(logged("DEBUG", "validate: example.com authz status=valid (try 1/31)"));
    EXPECT_TRUE(logged("INFO", "validate: example.com VALID"));

    std::vector<HttpRequest> responses = ca.requests_to("POST /chall/token0");
    ASSERT_EQ(responses.size(), 1u);
    auto jws = decode_jws(responses[0].body);
    ASSERT_TRUE(jws.has_value());
    // In ACME an empty JSON object as the payload tells the CA that the challenge is ready to be
    // checked.
    EXPECT_EQ(jws->payload, "{}");
    // Valid at the first poll, so the only wait is the initial 0.5 s and nothing is slept after
    // the answer.
    EXPECT_EQ(clock.sleeps(), std::vector<poll_ms>{poll_ms{500}});

    size_t stopped = index_of("http01: stopped"), done = index_of("validate: all authorizations valid");
    ASSERT_NE(stopped, std::string::npos);
    // A missing line gives npos, the largest size_t, which would satisfy the comparison below
    // without proving any order.
    ASSERT_NE(done, std::string::npos);
    EXPECT_LT(stopped, done);

    EXPECT_EQ(acme_validate(), -1);  // a second call has no order left
    EXPECT_STREQ(acme_last_error(), "no active order");
}

TEST_F(Validate, FailedPublicationStopsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(init_and_order());
    // Occupies the configured port before acme_validate gets to it, so the listener's bind fails.
    // It starts after the order, so the failure belongs to publication alone.
    PlainHttpServer squatter([](const PlainRequest &) { return PlainReply::close(); }, "127.0.0.1", listen_port);
    ASSERT_TRUE(squatter.start());
    EXPECT_EQ(acme_validate(), -1);
    EXPECT_NE(std::string(acme_last_error()).find("bind 127.0.0.1:" + std::to_string(listen_port)), std::string::npos)
        << acme_last_error();
    // Without a published token a preflight could only fail, and asking the CA would cost an
    // attempt, so neither may have begun. The state stays at "ordered".
    EXPECT_EQ(index_of("preflight"), std::string::npos);
    EXPECT_TRUE(ca.requests_to("POST /chall/token0").empty());
    EXPECT_STREQ(g.state, "ordered");
}

// Two domains fail the preflight in different ways: the CA is never asked,
// the last failure's text stands, and the listener goes down.
TEST_F(Validate, PreflightFailuresNeverReachTheCa) {
    // The order now lists two authorizations. The first keeps the script from SetUp, so only
    // /authz/1 needs a handler of its own.
    ca.on("POST /order", [this](const HttpRequest &) {
        return http_response(201, ca.order_json(2), ca.nonce_header() + "Location: " + ca.url("/order/1") + "\r\n");
    });
    ca.on("POST /authz/1", [this](const HttpRequest &) {
        return http_response(200, ca.authz_json("www.example.com", "pending", ca.http01_challenge("token1")),
                             ca.nonce_header());
    });
    // The handler takes this by reference because the key authorization is known only once
    // acme_order has run. It is filled in below, before the preflight sends its first request.
    std::string served_body;
    PlainHttpServer web([&](const PlainRequest &) { return PlainReply::http(200, "", served_body); });
    ASSERT_TRUE(web.start());
    ASSERT_EQ(acme_init(config("").c_str()), 0) << acme_last_error();
    ASSERT_EQ(acme_order("{\"domains\":[\"example.com\",\"www.example.com\"]}"), 0) << acme_last_error();
    served_body = std::string(g.authz[1].key_authorization) + "\n";  // exact comparison: a line end fails
    // Nothing listens on a port just reported free, so this name fails on connecting, while the
    // other one connects and gets a wrong body. Two kinds of failure are thus covered in one run.
    set_field(g.authz[0].fetch_url, "http://127.0.0.1:" + std::to_string(free_port()) + "/.well-known/acme-challenge/token0");
    const std::string url1 = web.url() + "/.well-known/acme-challenge/token1";
    set_field(g.authz[1].fetch_url, url1);

    EXPECT_EQ(acme_validate(), -1);
    // The second name's text is the one that stays as the last error. The first name's failure is
    // found only in the log, which is checked next.
    EXPECT_EQ(std::string(acme_last_error()),
              "preflight failed for www.example.com: the CA will fetch " + url1 +
                  " and must get exactly the key authorization; got HTTP 200");
    EXPECT_TRUE(logged("ERROR", "preflight FAILED for example.com: preflight: cannot connect to 127.0.0.1"));
    EXPECT_TRUE(logged("ERROR", "preflight FAILED for www.example.com: HTTP 200"));
    EXPECT_EQ(index_of("preflight: asking the server about itself"), std::string::npos);  // only after 4xx/5xx
    EXPECT_TRUE(logged("INFO", "preflight: fetching " + url1));
    EXPECT_TRUE(logged("ERROR", "preflight: 2 domain(s) unreachable \xE2\x80\x94 aborting BEFORE asking the CA (this "
                                "protects your rate limit). Fix routing then retry, or pass --skip-preflight to force."));
    EXPECT_TRUE(ca.requests_to("POST /chall/token0").empty());
    EXPECT_TRUE(ca.requests_to("POST /chall/token1").empty());
    EXPECT_FALSE(acme_http01_running());
    EXPECT_STREQ(g.state, "ordered");
}

// Sixteen names are checked at once: each good server answers only once all
// fifteen good requests are in (a one-by-one check would give up waiting on
// the first), and the one that never answers costs one connect limit. The
// log still reads name by name, in order, and the CA is not asked.
TEST_F(Validate, EveryNameIsCheckedAtOnceAndLoggedInOrder) {
    constexpr int kNames = 16, kBad = 7;
    // Connection attempts to this port get no answer at all, unlike a closed port, which refuses
    // at once. The client has to run into its own connect limit.
    DroppingListener dropping;
    if (!dropping.ok()) GTEST_SKIP() << "no dropping listener on this platform";
    ca.on("POST /order", [this](const HttpRequest &) {
        return http_response(201, ca.order_json(kNames), ca.nonce_header() + "Location: " + ca.url("/order/1") + "\r\n");
    });
    std::string domains;
    for (int i = 0; i < kNames; ++i) {
        const std::string name = "n" + std::to_string(i) + ".example", token = "token" + std::to_string(i);
        domains += (i ? ",\"" : "\"") + name + "\"";
        // The name and token are captured by value because they are locals of one loop turn, while
        // the handler is called later, during acme_order.
        ca.on("POST /authz/" + std::to_string(i), [this, name, token](const HttpRequest &) {
            return http_response(200, ca.authz_json(name, "pending", ca.http01_challenge(token)), ca.nonce_header());
        });
    }
    ASSERT_EQ(platform::make_directory((tmp.path() + "/site").c_str(), false), 0);  // a web root is never made
    ASSERT_EQ(acme_init(config(",\"webroot\":\"" + tmp.path() + "/site\"").c_str()), 0) << acme_last_error();
    ASSERT_EQ(acme_order(("{\"domains\":[" + domains + "]}").c_str()), 0) << acme_last_error();

    // Guards the arrival count, which the servers' handlers update concurrently. It is declared
    // before the servers, as are the condition variable and the count, so all three are destroyed
    // after the servers whose handlers refer to them.
    std::mutex mu;
    std::condition_variable all_in;
    int arrived = 0;
    std::vector<std::unique_ptr<PlainHttpServer>> servers;
    std::vector<std::string> urls(kNames);
    for (int i = 0; i < kNames; ++i) {
        if (i == kBad) {
            urls[i] = "http://127.0.0.1:" + std::to_string(dropping.port()) + "/.well-known/acme-challenge/token7";
        } else {
            // Copied for each server, so every handler answers with the key authorization of its
            // own name. The rest is captured by reference and shared between them.
            const std::string answer = g.authz[i].key_authorization;
            servers.push_back(std::make_unique<PlainHttpServer>([&, answer](const PlainRequest &) {
                std::unique_lock<std::mutex> lock(mu);
                ++arrived;
                all_in.notify_all();
                // Bounded: a check made one name at a time gets 503 instead of a hang.
                if (!all_in.wait_for(lock, std::chrono::seconds(4), [&] { return arrived >= kNames - 1; }))
                    return PlainReply::http(503, "", "not everybody asked at once");
                return PlainReply::http(200, "", answer);
            }));
            ASSERT_TRUE(servers.back()->start());
            urls[i] = servers.back()->url() + "/.well-known/acme-challenge/token" + std::to_string(i);
        }
        // The same address goes into the entry and into urls, since the expected log lines are
        // built from urls afterwards.
        set_field(g.authz[i].fetch_url, urls[i]);
    }

    // Fifteen good names do not make up for one bad one: the whole call fails and no challenge is
    // answered.
    EXPECT_EQ(acme_validate(), -1);
    const std::string why = "preflight: cannot connect to 127.0.0.1 (127.0.0.1):" + std::to_string(dropping.port()) +
                            " \xE2\x80\x94 no answer from 127.0.0.1:" + std::to_string(dropping.port()) +
                            " within 5 s \xE2\x80\x94 a firewall is dropping the connection, or the address is wrong";
    EXPECT_EQ(acme_last_error(), why);
    EXPECT_TRUE(logged("ERROR", "preflight FAILED for n7.example: " + why));
    EXPECT_TRUE(logged("ERROR", "preflight: 1 domain(s) unreachable"));
    EXPECT_TRUE(ca.requests_to("POST /chall/token0").empty());
    // Each name's lines stand together, the names in order: every line below
    // is there once, so finding them one after another proves the order.
    std::vector<std::string> expected;
    // A good name logs its fetch, the HTTP status and the verdict. The bad one has no status line
    // and logs the connect error there instead, so each block is three lines long.
    for (int i = 0; i < kNames; ++i) {
        const std::string name = "n" + std::to_string(i) + ".example";
        expected.push_back("preflight: fetching " + urls[i]);
        if (i == kBad) {
            expected.push_back(why);
            expected.push_back("preflight FAILED for " + name + ": " + why);
        } else {
            expected.push_back("preflight: GET " + urls[i] + " -> HTTP 200");
            expected.push_back("preflight OK for " + name + " (200, body matches)");
        }
    }
    const std::vector<std::string> m = log.messages();
    auto from = m.begin();
    for (const std::string &line : expected) {
        auto found = std::find(from, m.end(), line);
        ASSERT_NE(found, m.end()) << "missing or out of order: " << line;
        // The next search begins one past the match, so a line that appears only before this point
        // is reported as missing.
        from = found + 1;
    }
}

TEST_F(Validate, SkippedPreflightFetchesNothing) {
    // This server's 404 would fail a preflight. Success below, together with zero connections,
    // shows that the fetch was left out and not merely that its result was ignored.
    PlainHttpServer web([](const PlainRequest &) { return PlainReply::http(404, "", ""); });
    ASSERT_TRUE(web.start());
    ASSERT_NO_FATAL_FAILURE(init_and_order(",\"skip_preflight\":true"));
    set_field(g.authz[0].fetch_url, web.url() + "/.well-known/acme-challenge/token0");

    ASSERT_EQ(acme_validate(), 0) << acme_last_error();
    EXPECT_EQ(web.connections(), 0);
    size_t skipped = index_of("preflight: SKIPPED by request \xE2\x80\x94 a failure now costs a real CA attempt");
    ASSERT_NE(skipped, std::string::npos);
    EXPECT_LT(skipped, index_of("validate: responding to challenge for example.com"));
}

// What the CA answers while it validates, and what the call makes of it.
TEST_F(Validate, CaAnswersDecideTheOutcome) {
    const std::string pending = "{\"status\":\"pending\"}";
    // One row scripts the CA's answer to the challenge and then to the polls, and states all that
    // acme_validate leaves behind: result, error text, number of polls, entry status and whether
    // the route is blamed.
    struct Case {
        std::string what;
        Reply challenge;
        std::vector<Reply> polls;
        int result;
        std::string error;         // exact last-error text ("" on success)
        // The order's own fetch is not counted. The number is checked through the recorded waits:
        // 2 means 500 and 1000 ms, and 0 means that nothing was slept.
        size_t polls_made;
        std::string entry_status;  // the entry's status afterwards
        bool names_port;           // blames the route to the listener (nobody fetched)
    };
    // The rows run from transport failures to verdicts. A failed request ends the call and leaves
    // the entry "pending", while an answer without a readable status only leads to another poll.
    // Detail texts are cut in the error message: 400 x's go in and 300 come out. The route is
    // blamed only where the CA said "invalid" or stayed pending to the end, not where a request to
    // the CA itself failed.
    const std::vector<Case> cases = {
        {"challenge refused", {400, "{\"detail\":\"" + std::string(400, 'x') + "\"}"}, {}, -1,
         "challenge respond HTTP 400 from " + ca.url("/chall/token0") + ": " + std::string(300, 'x'), 0, "pending",
         false},
        {"challenge not answered", {0, ""}, {}, -1, "malformed HTTP response from 127.0.0.1", 0, "pending", false},
        {"poll not answered", {200, "{}"}, {{0, ""}}, -1, "malformed HTTP response from 127.0.0.1", 1, "pending",
         false},
        {"poll answered 500", {200, "{}"}, {{500, "oops"}}, -1, "authz poll HTTP 500 from " + ca.url("/authz/0") + ": oops", 1,
         "pending", false},
        {"poll answered 200 without body", {200, "{}"}, {{200, ""}}, -1, "authz poll HTTP 200 from " + ca.url("/authz/0") + ": no body",
         1, "pending", false},
        // A stray closing bracket must neither hang the reader nor count as a status.
        {"unreadable answer, then valid", {200, "{}"},
         {{200, "{\"status\":\"invalid\"}}"}, {200, "{\"status\":\"valid\"}"}}, 0, "", 2, "valid", false},
        {"invalid with detail", {200, "{}"},
         {{200, "{\"status\":\"invalid\",\"challenges\":[{\"error\":{\"detail\":\"Connection refused\"}}]}"}}, -1,
         "authorization invalid: Connection refused", 1, "invalid", true},
        {"invalid, detail pretty-printed", {200, "{}"},
         {{200, "{\n   \"status\": \"invalid\",\n   \"error\": {\n      \"detail\": \"404 from the server\"\n   }\n}"}},
         -1, "authorization invalid: 404 from the server", 1, "invalid", true},
        {"invalid without detail", {200, "{}"}, {{200, "{\"status\":\"invalid\"}"}}, -1,
         "authorization for example.com ended: invalid", 1, "invalid", true},
        {"status missing, then valid", {200, "{}"}, {{200, "{}"}, {200, "{\"status\":\"valid\"}"}}, 0, "", 2, "valid", false},
        {"pending for ever", {200, "{}"}, {{200, pending}}, -1, "authorization for example.com ended: pending", 31,
         "pending", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        challenge_reply(c.challenge);
        // poll_replies needs at least one entry. Rows without polls get a pending answer, which is
        // never sent because those rows fail at the challenge.
        poll_replies(c.polls.empty() ? std::vector<Reply>{{200, pending}} : c.polls);
        // Runs after the replies are scripted because the order's fetch uses up call 0 of the new
        // counter. It also starts each row from a new order.
        ASSERT_NO_FATAL_FAILURE(init_and_order(",\"skip_preflight\":true"));
        // The capture still holds the lines of earlier rows, some of which blame the route. Only
        // lines from here on belong to this one.
        size_t first_line = log.lines().size();
        // Drops what init and the order left on the clock, so that sleeps() can be compared with
        // the waits of acme_validate alone.
        clock.restart();

        EXPECT_EQ(acme_validate(), c.result);
        // The error is compared on success too, so a successful call must leave it empty, even
        // after an earlier row has failed.
        EXPECT_EQ(std::string(acme_last_error()), c.error);
        EXPECT_EQ(clock.sleeps(), curve_waits(c.polls_made));
        EXPECT_STREQ(g.authz[0].status, c.entry_status.c_str());
        EXPECT_STREQ(g.state, c.result == 0 ? "validated" : "ordered");
        EXPECT_FALSE(acme_http01_running());

        const std::string blames_route =
            "validate: the CA never reached our listener \xE2\x80\x94 the request died before us (DNS A record, "
            "firewall/NAT on :80, or the IIS rewrite rule is not forwarding to 127.0.0.1:" +
            std::to_string(listen_port) + ")";
        std::vector<LogLine> lines = log.lines();
        bool names_port = false;
        // The whole message has to match, including the port, so a hint that names another port
        // would not count.
        for (size_t i = first_line; i < lines.size(); ++i)
            names_port |= lines[i].tag == "ERROR" && lines[i].message == blames_route;
        EXPECT_EQ(names_port, c.names_port);
    }
}

// The polling schedule on the scripted clock: every pending authorization is
// asked 0.5 s after its challenge was answered, then again 1 s, 2 s and every
// 3 s after its own previous poll (or after a longer Retry-After, up to
// 60 s), for 90 s at most.
TEST_F(Validate, AuthorizationsArePolledInRounds) {
    // Script for one authorization. Polls are counted from 1, without the order's fetch, so
    // valid_after = 1 settles it at the first poll.
    struct Authz {
        int valid_after;          // polls until it answers "valid"; 0: never
        std::string retry_after;  // Retry-After header on its poll replies ("" none)
        int invalid_at = 0;       // the poll that answers "invalid" (0: none)
    };
    struct Case {
        std::string what;
        std::vector<Authz> authz;
        std::vector<std::vector<long>> poll_times;  // per authorization, scripted ms
        std::string error;                          // "" on success
        std::vector<std::string> statuses;          // entry status afterwards
    };
    // The scripted wall clock starts at 2026-01-01 00:00:00 UTC.
    const std::string at_10s = "Thu, 01 Jan 2026 00:00:10 GMT";
    // The curve gives polls at 0.5 and 1.5 s and then every 3 s from 3.5 s to 87.5 s, which is 2 +
    // 29 = 31. The next would fall at 90.5 s, past the limit, hence the 31 polls of the "pending
    // for ever" case above.
    std::vector<long> curve_for_90s{500, 1500};
    for (long t = 3500; t <= 90000; t += 3000) curve_for_90s.push_back(t);
    // The wait after a poll is the longer of the curve and Retry-After. After a poll at 500 ms the
    // curve says 1 s, so "5" moves the next one to 5500, while "1" changes nothing, and after 1500
    // the curve's 2 s wins over it. "3600" is capped at 60 s, giving 60500. With "60" a third poll
    // would fall at 120500, past the limit, so two are all. In the last row a1 turns invalid at
    // 1500, before a2 has had its turn in that round.
    const std::vector<Case> cases = {
        {"one name", {{1, ""}}, {{500}}, "", {"valid"}},
        {"three names settle side by side", {{1, ""}, {2, ""}, {3, ""}},
         {{500}, {500, 1500}, {500, 1500, 3500}}, "", {"valid", "valid", "valid"}},
        {"a Retry-After longer than the curve delays only its own authorization", {{2, "5"}, {3, ""}},
         {{500, 5500}, {500, 1500, 3500}}, "", {"valid", "valid"}},
        {"a Retry-After shorter than the curve is not followed", {{3, "1"}}, {{500, 1500, 3500}}, "", {"valid"}},
        // The scripted wall clock reads whole seconds: 0.5 s in, it still says 00:00:00.
        {"Retry-After as a date", {{2, at_10s}}, {{500, 10500}}, "", {"valid"}},
        {"Retry-After in the past", {{2, "Thu, 01 Jan 2026 00:00:01 GMT"}}, {{500, 1500}}, "", {"valid"}},
        {"unreadable Retry-After is ignored", {{2, "soon"}}, {{500, 1500}}, "", {"valid"}},
        {"Retry-After beyond a minute is capped", {{2, "3600"}}, {{500, 60500}}, "", {"valid"}},
        {"90 s at most, the others settled meanwhile", {{0, ""}, {1, ""}}, {curve_for_90s, {500}},
         "authorization for a0.example ended: pending", {"pending", "valid"}},
        {"the limit is time, not polls", {{0, "60"}}, {{500, 60500}}, "authorization for a0.example ended: pending",
         {"pending"}},
        {"an invalid authorization ends the rounds", {{3, ""}, {0, "", 2}, {3, ""}},
         {{500, 1500}, {500, 1500}, {500}}, "authorization for a1.example ended: invalid",
         {"pending", "invalid", "pending"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int n = (int)c.authz.size();
        // Shared pointers, because the handlers stay registered with the CA after this turn of the
        // loop has ended. A case with fewer names leaves older handlers in place, and those still
        // refer to their own lists.
        auto times = std::make_shared<std::vector<std::vector<long>>>(n);
        auto mu = std::make_shared<std::mutex>();
        ca.on("POST /order", [this, n](const HttpRequest &) {
            return http_response(201, ca.order_json(n), ca.nonce_header() + "Location: " + ca.url("/order/1") + "\r\n");
        });
        std::string domains;
        for (int i = 0; i < n; ++i) {
            const std::string name = "a" + std::to_string(i) + ".example", token = "token" + std::to_string(i);
            domains += (i ? ",\"" : "\"") + name + "\"";
            ca.on("POST /chall/" + token, [this, token](const HttpRequest &) {
                return http_response(200, ca.http01_challenge(token, "processing"), ca.nonce_header());
            });
            // A copy, so the handler does not depend on the table or on the loop variable.
            const Authz a = c.authz[(size_t)i];
            // Tells the order's fetch from the polls. It is kept per authorization because the
            // order reads each one once before any polling starts.
            auto fetched = std::make_shared<bool>(false);
            ca.on("POST /authz/" + std::to_string(i), [this, i, a, name, token, times, mu, fetched](const HttpRequest &) {
                if (!*fetched) {  // the order's own fetch
                    *fetched = true;
                    return http_response(200, ca.authz_json(name, "pending", ca.http01_challenge(token)),
                                         ca.nonce_header());
                }
                size_t polls;
                {
                    // The poll is recorded and counted under one lock, so the number that decides
                    // the answer is the one just stored. The block ends early to keep the lock off
                    // while the reply is built.
                    std::lock_guard<std::mutex> lock(*mu);
                    (*times)[(size_t)i].push_back((long)ScriptedPollClock::now().count());
                    polls = (*times)[(size_t)i].size();
                }
                const char *status = "pending";
                if (a.valid_after && (int)polls >= a.valid_after) status = "valid";
                // Tested last, so "invalid" wins when both thresholds are reached. Using >= keeps
                // a settled authorization settled if it were polled again.
                if (a.invalid_at && (int)polls >= a.invalid_at) status = "invalid";
                std::string headers = ca.nonce_header();
                if (!a.retry_after.empty()) headers += "Retry-After: " + a.retry_after + "\r\n";
                return http_response(200, std::string("{\"status\":\"") + status + "\"}", headers);
            });
        }
        ASSERT_EQ(acme_init(config(",\"skip_preflight\":true").c_str()), 0) << acme_last_error();
        ASSERT_EQ(acme_order(("{\"domains\":[" + domains + "]}").c_str()), 0) << acme_last_error();
        clock.restart();  // time 0 at the first challenge

        EXPECT_EQ(acme_validate(), c.error.empty() ? 0 : -1);
        EXPECT_EQ(std::string(acme_last_error()), c.error);
        {
            std::lock_guard<std::mutex> lock(*mu);
            // The lists must be equal, not merely start alike, so a poll made after an
            // authorization had settled would fail here.
            EXPECT_EQ(*times, c.poll_times);
        }
        // Statuses are checked on failure too: entries that settled before the limit keep "valid",
        // and those cut off stay "pending".
        for (int i = 0; i < n; ++i) EXPECT_EQ(std::string(g.authz[i].status), c.statuses[(size_t)i]) << i;
        EXPECT_FALSE(acme_http01_running());
    }
}

// Sixteen names make bursts (the order's fetches, the challenges, the first
// polls): the CA still never gets more than 10 requests in any second, nor
// two for one URL less than 0.5 s apart.
TEST_F(Validate, RequestsToTheCaArePaced) {
    constexpr int kNames = 16;
    // One request as the CA received it: the scripted time in ms, and the method and target that
    // identify the URL in the second check.
    struct Sent {
        long at;
        std::string what;
    };
    auto sent = std::make_shared<std::vector<Sent>>();
    auto mu = std::make_shared<std::mutex>();
    // Wraps a route so that the request is noted before the route answers it. The result holds its
    // own copy of the route and shares the list and mutex, so it stays usable after this scope
    // ends.
    auto timed = [sent, mu](FakeCa::Route route) {
        return [sent, mu, route](const HttpRequest &r) {
            {
                std::lock_guard<std::mutex> lock(*mu);
                sent->push_back({(long)ScriptedPollClock::now().count(), r.method + " " + r.target});
            }
            return route(r);
        };
    };
    // The routes used on the way to a validated order are registered again through timed.
    // Otherwise their requests would be missing from the list and the bursts would look smaller
    // than they are.
    ca.on("GET /dir", timed([this](const HttpRequest &) {
        return http_response(200, "{\"newNonce\":\"" + ca.url("/nonce") + "\",\"newAccount\":\"" + ca.url("/acct") +
                                      "\",\"newOrder\":\"" + ca.url("/order") + "\"}");
    }));
    ca.on("HEAD /nonce", timed([this](const HttpRequest &) { return http_response(200, "", ca.nonce_header()); }));
    ca.on("POST /acct", timed([this](const HttpRequest &) {
        return http_response(201, "{\"status\":\"valid\"}", ca.nonce_header() + "Location: " + ca.url("/acct/1") + "\r\n");
    }));
    ca.on("POST /order", timed([this](const HttpRequest &) {
        return http_response(201, ca.order_json(kNames), ca.nonce_header() + "Location: " + ca.url("/order/1") + "\r\n");
    }));
    std::string domains;
    for (int i = 0; i < kNames; ++i) {
        const std::string name = "n" + std::to_string(i) + ".example", token = "token" + std::to_string(i);
        domains += (i ? ",\"" : "\"") + name + "\"";
        ca.on("POST /chall/" + token, timed([this, token](const HttpRequest &) {
            return http_response(200, ca.http01_challenge(token, "processing"), ca.nonce_header());
        }));
        auto calls = std::make_shared<int>(0);
        ca.on("POST /authz/" + std::to_string(i), timed([this, name, token, calls](const HttpRequest &) {
            // The order's fetch, then one pending poll, then valid.
            const int n = (*calls)++;
            const std::string status = n == 0 || n == 1 ? "pending" : "valid";
            return http_response(200, ca.authz_json(name, status, ca.http01_challenge(token)), ca.nonce_header());
        }));
    }
    // The clock is not restarted between the calls, so the requests of init, order and validation
    // lie on one timeline and the limit is tested across the joins too.
    ASSERT_EQ(acme_init(config(",\"skip_preflight\":true").c_str()), 0) << acme_last_error();
    ASSERT_EQ(acme_order(("{\"domains\":[" + domains + "]}").c_str()), 0) << acme_last_error();
    ASSERT_EQ(acme_validate(), 0) << acme_last_error();

    std::lock_guard<std::mutex> lock(*mu);
    // directory, nonce, account, order, and per name: fetch, challenge, two polls
    ASSERT_EQ(sent->size(), 4u + 4u * kNames);
    // Any 11 requests in a row must span at least 1000 ms, which is the same as at most 10 in a
    // second. The list has 4 + 4 * 16 = 68 entries, so i runs from 0 to 57. Adding 10 on the left
    // avoids a subtraction that would wrap for a short list.
    for (size_t i = 0; i + 10 < sent->size(); ++i)
        EXPECT_GE((*sent)[i + 10].at - (*sent)[i].at, 1000) << "11 requests within a second, from " << (*sent)[i].what;
    for (size_t i = 0; i < sent->size(); ++i) {
        for (size_t j = i + 1; j < sent->size(); ++j) {
            // Only the same method and target are compared. Different authorizations may follow
            // each other closely, within the limit checked above.
            if ((*sent)[j].what != (*sent)[i].what) continue;
            EXPECT_GE((*sent)[j].at - (*sent)[i].at, 500) << (*sent)[i].what << " asked again too soon";
        }
    }
}

// In webroot mode the token file goes at every exit; one already gone is harmless.
TEST_F(Validate, WebrootFailureRemovesTokenFilesAndNeverBlamesTheListener) {
    // This test publishes by file, so the token's path is worked out here to let the fake CA
    // delete it and to compare it with the entry's file afterwards.
    const std::string webroot = tmp.path() + "/site";
    const std::string token_file = webroot + "/.well-known/acme-challenge/token0";
    ASSERT_EQ(platform::make_directory(webroot.c_str(), false), 0);
    auto calls = std::make_shared<std::atomic<int>>(0);
    ca.on("POST /authz/0", [this, calls, token_file](const HttpRequest &) {
        if ((*calls)++ == 0)
            return http_response(200, ca.authz_json("example.com", "pending", ca.http01_challenge("token0")),
                                 ca.nonce_header());
        // Done before the answer goes out, so the file is certainly gone by the time acme_validate
        // cleans up.
        unlink(token_file.c_str());  // someone cleaned up while the CA was busy
        // The detail stands at the top level here, not inside a challenge's error object, and
        // still has to reach the last error.
        return http_response(200, "{\"status\":\"invalid\",\"detail\":\"unauthorized\"}", ca.nonce_header());
    });
    ASSERT_NO_FATAL_FAILURE(init_and_order(",\"skip_preflight\":true,\"webroot\":\"" + webroot + "\""));

    EXPECT_EQ(acme_validate(), -1);
    EXPECT_STREQ(acme_last_error(), "authorization invalid: unauthorized");
    EXPECT_EQ(std::string(g.authz[0].file), token_file);
    EXPECT_TRUE(logged("DEBUG", "cleanup: could not remove " + token_file + " (harmless)"));
    // The zero counts are logged, yet zero hits say nothing about the route when a web server
    // delivers the files. The hint about an unreachable listener therefore must not appear.
    EXPECT_TRUE(logged("ERROR", "validate: example.com ended 'invalid'. Listener saw hits=0 served=0 misses=0"));
    EXPECT_FALSE(logged("ERROR", "the CA never reached our listener"));
}

TEST_F(Validate, NothingToDoWhenEveryAuthorizationIsValid) {
    // The order's first read already says "valid" and offers no challenge, so the entry gets no
    // token. The poll reply is there because the list must not be empty.
    poll_replies({{200, "{\"status\":\"valid\"}"}}, ca.authz_json("example.com", "valid", ""));
    ASSERT_NO_FATAL_FAILURE(init_and_order());
    EXPECT_STREQ(g.authz[0].token, "");

    ASSERT_EQ(acme_validate(), 0) << acme_last_error();
    EXPECT_STREQ(g.state, "validated");
    // The name counts as reachable although nothing was fetched for it, so the success line still
    // covers all the names.
    EXPECT_TRUE(logged("INFO", "preflight: all 1 domain(s) reachable"));
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_EQ(ca.requests_to("POST /authz/0").size(), 1u);  // the order's own fetch only
    EXPECT_FALSE(acme_http01_running());
}

}  // namespace

namespace {

// The lines of the short paragraph, without their "self-check: " mark.
std::vector<std::string> paragraph(const LogCapture &log, size_t from) {
    std::vector<std::string> out;
    const std::vector<LogLine> lines = log.lines();
    // Starts at from, so paragraphs of earlier cases are left out. The mark is 12 characters long
    // with its trailing blank, which is what substr(12) removes.
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].tag == "ERROR" && lines[i].message.rfind("self-check: ", 0) == 0)
            out.push_back(lines[i].message.substr(12));
    return out;
}

}  // namespace

// At default verbosity each failing name gets what the CA fetches, what came
// back, the likely cause and the fix, in the words of the server that answered.
TEST_F(Validate, FailureParagraphFitsTheAnswer) {
    // The order supplies a real entry with a token, key authorization and fetch address. After
    // that log_failure_paragraph is called directly, with made-up fetch results in place of a
    // network.
    ASSERT_NO_FATAL_FAILURE(init_and_order());
    const acme_authz &a = g.authz[0];
    const std::string port = std::to_string(g.listen_port);
    const std::string dash = "\xE2\x80\x94";
    // A plain nginx error page. It is used with and without a Server header, because the page
    // alone must be enough to recognise nginx.
    const std::string nginx_404 = "<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n"
                                  "<center><h1>404 Not Found</h1></center>\r\n<hr><center>nginx</center>\r\n";
    struct Case {
        std::string name;
        int mode;  // 0 listener, 1 web root
        int rc, status;
        std::string server, body;
        probe_failure failure;
        bool loop;
        std::string error;  // the prober's, for rc -1
        // The "got" line quotes at most 80 characters of the body, with CR and LF written as
        // escapes. In the first case "<p>" and its line end take 5 of them, which leaves room for
        // 75 of the 100 x's, and the dots mark the cut.
        std::string got, cause, fix;  // expected: whole "got" line; parts of cause and fix
    } cases[] = {
        {"wrong body", 0, 0, 200, "nginx/1.22.1", "<p>\r\n" + std::string(100, 'x'), probe_failure::none, false, "",
         "  and gets HTTP 200 from nginx/1.22.1, not the key authorization: \"<p>\\r\\n" + std::string(75, 'x') +
             "\"...",
         "a catch-all location", "location ^~ /.well-known/acme-challenge/ { proxy_pass http://127.0.0.1:" + port + "; }"},
        {"answer with a line end", 0, 0, 200, "", std::string(a.key_authorization) + "\n", probe_failure::none, false, "",
         "  and gets HTTP 200 from a server that sends no Server header, not the key authorization: \"" +
             std::string(a.key_authorization) + "\\n\"",
         "has blanks or a line end after it", "byte for byte"},
        {"nginx 404", 0, 0, 404, "nginx/1.22.1", nginx_404, probe_failure::none, false, "",
         "  and gets HTTP 404 from nginx/1.22.1: \"<html>\\r\\n<head><title>404 Not Found</title></head>\\r\\n"
         "<body>\\r\\n<center><h1>404 Not F\"...",
         "no location sends /.well-known/acme-challenge/ to this tool's listener on port " + port,
         "in the server block for example.com on port 80: location ^~ /.well-known/acme-challenge/ { proxy_pass "
         "http://127.0.0.1:" + port + "; }"},
        {"nginx 404 by its page, web root", 1, 0, 404, "", nginx_404, probe_failure::none, false, "", "",
         "this site's root (or an alias for the challenge path) is not /srv/www",
         "location ^~ /.well-known/acme-challenge/ { root /srv/www; }"},
        {"IIS 404", 0, 0, 404, "Microsoft-IIS/10.0", "<h3>HTTP Error 404.0 - Not Found</h3>", probe_failure::none, false,
         "", "", "the request reached another IIS site", "appcmd list sites"},
        {"Apache 404", 0, 0, 404, "Apache/2.4.57 (Debian)", "<h1>Not Found</h1>", probe_failure::none, false, "", "",
         "Apache answered itself",
         "ProxyPass /.well-known/acme-challenge/ http://127.0.0.1:" + port + "/.well-known/acme-challenge/"},
        {"unknown 404", 0, 0, 404, "", "no", probe_failure::none, false, "", "",
         "the server that answered does not send the challenge path to this tool's listener on port " + port,
         "to 127.0.0.1:" + port},
        {"redirect loop", 0, -1, 301, "nginx", "", probe_failure::too_many_redirects, true,
         "preflight: too many redirects " + dash + " the redirects go round in a loop",
         "  and gets no answer: too many redirects " + dash + " the redirects go round in a loop",
         "a catch-all `return 301` sends the challenge path round in a loop", "answer it before the redirect"},
        {"timeout", 0, -1, 0, "", "", probe_failure::no_reply, false,
         "preflight: example.com took the connection but sent no answer within 30 s",
         "  and gets no answer: example.com took the connection but sent no answer within 30 s",
         "did not answer in time", "to 127.0.0.1:" + port},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set directly, so one order serves both ways of publishing. The mode changes the advice:
        // proxy to the listener's port, or point the site's root at the web root.
        g.mode = c.mode;
        set_field(g.webroot, "/srv/www");
        challenge_fetch f;
        f.rc = c.rc;
        f.status = c.status;
        // The body is filled only when there was an answer. The cases with rc -1 take their text
        // from the last error instead.
        if (c.rc == 0) f.body = copy_text(c.body);
        f.conn.server = c.server;
        f.conn.failure = c.failure;
        f.conn.redirect_loop = c.loop;
        // The fetch result has no field set for this text, so it is handed over as the last error,
        // just before the call. The paragraph drops its "preflight: " prefix. Passing it through
        // "%s" keeps a percent sign in it from being read as a format.
        acme_set_error("%s", c.error.c_str());
        const size_t before = log.lines().size();
        log_failure_paragraph(a, f);
        const std::vector<std::string> lines = paragraph(log, before);
        // Has to be fatal, as the lines are indexed below.
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], "example.com: the CA (127.0.0.1) will fetch " + std::string(a.fetch_url));
        // An empty expectation means that this line is left unchecked, for cases that are only
        // about the cause and the fix.
        if (!c.got.empty()) {
            EXPECT_EQ(lines[1], c.got);
        }
        // The label must open the line, while the expected text may stand anywhere after it, so
        // the wording around it can change without touching the table.
        EXPECT_EQ(lines[2].rfind("  likely cause: ", 0), 0u);
        EXPECT_NE(lines[2].find(c.cause), std::string::npos) << lines[2];
        EXPECT_EQ(lines[3].rfind("  fix: ", 0), 0u);
        EXPECT_NE(lines[3].find(c.fix), std::string::npos) << lines[3];
    }
}

// Through the whole check: the paragraph follows the failure line, the full
// block comes once and speaks of the server that answered, and a redirect
// a CA does not follow fails its name with the rule.
TEST_F(Validate, PreflightExplainsOnceForTheServerThatAnswered) {
    ca.on("POST /order", [this](const HttpRequest &) {
        return http_response(201, ca.order_json(2), ca.nonce_header() + "Location: " + ca.url("/order/1") + "\r\n");
    });
    ca.on("POST /authz/1", [this](const HttpRequest &) {
        return http_response(200, ca.authz_json("www.example.com", "pending", ca.http01_challenge("token1")),
                             ca.nonce_header());
    });
    // One server plays both failures: token1 is redirected to a port that is neither 80 nor 443,
    // and anything else gets nginx's 404. The port is read from the request because the server is
    // still being constructed when its handler is written.
    PlainHttpServer web([](const PlainRequest &r) {
        if (r.target.find("token1") != std::string::npos)
            return PlainReply::http(302, "Location: http://127.0.0.1:" + std::to_string(r.port) + "/elsewhere\r\n", "");
        return PlainReply::http(404, "Server: nginx/1.22.1\r\n", "<center>nginx</center>");
    });
    ASSERT_TRUE(web.start());
    ASSERT_EQ(acme_init(config("").c_str()), 0) << acme_last_error();
    ASSERT_EQ(acme_order("{\"domains\":[\"example.com\",\"www.example.com\"]}"), 0) << acme_last_error();
    set_field(g.authz[0].fetch_url, web.url() + "/.well-known/acme-challenge/token0");
    set_field(g.authz[1].fetch_url, web.url() + "/.well-known/acme-challenge/token1");

    EXPECT_EQ(acme_validate(), -1);
    const size_t failed = index_of("preflight FAILED for example.com: HTTP 404");
    ASSERT_NE(failed, std::string::npos);
    // The paragraph has to begin on the very next line, with nothing logged in between.
    EXPECT_EQ(index_of("self-check: example.com: the CA (127.0.0.1) will fetch"), failed + 1);
    size_t blocks = 0;
    // Two names fail, but the long block may appear only once. appcmd is an IIS tool, so advice
    // that mentions it would be wrong for a server that said it is nginx.
    for (const std::string &m : log.messages()) {
        if (m == "---- what the web server said ----") ++blocks;
        EXPECT_EQ(m.find("appcmd"), std::string::npos) << m;
    }
    EXPECT_EQ(blocks, 1u);
    EXPECT_TRUE(logged("ERROR", "  Server       : nginx/1.22.1"));
    // The name fails on the redirect rule even though the target is reachable here, since the same
    // server would answer at /elsewhere.
    EXPECT_TRUE(logged("ERROR", "preflight FAILED for www.example.com: preflight: a redirect leads to http://127.0.0.1:" +
                                    std::to_string(web.port()) +
                                    "/elsewhere, which a CA does not follow: a CA follows redirects to ports 80 and "
                                    "443 only"));
    EXPECT_TRUE(ca.requests_to("POST /chall/token0").empty());
}
