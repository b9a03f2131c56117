// SPDX-License-Identifier: Apache-2.0
// The plain-HTTP prober: fetches a challenge URL the way the CA's validation
// server will (no TLS, port 80 unless named, IPv6 before IPv4, redirects
// followed), so a routing fault shows up before the CA is asked.

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_literal.h"
#include "base/text.h"
#include "http/message_reader.h"
#include "http/net.h"
#include "http/prober.h"
#include "http/url.h"
#include "lumivane_acme.h"

namespace {

// Bounds a blocked send; the reply's wait is the caller's (probe_options).
constexpr int kSendTimeoutMs = 10000;
// A connect gets its own shorter limit: a dropped SYN never answers, and the
// self-check should say so well before the CA would give up.
constexpr int kConnectTimeoutMs = 5000;
constexpr size_t kUrlSize = 1024;
constexpr size_t kHostSize = 256;
constexpr size_t kRequestSize = 2048;
// A challenge answer is well under 1 KiB; the cap keeps an endless stream
// from eating the host's memory.
constexpr size_t kMaxBody = size_t{1} << 20;
// What the TRACE line of a raw response shows at most.
constexpr size_t kMaxLoggedRaw = size_t{2} << 20;
// Addresses tried for one host; resolvers return a handful.
constexpr size_t kMaxCandidates = 16;
// URLs of a probe remembered to see a redirect loop.
constexpr size_t kMaxRemembered = 32;

// A header value kept for the caller, at most as long as a host name.
void set_field_text(std::string &out, std::string_view value) { out.assign(value.substr(0, kHostSize)); }

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";
constexpr const char kDash[] = "\xE2\x80\x94";

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Where a probe's log lines and error text go: straight to the run log and
// the last-error text, or into the caller's record.
class Narrator {
public:
    explicit Narrator(probe_record *record) : record_(record) {}
    void log(int level, const char *fmt, ...) ACME_PRINTF(3, 4) {
        if (level > acme_log_level()) return;
        char text[8192];  // as long as a run-log line
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        if (record_)
            record_->lines.push_back({level, text});
        else
            acme_log(level, "%s", text);
    }
    void error(const char *fmt, ...) ACME_PRINTF(2, 3) {
        char text[1024];  // as long as the last-error text
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        if (record_)
            record_->error = text;
        else
            acme_set_error("%s", text);
    }
    const char *last_error() const { return record_ ? record_->error.c_str() : acme_last_error(); }

private:
    probe_record *record_;
};

struct Target {
    char host[kHostSize];  // as the resolver takes it: an IPv6 address without brackets
    bool bracketed;        // the URL wrote the host as [IPv6]
    int port;
    std::string_view path;  // points into the URL it was split from
};

// The host as a URL and a Host header write it.
std::string authority_host(const Target &t) {
    return t.bracketed ? "[" + std::string(t.host) + "]" : std::string(t.host);
}

// Splits an "http://" URL into host, port and path; a host in brackets is an
// IPv6 address (RFC 3986 section 3.2.2). False when the port does not fit a
// TCP port (the resolver would silently wrap it to another one) or a bracket
// is not closed or holds no IPv6 address.
bool split_target(const char *url, Target *t) {
    std::string_view rest = std::string_view(url).substr(kHttp.size());
    t->bracketed = rest.starts_with('[');
    http::UrlParts u;
    if (t->bracketed) {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos || close > rest.find('/')) return false;
        std::string_view after = rest.substr(close + 1);
        if (!after.empty() && after.front() != ':' && after.front() != '/') return false;
        u = http::split_url(after);  // ":port/path" or "/path": an empty host
        u.host = rest.substr(1, close - 1);
        // Only an address goes in brackets; a name there would reach the resolver.
        ip::Address a;
        if (!ip::read_address(u.host, &a).empty() || a.version != 6) return false;
    } else {
        u = http::split_url(rest);
    }
    set_field(t->host, u.host);
    t->path = u.path;
    t->port = 80;
    if (u.has_port) {
        // Leading-digits conversion, so "8080x" reads 8080 and "" reads 0.
        std::string port_text(u.port);
        errno = 0;
        long port = strtol(port_text.c_str(), nullptr, 10);
        if (errno == ERANGE || port < 0 || port > 65535) return false;
        t->port = static_cast<int>(port);
    }
    return true;
}

