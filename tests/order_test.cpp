// SPDX-License-Identifier: Apache-2.0
// acme_order: the domains argument, the account, the order and its authorizations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "support/fake_ca.h"
#include "support/jws_check.h"
#include "support/log_capture.h"
#include "support/pebble.h"

using namespace testsupport;

namespace {

// Runs acme_init, acme_order and once acme_finalize against a scripted CA and judges each call
// from three sides: the global state g, the requests the CA received and the run log. The fixture
// initialises the client first, since an order needs a successful init, and a test then swaps
// single routes with ca.on to change what the CA answers. A refused call returns -1, leaves its
// reason in acme_last_error and keeps g.state. The last argument checks look at requests that must
// not have been sent. One test repeats the main path against Pebble, where tokens and URLs are not
// known beforehand.
constexpr char kEmDash[] = "\xE2\x80\x94";

// Names are put between quotes without escaping, so they must hold no quote or backslash. Two
// names a and b give {"domains":["a","b"]}, and an empty list gives {"domains":[]}.
std::string domains_json(const std::vector<std::string> &names) {
    std::string out = "{\"domains\":[";
    for (size_t i = 0; i < names.size(); i++) out += (i ? ",\"" : "\"") + names[i] + "\"";
    return out + "]}";
}

// The tag must be equal, while the needle may sit anywhere in the message. A blob's header and
// data have to arrive as one message, because some callers search for text that spans the line
// break between them.
bool logged(const LogCapture &log, const std::string &tag, const std::string &needle) {
    for (const LogLine &l : log.lines())
        if (l.tag == tag && l.message.find(needle) != std::string::npos) return true;
    return false;
}

// Googletest builds a new fixture for each test, so recorded requests, routes and the storage
// directory start fresh, while g belongs to the process and is set up again by acme_init.
class OrderTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running on a client that is not initialised.
    // This init fetches the directory, which is the one request already on record when a test
    // starts.
    void SetUp() override { ASSERT_EQ(acme_init(ca.config(tmp.path()).c_str()), 0) << acme_last_error(); }

    // The decoded payload of the n-th request to method_path.
    std::string payload_of(const std::string &method_path, size_t n = 0) {
        // n counts from zero within this route alone. A request that is absent or cannot be
        // decoded yields a readable placeholder, so the caller's comparison fails with a clear
        // text instead of a crash.
        std::vector<HttpRequest> sent = ca.requests_to(method_path);
        if (n >= sent.size()) return "(not sent)";
        std::optional<DecodedJws> jws = decode_jws(sent[n].body);
        return jws ? jws->payload : "(not a JWS)";
    }
    // The identifier values of the n-th newOrder payload.
    std::vector<std::string> ordered_names(size_t n = 0) {
        std::vector<std::string> out;
        // The strict parser makes a payload that is broken JSON fail here, even if a lenient
        // reader would accept it. The placeholder name equals none that a test orders.
        std::optional<JsonValue> order = parse_strict_json(payload_of("POST /order", n));
        if (!order || !order->get("identifiers")) return {"(payload is not JSON)"};
        for (const JsonValue &id : order->get("identifiers")->items) {
            // The type is checked here, so callers need only compare names.
            EXPECT_EQ(id.get("type")->text, "dns");
            out.push_back(id.get("value")->text);
        }
        return out;
    }

    // Members are destroyed in reverse order: the CA goes first, then the directory, and the log
    // capture last, so it outlasts both.
    LogCapture log;
    TempDir tmp;
    FakeCa ca;
};

}  // namespace

TEST_F(OrderTest, RefusedArgumentsSendNothing) {
    // Seventy name strings alone exceed the 64 tokens, so this list fails as too large and not for
    // a single name.
    std::string many = "{\"domains\":[";
    for (int i = 0; i < 70; i++) many += (i ? ",\"d" : "\"d") + std::to_string(i) + ".example\"";
    many += "]}";
    const std::string wildcard_message =
        "wildcard domain \"*.example.com\" is not possible with HTTP-01. Let's Encrypt only issues wildcards via "
        "DNS-01. List the exact hostnames instead (e.g. example.com www.example.com).";
    // The input is a plain pointer because one case is null. The domains member counts only at the
    // top level, as the nested "x" case shows, and with two wildcards in the list the message
    // names the first.
    const std::pair<const char *, std::string> cases[] = {
        {nullptr, "domains_json is NULL"},
        {"", "domains_json parse failed"},
        {"{\"domains\":[\"a.example\"", "domains_json parse failed"},
        {many.c_str(), "domains_json too large: more than 64 JSON tokens (at most 16 names fit one order)"},
        {"{\"domains\":[]}", "no domains given"},
        {"{\"domains\":\"example.com\"}", "domains array required"},
        {"{\"names\":[\"example.com\"]}", "domains array required"},
        {"{\"x\":{\"domains\":[\"example.com\"]}}", "domains array required"},
        {"[\"example.com\"]", "domains array required"},
        {"{\"domains\":[\"example.com\",\"*.example.com\",\"*.other.example\"]}", wildcard_message},
    };
    for (const auto &[json, error] : cases) {
        // A null pointer cannot be streamed as text, so it is given a name for the trace.
        SCOPED_TRACE(json ? json : "(null)");
        EXPECT_EQ(acme_order(json), -1);
        EXPECT_EQ(acme_last_error(), error);
        // A refused argument does not undo the initialisation, so the next case can run without
        // another init.
        EXPECT_STREQ(g.state, "inited");
    }
    EXPECT_TRUE(logged(log, "ERROR", wildcard_message));
    EXPECT_EQ(ca.requests().size(), 1u) << "only the directory was fetched";

    // A failed init also withdraws the earlier good one. The null argument that follows gets the
    // init message and not the NULL one, so initialisation is checked first.
    ASSERT_EQ(acme_init("{}"), -1);
    EXPECT_EQ(acme_order(nullptr), -1);
    EXPECT_STREQ(acme_last_error(), "call acme_init first");
}

