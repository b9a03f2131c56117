// SPDX-License-Identifier: Apache-2.0
// One request to the challenge listener: which reply, which counters, which log lines.
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/http01_client.h"

using namespace http01test;

namespace {

// The mixed letter case and the dash are both used below: TOK-A1_B2 and tok%2DA1_b2 have to miss
// this entry, so a token without them would make those cases meaningless.
const std::string kToken = "tok-A1_b2";
const std::string kKeyauth = "tok-A1_b2.thumbprint-xyz";
const std::string kPrefix = "/.well-known/acme-challenge/";

// Each sum is the fixed text, plus the digits of the Content-Length value, plus the body. The key
// authorization has 24 characters, so its length takes two digits and the reply is 121 + 2 + 24 =
// 147 bytes; the one-letter explanation gives 82 + 1 + 1 = 84.
TEST(ReplyTexts, HaveTheirFixedLengths) {
    EXPECT_EQ(kReplyPing.size(), 132u);
    EXPECT_EQ(kReplyUnknown.size(), 104u);
    EXPECT_EQ(reply_keyauth(kKeyauth).size(), 121u + 2 + kKeyauth.size());
    EXPECT_EQ(reply_explanation("x").size(), 82u + 1 + 1);
}

TEST_F(Listener, RepliesByRequest) {
    struct Case {
        const char *what;
        std::string request;
        std::string reply;
        // Expected growth of the two counters for this one request; a ping counts as served, and a
        // path outside the prefix counts as a miss just like an unknown token.
        int served, misses;
    };
    // The target contains the full challenge path but does not begin with it, so it has to get the
    // explanation and not the key authorization.
    const std::string absolute = "http://example.test" + kPrefix + kToken;
    const std::vector<Case> cases = {
        {"registered token", get(kPrefix + kToken), reply_keyauth(kKeyauth), 1, 0},
        {"query string dropped", get(kPrefix + kToken + "?a=1&b=2"), reply_keyauth(kKeyauth), 1, 0},
        {"HEAD gets the body too", "HEAD " + kPrefix + kToken + " HTTP/1.1\r\nHost: x\r\n\r\n", reply_keyauth(kKeyauth), 1, 0},
        {"bare LF line ends", "GET " + kPrefix + kToken + " HTTP/1.1\nHost: x\n\n", reply_keyauth(kKeyauth), 1, 0},
        {"any method, any version", "BREW " + kPrefix + kToken + " COFFEE/9\r\n\r\n", reply_keyauth(kKeyauth), 1, 0},
        {"ping", get(kPrefix + "ping"), kReplyPing, 1, 0},
        {"ping with query", get(kPrefix + "ping?x"), kReplyPing, 1, 0},
        {"unknown token", get(kPrefix + "nope"), kReplyUnknown, 0, 1},
        {"token compared case-sensitively", get(kPrefix + "TOK-A1_B2"), kReplyUnknown, 0, 1},
        {"token is not percent-decoded", get(kPrefix + "tok%2DA1_b2"), kReplyUnknown, 0, 1},
        {"empty token", get(kPrefix), kReplyUnknown, 0, 1},
        {"root path", get("/"), reply_explanation(explanation("/")), 0, 1},
        {"absolute-form target", get(absolute), reply_explanation(explanation(absolute)), 0, 1},
        {"prefix compared case-sensitively", get("/.WELL-KNOWN/acme-challenge/" + kToken),
         reply_explanation(explanation("/.WELL-KNOWN/acme-challenge/" + kToken)), 0, 1},
        {"unparsable request", " \r\n\r\n", reply_explanation(explanation("")), 0, 1},
    };
    int port = start();
    // Tokens go in after the start because starting empties the table. This extra entry comes
    // first, so the lookup has to get past an entry that does not match.
    ASSERT_EQ(acme_http01_add_token("other", "other.key"), 0);
    ASSERT_EQ(acme_http01_add_token(kToken.c_str(), kKeyauth.c_str()), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The listener runs through all the cases and its counters keep adding up, so each case is
        // judged by the difference. The order is hits, served, misses.
        std::array<int, 3> before = counters();
        Exchange ex = exchange("127.0.0.1", port, c.request);
        EXPECT_TRUE(ex.closed);
        EXPECT_EQ(ex.reply, c.reply);
        std::array<int, 3> after = counters();
        // A hit is counted whatever the outcome, even for a request that cannot be parsed.
        EXPECT_EQ(after[0] - before[0], 1);
        EXPECT_EQ(after[1] - before[1], c.served);
        EXPECT_EQ(after[2] - before[2], c.misses);
    }
}

// The requests build on each other: the served count in the later log lines includes the earlier
// requests, so adding or moving an exchange changes the expected numbers.
TEST_F(Listener, LogNarratesEachOutcome) {
    int port = start();
    ASSERT_EQ(acme_http01_add_token("first", "first.key"), 0);
    ASSERT_EQ(acme_http01_add_token(kToken.c_str(), kKeyauth.c_str()), 0);

    Exchange served = exchange("127.0.0.1", port, get(kPrefix + kToken + "?q=1"));
    // The client's own port ties the expected line to this very connection.
    std::string peer = "127.0.0.1:" + std::to_string(served.local_port);
    EXPECT_TRUE(logged("INFO  http01: HIT from " + peer + "  GET " + kPrefix + kToken +
                       "?q=1  Host=example.test  UA=probe/1\n"));
    // The size is that of the request as sent, while the logged text shows each CR LF as the four
    // visible characters \r\n.
    const std::string raw = get(kPrefix + kToken + "?q=1");
    EXPECT_TRUE(logged("TRACE http01: raw request (" + std::to_string(raw.size()) + " bytes):\n" +
                       std::regex_replace(raw, std::regex("\r\n"), "\\r\\n") + "\n"));
    // The query is gone from the token here, though the HIT line keeps it, and the count already
    // includes this request.
    EXPECT_TRUE(logged("INFO  http01: SERVED token=" + kToken + " keyauth=" + kKeyauth + "  (served=1)\n"));

    exchange("127.0.0.1", port, get(kPrefix + "ping"));
    EXPECT_TRUE(logged("INFO  http01: PING answered \xE2\x80\x94 the request path reaches this listener\n"));
    exchange("127.0.0.1", port, get(kPrefix + kToken));
    // The first fetch made 1, the ping 2 and this fetch 3, which shows that pings share the served
    // count.
    EXPECT_TRUE(logged("(served=3)\n"));

    exchange("127.0.0.1", port, get(kPrefix + "missing"));
    EXPECT_TRUE(logged("WARN  http01: 404 unknown token=missing  (have 2 registered)\n"));
    // One copy of the log serves both searches, so the two positions can be compared: the entries
    // must be listed in the order they were registered.
    std::string text = log();
    size_t first = text.find("DEBUG http01:   registered[0]=first\n");
    size_t second = text.find("DEBUG http01:   registered[1]=" + kToken + "\n");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    EXPECT_LT(first, second);

    exchange("127.0.0.1", port, get("/index.html"));
    EXPECT_TRUE(logged("WARN  http01: request ARRIVED but path '/index.html' is not under " + kPrefix +
                       " \xE2\x80\x94 the front-end is rewriting the path before forwarding\n"));
}

TEST_F(Listener, HostAndAgentAreReadFromTheHeaders) {
    struct Case {
        const char *what;
        std::string headers;
        // Expected values in the HIT line; a header that is absent leaves its field empty.
        std::string host, agent;
    };
    const std::vector<Case> cases = {
        {"plain", "Host: a.test\r\nUser-Agent: ua/1\r\n", "a.test", "ua/1"},
        {"a longer name ending in Host is another header", "X-Forwarded-Host: a\r\nHost: b.test\r\n", "b.test", ""},
        {"names in any letter case", "HOST: up.test\r\nuser-AGENT: mixed/2\r\n", "up.test", "mixed/2"},
        {"the first of two wins", "host: low\r\nHost: up\r\n", "low", ""},
        {"blanks and tabs around the value dropped", "Host:\t t.test \t\r\n", "t.test", ""},
        {"a blank before the colon makes no Host header", "Host : x\r\n", "", ""},
        {"value cut to 255 characters", "User-Agent: " + std::string(300, 'u') + "\r\n", "", std::string(255, 'u')},
        {"what follows the empty line is no header", "User-Agent: ua/3\r\n\r\nHost: body.test\r\n", "", "ua/3"},
    };
    int port = start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each header block already ends its last line, so the CR LF added here makes the empty
        // line that closes the head. In the last case the block holds an empty line of its own,
        // and the head ends there.
        std::string request = "GET " + kPrefix + "ping HTTP/1.1\r\n" + c.headers + "\r\n";
        Exchange ex = exchange("127.0.0.1", port, request);
        EXPECT_EQ(ex.reply, kReplyPing);
        // The text after each value is part of the match, up to the line end, so a value with
        // leftover blanks or too many characters fails.
        EXPECT_TRUE(logged("127.0.0.1:" + std::to_string(ex.local_port) + "  GET " + kPrefix + "ping  Host=" +
                           c.host + "  UA=" + c.agent + "\n"));
    }
}

