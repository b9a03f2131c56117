// SPDX-License-Identifier: Apache-2.0
// acme_finalize: the CSR it sends, the order polling, the download and the
// stored files, against a scripted CA for the error paths and against a real
// test CA for a whole issuance.
#include <gtest/gtest.h>
#include <mbedtls/asn1.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>
#include <mbedtls/x509_csr.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/safe_file.h"
#include "core/core.h"
#include "core/crypto.h"
#include "core/keys.h"
#include "support/file_access.h"
#include "support/jws_check.h"
#include "support/log_capture.h"
#include "support/mbedtls_owners.h"
#include "support/cert_set.h"
#include "support/pebble.h"
#include "support/poll_clock.h"
#include "support/process.h"
#include "support/strict_json.h"
#include "support/test_issuer.h"
#include "support/tls_relay.h"
#include "support/tls_server.h"

using testsupport::http_response;
using testsupport::HttpRequest;
using testsupport::parse_strict_json;
using testsupport::dir_entries;
using testsupport::read_file;
using testsupport::ScriptedTlsServer;
using testsupport::TempDir;

namespace {

// ---- small readers for what the library produced ----

std::string b64url_decode(const std::string &in) {
    return testsupport::b64url_decode(in).value_or("<bad base64url>");
}

// DNS names of a subjectAltName sequence, in order.
std::vector<std::string> dns_names(const mbedtls_x509_sequence *seq) {
    std::vector<std::string> names;
    for (; seq && seq->buf.p; seq = seq->next)
        if (seq->buf.tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | 2))
            names.emplace_back(reinterpret_cast<const char *>(seq->buf.p), seq->buf.len);
    return names;
}

std::string common_name(const mbedtls_x509_name *dn) {
    char buf[512];
    int n = mbedtls_x509_dn_gets(buf, sizeof buf, dn);
    return n < 0 ? "<bad dn>" : std::string(buf, (size_t)n);
}

int rng(void *, unsigned char *out, size_t len) { return mbedtls_ctr_drbg_random(&g_drbg, out, len); }

#ifndef _WIN32
mode_t file_mode(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return (mode_t)-1;
    return st.st_mode & 07777;
}
#endif

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void write_file(const std::string &path, const std::string &data, mode_t mode) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    chmod(path.c_str(), mode);
}

// The error of a failure after the CA has issued the certificate.
std::string after_issuance(const std::string &reason) {
    return reason + " (the certificate is issued: repeating acme_finalize will fetch it)";
}

// The error of a failure after the CSR may have reached the CA.
std::string while_finalizing(const std::string &reason) {
    return reason + " (the order may be finalized: repeating acme_finalize will ask the CA for it)";
}

std::string pem_block(const std::string &inner, const char *eol) {
    return std::string("-----BEGIN CERTIFICATE-----") + eol + inner + eol + "-----END CERTIFICATE-----" + eol;
}

// ---- a scripted CA holding one order ----

// What the scripted CA issued for the last CSR it took: the leaf and its
// issuer, PEM with LF line ends.
struct Issued {
    std::string leaf, issuer;
};
// The reply to the certificate download, made from what was issued.
using CertificateReply = std::function<std::string(const Issued &)>;

CertificateReply whole_chain() {
    return [](const Issued &i) { return http_response(200, i.leaf + i.issuer); };
}
CertificateReply fixed(std::string raw) {
    return [raw](const Issued &) { return raw; };
}

struct Script {
    std::string finalize = http_response(200, R"({"status":"processing"})");
    std::vector<std::string> polls{http_response(200, R"({"status":"valid","certificate":"CERT"})")};
    CertificateReply certificate = whole_chain();
    // Issued in place of the CSR's own names, or for a key of its own.
    std::optional<std::vector<std::string>> names = std::nullopt;
    bool other_key = false;
};

// The CSR (DER) in the body of a finalize request; "" when there is none.
std::string csr_of(const std::string &jws_text) {
    auto jws = parse_strict_json(jws_text);
    if (!jws || !jws->get("payload")) return "";
    auto payload = parse_strict_json(b64url_decode(jws->get("payload")->text));
    if (!payload || !payload->get("csr")) return "";
    return b64url_decode(payload->get("csr")->text);
}

class ScriptedOrder : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<ScriptedTlsServer>([this](const HttpRequest &r) { return answer(r); });
        memset(&g, 0, sizeof g);
        g_err[0] = g_cert_pem[0] = g_key_pem[0] = g_path_key[0] = g_path_fullchain[0] = '\0';
        set_field(g.state, "ordered");
        g.insecure = 1;
        set_field(g.url_new_nonce, server_->url("/nonce"));
        set_field(g.account_kid, server_->url("/acct/1"));
        set_field(g.order_url, server_->url("/order/1"));
        set_field(g.finalize_url, server_->url("/order/1/finalize"));
        set_field(g.storage_dir, dir_.path());
        set_names({"a.lumivane.test"});
        mbedtls_pk_free(&g_acct_key);
        ASSERT_EQ(gen_ec_key(&g_acct_key), 0) << g_err;
        clock_.restart();
    }

    // The chain the last download served whole: the leaf and its issuer.
    std::string served() {
        std::lock_guard<std::mutex> lock(mu_);
        return issued_.leaf + issued_.issuer;
    }
    Issued issued() {
        std::lock_guard<std::mutex> lock(mu_);
        return issued_;
    }

    void set_names(const std::vector<std::string> &names) {
        g.domain_count = (int)names.size();
        for (size_t i = 0; i < names.size(); ++i) set_field(g.domains[i], names[i]);
    }

    std::optional<std::string> answer(const HttpRequest &r) {
        std::lock_guard<std::mutex> lock(mu_);
        const std::string nonce = "Replay-Nonce: n" + std::to_string(++nonces_) + "\r\n";
        if (r.method == "HEAD" && r.target == "/nonce") return http_response(200, "", nonce);
        if (r.method != "POST") return http_response(405, "");
        std::string reply;
        if (r.target == "/order/1/finalize") {
            csr_ = csr_of(r.body);
            reply = script_.finalize;
        } else if (r.target == "/order/1") {
            poll_times_.push_back((long)testsupport::ScriptedPollClock::now().count());
            if (script_.polls.empty()) return http_response(404, "");
            size_t i = std::min(polls_seen_++, script_.polls.size() - 1);
            reply = script_.polls[i];
        } else if (r.target == "/CERT" && script_.certificate) {
            issued_ = {issuer_.issue_for_csr(csr_, script_.names ? &*script_.names : nullptr, script_.other_key),
                       issuer_.cert_pem()};
            reply = script_.certificate(issued_);
        }
        if (reply.empty()) reply = http_response(404, "");
        // Every reply carries a fresh nonce, as a CA's do.
        size_t eol = reply.find("\r\n");
        return reply.insert(eol + 2, nonce);
    }

    // Changes the script; the server thread reads it under the same lock.
    template <class F>
    void edit(F change) {
        std::lock_guard<std::mutex> lock(mu_);
        change(script_);
    }

    // The certificate URL the scripted order names (in the finalize answer or
    // a poll), as the client will see it.
    void point_certificate_at_server() {
        std::lock_guard<std::mutex> lock(mu_);
        auto point = [this](std::string &reply) {
            size_t at = reply.find("\"CERT\"");
            if (at == std::string::npos) return;
            std::string url = "\"" + server_->url("/CERT") + "\"";
            reply.replace(at, 6, url);
            // The reply's Content-Length must follow the longer body.
            const std::string name = "Content-Length: ";
            size_t len_at = reply.find(name) + name.size();
            size_t len_end = reply.find("\r\n", len_at);
            size_t old_len = std::stoul(reply.substr(len_at, len_end - len_at));
            reply.replace(len_at, len_end - len_at, std::to_string(old_len + url.size() - 6));
        };
        point(script_.finalize);
        for (std::string &p : script_.polls) point(p);
    }

    int finalize() {
        point_certificate_at_server();
        return acme_finalize();
    }

    std::vector<HttpRequest> posts_to(const std::string &target) const {
        std::vector<HttpRequest> out;
        for (const HttpRequest &r : server_->requests())
            if (r.method == "POST" && r.target == target) out.push_back(r);
        return out;
    }

    std::string file(const char *name) const { return read_file(dir_.file(name)); }

    TempDir dir_;
    std::mutex mu_;
    Script script_;
    size_t polls_seen_ = 0;
    std::vector<long> poll_times_;  // scripted-clock ms of every order poll
    int nonces_ = 0;
    testsupport::TestIssuer issuer_;
    std::string csr_;  // of the last finalize request
    Issued issued_;    // for the last download
    testsupport::ScriptedPollClock clock_;  // waits without sleeping, remembers every wait
    std::unique_ptr<ScriptedTlsServer> server_;
};

