// SPDX-License-Identifier: Apache-2.0
#include "http/connect_tunnel.h"

#include <mbedtls/base64.h>
#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <vector>

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

// A proxy's reply to CONNECT is a status line and a few headers; anything
// longer is no proxy we can talk to.
constexpr size_t kMaxReplyHead = 16384;
// How much of the proxy's reason phrase a message repeats.
constexpr size_t kReasonShown = 80;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool percent_decode(std::string_view in, std::string *out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            *out += in[i];
            continue;
        }
        if (i + 2 >= in.size()) return false;
        int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        *out += (char)(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// The proxy's text as a message may show it: printable ASCII only, cut.
std::string shown_reason(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, kReasonShown)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

std::string basic_credentials(const ProxyUrl &p) {
    std::string plain = p.user + ":" + p.password;
    std::vector<unsigned char> b64(4 * (plain.size() / 3 + 1) + 1);
    size_t written = 0;
    mbedtls_base64_encode(b64.data(), b64.size(), &written, reinterpret_cast<const unsigned char *>(plain.data()),
                          plain.size());
    std::string out(reinterpret_cast<const char *>(b64.data()), written);
    mbedtls_platform_zeroize(plain.data(), plain.size());
    mbedtls_platform_zeroize(b64.data(), b64.size());
    return out;
}

// Waits until fd is readable or the deadline passes: 1 readable, 0 time up, -1 error.
int wait_readable(int fd, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return 0;
        pollfd p{};
        p.fd = fd;
        p.events = POLLIN;
        int n = platform::poll_sockets(&p, 1, left > INT_MAX ? INT_MAX : (int)left);
        if (n > 0) return 1;
        if (n == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

}  // namespace

std::string ProxyUrl::shown() const { return "http://" + host + ":" + port; }

bool parse_proxy_url(std::string_view url, ProxyUrl *out, std::string *why) {
    *out = ProxyUrl{};
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) {
            *why = "the proxy URL holds a blank or a control character";
            return false;
        }
    }
    constexpr std::string_view scheme = "http://";
    if (url.substr(0, scheme.size()) != scheme) {
        *why = url.substr(0, 8) == "https://"
                   ? "only http:// proxies are supported (the TLS to the CA runs inside the tunnel)"
                   : "the proxy URL must begin with http://, as http://HOST:PORT";
        return false;
    }
    std::string_view rest = url.substr(scheme.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.size() < rest.size() && rest.substr(authority.size()) != "/") {
        *why = "the proxy URL may not have a path, as http://HOST:PORT";
        return false;
    }
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        size_t colon = userinfo.find(':');
        if (!percent_decode(userinfo.substr(0, colon), &out->user) ||
            (colon != std::string_view::npos && !percent_decode(userinfo.substr(colon + 1), &out->password))) {
            *why = "the user name or password of the proxy URL has a bad %-escape";
            return false;
        }
        for (const std::string *part : {&out->user, &out->password})
            for (unsigned char c : *part)
                if (c < 0x20 || c == 0x7f) {
                    *why = "the user name or password of the proxy URL holds a control character";
                    return false;
                }
        out->has_credentials = true;
    }
    size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        *why = "the proxy URL needs a host and a port, as http://HOST:PORT";
        return false;
    }
    std::string_view host = authority.substr(0, colon), port = authority.substr(colon + 1);
    if (host.size() > 255 || host.find_first_of("[]:@") != std::string_view::npos) {
        *why = "the proxy URL's host is not a host name or IPv4 address";
        return false;
    }
    long value = 0;
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        (value = std::stol(std::string(port))) < 1 || value > 65535) {
        *why = "the proxy URL's port must be a number from 1 to 65535";
        return false;
    }
    out->host = std::string(host);
    out->port = std::to_string(value);
    return true;
}

std::string redact_url(std::string_view url) {
    size_t start = url.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + "***@" + std::string(url.substr(start + at + 1));
}

net::Socket open_tunnel(const ProxyUrl &proxy, const std::string &host, const std::string &port, int timeout_ms,
                        std::string *error) {
    const std::string who = "proxy " + proxy.shown();
    std::string reason;
    net::Socket s = net::connect_tcp(proxy.host.c_str(), proxy.port.c_str(), timeout_ms, timeout_ms, &reason);
    if (!s.valid()) {
        *error = who + " not reached: " + reason;
        return s;
    }
    const std::string authority = host + ":" + port;
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                          "\r\nUser-Agent: lumivane-acme/1.0\r\n";
    if (proxy.has_credentials) {
        std::string token = basic_credentials(proxy);
        request += "Proxy-Authorization: Basic " + token + "\r\n";
        mbedtls_platform_zeroize(token.data(), token.size());
    }
    request += "\r\n";
    const bool sent = net::send_all(s.get(), request.data(), request.size());
    mbedtls_platform_zeroize(request.data(), request.size());
    if (!sent) {
        *error = who + " closed the connection before taking the tunnel request";
        return net::Socket();
    }

    // Read the reply head only: after a 2xx every further byte is the CA's.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string head;
    char buf[1024];
    size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        if (head.size() >= kMaxReplyHead) {
            *error = who + " sent a reply head of more than " + std::to_string(kMaxReplyHead) + " bytes";
            return net::Socket();
        }
        int ready = wait_readable(s.get(), deadline);
        if (ready == 0) {
            *error = who + " did not answer the tunnel request in time";
            return net::Socket();
        }
        ssize_t n = ready < 0 ? -1 : net::recv_some(s.get(), buf, std::min(sizeof buf, kMaxReplyHead - head.size()));
        if (n <= 0) {
            *error = head.empty() ? who + " closed the connection without answering the tunnel request"
                                  : who + " sent an incomplete reply to the tunnel request";
            return net::Socket();
        }
        head.append(buf, (size_t)n);
    }
    // "HTTP/1.1 200 Connection established"
    const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ' ||
        line.substr(9, 3).find_first_not_of("0123456789") != std::string_view::npos ||
        (line.size() > 12 && line[12] != ' ')) {
        *error = who + " sent no HTTP reply to the tunnel request";
        return net::Socket();
    }
    const int status = std::stoi(std::string(line.substr(9, 3)));
    const std::string said = "HTTP " + std::to_string(status) +
                             (line.size() > 13 ? " " + shown_reason(line.substr(13)) : std::string());
    if (status == 407) {
        *error = who + (proxy.has_credentials
                            ? " refused the user name and password of the proxy URL (" + said + ")"
                            : " asks for authentication (" + said +
                                  ") \xE2\x80\x94 give them in the proxy URL, as http://USER:PASSWORD@HOST:PORT");
        return net::Socket();
    }
    if (status < 200 || status > 299) {
        *error = who + " refused the tunnel to " + authority + " (" + said + ")";
        return net::Socket();
    }
    if (end + 4 != head.size()) {
        *error = who + " sent data of its own after opening the tunnel";
        return net::Socket();
    }
    return s;
}

}  // namespace http
