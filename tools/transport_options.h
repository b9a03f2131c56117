// SPDX-License-Identifier: Apache-2.0
// How the command reaches its CA: the trust it gives the library (extra
// roots, the system's store), the proxy (from --proxy or the environment)
// and the rules around --insecure.
#pragma once
#include <functional>
#include <string>

#include "json.h"
#include "options.h"

namespace cli {

// Whether the directory is one of Let's Encrypt's (production or staging),
// whose roots the library has built in.
bool is_lets_encrypt(const std::string &directory_url);
bool is_lets_encrypt_production(const std::string &directory_url);

// Whether a NO_PROXY list (comma-separated names, domain suffixes, "*")
// covers host.
bool no_proxy_covers(const std::string &list, const std::string &host);

// The host of an https:// URL, lower-case, without port.
std::string url_host(const std::string &url);

// Completes the options after parsing: refuses --insecure with Let's
// Encrypt's production directory, takes the proxy from HTTPS_PROXY or
// https_proxy unless --proxy was given or NO_PROXY or no_proxy covers the
// CA's host, and turns the system's trust store on for a CA other than
// Let's Encrypt when no --ca-bundle names its trust. `env` reads a variable
// (null when unset). "" or a usage error.
std::string complete_transport(Options *o, const std::function<const char *(const char *)> &env);

// The configuration members for the library.
void add_transport_members(const Options &o, Json *config);

}  // namespace cli
