// SPDX-License-Identifier: Apache-2.0
#include "core/identifiers.h"

#include <algorithm>
#include <cctype>

#include "base/ip_literal.h"

namespace {

bool same_host_name(std::string_view a, std::string_view b) {
    // tolower is undefined for negative values, which a plain char above 0x7F can be, hence the
    // casts.
    auto same = [](char x, char y) { return tolower((unsigned char)x) == tolower((unsigned char)y); };
    // Sizes are compared first because std::equal reads as many characters from b as a holds.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same);
}

}  // namespace

std::string ordered_name(std::string_view name, std::string *ordered) {
    ordered->clear();
    if (!ip::meant_as_address(name)) {
        ordered->assign(name);
        return "";
    }
    ip::Address a;
    std::string why = ip::read_address(name, &a);
    // On failure *ordered stays empty, as cleared above.
    if (why.empty()) *ordered = ip::address_text(a);
    return why;
}

const char *identifier_type(std::string_view name) {
    // Text that looks like an address but has no canonical form counts as "dns".
    return ip::meant_as_address(name) && !ip::canonical_address(name).empty() ? "ip" : "dns";
}

bool identifier_matches(std::string_view type, std::string_view value, std::string_view ordered) {
    const std::string_view want = identifier_type(ordered);
    if (type != want) return false;
    if (type == "dns") return same_host_name(value, ordered);
    // A CA may write an address in another valid form (RFC 8738 asks for the
    // canonical one, but the bytes are what the certificate holds).
    const std::string canonical = ip::canonical_address(value);
    // Only the CA's value is converted; ordered must already be the canonical text from
    // ordered_name, or equal addresses would not match.
    return !canonical.empty() && canonical == ordered;
}

std::string challenge_host(std::string_view name) {
    // The string_view makes == compare characters, not pointers.
    return std::string_view(identifier_type(name)) == "ip" ? ip::url_host(name) : std::string(name);
}
