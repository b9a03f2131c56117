// SPDX-License-Identifier: Apache-2.0
// External Account Binding and the kept account URL: the binding's MAC, the
// configuration that gives it, what newAccount carries, a CA that requires
// it, and the account URL kept beside the account key.
#include <gtest/gtest.h>
#include <mbedtls/md.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/account_url.h"
#include "core/core.h"
#include "core/eab.h"
#include "support/fake_ca.h"
#include "support/jws_check.h"
#include "support/log_capture.h"
#include "support/pebble.h"

using namespace testsupport;

namespace {

// "secret-hmac-key-for-tests-32bytes" (33 bytes).
constexpr char kKeyText[] = "c2VjcmV0LWhtYWMta2V5LWZvci10ZXN0cy0zMmJ5dGVz";
// The decoded form of kKeyText: 33 bytes make 11 groups of three, so the text is 44 characters
// with no partial group. The two constants must change together, as the decoding and configuration
// tests compare one with the other.
constexpr char kKeyBytes[] = "secret-hmac-key-for-tests-32bytes";
// The account key as the binding's payload carries it. The expected payload below is the base64url
// form of exactly this text, so even a space or another order of members would break the vectors.
constexpr char kJwk[] =
    "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\",\"y\":"
    "\"ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8\"}";

// The buffer is sized for the full groups plus room for a partial last one, then cut to the length
// acme_b64url reports. For a 32-byte MAC that is 10 * 4 + 8 = 48 characters, of which 43 are used.
std::string b64(const std::string &bytes) {
    std::string out(bytes.size() / 3 * 4 + 8, '\0');
    out.resize(acme_b64url(bytes.data(), bytes.size(), out.data()));
    return out;
}

// Computes the MAC with mbedTLS directly, so the signature check doesn't lean on eab_jws. The
// result is 32 raw bytes, which the caller still has to pass through b64.
std::string hmac_sha256(const std::string &key, const std::string &text) {
    unsigned char mac[32];
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), reinterpret_cast<const unsigned char *>(key.data()),
                    key.size(), reinterpret_cast<const unsigned char *>(text.data()), text.size(), mac);
    // The length is given because a MAC may hold zero bytes, at which a plain C string would end.
    return std::string(reinterpret_cast<const char *>(mac), sizeof mac);
}