// The socket as the message reader sees it; every wait is bounded by the
// receive time limit and by the hop's deadline.
class SocketSource : public http::ByteSource {
public:
    SocketSource(int fd, int wait_ms) : fd_(fd), wait_ms_(wait_ms) {}
    long read(char *buf, size_t len, http::Clock::time_point until) override {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - http::Clock::now()).count();
        int wait = static_cast<int>(std::clamp<long long>(left, 0, wait_ms_));
        pollfd p{};
        p.fd = fd_;
        p.events = POLLIN;
        int n;
        do {
            n = platform::poll_sockets(&p, 1, wait);
        } while (n < 0 && errno == EINTR);
        if (n == 0) return kTimedOut;
        ssize_t got = net::recv_some(fd_, buf, len);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kTimedOut;
        if (got > 0 && raw_.size() < kMaxLoggedRaw)
            raw_.append(buf, std::min(static_cast<size_t>(got), kMaxLoggedRaw - raw_.size()));
        return got > 0 ? static_cast<long>(got) : 0;  // a reset ends the stream like a close
    }
    // The bytes as they came, for the TRACE log.
    const std::string &raw() const { return raw_; }

private:
    int fd_;
    int wait_ms_;
    std::string raw_;
};

std::string address_text(const addrinfo *a) {
    char text[INET6_ADDRSTRLEN] = "";
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
    return text;
}

// The order a CA's validation server tries: IPv6 addresses first, IPv4 only
// after every IPv6 connection failed; within a family, the resolver's order.
std::vector<const addrinfo *> candidates(const addrinfo *list) {
    std::vector<const addrinfo *> out;
    for (int family : {AF_INET6, AF_INET})
        for (const addrinfo *a = list; a && out.size() < kMaxCandidates; a = a->ai_next)
            if (a->ai_family == family) out.push_back(a);
    return out;
}

// What a failed connect means for the person reading the self-check: a
// dropped connection and a refused one call for different fixes.
std::string connect_failure(int err, int family, const std::string &addr, int port) {
    char text[256];
    if (err == ETIMEDOUT) {
        const bool v6 = family == AF_INET6;
        snprintf(text, sizeof text,
                 "no answer from %s%s%s:%d within %d s %s a firewall is dropping the connection, or the address is wrong",
                 v6 ? "[" : "", addr.c_str(), v6 ? "]" : "", port, kConnectTimeoutMs / 1000, kDash);
    } else if (err == ECONNREFUSED) {
        snprintf(text, sizeof text, "refused %s nothing listens on port %d there", kDash, port);
    } else {
        return platform::error_text(err);
    }
    return text;
}

