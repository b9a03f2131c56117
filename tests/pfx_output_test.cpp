// SPDX-License-Identifier: Apache-2.0
// The command's .pfx copies of a stored certificate: the file beside the PEM
// files and one per name for IIS's Centralized Certificate Store, read back
// by OpenSSL, owner-only, replaced whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "pfx_output.h"
#include "support/file_access.h"
#include "support/process.h"
#include "support/tls_identity.h"
#ifdef _WIN32
#include "support/mbedtls_owners.h"
#include "support/windows/pfx_reader.h"
#endif

using testsupport::read_file;
using testsupport::TempDir;

namespace {

#ifndef _WIN32
using testsupport::ShellOutput;

// Runs a shell command, its stderr dropped.
ShellOutput run(const std::string &cmd) { return testsupport::run_shell(cmd + " 2>/dev/null"); }
#endif

void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

class PfxOutput : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef _WIN32
        // Wine's PFXImportCertStore pairs only RSA keys with their certificate.
        std::string problem;
        auto leaf = testsupport::make_localhost_identity(&problem, testsupport::KeyKind::rsa2048);
#else
        if (run("openssl version").status != 0) GTEST_SKIP() << "openssl is not installed";
        std::string problem;
        auto leaf = testsupport::make_localhost_identity(&problem);
#endif
        auto issuer = testsupport::make_localhost_identity(&problem);
        ASSERT_TRUE(leaf && issuer) << problem;
        leaf_ = *leaf;
        store_ = dir_.file("store");
        ASSERT_EQ(mkdir(store_.c_str(), 0700), 0);
        write_file(store_ + "/fullchain.pem", leaf_.cert_pem + issuer->cert_pem);
        write_file(store_ + "/privkey.pem", leaf_.key_pem);
        write_file(dir_.file("leaf.pem"), leaf_.cert_pem);
        write_file(dir_.file("pass"), "s3cret pass\n");
    }

#ifndef _WIN32
    std::string openssl(const std::string &pfx, const std::string &args) {
        ShellOutput r = run("openssl pkcs12 -in " + pfx + " -passin file:" + dir_.file("pass") + " " + args);
        EXPECT_EQ(r.status, 0) << pfx << " " << args;
        return r.out;
    }
#endif

    TempDir dir_;
    testsupport::TlsIdentity leaf_;
    std::string store_;
};