TEST(FinalizeGate, RefusesEveryStateButOrderedAndValidated) {
    for (const char *state : {"issued", "inited", "idle", "", "Validated", "order", "validated2"}) {
        memset(&g, 0, sizeof g);
        set_field(g.state, state);
        g_key_pem[0] = '\0';
        if (g_keys_inited) mbedtls_pk_free(&g_cert_key);
        g_keys_inited = 0;
        set_field(g_err, "stale");
        EXPECT_EQ(acme_finalize(), -1) << state;
        EXPECT_STREQ(acme_last_error(), "order not validated") << state;
        EXPECT_STREQ(g.state, state);
        EXPECT_EQ(g_keys_inited, 0) << "no key may be made in state " << state;
        EXPECT_STREQ(acme_get_private_key(), "");
    }
}

// The CSR in the finalize request: the first name as subject, every name as a
// DNS entry in request order, and the public half of the stored key.
TEST_F(ScriptedOrder, CsrCarriesEveryNameAndTheNewKey) {
    set_names({"a.lumivane.test", "b.lumivane.test", "c.lumivane.test"});
    ASSERT_EQ(finalize(), 0) << g_err;

    std::vector<HttpRequest> fin = posts_to("/order/1/finalize");
    ASSERT_EQ(fin.size(), 1u);
    auto jws = parse_strict_json(fin[0].body);
    ASSERT_TRUE(jws && jws->get("payload")) << fin[0].body;
    auto payload = parse_strict_json(b64url_decode(jws->get("payload")->text));
    ASSERT_TRUE(payload && payload->get("csr"));
    EXPECT_EQ(payload->keys(), std::vector<std::string>{"csr"});
    std::string der = b64url_decode(payload->get("csr")->text);

    mbedtls_x509_csr csr;
    mbedtls_x509_csr_init(&csr);
    ASSERT_EQ(mbedtls_x509_csr_parse_der(&csr, reinterpret_cast<const unsigned char *>(der.data()), der.size()), 0);
    EXPECT_EQ(common_name(&csr.subject), "CN=a.lumivane.test");
    EXPECT_EQ(dns_names(&csr.subject_alt_names),
              (std::vector<std::string>{"a.lumivane.test", "b.lumivane.test", "c.lumivane.test"}));

    mbedtls_pk_context key;
    mbedtls_pk_init(&key);
    std::string pem = file("privkey.pem");
    ASSERT_EQ(mbedtls_pk_parse_key(&key, reinterpret_cast<const unsigned char *>(pem.c_str()), pem.size() + 1, nullptr,
                                   0, rng, nullptr),
              0);
    EXPECT_EQ(mbedtls_pk_check_pair(&csr.pk, &key, rng, nullptr), 0) << "CSR is not signed for the stored key";
    mbedtls_pk_free(&key);
    mbedtls_x509_csr_free(&csr);

    EXPECT_STREQ(g.state, "issued");
    EXPECT_EQ(clock_.sleeps(), std::vector<poll_ms>{poll_ms{500}}) << "one 0.5 s wait before the single order poll";
}

#ifndef _WIN32
// An IP address goes into the CSR as an iPAddress entry and never into the
// common name, which comes from the first host name (none without one), as
// another reader of the request (openssl) sees it.
TEST_F(ScriptedOrder, CsrNamesAddressesAsIpEntriesWithoutCommonName) {
    if (testsupport::run_shell("openssl version").status != 0) GTEST_SKIP() << "openssl is not installed";
    struct Case {
        std::vector<std::string> names;
        std::string subject, sans;
    };
    const Case cases[] = {
        {{"192.0.2.1"}, "subject=", "IP Address:192.0.2.1"},
        {{"2001:db8::a:1", "192.0.2.1"}, "subject=", "IP Address:2001:DB8:0:0:0:0:A:1, IP Address:192.0.2.1"},
        {{"2001:db8::1", "a.lumivane.test", "b.lumivane.test"}, "subject=CN = a.lumivane.test",
         "IP Address:2001:DB8:0:0:0:0:0:1, DNS:a.lumivane.test, DNS:b.lumivane.test"},
    };
    // The CA refuses the request, so only the CSR matters.
    edit([](Script &s) { s.finalize = http_response(403, R"({"type":"urn:ietf:params:acme:error:unauthorized"})"); });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.names.front());
        set_names(c.names);
        EXPECT_EQ(finalize(), -1);
        std::vector<HttpRequest> fin = posts_to("/order/1/finalize");
        ASSERT_FALSE(fin.empty());
        const std::string der_path = dir_.file("request.der");
        write_file(der_path, csr_of(fin.back().body), 0600);
        testsupport::ShellOutput subject = testsupport::run_shell("openssl req -inform DER -in " + der_path + " -noout -subject 2>&1");
        EXPECT_EQ(subject.out, c.subject + "\n");
        testsupport::ShellOutput text = testsupport::run_shell("openssl req -inform DER -in " + der_path + " -noout -text 2>&1");
        const std::string heading = "X509v3 Subject Alternative Name: \n";
        size_t at = text.out.find(heading);
        ASSERT_NE(at, std::string::npos) << text.out;
        at = text.out.find_first_not_of(' ', at + heading.size());
        EXPECT_EQ(text.out.substr(at, text.out.find('\n', at) - at), c.sans);
    }
}
#endif

namespace {

using ParsedCsr = MbedOwner<mbedtls_x509_csr, mbedtls_x509_csr_init, mbedtls_x509_csr_free>;

// The public half of a key, to tell keys apart.
std::string public_der(const mbedtls_pk_context *key) {
    unsigned char buf[2048];
    const int n = mbedtls_pk_write_pubkey_der(const_cast<mbedtls_pk_context *>(key), buf, sizeof buf);
    return n > 0 ? std::string(reinterpret_cast<char *>(buf + sizeof buf - n), (size_t)n) : "";
}

bool logged(const testsupport::LogCapture &log, const std::string &tag, const std::string &start) {
    for (const testsupport::LogLine &l : log.lines())
        if (l.tag == tag && l.message.rfind(start, 0) == 0) return true;
    return false;
}

}  // namespace

