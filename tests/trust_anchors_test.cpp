// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "http/http.h"

namespace {

// Parses the built-in PEM bundle with Mbed TLS, hashes each certificate's DER bytes with SHA-256
// and compares the uppercase hex fingerprints with a fixed list. The list is compared in chain
// order, so a root that is added, dropped, swapped or moved fails the test.
std::string sha256_hex(const unsigned char *data, size_t len) {
    unsigned char digest[32];
    mbedtls_sha256(data, len, digest, 0);
    std::string hex;
    char two[3];
    for (unsigned char b : digest) {
        std::snprintf(two, sizeof two, "%02X", b);
        hex += two;
    }
    return hex;
}

TEST(TrustAnchors, AreExactlyTheTwoPublishedRootsInOrder) {
    // The length counts the terminating NUL, which Mbed TLS needs to recognise PEM input.
    EXPECT_EQ(std::strlen(ACME_CA_PEM) + 1, ACME_CA_PEM_LEN);

    mbedtls_x509_crt chain;
    mbedtls_x509_crt_init(&chain);
    ASSERT_EQ(mbedtls_x509_crt_parse(&chain, reinterpret_cast<const unsigned char *>(ACME_CA_PEM), ACME_CA_PEM_LEN),
              0);
    std::vector<std::string> fingerprints;
    // An initialised chain that holds nothing has raw.len 0, so it yields no fingerprint.
    for (const mbedtls_x509_crt *c = &chain; c && c->raw.len > 0; c = c->next)
        fingerprints.push_back(sha256_hex(c->raw.p, c->raw.len));
    mbedtls_x509_crt_free(&chain);

    EXPECT_EQ(fingerprints, (std::vector<std::string>{
                                "96BCEC06264976F37460779ACF28C5A7CFE8A3C0AAE11A8FFCEE05C0BDDF08C6",
                                "69729B8E15A86EFC177A57AFB7171DFC64ADD28C2FCA8CF1507E34453CCB1470",
                            }));
}

}  // namespace
