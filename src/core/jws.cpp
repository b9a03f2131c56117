// SPDX-License-Identifier: Apache-2.0
// jws_post: the one door for signed requests, with the nonce supply and the
// single retry after a rejected nonce. Signed ES256 or RS256 as the account
// key is EC or RSA (RFC 8555 section 6.2).
#include <mbedtls/sha256.h>

#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "core/crypto.h"
#include "core/keys.h"
#include "base/json_writer.h"
#include "base/text_buf.h"
#include "log/log.h"

namespace {

// The reply's record holds 255 characters of a Replay-Nonce: a nonce that
// fills it may have been cut, and a cut nonce is someone else's.
constexpr size_t kMaxNonce = sizeof(acme_http_resp::nonce) - 2;

// A nonce goes into the signed header as it came: only base64url text
// (RFC 8555 section 6.5.1) cannot change what the header says.
bool usable_nonce(std::string_view nonce) { return nonce.size() <= kMaxNonce && base64url_only(nonce); }

// Refills g.nonce from the newNonce URL; 0, or -1 with g_err set.
int fetch_nonce() {
    ca_response r;
    pace_ca_request(g.url_new_nonce);
    if (https_request_kept("HEAD", g.url_new_nonce, nullptr, nullptr, g.insecure, r.get(), nullptr) != 0) return -1;
    const char *nonce = r.get()->nonce;
    if (!nonce[0]) {
        acme_set_error("no Replay-Nonce from newNonce");
        return -1;
    }
    if (!usable_nonce(nonce)) {
        acme_set_error("refusing the Replay-Nonce from newNonce: it is not base64url text of at most %zu characters "
                       "(%.100s)",
                       kMaxNonce, runlog::visible(nonce).c_str());
        acme_log(0, "%s", g_err);
        return -1;
    }
    set_field(g.nonce, nonce);
    return 0;
}

// Keeps the nonce of a reply for the next request. One that is not base64url
// is ignored, as RFC 8555 section 6.5.1 asks: the next request fetches its own.
void keep_nonce(const char *nonce, const char *url) {
    if (!nonce[0]) return;
    if (usable_nonce(nonce))
        set_field(g.nonce, nonce);
    else
        acme_log(1, "jws: ignoring a Replay-Nonce from %s that is not base64url text of at most %zu characters", url,
                 kMaxNonce);
}

}  // namespace

int jws_flatten(const mbedtls_pk_context *key, std::string_view header, std::string_view payload, TextBuf &body) {
    TextBuf input;
    input.append_b64url(header.data(), header.size());
    const size_t protected_len = input.size();
    input.append(".").append_b64url(payload.data(), payload.size());
    if (!input.ok()) {
        acme_set_error("oom");
        return -1;
    }

    unsigned char hash[32], sig[kMaxJwsSignature];
    size_t sig_len = 0;
    mbedtls_sha256(reinterpret_cast<const unsigned char *>(input.c_str()), input.size(), hash, 0);
    if (int rc = jws_sign(key, hash, sig, &sig_len); rc != 0) {
        acme_set_error("%s sign failed (-0x%04x)", mbedtls_pk_get_type(key) == MBEDTLS_PK_RSA ? "RSA" : "ECDSA",
                       (unsigned)-rc);
        return -1;
    }
    char signature[kMaxJwsSignature / 3 * 4 + 8];
    acme_b64url(sig, sig_len, signature);

    std::string_view parts = input.view();
    body.append("{\"protected\":\"")
        .append(parts.substr(0, protected_len))
        .append("\",\"payload\":\"")
        .append(parts.substr(protected_len + 1))
        .append("\",\"signature\":\"")
        .append(signature)
        .append("\"}");
    if (!body.ok()) {
        acme_set_error("oom");
        return -1;
    }
    return 0;
}

namespace {

// The flattened JWS of payload for url, signed with the signer's key (its JWK
// in the header) or with the account key (its key id). Uses up g.nonce, so
// that a nonce is never sent twice. 0, or -1 with g_err set.
int build_jws(const char *url, const char *payload, int use_jwk, const jws_signer *signer, TextBuf &body) {
    // Room for the largest fields: the JWK (an RSA key's holds its modulus)
    // or key id, a nonce and a URL, with the member names.
    char header[3072];
    JsonWriter w(header, sizeof header);
    w.put("{\"alg\":\"");
    w.put(jws_alg(signer ? signer->key : &g_acct_key));
    w.put("\",");
    if (signer || use_jwk) {
        w.put("\"jwk\":");
        w.put(signer ? signer->jwk : g.jwk_json);  // our own JSON object
    } else {
        w.put("\"kid\":\"");
        w.escaped(g.account_kid);
        w.put('"');
    }
    w.put(",\"nonce\":\"");
    w.escaped(g.nonce);
    w.put("\",\"url\":\"");
    w.escaped(url);
    w.put("\"}");
    g.nonce[0] = '\0';
    const size_t header_len = strlen(header);
    if (header_len + 1 >= sizeof header) {
        acme_set_error("signed request to %.200s: the protected header does not fit %zu bytes", url, sizeof header);
        return -1;
    }
    return jws_flatten(signer ? signer->key : &g_acct_key, {header, header_len}, payload, body);
}

// The CA refused the nonce: its problem document says so by type.
bool is_bad_nonce(const acme_http_resp *resp) {
    return resp->status == 400 && resp->body &&
           problem_is(read_problem(std::string_view(resp->body, resp->body_len)), "badNonce");
}

}  // namespace

namespace {

int post_signed(const char *url, const char *payload, int use_jwk, const jws_signer *signer, acme_http_resp *resp,
                https_reply_extra *extra) {
    if (!payload) payload = "";
    // Every URL is checked where it is read; the signed header takes no other.
    if (!usable_ca_url(url, "request") || (!use_jwk && !signer && !usable_ca_url(g.account_kid, "account")))
        return -1;
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!g.nonce[0] && fetch_nonce() != 0) return -1;
        TextBuf body;
        if (build_jws(url, payload, use_jwk, signer, body) != 0) return -1;
        acme_log(4, "jws: POST %s payload=%s", url, payload[0] ? payload : "(empty: POST-as-GET)");
        pace_ca_request(url);
        if (https_request_kept("POST", url, "application/jose+json", body.c_str(), g.insecure, resp, extra) != 0)
            return -1;
        keep_nonce(resp->nonce, url);
        if (!is_bad_nonce(resp)) return 0;
        free(resp->body);
        resp->body = nullptr;
        resp->body_len = 0;
        if (attempt == 0) acme_log(3, "jws: badNonce from %s \xE2\x80\x94 retrying once", url);
    }
    acme_set_error("badNonce persisted after retry");
    return -1;
}

}  // namespace

int jws_post(const char *url, const char *payload, int use_jwk, acme_http_resp *resp, https_reply_extra *extra) {
    return post_signed(url, payload, use_jwk, nullptr, resp, extra);
}

int jws_post_signed_by(const jws_signer &signer, const char *url, const char *payload, acme_http_resp *resp,
                       https_reply_extra *extra) {
    return post_signed(url, payload, 1, &signer, resp, extra);
}
