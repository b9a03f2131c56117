// SPDX-License-Identifier: Apache-2.0
// The self-check reads HTTP the way Pebble's validation does: names with an
// IPv6 address (tried before IPv4), chunked answers and upper-case headers
// through nginx, each judged by the self-check and then by Pebble itself.
#include <regex>

#include "e2e/e2e_fixture.h"
#include "support/plain_http_server.h"

namespace e2e {
namespace {

const std::string kLocal80 = "127.0.0.1:80";

std::string v6_listen(const Ipv6Name &n) { return "[" + n.ipv6 + "]:80"; }

class HttpLikeTheCa : public E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        if (HasFatalFailure()) return;
        // TRACE shows each raw reply, so a test can see what went over the wire.
        acme_log_open(log.path().c_str(), 4, 0);
    }

    void TearDown() override {
        // The CA's problem details and the raw replies tell why a case failed.
        if (HasFailure())
            for (const LogLine &l : log.lines())
                if (l.message.find("\"detail\"") != std::string::npos ||
                    l.message.rfind("preflight: raw response", 0) == 0)
                    std::cerr << l.tag << " " << l.message.substr(0, 2000) << "\n";
        E2eTest::TearDown();
    }

    // Skips (with the reason) where the namespace has no IPv6.
    bool ipv6_ready() {
        ipv6_problem_ = e2e_ipv6_problem();
        if (!ipv6_problem_.empty()) return false;
        for (const Ipv6Name &n : {kGood6, kWrong6, kDead6})
            if (!ca().dns().add_aaaa(n.name, n.ipv6)) {
                ipv6_problem_ = "the mock DNS refused an AAAA record for " + n.name;
                return false;
            }
        return true;
    }

    // The self-check report of one name, then the CA's verdict.
    JsonValue self_check(const std::string &name) {
        EXPECT_NO_FATAL_FAILURE(init_and_order({name}));
        JsonValue report = check_report();
        EXPECT_EQ(report.items.size(), 1u) << acme_last_error();
        return report.items.empty() ? JsonValue{} : report.items[0];
    }

    // Asks Pebble to validate without our self-check standing in the way.
    int validate_at_the_ca_only() {
        g.skip_preflight = 1;
        return acme_validate();
    }

    // Requests nginx logged from an IPv6 client that were not our own
    // self-check's: the CA's validation fetches.
    int fetches_over_ipv6_by_others() const {
        std::string access = nginx.output();
        access = access.substr(access.find("--- access\n"));
        int n = 0;
        for (size_t at = 0; (at = access.find("\n2001:db8:", at)) != std::string::npos; ++at) {
            std::string line = access.substr(at + 1, access.find('\n', at + 1) - at - 1);
            n += line.find("lumivane-acme-http01-preflight") == std::string::npos;
        }
        return n;
    }

    std::string ipv6_problem_;
    Nginx nginx;
};

// nginx: IPv4 and the good IPv6 address forward to the listener; the wrong
// IPv6 address answers something else; nothing listens at the dead one.
std::string dual_stack_servers() {
    return nginx_proxy_server(kLocal80, 8080) + nginx_proxy_server(v6_listen(kGood6), 8080) +
           nginx_fixed_server(v6_listen(kWrong6), "return 200 \"wrong answer over IPv6\";");
}

