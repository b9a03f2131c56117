// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>

#include "lumivane_acme.h"

namespace {
// Checks acme_b64url against fixed input and output pairs, then against the lengths expected for
// longer input.
struct Vector {
    // A std::string, so that NUL bytes inside the input count towards size().
    std::string in;
    const char *out;
};
}  // namespace

TEST(Base64Url, Vectors) {
    const Vector vectors[] = {
        {"", ""},
        {"\xff", "_w"},
        {"\xfb\xff\xbf", "-_-_"},
        {"abc", "YWJj"},
        {"ab", "YWI"},
        {std::string("\0\0\0\0", 4), "AAAAAA"},
        {std::string("a\0b", 3), "YQBi"},
        {"Hello, world!", "SGVsbG8sIHdvcmxkIQ"},
    };
    for (const Vector &v : vectors) {
        char out[64];
        // With the buffer filled beforehand, a missing terminator shows up as trailing X
        // characters.
        memset(out, 'X', sizeof out);
        size_t n = acme_b64url(v.in.data(), v.in.size(), out);
        EXPECT_STREQ(out, v.out);
        EXPECT_EQ(n, strlen(v.out));
    }
}

TEST(Base64Url, Lengths) {
    unsigned char data[64];
    for (int i = 0; i < 64; i++) data[i] = (unsigned char)(i * 37 + 11);
    char out[128];
    // 32 bytes are ten groups of three plus two bytes: 40 + 3 = 43 characters, without padding.
    EXPECT_EQ(acme_b64url(data, 32, out), 43u);
    EXPECT_EQ(acme_b64url(data, 64, out), 86u);
    EXPECT_EQ(strlen(out), 86u);
    EXPECT_EQ(std::string(out).find_first_of("+/="), std::string::npos);
}
