// SPDX-License-Identifier: Apache-2.0
// The one URL splitter of the HTTP clients: what follows "http://" or
// "https://" becomes host, port text and path. Each client applies its own
// cuts and reads the port text its own way.
#pragma once
#include <string_view>

namespace http {

struct UrlParts {
    std::string_view host;
    std::string_view port;  // the text after ':' up to the path; empty when none was written
    bool has_port = false;  // a ':' ended the host
    std::string_view path;  // from the first '/' on, query included; "/" when there is none
};

// The host runs to the first ':' when that comes before the first '/', else
// to the '/' (or the end). No user information, bracketed IPv6 address or
// fragment is recognised.
inline UrlParts split_url(std::string_view rest) {
    UrlParts u;
    size_t slash = rest.find('/');
    size_t colon = rest.find(':');
    std::string_view authority = rest.substr(0, slash);
    u.path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (colon != std::string_view::npos && colon < authority.size()) {
        u.host = authority.substr(0, colon);
        u.port = authority.substr(colon + 1);
        u.has_port = true;
    } else {
        u.host = authority;
    }
    return u;
}

}  // namespace http
