// SPDX-License-Identifier: Apache-2.0
#include "core/keys.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/core.h"
#include "core/crypto.h"
#include "base/platform/files.h"
#include "base/safe_file.h"

namespace {

// Owners for the big numbers, groups and points a signature needs.
using Mpi = MbedOwner<mbedtls_mpi, mbedtls_mpi_init, mbedtls_mpi_free>;
using Group = MbedOwner<mbedtls_ecp_group, mbedtls_ecp_group_init, mbedtls_ecp_group_free>;
using Point = MbedOwner<mbedtls_ecp_point, mbedtls_ecp_point_init, mbedtls_ecp_point_free>;

// The personalization text of the library's one generator (11 bytes).
constexpr unsigned char kDrbgPersonalization[] = "lumivane-gk";
static_assert(sizeof kDrbgPersonalization - 1 == 11);

bool is_p256(const mbedtls_pk_context *key) {
    return mbedtls_pk_get_type(key) == MBEDTLS_PK_ECKEY &&
           mbedtls_ecp_keypair_get_group_id(mbedtls_pk_ec(*key)) == MBEDTLS_ECP_DP_SECP256R1;
}

struct KeyTypeInfo {
    KeyType type;
    const char *name;
    mbedtls_ecp_group_id curve;  // MBEDTLS_ECP_DP_NONE for RSA
    unsigned rsa_bits;
};
constexpr KeyTypeInfo kKeyTypes[] = {
    {KeyType::ec256, "ec256", MBEDTLS_ECP_DP_SECP256R1, 0},
    {KeyType::ec384, "ec384", MBEDTLS_ECP_DP_SECP384R1, 0},
    {KeyType::rsa2048, "rsa2048", MBEDTLS_ECP_DP_NONE, 2048},
    {KeyType::rsa3072, "rsa3072", MBEDTLS_ECP_DP_NONE, 3072},
    {KeyType::rsa4096, "rsa4096", MBEDTLS_ECP_DP_NONE, 4096},
};

const KeyTypeInfo &info_of(KeyType type) {
    for (const KeyTypeInfo &t : kKeyTypes)
        if (t.type == type) return t;
    return kKeyTypes[0];
}

// RSA account keys: below 2048 bits no CA takes them; above 8192 the JWK
// would not fit its field.
constexpr size_t kMinAccountRsaBits = 2048, kMaxAccountRsaBits = 8192;

// The public exponent of RSA keys this library makes.
constexpr int kRsaExponent = 65537;

// Records and logs why the account key serves this run only: an account
// nobody can use again, which a host may refuse to order with.
void this_run_only(const char *fmt, ...) ACME_PRINTF(1, 2);
void this_run_only(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g.account_key_problem, sizeof g.account_key_problem, fmt, ap);
    va_end(ap);
    acme_log(1, "init: %s \xE2\x80\x94 the new account key is used for this run only: no later run can use the "
                "account it makes", g.account_key_problem);
}

// Writes g_acct_key as PEM to path with owner-only access. A key that
// cannot be stored is still good for this process, so only a WARN line tells
// the administrator. -1 only when the key cannot be encoded.
int store_account_key(const char *path) {
    SecretBuffer<4096> pem;
    if (mbedtls_pk_write_key_pem(&g_acct_key, pem.data, sizeof pem.data) != 0) {
        acme_set_error("account key PEM write failed");
        return -1;
    }
    std::string why;
    if (files::store(path, pem.data, strlen(reinterpret_cast<const char *>(pem.data)), 0600, &why) != 0)
        this_run_only("cannot save the new account key to %s (%s)", path, why.c_str());
    else
        acme_log(2, "init: new account key saved to %s", path);
    return 0;
}

}  // namespace