// Resolves and connects, trying every address; an invalid socket on
// failure, with the reason recorded. conn names the address connected to.
net::Socket connect_hop(const Target &t, const probe_options &opt, probe_connection *conn, Narrator &n) {
    char port_text[16];
    snprintf(port_text, sizeof port_text, "%d", t.port);
    net::AddrList list;
    int rc = net::resolve(t.host, port_text, opt.family, &list);
    std::vector<const addrinfo *> order = rc == 0 ? candidates(list.get()) : std::vector<const addrinfo *>();
    if (rc != 0 || order.empty()) {
        n.error("preflight: DNS lookup failed for %s", t.host);
        conn->failure = probe_failure::dns;
        n.log(0, "preflight: getaddrinfo(%s) failed rc=%d", t.host, rc);
        return net::Socket();
    }
    std::string failed;  // the addresses that did not take the connection
    std::string why;     // what the last of them did
    bool any_socket = false;
    for (size_t i = 0; i < order.size(); ++i) {
        const addrinfo *a = order[i];
        const std::string addr = address_text(a);
        const bool last = i + 1 == order.size();
        n.log(2, "preflight: %s resolves to %s (connecting :%d)", t.host, addr.c_str(), t.port);
        net::Socket s = net::stream_socket(a);
        int err = s.valid() ? 0 : errno;
        if (s.valid()) {
            any_socket = true;
            net::set_io_timeouts(s.get(), kSendTimeoutMs);
            err = net::connect_within(s.get(), a->ai_addr, a->ai_addrlen, kConnectTimeoutMs);
            if (err == 0) {
                conn->family = a->ai_family;
                conn->address = addr;
                return s;
            }
        }
        const std::string reason = err == ETIMEDOUT ? "connection timed out" : platform::error_text(err);
        if (a->ai_family == AF_INET6) conn->ipv6_unreachable.push_back(addr + " (" + reason + ")");
        failed += (failed.empty() ? "" : ", ") + addr;
        why = connect_failure(err, a->ai_family, addr, t.port);
        if (!last)
            n.log(1, "preflight: cannot connect to %s (%s):%d %s %s; trying the next address", t.host, addr.c_str(),
                  t.port, kDash, why.c_str());
    }
    if (!any_socket) {
        n.error("preflight: socket failed");
        return net::Socket();
    }
    conn->failure = probe_failure::connect;
    n.error("preflight: cannot connect to %s (%s):%d %s %s", t.host, failed.c_str(), t.port, kDash, why.c_str());
    n.log(0, "%s", n.last_error());
    return net::Socket();
}

// Sends the request of one hop; false with the reason recorded.
bool send_request(int fd, const Target &t, const char *host_header, Narrator &n) {
    bool override = host_header && *host_header;
    if (override) n.log(2, "preflight: connecting to %s but sending Host: %s", t.host, host_header);
    char request[kRequestSize];
    int len = snprintf(request, sizeof request,
                       "GET %.*s HTTP/1.1\r\nHost: %s\r\nUser-Agent: lumivane-acme-http01-preflight\r\n"
                       "Accept: */*\r\nConnection: close\r\n\r\n",
                       static_cast<int>(t.path.size()), t.path.data(),
                       override ? host_header : authority_host(t).c_str());
    // The caller's inputs are bounded so that this cannot happen; a cut
    // request must never go out.
    if (len < 0 || static_cast<size_t>(len) >= sizeof request) {
        n.error("preflight: request for %s does not fit in %zu bytes", t.host, sizeof request);
        return false;
    }
    n.log(4, "preflight: request:\n%s", request);
    if (!net::send_all(fd, request, static_cast<size_t>(len))) {
        n.error("preflight: send failed");
        return false;
    }
    return true;
}

// Reads the reply of one hop, waiting as long as a CA would. A server that
// keeps the connection open after a reply without a length ends it through
// that wait: what arrived by then is the answer, as it is for a body cut
// short (its status and Location still tell where the hop leads). False when
// no reply could be read.
bool read_reply(int fd, const Target &t, const probe_options &popt, http::Message *m, probe_connection *conn,
                Narrator &n) {
    const int wait_ms = std::max(popt.reply_wait_ms, 1);
    SocketSource source(fd, wait_ms);
    http::ReadOptions opt;
    opt.max_message = SIZE_MAX;  // the body is cut instead
    opt.keep_body = kMaxBody;
    const http::Clock::time_point start = http::Clock::now();
    opt.deadline = start + std::chrono::milliseconds(wait_ms);
    http::ReadError e = http::read_message(source, opt, m);
    n.log(4, "preflight: raw response (%lu bytes):\n%s", static_cast<unsigned long>(source.raw().size()),
             source.raw().c_str());
    bool ok = e == http::ReadError::none ||
              ((e == http::ReadError::timed_out || e == http::ReadError::truncated) && m->head_complete);
    if (ok) {
        const long long took =
            std::chrono::duration_cast<std::chrono::milliseconds>(http::Clock::now() - start).count();
        if (took > popt.slow_reply_ms) {
            conn->slowest_reply_ms = std::max(conn->slowest_reply_ms, static_cast<int>(std::min<long long>(took, INT_MAX)));
            n.log(1, "preflight: %s answered only after %.1f s %s a CA waits up to %d s, so this still passes",
                  t.host, static_cast<double>(took) / 1000.0, kDash, wait_ms / 1000);
        }
    } else if (e == http::ReadError::timed_out) {
        conn->failure = probe_failure::no_reply;
        n.error("preflight: %s took the connection but sent no answer within %d s %s a CA gives up after as long",
                t.host, wait_ms / 1000, kDash);
    } else {
        conn->failure = probe_failure::malformed;
        n.error("preflight: malformed response from %s", t.host);
    }
    return ok;
}

