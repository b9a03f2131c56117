// SPDX-License-Identifier: Apache-2.0
// The account functions against a scripted CA, for what a real CA cannot be
// made to do: lose the answer to a key change, or be asked about a key
// change another process left half done. Also what revocation and the
// deactivation of authorizations send.
#include <gtest/gtest.h>
#include <mbedtls/pk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/crypto.h"
#include "core/keys.h"
#include "support/fake_ca.h"
#include "support/jws_check.h"
#include "support/process.h"
#include "support/strict_json.h"
#include "support/test_issuer.h"

using namespace testsupport;

namespace {

// Runs the library in-process against a scripted CA and judges it by three things: the requests
// that arrive, the key files on disk and the state in g. The fixture serves the directory and the
// account lookup. A test that needs a certain key writes it to account.key, registers its JWK with
// know() and calls init(), then scripts the route it is about. The CA's answers to account lookups
// come from known_ and acct_status_, which test bodies and handlers share under mu_. Since init()
// loads account.key, the file has to be in place before that call.
void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A fresh P-256 key: its PEM and canonical JWK.
struct TestKey {
    std::string pem, jwk;
};

// The steps are chained with &&, so a failure in any of them leaves both strings empty, never one
// without the other. PEM writing puts NUL-terminated text at the start of the buffer, which is why
// it can be taken as a C string.
TestKey new_key() {
    mbedtls_pk_context key;
    // Initialised before anything can fail, so that the free at the end is valid on each path.
    mbedtls_pk_init(&key);
    TestKey out;
    unsigned char pem[4096];
    char jwk[512], thumbprint[64];
    if (gen_ec_key(&key) == 0 && mbedtls_pk_write_key_pem(&key, pem, sizeof pem) == 0 &&
        ec_jwk(&key, jwk, thumbprint) == 0) {
        out.pem = reinterpret_cast<const char *>(pem);
        out.jwk = jwk;
    }
    mbedtls_pk_free(&key);
    return out;
}

// The canonical JWK of the key in a PEM file; "" when there is none.
std::string jwk_of_pem(const std::string &pem) {
    // Empty text gives "" without going to the parser, so comparing a missing or empty key file
    // with a real JWK fails instead of stopping the test.
    if (pem.empty()) return "";
    mbedtls_pk_context key;
    mbedtls_pk_init(&key);
    char jwk[512] = "", thumbprint[64];
    // mbedTLS recognises PEM only when the length counts the terminating NUL, hence size() + 1.
    // The null password means the key has to be unencrypted.
    if (mbedtls_pk_parse_key(&key, reinterpret_cast<const unsigned char *>(pem.c_str()), pem.size() + 1, nullptr, 0,
                             mbedtls_ctr_drbg_random, &g_drbg) != 0 ||
        ec_jwk(&key, jwk, thumbprint) != 0)
        jwk[0] = '\0';
    mbedtls_pk_free(&key);
    return jwk;
}

// A JWK object of a decoded header, in the canonical text the library writes.
std::string jwk_text(const JsonValue *jwk) {
    // Takes a null pointer so that the result of get("jwk") or get("oldKey") can be passed
    // straight in. A missing object or coordinate gives "", which matches no real key.
    if (!jwk || !jwk->get("x") || !jwk->get("y")) return "";
    // Comparisons are on plain text, so the member order crv, kty, x, y and the lack of spaces
    // must stay the same as in what ec_jwk writes.
    return "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" + jwk->get("x")->text + "\",\"y\":\"" + jwk->get("y")->text +
           "\"}";
}

// Fixture whose CA has one account URL, /acct/1, given out for each key in known_. The handlers
// capture this and build their URLs from ca_ when a request comes in.
class AccountCa : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before any key work: jwk_of_pem passes g_drbg to the key parser. A failure
        // here is fatal, so the test body does not run on an unseeded generator.
        ASSERT_EQ(seed_global_drbg(), 0);
        // The paths listed here decide where the library sends its later requests, so they have to
        // agree with the "POST /..." routes the tests register.
        ca_.on("GET /dir", [this](const HttpRequest &) {
            return http_response(200,
                                 "{\"newNonce\":\"" + ca_.url("/nonce") + "\",\"newAccount\":\"" + ca_.url("/acct") +
                                     "\",\"newOrder\":\"" + ca_.url("/order") + "\",\"revokeCert\":\"" +
                                     ca_.url("/revoke") + "\",\"keyChange\":\"" + ca_.url("/key-change") + "\"}",
                                 "Content-Type: application/json\r\n");
        });
        // The account exists for the keys in known_; any other key has none.
        ca_.on("POST /acct", [this](const HttpRequest &r) {
            // An account request carries the public key in the protected header. A body that does
            // not decode yields "" and is then answered like an unknown key.
            std::optional<DecodedJws> jws = decode_jws(r.body);
            const std::string jwk = jws ? jwk_text(jws->header.get("jwk")) : "";
            std::lock_guard<std::mutex> lock(mu_);
            // A scripted status goes before the lookup in known_, so it holds for known and
            // unknown keys alike. The entry is read, not removed: the same status answers each
            // request until the list is cleared.
            if (!acct_status_.empty()) return http_response(acct_status_.front(), "", ca_.nonce_header());
            // The problem type matters, not just the status: init takes this as a definite "no
            // account for this key", while a 503 leaves the question open.
            // InitSettlesAKeyChangeLeftOpen expects different results for the two.
            if (!known_.count(jwk))
                return http_response(400,
                                     "{\"type\":\"urn:ietf:params:acme:error:accountDoesNotExist\",\"detail\":\"no "
                                     "such account\"}",
                                     ca_.nonce_header());
            // The Location header carries the account URL, which the tests later expect as the kid
            // of signed requests and as the account in a key change.
            return http_response(200, "{\"status\":\"valid\"}",
                                 ca_.nonce_header() + "Location: " + ca_.url("/acct/1") + "\r\n");
        });
    }

    // Locks mu_ itself, and std::mutex is not recursive, so it must not be called with mu_ already
    // held.
    void know(const std::string &jwk) {
        std::lock_guard<std::mutex> lock(mu_);
        known_.insert(jwk);
    }
    // Replaces the list with this one status, which then overrides known_ until the list is
    // cleared.
    void acct_answers(int status) {
        std::lock_guard<std::mutex> lock(mu_);
        acct_status_ = {status};
    }
    // The suffix goes after the whole name: ".new" gives account.key.new, in the directory that
    // init() passes as storage.
    std::string key_file(const char *suffix = "") const { return dir_.file(std::string("account.key") + suffix); }
    bool exists(const std::string &path) const { return access(path.c_str(), F_OK) == 0; }
    // May be called more than once in a test; the loops below rely on each call taking up the
    // account.key just written.
    int init() { return acme_init(ca_.config(dir_.path()).c_str()); }

    FakeCa ca_;
    TempDir dir_;
    std::mutex mu_;
    // The JWKs, in canonical text, that have an account at the CA.
    std::set<std::string> known_;
    // Empty for normal lookups; otherwise its first entry is the status of each account answer.
    std::vector<int> acct_status_;
};

