// SPDX-License-Identifier: Apache-2.0
// acme_init: reading the configuration, the directory, the account key.
#include <gtest/gtest.h>
#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include "base/platform/windows/win.h"
#else
#include <sys/wait.h>
#endif

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/crypto.h"
#include "core/keys.h"
#include "support/fake_ca.h"
#include "support/key_fixtures.h"
#include "support/file_access.h"
#include "support/jws_check.h"
#include "support/log_capture.h"
#include "support/mbedtls_owners.h"
#include "support/pebble.h"
#include "support/process.h"
#include "support/strict_json.h"

using namespace testsupport;

namespace {

constexpr char kEmDash[] = "\xE2\x80\x94";


std::string pem_of(mbedtls_pk_context *key) {
    unsigned char buf[8192] = {};
    if (mbedtls_pk_write_key_pem(key, buf, sizeof buf) != 0) return "";
    return reinterpret_cast<const char *>(buf);
}

void write_file(const std::string &path, const std::string &text, mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

#ifndef _WIN32
mode_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
#endif

bool logged(const LogCapture &log, const std::string &tag, const std::string &needle) {
    for (const LogLine &l : log.lines())
        if (l.tag == tag && l.message.find(needle) != std::string::npos) return true;
    return false;
}

// The status report's account_key_problem member; "<none>" when it is absent.
std::string account_key_problem() {
    std::optional<JsonValue> doc = parse_strict_json(acme_status());
    if (!doc) return "<not JSON>";
    const JsonValue *v = doc->get("account_key_problem");
    return v ? v->text : "<none>";
}

bool has_line(const LogCapture &log, const std::string &tag, const std::string &message) {
    for (const LogLine &l : log.lines())
        if (l.tag == tag && l.message == message) return true;
    return false;
}

// The key of the ES256 example of RFC 7515 (appendix A.3), whose JWK and
// thumbprint are known independently of this code.
constexpr char kKnownD[] = "jpsQnnGQmL-YBIffH1136cspYG6-0iY7X1fCE9-E9LI";
constexpr char kKnownJwk[] =
    "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU\","
    "\"y\":\"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0\"}";
constexpr char kKnownThumbprint[] = "oKIywvGUpTVTyxMQ3bwIIeQUudfr_CkLMjCE19ECD-U";

std::string known_key_pem() {
    EXPECT_EQ(seed_global_drbg(), 0);
    PkOwner key;
    std::string d = *b64url_decode(kKnownD);
    if (mbedtls_pk_setup(&key.v, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0 ||
        mbedtls_ecp_read_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key.v),
                             reinterpret_cast<const unsigned char *>(d.data()), d.size()) != 0 ||
        mbedtls_ecp_keypair_calc_public(mbedtls_pk_ec(key.v), mbedtls_ctr_drbg_random, &g_drbg) != 0)
        return "";
    return pem_of(&key.v);
}

std::string rsa_key_pem() {
    EXPECT_EQ(seed_global_drbg(), 0);
    PkOwner key;
    if (mbedtls_pk_setup(&key.v, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) != 0 ||
        mbedtls_rsa_gen_key(mbedtls_pk_rsa(key.v), mbedtls_ctr_drbg_random, &g_drbg, 1024, 65537) != 0)
        return "";
    return pem_of(&key.v);
}

// The thumbprint of the EC key stored at path, as the library derives it.
std::string thumbprint_of_file(const std::string &path) {
    PkOwner key;
    if (mbedtls_pk_parse_keyfile(&key.v, path.c_str(), nullptr, mbedtls_ctr_drbg_random, &g_drbg) != 0) return "";
    if (mbedtls_pk_get_type(&key.v) != MBEDTLS_PK_ECKEY) return "not EC";
    char jwk[512], thumb[64];
    return ec_jwk(&key.v, jwk, thumb) == 0 ? thumb : "";
}

std::string config_for(const Pebble &ca, const std::string &storage) {
    return "{\"directory_url\":\"" + ca.directory_url() + "\",\"email\":\"\",\"storage_dir\":\"" + storage +
           "\"," + ca.trust_member() + "}";
}

}  // namespace

