// SPDX-License-Identifier: Apache-2.0
// Signed requests: what goes on the wire, the nonce supply, the badNonce retry.
#include <gtest/gtest.h>
#include <mbedtls/ecp.h>
#include <mbedtls/sha256.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>

#include "core/core.h"
#include "core/crypto.h"
#include "core/keys.h"
#include "support/fake_ca.h"
#include "support/jws_check.h"
#include "support/log_capture.h"
#include "support/mbedtls_owners.h"
#include "support/pebble.h"

using namespace testsupport;

namespace {

// Sends requests through jws_post to a scripted CA and examines what the CA recorded: header
// members, payload, signature and nonce. The fixture initialises the client before each test,
// post() sends and decoded() opens a recorded request. Tests steer the client through its globals:
// an emptied g.nonce forces a fetch from newNonce, g.account_kid has to be set before a request
// that names the account, and g_acct_key is the key that signs. The last test leaves the fixture
// and runs an order against a Pebble server set to reject nonces.
const std::string kBadNonce =
    "{\"type\":\"urn:ietf:params:acme:error:badNonce\",\"detail\":\"JWS has an invalid anti-replay nonce\"}";

// A client initialised against a scripted CA, with the run log captured.
class JwsTest : public ::testing::Test {
protected:
    // acme_init fetches the directory, so the CA has already recorded one request when a test body
    // starts. A fatal failure here makes gtest skip the body.
    void SetUp() override { ASSERT_EQ(acme_init(ca.config(tmp.path()).c_str()), 0) << acme_last_error(); }

    // jws_post with the body released by the test's end.
    int post(const std::string &path, const std::string &payload, int use_jwk, acme_http_resp &resp) {
        // With use_jwk 1 the header carries the public key itself; with 0 it names the account by
        // g.account_kid.
        int rc = jws_post(ca.url(path).c_str(), payload.c_str(), use_jwk, &resp);
        // The caller owns a body only when the call returned 0. Keeping it until TearDown lets a
        // test read resp.body after later posts.
        if (rc == 0) bodies.push_back(resp.body);
        return rc;
    }
    void TearDown() override {
        for (char *b : bodies) free(b);
    }

    // A body that does not decode is recorded as a nonfatal failure and the caller goes on with an
    // empty DecodedJws, since gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    DecodedJws decoded(const HttpRequest &r) {
        std::string why;
        std::optional<DecodedJws> jws = decode_jws(r.body, &why);
        EXPECT_TRUE(jws) << why << "\n" << r.body;
        return jws.value_or(DecodedJws{});
    }

    // Declared first and so destroyed last: the capture outlives the CA and the directory.
    LogCapture log;
    TempDir tmp;
    FakeCa ca;
    std::vector<char *> bodies;
};

// rfind from position 0 can match only at the start, so this compares a prefix and the rest of the
// message may vary.
bool logged_warning(const LogCapture &log, const std::string &start) {
    for (const LogLine &l : log.lines())
        if (l.tag == "WARN" && l.message.rfind(start, 0) == 0) return true;
    return false;
}

// A header without a nonce gives an empty string, so the comparison in the test fails instead of a
// null pointer being read.
std::string nonce_of(const DecodedJws &jws) {
    const JsonValue *n = jws.header.get("nonce");
    return n ? n->text : "";
}

}  // namespace

