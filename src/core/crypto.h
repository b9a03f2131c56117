// SPDX-License-Identifier: Apache-2.0
// Mbed TLS state shared by the key, signing and finalization units; the rest
// of the engine never sees Mbed TLS types.
#pragma once
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>

#include <cstddef>
#include <string_view>

#include "http/http.h"

class TextBuf;

extern mbedtls_ctr_drbg_context g_drbg;
extern mbedtls_entropy_context g_entropy;
extern mbedtls_pk_context g_acct_key;
extern mbedtls_pk_context g_cert_key;

// Seeds g_drbg once per process; 0, or -1 with "drbg seed failed".
int seed_global_drbg();

// Fresh P-256 key into key (pk_init, setup, generate on g_drbg); 0, or -1
// with "drbg seed failed", "pk_setup failed" or "EC keygen failed".
int gen_ec_key(mbedtls_pk_context *key);

// A key that signs a request in place of the account key, its JWK in the
// protected header: a certificate's own key (revocation), or an account key
// that is not the one in use (a key change being settled).
struct jws_signer {
    const mbedtls_pk_context *key;
    const char *jwk;  // account_jwk of key
};
// jws_post signed by signer (JWK header). Same results as jws_post.
int jws_post_signed_by(const jws_signer &signer, const char *url, const char *payload, acme_http_resp *resp,
                       https_reply_extra *extra = nullptr);
// Appends the flattened JWS of payload under the protected header text,
// signed ES256 with key. 0, or -1 with g_err set.
int jws_flatten(const mbedtls_pk_context *key, std::string_view header, std::string_view payload, TextBuf &body);

// Owns one Mbed TLS context: initialised on construction, freed on every path.
template <typename T, void (*Init)(T *), void (*Free)(T *)>
struct MbedOwner {
    T v;
    MbedOwner() { Init(&v); }
    MbedOwner(const MbedOwner &) = delete;
    MbedOwner &operator=(const MbedOwner &) = delete;
    ~MbedOwner() { Free(&v); }
    T *get() { return &v; }
};

// A stack buffer that held key material, wiped before it goes.
template <size_t N>
struct SecretBuffer {
    unsigned char data[N] = {};
    SecretBuffer() = default;
    SecretBuffer(const SecretBuffer &) = delete;
    SecretBuffer &operator=(const SecretBuffer &) = delete;
    ~SecretBuffer() { mbedtls_platform_zeroize(data, N); }
};
