// SPDX-License-Identifier: Apache-2.0
// Certificates for IP addresses from Pebble: an IPv6 address answered by the
// command's own listener, an IPv4 address from a web root behind nginx. The
// CA connects to the address itself; no name is looked up.
#include <sys/stat.h>

#include "e2e/e2e_fixture.h"
#include "support/command.h"

namespace e2e {
namespace {

const std::string kTool = LUMIVANE_ACME_TOOL;

bool has(const std::string &haystack, const std::string &needle) {
    return haystack.find(needle) != std::string::npos;
}

// Against Debian testing's Pebble, in its six-day profile: Let's Encrypt
// certifies addresses only in its short-lived one.
class IpCertificates : public E2eTest {
protected:
    static void SetUpTestSuite() {
        E2eTest::SetUpTestSuite();
        if (ca_started() && ca().ok())
            ca210_ = new Pebble(
                PebbleOptions{.http_port = 80, .dns_server = ca().dns().address(), .testing_release = true});
    }
    static void TearDownTestSuite() {
        delete ca210_;
        ca210_ = nullptr;
        E2eTest::TearDownTestSuite();
    }
    void SetUp() override {
        E2eTest::SetUp();
        ASSERT_TRUE(ca210_ && ca210_->ok()) << (ca210_ ? ca210_->output() : "");
    }
    void TearDown() override {
        if (HasFailure() && ca210_) std::cerr << ca210_->output().substr(0, 20000) << "\n";
        E2eTest::TearDown();
    }

    CommandResult lumivane(const std::vector<std::string> &args) const {
        std::vector<std::string> argv = {kTool, "--directory", ca210_->directory_url(), "--profile", "shortlived"};
        for (const std::string &a : ca210_->trust_args()) argv.push_back(a);
        argv.insert(argv.end(), {"--storage", store()});
        argv.insert(argv.end(), args.begin(), args.end());
        return run_command(argv);
    }
    std::string www() const { return tmp.path() + "/www"; }

    Nginx nginx;
    inline static Pebble *ca210_ = nullptr;
};

// Given in a long form, the address is ordered, checked and certified in its
// canonical one; the self-check asks the listener with the address in
// brackets as Host, and the certificate names it as an iPAddress entry.
TEST_F(IpCertificates, Ipv6AddressFromTheListener) {
    if (const std::string why = e2e_ipv6_problem(); !why.empty()) GTEST_SKIP() << why;
    const std::string address = kGood6.ipv6;  // 2001:db8:10::10
    CommandResult r = lumivane({"--listen", "80", "-v", "2001:DB8:10:0:0:0:0:10"});
    const std::string all = r.out + r.err;
    ASSERT_EQ(r.exit_code, 0) << all;
    EXPECT_TRUE(has(all, "preflight: GET http://[" + address + "]/.well-known/acme-challenge/")) << all;
    EXPECT_TRUE(has(all, "Host=[" + address + "]  UA=lumivane-acme-http01-preflight")) << all;
    EXPECT_TRUE(has(all, "preflight " + address + ": checked over IPv6 from " + address)) << all;
    EXPECT_TRUE(has(r.out, "Certificate issued for " + address)) << r.out;
    StoredCertificate cert = inspect_certificate(store() + "/fullchain.pem", store() + "/privkey.pem");
    ASSERT_EQ(cert.problem, "");
    EXPECT_EQ(cert.ip_addresses, std::vector<std::string>{address});
    EXPECT_TRUE(cert.dns_names.empty());
    EXPECT_TRUE(cert.key_matches);
}

// An IPv4 address served from a web root; the next run reads the stored
// certificate's address back as the name asked for and keeps it.
TEST_F(IpCertificates, Ipv4AddressFromTheWebRootAndKeptOnTheNextRun) {
    mkdir(www().c_str(), 0755);
    ASSERT_TRUE(nginx.start(nginx_webroot_server("127.0.0.1:80", www()))) << nginx.output();
    CommandResult r = lumivane({"--webroot", www(), "127.0.0.1"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Certificate issued for 127.0.0.1")) << r.out;
    StoredCertificate cert = inspect_certificate(store() + "/fullchain.pem", store() + "/privkey.pem");
    ASSERT_EQ(cert.problem, "");
    EXPECT_EQ(cert.ip_addresses, std::vector<std::string>{"127.0.0.1"});
    EXPECT_TRUE(cert.dns_names.empty());

    CommandResult again = lumivane({"--webroot", www(), "--no-ari", "127.0.0.1"});
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_TRUE(has(again.out, "Certificate for 127.0.0.1 is still valid: not renewed")) << again.out;
}

}  // namespace
}  // namespace e2e