TEST_F(JwsTest, SignedWithTheAccountKeyAndHeaderPerKeyVariant) {
    acme_http_resp resp;
    const std::string payload = "{\"termsOfServiceAgreed\":true}";
    ASSERT_EQ(post("/acct", payload, 1, resp), 0) << acme_last_error();
    EXPECT_EQ(resp.status, 201);
    g.account_kid[0] = '\0';
    // The Location of the newAccount reply is the account URL, which the next request sends as its
    // kid.
    set_field(g.account_kid, resp.location);
    ASSERT_EQ(post("/authz/0", "", 0, resp), 0) << acme_last_error();
    EXPECT_EQ(resp.status, 200);

    std::vector<HttpRequest> seen = ca.requests();
    ASSERT_EQ(seen.size(), 4u);  // directory, one nonce fetch, two POSTs: the second reuses the reply's nonce
    EXPECT_EQ(seen[1].method + " " + seen[1].target, "HEAD /nonce");
    EXPECT_EQ(seen[2].method + " " + seen[2].target, "POST /acct");
    EXPECT_EQ(seen[3].method + " " + seen[3].target, "POST /authz/0");
    EXPECT_EQ(seen[2].header("Content-Type"), "application/jose+json");

    DecodedJws account = decoded(seen[2]);
    // The whole list of members is compared, so a header with both jwk and kid, or with an extra
    // member, fails as well.
    EXPECT_EQ(account.header.keys(), (std::vector<std::string>{"alg", "jwk", "nonce", "url"}));
    EXPECT_EQ(account.header.get("alg")->text, "ES256");
    ASSERT_EQ(account.header.get("jwk")->kind, JsonValue::Object);
    EXPECT_EQ(account.header.get("jwk")->get("x")->text, parse_strict_json(g.jwk_json)->get("x")->text);
    EXPECT_EQ(account.header.get("url")->text, ca.url("/acct"));
    EXPECT_EQ(account.payload, payload);
    std::string why;
    EXPECT_TRUE(es256_verifies(account, g.jwk_json, &why)) << why;

    DecodedJws authz = decoded(seen[3]);
    EXPECT_EQ(authz.header.keys(), (std::vector<std::string>{"alg", "kid", "nonce", "url"}));
    EXPECT_EQ(authz.header.get("kid")->text, ca.url("/acct/1"));
    EXPECT_EQ(authz.header.get("url")->text, ca.url("/authz/0"));
    // The undecoded text is checked because an empty payload and an empty JSON object mean
    // different things to an ACME server: the first fetches a resource, the second is a request
    // body.
    EXPECT_EQ(authz.payload_b64, "") << "POST-as-GET carries an empty payload";
    EXPECT_TRUE(es256_verifies(authz, g.jwk_json, &why)) << why;

    std::vector<std::string> issued = ca.issued_nonces();
    // Nonce 0 came with the reply to HEAD /nonce, nonce 1 with the reply to POST /acct.
    EXPECT_EQ(nonce_of(account), issued.at(0));
    EXPECT_EQ(nonce_of(authz), issued.at(1)) << "the nonce of the first reply is used for the next request";

    // Byte for byte: no whitespace, members in this order, the JWK nested as it is stored.
    EXPECT_EQ(*b64url_decode(account.protected_b64), std::string("{\"alg\":\"ES256\",\"jwk\":") + g.jwk_json +
                                                         ",\"nonce\":\"" + issued.at(0) + "\",\"url\":\"" +
                                                         ca.url("/acct") + "\"}");
    EXPECT_EQ(*b64url_decode(authz.protected_b64), "{\"alg\":\"ES256\",\"kid\":\"" + ca.url("/acct/1") +
                                                       "\",\"nonce\":\"" + issued.at(1) + "\",\"url\":\"" +
                                                       ca.url("/authz/0") + "\"}");
    // Rebuilding the outer object from its decoded parts fixes the member order and the absence of
    // blanks for both key variants.
    for (const auto &[request, jws] : {std::pair{&seen[2], &account}, std::pair{&seen[3], &authz}})
        EXPECT_EQ(request->body, "{\"protected\":\"" + jws->protected_b64 + "\",\"payload\":\"" + jws->payload_b64 +
                                     "\",\"signature\":\"" + jws->signature_b64 + "\"}");
}

TEST_F(JwsTest, EverySignatureVerifiesAndNoNonceRepeats) {
    g.account_kid[0] = '\0';
    set_field(g.account_kid, ca.url("/acct/1"));
    ca.on("POST /quiet", [](const HttpRequest &) { return http_response(200, "{}"); });  // no Replay-Nonce
    // Even rounds get a nonce with their reply, odd ones go to /quiet and get none. Round 0
    // fetches, round 1 uses the nonce from round 0, round 2 has to fetch again, and so on: rounds
    // 0, 2, 4, 6, 8 and 10 make the six fetches counted at the end.
    for (int i = 0; i < 12; i++) {
        acme_http_resp resp;
        ASSERT_EQ(post(i % 2 ? "/quiet" : "/authz/0", "{\"n\":" + std::to_string(i) + "}", 0, resp), 0)
            << acme_last_error();
    }
    std::set<std::string> used;
    int posts = 0;
    for (const HttpRequest &r : ca.requests()) {
        if (r.method != "POST") continue;
        posts++;
        DecodedJws jws = decoded(r);
        // 64 bytes in base64url without padding: 21 groups of three bytes give 84 characters and
        // the one byte left over gives 2.
        EXPECT_EQ(jws.signature_b64.size(), 86u);
        std::string why;
        EXPECT_TRUE(es256_verifies(jws, g.jwk_json, &why)) << why;
        // insert reports false in second when the nonce was already in the set.
        EXPECT_TRUE(used.insert(nonce_of(jws)).second) << "nonce sent twice: " << nonce_of(jws);
    }
    EXPECT_EQ(posts, 12);
    // The first request and each one after a reply without a nonce fetch one.
    EXPECT_EQ(ca.requests_to("HEAD /nonce").size(), 6u);
}