int seed_global_drbg() {
    if (g_drbg_inited) return 0;
    mbedtls_entropy_init(&g_entropy);
    mbedtls_ctr_drbg_init(&g_drbg);
    if (mbedtls_ctr_drbg_seed(&g_drbg, mbedtls_entropy_func, &g_entropy, kDrbgPersonalization,
                              sizeof kDrbgPersonalization - 1) != 0) {
        // Leave both contexts released, so that a later call starts clean.
        mbedtls_ctr_drbg_free(&g_drbg);
        mbedtls_entropy_free(&g_entropy);
        acme_set_error("drbg seed failed");
        return -1;
    }
    g_drbg_inited = 1;
    return 0;
}

int gen_ec_key(mbedtls_pk_context *key) { return gen_key(key, KeyType::ec256); }

int gen_key(mbedtls_pk_context *key, KeyType type) {
    if (seed_global_drbg() != 0) return -1;
    const KeyTypeInfo &t = info_of(type);
    // Release whatever the context held, so a key slot can be refilled.
    mbedtls_pk_free(key);
    mbedtls_pk_init(key);
    if (mbedtls_pk_setup(key, mbedtls_pk_info_from_type(t.rsa_bits ? MBEDTLS_PK_RSA : MBEDTLS_PK_ECKEY)) != 0) {
        acme_set_error("pk_setup failed");
        return -1;
    }
    const bool made = t.rsa_bits ? mbedtls_rsa_gen_key(mbedtls_pk_rsa(*key), mbedtls_ctr_drbg_random, &g_drbg,
                                                       t.rsa_bits, kRsaExponent) == 0
                                 : mbedtls_ecp_gen_key(t.curve, mbedtls_pk_ec(*key), mbedtls_ctr_drbg_random,
                                                       &g_drbg) == 0;
    if (!made) {
        mbedtls_pk_free(key);
        mbedtls_pk_init(key);
        acme_set_error(t.rsa_bits ? "RSA keygen failed" : "EC keygen failed");
        return -1;
    }
    return 0;
}

const char *key_type_name(KeyType type) { return info_of(type).name; }

std::string key_config_members() {
    std::string out;
    if (g.cert_key_type_given)
        out += std::string(",\"key_type\":\"") + key_type_name(static_cast<KeyType>(g.cert_key_type)) + "\"";
    if (g.account_key_type_given)
        out += std::string(",\"account_key_type\":\"") + key_type_name(static_cast<KeyType>(g.account_key_type)) + "\"";
    if (g.reuse_key) out += ",\"reuse_key\":true";
    return out;
}

bool key_type_named(std::string_view name, KeyType *type) {
    for (const KeyTypeInfo &t : kKeyTypes)
        if (name == t.name) {
            *type = t.type;
            return true;
        }
    return false;
}

bool key_type_of(const mbedtls_pk_context *key, KeyType *type) {
    const mbedtls_pk_type_t kind = mbedtls_pk_get_type(key);
    for (const KeyTypeInfo &t : kKeyTypes) {
        const bool same =
            t.rsa_bits ? kind == MBEDTLS_PK_RSA && mbedtls_pk_get_bitlen(key) == t.rsa_bits
                       : kind == MBEDTLS_PK_ECKEY && mbedtls_ecp_keypair_get_group_id(mbedtls_pk_ec(*key)) == t.curve;
        if (same) {
            *type = t.type;
            return true;
        }
    }
    return false;
}

std::string describe_key(const mbedtls_pk_context *key) {
    KeyType type;
    if (key_type_of(key, &type)) return key_type_name(type);
    switch (mbedtls_pk_get_type(key)) {
    case MBEDTLS_PK_RSA: return "rsa" + std::to_string(mbedtls_pk_get_bitlen(key));
    case MBEDTLS_PK_ECKEY: {
        const mbedtls_ecp_curve_info *curve =
            mbedtls_ecp_curve_info_from_grp_id(mbedtls_ecp_keypair_get_group_id(mbedtls_pk_ec(*key)));
        return std::string("EC ") + (curve ? curve->name : "on an unknown curve");
    }
    default: return std::string("a key of type ") + mbedtls_pk_get_name(key);
    }
}

