// SPDX-License-Identifier: Apache-2.0
// The choice among the chains the CA offers: the one whose top certificate
// is issued by the preferred root, else the CA's default chain.
#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>

#include <string>

#include "core/core.h"
#include "support/log_capture.h"
#include "support/mbedtls_owners.h"
#include "support/pebble.h"
#include "support/poll_clock.h"

using namespace testsupport;

namespace {

// Runs complete certificate orders against one Pebble test CA that has three roots, once per
// preferred-root setting. The subject names read from the root certificates become the configured
// preferences. After each order the stored chain is verified cryptographically against all three
// roots, and the captured log is searched for the line that explains the choice. The CA is shared
// by the cases, while log capture and storage directory are made anew for each.
bool parse_pem(const std::string &pem, mbedtls_x509_crt *crt) {
    // The length counts the terminating NUL, which Mbed TLS requires to recognise PEM. A positive
    // result, meaning some certificates in a bundle failed to parse, counts as failure too.
    return mbedtls_x509_crt_parse(crt, reinterpret_cast<const unsigned char *>(pem.c_str()), pem.size() + 1) == 0;
}

// The subject common name of a root certificate, read from its DN text.
std::string subject_cn(const std::string &pem) {
    CrtOwner crt;
    if (!parse_pem(pem, crt.get())) return "(not a certificate)";
    char dn[512];
    if (mbedtls_x509_dn_gets(dn, sizeof dn, &crt.get()->subject) < 0) return "(no subject)";
    const std::string text = dn;
    const size_t at = text.find("CN=");
    // For "CN=Root A, O=X", at is 0 and the comma is at 9, so 9 - 0 - 3 takes the six characters
    // "Root A". With no comma after it, npos keeps the count huge and substr stops at the end of
    // the text.
    return at == std::string::npos ? "(no CN)" : text.substr(at + 3, text.find(", ", at) - at - 3);
}

// Whether the stored chain (leaf first) leads to this root.
bool chains_to(const std::string &fullchain, const std::string &root_pem) {
    CrtOwner chain, root;
    if (!parse_pem(fullchain, chain.get()) || !parse_pem(root_pem, root.get())) return false;
    uint32_t flags = 0;
    // The root is the sole trust anchor; intermediates come from the list parsed after the leaf.
    // No host name is checked.
    return mbedtls_x509_crt_verify(chain.get(), root.get(), nullptr, nullptr, &flags, nullptr, nullptr) == 0;
}

bool logged(const LogCapture &log, const std::string &tag, const std::string &needle) {
    for (const LogLine &l : log.lines())
        if (l.tag == tag && l.message.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(ChainChoicePebble, PreferredRootIsChosenElseTheDefaultChain) {
    PebbleOptions options;
    options.always_valid = true;
    options.alternate_roots = 2;
    Pebble pebble(options);
    ASSERT_TRUE(pebble.ok()) << pebble.output();
    const std::string roots[] = {pebble.root_pem(0), pebble.root_pem(1), pebble.root_pem(2)};
    for (const std::string &r : roots) ASSERT_NE(r, "") << pebble.output();
    const std::string cn[] = {subject_cn(roots[0]), subject_cn(roots[1]), subject_cn(roots[2])};
    // Equal names would leave the first two cases asking for the same root while expecting
    // different ones.
    ASSERT_NE(cn[0], cn[2]);
    HurriedPollClock hurry;

    const struct {
        std::string preferred;
        int root;  // the chain stored leads to this one
        const char *tag, *line;
    } cases[] = {
        {cn[2], 2, "INFO", "finalize: chain chosen: the alternate chain at "},
        {cn[0], 0, "INFO", "finalize: chain chosen: the default chain, its top certificate issued by"},
        {"No Such Root", 0, "WARN", "finalize: no chain's top certificate is issued by \"No Such Root\" (offered: \""},
        {"", 0, "DEBUG", "finalize: the CA offers 2 alternate chain(s); storing the default chain, as no chain is"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.preferred);
        LogCapture log;
        TempDir dir;
        std::string config = "{\"directory_url\":\"" + pebble.directory_url() + "\",\"storage_dir\":\"" + dir.path() +
                             "\"," + pebble.trust_member() + ",\"listen_addr\":\"127.0.0.1\",\"listen_port\":" +
                             std::to_string(free_port()) + ",\"skip_preflight\":true";
        // An empty preference leaves the member out altogether; the closing brace is added only at
        // acme_init.
        if (!c.preferred.empty()) config += ",\"preferred_chain\":\"" + c.preferred + "\"";
        ASSERT_EQ(acme_init((config + "}").c_str()), 0) << acme_last_error();
        ASSERT_EQ(acme_order(R"({"domains":["a.lumivane.test"]})"), 0) << acme_last_error();
        ASSERT_EQ(acme_validate(), 0) << acme_last_error();
        ASSERT_EQ(acme_finalize(), 0) << acme_last_error() << "\n" << pebble.output();
        const std::string stored = read_file(dir.file("fullchain.pem"));
        EXPECT_EQ(stored, acme_get_certificate());
        // Testing the other roots as well catches a chain that verifies against more than the
        // expected one: for root 2 the results must be false, false, true.
        for (int r = 0; r < 3; r++) EXPECT_EQ(chains_to(stored, roots[r]), r == c.root) << "root " << r;
        EXPECT_TRUE(logged(log, c.tag, c.line));
    }
}
