// SPDX-License-Identifier: Apache-2.0
// The alternate chains a CA names in Link headers: every header and every
// link in one, the rel types, and values no CA should send.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/link_header.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Urls = std::vector<std::string>;

}  // namespace

// Feeds lists of response headers to http::alternate_links and compares the URLs it returns, in
// order, with the expected ones. The first test is a table of well-formed and malformed headers,
// the second checks the upper bound on results. Together they fix how far damage spreads: a bad
// target costs only its own link, while broken syntax ends the reading of that header and later
// headers still count.
TEST(LinkHeader, AlternatesFromEveryHeaderAndEveryLink) {
    // The prefix has 19 characters, and 19 + 493 = 512. The table expects this URL to be dropped
    // and its first 511 characters to be accepted, which pins the limit from both sides.
    const std::string long_url = "https://ca.example/" + std::string(493, 'a');  // 512 characters
    const struct {
        const char *what;
        Headers headers;
        Urls want;
    } cases[] = {
        {"several headers, other relations and headers between",
         {{"Link", "<https://ca.example/dir>;rel=\"index\""},
          {"Link", "<https://ca.example/cert/1/1>;rel=\"alternate\""},
          {"Replay-Nonce", "abc"},
          {"link", "<https://ca.example/cert/1/2>; rel=alternate"}},
         {"https://ca.example/cert/1/1", "https://ca.example/cert/1/2"}},
        {"several links in one header, rel among others and in any case",
         {{"Link", "<https://a.example/1>; title=\"x, y; z\"; rel=\"up ALTERNATE\", <https://a.example/2>;rel=up, "
                   "<https://a.example/3>;rel=\"alternate\""}},
         {"https://a.example/1", "https://a.example/3"}},
        {"escaped quote inside a parameter",
         {{"Link", "<https://a.example/1>; title=\"a \\\" b\"; rel=\"alternate\""}},
         {"https://a.example/1"}},
        {"no closing bracket: the rest of the header is passed over",
         {{"Link", "<https://a.example/1;rel=\"alternate\""}, {"Link", "<https://a.example/2>;rel=alternate"}},
         {"https://a.example/2"}},
        {"no closing quote",
         {{"Link", "<https://a.example/1>;rel=\"alternate"}},
         {}},
        {"text where a parameter should be stops that header",
         {{"Link", "<https://a.example/1>;rel=alternate junk, <https://a.example/2>;rel=alternate"}},
         {}},
        {"a target with a blank, a control character or too long is passed over",
         {{"Link", "<https://a.example/x y>;rel=alternate, <https://a.example/\x01>;rel=alternate, <" + long_url +
                       ">;rel=alternate, <" + long_url.substr(0, 511) + ">;rel=alternate, <>;rel=alternate"}},
         {long_url.substr(0, 511)}},
        {"rel given twice: only the first counts",
         {{"Link", "<https://a.example/1>;rel=next;rel=alternate, <https://a.example/2>;rel=alternate;rel=next"}},
         {"https://a.example/2"}},
    };
    // The label tells which row failed, and EXPECT lets the remaining rows run.
    for (const auto &c : cases) EXPECT_EQ(http::alternate_links(c.headers), c.want) << c.what;
}

TEST(LinkHeader, AtMostTheBoundOfAlternates) {
    Headers many;
    std::string one;
    // Only the first link goes without a comma in front, so all twenty form one valid header
    // value.
    for (int i = 0; i < 20; i++) one += (i ? "," : "") + std::string("<https://a.example/") + std::to_string(i) + ">;rel=alternate";
    many.push_back({"Link", one});
    // These come after a header that already exceeds the bound, so none of them may show up in the
    // result.
    for (int i = 0; i < 20; i++) many.push_back({"Link", "<https://b.example/" + std::to_string(i) + ">;rel=alternate"});
    Urls got = http::alternate_links(many);
    // This must be an ASSERT, since front() and back() on an empty vector are undefined.
    ASSERT_EQ(got.size(), http::kMaxAlternateLinks);
    EXPECT_EQ(got.front(), "https://a.example/0");
    // Links 0 to 7 make eight, so the bound cuts inside the first header and keeps the earliest
    // links.
    EXPECT_EQ(got.back(), "https://a.example/7");
}
