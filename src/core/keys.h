// SPDX-License-Identifier: Apache-2.0
// Account key handling shared by initialisation and signed requests: loading
// or creating the key file, the JWK and its thumbprint, ES256 signatures.
#pragma once
#include <mbedtls/pk.h>

// Loads the EC key stored at path into g_acct_key, or (missing, unreadable,
// not EC) generates a fresh P-256 key and stores it there with mode 0600.
// A key that cannot be stored is used for this process only (WARN logged).
// 0, or -1 with g_err set.
int load_or_create_account_key(const char *path);

// The canonical JWK text of a P-256 key and the base64url SHA-256 of that
// text. 0, or -1 with "EC point export failed" (not a P-256 EC key).
int ec_jwk(const mbedtls_pk_context *key, char (&jwk)[512], char (&thumbprint)[64]);

// ES256 signature r||s (32 bytes each) of a SHA-256 hash with the key's
// private value, random from g_drbg. 0, or the Mbed TLS error code.
int es256_sign(const mbedtls_pk_context *key, const unsigned char hash[32], unsigned char sig[64]);
