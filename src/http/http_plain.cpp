// The plain-HTTP prober: fetches a challenge URL the way the CA's validation
// server will (no TLS, port 80 unless named, redirects followed), so a
// routing fault shows up before the CA is asked.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "http/net.h"
#include "lumivane_acme.h"

namespace {

constexpr int kIoTimeoutMs = 10000;
constexpr size_t kUrlSize = 1024;
constexpr size_t kHostSize = 256;
constexpr size_t kRequestSize = 2048;
constexpr size_t kFirstCapacity = 65536;
constexpr size_t kRecvChunk = 4096;
// A challenge answer is well under 1 KiB; the cap keeps an endless stream
// from eating the host's memory.
constexpr size_t kMaxBody = size_t{1} << 20;

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";


bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

struct Target {
    char host[kHostSize];
    int port;
    std::string_view path;  // points into the URL it was split from
};

// Splits an "http://" URL into host, port and path. False when the port does
// not fit a TCP port: the resolver would silently wrap it to another one.
bool split_url(const char *url, Target *t) {
    std::string_view rest = std::string_view(url).substr(kHttp.size());
    size_t slash = rest.find('/');
    size_t colon = rest.find(':');
    t->path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        set_field(t->host, rest.substr(0, colon));
        // Leading-digits conversion, so "8080/x" reads 8080 and "" reads 0.
        errno = 0;
        long port = strtol(rest.data() + colon + 1, nullptr, 10);
        if (errno == ERANGE || port < 0 || port > 65535) return false;
        t->port = static_cast<int>(port);
    } else {
        set_field(t->host, rest.substr(0, slash));
        t->port = 80;
    }
    return true;
}

// Where the body begins: after the first CRLF CRLF, else after the first
// LF LF, else at the start.
size_t body_start(std::string_view text) {
    size_t at = text.find("\r\n\r\n");
    if (at != std::string_view::npos) return at + 4;
    at = text.find("\n\n");
    if (at != std::string_view::npos) return at + 2;
    return 0;
}

// body_start() for a response that grows chunk by chunk, without rescanning.
class BodyStartTracker {
public:
    size_t update(const char *data, size_t old_len, size_t new_len) {
        std::string_view all(data, new_len);
        if (crlf_ == std::string_view::npos) crlf_ = all.find("\r\n\r\n", old_len >= 3 ? old_len - 3 : 0);
        if (lf_ == std::string_view::npos) lf_ = all.find("\n\n", old_len >= 1 ? old_len - 1 : 0);
        if (crlf_ != std::string_view::npos) return crlf_ + 4;
        if (lf_ != std::string_view::npos) return lf_ + 2;
        return 0;
    }

private:
    size_t crlf_ = std::string_view::npos;
    size_t lf_ = std::string_view::npos;
};

struct RawResponse {
    HeapText data;  // zero-terminated
    size_t len = 0;
};

// Reads until the peer ends the stream, an error or the receive time limit,
// or until the body reaches kMaxBody. When growing the buffer fails, what was
// read is kept. False only when the first buffer cannot be allocated.
bool read_response(int fd, RawResponse *out) {
    size_t cap = kFirstCapacity;
    HeapText buf(static_cast<char *>(malloc(cap)));
    if (!buf) return false;
    size_t len = 0;
    BodyStartTracker tracker;
    for (;;) {
        if (cap - len <= kRecvChunk) {
            char *bigger = static_cast<char *>(realloc(buf.get(), cap * 2));
            if (!bigger) break;
            (void)buf.release();
            buf.reset(bigger);
            cap *= 2;
        }
        ssize_t n = net::recv_some(fd, buf.get() + len, kRecvChunk);
        if (n <= 0) break;
        size_t old_len = len;
        len += static_cast<size_t>(n);
        size_t start = tracker.update(buf.get(), old_len, len);
        if (len - start >= kMaxBody) {
            len = start + kMaxBody;
            break;
        }
    }
    buf.get()[len] = '\0';
    out->data = std::move(buf);
    out->len = len;
    return true;
}

