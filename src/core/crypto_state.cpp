// SPDX-License-Identifier: Apache-2.0
#include "core/crypto.h"

// Process-wide Mbed TLS contexts: one random generator, its entropy, two keys.
mbedtls_ctr_drbg_context g_drbg;
mbedtls_entropy_context g_entropy;
mbedtls_pk_context g_acct_key;
mbedtls_pk_context g_cert_key;