// True once one captured message contains the needle. It is a substring match, so callers give
// only the part of the entry they care about.
bool logged(const LogCapture &log, const std::string &needle) {
    for (const std::string &m : log.messages())
        if (m.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace

// The MAC of the binding against vectors computed apart from this code, the
// key id's quote escaped in the protected header.
TEST(EabJws, MatchesFixedVectors) {
    // One tail serves all three algorithms: HS256, HS384 and HS512 are equally long, so the key id
    // and URL after them start at the same place in a base64 group. The heads differ only in their
    // last four characters.
    const std::string prot_tail = "IsImtpZCI6ImtpZC1cIjEiLCJ1cmwiOiJodHRwczovL2NhLmV4YW1wbGUvYWNtZS9uZXctYWNjdCJ9";
    const std::string payload =
        "eyJjcnYiOiJQLTI1NiIsImt0eSI6IkVDIiwieCI6IkFBRUNBd1FGQmdjSUNRb0xEQTBPRHhBUkVoTVVGUllYR0JrYUd4d2RIaDgiLCJ5Ijoi"
        "SUNFaUl5UWxKaWNvS1NvckxDMHVMekF4TWpNME5UWTNPRGs2T3p3OVBqOCJ9";
    // The hash size picks both the algorithm name and the MAC's length: 32, 48 and 64 bytes give
    // signatures of 43, 64 and 86 characters without padding.
    const struct {
        int bits;
        std::string prot_head, signature;
    } cases[] = {
        {256, "eyJhbGciOiJIUzI1Ni", "PN3ADDLWDgANfqAdao8xvPfbw20VMKPNFMtQqY0ghos"},
        {384, "eyJhbGciOiJIUzM4NC", "aXde3XAherrNiDE70jI6PdviMI9bEGYE4c1u9a85vFGrHGQsn18fipt3k0MrKZ8v"},
        {512, "eyJhbGciOiJIUzUxMi",
         "mVXAnafA6guJ-NqEnvTU81Cnfx64S6P-4i9QRf5MMvglJrekBgTB5kNJwktqQx0IUU4N4tSOCnDgVHB7ExVrZQ"},
    };
    const auto *key = reinterpret_cast<const unsigned char *>(kKeyBytes);
    for (const auto &c : cases)
        EXPECT_EQ(eab_jws(c.bits, "kid-\"1", "https://ca.example/acme/new-acct", kJwk, key, strlen(kKeyBytes)),
                  "{\"protected\":\"" + c.prot_head + prot_tail + "\",\"payload\":\"" + payload +
                      "\",\"signature\":\"" + c.signature + "\"}")
            << c.bits;
    // A hash size that matches no algorithm gives an empty string instead of a JWS, which a caller
    // can tell from a real result.
    EXPECT_EQ(eab_jws(1, "kid", "https://ca.example/", kJwk, key, 16), "");
}

TEST(EabJws, Base64urlKeyDecoding) {
    std::vector<unsigned char> out;
    ASSERT_TRUE(b64url_to_bytes(kKeyText, &out));
    EXPECT_EQ(std::string(out.begin(), out.end()), kKeyBytes);
    // Three characters carry 18 bits: 62, 63 and 60 give 0xfb, 0xff and two spare bits that are
    // zero, as they must be. The vector still holds the first key here, so this also shows that
    // decoding replaces its content.
    ASSERT_TRUE(b64url_to_bytes("-_8", &out));
    EXPECT_EQ(out, (std::vector<unsigned char>{0xfb, 0xff}));
    // Padding, the other alphabet, an impossible length, and bits left over
    // that would let two texts stand for one key.
    for (const char *bad : {"AAAA==", "ab+/", "AAAAA", "AB", "AAB", "AA AA"}) EXPECT_FALSE(b64url_to_bytes(bad, &out)) << bad;
}

// Calls read_config directly, without a CA. A refusal is -1 plus a text in acme_last_error, which
// is compared in full, so a message that echoed the key would fail here.
TEST(EabConfig, MembersAreCheckedAndTheKeyIsNeverQuoted) {
    const std::string head = "{\"directory_url\":\"https://ca.example/dir\",";
    // Each entry is a JSON fragment put between head and a closing brace. In the short-key case,
    // 15 characters are three full groups (9 bytes) and a partial one (2 bytes), so 11 bytes,
    // below the minimum of 16. The message gives these lengths instead of the text.
    const std::pair<std::string, std::string> refused[] = {
        {"\"eab_kid\":\"k\"", "eab_kid given without eab_hmac_key: External Account Binding needs both"},
        {"\"eab_hmac_key\":\"" + std::string(kKeyText) + "\"",
         "eab_hmac_key given without eab_kid: External Account Binding needs both"},
        {"\"eab_kid\":\"k\",\"eab_hmac_key\":\"c2DlayN2+CVvdJLBci2Q7\"",
         "eab_hmac_key is not base64url text (letters, digits, - and _, no padding): check the HMAC key the CA issued"},
        {"\"eab_kid\":\"k\",\"eab_hmac_key\":\"c2VjcmV0LWhtYWM\"",
         "eab_hmac_key decodes to 11 bytes (from 15 characters); a CA's HMAC key has 16 to 256"},
        {"\"eab_kid\":\"k\",\"eab_hmac_key\":12345678901234567890", "eab_hmac_key is not a string"},
        {"\"eab_kid\":\"k y\",\"eab_hmac_key\":\"" + std::string(kKeyText) + "\"",
         "eab_kid holds a blank, a control character or a character that is not ASCII"},
        {"\"eab_kid\":\"k\",\"eab_hmac_key\":\"" + std::string(kKeyText) + "\",\"eab_alg\":\"HS1\"",
         "eab_alg must be HS256, HS384 or HS512 (got HS1)"},
        {"\"preferred_chain\":\"a\\u0007b\"", "preferred_chain holds a control character"},
    };
    for (const auto &[members, message] : refused) {
        EXPECT_EQ(read_config((head + members + "}").c_str()), -1) << members;
        EXPECT_EQ(std::string(acme_last_error()), message) << members;
    }

    ASSERT_EQ(read_config((head + "\"eab_kid\":\"kid-1\",\"eab_hmac_key\":\"" + kKeyText +
                           "\",\"eab_alg\":\"HS384\",\"preferred_chain\":\"Root \\u00e9 X\"}")
                              .c_str()),
              0)
        << acme_last_error();
    // read_config leaves its result in the process-wide g, which later steps read. HS384 arrives
    // there as the number 384 and the key as decoded bytes with a length, not as base64url text.
    EXPECT_STREQ(g.eab_kid, "kid-1");
    EXPECT_EQ(g.eab_hash_bits, 384);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(g.eab_mac_key), g.eab_mac_key_len), kKeyBytes);
    // The JSON escape for U+00E9 is stored as its two UTF-8 bytes.
    EXPECT_STREQ(g.preferred_chain, "Root \xC3\xA9 X");
    // A configuration without them leaves none from an earlier one.
    ASSERT_EQ(read_config((head + "\"email\":\"\"}").c_str()), 0);
    EXPECT_EQ(g.eab_hash_bits, 0);
    EXPECT_EQ(g.eab_mac_key_len, 0u);
    EXPECT_STREQ(g.preferred_chain, "");
}

