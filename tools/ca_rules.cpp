// SPDX-License-Identifier: Apache-2.0
#include "ca_rules.h"

#include <string_view>

#include "base/ip_literal.h"

namespace cli {

namespace {

// The directory's host, in lower case, without port or credentials.
std::string directory_host(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return "";
    std::string_view rest = url.substr(scheme + 3);
    // The path goes first, so that an '@' or ':' inside it is not taken for credentials or a port.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    rest = rest.substr(0, rest.find(':'));
    std::string host(rest);
    for (char &c : host)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    // A fully qualified "host." has to compare equal to "host" in the suffix test of
    // is_lets_encrypt.
    if (!host.empty() && host.back() == '.') host.pop_back();
    return host;
}

bool is_lets_encrypt(const std::string &directory) {
    const std::string host = directory_host(directory);
    const std::string_view domain = ".api.letsencrypt.org";
    // The leading dot in domain makes the match stop at a label boundary:
    // "acme-v02.api.letsencrypt.org" matches, "xapi.letsencrypt.org" does not. The size test comes
    // first so the subtraction cannot wrap.
    return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0;
}

}  // namespace

std::string ip_certificate_note(const std::string &directory, const std::vector<std::string> &names,
                                const std::string &profile) {
    if (profile == "shortlived" || !is_lets_encrypt(directory)) return "";
    std::string addresses;
    for (const std::string &n : names)
        if (!ip::canonical_address(n).empty()) addresses += (addresses.empty() ? "" : ", ") + n;
    if (addresses.empty()) return "";
    return "Let's Encrypt certifies IP addresses (" + addresses +
           ") only with its shortlived profile (certificates of about six days, renewed every few days): ask for it "
           "with --profile shortlived, or it refuses the order";
}

}  // namespace cli
