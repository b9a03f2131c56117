// SPDX-License-Identifier: Apache-2.0
// The command's own listener facing a CA that validates over IPv6: a name
// with an AAAA record, Pebble connecting to that address on port 80, and
// the listener bound by --listen as an administrator writes it.
#include "e2e/e2e_fixture.h"
#include "support/command.h"

namespace e2e {
namespace {

const std::string kTool = LUMIVANE_ACME_TOOL;

bool has(const std::string &haystack, const std::string &needle) {
    return haystack.find(needle) != std::string::npos;
}

class ListenIpv6 : public E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        ipv6_problem_ = e2e_ipv6_problem();
        if (ipv6_problem_.empty() && !ca().dns().add_aaaa(kGood6.name, kGood6.ipv6))
            ipv6_problem_ = "the mock DNS refused an AAAA record for " + kGood6.name;
    }

    CommandResult lumivane(const std::vector<std::string> &args) const {
        std::vector<std::string> argv = {kTool, "--directory", ca().directory_url(), "--storage", store()};
        const std::vector<std::string> trust = ca().trust_args();
        argv.insert(argv.end(), trust.begin(), trust.end());
        argv.insert(argv.end(), args.begin(), args.end());
        return run_command(argv);
    }

    std::string ipv6_problem_;
};

// A port alone listens on both families: the self-check and Pebble both
// come over IPv6 (the name's AAAA address), and the certificate is issued.
TEST_F(ListenIpv6, PortAloneIsReachedOverIpv6AndIssues) {
    if (!ipv6_problem_.empty()) GTEST_SKIP() << ipv6_problem_;
    CommandResult r = lumivane({"--listen", "80", "-v", kGood6.name});
    const std::string all = r.out + r.err;
    ASSERT_EQ(r.exit_code, 0) << all;
    EXPECT_TRUE(has(all, "INFO  http01: listening on [::]:80 (IPv6 and IPv4)")) << all;
    EXPECT_TRUE(has(all, "preflight " + kGood6.name + ": checked over IPv6 from " + kGood6.ipv6)) << all;
    // The CA's own fetch, told from the self-check's by its User-Agent.
    bool ca_over_ipv6 = false;
    for (size_t at = all.find("http01: HIT from ["); at != std::string::npos;
         at = all.find("http01: HIT from [", at + 1)) {
        const std::string line = all.substr(at, all.find('\n', at) - at);
        if (!has(line, "UA=lumivane-acme-http01-preflight")) ca_over_ipv6 = true;
    }
    EXPECT_TRUE(ca_over_ipv6) << all;
    EXPECT_TRUE(has(r.out, "Certificate issued for " + kGood6.name)) << r.out;
    EXPECT_EQ(inspect_certificate(store() + "/fullchain.pem", store() + "/privkey.pem").dns_names,
              std::vector<std::string>{kGood6.name});
}

// 0.0.0.0 is IPv4 only. The self-check falls back to IPv4 and passes, and
// says at default verbosity that IPv6 refused; Pebble does not fall back.
TEST_F(ListenIpv6, Ipv4OnlyListenerIsWarnedAboutAndPebbleRefuses) {
    if (!ipv6_problem_.empty()) GTEST_SKIP() << ipv6_problem_;
    CommandResult r = lumivane({"--listen", "0.0.0.0:80", kGood6.name});
    EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "] self-check WARNING " + kGood6.name + ": IPv6 did not take the connection (" + kGood6.ipv6 +
                               " (Connection refused)); this check went on over IPv4, but a CA may not (some never "
                               "fall back): fix the AAAA record, or make port 80 answer over IPv6\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "] self-check all 1 name(s) serve their answer")) << r.out;
    EXPECT_TRUE(has(r.err, "dial tcp [" + kGood6.ipv6 + "]:80: connect: connection refused")) << r.err;
    EXPECT_FALSE(has(r.out, "INFO ")) << "no narration without -v";
}

}  // namespace
}  // namespace e2e
