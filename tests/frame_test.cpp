// The frame's reading functions: version, last error, getters.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "lumivane_acme.h"

TEST(Frame, VersionCarriesSevenHexRevision) {
    EXPECT_TRUE(std::regex_match(acme_version(), std::regex("1\\.0\\.7 \\([0-9a-f]{7}\\)"))) << acme_version();
}

TEST(Frame, LastErrorAndGettersStartEmpty) {
    ASSERT_NE(acme_last_error(), nullptr);
    EXPECT_STREQ(acme_last_error(), "");
    for (const char *text : {acme_get_certificate(), acme_get_private_key(), acme_get_certificate_path(),
                             acme_get_private_key_path()}) {
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "");
    }
}

TEST(Frame, SetErrorFormatsAndCuts) {
    acme_set_error("connect %s:%s failed: %s", "ca.example", "443", "refused");
    EXPECT_STREQ(acme_last_error(), "connect ca.example:443 failed: refused");
    acme_set_error("%s", std::string(5000, 'e').c_str());
    EXPECT_EQ(std::string(acme_last_error()), std::string(1023, 'e'));
    acme_set_error(nullptr);  // a host passing no format is not crashed
    EXPECT_STREQ(acme_last_error(), "");
    acme_log(2, nullptr);
}