// r and s are written 32 bytes wide: a signature whose r or s has a leading
// zero byte (about one in 128) still encodes to 86 characters and verifies.
TEST_F(JwsTest, SignatureHalvesKeepLeadingZeroBytes) {
    DecodedJws jws;
    jws.protected_b64 = "eyJhbGciOiJFUzI1NiJ9";
    jws.payload_b64 = "e30";
    // The signing input of a JWS is the two encoded parts joined by a dot; the 0 passed to
    // mbedtls_sha256 selects SHA-256 rather than SHA-224.
    const std::string input = jws.protected_b64 + "." + jws.payload_b64;
    unsigned char hash[32], sig[64];
    mbedtls_sha256(reinterpret_cast<const unsigned char *>(input.data()), input.size(), hash, 0);
    int found = 0;
    // The same hash is signed in each round, so this relies on es256_sign drawing a new random
    // value per signature; a deterministic one would repeat the same r and s. At one in 128, 5000
    // rounds give about 39 hits, so two are found long before the limit.
    for (int i = 0; i < 5000 && found < 2; i++) {
        ASSERT_EQ(es256_sign(&g_acct_key, hash, sig), 0);
        if (sig[0] != 0 && sig[32] != 0) continue;
        found++;
        // The size is given because the signature holds zero bytes, and here surely one at the
        // start of a half.
        jws.signature.assign(reinterpret_cast<char *>(sig), sizeof sig);
        char text[100];
        EXPECT_EQ(acme_b64url(sig, sizeof sig, text), 86u);
        std::string why;
        EXPECT_TRUE(es256_verifies(jws, g.jwk_json, &why)) << why;
    }
    EXPECT_EQ(found, 2) << "too few signatures with a leading zero byte in 5000";
}

TEST_F(JwsTest, BadNonceIsRetriedOnce) {
    struct Case {
        std::string name;
        int rejections;
        bool nonce_on_rejection;
    };
    for (const Case &c : {Case{"once, fresh nonce in the rejection", 1, true},
                          Case{"once, no nonce in the rejection", 1, false},
                          Case{"twice", 2, true}}) {
        SCOPED_TRACE(c.name);
        std::atomic<int> calls{0};
        // The handler refers to calls and c, which live for one round of the loop, so it is
        // registered anew in each round and nothing may be sent to /x after the last one.
        ca.on("POST /x", [&](const HttpRequest &) {
            // With one rejection, call 0 is refused and call 1 answered. With two, both the
            // request and its retry are refused, and a third attempt would succeed, so the client
            // must have stopped by itself.
            if (calls++ < c.rejections)
                return http_response(400, kBadNonce, c.nonce_on_rejection ? ca.nonce_header() : "");
            return http_response(200, "{\"ok\":true}", ca.nonce_header());
        });
        // Drops the nonce left over from the case before, so that each case starts with exactly
        // one fetch.
        g.nonce[0] = '\0';
        // The CA keeps its record across the cases, so the checks below compare differences from
        // these counts.
        size_t heads = ca.requests_to("HEAD /nonce").size(), posts = ca.requests_to("POST /x").size();
        acme_http_resp resp;
        int rc = post("/x", "{}", 1, resp);
        std::vector<HttpRequest> sent = ca.requests_to("POST /x");
        ASSERT_EQ(sent.size() - posts, 2u);
        const std::string first = nonce_of(decoded(sent[posts])), second = nonce_of(decoded(sent[posts + 1]));
        EXPECT_NE(first, second);
        // The first attempt costs one fetch. A nonce in the rejection serves the retry, for a
        // total of 1; without it the retry fetches again, for 2.
        EXPECT_EQ(ca.requests_to("HEAD /nonce").size() - heads, c.nonce_on_rejection ? 1u : 2u);
        if (c.rejections == 1) {
            ASSERT_EQ(rc, 0) << acme_last_error();
            EXPECT_EQ(resp.status, 200);
            EXPECT_STREQ(resp.body, "{\"ok\":true}");
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(acme_last_error(), "badNonce persisted after retry");
            // No body is handed over on failure, which is what post() relies on when it keeps
            // bodies only for a return of 0.
            EXPECT_EQ(resp.body, nullptr);
        }
    }
}