bool is_ip_literal(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') return true;
    // Also the short forms a resolver takes as an address ("127.1").
    return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Why a CA would not follow a redirect to url; "" when it would.
std::string broken_redirect_rule(std::string_view url) {
    // Another scheme is refused as an unsupported URL, as on the first hop.
    const bool https = url.starts_with(kHttps);
    if (!https && !url.starts_with(kHttp)) return "";
    std::string_view rest = url.substr(https ? kHttps.size() : kHttp.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    std::string_view host = authority, port;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        host = authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1);
        if (close != std::string_view::npos && authority.substr(close + 1).starts_with(":")) port = authority.substr(close + 2);
    } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (!port.empty() && port != "80" && port != "443")
        return "a CA follows redirects to ports 80 and 443 only, not to port " + std::string(port.substr(0, 16));
    if (is_ip_literal(host)) return "a CA follows redirects to names only, not to the IP address " + std::string(host.substr(0, 64));
    return "";
}

// Checks the Host override before any traffic: it must fit a host name
// field and must not smuggle further header lines into the request.
bool host_header_acceptable(const char *host_header, Narrator &n) {
    if (!host_header || !*host_header) return true;
    size_t len = strlen(host_header);
    if (len >= kHostSize) {
        n.error("preflight: Host header too long (%zu characters, at most %zu)", len, kHostSize - 1);
        return false;
    }
    if (has_line_break(host_header)) {
        n.error("preflight: Host header must not contain line breaks");
        return false;
    }
    return true;
}