// The payload is sized to the names: sixteen names of the longest length a
// host name has are ordered in full (refused lists: input_limits_test).
TEST_F(OrderTest, LongestNamesAreNeverTruncatedInThePayload) {
    std::vector<std::string> longest;
    // One letter and 252 times x make 253 characters. The first letter runs from a to p, which
    // keeps the names distinct and reveals a swap or a loss.
    for (int i = 0; i < 16; i++) longest.push_back(std::string(1, (char)('a' + i)) + std::string(252, 'x'));
    ASSERT_EQ(acme_order(domains_json(longest).c_str()), 0) << acme_last_error();
    // Compares length, content and order of the names, so a cut in the middle of the payload
    // cannot pass.
    EXPECT_EQ(ordered_names(), longest);
    EXPECT_EQ(g.domain_count, 16);
    EXPECT_TRUE(logged(log, "INFO", "order: 16 domain(s) requested"));
    // The log numbers names from zero, so 15 is the last of sixteen and shows that the log line is
    // not cut either.
    EXPECT_TRUE(logged(log, "INFO", "order:   [15] " + longest[15]));
}

TEST_F(OrderTest, AccountIsRegisteredOnceAndUsedAsKeyId) {
    ASSERT_EQ(acme_order(domains_json({"example.com"}).c_str()), 0) << acme_last_error();
    // The second order in the same initialisation must reuse the account, hence two orders but one
    // newAccount request below.
    ASSERT_EQ(acme_order(domains_json({"example.com"}).c_str()), 0) << acme_last_error();
    EXPECT_EQ(ca.requests_to("POST /acct").size(), 1u);
    // Without an email in the configuration the contact member is left out altogether, not sent
    // empty.
    EXPECT_EQ(payload_of("POST /acct"), "{\"termsOfServiceAgreed\":true}");
    EXPECT_EQ(payload_of("POST /order"), "{\"identifiers\":[{\"type\":\"dns\",\"value\":\"example.com\"}]}");
    // The key id is the Location of the newAccount answer, not something from its body.
    EXPECT_STREQ(g.account_kid, ca.url("/acct/1").c_str());
    // Index 1 is the second order, the one that could only use the remembered account.
    std::optional<DecodedJws> order = decode_jws(ca.requests_to("POST /order").at(1).body);
    ASSERT_TRUE(order);
    EXPECT_EQ(order->header.get("kid")->text, ca.url("/acct/1"));
    EXPECT_TRUE(logged(log, "INFO", "order: account kid=" + ca.url("/acct/1")));

    // A new initialisation forgets the account; a CA that knows the key answers 200.
    const std::string config = "{\"directory_url\":\"" + ca.directory_url() + "\",\"email\":\"ops@example.com\"," +
                               "\"storage_dir\":\"" + tmp.path() + "\"," + ca.trust_member() + "}";
    ASSERT_EQ(acme_init(config.c_str()), 0) << acme_last_error();
    // An account that exists is answered with 200 instead of 201, and both must be accepted as
    // long as Location names the account.
    ca.on("POST /acct", [this](const HttpRequest &) {
        return http_response(200, "{}", ca.nonce_header() + "Location: " + ca.url("/acct/1") + "\r\n");
    });
    ASSERT_EQ(acme_order(domains_json({"example.com"}).c_str()), 0) << acme_last_error();
    // The CA's record spans both initialisations, so the registration after the second init has
    // index 1. The configured email now appears as a mailto contact.
    EXPECT_EQ(payload_of("POST /acct", 1), "{\"termsOfServiceAgreed\":true,\"contact\":[\"mailto:ops@example.com\"]}");
    EXPECT_STREQ(g.account_kid, ca.url("/acct/1").c_str());
}

// A renewal names the certificate it replaces; anything but base64url-dot
// text is refused before a request, since it would be put into the payload as written.
TEST_F(OrderTest, ReplacesIsSentAsGivenOrRefused) {
    // The accepted form is two non-empty base64url parts joined by exactly one dot.
    ASSERT_EQ(acme_order("{\"domains\":[\"example.com\"],\"replaces\":\"aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE\"}"), 0)
        << acme_last_error();
    EXPECT_EQ(payload_of("POST /order"),
              "{\"identifiers\":[{\"type\":\"dns\",\"value\":\"example.com\"}],"
              "\"replaces\":\"aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE\"}");
    EXPECT_TRUE(logged(log, "INFO", "order: replaces certificate aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE"));

    const std::string refused[] = {
        "\"\"", "\"abc\"", "\".abc\"", "\"abc.\"", "\"a.b.c\"", "\"ab=.cd\"", "\"ab.c\\\"d\"", "\"ab.c\\u0022d\"",
        "\"ab.cd\\\",\\\"x\"", "12.34", "[\"ab.cd\"]", "\"" + std::string(300, 'a') + ".b\"",
    };
    for (const std::string &value : refused) {
        SCOPED_TRACE(value);
        std::string json = "{\"domains\":[\"example.com\"],\"replaces\":" + value + "}";
        EXPECT_EQ(acme_order(json.c_str()), -1);
        EXPECT_EQ(acme_last_error(),
                  std::string("replaces must be a certificate identifier of base64url text: <key id>.<serial>"));
    }
    // The one order on record is the accepted one from the start, so none of the refused values
    // got that far.
    EXPECT_EQ(ca.requests_to("POST /order").size(), 1u);
}

