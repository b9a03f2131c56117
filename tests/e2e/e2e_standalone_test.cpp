// SPDX-License-Identifier: Apache-2.0
// Whole certificate runs in standalone mode against Pebble: the library's own
// listener on 127.0.0.1:8080 behind nginx on port 80, and the preflight
// failures real web servers produce.
#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

const std::string kLocal80 = "127.0.0.1:80";
const std::string kFront80 = "127.0.0.2:80";

class Standalone : public E2eTest {
protected:
    // May be called while this nginx already runs another configuration; the repeated-preflight
    // test uses that to repair the route.
    bool start_proxy() { return nginx.start(nginx_proxy_server(kLocal80, 8080)); }

    // Takes the names through order, self-check, validation, finalize and reset. The order of the
    // steps matters: each one checks the state the previous one left behind.
    void full_run(const std::vector<std::string> &names) {
        ASSERT_TRUE(start_proxy()) << nginx.output();
        // A failed ASSERT inside a helper returns from that helper only. This wrapper makes the
        // caller stop too, instead of going on without an order.
        ASSERT_NO_FATAL_FAILURE(init_and_order(names));

        // Checking reachability leaves the order unvalidated and the listener running, which the
        // status check below confirms.
        JsonValue report = check_report();
        ASSERT_EQ(report.items.size(), names.size()) << acme_last_error();
        for (const JsonValue &item : report.items) {
            EXPECT_EQ(item.get("reachable")->text, "1") << item.get("detail")->text;
            EXPECT_EQ(item.get("detail")->text, "200 and body matches key authorization");
        }
        EXPECT_EQ(status_text("listener_running"), "1");

        ASSERT_EQ(acme_validate(), 0) << acme_last_error();
        JsonValue s = status();
        EXPECT_EQ(s.get("state")->text, "validated");
        // Validation stops the listener, but its counters stay readable. The served count below is
        // a lower bound of two per name: two names need at least 4, and further fetches are
        // allowed.
        EXPECT_EQ(s.get("listener_running")->text, "0");
        // The self-checks and Pebble's fetches all reached the listener through nginx.
        EXPECT_GE(std::stoi(s.get("listener_served")->text), 2 * (int)names.size());
        // No request may have asked the listener for something it does not hold.
        EXPECT_EQ(s.get("listener_misses")->text, "0");
        for (const std::string &n : names) EXPECT_TRUE(logged("INFO", "validate: " + n + " VALID")) << n;
        EXPECT_TRUE(logged("INFO", "preflight: all " + std::to_string(names.size()) + " domain(s) reachable"));

        ASSERT_NO_FATAL_FAILURE(finalize_and_check_files(names));
        ASSERT_NO_FATAL_FAILURE(reset_and_check());
    }

    Nginx nginx;
};

TEST_F(Standalone, OneDomainFromOrderToStoredCertificate) { full_run({kE2eNames[0]}); }

// The same path with several names in one order, so one report item and one VALID line are needed
// for each name.
TEST_F(Standalone, SeveralDomainsFromOrderToStoredCertificate) { full_run(kE2eNames); }

