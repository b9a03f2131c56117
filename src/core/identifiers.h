// SPDX-License-Identifier: Apache-2.0
// What a requested name becomes at the CA: a "dns" identifier (RFC 8555
// section 9.7.7) or, for an IP address, an "ip" one (RFC 8738), and how the
// CA's identifiers are matched back to the names ordered.
#pragma once
#include <string>
#include <string_view>

// Checks a requested name as written and gives the form it is ordered in:
// an IP address in its canonical text, a host name as it is. "" with *ordered
// set, or why not (the words after the quoted name).
std::string ordered_name(std::string_view name, std::string *ordered);

// "ip" for an IP address (in the form ordered_name gives), "dns" otherwise.
const char *identifier_type(std::string_view name);

// Whether the CA's identifier of this type and value is the ordered name:
// host names compare without regard to ASCII case, addresses by their bytes.
bool identifier_matches(std::string_view type, std::string_view value, std::string_view ordered);

// The name as the host of the challenge URL (an IPv6 address in brackets).
std::string challenge_host(std::string_view name);