// Each key type: the key made, its stored PEM form, and the CSR signed with
// it by the digest that goes with it.
TEST_F(ScriptedOrder, CertificateKeyTypesShapeTheKeyAndTheCsr) {
    struct Case {
        KeyType type;
        mbedtls_pk_type_t pk;
        size_t bits;
        mbedtls_md_type_t digest;
        const char *pem_begin;
    };
    const Case cases[] = {
        {KeyType::ec256, MBEDTLS_PK_ECKEY, 256, MBEDTLS_MD_SHA256, "-----BEGIN EC PRIVATE KEY-----\n"},
        {KeyType::ec384, MBEDTLS_PK_ECKEY, 384, MBEDTLS_MD_SHA384, "-----BEGIN EC PRIVATE KEY-----\n"},
        {KeyType::rsa2048, MBEDTLS_PK_RSA, 2048, MBEDTLS_MD_SHA256, "-----BEGIN RSA PRIVATE KEY-----\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(key_type_name(c.type));
        set_field(g.state, "ordered");
        g.cert_key_type = static_cast<int>(c.type);
        const size_t sent = posts_to("/order/1/finalize").size();
        ASSERT_EQ(finalize(), 0) << g_err;
        std::vector<HttpRequest> fin = posts_to("/order/1/finalize");
        ASSERT_EQ(fin.size(), sent + 1);
        const std::string der = csr_of(fin.back().body);
        ParsedCsr csr;
        ASSERT_EQ(mbedtls_x509_csr_parse_der(&csr.v, reinterpret_cast<const unsigned char *>(der.data()), der.size()), 0);
        EXPECT_EQ(mbedtls_pk_get_type(&csr.v.pk), c.pk);
        EXPECT_EQ(mbedtls_pk_get_bitlen(&csr.v.pk), c.bits);
        mbedtls_md_type_t digest = MBEDTLS_MD_NONE;
        mbedtls_pk_type_t signer = MBEDTLS_PK_NONE;
        ASSERT_EQ(mbedtls_oid_get_sig_alg(&csr.v.sig_oid, &digest, &signer), 0);
        EXPECT_EQ(digest, c.digest);
        EXPECT_EQ(signer, c.pk == MBEDTLS_PK_RSA ? MBEDTLS_PK_RSA : MBEDTLS_PK_ECDSA);

        const std::string pem = file("privkey.pem");
        EXPECT_EQ(pem.rfind(c.pem_begin, 0), 0u) << pem.substr(0, 40);
        EXPECT_EQ(file("private.key"), pem);
        mbedtls_pk_context key;
        mbedtls_pk_init(&key);
        ASSERT_EQ(mbedtls_pk_parse_key(&key, reinterpret_cast<const unsigned char *>(pem.c_str()), pem.size() + 1,
                                       nullptr, 0, rng, nullptr),
                  0);
        EXPECT_EQ(mbedtls_pk_check_pair(&csr.v.pk, &key, rng, nullptr), 0) << "the CSR is not for the stored key";
        mbedtls_pk_free(&key);
    }
}

// reuse_key: the stored key signs the next CSR; the first run makes one; a
// stored key that cannot be taken stops the call before anything is sent.
TEST_F(ScriptedOrder, ReuseKeepsTheStoredCertificateKey) {
    testsupport::LogCapture log;
    g.reuse_key = 1;
    g.cert_key_type = static_cast<int>(KeyType::ec384);
    const std::string path = dir_.file("privkey.pem");
    ASSERT_EQ(finalize(), 0) << g_err;
    EXPECT_TRUE(logged(log, "INFO", "finalize: no stored certificate key at " + path + " yet"));
    const std::string first_pem = file("privkey.pem");
    const std::string first_key = public_der(&g_cert_key);

    // The type not given: whatever is stored is reused.
    g.cert_key_type = 0;
    for (int given : {1, 0}) {
        SCOPED_TRACE(given);
        g.cert_key_type_given = given;
        g.cert_key_type = given ? static_cast<int>(KeyType::ec384) : 0;
        set_field(g.state, "ordered");
        ASSERT_EQ(finalize(), 0) << g_err;
        EXPECT_EQ(public_der(&g_cert_key), first_key);
        EXPECT_EQ(file("privkey.pem"), first_pem);
        ParsedCsr csr;
        const std::string der = csr_of(posts_to("/order/1/finalize").back().body);
        ASSERT_EQ(mbedtls_x509_csr_parse_der(&csr.v, reinterpret_cast<const unsigned char *>(der.data()), der.size()), 0);
        EXPECT_EQ(public_der(&csr.v.pk), first_key);
        EXPECT_TRUE(logged(log, "INFO", "finalize: reusing the stored ec384 certificate key " + path));
    }

    testsupport::PkOwner small;
    ASSERT_EQ(mbedtls_pk_setup(&small.v, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)), 0);
    ASSERT_EQ(mbedtls_rsa_gen_key(mbedtls_pk_rsa(small.v), rng, nullptr, 1024, 65537), 0);
    unsigned char small_pem[4096] = {};
    ASSERT_EQ(mbedtls_pk_write_key_pem(&small.v, small_pem, sizeof small_pem), 0);
    struct Case {
        std::string stored;
        int asked;           // -1: no type given
        std::string error;
    };
    const std::string prefix = "cannot reuse the certificate key " + path + ": ";
    const std::vector<Case> cases = {
        {first_pem, static_cast<int>(KeyType::ec256), prefix + "it is an ec384 key, and ec256 was asked for"},
        {first_pem, static_cast<int>(KeyType::rsa2048), prefix + "it is an ec384 key, and rsa2048 was asked for"},
        {"-----BEGIN EC PRIVATE KEY-----\nnot base64\n-----END EC PRIVATE KEY-----\n", -1,
         prefix + "not a readable PEM private key"},
        {reinterpret_cast<const char *>(small_pem), -1,
         prefix + "rsa1024 is not a type a certificate key is made as (ec256, ec384, rsa2048, rsa3072, rsa4096)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        write_file(path, c.stored, 0600);
        g.cert_key_type_given = c.asked >= 0;
        g.cert_key_type = c.asked >= 0 ? c.asked : 0;
        set_field(g.state, "ordered");
        const size_t sent = posts_to("/order/1/finalize").size();
        EXPECT_EQ(finalize(), -1);
        EXPECT_EQ(acme_last_error(), c.error);
        EXPECT_EQ(posts_to("/order/1/finalize").size(), sent) << "no CSR without the stored key";
        EXPECT_STREQ(g.state, "ordered");
        EXPECT_EQ(file("privkey.pem"), c.stored);
    }
}

// Sixteen long names: a CSR past the signed-request size goes out whole; one
// past the DER buffer is refused before anything is sent.
TEST_F(ScriptedOrder, LongNameListsAreSentWholeOrRefused) {
    auto names_of = [](size_t len) {
        std::vector<std::string> names;
        for (int i = 0; i < ACME_MAX_NAMES; ++i) {
            std::string n = std::string(1, (char)('a' + i)) + ".lumivane.test";
            names.push_back(std::string(len - n.size(), 'x') + n);
        }
        return names;
    };
    std::vector<std::string> long_names = names_of(150);
    set_names(long_names);
    ASSERT_EQ(finalize(), 0) << g_err;
    std::vector<HttpRequest> fin = posts_to("/order/1/finalize");
    ASSERT_EQ(fin.size(), 1u);
    auto jws = parse_strict_json(fin[0].body);
    ASSERT_TRUE(jws && jws->get("payload"));
    auto payload = parse_strict_json(b64url_decode(jws->get("payload")->text));
    ASSERT_TRUE(payload && payload->get("csr"));
    std::string der = b64url_decode(payload->get("csr")->text);
    EXPECT_GT(der.size(), 2295u) << "the case must exceed what fits a 3071-byte payload";
    mbedtls_x509_csr csr;
    mbedtls_x509_csr_init(&csr);
    ASSERT_EQ(mbedtls_x509_csr_parse_der(&csr, reinterpret_cast<const unsigned char *>(der.data()), der.size()), 0);
    EXPECT_EQ(dns_names(&csr.subject_alt_names), long_names);
    mbedtls_x509_csr_free(&csr);

    set_field(g.state, "ordered");
    set_names(names_of(255));
    size_t requests = server_->requests().size();
    EXPECT_EQ(finalize(), -1);
    EXPECT_EQ(acme_last_error(), std::string("CSR DER write failed (-0x006c)"));
    EXPECT_EQ(server_->requests().size(), requests);
}

// How the downloaded chain is split into cert.pem and chain.pem.
TEST_F(ScriptedOrder, SplitsChainAfterFirstEndMarker) {
    auto crlf = [](std::string pem) {
        for (size_t at = 0; (at = pem.find('\n', at)) != std::string::npos; at += 2) pem.insert(at, "\r");
        return pem;
    };
    struct Case {
        const char *name;
        // The chain served, and the cert.pem and chain.pem it must give.
        std::function<std::string(const Issued &)> chain, cert, rest;
    } cases[] = {
        {"lf", [](const Issued &i) { return i.leaf + i.issuer; }, [](const Issued &i) { return i.leaf; },
         [](const Issued &i) { return i.issuer; }},
        {"crlf", [&](const Issued &i) { return crlf(i.leaf) + crlf(i.issuer); },
         [&](const Issued &i) { return crlf(i.leaf); }, [&](const Issued &i) { return crlf(i.issuer); }},
        {"blank lines after the leaf", [](const Issued &i) { return i.leaf + "\r\n\n" + i.issuer; },
         [](const Issued &i) { return i.leaf + "\r\n\n"; }, [](const Issued &i) { return i.issuer; }},
        {"single", [](const Issued &i) { return i.leaf; }, [](const Issued &i) { return i.leaf; },
         [](const Issued &) { return std::string(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *f :
             {"fullchain.pem", "cert.pem", "chain.pem", "privkey.pem", "certificate.pem", "private.key"})
            unlink(dir_.file(f).c_str());
        set_field(g.state, "validated");
        edit([&](Script &s) { s.certificate = [&](const Issued &i) { return http_response(200, c.chain(i)); }; });
        ASSERT_EQ(finalize(), 0) << g_err;
        const Issued i = issued();
        EXPECT_EQ(file("fullchain.pem"), c.chain(i));
        EXPECT_EQ(file("certificate.pem"), c.chain(i));
        EXPECT_STREQ(acme_get_certificate(), c.chain(i).c_str());
        EXPECT_EQ(file("cert.pem"), c.cert(i));
        EXPECT_EQ(file("chain.pem"), c.rest(i));
        EXPECT_EQ(file("privkey.pem"), acme_get_private_key());
        EXPECT_EQ(file("private.key"), acme_get_private_key());
    }
}

// Key files end owner-only, also over older wider files. Certificate files
// get what an ordinary create gives: the umask's share of 0666 when new, the
// older file's permissions when one is replaced.
TEST_F(ScriptedOrder, StoredFilesGetTheirModes) {
    write_file(dir_.file("privkey.pem"), "OLD KEY\n", 0644);
    write_file(dir_.file("private.key"), "OLD KEY\n", 0666);
    write_file(dir_.file("fullchain.pem"), "OLD CHAIN\n", 0640);
#ifdef _WIN32
    // Windows: key files owner-only, an older certificate file with a list
    // of its own keeps it, new ones take the folder's.
    std::string why;
    ASSERT_EQ(files::store(dir_.file("fullchain.pem").c_str(), "OLD CHAIN\n", 10, 0600, &why), 0) << why;
    const std::string own = testsupport::access_text(dir_.file("fullchain.pem"));
    ASSERT_FALSE(testsupport::folder_access(dir_.file("fullchain.pem"))) << own;
    ASSERT_EQ(finalize(), 0) << g_err;
    for (const char *f : {"privkey.pem", "private.key"}) EXPECT_TRUE(testsupport::owner_only_access(dir_.file(f)));
    EXPECT_EQ(testsupport::access_text(dir_.file("fullchain.pem")), own);
    for (const char *f : {"cert.pem", "chain.pem", "certificate.pem"})
        EXPECT_TRUE(testsupport::folder_access(dir_.file(f)));
#else
    mode_t saved_mask = umask(077);
    int rc = finalize();
    umask(saved_mask);
    ASSERT_EQ(rc, 0) << g_err;
    for (const char *f : {"privkey.pem", "private.key"}) EXPECT_EQ(file_mode(dir_.file(f)), 0600u) << f;
    EXPECT_EQ(file_mode(dir_.file("fullchain.pem")), 0640u);
    for (const char *f : {"cert.pem", "chain.pem", "certificate.pem"}) EXPECT_EQ(file_mode(dir_.file(f)), 0600u) << f;
#endif
    EXPECT_NE(file("privkey.pem"), "OLD KEY\n");
    EXPECT_EQ(file("fullchain.pem"), served());
    EXPECT_EQ(acme_get_certificate_path(), dir_.file("fullchain.pem"));
    EXPECT_EQ(acme_get_private_key_path(), dir_.file("privkey.pem"));
    // Nothing but the six files is left in the directory (no temporary file).
    EXPECT_EQ(dir_entries(dir_.path()), (std::set<std::string>{"fullchain.pem", "cert.pem", "chain.pem", "privkey.pem",
                                                            "certificate.pem", "private.key"}));
}

// Every way the CA can stop the run after the CSR: the message, no files,
// the state unchanged and the new key kept.
TEST_F(ScriptedOrder, CaFailuresAfterTheCsr) {
    const std::string processing = http_response(200, R"({"status":"processing"})");
    const std::string problem = R"({"type":"urn:ietf:params:acme:error:orderNotReady","detail":"not ready"})";
    const std::string huge = pem_block(std::string(70000, 'A'), "\n");
    struct Case {
        const char *name;
        Script script;
        std::string error;
        size_t polls;  // order polls the call may make
    } cases[] = {
        {"finalize refused", {http_response(403, problem), {}, {}}, "finalize HTTP 403 from " + server_->url("/order/1/finalize") +
             ": not ready (urn:ietf:params:acme:error:orderNotReady)",
         0},
        {"finalize without body", {http_response(200, ""), {}, {}}, while_finalizing("finalize HTTP 200 from " + server_->url("/order/1/finalize") + ": no body"), 0},
        {"order invalid",
         {Script{}.finalize, {processing, http_response(200, R"({"status":"invalid"})")}, {}},
         "order became invalid during finalize",
         2},
        {"processing for ever",
         {Script{}.finalize, {processing}, {}},
         while_finalizing("order never reached valid (status=processing)"),
         21},
        {"valid without certificate",
         {Script{}.finalize, {http_response(200, R"({"status":"valid"})")}, {}},
         while_finalizing("order never reached valid (status=valid)"),
         21},
        {"order poll refused", {Script{}.finalize, {http_response(500, "oops")}, {}}, while_finalizing("order poll HTTP 500 from " + server_->url("/order/1") + ": oops"), 1},
        {"order poll without body", {Script{}.finalize, {http_response(200, "")}, {}}, while_finalizing("order poll HTTP 200 from " + server_->url("/order/1") + ": no body"), 1},
        {"download without PEM",
         {Script{}.finalize, Script{}.polls, fixed(http_response(200, "<html>not a certificate</html>"))},
         after_issuance("cert download HTTP 200 from " + server_->url("/CERT") + ": not a PEM certificate chain"),
         1},
        {"download refused",
         {Script{}.finalize, Script{}.polls, fixed(http_response(404, "gone"))},
         after_issuance("cert download HTTP 404 from " + server_->url("/CERT") + ": gone"),
         1},
        {"chain too large to hold",
         {Script{}.finalize, Script{}.polls, fixed(http_response(200, huge))},
         after_issuance("cert download too large (" + std::to_string(huge.size()) + " bytes)"),
         1},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_field(g.state, "ordered");
        set_field(g.order_status, "pending");
        g.certificate_issued = 0;
        g.csr_submitted = 0;  // each case is a first call
        // A certificate URL left from an earlier call must not be downloaded.
        set_field(g.certificate_url, server_->url("/CERT"));
        g_cert_pem[0] = '\0';
        {
            std::lock_guard<std::mutex> lock(mu_);
            script_ = c.script;
            polls_seen_ = 0;
        }
        size_t polls_before = posts_to("/order/1").size();
        clock_.restart();
        EXPECT_EQ(finalize(), -1);
        EXPECT_EQ(acme_last_error(), c.error);
        EXPECT_STREQ(g.state, "ordered");
        EXPECT_NE(std::string(acme_get_private_key()).find("PRIVATE KEY"), std::string::npos);
        EXPECT_STREQ(acme_get_certificate(), "");
        EXPECT_EQ(posts_to("/order/1").size() - polls_before, c.polls);
        // The order is polled 0.5 s after the finalize answer, then 1 s, 2 s and every 3 s after each poll.
        std::vector<poll_ms> curve;
        for (size_t i = 0; i < c.polls; ++i) curve.push_back(poll_ms{i == 0 ? 500 : i == 1 ? 1000 : i == 2 ? 2000 : 3000});
        EXPECT_EQ(clock_.sleeps(), curve);
        EXPECT_FALSE(exists(dir_.file("fullchain.pem")));
        EXPECT_FALSE(exists(dir_.file("privkey.pem")));
    }
}

// When the order is polled: 0.5 s after the finalize answer, then backing off
// (1 s, 2 s, every 3 s), or later when the CA's Retry-After (up to 60 s) asks
// for it; not at all when the finalize answer already names the certificate.
TEST_F(ScriptedOrder, OrderPollsFollowTheCa) {
    const std::string valid = R"({"status":"valid","certificate":"CERT"})";
    const std::string processing = R"({"status":"processing"})";
    auto after = [](const std::string &seconds) { return "Retry-After: " + seconds + "\r\n"; };
    struct Case {
        const char *name;
        std::string finalize;
        std::vector<std::string> polls;
        std::vector<long> poll_times;
        std::string error;  // "" when issued
    } cases[] = {
        {"issued with the finalize answer", http_response(200, valid), {}, {}, ""},
        {"processing, then valid", http_response(200, processing),
         {http_response(200, processing), http_response(200, processing), http_response(200, valid)},
         {500, 1500, 3500}, ""},
        {"finalize asks for 5 s", http_response(200, processing, after("5")), {http_response(200, valid)}, {5000}, ""},
        {"a poll asks for 7 s", http_response(200, processing),
         {http_response(200, processing, after("7")), http_response(200, valid)}, {500, 7500}, ""},
        {"a shorter Retry-After is not followed", http_response(200, processing, after("0")),
         {http_response(200, processing, after("0")), http_response(200, valid)}, {500, 1500}, ""},
        {"a Retry-After past a minute is capped", http_response(200, processing, after("99999999999999999999")),
         {http_response(200, valid)}, {60000}, ""},
        {"invalid with the finalize answer", http_response(200, R"({"status":"invalid"})"), {}, {},
         "order became invalid during finalize"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_field(g.state, "ordered");
        {
            std::lock_guard<std::mutex> lock(mu_);
            script_.finalize = c.finalize;
            script_.polls = c.polls;
            polls_seen_ = 0;
            poll_times_.clear();
        }
        clock_.restart();
        EXPECT_EQ(finalize(), c.error.empty() ? 0 : -1);
        EXPECT_EQ(std::string(acme_last_error()), c.error);
        EXPECT_STREQ(g.state, c.error.empty() ? "issued" : "ordered");
        std::lock_guard<std::mutex> lock(mu_);
        EXPECT_EQ(poll_times_, c.poll_times);
    }
}

// A certificate URL named by any poll is kept: a later poll without it can
// still end the wait, and after the last poll it is downloaded whatever the
// order's status says.
TEST_F(ScriptedOrder, CertificateUrlFromAnyPollIsDownloaded) {
    const std::string named = http_response(200, R"({"status":"processing","certificate":"CERT"})");
    struct Case {
        const char *name;
        std::vector<std::string> polls;
        size_t expected_polls;
        const char *order_status;
    } cases[] = {
        {"named early, valid later", {named, http_response(200, R"({"status":"valid"})")}, 2, "valid"},
        {"named but never valid", {named}, 21, "processing"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_field(g.state, "ordered");
        unlink(dir_.file("fullchain.pem").c_str());
        {
            std::lock_guard<std::mutex> lock(mu_);
            script_.polls = c.polls;
            polls_seen_ = 0;
        }
        size_t polls_before = posts_to("/order/1").size();
        ASSERT_EQ(finalize(), 0) << g_err;
        EXPECT_EQ(posts_to("/order/1").size() - polls_before, c.expected_polls);
        EXPECT_STREQ(g.order_status, c.order_status);
        EXPECT_EQ(file("fullchain.pem"), served());
        EXPECT_STREQ(g.state, "issued");
    }
}

// What the run log tells of a finalization and of the ways it stops.
TEST_F(ScriptedOrder, NarratesTheRunInTheLog) {
    const std::string d = dir_.path();
    const std::string long_problem = R"({"type":"urn:ietf:params:acme:error:badCSR","detail":")" +
                                     std::string(2500, 'x') + "\"}";
    // The detail is cut to 300 characters; the type still follows it.
    const std::string long_refusal = "finalize HTTP 400 from " + server_->url("/order/1/finalize") + ": " +
                                     std::string(300, 'x') + " (urn:ietf:params:acme:error:badCSR)";
    const std::string processing_json = "finalize json (23 bytes):\n{\"status\":\"processing\"}";
    struct Case {
        const char *name;
        std::function<void(Script &)> script;
        std::function<void()> prepare;
        int rc;
        std::string error;
        std::vector<std::string> lines;  // tag and message of the finalize lines, in order
    } cases[] = {
        {"issued",
         [](Script &) {},
         [] {},
         0,
         "",
         {"INFO finalize: submitting CSR (2 SAN entries)", "TRACE " + processing_json,
          "INFO saved " + d + "/fullchain.pem", "INFO saved " + d + "/cert.pem", "INFO saved " + d + "/chain.pem",
          "INFO saved " + d + "/privkey.pem",
          "INFO finalize: CERTIFICATE ISSUED \xE2\x80\x94 2 domain(s), stored in " + d}},
        {"cert.pem cannot be written: nothing is asked of the CA",
         [](Script &) {},
         [this] { ASSERT_EQ(mkdir(dir_.file("cert.pem").c_str(), 0700), 0); },
         -1,
         "cannot write " + d + "/cert.pem: Is a directory",
         {"ERROR cannot write " + d + "/cert.pem: Is a directory"}},
        {"finalize refused with a long problem",
         [&](Script &s) { s.finalize = http_response(400, long_problem); },
         [] {},
         -1,
         long_refusal,
         {"INFO finalize: submitting CSR (2 SAN entries)", "ERROR " + long_refusal,
          "DEBUG finalize body (" + std::to_string(long_problem.size()) + " bytes, truncated):\n" +
              long_problem.substr(0, 2000)}},
        {"download refused",
         [](Script &s) { s.certificate = fixed(http_response(404, "gone")); },
         [] {},
         -1,
         after_issuance("cert download HTTP 404 from " + server_->url("/CERT") + ": gone"),
         {"INFO finalize: submitting CSR (2 SAN entries)", "TRACE " + processing_json,
          "ERROR cert download HTTP 404 from " + server_->url("/CERT") + ": gone",
          "WARN finalize: the certificate is issued at " + server_->url("/CERT") +
              "; repeating acme_finalize will fetch it"}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_field(g.state, "validated");
        g.certificate_issued = 0;
        set_names({"a.lumivane.test", "b.lumivane.test"});
        edit([&](Script &s) {
            s = Script{};
            c.script(s);
            polls_seen_ = 0;
        });
        unlink(dir_.file("cert.pem").c_str());
        c.prepare();
        set_field(g_err, "stale");
        std::vector<std::string> story;
        {
            testsupport::LogCapture log(4);
            EXPECT_EQ(finalize(), c.rc);
            for (const testsupport::LogLine &l : log.lines())
                if (l.message.rfind("finalize", 0) == 0 || l.message.rfind("saved ", 0) == 0 ||
                    l.message.rfind("cert download", 0) == 0 || l.message.rfind("cannot ", 0) == 0)
                    story.push_back(l.tag + " " + l.message);
        }
        EXPECT_EQ(acme_last_error(), c.error);
        EXPECT_EQ(story, c.lines);
        rmdir(dir_.file("cert.pem").c_str());
    }
}

// A CA that stops answering at any of the three requests: the HTTPS client's
// message stands and the run can be repeated.
TEST_F(ScriptedOrder, UnreachableCaLeavesTheClientsMessage) {
    const std::string dead_port = std::to_string(testsupport::free_port());
    const std::string dead = "https://127.0.0.1:" + dead_port;
    const std::string finalize_url = g.finalize_url, order_url = g.order_url;
    struct Case {
        const char *name;
        std::function<void()> break_it;
        size_t polls;
    } cases[] = {
        {"finalize", [&] { set_field(g.finalize_url, dead + "/finalize"); }, 0},
        {"order poll", [&] { set_field(g.order_url, dead + "/order"); }, 0},
        {"download",
         [&] {
             edit([&](Script &s) {
                 s.polls = {http_response(200, R"({"status":"valid","certificate":")" + dead + "/cert\"}")};
             });
         },
         1},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_field(g.state, "validated");
        set_field(g.finalize_url, finalize_url);
        set_field(g.order_url, order_url);
        g.csr_submitted = 0;  // each case is a first call
        edit([this](Script &s) {
            s = Script{};
            polls_seen_ = 0;
        });
        c.break_it();
        size_t polls_before = posts_to("/order/1").size();
        EXPECT_EQ(finalize(), -1);
        EXPECT_EQ(std::string(acme_last_error()).rfind("connect 127.0.0.1:" + dead_port + " failed: ", 0), 0u)
            << acme_last_error();
        EXPECT_STREQ(g.state, "validated");
        EXPECT_EQ(posts_to("/order/1").size() - polls_before, c.polls);
        EXPECT_FALSE(exists(dir_.file("fullchain.pem")));
    }
}

TEST_F(ScriptedOrder, EachCallMakesAFreshKey) {
    edit([](Script &s) { s.finalize = http_response(403, "{}"); });
    ASSERT_EQ(finalize(), -1);
    std::string first = acme_get_private_key();
    ASSERT_EQ(finalize(), -1);
    EXPECT_NE(acme_get_private_key(), first);
    EXPECT_EQ(g_keys_inited, 1);
}

// Storage that cannot take the files stops the call before the CSR is sent:
// the CA issues nothing that would be thrown away.
TEST_F(ScriptedOrder, StorageThatCannotTakeTheFilesStopsBeforeTheCsr) {
    const std::string missing = dir_.file("absent");
    const std::string taken = dir_.file("taken");
    ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((taken + "/privkey.pem").c_str(), 0700), 0);
    struct Case {
        std::string storage, error;
    };
    std::vector<Case> cases = {
        {missing, "cannot use storage directory " + missing + ": No such file or directory"},
        {taken, "cannot write " + taken + "/privkey.pem: Is a directory"},
    };
#ifndef _WIN32  // Wine's CreateSymbolicLinkW makes no link
    const std::string linked = dir_.file("linked");
    ASSERT_EQ(mkdir(linked.c_str(), 0700), 0);
    ASSERT_EQ(symlink((missing + "/key").c_str(), (linked + "/private.key").c_str()), 0);
    cases.push_back({linked, "cannot write " + linked + "/private.key: No such file or directory"});
#endif
    for (const Case &c : cases) {
        SCOPED_TRACE(c.storage);
        set_field(g.storage_dir, c.storage);
        g_key_pem[0] = '\0';
        EXPECT_EQ(finalize(), -1);
        EXPECT_EQ(acme_last_error(), c.error);
        EXPECT_STREQ(g.state, "ordered");
        EXPECT_STREQ(acme_get_private_key(), "") << "no key is made for a certificate that cannot be stored";
        EXPECT_STREQ(acme_get_certificate_path(), "");
    }
    EXPECT_TRUE(server_->requests().empty()) << "the CA was asked";
}

// A write that fails part-way (file-size limit) after the CA has issued: the
// old six files stay as they were, the call says the certificate is issued,
// and a repeated call fetches and stores it with the same key, asking the CA
// for nothing else.
TEST_F(ScriptedOrder, WriteFailureAfterIssuanceKeepsTheOldSetAndARepeatFetchesIt) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no per-process file-size limit to cut a write short";
#else
    const char *names[] = {"fullchain.pem", "cert.pem", "chain.pem", "privkey.pem", "certificate.pem", "private.key"};
    for (const char *n : names) write_file(dir_.file(n), std::string("OLD ") + n + "\n", 0644);
    point_certificate_at_server();
    // The limit is set in this process rather than in a forked child: the
    // scripted CA's thread is running, and a child of a threaded process may
    // inherit a lock held at the fork and hang. Nothing else here writes files.
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {64, old_limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    int rc = acme_finalize();
    std::string err = acme_last_error();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, -1) << "acme_finalize reported success over a failed write";
    EXPECT_EQ(err, after_issuance("cannot write " + dir_.file("fullchain.pem") + ": File too large"));
    for (const char *n : names) EXPECT_EQ(file(n), std::string("OLD ") + n + "\n") << n;
    EXPECT_EQ(dir_entries(dir_.path()), std::set<std::string>(std::begin(names), std::end(names)));
    EXPECT_STREQ(g.state, "ordered");
    EXPECT_STREQ(acme_get_certificate_path(), "");

    const std::string key = acme_get_private_key();
    const size_t requests = server_->requests().size();
    testsupport::LogCapture log;
    ASSERT_EQ(acme_finalize(), 0) << acme_last_error();
    std::vector<HttpRequest> seen = server_->requests();
    ASSERT_EQ(seen.size(), requests + 1) << "the repeat asks the CA for more than the certificate";
    EXPECT_EQ(seen.back().target, "/CERT");
    EXPECT_EQ(acme_get_private_key(), key) << "the certificate belongs to the first call's key";
    EXPECT_EQ(file("fullchain.pem"), served());
    EXPECT_EQ(file("privkey.pem"), key);
    EXPECT_EQ(file("private.key"), key);
    EXPECT_STREQ(g.state, "issued");
    bool told = false;
    for (const testsupport::LogLine &l : log.lines())
        told |= l.tag == "INFO" && l.message == "finalize: the certificate is already issued; fetching " + server_->url("/CERT");
    EXPECT_TRUE(told);
#endif
}

// After the CA has issued, every repeat only downloads, until one stores it.
TEST_F(ScriptedOrder, RepeatedFinalizeDownloadsUntilTheCertificateIsStored) {
    edit([](Script &s) { s.certificate = fixed(http_response(503, "busy")); });
    ASSERT_EQ(finalize(), -1);
    EXPECT_EQ(g.certificate_issued, 1);
    // The repeat downloads again, as often as it takes.
    ASSERT_EQ(finalize(), -1);
    EXPECT_EQ(posts_to("/order/1/finalize").size(), 1u);
    EXPECT_EQ(posts_to("/CERT").size(), 2u);
    edit([](Script &s) { s.certificate = whole_chain(); });
    ASSERT_EQ(finalize(), 0) << g_err;
    EXPECT_EQ(posts_to("/order/1/finalize").size(), 1u);
    EXPECT_EQ(g.certificate_issued, 0);
}

// A download that is not this order's whole certificate stores nothing: the
// old files stay, the certificate stays issued, and a repeat fetches it and
// stores it once the CA serves it whole.
TEST_F(ScriptedOrder, ChainThatIsNotTheOrdersCertificateIsNotStored) {
    set_names({"a.lumivane.test", "b.lumivane.test"});
    const std::string url = server_->url("/CERT");
    using Names = std::vector<std::string>;
    auto cut_at = [](double share) {
        return [share](const Issued &i) {
            const std::string chain = i.leaf + i.issuer;
            return http_response(200, chain.substr(0, (size_t)((double)chain.size() * share)));
        };
    };
    struct Case {
        const char *name;
        std::function<void(Script &)> script;
        std::string problem;  // after "cert download from <url>: "; a trailing '(' matches any parse error
    } cases[] = {
        {"leaf for another key", [](Script &s) { s.other_key = true; },
         "the certificate is not for this order's key (its public key differs)"},
        {"another name", [](Script &s) { s.names = Names{"a.lumivane.test", "x.lumivane.test"}; },
         "the certificate names a.lumivane.test, x.lumivane.test, not the names ordered (a.lumivane.test, "
         "b.lumivane.test)"},
        {"a name missing", [](Script &s) { s.names = Names{"b.lumivane.test"}; },
         "the certificate names b.lumivane.test, not the names ordered (a.lumivane.test, b.lumivane.test)"},
        {"a name added", [](Script &s) { s.names = Names{"a.lumivane.test", "b.lumivane.test", "c.lumivane.test"}; },
         "the certificate names a.lumivane.test, b.lumivane.test, c.lumivane.test, not the names ordered "
         "(a.lumivane.test, b.lumivane.test)"},
        {"no names", [](Script &s) { s.names = Names{}; },
         "the certificate names no name, not the names ordered (a.lumivane.test, b.lumivane.test)"},
        {"a control character in a name", [](Script &s) { s.names = Names{"a.lumivane.test", "b.lumivane.test\n"}; },
         "the certificate names a.lumivane.test, b.lumivane.test\\x0a, not the names ordered (a.lumivane.test, "
         "b.lumivane.test)"},
        {"cut inside the leaf", [&](Script &s) { s.certificate = cut_at(0.3); },
         "certificate 1 of the chain is cut (it has no END line)"},
        {"cut inside the issuer", [&](Script &s) { s.certificate = cut_at(0.8); },
         "certificate 2 of the chain is cut (it has no END line)"},
        {"cut inside the issuer's END line",
         [](Script &s) {
             s.certificate = [](const Issued &i) {
                 return http_response(200, i.leaf + i.issuer.substr(0, i.issuer.size() - 5));
             };
         },
         "certificate 2 of the chain is cut (it has no END line)"},
        {"a block that is no certificate",
         [](Script &s) {
             s.certificate = [](const Issued &i) { return http_response(200, i.leaf + pem_block("SVNTVUVS", "\n")); };
         },
         "certificate 2 of the chain does not parse ("},
        {"text before the chain",
         [](Script &s) {
             s.certificate = [](const Issued &i) { return http_response(200, "Chain:\n" + i.leaf + i.issuer); };
         },
         "holds text outside its certificates at byte 0"},
        {"text after the chain",
         [](Script &s) {
             s.certificate = [](const Issued &i) { return http_response(200, i.leaf + i.issuer + "<html>"); };
         },
         "holds text outside its certificates at byte "},
    };
    const auto names = testsupport::stored_names();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string &n : names) write_file(dir_.file(n.c_str()), "OLD " + n + "\n", 0644);
        set_field(g.state, "validated");
        g.certificate_issued = 0;
        g_cert_pem[0] = '\0';
        edit([&](Script &s) {
            s = Script{};
            c.script(s);
            polls_seen_ = 0;
        });
        EXPECT_EQ(finalize(), -1);
        const std::string err = acme_last_error();
        const std::string start = "cert download from " + url + ": " + c.problem;
        EXPECT_EQ(err.rfind(start, 0), 0u) << err;
        if (c.problem.back() != '(' && c.problem.back() != ' ') {
            EXPECT_EQ(err, after_issuance(start));
        }
        EXPECT_NE(err.find("(the certificate is issued: repeating acme_finalize will fetch it)"), std::string::npos);
        for (const std::string &n : names) EXPECT_EQ(file(n.c_str()), "OLD " + n + "\n") << n;
        EXPECT_EQ(dir_entries(dir_.path()), std::set<std::string>(names.begin(), names.end()));
        EXPECT_STREQ(acme_get_certificate(), "");
        EXPECT_EQ(g.certificate_issued, 1);

        // Served whole, the same certificate is fetched and stored.
        const std::string key = acme_get_private_key();
        edit([](Script &s) { s = Script{}; });
        const size_t finalizes = posts_to("/order/1/finalize").size();
        ASSERT_EQ(finalize(), 0) << acme_last_error();
        EXPECT_EQ(posts_to("/order/1/finalize").size(), finalizes);
        EXPECT_EQ(file("fullchain.pem"), served());
        EXPECT_EQ(file("privkey.pem"), key);
    }
}