// The status of a response beginning "HTTP/<version> <status>". Empty when
// the line does not have that shape or the number does not fit an int.
std::optional<int> parse_status(const char *text) {
    if (strncmp(text, "HTTP/", 5) != 0) return std::nullopt;
    const char *p = text + 5;
    auto space = [](char c) { return isspace(static_cast<unsigned char>(c)) != 0; };
    while (*p && space(*p)) ++p;
    if (!*p) return std::nullopt;
    while (*p && !space(*p)) ++p;
    char *end = nullptr;
    errno = 0;
    long v = strtol(p, &end, 10);
    if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX) return std::nullopt;
    return static_cast<int>(v);
}

// The redirect target. The whole text is searched, body included, and only
// these two spellings count: servers in the field are matched as they are.
template <size_t N>
void find_location(std::string_view text, char (&out)[N]) {
    constexpr std::string_view kUpper = "\nLocation:";
    size_t at = text.find(kUpper);
    if (at == std::string_view::npos) at = text.find("\nlocation:");
    if (at == std::string_view::npos) {
        out[0] = '\0';
        return;
    }
    size_t p = at + kUpper.size();
    while (p < text.size() && text[p] == ' ') ++p;
    size_t end = text.find_first_of("\r\n", p);
    set_field(out, text.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p));
}

// Resolves, connects and sends one request; an invalid socket on failure,
// with the reason recorded.
net::Socket open_and_send(const Target &t, const char *host_header) {
    char port_text[16];
    snprintf(port_text, sizeof port_text, "%d", t.port);
    net::AddrList list;
    int rc = net::resolve(t.host, port_text, AF_INET, &list);
    if (rc != 0 || !list) {
        acme_set_error("preflight: DNS lookup failed for %s", t.host);
        acme_log(0, "preflight: getaddrinfo(%s) failed rc=%d", t.host, rc);
        return net::Socket();
    }
    const addrinfo *a = list.get();
    char addr_text[64] = "";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr, addr_text,
              sizeof addr_text);
    acme_log(2, "preflight: %s resolves to %s (connecting :%d)", t.host, addr_text, t.port);

    net::Socket s = net::stream_socket(a);
    if (!s.valid()) {
        acme_set_error("preflight: socket failed");
        return s;
    }
    net::set_io_timeouts(s.get(), kIoTimeoutMs);
    if (net::connect_within(s.get(), a->ai_addr, a->ai_addrlen, kIoTimeoutMs) != 0) {
        acme_set_error("preflight: cannot connect to %s (%s):%d \xE2\x80\x94 port closed, firewall, or nothing listening",
                       t.host, addr_text, t.port);
        acme_log(0, "%s", acme_last_error());
        return net::Socket();
    }

    bool override = host_header && *host_header;
    if (override) acme_log(2, "preflight: connecting to %s but sending Host: %s", t.host, host_header);
    char request[kRequestSize];
    int n = snprintf(request, sizeof request,
                     "GET %.*s HTTP/1.1\r\nHost: %s\r\nUser-Agent: lumivane-acme-http01-preflight\r\n"
                     "Accept: */*\r\nConnection: close\r\n\r\n",
                     static_cast<int>(t.path.size()), t.path.data(), override ? host_header : t.host);
    // The caller's inputs are bounded so that this cannot happen; a cut
    // request must never go out.
    if (n < 0 || static_cast<size_t>(n) >= sizeof request) {
        acme_set_error("preflight: request for %s does not fit in %zu bytes", t.host, sizeof request);
        return net::Socket();
    }
    acme_log(4, "preflight: request:\n%s", request);
    if (!net::send_all(s.get(), request, static_cast<size_t>(n))) {
        acme_set_error("preflight: send failed");
        return net::Socket();
    }
    return s;
}

