// SPDX-License-Identifier: Apache-2.0
#include "transport_options.h"
#include "platform.h"

namespace cli {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale and UTF-8 bytes stay as
// they are.
std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return s;
}

std::string trimmed(const std::string &s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

}  // namespace

// Takes what lies between "://" and the next "/", "?" or "#", then drops user information and
// port: an authority of CA.Example:8443 gives "ca.example". Text without "://" gives "".
std::string url_host(const std::string &url) {
    const size_t start = url.find("://");
    if (start == std::string::npos) return "";
    std::string authority = url.substr(start + 3, url.find_first_of("/?#", start + 3) - (start + 3));
    // The last "@" is the separator, so one inside the user information does not cut the host
    // short.
    if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    // A bracketed IPv6 host contains colons itself, so it is handled before the cut at ":" below.
    // The brackets are left out of the result.
    if (!authority.empty() && authority[0] == '[') return lower(authority.substr(1, authority.find(']') - 1));
    return lower(authority.substr(0, authority.find(':')));
}

bool is_lets_encrypt_production(const std::string &directory_url) {
    // Only hosts are compared, so another path, port or letter case in the URL does not get round
    // the rule on --insecure.
    return url_host(directory_url) == url_host(kProductionDirectory);
}

bool is_lets_encrypt(const std::string &directory_url) {
    const std::string host = url_host(directory_url);
    return host == url_host(kProductionDirectory) || host == url_host(kStagingDirectory);
}

// Entries are lower-cased here but host is not: it must come in lower case, as url_host() returns
// it.
bool no_proxy_covers(const std::string &list, const std::string &host) {
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        std::string entry = lower(trimmed(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at)));
        // One past the end stops the loop after the last entry, since at == list.size() is still a
        // valid, empty entry.
        at = comma == std::string::npos ? list.size() + 1 : comma + 1;
        if (entry == "*") return true;
        // "*.example.org" and ".example.org" both become "example.org", so they cover that name
        // itself as well as the names below it.
        if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
        if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
        // A port written with the entry does not narrow it.
        if (size_t colon = entry.find(':'); colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos)
            entry.erase(colon);
        // Blank entries, as in "a,,b", must not reach the suffix test: an empty suffix fits every
        // host, and one ending in a dot would then match.
        if (entry.empty()) continue;
        if (host == entry) return true;
        // The dot before the suffix keeps the match on whole labels: "example.org" covers
        // "ca.example.org" but not "badexample.org".
        if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
            host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

std::string complete_transport(Options *o, const std::function<const char *(const char *)> &env) {
    if (o->insecure && is_lets_encrypt_production(o->directory))
        return "--insecure is refused with Let's Encrypt's production directory: a real CA's certificate is always "
               "verified";
    // A --proxy on the command line shuts out the environment altogether, NO_PROXY included.
    if (!o->proxy_given) {
        const char *proxy = env("HTTPS_PROXY");
        // An empty variable counts as unset, so the lower-case name is still tried.
        if (!proxy || !*proxy) proxy = env("https_proxy");
        const char *no_proxy = env("NO_PROXY");
        if (!no_proxy || !*no_proxy) no_proxy = env("no_proxy");
        if (proxy && *proxy && !(no_proxy && no_proxy_covers(no_proxy, url_host(o->directory)))) {
            const std::string value = proxy;
            // Read as unsigned char so that UTF-8 bytes from 0x80 up are not negative and taken
            // for control characters.
            for (unsigned char c : value)
                if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f)
                    return "HTTPS_PROXY: the value may not contain a double quote, a backslash or a control character";
            o->proxy = value;
        }
    }
    // "proxy.example:3128", as curl takes it, is an http:// proxy.
    if (!o->proxy.empty() && o->proxy.find("://") == std::string::npos) o->proxy = "http://" + o->proxy;
    // With --insecure nothing is verified: no store need be read.
    if (!o->system_trust && o->ca_bundle.empty() && !o->insecure && !is_lets_encrypt(o->directory))
        o->system_trust = true;
    return "";
}

void add_transport_members(const Options &o, Json *config) {
    // A reference into the caller's object. Members are added only when set, so what is not
    // configured is absent rather than empty or false.
    Json &c = *config;
    if (!o.ca_bundle.empty()) c["ca_bundle"] = platform::library_path(o.ca_bundle);
    if (o.system_trust) c["system_trust"] = true;
    if (!o.proxy.empty()) c["proxy"] = o.proxy;
}

}  // namespace cli