// The names match in any order and letter case: a CA lists them as it likes.
TEST_F(ScriptedOrder, ChainNamesMatchInAnyOrderAndCase) {
    set_names({"B.Lumivane.test", "a.lumivane.test"});
    edit([](Script &s) { s.names = std::vector<std::string>{"a.lumivane.test", "b.lumivane.test"}; });
    ASSERT_EQ(finalize(), 0) << acme_last_error();
    EXPECT_EQ(file("fullchain.pem"), served());
}

// The download's connection ends before its Content-Length: at every point
// of the cut nothing is stored, and the repeat fetches the certificate whole.
TEST_F(ScriptedOrder, DownloadCutShortIsNotStoredAndARepeatFetchesIt) {
    for (int percent : {10, 30, 50, 75, 90, 99}) {
        SCOPED_TRACE(std::to_string(percent) + "%");
        set_field(g.state, "validated");
        g_cert_pem[0] = '\0';
        for (const std::string &n : testsupport::stored_names()) unlink(dir_.file(n.c_str()).c_str());
        size_t sent = 0, whole = 0;
        edit([&](Script &s) {
            s = Script{};
            s.certificate = [&, percent](const Issued &i) {
                const std::string chain = i.leaf + i.issuer;
                whole = chain.size();
                sent = whole * (size_t)percent / 100;
                return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(whole) +
                       "\r\n\r\n" + chain.substr(0, sent);
            };
        });
        EXPECT_EQ(finalize(), -1);
        {
            std::lock_guard<std::mutex> lock(mu_);
            EXPECT_EQ(acme_last_error(), after_issuance("reply to POST " + server_->url("/CERT") + " ended after " +
                                                        std::to_string(sent) + " of " + std::to_string(whole) +
                                                        " body bytes"));
        }
        EXPECT_TRUE(dir_entries(dir_.path()).empty());
        EXPECT_STREQ(acme_get_certificate(), "");

        edit([](Script &s) { s.certificate = whole_chain(); });
        ASSERT_EQ(finalize(), 0) << acme_last_error();
        EXPECT_EQ(file("fullchain.pem"), served());
        EXPECT_EQ(testsupport::pair_problem(dir_.path()), "");
    }
    EXPECT_EQ(posts_to("/order/1/finalize").size(), 6u) << "one CSR per issuance";
}