TEST_F(JwsTest, OtherErrorsGoToTheCaller) {
    ca.on("POST /x", [&](const HttpRequest &) {
        return http_response(400, "{\"type\":\"urn:ietf:params:acme:error:malformed\"}", ca.nonce_header());
    });
    acme_http_resp resp;
    // A return of 0 says that a reply arrived, not that the CA agreed: status and body are left
    // for the caller to judge.
    ASSERT_EQ(post("/x", "{}", 1, resp), 0);
    EXPECT_EQ(resp.status, 400);
    EXPECT_STREQ(resp.body, "{\"type\":\"urn:ietf:params:acme:error:malformed\"}");
    EXPECT_EQ(ca.requests_to("POST /x").size(), 1u);

    ca.on("HEAD /nonce", [](const HttpRequest &) { return http_response(200, ""); });
    // Without this the nonce that came with the 400 reply would be used and newNonce not asked at
    // all.
    g.nonce[0] = '\0';
    EXPECT_EQ(post("/x", "{}", 1, resp), -1);
    EXPECT_STREQ(acme_last_error(), "no Replay-Nonce from newNonce");
    EXPECT_EQ(ca.requests_to("POST /x").size(), 1u) << "nothing is sent without a nonce";
}

// A nonce is signed as it came, so only base64url text is taken: from
// newNonce a hostile one fails the request, in a reply it is ignored (RFC
// 8555 section 6.5.1) and the next request fetches its own.
TEST_F(JwsTest, NoncesThatAreNotBase64urlAreNeverSigned) {
    // Pasted into the protected header as it stands, this would close the nonce string and add a
    // second url member.
    const std::string injected = "AAAA\",\"url\":\"https://other.example/x\",\"x\":\"";
    // The first four fail by a character: a quote, a blank, the padding sign, a tab. The 255
    // letters are valid base64url and fail by length alone, one over the limit of 254.
    const std::string refused[] = {injected, "abc def", "abc=", "a\tb", std::string(255, 'A')};
    for (const std::string &nonce : refused) {
        SCOPED_TRACE(nonce);
        ca.on("HEAD /nonce",
              [&](const HttpRequest &) { return http_response(200, "", "Replay-Nonce: " + nonce + "\r\n"); });
        g.nonce[0] = '\0';
        acme_http_resp resp;
        EXPECT_EQ(post("/x", "{}", 1, resp), -1);
        EXPECT_EQ(std::string(acme_last_error()).rfind("refusing the Replay-Nonce from newNonce: it is not base64url "
                                                       "text of at most 254 characters (",
                                                       0),
                  0u)
            << acme_last_error();
    }
    EXPECT_TRUE(ca.requests_to("POST /x").empty());

    // Now newNonce behaves and the replies carry the bad nonce instead.
    ca.on("HEAD /nonce", [this](const HttpRequest &) { return http_response(200, "", ca.nonce_header()); });
    ca.on("POST /x", [&](const HttpRequest &) {
        return http_response(200, "{}", "Replay-Nonce: " + injected + "\r\n");
    });
    g.nonce[0] = '\0';
    set_field(g.account_kid, ca.url("/acct/1"));
    const size_t heads = ca.requests_to("HEAD /nonce").size();
    for (int i = 0; i < 2; i++) {
        acme_http_resp resp;
        // Both posts have to succeed: a bad nonce costs the client that nonce, not the reply it
        // came with.
        ASSERT_EQ(post("/x", "{}", 0, resp), 0) << acme_last_error();
    }
    EXPECT_EQ(ca.requests_to("HEAD /nonce").size() - heads, 2u) << "the second request fetched a nonce of its own";
    for (const HttpRequest &r : ca.requests_to("POST /x")) {
        DecodedJws jws = decoded(r);
        EXPECT_EQ(jws.header.keys(), (std::vector<std::string>{"alg", "kid", "nonce", "url"}));
        EXPECT_EQ(jws.header.get("url")->text, ca.url("/x"));
    }
    EXPECT_TRUE(logged_warning(log, "jws: ignoring a Replay-Nonce from " + ca.url("/x")));
}

