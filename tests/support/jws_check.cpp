// SPDX-License-Identifier: Apache-2.0
#include "support/jws_check.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

namespace testsupport {

std::optional<std::string> b64url_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | (unsigned)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back((char)((acc >> bits) & 0xff));
        }
    }
    return out;
}

std::optional<DecodedJws> decode_jws(const std::string &body, std::string *why) {
    auto fail = [why](const std::string &reason) -> std::optional<DecodedJws> {
        if (why) *why = reason;
        return std::nullopt;
    };
    std::string reason;
    std::optional<JsonValue> outer = parse_strict_json(body, &reason);
    if (!outer) return fail("body is not JSON: " + reason);
    if (outer->kind != JsonValue::Object || outer->keys() != std::vector<std::string>{"protected", "payload", "signature"})
        return fail("body is not a flattened JWS with protected, payload, signature");
    DecodedJws jws;
    jws.protected_b64 = outer->get("protected")->text;
    jws.payload_b64 = outer->get("payload")->text;
    jws.signature_b64 = outer->get("signature")->text;
    auto header = b64url_decode(jws.protected_b64);
    auto payload = b64url_decode(jws.payload_b64);
    auto signature = b64url_decode(jws.signature_b64);
    if (!header || !payload || !signature) return fail("a part is not base64url");
    std::optional<JsonValue> h = parse_strict_json(*header, &reason);
    if (!h || h->kind != JsonValue::Object) return fail("protected header is not a JSON object: " + reason);
    jws.header = *h;
    jws.payload = *payload;
    jws.signature = *signature;
    return jws;
}

namespace {
struct Mpi {
    mbedtls_mpi v;
    Mpi() { mbedtls_mpi_init(&v); }
    ~Mpi() { mbedtls_mpi_free(&v); }
};
struct Group {
    mbedtls_ecp_group v;
    Group() { mbedtls_ecp_group_init(&v); }
    ~Group() { mbedtls_ecp_group_free(&v); }
};
struct Point {
    mbedtls_ecp_point v;
    Point() { mbedtls_ecp_point_init(&v); }
    ~Point() { mbedtls_ecp_point_free(&v); }
};
const unsigned char *bytes(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }
}  // namespace

bool es256_verifies(const DecodedJws &jws, const std::string &jwk_json, std::string *why) {
    auto fail = [why](const std::string &reason) {
        if (why) *why = reason;
        return false;
    };
    std::optional<JsonValue> jwk = parse_strict_json(jwk_json);
    if (!jwk || !jwk->get("x") || !jwk->get("y")) return fail("JWK without x and y");
    if (!jwk->get("crv") || jwk->get("crv")->text != "P-256") return fail("JWK is not P-256");
    auto x = b64url_decode(jwk->get("x")->text), y = b64url_decode(jwk->get("y")->text);
    if (!x || !y || x->size() != 32 || y->size() != 32) return fail("JWK coordinates are not 32 bytes each");
    if (jws.signature.size() != 64) return fail("signature is " + std::to_string(jws.signature.size()) + " bytes, not 64");

    Group grp;
    Point q;
    Mpi r, s;
    std::string point = "\x04" + *x + *y;
    if (mbedtls_ecp_group_load(&grp.v, MBEDTLS_ECP_DP_SECP256R1) != 0 ||
        mbedtls_ecp_point_read_binary(&grp.v, &q.v, bytes(point), point.size()) != 0 ||
        mbedtls_ecp_check_pubkey(&grp.v, &q.v) != 0)
        return fail("JWK point is not on P-256");
    mbedtls_mpi_read_binary(&r.v, bytes(jws.signature), 32);
    mbedtls_mpi_read_binary(&s.v, bytes(jws.signature) + 32, 32);
    std::string input = jws.protected_b64 + "." + jws.payload_b64;
    unsigned char hash[32];
    mbedtls_sha256(bytes(input), input.size(), hash, 0);
    if (mbedtls_ecdsa_verify(&grp.v, hash, sizeof hash, &q.v, &r.v, &s.v) != 0) return fail("signature does not verify");
    return true;
}

bool rs256_verifies(const DecodedJws &jws, const std::string &jwk_json, std::string *why) {
    auto fail = [why](const std::string &reason) {
        if (why) *why = reason;
        return false;
    };
    std::optional<JsonValue> jwk = parse_strict_json(jwk_json);
    if (!jwk || !jwk->get("kty") || jwk->get("kty")->text != "RSA" || !jwk->get("n") || !jwk->get("e"))
        return fail("JWK is not an RSA key with n and e");
    auto n = b64url_decode(jwk->get("n")->text), e = b64url_decode(jwk->get("e")->text);
    if (!n || !e || n->empty() || e->empty()) return fail("JWK n or e is not base64url");
    if ((*n)[0] == 0 || (*e)[0] == 0) return fail("JWK n or e has a leading zero byte");
    if (jws.signature.size() != n->size())
        return fail("signature is " + std::to_string(jws.signature.size()) + " bytes, not the modulus's " +
                    std::to_string(n->size()));
    mbedtls_rsa_context rsa;
    mbedtls_rsa_init(&rsa);
    std::string input = jws.protected_b64 + "." + jws.payload_b64;
    unsigned char hash[32];
    mbedtls_sha256(bytes(input), input.size(), hash, 0);
    const bool ok = mbedtls_rsa_import_raw(&rsa, bytes(*n), n->size(), nullptr, 0, nullptr, 0, nullptr, 0, bytes(*e),
                                           e->size()) == 0 &&
                    mbedtls_rsa_complete(&rsa) == 0 &&
                    mbedtls_rsa_pkcs1_verify(&rsa, MBEDTLS_MD_SHA256, sizeof hash, hash, bytes(jws.signature)) == 0;
    mbedtls_rsa_free(&rsa);
    return ok ? true : fail("signature does not verify");
}

}  // namespace testsupport
