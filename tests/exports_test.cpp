// SPDX-License-Identifier: Apache-2.0
// The shared library exports the interface and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

const std::set<std::string> kInterface = {
    "acme_version", "acme_last_error", "acme_set_error", "acme_init", "acme_order",
    "acme_get_http_challenges", "acme_check_http", "acme_validate", "acme_finalize",
    "acme_get_certificate", "acme_get_private_key", "acme_get_certificate_path",
    "acme_get_private_key_path", "acme_status", "acme_reset", "acme_emit_iis_config",
    "acme_listener_start", "acme_listener_start_at", "acme_listener_stop", "acme_listener_running",
    "acme_listener_counters", "acme_log_init", "acme_b64url", "acme_https_request",
    "acme_http_plain_get_host", "acme_http_plain_get", "acme_http01_start", "acme_http01_stop",
    "acme_http01_running", "acme_http01_port", "acme_http01_counters", "acme_http01_add_token",
    "acme_http01_clear_tokens", "acme_write_iis_config_mode", "acme_write_iis_config",
    "acme_iis_explain", "acme_log_open", "acme_log_close", "acme_log_path", "acme_log_level",
    "acme_log", "acme_log_blob", "acme_get_order_url", "acme_prepare_certificate_key", "acme_resume_order", "acme_storing",
    "acme_revoke_certificate", "acme_change_account_key", "acme_deactivate_account", "acme_deactivate_authorizations",
    "acme_get_account",
    "acme_last_retry_after",
};

// The last word of every line a command prints about the shared library.
std::set<std::string> last_words(const std::string &command) {
    std::string cmd = command + " '" + LUMIVANE_SHARED_LIB + "'";
    std::set<std::string> words;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return words;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
        size_t sp = l.find_last_of(' ');
        if (sp != std::string::npos) words.insert(l.substr(sp + 1));
    }
    pclose(p);
    return words;
}

// Names the shared library defines in its dynamic symbol table.
std::set<std::string> exported_names() { return last_words("nm -D --defined-only"); }

bool is_mbedtls(const std::string &name) {
    return name.rfind("mbedtls_", 0) == 0 || name.rfind("psa_", 0) == 0 || name.find("libmbed") != std::string::npos;
}

}  // namespace

TEST(Exports, ExactlyTheInterface) {
    ASSERT_EQ(kInterface.size(), 52u);
    std::set<std::string> names = exported_names();
    ASSERT_FALSE(names.empty()) << "could not read the dynamic symbols of " << LUMIVANE_SHARED_LIB;
    for (const std::string &n : names) EXPECT_TRUE(kInterface.count(n)) << "unexpected export " << n;
    for (const std::string &n : kInterface) EXPECT_TRUE(names.count(n)) << n << " is not exported";
}

TEST(Exports, SonameCarriesMajorVersion) {
    std::string cmd = std::string("objdump -p '") + LUMIVANE_SHARED_LIB + "' | grep SONAME";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {0};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    EXPECT_NE(std::string(line).find("liblumivane-acme-http01.so.1"), std::string::npos) << line;
}

// Embedded, Mbed TLS is inside the library: nothing of it is needed from
// outside and nothing of it shows. Linked from the system, the library needs
// the system's Mbed TLS libraries.
TEST(Exports, MbedTlsEmbeddedOrNeeded) {
    std::set<std::string> needed = last_words("objdump -p");  // NEEDED lines end in the library name
    std::set<std::string> undefined = last_words("nm -D --undefined-only");
    ASSERT_TRUE(needed.count("libc.so.6")) << "could not read the dynamic section of " << LUMIVANE_SHARED_LIB;
    int mbed_needed = 0;
    for (const std::string &n : needed) mbed_needed += is_mbedtls(n);
    if (LUMIVANE_EMBEDDED_MBEDTLS) {
        EXPECT_EQ(mbed_needed, 0);
        for (const std::string &n : undefined) EXPECT_FALSE(is_mbedtls(n)) << "needs " << n << " from outside";
    } else {
        EXPECT_EQ(mbed_needed, 3) << "libmbedtls, libmbedx509 and libmbedcrypto";
    }
}
