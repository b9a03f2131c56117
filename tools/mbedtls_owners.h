// SPDX-License-Identifier: Apache-2.0
// Owners of the Mbed TLS contexts the command reads certificates and keys
// with: each is freed on every path out of the scope that made it.
#pragma once
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

namespace cli {

struct CrtOwner {
    mbedtls_x509_crt v;
    CrtOwner() { mbedtls_x509_crt_init(&v); }
    ~CrtOwner() { mbedtls_x509_crt_free(&v); }
    CrtOwner(const CrtOwner &) = delete;
    CrtOwner &operator=(const CrtOwner &) = delete;
};

struct PkOwner {
    mbedtls_pk_context v;
    PkOwner() { mbedtls_pk_init(&v); }
    ~PkOwner() { mbedtls_pk_free(&v); }
    PkOwner(const PkOwner &) = delete;
    PkOwner &operator=(const PkOwner &) = delete;
};

struct RngOwner {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    RngOwner() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
    }
    ~RngOwner() {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    RngOwner(const RngOwner &) = delete;
    RngOwner &operator=(const RngOwner &) = delete;
};

}  // namespace cli