TEST_F(Listener, LongTargetCutsTheExplanation) {
    int port = start();
    // The target has 1000 characters and the explanation adds 206 of its own, 1206 in all, so the
    // body must be cut to 1023.
    std::string target = "/" + std::string(999, 'x');
    Exchange ex = exchange("127.0.0.1", port, get(target));
    std::string body = explanation(target).substr(0, 1023);
    EXPECT_EQ(ex.reply, reply_explanation(body));
    // The header must give the length of the cut body; a client told 1206 would wait for bytes
    // that never come.
    EXPECT_NE(ex.reply.find("Content-Length: 1023\r\n"), std::string::npos);

    // The longest target that still fits uncut.
    std::string fits = "/" + std::string(816, 'y');
    // 206 + 817 is exactly 1023. If the wording of the explanation changes, this stops the test
    // before it checks a length that is no longer the limit.
    ASSERT_EQ(explanation(fits).size(), 1023u);
    EXPECT_EQ(exchange("127.0.0.1", port, get(fits)).reply, reply_explanation(explanation(fits)));
}

TEST_F(Listener, HeadWithoutEmptyLineIsAnsweredWhenTheBufferIsFull) {
    int port = start();
    // Built by hand because the head must lack its closing empty line; the padding alone is longer
    // than the 4095 bytes the listener keeps.
    std::string request = "GET " + kPrefix + "ping HTTP/1.1\r\nX-Pad: " + std::string(5000, 'p');
    // The client keeps its side open: only the full buffer can end the read.
    Exchange ex = exchange("127.0.0.1", port, request);
    EXPECT_TRUE(ex.closed);
    // Closing a TCP socket with unread bytes can reset the connection and lose the reply, so a
    // whole reply here also covers the bytes beyond the buffer.
    EXPECT_EQ(ex.reply, kReplyPing);
    // The raw request in the log holds exactly the first 4095 bytes.
    EXPECT_TRUE(logged("TRACE http01: raw request (4095 bytes):\n" +
                       std::regex_replace(request.substr(0, 4095), std::regex("\r\n"), "\\r\\n") + "\n"));
    EXPECT_EQ(counters(), (std::array<int, 3>{1, 1, 0}));
}