int install_certificate_key(std::string_view key_pem) {
    if (seed_global_drbg() != 0) return -1;
    if (key_pem.empty() || key_pem.size() >= sizeof g_key_pem) {
        acme_set_error("certificate key: empty or longer than %zu bytes", sizeof g_key_pem - 1);
        return -1;
    }
    // Mbed TLS wants PEM with its terminator counted.
    SecretBuffer<sizeof g_key_pem> text;
    memcpy(text.data, key_pem.data(), key_pem.size());
    MbedOwner<mbedtls_pk_context, mbedtls_pk_init, mbedtls_pk_free> key;
    if (mbedtls_pk_parse_key(key.get(), text.data, key_pem.size() + 1, nullptr, 0, mbedtls_ctr_drbg_random,
                             &g_drbg) != 0) {
        acme_set_error("certificate key: not a readable PEM private key");
        return -1;
    }
    KeyType type;
    if (!key_type_of(key.get(), &type)) {
        acme_set_error("certificate key: %s is not a type a certificate key is made as (ec256, ec384, rsa2048, "
                       "rsa3072, rsa4096)",
                       describe_key(key.get()).c_str());
        return -1;
    }
    SecretBuffer<4096> pem;
    if (mbedtls_pk_write_key_pem(key.get(), pem.data, sizeof pem.data) != 0) {
        acme_set_error("cert key PEM write failed");
        return -1;
    }
    if (g_keys_inited) mbedtls_pk_free(&g_cert_key);
    g_cert_key = key.v;  // the context's ownership moves
    mbedtls_pk_init(key.get());
    g_keys_inited = 1;
    set_field(g_key_pem, reinterpret_cast<const char *>(pem.data));
    return 0;
}

namespace {
// The account key is a secret: a file others can read is narrowed to 0600.
void narrow_to_owner(const char *path) {
    std::string why;
    switch (platform::narrow_to_owner(path, &why)) {
    case platform::Narrowing::not_needed: break;
    case platform::Narrowing::narrowed:
        acme_log(1, "init: %s was readable by others \xE2\x80\x94 permissions narrowed to %s", path,
                 platform::kOwnerOnly);
        break;
    case platform::Narrowing::failed:
        acme_log(1, "init: %s is readable by others and cannot be narrowed to %s (%s)", path, platform::kOwnerOnly,
                 why.c_str());
        break;
    }
}
}  // namespace

namespace {

// An account key this library can sign with: EC (the JWK then needs P-256)
// or RSA of kMinAccountRsaBits to kMaxAccountRsaBits. Empty, or what is wrong.
std::string unusable_account_key(const mbedtls_pk_context *key) {
    const mbedtls_pk_type_t kind = mbedtls_pk_get_type(key);
    if (kind == MBEDTLS_PK_ECKEY) return "";
    const size_t bits = mbedtls_pk_get_bitlen(key);
    if (kind == MBEDTLS_PK_RSA && bits >= kMinAccountRsaBits && bits <= kMaxAccountRsaBits) return "";
    return describe_key(key);
}

// The account key in use is not of the type asked for: it is kept, because
// a new key would be a new account, and the administrator is told.
void warn_other_type(const char *path, KeyType wanted) {
    KeyType held;
    if (key_type_of(&g_acct_key, &held) && held == wanted) return;
    acme_log(1,
             "init: %s holds an %s account key, not the %s asked for \xE2\x80\x94 the key is kept: a new key would "
             "be a new account (move the file away to have one made)",
             path, describe_key(&g_acct_key).c_str(), key_type_name(wanted));
}

}  // namespace

