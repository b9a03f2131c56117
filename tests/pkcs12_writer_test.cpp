// SPDX-License-Identifier: Apache-2.0
// PKCS#12 files the writer makes, read back by OpenSSL: the algorithms named
// in the file, the chain and the key that come out, and a wrong password.
#include <gtest/gtest.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "pkcs12_writer.h"
#include "support/mbedtls_owners.h"
#include "support/process.h"
#include "support/tls_identity.h"

using testsupport::TempDir;

namespace {

// The openssl command is a Linux program a Windows process cannot start:
// under Wine pfx_import reads the writer's files with PFXImportCertStore,
// and only the cases without openssl run here.
#ifndef _WIN32
using testsupport::ShellOutput;

// Runs a shell command, stdout and stderr together.
ShellOutput run(const std::string &cmd) { return testsupport::run_shell(cmd + " 2>&1"); }

void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

std::string der_of_first_cert(const std::string &pem) {
    testsupport::CrtOwner crt;
    std::string t = pem + '\0';
    if (mbedtls_x509_crt_parse(crt.get(), reinterpret_cast<const unsigned char *>(t.data()), t.size()) != 0)
        return "";
    return std::string(reinterpret_cast<const char *>(crt.get()->raw.p), crt.get()->raw.len);
}

std::vector<std::string> certs_in(const std::string &pem) {
    std::vector<std::string> out;
    const std::string end = "-----END CERTIFICATE-----";
    for (size_t at = 0;;) {
        size_t b = pem.find("-----BEGIN CERTIFICATE-----", at);
        if (b == std::string::npos) break;
        size_t e = pem.find(end, b);
        if (e == std::string::npos) break;
        out.push_back(der_of_first_cert(pem.substr(b, e + end.size() - b) + "\n"));
        at = e + end.size();
    }
    return out;
}
#endif

class Pkcs12Writer : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef _WIN32
        if (run("openssl version").status != 0) GTEST_SKIP() << "openssl is not installed";
#endif
        std::string problem;
        auto leaf = testsupport::make_localhost_identity(&problem);
        auto other = testsupport::make_localhost_identity(&problem);
        ASSERT_TRUE(leaf && other) << problem;
        leaf_ = *leaf;
        issuer_pem_ = other->cert_pem;
    }

#ifndef _WIN32
    // Writes the file for password and returns its path.
    std::string make(const std::string &password, const std::string &name = "www.example.org") {
        std::vector<unsigned char> der;
        std::string error;
        EXPECT_EQ(pkcs12::build(leaf_.cert_pem + issuer_pem_, leaf_.key_pem, password, name, &der, &error), 0)
            << error;
        std::string path = dir_.file("out.pfx");
        write_file(path, std::string(der.begin(), der.end()));
        setenv("LUMIVANE_P12_PASS", password.c_str(), 1);
        return path;
    }

    std::string openssl(const std::string &path, const std::string &args) {
        ShellOutput r = run("openssl pkcs12 -in " + path + " -passin env:LUMIVANE_P12_PASS " + args);
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out;
    }
#endif

    TempDir dir_;
    testsupport::TlsIdentity leaf_;
    std::string issuer_pem_;
};

#ifndef _WIN32
TEST_F(Pkcs12Writer, NamesTheModernAlgorithms) {
    std::string info = openssl(make("correct horse"), "-info -noout");
    EXPECT_NE(info.find("MAC: sha256, Iteration 2048"), std::string::npos) << info;
    EXPECT_NE(info.find("PKCS7 Encrypted data: PBES2, PBKDF2, AES-256-CBC, Iteration 2048, PRF hmacWithSHA256"),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC, Iteration 2048, PRF hmacWithSHA256"),
              std::string::npos)
        << info;
    EXPECT_EQ(info.find("RC2"), std::string::npos) << info;
    EXPECT_EQ(info.find("3DES"), std::string::npos) << info;
}

