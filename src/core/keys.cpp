// SPDX-License-Identifier: Apache-2.0
#include "core/keys.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/platform_util.h>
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

int gen_ec_key(mbedtls_pk_context *key) {
    if (seed_global_drbg() != 0) return -1;
    // Release whatever the context held, so a key slot can be refilled.
    mbedtls_pk_free(key);
    mbedtls_pk_init(key);
    if (mbedtls_pk_setup(key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0) {
        acme_set_error("pk_setup failed");
        return -1;
    }
    if (mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(*key), mbedtls_ctr_drbg_random, &g_drbg) != 0) {
        mbedtls_pk_free(key);
        mbedtls_pk_init(key);
        acme_set_error("EC keygen failed");
        return -1;
    }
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

int load_or_create_account_key(const char *path) {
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
        if (mbedtls_pk_get_type(&g_acct_key) == MBEDTLS_PK_ECKEY) {
            acme_log(3, "init: account key loaded from %s", path);
            narrow_to_owner(path);
            return 0;
        }
        acme_log(1, "init: %s is not an EC key \xE2\x80\x94 replacing it with a new P-256 key", path);
    }
    if (gen_ec_key(&g_acct_key) != 0) return -1;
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