int load_or_create_account_key(const char *path, KeyType wanted, bool wanted_given) {
    mbedtls_pk_free(&g_acct_key);
    mbedtls_pk_init(&g_acct_key);
    // Read as a capped regular file: a FIFO in its place must not hang init.
    std::string text, unreadable;
    int parsed = MBEDTLS_ERR_PK_FILE_IO_ERROR;
    const bool read = files::read_stored(path, 64 * 1024, &text, &unreadable) == 0;
    const int read_errno = errno;
    if (read)
        parsed = mbedtls_pk_parse_key(&g_acct_key, reinterpret_cast<const unsigned char *>(text.c_str()),
                                      text.size() + 1, nullptr, 0, mbedtls_ctr_drbg_random, &g_drbg);
    mbedtls_platform_zeroize(text.data(), text.size());
    if (parsed == 0) {
        // A key is somebody's account: one that cannot sign is reported, never replaced.
        if (const std::string problem = unusable_account_key(&g_acct_key); !problem.empty()) {
            acme_set_error("account key %s is an %s key: an account key is EC P-256 or RSA of %zu to %zu bits "
                           "\xE2\x80\x94 the file is left alone; move it away to have a new account key made",
                           path, problem.c_str(), kMinAccountRsaBits, kMaxAccountRsaBits);
            acme_log(0, "%s", g_err);
            mbedtls_pk_free(&g_acct_key);
            mbedtls_pk_init(&g_acct_key);
            return -1;
        }
        acme_log(3, "init: account key loaded from %s (%s)", path, describe_key(&g_acct_key).c_str());
        narrow_to_owner(path);
        if (wanted_given) warn_other_type(path, wanted);
        return 0;
    }
    if (gen_key(&g_acct_key, wanted) != 0) return -1;
    // An encrypted key is still somebody's key: never write over it.
    if (parsed == MBEDTLS_ERR_PK_PASSWORD_REQUIRED || parsed == MBEDTLS_ERR_PK_PASSWORD_MISMATCH) {
        this_run_only("%s is protected by a password and is left alone", path);
        return 0;
    }
    // A key file that exists but cannot be read may still be the account's
    // only key: never write over it.
    if (!read && read_errno != ENOENT) {
        this_run_only("cannot read %s (%s); the file is left alone", path, unreadable.c_str());
        return 0;
    }
    return store_account_key(path);
}

int ec_jwk(const mbedtls_pk_context *key, char (&jwk)[512], char (&thumbprint)[64]) {
    // Only P-256 points can be written as this JWK ("crv":"P-256", 32-byte
    // coordinates); another curve would yield a JWK that names the wrong one.
    unsigned char point[65];
    size_t len = 0;
    if (!is_p256(key) ||
        mbedtls_ecp_write_public_key(mbedtls_pk_ec(*key), MBEDTLS_ECP_PF_UNCOMPRESSED, &len, point, sizeof point) != 0 ||
        len != sizeof point) {
        acme_set_error("EC point export failed");
        return -1;
    }
    char x[44], y[44];
    acme_b64url(point + 1, 32, x);
    acme_b64url(point + 33, 32, y);
    snprintf(jwk, sizeof jwk, "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"%s\",\"y\":\"%s\"}", x, y);
    unsigned char hash[32];
    mbedtls_sha256(reinterpret_cast<const unsigned char *>(jwk), strlen(jwk), hash, 0);
    acme_b64url(hash, sizeof hash, thumbprint);
    return 0;
}

int es256_sign(const mbedtls_pk_context *key, const unsigned char hash[32], unsigned char sig[64]) {
    if (mbedtls_pk_get_type(key) != MBEDTLS_PK_ECKEY) return MBEDTLS_ERR_PK_TYPE_MISMATCH;
    Group grp;
    Mpi d, r, s;
    Point q;
    int rc = mbedtls_ecp_export(mbedtls_pk_ec(*key), &grp.v, &d.v, &q.v);
    if (rc == 0) rc = mbedtls_ecdsa_sign(&grp.v, &r.v, &s.v, &d.v, hash, 32, mbedtls_ctr_drbg_random, &g_drbg);
    // Fixed-width halves: ES256 wants r and s as 32 bytes each, not DER.
    if (rc == 0) rc = mbedtls_mpi_write_binary(&r.v, sig, 32);
    if (rc == 0) rc = mbedtls_mpi_write_binary(&s.v, sig + 32, 32);
    return rc;
}