// The change as RFC 8555 section 7.3.5 has it, and the crash-safety rule: at
// the moment the CA may apply it, both keys are on disk and account.key is
// still the old one.
TEST_F(AccountCa, KeyChangeSendsBothSignaturesAndReplacesTheKeyOnlyAfterTheCaConfirms) {
    const TestKey old_key = new_key();
    write_file(key_file(), old_key.pem);
    know(old_key.jwk);
    ASSERT_EQ(init(), 0) << acme_last_error();
    // Copied, because a successful change overwrites g.thumbprint and the last check needs the
    // earlier value.
    const std::string old_thumbprint = g.thumbprint;

    // Findings are gathered as text because a fatal assertion needs a function returning void, and
    // the handler has to return a reply. The test body checks the text after the call.
    std::string inner_jwk, problems;
    ca_.on("POST /key-change", [&](const HttpRequest &r) {
        std::string why;
        std::optional<DecodedJws> outer = decode_jws(r.body, &why);
        // The comma operator records the reason and then returns the reply, in one statement.
        if (!outer) return problems += "outer: " + why, http_response(500, "");
        const JsonValue *kid = outer->header.get("kid");
        if (!kid || kid->text != ca_.url("/acct/1")) problems += "outer kid; ";
        if (!es256_verifies(*outer, old_key.jwk, &why)) problems += "outer not signed by the old key: " + why + "; ";
        // The payload of the outer request is itself a complete JWS, signed by the new key, so it
        // goes through the same decoder.
        std::optional<DecodedJws> inner = decode_jws(outer->payload, &why);
        if (!inner) return problems += "inner: " + why, http_response(500, "");
        inner_jwk = jwk_text(inner->header.get("jwk"));
        // The new key is known here only from the inner header. Verifying against that very JWK
        // shows that the sender holds its private half.
        if (!es256_verifies(*inner, inner_jwk, &why)) problems += "inner not signed by its JWK: " + why + "; ";
        if (inner->header.get("nonce")) problems += "inner has a nonce; ";
        const JsonValue *url = inner->header.get("url");
        if (!url || url->text != ca_.url("/key-change")) problems += "inner url; ";
        std::optional<JsonValue> payload = parse_strict_json(inner->payload);
        // The payload may be absent or lack the member, so each step is tested before its text is
        // read.
        if (!payload || !payload->get("account") || payload->get("account")->text != ca_.url("/acct/1"))
            problems += "inner account; ";
        if (!payload || jwk_text(payload->get("oldKey")) != old_key.jwk) problems += "inner oldKey; ";
        // What a crash now would leave.
        if (jwk_of_pem(read_file(key_file())) != old_key.jwk) problems += "account.key is no longer the old key; ";
        // If account.key.new were not on disk by now, losing the answer could leave the CA with a
        // key that no file holds.
        if (jwk_of_pem(read_file(key_file(".new"))) != inner_jwk) problems += "account.key.new is not the new key; ";
        if (jwk_of_pem(read_file(key_file(".old"))) != old_key.jwk) problems += "account.key.old is not the old key; ";
        // The old JWK stays in known_ too, so an account lookup cannot tell whether the switch
        // happened; the files and g show that below.
        know(inner_jwk);
        return http_response(200, "{\"status\":\"valid\"}", ca_.nonce_header());
    });
    ASSERT_EQ(acme_change_account_key(), 0) << acme_last_error();
    EXPECT_EQ(problems, "");
    // jwk_of_pem also gives "" for an unreadable file, so without this check two empty strings
    // could pass as equal keys.
    ASSERT_FALSE(inner_jwk.empty());
    EXPECT_NE(inner_jwk, old_key.jwk);
    EXPECT_EQ(jwk_of_pem(read_file(key_file())), inner_jwk);
#ifndef _WIN32
    struct stat st;
    ASSERT_EQ(stat(key_file().c_str(), &st), 0);
    // The mask drops the file type bits. The replacement must be readable and writable by its
    // owner alone, whatever route it took to its final name.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    EXPECT_FALSE(exists(key_file(".new")));
    EXPECT_FALSE(exists(key_file(".old")));
    // The key in memory has to change along with the file, or the running process would go on
    // signing with a key the CA has dropped.
    EXPECT_STREQ(g.jwk_json, inner_jwk.c_str());
    EXPECT_STRNE(g.thumbprint, old_thumbprint.c_str());
}

