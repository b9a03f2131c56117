// jws_post: the one door for signed requests, with the nonce supply and the
// single retry after a rejected nonce.
#include <mbedtls/sha256.h>

#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "core/crypto.h"
#include "core/keys.h"
#include "base/text_buf.h"

namespace {

// Refills g.nonce from the newNonce URL; 0, or -1 with g_err set.
int fetch_nonce() {
    ca_response r;
    pace_ca_request(g.url_new_nonce);
    if (https_request_kept("HEAD", g.url_new_nonce, nullptr, nullptr, g.insecure, r.get(), nullptr) != 0) return -1;
    if (!r.get()->nonce[0]) {
        acme_set_error("no Replay-Nonce from newNonce");
        return -1;
    }
    set_field(g.nonce, r.get()->nonce);
    return 0;
}

// The flattened JWS of payload for url, signed with the account key. Uses up
// g.nonce, so that a nonce is never sent twice. 0, or -1 with g_err set.
int build_jws(const char *url, const char *payload, int use_jwk, TextBuf &body) {
    TextBuf header;
    header.append("{\"alg\":\"ES256\",");
    if (use_jwk)
        header.append("\"jwk\":").append(g.jwk_json);
    else
        header.append("\"kid\":\"").append(g.account_kid).append("\"");
    header.append(",\"nonce\":\"").append(g.nonce).append("\",\"url\":\"").append(url).append("\"}");
    g.nonce[0] = '\0';

    TextBuf input;
    input.append_b64url(header.c_str(), header.size());
    const size_t protected_len = input.size();
    input.append(".").append_b64url(payload, strlen(payload));
    if (!header.ok() || !input.ok()) {
        acme_set_error("oom");
        return -1;
    }

    unsigned char hash[32], sig[64];
    mbedtls_sha256(reinterpret_cast<const unsigned char *>(input.c_str()), input.size(), hash, 0);
    if (int rc = es256_sign(&g_acct_key, hash, sig); rc != 0) {
        acme_set_error("ECDSA sign failed (-0x%04x)", (unsigned)-rc);
        return -1;
    }
    char signature[88];
    acme_b64url(sig, sizeof sig, signature);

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

// The CA refused the nonce: its problem document says so by type.
bool is_bad_nonce(const acme_http_resp *resp) {
    return resp->status == 400 && resp->body &&
           problem_is(read_problem(std::string_view(resp->body, resp->body_len)), "badNonce");
}

}  // namespace

int jws_post(const char *url, const char *payload, int use_jwk, acme_http_resp *resp, https_reply_extra *extra) {
    if (!payload) payload = "";
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!g.nonce[0] && fetch_nonce() != 0) return -1;
        TextBuf body;
        if (build_jws(url, payload, use_jwk, body) != 0) return -1;
        acme_log(4, "jws: POST %s payload=%s", url, payload[0] ? payload : "(empty: POST-as-GET)");
        pace_ca_request(url);
        if (https_request_kept("POST", url, "application/jose+json", body.c_str(), g.insecure, resp, extra) != 0)
            return -1;
        if (resp->nonce[0]) set_field(g.nonce, resp->nonce);
        if (!is_bad_nonce(resp)) return 0;
        free(resp->body);
        resp->body = nullptr;
        resp->body_len = 0;
        if (attempt == 0) acme_log(3, "jws: badNonce from %s \xE2\x80\x94 retrying once", url);
    }
    acme_set_error("badNonce persisted after retry");
    return -1;
}