TEST_F(Listener, TerminatorFoundAcrossPieces) {
    int port = start();
    net::Socket s = connect_to("127.0.0.1", port);
    ASSERT_TRUE(s.valid());
    // The head stops after one CR LF; only together with the two bytes sent later does it form the
    // empty line, so the search has to look back into bytes received earlier.
    std::string head = "GET " + kPrefix + "ping HTTP/1.1\r\nHost: x\r\n";
    ASSERT_TRUE(net::send_all(s.get(), head.data(), head.size()));
    // Make the listener see the first piece on its own before the last CR LF.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(net::send_all(s.get(), "\r\n", 2));
    Exchange ex = read_reply(s.get(), 3000);
    EXPECT_TRUE(ex.closed);
    EXPECT_EQ(ex.reply, kReplyPing);
}

// Each request arrives in two pieces, the listener reading the first alone:
// it must answer as it does when the whole request comes at once.
TEST_F(Listener, ReadsTheSameInPieces) {
    const std::string ping = "GET " + kPrefix + "ping HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char *what;
        std::string first, rest;
    };
    // The first two cases begin with empty lines, which must not pass for a finished head. The
    // third leaves a lone CR at the end of the first piece, and the LF that completes it comes
    // alone.
    const Case cases[] = {
        {"empty lines, then the request", "\r\n\r\n", ping},
        {"a bare empty line, then the request", "\n\n\r", "\n" + ping},
        {"cut between CR and LF of the empty line", ping.substr(0, ping.size() - 1), "\n"},
    };
    int port = start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        net::Socket s = connect_to("127.0.0.1", port);
        ASSERT_TRUE(s.valid());
        ASSERT_TRUE(net::send_all(s.get(), c.first.data(), c.first.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(net::send_all(s.get(), c.rest.data(), c.rest.size()));
        Exchange ex = read_reply(s.get(), 3000);
        EXPECT_TRUE(ex.closed);
        EXPECT_EQ(ex.reply, kReplyPing);
    }
}

TEST_F(Listener, EmptyConnectionCountsNothing) {
    int port = start();
    // Declared outside the block because the port must be read while the socket is open but is
    // needed after the block has closed it.
    int client_port;
    {
        net::Socket s = connect_to("127.0.0.1", port);
        ASSERT_TRUE(s.valid());
        client_port = local_port(s.get());
    }
    // No reply tells the client when the listener has noticed the close, so the test waits for the
    // line.
    EXPECT_TRUE(wait_logged("DEBUG http01: 127.0.0.1:" + std::to_string(client_port) + " empty request\n"));
    EXPECT_EQ(exchange("127.0.0.1", port, get(kPrefix + "ping")).reply, kReplyPing);
    // The one hit and the one served request both come from the ping; the empty connection adds to
    // none of the three.
    EXPECT_EQ(counters(), (std::array<int, 3>{1, 1, 0}));
}

}  // namespace
