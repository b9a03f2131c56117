// Mbed TLS state shared by the key, signing and finalization units; the rest
// of the engine never sees Mbed TLS types.
#pragma once
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>

extern mbedtls_ctr_drbg_context g_drbg;
extern mbedtls_entropy_context g_entropy;
extern mbedtls_pk_context g_acct_key;
extern mbedtls_pk_context g_cert_key;

// Seeds g_drbg once per process; 0, or -1 with "drbg seed failed".
int seed_global_drbg();

// Fresh P-256 key into key (pk_init, setup, generate on g_drbg); 0, or -1
// with "drbg seed failed", "pk_setup failed" or "EC keygen failed".
int gen_ec_key(mbedtls_pk_context *key);