// The key id and the URL go into the protected header as JSON strings; a
// URL that is not https is not signed for at all.
TEST_F(JwsTest, KeyIdAndUrlAreWrittenAsJsonStrings) {
    // The quote inside the key id would end the kid string and start another url member if it were
    // written without escaping.
    const std::string kid = ca.url("/acct/1\",\"url\":\"https://other.example/");
    set_field(g.account_kid, kid);
    acme_http_resp resp;
    ASSERT_EQ(post("/authz/0", "", 0, resp), 0) << acme_last_error();
    DecodedJws jws = decoded(ca.requests_to("POST /authz/0").at(0));
    EXPECT_EQ(jws.header.keys(), (std::vector<std::string>{"alg", "kid", "nonce", "url"}));
    // Reading back the identical text shows that the key id was escaped and not cut or altered.
    EXPECT_EQ(jws.header.get("kid")->text, kid);
    EXPECT_EQ(jws.header.get("url")->text, ca.url("/authz/0"));

    const struct {
        std::string url, kid, error;
    } refused[] = {
        {"http://127.0.0.1/x", ca.url("/acct/1"),
         "refusing the CA's request URL: it is not an https URL (http://127.0.0.1/x)"},
        {ca.url("/x\r\nX-Injected: yes"), ca.url("/acct/1"),
         "refusing the CA's request URL: it holds a blank, a control character or a backslash (" + ca.url("/x") +
             "\\r\\nX-Injected: yes)"},
        {ca.url("/x"), "", "refusing the CA's account URL: it is not an https URL ()"},
    };
    // Each case has either a bad URL or a bad key id, not both, so the message tells which check
    // refused it. jws_post is called directly because post() would put the CA's address in front
    // of the URL.
    for (const auto &c : refused) {
        SCOPED_TRACE(c.error);
        set_field(g.account_kid, c.kid);
        size_t sent = ca.requests().size();
        EXPECT_EQ(jws_post(c.url.c_str(), "", 0, &resp), -1);
        EXPECT_EQ(acme_last_error(), c.error);
        // Requests of all kinds are counted, so a nonce fetch for a refused URL would show up too.
        EXPECT_EQ(ca.requests().size(), sent);
    }
}

// A key that cannot sign (no private value) fails before anything is sent.
TEST_F(JwsTest, SigningFailureSendsNothing) {
    MbedOwner<mbedtls_ecp_group, mbedtls_ecp_group_init, mbedtls_ecp_group_free> grp;
    MbedOwner<mbedtls_mpi, mbedtls_mpi_init, mbedtls_mpi_free> d;
    MbedOwner<mbedtls_ecp_point, mbedtls_ecp_point_init, mbedtls_ecp_point_free> q;
    // The public point has to be copied out before the key is freed; it is all that goes into the
    // new key.
    ASSERT_EQ(mbedtls_ecp_export(mbedtls_pk_ec(g_acct_key), &grp.v, &d.v, &q.v), 0);
    mbedtls_pk_free(&g_acct_key);
    // mbedtls_pk_setup refuses a context that already has a key type, hence the free and init
    // before it.
    mbedtls_pk_init(&g_acct_key);
    ASSERT_EQ(mbedtls_pk_setup(&g_acct_key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)), 0);
    // Sets the curve and the public point only. The private value stays zero, which is outside the
    // range ECDSA accepts, so the failure comes from the signing step.
    ASSERT_EQ(mbedtls_ecp_set_public_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(g_acct_key), &q.v), 0);

    acme_http_resp resp;
    EXPECT_EQ(post("/x", "{}", 1, resp), -1);
    EXPECT_STREQ(acme_last_error(), "ECDSA sign failed (-0x4c80)");  // MBEDTLS_ERR_ECP_INVALID_KEY
    // Only the POST is ruled out; a nonce may have been fetched by then.
    EXPECT_TRUE(ca.requests_to("POST /x").empty());
}

