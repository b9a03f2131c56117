// SPDX-License-Identifier: Apache-2.0
// The command against Pebble, trusted as an administrator would trust a CA
// whose root is not built in: through --ca-bundle, through the system's
// store, or not at all with --insecure; and reaching it through an HTTP
// proxy, while the self-check stays off the proxy.
#include <sys/stat.h>

#include <fstream>

#include "e2e/e2e_fixture.h"
#include "support/command.h"
#include "support/connect_proxy.h"
#include "support/json_doc.h"

namespace e2e {
namespace {

const std::string kTool = LUMIVANE_ACME_TOOL;
const std::string kLocal80 = "127.0.0.1:80";
const std::string kSystemStore = "/etc/ssl/certs/ca-certificates.crt";

class TransportE2e : public E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        mkdir(www().c_str(), 0755);
        ASSERT_TRUE(nginx.start(nginx_webroot_server(kLocal80, www()))) << nginx.output();
    }
    // A webroot run for one name, with the trust and proxy options given.
    std::vector<std::string> argv(const std::vector<std::string> &extra, const std::string &store_name) const {
        std::vector<std::string> out = {kTool,     "--directory", ca().directory_url(), "--storage",
                                        tmp.file(store_name), "--webroot", www(), "--json"};
        out.insert(out.end(), extra.begin(), extra.end());
        out.push_back(kE2eNames[0]);
        return out;
    }
    std::string www() const { return tmp.path() + "/www"; }
    static bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

    Nginx nginx;
};

TEST_F(TransportE2e, TrustedThroughABundleOrNotAtAll) {
    CommandResult bundle = run_command(argv(ca().trust_args(), "bundle"));
    EXPECT_EQ(bundle.exit_code, 0) << bundle.out << bundle.err;
    EXPECT_EQ(bundle.err, "");

    // Without a bundle a CA other than Let's Encrypt is checked against the
    // system's store, which does not hold the test CA: the message says so.
    CommandResult untrusted = run_command(argv({}, "untrusted"));
    EXPECT_EQ(untrusted.exit_code, 1);
    EXPECT_TRUE(has(untrusted.err, "lumivane-acme: TLS handshake with 127.0.0.1 failed: ")) << untrusted.err;
    EXPECT_TRUE(has(untrusted.err, "issued by \"CN=localhost\", which is not among the trusted roots (the built-in "
                                   "roots and the system's trust store ("))
        << untrusted.err;
    EXPECT_TRUE(has(untrusted.err, "--ca-bundle FILE")) << untrusted.err;
    std::optional<Json> out = parse_json_doc(untrusted.out);
    ASSERT_TRUE(out) << untrusted.out;
    EXPECT_EQ(member_text(*out, "error_kind"), "network");

    // The flag itself: no verification, and a warning on every run.
    CommandResult insecure = run_command(argv({"--insecure"}, "insecure"));
    EXPECT_EQ(insecure.exit_code, 0) << insecure.out << insecure.err;
    EXPECT_EQ(insecure.err,
              "lumivane-acme: warning: --insecure: the CA's TLS certificate is not verified; use it only with a test "
              "CA\n");
}

TEST_F(TransportE2e, TrustedThroughTheSystemStore) {
    struct stat st;
    ASSERT_EQ(stat(kSystemStore.c_str(), &st), 0) << kSystemStore << " is needed to stand in for";
    // A system-like bundle: the machine's roots plus the test CA's, bind-mounted
    // over the store for this one run in a mount namespace of its own.
    const std::string bundle = tmp.file("system-like.crt");
    std::ofstream(bundle, std::ios::binary) << read_file(kSystemStore) << read_file(ca().pebble().bundle_path());
    std::vector<std::string> run = argv({}, "system");
    std::vector<std::string> shell = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                                      "mount --bind \"$0\" " + kSystemStore + " && exec \"$@\"", bundle};
    shell.insert(shell.end(), run.begin(), run.end());
    CommandResult r = run_command(shell);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
}

TEST_F(TransportE2e, ThroughAProxyWithCredentials) {
    ConnectProxy::Options options;
    options.credentials = "ops:pr0xy-s3cret";
    ConnectProxy proxy(options);
    const std::string pebble = "127.0.0.1:" + std::to_string(ca().pebble_port());
    const std::string log = tmp.file("run.log");

    std::vector<std::string> extra = ca().trust_args();
    extra.insert(extra.end(), {"--proxy", proxy.url("ops:pr0xy-s3cret"), "--log", log, "--log-level", "4"});
    CommandResult r = run_command(argv(extra, "proxied"));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_GE(proxy.tunnels(), 1);
    // Only the CA goes through it; the self-check fetches the names directly.
    for (const std::string &head : proxy.requests())
        EXPECT_EQ(head.rfind("CONNECT " + pebble + " HTTP/1.1\r\n", 0), 0u) << head;
    for (const std::string &text : {r.out, r.err, read_file(log)}) EXPECT_FALSE(has(text, "s3cret")) << text;
    EXPECT_TRUE(has(read_file(log), "init: proxy " + proxy.url() + " (with a user name and password)"));

    // From the environment, and a proxy that is not there.
    const int before = proxy.tunnels();
    CommandResult env = run_command(argv(ca().trust_args(), "from-env"),
                                     {"HTTPS_PROXY=" + proxy.url("ops:pr0xy-s3cret")});
    EXPECT_EQ(env.exit_code, 0) << env.out << env.err;
    EXPECT_GT(proxy.tunnels(), before);

    const std::string dead = "http://127.0.0.1:" + std::to_string(free_port());
    extra = ca().trust_args();
    extra.insert(extra.end(), {"--proxy", dead});
    CommandResult refused = run_command(argv(extra, "refused"));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err.rfind("lumivane-acme: connect " + pebble + " failed: proxy " + dead + " not reached: ", 0),
              0u)
        << refused.err;
    std::optional<Json> out = parse_json_doc(refused.out);
    ASSERT_TRUE(out) << refused.out;
    EXPECT_EQ(member_text(*out, "error_kind"), "network");
}

}  // namespace
}  // namespace e2e
