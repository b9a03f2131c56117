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
    "acme_log", "acme_log_blob",
};

// Names the shared library defines in its dynamic symbol table.
std::set<std::string> exported_names() {
    std::string cmd = std::string("nm -D --defined-only '") + LUMIVANE_SHARED_LIB + "'";
    std::set<std::string> names;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return names;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[400];
        if (sscanf(line, "%63s %7s %399s", addr, type, name) == 3) names.insert(name);
    }
    pclose(p);
    return names;
}

}  // namespace

TEST(Exports, ExactlyTheInterface) {
    ASSERT_EQ(kInterface.size(), 42u);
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