// A repeat after a call that ended while the CA may have held the CSR asks
// the CA for the order before anything else: valid -> download, processing
// -> poll, ready -> the CSR again, for the same key. It never sends the CSR
// to an order the CA has already taken one for.
TEST_F(ScriptedOrder, RepeatAfterAnUnknownFinalizeAsksForTheOrderFirst) {
    const std::string processing = http_response(200, R"({"status":"processing"})");
    const std::string ready = http_response(200, R"({"status":"ready"})");
    const std::string valid = http_response(200, R"({"status":"valid","certificate":"CERT"})");
    const std::string cut_reply = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 40\r\n\r\n{\"status\"";
    struct Case {
        const char *name;
        std::string finalize;                       // the first call's finalize answer
        std::vector<std::string> polls;             // the first call's polls
        std::string first_error;                    // without the note
        std::vector<std::string> repeat_polls;      // what the repeat's order requests see
        std::vector<std::string> repeat_requests;   // the repeat's POSTs
    } cases[] = {
        {"order poll refused, then valid", processing, {http_response(500, "oops")},
         "order poll HTTP 500 from " + server_->url("/order/1") + ": oops", {valid}, {"/order/1", "/CERT"}},
        {"finalize answer cut, order processing", cut_reply, {},
         "reply to POST " + server_->url("/order/1/finalize") + " ended after 9 of 40 body bytes",
         {processing, valid}, {"/order/1", "/order/1", "/CERT"}},
        {"finalize answered 500, order ready", http_response(500, "busy"), {},
         "finalize HTTP 500 from " + server_->url("/order/1/finalize") + ": busy", {ready, valid},
         {"/order/1", "/order/1/finalize", "/order/1", "/CERT"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_field(g.state, "validated");
        g.certificate_issued = g.csr_submitted = 0;
        for (const std::string &n : testsupport::stored_names()) unlink(dir_.file(n.c_str()).c_str());
        edit([&](Script &s) {
            s = Script{};
            s.finalize = c.finalize;
            s.polls = c.polls;
            polls_seen_ = 0;
        });
        ASSERT_EQ(finalize(), -1);
        EXPECT_EQ(acme_last_error(), while_finalizing(c.first_error));
        EXPECT_TRUE(dir_entries(dir_.path()).empty());
        const std::string key = acme_get_private_key();

        const size_t seen = server_->requests().size();
        edit([&](Script &s) {
            s.finalize = processing;
            s.polls = c.repeat_polls;
            polls_seen_ = 0;
        });
        ASSERT_EQ(finalize(), 0) << acme_last_error();
        std::vector<std::string> posts;
        const std::vector<HttpRequest> all = server_->requests();
        for (size_t i = seen; i < all.size(); ++i)
            if (all[i].method == "POST") posts.push_back(all[i].target);
        EXPECT_EQ(posts, c.repeat_requests);
        EXPECT_EQ(acme_get_private_key(), key) << "the certificate belongs to the first call's key";
        EXPECT_EQ(file("privkey.pem"), key);
        EXPECT_EQ(testsupport::pair_problem(dir_.path()), "");
        EXPECT_STREQ(g.state, "issued");
    }
}

// An order the CA made invalid meanwhile ends the repeat with that reason.
TEST_F(ScriptedOrder, RepeatFindingTheOrderInvalidSaysSo) {
    edit([](Script &s) { s.polls = {http_response(500, "oops")}; });
    ASSERT_EQ(finalize(), -1);
    edit([this](Script &s) {
        s.polls = {http_response(200, R"({"status":"invalid"})")};
        polls_seen_ = 0;
    });
    const size_t finalizes = posts_to("/order/1/finalize").size();
    EXPECT_EQ(finalize(), -1);
    EXPECT_STREQ(acme_last_error(), "order became invalid during finalize");
    EXPECT_EQ(posts_to("/order/1/finalize").size(), finalizes);
}

// ---- a whole issuance against the test CA ----

std::string status_member(const char *name) {
    auto doc = parse_strict_json(acme_status());
    if (!doc) return "<status is not JSON>";
    const testsupport::JsonValue *v = doc->get(name);
    return v ? v->text : "<missing>";
}

TEST(FinalizeIssuance, RealCertificateStoredAndReported) {
    testsupport::PebbleOptions options;
    options.always_valid = true;
    testsupport::Pebble pebble(options);
    ASSERT_TRUE(pebble.ok()) << pebble.output();
    TempDir dir;
    write_file(dir.file("privkey.pem"), "OLD KEY\n", 0644);
    auto hurry = std::make_unique<testsupport::HurriedPollClock>();

    std::string config = "{\"directory_url\":\"" + pebble.directory_url() + "\",\"storage_dir\":\"" + dir.path() +
                         "\"," + pebble.trust_member() + ",\"listen_addr\":\"127.0.0.1\",\"listen_port\":" +
                         std::to_string(testsupport::free_port()) + ",\"skip_preflight\":true}";
    ASSERT_EQ(acme_init(config.c_str()), 0) << acme_last_error();
    EXPECT_EQ(status_member("state"), "inited");
    ASSERT_EQ(acme_order(R"({"domains":["a.lumivane.test","b.lumivane.test"]})"), 0) << acme_last_error();
    EXPECT_EQ(status_member("state"), "ordered");
    ASSERT_EQ(acme_validate(), 0) << acme_last_error();
    EXPECT_EQ(status_member("state"), "validated");
    ASSERT_EQ(acme_finalize(), 0) << acme_last_error() << "\n" << pebble.output();
    hurry.reset();

    EXPECT_EQ(status_member("state"), "issued");
    EXPECT_EQ(status_member("order_status"), "valid");
    EXPECT_EQ(status_member("cert_path"), dir.file("fullchain.pem"));
    EXPECT_EQ(status_member("key_path"), dir.file("privkey.pem"));

    const std::string fullchain = read_file(dir.file("fullchain.pem"));
    const std::string key_pem = read_file(dir.file("privkey.pem"));
    EXPECT_EQ(fullchain, acme_get_certificate());
    EXPECT_EQ(key_pem, acme_get_private_key());
    EXPECT_EQ(read_file(dir.file("certificate.pem")), fullchain);
    EXPECT_EQ(read_file(dir.file("private.key")), key_pem);
    EXPECT_EQ(read_file(dir.file("cert.pem")) + read_file(dir.file("chain.pem")), fullchain);
    EXPECT_FALSE(read_file(dir.file("chain.pem")).empty()) << "the test CA sends an issuer";
#ifdef _WIN32
    for (const char *f : {"privkey.pem", "private.key"}) EXPECT_TRUE(testsupport::owner_only_access(dir.file(f)));
#else
    for (const char *f : {"privkey.pem", "private.key"}) EXPECT_EQ(file_mode(dir.file(f)), 0600u) << f;
#endif

    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    ASSERT_EQ(mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char *>(fullchain.c_str()),
                                     fullchain.size() + 1),
              0);
    std::vector<std::string> names = dns_names(&crt.subject_alt_names);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"a.lumivane.test", "b.lumivane.test"}));
    EXPECT_EQ(names.size(), 2u);
    mbedtls_pk_context key;
    mbedtls_pk_init(&key);
    ASSERT_EQ(mbedtls_pk_parse_key(&key, reinterpret_cast<const unsigned char *>(key_pem.c_str()), key_pem.size() + 1,
                                   nullptr, 0, rng, nullptr),
              0);
    EXPECT_EQ(mbedtls_pk_check_pair(&crt.pk, &key, rng, nullptr), 0) << "privkey.pem does not match the certificate";
    mbedtls_pk_free(&key);
    mbedtls_x509_crt_free(&crt);

    // A second finalize of the issued order is refused.
    EXPECT_EQ(acme_finalize(), -1);
    EXPECT_STREQ(acme_last_error(), "order not validated");

    // Reset ends the run: the texts go, the stored files stay named.
    EXPECT_EQ(acme_reset(), 0) << acme_last_error();
    EXPECT_STREQ(acme_get_certificate(), "");
    EXPECT_STREQ(acme_get_private_key(), "");
    EXPECT_EQ(g_keys_inited, 0) << "the certificate key is released";
    EXPECT_EQ(acme_get_certificate_path(), dir.file("fullchain.pem"));
    EXPECT_EQ(acme_get_private_key_path(), dir.file("privkey.pem"));
    EXPECT_EQ(status_member("state"), "inited");
    EXPECT_EQ(status_member("cert_path"), dir.file("fullchain.pem"));
    EXPECT_EQ(status_member("key_path"), dir.file("privkey.pem"));
}