TEST_F(HttpLikeTheCa, WrongAnswerOverIpv6StopsTheRunAndPebbleAgrees) {
    if (!ipv6_ready()) GTEST_SKIP() << ipv6_problem_;
    ASSERT_TRUE(nginx.start(dual_stack_servers(), {kLocal80, v6_listen(kGood6), v6_listen(kWrong6)}))
        << nginx.output();

    JsonValue item = self_check(kWrong6.name);
    EXPECT_EQ(item.get("reachable")->text, "0");
    EXPECT_EQ(item.get("detail")->text, "200 but body does NOT match: got 'wrong answer over IPv6' \xE2\x80\x94 over IPv6 from " +
                                            kWrong6.ipv6 + "; over IPv4 (127.0.0.1) the answer is correct");
    EXPECT_EQ(item.get("address_family")->text, "IPv6");
    EXPECT_EQ(item.get("address")->text, kWrong6.ipv6);

    size_t first = log.lines().size();
    EXPECT_EQ(acme_validate(), -1);
    std::string err = acme_last_error();
    EXPECT_EQ(err, "preflight failed for " + kWrong6.name + ": the CA will fetch " + g.authz[0].fetch_url +
                       " and must get exactly the key authorization; got HTTP 200 over IPv6 from " + kWrong6.ipv6 +
                       " (over IPv4 (127.0.0.1) the answer is correct)");
    EXPECT_TRUE(logged("ERROR",
                       "preflight: " + kWrong6.name + ": this answer came over IPv6 from " + kWrong6.ipv6 +
                           " \xE2\x80\x94 the CA tries IPv6 first and will get it too; over IPv4 (127.0.0.1) the "
                           "answer is correct",
                       first));
    EXPECT_TRUE(logged("INFO", "preflight " + kWrong6.name + ": checked over IPv6 from " + kWrong6.ipv6, first));
    EXPECT_FALSE(logged("INFO", "validate: responding to challenge", first));

    // Pebble, asked anyway, fetches over IPv6 too and fails the authorization.
    EXPECT_EQ(validate_at_the_ca_only(), -1);
    err = acme_last_error();
    EXPECT_EQ(err.rfind("authorization invalid: The key authorization file from the server did not match", 0), 0u)
        << err;
    EXPECT_NE(err.find("\"wrong answer over IPv6\""), std::string::npos) << err;
    EXPECT_STREQ(g.authz[0].status, "invalid");
    EXPECT_GE(fetches_over_ipv6_by_others(), 1) << nginx.output();
}

TEST_F(HttpLikeTheCa, GoodIpv6Validates) {
    if (!ipv6_ready()) GTEST_SKIP() << ipv6_problem_;
    ASSERT_TRUE(nginx.start(dual_stack_servers(), {kLocal80, v6_listen(kGood6), v6_listen(kWrong6)}))
        << nginx.output();
    JsonValue item = self_check(kGood6.name);
    EXPECT_EQ(item.get("reachable")->text, "1");
    EXPECT_EQ(item.get("detail")->text, "200 and body matches key authorization");
    EXPECT_EQ(item.get("address_family")->text, "IPv6");
    EXPECT_EQ(item.get("address")->text, kGood6.ipv6);

    ASSERT_EQ(acme_validate(), 0) << acme_last_error();
    EXPECT_TRUE(logged("INFO", "preflight " + kGood6.name + ": checked over IPv6 from " + kGood6.ipv6));
    EXPECT_TRUE(logged("INFO", "validate: " + kGood6.name + " VALID"));
    EXPECT_GE(fetches_over_ipv6_by_others(), 1) << nginx.output();
}

// An IPv6 address that refuses the connection: the check falls back to IPv4,
// as Let's Encrypt's validation does, passes and says plainly what IPv6 did.
// Pebble does not fall back; its verdict is checked so that a Pebble that
// starts to shows up here.
TEST_F(HttpLikeTheCa, RefusedIpv6FallsBackToIpv4AndSaysSo) {
    if (!ipv6_ready()) GTEST_SKIP() << ipv6_problem_;
    ASSERT_TRUE(nginx.start(dual_stack_servers(), {kLocal80, v6_listen(kGood6), v6_listen(kWrong6)}))
        << nginx.output();
    JsonValue item = self_check(kDead6.name);
    EXPECT_EQ(item.get("reachable")->text, "1");
    EXPECT_EQ(item.get("detail")->text, "200 and body matches key authorization \xE2\x80\x94 IPv6 did not accept the "
                                        "connection (" +
                                            kDead6.ipv6 + " (Connection refused)); the CA falls back to IPv4");
    EXPECT_EQ(item.get("address_family")->text, "IPv4");
    EXPECT_EQ(item.get("address")->text, "127.0.0.1");
    EXPECT_TRUE(logged("WARN", "preflight: cannot connect to " + kDead6.name + " (" + kDead6.ipv6 +
                                   "):80 \xE2\x80\x94 refused \xE2\x80\x94 nothing listens on port 80 there; trying the "
                                   "next address"));

    size_t first = log.lines().size();
    EXPECT_EQ(acme_validate(), -1);
    // Pebble 2.4 dials the IPv6 address and fails the authorization with
    // "dial tcp [2001:db8:10::30]:80: connect: connection refused".
    const std::string verdict = acme_last_error();
    EXPECT_EQ(verdict.rfind("authorization invalid: Get ", 0), 0u) << verdict;
    EXPECT_NE(verdict.find("dial tcp [" + kDead6.ipv6 + "]:80: connect: connection refused"), std::string::npos)
        << verdict;
    EXPECT_TRUE(logged("WARN",
                       "preflight: " + kDead6.name + ": IPv6 did not accept the connection (" + kDead6.ipv6 +
                           " (Connection refused)) \xE2\x80\x94 the CA falls back to IPv4 as this check did",
                       first));
    EXPECT_TRUE(logged("INFO", "preflight: all 1 domain(s) reachable", first));
}

