// SPDX-License-Identifier: Apache-2.0
// IP addresses written as names (RFC 8738 identifiers): strict reading of
// their text and the one canonical form a CA and a certificate use. Only the
// standard library, so the command builds it too: both sides must agree on
// what is an address and how it is written.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace ip {

struct Address {
    int version = 0;  // 4 or 6; 0 when not read
    unsigned char bytes[16] = {};
    size_t size() const { return version == 4 ? 4 : version == 6 ? 16 : 0; }
};

// Whether a name is meant as an IP address rather than a host name: it
// begins with '[', or holds ':' among hex digits and dots only (a zone index
// may follow '%'), or only digits and dots (no host name's last label is
// numeric).
bool meant_as_address(std::string_view name);

// Reads an address: IPv4 as four decimal parts 0-255 without leading zeros;
// IPv6 as RFC 4291 text (hex groups, one "::", the last 32 bits optionally
// dotted), no zone index, no brackets. "" with *out filled when it is one a
// certificate can name; else why not, as words that follow the quoted name
// ("is not an IPv4 address: ..."). IPv4-mapped IPv6 addresses are refused in
// favour of their IPv4 form, which is what a CA validates and certifies.
std::string read_address(std::string_view text, Address *out);

// The RFC 1123 dotted quad or RFC 5952 text of an address (lower-case hex,
// no leading zeros, the longest run of two or more zero groups as "::").
std::string address_text(const Address &a);

// The text of an address given as its 4 or 16 bytes (a certificate's
// iPAddress entry); "" for any other length.
std::string address_text(std::string_view bytes);

// The canonical text of name when it is an acceptable address; "" otherwise.
std::string canonical_address(std::string_view name);

// The address as the host of a URL or a Host header: IPv6 in brackets.
std::string url_host(std::string_view canonical);

}  // namespace ip