TEST_F(Pkcs12Writer, ChainAndKeyComeBackForEveryKindOfPassword) {
    const std::string passwords[] = {
        "correct horse",
        "a password much longer than thirty-one characters, as a generated one is",
        "p\xc3\xa4ss\xe2\x82\xacw\xc3\xb6rd",  // non-ASCII, UTF-8
        "",
    };
    for (const std::string &pw : passwords) {
        SCOPED_TRACE(pw);
        std::string path = make(pw);
        std::string certs = openssl(path, "-nokeys");
        std::vector<std::string> got = certs_in(certs);
        ASSERT_EQ(got.size(), 2u) << certs;
        EXPECT_EQ(got[0], der_of_first_cert(leaf_.cert_pem));
        EXPECT_EQ(got[1], der_of_first_cert(issuer_pem_));
        EXPECT_NE(certs.find("friendlyName: www.example.org"), std::string::npos) << certs;
        EXPECT_NE(certs.find("localKeyID:"), std::string::npos) << certs;

        std::string key = openssl(path, "-nocerts -nodes");
        size_t b = key.find("-----BEGIN PRIVATE KEY-----");
        ASSERT_NE(b, std::string::npos) << key;
        std::string key_pem = key.substr(b) + '\0';
        testsupport::PkOwner pk;
        testsupport::CrtOwner crt;
        testsupport::RngOwner rng;
        ASSERT_EQ(mbedtls_ctr_drbg_seed(&rng.drbg, mbedtls_entropy_func, &rng.entropy, nullptr, 0), 0);
        ASSERT_EQ(mbedtls_pk_parse_key(pk.get(), reinterpret_cast<const unsigned char *>(key_pem.data()),
                                       key_pem.size(), nullptr, 0, mbedtls_ctr_drbg_random, &rng.drbg),
                  0);
        std::string cert = leaf_.cert_pem + '\0';
        ASSERT_EQ(mbedtls_x509_crt_parse(crt.get(), reinterpret_cast<const unsigned char *>(cert.data()), cert.size()),
                  0);
        EXPECT_EQ(mbedtls_pk_check_pair(&crt.get()->pk, pk.get(), mbedtls_ctr_drbg_random, &rng.drbg), 0);
    }
}

TEST_F(Pkcs12Writer, RsaKeysAreWrappedToo) {
    std::string problem;
    auto rsa = testsupport::make_localhost_identity(&problem, testsupport::KeyKind::rsa2048);
    ASSERT_TRUE(rsa) << problem;
    leaf_ = *rsa;
    std::string path = make("pw");
    std::string key = openssl(path, "-nocerts -nodes");
    EXPECT_NE(key.find("-----BEGIN PRIVATE KEY-----"), std::string::npos) << key;
    ShellOutput check = run("openssl pkcs12 -in " + path + " -passin env:LUMIVANE_P12_PASS -nocerts -nodes | openssl rsa -check -noout");
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("RSA key ok"), std::string::npos) << check.out;
}

// A P-384 key goes in as PKCS#8 naming its curve, and comes out whole.
TEST_F(Pkcs12Writer, P384KeysAreWrappedToo) {
    std::string problem;
    auto p384 = testsupport::make_localhost_identity(&problem, testsupport::KeyKind::p384);
    ASSERT_TRUE(p384) << problem;
    leaf_ = *p384;
    std::string path = make("pw");
    ShellOutput check = run("openssl pkcs12 -in " + path +
                            " -passin env:LUMIVANE_P12_PASS -nocerts -nodes | openssl ec -check -noout -text");
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("ASN1 OID: secp384r1"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("Private-Key: (384 bit)"), std::string::npos) << check.out;
    ShellOutput pair = run("openssl pkcs12 -in " + path +
                           " -passin env:LUMIVANE_P12_PASS -nocerts -nodes | openssl pkey -pubout; openssl pkcs12 -in " +
                           path + " -passin env:LUMIVANE_P12_PASS -nokeys -clcerts | openssl x509 -pubkey -noout");
    const size_t second = pair.out.find("-----BEGIN PUBLIC KEY-----", 1);
    ASSERT_NE(second, std::string::npos) << pair.out;
    EXPECT_EQ(pair.out.substr(0, second), pair.out.substr(second)) << "the key is not the certificate's";
}

TEST_F(Pkcs12Writer, WrongPasswordIsRefused) {
    std::string path = make("right one");
    setenv("LUMIVANE_P12_PASS", "wrong one", 1);
    ShellOutput r = run("openssl pkcs12 -in " + path + " -passin env:LUMIVANE_P12_PASS -nokeys");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("Mac verify error"), std::string::npos) << r.out;
}
#endif

TEST_F(Pkcs12Writer, BadInputIsNamed) {
    std::string problem;
    auto stranger = testsupport::make_localhost_identity(&problem);
    ASSERT_TRUE(stranger) << problem;
    struct Case {
        std::string chain, key, password, error;
    } cases[] = {
        {"not a certificate", leaf_.key_pem, "pw", "the certificate chain is not valid PEM"},
        {leaf_.cert_pem, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "pw",
         "the private key is not a valid unencrypted PEM key"},
        {leaf_.cert_pem, stranger->key_pem, "pw", "the private key does not belong to the first certificate"},
        {leaf_.cert_pem, leaf_.key_pem, "bad \xff utf-8", "password is not valid UTF-8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<unsigned char> der;
        std::string error;
        EXPECT_EQ(pkcs12::build(c.chain, c.key, c.password, "", &der, &error), -1);
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
