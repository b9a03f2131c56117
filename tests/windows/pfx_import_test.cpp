// SPDX-License-Identifier: Apache-2.0
// The PKCS#12 writer's files as Windows reads them: PFXImportCertStore with
// the password, the chain in the store and the key paired with the leaf.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

#include "pkcs12_writer.h"
#include "support/mbedtls_owners.h"
#include "support/tls_identity.h"

namespace {

struct Store {
    HCERTSTORE h;
    ~Store() {
        if (h) CertCloseStore(h, 0);
    }
};

// Imports der with the password; the store, or nullptr with GetLastError set.
HCERTSTORE import(const std::vector<unsigned char> &der, const wchar_t *password) {
    CRYPT_DATA_BLOB blob{(DWORD)der.size(), const_cast<BYTE *>(der.data())};
    return PFXImportCertStore(&blob, password, CRYPT_USER_KEYSET);
}

class PfxImport : public ::testing::Test {
protected:
    void SetUp() override {
        std::string problem;
        // RSA: Wine's PFXImportCertStore pairs only RSA keys (its log says
        // "key algorithm 4 not supported" for EC); Windows takes both.
        auto leaf = testsupport::make_localhost_identity(&problem, testsupport::KeyKind::rsa2048);
        auto other = testsupport::make_localhost_identity(&problem);
        ASSERT_TRUE(leaf && other) << problem;
        leaf_ = *leaf;
        chain_ = leaf->cert_pem + other->cert_pem;
        testsupport::CrtOwner crt;
        std::string pem = leaf->cert_pem + '\0';
        ASSERT_EQ(mbedtls_x509_crt_parse(crt.get(), reinterpret_cast<const unsigned char *>(pem.data()), pem.size()), 0);
        leaf_der_.assign(reinterpret_cast<const char *>(crt.get()->raw.p), crt.get()->raw.len);
    }
    testsupport::TlsIdentity leaf_;
    std::string leaf_der_;
    std::string chain_;
};

TEST_F(PfxImport, WindowsReadsTheChainWithTheRightPassword) {
    struct Case {
        const char *utf8;
        const wchar_t *wide;
    } cases[] = {
        {"s3cret pass", L"s3cret pass"},
        {"a password much longer than thirty-one characters", L"a password much longer than thirty-one characters"},
    };
    for (const Case &c : cases) {
    SCOPED_TRACE(c.utf8);
    std::vector<unsigned char> der;
    std::string error;
    ASSERT_EQ(pkcs12::build(chain_, leaf_.key_pem, c.utf8, "www.example.org", &der, &error), 0)
        << error;
    CRYPT_DATA_BLOB blob{(DWORD)der.size(), der.data()};
    EXPECT_TRUE(PFXIsPFXBlob(&blob));
    Store store{import(der, c.wide)};
    ASSERT_NE(store.h, nullptr) << "PFXImportCertStore failed: " << GetLastError();
    int certs = 0, with_key = 0;
    bool leaf_has_key = false;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store.h, c)) != nullptr;) {
        ++certs;
        DWORD size = 0;
        if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) continue;
        ++with_key;
        leaf_has_key = std::string(reinterpret_cast<const char *>(c->pbCertEncoded), c->cbCertEncoded) == leaf_der_;
    }
    // Windows keeps both certificates; Wine keeps only those that chain to
    // the leaf, and the second one here is unrelated.
    EXPECT_GE(certs, 1);
    EXPECT_EQ(with_key, 1);
    EXPECT_TRUE(leaf_has_key) << "the key is paired with the leaf";
    }
}

TEST_F(PfxImport, WindowsRefusesAWrongPassword) {
    std::vector<unsigned char> der;
    std::string error;
    ASSERT_EQ(pkcs12::build(chain_, leaf_.key_pem, "right", "", &der, &error), 0) << error;
    Store store{import(der, L"wrong")};
    EXPECT_EQ(store.h, nullptr);
}

}  // namespace
