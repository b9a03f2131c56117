// SPDX-License-Identifier: Apache-2.0
// Whole certificate runs in webroot mode against Pebble: the library writes
// token files, nginx on port 80 serves them, and they are gone afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/e2e_fixture.h"

namespace e2e {
namespace {

const std::string kLocal80 = "127.0.0.1:80";

class Webroot : public E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        mkdir(webroot().c_str(), 0755);  // the library makes only the folders below it
    }
    std::string webroot() const { return tmp.path() + "/site"; }
    std::string webroot_config() const { return ",\"webroot\":\"" + webroot() + "\""; }

    // Token files the library recorded, and whether each is on disk now.
    std::vector<std::string> token_files() const {
        std::vector<std::string> out;
        for (int i = 0; i < g.authz_count; ++i)
            if (g.authz[i].file[0]) out.push_back(g.authz[i].file);
        return out;
    }
    static bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

    Nginx nginx;
};

TEST_F(Webroot, SeveralDomainsFromOrderToStoredCertificate) {
    const std::vector<std::string> names = {kE2eNames[0], kE2eNames[2]};
    ASSERT_TRUE(nginx.start(nginx_webroot_server(kLocal80, webroot()))) << nginx.output();
    ASSERT_NO_FATAL_FAILURE(init_and_order(names, webroot_config()));
    EXPECT_EQ(status_text("mode"), "webroot");

    JsonValue report = check_report();
    ASSERT_EQ(report.items.size(), names.size()) << acme_last_error();
    for (int i = 0; i < (int)names.size(); ++i) {
        const JsonValue &item = report.items[i];
        EXPECT_EQ(item.get("reachable")->text, "1") << item.get("detail")->text;
        const std::string file = webroot() + "/.well-known/acme-challenge/" + g.authz[i].token;
        EXPECT_EQ(item.get("file")->text, file);
        EXPECT_EQ(read_file(file), g.authz[i].key_authorization);
    }
    EXPECT_EQ(status_text("listener_running"), "0");  // nginx answers, not the library

    ASSERT_EQ(acme_validate(), 0) << acme_last_error();
    EXPECT_EQ(status_text("state"), "validated");
    ASSERT_EQ(token_files().size(), names.size());
    for (const std::string &f : token_files()) EXPECT_FALSE(exists(f)) << f;
    for (const std::string &n : names) EXPECT_TRUE(logged("INFO", "validate: " + n + " VALID")) << n;

    ASSERT_NO_FATAL_FAILURE(finalize_and_check_files(names));
    ASSERT_NO_FATAL_FAILURE(reset_and_check());
    EXPECT_EQ(status_text("mode"), "webroot");  // reset keeps the configuration
}

TEST_F(Webroot, PreflightFailureRemovesTheTokenFiles) {
    // nginx serves another directory, so every token is a 404.
    ASSERT_TRUE(nginx.start(nginx_webroot_server(kLocal80, tmp.path() + "/elsewhere"))) << nginx.output();
    ASSERT_NO_FATAL_FAILURE(init_and_order({kE2eNames[1]}, webroot_config()));

    EXPECT_EQ(acme_validate(), -1);
    EXPECT_EQ(std::string(acme_last_error()).rfind("preflight failed for " + kE2eNames[1], 0), 0u)
        << acme_last_error();
    EXPECT_NE(std::string(acme_last_error()).find("got HTTP 404"), std::string::npos);
    EXPECT_TRUE(logged("ERROR", "preflight: locally this site returns HTTP 404"));
    ASSERT_EQ(token_files().size(), 1u);
    EXPECT_FALSE(exists(token_files()[0]));
    EXPECT_TRUE(logged("DEBUG", "cleanup: removed " + token_files()[0]));
    EXPECT_EQ(status_text("state"), "ordered");
}

// A redirect to https passes the self-check as the CA accepts it; this CA
// then finds nothing on port 443 and the run ends at the authorization.
TEST_F(Webroot, RedirectToHttpsPassesThePreflight) {
    ASSERT_TRUE(nginx.start(nginx_fixed_server(kLocal80, "return 301 https://$host$request_uri;"))) << nginx.output();
    ASSERT_NO_FATAL_FAILURE(init_and_order({kE2eNames[0]}, webroot_config()));

    JsonValue report = check_report();
    ASSERT_EQ(report.items.size(), 1u) << acme_last_error();
    EXPECT_EQ(report.items[0].get("reachable")->text, "1");
    EXPECT_EQ(report.items[0].get("detail")->text, "redirected to https (accepted by CA)");

    EXPECT_EQ(acme_validate(), -1);
    EXPECT_TRUE(logged("INFO", "preflight OK for " + kE2eNames[0] + " (redirect to https \xE2\x80\x94 CA accepts this)"));
    EXPECT_TRUE(logged("INFO", "validate: responding to challenge for " + kE2eNames[0]));
    EXPECT_EQ(std::string(acme_last_error()).rfind("authorization invalid: ", 0), 0u) << acme_last_error();
    EXPECT_FALSE(logged("ERROR", "the CA never reached our listener"));  // no listener in webroot mode
    EXPECT_FALSE(exists(token_files().at(0)));
}

}  // namespace
}  // namespace e2e
