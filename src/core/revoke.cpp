// SPDX-License-Identifier: Apache-2.0
// acme_revoke_certificate: revocation (RFC 8555 section 7.6), signed with the
// account key or with the certificate's own key.
#include <mbedtls/error.h>
#include <mbedtls/x509_crt.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/account.h"
#include "core/core.h"
#include "core/crypto.h"
#include "core/keys.h"
#include "base/text_buf.h"
#include "log/log.h"

namespace {

using Crt = MbedOwner<mbedtls_x509_crt, mbedtls_x509_crt_init, mbedtls_x509_crt_free>;
using Pk = MbedOwner<mbedtls_pk_context, mbedtls_pk_init, mbedtls_pk_free>;

int fail(const char *message) {
    acme_set_error("%s", message);
    return -1;
}

// RFC 5280 section 5.3.1 CRLReason: 0 to 10, 7 unused.
bool known_reason(int reason) { return reason >= 0 && reason <= 10 && reason != 7; }

int rng(void *, unsigned char *out, size_t len) { return mbedtls_ctr_drbg_random(&g_drbg, out, len); }

// Two lowercase digits for each byte, so a leading zero is kept: the bytes 0x0a 0xff give "0aff".
std::string serial_hex(const mbedtls_x509_crt &crt) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < crt.serial.len; i++) {
        snprintf(two, sizeof two, "%02x", crt.serial.p[i]);
        out += two;
    }
    return out;
}

// The certificate key as a signer of the request; its JWK into jwk.
int certificate_signer(const char *key_pem, const mbedtls_x509_crt &crt, Pk &key, char (&jwk)[1536]) {
    // The length counts the closing NUL, which mbedtls requires to recognise PEM. No password is
    // passed, so an encrypted key fails here.
    if (mbedtls_pk_parse_key(key.get(), reinterpret_cast<const unsigned char *>(key_pem), strlen(key_pem) + 1,
                             nullptr, 0, rng, nullptr) != 0)
        return fail("revoke: cert_key_pem holds no unencrypted PEM private key");
    char thumbprint[64];
    // The thumbprint is required by the call but not used afterwards; only the JWK goes on to the
    // signer.
    if (account_jwk(key.get(), jwk, sizeof jwk, thumbprint) != 0) return fail("revoke: the certificate key is not a P-256 EC or RSA key");
    // Compares the certificate's public key with the private key, so a mismatched pair is reported
    // here and no request is sent for it.
    if (mbedtls_pk_check_pair(&crt.pk, key.get(), rng, nullptr) != 0)
        return fail("revoke: cert_key_pem is not the key of the certificate");
    return 0;
}

// Everything that can be checked locally comes first: the arguments, the directory's URL and the
// PEM. Only then is the request signed, by one of two keys: cert_key_pem when given, otherwise the
// account's. Success is 0; each failure gives -1.
int revoke(const char *cert_pem, int reason, const char *cert_key_pem) {
    if (!g.inited) return fail("call acme_init first");
    if (!cert_pem) return fail("cert_pem is NULL");
    if (!known_reason(reason)) {
        acme_set_error("revoke: reason %d is not an RFC 5280 reason code (0 to 6, 8 to 10)", reason);
        return -1;
    }
    if (!g.url_revoke_cert[0]) return fail("revoke: the CA's directory offers no revokeCert URL");
    Crt crt;
    // The first certificate of a chain is the one revoked.
    const int parsed = mbedtls_x509_crt_parse(crt.get(), reinterpret_cast<const unsigned char *>(cert_pem),
                                              strlen(cert_pem) + 1);
    // A positive result counts certificates in the chain that could not be parsed. That is
    // tolerated as long as the first slot was filled, since nothing after it is used.
    if (parsed < 0 || crt.v.raw.len == 0) {
        char why[160];
        mbedtls_strerror(parsed, why, sizeof why);
        acme_set_error("revoke: cert_pem holds no PEM certificate (%s)", why);
        return -1;
    }
    const std::string serial = serial_hex(crt.v);
    TextBuf payload;
    // The certificate goes in as base64url of its DER bytes, and the reason is written even when
    // it is 0, as in {"certificate":"...","reason":0}.
    payload.append("{\"certificate\":\"").append_b64url(crt.v.raw.p, crt.v.raw.len).append("\",\"reason\":");
    payload.append(std::to_string(reason)).append("}");
    if (!payload.ok()) return fail("oom");

    ca_response r;
    if (cert_key_pem) {
        Pk key;
        char jwk[1536];
        if (certificate_signer(cert_key_pem, crt.v, key, jwk) != 0) return -1;
        // The signer refers to key and jwk, so both must live until the post has returned.
        const jws_signer signer{key.get(), jwk};
        if (jws_post_signed_by(signer, g.url_revoke_cert, payload.c_str(), r.get(), r.extra()) != 0) return -1;
    } else {
        // Only this branch needs an account: with the certificate's own key, revocation works
        // without looking one up.
        if (!g.account_kid[0] && find_account() != 0) return -1;
        if (jws_post(g.url_revoke_cert, payload.c_str(), r) != 0) return -1;
    }
    const char *signed_with = cert_key_pem ? "the certificate's key" : "the account key";
    if (r.status() == 200) {
        acme_log(2, "revoke: certificate %s revoked, reason %d, signed with %s", serial.c_str(), reason, signed_with);
        return 0;
    }
    const ca_problem problem = read_problem(r.text());
    // Still a failure for the caller, but with a message of its own, so that a repeated revocation
    // can be told from a refused one.
    if (problem_is(problem, "alreadyRevoked")) {
        acme_set_error("revoke: certificate %s is already revoked (the CA's answer: %s)", serial.c_str(),
                       runlog::visible(describe_problem(problem)).c_str());
        acme_log(1, "%s", g_err);
        return -1;
    }
    // The status is known not to be 200 here, so the result is ignored and -1 returned regardless.
    expect_reply(r, "revokeCert", g.url_revoke_cert, {200}, false);
    return -1;
}

}  // namespace

extern "C" int acme_revoke_certificate(const char *cert_pem, int reason, const char *cert_key_pem) {
    // Cleared first, so that an earlier call's message is not taken for this one's.
    g_err[0] = '\0';
    return guard_entry(-1, [&] { return revoke(cert_pem, reason, cert_key_pem); });
}
