// SPDX-License-Identifier: Apache-2.0
// The frame's reading functions: version, last error, getters.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>

#include "core/core.h"
#include "lumivane_acme.h"

TEST(Frame, VersionCarriesSevenHexRevision) {
    EXPECT_TRUE(std::regex_match(acme_version(), std::regex("1\\.2\\.0 \\([0-9a-f]{7}\\)" LUMIVANE_PLATFORM_NOTE)))
        << acme_version();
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

// What an entry point's body throws stops at the C boundary as an error.
TEST(Frame, GuardTurnsExceptionsIntoFailures) {
    EXPECT_EQ(guard_entry(-1, []() -> int { throw std::bad_alloc(); }), -1);
    EXPECT_STREQ(acme_last_error(), "oom");
    EXPECT_STREQ(guard_entry<const char *>("[]", []() -> const char * { throw std::length_error("too long"); }), "[]");
    EXPECT_STREQ(acme_last_error(), "internal error: too long");
    EXPECT_EQ(guard_entry(-1, [] { return 0; }), 0);
}