TEST_F(OrderTest, AuthorizationEntries) {
    // Location says order 7 while the body's finalize URL says order 1. This way the checks on
    // order_url and finalize_url prove that each is taken from its own source.
    ca.on("POST /order", [this](const HttpRequest &) {
        return http_response(201, ca.order_json(3), ca.nonce_header() + "Location: " + ca.url("/order/7") + "\r\n");
    });
    // A dns-01 challenge comes first and two http-01 challenges follow, so taking the first entry
    // or the last http-01 one would both show.
    ca.on("POST /authz/0", [this](const HttpRequest &) {
        std::string challenges = "{\"type\":\"dns-01\",\"url\":\"u\",\"token\":\"dns-token\"}," +
                                 ca.http01_challenge("tok-A_1") + "," + ca.http01_challenge("second-http01");
        return http_response(200, ca.authz_json("a.example.com", "pending", challenges), ca.nonce_header());
    });
    // An authorization that is already valid needs no http-01 challenge, whereas a pending one
    // without it is an error.
    ca.on("POST /authz/1", [this](const HttpRequest &) {
        return http_response(200, ca.authz_json("b.example.com", "valid", "{\"type\":\"dns-01\"}"), ca.nonce_header());
    });
    // Authorization and challenge disagree on purpose: the first is pending, the second valid.
    ca.on("POST /authz/2", [this](const HttpRequest &) {
        return http_response(200, ca.authz_json("c.example.com", "pending", ca.http01_challenge("tok-C", "valid")),
                             ca.nonce_header());
    });
    ASSERT_EQ(acme_order(domains_json({"a.example.com", "b.example.com", "c.example.com"}).c_str()), 0)
        << acme_last_error();
    EXPECT_STREQ(g.state, "ordered");
    EXPECT_STREQ(g.order_url, ca.url("/order/7").c_str());
    EXPECT_STREQ(g.finalize_url, ca.url("/order/1/finalize").c_str());
    EXPECT_STREQ(g.order_status, "pending");
    ASSERT_EQ(g.authz_count, 3);

    // The entries follow the order of the authorizations list. The references point into g, so a
    // further order would change what they show.
    const acme_authz &a = g.authz[0], &b = g.authz[1], &c = g.authz[2];
    EXPECT_STREQ(a.domain, "a.example.com");
    EXPECT_STREQ(a.authz_url, ca.url("/authz/0").c_str());
    EXPECT_STREQ(a.challenge_url, ca.url("/chall/tok-A_1").c_str()) << "the first http-01 challenge is chosen";
    EXPECT_STREQ(a.token, "tok-A_1");
    // The key authorization is the token, a dot and the account key's thumbprint. This is the
    // content the CA expects at the fetch URL.
    EXPECT_EQ(std::string(a.key_authorization), std::string("tok-A_1.") + g.thumbprint);
    EXPECT_STREQ(a.fetch_url, "http://a.example.com/.well-known/acme-challenge/tok-A_1");
    EXPECT_STREQ(a.status, "pending");
    EXPECT_EQ(a.wildcard, 0);
    // The log lists the offered types in the CA's order and repeats duplicates, so http-01 appears
    // twice.
    EXPECT_TRUE(logged(log, "INFO", "authz a.example.com: status=pending wildcard=0 "
                                    "challenges offered=[dns-01,http-01,http-01]"));
    EXPECT_TRUE(logged(log, "INFO", "authz a.example.com: LE will fetch http://a.example.com/"
                                    ".well-known/acme-challenge/tok-A_1"));
    EXPECT_TRUE(logged(log, "INFO", "authz a.example.com: token=tok-A_1"));
    // The key authorization is looked for at DEBUG, while the token alone is logged at INFO.
    EXPECT_TRUE(logged(log, "DEBUG", std::string("authz a.example.com: keyauth=tok-A_1.") + g.thumbprint));

    // Already valid without http-01: accepted, nothing to publish.
    EXPECT_STREQ(b.domain, "b.example.com");
    EXPECT_STREQ(b.status, "valid");
    // With nothing to publish, token, key authorization and fetch URL are all empty strings, so a
    // caller can tell such an entry by its empty token.
    EXPECT_STREQ(b.token, "");
    EXPECT_STREQ(b.key_authorization, "");
    EXPECT_STREQ(b.fetch_url, "");
    EXPECT_FALSE(logged(log, "INFO", "authz b.example.com: token="));

    EXPECT_STREQ(c.status, "valid") << "the chosen challenge's status wins";
    EXPECT_TRUE(logged(log, "INFO", std::string("order: OK ") + kEmDash + " 3 authorization(s), order=" +
                                        ca.url("/order/7")));
}

// The entry table holds sixteen: further authorizations of an order are not fetched.
TEST_F(OrderTest, SixteenAuthorizationsAtMost) {
    std::vector<std::string> names;
    for (int i = 0; i < 17; i++) {
        names.push_back("h" + std::to_string(i) + ".example.com");
        // The handler runs long after this pass of the loop, so it holds its own copies of the
        // index and the name. A reference into names would dangle once the vector grows or drops
        // its last element.
        ca.on("POST /authz/" + std::to_string(i), [this, i, name = names.back()](const HttpRequest &) {
            return http_response(200, ca.authz_json(name, "pending", ca.http01_challenge("t-" + std::to_string(i))),
                                 ca.nonce_header());
        });
    }
    ca.on("POST /order", [this](const HttpRequest &) {
        return http_response(201, ca.order_json(17), ca.nonce_header() + "Location: " + ca.url("/order/1") + "\r\n");
    });
    names.pop_back();  // the CA lists one authorization more than the sixteen names asked for
    ASSERT_EQ(acme_order(domains_json(names).c_str()), 0) << acme_last_error();
    // The seventeenth authorization is left out without an error, and the order still succeeds.
    ASSERT_EQ(g.authz_count, 16);
    // The last slot holds the sixteenth authorization, so entries are filled in list order up to
    // the end of the table.
    EXPECT_STREQ(g.authz[15].domain, "h15.example.com");
    EXPECT_STREQ(g.authz[15].token, "t-15");
    EXPECT_TRUE(ca.requests_to("POST /authz/16").empty());
}