int probe(const char *url, const probe_options &opt, int *status_out, char **body_out, probe_connection *conn) {
    Narrator n(opt.record);
    char current[kUrlSize];
    set_field(current, url ? std::string_view(url) : std::string_view());
    if (opt.max_redirects < 0) {
        n.error("preflight: too many redirects");
        conn->failure = probe_failure::too_many_redirects;
        return -1;
    }
    if (!host_header_acceptable(opt.host_header, n)) {
        conn->failure = probe_failure::other;
        return -1;
    }
    // The URLs fetched so far, to tell a loop from a long chain.
    std::vector<std::string> fetched;
    // A relative redirect keeps the name (and port 80): nothing to check.
    bool relative = false;

    for (int redirects = 0;;) {
        std::string_view cur(current);
        if (redirects > 0 && !relative && opt.ca_redirect_rules) {
            const std::string rule = broken_redirect_rule(cur);
            if (!rule.empty()) {
                conn->failure = probe_failure::redirect_rule;
                n.error("preflight: a redirect leads to %s, which a CA does not follow: %s", current, rule.c_str());
                return -1;
            }
        }
        if (cur.starts_with(kHttps)) {
            n.log(1,
                     "preflight: target redirected to HTTPS (%s) \xE2\x80\x94 %s follows this and "
                     "ignores the certificate, so it is still acceptable",
                     current, opt.ca_name && *opt.ca_name ? opt.ca_name : "the CA");
            HeapText empty = copy_text("");
            if (!empty) return -1;
            *status_out = 299;
            *body_out = empty.release();
            return 0;
        }
        // A line break would let the URL write extra header lines.
        Target t;
        if (!cur.starts_with(kHttp) || has_line_break(cur) || !split_target(current, &t)) {
            n.error("preflight: unsupported URL %s", current);
            conn->failure = redirects > 0 ? probe_failure::redirect_rule : probe_failure::other;
            return -1;
        }

        *status_out = 0;
        *body_out = nullptr;
        conn->family = 0;
        conn->address.clear();
        conn->server.clear();
        if (fetched.size() < kMaxRemembered) fetched.emplace_back(current);

        http::Message m;
        {
            net::Socket s = connect_hop(t, opt, conn, n);
            if (!s.valid()) return -1;
            if (!send_request(s.get(), t, opt.host_header, n)) {
                conn->failure = probe_failure::other;
                return -1;
            }
            if (!read_reply(s.get(), t, opt, &m, conn, n)) return -1;
        }
        *status_out = m.status;
        set_field_text(conn->server, m.header("Server").value_or(""));
        // The caller gets a C text: it ends at the first zero byte.
        std::string_view text(m.body);
        HeapText body = copy_text(text.substr(0, text.find('\0')));
        if (!body) {
            *status_out = 0;
            conn->failure = probe_failure::other;
            return -1;
        }
        n.log(2, "preflight: GET %s -> HTTP %d", current, m.status);

        char location[kUrlSize];
        set_field(location, m.header("Location").value_or(""));
        bool redirect = m.status == 301 || m.status == 302 || m.status == 307 || m.status == 308;
        if (!redirect || location[0] == '\0') {
            *body_out = body.release();
            return 0;
        }
        n.log(2, "preflight: redirect -> %s", location);
        relative = location[0] == '/';
        if (relative) {
            // A relative target goes to the current host on port 80, as the CA does.
            char absolute[kRequestSize];
            snprintf(absolute, sizeof absolute, "http://%s%s", authority_host(t).c_str(), location);
            set_field(current, absolute);
        } else {
            set_field(current, location);
        }
        if (std::find(fetched.begin(), fetched.end(), std::string(current)) != fetched.end()) conn->redirect_loop = true;
        if (++redirects > opt.max_redirects) {
            conn->failure = probe_failure::too_many_redirects;
            if (!opt.ca_redirect_rules)
                n.error("preflight: too many redirects");
            else if (conn->redirect_loop)
                n.error("preflight: too many redirects %s the redirects go round in a loop (back to %s); a CA "
                        "follows at most %d",
                        kDash, current, opt.max_redirects);
            else
                n.error("preflight: too many redirects %s a CA follows at most %d", kDash, opt.max_redirects);
            return -1;
        }
    }
}

}  // namespace

int probe_url(const char *url, const probe_options &opt, int *status_out, char **body_out, probe_connection *conn) {
    probe_connection sink;
    return probe(url, opt, status_out, body_out, conn ? conn : &sink);
}

void probe_record::replay() const {
    for (const line &l : lines) acme_log(l.level, "%s", l.text.c_str());
    if (!error.empty()) acme_set_error("%s", error.c_str());
}

const char *family_name(int family) {
    if (family == AF_INET6) return "IPv6";
    if (family == AF_INET) return "IPv4";
    return "";
}

extern "C" {

int acme_http_plain_get_host(const char *url, const char *host_header, int *status_out, char **body_out,
                             int max_redirects) {
    // Null outputs mean the caller does not want them; the body is still released.
    int status_sink = 0;
    char *body_sink = nullptr;
    probe_options opt;
    opt.host_header = host_header;
    opt.max_redirects = max_redirects;
    int rc = probe_url(url, opt, status_out ? status_out : &status_sink, body_out ? body_out : &body_sink, nullptr);
    free(body_sink);
    return rc;
}

int acme_http_plain_get(const char *url, int *status_out, char **body_out, int max_redirects) {
    return acme_http_plain_get_host(url, nullptr, status_out, body_out, max_redirects);
}

}  // extern "C"