// Answers a CA reads without trouble: chunked (nginx's sub filter drops the
// length) and a redirect whose header name is written in capitals (by a
// server behind nginx, which passes the name on as it came).
TEST_F(HttpLikeTheCa, ChunkedAndUpperCaseAnswersThroughNginx) {
    PlainHttpServer upper([](const PlainRequest &r) {
        return PlainReply::raw("HTTP/1.1 302 Found\r\nLOCATION: http://" + r.host + "/moved" + r.target +
                               "\r\nCONTENT-LENGTH: 0\r\nConnection: close\r\n\r\n");
    });
    ASSERT_TRUE(upper.start());
    const std::string to_listener =
        "proxy_pass http://127.0.0.1:8080; proxy_set_header Host $host; proxy_http_version 1.1;";
    const std::string to_upper = "proxy_pass " + upper.url() + "; proxy_set_header Host $host;";
    const std::string chunked = "sub_filter_types *; sub_filter 'no such text' ''; sub_filter_once on;";
    const std::string moved = "location /moved/ { rewrite ^/moved(/.*)$ $1 break; " + to_listener;
    struct Case {
        std::string what, name, locations, wire_mark;
    } cases[] = {
        {"chunked", kE2eNames[0], "location /.well-known/acme-challenge/ { " + to_listener + " " + chunked + " }",
         "Transfer-Encoding: chunked\r\n"},
        {"upper-case redirect", kE2eNames[1],
         "location /.well-known/acme-challenge/ { " + to_upper + " }\n" + moved + " }", "\r\nLOCATION: http://"},
        {"upper-case redirect to a chunked answer", kE2eNames[2],
         "location /.well-known/acme-challenge/ { " + to_upper + " }\n" + moved + " " + chunked + " }",
         "Transfer-Encoding: chunked\r\n"},
    };    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Nginx web;
        ASSERT_TRUE(web.start("    server {\n        listen " + kLocal80 + ";\n        server_name _;\n        " +
                              c.locations + "\n    }\n"))
            << web.output();
        size_t first = log.lines().size();
        JsonValue item = self_check(c.name);
        EXPECT_EQ(item.get("reachable")->text, "1") << item.get("detail")->text;
        EXPECT_EQ(item.get("detail")->text, "200 and body matches key authorization");
        bool seen = false;
        for (const LogLine &l : log.lines())
            seen |= l.tag == "TRACE" && l.message.rfind("preflight: raw response", 0) == 0 &&
                    l.message.find(std::regex_replace(c.wire_mark, std::regex("\r\n"), "\\r\\n")) !=
                        std::string::npos;  // the log shows line breaks escaped
        EXPECT_TRUE(seen) << "no raw reply carried " << c.wire_mark << "\n" << web.output();

        ASSERT_EQ(acme_validate(), 0) << acme_last_error() << "\n" << web.output();
        EXPECT_TRUE(logged("INFO", "preflight: all 1 domain(s) reachable", first));
        EXPECT_TRUE(logged("INFO", "validate: " + c.name + " VALID", first));
    }
}

}  // namespace
}  // namespace e2e
