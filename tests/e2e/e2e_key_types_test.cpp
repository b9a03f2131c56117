// SPDX-License-Identifier: Apache-2.0
// The command against Pebble with each certificate key type, a certificate
// key kept across a forced renewal, and an RSA account key through whole
// runs; what is stored is read back with openssl.
#include <glob.h>

#include <fstream>

#include "e2e/e2e_fixture.h"
#include "support/command.h"
#include "support/json_doc.h"

namespace e2e {
namespace {

const std::string kTool = LUMIVANE_ACME_TOOL;

bool has(const std::string &haystack, const std::string &needle) { return haystack.find(needle) != std::string::npos; }

// What openssl prints for the command, standard error included.
std::string openssl(const std::string &args) { return run_shell("openssl " + args + " 2>&1").out; }

class KeyTypesE2e : public E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        if (run_shell("openssl version").status != 0) GTEST_SKIP() << "openssl is not installed";
    }

    // The command facing the CA itself on port 80, storing in storage.
    CommandResult lumivane(const std::string &storage, const std::vector<std::string> &args) const {
        std::vector<std::string> argv = {kTool, "--directory", ca().directory_url()};
        for (const std::string &a : ca().trust_args()) argv.push_back(a);
        for (const std::string &a : {std::string("--storage"), storage, std::string("--listen"), std::string("127.0.0.1:80")})
            argv.push_back(a);
        argv.insert(argv.end(), args.begin(), args.end());
        return run_command(argv, {}, 300000);
    }

    // The public key of a PEM private key and of the leaf of a chain, as openssl writes them.
    static std::string public_of_key(const std::string &key) { return openssl("pkey -in " + key + " -pubout"); }
    static std::string public_of_cert(const std::string &cert) {
        return openssl("x509 -in " + cert + " -pubkey -noout");
    }
};

// Each type: the stored key is of that type and size in its own PEM form, the
// issued certificate carries its public half, and the .pfx holds the pair.
TEST_F(KeyTypesE2e, EachCertificateKeyTypeIsIssued) {
    struct Case {
        std::string type, pem_begin, key_text, cert_algorithm, cert_size;
    };
    const Case cases[] = {
        {"ec256", "-----BEGIN EC PRIVATE KEY-----", "ASN1 OID: prime256v1", "id-ecPublicKey", "(256 bit)"},
        {"ec384", "-----BEGIN EC PRIVATE KEY-----", "ASN1 OID: secp384r1", "id-ecPublicKey", "(384 bit)"},
        {"rsa2048", "-----BEGIN RSA PRIVATE KEY-----", "Private-Key: (2048 bit", "rsaEncryption", "(2048 bit)"},
        {"rsa3072", "-----BEGIN RSA PRIVATE KEY-----", "Private-Key: (3072 bit", "rsaEncryption", "(3072 bit)"},
        {"rsa4096", "-----BEGIN RSA PRIVATE KEY-----", "Private-Key: (4096 bit", "rsaEncryption", "(4096 bit)"},
    };
    const std::string password_file = tmp.file("pfx.pass");
    std::ofstream(password_file) << "pfx secret\n";
    setenv("LUMIVANE_E2E_PFX_PASS", "pfx secret", 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        const std::string storage = tmp.path() + "/" + c.type;
        CommandResult r = lumivane(storage, {"--key-type", c.type, "--pfx-password-file", password_file, "--json",
                                             kE2eNames[0]});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(member_text(*parse_json_doc(r.out), "result"), "issued") << r.out;
        const std::string key = storage + "/privkey.pem", cert = storage + "/cert.pem";
        EXPECT_EQ(read_file(key).rfind(c.pem_begin, 0), 0u) << read_file(key).substr(0, 40);
        EXPECT_EQ(read_file(storage + "/private.key"), read_file(key));
        EXPECT_TRUE(has(openssl("pkey -in " + key + " -noout -text"), c.key_text));
        const std::string cert_text = openssl("x509 -in " + cert + " -noout -text");
        EXPECT_TRUE(has(cert_text, "Public Key Algorithm: " + c.cert_algorithm)) << cert_text.substr(0, 2000);
        EXPECT_TRUE(has(cert_text, "Public-Key: " + c.cert_size)) << cert_text.substr(0, 2000);
        const std::string pub = public_of_key(key);
        ASSERT_TRUE(has(pub, "-----BEGIN PUBLIC KEY-----")) << pub;
        EXPECT_EQ(public_of_cert(cert), pub) << "the stored key is not the certificate's";
        StoredCertificate stored = inspect_certificate(storage + "/fullchain.pem", key);
        EXPECT_TRUE(stored.key_matches);
        // The .pfx holds the same pair.
        const std::string pfx = "pkcs12 -in " + storage + "/certificate.pfx -passin env:LUMIVANE_E2E_PFX_PASS";
        EXPECT_EQ(run_shell("openssl " + pfx + " -nocerts -nodes | openssl pkey -pubout").out, pub);
        EXPECT_EQ(run_shell("openssl " + pfx + " -nokeys -clcerts | openssl x509 -pubkey -noout").out, pub);
    }
}