// Whatever the CA answers, the key the account has at the CA stays on disk:
// a refusal keeps the old key alone, a lost or failed answer keeps both.
TEST_F(AccountCa, KeyChangeWithoutConfirmationKeepsTheWorkingKey) {
    struct Case {
        const char *name;
        // The raw HTTP reply; an empty string stands for a CA that sends nothing back.
        std::string reply;
        // Applies to account.key.new and account.key.old alike: both stay or both go.
        bool new_kept;
        const char *error;
    };
    // A 409 is a definite refusal, so the new key can go. A 503 or silence does not tell whether
    // the change was applied, so the new key may be the one the account now has and must be kept.
    const std::vector<Case> cases = {
        {"refused", http_response(409, "{\"type\":\"urn:ietf:params:acme:error:malformed\",\"detail\":\"key in use\"}"),
         false, "keyChange HTTP 409"},
        {"server error", http_response(503, ""), true, "the outcome is unknown"},
        {"no answer", "", true, "the outcome is unknown"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const TestKey old_key = new_key();
        write_file(key_file(), old_key.pem);
        know(old_key.jwk);
        ASSERT_EQ(init(), 0) << acme_last_error();
        // Takes the place of the handler from the previous case. It refers to c, so it has to be
        // registered anew in each round before the next change is requested.
        ca_.on("POST /key-change", [&](const HttpRequest &) { return c.reply; });
        EXPECT_EQ(acme_change_account_key(), -1);
        EXPECT_NE(std::string(acme_last_error()).find(c.error), std::string::npos) << acme_last_error();
        EXPECT_EQ(jwk_of_pem(read_file(key_file())), old_key.jwk);
        EXPECT_STREQ(g.jwk_json, old_key.jwk.c_str()) << "the old key still signs";
        EXPECT_EQ(exists(key_file(".new")), c.new_kept);
        EXPECT_EQ(exists(key_file(".old")), c.new_kept);
        if (c.new_kept) {
            // A file that merely exists is not enough: it has to parse as a key and differ from
            // the old one, or nothing could be recovered from it.
            const std::string kept = jwk_of_pem(read_file(key_file(".new")));
            EXPECT_FALSE(kept.empty());
            EXPECT_NE(kept, old_key.jwk);
        }
        // Files left here would make the init of the next case settle this case's change first.
        remove(key_file(".new").c_str());
        remove(key_file(".old").c_str());
    }
}

// The next init settles a change an earlier process left open (its answer
// lost, or the process gone before account.key was replaced): the CA says
// which key has the account, and that one becomes account.key.
TEST_F(AccountCa, InitSettlesAKeyChangeLeftOpen) {
    // What the CA is made to know: one of the two keys, neither, or nothing because its account
    // lookups fail.
    enum Known { only_new, only_old, neither, ca_fails };
    struct Case {
        const char *name;
        Known known;
        bool init_ok;
        // account_key_is_new tells whose key account.key holds after init; new_left tells whether
        // account.key.new is still there.
        bool account_key_is_new, new_left;
    };
    // The new key is dropped only when the CA confirms the old one. With neither key known, init
    // succeeds on the old key but leaves account.key.new; with a 503 it fails and changes neither
    // file.
    const std::vector<Case> cases = {
        {"the CA has the new key", only_new, true, true, false},
        {"the CA has the old key", only_old, true, false, false},
        {"the CA knows neither key", neither, true, false, true},
        {"the CA cannot say", ca_fails, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const TestKey old_key = new_key(), next = new_key();
        {
            // The lock ends with this block, because know() and acct_answers() below take mu_
            // themselves.
            std::lock_guard<std::mutex> lock(mu_);
            known_.clear();
            acct_status_.clear();
        }
        if (c.known == only_new) know(next.jwk);
        if (c.known == only_old) know(old_key.jwk);
        if (c.known == ca_fails) acct_answers(503);
        // The same three files that the key change test finds on disk while the CA handles the
        // request.
        write_file(key_file(), old_key.pem);
        write_file(key_file(".old"), old_key.pem);
        write_file(key_file(".new"), next.pem);

        EXPECT_EQ(init() == 0, c.init_ok) << acme_last_error();
        if (!c.init_ok) {
            EXPECT_NE(std::string(acme_last_error()).find("is not settled"), std::string::npos) << acme_last_error();
        }
        EXPECT_EQ(jwk_of_pem(read_file(key_file())), c.account_key_is_new ? next.jwk : old_key.jwk);
        EXPECT_EQ(exists(key_file(".new")), c.new_left);
        if (c.new_left) {
            EXPECT_EQ(jwk_of_pem(read_file(key_file(".new"))), next.jwk);
        }
        // A failed init gives no promise about the key in g, so it is compared only after a
        // success.
        if (c.init_ok) {
            EXPECT_STREQ(g.jwk_json, (c.account_key_is_new ? next.jwk : old_key.jwk).c_str());
        }
        remove(key_file(".new").c_str());
        remove(key_file(".old").c_str());
    }
}

// Only what is still pending is deactivated, each with its own request.
TEST_F(AccountCa, DeactivatesThePendingAuthorizationsOnly) {
    ca_.on("POST /order", [this](const HttpRequest &) {
        return http_response(201, ca_.order_json(2), ca_.nonce_header() + "Location: " + ca_.url("/order/1") + "\r\n");
    });
    ca_.on("POST /authz/0", [this](const HttpRequest &r) {
        // Reading an authorization is a POST with an empty payload, deactivating it one with
        // content, both to the same URL. A body containing "payload":"" is therefore answered as
        // pending, any other as deactivated.
        const bool deactivating = r.body.find("\"payload\":\"\"") == std::string::npos;
        return http_response(200,
                             ca_.authz_json("a.example", deactivating ? "deactivated" : "pending",
                                            ca_.http01_challenge("token0")),
                             ca_.nonce_header());
    });
    ca_.on("POST /authz/1", [this](const HttpRequest &) {
        return http_response(200, ca_.authz_json("b.example", "valid", ca_.http01_challenge("token1", "valid")),
                             ca_.nonce_header());
    });
    // Replaces the fixture's handler: this test writes no account.key, so the library uses a key
    // that known_ does not hold and that would be answered with 400.
    ca_.on("POST /acct", [this](const HttpRequest &) {
        return http_response(201, "{}", ca_.nonce_header() + "Location: " + ca_.url("/acct/1") + "\r\n");
    });
    ASSERT_EQ(init(), 0) << acme_last_error();
    // Before an order there are no authorizations to go through; the call has to say so instead of
    // succeeding with nothing done.
    EXPECT_EQ(acme_deactivate_authorizations(), -1);
    EXPECT_STREQ(acme_last_error(), "no order: call acme_order first");
    ASSERT_EQ(acme_order("{\"domains\":[\"a.example\",\"b.example\"]}"), 0) << acme_last_error();
    ASSERT_EQ(acme_deactivate_authorizations(), 0) << acme_last_error();

    std::vector<std::string> payloads;
    for (const char *route : {"POST /authz/0", "POST /authz/1"})
        for (const HttpRequest &r : ca_.requests_to(route)) {
            // Plain reads have an empty payload and are skipped, which leaves only requests that
            // ask for a change. One sent to /authz/1 would add a second entry and fail the
            // comparison.
            std::optional<DecodedJws> jws = decode_jws(r.body);
            if (jws && !jws->payload.empty()) payloads.push_back(std::string(route) + " " + jws->payload);
        }
    EXPECT_EQ(payloads, std::vector<std::string>{"POST /authz/0 {\"status\":\"deactivated\"}"});
    EXPECT_STREQ(g.authz[0].status, "deactivated");
    EXPECT_STREQ(g.authz[1].status, "valid");
}

// Revocation signed with the account key (kid) or with the certificate's
// own key (its JWK), the certificate sent as base64url DER; the CA's
// alreadyRevoked said as such; what cannot be sent is refused before.
TEST_F(AccountCa, RevocationRequests) {
    TestIssuer issuer;
    mbedtls_pk_context cert_key;
    mbedtls_pk_init(&cert_key);
    ASSERT_EQ(gen_ec_key(&cert_key), 0);
    const std::string cert = issuer.issue(&cert_key, {"a.example"});
    ASSERT_FALSE(cert.empty());
    unsigned char pem[4096];
    ASSERT_EQ(mbedtls_pk_write_key_pem(&cert_key, pem, sizeof pem), 0);
    const std::string cert_key_pem = reinterpret_cast<const char *>(pem);
    char cert_jwk[512], thumbprint[64];
    ASSERT_EQ(ec_jwk(&cert_key, cert_jwk, thumbprint), 0);
    // The PEM and the JWK are already copied out, and the issued certificate is text, so the
    // context is no longer needed.
    mbedtls_pk_free(&cert_key);
    // A well-formed key that does not belong to the certificate, for the refusal cases at the end.
    const TestKey other = new_key();

    const TestKey account = new_key();
    write_file(key_file(), account.pem);
    know(account.jwk);
    ASSERT_EQ(init(), 0) << acme_last_error();

    std::string reply = http_response(200, "");
    // Puts a fresh nonce header right after the status line, whose end is the first CRLF. The
    // insertion changes reply itself, so reply is set anew before each call that reaches the CA;
    // otherwise old nonce headers would pile up.
    ca_.on("POST /revoke", [&](const HttpRequest &) { return reply.insert(reply.find("\r\n") + 2, ca_.nonce_header()); });
    // A null key selects the account key for signing; the second call passes the certificate's own
    // key instead.
    ASSERT_EQ(acme_revoke_certificate(cert.c_str(), 4, nullptr), 0) << acme_last_error();
    reply = http_response(200, "");
    ASSERT_EQ(acme_revoke_certificate(cert.c_str(), 1, cert_key_pem.c_str()), 0) << acme_last_error();

    std::vector<HttpRequest> sent = ca_.requests_to("POST /revoke");
    ASSERT_EQ(sent.size(), 2u);
    std::string why;
    std::optional<DecodedJws> by_account = decode_jws(sent[0].body, &why), by_cert = decode_jws(sent[1].body, &why);
    ASSERT_TRUE(by_account && by_cert) << why;
    ASSERT_TRUE(by_account->header.get("kid"));
    EXPECT_EQ(by_account->header.get("kid")->text, ca_.url("/acct/1"));
    EXPECT_TRUE(es256_verifies(*by_account, account.jwk, &why)) << why;
    // A JWS names its key by kid or by jwk, not both, so the request signed with the certificate
    // key must carry no kid.
    EXPECT_EQ(by_cert->header.get("kid"), nullptr);
    EXPECT_EQ(jwk_text(by_cert->header.get("jwk")), cert_jwk);
    EXPECT_TRUE(es256_verifies(*by_cert, cert_jwk, &why)) << why;
    std::optional<JsonValue> p0 = parse_strict_json(by_account->payload), p1 = parse_strict_json(by_cert->payload);
    ASSERT_TRUE(p0 && p1);
    EXPECT_EQ(p0->keys(), (std::vector<std::string>{"certificate", "reason"}));
    EXPECT_EQ(p0->get("reason")->text, "4");
    EXPECT_EQ(p1->get("reason")->text, "1");
    // The certificate as DER: the base64 of the PEM body, in the URL-safe alphabet.
    std::optional<std::string> der = b64url_decode(p0->get("certificate")->text);
    ASSERT_TRUE(der.has_value());
    // A DER certificate opens with a SEQUENCE, tag byte 0x30; PEM text sent by mistake would begin
    // with a dash.
    EXPECT_EQ(static_cast<unsigned char>((*der)[0]), 0x30u);

    reply = http_response(400, "{\"type\":\"urn:ietf:params:acme:error:alreadyRevoked\",\"detail\":\"Certificate "
                               "already revoked\"}");
    // The call still fails, since this request revoked nothing, but the message lets the caller
    // tell this case from other errors.
    EXPECT_EQ(acme_revoke_certificate(cert.c_str(), 0, nullptr), -1);
    EXPECT_NE(std::string(acme_last_error()).find("is already revoked"), std::string::npos) << acme_last_error();

    struct Refused {
        const char *name;
        std::string cert;
        int reason;
        const char *key;
        const char *error;
    };
    // Reason codes run from 0 to 10 with 7 unassigned, so 7 tests the gap and 11 the upper end.
    // The remaining cases pair a bad certificate or key with the valid reason 0.
    const std::vector<Refused> refused = {
        {"reason 7", cert, 7, nullptr, "reason 7 is not an RFC 5280 reason code"},
        {"reason 11", cert, 11, nullptr, "reason 11 is not an RFC 5280 reason code"},
        {"no certificate", "not a certificate", 0, nullptr, "cert_pem holds no PEM certificate"},
        {"another key", cert, 0, other.pem.c_str(), "cert_key_pem is not the key of the certificate"},
        {"no key", cert, 0, "garbage", "cert_key_pem holds no unencrypted PEM private key"},
    };
    // Taken after the requests above, so that the final comparison counts only what the refused
    // calls would add.
    const size_t before = ca_.requests_to("POST /revoke").size();
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(acme_revoke_certificate(r.cert.c_str(), r.reason, r.key), -1);
        EXPECT_NE(std::string(acme_last_error()).find(r.error), std::string::npos) << acme_last_error();
    }
    EXPECT_EQ(ca_.requests_to("POST /revoke").size(), before) << "nothing refused reaches the CA";
}

}  // namespace
