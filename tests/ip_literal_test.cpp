// SPDX-License-Identifier: Apache-2.0
// Reading IP addresses given as names, and their canonical text.
#include <gtest/gtest.h>

#include <string>

#include "base/ip_literal.h"

namespace {

// Checks how address text is told apart from host names, read into bytes and written back. One
// table runs the recognising, reading and writing functions of ip over the same text, so they have
// to agree on every row; the other tests fix the raw bytes, the names that are not addresses and
// the URL form. read_address answers with a reason, which is empty when the text was accepted, and
// fills the Address passed to it.
struct Case {
    const char *text;
    const char *canonical;  // "" when refused
    const char *why;        // a part of the refusal, "" when accepted
};

TEST(IpLiteral, ReadsStrictlyAndWritesCanonicalForms) {
    const Case cases[] = {
        {"192.0.2.1", "192.0.2.1", ""},
        {"0.0.0.0", "0.0.0.0", ""},
        {"255.255.255.255", "255.255.255.255", ""},
        {"2001:db8::1", "2001:db8::1", ""},
        {"2001:DB8:0:0:0:0:0:0001", "2001:db8::1", ""},
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", ""},  // the longer zero run is shortened
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", ""},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", ""},  // of equal runs, the first
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", ""},  // a single zero group stays
        {"::", "::", ""},
        {"::1", "::1", ""},
        {"fe80::", "fe80::", ""},
        {"64:ff9b::192.0.2.1", "64:ff9b::c000:201", ""},
        {"1.2.3.04", "", "leading zero (04)"},
        {"01.2.3.4", "", "leading zero"},
        {"1.2.3", "", "four decimal parts"},
        {"1.2.3.4.5", "", "four decimal parts"},
        {"1.2.3.256", "", "four decimal parts"},
        {"1..3.4", "", "four decimal parts"},
        {"1.2.3.4444", "", "four decimal parts"},
        {"1.2.3.", "", "four decimal parts"},
        {"::ffff:1.2.3.4", "", "IPv4-mapped IPv6 address: give the IPv4 address, 1.2.3.4"},
        {"::ffff:102:304", "", "give the IPv4 address, 1.2.3.4"},
        {"fe80::1%eth0", "", "zone index (%eth0)"},
        {"[::1]", "", "in brackets: give it without them, as ::1"},
        {"[2001:db8::1]:80", "", "as 2001:db8::1"},
        {"1::2::3", "", "\"::\" may stand only once"},
        {"1:2:3:4:5:6:7:8:9", "", "eight groups"},
        {"1:2:3:4:5:6:7", "", "eight groups"},
        {"1:2:3:4:5:6:7::8", "", "eight groups"},
        {":1:2:3:4:5:6:7", "", "hex digits"},
        {"1:2:3:4:5:6:7:", "", "hex digits"},
        {"12345::1", "", "hex digits"},
        {"1:2:3:4:5:6:7:8:", "", "hex digits"},
        {"1.2.3.4::", "", "hex digits"},
        {"::1.2.3.04", "", "hex digits"},
        {"1111:2222:3333:4444:5555:6666:255.255.255.2550", "", "too long"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ip::Address a;
        const std::string why = ip::read_address(c.text, &a);
        // Holds for the refused rows too: "1.2.3" has to count as an attempt at an address, or it
        // would pass for a host name.
        EXPECT_TRUE(ip::meant_as_address(c.text));
        if (*c.canonical) {
            EXPECT_EQ(why, "");
            EXPECT_EQ(ip::address_text(a), c.canonical);
            EXPECT_EQ(ip::canonical_address(c.text), c.canonical);
            // The canonical form reads back as itself.
            EXPECT_EQ(ip::canonical_address(c.canonical), c.canonical);
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
            EXPECT_EQ(a.version, 0);
            EXPECT_EQ(ip::canonical_address(c.text), "");
        }
    }
}

TEST(IpLiteral, AddressBytesAreWhatTheCertificateHolds) {
    ip::Address a;
    ASSERT_EQ(ip::read_address("192.0.2.10", &a), "");
    EXPECT_EQ(a.size(), 4u);
    // The length is passed explicitly because the address has a zero byte, where a C string would
    // end.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.bytes), 4), std::string("\xc0\x00\x02\x0a", 4));
    ASSERT_EQ(ip::read_address("2001:db8::a:1", &a), "");
    EXPECT_EQ(a.size(), 16u);
    // Here :: stands for four groups, eight zero bytes, and the groups a and 1 follow high byte
    // first, as 00 0a 00 01.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.bytes), 16),
              std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\x0a\0\x01", 16));
}

TEST(IpLiteral, HostNamesAreNotMeantAsAddresses) {
    for (const char *name : {"example.com", "1.example", "123.example.com", "xn--bcher-kva.example", "",
                             "example.com:8080", "a%b.example", "a[b.example"})
        EXPECT_FALSE(ip::meant_as_address(name)) << name;
    // Hostile lengths are refused without reading on.
    const std::string long_v4(4000, '1');
    // Digits without a single dot still count as an attempt at an address.
    EXPECT_TRUE(ip::meant_as_address(long_v4));
    ip::Address a;
    EXPECT_NE(ip::read_address(long_v4, &a), "");
    EXPECT_NE(ip::read_address(std::string(4000, ':'), &a), "");
}

TEST(IpLiteral, UrlHostBracketsIpv6Only) {
    // Without brackets the colons of the address could not be told from the one before a port.
    EXPECT_EQ(ip::url_host("2001:db8::1"), "[2001:db8::1]");
    EXPECT_EQ(ip::url_host("192.0.2.1"), "192.0.2.1");
}

}  // namespace