// ---- against a scripted CA ----

class AccountBindingTest : public ::testing::Test {
protected:
    // Takes the closing brace off the fake CA's configuration and puts it back after extra. So
    // extra has to be empty or start with a comma, as eab_members does.
    std::string config(const std::string &extra = "") const {
        std::string c = ca.config(tmp.path());
        return c.substr(0, c.size() - 1) + extra + "}";
    }
    // Gives no eab_alg, so tests that use these members also cover the default, HS256.
    std::string eab_members() const {
        return std::string(",\"eab_kid\":\"kid-7\",\"eab_hmac_key\":\"") + kKeyText + "\"";
    }
    // Replaces the directory answer with one whose meta asks for a binding. It matters only to an
    // acme_init that comes after it, since that is what fetches the directory.
    void require_binding() {
        ca.on("GET /dir", [this](const HttpRequest &) {
            return http_response(200,
                                 "{\"newNonce\":\"" + ca.url("/nonce") + "\",\"newAccount\":\"" + ca.url("/acct") +
                                     "\",\"newOrder\":\"" + ca.url("/order") +
                                     "\",\"meta\":{\"externalAccountRequired\":true}}");
        });
    }
    // Lists the requests since the fixture was set up as method and target, so a test can prove
    // that nothing else was sent.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (const HttpRequest &r : ca.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
    // The key id of the signed request to method_path.
    std::string kid_of(const std::string &method_path) const {
        // The last matching request counts, as a test may place several orders. A missing request
        // or key id comes back as a text in brackets, which shows up in the failed comparison
        // instead of ending the test.
        std::vector<HttpRequest> sent = ca.requests_to(method_path);
        if (sent.empty()) return "(not sent)";
        std::optional<DecodedJws> jws = decode_jws(sent.back().body);
        const JsonValue *kid = jws ? jws->header.get("kid") : nullptr;
        return kid ? kid->text : "(no kid)";
    }

    // Members are destroyed in reverse order, so the CA goes first, while the log capture and the
    // directory still exist.
    LogCapture log;
    TempDir tmp;
    FakeCa ca;
};

TEST_F(AccountBindingTest, NewAccountCarriesTheBindingOfTheAccountKey) {
    ASSERT_EQ(acme_init(config(eab_members()).c_str()), 0) << acme_last_error();
    // newAccount is sent by the order, not by acme_init, so the binding can only be looked at
    // after this call.
    ASSERT_EQ(acme_order("{\"domains\":[\"example.com\"]}"), 0) << acme_last_error();

    std::vector<HttpRequest> sent = ca.requests_to("POST /acct");
    ASSERT_EQ(sent.size(), 1u);
    // There are two signatures, one inside the other: the outer JWS is signed with the account
    // key, and its payload holds the binding, a JWS of its own made with the CA's HMAC key.
    std::optional<DecodedJws> outer = decode_jws(sent[0].body);
    ASSERT_TRUE(outer);
    std::optional<JsonValue> payload = parse_strict_json(outer->payload);
    ASSERT_TRUE(payload) << outer->payload;
    const JsonValue *binding = payload->get("externalAccountBinding");
    ASSERT_TRUE(binding) << outer->payload;
    // Both parts are kept in their encoded form too, because the MAC is taken over the encoded
    // texts joined by a dot, not over the JSON.
    const std::string prot = binding->get("protected")->text, body = binding->get("payload")->text;
    std::optional<JsonValue> header = parse_strict_json(b64url_decode(prot).value_or(""));
    ASSERT_TRUE(header);
    // The list is exact: a nonce in the inner header, for instance, would fail the test.
    EXPECT_EQ(header->keys(), (std::vector<std::string>{"alg", "kid", "url"}));
    EXPECT_EQ(header->get("alg")->text, "HS256");
    EXPECT_EQ(header->get("kid")->text, "kid-7");
    EXPECT_EQ(header->get("url")->text, ca.url("/acct"));
    // The account key it binds is the one newAccount is signed with.
    EXPECT_EQ(b64url_decode(body).value_or(""), std::string(g.jwk_json));
    EXPECT_TRUE(es256_verifies(*outer, g.jwk_json));
    EXPECT_EQ(binding->get("signature")->text, b64(hmac_sha256(kKeyBytes, prot + "." + body)));

    // The key may not appear in a captured message in either form, base64url or decoded.
    for (const std::string &m : log.messages()) {
        EXPECT_EQ(m.find(kKeyText), std::string::npos) << m;
        EXPECT_EQ(m.find(kKeyBytes), std::string::npos) << m;
    }
    EXPECT_TRUE(logged(log, "init: external account binding kid=kid-7 alg=HS256"));
    EXPECT_EQ(std::string(acme_status()).find(kKeyText), std::string::npos);
    // Once the account exists the key is not kept in memory.
    EXPECT_EQ(g.eab_mac_key_len, 0u);
    // The whole array is compared, not just the length, since a length of 0 alone would leave the
    // key's bytes in place.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(g.eab_mac_key), sizeof g.eab_mac_key),
              std::string(sizeof g.eab_mac_key, '\0'));
}