// Checks the Host override before any traffic: it must fit a host name
// field and must not smuggle further header lines into the request.
bool host_header_acceptable(const char *host_header) {
    if (!host_header || !*host_header) return true;
    size_t len = strlen(host_header);
    if (len >= kHostSize) {
        acme_set_error("preflight: Host header too long (%zu characters, at most %zu)", len, kHostSize - 1);
        return false;
    }
    if (has_line_break(host_header)) {
        acme_set_error("preflight: Host header must not contain line breaks");
        return false;
    }
    return true;
}

int probe(const char *url, const char *host_header, int *status_out, char **body_out, int max_redirects) {
    char current[kUrlSize];
    set_field(current, url ? std::string_view(url) : std::string_view());
    if (max_redirects < 0) {
        acme_set_error("preflight: too many redirects");
        return -1;
    }
    if (!host_header_acceptable(host_header)) return -1;

    char location[kUrlSize];
    for (int redirects = 0;;) {
        std::string_view cur(current);
        if (cur.starts_with(kHttps)) {
            acme_log(1,
                     "preflight: target redirected to HTTPS (%s) \xE2\x80\x94 Let's Encrypt follows this and "
                     "ignores the certificate, so it is still acceptable",
                     current);
            HeapText empty = copy_text("");
            if (!empty) return -1;
            *status_out = 299;
            *body_out = empty.release();
            return 0;
        }
        // A line break would let the URL write extra header lines.
        Target t;
        if (!cur.starts_with(kHttp) || has_line_break(cur) || !split_url(current, &t)) {
            acme_set_error("preflight: unsupported URL %s", current);
            return -1;
        }

        location[0] = '\0';
        *status_out = 0;
        *body_out = nullptr;

        RawResponse resp;
        {
            net::Socket s = open_and_send(t, host_header);
            if (!s.valid()) return -1;
            if (!read_response(s.get(), &resp)) return -1;
        }
        acme_log(4, "preflight: raw response (%lu bytes):\n%s", static_cast<unsigned long>(resp.len),
                 resp.data.get());

        std::optional<int> status = parse_status(resp.data.get());
        if (!status) {
            acme_set_error("preflight: malformed response from %s", t.host);
            return -1;
        }
        *status_out = *status;
        std::string_view text(resp.data.get());
        find_location(text, location);
        HeapText body = copy_text(text.substr(body_start(text)));
        if (!body) {
            *status_out = 0;
            return -1;
        }
        resp.data.reset();
        acme_log(2, "preflight: GET %s -> HTTP %d", current, *status);

        bool redirect = *status == 301 || *status == 302 || *status == 307 || *status == 308;
        if (!redirect || location[0] == '\0') {
            *body_out = body.release();
            return 0;
        }
        acme_log(2, "preflight: redirect -> %s", location);
        if (location[0] == '/') {
            // A relative target goes to the current host on port 80, as the CA does.
            char absolute[kRequestSize];
            snprintf(absolute, sizeof absolute, "http://%s%s", t.host, location);
            set_field(current, absolute);
        } else {
            set_field(current, location);
        }
        if (++redirects > max_redirects) {
            acme_set_error("preflight: too many redirects");
            return -1;
        }
    }
}

}  // namespace

extern "C" {

int acme_http_plain_get_host(const char *url, const char *host_header, int *status_out, char **body_out,
                             int max_redirects) {
    // Null outputs mean the caller does not want them; the body is still released.
    int status_sink = 0;
    char *body_sink = nullptr;
    int rc = probe(url, host_header, status_out ? status_out : &status_sink, body_out ? body_out : &body_sink,
                   max_redirects);
    free(body_sink);
    return rc;
}

int acme_http_plain_get(const char *url, int *status_out, char **body_out, int max_redirects) {
    return acme_http_plain_get_host(url, nullptr, status_out, body_out, max_redirects);
}

}  // extern "C"