// Answers a real CA does not give; each must fail with its own message and
// leave the state as it was.
TEST_F(OrderTest, ErrorAnswers) {
    // The detail text has 400 characters while the expected error holds 300 of them, so the cut
    // shows.
    const std::string long_body = "{\"detail\":\"" + std::string(400, 'z') + "\"}";
    // Status, body and headers are copied into the handler because it outlives this call. A fresh
    // nonce goes with each answer, so the client can sign its next request.
    auto reply = [this](int status, std::string body, std::string headers = "") {
        return [this, status, body, headers](const HttpRequest &) {
            return http_response(status, body, ca.nonce_header() + headers);
        };
    };
    // Builds the answer at once, so nothing in this lambda's scope is needed when the request
    // comes in.
    auto authz = [&](const std::string &challenges, bool wildcard = false) {
        return reply(200, ca.authz_json("example.com", "pending", challenges, wildcard));
    };
    const std::string order_location = "Location: " + ca.url("/order/1") + "\r\n";
    struct Case {
        std::string route;
        FakeCa::Route answer;
        std::string error;
    };
    // An error text uses the problem's detail, falls back to its type if there is no detail, and
    // says "no body" for an empty answer. A newOrder answer of 200 fails even with a complete
    // Location, since a created order is a 201. A challenge without a type is skipped in the
    // offered list, which is why three challenges give two names.
    const Case cases[] = {
        {"POST /acct", reply(201, "{\"status\":\"valid\"}"), "newAccount HTTP 201 from " + ca.url("/acct") + ": no Location header naming the account"},
        {"POST /acct", reply(403, long_body, "Location: x\r\n"), "newAccount HTTP 403 from " + ca.url("/acct") + ": " + std::string(300, 'z')},
        {"POST /order", reply(200, long_body, order_location), "newOrder HTTP 200 from " + ca.url("/order") + ": " + std::string(300, 'z')},
        {"POST /order", reply(201, "", order_location), "newOrder HTTP 201 from " + ca.url("/order") + ": no body"},
        {"POST /order",
         reply(201, "{\"status\":\"pending\",\"authorizations\":[\"" + ca.url("/authz/0") + "\"]}", order_location),
         "order missing finalize/authorizations"},
        {"POST /order", reply(201, "{\"finalize\":\"" + ca.url("/f") + "\",\"authorizations\":[]}", order_location),
         "order missing finalize/authorizations"},
        {"POST /order", reply(201, "{\"finalize\":\"" + ca.url("/f") + "\",\"authorizations\":\"x\"}", order_location),
         "order missing finalize/authorizations"},
        {"POST /order", reply(201, "[]", order_location), "order missing finalize/authorizations"},
        {"POST /authz/0", reply(404, "{\"type\":\"urn:ietf:params:acme:error:malformed\"}"), "authz fetch HTTP 404 from " + ca.url("/authz/0") + ": urn:ietf:params:acme:error:malformed"},
        {"POST /authz/0", reply(200, ""), "authz fetch HTTP 200 from " + ca.url("/authz/0") + ": no body"},
        {"POST /authz/0", reply(200, "}"), "authz parse failed"},
        {"POST /authz/0", authz("{\"type\":\"dns-01\",\"token\":\"t\"},{\"token\":\"no type\"},{\"type\":\"tls-alpn-01\"}"),
         "no http-01 challenge offered for example.com (offered: dns-01,tls-alpn-01)"},
        {"POST /authz/0", authz(""), "no http-01 challenge offered for example.com (offered: none)"},
        {"POST /authz/0", authz("{\"type\":\"dns-01\"}", true),
         std::string("example.com is a wildcard identifier ") + kEmDash +
             " HTTP-01 cannot validate wildcards; use the DNS-01 client instead"},
    };
    // A first good order, so that failures must not lean on what it left behind.
    ASSERT_EQ(acme_order(domains_json({"example.com"}).c_str()), 0) << acme_last_error();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.route + " -> " + c.error);
        // Replaces one route, so the steps before it succeed and the failure comes from the step
        // under test.
        ca.on(c.route, c.answer);
        g.account_kid[0] = '\0';  // register again, so the newAccount cases are reached
        // An order sets "ordered" and an init sets "inited", so this third value shows whether the
        // failed call touched the state at all.
        set_field(g.state, "validated");
        EXPECT_EQ(acme_order(domains_json({"example.com"}).c_str()), -1);
        EXPECT_EQ(acme_last_error(), c.error);
        EXPECT_STREQ(g.state, "validated");
        // All three routes are put back to good answers, because the next case replaces only one
        // of them.
        ca.on("POST /acct", reply(201, "{}", "Location: " + ca.url("/acct/1") + "\r\n"));
        ca.on("POST /order", reply(201, ca.order_json(), order_location));
        ca.on("POST /authz/0", authz(ca.http01_challenge("token0")));
    }
    EXPECT_TRUE(logged(log, "ERROR", "newOrder HTTP 200 from " + ca.url("/order") + ": zzz"));
    // The error is cut at 300 characters, but the DEBUG blob keeps the whole body: 11 characters
    // before the z's, 400 of them and 2 after make 413 bytes.
    EXPECT_TRUE(logged(log, "DEBUG", "newOrder body (" + std::to_string(long_body.size()) + " bytes):\n" + long_body));
    EXPECT_TRUE(logged(log, "ERROR", "authz fetch HTTP 404 from " + ca.url("/authz/0")));
    // The member name and its punctuation take 9 bytes, the type 36 and the closing 2, which makes
    // 47.
    EXPECT_TRUE(logged(log, "DEBUG", "authz body (47 bytes):\n{\"type\":\"urn:ietf:params:acme:error:malformed\"}"));
    EXPECT_TRUE(logged(log, "ERROR", "no http-01 challenge offered for example.com (offered: none)"));
}

