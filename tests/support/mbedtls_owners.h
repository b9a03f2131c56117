// SPDX-License-Identifier: Apache-2.0
// Owners for the Mbed TLS contexts the tests create, released on every path.
#pragma once
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include "core/crypto.h"  // MbedOwner

namespace testsupport {

using PkOwner = MbedOwner<mbedtls_pk_context, mbedtls_pk_init, mbedtls_pk_free>;
using CrtOwner = MbedOwner<mbedtls_x509_crt, mbedtls_x509_crt_init, mbedtls_x509_crt_free>;
using CrtWriterOwner = MbedOwner<mbedtls_x509write_cert, mbedtls_x509write_crt_init, mbedtls_x509write_crt_free>;

struct RngOwner {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    RngOwner() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
    }
    RngOwner(const RngOwner &) = delete;
    RngOwner &operator=(const RngOwner &) = delete;
    ~RngOwner() {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

}  // namespace testsupport
