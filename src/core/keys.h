// SPDX-License-Identifier: Apache-2.0
// Keys of the account and of the certificate: their types, generating them,
// loading or creating the account key file, the JWK and its thumbprint, and
// the ES256 or RS256 signatures of signed requests.
#pragma once
#include <mbedtls/pk.h>

#include <cstddef>
#include <string>
#include <string_view>

// The key types a certificate key is made as. The account key is ec256
// unless an RSA type is asked for. Zero is the default, as a zeroed record has it.
enum class KeyType : int { ec256 = 0, ec384, rsa2048, rsa3072, rsa4096 };

// "ec256", "ec384", "rsa2048", "rsa3072", "rsa4096".
const char *key_type_name(KeyType type);
// The type of that name; false for any other text.
bool key_type_named(std::string_view name, KeyType *type);
// The type of a parsed key when it is one of the five; false otherwise.
bool key_type_of(const mbedtls_pk_context *key, KeyType *type);
// What a parsed key is, for messages: a type name ("rsa2048"), "rsa1024",
// "EC secp521r1" for another curve.
std::string describe_key(const mbedtls_pk_context *key);

// The key choices of the configuration as members to append to a
// configuration object (",\"key_type\":\"rsa2048\"", ...): the ones given only.
std::string key_config_members();

// A fresh key of the type into key (whatever it held is released first), on
// g_drbg. 0, or -1 with "drbg seed failed", "pk_setup failed", "EC keygen
// failed" or "RSA keygen failed".
int gen_key(mbedtls_pk_context *key, KeyType type);

// The PEM key into g_cert_key and its canonical PEM into g_key_pem, when it
// is of one of the five types. 0, or -1 with g_err saying what the key is.
int install_certificate_key(std::string_view key_pem);

// The digest a CSR signed with the key uses: SHA-384 for P-384, else SHA-256.
mbedtls_md_type_t csr_digest(const mbedtls_pk_context *key);

// Loads the key stored at path into g_acct_key. An EC key or an RSA key of
// 2048 to 8192 bits is used whatever type is asked for (WARN when `wanted`
// was asked for and differs: a new key would be a new account); an RSA key
// outside that range fails init and is left alone. A missing or unreadable
// file gets a fresh key of type `wanted`, stored there with mode 0600; a key
// that cannot be stored is used for this process only (WARN logged).
// 0, or -1 with g_err set.
int load_or_create_account_key(const char *path, KeyType wanted = KeyType::ec256, bool wanted_given = false);

// The canonical JWK text of a P-256 key and the base64url SHA-256 of that
// text. 0, or -1 with "EC point export failed" (not a P-256 EC key).
int ec_jwk(const mbedtls_pk_context *key, char (&jwk)[512], char (&thumbprint)[64]);

// The canonical JWK text (RFC 7638: members in order, no blanks) of the
// account key, EC P-256 or RSA, and its thumbprint. 0, or -1 with g_err set.
int account_jwk(const mbedtls_pk_context *key, char *jwk, size_t jwk_size, char (&thumbprint)[64]);

// The JWS "alg" of the account key: "RS256" for RSA, else "ES256".
const char *jws_alg(const mbedtls_pk_context *key);

// ES256 signature r||s (32 bytes each) of a SHA-256 hash with the key's
// private value, random from g_drbg. 0, or the Mbed TLS error code.
int es256_sign(const mbedtls_pk_context *key, const unsigned char hash[32], unsigned char sig[64]);

// The largest signature jws_sign writes: RS256 with an RSA key of 8192 bits.
constexpr size_t kMaxJwsSignature = 1024;

// The JWS signature of a SHA-256 hash with the account key: ES256 (64 bytes)
// for EC, RS256 (RSASSA-PKCS1-v1_5, the modulus's length) for RSA. 0 with
// *len set, or the Mbed TLS error code.
int jws_sign(const mbedtls_pk_context *key, const unsigned char hash[32], unsigned char (&sig)[kMaxJwsSignature],
             size_t *len);