TEST_F(AccountBindingTest, RequiredBindingMissingFailsAfterTheDirectoryAlone) {
    require_binding();
    EXPECT_EQ(acme_init(config().c_str()), -1);
    EXPECT_STREQ(acme_last_error(),
                 "the CA requires External Account Binding (its directory says externalAccountRequired): give the key "
                 "id and HMAC key it issued with --eab-kid and --eab-hmac-key (configuration members \"eab_kid\" and "
                 "\"eab_hmac_key\")");
    // The refusal comes before a nonce is fetched or an account is asked for, so the CA sees one
    // request.
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET /dir"}));

    // Given, it goes on.
    ASSERT_EQ(acme_init(config(eab_members()).c_str()), 0) << acme_last_error();
}

// Runs against one storage directory in three stages: the account URL is written, then used when
// the CA leaves it out, then refused once its thumbprint no longer fits.
TEST_F(AccountBindingTest, AccountUrlIsKeptAndUsedWhenTheCaNamesNoneAgain) {
    ASSERT_EQ(acme_init(config().c_str()), 0) << acme_last_error();
    ASSERT_EQ(acme_order("{\"domains\":[\"example.com\"]}"), 0) << acme_last_error();
    const std::string kept = tmp.file("account.url");
    // The first line is the URL. The directory and thumbprint lines tie it to one CA and one
    // account key, and a later run checks them before it uses the URL.
    EXPECT_EQ(read_file(kept), ca.url("/acct/1") + "\ndirectory " + ca.directory_url() + "\nthumbprint " +
                                   g.thumbprint + "\n");
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    // The mask also covers the setuid, setgid and sticky bits, so the mode must be exactly read
    // and write for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif

    // The CA knows the account but names it no more; it also requires a
    // binding, which a known account does not need.
    ca.on("POST /acct", [this](const HttpRequest &) { return http_response(200, "{}", ca.nonce_header()); });
    require_binding();
    // No binding is given although the directory now requires one. This passes only because the
    // kept URL shows that the account exists.
    ASSERT_EQ(acme_init(config().c_str()), 0) << acme_last_error();
    ASSERT_EQ(acme_order("{\"domains\":[\"example.com\"]}"), 0) << acme_last_error();
    EXPECT_EQ(kid_of("POST /order"), ca.url("/acct/1"));
    std::optional<DecodedJws> lookup = decode_jws(ca.requests_to("POST /acct").back().body);
    ASSERT_TRUE(lookup);
    // With onlyReturnExisting the CA looks the account up and creates none, which is why no
    // binding goes along.
    EXPECT_EQ(lookup->payload, "{\"termsOfServiceAgreed\":true,\"onlyReturnExisting\":true}");
    EXPECT_TRUE(logged(log, "order: the CA named no account URL; using the one kept in " + kept));

    // A URL kept for another key (or another CA) is not this account's.
    const std::string text = read_file(kept);
    // The URL and directory lines stay as they were, so only the thumbprint can cause the
    // mismatch. The temporary stream closes at the end of the statement, before acme_init reads
    // the file.
    std::ofstream(kept, std::ios::binary | std::ios::trunc)
        << text.substr(0, text.find("thumbprint ")) << "thumbprint AAAA\n";
    // With the kept URL refused, the account counts as unknown, and the directory's demand for a
    // binding applies again.
    EXPECT_EQ(acme_init(config().c_str()), -1);
    EXPECT_NE(std::string(acme_last_error()).find("externalAccountRequired"), std::string::npos);
    // The demand is dropped so that acme_init succeeds and the missing account URL comes to light
    // in the order.
    ca.on("GET /dir", [this](const HttpRequest &) {
        return http_response(200, "{\"newNonce\":\"" + ca.url("/nonce") + "\",\"newAccount\":\"" + ca.url("/acct") +
                                      "\",\"newOrder\":\"" + ca.url("/order") + "\"}");
    });
    ASSERT_EQ(acme_init(config().c_str()), 0) << acme_last_error();
    EXPECT_EQ(stored_account_url(), "");
    // The CA still answers 200 without a Location header, and no kept URL can stand in for it now.
    EXPECT_EQ(acme_order("{\"domains\":[\"example.com\"]}"), -1);
    EXPECT_EQ(std::string(acme_last_error()),
              "newAccount HTTP 200 from " + ca.url("/acct") + ": no Location header naming the account");
}