// A hostile CA: every URL, identifier and token it hands over is checked
// before it is used, and refused with a message that names it.
TEST_F(OrderTest, HostileValuesAreRefusedNamingThem) {
    // The handler gets copies of its parts, as the answers are served after this call has
    // returned.
    auto reply = [this](int status, std::string body, std::string headers = "") {
        return [this, status, body, headers](const HttpRequest &) {
            return http_response(status, body, ca.nonce_header() + headers);
        };
    };
    const std::string order_location = "Location: " + ca.url("/order/1") + "\r\n";
    // Both arguments are raw JSON including their quotes, so a case can pass a number or a string
    // with a line break inside.
    auto order = [&](const std::string &finalize, const std::string &authz) {
        return reply(201, "{\"status\":\"pending\",\"finalize\":" + finalize + ",\"authorizations\":[" + authz + "]}",
                     order_location);
    };
    // The status stays pending, so the challenge is needed and its URL and token are looked at.
    // Identifier and challenge are raw JSON here as well.
    auto authz = [&](const std::string &identifier, const std::string &challenge) {
        return reply(200, "{\"identifier\":" + identifier + ",\"status\":\"pending\",\"challenges\":[" + challenge +
                              "]}");
    };
    // Well-formed values for whichever of the two URLs a case does not attack, so only the other
    // one can be the reason for a refusal.
    const std::string fin = "\"" + ca.url("/order/1/finalize") + "\"", az = "\"" + ca.url("/authz/0") + "\"";
    const std::string dns = "{\"type\":\"dns\",\"value\":\"example.com\"}";
    const std::string refused = "refusing the CA's ";
    // Ends with an open bracket: each case adds the URL as the message shows it, with control
    // characters escaped, and the closing bracket.
    const std::string faulty = " URL: it holds a blank, a control character or a backslash (";
    const std::string fin_open = fin.substr(0, fin.size() - 1);  // without its closing quote
    struct Case {
        std::string what, route;
        FakeCa::Route answer;
        std::string error;
    };
    // A raw line break inside a JSON string and its escaped form must lead to the same refusal, so
    // the check works on the decoded value. A NUL is shown as \x00 and does not end the URL early.
    // An overlong URL is refused and not cut to fit, and only its first 200 characters are shown.
    // The identifier must match an ordered name and have the type dns, because the fetch URL is
    // built from it.
    const Case cases[] = {
        {"header injected through finalize", "POST /order", order(fin_open + "\r\nX-Injected: yes\"", az),
         refused + "order \"finalize\"" + faulty + ca.url("/order/1/finalize") + "\\r\\nX-Injected: yes)"},
        {"the same as a JSON escape", "POST /order", order(fin_open + "\\r\\nX-Injected: yes\"", az),
         refused + "order \"finalize\"" + faulty + ca.url("/order/1/finalize") + "\\r\\nX-Injected: yes)"},
        {"plain-HTTP finalize", "POST /order", order("\"http://127.0.0.1/f\"", az),
         refused + "order \"finalize\" URL: it is not an https URL (http://127.0.0.1/f)"},
        {"empty finalize is a missing one", "POST /order", order("\"\"", az), "order missing finalize/authorizations"},
        {"finalize without host", "POST /order", order("\"https:///f\"", az),
         refused + "order \"finalize\" URL: it names no host (https:///f)"},
        {"blank in an authorization URL", "POST /order", order(fin, "\"" + ca.url("/authz/0 HTTP/1.1") + "\""),
         refused + "order \"authorizations\"" + faulty + ca.url("/authz/0 HTTP/1.1") + ")"},
        {"authorization URL not a string", "POST /order", order(fin, "42"),
         refused + "order \"authorizations\" URL: it is not a JSON string"},
        {"URL longer than its field", "POST /order", order("\"" + ca.url("/" + std::string(600, 'f')) + "\"", az),
         refused + "order \"finalize\" URL: it is too long (" + ca.url("/" + std::string(600, 'f')).substr(0, 200) +
             "...)"},
        {"order without Location", "POST /order", reply(201, ca.order_json()),
         refused + "order (newOrder Location) URL: it is not an https URL ()"},
        {"account URL not https", "POST /acct", reply(201, "{}", "Location: http://127.0.0.1/acct/1\r\n"),
         refused + "account (newAccount Location) URL: it is not an https URL (http://127.0.0.1/acct/1)"},
        {"NUL in a challenge URL", "POST /authz/0",
         authz(dns, "{\"type\":\"http-01\",\"url\":\"" + ca.url("/chall") + "\\u0000x\",\"token\":\"t0\"}"),
         refused + "challenge \"url\"" + faulty + ca.url("/chall") + "\\x00x)"},
        {"identifier pointing inside", "POST /authz/0",
         authz("{\"type\":\"dns\",\"value\":\"127.0.0.1:19999/internal/admin?x=\"}", ca.http01_challenge("t0")),
         "refusing the authorization at " + ca.url("/authz/0") +
             ": its identifier {\"type\":\"dns\",\"value\":\"127.0.0.1:19999/internal/admin?x=\"} is not one of the "
             "names ordered"},
        {"identifier of another type", "POST /authz/0",
         authz("{\"type\":\"ip\",\"value\":\"example.com\"}", ca.http01_challenge("t0")),
         "refusing the authorization at " + ca.url("/authz/0") +
             ": its identifier {\"type\":\"ip\",\"value\":\"example.com\"} is not one of the names ordered"},
        {"no identifier", "POST /authz/0", reply(200, "{\"status\":\"valid\",\"challenges\":[]}"),
         "refusing the authorization at " + ca.url("/authz/0") + ": its identifier (none) is not one of the names "
                                                                  "ordered"},
        {"token leaving the web root", "POST /authz/0", authz(dns, ca.http01_challenge("../../../victim.txt")),
         "refusing the challenge token for example.com: it is not base64url text of at most 127 characters"},
        {"token that is no string", "POST /authz/0",
         authz(dns, "{\"type\":\"http-01\",\"url\":\"" + ca.url("/chall") + "\",\"token\":42}"),
         "refusing the challenge token for example.com: it is not base64url text of at most 127 characters"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ca.on(c.route, c.answer);
        g.account_kid[0] = '\0';  // register again, so the account case is reached
        EXPECT_EQ(acme_order(domains_json({"example.com"}).c_str()), -1);
        EXPECT_EQ(acme_last_error(), c.error);
        // One case, the empty finalize, counts as a missing member and is not worded as a refusal,
        // so the log check is limited to messages that start with "refusing".
        if (c.error.rfind("refusing", 0) == 0) {
            EXPECT_TRUE(logged(log, "ERROR", c.error));
        }
        // Here the state is still the one the init in SetUp left, because no order has succeeded
        // so far.
        EXPECT_STREQ(g.state, "inited");
        // Restores the good answers for the next case, which replaces a single route.
        ca.on("POST /acct", reply(201, "{}", "Location: " + ca.url("/acct/1") + "\r\n"));
        ca.on("POST /order", reply(201, ca.order_json(), order_location));
        ca.on("POST /authz/0", authz(dns, ca.http01_challenge("token0")));
    }
    // Looks over the requests of all cases together. A fetch of a refused finalize, challenge or
    // injected URL would appear as a target outside this short list.
    for (const HttpRequest &r : ca.requests())
        EXPECT_TRUE(r.target == "/dir" || r.target == "/nonce" || r.target == "/acct" || r.target == "/order" ||
                    r.target == "/authz/0")
            << "nothing is sent to a refused URL: " << r.target;

    // Names compare without regard to case; the entry keeps the name as ordered.
    ca.on("POST /authz/0", authz("{\"type\":\"dns\",\"value\":\"www.example.com\"}", ca.http01_challenge("t0")));
    // The CA answers in lower case, as CAs do, so an exact comparison would refuse its own order.
    ASSERT_EQ(acme_order(domains_json({"WWW.Example.com"}).c_str()), 0) << acme_last_error();
    EXPECT_STREQ(g.authz[0].domain, "WWW.Example.com");
}

// The URLs of the directory and of the finished order are checked as well.
TEST_F(OrderTest, DirectoryAndCertificateUrlsAreChecked) {
    // A finalize needs an order first, so this one has to succeed before the bad certificate URL
    // can be served.
    ASSERT_EQ(acme_order(domains_json({"example.com"}).c_str()), 0) << acme_last_error();
    // The answer claims success and spoils only the certificate URL, with a raw line break that
    // would add a header line to the download request.
    ca.on("POST /order/1/finalize", [this](const HttpRequest &) {
        const std::string injected = ca.url("/cert") + "\r\nX-Injected: yes";
        return http_response(200, "{\"status\":\"valid\",\"certificate\":\"" + injected + "\"}", ca.nonce_header());
    });
    EXPECT_EQ(acme_finalize(), -1);
    // The order is finalized at the CA, so the error may go on to say so; it starts with the refusal.
    const std::string refusal = "refusing the CA's order \"certificate\" URL: it holds a blank, a control character or "
                                "a backslash (" + ca.url("/cert") + "\\r\\nX-Injected: yes)";
    // Only the beginning is compared, which leaves room for text after the refusal.
    EXPECT_EQ(std::string(acme_last_error()).substr(0, refusal.size()), refusal);
    // No request target may begin with /cert: the URL is refused as a whole and not shortened to
    // its harmless first part.
    for (const HttpRequest &r : ca.requests()) EXPECT_NE(r.target.rfind("/cert", 0), 0u) << r.target;

    // The other two directory URLs are good, so the refusal has to single out newOrder.
    ca.on("GET /dir", [this](const HttpRequest &) {
        return http_response(200, "{\"newNonce\":\"" + ca.url("/nonce") + "\",\"newAccount\":\"" + ca.url("/acct") +
                                      "\",\"newOrder\":\"http://127.0.0.1/order\"}");
    });
    // The directory is checked during init, so a bad URL in it is found before an order is
    // attempted.
    EXPECT_EQ(acme_init(ca.config(tmp.path()).c_str()), -1);
    EXPECT_STREQ(acme_last_error(),
                 "refusing the CA's directory \"newOrder\" URL: it is not an https URL (http://127.0.0.1/order)");
}

// A problem detail with line breaks cannot forge a line of the run log.
TEST_F(OrderTest, ProblemTextFromTheCaIsShownNotObeyed) {
    ca.on("POST /order", [this](const HttpRequest &) {
        return http_response(400,
                             "{\"type\":\"urn:ietf:params:acme:error:malformed\",\"detail\":\"bad\\n2024-01-01 00:00:00 "
                             "INFO  finalize: CERTIFICATE ISSUED\\u001b[2J\"}",
                             ca.nonce_header());
    });
    EXPECT_EQ(acme_order(domains_json({"example.com"}).c_str()), -1);
    // The message shows both characters in visible form, and the problem type follows the detail
    // in brackets.
    EXPECT_EQ(acme_last_error(), "newOrder HTTP 400 from " + ca.url("/order") +
                                     ": bad\\n2024-01-01 00:00:00 INFO  finalize: CERTIFICATE ISSUED\\x1b[2J "
                                     "(urn:ietf:params:acme:error:malformed)");
    // Reads the file itself and not the parsed lines, since a forged line would look genuine after
    // parsing.
    const std::string text = read_file(log.path());
    EXPECT_EQ(text.find("\nfinalize"), std::string::npos);
    EXPECT_EQ(text.find("\n2024-01-01 00:00:00 INFO  finalize"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// Against a real CA: entries with tokens the CA issued, and the account
// registered once per initialisation.
TEST(OrderPebble, EntriesAndOneAccountPerInit) {
    // Starts a real ACME test server, so its port, tokens and URLs differ between runs and are
    // checked by form instead of by value.
    Pebble ca;
    ASSERT_TRUE(ca.ok()) << ca.output();
    TempDir tmp;
    LogCapture log;
    const std::string config = "{\"directory_url\":\"" + ca.directory_url() +
                               "\",\"email\":\"ops@example.com\",\"storage_dir\":\"" + tmp.path() + "\"," +
                               ca.trust_member() + "}";
    // Pebble gives no list of requests, so registrations are counted in its output by the path of
    // its newAccount endpoint. The output is read anew on each call, so the count is the total so
    // far.
    auto account_posts = [&] {
        std::string out = ca.output();
        size_t count = 0;
        for (size_t at = out.find("POST /sign-me-up"); at != std::string::npos; at = out.find("POST /sign-me-up", at + 1))
            count++;
        return count;
    };

    ASSERT_EQ(acme_init(config.c_str()), 0) << acme_last_error();
    ASSERT_EQ(acme_order(domains_json({"a.lumivane.test", "b.lumivane.test"}).c_str()), 0)
        << acme_last_error() << "\n" << ca.output();
    EXPECT_STREQ(g.state, "ordered");
    ASSERT_EQ(g.authz_count, 2);
    // URLs handed out by the CA must begin with its own scheme, host and port.
    const std::string base = "https://127.0.0.1:" + std::to_string(ca.port()) + "/";
    std::vector<std::string> domains;
    for (int i = 0; i < g.authz_count; i++) {
        const acme_authz &a = g.authz[i];
        SCOPED_TRACE(a.domain);
        // The CA may list the authorizations in another order than the names were given, so they
        // are collected here and sorted before the comparison.
        domains.push_back(a.domain);
        EXPECT_STREQ(a.status, "pending");
        // A base64url character carries 6 bits, so a token of 128 bits needs at least 22 of them:
        // 21 would give only 126.
        ASSERT_GE(strlen(a.token), 22u);
        EXPECT_EQ(std::string(a.key_authorization), std::string(a.token) + "." + g.thumbprint);
        EXPECT_EQ(std::string(a.fetch_url),
                  "http://" + std::string(a.domain) + "/.well-known/acme-challenge/" + a.token);
        EXPECT_EQ(std::string(a.challenge_url).rfind(base, 0), 0u) << a.challenge_url;
        EXPECT_EQ(std::string(a.authz_url).rfind(base, 0), 0u) << a.authz_url;
    }
    std::sort(domains.begin(), domains.end());
    EXPECT_EQ(domains, (std::vector<std::string>{"a.lumivane.test", "b.lumivane.test"}));
    EXPECT_EQ(std::string(g.finalize_url).rfind(base, 0), 0u) << g.finalize_url;
    // Copies are taken because the next order and the next init overwrite these fields of g.
    const std::string kid = g.account_kid, first_order = g.order_url;
    EXPECT_EQ(account_posts(), 1u);

    ASSERT_EQ(acme_order(domains_json({"c.lumivane.test"}).c_str()), 0) << acme_last_error();
    EXPECT_EQ(account_posts(), 1u) << "the account of this run is reused";
    EXPECT_NE(first_order, g.order_url);
    // The second order has one name and must not keep entries of the first, which had two.
    ASSERT_EQ(g.authz_count, 1);
    EXPECT_STREQ(g.authz[0].domain, "c.lumivane.test");

    // A new init drops the remembered account, so the order after it registers once more and the
    // total goes from one to two.
    ASSERT_EQ(acme_init(config.c_str()), 0) << acme_last_error();
    ASSERT_EQ(acme_order(domains_json({"c.lumivane.test"}).c_str()), 0) << acme_last_error();
    EXPECT_EQ(account_posts(), 2u);
    // Both initialisations use the same storage directory. The CA recognises the key and returns
    // the account it already has.
    EXPECT_EQ(kid, g.account_kid) << "the same key finds the same account";
}

// A certificate the last order's finalize could not fetch is not fetched for
// a new order: that one is finalized from its own CSR.
TEST_F(OrderTest, NewOrderForgetsAnIssuedCertificateNotFetched) {
    ASSERT_EQ(acme_order(domains_json({"example.com"}).c_str()), 0) << acme_last_error();
    // The flag is set by hand, which spares the test a finalize with a failing download.
    g.certificate_issued = 1;  // as a finalize leaves it after a failed download
    ASSERT_EQ(acme_order(domains_json({"example.com"}).c_str()), 0) << acme_last_error();
    // If the flag survived, a later finalize would take the new order for one whose certificate
    // only has to be fetched.
    EXPECT_EQ(g.certificate_issued, 0);
}

// Profiles come from the CA's directory: one it offers is sent in newOrder and
// shown in the status report; any other is refused before the order, naming
// the ones there are; the CA's own refusal names the profile.
TEST_F(OrderTest, ProfileIsOfferedSentOrRefused) {
    // The closing brace is left off on purpose, so each directory below can add its own members,
    // or none, before closing the object.
    const std::string plain_directory = "{\"newNonce\":\"" + ca.url("/nonce") + "\",\"newAccount\":\"" +
                                        ca.url("/acct") + "\",\"newOrder\":\"" + ca.url("/order") + "\"";
    // A profile's value may be a string, an object or empty, as only its name is used. The name
    // with a quote in it is offered too, but must not appear in the status report.
    ca.on("GET /dir", [plain_directory](const HttpRequest &) {
        return http_response(200,
                             plain_directory + ",\"meta\":{\"termsOfService\":\"x\",\"profiles\":{\"classic\":\"The "
                                               "usual\",\"shortlived\":{\"validity\":6},\"bad\\\"name\":\"\"}}}",
                             "Content-Type: application/json\r\n");
    });
    ASSERT_EQ(acme_init(ca.config(tmp.path()).c_str()), 0) << acme_last_error();
    // The report lists the usable names in the directory's order, and the chosen profile is empty
    // until an order asks for one.
    EXPECT_NE(std::string(acme_status()).find("\"profiles\":[\"classic\",\"shortlived\"],\"profile\":\"\""),
              std::string::npos)
        << acme_status();

    ASSERT_EQ(acme_order("{\"domains\":[\"example.com\"],\"profile\":\"shortlived\"}"), 0) << acme_last_error();
    EXPECT_EQ(payload_of("POST /order"),
              "{\"identifiers\":[{\"type\":\"dns\",\"value\":\"example.com\"}],\"profile\":\"shortlived\"}");
    EXPECT_NE(std::string(acme_status()).find("\"profile\":\"shortlived\""), std::string::npos) << acme_status();
    // An empty profile means none: the member is left out of the payload, even though the order
    // before this one named a profile.
    ASSERT_EQ(acme_order("{\"domains\":[\"example.com\"],\"profile\":\"\"}"), 0) << acme_last_error();
    EXPECT_EQ(payload_of("POST /order", 1), "{\"identifiers\":[{\"type\":\"dns\",\"value\":\"example.com\"}]}");

    const std::string malformed = "profile must be a profile name of at most 63 letters, digits, '.', '_' or '-'";
    // The values are raw JSON again. The name with a quote is offered by this CA and still refused
    // as malformed, so the form is checked before the offer. 64 letters are one more than allowed.
    const std::pair<std::string, std::string> refused[] = {
        {"\"tlsserver\"", "profile \"tlsserver\" is not offered by the CA (it offers: classic, shortlived); nothing "
                          "was ordered"},
        {"\"bad\\\"name\"", malformed},
        {"\"a b\"", malformed},
        {"12", malformed},
        {"[\"classic\"]", malformed},
        {"\"" + std::string(64, 'p') + "\"", malformed},
    };
    for (const auto &[value, error] : refused) {
        SCOPED_TRACE(value);
        EXPECT_EQ(acme_order(("{\"domains\":[\"example.com\"],\"profile\":" + value + "}").c_str()), -1);
        EXPECT_EQ(acme_last_error(), error);
    }
    // Both orders on record are the accepted ones above, so a refused profile costs the CA no
    // order.
    EXPECT_EQ(ca.requests_to("POST /order").size(), 2u);

    // The profile is on offer and passes the local checks, so this refusal comes from the CA and
    // is recognised by its problem type.
    ca.on("POST /order", [this](const HttpRequest &) {
        return http_response(400,
                             "{\"type\":\"urn:ietf:params:acme:error:invalidProfile\",\"detail\":\"not for these "
                             "names\"}",
                             ca.nonce_header());
    });
    EXPECT_EQ(acme_order("{\"domains\":[\"example.com\"],\"profile\":\"classic\"}"), -1);
    // The usual newOrder error is kept whole and only gets a first part that names the profile.
    EXPECT_EQ(acme_last_error(), "the CA refused the profile \"classic\": newOrder HTTP 400 from " + ca.url("/order") +
                                     ": not for these names (urn:ietf:params:acme:error:invalidProfile)");

    // A CA without profiles takes none.
    ca.on("GET /dir", [plain_directory](const HttpRequest &) {
        return http_response(200, plain_directory + "}", "Content-Type: application/json\r\n");
    });
    // The offered profiles are read at init, so the changed directory takes effect only through a
    // new one.
    ASSERT_EQ(acme_init(ca.config(tmp.path()).c_str()), 0) << acme_last_error();
    // The search text has no closing quote, so it covers both "profile" and "profiles": without an
    // offer the report holds neither.
    EXPECT_EQ(std::string(acme_status()).find("\"profile"), std::string::npos) << acme_status();
    // The earlier directory offered this name, so the refusal also proves that its list was not
    // carried over.
    EXPECT_EQ(acme_order("{\"domains\":[\"example.com\"],\"profile\":\"classic\"}"), -1);
    EXPECT_STREQ(acme_last_error(), "profile \"classic\" asked for, but the CA offers no profiles; nothing was ordered");
}