TEST_F(PfxOutput, WritesTheStoreFileAndOnePerNameThatOpensslReadsBack) {
    const std::string ccs = dir_.file("ccs/certs");  // created, parents too
    write_file(store_ + "/certificate.pfx", "an older file");
    std::vector<std::string> written;
    std::string error;
    ASSERT_TRUE(cli::write_pfx_files({store_, {"a.example", "b.example"}, ccs, "s3cret pass"}, &written, &error))
        << error;
    const std::vector<std::string> want = {store_ + "/certificate.pfx", ccs + "/a.example.pfx", ccs + "/b.example.pfx"};
    ASSERT_EQ(written, want);

#ifdef _WIN32
    // Windows reads them back (the openssl command is a Linux program).
    testsupport::CrtOwner crt;
    const std::string leaf_pem = leaf_.cert_pem + '\0';
    ASSERT_EQ(mbedtls_x509_crt_parse(crt.get(), reinterpret_cast<const unsigned char *>(leaf_pem.data()),
                                     leaf_pem.size()),
              0);
    const std::string leaf_der(reinterpret_cast<const char *>(crt.get()->raw.p), crt.get()->raw.len);
    const std::string first = read_file(want[0]);
    for (const std::string &pfx : want) {
        SCOPED_TRACE(pfx);
        EXPECT_EQ(read_file(pfx), first);
        testsupport::PfxReading r = testsupport::read_pfx(read_file(pfx), "s3cret pass");
        ASSERT_TRUE(r.imported) << "PFXImportCertStore failed: " << r.error;
        ASSERT_FALSE(r.certs.empty());
        EXPECT_EQ(r.keyed, std::vector<std::string>{leaf_der}) << "the key is paired with the leaf";
        // Wine's PFXImportCertStore keeps no friendly name.
        if (!testsupport::under_wine()) {
            EXPECT_EQ(r.friendly_names, std::vector<std::string>{"a.example"});
        }
        EXPECT_FALSE(testsupport::read_pfx(read_file(pfx), "wrong").imported);
        // certificate.pfx holds the key as privkey.pem does; IIS reads the
        // --iis-ccs copies through the account the folder grants.
        EXPECT_TRUE(pfx == want[0] ? testsupport::owner_only_access(pfx) : testsupport::folder_access(pfx));
    }
    EXPECT_TRUE(testsupport::folder_access(ccs));
#else
    const std::string leaf_pub = run("openssl x509 -in " + dir_.file("leaf.pem") + " -pubkey -noout").out;
    ASSERT_NE(leaf_pub.find("BEGIN PUBLIC KEY"), std::string::npos);
    const std::string leaf_der = run("openssl x509 -in " + dir_.file("leaf.pem") + " -outform DER | od -An -tx1").out;
    const std::string first = read_file(want[0]);
    for (const std::string &pfx : want) {
        SCOPED_TRACE(pfx);
        EXPECT_EQ(read_file(pfx), first);
        struct stat st;
        ASSERT_EQ(stat(pfx.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        std::string certs = openssl(pfx, "-nokeys");
        EXPECT_NE(certs.find("friendlyName: a.example"), std::string::npos) << certs;
        write_file(dir_.file("out.pem"), certs);
        // The first certificate out is the leaf, then the issuer.
        EXPECT_EQ(run("openssl x509 -in " + dir_.file("out.pem") + " -outform DER | od -An -tx1").out, leaf_der);
        EXPECT_EQ(run("grep -c 'BEGIN CERTIFICATE' " + dir_.file("out.pem")).out, "2\n");

        write_file(dir_.file("key.pem"), openssl(pfx, "-nocerts -nodes"));
        EXPECT_EQ(run("openssl pkey -in " + dir_.file("key.pem") + " -pubout").out, leaf_pub);
    }
#endif
    for (const std::string &dir : {store_, ccs})
        for (const std::string &name : testsupport::dir_entries(dir))
            EXPECT_EQ(name.find(".tmp."), std::string::npos) << dir << "/" << name;
}

TEST_F(PfxOutput, FailuresNameTheFile) {
    write_file(dir_.file("in-the-way"), "a file, not a directory");
    struct Case {
        std::string remove, ccs, error;
    } cases[] = {
        {"privkey.pem", "", "cannot read " + store_ + "/privkey.pem for the .pfx file"},
        {"", dir_.file("in-the-way"), "cannot create the --iis-ccs directory " + dir_.file("in-the-way")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        std::string saved;
        if (!c.remove.empty()) {
            saved = read_file(store_ + "/" + c.remove);
            std::remove((store_ + "/" + c.remove).c_str());
        }
        std::vector<std::string> written;
        std::string error;
        EXPECT_FALSE(cli::write_pfx_files({store_, {"a.example"}, c.ccs, "pw"}, &written, &error));
        EXPECT_EQ(error, c.error);
        if (!c.remove.empty()) write_file(store_ + "/" + c.remove, saved);
    }
    // A directory where the file belongs: the rename fails, nothing is left behind.
    ASSERT_EQ(mkdir((store_ + "/certificate.pfx").c_str(), 0700), 0);
    std::vector<std::string> written;
    std::string error;
    EXPECT_FALSE(cli::write_pfx_files({store_, {"a.example"}, "", "pw"}, &written, &error));
    EXPECT_EQ(error.rfind("cannot write " + store_ + "/certificate.pfx: rename: ", 0), 0u) << error;
    EXPECT_TRUE(written.empty());
    for (const std::string &name : testsupport::dir_entries(store_))
        EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
}

}  // namespace