// ---- against the test CA ----

namespace {

constexpr char kPebbleKid[] = "kid-pebble";
// 48 random bytes, as pebble's own examples hold.
constexpr char kPebbleKey[] = "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W";

// The storage directory decides whether a run knows an account: a new one starts from nothing, a
// reused one brings its key and account.url. As in the fixture, extra starts with a comma or is
// empty.
std::string pebble_config(const Pebble &pebble, const std::string &storage, const std::string &extra) {
    return "{\"directory_url\":\"" + pebble.directory_url() + "\",\"storage_dir\":\"" + storage + "\"," +
           pebble.trust_member() + ",\"listen_addr\":\"127.0.0.1\",\"listen_port\":" + std::to_string(free_port()) +
           ",\"skip_preflight\":true" + extra + "}";
}

}  // namespace

TEST(AccountBindingPebble, RequiredBindingWithGoodAndBadKeysAndWithout) {
    PebbleOptions options;
    options.always_valid = true;
    options.eab_required = true;
    options.eab_keys = {{kPebbleKid, kPebbleKey}};
    Pebble pebble(options);
    ASSERT_TRUE(pebble.ok()) << pebble.output();
    const std::string order = "{\"domains\":[\"a.lumivane.test\"]}";

    TempDir without;
    EXPECT_EQ(acme_init(pebble_config(pebble, without.path(), "").c_str()), -1);
    EXPECT_NE(std::string(acme_last_error()).find("--eab-kid and --eab-hmac-key"), std::string::npos)
        << acme_last_error();

    // The right key id with another key: the CA refuses the MAC.
    TempDir bad;
    // Well formed and of a permitted length, so acme_init accepts it and only the CA can find that
    // it is the wrong key.
    const std::string other_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    ASSERT_EQ(acme_init(pebble_config(pebble, bad.path(),
                                      std::string(",\"eab_kid\":\"") + kPebbleKid + "\",\"eab_hmac_key\":\"" +
                                          other_key + "\"")
                            .c_str()),
              0)
        << acme_last_error();
    EXPECT_EQ(acme_order(order.c_str()), -1);
    // rfind at position 0 tests for a prefix. Any 4xx status will do, as the exact code is the
    // CA's choice.
    EXPECT_EQ(std::string(acme_last_error()).rfind("newAccount HTTP 4", 0), 0u) << acme_last_error();

    TempDir good;
    const std::string eab = std::string(",\"eab_kid\":\"") + kPebbleKid + "\",\"eab_hmac_key\":\"" + kPebbleKey + "\"";
    ASSERT_EQ(acme_init(pebble_config(pebble, good.path(), eab).c_str()), 0) << acme_last_error();
    ASSERT_EQ(acme_order(order.c_str()), 0) << acme_last_error() << "\n" << pebble.output();
    // Copied, because the next acme_init fills g anew and the two runs are compared at the end.
    const std::string account = g.account_kid;
    // The extra character takes in the line break, so the first line has to be the whole URL and
    // not merely start with it.
    EXPECT_EQ(read_file(good.file("account.url")).substr(0, account.size() + 1), account + "\n");

    // The account known, a later run needs no binding.
    ASSERT_EQ(acme_init(pebble_config(pebble, good.path(), "").c_str()), 0) << acme_last_error();
    ASSERT_EQ(acme_order(order.c_str()), 0) << acme_last_error();
    EXPECT_EQ(std::string(g.account_kid), account);
}
