// SPDX-License-Identifier: Apache-2.0
// Web roots written the Windows way in the configuration: a drive letter and
// backslashes, escaped for JSON or not. Values are taken raw, so the library
// gets the backslashes as they are written and Windows reads a run of them
// as one separator.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/platform/files.h"
#include "core/core.h"
#include "support/fake_ca.h"
#include "support/log_capture.h"
#include "support/process.h"

using namespace testsupport;

namespace {

std::string with_backslashes(std::string path) {
    for (char &c : path)
        if (c == '/') c = '\\';
    return path;
}

// Every backslash repeated `times` times, as escaping for JSON does once.
std::string repeat_backslashes(const std::string &path, int times) {
    std::string out;
    for (char c : path) out.append(c == '\\' ? (size_t)times : 1, c);
    return out;
}

TEST(WindowsWebroot, BackslashPathsFromTheConfigurationPublishAndWithdraw) {
    LogCapture log;
    TempDir tmp;
    FakeCa ca;
    const std::string native = with_backslashes(tmp.path());  // C:\users\...\Temp\lumivane-test-...
    struct Case {
        const char *what;
        std::string webroot;  // as the JSON text holds it
        std::string site;     // the same folder, below tmp
    };
    const Case cases[] = {
        {"escaped for JSON", repeat_backslashes(native + "\\inetpub\\site1", 2), "/inetpub/site1"},
        {"doubled, then escaped for JSON", repeat_backslashes(native + "\\inetpub\\site2", 4), "/inetpub/site2"},
        {"with a trailing backslash", repeat_backslashes(native + "\\inetpub\\site3\\", 2), "/inetpub/site3"},
        {"slashes and backslashes mixed", tmp.path() + "/inetpub\\\\site4", "/inetpub/site4"},
    };
    const std::string key_authorization = "tok-1.thumbprint";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string config = ca.config(tmp.path() + "/store");
        config.pop_back();
        config += ",\"webroot\":\"" + c.webroot + "\"}";
        ASSERT_EQ(acme_init(config.c_str()), 0) << acme_last_error() << "\n" << config;
        EXPECT_EQ(g.mode, 1);
        EXPECT_EQ(std::string(g.webroot), c.webroot);

        memset(g.authz, 0, sizeof g.authz);
        g.authz_count = 1;
        set_field(g.authz[0].domain, "a.test");
        set_field(g.authz[0].token, "tok-1");
        set_field(g.authz[0].key_authorization, key_authorization);
        // The web root must exist: only the folders below it are made.
        platform::make_directory((tmp.path() + "/inetpub").c_str(), false);
        platform::make_directory((tmp.path() + c.site).c_str(), false);
        ASSERT_EQ(publish_challenges(), 0) << g_err;
        const std::string token_file = tmp.path() + c.site + "/.well-known/acme-challenge/tok-1";
        EXPECT_EQ(read_file(token_file), key_authorization);
        EXPECT_EQ(std::string(g.authz[0].file), c.webroot + "/.well-known/acme-challenge/tok-1");

        withdraw_challenges();
        EXPECT_FALSE(platform::exists_no_follow(token_file.c_str()));
        EXPECT_TRUE(platform::exists_no_follow((tmp.path() + c.site + "/.well-known/acme-challenge").c_str()));
    }

    // Bare backslashes are no JSON ("\u" wants four hex digits, "\i" is no
    // escape at all): the configuration is refused as a whole, and nothing is made.
    std::string config = ca.config(tmp.path() + "/store");
    config.pop_back();
    config += ",\"webroot\":\"" + native + "\\inetpub\\site5\"}";
    EXPECT_EQ(acme_init(config.c_str()), -1);
    EXPECT_STREQ(acme_last_error(), "config not a JSON object");
    EXPECT_FALSE(platform::exists_no_follow((tmp.path() + "/inetpub/site5").c_str()));
}

}  // namespace