// Each case puts real servers on port 80 and expects the preflight to stop
// the run before the CA is asked, with the diagnosis of the loopback check.
TEST_F(Standalone, PreflightFailuresStopBeforeTheCa) {
    struct Case {
        std::string what;
        std::string name;
        std::string servers;             // nginx server blocks; empty = nothing on port 80
        std::vector<std::string> listens;
        std::string error_start;         // expected start of the last-error text
        std::string log_tag, log_line;   // one line of the diagnosis
        bool loopback;                   // the loopback check ran
    };
    // A 200 status with the wrong body shows that the preflight compares contents and not only the
    // status.
    const std::string wrong_body = nginx_fixed_server(kLocal80, "return 200 \"wrong answer\";");
    const std::vector<Case> cases = {
        {"wrong body", kE2eNames[0], wrong_body, {kLocal80}, "preflight failed for " + kE2eNames[0] + ": the CA will fetch http://",
         "ERROR", "preflight FAILED for " + kE2eNames[0] + ": HTTP 200", false},
        {"404 here and locally", kE2eNames[0], nginx_fixed_server(kLocal80, "return 404;"), {kLocal80},
         "preflight failed for " + kE2eNames[0], "ERROR",
         "preflight: locally this site returns HTTP 404 \xE2\x80\x94 detailed cause:", true},
        {"front intercepts", kFrontName,
         nginx_fixed_server(kFront80, "return 404;") + nginx_proxy_server(kLocal80, 8080), {kFront80, kLocal80},
         "preflight failed for " + kFrontName, "WARN",
         "preflight: locally this site serves the correct response, but from the internet it returns 404 \xE2\x80\x94 "
         "something in front of nginx (load balancer, WAF, CDN, reverse proxy) is intercepting the request before it "
         "arrives",
         true},
        {"catch-all answers locally", kFrontName,
         nginx_fixed_server(kFront80, "return 403;") + nginx_fixed_server(kLocal80, "return 200 \"catch-all\";"),
         {kFront80, kLocal80}, "preflight failed for " + kFrontName, "ERROR",
         "preflight: locally we got HTTP 200 but the WRONG body:", true},
        {"nothing listening", kE2eNames[0], "", {}, "preflight: cannot connect to " + kE2eNames[0] + " (127.0.0.1):80",
         "ERROR", "preflight FAILED for " + kE2eNames[0] + ": preflight: cannot connect", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop so that one case's servers end with it. The last case starts
        // none and needs port 80 free.
        Nginx web;
        if (!c.servers.empty()) {
            ASSERT_TRUE(web.start(c.servers, c.listens)) << web.output();
        }
        // The log grows across the cases. Searching from this index keeps a line logged by an
        // earlier case from satisfying a later one.
        size_t first_line = log.lines().size();
        ASSERT_NO_FATAL_FAILURE(init_and_order({c.name}));

        EXPECT_EQ(acme_validate(), -1);
        std::string err = acme_last_error();
        // rfind with position 0 tests for a prefix: it gives 0 on a match at the start and npos
        // otherwise.
        EXPECT_EQ(err.rfind(c.error_start, 0), 0u) << err;
        EXPECT_TRUE(logged(c.log_tag, c.log_line, first_line)) << web.output();
        EXPECT_TRUE(logged("ERROR", "preflight: 1 domain(s) unreachable \xE2\x80\x94 aborting BEFORE asking the CA",
                           first_line));
        // Both flags are gathered from this case's lines only. The second one proves that the run
        // stopped before any challenge was answered to the CA, which the return value alone would
        // not show.
        bool loopback = false, asked_ca = false;
        std::vector<LogLine> lines = log.lines();
        for (size_t i = first_line; i < lines.size(); ++i) {
            loopback |= lines[i].message.rfind("preflight: asking the server about itself", 0) == 0;
            asked_ca |= lines[i].message.rfind("validate: responding to challenge", 0) == 0;
        }
        EXPECT_EQ(loopback, c.loopback);
        EXPECT_FALSE(asked_ca);
        // The order survives a failed preflight, so validation can be tried again without a new
        // order.
        EXPECT_EQ(status_text("state"), "ordered");
        EXPECT_FALSE(acme_listener_running());
        // Real nginx answered: the advice is nginx's.
        if (c.what == "404 here and locally") {
            EXPECT_TRUE(logged("ERROR", "self-check:   likely cause: nginx answered itself", first_line));
        }
        // The case is picked by its description, so rewording that text in the table would
        // silently drop these checks.
        if (c.what == "catch-all answers locally") {
            // The order holds a single name, so its authorization is at index 0.
            EXPECT_TRUE(logged("ERROR", std::string("preflight: expected exactly: ") + g.authz[0].key_authorization,
                               first_line));
            // The size is that of the body nginx returns for this case: "catch-all" has 9
            // characters.
            EXPECT_TRUE(logged("ERROR", "  local body (9 bytes):\ncatch-all", first_line));
            EXPECT_TRUE(logged("ERROR",
                               "preflight: another site or a catch-all route is answering this path \xE2\x80\x94 the "
                               "request is not reaching this tool",
                               first_line));
        }
    }
}

// Fails once against a wrong answer, then validates after the route is repaired. There is no
// second init_and_order(), so the same order must carry both attempts.
TEST_F(Standalone, FailedPreflightCanBeRepeatedOnceTheRouteIsFixed) {
    ASSERT_TRUE(nginx.start(nginx_fixed_server(kLocal80, "return 200 \"wrong answer\";"))) << nginx.output();
    ASSERT_NO_FATAL_FAILURE(init_and_order({kE2eNames[1]}));
    EXPECT_EQ(acme_validate(), -1);
    ASSERT_TRUE(start_proxy()) << nginx.output();
    ASSERT_EQ(acme_validate(), 0) << acme_last_error();
    EXPECT_EQ(status_text("state"), "validated");
    EXPECT_EQ(acme_validate(), -1);  // nothing left to validate
    // A validated order no longer counts as active, so a further call fails instead of asking the
    // CA again.
    EXPECT_STREQ(acme_last_error(), "no active order");
}

// Without the preflight the CA itself meets the server in front and says why.
TEST_F(Standalone, CaReportsWhatTheFrontServedWhenPreflightIsSkipped) {
    // Here the CA fetches the name itself, so its own DNS must lead to the front address. The
    // preflight cases above stop before that and need no such record.
    ASSERT_TRUE(ca().dns().add_a(kFrontName, "127.0.0.2"));
    ASSERT_TRUE(nginx.start(nginx_fixed_server(kFront80, "return 404;") + nginx_proxy_server(kLocal80, 8080),
                            {kFront80, kLocal80}))
        << nginx.output();
    // The extra settings begin with a comma because they continue a JSON object that already has
    // members.
    ASSERT_NO_FATAL_FAILURE(init_and_order({kFrontName}, ",\"skip_preflight\":true"));

    EXPECT_EQ(acme_validate(), -1);
    std::string err = acme_last_error();
    EXPECT_EQ(err.rfind("authorization invalid: ", 0), 0u) << err;
    // The status the front returned must reach the caller through the CA's own error text.
    EXPECT_NE(err.find("404"), std::string::npos) << err;
    EXPECT_STREQ(g.authz[0].status, "invalid");
    EXPECT_TRUE(logged("WARN", "preflight: SKIPPED by request"));
    EXPECT_FALSE(logged("INFO", "preflight: fetching"));
    EXPECT_TRUE(logged("ERROR", "validate: " + kFrontName + " ended 'invalid'. Listener saw hits=0 served=0 misses=0"));
    EXPECT_TRUE(logged("ERROR", "validate: the CA never reached our listener"));
    EXPECT_TRUE(logged("ERROR", "forwarding to 127.0.0.1:8080)"));
    // An authorization the CA has declared invalid still leaves the state at "ordered", and the
    // listener is stopped on this failure path too.
    EXPECT_EQ(status_text("state"), "ordered");
    EXPECT_FALSE(acme_listener_running());
}

}  // namespace
}  // namespace e2e
