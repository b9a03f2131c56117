// SPDX-License-Identifier: Apache-2.0
// The CA's connection through an HTTP proxy: a CONNECT tunnel (RFC 9110
// section 9.3.6), with basic authentication from the proxy URL. TLS runs
// inside the tunnel as on a direct connection.
#pragma once
#include <string>
#include <string_view>

#include "http/net.h"

namespace http {

struct ProxyUrl {
    std::string host, port;
    std::string user, password;  // percent-decoded; both empty when the URL has none
    bool has_credentials = false;
    // "http://HOST:PORT": what messages and logs show, never the credentials.
    std::string shown() const;
};

// Reads "http://[USER[:PASSWORD]@]HOST:PORT[/]". False with the reason in
// *why, which never repeats the user information.
bool parse_proxy_url(std::string_view url, ProxyUrl *out, std::string *why);

// The URL with its user information, if any, written as "***", for logs.
std::string redact_url(std::string_view url);

// Connects to the proxy within timeout_ms and asks it for a tunnel to
// host:port; reads at most a bounded reply head, also within timeout_ms.
// On success the socket carries the bytes to and from host:port. On failure
// an invalid socket and *error says what went wrong, naming the proxy.
net::Socket open_tunnel(const ProxyUrl &proxy, const std::string &host, const std::string &port, int timeout_ms,
                        std::string *error);

}  // namespace http