// --reuse-key keeps the key across --force; without it the key is new; a
// stored key of another type than asked stops the run and changes nothing.
TEST_F(KeyTypesE2e, ReuseKeyKeepsTheKeyAcrossForce) {
    const std::string storage = store(), name = kE2eNames[1];
    const std::string key = storage + "/privkey.pem", cert = storage + "/cert.pem";
    CommandResult first = lumivane(storage, {"--reuse-key", "--key-type", "ec384", name});
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_TRUE(has(first.out, "] key        no stored certificate key at " + key + " yet")) << first.out;
    const std::string pub = public_of_key(key), first_cert = read_file(cert);
    ASSERT_TRUE(has(pub, "-----BEGIN PUBLIC KEY-----")) << pub;

    CommandResult again = lumivane(storage, {"--reuse-key", "--force", name});
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_TRUE(has(again.out, "] key        reusing the stored ec384 certificate key " + key)) << again.out;
    EXPECT_NE(read_file(cert), first_cert) << "a new certificate";
    EXPECT_EQ(public_of_key(key), pub);
    EXPECT_EQ(public_of_cert(cert), pub);

    const std::string kept_cert = read_file(cert), kept_key = read_file(key);
    CommandResult other = lumivane(storage, {"--reuse-key", "--key-type", "rsa2048", "--force", name});
    EXPECT_EQ(other.exit_code, 1) << other.out << other.err;
    EXPECT_TRUE(has(other.err, "cannot reuse the certificate key " + key +
                                   ": it is an ec384 key, and rsa2048 was asked for"))
        << other.err;
    EXPECT_EQ(read_file(cert), kept_cert);
    EXPECT_EQ(read_file(key), kept_key);

    CommandResult fresh = lumivane(storage, {"--force", name});
    ASSERT_EQ(fresh.exit_code, 0) << fresh.out << fresh.err;
    EXPECT_NE(public_of_key(key), pub);
    EXPECT_EQ(public_of_cert(cert), public_of_key(key));
}

// The account URL a -v run names.
std::string account_of(const CommandResult &r) {
    const std::string marker = "order: account kid=";
    const size_t at = r.out.find(marker);
    if (at == std::string::npos) return "<no account named>";
    return r.out.substr(at + marker.size(), r.out.find('\n', at) - at - marker.size());
}

// An RSA account key signs a whole run (RS256), is used again by runs that
// do not ask for a type, and is kept with a warning by one that asks for ec256:
// one account all along.
TEST_F(KeyTypesE2e, RsaAccountKeyThroughWholeRuns) {
    const std::string storage = store(), name = kE2eNames[2];
    CommandResult first = lumivane(storage, {"-v", "--account-key-type", "rsa2048", name});
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    // The account is shared, in the accounts folder beside the storage folder.
    glob_t found{};
    ASSERT_EQ(glob((tmp.path() + "/accounts/*/*/account.key").c_str(), 0, nullptr, &found), 0);
    ASSERT_EQ(found.gl_pathc, 1u);
    const std::string account = found.gl_pathv[0];
    globfree(&found);
    EXPECT_TRUE(has(openssl("pkey -in " + account + " -noout -text"), "Private-Key: (2048 bit")) << account;
    const std::string account_pem = read_file(account);
    EXPECT_EQ(account_pem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    const std::string account_url = account_of(first);
    EXPECT_TRUE(has(account_url, "https://")) << first.out;

    CommandResult again = lumivane(storage, {"-v", "--force", name});
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(account_of(again), account_url);
    CommandResult other = lumivane(storage, {"--account-key-type", "ec256", "--force", "-v", name});
    ASSERT_EQ(other.exit_code, 0) << other.out << other.err;
    EXPECT_TRUE(has(other.out, "] init       WARNING " + account +
                                   " holds an rsa2048 account key, not the ec256 asked for \xE2\x80\x94 the key is kept"))
        << other.out;
    EXPECT_EQ(account_of(other), account_url);
    EXPECT_EQ(read_file(account), account_pem);
}

}  // namespace
}  // namespace e2e