// Configuration members are read before the directory is fetched; a CA that
// is not there makes every well-formed configuration stop at the fetch,
// with the values read kept in the record.
TEST(InitConfig, MembersAndTheirErrors) {
    LogCapture log;
    TempDir tmp;
    const std::string storage = tmp.file("state");
    const std::string dir = "https://127.0.0.1:" + std::to_string(free_port()) + "/dir";
    std::string many = "{\"directory_url\":\"" + dir + "\"";
    for (int i = 0; i < 32; i++) many += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
    many += "}";
    const std::string fetch = "connect ";  // the HTTPS client's message: configuration accepted

    struct Case {
        std::string config, error;
        std::function<void()> check;
    };
    auto with = [&](const std::string &members) { return "{\"directory_url\":\"" + dir + "\"," + members + "}"; };
    const Case cases[] = {
        {"{}", "directory_url required", nullptr},
        {"{\"email\":\"a@b.c\"}", "directory_url required", nullptr},
        {"[\"directory_url\",\"x\"]", "config not a JSON object", nullptr},
        {"", "config not a JSON object", nullptr},
        {"{\"directory_url\":", "config not a JSON object", nullptr},
        {many, "config too large: more than 64 JSON tokens", nullptr},
        {"{\"directory_url\":\"" + dir + "\"}", fetch,
         [] {
             EXPECT_STREQ(g.storage_dir, ".");
             EXPECT_STREQ(g.listen_addr, "0.0.0.0");
             EXPECT_EQ(g.listen_port, 8080);
             EXPECT_EQ(g.mode, 0);
             EXPECT_EQ(g.insecure, 0);
             EXPECT_STREQ(g.email, "");
         }},
        {with("\"email\":\"ops@example.com\",\"storage_dir\":\"" + storage + "\",\"listen_addr\":\"127.0.0.2\""),
         fetch,
         [storage] {
             EXPECT_STREQ(g.email, "ops@example.com");
             EXPECT_STREQ(g.storage_dir, storage.c_str());
             EXPECT_STREQ(g.listen_addr, "127.0.0.2");
         }},
        {with("\"listen_port\":\"8080\""), fetch, [] { EXPECT_EQ(g.listen_port, 8080); }},
        {with("\"listen_port\":8081"), fetch, [] { EXPECT_EQ(g.listen_port, 8081); }},
        {with("\"listen_port\":65535"), fetch, [] { EXPECT_EQ(g.listen_port, 65535); }},
        {with("\"listen_port\":0"), "listen_port out of range: 0", nullptr},
        {with("\"listen_port\":65536"), "listen_port out of range: 65536", nullptr},
        {with("\"listen_port\":-1"), "listen_port out of range: -1", nullptr},
        {with("\"listen_port\":true"), "listen_port out of range: true", nullptr},
        {with("\"listen_port\":\"1234567890123456789\""), "listen_port out of range: 123456789012345", nullptr},
        {with("\"webroot\":\"/srv/www\""), fetch,
         [] {
             EXPECT_EQ(g.mode, 1);
             EXPECT_STREQ(g.webroot, "/srv/www");
         }},
        {with("\"webroot\":\"/srv/www\",\"mode\":\"standalone\""), fetch,
         [] {
             EXPECT_EQ(g.mode, 0);
             EXPECT_STREQ(g.webroot, "/srv/www");
         }},
        {with("\"webroot\":\"\",\"mode\":\"standalone\""), fetch, [] { EXPECT_EQ(g.mode, 0); }},
        {with("\"mode\":\"webroot\""), "webroot mode requires \"webroot\":\"C:\\\\inetpub\\\\site\"", nullptr},
        {with("\"mode\":\"Webroot\",\"webroot\":\"/srv\""), "mode must be standalone|webroot (got Webroot)", nullptr},
        {with("\"mode\":\"" + std::string(40, 'm') + "\""),
         "mode must be standalone|webroot (got " + std::string(31, 'm') + ")", nullptr},
        {with("\"insecure\":true"), fetch, [] { EXPECT_EQ(g.insecure, 1); }},
        {with("\"insecure\":\"true\""), fetch, [] { EXPECT_EQ(g.insecure, 1); }},
        {with("\"insecure\":1"), fetch, [] { EXPECT_EQ(g.insecure, 1); }},
        {with("\"insecure\":\"yes\""), fetch, [] { EXPECT_EQ(g.insecure, 0); }},
        {with("\"skip_preflight\":true"), fetch, [] { EXPECT_EQ(g.skip_preflight, 1); }},
        {with("\"skip_preflight\":false"), fetch, [] { EXPECT_EQ(g.skip_preflight, 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(acme_init(c.config.c_str()), -1);
        if (c.error == fetch)
            EXPECT_EQ(std::string(acme_last_error()).rfind(fetch, 0), 0u) << acme_last_error();
        else
            EXPECT_STREQ(acme_last_error(), c.error.c_str());
        EXPECT_STREQ(g.state, "idle");
        EXPECT_EQ(g.inited, 0);
        if (c.check) c.check();
    }

    // The settings as the administrator reads them in the run log.
    for (const std::string &line :
         {"init: directory=" + dir, "init: email=ops@example.com storage=" + storage + " insecure=0",
          std::string("init: mode=standalone listen=127.0.0.2:8080 webroot=(n/a) skip_preflight=0"),
          std::string("init: mode=webroot listen=0.0.0.0:8080 webroot=/srv/www skip_preflight=0"),
          std::string("init: mode=standalone listen=0.0.0.0:8080 webroot=/srv/www skip_preflight=0"),
          std::string("init: mode=standalone listen=0.0.0.0:8080 webroot=(n/a) skip_preflight=1")})
        EXPECT_TRUE(has_line(log, "INFO", line)) << line;

    EXPECT_EQ(acme_init(nullptr), -1);
    EXPECT_STREQ(acme_last_error(), "config_json is NULL");
}

TEST(InitDirectory, ErrorAnswers) {
    FakeCa ca;
    TempDir tmp;
    LogCapture log;
    ca.on("GET /dir", [](const HttpRequest &) { return http_response(503, "<h1>maintenance</h1>"); });
    EXPECT_EQ(acme_init(ca.config(tmp.path()).c_str()), -1);
    EXPECT_EQ(std::string(acme_last_error()), "directory fetch HTTP 503 from " + ca.url("/dir") +
                                                  ": <h1>maintenance</h1> " + kEmDash +
                                                  " check internet access / proxy / TLS interception on this machine");
    EXPECT_TRUE(logged(log, "ERROR", acme_last_error()));
    EXPECT_TRUE(logged(log, "DEBUG", "directory body (20 bytes):\n<h1>maintenance</h1>"));

    // A server that has no such page was reached: the URL is what is wrong.
    for (int status : {404, 410}) {
        SCOPED_TRACE(status);
        ca.on("GET /dir", [status](const HttpRequest &) { return http_response(status, "no such page"); });
        EXPECT_EQ(acme_init(ca.config(tmp.path()).c_str()), -1);
        EXPECT_EQ(std::string(acme_last_error()),
                  "directory fetch HTTP " + std::to_string(status) + " from " + ca.url("/dir") + ": no such page " +
                      kEmDash + " the server answered but has no ACME directory at this URL: check the directory URL");
    }

    for (const char *body : {"{\"newNonce\":\"a\",\"newAccount\":\"b\"}", "{\"meta\":{\"newOrder\":\"c\"}}",
                                   "<html>not json</html>", ""}) {
        SCOPED_TRACE(body);
        ca.on("GET /dir", [body](const HttpRequest &) { return http_response(200, std::string(body)); });
        EXPECT_EQ(acme_init(ca.config(tmp.path()).c_str()), -1);
        EXPECT_STREQ(acme_last_error(), "directory missing newNonce/newAccount/newOrder");
        EXPECT_STREQ(g.state, "idle");
    }
}

TEST(InitPebble, CreatesSavesAndReusesTheAccountKey) {
    Pebble ca;
    ASSERT_TRUE(ca.ok()) << ca.output();
    TempDir tmp;
    LogCapture log;
    const std::string storage = tmp.file("acme");
    const std::string key_path = storage + "/account.key";

    ASSERT_EQ(acme_init(config_for(ca, storage).c_str()), 0) << acme_last_error();
    EXPECT_STREQ(g.state, "inited");
    EXPECT_EQ(g.inited, 1);
    const std::string base = "https://127.0.0.1:" + std::to_string(ca.port()) + "/";
    EXPECT_EQ(std::string(g.url_new_nonce).rfind(base, 0), 0u) << g.url_new_nonce;
    EXPECT_EQ(std::string(g.url_new_account).rfind(base, 0), 0u) << g.url_new_account;
    EXPECT_EQ(std::string(g.url_new_order).rfind(base, 0), 0u) << g.url_new_order;
#ifdef _WIN32
    EXPECT_TRUE(owner_only_access(storage));
    EXPECT_TRUE(owner_only_access(key_path));
#else
    EXPECT_EQ(mode_of(storage), 0700u);
    EXPECT_EQ(mode_of(key_path), 0600u);
#endif
    EXPECT_EQ(strlen(g.thumbprint), 43u);
    EXPECT_EQ(thumbprint_of_file(key_path), g.thumbprint);
    EXPECT_TRUE(has_line(log, "INFO", std::string("init: OK (newNonce=") + g.url_new_nonce + ")"));
    EXPECT_TRUE(has_line(log, "DEBUG", std::string("init: account thumbprint=") + g.thumbprint));
    EXPECT_EQ(account_key_problem(), "<none>");

    const std::string first = g.thumbprint, pem = read_file(key_path);
    ASSERT_EQ(acme_init(config_for(ca, storage).c_str()), 0) << acme_last_error();
    EXPECT_EQ(first, g.thumbprint);
    EXPECT_EQ(account_key_problem(), "<none>");
    EXPECT_EQ(pem, read_file(key_path));
}

// "account_key_path" keeps the account apart from the storage folder, so
// several storage folders share it; its folder is held to the same rule.
TEST(InitPebble, AccountKeyApartFromTheStorageFolder) {
    Pebble ca;
    ASSERT_TRUE(ca.ok()) << ca.output();
    TempDir tmp;
    ASSERT_EQ(mkdir(tmp.file("account").c_str(), 0700), 0);
    const std::string key_path = tmp.file("account") + "/account.key";
    auto with_key_path = [&](const std::string &config) {
        return config.substr(0, config.size() - 1) + ",\"account_key_path\":\"" + key_path + "\"}";
    };
    std::string thumbprint;
    for (const char *storage : {"first", "second"}) {
        SCOPED_TRACE(storage);
        const std::string config = config_for(ca, tmp.file(storage));
        ASSERT_EQ(acme_init(with_key_path(config).c_str()), 0) << acme_last_error();
        EXPECT_EQ(thumbprint_of_file(key_path), g.thumbprint);
        if (thumbprint.empty()) thumbprint = g.thumbprint;
        EXPECT_EQ(thumbprint, g.thumbprint) << "one account for both folders";
        EXPECT_EQ(dir_entries(tmp.file(storage)).count("account.key"), 0u);
    }
#ifndef _WIN32
    ASSERT_EQ(chmod(tmp.file("account").c_str(), 0777), 0);
    const std::string config = config_for(ca, tmp.file("first"));
    EXPECT_EQ(acme_init(with_key_path(config).c_str()), -1);
    EXPECT_EQ(std::string(acme_last_error()),
              "cannot use the account key " + key_path + ": " + tmp.file("account") +
                  " can be written by other users than its owner (mode 0777) " + kEmDash +
                  " keys are kept only where no other user can change them");
#endif
}

TEST(InitPebble, StoredKeyGivesItsCanonicalJwkAndThumbprint) {
    Pebble ca;
    ASSERT_TRUE(ca.ok()) << ca.output();
    TempDir tmp;
    const std::string pem = known_key_pem();
    ASSERT_FALSE(pem.empty());
    write_file(tmp.file("account.key"), pem, 0600);
    ASSERT_EQ(acme_init(config_for(ca, tmp.path()).c_str()), 0) << acme_last_error();
    EXPECT_STREQ(g.jwk_json, kKnownJwk);
    EXPECT_STREQ(g.thumbprint, kKnownThumbprint);
    EXPECT_EQ(read_file(tmp.file("account.key")), pem);

    // The same key readable by others is kept but narrowed to owner-only.
    write_file(tmp.file("account.key"), pem, 0644);
    ASSERT_EQ(acme_init(config_for(ca, tmp.path()).c_str()), 0) << acme_last_error();
    EXPECT_STREQ(g.thumbprint, kKnownThumbprint);
#ifdef _WIN32
    // Wine's SetNamedSecurityInfoW reports success on an existing file and
    // changes nothing there, so the narrowed list is read back on Windows only.
    if (!under_wine()) {
        EXPECT_TRUE(owner_only_access(tmp.file("account.key")));
    }
#else
    EXPECT_EQ(mode_of(tmp.file("account.key")), 0600u);
#endif
}

// A file that holds no key is replaced by a fresh P-256 key, stored owner-only
// even where the old file was readable by everybody.
TEST(InitPebble, ReplacesWhatIsNotAKey) {
    Pebble ca;
    ASSERT_TRUE(ca.ok()) << ca.output();
    for (const std::string &old : {std::string("not a key at all\n"), std::string()}) {
        SCOPED_TRACE(old.substr(0, 40));
        TempDir tmp;
        const std::string key_path = tmp.file("account.key");
        write_file(key_path, old, 0644);
        ASSERT_EQ(acme_init(config_for(ca, tmp.path()).c_str()), 0) << acme_last_error();
        EXPECT_NE(read_file(key_path), old);
        EXPECT_EQ(thumbprint_of_file(key_path), g.thumbprint);
#ifdef _WIN32
        EXPECT_TRUE(owner_only_access(key_path));
#else
        EXPECT_EQ(mode_of(key_path), 0600u);
#endif
    }
}

// The configuration of acme_init with more members.
std::string with_members(std::string config, const std::string &members) {
    config.pop_back();  // the closing brace
    return config + "," + members + "}";
}

// The key types of the configuration: what is accepted, what is refused and
// how, and what a reset keeps.
TEST(InitKey, KeyChoicesInTheConfiguration) {
    LogCapture log;
    FakeCa ca;
    TempDir tmp;
    struct Case {
        std::string members, error;
        int cert_type, cert_given, account_type, account_given, reuse;
    };
    const Case cases[] = {
        {"\"email\":\"\"", "", (int)KeyType::ec256, 0, (int)KeyType::ec256, 0, 0},
        {"\"key_type\":\"ec384\",\"reuse_key\":true", "", (int)KeyType::ec384, 1, (int)KeyType::ec256, 0, 1},
        {"\"key_type\":\"rsa4096\",\"account_key_type\":\"rsa3072\"", "", (int)KeyType::rsa4096, 1,
         (int)KeyType::rsa3072, 1, 0},
        {"\"account_key_type\":\"ec256\",\"reuse_key\":false", "", 0, 0, (int)KeyType::ec256, 1, 0},
        {"\"key_type\":\"RSA2048\"", "key_type must be ec256|ec384|rsa2048|rsa3072|rsa4096 (got RSA2048)", 0, 0, 0, 0, 0},
        {"\"key_type\":\"rsa1024\"", "key_type must be ec256|ec384|rsa2048|rsa3072|rsa4096 (got rsa1024)", 0, 0, 0, 0, 0},
        {"\"key_type\":2048", "key_type is not a string (got 2048)", 0, 0, 0, 0, 0},
        // ES384 is not a signature every CA takes.
        {"\"account_key_type\":\"ec384\"", "account_key_type must be ec256|rsa2048|rsa3072|rsa4096 (got ec384)", 0, 0,
         0, 0, 0},
        {"\"account_key_type\":[\"rsa2048\"]", "account_key_type is not a string (got an array)", 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.members);
        const int rc = acme_init(with_members(ca.config(tmp.path()), c.members).c_str());
        if (!c.error.empty()) {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(acme_last_error(), c.error.c_str());
            continue;
        }
        ASSERT_EQ(rc, 0) << acme_last_error();
        for (int pass = 0; pass < 2; pass++) {
            SCOPED_TRACE(pass ? "after acme_reset" : "after acme_init");
            EXPECT_EQ(g.cert_key_type, c.cert_type);
            EXPECT_EQ(g.cert_key_type_given, c.cert_given);
            EXPECT_EQ(g.account_key_type, c.account_type);
            EXPECT_EQ(g.account_key_type_given, c.account_given);
            EXPECT_EQ(g.reuse_key, c.reuse);
            if (pass == 0) {
                ASSERT_EQ(acme_reset(), 0) << acme_last_error();
            }
        }
    }
}

// An RSA account key is made when asked for and used whatever is asked for
// later: a new key would be a new account. One no CA takes is never replaced.
TEST(InitKey, RsaAccountKeys) {
    LogCapture log;
    FakeCa ca;
    TempDir tmp;
    const std::string key_path = tmp.file("account.key");
    const std::string config = ca.config(tmp.path());

    ASSERT_EQ(acme_init(with_members(config, "\"account_key_type\":\"rsa2048\"").c_str()), 0) << acme_last_error();
    const std::string pem = read_file(key_path);
    EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u) << pem.substr(0, 40);
#ifndef _WIN32
    EXPECT_EQ(mode_of(key_path), 0600u);
#endif
    std::optional<JsonValue> jwk = parse_strict_json(g.jwk_json);
    ASSERT_TRUE(jwk) << g.jwk_json;
    EXPECT_EQ(jwk->keys(), (std::vector<std::string>{"e", "kty", "n"}));
    EXPECT_EQ(jwk->get("kty")->text, "RSA");
    EXPECT_EQ(jwk->get("e")->text, "AQAB");
    EXPECT_EQ(b64url_decode(jwk->get("n")->text)->size(), 256u);
    {
        PkOwner stored;
        ASSERT_EQ(mbedtls_pk_parse_keyfile(&stored.v, key_path.c_str(), nullptr, mbedtls_ctr_drbg_random, &g_drbg), 0);
        EXPECT_EQ(mbedtls_pk_get_bitlen(&stored.v), 2048u);
    }
    const std::string thumbprint = g.thumbprint;
    EXPECT_EQ(thumbprint.size(), 43u);

    // Kept as it is by a run that asks for nothing, and by one that asks for another type.
    for (const std::string &members : {std::string("\"email\":\"\""), std::string("\"account_key_type\":\"ec256\""),
                                       std::string("\"account_key_type\":\"rsa4096\"")}) {
        SCOPED_TRACE(members);
        LogCapture again;
        ASSERT_EQ(acme_init(with_members(config, members).c_str()), 0) << acme_last_error();
        EXPECT_EQ(g.thumbprint, thumbprint);
        EXPECT_EQ(read_file(key_path), pem);
        const bool other = members.find("account_key_type") != std::string::npos;
        EXPECT_EQ(logged(again, "WARN", key_path + " holds an rsa2048 account key, not the "), other);
        if (other) {
            EXPECT_TRUE(logged(again, "WARN", std::string(" asked for ") + kEmDash +
                                                  " the key is kept: a new key would be a new account"));
        }
    }

    // 1024 bits: no CA takes it, and it may still be somebody's account.
    const std::string small = rsa_key_pem();
    ASSERT_FALSE(small.empty());
    write_file(key_path, small, 0600);
    EXPECT_EQ(acme_init(config.c_str()), -1);
    EXPECT_EQ(std::string(acme_last_error()),
              "account key " + key_path + " is an rsa1024 key: an account key is EC P-256 or RSA of 2048 to 8192 bits " +
                  kEmDash + " the file is left alone; move it away to have a new account key made");
    EXPECT_STREQ(g.state, "idle");
    EXPECT_EQ(read_file(key_path), small);
}

// RFC 7638's example key (section 3.1) gives its published thumbprint.
TEST(InitKey, RsaJwkAndThumbprintOfRfc7638) {
    const std::string n_b64 =
        "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknj"
        "hMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qM"
        "QvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJz"
        "KnqDKgw";
    const std::string n = *b64url_decode(n_b64), e = *b64url_decode("AQAB");
    PkOwner key;
    ASSERT_EQ(mbedtls_pk_setup(&key.v, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)), 0);
    ASSERT_EQ(mbedtls_rsa_import_raw(mbedtls_pk_rsa(key.v), reinterpret_cast<const unsigned char *>(n.data()), n.size(),
                                     nullptr, 0, nullptr, 0, nullptr, 0,
                                     reinterpret_cast<const unsigned char *>(e.data()), e.size()),
              0);
    ASSERT_EQ(mbedtls_rsa_complete(mbedtls_pk_rsa(key.v)), 0);
    char jwk[1536], thumb[64];
    ASSERT_EQ(account_jwk(&key.v, jwk, sizeof jwk, thumb), 0) << g_err;
    EXPECT_EQ(std::string(jwk), "{\"e\":\"AQAB\",\"kty\":\"RSA\",\"n\":\"" + n_b64 + "\"}");
    EXPECT_STREQ(thumb, "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
    EXPECT_STREQ(jws_alg(&key.v), "RS256");
}

// A storage directory that cannot take the certificate files stops init
// before the CA is asked (the CA here is not even there), naming the path and
// the system's reason.
TEST(InitStorage, RefusedBeforeTheCaIsAsked) {
    TempDir tmp;
    write_file(tmp.file("plain-file"), "x", 0644);
    const std::string taken = tmp.file("taken");
    ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((taken + "/privkey.pem").c_str(), 0700), 0);
    const std::string dead = "https://127.0.0.1:" + std::to_string(free_port()) + "/dir";
    struct Case {
        std::string storage, error;
    };
    std::vector<Case> cases = {
        {tmp.file("missing/acme"), "cannot use storage directory " + tmp.file("missing/acme") + ": No such file or directory"},
        {tmp.file("plain-file"), "cannot use storage directory " + tmp.file("plain-file") + ": Not a directory"},
        {tmp.file("plain-file") + "/acme",
         "cannot use storage directory " + tmp.file("plain-file") + "/acme: Not a directory"},
        {taken, "cannot write " + taken + "/privkey.pem: Is a directory"},
    };
#ifndef _WIN32  // Wine's CreateSymbolicLinkW makes no link
    const std::string looped = tmp.file("looped");
    ASSERT_EQ(mkdir(looped.c_str(), 0700), 0);
    ASSERT_EQ(symlink("cert.pem", (looped + "/cert.pem").c_str()), 0);
    cases.push_back({looped, "cannot write " + looped + "/cert.pem: Too many levels of symbolic links"});
#endif
    for (const Case &c : cases) {
        SCOPED_TRACE(c.storage);
        LogCapture log;
        const std::string config =
            "{\"directory_url\":\"" + dead + "\",\"storage_dir\":\"" + c.storage + "\"}";
        EXPECT_EQ(acme_init(config.c_str()), -1);
        EXPECT_EQ(acme_last_error(), c.error);
        EXPECT_STREQ(g.state, "idle");
        EXPECT_TRUE(has_line(log, "ERROR", c.error));
    }
    EXPECT_EQ(read_file(tmp.file("plain-file")), "x");
}

#ifndef _WIN32  // there folders are guarded by access lists, not by owners and modes
namespace {

constexpr uid_t kOther = 65534, kThird = 4321;

// acme_init's verdict on a storage folder, with a CA that is not there: ""
// when the folder is taken (init goes on to ask the CA), else the error.
std::string storage_verdict(const std::string &storage) {
    const std::string config = "{\"directory_url\":\"https://127.0.0.1:" + std::to_string(free_port()) +
                               "/dir\",\"storage_dir\":\"" + storage + "\"}";
    EXPECT_EQ(acme_init(config.c_str()), -1);
    const std::string error = acme_last_error();
    return error.rfind("connect ", 0) == 0 ? "" : error;
}

// The same verdict from a child process running as user `uid`.
std::string storage_verdict_as(uid_t uid, const std::string &storage) {
    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        std::string verdict = setgid(uid) == 0 && setuid(uid) == 0 ? storage_verdict(storage) : "setuid failed";
        if (write(out[1], verdict.data(), verdict.size()) < 0) _exit(2);
        _exit(0);
    }
    close(out[1]);
    std::string verdict;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) verdict.append(buf, (size_t)n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return verdict;
}

std::string refusal(const std::string &storage, const std::string &why) {
    return "cannot use storage directory " + storage + ": " + why + " " + kEmDash +
           " keys are kept only where no other user can change them";
}

std::string folder(const TempDir &tmp, const std::string &name, mode_t mode, uid_t owner = 0) {
    const std::string path = tmp.file(name);
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    if (owner) {
        EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    }
    return path;
}

}  // namespace