// The connection carrying the certificate download is reset (through a relay
// in front of the test CA): the call fails saying the certificate is issued,
// and the repeat asks the CA for the certificate only, then stores it with
// the first call's key.
TEST(FinalizeIssuance, DownloadResetIsFetchedByARepeat) {
    testsupport::PebbleOptions options;
    options.always_valid = true;
    testsupport::Pebble pebble(options);
    ASSERT_TRUE(pebble.ok()) << pebble.output();
    testsupport::TlsRelay relay(pebble.port());
    TempDir dir;
    auto hurry = std::make_unique<testsupport::HurriedPollClock>();
    std::string config = "{\"directory_url\":\"" + relay.url("/dir") + "\",\"storage_dir\":\"" + dir.path() +
                         "\"," + pebble.trust_member() + ",\"listen_addr\":\"127.0.0.1\",\"listen_port\":" +
                         std::to_string(testsupport::free_port()) + ",\"skip_preflight\":true}";
    ASSERT_EQ(acme_init(config.c_str()), 0) << acme_last_error();
    ASSERT_EQ(acme_order(R"({"domains":["a.lumivane.test"]})"), 0) << acme_last_error();
    ASSERT_EQ(acme_validate(), 0) << acme_last_error();

    auto is_download = [](const HttpRequest &r) { return r.method == "POST" && r.target.rfind("/certZ/", 0) == 0; };
    relay.reset_next(is_download);
    EXPECT_EQ(acme_finalize(), -1);
    const std::string err = acme_last_error();
    EXPECT_NE(err.find("(the certificate is issued: repeating acme_finalize will fetch it)"), std::string::npos)
        << err;
    EXPECT_STREQ(g.state, "validated");
    EXPECT_FALSE(exists(dir.file("fullchain.pem")));
    const std::string key = acme_get_private_key();
    const size_t seen = relay.requests().size();
    ASSERT_TRUE(is_download(relay.requests().back())) << relay.requests().back().target;
    const std::string certificate_target = relay.requests().back().target;

    int rc = acme_finalize();
    hurry.reset();
    ASSERT_EQ(rc, 0) << acme_last_error() << "\n" << relay.problem();
    std::vector<std::string> repeat;
    for (size_t i = seen; i < relay.requests().size(); ++i)
        if (relay.requests()[i].method == "POST") repeat.push_back(relay.requests()[i].target);
    EXPECT_EQ(repeat, std::vector<std::string>{certificate_target}) << "the repeat asked the CA for more";
    EXPECT_EQ(acme_get_private_key(), key);
    EXPECT_EQ(read_file(dir.file("privkey.pem")), key);
    EXPECT_EQ(testsupport::pair_problem(dir.path()), "");
    EXPECT_STREQ(g.state, "issued");
}

}  // namespace