// An RSA account key signs RS256, with its JWK (e, kty, n) in the header of
// newAccount; every other request names the account as before.
TEST_F(JwsTest, RsaAccountKeySignsRs256) {
    // A directory of its own keeps this client apart from whatever the fixture's acme_init stored
    // under tmp.
    TempDir rsa_dir;
    std::string config = ca.config(rsa_dir.path());
    // Inserts the member before the last character, so the configuration text has to end with its
    // closing brace.
    config.insert(config.size() - 1, ",\"account_key_type\":\"rsa2048\"");
    // A second acme_init in the same process: from here on g and the account key belong to the RSA
    // client.
    ASSERT_EQ(acme_init(config.c_str()), 0) << acme_last_error();
    acme_http_resp resp;
    ASSERT_EQ(post("/acct", "{}", 1, resp), 0) << acme_last_error();
    set_field(g.account_kid, ca.url("/acct/1"));
    ASSERT_EQ(post("/authz/0", "", 0, resp), 0) << acme_last_error();

    const std::vector<HttpRequest> posts = {ca.requests_to("POST /acct").at(0), ca.requests_to("POST /authz/0").at(0)};
    for (const HttpRequest &r : posts) {
        SCOPED_TRACE(r.target);
        DecodedJws jws = decoded(r);
        EXPECT_EQ(jws.header.get("alg")->text, "RS256");
        // An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
        EXPECT_EQ(jws.signature.size(), 256u);
        std::string why;
        EXPECT_TRUE(rs256_verifies(jws, g.jwk_json, &why)) << why;
        // The counter-check: the same request must not pass as ES256.
        EXPECT_FALSE(es256_verifies(jws, g.jwk_json));
    }
    DecodedJws account = decoded(posts[0]);
    EXPECT_EQ(*b64url_decode(account.protected_b64), std::string("{\"alg\":\"RS256\",\"jwk\":") + g.jwk_json +
                                                         ",\"nonce\":\"" + nonce_of(account) + "\",\"url\":\"" +
                                                         ca.url("/acct") + "\"}");
    EXPECT_EQ(account.header.get("jwk")->get("kty")->text, "RSA");
    EXPECT_EQ(decoded(posts[1]).header.keys(), (std::vector<std::string>{"alg", "kid", "nonce", "url"}));
}

// Payloads are sized to their content, never cut (the CSR of a certificate
// for many names is several kilobytes).
TEST_F(JwsTest, LongPayloadArrivesWhole) {
    // The payload is 20010 bytes, which become 26680 characters of base64url.
    std::string payload = "{\"csr\":\"" + std::string(20000, 'A') + "\"}";
    acme_http_resp resp;
    // The key goes into the header because this test sets no account URL to name.
    ASSERT_EQ(post("/authz/0", payload, 1, resp), 0) << acme_last_error();
    DecodedJws jws = decoded(ca.requests_to("POST /authz/0").at(0));
    EXPECT_EQ(jws.payload, payload);
    std::string why;
    EXPECT_TRUE(es256_verifies(jws, g.jwk_json, &why)) << why;
}

TEST(JwsPebble, RejectedNoncesEndTheRequest) {
    PebbleOptions options;
    options.nonce_reject_percent = 100;
    Pebble ca(options);
    ASSERT_TRUE(ca.ok()) << ca.output();
    TempDir tmp;
    LogCapture log;
    const std::string config =
        "{\"directory_url\":\"" + ca.directory_url() + "\",\"storage_dir\":\"" + tmp.path() + "\"," + ca.trust_member() + "}";
    // Succeeds in spite of the rejections because fetching the directory takes no signed request.
    ASSERT_EQ(acme_init(config.c_str()), 0) << acme_last_error();
    EXPECT_EQ(acme_order("{\"domains\":[\"example.com\"]}"), -1);
    EXPECT_STREQ(acme_last_error(), "badNonce persisted after retry");
    // The failed order ends in the state "inited", not in that of an order under way.
    EXPECT_STREQ(g.state, "inited");
}