// The storage folder holds the keys: a folder another user can change, or one
// reached through a folder or link of theirs, is refused before the CA is
// asked. Root's and the running user's own folders are taken, and so is a
// sticky folder everybody writes (like /tmp) above the storage folder.
TEST(InitStorage, RefusesAFolderAnotherUserCanChange) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders and links to other users";
    TempDir tmp;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);  // the other user's child walks through it
    const std::string open = folder(tmp, "open", 0777), group = folder(tmp, "group", 0770),
                      sticky = folder(tmp, "sticky", 01777), mine = folder(tmp, "mine", 0755),
                      theirs = folder(tmp, "theirs", 0700, kOther), third = folder(tmp, "third", 0700, kThird),
                      shared = folder(tmp, "shared", 01777), public_dir = folder(tmp, "public", 0777),
                      lent = folder(tmp, "lent", 0755, kOther);
    for (const std::string &parent : {shared, public_dir, lent})
        ASSERT_EQ(mkdir((parent + "/acme").c_str(), 0700), 0);
    ASSERT_EQ(symlink(mine.c_str(), tmp.file("root-link").c_str()), 0);
    ASSERT_EQ(symlink(theirs.c_str(), tmp.file("their-link").c_str()), 0);
    ASSERT_EQ(lchown(tmp.file("their-link").c_str(), kOther, kOther), 0);

    const std::string not_root_nor_me = ", neither root nor the user running this (0)";
    const struct {
        std::string storage, error;
    } cases[] = {
        {open, refusal(open, open + " can be written by other users than its owner (mode 0777)")},
        {group, refusal(group, group + " can be written by other users than its owner (mode 0770)")},
        {sticky, refusal(sticky, sticky + " can be written by other users than its owner (mode 1777)")},
        {public_dir + "/acme",
         refusal(public_dir + "/acme", public_dir + " can be written by other users than its owner (mode 0777)")},
        {theirs, refusal(theirs, theirs + " belongs to user 65534" + not_root_nor_me)},
        {lent + "/acme", refusal(lent + "/acme", lent + " belongs to user 65534" + not_root_nor_me)},
        {tmp.file("their-link"),
         refusal(tmp.file("their-link"), "the symbolic link " + tmp.file("their-link") + " belongs to user 65534" +
                                             not_root_nor_me)},
        {tmp.file("their-link") + "/../mine",
         refusal(tmp.file("their-link") + "/../mine",
                 "the symbolic link " + tmp.file("their-link") + " belongs to user 65534" + not_root_nor_me)},
        {mine, ""},
        {shared + "/acme", ""},
        {tmp.file("root-link"), ""},
        {tmp.file("mine/./../mine/"), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.storage);
        LogCapture log;
        EXPECT_EQ(storage_verdict(c.storage), c.error);
        if (!c.error.empty()) {
            EXPECT_TRUE(has_line(log, "ERROR", c.error));
        }
        EXPECT_EQ(dir_entries(c.storage), std::set<std::string>{}) << "nothing is written into the folder";
    }

    // Run by that other user, their own folder is theirs to use, a third user's is not.
    EXPECT_EQ(storage_verdict_as(kOther, theirs), "");
    EXPECT_EQ(storage_verdict_as(kOther, third),
              refusal(third, third + " belongs to user 4321, neither root nor the user running this (65534)"));
    EXPECT_EQ(storage_verdict_as(kOther, tmp.file("their-link")), "");
}
#endif

