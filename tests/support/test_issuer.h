// SPDX-License-Identifier: Apache-2.0
// A small test CA: issues leaf certificates for a public key and DNS names,
// as an ACME CA does for the CSR of a finalize request.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <mbedtls/pk.h>

namespace testsupport {

class TestIssuer {
public:
    // A fresh self-signed P-256 issuer; throws std::runtime_error when Mbed
    // TLS refuses a step.
    TestIssuer();
    ~TestIssuer();
    TestIssuer(const TestIssuer &) = delete;
    TestIssuer &operator=(const TestIssuer &) = delete;

    // The issuer's own certificate, PEM with LF line ends.
    const std::string &cert_pem() const;
    // A leaf (PEM, LF line ends) for the public half of `key`, naming
    // `names` as DNS names in that order; "" when Mbed TLS refuses.
    std::string issue(mbedtls_pk_context *key, const std::vector<std::string> &names);
    // A leaf for the key and the DNS names of a CSR given in DER; "" when it
    // does not parse. `names`, when given, is named in place of the CSR's;
    // `other_key` puts a fresh key in place of the CSR's.
    std::string issue_for_csr(const std::string &csr_der, const std::vector<std::string> *names = nullptr,
                              bool other_key = false);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