namespace {

// An RSA number as base64url of its big-endian bytes without leading zeros
// (RFC 7518 section 6.3.1). False when it does not fit out.
bool mpi_b64url(const mbedtls_mpi &n, char *out, size_t out_size) {
    unsigned char bytes[kMaxAccountRsaBits / 8];
    const size_t len = mbedtls_mpi_size(&n);
    if (len == 0 || len > sizeof bytes || 4 * ((len + 2) / 3) + 1 > out_size) return false;
    if (mbedtls_mpi_write_binary(&n, bytes, len) != 0) return false;
    acme_b64url(bytes, len, out);
    return true;
}

int rsa_jwk(const mbedtls_pk_context *key, char *jwk, size_t jwk_size) {
    Mpi n, e;
    char n_text[kMaxAccountRsaBits / 6 + 8], e_text[96];
    // The exponent is bounded too: 65537 is usual, and a few bytes at most.
    if (mbedtls_rsa_export(mbedtls_pk_rsa(*key), &n.v, nullptr, nullptr, nullptr, &e.v) != 0 ||
        mbedtls_mpi_size(&e.v) > 64 || !mpi_b64url(n.v, n_text, sizeof n_text) ||
        !mpi_b64url(e.v, e_text, sizeof e_text)) {
        acme_set_error("RSA public key export failed");
        return -1;
    }
    // RFC 7638: the required members e, kty, n in this order, no blanks.
    const int len = snprintf(jwk, jwk_size, "{\"e\":\"%s\",\"kty\":\"RSA\",\"n\":\"%s\"}", e_text, n_text);
    if (len < 0 || (size_t)len >= jwk_size) {
        acme_set_error("RSA public key export failed");
        return -1;
    }
    return 0;
}

}  // namespace

int account_jwk(const mbedtls_pk_context *key, char *jwk, size_t jwk_size, char (&thumbprint)[64]) {
    if (mbedtls_pk_get_type(key) == MBEDTLS_PK_RSA) {
        if (rsa_jwk(key, jwk, jwk_size) != 0) return -1;
    } else {
        char ec[512];
        if (ec_jwk(key, ec, thumbprint) != 0) return -1;
        if (strlen(ec) >= jwk_size) {
            acme_set_error("EC point export failed");
            return -1;
        }
        memcpy(jwk, ec, strlen(ec) + 1);
    }
    unsigned char hash[32];
    mbedtls_sha256(reinterpret_cast<const unsigned char *>(jwk), strlen(jwk), hash, 0);
    acme_b64url(hash, sizeof hash, thumbprint);
    return 0;
}

const char *jws_alg(const mbedtls_pk_context *key) {
    return mbedtls_pk_get_type(key) == MBEDTLS_PK_RSA ? "RS256" : "ES256";
}

int jws_sign(const mbedtls_pk_context *key, const unsigned char hash[32], unsigned char (&sig)[kMaxJwsSignature],
             size_t *len) {
    if (mbedtls_pk_get_type(key) != MBEDTLS_PK_RSA) {
        *len = 64;
        return es256_sign(key, hash, sig);
    }
    // RS256 is RSASSA-PKCS1-v1_5 with SHA-256 (RFC 7518 section 3.3): the
    // padding a parsed or generated RSA context has unless told otherwise.
    if (mbedtls_pk_get_bitlen(key) > kMaxJwsSignature * 8) return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    return mbedtls_pk_sign(const_cast<mbedtls_pk_context *>(key), MBEDTLS_MD_SHA256, hash, 32, sig, sizeof sig, len,
                           mbedtls_ctr_drbg_random, &g_drbg);
}