TEST(InitPebble, KeyThatCannotBeSavedServesThisRun) {
    Pebble ca;
    ASSERT_TRUE(ca.ok()) << ca.output();
    // A key file that exists but cannot be read is never written over.
    TempDir loop;
    const std::string key_path = loop.file("account.key");
#ifdef _WIN32
    // There: a file another program holds open without sharing it.
    std::ofstream(key_path, std::ios::binary) << "held";
    std::wstring wide_path;
    ASSERT_TRUE(platform::win::widen(key_path.c_str(), &wide_path));
    HANDLE held = CreateFileW(wide_path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
#else
    ASSERT_EQ(symlink("account.key", key_path.c_str()), 0);
#endif
    LogCapture log;
    ASSERT_EQ(acme_init(config_for(ca, loop.path()).c_str()), 0) << acme_last_error();
    EXPECT_EQ(strlen(g.thumbprint), 43u);
    EXPECT_TRUE(logged(log, "WARN", "cannot read " + key_path));
    // The host learns that the key serves this run only, and can stop before it orders.
    EXPECT_EQ(account_key_problem().rfind("cannot read " + key_path + " (", 0), 0u) << account_key_problem();
    EXPECT_TRUE(logged(log, "WARN", "the new account key is used for this run only: no later run can use the account"));
#ifdef _WIN32
    CloseHandle(held);
    EXPECT_EQ(read_file(key_path), "held");
#else
    char target[64] = {};
    EXPECT_EQ(readlink(key_path.c_str(), target, sizeof target - 1), 11);
    EXPECT_STREQ(target, "account.key");
#endif

    // Nor is a key protected by a password: it may be the account's only key.
    TempDir locked;
    const std::string encrypted = kPasswordProtectedKeyPem;
    write_file(locked.file("account.key"), encrypted, 0600);
    LogCapture locked_log;
    ASSERT_EQ(acme_init(config_for(ca, locked.path()).c_str()), 0) << acme_last_error();
    EXPECT_EQ(strlen(g.thumbprint), 43u);
    EXPECT_EQ(read_file(locked.file("account.key")), encrypted);
    EXPECT_TRUE(logged(locked_log, "WARN", "protected by a password"));
    EXPECT_EQ(account_key_problem(), locked.file("account.key") + " is protected by a password and is left alone");
}

// Fixed-width coordinates: a point whose X or Y starts with a zero byte still
// gives 43 characters that decode to the full 32 bytes.
TEST(InitKey, JwkCoordinatesKeepLeadingZeroBytes) {
    ASSERT_EQ(seed_global_drbg(), 0);
    PkOwner key;
    bool found = false;
    for (int i = 0; i < 4000 && !found; i++) {
        ASSERT_EQ(gen_ec_key(&key.v), 0);
        unsigned char point[65];
        size_t len;
        ASSERT_EQ(mbedtls_ecp_write_public_key(mbedtls_pk_ec(key.v), MBEDTLS_ECP_PF_UNCOMPRESSED, &len, point,
                                               sizeof point),
                  0);
        if (point[1] != 0 && point[33] != 0) continue;
        found = true;
        char jwk[512], thumb[64];
        ASSERT_EQ(ec_jwk(&key.v, jwk, thumb), 0);
        std::optional<JsonValue> parsed = parse_strict_json(jwk);
        ASSERT_TRUE(parsed);
        const std::string x = parsed->get("x")->text, y = parsed->get("y")->text;
        EXPECT_EQ(x.size(), 43u);
        EXPECT_EQ(y.size(), 43u);
        EXPECT_EQ(*b64url_decode(x), std::string(reinterpret_cast<char *>(point + 1), 32));
        EXPECT_EQ(*b64url_decode(y), std::string(reinterpret_cast<char *>(point + 33), 32));
    }
    EXPECT_TRUE(found) << "no key with a leading zero byte in 4000 tries";
}

// A key on another curve cannot be described by a P-256 JWK: initialisation
// fails and the file, which may be the account's only key, is left alone.
TEST(InitKey, OtherCurvesAreRefused) {
    ASSERT_EQ(seed_global_drbg(), 0);
    FakeCa ca;
    for (mbedtls_ecp_group_id curve : {MBEDTLS_ECP_DP_SECP384R1, MBEDTLS_ECP_DP_SECP256K1}) {
        SCOPED_TRACE(curve);
        PkOwner key;
        ASSERT_EQ(mbedtls_pk_setup(&key.v, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)), 0);
        ASSERT_EQ(mbedtls_ecp_gen_key(curve, mbedtls_pk_ec(key.v), mbedtls_ctr_drbg_random, &g_drbg), 0);
        char jwk[512], thumb[64];
        g_err[0] = '\0';
        EXPECT_EQ(ec_jwk(&key.v, jwk, thumb), -1);
        EXPECT_STREQ(acme_last_error(), "EC point export failed");

        TempDir tmp;
        const std::string pem = pem_of(&key.v);
        ASSERT_FALSE(pem.empty());
        write_file(tmp.file("account.key"), pem, 0600);
        EXPECT_EQ(acme_init(ca.config(tmp.path()).c_str()), -1);
        EXPECT_STREQ(acme_last_error(), "EC point export failed");
        EXPECT_STREQ(g.state, "idle");
        EXPECT_EQ(read_file(tmp.file("account.key")), pem);
    }
}
